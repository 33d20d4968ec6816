#include "boot/workspace/boot_restore.h"

#include <utility>

#include "boot/qir/os_detection.h"
#include "boot/workspace/zo2_computer_info.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"

namespace qir {

namespace {

boot_restore::Place PlaceOf(const boost::shared_ptr<partition_info>& partition) {
  boot_restore::Place place;
  if (!partition) return place;
  place.id = partition->get_identifier();
  place.start = partition->get_start();
  place.size = partition->get_size();
  const boost::shared_ptr<disk_info> disk = partition->get_disk();
  if (disk) place.disk = disk->get_identifier();
  return place;
}

// The partition of that identity on any computer of the workspace.
boost::shared_ptr<partition_info> Find(const computers_workspace& workspace, const partition_identifier& id) {
  const boost::shared_ptr<computer_iterator> computers = workspace.get_computers();
  for (; computers && computers->is_valid(); computers->next()) {
    const boost::shared_ptr<computer_info> computer = computers->get();
    boost::shared_ptr<partition_info> found;
    if (computer && computer->find_partition(id, found).Code() == 0 && found) return found;
  }
  return boost::shared_ptr<partition_info>();
}

bool SameDisk(const boost::shared_ptr<disk_identifier>& a, const boost::shared_ptr<disk_identifier>& b) {
  if (!a || !b) return !a && !b;
  return a->equals(*b);
}

// Whether the place is still where the snapshot had it; a system without
// that partition has nothing there to lose.
bool Stayed(const computers_workspace& after, const boot_restore::Place& place) {
  if (!place.id) return true;
  const boost::shared_ptr<partition_info> now = Find(after, *place.id);
  if (!now) return false;
  const boot_restore::Place seen = PlaceOf(now);
  return seen.start == place.start && seen.size == place.size && SameDisk(seen.disk, place.disk);
}

[[noreturn]] void ThrowUnrepaired(const boot_restore::SystemRecord& record, const char16_t* what) {
  const std::u16string text = u"The boot configuration of \"" + record.name + u"\" (" + record.root + u") " + what +
                              u"; this build cannot repair it.";
  Common::Error error(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented, Common::Msg(Fdisk::Messages::kNotImplemented));
  error.SetReason(Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented, text.c_str()));
  Fdisk::Error::Throw(error);
}

}  // namespace

boost::shared_ptr<boot_restore> boot_restore::Create() { return boost::shared_ptr<boot_restore>(new boot_restore()); }

void boot_restore::record(const boost::shared_ptr<computers_workspace>& before) {
  std::vector<SystemRecord> records;
  if (!before) {
    records_.clear();
    return;
  }
  const boost::shared_ptr<computer_iterator> computers = before->get_computers();
  for (; computers && computers->is_valid(); computers->next()) {
    const boost::shared_ptr<computer_info> computer = computers->get();
    if (dynamic_cast<const zo2_computer_info*>(computer.get()) == nullptr) continue;
    const boost::shared_ptr<os_iterator> systems = CreateOsIterator(computer, DiskFilter());
    for (; systems->IsValid(); systems->Next()) {
      const boost::shared_ptr<os_info> os = systems->Current();
      if (!os || !IsWindowsOs(os->GetOsType())) continue;
      SystemRecord record{os->GetName(), os->GetSystemRoot(), PlaceOf(os->GetSystemPartition()),
                          PlaceOf(os->GetBootPartition())};
      // A system on no partition has no boot configuration a change could
      // break.
      if (!record.system.id && !record.boot.id) continue;
      records.push_back(std::move(record));
    }
  }
  records_ = std::move(records);
}

void boot_restore::restore(const boost::shared_ptr<computers_workspace>& after) {
  if (records_.empty()) return;
  if (!after)
    Fdisk::Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kInternalError, Common::Msg(Fdisk::Messages::kInternalError));
  for (const SystemRecord& record : records_) {
    if (!Stayed(*after, record.system)) ThrowUnrepaired(record, u"names a system partition that moved or vanished");
    if (!Stayed(*after, record.boot)) ThrowUnrepaired(record, u"names a boot partition that moved or vanished");
  }
}

}  // namespace qir
