#include "resizer/refs/refs_processor.h"

#include <cstring>

#include "common/line_tag.h"
#include "resizer/framework/drive_place.h"
#include "resizer/framework/errors.h"

namespace resizer {

ReFSProcessor::ReFSProcessor() {
  // Only the 64-bit serial number is the volume's; the rest stays zero.
  std::memset(volumeId_ + 8, 0, sizeof volumeId_ - 8);
}

ReFSProcessor::~ReFSProcessor() = default;

FSProcessor* ReFSProcessor::Create() { return new ReFSProcessor; }

void ReFSProcessor::ReadPage(uint64_t page, uint8_t* buffer) {
  const uint32_t sectors = refs::kPageBytes / sectorSize_;
  ReadSectors(page * sectors, sectors, buffer);
}

void ReFSProcessor::Resize(FSProcessor& source) {
  PartitionInformation info;
  source.GetPartitionInformation(info);
  const uint64_t sourceSectors = info.SectorSize != 0 && sectorSize_ != 0
                                     ? (info.FSSize * info.SectorSize + sectorSize_ - 1) / sectorSize_
                                     : info.FSSize;
  Buffer sector;
  AllocateAlignedBuffer(sector, sectorSize_, sectorSize_);
  // Over space that holds no source, an old boot sector must not describe
  // the clusters landing under it, nor the new one half a copy: it is
  // cleared before the first cluster and written after the last.
  holdBootSector_ = !DrivePlace(drive_, start_, fsSize_).Overlaps(DrivePlace(info.Drive, info.Start, sourceSectors));
  bootSectorHeld_ = false;
  if (holdBootSector_) {
    AllocateAlignedBuffer(heldBootSector_, sectorSize_, sectorSize_);
    std::memset(sector.data, 0, sectorSize_);
    const uint64_t before = copiedSectors_;
    WriteSectors(0, 1, sector.data);
    FlushWrites();
    copiedSectors_ = before;
  }
  try {
    NoResizeFSProcessor::Resize(source);
  } catch (...) {
    holdBootSector_ = false;
    throw;
  }
  const bool held = holdBootSector_;
  holdBootSector_ = false;
  if (held) {
    if (!bootSectorHeld_) ThrowInternal(COMMON_LINE_TAG, "Internal error: boot sector not copied");
    FlushWrites();
    std::memcpy(sector.data, heldBootSector_.data, sectorSize_);
  } else {
    ReadSectors(0, 1, sector.data);
  }
  // The boot sector's copy closes the volume.
  WriteSectors(fsSize_ - 1, 1, sector.data);
  if (held) WriteSectors(0, 1, sector.data);
  FlushWrites();
}

void ReFSProcessor::BlocksRead(const uint32_t* blocks, uint32_t n, uint8_t* buffer) {
  if (!holdBootSector_) return;
  const uint64_t blockBytes = static_cast<uint64_t>(sectorsPerBlock_) * sectorSize_;
  for (uint32_t i = 0; i < n; ++i) {
    if (blocks[i] != 0) continue;
    uint8_t* first = buffer + i * blockBytes;
    std::memcpy(heldBootSector_.data, first, sectorSize_);
    std::memset(first, 0, sectorSize_);
    bootSectorHeld_ = true;
  }
}

}  // namespace resizer
