#include "boot/workspace/zo2_disk_info.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "boot/workspace/boot_restore_simple_disk.h"
#include "boot/workspace/zo2_computer_info.h"
#include "boot/workspace/zo2_identifiers.h"
#include "boot/workspace/zo2_partition_info.h"
#include "common/endian.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/platform/disk_properties.h"
#include "engine/platform/simple_disk.h"

namespace qir {

namespace {

using Fdisk::WiseObject;
namespace DiskKeys = Fdisk::DiskKeys;

class DiskDeviceDetector : public Fdisk::Device::Visitor {
 public:
  void Visit(Fdisk::DiskDevice& device) override { found = &device; }
  void Visit(const Fdisk::DiskDevice& device) override { found = &device; }
  const Fdisk::DiskDevice* found = nullptr;
};

// The disk device's own property bag; null for a device of another kind.
const Fdisk::NamedVars::VarContainer* DiskProperties(const Fdisk::DeviceImpl* device) {
  if (device == nullptr) return nullptr;
  DiskDeviceDetector detector;
  device->Accept(detector);
  return detector.found != nullptr ? &detector.found->GetDiskProperties() : nullptr;
}

// Absent reads as `fallback`; a value of another type throws 0x100802.
template <class T>
T Property(const Fdisk::DeviceImpl* device, const Fdisk::NamedVars::VarKey<T>& key, const T& fallback) {
  const Fdisk::NamedVars::VarContainer* properties = DiskProperties(device);
  return properties != nullptr ? properties->GetOr(key, fallback) : fallback;
}

constexpr uint32_t kGroupNotFound = 0x101C08;
constexpr uint32_t kGroupNotFoundMessage = 2389;  // "Object 'Group' cannot be found."

Common::Error InvalidParameter(uint64_t lineTag) {
  return Common::Error(lineTag, Fdisk::Codes::kInvalidParameter, Common::Msg(Fdisk::Messages::kInvalidParameter));
}

}  // namespace

zo2_disk_info::zo2_disk_info(const Fdisk::WeakObject<Fdisk::ComputerImpl>& computer, const Fdisk::ObjectHandle& device,
                             bool isCurrent, uint32_t writesAllowed)
    : computer_(computer.Lock()), isCurrent_(isCurrent), writesAllowed_(writesAllowed), deviceHandle_(device) {
  if (!computer_) Fdisk::BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  device_ = computer_->FindDevice(device).Lock();
}

uint64_t zo2_disk_info::get_size() const { return Property(device_.get(), DiskKeys::kSize, uint64_t(0)); }

uint32_t zo2_disk_info::get_bios_number() const {
  return static_cast<uint32_t>(Property(device_.get(), DiskKeys::kBiosNumber, int32_t(0)));
}

Guid zo2_disk_info::get_gpt_signature() const {
  return Property(device_.get(), DiskKeys::kGptSignature, Guid());
}

uint32_t zo2_disk_info::get_nt_signature() const {
  return Property(device_.get(), DiskKeys::kNTSerial, Fdisk::ULong32(0)).value;
}

uint32_t zo2_disk_info::get_sector_size() const {
  return Property(device_.get(), DiskKeys::kSectorSize, uint32_t(0));
}

void zo2_disk_info::get_geometry(Fdisk::AdvancedLocus& locus) const {
  const Fdisk::NamedVars::VarContainer* properties = DiskProperties(device_.get());
  if (properties != nullptr && properties->Has(DiskKeys::kAdvancedLocus)) locus = properties->Get(DiskKeys::kAdvancedLocus);
}

boost::shared_ptr<computer_info> zo2_disk_info::get_computer() const {
  return boost::shared_ptr<computer_info>(new zo2_computer_info(computer_, isCurrent_, writesAllowed_));
}

boost::shared_ptr<partition_iterator> zo2_disk_info::get_partitions() const {
  zo2_partition_iterator::PortionMap portions;
  const uint32_t device = deviceHandle_.GetNumber();
  // Only the groups over this disk's device hold its portions: every disk
  // of a computer asked in turn then costs its own groups, not every
  // portion of the computer.
  const Fdisk::InternalID deviceId = device_ ? device_->GetId() : Fdisk::InternalID();
  for (const auto& groupEntry : computer_->GetPortionGroups()) {
    const WiseObject<Fdisk::PortionGroupImpl> group = groupEntry.second.Lock();
    if (!group || !device_) continue;
    const Fdisk::PortionGroupImpl::DeviceIdMap devices = group->GetDevices();
    if (devices.find(deviceId) == devices.end()) continue;
    for (const auto& entry : group->PortionMembers()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.LockOrThrow(COMMON_LINE_TAG);
      // Free space is no partition.
      if (portion->IsFree() || portion->GetLocation() == nullptr) continue;
      bool here = false;
      portion->GetLocation()->ForEachCommonData(
          [&](const Fdisk::LocationCommonData& extent) { here = here || extent.device.GetNumber() == device; });
      if (here) portions.emplace(entry.first, portion->GetHandle());
    }
  }
  return boost::shared_ptr<partition_iterator>(
      new zo2_partition_iterator(computer_, deviceHandle_, std::move(portions), isCurrent_, writesAllowed_));
}

Common::Error zo2_disk_info::transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const {
  if (!device_) return NoDiskObjectError(COMMON_LINE_TAG, 0);
  DeviceSimpleDisk sectors(device_, writesAllowed_);
  return sectors.Transfer(static_cast<Fdisk::DiskOp>(op), first, buffer, count);
}

boost::shared_ptr<Fdisk::SimpleDisk> zo2_disk_info::get_simple_disk() const {
  if (!device_) return boost::shared_ptr<Fdisk::SimpleDisk>();
  return boost::shared_ptr<Fdisk::SimpleDisk>(new DeviceSimpleDisk(device_, writesAllowed_));
}

Common::Error zo2_disk_info::write_boot_record(const disk_info* bootDisk, uint64_t start, uint8_t* output) const {
  if (!device_) return NoDiskObjectError(COMMON_LINE_TAG, 0);
  const disk_info& boot = bootDisk != nullptr ? *bootDisk : *this;
  DeviceSimpleDisk sectors(device_, writesAllowed_);
  return WriteChainRecord(sectors, start, static_cast<uint8_t>(boot.get_bios_number() & 0xFF), output,
                          writesAllowed_ != 0);
}

Common::Error WriteChainRecord(Fdisk::SimpleDisk& sectors, uint64_t start, uint8_t drive, uint8_t* output,
                               bool writesAllowed) {
  // The block holds 32 bits of the start: a later sector would chain-load
  // another one.
  if (start > 0xFFFFFFFFull) return InvalidParameter(COMMON_LINE_TAG);
  uint32_t sectorSize = 0;
  try {
    sectorSize = sectors.GetSectorSize();
  } catch (const Common::Error& error) {
    return error;
  }
  if (sectorSize < BootRecord::kSectorBytes) return InvalidParameter(COMMON_LINE_TAG);
  // One whole sector, so that a larger sector keeps its bytes past 511.
  std::vector<uint8_t> sector(sectorSize, 0);
  const Common::Error read = sectors.IoOp(Fdisk::DiskOp::Read, 0, sector.data(), 1);
  if (read.Failed()) return read;

  std::memcpy(sector.data(), ChainLoaderProgram(), BootRecord::kProgramSize);
  uint8_t* block = sector.data() + BootRecord::kBlockOffset;
  std::memset(block, 0, BootRecord::kBlockSize);
  Common::PutLE32(block, static_cast<uint32_t>(start));
  block[8] = drive;
  Common::PutLE16(block + 12, static_cast<uint16_t>(BootRecord::kBlockSize));
  uint8_t sum = 0;
  for (uint32_t i = 0; i < BootRecord::kBlockSize; ++i) sum = static_cast<uint8_t>(sum + block[i]);
  block[11] = static_cast<uint8_t>(0x100 - sum);

  if (output != nullptr) {
    std::memcpy(output, sector.data(), BootRecord::kSectorBytes);
    return Common::Error();
  }
  if (!writesAllowed)
    return Common::Error(COMMON_LINE_TAG, SectorDeviceCodes::kAccessDenied,
                         Common::Msg(SectorDeviceCodes::kAccessDeniedMessage));
  const Common::Error written = sectors.IoOp(Fdisk::DiskOp::Write, 0, sector.data(), 1);
  if (written.Failed()) return written;
  // Done only once the record is on stable storage.
  return Fdisk::FlushWrites(sectors);
}

boost::shared_ptr<volume_location> zo2_disk_info::get_volume_location_at(uint64_t sector) const {
  const boost::shared_ptr<partition_info> partition = find_partition_containing(sector);
  if (!partition) return boost::shared_ptr<volume_location>();
  return boost::shared_ptr<volume_location>(
      new zo2_volume_location(partition->get_disk(), partition->get_start(), partition->get_size()));
}

boost::shared_ptr<disk_identifier> zo2_disk_info::get_identifier() const {
  return boost::shared_ptr<disk_identifier>(new zo2_disk_identifier(deviceHandle_));
}

boost::shared_ptr<disk_identifier> zo2_disk_info::get_source_identifier() const {
  if (!device_) return boost::shared_ptr<disk_identifier>();
  const Fdisk::Device::Backing backing = device_->GetBacking();
  if (!backing.enabled || !backing.valid) return boost::shared_ptr<disk_identifier>();
  return boost::shared_ptr<disk_identifier>(new zo2_disk_identifier(backing.device));
}

uint32_t zo2_disk_info::get_scheme_type() const {
  if (!device_) return 0;
  const std::list<uint32_t> types = device_->GetSchemeTypes();
  return types.empty() ? 0 : types.front();
}

zo2_disk_info* zo2_disk_info::clone() const {
  return new zo2_disk_info(computer_, deviceHandle_, isCurrent_, writesAllowed_);
}

zo2_disk_iterator::zo2_disk_iterator(const Fdisk::WiseObject<Fdisk::ComputerImpl>& computer, bool isCurrent,
                                     uint32_t writesAllowed)
    : computer_(computer), groups_(computer->GetPortionGroups()), isCurrent_(isCurrent), writesAllowed_(writesAllowed) {
  group_ = groups_.begin();
  EnterGroup();
  Scan();
}

void zo2_disk_iterator::EnterGroup() {
  devices_.clear();
  device_ = devices_.end();
  if (group_ == groups_.end()) return;
  const WiseObject<Fdisk::PortionGroupImpl> group = group_->second.Lock();
  if (!group)
    Fdisk::Error::Throw(COMMON_LINE_TAG, kGroupNotFound, Common::Msg(kGroupNotFoundMessage));
  devices_ = group->GetDevices();
  device_ = devices_.begin();
}

void zo2_disk_iterator::Scan() {
  while (group_ != groups_.end()) {
    for (; device_ != devices_.end(); ++device_) {
      const WiseObject<Fdisk::DeviceImpl> device = device_->second.Lock();
      if (!device) continue;
      if (Property(device.get(), Fdisk::DiskKeys::kSectorSize, uint32_t(0)) == 0) continue;
      deviceHandle_ = device->GetHandle();
      return;
    }
    ++group_;
    EnterGroup();
  }
}

bool zo2_disk_iterator::is_valid() const { return group_ != groups_.end() && device_ != devices_.end(); }

void zo2_disk_iterator::next() {
  ++device_;
  Scan();
}

boost::shared_ptr<disk_info> zo2_disk_iterator::get() const {
  if (!computer_->FindPortionGroupById(group_->first).Lock()) return boost::shared_ptr<disk_info>();
  return boost::shared_ptr<disk_info>(new zo2_disk_info(computer_, deviceHandle_, isCurrent_, writesAllowed_));
}

}  // namespace qir
