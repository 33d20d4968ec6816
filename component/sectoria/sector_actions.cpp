#include "component/sectoria/sector_actions.h"

#include <algorithm>
#include <cstring>

#include "common/line_tag.h"
#include "common/trace.h"
#include "component/sectoria/sectoria_errors.h"

namespace DiskManagementEx {
namespace Sectoria {
namespace {

constexpr int32_t kNoContextTraceLevel = 1;

}  // namespace

Core::OperationalContext* CaptureContext() {
  Core::OperationalContext* context = Core::OperationalContextAccessor::Instance().GetOperationalContext();
  if (!context)
    Common::TraceError(kNoContextTraceLevel,
                       Common::Error(COMMON_LINE_TAG, Core::kErrNoOperationalContext, u"No operational context on this thread."));
  return context;
}

void SqProgress::ReportTotal(uint32_t total) { record_.SetState(total); }

void SqProgress::ReportCurrent(uint32_t value) {
  record_.SetPercent(value);
  context_->PostProgress(record_);
}

ChunkReporter::ChunkReporter(Core::OperationalContext* context) {
  if (!context) return;
  handler_.reset(new DiskManagementEx::CancelHandler(context));
  progress_.reset(new SqProgress(context));
}

ChunkReporter::~ChunkReporter() {
  progress_.reset();
  handler_.reset();
}

void Check(const Common::Error& done) {
  if (done.Failed()) throw done;
}

SimpleDiskAction::SimpleDiskAction(const boost::shared_ptr<Fdisk::SimpleDisk>& disk, uint64_t start, uint64_t size)
    : disk_(disk), start_(start), size_(size), context_(CaptureContext()) {}

uint8_t* SeparateSectorsSimpleDiskAction::SectorBuffer() {
  if (sectorBuffer_.empty()) sectorBuffer_.resize(disk_->GetSectorSize());
  return sectorBuffer_.data();
}

void SeparateSectorsSimpleDiskAction::ReadSector(uint64_t sector) {
  Check(disk_->IoOp(Fdisk::DiskOp::Read, sector, SectorBuffer(), 1));
}

void SeparateSectorsSimpleDiskAction::WriteSector(uint64_t sector) {
  Check(disk_->IoOp(Fdisk::DiskOp::Write, sector, SectorBuffer(), 1));
}

void SeparateSectorsSimpleDiskAction::FlushTarget() { Check(Fdisk::FlushWrites(*disk_)); }

void SeparateSectorsSimpleDiskAction::Run() {
  Split();
  Finish();
}

void SeparateSectorsSimpleDiskAction::Split() {
  const uint64_t ss = disk_->GetSectorSize();
  const uint64_t head = position_ % ss;
  if (head != 0) {
    const uint64_t n = std::min(ss - head, size_);
    ProcessPartialSector(position_ / ss, static_cast<uint32_t>(head), static_cast<uint32_t>(n));
    position_ += n;
    done_ += n;
  }
  if (done_ >= size_) return;
  const uint64_t whole = (size_ - done_) / ss;
  if (whole != 0) {
    ProcessSectors(position_ / ss, whole);
    position_ += whole * ss;
    done_ += whole * ss;
    if (done_ >= size_) return;
  }
  ProcessPartialSector(position_ / ss, 0, static_cast<uint32_t>(size_ - done_));
}

template <>
void DiskIo<uint8_t*>::ProcessPartialSector(uint64_t sector, uint32_t offset, uint32_t count) {
  ReadSector(sector);
  std::memcpy(data_ + done_, SectorBuffer() + offset, count);
}

template <>
void DiskIo<uint8_t*>::ProcessSectors(uint64_t first, uint64_t count) {
  Check(disk_->IoOp(Fdisk::DiskOp::Read, first, data_ + done_, count));
}

template <>
void DiskIo<const uint8_t*>::ProcessPartialSector(uint64_t sector, uint32_t offset, uint32_t count) {
  ReadSector(sector);
  std::memcpy(SectorBuffer() + offset, data_ + done_, count);
  WriteSector(sector);
}

template <>
void DiskIo<uint8_t*>::Finish() {}

// Success only after a barrier covers every write.
template <>
void DiskIo<const uint8_t*>::Finish() {
  FlushTarget();
}

template <>
void DiskIo<const uint8_t*>::ProcessSectors(uint64_t first, uint64_t count) {
  // The device takes a mutable buffer for either direction; a write leaves it as it was.
  Check(disk_->IoOp(Fdisk::DiskOp::Write, first, const_cast<uint8_t*>(data_ + done_), count));
}

DiskFiller::DiskFiller(const boost::shared_ptr<Fdisk::SimpleDisk>& disk, uint64_t start, uint64_t size,
                       const FillPattern& pattern)
    : SeparateSectorsSimpleDiskAction(disk, start, size), pattern_(pattern.Blob) {
  if (pattern_.empty()) throw SectoriaError(COMMON_LINE_TAG, SectoriaCodes::kInvalidParameters);
  if (pattern_.size() != 1) throw SectoriaError(COMMON_LINE_TAG, SectoriaCodes::kUnsupportedObject);
}

void DiskFiller::ProcessPartialSector(uint64_t sector, uint32_t offset, uint32_t count) {
  ReadSector(sector);
  std::memset(SectorBuffer() + offset, pattern_[0], count);
  WriteSector(sector);
}

void DiskFiller::ProcessSectors(uint64_t first, uint64_t count) {
  const uint64_t ss = disk_->GetSectorSize();
  const uint64_t chunk = count > kChunkSectors - 1 ? kChunkSectors : count;
  std::vector<uint8_t> buffer(chunk * ss, pattern_[0]);
  ChunkReporter reporter(context_);
  Sq::Progress* progress = reporter.Progress();
  if (progress) progress->Start(0, count);
  uint64_t sector = first;
  for (uint64_t left = count; left > 0 && !reporter.Canceled();) {
    const uint64_t n = std::min(chunk, left);
    // Reported before the write: the host's position runs one chunk ahead.
    if (progress) progress->Advance(static_cast<int64_t>(n));
    Check(disk_->IoOp(Fdisk::DiskOp::Write, sector, buffer.data(), n));
    sector += n;
    left -= n;
  }
  if (progress && !reporter.Canceled()) progress->Finish();
}

template class DiskIo<uint8_t*>;
template class DiskIo<const uint8_t*>;

}  // namespace Sectoria
}  // namespace DiskManagementEx
