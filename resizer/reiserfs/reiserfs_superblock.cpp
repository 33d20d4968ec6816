// Recognition from the superblock, the exchange with the
// partition-information record, the label and the factory entry.
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/codecs.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/processor_factory.h"
#include "resizer/reiserfs/reiserfs_processor.h"
#include "resizer/reiserfs/reiserfs_registration.h"
#include "resizer/reiserfs/reiserfs_structures.h"

namespace resizer {

using namespace reiserfs;

ReiserFSProcessor::ReiserFSProcessor() = default;

ReiserFSProcessor::~ReiserFSProcessor() = default;

FSProcessor* ReiserFSProcessor::Create() { return new ReiserFSProcessor(); }

void RegisterReiserFSProcessor() { SetProcessorFactory(ReiserFSProcessor::kFSType, &ReiserFSProcessor::Create, &ReiserFSProcessor::Glance); }

void ReiserFSProcessor::ProbeOldLocation() {
  const uint32_t s = sectorSize_;
  if (s == 0 || kOldSuperblockOffset % s != 0 || fsSize_ < kOldSuperblockOffset / s + 75 / s + 1)
    throw InvalidFileSystem(COMMON_LINE_TAG);
  const uint32_t count = 75 / s + 1;
  Buffer buffer;
  AllocateAlignedBuffer(buffer, count * s, Alignment());
  ReadSectors(kOldSuperblockOffset / s, count, buffer.data);
  // A volume with its superblock at 8 KiB is one we recognise but never
  // handle.
  if (std::memcmp(buffer.data + sb::kMagic, kMagic35, 8) == 0 || std::memcmp(buffer.data + 20, kMagic35, 8) == 0)
    throw ErrorInSuperblock(COMMON_LINE_TAG, UnsupportedFSVersion::kCode);
  throw InvalidFileSystem(COMMON_LINE_TAG);
}

// Ruled out only where neither superblock place holds a magic the full read
// would look at; a region that cannot be read is left to that read. Each
// place is read once for all the magics looked for there.
bool ReiserFSProcessor::Glance(const GlanceRegion& region) noexcept {
  const uint32_t s = region.SectorSize();
  if (s == 0) return true;
  try {
    // 1 when a magic is there, 0 when not or the region does not reach the
    // place, -1 when the read fails.
    const auto holds = [&](uint32_t offset, uint32_t bytes, bool (*magic)(const uint8_t*)) {
      if (offset % s != 0) return 0;
      const uint32_t count = (bytes - 1) / s + 1;
      if (region.Sectors() < offset / s + count) return 0;
      // On the stack: every probe glances at every region.
      GlanceBuffer buffer(count * s, s > 4 ? s : 4);
      const uint8_t* const at = region.Peek(offset / s, count, buffer);
      if (at == nullptr) return -1;
      return magic(at) ? 1 : 0;
    };
    const uint32_t newBytes = sb::kMagic + 9;
    const uint32_t oldBytes = sb::kMagic + 8 > 28 ? sb::kMagic + 8 : 28;
    const auto newMagic = [](const uint8_t* b) {
      return std::memcmp(b + sb::kMagic, kMagic35, 8) == 0 || std::memcmp(b + sb::kMagic, kMagic36, 9) == 0 ||
             std::memcmp(b + sb::kMagic, kMagicJournalled, 9) == 0;
    };
    const auto oldMagic = [](const uint8_t* b) {
      return std::memcmp(b + sb::kMagic, kMagic35, 8) == 0 || std::memcmp(b + 20, kMagic35, 8) == 0;
    };
    return holds(kReservedBytes, newBytes, newMagic) == 0 && holds(kOldSuperblockOffset, oldBytes, oldMagic) == 0;
  } catch (...) {
    return false;
  }
}

void ReiserFSProcessor::ReadSuperblock() {
  const uint32_t s = sectorSize_;
  if (s == 0) throw InvalidFileSystem(COMMON_LINE_TAG);
  if (kReservedBytes % s != 0) ProbeOldLocation();
  const uint32_t count = (kSuperblockReadBytes - 1) / s + 1;
  if (fsSize_ < kReservedBytes / s + count) ProbeOldLocation();
  Buffer buffer;
  AllocateAlignedBuffer(buffer, count * s, Alignment());
  ReadSectors(kReservedBytes / s, count, buffer.data);
  const uint8_t* b = buffer.data;

  const uint16_t version = Common::GetLE16(b + sb::kVersion);
  if (std::memcmp(b + sb::kMagic, kMagic35, 8) == 0) {
    if (version != 0) throw InvalidFileSystem(COMMON_LINE_TAG);
    oldFormat_ = true;
  } else if (std::memcmp(b + sb::kMagic, kMagicJournalled, 9) == 0) {
    throw ErrorInSuperblock(COMMON_LINE_TAG, UnsupportedFSVersion::kCode);
  } else if (std::memcmp(b + sb::kMagic, kMagic36, 9) != 0) {
    ProbeOldLocation();
  } else {
    if ((version & 0xFFFD) != 0) throw ErrorInSuperblock(COMMON_LINE_TAG, UnsupportedFSVersion::kCode);
    oldFormat_ = false;
  }

  const uint32_t blockSize = Common::GetLE16(b + sb::kBlockSize);
  if (!IsBlockSize(blockSize) || blockSize % s != 0) throw InvalidFileSystem(COMMON_LINE_TAG);
  blockSize_ = blockSize;
  sectorsPerBlock_ = blockSize / s;
  const uint32_t bits = BitsPerBitmap();
  const uint32_t superblockBlock = kReservedBytes / blockSize;

  const uint32_t blocks = Common::GetLE32(b + sb::kBlockCount);
  const uint32_t journalFirst = Common::GetLE32(b + sb::kJournalFirst);
  const uint32_t journalSize = Common::GetLE32(b + sb::kJournalSize);
  const uint32_t oidMax = Common::GetLE16(b + sb::kOidMaxSize);
  const uint32_t oidCurrent = Common::GetLE16(b + sb::kOidCurrentSize);
  const uint32_t root = Common::GetLE32(b + sb::kRootBlock);
  const uint32_t free = Common::GetLE32(b + sb::kFreeBlocks);
  const uint32_t oidLimit = (blockSize - (oldFormat_ ? kOldStyleSuperblockBytes : kSuperblockReadBytes)) / 4;
  // Relocated journals are not handled.
  if (journalFirst != superblockBlock + 2) throw InvalidFileSystem(COMMON_LINE_TAG);
  if (oidMax > oidLimit || oidMax < oidCurrent) throw InvalidFileSystem(COMMON_LINE_TAG);
  if (blocks <= journalFirst || journalSize >= blocks - journalFirst) throw InvalidFileSystem(COMMON_LINE_TAG);
  const uint32_t bitmaps = (blocks - 1) / bits + 1;
  if (Common::GetLE16(b + sb::kBitmapCount) != bitmaps) throw InvalidFileSystem(COMMON_LINE_TAG);
  const uint64_t metadataEnd = uint64_t{journalFirst} + journalSize + 1;
  if (metadataEnd > bits || root < metadataEnd || root >= blocks || root % bits == 0)
    throw InvalidFileSystem(COMMON_LINE_TAG);
  if (uint64_t{free} + freeBlocks_ + bitmaps >= blocks) throw InvalidFileSystem(COMMON_LINE_TAG);

  superblockBlock_ = superblockBlock;
  blockCount_ = blocks;
  journalSize_ = journalSize;
  metadataEnd_ = static_cast<uint32_t>(metadataEnd);
  rootBlock_ = root;
  freeBlocks_ = free;

  if (placementSize_ / sectorsPerBlock_ < blocks)
    throw ErrorInSuperblock(COMMON_LINE_TAG, InvalidPartitionSize::kCode);
  fsSize_ = uint64_t{blocks} * sectorsPerBlock_;

  if (oldFormat_) {
    std::memset(volumeId_, 0, sizeof volumeId_);
  } else {
    LabelFromUtf8(label_, reinterpret_cast<const char*>(b + sb::kLabel), LabelLength(b + sb::kLabel));
    std::memcpy(volumeId_, b + sb::kUuid, sizeof volumeId_);
  }
}

void ReiserFSProcessor::GetPartitionInformation(PartitionInformation& record) {
  FSProcessor::GetPartitionInformation(record);
  record.HardLinkCount = statistics_[kHardLinks];
  record.SymLinkCount = statistics_[kSymlinks];
  record.BlockDeviceCount = statistics_[kBlockDevices];
  record.CharDeviceCount = statistics_[kCharDevices];
  record.SocketCount = statistics_[kSockets];
  record.FifoCount = statistics_[kFifos];
  record.JournalSize = journalSize_;
  record.SafeShrinkSize = uint64_t{usedExtentEnd_} * sectorsPerBlock_;
  record.FSOptions = oldFormat_ ? kOldFormatOption : 0;
}

void ReiserFSProcessor::SetPartitionInformation(const PartitionInformation& record) {
  FSProcessor::SetPartitionInformation(record);
  statistics_[kHardLinks] = static_cast<uint32_t>(record.HardLinkCount);
  statistics_[kSymlinks] = static_cast<uint32_t>(record.SymLinkCount);
  statistics_[kBlockDevices] = static_cast<uint32_t>(record.BlockDeviceCount);
  statistics_[kCharDevices] = static_cast<uint32_t>(record.CharDeviceCount);
  statistics_[kSockets] = static_cast<uint32_t>(record.SocketCount);
  statistics_[kFifos] = static_cast<uint32_t>(record.FifoCount);
  journalSize_ = static_cast<uint32_t>(record.JournalSize);
  usedExtentEnd_ = sectorsPerBlock_ == 0 ? 0 : static_cast<uint32_t>(record.SafeShrinkSize / sectorsPerBlock_);
  blockSize_ = sectorsPerBlock_ * sectorSize_;
  superblockBlock_ = blockSize_ == 0 ? 0 : kReservedBytes / blockSize_;
  oldFormat_ = (record.FSOptions & kOldFormatOption) != 0;
}

void ReiserFSProcessor::SetLabel(const OperationParameters& parameters) {
  if (parameters.LabelGiven == 0) return;
  // A version 3.5 superblock has no label field: refuse rather than answer
  // success for a label that was never stored.
  if (oldFormat_) throw UnableToSetVolumeLabel(COMMON_LINE_TAG);
  ResetCancelFlag();
  // The replay takes the label of a pending superblock copy: it runs before
  // the new label is taken.
  ReplayJournal();
  std::memcpy(label_, parameters.VolumeLabel, sizeof label_);
  Buffer block;
  AllocateAlignedBuffer(block, blockSize_, Alignment());
  ReadBlocks(superblockBlock_, 1, block.data);
  LabelToUtf8(reinterpret_cast<char*>(block.data + sb::kLabel), label_, sb::kLabelBytes);
  // A pending transaction's copy of the superblock would put the old label
  // back when the journal is replayed: that copy gets the label first.
  const JournalBlockList::Found pending = remap_.FindFrom(superblockBlock_);
  if (remap_.CommittedCount() != 0 && pending.home == superblockBlock_)
    WriteSectors(uint64_t{pending.journal} * sectorsPerBlock_, sectorsPerBlock_, block.data);
  // One block write: the old or the new label, never a mix.
  WriteSectors(uint64_t{superblockBlock_} * sectorsPerBlock_, sectorsPerBlock_, block.data);
}

bool ReiserFSProcessor::RulesOut() noexcept { return Glance(Region()); }

}  // namespace resizer
