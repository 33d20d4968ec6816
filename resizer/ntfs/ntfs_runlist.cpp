#include "resizer/ntfs/ntfs_runlist.h"

#include <algorithm>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {

using namespace ntfs;

namespace {

// An n-byte little-endian two's-complement field.
int64_t SignedField(const uint8_t* p, uint32_t n) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  if (n < 8 && (p[n - 1] & 0x80) != 0) v |= ~0ull << (8 * n);
  return static_cast<int64_t>(v);
}

// Bytes of the smallest of 1 .. 7 signed fields holding `v`, else 8.
uint32_t SignedWidth(int64_t v) {
  for (uint32_t n = 1; n < 8; ++n) {
    const int64_t limit = 1ll << (8 * n - 1);
    if (v >= -limit && v < limit) return n;
  }
  return 8;
}

}  // namespace

RunlistReader::RunlistReader(uint32_t clusterCount, const uint8_t* a) : clusterCount_(clusterCount) {
  if (a[attr::kNonResident] == 0)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: only non-resident attribute has runlist");
  const uint32_t length = GetLE32(a + attr::kLength);
  const uint32_t offset = GetLE16(a + attr::kMappingPairsOffset);
  cursor_ = a + offset;
  remaining_ = length > offset ? length - offset : 0;
}

bool RunlistReader::Next(uint32_t& lcn, uint32_t& length) {
  if (remaining_ == 0) throw CorruptRunList(COMMON_LINE_TAG);
  const uint8_t h = cursor_[0];
  if (h == 0) return false;
  const uint32_t l = h & 0x0F;
  const uint32_t o = h >> 4;
  const uint32_t size = 1 + l + o;
  if (l == 0 || l > 8 || o > 8 || size >= remaining_) throw CorruptRunList(COMMON_LINE_TAG);
  const int64_t runLength = SignedField(cursor_ + 1, l);
  if (runLength < 1 || runLength > 0xFFFFFFFFll) throw CorruptRunList(COMMON_LINE_TAG);
  length = static_cast<uint32_t>(runLength);
  if (o == 0) {
    lcn = kNone;
  } else {
    lcn_ += static_cast<uint64_t>(SignedField(cursor_ + 1 + l, o));
    if (lcn_ == ~0ull) {
      lcn = kNone;
    } else {
      if (lcn_ >= 0x100000000ull || lcn_ >= clusterCount_ || length > clusterCount_ - lcn_)
        throw CorruptRunList(COMMON_LINE_TAG);
      lcn = static_cast<uint32_t>(lcn_);
    }
  }
  cursor_ += size;
  remaining_ -= size;
  return true;
}

RunlistEncoder::RunlistEncoder(uint32_t limit) : limit_(limit) { Reset(); }

void RunlistEncoder::Reset() {
  data_.assign(1, 0);
  used_ = 0;
  pendingLcn_ = 0;
  pendingLength_ = 0;
  previousLcn_ = 0;
}

void RunlistEncoder::Add(uint32_t lcn, uint32_t length) {
  if (length == 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: attempt to add empty run");
  if (pendingLength_ != 0) {
    const bool sparse = pendingLcn_ == kNone;
    if ((sparse && lcn == kNone) ||
        (!sparse && lcn != kNone && static_cast<uint64_t>(pendingLcn_) + pendingLength_ == lcn)) {
      if (static_cast<uint64_t>(pendingLength_) + length <= 0xFFFFFFFFull) {
        pendingLength_ += length;
        return;
      }
    }
    used_ = Flush() - 1;
    if (!sparse) previousLcn_ = pendingLcn_;
  }
  pendingLcn_ = lcn;
  pendingLength_ = length;
}

uint32_t RunlistEncoder::Flush() {
  if (pendingLength_ == 0) return used_ + 1;
  const uint32_t n = SignedWidth(static_cast<int64_t>(pendingLength_));
  uint32_t m = 0;
  int64_t delta = 0;
  if (pendingLcn_ != kNone) {
    delta = static_cast<int64_t>(pendingLcn_) - static_cast<int64_t>(previousLcn_);
    m = SignedWidth(delta);
  }
  if (limit_ != kNoLimit && (limit_ < used_ || n + m + 2 > limit_ - used_))
    throw NTFSProcessor::FullCopyingRequired(COMMON_LINE_TAG);
  data_.resize(static_cast<size_t>(used_) + n + m + 2);
  uint8_t* p = data_.data() + used_;
  p[0] = static_cast<uint8_t>((m << 4) | n);
  for (uint32_t i = 0; i < n; ++i) p[1 + i] = static_cast<uint8_t>(static_cast<uint64_t>(pendingLength_) >> (8 * i));
  for (uint32_t i = 0; i < m; ++i) p[1 + n + i] = static_cast<uint8_t>(static_cast<uint64_t>(delta) >> (8 * i));
  p[1 + n + m] = 0;
  return used_ + n + m + 2;
}

StoredRunlist::StoredRunlist() { runs_.push_back({0, kNone}); }

void StoredRunlist::Add(uint32_t vcn, uint32_t lcn, uint32_t length) {
  if (vcn != runs_.back().vcn || length == 0 || sorted_ || static_cast<uint64_t>(vcn) + length > 0xFFFFFFFFull)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid call of StoredRunlist::Add");
  const size_t count = runs_.size() - 1;
  if (count > 0) {
    const Run& last = runs_[count - 1];
    if (static_cast<uint64_t>(last.lcn) + (runs_.back().vcn - last.vcn) == lcn) {
      runs_.back().vcn += length;
      return;
    }
  }
  runs_.back().lcn = lcn;
  runs_.push_back({vcn + length, kNone});
}

uint32_t StoredRunlist::LookupVcn(uint32_t vcn, uint32_t& remaining) const {
  // The last pair whose VCN is not above `vcn`.
  auto at = std::upper_bound(runs_.begin(), runs_.end(), vcn, [](uint32_t v, const Run& r) { return v < r.vcn; });
  if (at == runs_.begin() || at == runs_.end()) {
    remaining = 0;
    return kNone;
  }
  --at;
  remaining = (at + 1)->vcn - vcn;
  if (at->lcn == kNone) return kNone;
  return at->lcn + (vcn - at->vcn);
}

void StoredRunlist::Sort() {
  if (sorted_) ThrowInternal(COMMON_LINE_TAG, "Internal error: runlist is already sorting");
  const uint32_t count = Count();
  lcnOrder_.resize(count + 1);
  for (uint32_t i = 0; i <= count; ++i) lcnOrder_[i] = i;
  std::sort(lcnOrder_.begin(), lcnOrder_.begin() + count,
            [this](uint32_t a, uint32_t b) { return runs_[a].lcn < runs_[b].lcn; });
  sorted_ = true;
}

uint32_t StoredRunlist::LookupLcn(uint32_t lcn) const {
  if (!sorted_) ThrowInternal(COMMON_LINE_TAG, "Internal error: runlist is not sorting yet");
  const uint32_t count = Count();
  if (count == 0 || runs_[lcnOrder_[0]].lcn > lcn) return kNone;
  auto at = std::upper_bound(lcnOrder_.begin(), lcnOrder_.begin() + count, lcn,
                             [this](uint32_t v, uint32_t index) { return v < runs_[index].lcn; });
  const uint32_t index = *(at - 1);
  const uint64_t vcn = static_cast<uint64_t>(lcn) - runs_[index].lcn + runs_[index].vcn;
  return vcn < runs_[index + 1].vcn ? static_cast<uint32_t>(vcn) : kNone;
}

void StoredRunlist::MarkRuns(Bitmap& bitmap, uint32_t scale) const {
  for (uint32_t i = 0; i < Count(); ++i) {
    const uint64_t first = static_cast<uint64_t>(scale) * runs_[i].lcn;
    const uint64_t end = first + static_cast<uint64_t>(scale) * RunLength(i);
    const uint64_t bits = bitmap.BitCount();
    if (first < bits && CountBitsInRange(bitmap.Bytes(), static_cast<uint32_t>(first),
                                         static_cast<uint32_t>(std::min(bits, end))) != 0)
      throw CorruptRunList(COMMON_LINE_TAG);
    if (end > bits) Bitmap::ThrowInvalidIndex();
    bitmap.SetRange(static_cast<uint32_t>(first), static_cast<uint32_t>(end), true);
  }
}

bool CountingRunlist::Next(uint32_t& lcn, uint32_t& length) {
  if (!RunlistReader::Next(lcn, length)) return false;
  if (lcn != kNone) {
    uint64_t s = vcn_;
    uint64_t e = s + length;
    uint64_t p = mappedEnd_;
    mappedEnd_ = static_cast<uint32_t>(e);
    for (uint32_t k = 0; k < kScales; ++k) {
      const uint64_t from = std::max(p, s);
      if (e > from) required_[k] += static_cast<uint32_t>(e - from);
      p = (p + 1) / 2;
      s = s / 2;
      e = (e + 1) / 2;
    }
  }
  vcn_ += length;
  return true;
}

uint32_t CountingRunlist::ReqBlocks(uint32_t k) const {
  if (k >= kScales) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid index CountingRunlist::ReqBlocks");
  return required_[k];
}

}  // namespace resizer
