#include "resizer/refs/refs_processor.h"

#include <cstring>

#include "common/line_tag.h"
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
  NoResizeFSProcessor::Resize(source);
  // The boot sector's copy closes the volume.
  Buffer sector;
  AllocateAlignedBuffer(sector, sectorSize_, sectorSize_);
  ReadSectors(0, 1, sector.data);
  WriteSectors(fsSize_ - 1, 1, sector.data);
  FlushWrites();
}

}  // namespace resizer
