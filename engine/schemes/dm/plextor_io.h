#pragma once
// The I/O object of a whole volume: reads from the first plex that can
// deliver, writes to every plex, keeps the volume status, and orders
// requests on overlapping sector ranges.
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "engine/schemes/dm/device_mapper.h"
#include "engine/schemes/dm/event.h"
#include "engine/schemes/dm/parity_plex_io.h"

namespace Fdisk {
namespace DM {

// Held ranges never overlap; a locker of an overlapping range waits.
class SectorRangeLock {
 public:
  SectorRangeLock();
  ~SectorRangeLock();
  SectorRangeLock(const SectorRangeLock&) = delete;
  SectorRangeLock& operator=(const SectorRangeLock&) = delete;

  void Lock(uint64_t first, uint64_t count);
  void Unlock(uint64_t first);
  size_t Held() const;
  // Lockers asleep on the release event.
  size_t Waiting();

 private:
  struct Range {
    uint64_t first;
    uint64_t count;
  };
  mutable std::mutex mutex_;
  Event released_;
  std::vector<Range> ranges_;
};

// Holds a range for one scope; a request that throws gives it back too.
class HeldRange {
 public:
  HeldRange(SectorRangeLock& lock, uint64_t first, uint64_t count) : lock_(lock), first_(first) {
    lock_.Lock(first, count);
  }
  ~HeldRange() { lock_.Unlock(first_); }
  HeldRange(const HeldRange&) = delete;
  HeldRange& operator=(const HeldRange&) = delete;

 private:
  SectorRangeLock& lock_;
  uint64_t first_;
};

class PlextorIO : public DeviceMapperIO {};

class FastPlextorIO : public PlextorIO {
 public:
  FastPlextorIO(const PlexMap* plexes, VolumeStatus status, uint32_t plextorId);

  // A request of no sectors takes no lock and moves nothing.
  Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override;
  virtual Common::Error CopyPlex(uint32_t source, const std::set<uint32_t>& targets, uint64_t length);
  virtual Common::Error RecalculateParity(uint32_t plexId, uint64_t length);

  VolumeStatus GetStatus() const noexcept { return status_.Get(); }
  SectorRangeLock& GetRangeLock() noexcept { return rangeLock_; }

 private:
  Common::Error ReadPlexes(uint64_t first, void* buffer, uint64_t count);
  Common::Error WritePlexes(uint64_t first, void* buffer, uint64_t count, const std::vector<Plex*>& plexes);
  void RaiseFor(const Common::Error& result) noexcept;

  RisingStatus<VolumeStatus> status_;
  uint32_t plextorId_;
  const PlexMap* plexes_;
  SectorRangeLock rangeLock_;
};

// The step of a parity recalculation: one stripe of a parity plex, the
// whole length for others.
class RecommendedGranularity : public PlexIoVisitor {
 public:
  explicit RecommendedGranularity(uint64_t length) : length_(length), granularity_(length), found_(false) {}
  void Visit(Raid5PlexIO& io) override { Take(io); }
  void Visit(Raid4PlexIO& io) override { Take(io); }
  uint64_t Get() const noexcept { return granularity_; }
  bool Found() const noexcept { return found_; }

 private:
  void Take(RaidParityBase& io) {
    granularity_ = io.GetStripeSectors();
    found_ = true;
  }
  uint64_t length_;
  uint64_t granularity_;
  bool found_;
};

class RecalculaterParity : public PlexIoVisitor {
 public:
  explicit RecalculaterParity(uint64_t position) : position_(position) {}
  void Visit(Raid5PlexIO& io) override { result_ = io.RecalculateStripe(position_); }
  void Visit(Raid4PlexIO& io) override { result_ = io.RecalculateStripe(position_); }
  const Common::Error& GetResult() const noexcept { return result_; }

 private:
  uint64_t position_;
  Common::Error result_;
};

}  // namespace DM
}  // namespace Fdisk
