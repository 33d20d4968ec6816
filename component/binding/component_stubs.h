#pragma once
// The stubs through which the host calls the disk manager's and the sector
// editor's routines by number: each number names a routine, and the stub
// makes its routine object with the arguments read from the request.
#include <cstdint>
#include <memory>
#include <string>

#include "component/diskmanager/disk_manager_ex.h"
#include "component/packets/component_info.h"
#include "component/sectoria/sectoria_manager.h"
#include "hostlibs/dravenel/component_host.h"

namespace DiskManagementEx {

constexpr const char* kDiskManagerComponentName = "DiskManagerEx";
constexpr const char* kSectoriaManagerComponentName = "SectoriaManager";

// The component belongs to the host's list entry beside the stub; the stub
// only points at it.
template <class Interface>
class RoutineStub : public Core::ComponentStub {
 public:
  RoutineStub(Interface* component, uint32_t id, std::string name)
      : component_(component), id_(id), name_(std::move(name)) {}

  const Core::ComponentInfo& GetInfo() const override;
  // Throws 0xAD000B for a number the component does not have, and the
  // reader's error for a request whose routine element cannot be entered.
  std::unique_ptr<Core::Routine> GetRoutine(uint32_t routine, const uint8_t* request, uint32_t size,
                                            uint64_t version,
                                            const std::shared_ptr<Core::ReplyHandler>& handler) const override;

  uint32_t ComponentId() const { return id_; }
  const std::string& ComponentName() const { return name_; }

 private:
  Interface* component_;
  uint32_t id_;
  std::string name_;
};

using DiskManagerExComponentStub = RoutineStub<DiskManagerEx>;
using SectoriaManagerComponentStub = RoutineStub<SectoriaManager>;

extern template class RoutineStub<DiskManagerEx>;
extern template class RoutineStub<SectoriaManager>;

}  // namespace DiskManagementEx
