// Walks the entries of one boot store and points every device of each at
// the partition of the current layout that replaced the recorded one. A
// Windows loader entry that cannot be fixed is replaced by a fresh entry
// for the system's new partition; an entry whose devices name another disk
// of the recorded layout belongs to another installation and is kept.
#include <memory>
#include <vector>

#include "boot/detect/boot_device_resolution.h"
#include "boot/restore/boot_stores.h"
#include "common/line_tag.h"

namespace qir {

namespace {

Common::Error Wrapped(uint64_t lineTag, uint32_t code, const Common::Error& reason) {
  Common::Error error(lineTag, code);
  if (!reason.Empty()) error.SetReason(reason);
  return error;
}

uint32_t GenerationOf(const NtBootEntriesFixer& fixer) {
  return fixer.store ? fixer.store->GetLoaderKind() : kLastStoreGeneration + 1;
}

bool OnDisk(const partition_info& partition, const disk_info& disk) {
  const boost::shared_ptr<disk_info> own = partition.get_disk();
  return own && IsSameDisk(*own, disk);
}

}  // namespace

bool ChainHolds(const Common::Error& error, uint32_t code) {
  for (Common::Error at = error; !at.Empty(); at = at.Reason())
    if (at.Code() == code) return true;
  return false;
}

bool IsWindowsLoader(const nt_boot_entry& entry) {
  uint32_t kind = 0;
  return entry.IsWindowsEntry() && entry.GetApplicationType(kind);
}

Common::Error FixAllEntries(NtBootEntriesFixer& fixer, const boost::shared_ptr<disk_info>& recordedDisk,
                            uint32_t mode) {
  if (GenerationOf(fixer) > kLastStoreGeneration)
    return Common::Error(COMMON_LINE_TAG, StoreCodes::kGenerationNotSupported);
  const std::unique_ptr<nt_boot_iterator> walk(fixer.store->CreateIterator());
  if (!walk) return Common::Error(COMMON_LINE_TAG, StoreCodes::kGenerationNotSupported);
  // The entries are taken before any is changed: a replacement added on
  // the way is not walked, and a deleted entry does not move the cursor.
  std::vector<boost::shared_ptr<nt_boot_entry>> entries;
  for (; walk->IsValid(); walk->Next()) {
    nt_boot_entry* entry = walk->CreateEntry();
    if (entry != nullptr) entries.emplace_back(entry);
  }
  Common::Error accumulated;
  for (const boost::shared_ptr<nt_boot_entry>& entry : entries) {
    if (!entry->HasDevice()) continue;
    Common::Error e = FixEntryDevices(fixer, *entry, recordedDisk, mode);
    if (!e.Failed() || ChainHolds(e, StoreCodes::kAlreadyRight)) continue;
    if (IsWindowsLoader(*entry) && fixer.sourceSystemPartition) e = ReplaceEntry(fixer, entry, mode);
    if (e.Failed()) accumulated = Wrapped(COMMON_LINE_TAG, StoreCodes::kNotFixed, e);
  }
  return accumulated;
}

Common::Error FixEntryDevices(NtBootEntriesFixer& fixer, nt_boot_entry& entry,
                              const boost::shared_ptr<disk_info>& recordedDisk, uint32_t mode) {
  bool anyChanged = false;
  bool anyResolved = false;
  for (const uint32_t selector : {kOsDevice, kApplicationDevice, kRamDiskDevice}) {
    const Common::Error e = FixEntryDevice(fixer, entry, recordedDisk, mode, selector);
    const bool unchanged = ChainHolds(e, StoreCodes::kAlreadyRight);
    const bool unresolved = ChainHolds(e, StoreCodes::kNotFound);
    if (e.Failed() && !unchanged && !unresolved) return Wrapped(COMMON_LINE_TAG, StoreCodes::kNotFixed, e);
    if (!unresolved) anyResolved = true;
    if (!unresolved && !unchanged) anyChanged = true;
  }
  if (anyChanged) return Common::Error();
  return Common::Error(COMMON_LINE_TAG, anyResolved ? StoreCodes::kAlreadyRight : StoreCodes::kNotFound);
}

Common::Error FixEntryDevice(NtBootEntriesFixer& fixer, nt_boot_entry& entry,
                             const boost::shared_ptr<disk_info>& recordedDisk, uint32_t mode, uint32_t selector) {
  const uint32_t generation = GenerationOf(fixer);
  if (generation > kLastStoreGeneration) return Common::Error(COMMON_LINE_TAG, StoreCodes::kGenerationNotSupported);
  const ResolvedBootDevice resolved = ResolveBootEntryDevice(entry, recordedDisk, generation, selector);
  if (resolved.isBootDevice || resolved.mustLocate) return Common::Error();
  if (!resolved.partition) return Common::Error(COMMON_LINE_TAG, StoreCodes::kNotFound);
  // A device on another disk of the recorded layout is another
  // installation's: it stays as it is.
  if (recordedDisk && !OnDisk(*resolved.partition, *recordedDisk))
    return Common::Error(COMMON_LINE_TAG, StoreCodes::kAlreadyRight);
  boost::shared_ptr<partition_info> target;
  const Common::Error found = FindTargetPartition(fixer, resolved.partition, mode, target);
  if (found.Failed()) return Wrapped(COMMON_LINE_TAG, StoreCodes::kNotFound, found);
  return RetargetEntryDevice(fixer, entry, target, selector);
}

Common::Error FindTargetPartition(NtBootEntriesFixer& fixer, const boost::shared_ptr<partition_info>& recorded,
                                  uint32_t mode, boost::shared_ptr<partition_info>& target) {
  target.reset();
  if (mode == kUnmovedStore) {
    target = fixer.restorer->FindPartitionAfter(recorded);
    const std::string key = recorded ? recorded->get_fs_uuid() : std::string();
    if (!target && !key.empty() && fixer.storePartition) {
      const boost::shared_ptr<disk_info> disk = fixer.storePartition->get_disk();
      const boost::shared_ptr<computer_info> computer = disk ? disk->get_computer() : nullptr;
      if (computer) target = FindPartitionByFileSystemId(*computer, key);
    }
    if (!target) return Common::Error(COMMON_LINE_TAG, StoreCodes::kNoTarget);
    return Common::Error();
  }
  const PartitionList made = fixer.restorer->FindPartitionsMadeFrom(recorded);
  if (made.size() != 1) return Common::Error(COMMON_LINE_TAG, StoreCodes::kTargetNotUnique);
  target = made.front();
  return Common::Error();
}

Common::Error ReplaceEntry(NtBootEntriesFixer& fixer, const boost::shared_ptr<nt_boot_entry>& entry, uint32_t mode) {
  // The new entry and the old one's removal are written as one.
  HeldStoreWrites held(fixer.store.get());
  const Common::Error created = CreateEntryForSourceSystem(fixer, mode);
  if (created.Failed()) return Wrapped(COMMON_LINE_TAG, StoreCodes::kNotReplaced, created);
  const Common::Error deleted = fixer.store->DeleteEntry(entry);
  if (!held.Release() && !deleted.Failed()) return Common::Error(COMMON_LINE_TAG, StoreCodes::kNotReplaced);
  return deleted;
}

Common::Error CreateEntryForSourceSystem(NtBootEntriesFixer& fixer, uint32_t mode) {
  boost::shared_ptr<partition_info> target;
  const Common::Error found = FindTargetPartition(fixer, fixer.sourceSystemPartition, mode, target);
  if (found.Failed()) return Wrapped(COMMON_LINE_TAG, StoreCodes::kEntryNotCreated, found);
  boost::shared_ptr<nt_boot_entry> entry;
  const Common::Error made = CreateWindowsBootEntry(fixer, target, entry);
  if (made.Failed()) return Wrapped(COMMON_LINE_TAG, StoreCodes::kEntryNotCreated, made);
  return Common::Error();
}

}  // namespace qir
