#include "fsdrivers/ntfs/data_runs.h"

#include <algorithm>

#include "fsdrivers/ntfs/bitmap.h"
#include "fsdrivers/ntfs/ntfs_errors.h"

namespace ntfs {

namespace {

constexpr int64_t kFiveByteLow = -(int64_t{1} << 32);
constexpr int64_t kFiveByteHigh = (int64_t{1} << 32) - 1;

uint32_t SignedWidth(int64_t d) {
  if (d >= -128 && d <= 127) return 1;
  if (d >= -32768 && d <= 32767) return 2;
  if (d >= -(int64_t{1} << 23) && d < (int64_t{1} << 23)) return 3;
  if (d >= -(int64_t{1} << 31) && d < (int64_t{1} << 31)) return 4;
  return 5;
}

}  // namespace

uint64_t DecodeRunField(const uint8_t* bytes, uint32_t n, uint64_t base) {
  if (n == 0 || n > 5) NTFS_CORRUPTED();
  if (n == 5 && bytes[4] != 0x00 && bytes[4] != 0xFF) NTFS_CORRUPTED();
  uint64_t raw = 0;
  for (uint32_t i = 0; i < n; ++i) raw |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  const uint32_t bits = 8 * n;
  if (raw & (uint64_t{1} << (bits - 1))) raw |= ~0ull << bits;
  const int64_t delta = static_cast<int64_t>(raw);
  if (delta < 0) {
    const uint64_t down = static_cast<uint64_t>(-delta);
    if (down > base) NTFS_CORRUPTED();
    return base - down;
  }
  const uint64_t up = static_cast<uint64_t>(delta);
  if (up > ~0ull - base) NTFS_CORRUPTED();
  return base + up;
}

uint32_t EncodeRunField(uint8_t* out, uint64_t value, uint64_t reference) {
  // Two's complement of the 64-bit difference; refused beyond five bytes.
  const uint64_t raw = value - reference;
  const bool down = value < reference;
  if (down ? reference - value > static_cast<uint64_t>(-kFiveByteLow) : value - reference > static_cast<uint64_t>(kFiveByteHigh))
    Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
  const int64_t d = static_cast<int64_t>(raw);
  const uint32_t n = SignedWidth(d);
  if (out)
    for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(raw >> (8 * i));
  return n;
}

uint32_t EncodeMappingPair(const DataRun& run, uint64_t previousLcn, uint8_t* out) {
  uint8_t* p = out ? out + 1 : nullptr;
  const uint32_t l = EncodeRunField(p, run.length, 0);
  uint32_t o = 0;
  if (!run.Sparse()) o = EncodeRunField(p ? p + l : nullptr, run.lcn, previousLcn);
  if (out) out[0] = static_cast<uint8_t>((o << 4) | l);
  return 1 + l + o;
}

uint32_t EncodeMappingPairs(uint8_t* out, const std::vector<DataRun>& runs) {
  uint32_t size = 0;
  uint64_t previous = 0;
  for (const DataRun& run : runs) {
    size += EncodeMappingPair(run, previous, out ? out + size : nullptr);
    if (!run.Sparse()) previous = run.lcn;
  }
  if (out) out[size] = 0;
  return size + 1;
}

uint32_t MappingPairsSize(const std::vector<DataRun>& runs) { return EncodeMappingPairs(nullptr, runs); }

void RunList::Decode(const uint8_t* bytes, uint32_t size, uint64_t lowestVcn, uint64_t highestVcn,
                     uint64_t clusterCount) {
  runs_.clear();
  encodedSize_ = 0;
  flags_ = kInStep;
  runs_.reserve(size / 5);
  try {
    uint64_t vcn = lowestVcn;
    uint64_t previous = 0;
    uint32_t at = 0;
    while (at < size && bytes[at] != 0) {
      const uint32_t l = bytes[at] & 0x0F;
      const uint32_t o = bytes[at] >> 4;
      if (1ull + l + o > size - at) NTFS_CORRUPTED();
      const uint64_t length = DecodeRunField(bytes + at + 1, l, 0);
      if (length == 0 || length > 0xFFFFFFFFull) NTFS_CORRUPTED();
      DataRun run{kSparseLcn, vcn, static_cast<uint32_t>(length)};
      if (o != 0) {
        run.lcn = DecodeRunField(bytes + at + 1 + l, o, previous);
        if (clusterCount != 0 && (run.lcn >= clusterCount || length > clusterCount - run.lcn)) NTFS_CORRUPTED();
      }
      if (vcn > ~0ull - length) NTFS_CORRUPTED();
      encodedSize_ += EncodeMappingPair(run, previous, nullptr);
      runs_.push_back(run);
      at += 1 + l + o;
      vcn += length;
      if (!run.Sparse()) previous = run.lcn;
    }
    encodedSize_ += 1;
    if (at >= size || bytes[at] != 0) NTFS_CORRUPTED();
    if (vcn - 1 != highestVcn) NTFS_CORRUPTED();
  } catch (...) {
    runs_.clear();
    encodedSize_ = 0;
    flags_ = 0;
    throw;
  }
}

RunList RunList::FromExtents(const std::vector<Extent>& extents, uint64_t startVcn) {
  RunList list;
  uint64_t vcn = startVcn;
  for (const Extent& e : extents) {
    list.runs_.push_back({e.first, vcn, e.count});
    vcn += e.count;
  }
  return list;
}

std::vector<DataRun>::const_iterator RunList::FindRun(uint64_t vcn) const {
  if (runs_.empty() || vcn < runs_.front().vcn || vcn >= runs_.back().End()) return runs_.end();
  // Runs are contiguous and in order: the last run starting at or below vcn.
  auto it = std::upper_bound(runs_.begin(), runs_.end(), vcn,
                             [](uint64_t v, const DataRun& r) { return v < r.vcn; });
  return it - 1;
}

void RunList::Append(DataRun run) {
  flags_ &= ~kInStep;
  if (runs_.empty()) {
    run.vcn = 0;
    runs_.push_back(run);
    return;
  }
  DataRun& last = runs_.back();
  const bool merge = last.Sparse() ? run.Sparse() : (!run.Sparse() && run.lcn == last.lcn + last.length);
  if (merge && uint64_t{last.length} + run.length <= 0xFFFFFFFFull) {
    last.length += run.length;
    return;
  }
  run.vcn = last.End();
  runs_.push_back(run);
}

void RunList::AppendRange(std::vector<DataRun>::const_iterator first, std::vector<DataRun>::const_iterator last) {
  if (first == last) return;
  Append(*first);
  for (++first; first != last; ++first) {
    DataRun run = *first;
    run.vcn = runs_.back().End();
    runs_.push_back(run);
  }
  flags_ &= ~kInStep;
}

RunList RunList::SplitAt(uint64_t vcn) {
  RunList tail;
  flags_ &= ~kInStep;
  auto found = FindRun(vcn);
  if (found == runs_.end()) {
    // At or beyond the end nothing moves; below the start everything does.
    if (!runs_.empty() && vcn < runs_.front().vcn) std::swap(tail.runs_, runs_);
    return tail;
  }
  size_t index = static_cast<size_t>(found - runs_.begin());
  DataRun& r = runs_[index];
  if (vcn > r.vcn) {
    const uint64_t keep = vcn - r.vcn;
    tail.runs_.push_back({r.Sparse() ? kSparseLcn : r.lcn + keep, vcn, static_cast<uint32_t>(r.length - keep)});
    r.length = static_cast<uint32_t>(keep);
    ++index;
  }
  tail.runs_.insert(tail.runs_.end(), runs_.begin() + static_cast<std::ptrdiff_t>(index), runs_.end());
  runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(index), runs_.end());
  return tail;
}

void RunList::ReleaseClusters(Bitmap& clusters) {
  std::vector<Extent> extents;
  for (const DataRun& run : runs_)
    if (!run.Sparse()) extents.push_back({run.lcn, run.length});
  try {
    clusters.FreeExtents(extents);
  } catch (const Common::Error&) {
  }
  runs_.clear();
  flags_ &= ~kInStep;
}

}  // namespace ntfs
