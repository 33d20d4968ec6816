#pragma once
// A disk device of the engine's model as the workspace shows it: its
// identity and geometry from the device's properties, the partitions that
// lie on it, sector I/O through a device opened when first used, and the
// chain-loading record for its first sector.
#include <cstdint>
#include <map>
#include <string>

#include "boot/workspace/workspace_model.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {
class ComputerImpl;
class DeviceImpl;
class PortionImpl;
class PortionGroupImpl;
}  // namespace Fdisk

namespace qir {

// Bytes of the record written into the disk's first sector.
namespace BootRecord {
constexpr uint32_t kProgramSize = 426;
constexpr uint32_t kBlockOffset = 426;
constexpr uint32_t kBlockSize = 14;
constexpr uint32_t kKeptOffset = 440;
constexpr uint32_t kSectorBytes = 512;
}  // namespace BootRecord

class zo2_disk_info : public disk_info_base {
 public:
  // An expired computer throws BadWeakPtr 0x100C01; a device the computer
  // no longer has leaves the disk without one.
  zo2_disk_info(const Fdisk::WeakObject<Fdisk::ComputerImpl>& computer, const Fdisk::ObjectHandle& device,
                bool isCurrent, uint32_t writesAllowed);

  uint64_t get_size() const override;
  uint32_t get_disk_number() const override { return 0; }
  uint32_t get_bios_number() const override;
  Guid get_gpt_signature() const override;
  uint32_t get_nt_signature() const override;
  boost::shared_ptr<computer_info> get_computer() const override;
  boost::shared_ptr<partition_iterator> get_partitions() const override;
  Common::Error transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const override;
  uint32_t get_sector_size() const override;
  void get_geometry(Fdisk::AdvancedLocus& locus) const override;
  Common::Error write_boot_record(const disk_info* bootDisk, uint64_t start, uint8_t* output) const override;
  boost::shared_ptr<volume_location> get_volume_location_at(uint64_t sector) const override;
  boost::shared_ptr<disk_identifier> get_identifier() const override;
  boost::shared_ptr<disk_identifier> get_source_identifier() const override;
  boost::shared_ptr<disk_identifier> get_container() const override { return boost::shared_ptr<disk_identifier>(); }
  boost::shared_ptr<Fdisk::SimpleDisk> get_simple_disk() const override;
  bool reserved_query_a() const override { return false; }
  bool reserved_query_b() const override { return false; }
  uint32_t get_scheme_type() const override;
  std::u16string get_display_name() const override { return std::u16string(); }
  uint32_t get_bus_kind() const override { return 0; }
  uint32_t get_position_a() const override { return 0; }
  uint32_t get_position_b() const override { return 0; }
  uint32_t get_position_c() const override { return 0; }
  std::string get_name() const override { return std::string(); }
  // The caller owns the copy.
  virtual zo2_disk_info* clone() const;

  const Fdisk::ObjectHandle& GetDeviceHandle() const noexcept { return deviceHandle_; }

 private:
  Fdisk::WiseObject<Fdisk::ComputerImpl> computer_;
  bool isCurrent_;
  uint32_t writesAllowed_;
  Fdisk::WiseObject<Fdisk::DeviceImpl> device_;
  Fdisk::ObjectHandle deviceHandle_;
};

// The disks of a computer: the disk devices of each portion group, in
// group order; a disk of several groups comes once per group.
class zo2_disk_iterator : public disk_iterator {
 public:
  zo2_disk_iterator(const Fdisk::WiseObject<Fdisk::ComputerImpl>& computer, bool isCurrent, uint32_t writesAllowed);
  bool is_valid() const override;
  void next() override;
  boost::shared_ptr<disk_info> get() const override;

 private:
  using GroupMap = std::map<Fdisk::InternalID, Fdisk::WeakObject<Fdisk::PortionGroupImpl>>;
  using DeviceMap = std::map<Fdisk::InternalID, Fdisk::WeakObject<Fdisk::DeviceImpl>>;
  // From the device cursor on, to the first disk device with a sector size.
  void Scan();
  void EnterGroup();

  Fdisk::WiseObject<Fdisk::ComputerImpl> computer_;
  GroupMap groups_;
  GroupMap::const_iterator group_;
  DeviceMap devices_;
  DeviceMap::const_iterator device_;
  Fdisk::ObjectHandle deviceHandle_;
  bool isCurrent_;
  uint32_t writesAllowed_;
};

// Puts the chain-loading record for `start` on `drive` into sector 0 of
// `sectors`, changing only its bytes 0-439; with `output` the first 512
// bytes go there and nothing is written. A start past 32 bits or a sector
// below 512 bytes is 0x100404, a failed read is answered as it came, and a
// write counts only once a flush covers it.
Common::Error WriteChainRecord(Fdisk::SimpleDisk& sectors, uint64_t start, uint8_t drive, uint8_t* output,
                               bool writesAllowed);

// The chain-loading program in the first 426 bytes of the record.
const uint8_t* ChainLoaderProgram() noexcept;

}  // namespace qir
