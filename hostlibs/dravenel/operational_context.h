#pragma once
// The host's context object of the request that runs on the calling thread,
// as the plug-in sees it through CurrentOperationalContext. The host program
// implements it and the plug-in calls it, so both compile this one
// declaration and agree on the order of its operations.
#include <cstdint>
#include <string>

namespace Common {
class Error;
}

namespace Core {

class ProgressRecord;

// What the plug-in installs to hear the host's stop request.
class OperationalHandler {
 public:
  virtual Common::Error Cancel() = 0;
  virtual Common::Error Signal() = 0;
  virtual ~OperationalHandler() = default;
};

class OperationalContext {
 public:
  // Hands one progress report to the host.
  virtual void PostProgress(ProgressRecord& record) = 0;
  // Null removes the handler.
  virtual void SetHandler(OperationalHandler* handler) = 0;
  // The interface version the host speaks for this request.
  virtual uint64_t GetVersion() const = 0;

 protected:
  // The host owns its contexts; the plug-in never deletes one.
  ~OperationalContext() = default;
};

// A second face of a host's context, kept apart so that the context's own
// operations stay in the order every host builds them: the plug-in finds it
// with a cross-cast, and a host without it hears no request. Either way the
// plug-in never restarts or switches off the machine itself.
class RestartRequestSink {
 public:
  // The request's work is finished only once the machine restarts, or is
  // switched off: `rebootMode` 1 to 4 as the disk manager numbers them,
  // `reason` saying why. Whether and when is the host's to decide.
  virtual void RequestRestart(uint32_t rebootMode, const Common::Error& reason) = 0;

 protected:
  ~RestartRequestSink() = default;
};

// Another face of a host's context, found the same way: the folder where
// the host keeps the records that let a cut data move be finished. A host
// without it leaves the plug-in its own default.
class StateFolderSource {
 public:
  virtual std::string GetStateFolder() const = 0;

 protected:
  ~StateFolderSource() = default;
};

}  // namespace Core
