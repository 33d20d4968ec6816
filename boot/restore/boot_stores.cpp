// Finds the boot stores of a restored computer (boot.ini and the BCD store
// beside bootmgr on MBR disks, the one under EFI\Microsoft on GPT system
// partitions) and runs the fix-up of each, choosing the mode from whether
// the store's own partition moved.
#include <memory>

#include "boot/bootcfg/bcd_store.h"
#include "boot/bootcfg/boot_ini_parser.h"
#include "boot/detect/os_iterators.h"
#include "boot/detect/partition_file_utils.h"
#include "boot/qir/os_detection.h"
#include "boot/restore/boot_stores.h"
#include "boot/restore/restore_decision.h"
#include "boot/restore/uefi_entries_after_change.h"
#include "boot/workspace/partition_helper.h"
#include "common/file.h"
#include "common/line_tag.h"

namespace qir {

namespace {

// Gives the mount back on each way out of a scope, early returns and exceptions included. Create
// it only after the null check, and before whatever hangs below the root, as locals go in reverse
// order.
struct RootRelease {
  i_dir* root;
  ~RootRelease() { ReleaseMountedDirectory(root); }
};

// The GPT type of an EFI system partition, parsed once on first use.
const Common::Guid& EspType() {
  static const Common::Guid guid = [] {
    Common::Guid g;
    Common::Guid::FromString(g, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    return g;
  }();
  return guid;
}

bool IsStoreFileSystem(uint32_t fs) { return fs == FsTypes::kFat16 || fs == FsTypes::kFat32 || fs == kFsTypeNtfs; }

// Having a source and being new both count as moved. A partition that is neither must be findable
// in the layout before the change, which FixBootEntries checks.
bool IsMoved(const boot_restore_impl& restorer, const boost::shared_ptr<partition_info>& partition) {
  return restorer.HasSourcePartition(partition) || restorer.IsNewPartition(partition);
}

// The BCD store the partition's root holds for its disk's scheme.
boost::shared_ptr<nt_boot_parser> OpenSchemeStore(rio_dir& root, const partition_info& partition,
                                                  const disk_info& disk) {
  const uint32_t scheme = disk.get_scheme_type();
  if (scheme == kMbrDiskScheme) return OpenBcdParser(&root, kBcdBios, false);
  // On a GPT disk only the EFI system partition is searched: a data partition there can still have
  // its boot.ini fixed but yields no BCD store.
  if (scheme != kGptDiskScheme || partition.get_type_guid() != EspType()) return {};
  const std::unique_ptr<ri_dir> efi(OpenChildDirectory(root, u"EFI"));
  // The error is taken and dropped: a missing directory is an ordinary answer here and means no
  // store.
  root.TakeError();
  if (!efi) return {};
  const std::unique_ptr<ri_dir> microsoft(OpenChildDirectory(*efi, u"Microsoft"));
  efi->TakeError();
  if (!microsoft) return {};
  return OpenBcdParser(microsoft.get(), kBcdUefi, false);
}

// A null store is a partition without one. kAlreadyRight anywhere in the error's chain means
// nothing needed changing, so it is not traced.
void FixStore(boot_restore_impl& restorer, const boost::shared_ptr<nt_boot_parser>& store,
              const boost::shared_ptr<partition_info>& partition) {
  if (!store) return;
  NtBootEntriesFixer fixer(&restorer, store, partition);
  const Common::Error fixed = FixBootEntries(fixer);
  // A store that cannot be fixed is left as it is and the next one goes
  // on; only the trace tells why it was left.
  if (fixed.Failed() && !ChainHolds(fixed, StoreCodes::kAlreadyRight))
    restorer.Trace(3, u"Boot store left unchanged", &fixed);
}

}  // namespace

void FixBootStoresOfComputer(boot_restore_impl& restorer, const boost::shared_ptr<computer_info>& computer) {
  if (!computer) return;
  // Each return inside the visit ends only this partition's turn; one that does not mount does not
  // keep the others from being fixed.
  ForEachPartitionOf(*computer, [&](const boost::shared_ptr<partition_info>& partition) {
    const boost::shared_ptr<disk_info> disk = partition->get_disk();
    if (!disk || !IsStoreFileSystem(partition->get_fs_type())) return;
    rio_dir* mounted = partition->mount();
    if (mounted == nullptr) return;
    const RootRelease release{mounted};
    boost::shared_ptr<nt_boot_parser> bootIni = CreateBootIniParser(mounted);
    boost::shared_ptr<nt_boot_parser> bcd = OpenSchemeStore(*mounted, *partition, *disk);
    // boot.ini first, each store with a fixer of its own.
    FixStore(restorer, bootIni, partition);
    FixStore(restorer, bcd, partition);
    // The parsers hold handles below the root: they go before it.
    bootIni.reset();
    bcd.reset();
  });
}

// A store that moved has its existing entries fixed; one that stayed in place gets a new entry for
// the Windows system on systemPartition.
Common::Error FixBootStoreForOs(boot_restore_impl& restorer, const boost::shared_ptr<nt_boot_parser>& store,
                                const boost::shared_ptr<partition_info>& systemPartition,
                                const boost::shared_ptr<partition_info>& storePartition) {
  if (!store) return Common::Error(COMMON_LINE_TAG, StoreCodes::kNoStore);
  NtBootEntriesFixer fixer(&restorer, store, storePartition);
  if (IsMoved(restorer, storePartition)) {
    const boost::shared_ptr<partition_info> source = restorer.FindSourcePartition(systemPartition);
    if (source) {
      // Set beforehand because FixBootEntries keeps a disk it finds set. With the system copied
      // from disk 0 and the store partition from disk 1, FixEntriesOfMovedStore gets disk 0; if
      // the system has no source, FixBootEntries falls back to the store partition's, disk 1.
      fixer.SetSourceDisk(source->get_disk());
      fixer.SetSourceSystemPartition(source);
    }
    return FixBootEntries(fixer);
  }
  boost::shared_ptr<nt_boot_entry> entry;
  const Common::Error made = CreateWindowsBootEntry(fixer, systemPartition, entry);
  if (made.Failed()) {
    Common::Error error(COMMON_LINE_TAG, StoreCodes::kEntryNotCreated);
    // The cause stays in the chain as the reason, so the trace can tell why no entry was made.
    error.SetReason(made);
    return error;
  }
  // The recorded system's own store would give the entry's further data;
  // BCD entries take none, so only its presence is checked.
  const boost::shared_ptr<partition_info> source = restorer.FindSourcePartition(systemPartition);
  const boost::shared_ptr<disk_info> sourceDisk = source ? source->get_disk() : nullptr;
  const boost::shared_ptr<computer_info> sourceComputer = sourceDisk ? sourceDisk->get_computer() : nullptr;
  // The entry is made by now. With no recorded computer to look at there is nothing left to check,
  // and that counts as success.
  if (!sourceComputer) return Common::Error();
  boost::shared_ptr<os_info> system;
  const boost::shared_ptr<os_iterator> systems = CreateOsIterator(sourceComputer, DiskFilter());
  for (; systems && systems->IsValid() && !system; systems->Next()) {
    const boost::shared_ptr<os_info> os = systems->Current();
    const boost::shared_ptr<partition_info> at = os ? os->GetSystemPartition() : nullptr;
    if (os && IsWindowsOs(os->GetOsType()) && at && IsSamePartition(*at, *source)) system = os;
  }
  if (!system) return Common::Error();
  const boost::shared_ptr<partition_info> boot = system->GetBootPartition();
  rio_dir* mounted = boot ? boot->mount() : nullptr;
  // Errors from here on concern the recorded system's store; the entry created above is not taken
  // back.
  if (mounted == nullptr) return Common::Error(COMMON_LINE_TAG, StoreCodes::kPartitionUnusable);
  const RootRelease release{mounted};
  if (!OpenBcdParser(mounted, kBcdUefi, true)) return Common::Error(COMMON_LINE_TAG, StoreCodes::kStoreMissing);
  return Common::Error();
}

Common::Error FixBootEntries(NtBootEntriesFixer& fixer) {
  boot_restore_impl& restorer = *fixer.restorer;
  if (!IsMoved(restorer, fixer.storePartition)) {
    // Neither moved nor found before the change: there is no earlier partition whose disk the
    // entries could be compared with.
    if (!restorer.FindPartitionBefore(fixer.storePartition))
      return Common::Error(COMMON_LINE_TAG, StoreCodes::kNotFound);
    return FixEntriesOfUnmovedStore(fixer);
  }
  if (!fixer.sourceDisk) {
    const boost::shared_ptr<partition_info> source = restorer.FindSourcePartition(fixer.storePartition);
    // A new partition counts as moved but may have no source; without one there is no source disk
    // to work from, and no entry is touched.
    if (!source) return Common::Error(COMMON_LINE_TAG, StoreCodes::kNotFixed);
    fixer.SetSourceDisk(source->get_disk());
    if (!fixer.sourceDisk) return Common::Error(COMMON_LINE_TAG, StoreCodes::kNotFixed);
  }
  return FixEntriesOfMovedStore(fixer, fixer.sourceDisk);
}

Common::Error FixEntriesOfUnmovedStore(NtBootEntriesFixer& fixer) {
  const boost::shared_ptr<partition_info> before = fixer.restorer->FindPartitionBefore(fixer.storePartition);
  return FixAllEntries(fixer, before ? before->get_disk() : nullptr, kUnmovedStore);
}

Common::Error FixEntriesOfMovedStore(NtBootEntriesFixer& fixer, const boost::shared_ptr<disk_info>& disk) {
  return FixAllEntries(fixer, disk, kMovedStore);
}

// Run this before CreateBootRestore, which copies the installed passes: a restorer made earlier
// goes without the store fix-up.
void InstallBootStoreFixup() noexcept {
  SetBootStorePass(&FixBootStoresOfComputer);
  InstallFirmwareEntryPasses();
  InstallPartitionRestorePass();
}

}  // namespace qir
