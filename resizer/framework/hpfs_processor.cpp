/*
 * Recognises an HPFS volume from its boot sector and the pair of sectors at 16 and 17, and fills
 * the base class's size, label, identifier and bad-block fields from them. Registration hands the
 * factory a creator and a static glance. The glance makes only the size and boot-sector tests, so
 * a probe can drop a foreign region cheaply, while a region that passes may still be refused by
 * ReadSuperblock.
 */
#include "resizer/framework/hpfs_processor.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/endian.h"
#include "common/line_tag.h"
#include "common/text.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/processor_factory.h"

namespace resizer {

namespace {

constexpr uint32_t kSuperblockSector = 16;
// Sectors 16 and 17 are both read, so a region needs at least 18.
constexpr uint32_t kMinimumSectors = 18;
constexpr uint32_t kSuperMagic1 = 0xF995E849;
constexpr uint32_t kSuperMagic2 = 0xFA53E9C5;
constexpr uint32_t kSpareMagic1 = 0xF9911849;
constexpr uint32_t kSpareMagic2 = 0xFA5229C5;

FSProcessor* CreateHPFSProcessor() { return new HPFSProcessor; }

}  // namespace

void HPFSProcessor::ReadSuperblock() {
  if (sectorSize_ != 512 || fsSize_ < kMinimumSectors) throw InvalidFileSystem(COMMON_LINE_TAG);
  Buffer buffer;
  AllocateAlignedBuffer(buffer, 1024, 512);
  uint8_t* sector = buffer.data;
  ReadSectors(0, 1, sector);
  if (Common::GetLE16(sector + 510) != 0xAA55 || std::memcmp(sector + 54, "HPFS    ", 8) != 0)
    throw InvalidFileSystem(COMMON_LINE_TAG);
  uint32_t count = Common::GetLE16(sector + 19);
  // A zero 16-bit count defers to the 32-bit field; 65536 sectors, for instance, fit only there.
  if (count == 0) count = Common::GetLE32(sector + 32);
  if (count < kMinimumSectors) throw InvalidFileSystem(COMMON_LINE_TAG);
  const uint64_t placement = placementSize_;
  fsSize_ = count;

  std::memset(volumeId_, 0, sizeof volumeId_);
  std::memcpy(volumeId_, sector + 39, 4);
  char label[11];
  std::memcpy(label, sector + 43, sizeof label);
  for (char& c : label)
    if (c == 0) c = ' ';
  // Trailing padding is cut: "DATA" followed by seven NULs or spaces ends with length 4, an
  // all-blank label with 0.
  uint32_t length = sizeof label;
  while (length > 0 && label[length - 1] == ' ') --length;
  std::u16string text;
  Common::OemToUnicode(text, label, length);
  std::memset(label_, 0, sizeof label_);
  std::copy_n(text.data(), std::min<size_t>(text.size(), PartitionInformation::kLabelUnits - 1), label_);

  ReadSectors(kSuperblockSector, 2, sector);
  const uint8_t* super = sector;
  const uint8_t* spare = sector + 512;
  if (Common::GetLE32(super) != kSuperMagic1 || Common::GetLE32(super + 4) != kSuperMagic2 ||
      Common::GetLE32(spare) != kSpareMagic1 || Common::GetLE32(spare + 4) != kSpareMagic2)
    throw InvalidFileSystem(COMMON_LINE_TAG);
  const uint32_t superCount = Common::GetLE32(super + 16);
  if (superCount < kMinimumSectors || superCount > count) throw InvalidFileSystem(COMMON_LINE_TAG);
  // The directory band's size against its bounds, in the fields' own width.
  const uint32_t bandStart = Common::GetLE32(super + 52);
  const uint32_t bandEnd = Common::GetLE32(super + 56);
  // Both bounds are inclusive: a band from 100 to 199 must state a size of 199 + 1 - 100 = 100.
  if (Common::GetLE32(super + 48) != bandEnd + 1 - bandStart) throw InvalidFileSystem(COMMON_LINE_TAG);
  blockCount_ = superCount;
  sectorsPerBlock_ = 1;
  badBlocks_ = Common::GetLE32(super + 20);
  // Checked last, once the signatures have proved the kind, so a volume larger than its placement
  // is reported as unusable and not as foreign.
  if (count > placement) throw ErrorInSuperblock(COMMON_LINE_TAG, InvalidPartitionSize::kCode);
}

void RegisterHPFSProcessor() { SetProcessorFactory(HPFSProcessor::kKind, &CreateHPFSProcessor, &HPFSProcessor::Glance); }

bool HPFSProcessor::Glance(const GlanceRegion& region) noexcept {
  if (region.SectorSize() != 512 || region.Sectors() < kMinimumSectors) return true;
  try {
    GlanceBuffer buffer(1024, 512);
    const uint8_t* const sector = region.Peek(0, 1, buffer);
    // A failed or cancelled read proves nothing, so the kind stays possible.
    if (sector == nullptr) return false;
    return Common::GetLE16(sector + 510) != 0xAA55 || std::memcmp(sector + 54, "HPFS    ", 8) != 0;
  } catch (...) {
    return false;
  }
}

bool HPFSProcessor::RulesOut() noexcept { return Glance(Region()); }

}  // namespace resizer
