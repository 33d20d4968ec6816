#pragma once
// Where an operating system keeps its mount points, and the reader that
// takes them from the system's own records. The registry layer brings the
// Windows reader; until then no system has one.
#include <memory>

#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class OperatingSystemImpl;

class MountPointStorage {
 public:
  class Null;
  virtual ~MountPointStorage() = default;
};

// A storage without mount points.
class MountPointStorage::Null : public MountPointStorage {};

class MountPointReader {
 public:
  virtual ~MountPointReader() = default;
  // The system's mount points; may be empty. Failures are thrown.
  virtual WiseObject<MountPointStorage> Read() = 0;
};

// The reader of a Windows system; none for any other kind.
std::unique_ptr<MountPointReader> MakeMountPointReader(OperatingSystemImpl& system);

namespace Detail {
// Makes MakeMountPointReader answer what `maker` builds for Windows systems;
// null restores the default. For tests, until the registry layer exists.
using MountPointReaderMaker = std::unique_ptr<MountPointReader> (*)(OperatingSystemImpl& system);
void SetMountPointReaderMaker(MountPointReaderMaker maker) noexcept;
}  // namespace Detail

}  // namespace Fdisk
