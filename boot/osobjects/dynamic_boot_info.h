#pragma once
// The primary dynamic disk group a Windows installation names in the
// current control set of its SYSTEM hive, and the start type of its
// dynamic-disk boot driver. Systems from Vista on keep only the group's id
// under the volume manager's service key and have no such driver; older
// ones keep the id and the name under the dmio service and start the
// driver of the dmboot service.
#include <cstdint>
#include <optional>
#include <string>

#include "boot/osobjects/registry_access.h"
#include "common/guid.h"

namespace Fdisk {
namespace WinRegistry {

struct DynamicBootInfo {
  Common::GuidTemplate<true> groupId;
  std::u16string groupName;
};

// The OS kinds (Vista and later) that keep the group under "volmgrx".
constexpr bool KeepsPackId(uint32_t osKind) noexcept { return osKind >= 22 && osKind <= 26; }

// Writes the group as the primary one. An all-zero id throws 0x100404 before
// the registry is touched; for the older systems so does an empty name,
// once the control set is open. Failures of the edits come as 0x10047F with
// the failure as reason; those of opening the control set as they are.
void WriteDynamicBootInfo(AccessProvider& provider, const DynamicBootInfo& info, uint32_t osKind);
// Removes the record. An absent "PrimaryPackId" is no failure; an absent
// dmio "Primary Disk Group" key is (0x10047F).
void ClearDynamicBootInfo(AccessProvider& provider, uint32_t osKind);
// None when nothing is recorded or the registry cannot be read (then a
// warning is traced); never a Common::Error. A value that is not a text
// throws boost::bad_get.
std::optional<DynamicBootInfo> ReadDynamicBootInfo(AccessProvider& provider, uint32_t osKind);
// "Start" of the dmboot service to 0 or 4; the systems that keep a pack id
// have no such driver, and nothing is opened for them.
void EnableDynamicBootDriver(AccessProvider& provider, uint32_t osKind);
void DisableDynamicBootDriver(AccessProvider& provider, uint32_t osKind);

// The lower-case text form, 36 characters, or 38 in braces.
std::u16string GuidToRegistryText(const Common::GuidTemplate<true>& guid, bool braces);

}  // namespace WinRegistry
}  // namespace Fdisk
