#pragma once
// How the file-system layer opens a portion or a device for sector I/O.
#include <cstdint>

#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class SimpleDisk;
class SnapshotVolume;

namespace FS {

// File-system access modes of Open: 0 look, 1 shared, 2 exclusive read,
// 3 write.
namespace AccessMode {
constexpr uint32_t kLook = 0;
constexpr uint32_t kShared = 1;
constexpr uint32_t kExclusive = 2;
constexpr uint32_t kWrite = 3;
}  // namespace AccessMode

class IOProvider {
 public:
  virtual ~IOProvider() = default;
  virtual uint64_t GetDataOffset() = 0;
  virtual WiseObject<SimpleDisk> Open(uint32_t mode) = 0;
  virtual uint64_t GetPartitionStart() = 0;
  // The file-system kind the scheme entry announces; 0 for none.
  virtual uint32_t GetFileSystemHint() = 0;
  // A point-in-time image of what the provider opens; empty when it can
  // make none.
  virtual WiseObject<SnapshotVolume> CreateSnapshot() { return WiseObject<SnapshotVolume>(); }
  // The stamp a direct read of what Open opens carries, as a snapshot's
  // state stamp does for a read of the snapshot; 0 when none is kept.
  virtual uint64_t GetSourceStamp() { return 0; }
  // The sector size and count of what Open(kLook) opens, with the same
  // refusals; false when it opens nothing. By default it opens the view;
  // a provider may answer without making one.
  virtual bool LookGeometry(uint32_t& sectorSize, uint64_t& sectors);

 protected:
  IOProvider() = default;
  IOProvider(const IOProvider&) = delete;
  IOProvider& operator=(const IOProvider&) = delete;
};

}  // namespace FS
}  // namespace Fdisk
