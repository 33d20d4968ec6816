/*
 * Supplies what devices share on top of their own `IoOp`: zeroing and flushing go through that
 * call and pass its errors back. The rest is arithmetic on sector addresses, turning a sector
 * number into cylinder, head and sector and packing those into the four-byte group of a partition
 * entry, and back. `FileOrigin` stands apart and identifies the storage behind a descriptor.
 */
#include "engine/platform/simple_disk.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/line_tag.h"
#include "engine/platform/sector_io_codes.h"

namespace Fdisk {

// Every device moves its own sectors; one that does not answers so rather
// than pretending to have moved anything.
Common::Error SimpleDisk::IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kNotSupported,
                             SectorIo::Messages::kNotSupported);
}

Common::Error SimpleDisk::ZeroSectors(uint64_t first, uint64_t count) {
  const uint32_t sectorSize = GetSectorSize();
  if (count == 0) return Common::NoError;
  if (sectorSize == 0)
    return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kInvalidParameter,
                               SectorIo::Messages::kInvalidParameter);
  // A bounded buffer, aligned for a device opened for direct I/O.
  constexpr uint64_t kChunkBytes = 1u << 20;
  // At least one sector per request, even if a sector exceeds the chunk. With 512-byte sectors a
  // request holds 2048, so 5000 sectors go out as 2048, 2048 and 904.
  const uint64_t perRequest = std::min<uint64_t>(count, std::max<uint64_t>(kChunkBytes / sectorSize, 1));
  void* raw = nullptr;
  if (posix_memalign(&raw, std::max<size_t>(sectorSize, 4096), perRequest * sectorSize) != 0)
    return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kOutOfMemory, SectorIo::Messages::kOutOfMemory);
  const std::unique_ptr<void, decltype(&free)> zeros(raw, &free);
  std::memset(raw, 0, perRequest * sectorSize);
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = std::min(perRequest, count - done);
    // A failure ends the loop at once; the chunks written before it stay zeroed.
    const Common::Error error = IoOp(DiskOp::Write, first + done, raw, n);
    if (error.Failed()) return error;
    done += n;
  }
  return Common::NoError;
}

SectorOrigin FileOrigin(int fd, const SectorOrigin& fallback) noexcept {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return fallback;
  SectorOrigin origin;
  if (S_ISBLK(st.st_mode)) {
    origin.kind = SectorOrigin::Kind::kBlockDevice;
    // The device's own number, not that of the filesystem holding its node, so two nodes for one
    // device give equal origins.
    origin.first = static_cast<uint64_t>(st.st_rdev);
  } else {
    origin.kind = SectorOrigin::Kind::kFile;
    origin.first = static_cast<uint64_t>(st.st_dev);
    origin.second = static_cast<uint64_t>(st.st_ino);
  }
  return origin;
}

// A device that has no flush counts as flushed; any other failure reaches the caller.
Common::Error FlushWrites(SimpleDisk& device) {
  Common::Error result = device.IoOp(DiskOp::Flush, 0, nullptr, 0);
  if (result.Failed() && (result.Code() == SectorIo::Codes::kNotSupported ||
                          result.Code() == SectorIo::Codes::kNotImplemented))
    return Common::NoError;
  return result;
}

// Sectors count from 1 within a track, hence the final subtraction, so `locus.sector` must be at
// least 1. With a highest head of 254 and 63 sectors per track, cylinder 0, head 1, sector 1 is
// sector 63.
uint64_t LocusToSector(const Locus& locus, const Locus& maxLocus) noexcept {
  return (locus.cylinder * (static_cast<uint64_t>(maxLocus.head) + 1) + locus.head) *
             maxLocus.sector +
         locus.sector - 1;
}

Locus SectorToLocus(uint64_t sector, const Locus& maxLocus) noexcept {
  const uint32_t track = (static_cast<uint32_t>(maxLocus.head) + 1) * maxLocus.sector;
  Locus locus{1, 0, 0};
  // A geometry without sectors per track addresses nothing but its first
  // sector; dividing by it would end the process.
  if (track == 0) return locus;
  // With the same geometry a cylinder is 16065 sectors, so sector 16065 becomes cylinder 1, head
  // 0, sector 1. The cylinder is not limited to the geometry's maximum.
  const uint64_t r = sector % track;
  locus.head = static_cast<uint8_t>(r / maxLocus.sector);
  locus.sector = static_cast<uint8_t>(r % maxLocus.sector + 1);
  locus.cylinder = sector / track;
  return locus;
}

bool LocusToChs(uint8_t group[4], const Locus& locus, const SimpleDisk& device) {
  const Locus& m = *device.GetMaxLocus();
  const bool inRange = locus.head <= m.head && locus.sector >= 1 && locus.sector <= m.sector &&
                       locus.cylinder <= m.cylinder;
  // An address outside the geometry whose cylinder would still fit ten bits gets the cylinder
  // field filled with ones (1023), and false tells the caller so.
  if (!inRange && locus.cylinder <= 1023) {
    group[1] = locus.head;
    group[2] = static_cast<uint8_t>(locus.sector | 0xC0);
    group[3] = 0xFF;
    return false;
  }
  // Cylinder bits 10 and 11 go into the top of the head byte, bits 8 and 9 into the top of the
  // sector byte. Cylinder 300, sector 5 gives 0x45 and 0x2C in the last two bytes.
  group[1] = static_cast<uint8_t>(locus.head | ((locus.cylinder >> 4) & 0xC0));
  group[2] = static_cast<uint8_t>(locus.sector | ((locus.cylinder >> 2) & 0xC0));
  group[3] = static_cast<uint8_t>(locus.cylinder & 0xFF);
  return true;
}

bool UpdateChs(uint8_t group[4], uint64_t sector, const SimpleDisk& device) {
  const Locus locus = SectorToLocus(sector, *device.GetMaxLocus());
  // `LocusToChs` leaves byte 0 alone, so it is copied here to survive the compare and the copy
  // back.
  uint8_t fresh[4] = {group[0], 0, 0, 0};
  LocusToChs(fresh, locus, device);
  if (std::memcmp(fresh, group, 4) == 0) return false;
  std::memcpy(group, fresh, 4);
  return true;
}

bool ChsToLocus(Locus& locus, const uint8_t group[4], bool tenBitForm) noexcept {
  locus.cylinder = (static_cast<uint64_t>(group[2] & 0xC0) << 2) | group[3];
  locus.head = group[1];
  locus.sector = static_cast<uint8_t>(group[2] & 0x3F);
  // Outside the ten-bit form the head byte's top two bits belong to the cylinder: 0x41 there means
  // head 1 and adds 1024 cylinders.
  if (!tenBitForm) {
    locus.cylinder |= static_cast<uint64_t>(group[1] & 0xC0) << 4;
    locus.head = static_cast<uint8_t>(group[1] & 0x3F);
  }
  return true;
}

}  // namespace Fdisk
