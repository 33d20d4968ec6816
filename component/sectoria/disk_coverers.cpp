/*
 * Walks a byte range of a disk forward or backward, splitting it into a partial head sector, whole
 * sectors and a partial tail. Cover and CoverBackward pass their order of steps to Walk, which
 * brackets them with Begin and End and turns a thrown error or cancel into a return value. The
 * chunked coverer cuts the whole sectors into pieces, polling for cancel and reporting progress
 * before each one.
 */
#include "component/sectoria/disk_coverers.h"

#include <algorithm>

namespace Sq {
namespace {

// Abandons a walk as canceled; carries nothing.
struct CancelStruct {};

constexpr int64_t kTwoTo32 = int64_t(1) << 32;

}  // namespace

void Progress::Start(uint64_t from, uint64_t to) {
  current_ = start_ = from;
  end_ = to;
  const int64_t span = static_cast<int64_t>(to - from);
  int64_t step = span / kTwoTo32;
  // Rounding the step away from zero keeps the total within 32 bits and the divisor nonzero. A
  // span of 2^33 gives step 2 + 1 = 3 and total 2863311530; an empty span gives step -1 and total
  // 0. A descending span has a negative step, so its quotients are still positive.
  step += span > 0 ? 1 : -1;
  step_ = static_cast<int32_t>(step);
  ReportTotal(static_cast<uint32_t>(span / step));
}

uint32_t Progress::Scaled(uint64_t position) const noexcept {
  return static_cast<uint32_t>(static_cast<int64_t>(position - start_) / step_);
}

void Progress::MoveTo(uint64_t position) {
  ReportCurrent(Scaled(position));
  current_ = position;
}

void Progress::Advance(int64_t delta) {
  // A descending range counts down.
  const uint64_t position =
      step_ > 0 ? current_ + static_cast<uint64_t>(delta) : current_ - static_cast<uint64_t>(delta);
  ReportCurrent(Scaled(position));
  // The unscaled position is kept, so rounding in the reports does not add up over many small
  // advances.
  current_ = position;
}

void Progress::Finish() {
  ReportCurrent(Scaled(end_));
  current_ = end_;
}

SimpleDiskCoverer::SimpleDiskCoverer(const boost::shared_ptr<Fdisk::SimpleDisk>& disk, uint64_t offset,
                                     uint64_t length)
    : disk_(disk), sectorSize_(disk->GetSectorSize()), offset_(offset), length_(length) {}

SimpleDiskCoverer::~SimpleDiskCoverer() {
  progress_.reset();
  cancelHandler_.reset();
}

void SimpleDiskCoverer::SetCancelHandler(std::unique_ptr<CancelHandler>& handler) {
  // If both pointers already hold the same object, moving is skipped and release leaves the member
  // as sole owner. In either case the caller's pointer ends up empty.
  if (handler.get() != cancelHandler_.get()) cancelHandler_ = std::move(handler);
  handler.release();
}

void SimpleDiskCoverer::SetProgress(std::unique_ptr<Progress>& progress) {
  if (progress.get() != progress_.get()) progress_ = std::move(progress);
  progress.release();
}

void SimpleDiskCoverer::ThrowCanceled() { throw CancelStruct(); }

void SimpleDiskCoverer::Begin() {
  if (progress_) progress_->Start(0, length_);
}

namespace {

// A range's pieces: the partial head sector (when the range starts inside
// one), the whole sectors after it and the partial tail.
struct Split {
  uint64_t headSector;
  uint64_t headOffset;
  uint64_t headLength;
  uint64_t first;
  uint64_t full;
  uint64_t tail;
};

// With 512-byte sectors, offset 1000 and length 2000 give headSector 1, headOffset 488, headLength
// 24, first 2, full 3 and tail 440. A range that ends inside its head sector, such as offset 100
// and length 50, leaves full and tail at 0.
Split SplitRange(uint64_t offset, uint64_t length, uint64_t ss) {
  Split s{};
  uint64_t remaining = length;
  s.headSector = offset / ss;
  s.first = s.headSector;
  s.headOffset = offset % ss;
  if (s.headOffset != 0) {
    s.headLength = std::min(ss - s.headOffset, remaining);
    s.first += 1;
    remaining -= s.headLength;
  }
  s.full = remaining / ss;
  s.tail = remaining % ss;
  return s;
}

}  // namespace

template <class Steps>
Common::Error SimpleDiskCoverer::Walk(Steps steps) {
  // A throw skips the remaining steps and End. Exceptions of other types pass through to the
  // caller, as does anything thrown by OnError or OnCancel.
  try {
    Begin();
    steps(SplitRange(offset_, length_, sectorSize_));
    End();
    return Common::Error();
  } catch (const Common::Error& caught) {
    return OnError(caught);
  } catch (const CancelStruct&) {
    return OnCancel();
  }
}

Common::Error SimpleDiskCoverer::Cover() {
  return Walk([this](const Split& s) {
    if (s.headOffset != 0)
      CoverPartialSector(s.headSector, static_cast<uint32_t>(s.headOffset), static_cast<uint32_t>(s.headLength));
    if (s.full != 0) CoverSectors(s.first, s.full, s.full * sectorSize_);
    if (s.tail != 0) CoverPartialSector(s.first + s.full, 0, static_cast<uint32_t>(s.tail));
  });
}

Common::Error SimpleDiskCoverer::CoverBackward() {
  return Walk([this](const Split& s) {
    // The exact reverse of Cover, so that higher bytes are finished before lower ones are touched.
    if (s.tail != 0) CoverPartialSector(s.first + s.full, 0, static_cast<uint32_t>(s.tail));
    if (s.full != 0) CoverSectorsBackward(s.first, s.full, s.full * sectorSize_);
    if (s.headOffset != 0)
      CoverPartialSector(s.headSector, static_cast<uint32_t>(s.headOffset), static_cast<uint32_t>(s.headLength));
  });
}

ChunkedSimpleDiskCoverer::ChunkedSimpleDiskCoverer(const boost::shared_ptr<Fdisk::SimpleDisk>& disk, uint64_t offset,
                                                   uint64_t length, uint32_t chunkSectors)
    : SimpleDiskCoverer(disk, offset, length), chunkSectors_(chunkSectors) {}

uint32_t ChunkedSimpleDiskCoverer::BeforeChunk(uint64_t left) {
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(chunkSectors_, left));
  // Cancel is tested between chunks, so it does not cut one short, and a canceled chunk is not
  // reported. chunkSectors_ must not be 0: n would be 0 and the loops that subtract it from left
  // would not end.
  if (cancelHandler_ && cancelHandler_->IsCanceled()) ThrowCanceled();
  const uint32_t bytes = n * sectorSize_;
  if (progress_) progress_->Advance(bytes);
  return n;
}

void ChunkedSimpleDiskCoverer::CoverSectors(uint64_t first, uint64_t count, uint64_t) {
  uint64_t s = first;
  for (uint64_t left = count; left > 0;) {
    const uint32_t n = BeforeChunk(left);
    CoverChunk(s, n, n * sectorSize_);
    s += n;
    left -= n;
  }
}

void ChunkedSimpleDiskCoverer::CoverSectorsBackward(uint64_t first, uint64_t count, uint64_t) {
  uint64_t e = first + count;
  for (uint64_t left = count; left > 0;) {
    const uint32_t n = BeforeChunk(left);
    // The end moves down before the call because CoverChunk takes the lowest sector of its chunk.
    // From first 0, 250 sectors in chunks of 100 start at 150, 50 and 0, the last with 50 sectors.
    e -= n;
    CoverChunk(e, n, n * sectorSize_);
    left -= n;
  }
}

}  // namespace Sq
