#pragma once
// Aligners: given the free room (the bounds) and the range a caller wants,
// each returns a range inside the bounds whose ends lie on its policy's
// boundaries and that keeps the wanted length where the room allows it. An
// empty result means that nothing aligned fits; aligners never throw once
// made. Factories that pick the aligner for a disk are in
// ps_aligner_factory.h.
#include <cstdint>

#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/ps_aligner_range.h"

namespace Fdisk {

// Boundary byte counts of the aligner of Windows 6 and later, by disk size.
struct VistaAlignmentTable {
  uint32_t SmallDisk512;  // below 4 GiB, 512-byte sectors
  uint32_t SmallDisk;     // below 4 GiB, other sector sizes
  uint32_t Disk4To8GiB;
  uint32_t Disk8To32GiB;
  uint32_t DiskFrom32GiB;
};

// 64 KiB, 256 KiB, then 1 MiB from 4 GiB on.
constexpr VistaAlignmentTable kStandardVistaAlignmentTable{0x10000, 0x40000, 0x100000, 0x100000,
                                                           0x100000};

// 1 MiB on every disk, whatever its size: where sfdisk, fdisk and parted
// start a partition.
constexpr VistaAlignmentTable kMiBVistaAlignmentTable{0x100000, 0x100000, 0x100000, 0x100000, 0x100000};

// 1 MiB in sectors of the disk: 0 for sectors above 1 MiB. A sector size of
// 0 throws Fdisk::Error 0x10047F.
uint32_t GetSectorsPerMiB(const SimpleDisk& disk);

// The range with one end moved out by `count`: the begin when it has room
// below, otherwise the end.
SectorRange WidenRange(SectorRange range, uint64_t count) noexcept;

// The clamp-and-round rule of every aligner: both ends rounded down onto
// multiples of `unit` inside the bounds' aligned room, the end moved up (or,
// at the end of the room, the begin down) to restore a lost length, the
// whole room when it is shorter than wanted. A unit of 0 counts as 1.
SectorRange AlignRange(uint64_t unit, SectorRange bounds, SectorRange wanted) noexcept;

class PSAligner {
 public:
  using Range = SectorRange;

  virtual ~PSAligner() = default;

  virtual Range Align(Range bounds, Range wanted) const = 0;
  // For a range that needs one header unit in front of it.
  virtual Range AlignWithHeader(Range bounds, Range wanted) const = 0;
  virtual void AlignInPlace(Range bounds, Range& range) const = 0;
  virtual void AlignInPlaceBackward(Range bounds, Range& range) const { AlignInPlace(bounds, range); }
  // The range aligned with itself as the bounds.
  virtual void AlignWithin(Range& range) const { AlignInPlace(range, range); }

 protected:
  PSAligner() = default;
  PSAligner(const PSAligner&) = delete;
  PSAligner& operator=(const PSAligner&) = delete;
};

// No rounding. Align and AlignWithHeader defer to the inner aligner when
// there is one; placing in place never asks it.
class NoneAligner : public PSAligner {
 public:
  explicit NoneAligner(const WiseObject<PSAligner>& inner) : inner_(inner) {}

  Range Align(Range bounds, Range wanted) const override;
  Range AlignWithHeader(Range bounds, Range wanted) const override;
  void AlignInPlace(Range bounds, Range& range) const override;

  const WiseObject<PSAligner>& GetInner() const noexcept { return inner_; }

 private:
  WiseObject<PSAligner> inner_;
};

// The cylinder layout of old Windows versions: ends on cylinder boundaries,
// a partition at the start of the disk one track in.
class NormalAligner : public PSAligner {
 public:
  // Track and cylinder from the disk's maximal CHS address. A track of 0,
  // or a cylinder that is not a whole number of tracks, throws
  // Fdisk::Error 0x10047F.
  explicit NormalAligner(const SimpleDisk& disk);

  Range Align(Range bounds, Range wanted) const override;
  Range AlignWithHeader(Range bounds, Range wanted) const override;
  void AlignInPlace(Range bounds, Range& range) const override;
  // Moves a range that starts on a cylinder down to the second track of
  // the cylinder before, where a logical drive's table goes.
  void AlignInPlaceBackward(Range bounds, Range& range) const override;

  uint64_t GetTrack() const noexcept { return track_; }
  uint64_t GetCylinder() const noexcept { return cylinder_; }

 private:
  uint64_t track_;
  uint64_t cylinder_;
};

// Boundaries of a fixed byte count chosen by the disk's size.
class VistaAligner : public PSAligner {
 public:
  // A sector size of 0 throws Fdisk::Error 0x10047F.
  VistaAligner(const SimpleDisk& disk, const VistaAlignmentTable& table);

  Range Align(Range bounds, Range wanted) const override;
  Range AlignWithHeader(Range bounds, Range wanted) const override;
  void AlignInPlace(Range bounds, Range& range) const override;

  // Sets the unit from the disk's sector size and count.
  virtual void ComputeUnit(const SimpleDisk& disk, const VistaAlignmentTable& table);

  uint32_t GetUnit() const noexcept { return unit_; }

 private:
  uint32_t unit_;
};

// Steps of a fixed sector count counted from the bounds' begin; sizes only,
// so Align and AlignWithHeader place nothing.
class SizeAligner : public PSAligner {
 public:
  // A unit of 0 (sectors above 1 MiB) counts as one sector.
  explicit SizeAligner(uint64_t unit) noexcept : unit_(unit == 0 ? 1 : unit) {}

  Range Align(Range bounds, Range wanted) const override;
  Range AlignWithHeader(Range bounds, Range wanted) const override;
  // A range that begins below the bounds is taken from the bounds' begin.
  void AlignInPlace(Range bounds, Range& range) const override;

  uint64_t GetUnit() const noexcept { return unit_; }

 private:
  uint64_t unit_;
};

}  // namespace Fdisk
