/*
 * Refuses a restore that would leave a Windows boot store naming a partition that moved or
 * vanished. One method notes the disk and start of the partitions each such Windows uses, before
 * the layout changes; the other finds them in the later layout and raises an error at the first
 * one that differs. Both do nothing when a pass that fixes boot stores is installed.
 */
#include <string>
#include <utility>

#include "boot/qir/os_detection.h"
#include "boot/restore/boot_restore.h"
#include "boot/workspace/zo2_computer_info.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"

namespace qir {

namespace {

// Windows Vista and later keep their boot configuration in a BCD store,
// whose devices name a partition by its disk and start.
constexpr uint32_t kFirstBcdWindows = 22;

bool SameDisk(const boost::shared_ptr<disk_identifier>& a, const boost::shared_ptr<disk_identifier>& b) {
  // Two missing identifiers count as the same disk, one missing as a different one.
  if (!a || !b) return !a && !b;
  return a->equals(*b);
}

// Searches every computer in turn; a failed lookup only means the partition is not on that one.
boost::shared_ptr<partition_info> FindIn(const computers_workspace& workspace, const partition_identifier& id) {
  const boost::shared_ptr<computer_iterator> computers = workspace.get_computers();
  for (; computers && computers->is_valid(); computers->next()) {
    const boost::shared_ptr<computer_info> computer = computers->get();
    boost::shared_ptr<partition_info> found;
    if (computer && computer->find_partition(id, found).Code() == 0 && found) return found;
  }
  return boost::shared_ptr<partition_info>();
}

}  // namespace

void boot_restore_impl::RecordStorePlaces(const WorkspacePtr& workspace) {
  // Cleared before the early return, so places from an earlier run are never checked.
  storePlaces_.clear();
  if (!workspace || passes_.fixBootStores) return;
  const boost::shared_ptr<computer_iterator> computers = workspace->get_computers();
  for (; computers && computers->is_valid(); computers->next()) {
    const boost::shared_ptr<computer_info> computer = computers->get();
    if (dynamic_cast<const zo2_computer_info*>(computer.get()) == nullptr) continue;
    const boost::shared_ptr<os_iterator> systems = CreateOsIterator(computer, DiskFilter());
    for (; systems->IsValid(); systems->Next()) {
      const boost::shared_ptr<os_info> os = systems->Current();
      if (!os || !IsWindowsOs(os->GetOsType()) || os->GetOsType() < kFirstBcdWindows) continue;
      // When one partition serves as both, it is noted twice, which only repeats the check.
      for (const boost::shared_ptr<partition_info>& partition : {os->GetSystemPartition(), os->GetBootPartition()}) {
        if (!partition || !partition->get_identifier()) continue;
        StorePlace place;
        place.name = os->GetName();
        place.root = os->GetSystemRoot();
        place.id = partition->get_identifier();
        // Start and disk are kept as values of this moment, since the later check needs the old
        // place.
        place.start = partition->get_start();
        if (const boost::shared_ptr<disk_info> disk = partition->get_disk()) place.disk = disk->get_identifier();
        storePlaces_.push_back(std::move(place));
      }
    }
  }
}

void boot_restore_impl::RefuseUnrepairedStores(const WorkspacePtr& after) const {
  if (storePlaces_.empty() || passes_.fixBootStores) return;
  for (const StorePlace& place : storePlaces_) {
    boost::shared_ptr<partition_info> now = after ? FindIn(*after, *place.id) : boost::shared_ptr<partition_info>();
    // Restoring can give a partition a new identifier. If the old one is not found, the pair whose
    // second member equals it supplies the new one as its first.
    for (const PartitionIdPair& pair : partitionIdPairs_) {
      if (now || !after) break;
      if (pair.second && pair.first && place.id->equals(*pair.second)) now = FindIn(*after, *pair.first);
    }
    if (now) {
      const boost::shared_ptr<disk_info> disk = now->get_disk();
      // Both must match: a start of 2048 that becomes 4096 is refused, and so is 2048 on another
      // disk. A null layout leaves `now` empty and is refused too.
      if (now->get_start() == place.start && SameDisk(disk ? disk->get_identifier() : DiskFilterPtr(), place.disk))
        continue;
    }
    // Its store would still name the old place: refused before anything is
    // written, as the virtual run meets it first.
    const std::u16string text = u"The boot configuration of \"" + place.name + u"\" (" + place.root +
                                u") names a partition that moved or vanished; this build cannot repair it.";
    Common::Error error(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented, Common::Msg(Fdisk::Messages::kNotImplemented));
    error.SetReason(Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented, text.c_str()));
    Fdisk::Error::Throw(error);
  }
}

}  // namespace qir
