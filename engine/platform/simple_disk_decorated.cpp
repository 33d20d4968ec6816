#include "engine/platform/simple_disk_decorated.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/platform/sector_io_codes.h"

namespace Fdisk {
namespace {

// Consecutive staged sectors are written together up to this many bytes;
// a GPT's entry array is staged as one such run.
constexpr uint64_t kMaxRunBytes = 4u << 20;

// How many devices hold staged sectors.
std::atomic<uint64_t> g_holdingStaged{0};

void NoteStaged(bool before, bool after) noexcept {
  if (!before && after) g_holdingStaged.fetch_add(1, std::memory_order_acq_rel);
  if (before && !after) g_holdingStaged.fetch_sub(1, std::memory_order_acq_rel);
}

// Counts the device's change between holding staged sectors and not, on
// every way out of the scope.
class StagedNote {
 public:
  explicit StagedNote(const std::map<uint64_t, AlignedBuffer>& staged) : staged_(staged), before_(!staged.empty()) {}
  ~StagedNote() { NoteStaged(before_, !staged_.empty()); }
  StagedNote(const StagedNote&) = delete;
  StagedNote& operator=(const StagedNote&) = delete;

 private:
  const std::map<uint64_t, AlignedBuffer>& staged_;
  const bool before_;
};

}  // namespace

SimpleDiskDecorated::SimpleDiskDecorated(const WeakObject<SimpleDisk>& inner) {
  const WiseObject<SimpleDisk> device = inner.LockOrThrow(COMMON_LINE_TAG);
  CopyStoredGeometry(*this, *device);
  inner_ = inner;
}

SimpleDiskDecorated::SimpleDiskDecorated(const SimpleDiskDecorated& other)
    : SimpleDisk(other), staged_(other.staged_), inner_(other.inner_) {
  NoteStaged(false, !staged_.empty());
}

SimpleDiskDecorated& SimpleDiskDecorated::operator=(const SimpleDiskDecorated& other) {
  if (this == &other) return *this;
  const StagedNote note(staged_);
  SimpleDisk::operator=(other);
  staged_ = other.staged_;
  inner_ = other.inner_;
  return *this;
}

SimpleDiskDecorated::~SimpleDiskDecorated() { NoteStaged(!staged_.empty(), false); }

bool SimpleDiskDecorated::AnyStaged() noexcept { return g_holdingStaged.load(std::memory_order_acquire) != 0; }

Common::Error SimpleDiskDecorated::PassThrough(SimpleDisk& device, DiskOp op, uint64_t first,
                                               void* buffer, uint64_t count) {
  return device.IoOp(op, first, buffer, count);
}

Common::Error SimpleDiskDecorated::IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  const WiseObject<SimpleDisk> device = inner_.Lock();
  if (!device)
    return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kDiskNotFound,
                               SectorIo::Messages::kDiskNotFound);
  if (op != DiskOp::Read && op != DiskOp::Write) return PassThrough(*device, op, first, buffer, count);
  // A range that wraps past the last sector number has no staged sector to
  // meet; it is refused rather than cut short.
  if (count > UINT64_MAX - first)
    return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kInvalidParameter,
                               SectorIo::Messages::kInvalidParameter);

  const uint64_t end = first + count;
  const size_t sectorBytes = sectorSize_;
  uint8_t* p = static_cast<uint8_t*>(buffer);
  uint64_t c = first;
  for (auto it = staged_.lower_bound(c); it != staged_.end() && it->first < end; ++it) {
    const uint64_t k = it->first;
    if (k > c) {
      Common::Error result = PassThrough(*device, op, c, p, k - c);
      if (result.Failed()) return result;
      p += static_cast<size_t>(k - c) * sectorBytes;
      c = k;
    }
    if (op == DiskOp::Read)
      std::memcpy(p, it->second.GetData(), sectorBytes);
    else
      std::memcpy(it->second.GetData(), p, sectorBytes);
    ++c;
    p += sectorBytes;
  }
  if (c < end) return PassThrough(*device, op, c, p, end - c);
  return Common::NoError;
}

Common::Error SimpleDiskDecorated::ZeroSectors(uint64_t first, uint64_t count) {
  const WiseObject<SimpleDisk> device = inner_.Lock();
  if (!device)
    return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kDiskNotFound,
                               SectorIo::Messages::kDiskNotFound);
  if (count > UINT64_MAX - first)
    return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kInvalidParameter,
                               SectorIo::Messages::kInvalidParameter);
  const uint64_t end = first + count;
  uint64_t c = first;
  for (auto it = staged_.lower_bound(c); it != staged_.end() && it->first < end; ++it) {
    if (it->first > c) {
      const Common::Error result = device->ZeroSectors(c, it->first - c);
      if (result.Failed()) return result;
    }
    std::memset(it->second.GetData(), 0, sectorSize_);
    c = it->first + 1;
  }
  if (c < end) return device->ZeroSectors(c, end - c);
  return Common::NoError;
}

void SimpleDiskDecorated::Stage(uint64_t sector, const void* data) {
  const StagedNote note(staged_);
  auto it = staged_.find(sector);
  if (it == staged_.end())
    it = staged_.emplace(sector, AlignedBuffer(sectorSize_, sectorSize_)).first;
  std::memcpy(it->second.GetData(), data, sectorSize_);
}

Common::Error SimpleDiskDecorated::WriteRun(SimpleDisk& device,
                                            std::map<uint64_t, AlignedBuffer>::iterator begin,
                                            std::map<uint64_t, AlignedBuffer>::iterator end,
                                            uint64_t count,
                                            std::map<uint64_t, AlignedBuffer>::iterator& written) {
  written = begin;
  if (count > 1) {
    bool joined = false;
    AlignedBuffer run;
    try {
      run.Allocate(static_cast<uint32_t>(count * sectorSize_), sectorSize_);
      joined = true;
    } catch (const Common::Error&) {
      // Without room for the joined run the sectors go one by one.
    }
    if (joined) {
      uint8_t* p = run.GetData();
      for (auto it = begin; it != end; ++it, p += sectorSize_)
        std::memcpy(p, it->second.GetData(), sectorSize_);
      if (!PassThrough(device, DiskOp::Write, begin->first, run.GetData(), count).Failed()) {
        written = end;
        return Common::NoError;
      }
      // Some devices refuse a run they would take sector by sector; going
      // one by one also finds the first sector that fails.
    }
  }
  for (auto it = begin; it != end; ++it) {
    Common::Error result = PassThrough(device, DiskOp::Write, it->first, it->second.GetData(), 1);
    if (result.Failed()) return result;
    written = std::next(it);
  }
  return Common::NoError;
}

Common::Error SimpleDiskDecorated::WriteStaged() {
  if (staged_.empty()) return Common::NoError;
  const StagedNote note(staged_);
  const WiseObject<SimpleDisk> device = inner_.Lock();
  if (!device)
    return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kDiskNotFound,
                               SectorIo::Messages::kDiskNotFound);
  // Sector 0 holds the table that names every other: it goes last, after
  // a barrier, so a cut never leaves it pointing at sectors not yet
  // written. A sector is dropped once written; what a failure leaves
  // staged is written by the next call.
  const auto zero = staged_.find(0);
  const auto rest = zero != staged_.end() ? std::next(zero) : staged_.begin();
  const uint64_t maxRun = sectorSize_ == 0 ? 1 : std::max<uint64_t>(1, kMaxRunBytes / sectorSize_);
  auto it = rest;
  while (it != staged_.end()) {
    auto runEnd = std::next(it);
    uint64_t count = 1;
    while (runEnd != staged_.end() && count < maxRun && runEnd->first == it->first + count) {
      ++runEnd;
      ++count;
    }
    auto written = it;
    Common::Error result = WriteRun(*device, it, runEnd, count, written);
    it = staged_.erase(it, written);
    if (result.Failed()) return result;
  }
  if (zero != staged_.end()) {
    auto written = zero;
    Common::Error result = FlushWrites(*device);
    if (!result.Failed()) result = WriteRun(*device, zero, std::next(zero), 1, written);
    if (result.Failed()) return result;
    staged_.erase(zero);
  }
  return FlushWrites(*device);
}

SectorOrigin SimpleDiskDecorated::GetOrigin() const noexcept {
  const WiseObject<SimpleDisk> device = inner_.Lock();
  return device ? device->GetOrigin() : SimpleDisk::GetOrigin();
}

}  // namespace Fdisk
