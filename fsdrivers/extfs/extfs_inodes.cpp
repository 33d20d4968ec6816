// Inodes: the copy of one on-disk inode, its type, size, owner, times and
// link target.
#include <cstring>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/extfs/extfs_driver.h"

using Common::GetLE16;
using Common::GetLE32;

namespace extfs {

namespace {

constexpr uint32_t kHugeFileFlag = 0x40000;
constexpr uint32_t kExtentsFlag = 0x80000;

}  // namespace

uint64_t InodeTime::Milliseconds() const noexcept {
  // Seconds are already floored, so a time before 1970 rounds down as well.
  const int64_t ms = seconds * 1000 + static_cast<int64_t>(nanoseconds / 1000000);
  return static_cast<uint64_t>(ms);
}

InodeTime DecodeInodeTime(uint32_t low, const uint32_t* extra) noexcept {
  InodeTime t;
  // The low word is signed; the two epoch bits carry it past 2038.
  t.seconds = static_cast<int32_t>(low);
  if (extra) {
    t.seconds += static_cast<int64_t>(*extra & 3) << 32;
    t.nanoseconds = *extra >> 2;
    if (t.nanoseconds > 999999999u) t.nanoseconds = 0;
  }
  return t;
}

ExtfsInode::ExtfsInode(ExtfsDriver* driver, uint32_t number) : driver_(driver), number_(number) {
  uint64_t block = 0;
  uint32_t offset = 0;
  driver->LocateInode(number, &block, &offset);
  FileSystemDriver::BlockRef b = driver->ReadBlock(block);
  raw_.assign(b.Data() + offset, b.Data() + offset + driver->InodeSize());
}

uint16_t ExtfsInode::Mode() const noexcept { return GetLE16(raw_.data()); }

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

uint32_t ExtfsInode::Flags() const noexcept { return GetLE32(raw_.data() + 0x20); }

uint64_t ExtfsInode::Size() const noexcept {
  // A directory's high word is the old directory ACL field on volumes
  // without large directories, which the mount refuses anyway.
  const uint64_t high = IsDirectory() ? 0 : GetLE32(raw_.data() + 0x6C);
  return GetLE32(raw_.data() + 0x04) | high << 32;
}

uint32_t ExtfsInode::LinkCount() const noexcept { return GetLE16(raw_.data() + 0x1A); }

uint32_t ExtfsInode::Uid() const noexcept {
  return GetLE16(raw_.data() + 0x02) | static_cast<uint32_t>(GetLE16(raw_.data() + 0x78)) << 16;
}

uint32_t ExtfsInode::Gid() const noexcept {
  return GetLE16(raw_.data() + 0x18) | static_cast<uint32_t>(GetLE16(raw_.data() + 0x7A)) << 16;
}

uint64_t ExtfsInode::AllocatedBytes() const {
  uint64_t count = GetLE32(raw_.data() + 0x1C);
  const bool huge = (driver_->RoCompatFeatures() & 0x08) != 0;
  if (huge) count |= static_cast<uint64_t>(GetLE16(raw_.data() + 0x74)) << 32;
  if (huge && (Flags() & kHugeFileFlag)) return count * driver_->BlockSize();
  return count * 512;
}

InodeTime ExtfsInode::Time(int index) const noexcept {
  const uint32_t inodeSize = driver_->InodeSize();
  const uint32_t extraSize = inodeSize > 128 ? GetLE16(raw_.data() + 0x80) : 0;
  auto present = [&](uint32_t at) { return inodeSize > 128 && at + 4 <= 128 + extraSize && at + 4 <= inodeSize; };
  // Access, change, modification at their base offsets; creation only in the extra area.
  static constexpr uint32_t kBase[4] = {0x08, 0x0C, 0x10, 0x90};
  static constexpr uint32_t kExtra[4] = {0x8C, 0x84, 0x88, 0x94};
  if (index == 3 && !present(kBase[3])) return InodeTime();
  uint32_t extra = 0;
  const bool hasExtra = present(kExtra[index]);
  if (hasExtra) extra = GetLE32(raw_.data() + kExtra[index]);
  return DecodeInodeTime(GetLE32(raw_.data() + kBase[index]), hasExtra ? &extra : nullptr);
}

uint64_t ExtfsInode::XattrBlock() const noexcept {
  return GetLE32(raw_.data() + 0x68) | static_cast<uint64_t>(GetLE16(raw_.data() + 0x76)) << 32;
}

void ExtfsInode::DeviceNumbers(uint32_t* major, uint32_t* minor) const noexcept {
  const uint8_t* a = BlockArea();
  const uint32_t old = GetLE32(a), wide = GetLE32(a + 4);
  if (old != 0) {
    *major = (old >> 8) & 0xFF;
    *minor = old & 0xFF;
  } else {
    *major = (wide >> 8) & 0xFFF;
    *minor = (wide & 0xFF) | ((wide >> 12) & 0xFFF00);
  }
}

bool ExtfsInode::IsFastSymlink() const noexcept {
  if (Flags() & kExtentsFlag) return false;
  const uint64_t xattrSectors = XattrBlock() ? driver_->BlockSize() / 512 : 0;
  return Size() < 60 && GetLE32(raw_.data() + 0x1C) == xattrSectors;
}

std::string ExtfsInode::LinkTarget() const {
  const uint64_t size = Size();
  if (IsFastSymlink()) return std::string(reinterpret_cast<const char*>(BlockArea()), static_cast<size_t>(size));
  if (size == 0 || size >= driver_->BlockSize()) EXTFS_CORRUPTED();
  uint64_t run = 0;
  const uint64_t block = LookupRun(0, &run);
  if (block == 0) EXTFS_CORRUPTED();
  FileSystemDriver::BlockRef b = driver_->ReadBlock(block);
  return std::string(reinterpret_cast<const char*>(b.Data()), static_cast<size_t>(size));
}

uint64_t ExtfsInode::LookupRun(uint64_t logical, uint64_t* count) const {
  return driver_->GetBlockMap(Flags()).LookupRun(*this, logical, count);
}

}  // namespace extfs
