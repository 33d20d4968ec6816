#include "component/entry/reboot_manager.h"

#include "common/line_tag.h"
#include "common/probes.h"
#include "common/trace.h"

namespace RebootManagement {

namespace {

constexpr int32_t kDebugLevel = 1;

[[noreturn]] void Raise(uint64_t lineTag, uint32_t code, const char* text) {
  const Common::Error error(lineTag, code, text);
  Common::TraceError(kDebugLevel, error);
  throw error;
}

// The live system keeps nothing for later: the restart happens at once.
class SimpleRebootSessionLiveOS : public RebootSessionBase {
 public:
  using RebootSessionBase::RebootSessionBase;

 protected:
  // The program runs by absolute path without a shell; when it could not be
  // run or failed, the caller hears so instead of waiting for ever.
  void DoRestart(uint32_t) override {
    if (!Common::Reboot()) Raise(COMMON_LINE_TAG, kErrRestartFailed, "Failed to restart the machine.");
  }
};

}  // namespace

void RebootSessionBase::CheckOwner(const Common::Guid& id) const {
  if (!(id == id_))
    Raise(COMMON_LINE_TAG, kErrSessionActive, "Another machine restart scheduling session is already active.");
}

void RebootSessionBase::SetValue(const Common::Guid& id, const std::u16string& name,
                                 const std::vector<uint8_t>& value) {
  CheckOwner(id);
  values_.emplace(name, value);
}

void RebootSessionBase::Restart(const Common::Guid& id) {
  CheckOwner(id);
  DoRestart(parameter_);
}

void RebootSessionBase::SetParameter(const Common::Guid& id, uint32_t parameter) {
  CheckOwner(id);
  parameter_ = parameter;
}

template <class Operation>
Common::Error RebootManagerImpl::InSession(const Common::Guid& id, Operation&& operation) {
  Common::MutexGuard lock(mutex_);
  try {
    if (!session_) session_.reset(new SimpleRebootSessionLiveOS(id));
    operation(*session_);
    return Common::Error();
  } catch (const Common::Error& error) {
    // A refused GUID leaves the owner's session; any other failure ends it.
    if (error.Code() != 0 && error.Code() != kErrSessionActive) session_.reset();
    return error;
  }
}

Common::Error RebootManagerImpl::SetSessionValue(const Common::Guid& id, const std::u16string& name,
                                                 const std::vector<uint8_t>& value) {
  return InSession(id, [&](RebootSessionBase& session) { session.SetValue(id, name, value); });
}

Common::Error RebootManagerImpl::ReservedCall(uint64_t, uint64_t) { return Common::Error(); }

Common::Error RebootManagerImpl::RestartNow(const Common::Guid& id) {
  return InSession(id, [&](RebootSessionBase& session) { session.Restart(id); });
}

Common::Error RebootManagerImpl::SetRestartParameter(const Common::Guid& id, uint32_t parameter) {
  return InSession(id, [&](RebootSessionBase& session) { session.SetParameter(id, parameter); });
}

const std::string& RebootManagerImpl::GetDescription() const {
  static const std::string description = "RebootManager";
  return description;
}

}  // namespace RebootManagement
