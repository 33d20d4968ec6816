/*
 * Turns pairs of new and old partitions into a mapping that is searched by old names and answers
 * with new partitions. Building takes two passes: the first recognizes each new partition's role
 * from its file system and creates records for both sides, the second enters the old identifiers
 * into the indexes and the new partitions into the role slots. Between them the home partition is
 * chosen, since that needs the root and the complete list of pairs. The disk numbers mapper must
 * exist before either pass, because GRUB locations are computed from it.
 */
#include "boot/restore_linux/mapping_builder.h"

#include <memory>

#include "boot/restore_linux/detail/byte_text.h"
#include "boot/restore_linux/device_texts.h"
#include "boot/restore_linux/grub_location_of.h"
#include "boot/restore_linux/home_partition.h"
#include "boot/workspace/partition_helper.h"
#include "common/file.h"
#include "common/format_message.h"
#include "common/message_table.h"
#include "common/text.h"
#include "common/trace.h"

namespace RestoreAnywhere {

namespace {

constexpr int32_t kBuildTraceDebug = 1;
constexpr int32_t kBuildTraceOrdinary = 2;
constexpr uint32_t kBuildTraceComponent = 29;
constexpr uint32_t kMsgSetLabel = 4756;

void TraceMappingLine(const char* templ, std::initializer_list<std::string> args, int32_t level = kBuildTraceDebug) {
  // Checked first so that no text is widened or formatted when the level is not traced.
  if (!Common::TraceReaches(level)) return;
  Fdisk::FormatMessage message(detail::WidenText(templ));
  for (const std::string& arg : args) message << detail::WidenText(arg);
  const std::u16string text = message;
  Common::Trace(level, kBuildTraceComponent, 0, text.c_str());
}

std::string LabelText(const std::u16string& label) {
  std::string utf8;
  // A label that does not convert to UTF-8 is narrowed instead, so it still yields a key for the
  // index.
  if (!Common::Utf16ToUtf8(utf8, label)) return detail::NarrowText(label);
  return utf8;
}

void GiveSwapLabel(PartitionInfo& record) {
  // Only a swap area with neither a usable UUID nor a label gets past this line; one that can
  // already be named by either is left alone.
  if (!IsZeroUuid(record.GetUuid()) || !record.GetLabel().empty()) return;
  const std::u16string label = NewShortId();
  if (label.empty()) return;
  record.SetLabel(label);
  Fdisk::FormatMessage message(Common::Msg(kMsgSetLabel));
  message << label << detail::WidenText(FormatGrubDevice(record.GetLocation()));
  const std::u16string text = message;
  Common::Trace(kBuildTraceOrdinary, kBuildTraceComponent, 0, text.c_str());
}

struct RoleSlot {
  uint32_t role;
  const char* duplicate;
};

// Roles that have one slot in the mapping. Root and swap are absent because their lists take more
// than one partition, so they never count as duplicates.
const RoleSlot kSingleRoles[] = {
    {kRoleBoot, "Duplicated Linux BOOT - skipped ( {0} {1} -> {2} {3} )"},
    {kRoleHome, "Duplicated Linux HOME - skipped ( {0} {1} -> {2} {3} )"},
    {kRoleVar, "Duplicated Linux VAR - skipped ( {0} {1} -> {2} {3} )"},
    {kRoleUsr, "Duplicated Linux USR - skipped ( {0} {1} -> {2} {3} )"},
    {kRoleEsp, "Duplicated ESP - skipped ( {0} {1} -> {2} {3} )"},
};

// Keys come from the old partition and the value is the new one: if old sda1 was restored to what
// is now sdb2, looking up "/dev/sda1" gives the record of sdb2. An empty old label or UUID is not
// indexed, as it would make unrelated partitions match each other.
void IndexPair(PartitionMappingImpl& mapping, const PartitionInfoPtr& now, const PartitionInfoPtr& old) {
  const std::string oldDevice = old->GetDeviceName();
  const std::string oldPath = "/dev/" + oldDevice;
  const std::string oldText = FormatGrubDevice(old->GetLocation());
  const std::string newText = FormatGrubDevice(now->GetLocation());
  const std::string newDevice = now->GetDeviceName();
  const std::string newUuid = now->GetUuid();
  mapping.IndexDevice(oldPath, now);
  TraceMappingLine("Added BR mapping by dev ( {0} {1} ) => ( {2} {3} {4} )",
                   {oldText, oldPath, newText, "/dev/" + newDevice, "UUID=" + newUuid});
  // The result is ignored on purpose of the index's rule: when an equivalent location is already
  // there, the earlier pair keeps answering.
  mapping.IndexLocation(old->GetLocation(), now);

  const std::u16string oldLabel = old->GetLabel();
  const std::string newLabel = LabelText(now->GetLabel());
  if (oldLabel.empty()) {
    TraceMappingLine("Skipped BR mapping by label ( {0} {1} ) => ( {2} {3} )", {oldText, "empty", newText, newLabel});
  } else {
    const std::string key = LabelText(oldLabel);
    mapping.IndexLabel(key, now);
    TraceMappingLine("Added BR mapping by label ( {0} {1} ) => ( {2} {3} )", {oldText, key, newText, newLabel});
  }
  const std::string oldUuid = old->GetUuid();
  if (oldUuid.empty()) {
    TraceMappingLine("Skipped BR mapping by UUID ( {0} {1} ) => ( {2} {3} )", {oldText, "empty", newText, newUuid});
  } else {
    mapping.IndexUuid(oldUuid, now);
    TraceMappingLine("Added BR mapping by UUID ( {0} {1} ) => ( {2} {3} )", {oldText, oldPath, newText, newUuid});
  }

  const uint32_t role = now->GetRole();
  // True also for a role without a slot, so the loop below runs only for a real duplicate. Such a
  // partition loses the mount point lookup but stays reachable by the identifiers indexed above.
  if (mapping.SetRolePartition(role, now)) return;
  for (const RoleSlot& slot : kSingleRoles)
    if (slot.role == role) TraceMappingLine(slot.duplicate, {newText, oldDevice, newDevice, newUuid});
}

void BuildPartitionMapping(PartitionMappingImpl& mapping, const PartitionCorrespondence& correspondence) {
  const DiskNumbersMapper& numbers = *mapping.DiskNumbers();
  RecordPairs pairs;
  PartitionInfoPtr root;
  for (const auto& entry : correspondence) {
    // The role is read from the new partition alone and given to both records, so the old
    // partition's file system is not mounted to recognize it.
    const uint32_t role = RecognizePartition(entry.first);
    const PartitionInfoPtr now = CreatePartitionInfo(entry.first, GrubLocationOf(entry.first, numbers), role);
    const PartitionInfoPtr old = CreatePartitionInfo(entry.second, GrubLocationOf(entry.second, numbers), role);
    pairs.emplace_back(now, old);
    if (role == kRoleSwap) GiveSwapLabel(*now);
    // With several roots the last one is used to find the home partition, which agrees with the
    // fallback of FindRoot.
    if (role == kRoleLinuxRoot) root = now;
  }
  // A set without a root is still indexed; only the search for a home partition is left out.
  if (!root) {
    Common::TraceA(kBuildTraceDebug, kBuildTraceComponent, 0, "Partition Mapping: no Linux Root in set");
  } else {
    const PartitionInfoPtr home = FindHomePartition(*root, pairs);
    // Must happen before the indexing loop, which reads the role to fill the slots.
    // RecognizePartition never returns the home role, so without this step "/home" would find
    // nothing.
    if (home) home->SetRole(kRoleHome);
  }
  for (const auto& pair : pairs) IndexPair(mapping, pair.first, pair.second);
}

}  // namespace

bool PathExists(i_dir& directory, const std::string& path) {
  // Opening "." gives a handle this function owns, so the walk can replace and free it at each
  // level without touching the caller's directory.
  std::unique_ptr<ri_dir> held(directory.OpenDirectory(u"."));
  if (!held) return false;
  const std::u16string wide = detail::WidenText(path);
  size_t from = 0;
  // Opens each part before a slash and leaves the last one for the entry lookup: for "etc/issue"
  // it opens "etc" and then looks for "issue" in it, while "grub" skips the loop body's opening
  // step entirely.
  for (;;) {
    const size_t slash = wide.find(u'/', from);
    if (slash == std::u16string::npos) break;
    std::unique_ptr<ri_dir> next(held->OpenDirectory(wide.substr(from, slash - from).c_str()));
    if (!next) return false;
    held = std::move(next);
    from = slash + 1;
  }
  std::unique_ptr<i_dir::iterator> entry(held->GetEntryIterator(wide.substr(from).c_str()));
  return entry && !entry->LastError().Failed();
}

uint32_t RecognizePartition(const boost::shared_ptr<qir::partition_info>& partition) {
  const std::unique_ptr<qir::PartitionHelper> helper = qir::CreatePartitionHelper(partition);
  const uint32_t fsType = helper->GetFileSystemType();
  // Tested before the root directory is requested, because a swap area has no file system to
  // mount.
  if (fsType == qir::kFsTypeLinuxSwap) return kRoleSwap;
  i_dir* root = helper->GetRootDirectory();
  if (!root) return kRoleUnknown;
  i_dir& dir = *root;
  // The first match decides, so the order of these tests matters. For example, a FAT partition
  // with both "grub" and "EFI" at its top is taken as boot and not as ESP.
  if (PathExists(dir, "bin/sh") && PathExists(dir, "etc/issue")) return kRoleLinuxRoot;
  if (PathExists(dir, "grub") || PathExists(dir, "grub2")) return kRoleBoot;
  if (PathExists(dir, "share/man")) return kRoleUsr;
  // All three names are required, since a directory called "log" or "run" alone says little about
  // a partition.
  if (PathExists(dir, "log") && PathExists(dir, "lock") && PathExists(dir, "run")) return kRoleVar;
  if ((fsType == qir::FsTypes::kFat16 || fsType == qir::FsTypes::kFat32) && PathExists(dir, "EFI")) return kRoleEsp;
  return kRoleUnknown;
}

boost::shared_ptr<PartitionMapping> CreatePartitionMapping(const PartitionCorrespondence& correspondence,
                                                           FirmwareTypeQuery firmware) {
  boost::shared_ptr<PartitionMappingImpl> mapping(
      new PartitionMappingImpl(CreateDiskNumbersMapper(correspondence, std::move(firmware))));
  BuildPartitionMapping(*mapping, correspondence);
  return mapping;
}

}  // namespace RestoreAnywhere
