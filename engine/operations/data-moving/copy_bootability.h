#pragma once
// What the copy of a disk's bootability works out from the two disks'
// sizes and first bytes before it writes: how much of the source's first
// track is read and how many target sectors it covers, and the sector 0
// that goes to the target.
#include <cstdint>

namespace Fdisk {
namespace Operations {

// The first track of a copy: n is the smaller of the two disks' tracks
// (sectors per track x sector size) in bytes.
struct BootTrackSizes {
  uint64_t trackBytes = 0;    // n
  uint64_t readSectors = 0;   // n / S0 source sectors, from sector 0
  uint64_t readBytes = 0;     // readSectors x S0
  uint64_t writeSectors = 0;  // readBytes / S1 target sectors, at most
};

// False when the copy cannot hold a whole MBR sector on both sides: a
// sector smaller than 512 bytes, a read track of fewer than 512 bytes, or
// no target sector to write; and a track too long for one buffer. Nothing
// is read then.
bool SizeBootTrack(uint32_t sourceSectorSize, uint32_t sourceSectorsPerTrack, uint32_t targetSectorSize,
                   uint32_t targetSectorsPerTrack, BootTrackSizes& sizes) noexcept;

// Sector 0 as the target keeps it, laid over the source's track (both at
// least 512 bytes): the target's four entries with the source's boot
// indicators by position, and with `keepTargetSignature` the target's disk
// signature. A source without the 0x55AA mark has no table: the target
// keeps its entries whole and its mark, so a readable table stays
// readable.
void MergeBootSector(uint8_t* track, const uint8_t* target, bool keepTargetSignature) noexcept;

// The disk signature of an MBR sector (bytes 440-443, little-endian).
uint32_t BootSectorSignature(const uint8_t* sector) noexcept;

}  // namespace Operations
}  // namespace Fdisk
