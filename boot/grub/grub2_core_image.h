#pragma once
// GRUB 2 embedded on a BIOS disk: the boot sector in sector 0, naming the
// first sector of the core image (the disk boot sector, whose end holds the
// block list of the rest) in track 0 or in the GPT BIOS boot partition.
// The core image is read through its block list, its compressed part
// decompressed, and written back recompressed, list refitted, only when
// something changed.
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "boot/grub/grub2_boot_info.h"
#include "boot/grub/grub_files.h"
#include "boot/grub/grub_layout.h"
#include "boot/workspace/workspace_model.h"
#include "common/error.h"

namespace qir {

// Boot sector fields.
constexpr uint32_t kGrub2LoadAddress = 0x05A;
constexpr uint32_t kGrub2KernelSector = 0x05C;
constexpr uint32_t kGrub2BootDrive = 0x064;
constexpr uint32_t kGrub2BootCode = 0x065;
constexpr uint32_t kGrub2BootCodeBytes = 345;

// `sector` holds 512 bytes.
bool IsGrub2BootSector(const uint8_t* sector);

namespace Grub2 {

constexpr uint32_t kBlockListFirstSlot = 500;
constexpr uint32_t kBlockListLowestSlot = 8;
constexpr uint32_t kBlockListSlotBytes = 12;
constexpr uint32_t kBlockListSlots = 42;
constexpr uint16_t kCoreSegment = 0x800;
// The SDK's settings for GRUB's stream.
constexpr uint32_t kLzmaDictionary = 0x10000;
extern const uint8_t kLzmaProperties[5];

struct BlockListEntry {
  uint64_t start;
  uint16_t count;
  uint16_t segment;
  bool IsTerminator() const { return count == 0; }
  bool IsEmpty() const { return start == 0 && count == 0 && segment == 0; }
};

// Slot 0 is at offset 500, each further one 12 bytes below.
BlockListEntry ReadBlockListSlot(const uint8_t* sector, uint32_t slot);
void WriteBlockListSlot(uint8_t* sector, uint32_t slot, const BlockListEntry& entry);
// How many slots a rewritten list may take: through the terminator and the
// empty slots below it; all when there is no terminator.
uint32_t AvailableBlockListSlots(const uint8_t* sector);
// A placed image's list: the first extent's first sector alone, then the
// rest, segments following from 0x800.
std::vector<BlockListEntry> BuildBlockList(const std::vector<SectorRun>& extents, uint32_t sectorSize);

class BootSectorContext {
 public:
  BootSectorContext(const uint8_t* sector, const boost::shared_ptr<GrubLayout>& layout)
      : sector_(sector), layout_(layout) {}
  // Throws the 4651 error when no disk has the boot drive's number.
  void EnsureBootDisk();
  bool IsCoreImageEmbedded();
  const uint8_t* Sector() const { return sector_; }
  const boost::shared_ptr<GrubLayout>& Layout() const { return layout_; }
  const boost::shared_ptr<disk_info>& BootDisk() const { return bootDisk_; }

 private:
  const uint8_t* sector_;
  boost::shared_ptr<GrubLayout> layout_;
  boost::shared_ptr<disk_info> bootDisk_;
};

class EmbeddedCoreImage {
 public:
  explicit EmbeddedCoreImage(const boost::shared_ptr<disk_info>& disk) : disk_(disk) {}
  const boost::shared_ptr<disk_info>& Disk() const { return disk_; }
  std::vector<BlockListEntry>& BlockList() { return blockList_; }
  const std::vector<BlockListEntry>& BlockList() const { return blockList_; }
  void SetWorkingImage(std::vector<uint8_t> image) { working_ = std::move(image); }
  const std::vector<uint8_t>& WorkingImage() const { return working_; }
  // Empty until GetBootInformation decoded it.
  const std::vector<uint8_t>& DecompressedPart() const { return part_; }
  uint32_t CompressedPartOffset() const { return partOffset_; }
  void GetExtents(std::vector<SectorRun>& out) const;

  // A fresh object over the working image each call, valid until the next
  // Save or the image goes; throws the 4649 error when no layout fits.
  boost::shared_ptr<BootInformation> GetBootInformation();
  // The decompressed part recompressed into the working image; the status
  // (null on success), the working image unchanged on failure.
  Common::Error Recompress();
  // The working image's compressed part decoded again equals the
  // decompressed part; the status.
  Common::Error CheckCompressedPart();
  // Recompresses (a failure keeps the old compressed part), then writes.
  void Save();
  // Fits the list into the disk boot sector and writes when changed.
  void Write();

 private:
  void ReadImage();
  Common::Error Decompress(BootInformation& info, std::vector<uint8_t>& out, uint32_t& imageOffset) const;

  boost::shared_ptr<disk_info> disk_;
  std::vector<BlockListEntry> blockList_;
  std::vector<uint8_t> asRead_;
  std::vector<uint8_t> working_;
  bool decompressed_ = false;
  std::vector<uint8_t> part_;
  uint32_t partOffset_ = 0;
};

// Decodes a core image's compressed part into `out`: at the offset its
// header gives, else at the others it names; `imageOffset` gets where it
// decoded (a sector on from the image's start). The status, null on success.
Common::Error DecompressCorePart(const std::vector<uint8_t>& image, uint32_t sectorSize, BootInformation& info,
                                 std::vector<uint8_t>& out, uint32_t& imageOffset);

// Throws 4654, 4655, 4651, 4649 or a read error.
std::unique_ptr<EmbeddedCoreImage> OpenEmbeddedCoreImage(BootSectorContext& context);

}  // namespace Grub2

// A message-table text is kept by reference, any other copied.
Common::Error MakeTokenError(uint64_t lineTag, const char16_t* text, uint64_t token);

}  // namespace qir
