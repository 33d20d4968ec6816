/*
 * Serves volume requests from a set of mirrored plexes: a read takes the first plex that delivers,
 * a write goes to all of them. ReadPlexes and WritePlexes report how many copies held up through
 * the error code, RaiseFor turns that code into the volume status, and IoOp hides a mere loss of
 * redundancy from its caller. SectorRangeLock keeps overlapping requests apart; copying a plex and
 * recalculating parity take it for one step at a time, so other requests can get in between.
 */
#include "engine/schemes/dm/plextor_io.h"

#include <algorithm>

#include "common/line_tag.h"
#include "engine/platform/byte_buffer.h"

namespace Fdisk {
namespace DM {
namespace {

constexpr uint32_t kCopyBufferBytes = 65536;
constexpr uint32_t kCopyBufferAlignment = 4096;

Common::Error NoHealthyPlex(uint64_t lineTag) {
  return MakeError(lineTag, Codes::kNoHealthyPlex, Texts::kNoHealthyPlex);
}

}  // namespace

SectorRangeLock::SectorRangeLock() { EventInit(released_, false, false); }

SectorRangeLock::~SectorRangeLock() {
  ranges_.clear();
  EventDestroy(released_);
}

void SectorRangeLock::Lock(uint64_t first, uint64_t count) {
  for (;;) {
    {
      std::lock_guard<std::mutex> held(mutex_);
      // The ranges are sorted and disjoint, so the first one ending at or after `first` is the
      // only one that needs checking. With 0-7 and 16-23 held, Lock(8, 8) finds the second, which
      // starts at 16, and goes in before it; Lock(8, 9) would reach sector 16 and has to wait.
      const auto at = std::find_if(ranges_.begin(), ranges_.end(),
                                   [first](const Range& r) { return r.first + r.count - 1 >= first; });
      if (at == ranges_.end() || at->first >= first + count) {
        ranges_.insert(at, Range{first, count});
        return;
      }
    }
    // Waking up grants nothing, the loop checks again. If nobody is queued when an Unlock falls
    // between the check and this wait, the event stays set and the wait returns at once.
    EventWaitForever(released_);
  }
}

void SectorRangeLock::Unlock(uint64_t first) {
  {
    std::lock_guard<std::mutex> held(mutex_);
    // Earlier ranges end before `first`, so for the start of a held range this finds that very
    // range.
    const auto at = std::find_if(ranges_.begin(), ranges_.end(),
                                 [first](const Range& r) { return r.first + r.count - 1 >= first; });
    if (at != ranges_.end()) ranges_.erase(at);
  }
  EventSet(released_);
}

size_t SectorRangeLock::Held() const {
  std::lock_guard<std::mutex> held(mutex_);
  return ranges_.size();
}

size_t SectorRangeLock::Waiting() {
  pthread_mutex_lock(&released_.lock);
  // A thread that was woken still counts until it has removed itself from the list.
  const size_t n = released_.waiters == nullptr ? 0 : released_.waiters->size();
  pthread_mutex_unlock(&released_.lock);
  return n;
}

FastPlextorIO::FastPlextorIO(const PlexMap* plexes, VolumeStatus status, uint32_t plextorId)
    : status_(status), plextorId_(plextorId), plexes_(plexes) {}

void FastPlextorIO::RaiseFor(const Common::Error& result) noexcept {
  if (result.Code() == Codes::kNoHealthyPlex) status_.Raise(VolumeStatus::kFailed);
  if (result.Code() == Codes::kRedundancyLost) status_.Raise(VolumeStatus::kFailedRedundancy);
}

Common::Error FastPlextorIO::IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  // A barrier reaches every plex; as for a write, one plex that fails it
  // costs redundancy, all of them the volume.
  if (op == DiskOp::Flush) {
    size_t succeeded = 0;
    for (const auto& entry : *plexes_) {
      PlexIO* io = entry.second->GetPlexIO();
      if (io != nullptr && !io->IoOp(DiskOp::Flush, 0, nullptr, 0).Failed()) ++succeeded;
    }
    Common::Error result;
    // Without any plexes a barrier succeeds, having nothing to reach, whereas a write in that
    // state gets kNoHealthyPlex.
    if (succeeded == 0 && !plexes_->empty())
      result = NoHealthyPlex(COMMON_LINE_TAG);
    else if (succeeded < plexes_->size())
      result = MakeError(COMMON_LINE_TAG, Codes::kRedundancyLost, Texts::kRedundancyLost);
    RaiseFor(result);
    if (result.Code() == Codes::kRedundancyLost) result = Common::NoError;
    return result;
  }
  // Has to come before the range lock, whose last-sector arithmetic needs at least one sector.
  if (count == 0) return Common::NoError;
  const HeldRange held(rangeLock_, first, count);
  Common::Error result;
  if (op == DiskOp::Read) {
    result = ReadPlexes(first, buffer, count);
  } else if (op == DiskOp::Write) {
    std::vector<Plex*> all;
    for (const auto& entry : *plexes_) all.push_back(entry.second.get());
    result = WritePlexes(first, buffer, count, all);
  }
  RaiseFor(result);
  // Only after RaiseFor has seen the code may it become success; the other order would lose the
  // status change.
  if (result.Code() == Codes::kRedundancyLost) result = Common::NoError;
  return result;
}

Common::Error FastPlextorIO::ReadPlexes(uint64_t first, void* buffer, uint64_t count) {
  bool anyFailed = false;
  for (const auto& entry : *plexes_) {
    PlexIO* io = entry.second->GetPlexIO();
    // A plex without plex I/O counts as a failed copy.
    if (io != nullptr && !io->IoOp(DiskOp::Read, first, buffer, count).Failed())
      return anyFailed ? MakeError(COMMON_LINE_TAG, Codes::kRedundancyLost, Texts::kRedundancyLost)
                       : Common::NoError;
    // A failed plex may have filled part of the buffer; the next one reads the full range over it.
    // Success after a failure is reported as lost redundancy although the data is good.
    anyFailed = true;
  }
  return NoHealthyPlex(COMMON_LINE_TAG);
}

Common::Error FastPlextorIO::WritePlexes(uint64_t first, void* buffer, uint64_t count,
                                         const std::vector<Plex*>& plexes) {
  size_t succeeded = 0;
  for (Plex* plex : plexes) {
    PlexIO* io = plex->GetPlexIO();
    // A failure does not stop the loop, so the remaining copies still receive the data. One
    // success out of two gives kRedundancyLost, none gives kNoHealthyPlex.
    if (io != nullptr && !io->IoOp(DiskOp::Write, first, buffer, count).Failed()) ++succeeded;
  }
  if (succeeded == 0) return NoHealthyPlex(COMMON_LINE_TAG);
  if (succeeded < plexes.size()) return MakeError(COMMON_LINE_TAG, Codes::kRedundancyLost, Texts::kRedundancyLost);
  return Common::NoError;
}

Common::Error FastPlextorIO::CopyPlex(uint32_t source, const std::set<uint32_t>& targets, uint64_t length) {
  const auto invalid = [] { return MakeError(COMMON_LINE_TAG, Codes::kInvalidPlexId, Texts::kInvalidPlexId); };
  const PlexMap::const_iterator from = plexes_->find(source);
  // All ids are checked before the first sector is copied, so a wrong one leaves the targets
  // untouched.
  if (from == plexes_->end() || targets.count(source) != 0) return invalid();
  std::vector<Plex*> to;
  for (uint32_t id : targets) {
    const PlexMap::const_iterator found = plexes_->find(id);
    if (found == plexes_->end()) return invalid();
    to.push_back(found->second.get());
  }
  PlexIO* reader = from->second->GetPlexIO();
  if (reader == nullptr) return NoHealthyPlex(COMMON_LINE_TAG);

  // A step never holds more sectors than the staging buffer.
  uint32_t sectorSize = 0;
  const ColumnMap& columns = from->second->GetColumns();
  if (!columns.empty())
    if (const SubDiskUnion* column = dynamic_cast<const SubDiskUnion*>(columns.begin()->second.get()))
      sectorSize = column->GetSectorSize();
  // Guards the division and the loop: a size of 0 cannot divide, and one above the buffer would
  // give a step of 0 that never advances. 512-byte sectors give steps of 128, 4096-byte sectors
  // steps of 16.
  if (sectorSize == 0 || sectorSize > kCopyBufferBytes) sectorSize = 512;
  const uint64_t step = kCopyBufferBytes / sectorSize;
  AlignedBuffer staging(kCopyBufferBytes, kCopyBufferAlignment);

  uint64_t position = 0;
  uint64_t remaining = length;
  while (remaining > 0) {
    const uint64_t n = std::min(remaining, step);
    {
      // Covers both the read and the write of a step; otherwise a volume write could land in
      // between and be overwritten with older data on the targets.
      const HeldRange held(rangeLock_, position, n);
      Common::Error read = reader->IoOp(DiskOp::Read, position, staging.GetData(), n);
      if (read.Failed()) {
        status_.Raise(VolumeStatus::kFailed);
        return read;
      }
      Common::Error written = WritePlexes(position, staging.GetData(), n, to);
      // Here lost redundancy ends the copy too, since a target that missed a step is not a full
      // copy.
      if (written.Failed()) {
        RaiseFor(written);
        return written;
      }
    }
    position += n;
    remaining -= n;
  }
  return Common::NoError;
}

Common::Error FastPlextorIO::RecalculateParity(uint32_t plexId, uint64_t length) {
  const PlexMap::const_iterator found = plexes_->find(plexId);
  if (found == plexes_->end()) return MakeError(COMMON_LINE_TAG, Codes::kInvalidPlexId, Texts::kInvalidPlexId);
  PlexIO* io = found->second->GetPlexIO();
  if (io == nullptr) return Common::NoError;
  RecommendedGranularity granularity(length);
  io->Accept(granularity);
  const uint64_t g = granularity.Get();
  // A tail shorter than one granule is not visited: with length 1000 and g 384 the positions are 0
  // and 384, and the last 232 sectors are left out.
  if (g == 0 || length < g) return Common::NoError;
  // Every whole granule is visited; the first failed one is the answer.
  Common::Error first;
  for (uint64_t position = 0, remaining = length; g <= remaining; position += g, remaining -= g) {
    RecalculaterParity recalculate(position);
    {
      // Keeps volume writes out of the granule while its parity is recalculated, and is released
      // before the next one.
      const HeldRange held(rangeLock_, position, g);
      io->Accept(recalculate);
    }
    if (recalculate.GetResult().Failed() && !first.Failed()) first = recalculate.GetResult();
  }
  return first.Failed() ? first : Common::NoError;
}

}  // namespace DM
}  // namespace Fdisk
