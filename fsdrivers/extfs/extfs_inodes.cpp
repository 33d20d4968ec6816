// Inodes: the copy of one on-disk inode, its type, size, owner, times and
// link target.
#include <algorithm>
#include <climits>
#include <cstring>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/extfs/extfs_driver.h"

using Common::GetLE16;
using Common::GetLE32;
using Common::PutLE16;
using Common::PutLE32;

namespace extfs {

namespace {

// These are flags of a single inode, read through Flags(), not feature bits of the volume.
constexpr uint32_t kHugeFileFlag = 0x40000;
constexpr uint32_t kExtentsFlag = 0x80000;

}  // namespace

// The result is a signed count carried in an unsigned type. Seconds of -2 with 500000000
// nanoseconds give -1500, which EncodeInodeTime casts back to signed.
uint64_t InodeTime::Milliseconds() const noexcept {
  // Seconds are already floored, so a time before 1970 rounds down as well.
  const int64_t ms = seconds * 1000 + static_cast<int64_t>(nanoseconds / 1000000);
  return static_cast<uint64_t>(ms);
}

// A null extra means the inode has no room for the extra word; the time then has whole seconds and
// no epoch bits.
InodeTime DecodeInodeTime(uint32_t low, const uint32_t* extra) noexcept {
  InodeTime t;
  // The low word is signed; the two epoch bits carry it past 2038.
  t.seconds = static_cast<int32_t>(low);
  if (extra) {
    // The low two bits of the extra word count steps of 2^32 seconds, and the other 30 hold
    // nanoseconds. A low word of 0x80000000 with epoch 1 gives -2147483648 + 4294967296 =
    // 2147483648.
    t.seconds += static_cast<int64_t>(*extra & 3) << 32;
    t.nanoseconds = *extra >> 2;
    if (t.nanoseconds > 999999999u) t.nanoseconds = 0;
  }
  return t;
}

void EncodeInodeTime(uint64_t milliseconds, bool hasExtra, uint32_t* low, uint32_t* extra) noexcept {
  const int64_t ms = static_cast<int64_t>(milliseconds);
  int64_t seconds = ms / 1000;
  int64_t rest = ms % 1000;
  // Division rounds toward zero, but the nanoseconds must not be negative. For -1500 ms it gives
  // -1 and -500, which become -2 seconds and 500 ms.
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  if (!hasExtra) {
    // Without epoch bits only the signed 32-bit range can be stored, so later or earlier times
    // stick at its ends instead of wrapping.
    seconds = std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, seconds));
    *low = static_cast<uint32_t>(seconds);
    *extra = 0;
    return;
  }
  // The low word reads back signed; the epoch bits carry the difference.
  const int64_t signedLow = static_cast<int32_t>(static_cast<uint32_t>(seconds));
  // For 2147483648 seconds the low word reads back as -2147483648; the difference is 2^32, so the
  // epoch is 1.
  const uint32_t epoch = static_cast<uint32_t>(((seconds - signedLow) >> 32) & 3);
  *low = static_cast<uint32_t>(seconds);
  *extra = epoch | static_cast<uint32_t>(rest * 1000000) << 2;
}

ExtfsInode::ExtfsInode(ExtfsDriver* driver, uint32_t number)
    : driver_(driver), number_(number), record_(driver->CachedInode(number, false)) {}

uint16_t ExtfsInode::Mode() const noexcept { return GetLE16(Raw()); }

// The top four bits of the mode hold the type and the rest the permissions, so 0x81A4 is a regular
// file. A mode with no known type, zero included, counts as corruption.
uint32_t ExtfsInode::NodeType() const {
  switch (Mode() & 0xF000) {
    case 0x8000:
      return kRegular;
    case 0x2000:
      return kCharDevice;
    case 0x6000:
      return kBlockDevice;
    case 0x1000:
      return kFifo;
    case 0xC000:
      return kSocket;
    case 0xA000:
      return kSymlink;
    case 0x4000:
      return kDirectory;
    default:
      EXTFS_CORRUPTED();
  }
}

uint32_t ExtfsInode::Flags() const noexcept { return GetLE32(Raw() + 0x20); }

uint64_t ExtfsInode::Size() const noexcept {
  // A directory's high word is the old directory ACL field on volumes
  // without large directories, which the mount refuses anyway.
  const uint64_t high = IsDirectory() ? 0 : GetLE32(Raw() + 0x6C);
  return GetLE32(Raw() + 0x04) | high << 32;
}

uint32_t ExtfsInode::LinkCount() const noexcept { return GetLE16(Raw() + 0x1A); }

// The owner ids are split into 16-bit halves: 70000 is stored as 0x1170 here and 1 at 0x78.
// SetOwner splits them the same way.
uint32_t ExtfsInode::Uid() const noexcept {
  return GetLE16(Raw() + 0x02) | static_cast<uint32_t>(GetLE16(Raw() + 0x78)) << 16;
}

uint32_t ExtfsInode::Gid() const noexcept {
  return GetLE16(Raw() + 0x18) | static_cast<uint32_t>(GetLE16(Raw() + 0x7A)) << 16;
}

// The stored count has two units. A count of 8 means 4096 bytes in 512-byte units, but 32768 bytes
// on a volume with 4096-byte blocks when the inode has the huge-file flag.
uint64_t ExtfsInode::AllocatedBytes() const {
  uint64_t count = GetLE32(Raw() + 0x1C);
  const bool huge = (driver_->RoCompatFeatures() & 0x08) != 0;
  if (huge) count |= static_cast<uint64_t>(GetLE16(Raw() + 0x74)) << 32;
  if (huge && (Flags() & kHugeFileFlag)) return count * driver_->BlockSize();
  return count * 512;
}

InodeTime ExtfsInode::Time(int index) const noexcept {
  const uint32_t inodeSize = driver_->InodeSize();
  const uint32_t extraSize = inodeSize > 128 ? GetLE16(Raw() + 0x80) : 0;
  // A field past the first 128 bytes exists only if it ends within the extra area the inode
  // declares. With an extra size of 16 the limit is byte 144: the access extra at 0x8C just fits,
  // the creation time at 0x90 does not.
  auto present = [&](uint32_t at) { return inodeSize > 128 && at + 4 <= 128 + extraSize && at + 4 <= inodeSize; };
  // Access, change, modification at their base offsets; creation only in the extra area.
  static constexpr uint32_t kBase[4] = {0x08, 0x0C, 0x10, 0x90};
  static constexpr uint32_t kExtra[4] = {0x8C, 0x84, 0x88, 0x94};
  // An inode without room for a creation time reports a default InodeTime.
  if (index == 3 && !present(kBase[3])) return InodeTime();
  uint32_t extra = 0;
  const bool hasExtra = present(kExtra[index]);
  if (hasExtra) extra = GetLE32(Raw() + kExtra[index]);
  return DecodeInodeTime(GetLE32(Raw() + kBase[index]), hasExtra ? &extra : nullptr);
}

uint64_t ExtfsInode::XattrBlock() const noexcept {
  return GetLE32(Raw() + 0x68) | static_cast<uint64_t>(GetLE16(Raw() + 0x76)) << 32;
}

void ExtfsInode::DeviceNumbers(uint32_t* major, uint32_t* minor) const noexcept {
  const uint8_t* a = BlockArea();
  const uint32_t old = GetLE32(a), wide = GetLE32(a + 4);
  // A nonzero first word uses the old form, 8 bits each: 0x0801 is major 8, minor 1. Otherwise the
  // second word holds a 12-bit major between two parts of the minor, so 0x100800 is major 8, minor
  // 256.
  if (old != 0) {
    *major = (old >> 8) & 0xFF;
    *minor = old & 0xFF;
  } else {
    *major = (wide >> 8) & 0xFFF;
    *minor = (wide & 0xFF) | ((wide >> 12) & 0xFFF00);
  }
}

// A short target sits in the inode's own 60-byte block area. The size alone does not decide: the
// block count must cover nothing but the attribute block, which is 8 units with 4096-byte blocks,
// or zero without one.
bool ExtfsInode::IsFastSymlink() const noexcept {
  if (Flags() & kExtentsFlag) return false;
  const uint64_t xattrSectors = XattrBlock() ? driver_->BlockSize() / 512 : 0;
  return Size() < 60 && GetLE32(Raw() + 0x1C) == xattrSectors;
}

std::string ExtfsInode::LinkTarget() const {
  const uint64_t size = Size();
  if (IsFastSymlink()) return std::string(reinterpret_cast<const char*>(BlockArea()), static_cast<size_t>(size));
  // A target outside the inode must fit in one block with a byte to spare, so only logical block 0
  // is looked up, and a hole there is corruption.
  if (size == 0 || size >= driver_->BlockSize()) EXTFS_CORRUPTED();
  uint64_t run = 0;
  const uint64_t block = LookupRun(0, &run);
  if (block == 0) EXTFS_CORRUPTED();
  FileSystemDriver::BlockRef b = driver_->ReadBlock(block);
  return std::string(reinterpret_cast<const char*>(b.Data()), static_cast<size_t>(size));
}

// The raw count in the inode's own unit, either blocks or 512-byte units. Resize only tests it
// against zero; AllocatedBytes gives the size in bytes.
uint64_t ExtfsInode::BlockCount() const noexcept { return GetLE32(Raw() + 0x1C) | uint64_t{GetLE16(Raw() + 0x74)} << 32; }

void ExtfsInode::SetMode(uint16_t mode) noexcept { PutLE16(record_->raw.data(), mode); }
void ExtfsInode::SetFlags(uint32_t flags) noexcept { PutLE32(record_->raw.data() + 0x20, flags); }

// Changes the size fields alone. Unmapping blocks or zeroing old bytes is up to Resize, and as
// with the other setters the volume sees nothing until Store.
void ExtfsInode::SetSize(uint64_t size) noexcept {
  uint8_t* r = record_->raw.data();
  PutLE32(r + 0x04, static_cast<uint32_t>(size));
  PutLE32(r + 0x6C, static_cast<uint32_t>(size >> 32));
}

// The field keeps 16 bits, so the count must not exceed 65535.
void ExtfsInode::SetLinkCount(uint32_t count) noexcept {
  PutLE16(record_->raw.data() + 0x1A, static_cast<uint16_t>(count));
}

void ExtfsInode::SetOwner(uint32_t uid, uint32_t gid) noexcept {
  uint8_t* r = record_->raw.data();
  PutLE16(r + 0x02, static_cast<uint16_t>(uid));
  PutLE16(r + 0x78, static_cast<uint16_t>(uid >> 16));
  PutLE16(r + 0x18, static_cast<uint16_t>(gid));
  PutLE16(r + 0x7A, static_cast<uint16_t>(gid >> 16));
}

// Uses the same indexes as Time: 0 access, 1 change, 2 modification, 3 creation. A creation time
// the inode has no room for is dropped silently, and without an extra word the time is cut to
// whole seconds.
void ExtfsInode::SetTime(int index, uint64_t milliseconds) noexcept {
  const uint32_t inodeSize = driver_->InodeSize();
  const uint32_t extraSize = inodeSize > 128 ? GetLE16(Raw() + 0x80) : 0;
  auto present = [&](uint32_t at) { return inodeSize > 128 && at + 4 <= 128 + extraSize && at + 4 <= inodeSize; };
  static constexpr uint32_t kBase[4] = {0x08, 0x0C, 0x10, 0x90};
  static constexpr uint32_t kExtra[4] = {0x8C, 0x84, 0x88, 0x94};
  if (index == 3 && !present(kBase[3])) return;
  const bool hasExtra = present(kExtra[index]);
  uint32_t low = 0, extra = 0;
  EncodeInodeTime(milliseconds, hasExtra, &low, &extra);
  uint8_t* r = record_->raw.data();
  PutLE32(r + kBase[index], low);
  if (hasExtra) PutLE32(r + kExtra[index], extra);
}

// The change time comes from now rather than from the caller's three times, since setting them is
// itself a change to the inode.
void ExtfsInode::SetTimes(uint64_t modification, uint64_t creation, uint64_t access, uint64_t now) noexcept {
  SetTime(2, modification);
  SetTime(3, creation);
  SetTime(0, access);
  SetTime(1, now);
}

void ExtfsInode::SetDeletionTime(uint32_t seconds) noexcept { PutLE32(record_->raw.data() + 0x14, seconds); }

void ExtfsInode::SetXattrBlock(uint64_t block) noexcept {
  PutLE32(record_->raw.data() + 0x68, static_cast<uint32_t>(block));
  PutLE16(record_->raw.data() + 0x76, static_cast<uint16_t>(block >> 32));
}

// Takes a signed number of volume blocks: with 4096-byte blocks and no huge-file flag, freeing 3
// moves the count by -24. Both checks come before the first write, so a failure leaves the record
// as it was.
void ExtfsInode::AdjustBlocks(int64_t blocks) {
  uint8_t* r = record_->raw.data();
  const bool huge = (driver_->RoCompatFeatures() & 0x08) != 0;
  // Counted in blocks under the huge-file flag, else in 512-byte units.
  const uint64_t unit = huge && (Flags() & kHugeFileFlag) ? 1 : driver_->BlockSize() / 512;
  const uint64_t count = BlockCount();
  const int64_t change = blocks * static_cast<int64_t>(unit);
  if (change < 0 && static_cast<uint64_t>(-change) > count) EXTFS_CORRUPTED();
  // Unsigned addition wraps, so adding a negative change subtracts it. The result must fit 48 bits
  // with the huge-file feature and 32 without, as the upper field is written only with the
  // feature.
  const uint64_t next = count + static_cast<uint64_t>(change);
  if (next >> (huge ? 48 : 32)) EXTFS_FAIL(Common::kErrNotSupported);
  PutLE32(r + 0x1C, static_cast<uint32_t>(next));
  if (huge) PutLE16(r + 0x74, static_cast<uint16_t>(next >> 32));
}

// Copies the whole record into its slot of the inode table block, leaving the other inodes there
// alone. The caller picks the write class and commits; Resize stores before it frees blocks, so
// the inode stops naming them first.
void ExtfsInode::Store(uint32_t writeClass) {
  uint64_t block = 0;
  uint32_t offset = 0;
  driver_->LocateInode(number_, &block, &offset);
  FileSystemDriver::BlockRef b = driver_->Modify(block, writeClass);
  std::memcpy(b.Data() + offset, Raw(), driver_->InodeSize());
}

// The inode's flags pick the block map. A result of 0 means a hole, and count receives the length
// of the run, which ReadAt uses to zero or read several blocks at once.
uint64_t ExtfsInode::LookupRun(uint64_t logical, uint64_t* count) const {
  return driver_->GetBlockMap(Flags()).LookupRun(*this, logical, count);
}

}  // namespace extfs
