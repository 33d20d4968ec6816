/*
 * Repairs the EFI system partitions on a Windows system's disk so that the system can start from
 * them. A walk hands each one to the per-partition repair, which copies the boot manager's files
 * when that partition has no source counterpart and then points its BCD store at the new layout.
 * The copy writes the files, the fallback loader and the BIOS store under spare names and renames
 * them together at the end. The store is fixed by a callback before it gets its name, so the
 * repair must know whether that callback ran. The firmware entry comes last, once the loader it
 * names is in place.
 */
#include "boot/restore/uefi_restore.h"

#include <memory>
#include <string>
#include <vector>

#include "boot/bootcfg/bcd_store.h"
#include "boot/detect/partition_file_utils.h"
#include "boot/grub/grub_config_store.h"
#include "boot/restore/boot_stores.h"
#include "boot/restore/esp_fixer_base.h"
#include "boot/restore/uefi_boot_entry.h"
#include "boot/restore/windows_boot_files.h"
#include "boot/workspace/file_version.h"
#include "boot/workspace/partition_walkers.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "filecopy/tree_copy.h"

namespace qir {

namespace {

using namespace UefiRestoreCodes;

// Holds the restorer by reference, so a walk must not outlive it.
class EspRepairWalk : public FindEfiSystemPartitionFunctor {
 public:
  EspRepairWalk(boot_restore_impl& restorer, boost::shared_ptr<partition_info> systemPartition)
      : restorer_(restorer), systemPartition_(std::move(systemPartition)) {}
  uint32_t OnPartitionFound(const boost::shared_ptr<partition_info>& esp) override {
    (void)RestoreUefiBootabilityOfPartition(restorer_, esp, systemPartition_);
    // Goes on whatever the repair answered, so one bad ESP does not keep the others from being
    // repaired.
    return kVisitContinue;
  }

 private:
  boot_restore_impl& restorer_;
  boost::shared_ptr<partition_info> systemPartition_;
};

// The BIOS installation's store, copied beside the boot manager and left
// waiting in `batch`.
Common::Error AddBiosStore(boot_restore_impl& restorer, const boost::shared_ptr<partition_info>& systemPartition,
                           rio_dir& espBoot, Grub::FileBatch& batch, const StoreCopyFix& fix) {
  // The store is found through the system's source partition: the Windows on it names its boot
  // partition, and \Boot\BCD there is the store.
  const boost::shared_ptr<partition_info> source = restorer.FindSourcePartitionAfter(systemPartition);
  if (!source) return RepairError(COMMON_LINE_TAG, kPartitionUnusable);
  boost::shared_ptr<os_info> system;
  if (!FindWindowsOsOnPartition(restorer, source, system)) return RepairError(COMMON_LINE_TAG, kPartitionUnusable);
  const boost::shared_ptr<partition_info> bootPartition = system->GetBootPartition();
  // Declared before the directory and the file, so it is destroyed after them and the mount
  // outlasts what was opened through it.
  const EspRoot root(bootPartition ? bootPartition->mount() : nullptr);
  if (!root) return RepairError(COMMON_LINE_TAG, kStoreMissing);
  const std::unique_ptr<ri_dir> boot(OpenChildDirectory(*root, u"Boot"));
  root->TakeError();
  const std::unique_ptr<ri_file> store = boot ? OpenExistingFile(*boot, u"BCD") : nullptr;
  if (!store) return RepairError(COMMON_LINE_TAG, kStoreMissing);
  // With a fix the store is repaired on its way into the batch; without one it is copied byte for
  // byte.
  const Common::Error copied =
      fix ? AddFixedStore(*store, espBoot, batch, u"BCD", fix)
          : batch.Add(u"BCD", [&](ro_file& created) { return CopyWholeFile(*store, created); });
  if (copied.Failed()) return RepairError(COMMON_LINE_TAG, kFilesNotInstalled, copied);
  return Common::Error();
}

// Files written beside their names, waiting for one commit.
Common::Error CommitBatch(Grub::FileBatch* batch) {
  // A null batch means no fallback loader is waiting, which is a success.
  if (!batch) return Common::Error();
  const Common::Error placed = batch->Commit();
  if (placed.Failed()) return RepairError(COMMON_LINE_TAG, kFilesNotInstalled, placed);
  return Common::Error();
}

// The boot manager's bytes written beside the fallback loader's name, left
// for the caller to commit with the rest.
struct PendingFallback {
  // The batch is built over this directory. Members are destroyed in reverse order, so the batch
  // goes first and never refers to a closed directory.
  std::unique_ptr<rio_dir> boot;
  std::unique_ptr<Grub::FileBatch> batch;
};

// \EFI\Boot\bootx64.efi when it is missing: the boot manager's bytes
// (pending in `pending`), or an empty file when the installation has none.
// A present one stays.
Common::Error InstallFallback(rio_dir& efi, i_dir& source, PendingFallback& pending) {
  // Opened for reading only, so that looking for the loader does not create the folder.
  std::unique_ptr<ri_dir> probe(OpenChildDirectory(efi, u"Boot"));
  efi.TakeError();
  if (probe && PartitionFileExists(*probe, kEspFallbackName)) return Common::Error();
  // The reading handle is closed before the same folder is opened for writing.
  probe.reset();
  std::unique_ptr<rio_dir> boot = OpenOrCreateDirectory(efi, u"Boot");
  if (!boot) return RepairError(COMMON_LINE_TAG, kDirectoryMissing);
  const std::unique_ptr<ri_file> manager = OpenExistingFile(source, u"bootmgfw.efi");
  if (manager) {
    std::unique_ptr<Grub::FileBatch> batch(new Grub::FileBatch(*boot, true));
    const Common::Error copied =
        batch->Add(kEspFallbackName, [&](ro_file& created) { return CopyWholeFile(*manager, created); });
    if (copied.Failed()) return RepairError(COMMON_LINE_TAG, kFilesNotInstalled, copied);
    // Moving the pointers does not move the directory, so the batch's reference to it stays valid.
    pending.batch = std::move(batch);
    pending.boot = std::move(boot);
    return Common::Error();
  }
  // The empty file takes its final name at once and `pending` stays empty, so the later commit has
  // nothing to do for it.
  std::unique_ptr<ro_file> empty(boot->CreateFile(kEspFallbackName, false, nullptr));
  const Common::Error made = boot->TakeError();
  if (empty) empty->Flush();
  empty.reset();
  if (made.Failed()) return RepairError(COMMON_LINE_TAG, kFilesNotInstalled, made);
  return Common::Error();
}

// What `batch`, over the folder `folder` of the copy's top, has waiting,
// as files joining the copy's batch.
void JoinWaiting(const Grub::FileBatch& batch, const std::u16string& folder, char16_t separator,
                 std::vector<Fdisk::Files::BatchedFile>& files) {
  for (const std::u16string& name : batch.Waiting()) {
    Fdisk::Files::BatchedFile file;
    // Paths are relative to the top of the copy: with '\' as separator the store's final name is
    // Microsoft\Boot\BCD, and its spare name lies in the same folder.
    file.temporary = folder + separator + Grub::FileBatch::SpareName(name);
    file.name = folder + separator + name;
    files.push_back(file);
  }
}

// Those of `files` (from `first` on, as JoinWaiting listed them) the copy's
// batch named are no longer `batch`'s to place.
size_t TakePlaced(Grub::FileBatch& batch, const std::vector<Fdisk::Files::BatchedFile>& files, size_t first) {
  // Copied before the loop, because Placed may shorten the batch's own list while the indexes must
  // keep matching `files`. Should `files` be shorter, the rest stay waiting for the batch's own
  // commit.
  const std::vector<std::u16string> waiting = batch.Waiting();
  for (size_t k = 0; k < waiting.size() && first + k < files.size(); ++k)
    if (files[first + k].placed) batch.Placed(waiting[k]);
  // The next batch's files start here: one waiting fallback loader gives 0 + 1, so the store is
  // files[1].
  return first + waiting.size();
}

}  // namespace

Common::Error RestoreUefiBootability(boot_restore_impl& restorer,
                                     const boost::shared_ptr<partition_info>& systemPartition) {
  EspRepairWalk walk(restorer, systemPartition);
  const boost::shared_ptr<disk_info> disk = systemPartition ? systemPartition->get_disk() : nullptr;
  // The system's own disk is tried first; only when that walk fails is the whole computer
  // searched.
  if (ForEachPartition(disk, walk).Failed()) {
    const Common::Error walked = ForEachPartition(disk ? disk->get_computer() : nullptr, walk);
    if (walked.Failed()) return RepairError(COMMON_LINE_TAG, kPartitionUnusable, walked);
  }
  return Common::Error();
}

Common::Error RestoreUefiBootabilityOfPartition(boot_restore_impl& restorer, const boost::shared_ptr<partition_info>& esp,
                                                const boost::shared_ptr<partition_info>& systemPartition) {
  const EspRoot root(esp ? esp->mount() : nullptr);
  if (!root) return RepairError(COMMON_LINE_TAG, kPartitionUnusable);
  const std::unique_ptr<rio_dir> efi = OpenOrCreateDirectory(*root, u"EFI");
  if (!efi) return RepairError(COMMON_LINE_TAG, kDirectoryMissing);
  // Created here if missing, because the install only opens "Microsoft" and fails without it.
  std::unique_ptr<rio_dir> microsoft = OpenOrCreateDirectory(*efi, u"Microsoft");
  // An ESP with a source counterpart skips the install, and the store already on it is fixed in
  // place.
  if (!restorer.HasSourcePartition(esp)) {
    // The install reopens "Microsoft" itself. A store it copies is fixed
    // before it takes its name.
    microsoft.reset();
    bool copyFixed = false;
    Common::Error fixed;
    // Captures locals by reference, so it may be called only while this repair runs. It records
    // that it ran as well as its result.
    const StoreCopyFix fix = [&](const boost::shared_ptr<nt_boot_parser>& copy) {
      copyFixed = true;
      fixed = FixBootStoreForOs(restorer, copy, systemPartition, esp);
      return fixed;
    };
    const Common::Error installed = InstallUefiBootFiles(restorer, esp, *efi, systemPartition, fix);
    if (installed.Failed()) return installed;
    // Once the callback has run, the store was fixed before being named and must not be fixed
    // again. If it did not run, as when the ESP's boot manager is already as new, the store on the
    // ESP is opened and fixed below.
    if (copyFixed) return fixed;
    microsoft.reset(efi->OpenDirectory(u"Microsoft"));
    efi->TakeError();
  }
  if (!microsoft) return RepairError(COMMON_LINE_TAG, kStoreMissing);
  const boost::shared_ptr<nt_boot_parser> store = OpenBcdParser(microsoft.get(), kBcdUefi, false);
  if (!store) return RepairError(COMMON_LINE_TAG, kStoreMissing);
  return FixBootStoreForOs(restorer, store, systemPartition, esp);
}

Common::Error InstallUefiBootFiles(boot_restore_impl& restorer, const boost::shared_ptr<partition_info>& esp,
                                   rio_dir& efi, const boost::shared_ptr<partition_info>& systemPartition,
                                   const StoreCopyFix& fix) {
  WindowsBootFiles files;
  // An installation without UEFI boot files is an error only for a new ESP; an existing one keeps
  // what it has.
  if (!FindWindowsBootFilesDirectory(restorer, systemPartition, kUefiBootFiles, files))
    return restorer.IsNewPartition(esp) ? RepairError(COMMON_LINE_TAG, kDirectoryMissing) : Common::Error();
  i_dir& source = *files.directory;
  const std::unique_ptr<rio_dir> microsoft(efi.OpenDirectory(u"Microsoft"));
  efi.TakeError();
  if (!microsoft) return RepairError(COMMON_LINE_TAG, kDirectoryMissing);
  const std::unique_ptr<rio_dir> espBoot = OpenOrCreateDirectory(*microsoft, u"Boot");
  if (!espBoot) return RepairError(COMMON_LINE_TAG, kDirectoryMissing);
  int32_t order = 0;
  const bool compared = CompareFileVersions(espBoot.get(), u"bootmgfw.efi", &source, u"bootmgfw.efi", order);
  // Zero or more means the ESP's manager is the same or newer. With no comparison possible the
  // code goes on and treats the ESP as fresh.
  if (compared && order >= 0) return Common::Error();
  // A fresh ESP also gets the BIOS store and a firmware entry; an older manager only has its files
  // renewed, keeping its store.
  const bool fresh = !compared;
  // The fallback loader and the store wait beside their names until the
  // tree's files wait too: the tree copy's last batch names them all after
  // one barrier.
  PendingFallback pending;
  Grub::FileBatch storeBatch(*espBoot, true);
  Common::Error fallback, store;
  std::vector<Fdisk::Files::BatchedFile> joined;
  const char16_t separator = efi.GetSeparator();
  const std::u16string managerFolder = std::u16string(u"Microsoft") + separator + u"Boot";
  // A failed fallback loader is returned and stops the copy, while a failed store is only
  // remembered, so the boot files still get placed.
  const Fdisk::Files::BatchJoin join = [&](std::vector<Fdisk::Files::BatchedFile>& files) {
    fallback = InstallFallback(efi, source, pending);
    if (fallback.Failed()) return fallback;
    if (fresh) store = AddBiosStore(restorer, systemPartition, *espBoot, storeBatch, fix);
    if (pending.batch) JoinWaiting(*pending.batch, u"Boot", separator, files);
    JoinWaiting(storeBatch, managerFolder, separator, files);
    return Common::Error();
  };
  bool pendingRename = false;
  // The source lands in Microsoft\Boot, but the copy's top is "EFI", so that the fallback loader
  // in EFI\Boot can join the same batch.
  const Common::Error copied = Fdisk::Files::CopyDirectoryContentsJoined(&source, efi, managerFolder, espBoot.get(),
                                                                        join, joined, pendingRename, nullptr, 0);
  // Checked before the copy's own result, so the caller sees the fallback's specific error and not
  // the general one.
  if (fallback.Failed()) return fallback;
  if (copied.Failed()) return RepairError(COMMON_LINE_TAG, kFilesNotInstalled);
  // Files the joint batch already renamed are struck off first, so the commits below handle only
  // what is still waiting.
  const size_t next = pending.batch ? TakePlaced(*pending.batch, joined, 0) : 0;
  (void)TakePlaced(storeBatch, joined, next);
  // The store goes in before the fallback loader is named: a failure naming
  // the fallback leaves the fixed store in place.
  const Common::Error storePlaced = store.Failed() ? store : CommitBatch(&storeBatch);
  // Tried even when the store failed, so the ESP still gets its fallback loader; the store's error
  // is then returned first.
  const Common::Error placed = CommitBatch(pending.batch.get());
  if (storePlaced.Failed()) return storePlaced;
  if (placed.Failed()) return placed;
  if (!fresh) return Common::Error();
  (void)TolerateBootVariableFailure(
      EnsureUefiBootEntry(esp, BuildWindowsBootManagerPath(), kWindowsBootManagerDescription));
  return Common::Error();
}

}  // namespace qir
