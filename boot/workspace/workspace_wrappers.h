#pragma once
// A disk whose sector reads and writes go through the partition holding
// the sectors (the GRUB layout's view of a disk), and a disk iterator that
// lets through the disks of one container. Everything else the wrapped disk
// hands out is the plain object.
#include <boost/shared_ptr.hpp>

#include "boot/workspace/workspace_model.h"

namespace qir {

constexpr uint32_t kSectorTransferFailed = 0x390009;

// Forwards every operation to the wrapped disk.
class DiskInfoWrapper : public disk_info {
 public:
  explicit DiskInfoWrapper(const boost::shared_ptr<disk_info>& disk) : disk_(disk) {}
  uint64_t get_size() const override { return disk_->get_size(); }
  uint32_t get_disk_number() const override { return disk_->get_disk_number(); }
  uint32_t get_bios_number() const override { return disk_->get_bios_number(); }
  Guid get_gpt_signature() const override { return disk_->get_gpt_signature(); }
  uint32_t get_nt_signature() const override { return disk_->get_nt_signature(); }
  boost::shared_ptr<computer_info> get_computer() const override { return disk_->get_computer(); }
  boost::shared_ptr<partition_iterator> get_partitions() const override { return disk_->get_partitions(); }
  Common::Error transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const override {
    return disk_->transfer_sectors(op, first, buffer, count);
  }
  uint32_t get_sector_size() const override { return disk_->get_sector_size(); }
  void get_geometry(Fdisk::AdvancedLocus& locus) const override { disk_->get_geometry(locus); }
  Common::Error write_boot_record(const disk_info* bootDisk, uint64_t start, uint8_t* output) const override {
    return disk_->write_boot_record(bootDisk, start, output);
  }
  boost::shared_ptr<partition_info> find_partition_by_start(uint64_t start) const override {
    return disk_->find_partition_by_start(start);
  }
  boost::shared_ptr<partition_info> find_partition_containing(uint64_t sector) const override {
    return disk_->find_partition_containing(sector);
  }
  boost::shared_ptr<volume_location> get_volume_location_at(uint64_t sector) const override {
    return disk_->get_volume_location_at(sector);
  }
  boost::shared_ptr<partition_info> find_partition_by_number(uint32_t kind, uint32_t number) const override {
    return disk_->find_partition_by_number(kind, number);
  }
  boost::shared_ptr<disk_identifier> get_identifier() const override { return disk_->get_identifier(); }
  boost::shared_ptr<disk_identifier> get_source_identifier() const override { return disk_->get_source_identifier(); }
  boost::shared_ptr<disk_identifier> get_container() const override { return disk_->get_container(); }
  boost::shared_ptr<Fdisk::SimpleDisk> get_simple_disk() const override { return disk_->get_simple_disk(); }
  bool reserved_query_a() const override { return disk_->reserved_query_a(); }
  bool reserved_query_b() const override { return disk_->reserved_query_b(); }
  uint32_t get_scheme_type() const override { return disk_->get_scheme_type(); }
  std::u16string get_display_name() const override { return disk_->get_display_name(); }
  uint32_t get_bus_kind() const override { return disk_->get_bus_kind(); }
  uint32_t get_position_a() const override { return disk_->get_position_a(); }
  uint32_t get_position_b() const override { return disk_->get_position_b(); }
  uint32_t get_position_c() const override { return disk_->get_position_c(); }
  std::string get_name() const override { return disk_->get_name(); }

 protected:
  const disk_info& Wrapped() const { return *disk_; }

 private:
  boost::shared_ptr<disk_info> disk_;
};

// Reads and writes inside a partition go through the partition, counted
// from its start; sectors outside every partition go to the bare disk one
// at a time. A partition that is one extent of a volume spread over several
// places counts from the volume's start, not from this extent: its runs go
// to the bare disk too.
class PartitionedIODiskInfo : public DiskInfoWrapper {
 public:
  using DiskInfoWrapper::DiskInfoWrapper;
  Common::Error transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const override;
};

boost::shared_ptr<disk_info> CreatePartitionedIODiskInfo(const boost::shared_ptr<disk_info>& disk);

// The disks of the inner iterator whose container equals the filter; every
// disk when the filter is empty.
class DiskSliceIterator : public disk_iterator {
 public:
  DiskSliceIterator(const boost::shared_ptr<disk_iterator>& inner, const boost::shared_ptr<disk_identifier>& filter);
  bool is_valid() const override { return inner_->is_valid(); }
  void next() override;
  boost::shared_ptr<disk_info> get() const override { return inner_->get(); }

 private:
  void Skip();
  boost::shared_ptr<disk_iterator> inner_;
  boost::shared_ptr<disk_identifier> filter_;
};

}  // namespace qir
