#pragma once
// A portion of the model: one area of a device as the engine sees it (a
// partition, a volume or a free space). It joins the scheme driver's record
// of the area, the model location, the file-system holder, the platform
// volume bound to the area and the portion group, and it is the lock target
// through which operations and file systems get at the area's sectors.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "common/error.h"
#include "engine/core/base/locking.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/persistent_id_object.h"
#include "engine/core/object_visitor.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/disk_range.h"
#include "engine/schemes/ps_portion.h"

namespace Fdisk {

class ComputerImpl;
class DeviceImpl;
class FileSystemImpl;
class PortionGroup;
class PortionGroupImpl;
class LocationImpl;
class SimpleDisk;
class SimpleDiskRestricted;
class Volume;

namespace PS {
class DirectorImpl;
}  // namespace PS

namespace FS {
class Holder;
class IOProvider;
}  // namespace FS

// What a hold on a portion locks and which sector device the portion's I/O
// provider hands out for it:
//   0, 3  nothing locked, read-only device
//   1     shared hold, read-only device
//   2, 4  exclusive hold, read-only device
//   5     exclusive use (volume dismounted, owner thread only), read-write
//   6     exclusive hold, offline device
//   7     exclusive use, offline device
// Lock refuses any other value with 0x10047F.
namespace PortionAccessType {
using ID = int32_t;
constexpr ID kNone = 0;
constexpr ID kShared = 1;
constexpr ID kExclusive = 2;
constexpr ID kRead = 3;
constexpr ID kExclusiveRead = 4;
constexpr ID kWrite = 5;
constexpr ID kExclusiveOffline = 6;
constexpr ID kWriteOffline = 7;
}  // namespace PortionAccessType

// A run of sectors [begin, end) with a word that travels with it.
struct ExtentRange {
  uint64_t begin = 0;
  uint64_t end = 0;
  uint32_t word = 0;
};
// True for the begin and for values strictly inside; a range whose end lies
// below its begin contains every value.
bool ExtentRangeContains(const ExtentRange& range, uint64_t value);
// `range` becomes its overlap with `other`; no overlap (touching included)
// gives [0, 0). The word stays.
void ExtentRangeIntersect(ExtentRange& range, const ExtentRange& other);

class Portion : public virtual Object, public virtual PropertyObject {
 public:
  // Where the portion lies (engine/model/location.h).
  class Location;
  class LocationDeepVisitor;
  class LocationShallowVisitor;

  // With both flags set the portion's sectors are those of the portion the
  // two handles name.
  struct DiskSource {
    uint8_t first = 0;
    uint8_t second = 0;
    ObjectHandle computer;
    ObjectHandle portion;
  };

  ~Portion() override = default;
  void Accept(ObjectVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(ObjectConstVisitor& visitor) const override { visitor.Visit(*this); }
  // The portion stands for unallocated space.
  virtual bool IsFree() const = 0;
  // The group the portion belongs to; empty when none is set or it has gone.
  virtual WiseObject<PortionGroup> GetPortionGroup() const = 0;
  // True while a platform volume is bound and alive.
  virtual bool HasVolume() const = 0;
  // A copy of the bound volume's properties; empty without a volume.
  virtual NamedVars::VarContainer GetVolumeProperties() const = 0;
  // A device over the portion's sectors that holds the portion in access
  // type 3 (read-only) or 5 (read-write) while it lives.
  virtual WiseObject<SimpleDisk> Open(bool forWrite) = 0;
  virtual void SetDiskSource(const DiskSource& source) = 0;
  virtual DiskSource GetDiskSource() const = 0;
};

class PortionImpl : public virtual Portion,
                    public PersistentIDObjectImpl,
                    public PropertyObjectImpl,
                    public Locking::Target<PortionAccessType::ID>,
                    public EnableWiseFromThis<PortionImpl> {
 public:
  // The private part with the locker and the I/O provider
  // (engine/model/portion_lock.h).
  class Impl;
  class ScopedLockGuard;
  class ScopedFSGuard;
  // The base of the portion's I/O providers, which ghost states carry from
  // one portion to another (engine/model/portion_ghost.h).
  class Ghost;
  class GhostState;

  // A portion of the scheme driver's record, its model location made by
  // the location factory.
  PortionImpl(ComputerImpl* computer, PS::DirectorImpl& director, const PS::Portion& scheme);
  // The same with a ready location, which the portion takes over.
  PortionImpl(ComputerImpl* computer, std::unique_ptr<LocationImpl> location, const PS::Portion& scheme);
  // A free placeholder under `id` without a location: what CreateVirtualCopy
  // fills in.
  PortionImpl(ComputerImpl* computer, InternalID id);
  // A placeholder scheme record, without a location.
  explicit PortionImpl(ComputerImpl* computer, bool free = false);
  // The copy for `computer` (CreateVirtualCopy): same id, handle,
  // properties, scheme record, read speed, I/O provider, volume and disk
  // source; a clone of the location and a virtual copy of the file-system
  // holder, made by the caller and given here so that no fresh one is made
  // only to be replaced.
  PortionImpl(const PortionImpl& source, ComputerImpl* computer, WiseObject<FS::Holder> fsHolder);
  ~PortionImpl() override;

  static std::unique_ptr<PortionImpl> CreateVirtualCopy(const PortionImpl& source, ComputerImpl* target);
  // The same copy, held: the portion, its count block and the loan of its
  // holder share one allocation.
  static WiseObject<PortionImpl> MakeVirtualCopy(const PortionImpl& source, ComputerImpl* target);
  // A portion as the constructor with a ready location makes it, held: the
  // portion and its count block share one allocation with room for the
  // lender of its holder.
  static WiseObject<PortionImpl> MakeHeld(ComputerImpl* computer, std::unique_ptr<LocationImpl> location,
                                          const PS::Portion& scheme);
  virtual WiseObject<PortionImpl> CopyFor(ComputerImpl* computer) const { return MakeVirtualCopy(*this, computer); }

  ComputerImpl* GetComputer() const noexcept { return computer_; }

  bool IsFree() const override;
  WiseObject<PortionGroup> GetPortionGroup() const override;
  // The scheme location's special-partition answer.
  bool IsSpecial() const;
  bool HasVolume() const override;
  // The portion is bound to a live platform volume.
  virtual bool IsLinked() const;
  NamedVars::VarContainer GetVolumeProperties() const override;
  WiseObject<SimpleDisk> Open(bool forWrite) override;
  void SetDiskSource(const DiskSource& source) override;
  DiskSource GetDiskSource() const override;

  // The scheme driver's record of the area.
  const PS::Portion& GetPsPortion() const noexcept { return scheme_; }
  const PS::Portion& GetPsPortionConst() const noexcept { return scheme_; }
  // The record has a driver.
  bool HasLocation() const noexcept { return scheme_.GetDriverId() != PS::Portion::kNoDriver; }
  // The sectors the portion occupies, as its scheme location lists them.
  virtual std::set<Platform::DiskRange> GetExtents() const;
  // The scheme bit of the scheme location.
  uint32_t GetSchemeType() const;
  // The device under each extent, in extent order (a device carrying two
  // extents comes twice). No computer: BadWeakPtr 0x100C01; a device the
  // computer lacks or that has gone: 0x100C01.
  std::vector<WiseObject<DeviceImpl>> EnumerateDevices() const;
  // Re-binds the portion after a layout change: a new record and location;
  // the file system keeps its place where the portion still covers it, and
  // a moved portion loses its volume.
  void SetSchemePortion(PS::DirectorImpl& director, const PS::Portion& scheme);
  // The same with a ready location, which the portion takes over.
  void SetSchemePortion(std::unique_ptr<LocationImpl> location, const PS::Portion& scheme);
  // The same as SetSchemePortion with a location equal to the one held:
  // for a scheme record equal to the held one on a disk nothing changed.
  void KeepSchemePortion(const PS::Portion& scheme);
  // For a record the same as the held one but for its device
  // (PS::Portion::IsSameRecord): KeepSchemePortion, so the location stays
  // and the I/O goes to the new record's device. False, and nothing done,
  // for any other record or while the portion has no location.
  bool KeepSameSchemePortion(const PS::Portion& scheme);

  // The model location; null while the portion has none.
  const LocationImpl* GetLocation() const noexcept { return location_.get(); }
  LocationImpl* GetLocation() noexcept { return location_.get(); }
  const LocationImpl* GetLocationImpl() const noexcept { return location_.get(); }
  void SetLocation(std::unique_ptr<LocationImpl> location);
  // The location's size in sectors; 0 without a location.
  uint64_t GetSize() const;

  // The group the portion belongs to, set by the group; empty when none is
  // set or it has gone.
  void SetPortionGroup(const WeakObject<PortionGroupImpl>& group);
  // The same without the portion's mutex, for a portion of a computer
  // still under construction: no other thread can reach it yet.
  void SetPortionGroupUnshared(const WeakObject<PortionGroupImpl>& group);
  WiseObject<PortionGroupImpl> GetPortionGroupImpl() const;
  // The first group of the portion's computer whose member map holds the
  // portion; empty when there is none.
  WiseObject<PortionGroupImpl> GetGroup() const;

  // The file-system holder; none throws 0x10047F. An empty holder given to
  // SetFsHolder installs a new empty one.
  // Both give the portion's own holder: a copy's holder, shared with the
  // portion it was copied from until either uses it, is copied first.
  FS::Holder& GetFsHolder() const;
  WiseObject<FS::Holder> GetFsHolderShared() const;
  // The holder's level, read without taking a copy of a shared holder; -1
  // without a holder.
  int32_t GetFsLevel() const;
  void SetFsHolder(const WiseObject<FS::Holder>& holder);
  void ResetFileSystem();
  // Where the file system lies inside the portion; an empty place answers
  // the whole portion.
  ExtentRange GetFileSystemLocation() const;
  // The holder's file system, read to `level`.
  WiseObject<FileSystemImpl> GetFileSystemImpl(uint32_t level = 2) const;
  WiseObject<FileSystemImpl> GetFileSystem(uint32_t level = 2) const { return GetFileSystemImpl(level); }
  // The whole portion without a file system; otherwise what the file
  // system counts as used.
  uint64_t GetUsedSize() const;
  // False without a volume; otherwise the volume's answer for the kind of
  // the portion's file system.
  bool VolumeSupportsFileSystem() const;

  // The bound platform volume; its pointer is null when none is bound.
  WeakObject<Volume> GetVolume() const;
  // Binds `volume` (empty: unbinds). Held locks move to the new volume. A
  // free portion cannot carry a volume: 0x101C09, and nothing changes.
  void SetVolume(const WeakObject<Volume>& volume);
  // The bound volume, held; when it is gone the portion is left unbound,
  // as SetVolume with an empty volume leaves it. One hold of the portion.
  WiseObject<Volume> HoldVolumeOrUnbind();

  // The device the portion's sectors are reached through: the disk
  // source's portion's, the bound volume's view, or the scheme record's.
  WeakObject<SimpleDisk> GetSimpleDisk() const;
  // Of the device GetSimpleDisk names; gone: 0x100C01.
  uint32_t GetSectorSize() const;
  // Bytes per second of the device GetSimpleDisk names, measured once and
  // kept until a volume is bound or unbound; `remeasure` measures again. An
  // offline device is not read: the kept figure (0 if none) answers. When
  // the measurement fails, the slowest of the devices beneath stands in.
  // No device: 0x101C0C.
  uint64_t GetReadSpeed(bool remeasure);

  // The I/O provider, made on first use. DisableIO puts a disabled one in
  // its place for good (SetIOProvider may bring another back).
  WiseObject<Ghost> GetIOProvider();
  void SetIOProvider(const WiseObject<Ghost>& provider);
  void DisableIO();
  WiseObject<GhostState> CreateGhostState();
  // Resets the file-system holder when the last copy goes.
  std::shared_ptr<ScopedFSGuard> CreateFSGuard();
  // A device over the portion's sectors for the access type, holding the
  // portion in that type while it lives.
  WiseObject<SimpleDisk> OpenWithAccess(PortionAccessType::ID access);
  // The ghost-state names of the provider calls above.
  WiseObject<GhostState> GetGhostState() const;
  void SetGhostState(const GhostState& state);
  // The provider as it is, without making one.
  WiseObject<Ghost> PeekGhost() const;

  // Takes (acquire) or gives back one hold of the access type.
  void Lock(PortionAccessType::ID access, bool acquire) override;

  Impl& GetImpl() const noexcept { return *impl_; }

  PortionImpl(const PortionImpl&) = delete;
  PortionImpl& operator=(const PortionImpl&) = delete;

 private:
  WeakObject<SimpleDisk> ResolveDiskSource(const DiskSource& source, uint32_t depth) const;

  ComputerImpl* computer_;
  PS::Portion scheme_;
  // No member changes a location once made, and a new one replaces it
  // whole: a portion's copy shares its source's.
  std::shared_ptr<LocationImpl> location_;
  // The private part is made in the portion's own block: a stage copy
  // makes one portion per partition of every disk. Room enough for Impl on
  // every target, checked where Impl is complete.
  static constexpr size_t kImplRoom = 320;
  alignas(alignof(std::max_align_t)) unsigned char implRoom_[kImplRoom];
  Impl* impl_ = nullptr;
};

class PortionImpl::ScopedLockGuard : public Locking::AbstractScopedGuard {
 public:
  // An empty portion locks nothing; a failing Lock leaves no guard.
  ScopedLockGuard(const WiseObject<PortionImpl>& portion, PortionAccessType::ID access);
  ~ScopedLockGuard() override;

 private:
  WiseObject<PortionImpl> portion_;
  PortionAccessType::ID access_;
};

// Resets the portion's file-system holder when it goes, so that cached
// file-system information is read again.
class PortionImpl::ScopedFSGuard {
 public:
  explicit ScopedFSGuard(const WiseObject<PortionImpl>& portion) : portion_(portion) {}
  ScopedFSGuard(const ScopedFSGuard&) = delete;
  ScopedFSGuard& operator=(const ScopedFSGuard&) = delete;
  ~ScopedFSGuard();

 private:
  WiseObject<PortionImpl> portion_;
};

}  // namespace Fdisk
