#pragma once
// The reboot manager: one restart session at a time, opened under the GUID
// of the first client that calls; other GUIDs are refused while it lives.
// The host calls it directly, found through the component's interface map.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/guid.h"
#include "common/mutex.h"
#include "component/entry/interface_map.h"

namespace RebootManagement {

constexpr uint32_t kRebootManagerComponentId = 207;
constexpr uint32_t kErrSessionActive = 0xCF0001;
constexpr uint32_t kErrRestartFailed = 0xCF0007;

class RebootManager {
 public:
  virtual ~RebootManager() = default;
  // A name already stored keeps its first value.
  virtual Common::Error SetSessionValue(const Common::Guid& id, const std::u16string& name,
                                        const std::vector<uint8_t>& value) = 0;
  // Kept for the host's table; does nothing.
  virtual Common::Error ReservedCall(uint64_t first, uint64_t second) = 0;
  // Does not come back when the restart has begun.
  virtual Common::Error RestartNow(const Common::Guid& id) = 0;
  virtual uint32_t ReservedQuery() = 0;
  virtual Common::Error SetRestartParameter(const Common::Guid& id, uint32_t parameter) = 0;
};

class RebootSession {
 public:
  virtual ~RebootSession() = default;
  virtual const Common::Guid& GetSessionId() const = 0;
  virtual void SetValue(const Common::Guid& id, const std::u16string& name, const std::vector<uint8_t>& value) = 0;
  virtual void Restart(const Common::Guid& id) = 0;
  virtual void SetParameter(const Common::Guid& id, uint32_t parameter) = 0;
};

// Every operation first checks the caller's GUID against the session's.
class RebootSessionBase : public RebootSession {
 public:
  explicit RebootSessionBase(const Common::Guid& id) : id_(id) {}
  const Common::Guid& GetSessionId() const override { return id_; }
  void SetValue(const Common::Guid& id, const std::u16string& name, const std::vector<uint8_t>& value) override;
  void Restart(const Common::Guid& id) override;
  void SetParameter(const Common::Guid& id, uint32_t parameter) override;

  const std::map<std::u16string, std::vector<uint8_t>>& Values() const { return values_; }
  uint32_t Parameter() const { return parameter_; }

 protected:
  virtual void DoRestart(uint32_t parameter) = 0;

 private:
  void CheckOwner(const Common::Guid& id) const;

  Common::Guid id_;
  std::map<std::u16string, std::vector<uint8_t>> values_;
  uint32_t parameter_ = 0;
};

class RebootManagerImpl : public RebootManager, public ComponentManagement::Component {
 public:
  RebootManagerImpl() = default;

  Common::Error SetSessionValue(const Common::Guid& id, const std::u16string& name,
                                const std::vector<uint8_t>& value) override;
  Common::Error ReservedCall(uint64_t first, uint64_t second) override;
  Common::Error RestartNow(const Common::Guid& id) override;
  uint32_t ReservedQuery() override { return 0; }
  Common::Error SetRestartParameter(const Common::Guid& id, uint32_t parameter) override;

  uint32_t GetId() const override { return kRebootManagerComponentId; }
  const std::string& GetDescription() const override;
  uint64_t GetMajorVersion() const override { return 1; }

  // The open session, null when none; for the host's diagnostics and tests.
  const RebootSessionBase* Session() const { return session_.get(); }

 private:
  template <class Operation>
  Common::Error InSession(const Common::Guid& id, Operation&& operation);

  Common::Mutex mutex_;
  std::unique_ptr<RebootSessionBase> session_;
};

}  // namespace RebootManagement
