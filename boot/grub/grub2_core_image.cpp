#include "boot/grub/grub2_core_image.h"

#include <cstring>

#include "boot/detect/detection_trace.h"
#include "boot/grub/grub2_messages.h"
#include "boot/grub/grub_device_names.h"
#include "boot/grub/grub_stage_images.h"
#include "common/endian.h"
#include "common/line_tag.h"
#include "common/lzma/lzma_codec.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "engine/platform/disk_properties.h"

namespace qir {
namespace Grub2 {

const uint8_t kLzmaProperties[5] = {0x5D, 0x00, 0x00, 0x01, 0x00};

namespace {

constexpr uint32_t kBootSectorBytes = 512;
constexpr uint8_t kFirstBiosDrive = 0x80;
constexpr int kLzmaLevel = 5;
constexpr int kLzmaLc = 3;
constexpr int kLzmaLp = 0;
constexpr int kLzmaPb = 2;
constexpr int kLzmaDefaultFb = -1;
constexpr uint32_t kFileCorruptedCode = 0x4000D;
constexpr int32_t kReadTraceLevel = 2;
constexpr int32_t kSaveTraceLevel = 3;

uint32_t CoreSlotOffset(uint32_t slot) { return kBlockListFirstSlot - slot * kBlockListSlotBytes; }

Common::Error CoreError(uint64_t tag, uint32_t message) { return MakeGrubError(tag, message); }

Common::Error CoreWrapped(uint64_t tag, uint32_t message, const Common::Error& cause) {
  Common::Error failure = MakeGrubError(tag, message);
  failure.SetReason(cause);
  return failure;
}

uint64_t RoundUpToSector(uint64_t bytes, uint32_t sectorSize) { return (bytes + sectorSize - 1) / sectorSize * sectorSize; }

}  // namespace

BlockListEntry ReadBlockListSlot(const uint8_t* sector, uint32_t slot) {
  const uint8_t* at = sector + CoreSlotOffset(slot);
  return BlockListEntry{Common::GetLE64(at), Common::GetLE16(at + 8), Common::GetLE16(at + 10)};
}

void WriteBlockListSlot(uint8_t* sector, uint32_t slot, const BlockListEntry& entry) {
  uint8_t* at = sector + CoreSlotOffset(slot);
  Common::PutLE64(at, entry.start);
  Common::PutLE16(at + 8, entry.count);
  Common::PutLE16(at + 10, entry.segment);
}

uint32_t AvailableBlockListSlots(const uint8_t* sector) {
  uint32_t slot = 0;
  while (slot < kBlockListSlots && !ReadBlockListSlot(sector, slot).IsTerminator()) ++slot;
  if (slot == kBlockListSlots) return kBlockListSlots;
  while (slot < kBlockListSlots && ReadBlockListSlot(sector, slot).IsEmpty()) ++slot;
  return slot;
}

std::vector<BlockListEntry> BuildBlockList(const std::vector<SectorRun>& extents, uint32_t sectorSize) {
  std::vector<BlockListEntry> list;
  uint16_t segment = kCoreSegment;
  const uint16_t perSector = static_cast<uint16_t>(sectorSize / 16);
  for (size_t i = 0; i < extents.size(); ++i) {
    const SectorRun& run = extents[i];
    if (i == 0) {
      list.push_back(BlockListEntry{run.first, 1, segment});
      if (run.count > 1)
        list.push_back(BlockListEntry{run.first + 1, static_cast<uint16_t>(run.count - 1),
                                      static_cast<uint16_t>(segment + perSector)});
    } else {
      list.push_back(BlockListEntry{run.first, static_cast<uint16_t>(run.count), segment});
    }
    segment = static_cast<uint16_t>(segment + run.count * perSector);
  }
  return list;
}

void BootSectorContext::EnsureBootDisk() {
  if (bootDisk_) return;
  bootDisk_ = layout_->GetDiskByBiosNumber(sector_[kGrub2BootDrive]);
  if (!bootDisk_) throw CoreError(COMMON_LINE_TAG, Grub2Messages::kInvalidBootDisk);
}

bool BootSectorContext::IsCoreImageEmbedded() {
  EnsureBootDisk();
  const uint64_t kernel = Common::GetLE64(sector_ + kGrub2KernelSector);
  uint64_t start = 0, length = 0;
  const boost::shared_ptr<partition_info> embedding = layout_->GetBiosBootPartition();
  if (embedding) {
    VolumeExtent extent = GetSingleLocationExtent(embedding);
    // A partition listing no locations is its own one extent.
    if (extent.size == 0 && embedding->get_volume_locations().empty())
      extent = VolumeExtent{embedding->get_start(), embedding->get_size()};
    start = extent.start;
    length = extent.size;
  } else {
    Fdisk::AdvancedLocus geometry{};
    bootDisk_->get_geometry(geometry);
    // Without geometry there is no track 0 to lie in.
    if (geometry.sectorsPerTrack == 0) return false;
    const SectorRange gap = GetTrackZeroGap(bootDisk_);
    start = gap.first;
    length = gap.count;
  }
  return start <= kernel && kernel < start + length;
}

std::unique_ptr<EmbeddedCoreImage> OpenEmbeddedCoreImage(BootSectorContext& context) {
  const uint8_t* sector = context.Sector();
  if (sector[kGrub2BootDrive] < kFirstBiosDrive)
    throw CoreError(COMMON_LINE_TAG, Grub2Messages::kUnsupportedBootDevice);
  if (!context.IsCoreImageEmbedded()) throw CoreError(COMMON_LINE_TAG, Grub2Messages::kUnsupportedMode);
  context.EnsureBootDisk();
  std::unique_ptr<EmbeddedCoreImage> image(new EmbeddedCoreImage(context.BootDisk()));
  const boost::shared_ptr<disk_info>& disk = context.BootDisk();
  // The disk boot sector is 512 bytes; other sector sizes are not GRUB's.
  if (disk->get_sector_size() != kBootSectorBytes) throw CoreError(COMMON_LINE_TAG, Grub2Messages::kSectorSize);
  uint8_t first[kBootSectorBytes];
  const uint64_t kernel = Common::GetLE64(sector + kGrub2KernelSector);
  const Common::Error read = disk->transfer_sectors(kGrubReadOp, kernel, first, 1);
  if (read.Code() != 0) throw read;
  static const char kLoading[] = "loading";
  bool marked = false;
  for (size_t at = 0; at + sizeof(kLoading) - 1 <= kBootSectorBytes && !marked; ++at)
    marked = std::memcmp(first + at, kLoading, sizeof(kLoading) - 1) == 0;
  if (!marked) throw CoreError(COMMON_LINE_TAG, Grub2Messages::kInvalidCoreImage);
  std::vector<BlockListEntry>& list = image->BlockList();
  list.push_back(BlockListEntry{kernel, 1, static_cast<uint16_t>(Common::GetLE16(sector + kGrub2LoadAddress) >> 4)});
  for (uint32_t slot = 0; slot < kBlockListSlots; ++slot) {
    const BlockListEntry entry = ReadBlockListSlot(first, slot);
    if (entry.IsTerminator()) break;
    list.push_back(entry);
  }
  return image;
}

void EmbeddedCoreImage::GetExtents(std::vector<SectorRun>& out) const {
  out.clear();
  for (const BlockListEntry& entry : blockList_) out.push_back(SectorRun{entry.start, entry.count});
}

void EmbeddedCoreImage::ReadImage() {
  if (!asRead_.empty()) return;
  std::vector<SectorRun> runs;
  GetExtents(runs);
  try {
    ReadSectorRuns(disk_, runs, asRead_);
  } catch (const Common::Error& cause) {
    asRead_.clear();
    throw CoreWrapped(COMMON_LINE_TAG, Grub2Messages::kInvalidCoreImage, cause);
  }
  if (asRead_.size() < 2ull * disk_->get_sector_size()) {
    asRead_.clear();
    throw CoreError(COMMON_LINE_TAG, Grub2Messages::kInvalidCoreImage);
  }
  if (working_.empty()) working_ = asRead_;
}

Common::Error DecompressCorePart(const std::vector<uint8_t>& image, uint32_t sectorSize, BootInformation& info,
                                 std::vector<uint8_t>& out, uint32_t& imageOffset) {
  uint32_t offset = 0, compressed = 0, uncompressed = 0;
  if (!info.GetCompressedPart(offset, compressed, uncompressed)) return Common::Error();
  // Nothing is sized past what a block list can name.
  if (uint64_t(uncompressed) > kGrubStageSectorLimit * sectorSize)
    return CoreError(COMMON_LINE_TAG, Grub2Messages::kInconsistentCompression);
  std::vector<uint32_t> offsets{offset};
  for (uint32_t other : info.GetOtherCompressedOffsets()) offsets.push_back(other);
  Common::Error status;
  for (uint32_t candidate : offsets) {
    const uint64_t start = uint64_t(sectorSize) + candidate;
    if (start + compressed > image.size()) {
      status = CoreError(COMMON_LINE_TAG, Grub2Messages::kInconsistentCompression);
      continue;
    }
    std::vector<uint8_t> part(uncompressed, 0);
    size_t produced = part.size();
    size_t consumed = compressed;
    const int result = Lzma::LzmaUncompress(part.data(), &produced, image.data() + start, &consumed, kLzmaProperties,
                                            sizeof kLzmaProperties);
    if (result != Lzma::kOk) {
      status = MakeTokenError(COMMON_LINE_TAG, Common::Msg(Grub2Messages::kDecompressFailed), uint64_t(result));
      continue;
    }
    // A stream that fills the part but ends early, or ends where announced
    // but short, is taken; short and early both is not.
    if (produced != uncompressed && consumed != compressed) {
      status = CoreError(COMMON_LINE_TAG, Grub2Messages::kInconsistentCompression);
      continue;
    }
    // Later offsets are only tried when the first does not decode whole.
    if (produced != uncompressed && candidate != offsets.back()) {
      status = CoreError(COMMON_LINE_TAG, Grub2Messages::kInconsistentCompression);
      continue;
    }
    out.swap(part);
    imageOffset = static_cast<uint32_t>(start);
    return Common::Error();
  }
  return status;
}

boost::shared_ptr<BootInformation> EmbeddedCoreImage::GetBootInformation() {
  ReadImage();
  const uint32_t sectorSize = disk_->get_sector_size();
  boost::shared_ptr<BootInformation> info =
      CreateBootInformation(working_.data() + sectorSize, sectorSize, false);
  if (!info) return info;
  if (!decompressed_) {
    std::vector<uint8_t> part;
    uint32_t offset = 0;
    const Common::Error status = DecompressCorePart(working_, sectorSize, *info, part, offset);
    uint32_t o = 0, c = 0, u = 0;
    if (status.Code() != 0) {
      Common::TraceError(kReadTraceLevel, CoreWrapped(COMMON_LINE_TAG, Grub2Messages::kCompressedPartFailed, status));
      return info;
    }
    if (!info->GetCompressedPart(o, c, u)) return info;
    part_.swap(part);
    partOffset_ = offset;
    decompressed_ = true;
  }
  info->SetDecompressedPart(part_.data(), part_.size(), false);
  return info;
}

Common::Error EmbeddedCoreImage::Recompress() {
  if (!decompressed_ || part_.empty()) return Common::Error();
  if (partOffset_ >= working_.size()) {
    return Common::Error(COMMON_LINE_TAG, kFileCorruptedCode, Common::Msg(Grub2Messages::kCorrupted));
  }
  std::vector<uint8_t> packed(part_.size(), 0);
  size_t produced = packed.size();
  uint8_t props[Lzma::kPropsSize];
  size_t propsSize = sizeof props;
  const int result = Lzma::LzmaCompress(packed.data(), &produced, part_.data(), part_.size(), props, &propsSize,
                                        kLzmaLevel, kLzmaDictionary, kLzmaLc, kLzmaLp, kLzmaPb, kLzmaDefaultFb, 1);
  if (result != Lzma::kOk)
    return MakeTokenError(COMMON_LINE_TAG, Common::Msg(Grub2Messages::kCompressFailed), uint64_t(result));
  const uint32_t sectorSize = disk_->get_sector_size();
  const uint64_t end = uint64_t(partOffset_) + produced;
  if (RoundUpToSector(end, sectorSize) > RoundUpToSector(working_.size(), sectorSize))
    return CoreError(COMMON_LINE_TAG, Grub2Messages::kStageTooLarge);
  working_.resize(static_cast<size_t>(end), 0);
  std::memcpy(working_.data() + partOffset_, packed.data(), produced);
  const boost::shared_ptr<BootInformation> info = GetBootInformation();
  info->SetCompressedSize(static_cast<uint32_t>(produced));
  return Common::Error();
}

Common::Error EmbeddedCoreImage::CheckCompressedPart() {
  if (!decompressed_) return Common::Error();
  const uint32_t sectorSize = disk_->get_sector_size();
  const boost::shared_ptr<BootInformation> info =
      CreateBootInformation(working_.data() + sectorSize, sectorSize, false);
  std::vector<uint8_t> again;
  uint32_t offset = 0;
  const Common::Error status = DecompressCorePart(working_, sectorSize, *info, again, offset);
  if (status.Code() != 0) return status;
  if (offset != partOffset_ || again != part_) return CoreError(COMMON_LINE_TAG, Grub2Messages::kInconsistentCompression);
  return Common::Error();
}

void EmbeddedCoreImage::Save() {
  const Common::Error status = Recompress();
  if (status.Code() != 0)
    Common::TraceError(kSaveTraceLevel, CoreWrapped(COMMON_LINE_TAG, Grub2Messages::kCompressedPartFailed, status));
  Write();
}

void EmbeddedCoreImage::Write() {
  ReadImage();
  uint8_t* sector = working_.data();
  const uint32_t room = AvailableBlockListSlots(sector);
  // Entry 0 is sector 0's; the others need a terminator behind them unless
  // the slot the room stops at is one already (or the list fills them all).
  uint32_t usable = room;
  if (room < kBlockListSlots && !ReadBlockListSlot(sector, room).IsTerminator()) usable = room > 0 ? room - 1 : 0;
  if (blockList_.empty() || blockList_.size() - 1 > usable)
    throw CoreError(COMMON_LINE_TAG, Grub2Messages::kInvalidLocation);
  for (uint32_t slot = 0; slot < room; ++slot) WriteBlockListSlot(sector, slot, BlockListEntry{0, 0, 0});
  for (size_t i = 1; i < blockList_.size(); ++i) WriteBlockListSlot(sector, static_cast<uint32_t>(i - 1), blockList_[i]);
  if (working_.size() <= asRead_.size() && std::memcmp(asRead_.data(), working_.data(), working_.size()) == 0) {
    DebugTrace("DiskBoot image is not changed");
    return;
  }
  std::vector<SectorRun> runs;
  GetExtents(runs);
  WriteSectorRuns(disk_, runs, working_);
  asRead_ = working_;
  DebugTrace("DiskBoot saved");
}

}  // namespace Grub2

Common::Error MakeTokenError(uint64_t lineTag, const char16_t* text, uint64_t token) {
  return Common::MakeTokenError(lineTag, kGrubErrorCode, text, token);
}

bool IsGrub2BootSector(const uint8_t* sector) {
  if (sector[510] != 0x55 || sector[511] != 0xAA) return false;
  if (sector[0] != 0xEB || sector[1] != 0x63 || sector[2] != 0x90) return false;
  static const char kMark[] = "GRUB ";
  const size_t markLength = sizeof(kMark) - 1;
  for (size_t offset = kGrub2BootCode; offset + markLength <= kGrub2BootCode + kGrub2BootCodeBytes; ++offset)
    if (std::memcmp(sector + offset, kMark, markLength) == 0) return true;
  return false;
}

}  // namespace qir
