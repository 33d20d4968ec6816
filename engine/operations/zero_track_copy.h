#pragma once
// The zero-track copy of both stage kinds, which the factory hands out
// unless a later layer installs its own: the source disk's first track goes
// to the target disk, whose partition entries, disk signature and
// partitions stay. The virtual form writes nothing and changes no model.
#include <cstdint>
#include <memory>

#include "common/error.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/object_bases.h"
#include "engine/operations/algorithm_factory.h"

namespace Fdisk {

class ComputerImpl;

namespace Operations {

class CopyZeroTrackBaseReal : public virtual CopyZeroTrackBase, public BaseReal {
 public:
  // Bag #0 names the source disk, bag #1 the target ("DiskHandle",
  // "ComputerHandle").
  CopyZeroTrackBaseReal(StageImpl* stage, const StrategyArguments& arguments);

  // The handles absent: 0x101C03; a failed transfer is thrown.
  void Copy() override;
  // Null when both handles name one disk (nothing is looked up) or all went
  // well, else the failing transfer's record. Lookup failures are thrown, and
  // so is 0x10047F for a geometry that gives no track or a target run too
  // short to hold the kept block, before anything is read.
  Common::Error CopyTrack(const ObjectHandle& source, const ObjectHandle& target);

 private:
  StrategyArguments arguments_;
};

class CopyZeroTrackBaseVirtual : public virtual CopyZeroTrackBase, public BaseVirtual {
 public:
  CopyZeroTrackBaseVirtual(StageImpl* stage, const StrategyArguments& arguments);
  // Reads no bag and changes nothing.
  void Copy() override {}
};

std::unique_ptr<CopyZeroTrackBase> MakeZeroTrackCopy(bool virtualStage, StageImpl* stage,
                                                     const StrategyArguments& arguments);

// The track length T = sectors per track x S0 in bytes; 0 when the sizes
// give no track, or a track whose floor(T / S1) target sectors hold fewer
// than the 512 bytes of an MBR sector (the copy refuses those).
uint32_t ZeroTrackBytes(uint32_t sourceSectorSize, uint32_t sectorsPerTrack, uint32_t targetSectorSize) noexcept;

// What goes to the target, from the bytes both disks hold at their start.
struct ZeroTrackPlan {
  // Target sectors written from sector 0, at least 1.
  uint64_t sectors = 0;
  bool sourceGpt = false;
  bool targetGpt = false;
};

// `track` holds the source's T bytes, `target` the target's first
// floor(T / S1) sectors (T from ZeroTrackBytes); `firstPortion` is the
// lowest first sector of a partition the model places on the target
// (UINT64_MAX for none). Copies the target's kept block into `track`.
ZeroTrackPlan PlanZeroTrack(uint8_t* track, uint32_t trackBytes, uint32_t sourceSectorSize, const uint8_t* target,
                            uint32_t targetSectorSize, uint64_t firstPortion) noexcept;

// How far a write of the source's first track may reach on the target,
// judged on both disks' bytes as read, before anything is merged: sector 0
// alone when either carries a GPT, else no sector of a target partition or
// table. `track` holds `trackBytes` source bytes, `target` the target's
// first `targetSectors` sectors (at least 1), the most the write may take.
ZeroTrackPlan PlanTrackWrite(const uint8_t* track, uint64_t trackBytes, uint32_t sourceSectorSize,
                             const uint8_t* target, uint64_t targetSectors, uint32_t targetSectorSize,
                             uint64_t firstPortion) noexcept;

// The lowest first sector of what the model places on the disk besides
// free space (UINT64_MAX for nothing).
uint64_t FirstModelPortion(const ComputerImpl& computer, InternalID disk);

}  // namespace Operations
}  // namespace Fdisk
