#pragma once
// The one interface every sector of the engine moves through: a device of
// fixed-size sectors numbered from 0, with a cylinder/head/sector geometry
// and one operation that moves whole runs of sectors. Beside it the geometry
// value and its conversions to sector numbers and to the CHS bytes of an MBR
// entry.
#include <cstdint>

#include "common/error.h"

namespace Fdisk {

// Operation codes of IoOp. Codes a device does not interpret go unchanged to
// the device it stands for.
enum class DiskOp : uint32_t {
  Read = 2,
  Write = 3,
  // Data-less; issued after a series of writes.
  Flush = 4,
  // Data-less; the device closes the operating-system handles it holds.
  Release = 7,
};

// A cylinder/head/sector position. In a maximum locus `sector` is the number
// of sectors per track and `head` the highest head number.
struct Locus {
  uint8_t sector;
  uint8_t head;
  uint64_t cylinder;
};

inline bool operator==(const Locus& a, const Locus& b) {
  return a.sector == b.sector && a.head == b.head && a.cylinder == b.cylinder;
}
inline bool operator!=(const Locus& a, const Locus& b) { return !(a == b); }

// Where a device's sectors are kept: the storage at the end of the chain of
// windows and views its requests pass through, named so that every device
// object over one disk, image file or buffer names the same storage, and
// the byte of that storage where the device's sector 0 lies (modulo 2^64:
// a view whose numbers start later puts its sector 0 before the storage's
// first byte). Two runs of sectors overlap only when their storages are the
// same and their byte ranges there meet.
struct SectorOrigin {
  enum class Kind : uint32_t {
    // `first`: the address of what keeps the sectors in this process, the
    // device itself or a buffer that several devices share.
    kAddress = 0,
    // `first`, `second`: the file system's device and inode of a file.
    kFile = 1,
    // `first`: the device number of a block device.
    kBlockDevice = 2,
  };
  Kind kind = Kind::kAddress;
  uint64_t first = 0;
  uint64_t second = 0;
  uint64_t byte = 0;

  bool SameStorage(const SectorOrigin& other) const noexcept {
    return kind == other.kind && first == other.first && second == other.second;
  }
  // The same storage, `sectors` sectors of `sectorSize` bytes further on.
  SectorOrigin Shifted(uint64_t sectors, uint32_t sectorSize) const noexcept {
    SectorOrigin moved = *this;
    moved.byte += sectors * sectorSize;
    return moved;
  }
};

// The storage behind an open file descriptor at byte 0: its device number
// for a block device, its device and inode for anything else; `fallback`
// when the descriptor cannot be examined.
SectorOrigin FileOrigin(int fd, const SectorOrigin& fallback) noexcept;

class SimpleDisk {
 public:
  SimpleDisk() noexcept : sectorSize_(0), lastSector_(0), maxLocus_{63, 15, 0} {}
  virtual ~SimpleDisk() = default;

  virtual uint32_t GetSectorSize() const { return sectorSize_; }
  // Number of the last addressable sector (sector count - 1).
  virtual uint64_t GetMaxAbsSector() const { return lastSector_; }
  // Valid as long as the device lives.
  virtual const Locus* GetMaxLocus() const { return &maxLocus_; }

  // Moves `count` sectors from `first` on. Read and Write take a buffer of at
  // least count x GetSectorSize() bytes; Flush and Release take none, with
  // first and count 0. Failures are returned (a present record with a code
  // other than 0), never thrown.
  virtual Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count);
  // Makes `count` sectors from `first` on read as zeros, in order with the
  // writes around it (a later flush covers it). The default writes zero
  // sectors through IoOp; a device that can clear a range without moving
  // the bytes answers it in place.
  virtual Common::Error ZeroSectors(uint64_t first, uint64_t count);
  // 0: the device offers no asynchronous form.
  virtual uint32_t IoOpAsync(DiskOp op, uint64_t first, void* buffer, uint64_t count) {
    return 0;
  }
  // A window or view answers its device's origin moved to its own sector 0;
  // a device that keeps its sectors itself answers its own address.
  virtual SectorOrigin GetOrigin() const noexcept {
    SectorOrigin self;
    self.first = reinterpret_cast<uintptr_t>(this);
    return self;
  }

 protected:
  SimpleDisk(const SimpleDisk&) = default;
  SimpleDisk& operator=(const SimpleDisk&) = default;

  void SetGeometry(uint32_t sectorSize, uint64_t lastSector, const Locus& maxLocus) noexcept {
    sectorSize_ = sectorSize;
    lastSector_ = lastSector;
    maxLocus_ = maxLocus;
  }
  // The stored fields of another device, not through its virtual accessors.
  static void CopyStoredGeometry(SimpleDisk& to, const SimpleDisk& from) noexcept {
    to.sectorSize_ = from.sectorSize_;
    to.lastSector_ = from.lastSector_;
    to.maxLocus_ = from.maxLocus_;
  }

  uint32_t sectorSize_;
  uint64_t lastSector_;
  Locus maxLocus_;
};

// A write barrier: asks the device to put every write made so far on stable
// storage (fdatasync/fsync on an image or a device) before any later one. A
// device that answers it does not support flushing keeps nothing volatile
// (memory, views without a cache) and counts as flushed.
Common::Error FlushWrites(SimpleDisk& device);

// ((cylinder x (M.head + 1)) + head) x M.sector + sector - 1.
uint64_t LocusToSector(const Locus& locus, const Locus& maxLocus) noexcept;
// The locus of sector number `sector` under the maximum locus; sector 1,
// head 0, cylinder 0 when the geometry has no sectors per track.
Locus SectorToLocus(uint64_t sector, const Locus& maxLocus) noexcept;
// Fills bytes 1 to 3 of the four-byte group of an MBR entry (byte 0 is left
// alone). False when the locus lies outside the device's geometry at a
// cylinder of at most 1023 and the forced cylinder-1023 form was written.
bool LocusToChs(uint8_t group[4], const Locus& locus, const SimpleDisk& device);
// Recomputes bytes 1 to 3 of the group for sector `sector`; true when the
// group changed.
bool UpdateChs(uint8_t group[4], uint64_t sector, const SimpleDisk& device);
// Reads bytes 1 to 3 of a group back. In the ten-bit form the head byte is
// the whole head; otherwise its two top bits are cylinder bits 10 and 11.
bool ChsToLocus(Locus& locus, const uint8_t group[4], bool tenBitForm) noexcept;

}  // namespace Fdisk
