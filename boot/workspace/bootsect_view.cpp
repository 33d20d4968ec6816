#include "boot/workspace/bootsect_view.h"

#include <list>
#include <memory>
#include <string>

#include "common/endian.h"
#include "common/line_tag.h"

namespace qir {
namespace {

constexpr uint32_t kNtfsKind = 10;
constexpr uint32_t kSectorUnit = 512;

class bootsect_info : public partition_info_base {
 public:
  bootsect_info(const uint8_t* sector, uint32_t fsKind) : kind_(fsKind) {
    const bool fat16 = fsKind == FsTypes::kFat16, fat32 = fsKind == FsTypes::kFat32;
    if (!fat16 && !fat32 && fsKind != kNtfsKind) return;
    sectorsPerCluster_ = sector[13];
    if (!fat16 && !fat32) return;
    reservedSectors_ = Common::GetLE16(sector + 14);
    fatCount_ = sector[16];
    fatSize_ = fat32 ? Common::GetLE32(sector + 36) : Common::GetLE16(sector + 22);
    if (fat16) rootEntries_ = Common::GetLE16(sector + 17);
  }

  uint64_t get_start() const override { return 0; }
  uint64_t get_size() const override { return 0; }
  uint32_t get_number(uint32_t) const override { return 0; }
  char get_drive_letter(uint32_t) const override { return 0; }
  char get_alternate_drive_letter() const override { return 0; }
  boost::shared_ptr<disk_info> get_disk() const override { return {}; }
  Common::Error transfer_sectors(uint32_t, uint64_t, void*, uint64_t) const override {
    return UnsupportedError(COMMON_LINE_TAG);
  }
  uint32_t get_sectors_per_cluster() const override { return sectorsPerCluster_; }
  uint32_t get_fat_size() const override { return fatSize_; }
  uint32_t get_fat_count() const override { return fatCount_; }
  uint32_t get_root_entries() const override { return rootEntries_; }
  uint32_t get_reserved_sectors() const override { return reservedSectors_; }
  uint32_t get_fs_type() const override { return kind_; }
  uint32_t get_partition_type() const override { return 0; }
  rio_dir* mount() const override { return nullptr; }
  boost::shared_ptr<partition_identifier> get_identifier() const override { return {}; }
  boost::shared_ptr<partition_identifier> get_parent_identifier() const override { return {}; }
  Guid get_partition_guid() const override { return Guid(); }
  Guid get_volume_guid() const override { return Guid(); }
  Guid get_type_guid() const override { return Guid(); }
  std::string get_fs_uuid() const override { return {}; }
  std::u16string get_text_a() const override { return {}; }
  std::u16string get_text_b() const override { return {}; }
  std::u16string get_text_c() const override { return {}; }
  boost::shared_ptr<Fdisk::SimpleDisk> get_writable_simple_disk() const override { return {}; }
  std::u16string get_display_name() const override { return {}; }
  bool is_primary() const override { return false; }
  bool is_active() const override { return false; }
  bool reserved_flag_b() const override { return false; }
  bool is_volume_member() const override { return false; }
  bool reserved_flag_d() const override { return false; }
  std::list<boost::shared_ptr<volume_location>> get_volume_locations() const override { return {}; }
  uint32_t get_sector_size() const override { return kSectorUnit; }

 private:
  uint32_t kind_;
  uint32_t sectorsPerCluster_ = 0;
  uint32_t fatSize_ = 0;
  uint32_t fatCount_ = 0;
  uint32_t rootEntries_ = 0;
  uint32_t reservedSectors_ = 0;
};

}  // namespace

Common::Error InvalidBootSectorError(uint64_t lineTag) {
  return Common::Error(lineTag, WorkspaceCodes::kInvalidBootSector, "Invalid bootsector");
}

Common::Error UnsupportedError(uint64_t lineTag) {
  return Common::Error(lineTag, WorkspaceCodes::kUnsupported, "Unsupported");
}

Common::Error CreateBootSectorPartitionInfo(const uint8_t* sector, uint32_t size, uint32_t fsKind,
                                            boost::shared_ptr<partition_info>& view) {
  view.reset();
  if (sector == nullptr || size == 0 || size % kSectorUnit != 0) return InvalidBootSectorError(COMMON_LINE_TAG);
  if (sector[510] != 0x55 || sector[511] != 0xAA) return InvalidBootSectorError(COMMON_LINE_TAG);
  view.reset(new bootsect_info(sector, fsKind));
  return Common::NoError;
}

Common::Error ReadBootSectorPartitionInfo(const disk_info& disk, uint64_t sector, uint32_t fsKind,
                                          boost::shared_ptr<partition_info>& view) {
  view.reset();
  const uint32_t size = disk.get_sector_size();
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[size != 0 ? size : 1]());
  const Common::Error e = disk.transfer_sectors(SectorOps::kRead, sector, buffer.get(), 1);
  if (e.Failed()) return e;
  return CreateBootSectorPartitionInfo(buffer.get(), size, fsKind, view);
}

}  // namespace qir
