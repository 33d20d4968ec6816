#include "engine/schemes/ps_aligner.h"

#include <algorithm>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"

namespace Fdisk {

namespace {

constexpr uint64_t kMiB = 0x100000;
constexpr uint64_t kGiB = 0x40000000;

[[noreturn]] void ThrowInternal(uint64_t tag) {
  Error::Throw(tag, Codes::kInternalError, Common::Msg(Messages::kInternalError));
}

uint64_t RoundDown(uint64_t x, uint64_t unit) noexcept { return x - x % unit; }

// Wraps only where the next boundary lies beyond 2^64, as the plain formula.
uint64_t RoundUp(uint64_t x, uint64_t unit) noexcept {
  const uint64_t rest = x % unit;
  return rest == 0 ? x : x - rest + unit;
}

uint64_t Clamp(uint64_t x, uint64_t low, uint64_t high) noexcept { return std::min(std::max(x, low), high); }

uint32_t CheckedSectorSize(const SimpleDisk& disk, uint64_t tag) {
  const uint32_t sectorSize = disk.GetSectorSize();
  if (sectorSize == 0) ThrowInternal(tag);
  return sectorSize;
}

}  // namespace

uint32_t GetSectorsPerMiB(const SimpleDisk& disk) {
  return static_cast<uint32_t>(kMiB / CheckedSectorSize(disk, COMMON_LINE_TAG));
}

SectorRange WidenRange(SectorRange range, uint64_t count) noexcept {
  if (range.begin >= count)
    range.begin -= count;
  else
    range.end += count;
  return range;
}

SectorRange AlignRange(uint64_t unit, SectorRange bounds, SectorRange wanted) noexcept {
  if (unit == 0) unit = 1;
  const uint64_t low = RoundUp(bounds.begin, unit);
  const uint64_t high = std::max(low, RoundDown(bounds.end, unit));
  const uint64_t length = wanted.end - wanted.begin;
  if (length > high - low) return SectorRange(low, high);

  uint64_t start = Clamp(RoundDown(wanted.begin, unit), low, high);
  uint64_t end = Clamp(RoundDown(wanted.end, unit), low, high);
  if (end - start < length) end = std::max(std::min(RoundUp(start + length, unit), high), low);
  // The room ended first: the start gives way instead. high - length >= low.
  if (end - start < length) start = Clamp(RoundDown(end - length, unit), low, high);
  return SectorRange(start, end);
}

// --- NoneAligner ---

SectorRange NoneAligner::Align(Range bounds, Range wanted) const {
  if (inner_) return inner_->Align(bounds, wanted);
  return AlignRange(1, bounds, wanted);
}

SectorRange NoneAligner::AlignWithHeader(Range bounds, Range wanted) const {
  if (inner_) return inner_->AlignWithHeader(bounds, wanted);
  return AlignRange(1, bounds, WidenRange(wanted, 1));
}

void NoneAligner::AlignInPlace(Range bounds, Range& range) const { range = AlignRange(1, bounds, range); }

// --- NormalAligner ---

NormalAligner::NormalAligner(const SimpleDisk& disk) {
  const Locus* locus = disk.GetMaxLocus();
  if (locus == nullptr) ThrowInternal(COMMON_LINE_TAG);
  track_ = locus->sector;
  cylinder_ = (static_cast<uint64_t>(locus->head) + 1) * track_;
  if (track_ == 0 || track_ > cylinder_ || cylinder_ % track_ != 0) ThrowInternal(COMMON_LINE_TAG);
}

SectorRange NormalAligner::Align(Range bounds, Range wanted) const {
  return AlignRange(cylinder_, bounds, wanted);
}

SectorRange NormalAligner::AlignWithHeader(Range bounds, Range wanted) const {
  return AlignRange(cylinder_, bounds, WidenRange(wanted, track_));
}

void NormalAligner::AlignInPlace(Range bounds, Range& range) const {
  const uint64_t wantedLength = range.end - range.begin;
  const Range onTracks = AlignRange(track_, Range(0, bounds.end), bounds);
  const Range onCylinders = AlignRange(cylinder_, onTracks, range);
  const uint64_t low = RoundUp(onTracks.begin, cylinder_);
  const uint64_t high = std::max(low, RoundDown(onTracks.end, cylinder_));
  if (onCylinders.begin == onCylinders.end) {
    range = onCylinders;
    return;
  }
  // A start below the bounds (the disk's first cylinder) moves up to the
  // first track boundary inside them.
  Range placed = AlignRange(track_, Range(bounds.begin, onCylinders.end), onCylinders);
  if (wantedLength > placed.end - placed.begin)
    placed.end = std::max(std::min(RoundDown(placed.end + cylinder_, cylinder_), high), low);
  range = placed;
}

void NormalAligner::AlignInPlaceBackward(Range bounds, Range& range) const {
  AlignInPlace(bounds, range);
  const uint64_t shift = cylinder_ - track_;
  if (range.begin % cylinder_ == 0 && range.begin >= shift && range.begin - shift >= bounds.begin) {
    range.begin -= shift;
    range.end -= shift;
  }
}

// --- VistaAligner ---

VistaAligner::VistaAligner(const SimpleDisk& disk, const VistaAlignmentTable& table) : unit_(1) {
  ComputeUnit(disk, table);
}

void VistaAligner::ComputeUnit(const SimpleDisk& disk, const VistaAlignmentTable& table) {
  const uint64_t sectorSize = CheckedSectorSize(disk, COMMON_LINE_TAG);
  const uint64_t sectors = disk.GetMaxAbsSector() + 1;
  uint64_t bytes;
  if (sectors < 4 * kGiB / sectorSize)
    bytes = sectorSize == 512 ? table.SmallDisk512 : table.SmallDisk;
  else if (sectors < 8 * kGiB / sectorSize)
    bytes = table.Disk4To8GiB;
  else if (sectors < 32 * kGiB / sectorSize)
    bytes = table.Disk8To32GiB;
  else
    bytes = table.DiskFrom32GiB;
  // An entry below one sector: every sector boundary is already on it.
  unit_ = static_cast<uint32_t>(std::max<uint64_t>(bytes / sectorSize, 1));
}

SectorRange VistaAligner::Align(Range bounds, Range wanted) const { return AlignRange(unit_, bounds, wanted); }

SectorRange VistaAligner::AlignWithHeader(Range bounds, Range wanted) const {
  return AlignRange(unit_, bounds, WidenRange(wanted, unit_));
}

void VistaAligner::AlignInPlace(Range bounds, Range& range) const { range = AlignRange(unit_, bounds, range); }

// --- SizeAligner ---

SectorRange SizeAligner::Align(Range, Range) const { return Range(0, 0); }

SectorRange SizeAligner::AlignWithHeader(Range, Range) const { return Range(0, 0); }

void SizeAligner::AlignInPlace(Range bounds, Range& range) const {
  const uint64_t origin = bounds.begin;
  const uint64_t room = bounds.end > origin ? bounds.end - origin : 0;
  const uint64_t begin = range.begin > origin ? range.begin - origin : 0;
  const uint64_t end = std::max<uint64_t>(range.end > origin ? range.end - origin : 0, begin);
  const Range placed = AlignRange(unit_, Range(0, room), Range(begin, end));
  range = Range(placed.begin + origin, placed.end + origin);
}

}  // namespace Fdisk
