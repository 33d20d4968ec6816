#pragma once
// What the read layer knows of a volume: its geometry from the boot sector
// and a way to read its bytes.
#include <cstdint>
#include <functional>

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

// Write classes of a driver's block cache, in the order a sync lands them,
// each behind a barrier: what is named lands before what names it.
enum WriteClass : uint32_t {
  kClassData = 0,          // restart pages, contents of clusters nothing names yet
  kClassNewBits = 1,       // bitmaps gaining bits (bits freed meanwhile still set)
  kClassExtensions = 2,    // extension records in use
  kClassRecords = 3,       // base records in use
  kClassIndexFresh = 4,    // new index buffers nothing names yet, inside their allocation
  kClassIndex = 5,         // index buffers and roots gaining entries
  kClassIndexLosing = 6,   // index buffers only losing entries
  kClassReleased = 7,      // records released
  kClassFreedBits = 8,     // bitmaps final ($MFTMirr's copies land with their records)
  // Added to a class: file data and clusters nothing names, landing as
  // kClassData but straight to the device where no cached block holds
  // them; the records and bitmaps written meanwhile keep the class.
  kClassThrough = 0x100,
  // Added to a class: writes that, landed early, only leak (an index grown
  // by empty buffers nothing names yet, their bits set): they wait on
  // nothing the change wrote before them.
  kClassAhead = 0x200
};

// Reads whole clusters; throws Common::Error. Writing is for sources that
// allow it: the others answer 0x40014.
class ClusterSource {
 public:
  virtual ~ClusterSource() = default;
  virtual void ReadClusters(uint64_t lcn, uint64_t count, uint8_t* out) = 0;
  // Whole sectors counted from the volume's first one.
  virtual void ReadSectors(uint64_t sector, uint64_t count, uint8_t* out);
  virtual void WriteSectors(uint64_t sector, uint64_t count, const uint8_t* in);
  // Puts every write so far behind a barrier.
  virtual void Flush();
  // The class later writes land in; sources without a cache keep none.
  virtual uint32_t WriteClass() const { return kClassData; }
  virtual void SetWriteClass(uint32_t writeClass) { (void)writeClass; }
  const VolumeGeometry& Geometry() const { return geometry_; }

  void WriteClusters(uint64_t lcn, uint64_t count, const uint8_t* in);
  // Any bytes inside the volume; sectors only partly covered are read first.
  void WriteBytes(uint64_t offset, const uint8_t* in, uint32_t count);

  // The driver's hooks around the layer's writes, either may be empty:
  // `probe` runs before the first write reaches the device, until it
  // succeeds once (what it throws comes back as 0x4000C with it as the
  // reason, nothing written); `prepare` runs after each write (the driver
  // does its first-change work there, once).
  void SetChangeHooks(std::function<void()> probe, std::function<void()> prepare);

 protected:
  VolumeGeometry geometry_;

 private:
  void BeforeWrite();
  void AfterWrite();

  std::function<void()> probe_;
  std::function<void()> prepare_;
  bool probed_ = false;
};

// Sets a source's write class for a scope.
class WriteClassScope {
 public:
  WriteClassScope(ClusterSource& volume, uint32_t writeClass) : volume_(volume), saved_(volume.WriteClass()) {
    volume.SetWriteClass(writeClass);
  }
  ~WriteClassScope() { volume_.SetWriteClass(saved_); }
  WriteClassScope(const WriteClassScope&) = delete;
  WriteClassScope& operator=(const WriteClassScope&) = delete;

 private:
  ClusterSource& volume_;
  uint32_t saved_;
};

// A volume starting at `firstSector` of a sector device; it writes only
// when opened writable.
class DiskClusterSource : public ClusterSource {
 public:
  DiskClusterSource(Fdisk::SimpleDisk* disk, uint64_t firstSector, bool writable = false);
  void ReadClusters(uint64_t lcn, uint64_t count, uint8_t* out) override;
  void ReadSectors(uint64_t sector, uint64_t count, uint8_t* out) override;
  void WriteSectors(uint64_t sector, uint64_t count, const uint8_t* in) override;
  void Flush() override;

 private:
  Fdisk::SimpleDisk* disk_;
  uint64_t firstSector_;
  bool writable_;
};

}  // namespace ntfs
