#pragma once
// Where an operating system keeps its mount points, the reader that takes
// them from the system's own records and the setter that writes changes
// back. The registry layer brings the Windows reader and setter; until then
// no system has either.
#include <memory>
#include <set>

#include "component/mount_point.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class OperatingSystemImpl;
class PortionImpl;

class MountPointStorage {
 public:
  class Null;
  virtual ~MountPointStorage() = default;
  // Whether the storage can hold the mount point.
  virtual bool IsSupported(const MountPoint& point) const { return false; }
  virtual bool HasMountPoints(const PortionImpl& portion) const { return false; }
  // False when the storage does not know the portion; `points` is then
  // left as it was. The bare storage knows none.
  virtual bool GetMountPoints(const PortionImpl& portion, std::set<MountPoint>& points) const { return false; }
  // The mount points the storage holds for no portion; `points` is
  // replaced.
  virtual void GetReservedMountPoints(std::set<MountPoint>& points) const { points.clear(); }
  // Replaces the portion's mount points; the bare storage keeps none.
  virtual void SetMountPoints(const PortionImpl& portion, const std::set<MountPoint>& points) {}
  // Forgets the portion's mount points.
  virtual void Remove(const PortionImpl& portion) {}
  // A new storage with the same content; the caller owns it.
  virtual MountPointStorage* Clone() const = 0;
};

// A storage without mount points.
class MountPointStorage::Null : public MountPointStorage {
 public:
  MountPointStorage* Clone() const override { return new Null(); }
};

class MountPointReader {
 public:
  virtual ~MountPointReader() = default;
  // The system's mount points; may be empty. Failures are thrown.
  virtual WiseObject<MountPointStorage> Read() = 0;
};

// The reader of a Windows system; none for any other kind.
std::unique_ptr<MountPointReader> MakeMountPointReader(OperatingSystemImpl& system);

// Writes mount-point changes into the records of a system that does not run.
class MountPointSetter {
 public:
  virtual ~MountPointSetter() = default;
  // Whether the system's records can hold the mount point.
  virtual bool IsSupported(const MountPoint& point) const = 0;
  // Failures are thrown.
  virtual void AddMountPoint(const PortionImpl& portion, const MountPoint& point) = 0;
  virtual void RemoveMountPoint(const PortionImpl& portion, const MountPoint& point) = 0;
};

namespace Detail {
// Makes MakeMountPointReader answer what `maker` builds for Windows systems;
// null restores the default. For tests, until the registry layer exists.
using MountPointReaderMaker = std::unique_ptr<MountPointReader> (*)(OperatingSystemImpl& system);
void SetMountPointReaderMaker(MountPointReaderMaker maker) noexcept;
}  // namespace Detail

}  // namespace Fdisk
