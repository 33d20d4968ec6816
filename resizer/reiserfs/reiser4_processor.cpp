/*
 * Reads a Reiser4 volume's superblocks and block bitmaps, and rewrites its label. ReadSuperblock
 * comes first, since it sets the block geometry, root and counts that the bitmap code relies on.
 * ReadBitmaps fills used_ and freeBlocks_ and, when the journal is not clean, has LogReplay adjust
 * both in memory only; FinishPass replays the log to the disk instead. GetBitmap hands out the
 * result.
 */
#include "resizer/reiserfs/reiser4_processor.h"

#include <algorithm>
#include <cstring>

#include "common/adler32.h"
#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/codecs.h"
#include "resizer/framework/errors.h"

namespace resizer {

namespace {

// A byte offset from the volume's start, not a length: sector 128 with 512-byte sectors.
constexpr uint32_t kMasterBytes = 65536;
constexpr uint32_t kLabelOffset = 36;
constexpr uint32_t kLabelBytes = 16;

bool HasMasterMagic(const uint8_t* sector) {
  return std::memcmp(sector, "ReIsEr4", 7) == 0 && Common::GetLE16(sector + 18) == Reiser4Processor::kBlockSize;
}

}  // namespace

FSProcessor* Reiser4Processor::Create() { return new Reiser4Processor; }

Reiser4Processor::~Reiser4Processor() = default;

// True means the region cannot hold this file system, false only that it may. When Peek gives no
// bytes or something throws, the answer is false, so an unreadable region is not ruled out.
bool Reiser4Processor::Glance(const GlanceRegion& region) noexcept {
  if (region.SectorSize() == 0 || kBlockSize % region.SectorSize() != 0) return true;
  const uint32_t master = kMasterBytes / region.SectorSize();
  if (region.Sectors() <= master) return true;
  try {
    // On the stack: every probe glances at every region.
    GlanceBuffer buffer(region.SectorSize(), region.SectorSize());
    const uint8_t* const bytes = region.Peek(master, 1, buffer);
    if (bytes == nullptr) return false;
    return !HasMasterMagic(bytes);
  } catch (...) {
    return false;
  }
}

void Reiser4Processor::ReadSuperblock() {
  if (sectorSize_ == 0 || kBlockSize % sectorSize_ != 0) throw InvalidFileSystem(COMMON_LINE_TAG);
  const uint32_t m = kMasterBytes / sectorSize_;
  const uint32_t perBlock = kBlockSize / sectorSize_;
  // The master and format superblocks and the status block must lie inside.
  if (fsSize_ < m + 6ull * perBlock) throw InvalidFileSystem(COMMON_LINE_TAG);
  Buffer buffer;
  AllocateAlignedBuffer(buffer, sectorSize_, sectorSize_);
  uint8_t* s = buffer.data;
  ReadSectors(m, 1, s);
  if (!HasMasterMagic(s)) throw InvalidFileSystem(COMMON_LINE_TAG);
  sectorsPerBlock_ = perBlock;
  // A label that fills all 16 bytes has no terminator, so its length is bounded by the field.
  const char* name = reinterpret_cast<const char*>(s + kLabelOffset);
  LabelFromUtf8(label_, name, static_cast<uint32_t>(strnlen(name, kLabelBytes)));
  std::memcpy(volumeId_, s + 20, sizeof volumeId_);

  ReadSectors(m + perBlock, 1, s);
  if (std::memcmp(s + 52, "ReIsEr40FoRmAt", 14) != 0)
    throw ErrorInSuperblock(COMMON_LINE_TAG, UnsupportedFSVersion::kCode);
  const uint32_t blocks = Common::GetLE32(s);
  if (uint64_t{blocks} * perBlock > fsSize_) throw ErrorInSuperblock(COMMON_LINE_TAG, InvalidPartitionSize::kCode);
  masterBlock_ = m / perBlock;
  metadataEnd_ = masterBlock_ + 6;
  rootBlock_ = Common::GetLE32(s + 16);
  const uint32_t free = Common::GetLE32(s + 8);
  // Blocks in use besides the bitmap blocks. With 1000 blocks, one bitmap block and 980 free, room
  // is 19, refused when masterBlock_ is 16 because 24 are needed. Signed arithmetic makes an
  // oversized free count negative instead of letting it wrap.
  const int64_t room = int64_t{blocks} - (int64_t{blocks} + kBits - 1) / kBits - free;
  if (rootBlock_ <= masterBlock_ || uint64_t{rootBlock_} * perBlock >= fsSize_ || int64_t{masterBlock_} + 8 > room)
    throw InvalidFileSystem(COMMON_LINE_TAG);
  ReadSectors(m + 5ull * perBlock, 1, s);
  if (std::memcmp(s, "ReiSeR4StATusBl", 15) != 0) throw ErrorInSuperblock(COMMON_LINE_TAG, UnsupportedFSVersion::kCode);
  blockCount_ = blocks;
  freeBlocks_ = free;
  // Set last, because the checks above need the earlier size. Now it covers whole blocks only, and
  // a repeated call still passes the size check, which refuses only a larger volume.
  fsSize_ = uint64_t{perBlock} * blocks;
}

// Besides comparing the two positions, this stores them for LogReplay, which walks back from the
// last committed head until it meets the last flushed one. It therefore has to run before a
// replay.
bool Reiser4Processor::IsJournalClean() {
  Buffer buffer;
  AllocateAlignedBuffer(buffer, sectorSize_, sectorSize_);
  ReadSectors(uint64_t{masterBlock_ + 3} * sectorsPerBlock_, 1, buffer.data);
  lastCommitted_ = Common::GetLE32(buffer.data);
  ReadSectors(uint64_t{masterBlock_ + 4} * sectorsPerBlock_, 1, buffer.data);
  lastFlushed_ = Common::GetLE32(buffer.data);
  return lastCommitted_ == lastFlushed_;
}

void Reiser4Processor::ReadBitmaps() {
  bitmapsRead_ = 0;
  uint32_t free = blockCount_;
  used_.Reset(blockCount_);
  Buffer buffer;
  AllocateAlignedBuffer(buffer, kBlockSize, sectorSize_);
  const uint8_t* b = buffer.data;
  // After the first range, the block at c is itself the bitmap for the blocks from c on. The
  // 64-bit counter cannot wrap near the top of the 32-bit block range.
  for (uint64_t c = 0; c < blockCount_; c += kDataBits) {
    const uint64_t at = c == 0 ? masterBlock_ + 2 : c;
    ReadSectors(at * sectorsPerBlock_, sectorsPerBlock_, buffer.data);
    if (Common::Adler32(b + 4, kBlockSize - 4) != Common::GetLE32(b)) throw CorruptBlockBitmap(COMMON_LINE_TAG);
    // Blocks with a fixed use must be set on disk. With metadataEnd_ at 22 these are blocks 0 to
    // 21 in the first range, and only the bitmap block c in a later one. They lower the free count
    // but stay out of used_ until GetBitmap adds them.
    const uint64_t fixedEnd = std::min<uint64_t>(std::max<uint64_t>(c + 1, metadataEnd_), blockCount_);
    const uint64_t end = std::min<uint64_t>(blockCount_, c + kDataBits);
    for (uint64_t block = c; block < end; ++block) {
      const uint32_t bit = static_cast<uint32_t>(block - c) + 32;
      const bool set = (b[bit >> 3] >> (bit & 7)) & 1;
      if (block < fixedEnd) {
        if (!set) throw CorruptBlockBitmap(COMMON_LINE_TAG);
        --free;
      } else if (set) {
        used_.Set(static_cast<uint32_t>(block), true);
        --free;
      }
    }
  }
  freeBlocks_ = free;
  if (rootBlock_ >= blockCount_ || !used_.Test(rootBlock_)) throw CorruptBlockBitmap(COMMON_LINE_TAG);
  if (!IsJournalClean()) {
    LogReplay log(*this);
    log.Replay(LogReplay::kMarking);
  }
}

// The count moves only when the bit really changes, so a block named several times in the log is
// counted once. Marking expects a block inside the volume; freeing ignores one beyond it.
void Reiser4Processor::SetBlockUsed(uint32_t block, bool used) {
  if (used) {
    if (!used_.Test(block)) {
      used_.Set(block, true);
      --freeBlocks_;
    }
    return;
  }
  if (block >= used_.BitCount() || !used_.Test(block)) return;
  used_.Set(block, false);
  ++freeBlocks_;
}

void Reiser4Processor::ReadControlStructures(uint32_t mode, const PartitionInformation* known) {
  if ((mode & 1) != 0) return;
  // Known counts spare the walk over the bitmaps. bitmapsRead_ is left alone, so GetBitmap still
  // reads them if that has not been done.
  if (known != nullptr) {
    freeBlocks_ = static_cast<uint32_t>(known->FreeBlockCount);
    files_ = static_cast<uint32_t>(known->FilesCount);
    directories_ = static_cast<uint32_t>(known->DirectoriesCount);
    usefulInformation_ = known->UsefulInformation;
    TakeFileStatistics(*known, statistics_);
    return;
  }
  ReadBitmaps();
  files_ = 0;
  directories_ = 0;
  usefulInformation_ = 0;
  std::fill(std::begin(statistics_), std::end(statistics_), 0u);
  bitmapsRead_ = 1;
}

void Reiser4Processor::GetBitmap(Bitmap& bitmap) {
  if (bitmapsRead_ == 0) ReadBitmaps();
  // Uses the bitmap directly rather than SetBlockUsed, because ReadBitmaps has already taken these
  // blocks off freeBlocks_ and they would be counted twice.
  used_.SetRange(0, std::min(metadataEnd_, blockCount_), true);
  for (uint64_t c = kDataBits; c < blockCount_; c += kDataBits) used_.Set(static_cast<uint32_t>(c), true);
  bitmap.Assign(used_);
}

void Reiser4Processor::FinishPass(const OperationParameters&) {
  ReadSuperblock();
  // Replay puts the newest applied head into the block at masterBlock_ + 4, one of the two
  // compared here, so a fully applied log is not replayed again.
  if (IsJournalClean()) return;
  LogReplay log(*this);
  log.Replay(LogReplay::kReplay);
}

void Reiser4Processor::GetPartitionInformation(PartitionInformation& record) {
  NoResizeFSProcessor::GetPartitionInformation(record);
  PutFileStatistics(record, statistics_);
  record.JournalSize = journalSize_;
  record.FreeBlockCount = freeBlocks_;
}

void Reiser4Processor::SetPartitionInformation(const PartitionInformation& record) {
  NoResizeFSProcessor::SetPartitionInformation(record);
  TakeFileStatistics(record, statistics_);
  journalSize_ = static_cast<uint32_t>(record.JournalSize);
  freeBlocks_ = static_cast<uint32_t>(record.FreeBlockCount);
  // Both sizes must be set and non-zero by now; 8 sectors of 512 bytes per block give 65536 / 8 /
  // 512 = 16.
  masterBlock_ = kMasterBytes / sectorsPerBlock_ / sectorSize_;
}

void Reiser4Processor::SetLabel(const OperationParameters& parameters) {
  if (parameters.LabelGiven == 0) return;
  ResetCancelFlag();
  char field[kLabelBytes];
  FitLabelToField(label_, parameters.VolumeLabel, field, kLabelBytes);
  const uint32_t perBlock = kBlockSize / sectorSize_;
  const uint64_t master = kMasterBytes / sectorSize_;
  Buffer buffer;
  AllocateAlignedBuffer(buffer, kBlockSize, sectorSize_);
  ReadSectors(master, perBlock, buffer.data);
  // The volume keeps copies of both superblocks, one byte in, in its first
  // data block and beside some bitmap blocks; fsck holds a label that
  // differs from theirs for damage, so they get it first.
  uint8_t identifier[16];
  std::memcpy(identifier, buffer.data + 20, sizeof identifier);
  Buffer copy;
  AllocateAlignedBuffer(copy, kBlockSize, sectorSize_);
  bool copies = false;
  for (uint64_t c = 0; c < blockCount_; c += kDataBits) {
    const uint64_t block = c == 0 ? metadataEnd_ : c + 1;
    if (block >= blockCount_) break;
    ReadSectors(block * perBlock, perBlock, copy.data);
    // The volume's identifier is compared along with both magics, since a block at this position
    // may hold ordinary data, which must not be overwritten.
    if (std::memcmp(copy.data + 1, "ReIsEr4", 7) != 0 || std::memcmp(copy.data + 21, identifier, 16) != 0 ||
        std::memcmp(copy.data + 61, "ReIsEr40FoRmAt", 14) != 0)
      continue;
    std::memcpy(copy.data + 1 + kLabelOffset, field, kLabelBytes);
    WriteSectors(block * perBlock, perBlock, copy.data);
    copies = true;
  }
  // Makes the copies reach the disk before the master superblock is written, the order explained
  // above.
  if (copies) FlushWrites();
  std::memcpy(buffer.data + kLabelOffset, field, kLabelBytes);
  WriteSectors(master, perBlock, buffer.data);
}

bool Reiser4Processor::RulesOut() noexcept { return Glance(Region()); }

}  // namespace resizer
