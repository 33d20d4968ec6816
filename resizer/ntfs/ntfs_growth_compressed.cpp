// Compressed attributes when the cluster grows: which destination blocks
// hold units that must be decoded, the decoding itself, and the conversion
// of every non-resident header to the larger cluster.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "resizer/framework/codecs.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {

using namespace ntfs;

namespace {

constexpr uint32_t kMalformedUnitMessage = 7330;
constexpr uint32_t kStartCode = 1;
constexpr uint32_t kContinuationCode = 2;
// Table entries above this code hold a small unit's size plus 3.
constexpr uint32_t kSizeBias = 3;

// The parsers' fuzz builds carry no message formatter: one number in
// decimal is all the text needs.
std::u16string DecimalUnits(uint32_t value) {
  std::u16string digits;
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + value % 10));
    value /= 10;
  } while (value != 0);
  return digits;
}

uint32_t Log2Of(uint32_t value) {
  uint32_t log = 0;
  while (value > 1) {
    value >>= 1;
    ++log;
  }
  return log;
}

}  // namespace

uint32_t NTFSProcessor::PrepareCompressionUnit(const uint8_t* a) {
  if (!IsNonResident(a)) ThrowInternal(COMMON_LINE_TAG, "Internal error: non-resident attribute expected #2");
  const uint32_t unit = GetCompressionUnit(a);
  if (unit == 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid compression method");
  if (unit > 1 && compressedDataSeen_ == 0) {
    const NTFSProcessor& d = *destination_;
    compressedDataSeen_ = 1;
    std::memset(unitCodes_, 0, sizeof unitCodes_);
    uint32_t code = kStartCode;
    if (uint64_t{sectorSize_} * d.sectorsPerBlock_ <= 0xFFFF) {
      unitCodes_[kContinuationCode] = kContinuationCode;
      code = kContinuationCode;
    }
    uint32_t c = std::max(8192u / sectorsPerBlock_ / sectorSize_, 2u);
    const uint32_t limit = std::min(65536u / sectorsPerBlock_ / sectorSize_, clusterGrowth_ / 2);
    while (c <= limit && code + 1 < kUnitCodes) {
      ++code;
      unitCodes_[code] = static_cast<uint8_t>(c + kSizeBias);
      c *= 2;
    }
    largestUnitCode_ = code;
    decompressMap_.Reset(d.reqBlocks_[0], code);
  }
  return unit;
}

void NTFSProcessor::SetDecompressCodes(uint32_t slotStart, uint32_t slotCursor, uint32_t unit) {
  const uint32_t g = clusterGrowth_;
  const uint32_t b0 = slotStart / g;
  const uint32_t b1 = slotCursor / g;
  auto hole = [&](uint64_t slot) { return blockMap_.Get(static_cast<uint32_t>(slot)) == kHoleSlot; };
  // A unit is compressed when its last slot is a hole and its first is not.
  auto compressed = [&](uint64_t first) { return hole(first + unit - 1) && !hole(first); };
  if (unit <= g) {
    uint32_t code = kStartCode;
    if (unit < g) {
      code = 0;
      for (uint32_t c = 1; c <= 5 && c < kUnitCodes; ++c) {
        if (unitCodes_[c] == unit + kSizeBias) {
          code = c;
          break;
        }
      }
      if (code == 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: failed to encode compression unit");
    }
    for (uint32_t b = b0; b < b1; ++b) {
      for (uint32_t k = 0; k < g; k += unit) {
        if (compressed(uint64_t{b} * g + k)) {
          decompressMap_.Set(b, code);
          break;
        }
      }
    }
    return;
  }
  const uint32_t n = unit / g;
  uint32_t u = b0;
  while (u < b1) {
    if (decompressMap_.Get(u) != kStartCode) ThrowInternal(COMMON_LINE_TAG, "Internal error: error in decompress map #1");
    uint32_t v = u + 1;
    while (v < b1 && decompressMap_.Get(v) == 0) ++v;
    if (v - u > n) ThrowInternal(COMMON_LINE_TAG, "Internal error: error in decompress map #2");
    if (v - u == n && hole(uint64_t{v} * g - 1)) {
      // The unit's compressed data would fill all its destination clusters
      // and read as plain data.
      for (uint32_t b = u + 1; b < v; ++b) decompressMap_.Set(b, kContinuationCode);
    } else {
      decompressMap_.Set(u, 0);
    }
    u = v;
  }
}

void NTFSProcessor::DecompressUnitInPlace(uint8_t* data, uint32_t size, uint32_t firstCluster) {
  if (size - 8192u >= 57345u || (size & (size - 1)) != 0)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid size to decompress");
  std::vector<uint8_t> decoded(size);
  if (!DecompressLznt1Checked(decoded.data(), size, data, size)) {
    // A unit that does not decode would become zeros on the destination.
    std::u16string text = Common::Msg(kMalformedUnitMessage);
    const size_t at = text.find(u"{0}");
    if (at != std::u16string::npos) text.replace(at, 3, DecimalUnits(firstCluster));
    throw CorruptFileRecord(COMMON_LINE_TAG, Common::Error(COMMON_LINE_TAG, CorruptFileRecord::kCode, text.c_str()));
  }
  std::memcpy(data, decoded.data(), size);
}

void NTFSProcessor::DecompressBlocks(uint8_t* data, uint32_t first, uint32_t count) {
  if (compressedDataSeen_ == 0) return;
  const uint32_t g = clusterGrowth_;
  const uint32_t dcb = destination_->sectorsPerBlock_ * sectorSize_;
  const uint32_t scb = sectorsPerBlock_ * sectorSize_;
  const bool continuation = HasContinuationCode();
  // The source cluster of the first data slot from `slot` on, for the
  // error that names a unit.
  auto firstCluster = [&](uint64_t slot, uint64_t end) {
    for (; slot < end; ++slot) {
      const uint32_t v = blockMap_.Get(static_cast<uint32_t>(slot));
      if (v >= kFirstRankSlot) return RankToCluster(v - kFirstRankSlot);
    }
    return kNoCluster;
  };
  for (uint32_t i = 0; i < count;) {
    const uint32_t b = first + i;
    const uint32_t code = decompressMap_.Get(b);
    if (code == 0) {
      ++i;
      continue;
    }
    if (code == kStartCode) {
      uint32_t n = 1;
      while (continuation && i + n < count && decompressMap_.Get(b + n) == kContinuationCode) ++n;
      DecompressUnitInPlace(data + uint64_t{i} * dcb, n * dcb, firstCluster(uint64_t{b} * g, uint64_t{b + n} * g));
      i += n;
      continue;
    }
    if (continuation && code == kContinuationCode)
      ThrowInternal(COMMON_LINE_TAG, "Internal error: error in decompress map #1");
    const uint32_t unit = unitCodes_[code] - kSizeBias;
    for (uint32_t k = 0; k < g; k += unit) {
      const uint64_t s = uint64_t{b} * g + k;
      if (blockMap_.Get(static_cast<uint32_t>(s + unit - 1)) == kHoleSlot &&
          blockMap_.Get(static_cast<uint32_t>(s)) != kHoleSlot)
        DecompressUnitInPlace(data + uint64_t{i} * dcb + uint64_t{k} * scb, unit * scb, firstCluster(s, s + unit));
    }
    ++i;
  }
}

bool NTFSProcessor::ConvertExtentForGrowth(FileRecord& record, uint8_t* a, RunlistEncoder& builder) {
  const uint32_t g = clusterGrowth_;
  const NTFSProcessor& d = *destination_;
  const uint64_t dcb = uint64_t{d.sectorsPerBlock_} * sectorSize_;
  if (GetLE32(a + attr::kType) == type::kAttributeList && a[attr::kNameLength] == 0 && record.BaseReference() == 0) {
    if (record.Number() >= fixPassRecords_.BitCount()) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid bitmap index");
    fixPassRecords_.Set(record.Number(), true);
  }
  const uint64_t oldLowest = GetLE64(a + attr::kLowestVcn);
  const uint64_t lowest = (oldLowest + g - 1) / g;
  PutLE64(a + attr::kLowestVcn, lowest);
  const uint64_t oldHighest = GetLE64(a + attr::kHighestVcn);
  if (oldHighest != ~uint64_t{0}) {
    const uint64_t highest = oldHighest / g;
    PutLE64(a + attr::kHighestVcn, highest);
    if (highest < lowest) return false;
  }
  const uint64_t allocated = GetLE64(a + attr::kAllocatedSize);
  PutLE64(a + attr::kAllocatedSize, (allocated + dcb - 1) / dcb * dcb);
  const uint16_t oldFlags = GetLE16(a + attr::kFlags);
  if (a[attr::kCompressionUnit] != 0) {
    const uint32_t shift = Log2Of(g);
    if (shift < a[attr::kCompressionUnit]) {
      a[attr::kCompressionUnit] = static_cast<uint8_t>(a[attr::kCompressionUnit] - shift);
    } else {
      // Every unit was at most one destination cluster: decoded or sparse.
      a[attr::kCompressionUnit] = 0;
      a[attr::kFlags] = 0;
    }
  }

  const uint64_t mask = g - 1;
  uint64_t skip = (0 - oldLowest) & mask;
  uint64_t seen = 0;
  uint64_t emitted = 0;
  bool sparseStart = false;
  RunlistReader runs(blockCount_, a);
  uint32_t lcn = 0;
  uint32_t length = 0;
  while (runs.Next(lcn, length)) {
    const bool sparse = lcn == kNone;
    uint64_t cluster = lcn;
    uint64_t l = length;
    if (!sparse) seen += l;
    if (skip != 0) {
      if (sparseStart) {
        // The cluster's first data decide where it goes.
        if (!sparse) {
          builder.Add(RemapBlock(static_cast<uint32_t>(cluster)), 1);
          ++emitted;
        } else if (skip <= l) {
          builder.Add(kNone, 1);
        } else {
          skip = (skip - l) & mask;
          continue;
        }
      }
      sparseStart = false;
      if (skip >= l) {
        skip = (skip - l) & mask;
        continue;
      }
      if (!sparse) cluster += skip;
      l -= skip;
    }
    // The rest starts on a destination-cluster boundary.
    skip = (0 - l) & mask;
    if (sparse) {
      if (l >= g) builder.Add(kNone, static_cast<uint32_t>(l / g));
      if (skip != 0) sparseStart = true;
      continue;
    }
    for (;;) {
      builder.Add(RemapBlock(static_cast<uint32_t>(cluster)), 1);
      ++emitted;
      if (l <= g) break;
      l -= g;
      cluster += g;
    }
  }
  if (sparseStart) builder.Add(kNone, 1);

  if (lowest == 0 && (oldFlags & attr::kCompressedOrSparse) != 0) {
    const uint32_t number = record.Number();
    const uint16_t instance = GetLE16(a + attr::kInstance);
    const auto found = std::lower_bound(
        sizeExceptions_.begin(), sizeExceptions_.end(), std::make_pair(number, instance),
        [](const CompressedSizeException& e, const std::pair<uint32_t, uint16_t>& key) {
          return e.record < key.first || (e.record == key.first && e.instance < key.second);
        });
    uint64_t size;
    if (found != sizeExceptions_.end() && found->record == number && found->instance == instance) {
      size = found->size;
    } else {
      const uint64_t c = GetLE64(a + attr::kCompressedSize) / sectorsPerBlock_ / sectorSize_;
      const uint64_t rest = c > seen ? c - seen : 0;
      size = (rest + g - 1) / g + emitted;
    }
    PutLE64(a + attr::kCompressedSize, size * dcb);
  }
  return true;
}

uint32_t NTFSProcessor::RankToCluster(uint32_t rank) const {
  if (!usedCounter_) ThrowInternal(COMMON_LINE_TAG, "Internal error: used-cluster counter missing");
  if (rank == selectRank_) return selectCluster_;
  const uint32_t end = std::min(usedClusters_.BitCount(), blockCount_);
  uint32_t cluster;
  if (selectRank_ != 0xFFFFFFFFu && selectCluster_ != kNoCluster && rank > selectRank_) {
    // Ascending ranks, the common case, search on from the last answer.
    cluster = usedCounter_->FindNthSetBit(selectCluster_ + 1, rank - selectRank_ - 1, end);
  } else {
    cluster = usedCounter_->FindNthSetBit(0, rank, end);
  }
  selectRank_ = rank;
  selectCluster_ = cluster;
  return cluster;
}

}  // namespace resizer
