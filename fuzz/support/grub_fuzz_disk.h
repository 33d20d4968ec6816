/*
 * Lets code written against the workspace's disk interface run on a byte vector. Sector data
 * passes only through transfer_sectors, which copies between the caller's buffer and the vector;
 * size and geometry come from the constructor's arguments, and the other queries give fixed or
 * empty answers. The vector and the write counter are borrowed, so both must outlive the disk.
 * Writes change the caller's vector in place, and later reads see them.
 */
#pragma once
// A workspace disk of fuzzed sectors for the GRUB targets: BIOS drive
// 0x80, no partitions, the sectors per track given; a request past the end
// answers an error. Writes land and are counted, or abort when no count is
// given (a reader must not write).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/workspace/workspace_model.h"
#include "common/line_tag.h"
#include "engine/platform/disk_properties.h"

namespace FuzzSupport {

class GrubFuzzDisk : public qir::disk_info_base {
 public:
  GrubFuzzDisk(std::vector<uint8_t>* bytes, uint8_t spt, size_t* writes) : bytes_(bytes), spt_(spt), writes_(writes) {}
  // Whole sectors only: 1000 bytes make 1 sector, and the last 488 bytes cannot be reached.
  uint64_t get_size() const override { return bytes_->size() / 512; }
  uint32_t get_disk_number() const override { return 0; }
  uint32_t get_bios_number() const override { return 0x80; }
  qir::Guid get_gpt_signature() const override { return {}; }
  uint32_t get_nt_signature() const override { return 0; }
  boost::shared_ptr<qir::computer_info> get_computer() const override { return {}; }
  boost::shared_ptr<qir::partition_iterator> get_partitions() const override { return {}; }
  Common::Error transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const override {
    const uint64_t sectors = bytes_->size() / 512;
    // Comes before the range check, so a reader's write aborts even when it lies past the end.
    if (op == 3 && writes_ == nullptr) std::abort();
    // Other operations succeed and leave the buffer untouched.
    if (op != 2 && op != 3) return Common::Error();
    // Testing `first` before subtracting keeps the difference from wrapping, and no sum can
    // overflow. With 4 sectors, first 3 and count 2 fail because 2 > 1.
    if (first > sectors || count > sectors - first) return Common::Error(COMMON_LINE_TAG, 0x600050);
    if (op == 2) std::memcpy(buffer, bytes_->data() + first * 512, count * 512);
    if (op == 3) {
      std::memcpy(bytes_->data() + first * 512, buffer, count * 512);
      // Counts requests, not sectors.
      ++*writes_;
    }
    return Common::Error();
  }
  uint32_t get_sector_size() const override { return 512; }
  // Sets this one field and leaves the rest of `locus` as the caller passed it.
  void get_geometry(Fdisk::AdvancedLocus& locus) const override { locus.sectorsPerTrack = spt_; }
  Common::Error write_boot_record(const qir::disk_info*, uint64_t, uint8_t*) const override { return {}; }
  boost::shared_ptr<qir::volume_location> get_volume_location_at(uint64_t) const override { return {}; }
  boost::shared_ptr<qir::disk_identifier> get_identifier() const override { return {}; }
  boost::shared_ptr<qir::disk_identifier> get_source_identifier() const override { return {}; }
  boost::shared_ptr<qir::disk_identifier> get_container() const override { return {}; }
  boost::shared_ptr<Fdisk::SimpleDisk> get_simple_disk() const override { return {}; }
  bool reserved_query_a() const override { return false; }
  bool reserved_query_b() const override { return false; }
  uint32_t get_scheme_type() const override { return 2; }
  std::u16string get_display_name() const override { return u"fuzz"; }
  uint32_t get_bus_kind() const override { return 0; }
  uint32_t get_position_a() const override { return 0; }
  uint32_t get_position_b() const override { return 0; }
  uint32_t get_position_c() const override { return 0; }
  std::string get_name() const override { return {}; }

 private:
  std::vector<uint8_t>* bytes_;
  uint8_t spt_;
  size_t* writes_;
};

}  // namespace FuzzSupport
