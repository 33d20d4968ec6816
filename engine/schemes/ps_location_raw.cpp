// The whole-disk location and its probe of sector 0.
#include <algorithm>

#include "common/endian.h"
#include "common/line_tag.h"
#include "common/trace.h"
#include "engine/model/disk.h"
#include "engine/platform/byte_buffer.h"
#include "engine/schemes/detail/ps_location_errors.h"
#include "engine/schemes/detail/ps_location_kind.h"
#include "engine/schemes/ps_location.h"
#include "resizer/framework/operation_interface.h"

namespace Fdisk {
namespace PS {

namespace {

constexpr uint32_t kTraceWarning = 3;
// Sector 0 must hold the MBR signature at bytes 510 and 511.
constexpr uint32_t kMinSectorSize = 512;
// Read little-endian, so the bytes on disk are 0x55 at 510 and 0xAA at 511.
constexpr uint16_t kMbrSignatureValue = 0xAA55;
constexpr uint16_t kAppleDriverSignature = 0x4552;  // "ER"
constexpr uint16_t kAppleMapSignature = 0x504D;     // "PM"
// NTFS, FAT16 and FAT32: the file systems that carry the MBR signature.
constexpr uint32_t kSignedFileSystems = 0x6400;
// The entries are 16 bytes apart, and the last one ends at 494 + 16 = 510, where the signature
// begins.
constexpr uint32_t kEntryOffsets[4] = {446, 462, 478, 494};

// Zero means the type has no code, which lets the scan in Probe go on to the next entry.
uint32_t SpecialCodeOf(uint8_t type) {
  switch (type) {
    case 0x42: return 1;
    case 0x44: return 2;
    case 0x54: return 3;
    case 0x55: return 4;
    case 0xEE: return 5;
    default: return 0;
  }
}

// A dos table written over a whole-disk FAT or NTFS keeps that boot
// sector's fields around its entries. Entries that describe partitions on
// the disk (boot flags 0 or 0x80, at least one used entry, each used one
// inside the disk) make it the table's disk, as it is for the kernel and the
// partitioning tools: taken as one volume, a write to it would land inside
// the partitions.
bool HoldsPartitionTable(const uint8_t* bytes, uint64_t sectors) {
  // Stays false when all four types are zero, so a signed sector with an empty table is still
  // offered to the file system probe.
  bool used = false;
  for (uint32_t offset : kEntryOffsets) {
    const uint8_t* entry = bytes + offset;
    // Tested before the type, so a bad boot flag rejects the table even when its entry is unused.
    if (entry[0] != 0 && entry[0] != 0x80) return false;
    if (entry[4] == 0) continue;
    const uint64_t start = Common::GetLE32(entry + 8);
    const uint64_t count = Common::GetLE32(entry + 12);
    // Comparing with sectors - start avoids adding two values from the disk, and the earlier start
    // test keeps the subtraction from wrapping. With 1000 sectors and start 900, a count of 100
    // passes and 101 fails.
    if (start == 0 || count == 0 || start >= sectors || count > sectors - start) return false;
    used = true;
  }
  return used;
}

// Locks both the disk and its device and throws if either has expired. The strong reference
// returned keeps the device alive while the caller uses it.
WiseObject<SimpleDisk> DeviceOf(const WeakObject<DiskImpl>& disk) {
  const WiseObject<DiskImpl> strong = disk.Lock();
  if (!strong) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  const WiseObject<SimpleDisk> device = strong->GetSimpleDisk().Lock();
  if (!device) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  return device;
}

}  // namespace

RawLocation::RawLocation(const WeakObject<DiskImpl>& disk)
    : detached_(false), detachedSectorCount_(0), specialCode_(0), flags_(0), fileSystemHint_(0) {
  const WiseObject<DiskImpl> strong = disk.Lock();
  if (!strong) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  diskId_ = strong->GetId();
  disk_ = disk;
  Probe();
}

// A detached location has no disk object behind it: the sector count comes from the caller and
// Probe leaves the device alone.
RawLocation::RawLocation(InternalID disk, uint64_t sectorCount) noexcept
    : diskId_(disk), detached_(true), detachedSectorCount_(sectorCount), specialCode_(0), flags_(0),
      fileSystemHint_(0) {}

// Classifies the disk by the first match. A signed sector without a plausible table is tried as a
// file system, then the Apple map is checked, then an unsigned sector is tried for the other file
// systems, and what remains is an MBR.
void RawLocation::Probe() {
  flags_ = 0;
  fileSystemHint_ = 0;
  readError_ = Common::Error();
  if (detached_) return;
  const WiseObject<SimpleDisk> device = DeviceOf(disk_);

  const uint32_t sectorSize = device->GetSectorSize();
  Common::Error read;
  AlignedBuffer sector;
  if (sectorSize < kMinSectorSize) {
    // No sector 0 to look at; taken as a failed read rather than read past
    // the buffer.
    read = Common::Error(COMMON_LINE_TAG, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter));
  } else {
    sector.Allocate(sectorSize, sectorSize);
    read = device->IoOp(DiskOp::Read, 0, sector.GetData(), 1);
  }
  // A failed read does not throw. The error is kept in readError_ and flags_ stays 0, so the
  // scheme type reads as kNone.
  if (read.Failed()) {
    readError_ = read;
    Common::Error warning(COMMON_LINE_TAG, Detail::kUnknownErrorCode, Common::Msg(Detail::kUnknownErrorMessage));
    warning.SetReason(read);
    Common::TraceError(kTraceWarning, warning);
    return;
  }

  const uint8_t* bytes = sector.GetData();
  const bool signature = Common::GetLE16(bytes + 510) == kMbrSignatureValue;
  if (signature && !HoldsPartitionTable(bytes, device->GetMaxAbsSector() + 1) &&
      ProbeFileSystem(*device, kSignedFileSystems))
    return;

  if (Common::GetBE16(bytes) == kAppleDriverSignature) {
    const uint32_t blockSize = Common::GetBE16(bytes + 2);
    // Zero has to be excluded by itself, since 0 % sectorSize is 0. A block of 2048 bytes gives a
    // count of 4 on 512-byte sectors and is refused on 4096-byte ones.
    if (blockSize != 0 && blockSize % sectorSize == 0) {
      const uint32_t count = blockSize / sectorSize;
      AlignedBuffer block(blockSize, sectorSize);
      std::fill(block.GetData(), block.GetData() + blockSize, 0);
      const Common::Error mapRead = device->IoOp(DiskOp::Read, 1, block.GetData(), count);
      if (!mapRead.Failed() && Common::GetBE16(block.GetData()) == kAppleMapSignature) {
        flags_ = kAppleMap;
        return;
      }
    }
  }

  if (!signature) {
    // The result can be ignored: on failure flags_ is still 0, which stands for no scheme.
    ProbeFileSystem(*device, ~kSignedFileSystems);
    return;
  }
  // The signature alone is enough here, so a disk with an empty table still counts as MBR.
  flags_ = kMbrSignature;
  specialCode_ = 0;
  for (uint32_t offset : kEntryOffsets) {
    // The type is byte 4 of an entry, and the first one with a code wins: types 0x07, 0x55, 0xEE
    // give 4, not 5.
    const uint32_t code = SpecialCodeOf(bytes[offset + 4]);
    if (code != 0) {
      specialCode_ = code;
      break;
    }
  }
}

// Members change only when a file system is recognised, so after a false return Probe can go on to
// its other checks.
bool RawLocation::ProbeFileSystem(SimpleDisk& device, uint32_t mask) {
  resizer::PartitionInformation info;
  info.Clear();
  info.Drive = &device;
  info.SectorSize = device.GetSectorSize();
  info.Start = 0;
  info.Size = device.GetMaxAbsSector() + 1;
  info.CandidateTypes = mask;
  const Common::Error error = resizer::ReadInformation(info);
  if (error.Failed() || info.FSType == 0) return false;
  fileSystemHint_ = info.FSType;
  flags_ |= kFileSystem;
  identifier_ = Common::Guid::FromBytes(info.SerialNumber).ToString();
  return true;
}

uint64_t RawLocation::GetDiskSectorCount() const {
  if (detached_) return detachedSectorCount_;
  return DeviceOf(disk_)->GetMaxAbsSector() + 1;
}

// The file system flag is tested first because a volume that fills the whole disk has no partition
// scheme.
Type RawLocation::GetSchemeType() const noexcept {
  if ((flags_ & kFileSystem) != 0) return kNone;
  if ((flags_ & kMbrSignature) != 0) return kMbr;
  if ((flags_ & kAppleMap) != 0) return kApple;
  return kNone;
}

// Changes only the state in memory. Any type other than kMbr or kApple clears the flags, and a
// file system found earlier is forgotten, as its flag would otherwise force kNone.
void RawLocation::SetSchemeType(Type type) noexcept {
  flags_ = type == kMbr ? kMbrSignature : type == kApple ? kAppleMap : 0;
  fileSystemHint_ = 0;
}

std::unique_ptr<Location> RawLocation::Clone() const { return std::unique_ptr<Location>(new RawLocation(*this)); }

// Throws if the disk object is gone, but hands on its device reference without locking it, so the
// caller still has to check that.
WeakObject<SimpleDisk> RawLocation::GetDisk() const {
  if (detached_) return WeakObject<SimpleDisk>();
  const WiseObject<DiskImpl> strong = disk_.Lock();
  if (!strong) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  return strong->GetSimpleDisk();
}

uint32_t RawLocation::GetInnerTypes() const {
  if ((flags_ & kFileSystem) != 0) return 0;
  uint32_t mask = 0;
  if ((flags_ & kMbrSignature) != 0) mask |= kMbr;
  if ((flags_ & kAppleMap) != 0) mask |= kApple;
  return mask;
}

// Only the disk id counts, so a detached location equals an attached one for the same disk,
// whatever their probes found.
bool RawLocation::operator==(const Location& other) const {
  const RawLocation* raw = Detail::AsKind<RawLocation>(other);
  return raw != nullptr && raw->diskId_ == diskId_;
}

// Gives one range from sector 0 over the whole disk. A detached location has no device to ask, so
// its range carries a sector size of 0.
std::set<Platform::DiskRange> RawLocation::GetExtents() const {
  uint64_t count = detachedSectorCount_;
  uint32_t sectorSize = 0;
  if (!detached_) {
    const WiseObject<SimpleDisk> device = DeviceOf(disk_);
    count = device->GetMaxAbsSector() + 1;
    sectorSize = device->GetSectorSize();
  }
  return {Platform::DiskRange(diskId_.GetNumber(), 0, count, sectorSize, 0)};
}

}  // namespace PS
}  // namespace Fdisk
