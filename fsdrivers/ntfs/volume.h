#pragma once
// What the read layer knows of a volume: its geometry from the boot sector
// and a way to read its bytes.
#include <cstdint>

namespace Fdisk {
class SimpleDisk;
}

namespace ntfs {

struct VolumeGeometry {
  uint32_t sectorSize = 0;
  uint32_t clusterSize = 0;
  uint32_t recordSize = 0;
  uint32_t indexBlockSize = 0;
  uint64_t sectorCount = 0;
  uint64_t clusterCount = 0;
  // Full 64 bits: a table placed past cluster 2^32 must still be found.
  uint64_t mftLcn = 0;
  uint64_t mftMirrorLcn = 0;
};

// From the boot sector of a volume on a device of `sectorSize`-byte
// sectors; 0x4000D when it is not NTFS or its sizes do not fit.
VolumeGeometry ParseBootSector(const uint8_t* boot, uint32_t sectorSize);

// Reads whole clusters; throws Common::Error.
class ClusterSource {
 public:
  virtual ~ClusterSource() = default;
  virtual void ReadClusters(uint64_t lcn, uint64_t count, uint8_t* out) = 0;
  const VolumeGeometry& Geometry() const { return geometry_; }

 protected:
  VolumeGeometry geometry_;
};

// A volume starting at `firstSector` of a sector device; it only reads.
class DiskClusterSource : public ClusterSource {
 public:
  DiskClusterSource(Fdisk::SimpleDisk* disk, uint64_t firstSector);
  void ReadClusters(uint64_t lcn, uint64_t count, uint8_t* out) override;

 private:
  Fdisk::SimpleDisk* disk_;
  uint64_t firstSector_;
};

}  // namespace ntfs
