/*
 * Stands in for a real partition in tests that need only its position, numbers and FAT geometry. A
 * test fills the plain struct and hands it to the partition class, whose getters read from it
 * without touching a disk. The remaining overrides return fixed values, mostly zero, false or
 * empty, so that the class is concrete and can be created.
 */
#pragma once
// A partition of the detection workspace that answers what the test set:
// the start, the numbers and the FAT layout; everything else is empty.
#include <cstdint>
#include <list>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/workspace/workspace_model.h"

namespace TestBoot {

// Every field defaults to zero, so a test names just the values it cares about.
struct Scripted {
  uint64_t start = 0;
  uint64_t size = 0;
  char letter = 0;
  uint32_t number = 0;
  uint32_t fsType = 0;
  uint32_t reserved = 0;
  uint32_t fats = 0;
  uint32_t fatSize = 0;
  uint32_t rootEntries = 0;
};

class ScriptedPartition : public qir::partition_info_base {
 public:
  // The values are copied here; changing the caller's struct afterwards has no effect on the
  // partition.
  explicit ScriptedPartition(const Scripted& s) : s_(s) {}
  uint64_t get_start() const override { return s_.start; }
  uint64_t get_size() const override { return s_.size; }
  // The argument is ignored, here and for the drive letter, so every numbering scheme gets the
  // same answer.
  uint32_t get_number(uint32_t) const override { return s_.number; }
  char get_drive_letter(uint32_t) const override { return s_.letter; }
  char get_alternate_drive_letter() const override { return 0; }
  boost::shared_ptr<qir::disk_info> get_disk() const override { return {}; }
  // Returns a default Error and leaves the buffer as it was, so code under test gets no sector
  // contents from here.
  Common::Error transfer_sectors(uint32_t, uint64_t, void*, uint64_t) const override { return {}; }
  uint32_t get_sectors_per_cluster() const override { return 0; }
  uint32_t get_fat_size() const override { return s_.fatSize; }
  uint32_t get_fat_count() const override { return s_.fats; }
  uint32_t get_root_entries() const override { return s_.rootEntries; }
  uint32_t get_reserved_sectors() const override { return s_.reserved; }
  uint32_t get_fs_type() const override { return s_.fsType; }
  uint32_t get_partition_type() const override { return 0; }
  // There is no directory tree behind this partition, so code that mounts it has to cope with
  // null.
  rio_dir* mount() const override { return nullptr; }
  boost::shared_ptr<qir::partition_identifier> get_identifier() const override { return {}; }
  boost::shared_ptr<qir::partition_identifier> get_parent_identifier() const override { return {}; }
  qir::Guid get_partition_guid() const override { return {}; }
  qir::Guid get_volume_guid() const override { return {}; }
  qir::Guid get_type_guid() const override { return {}; }
  std::string get_fs_uuid() const override { return {}; }
  std::u16string get_text_a() const override { return {}; }
  std::u16string get_text_b() const override { return {}; }
  std::u16string get_text_c() const override { return {}; }
  boost::shared_ptr<Fdisk::SimpleDisk> get_writable_simple_disk() const override { return {}; }
  std::u16string get_display_name() const override { return {}; }
  bool is_primary() const override { return true; }
  bool is_active() const override { return false; }
  bool reserved_flag_b() const override { return false; }
  bool is_volume_member() const override { return false; }
  bool reserved_flag_d() const override { return false; }
  std::list<boost::shared_ptr<qir::volume_location>> get_volume_locations() const override { return {}; }
  // Fixed rather than scripted: sector counts set by a test convert to bytes at 512 each, so
  // reserved = 32 means 16384 bytes.
  uint32_t get_sector_size() const override { return 512; }

 private:
  Scripted s_;
};

}  // namespace TestBoot
