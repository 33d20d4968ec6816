#include "boot/workspace/workspace_model.h"

#include <cctype>
#include <string>

#include "common/line_tag.h"

namespace qir {

boost::shared_ptr<computer_info> computers_workspace_base::get_current_computer() const {
  const boost::shared_ptr<computer_iterator> computers = get_computers();
  if (!computers) return boost::shared_ptr<computer_info>();
  for (; computers->is_valid(); computers->next()) {
    const boost::shared_ptr<computer_info> computer = computers->get();
    if (computer && computer->is_current()) return computer;
  }
  return boost::shared_ptr<computer_info>();
}

boost::shared_ptr<disk_iterator> computer_info_base::get_disks() const {
  return get_disks_filtered(boost::shared_ptr<disk_identifier>());
}

Common::Error computer_info_base::find_partition_by_letter(const boost::shared_ptr<disk_identifier>& filter,
                                                           char letter, uint32_t kind,
                                                           boost::shared_ptr<partition_info>& out) const {
  out.reset();
  const boost::shared_ptr<disk_iterator> disks = get_disks_filtered(filter);
  if (!disks) return Common::Error(COMMON_LINE_TAG, WorkspaceCodes::kNothingFound);
  const int wanted = std::toupper(static_cast<unsigned char>(letter));
  for (; disks->is_valid(); disks->next()) {
    const boost::shared_ptr<disk_info> disk = disks->get();
    if (!disk) continue;
    const boost::shared_ptr<partition_iterator> partitions = disk->get_partitions();
    if (!partitions) continue;
    for (; partitions->is_valid(); partitions->next()) {
      const boost::shared_ptr<partition_info> partition = partitions->get();
      if (!partition) continue;
      if (std::toupper(static_cast<unsigned char>(partition->get_drive_letter(kind))) == wanted) {
        out = partition;
        return Common::Error();
      }
    }
  }
  return Common::Error(COMMON_LINE_TAG, WorkspaceCodes::kNothingFound);
}

namespace {

template <class Test>
boost::shared_ptr<partition_info> FirstPartition(const disk_info& disk, Test test) {
  const boost::shared_ptr<partition_iterator> partitions = disk.get_partitions();
  if (!partitions) return boost::shared_ptr<partition_info>();
  for (; partitions->is_valid(); partitions->next()) {
    boost::shared_ptr<partition_info> partition = partitions->get();
    if (partition && test(*partition)) return partition;
  }
  return boost::shared_ptr<partition_info>();
}

}  // namespace

boost::shared_ptr<partition_info> disk_info_base::find_partition_by_start(uint64_t start) const {
  return FirstPartition(*this, [start](const partition_info& p) { return p.get_start() == start; });
}

boost::shared_ptr<partition_info> disk_info_base::find_partition_containing(uint64_t sector) const {
  return FirstPartition(*this, [sector](const partition_info& p) {
    const uint64_t start = p.get_start();
    return start <= sector && start + p.get_size() > sector;
  });
}

boost::shared_ptr<partition_info> disk_info_base::find_partition_by_number(uint32_t kind, uint32_t number) const {
  return FirstPartition(*this, [kind, number](const partition_info& p) { return p.get_number(kind) == number; });
}

uint64_t partition_info_base::get_first_data_sector() const {
  const uint32_t type = get_fs_type();
  if (type != FsTypes::kFat16 && type != FsTypes::kFat32) return 0;
  // The FAT area is counted in 32 bits, as the boot sector's fields are.
  const uint32_t fats = get_reserved_sectors() + get_fat_count() * get_fat_size();
  uint64_t first = fats;
  // The FAT16 root directory, 32-byte entries in 512-byte sectors.
  if (type == FsTypes::kFat16) first += (static_cast<uint64_t>(get_root_entries()) + 15) >> 4;
  return first;
}

Common::Error NoDiskObjectError(uint64_t lineTag, uint32_t disk) {
  const std::string text = "Disk " + std::to_string(disk) + " is not contain disk object";
  return Common::Error(lineTag, WorkspaceCodes::kNoDiskObject, text.c_str());
}

}  // namespace qir
