#pragma once
// The repair each restored partition gets, chosen from its disk's scheme
// before and after the change: MBR to GPT boots through UEFI, GPT to MBR
// through the BIOS, GPT to GPT has its EFI system partition repaired, and a
// FAT or NTFS boot sector on a flagged disk has its geometry rewritten.
#include <cstdint>
#include <functional>

#include <boost/shared_ptr.hpp>

#include "boot/restore/boot_restore.h"
#include "common/error.h"

namespace qir {

namespace DecisionCodes {
constexpr uint32_t kBootSectorIo = 0x390011;
constexpr uint32_t kEspNotRepaired = 0x39001D;
}  // namespace DecisionCodes

// The scheme repairs built elsewhere; one left unset answers the empty
// record.
struct SchemeRepairs {
  std::function<Common::Error(boot_restore_impl&, const boost::shared_ptr<partition_info>&)> bios;
  std::function<Common::Error(boot_restore_impl&, const boost::shared_ptr<partition_info>&)> uefi;
  // The Windows repair of an EFI system partition, run on that partition.
  std::function<Common::Error(boot_restore_impl&, const boost::shared_ptr<partition_info>&)> esp;
  // A FAT partition of the restored one's disk found for the UEFI repair
  // (the restored partition second); true ends the walk.
  std::function<bool(boot_restore_impl&, const boost::shared_ptr<partition_info>& esp,
                     const boost::shared_ptr<partition_info>& restored)>
      espFound;
};

// A disk's answer the repair asks by role.
inline bool IsRestoreTarget(const disk_info& disk) { return disk.reserved_query_a(); }

Common::Error RestoreBootabilityOfPartition(boot_restore_impl& restorer, const SchemeRepairs& repairs,
                                            const boost::shared_ptr<partition_info>& partition);
Common::Error RestoreEspOfGptPartition(boot_restore_impl& restorer, const SchemeRepairs& repairs,
                                       const boost::shared_ptr<partition_info>& partition);
// Hidden sectors, sectors per track and heads of the boot sector from the
// volume's place on the lowest-numbered BIOS disk.
Common::Error FixBootSectorGeometry(const partition_info& partition);
// The per-partition pass: every tracked partition gets its repair; what a
// repair answers is dropped.
void RestoreBootabilityOfTrackedPartition(boot_restore_impl& restorer, const SchemeRepairs& repairs,
                                          const boost::shared_ptr<partition_info>& partition);

// The Windows repairs: UEFI after MBR to GPT, the ESP's own repair after
// GPT to GPT, BIOS after GPT to MBR.
SchemeRepairs WindowsSchemeRepairs();
// Makes the pass with WindowsSchemeRepairs the per-partition pass of the
// restorers made from now on.
void InstallPartitionRestorePass() noexcept;

}  // namespace qir
