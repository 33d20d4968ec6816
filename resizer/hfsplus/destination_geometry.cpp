// Planning a destination volume: block size, total blocks, journal, the
// special files' room, the window a same-device source shares, and the
// smallest size when asked. Nothing is written here.
#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/hfsplus_processor.h"

namespace resizer {

namespace {

constexpr uint64_t kMinimumVolumeBytes = 0x80000;
constexpr uint64_t kJournalThresholdBytes = 0x880000;
constexpr uint64_t kJournalStepBytes = 8ull << 20;
constexpr uint64_t kJournalStepVolume = 25ull << 32;  // 100 GiB
constexpr uint64_t kJournalCapBytes = 0x20000000;
constexpr uint32_t kDefaultBlockBytes = 4096;
constexpr uint32_t kNewExtentsNodeSize = 4096;
constexpr uint32_t kUnknownCount = 0xFFFFFFFFu;
constexpr uint32_t kAttributeSparedBlocks = 0x0200;

// The tag comes from the caller, so the error points at the check that failed and not at this
// helper.
[[noreturn]] void BadParameters(uint64_t tag) {
  ThrowInternal(tag, "Internal error: HFS+ parameters are incorrectly calculated");
}

}  // namespace

uint32_t HFSPlusProcessor::PlannedJournalBlocks(uint64_t volumeBytes, uint32_t blockBytes) {
  // Every started 100 GiB adds 8 MiB, up to 512 MiB: a 250 GiB volume gets 3 steps, 24 MiB, which
  // is 6144 blocks of 4096 bytes.
  const uint64_t bytes = std::min((volumeBytes / kJournalStepVolume + 1) * kJournalStepBytes, kJournalCapBytes);
  return static_cast<uint32_t>(bytes / blockBytes);
}

bool HFSPlusProcessor::BadBlockIn(uint64_t first, uint64_t end) const {
  const uint64_t bits = badBlockBitmap.BitCount();
  // The range is half-open, and blocks past the bitmap's end count as good, so an empty bitmap
  // reports none.
  for (uint64_t b = first; b < end && b < bits; ++b)
    if (badBlockBitmap.Test(static_cast<uint32_t>(b))) return true;
  return false;
}

// With a source, its block size, trees and counts are taken over; without one, the values of a new
// volume are chosen. Both paths leave the usable sectors in s, and the loop then plans the layout.
// Sizes and starts are in sectors. The source is changed too: it may be checked, and it receives
// its side of the shared window. A throw leaves the fields set so far as they are.
void HFSPlusProcessor::CalculateParameters(const OperationParameters& parameters, FSProcessor* sourceBase) {
  const uint32_t ss = sectorSize_;
  if (ss == 0) throw FormatImpossible(COMMON_LINE_TAG);
  HFSPlusProcessor* source = nullptr;
  uint32_t spb = 0;
  uint64_t s = 0;
  if (sourceBase != nullptr) {
    if (sourceBase->GetFSType() != GetFSType()) throw ResizeImpossible(COMMON_LINE_TAG);
    source = static_cast<HFSPlusProcessor*>(sourceBase);
    // Blocks are copied at the source's sectors per block: across sector
    // sizes they would land at other bytes.
    if (source->sectorSize_ != ss) throw SectorSizeMismatch(COMMON_LINE_TAG);
    if (fsSize_ < kMinimumVolumeBytes / ss) throw ResizeImpossible(COMMON_LINE_TAG);
    if (parameters.BlockSize != 0 && parameters.BlockSize != source->sectorsPerBlock_)
      throw ResizeImpossible(COMMON_LINE_TAG);
    const uint32_t counts[] = {source->fileCount,        source->folderCount,     source->hardLinkCount,
                               source->symlinkCount,     source->blockDeviceCount, source->charDeviceCount,
                               source->socketCount,      source->fifoCount,       source->journalBlocks};
    for (const uint32_t count : counts)
      if (count == kUnknownCount) throw ResizeImpossible(COMMON_LINE_TAG);
    spb = source->sectorsPerBlock_;
    // The check has to come before the copies below, so that they see the source's state after it.
    if (!source->checkDone && source->drive_ != nullptr) source->CheckControlStructures();
    userDataBlocks = source->userDataBlocks;
    extentsTree = source->extentsTree;
    catalogTree = source->catalogTree;
    attributesTree = source->attributesTree;
    // A source built from a partition record (a plan) knows its trees by
    // their sizes alone.
    const auto sized = [](hfsplus::BTreeDescription& tree, uint32_t nodeSize, uint32_t totalNodes) {
      // A tree that already has a node size keeps its description. The attributes tree may stay at
      // zero, as a volume need not have one; the other two are required below.
      if (tree.nodeSize != 0) return;
      tree.nodeSize = nodeSize;
      tree.totalNodes = totalNodes;
    };
    sized(extentsTree, source->extentsNodeSize, source->extentsTotalNodes);
    sized(catalogTree, source->catalogNodeSize, source->catalogTotalNodes);
    sized(attributesTree, source->attributesNodeSize, source->attributesTotalNodes);
    if (extentsTree.nodeSize == 0 || extentsTree.totalNodes == 0 || catalogTree.nodeSize == 0 ||
        catalogTree.totalNodes == 0)
      BadParameters(COMMON_LINE_TAG);
    std::memcpy(startupFile, source->startupFile, sizeof startupFile);
    fileCount = source->fileCount;
    folderCount = source->folderCount;
    hardLinkCount = source->hardLinkCount;
    symlinkCount = source->symlinkCount;
    blockDeviceCount = source->blockDeviceCount;
    charDeviceCount = source->charDeviceCount;
    socketCount = source->socketCount;
    fifoCount = source->fifoCount;
    files_ = fileCount;
    directories_ = folderCount;
    usefulInformation_ = source->usefulInformation_;
    std::memcpy(label_, source->label_, sizeof label_);
    if (parameters.NewSerialNumber == 0) std::memcpy(volumeId_, source->volumeId_, sizeof volumeId_);

    const uint64_t d0 = start_;
    const uint64_t s0 = source->start_;
    const bool sameDevice = drive_ != nullptr && drive_ == source->drive_;
    if (drive_ == nullptr) {
      if (fsSize_ < spb) throw FormatImpossible(COMMON_LINE_TAG);
      // With no drive the final alignment is unknown, so the worst shift is set aside: 1000
      // sectors at 8 per block give s = 993, or 124 blocks. The loop adds the 7 sectors back to
      // fsSize_, giving 999, still within the 1000.
      s = fsSize_ - (spb - 1);
    } else if (sameDevice && d0 < s0 + source->fsSize_ && s0 < d0 + fsSize_ && s0 % spb != d0 % spb) {
      // For s0 = 63, d0 = 2050 and 8 sectors per block the remainders are 7 and 2, so d = 5 and
      // the start becomes 2055, again with remainder 7. The room shrinks by the same 5, which
      // keeps the end in place.
      const uint64_t d = (s0 % spb + spb - d0 % spb) % spb;
      if (parameters.DisableFitting != 0 || d0 == 0) throw ResizeImpossible(COMMON_LINE_TAG);
      // Into line with the source's block grid, so blocks map to blocks.
      start_ = d0 + d;
      placementSize_ -= d;
      s = fsSize_ - d;
    } else {
      s = fsSize_;
    }
  } else {
    // The new root folder takes the label asked for; none leaves it
    // "untitled".
    std::memset(label_, 0, sizeof label_);
    if (parameters.LabelGiven != 0) {
      if (parameters.VolumeLabel[OperationParameters::kLabelUnits - 1] != 0) throw UnableToSetVolumeLabel(COMMON_LINE_TAG);
      std::memcpy(label_, parameters.VolumeLabel, sizeof label_);
    }
    if (fsSize_ < kMinimumVolumeBytes / ss) throw ResizeImpossible(COMMON_LINE_TAG);
    spb = parameters.BlockSize != 0 ? parameters.BlockSize : kDefaultBlockBytes / ss;
    // The block must be a power of two of sectors and at most 2 GiB. The default comes out as zero
    // for sectors above 4096 bytes and is refused here as well.
    if (spb == 0 || (spb & (spb - 1)) != 0 || uint64_t{spb} * ss > 0x80000000ull)
      throw FormatImpossible(COMMON_LINE_TAG);
    extentsTree.nodeSize = kNewExtentsNodeSize;
    s = fsSize_;
  }

  sectorsPerBlock_ = spb;
  const uint32_t b = ss * spb;
  // HFS+ keeps its volume header in the 512 bytes after the first 1024, and the alternate header
  // within the last 1024. Blocks of 512 bytes give a tail of 2 and a head of 3; blocks of 4096
  // give 1 and 1.
  const uint32_t tail = (1024 + b - 1) / b;
  const uint32_t head = (1536 + b - 1) / b;
  firstFreeBlock = head;
  headerAreaLastBlock = head - 1;
  const uint64_t blocks = s / spb;
  // Block numbers and block-based sector counts are kept in 32 bits.
  if (blocks > 0xFFFFFFFFull || blocks * spb > 0xFFFFFFFFull) throw LimitOf32Bit(COMMON_LINE_TAG);
  uint32_t t = static_cast<uint32_t>(blocks);

  const bool sameDevice = source != nullptr && drive_ != nullptr && drive_ == source->drive_;
  // One pass plans a volume of t blocks. When minimizing, t drops to the blocks the plan needs and
  // the pass repeats, because sizes that depend on t, such as the journal's, must be worked out
  // again. It ends once t no longer falls.
  for (;;) {
    blockCount_ = t;
    fsSize_ = uint64_t{t} * spb;
    if (source != nullptr && drive_ == nullptr) fsSize_ += spb - 1;
    if (uint64_t{t} < uint64_t{head} + tail) {
      if (source != nullptr) throw ResizeImpossible(COMMON_LINE_TAG);
      throw FormatImpossible(COMMON_LINE_TAG);
    }
    // Signed, because taking off the journal can push it below zero; the comparison with need then
    // refuses the plan.
    int64_t free = int64_t{t} - head - tail;
    if (fsSize_ > placementSize_) BadParameters(COMMON_LINE_TAG);
    if (fsSize_ * ss >= kJournalThresholdBytes) {
      bool planned = true;
      if (source != nullptr) {
        if ((source->attributes & hfsplus::kAttributeJournaled) == 0) {
          if (source->journalInfoBlock != 0) BadParameters(COMMON_LINE_TAG);
          planned = false;
        } else if (source->journalInfoBlock == 0 || source->journalBlocks == 0) {
          BadParameters(COMMON_LINE_TAG);
        }
      }
      if (planned) {
        journalBlocks = PlannedJournalBlocks(fsSize_ * ss, b);
        free -= 1 + int64_t{journalBlocks};
      } else {
        journalBlocks = 0;
      }
    }

    uint32_t a = 0;
    uint32_t e = 0;
    uint32_t c = 0;
    if (source == nullptr) {
      CalculateSpecialFileSizes(a, e, c);
      const int64_t need = int64_t{a} + e + c;
      if (need > free) throw FormatImpossible(COMMON_LINE_TAG);
      free -= need;
    } else {
      e = static_cast<uint32_t>(uint64_t{extentsTree.nodeSize} * extentsTree.totalNodes / b);
      CalculateSpecialFileSizes(a, e, c);
      int64_t need = int64_t{a} + userDataBlocks + e + c +
                     static_cast<int64_t>(uint64_t{attributesTree.nodeSize} * attributesTree.totalNodes / b) +
                     Common::GetBE32(startupFile + 12);
      if (journalBlocks > source->journalBlocks)
        need += int64_t{journalBlocks} - source->journalBlocks;
      else
        free += int64_t{source->journalBlocks} - journalBlocks;
      if (need > free) throw ResizeImpossible(COMMON_LINE_TAG);
      free -= need;
    }
    freeBlocks_ = static_cast<uint32_t>(free);

    if (sameDevice) {
      const uint64_t d0 = start_;
      const uint64_t s0 = source->start_;
      const uint64_t s1 = s0 + source->fsSize_;
      const uint64_t d1 = d0 + fsSize_;
      if (d0 < s1 && s0 < d1) {
        // The window is the part both volumes cover, less a head at its start, written in each
        // volume's own block numbers. With 8 sectors per block, head 1, a source at 0 of 8000
        // sectors and a 1000-block destination at 800, it is sectors 808 to 8000: blocks 1 to 900
        // of the destination and 101 to 1000 of the source. The ends are exclusive.
        const uint64_t lo = std::max(d0, s0) + uint64_t{head} * spb;
        const uint64_t hi = std::min(d0 + uint64_t{t} * spb, s1);
        if (hi <= lo) throw ResizeImpossible(COMMON_LINE_TAG);
        allocationLimitFirst = static_cast<uint32_t>((lo - d0) / spb);
        allocationLimitEnd = static_cast<uint32_t>((hi - d0) / spb);
        source->allocationLimitFirst = static_cast<uint32_t>((lo - s0) / spb);
        source->allocationLimitEnd = static_cast<uint32_t>((hi - s0) / spb);
      }
    }

    if (parameters.MinimizeSize == 0) break;
    // A plan with a journal stops at the journal threshold, 2176 blocks of 4096 bytes, and one
    // without at 128, so shrinking does not take away the size the journal was planned for.
    const uint32_t m = static_cast<uint32_t>((journalBlocks != 0 ? kJournalThresholdBytes : kMinimumVolumeBytes) / b);
    const uint32_t smallest = std::max<uint32_t>(m, t - freeBlocks_);
    if (t <= smallest) break;
    t = smallest;
  }
  // The file system keeps the whole partition, a partial last block too.
  if (parameters.MinimizeSize == 0) fsSize_ = placementSize_;

  if (source != nullptr && (source->attributes & kAttributeSparedBlocks) != 0) {
    if (allocationLimitFirst != 0 || allocationLimitEnd != 0 || source->allocationLimitFirst != 0) {
      const uint32_t f = source->allocationLimitFirst;
      // The head blocks just before the window are where a destination starting inside the source
      // puts its header; in the example above, source block 100. Testing f > head first keeps the
      // subtraction from wrapping, and equal starts give f = head and skip the test.
      if (f > head && BadBlockIn(f - head, f)) throw ResizeImpossible(COMMON_LINE_TAG);
      const uint32_t l = source->allocationLimitEnd;
      // Only a window ending before the source does puts the destination's tail, with the
      // alternate header, on source blocks.
      if (uint64_t{spb} * l < source->fsSize_ && l > tail && BadBlockIn(l - tail, l))
        throw ResizeImpossible(COMMON_LINE_TAG);
    } else if (source->allocationLimitEnd != 0) {
      const uint32_t l = source->allocationLimitEnd;
      if (uint64_t{spb} * l < source->fsSize_ && l > tail && BadBlockIn(l - tail, l))
        throw ResizeImpossible(COMMON_LINE_TAG);
    } else if (t < source->blockCount_ && BadBlockIn(t - tail, t)) {
      throw ResizeImpossible(COMMON_LINE_TAG);
    }
  }
}

}  // namespace resizer
