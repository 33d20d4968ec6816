/*
 * Brings firmware boot entries in line with a restored layout in two passes. The first notes the
 * numbers of the entries that exist; the second walks the recorded layout for partitions that are
 * gone, then the current layout for those with a predecessor. Entries are looked up by a load
 * option built from the old partition, then either dropped from BootOrder or saved with a new
 * drive node. The noted numbers live in the restorer and must be filled first, because removal for
 * a deleted partition skips an entry whose number is not among them. The first failure ends a
 * pass, and entries changed before it stay changed.
 */
#include "boot/restore/uefi_entries_after_change.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "boot/restore_linux/load_option_target.h"
#include "boot/uefi/boot_entry.h"
#include "boot/uefi/boot_order.h"
#include "boot/uefi/load_option_matching.h"
#include "boot/uefi/uefi_errors.h"
#include "boot/workspace/partition_helper.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "common/probes.h"

namespace qir {

namespace {

using EntryList = std::vector<boost::shared_ptr<Uefi::BootEntry>>;

Common::Error NotUpdated(uint64_t lineTag, const Common::Error* reason = nullptr) {
  Common::Error error(lineTag, UefiEntryCodes::kNotUpdated);
  if (reason != nullptr) error.SetReason(*reason);
  return error;
}

// The variables are the local machine's: another computer's partitions
// (a foreign or archived one) never touch them.
bool IsLocal(const partition_info& partition) {
  // A partition without a disk, or a disk without a computer, counts as not local, so its entries
  // are left alone.
  const boost::shared_ptr<disk_info> disk = partition.get_disk();
  const boost::shared_ptr<computer_info> computer = disk ? disk->get_computer() : nullptr;
  return computer && computer->is_current();
}

// The entries whose options name the partition's place.
Common::Error EntriesNaming(const boost::shared_ptr<partition_info>& partition,
                            boost::shared_ptr<Uefi::LoadOptions>& option, EntryList& entries) {
  // The option built here goes back to the caller too: the retarget pass compares it with the
  // option for the new place.
  const Common::Error built = RetargetLoadOption(partition, option);
  if (built.Failed()) return NotUpdated(COMMON_LINE_TAG, &built);
  const Common::Error found = Uefi::FindBootEntries(option, entries);
  if (found.Failed()) return NotUpdated(COMMON_LINE_TAG, &found);
  return Common::Error();
}

// Only the order is edited; the Boot#### variable itself is not deleted here. A null order counts
// as a failure even when no error came with it.
Common::Error RemoveFromBootOrder(const boost::shared_ptr<Uefi::BootEntry>& entry) {
  boost::shared_ptr<Uefi::BootOrder> order;
  Common::Error failed = Uefi::BootOrder::Create(order);
  if (!failed.Failed() && order) failed = order->Remove(entry);
  if (failed.Failed() || !order) return NotUpdated(COMMON_LINE_TAG, &failed);
  return Common::Error();
}

// Every field of the two hard-drive nodes: a moved partition keeps its GPT
// GUID, so the GUID alone does not tell that its place stayed.
bool SamePlace(Uefi::LoadOptions& a, Uefi::LoadOptions& b) {
  // Everything starts at zero because the getters' results are dropped: a field that neither
  // option fills then compares equal instead of reading an unset value.
  uint32_t schemeA = 0, schemeB = 0, numberA = 0, numberB = 0, signatureA = 0, signatureB = 0;
  uint64_t startA = 0, startB = 0, sizeA = 0, sizeB = 0;
  uint8_t guidA[16] = {}, guidB[16] = {};
  (void)a.GetPartitionScheme(schemeA);
  (void)b.GetPartitionScheme(schemeB);
  (void)a.GetPartitionNumber(numberA);
  (void)b.GetPartitionNumber(numberB);
  (void)a.GetPartitionStart(startA);
  (void)b.GetPartitionStart(startB);
  (void)a.GetPartitionSize(sizeA);
  (void)b.GetPartitionSize(sizeB);
  (void)a.GetMbrSignature(signatureA);
  (void)b.GetMbrSignature(signatureB);
  (void)a.GetPartitionGuid(guidA);
  (void)b.GetPartitionGuid(guidB);
  return schemeA == schemeB && numberA == numberB && startA == startB && sizeA == sizeB &&
         signatureA == signatureB && std::equal(guidA, guidA + 16, guidB);
}

// A loader path of the option, '\'-separated, is a file on the partition.
bool HasFile(rio_dir& root, const std::u16string& path) {
  std::string text;
  // The option's separators become '/' and the leading ones are cut, since the path is opened
  // relative to the root: \EFI\Boot\bootx64.efi is looked up as EFI/Boot/bootx64.efi.
  for (const char16_t unit : path) text += unit == u'\\' ? '/' : static_cast<char>(unit);
  while (!text.empty() && text[0] == '/') text.erase(0, 1);
  const std::unique_ptr<ri_file> file(OpenRelativeFile(root, text));
  // The error is taken and dropped: a file that does not open is an answer here, not a failure.
  root.TakeError();
  return file != nullptr;
}

// The new hard-drive node where the old one stood: a copy goes behind the
// file node, and a file node names a file on the partition the node before
// it names, so a path ending in the drive points nowhere.
Common::Error PutNodeInPlace(Uefi::LoadOptions& option, const boost::shared_ptr<Uefi::LoadOptions>& node) {
  auto* own = dynamic_cast<Uefi::LoadOptionsImpl*>(&option);
  size_t at = 0;
  // The old node's index has to be found before the copy changes the list. Without a drive node
  // `at` ends at the list's old length.
  if (own != nullptr)
    while (at < own->filePathList.size() && own->filePathList[at]->subType != Uefi::kHardDriveSubType) ++at;
  const Common::Error copied = option.CopyHardDrivePath(node);
  if (copied.Failed() || own == nullptr || own->filePathList.empty()) return copied;
  auto& list = own->filePathList;
  // An index at or past the last element cannot be a target for moving that element forward, so
  // the node goes to the front. A list of one node with no drive gives at = 1; after the copy
  // appends, the size is 2 and at becomes 0.
  if (at >= list.size() - 1) at = 0;
  // Moves the last node to index `at` and shifts those between one step back: with at = 0, [file,
  // drive] becomes [drive, file].
  std::rotate(list.begin() + static_cast<std::ptrdiff_t>(at), list.end() - 1, list.end());
  return copied;
}

// Calls `visit` for the partitions of current computers until one call fails, and returns that
// error. The inner walk is not cut short, so the lambda checks the result itself and skips the
// remaining partitions. A null layout is a success with nothing visited.
template <class Visit>
Common::Error WalkLocalPartitions(const WorkspacePtr& layout, Visit visit) {
  Common::Error result;
  if (!layout) return result;
  const boost::shared_ptr<computer_iterator> computers = layout->get_computers();
  for (; computers && computers->is_valid() && !result.Failed(); computers->next()) {
    const boost::shared_ptr<computer_info> computer = computers->get();
    if (!computer) break;
    if (!computer->is_current()) continue;
    ForEachPartitionOf(*computer, [&](const boost::shared_ptr<partition_info>& partition) {
      if (!result.Failed()) result = visit(partition);
    });
  }
  return result;
}

Common::Error RecordInMachineFolder(boot_restore_impl& restorer) {
  // Without a probe root the pass succeeds and touches nothing, not even the recorded numbers.
  if (Common::ProbeRoot().empty()) return Common::Error();
  return RecordBootEntryNumbers(restorer);
}

Common::Error UpdateInMachineFolder(boot_restore_impl& restorer) {
  if (Common::ProbeRoot().empty()) return Common::Error();
  return UpdateBootEntriesOfChangedPartitions(restorer);
}

}  // namespace

void InstallFirmwareEntryPasses() noexcept { SetFirmwareEntryPasses(&RecordInMachineFolder, &UpdateInMachineFolder); }

Common::Error RecordBootEntryNumbers(boot_restore_impl& restorer) {
  std::set<uint16_t>& numbers = restorer.ExistingBootEntryNumbers();
  // Cleared first, so a failed enumeration leaves an empty set, and with it no entry of a deleted
  // partition is removed.
  numbers.clear();
  boost::shared_ptr<Uefi::BootEntriesEnumerator> entries;
  const Common::Error made = Uefi::BootEntriesEnumerator::Create(entries);
  if (made.Failed() || !entries) return NotUpdated(COMMON_LINE_TAG, &made);
  for (const boost::shared_ptr<Uefi::BootEntry>& entry : *entries)
    if (entry) numbers.insert(entry->GetNumber());
  return Common::Error();
}

Common::Error UpdateBootEntriesOfChangedPartitions(boot_restore_impl& restorer) {
  // Deleted partitions come first: an entry already rewritten to a place that a deleted partition
  // once held could otherwise be taken for that partition's own.
  const Common::Error deleted =
      WalkLocalPartitions(restorer.RecordedLayout(), [&](const boost::shared_ptr<partition_info>& old) {
        if (restorer.FindPartitionAfter(old)) return Common::Error();
        return RemoveBootEntriesOfDeletedPartition(restorer, old);
      });
  if (deleted.Failed()) return deleted;
  return WalkLocalPartitions(restorer.CurrentLayout(), [&](const boost::shared_ptr<partition_info>& partition) {
    if (!restorer.FindPartitionBefore(partition)) return Common::Error();
    return RetargetBootEntriesOfChangedPartition(restorer, partition);
  });
}

Common::Error RemoveBootEntriesOfDeletedPartition(boot_restore_impl& restorer,
                                                  const boost::shared_ptr<partition_info>& old) {
  if (!old || !IsLocal(*old)) return Common::Error();
  boost::shared_ptr<Uefi::LoadOptions> option;
  EntryList entries;
  const Common::Error found = EntriesNaming(old, option, entries);
  if (found.Failed()) return found;
  for (const boost::shared_ptr<Uefi::BootEntry>& entry : entries) {
    // An entry whose number was not recorded appeared after the recording and stays in BootOrder,
    // even if it names the same place.
    if (restorer.ExistingBootEntryNumbers().count(entry->GetNumber()) == 0) continue;
    const Common::Error removed = RemoveFromBootOrder(entry);
    if (removed.Failed()) return removed;
  }
  return Common::Error();
}

Common::Error RetargetBootEntriesOfChangedPartition(boot_restore_impl& restorer,
                                                    const boost::shared_ptr<partition_info>& partition) {
  if (!partition || !IsLocal(*partition)) return Common::Error();
  const boost::shared_ptr<partition_info> old = restorer.FindPartitionBefore(partition);
  // The walk above filters out partitions without a predecessor, so this error is for direct
  // callers.
  if (!old) return NotUpdated(COMMON_LINE_TAG);
  boost::shared_ptr<Uefi::LoadOptions> oldOption;
  EntryList entries;
  const Common::Error found = EntriesNaming(old, oldOption, entries);
  if (found.Failed()) return found;
  if (entries.empty()) return Common::Error();
  boost::shared_ptr<Uefi::LoadOptions> newOption;
  const Common::Error built = RetargetLoadOption(partition, newOption);
  if (built.Failed()) return NotUpdated(COMMON_LINE_TAG, &built);
  // Both options are built the same way from the old and the new partition, so equal nodes mean
  // nothing moved and no variable is written.
  if (SamePlace(*oldOption, *newOption)) return Common::Error();
  for (const boost::shared_ptr<Uefi::BootEntry>& entry : entries) {
    boost::shared_ptr<Uefi::LoadOptions> option;
    Common::Error step = entry->GetLoadOptions(option);
    if (step.Failed() || !option) return NotUpdated(COMMON_LINE_TAG, &step);
    std::u16string path;
    const Common::Error pathRead = option->GetFilePath(path);
    // An option without a file node is no error: there is no loader to look for, and the entry
    // goes straight on to get its new drive node.
    if (pathRead.Failed() && pathRead.Code() != Uefi::kErrNoNode) return NotUpdated(COMMON_LINE_TAG, &pathRead);
    if (!pathRead.Failed() && !path.empty()) {
      // The loader is looked up on the partition in its new place, as that is what the rewritten
      // entry will name. Failing to mount ends the pass with its own code, so an unreadable file
      // system is not mistaken for a missing loader.
      rio_dir* root = partition->mount();
      if (root == nullptr) return Common::Error(COMMON_LINE_TAG, UefiEntryCodes::kFileSystemMissing);
      const bool present = HasFile(*root, path);
      ReleaseMountedDirectory(root);
      if (!present) {
        const Common::Error removed = RemoveFromBootOrder(entry);
        if (removed.Failed()) return removed;
        continue;
      }
    }
    step = PutNodeInPlace(*option, newOption);
    // The changed option reaches the entry first and is saved after that; a failure in any of the
    // three steps skips the later ones.
    if (!step.Failed()) step = entry->SetLoadOptions(option);
    if (!step.Failed()) step = entry->Save();
    if (step.Failed()) return NotUpdated(COMMON_LINE_TAG, &step);
  }
  return Common::Error();
}

}  // namespace qir
