#pragma once
// A portion of the engine's model as a partition of the workspace. It keeps
// no copy of the portion: every answer looks the portion up again by its
// handle, so it follows the stage it was opened on, and a portion that
// went answers the defaults (0, empty, 0x600066 for sector I/O) while its
// identity keeps working.
#include <cstdint>
#include <map>

#include "boot/workspace/workspace_model.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {
class ComputerImpl;
class PortionImpl;
}  // namespace Fdisk

namespace qir {

class zo2_partition_info : public partition_info_base {
 public:
  // An expired computer throws BadWeakPtr 0x100C01.
  zo2_partition_info(const Fdisk::WeakObject<Fdisk::ComputerImpl>& computer, const Fdisk::ObjectHandle& device,
                     const Fdisk::ObjectHandle& portion, bool isCurrent, uint32_t writesAllowed);

  uint64_t get_start() const override;
  uint64_t get_size() const override;
  uint32_t get_number(uint32_t kind) const override;
  uint32_t get_linux_number() const override;
  char get_drive_letter(uint32_t kind) const override;
  char get_alternate_drive_letter() const override { return 0; }
  boost::shared_ptr<disk_info> get_disk() const override;
  Common::Error transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const override;
  uint32_t get_sectors_per_cluster() const override;
  uint32_t get_fat_size() const override;
  uint32_t get_fat_count() const override;
  uint32_t get_root_entries() const override;
  uint32_t get_reserved_sectors() const override;
  uint32_t get_fs_type() const override;
  uint32_t get_partition_type() const override;
  rio_dir* mount() const override;
  boost::shared_ptr<partition_identifier> get_identifier() const override;
  boost::shared_ptr<partition_identifier> get_parent_identifier() const override;
  Guid get_partition_guid() const override;
  Guid get_volume_guid() const override;
  Guid get_type_guid() const override;
  std::string get_fs_uuid() const override;
  std::u16string get_text_a() const override { return std::u16string(); }
  std::u16string get_text_b() const override { return std::u16string(); }
  std::u16string get_text_c() const override { return std::u16string(); }
  boost::shared_ptr<Fdisk::SimpleDisk> get_writable_simple_disk() const override;
  std::u16string get_display_name() const override { return std::u16string(); }
  bool is_primary() const override;
  bool is_active() const override;
  bool reserved_flag_b() const override { return false; }
  bool is_volume_member() const override { return false; }
  bool reserved_flag_d() const override { return false; }
  std::list<boost::shared_ptr<volume_location>> get_volume_locations() const override;
  uint32_t get_sector_size() const override;

  const Fdisk::WiseObject<Fdisk::ComputerImpl>& GetComputer() const noexcept { return computer_; }
  const Fdisk::ObjectHandle& GetPortionHandle() const noexcept { return portionHandle_; }

 private:
  // The portion by its handle, looked up without copying the computer's
  // map; empty when it went.
  Fdisk::WiseObject<Fdisk::PortionImpl> Portion() const;

  Fdisk::WiseObject<Fdisk::ComputerImpl> computer_;
  bool isCurrent_;
  uint32_t writesAllowed_;
  Fdisk::ObjectHandle deviceHandle_;
  Fdisk::ObjectHandle portionHandle_;
};

// The portion of that handle, looked up without copying the computer's
// map; empty when the computer has none (also for a handle the registry no
// longer knows) or it has no location.
Fdisk::WiseObject<Fdisk::PortionImpl> FindPortionByHandle(const Fdisk::ComputerImpl& computer,
                                                          const Fdisk::ObjectHandle& handle);

// The partitions of one disk in ascending engine object number.
class zo2_partition_iterator : public partition_iterator {
 public:
  using PortionMap = std::map<Fdisk::InternalID, Fdisk::ObjectHandle>;

  zo2_partition_iterator(const Fdisk::WiseObject<Fdisk::ComputerImpl>& computer, const Fdisk::ObjectHandle& device,
                         PortionMap portions, bool isCurrent, uint32_t writesAllowed);
  bool is_valid() const override { return cursor_ != portions_.end(); }
  void next() override { ++cursor_; }
  boost::shared_ptr<partition_info> get() const override;

 private:
  Fdisk::WiseObject<Fdisk::ComputerImpl> computer_;
  bool isCurrent_;
  uint32_t writesAllowed_;
  Fdisk::ObjectHandle deviceHandle_;
  PortionMap portions_;
  PortionMap::const_iterator cursor_;
};

}  // namespace qir
