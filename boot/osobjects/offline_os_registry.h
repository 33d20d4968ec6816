#pragma once
// What an installed Windows system of the real stage reads and writes of
// its own registry: its primary dynamic disk group and the start type of
// its dynamic-disk boot driver.
#include <cstdint>
#include <memory>

#include "boot/osobjects/dynamic_boot_info.h"
#include "boot/osobjects/registry_access.h"
#include "common/file.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class ComputerImpl;
class OperatingSystemImpl;
class PortionGroupImpl;

// The system root directory of the installation on its mounted system
// partition; the directory keeps the mount. No system portion, no root from
// the mount or no such directory: 0x10047F; the mounter's errors as they come.
// `mountRoot`, when given, receives the mount's root directory.
WiseObject<rio_dir> OpenSystemRoot(const OperatingSystemImpl& system, bool writable,
                                   WiseObject<rio_dir>* mountRoot = nullptr);
// The offline provider over that directory.
std::unique_ptr<WinRegistry::AccessProvider> OpenOfflineRegistry(const OperatingSystemImpl& system, bool writable);
// The registry of a Windows system: the online provider over
// HKEY_LOCAL_MACHINE for the running one (nothing is mounted), the offline
// provider for an installed one. Any other kind, or a system of neither
// family: 0x10047F before anything is mounted.
std::unique_ptr<WinRegistry::AccessProvider> OpenWinRegistry(const OperatingSystemImpl& system, bool writable);

// One change to an installation's registry. The hive store writes a hive
// back only when its last key goes and cannot say whether that worked, so a
// change counts only once the volume's writes are behind a flush and a
// fresh read of the hive shows it.
class RegistryChange {
 public:
  virtual ~RegistryChange() = default;
  // Writes through it; each hive is opened anew on every call.
  virtual WinRegistry::AccessProvider& Writer() = 0;
  // Reads without changing a byte, the hives opened anew.
  virtual WinRegistry::AccessProvider& Reader() = 0;
  // Every write of the mounted volume behind a flush; what fails is thrown
  // (0x10047F with the cause as reason). Every key of the writer must be
  // gone by then.
  virtual void Flush() = 0;
};
// The change over the installation's system partition, mounted writable.
std::unique_ptr<RegistryChange> OpenRegistryChange(const OperatingSystemImpl& system);
// The same over a volume mounted writable, the system root named from its
// root ("\\WINDOWS").
std::unique_ptr<RegistryChange> OpenRegistryChange(const WiseObject<rio_dir>& mountRoot,
                                                   const std::u16string& systemRoot);

// The group's id and name as the registry keeps them; a group that is not
// a dynamic-disk one throws 0x10047F.
WinRegistry::DynamicBootInfo BuildDynamicBootInfo(const PortionGroupImpl& group);
// The dynamic-disk group of the computer with that GUID; empty for none.
WiseObject<PortionGroupImpl> FindDynamicGroupByGuid(const ComputerImpl& computer, const Common::Guid& guid);

// Makes `group` the system's primary group in its registry and its record.
// A group that would take the primary role away from the group holding the
// system's own partition is refused with 0x100C07, before anything changes.
void WritePrimaryDynamicGroup(OperatingSystemImpl& system, WinRegistry::AccessProvider& provider,
                              const PortionGroupImpl& group);
// The group the installation's registry names, looked up in its computer;
// empty when none is named or found.
WiseObject<PortionGroupImpl> ReadPrimaryDynamicGroup(const OperatingSystemImpl& system,
                                                     WinRegistry::AccessProvider& provider);

}  // namespace Fdisk
