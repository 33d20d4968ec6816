#pragma once
// The base of every file-system processor: the placement on a sector
// device, the block geometry and file statistics, bounds-checked and
// cancellable sector I/O relative to the region, the copied-sector
// accounting with its progress, the default of every operation, and the
// exchange of the generic state with a partition-information record.
#include <cstdint>
#include <vector>

#include "resizer/framework/containers.h"
#include "resizer/framework/progress.h"
#include "resizer/operation_parameters.h"
#include "resizer/partition_information.h"

class ResizerCallback;

namespace Fdisk {
class SimpleDisk;
class SnapshotVolume;
}  // namespace Fdisk

namespace resizer {

class FSProcessor;
class GlanceBuffer;
class ProbeReadCache;

// A region as a kind's glance sees it: reads bounds-checked against it and
// served through the open probe cache. A kind that glances through one of
// these needs no processor made to rule a region out.
class GlanceRegion {
 public:
  GlanceRegion(Fdisk::SimpleDisk* drive, uint32_t sectorSize, uint64_t start, uint64_t sectors,
               const volatile bool* cancelFlag) noexcept
      : drive_(drive), sectorSize_(sectorSize), start_(start), sectors_(sectors), cancelFlag_(cancelFlag) {}
  uint32_t SectorSize() const { return sectorSize_; }
  uint64_t Sectors() const { return sectors_; }
  // False when the read leaves the region, the buffer is not sector-aligned,
  // the drive fails or the work is cancelled.
  bool TryReadSectors(uint64_t first, uint32_t count, void* buffer) const noexcept;
  // The same sectors without a copy where the open probe cache holds them
  // (every kind's head glance lands in the head it keeps), else read into
  // `buffer`; null wherever TryReadSectors would be false. The bytes stay
  // valid while the buffer lives, up to the next read of the glance.
  const uint8_t* Peek(uint64_t first, uint32_t count, GlanceBuffer& buffer) const noexcept;
  // The same sectors of the same drive, read with the same cancel byte.
  bool SamePlaceAs(const GlanceRegion& other) const noexcept {
    return drive_ == other.drive_ && sectorSize_ == other.sectorSize_ && start_ == other.start_ &&
           sectors_ == other.sectors_ && cancelFlag_ == other.cancelFlag_;
  }
  bool Cancelled() const noexcept;

 private:
  friend class ProbeReadCache;
  // The cache its reads go through: the one a probe's glance was handed the
  // region by, else the one open on this thread, if any.
  ProbeReadCache* Cache() const noexcept;

  // Under a probe's cache, a read at the region's head that is shorter
  // than the head's first 4 KiB reads all of them once: every kind's head
  // glance lies within them, so the kinds after it read nothing there.
  void KeepHead(ProbeReadCache& cache, uint32_t count) const noexcept;
  // Under a probe's cache, the first read of its first region reads the
  // window (see kGlanceWindowOffset) once, cut at the region's end and the
  // drive's; when that read fails, each glance reads its own sectors.
  void KeepWindow(ProbeReadCache& cache) const noexcept;

  Fdisk::SimpleDisk* drive_;
  uint32_t sectorSize_;
  uint64_t start_;
  uint64_t sectors_;
  const volatile bool* cancelFlag_;
  // Set by ProbeReadCache::RulesOut for the glance it runs: the glance's
  // reads find the cache without a thread-local look-up each.
  ProbeReadCache* cache_ = nullptr;
};

constexpr uint32_t kGlanceHeadBytes = 4096;
// Every kind's glance but the two at 64 KiB lies in a region's first 8 KiB
// and the sector there (a superblock's old place): one read of these
// sectors serves them. The sector at 64 KiB is read alone: a window
// reaching it would copy eight times the bytes for one sector more, which
// costs more than the read it saves.
constexpr uint32_t kGlanceWindowOffset = 8u << 10;
constexpr uint32_t kGlanceWindowRoom = kGlanceWindowOffset + kGlanceHeadBytes;

// A glance's read buffer: on the stack when it takes at most 4 KiB at an
// alignment dividing 4 KiB (every sector a glance reads), otherwise a heap
// block as AllocateAlignedBuffer makes it (and throws as it does). A probe
// glances 14 times per region; a heap block each time cost more than the
// glance.
class GlanceBuffer {
 public:
  GlanceBuffer(uint32_t bytes, uint32_t alignment);
  GlanceBuffer(const GlanceBuffer&) = delete;
  GlanceBuffer& operator=(const GlanceBuffer&) = delete;

  uint8_t* data;

 private:
  alignas(kGlanceHeadBytes) uint8_t local_[kGlanceHeadBytes];
  Buffer heap_;
};

// True when the region holds no file system of the kind; false whenever the
// kind cannot tell without reading its superblock.
using ProcessorGlance = bool (*)(const GlanceRegion& region) noexcept;

// The sectors a probe of many kinds reads while each kind decides whether to
// rule a region out: the kinds glance at the same few sectors, so each is
// read from the drive once. It serves only the TryReadSectors calls made
// inside its RulesOut on the same thread, on the drive the sectors came
// from; what ReadSuperblock and later steps read comes from the drive.
class ProbeReadCache {
 public:
  ProbeReadCache() = default;
  ~ProbeReadCache();
  ProbeReadCache(const ProbeReadCache&) = delete;
  ProbeReadCache& operator=(const ProbeReadCache&) = delete;

  // The processor's RulesOut, its reads served from and kept in this cache.
  bool RulesOut(FSProcessor& processor) noexcept;
  bool RulesOut(ProcessorGlance glance, const GlanceRegion& region) noexcept;
  // The kind's registered glance over the record's region. False, with
  // nothing read, when the kind has none or the placement is one a
  // processor refuses: its processor then decides.
  bool RulesOut(uint32_t kind, const PartitionInformation& record) noexcept;

 private:
  friend class GlanceRegion;
  struct Entry {
    const Fdisk::SimpleDisk* drive;
    uint32_t sectorSize;
    uint64_t first;  // on the drive
    uint64_t count;
    enum class Room : uint8_t { kLocal, kHeap, kWindow } room;
    size_t at;  // where its sectors start there
  };
  // Enough for every kind's first glance; a probe that reads more goes on
  // to the drive for the rest.
  static constexpr size_t kEntries = 32;
  // The cache a RulesOut on this thread is running under, or null.
  static ProbeReadCache* Open() noexcept;
  // Where the sectors start in the window, or null when it does not hold
  // them all: most glances land there, and this answers without a walk.
  const uint8_t* InWindow(const Fdisk::SimpleDisk* drive, uint32_t sectorSize, uint64_t first,
                          uint64_t count) const noexcept {
    if (window_ == nullptr || drive != windowDrive_ || sectorSize != windowSectorSize_ || first < windowFirst_)
      return nullptr;
    const uint64_t skip = first - windowFirst_;
    if (skip > windowCount_ || count > windowCount_ - skip) return nullptr;
    return window_ + skip * sectorSize;
  }
  // Where the kept sectors start, or null when they are not all kept.
  const uint8_t* Find(const Fdisk::SimpleDisk* drive, uint32_t sectorSize, uint64_t first,
                      uint64_t count) const noexcept;
  // Copies the sectors into `buffer` when it holds them; a null buffer
  // only asks whether it does.
  bool Serve(const Fdisk::SimpleDisk* drive, uint32_t sectorSize, uint64_t first, uint64_t count,
             void* buffer) const noexcept;
  void Keep(const Fdisk::SimpleDisk* drive, uint32_t sectorSize, uint64_t first, uint64_t count,
            const void* buffer) noexcept;
  // Reads the sectors from the drive straight into the local room and keeps
  // them. Null, with nothing kept, when the read fails (`failed` is set) or
  // they do not fit there aligned (the caller then reads them itself).
  const uint8_t* ReadAndKeep(Fdisk::SimpleDisk* drive, uint32_t sectorSize, uint64_t first, uint32_t count,
                             bool& failed) noexcept;

  // A glance answers from the region's bytes alone, and several kinds share
  // one (the ext family, the FAT sizes): each answer is worked out once.
  struct Answer {
    ProcessorGlance glance;
    bool out;
  };
  static constexpr size_t kAnswers = 32;

  // Only the first entryCount_ entries and answerCount_ answers are read:
  // a probe per region clears none of them.
  Entry entries_[kEntries];
  size_t entryCount_ = 0;
  // The answers hold for this region; another region starts them again.
  GlanceRegion answered_{nullptr, 0, 0, 0, nullptr};
  Answer answers_[kAnswers];
  size_t answerCount_ = 0;
  // A bit per answered glance, by its address: a clear bit means no answer.
  uint64_t answeredBits_ = 0;
  // The kept sectors one after another: the usual probe's reads (the head's
  // 4 KiB and a few sectors past it) fit in the cache itself, so a probe of
  // a region allocates nothing; what does not fit goes to one heap block.
  static constexpr size_t kLocalBytes = 8 << 10;
  // Aligned as a glance buffer is, so the drive reads into it directly.
  alignas(kGlanceHeadBytes) uint8_t local_[kLocalBytes];
  size_t localUsed_ = 0;
  std::vector<uint8_t> bytes_;
  // Each kind's glance buffer is the one the kind before it dropped.
  AlignedBufferReuse buffers_;
  // The window's bytes: the thread's one block, taken by this cache while
  // it lives (a cache opened under another reads without a window).
  uint8_t* window_ = nullptr;
  const Fdisk::SimpleDisk* windowDrive_ = nullptr;
  uint32_t windowSectorSize_ = 0;
  uint64_t windowFirst_ = 0;  // on the drive
  uint64_t windowCount_ = 0;
  bool windowTried_ = false;
};

class FSProcessor {
 public:
  static constexpr uint32_t kPlacementWords = PartitionInformation::kPlacementWords;

  FSProcessor();
  virtual ~FSProcessor();
  FSProcessor(const FSProcessor&) = delete;
  FSProcessor& operator=(const FSProcessor&) = delete;

  // The operations in the order the executor relies on.
  virtual uint32_t GetFSType() const = 0;
  // Reads and checks the superblock on the placement; a recognised but
  // unusable file system throws ErrorInSuperblock.
  virtual void ReadSuperblock() = 0;
  // True only where ReadSuperblock would refuse the placement as no file
  // system of this kind (InvalidFileSystem), found from what it reads first
  // and without a throw: a probe of many kinds passes over a foreign region
  // at the cost of a read. Never throws; false whenever in doubt.
  virtual bool RulesOut() noexcept { return false; }
  // mode bit 0: quick read. `known`: a record filled earlier for the same
  // volume, or none.
  virtual void ReadControlStructures(uint32_t mode, const PartitionInformation* known) = 0;
  // Only on a snapshot volume: tells it every block may be read, then reads.
  virtual void ReadControlStructuresChecked();
  // Plans this destination without writing; no source for a format.
  virtual void CalculateParameters(const OperationParameters& parameters, FSProcessor* source) = 0;
  virtual void Resize(FSProcessor& source) = 0;
  virtual void Format() = 0;
  virtual void SetFileFilter(Bitmap& filter);
  virtual void FinishPass(const OperationParameters& parameters);
  virtual void GetPartitionInformation(PartitionInformation& record);
  virtual void SetPartitionInformation(const PartitionInformation& record);
  virtual void SetLabel(const OperationParameters& parameters);
  virtual void GetBitmap(Bitmap& bitmap) = 0;
  virtual void GetBitmapEx(Bitmap& bitmap);
  virtual void GetJournalBlocks(NumberArray& blocks);
  virtual Fdisk::SimpleDisk* CreateJournalReplayDisk();
  virtual void GetIncremetalHash(Bitmap& hashBitmap, uint8_t** buffer, Bitmap& hashBitmap2);
  virtual void GetMetadataBitmap(Bitmap& bitmap);
  virtual void GetAreaBoundaries(NumberArray& boundaries);
  // The kind's own allocation map as the volume holds it now, asked of a
  // processor that has read its superblock alone: bit i for the i-th block of SectorsPerBlock() sectors from
  // sector `firstSector` of the region; clear only where the map marks the
  // block free, so the file system as it stands reads none of them. False
  // (the default) when the kind gives none it can vouch for.
  virtual bool GetAllocationMap(Bitmap& used, uint64_t& firstSector);
  // On success the processor returned owns this one and `other`.
  virtual FSProcessor* Merge(FSProcessor& other, const char16_t* directoryName);
  virtual void CollectFileInfo(void* consumer, void* context, uint32_t defer);
  virtual void TakeUsedInodeBitmap(Bitmap& bitmap);
  virtual void SetBackupFlag(uint8_t flag);
  virtual void SetBackupValue(uint64_t value);
  virtual void SetBackupParameter(const void* parameter, uint32_t size);
  // Throws what Resize would throw for any source when this kind cannot be
  // rebuilt from another volume at all; a plan asks it so that nothing is
  // written for a change its run would refuse.
  virtual void CheckResizeSupported() const;

  void SetPlacement(Fdisk::SimpleDisk* drive, uint32_t sectorSize, uint64_t start, uint64_t size,
                    const volatile bool* cancelFlag, ResizerCallback* callback, uint64_t* progressTotal,
                    const uint64_t* placementData);
  // The placement part of a record alone (no zeroing, no counts).
  // The record's region, without progress reporting.
  void SetPlacement(const PartitionInformation& record);
  // The sector size SetPlacement takes for a drive and a given size (0: the
  // drive's), throwing as it does.
  static uint32_t PlacementSectorSize(Fdisk::SimpleDisk* drive, uint32_t sectorSize);
  void FillPlacementInformation(PartitionInformation& record) const;

  void ReadSectors(uint64_t first, uint32_t count, void* buffer);
  // ReadSectors without a throw: false wherever it would throw.
  bool TryReadSectors(uint64_t first, uint32_t count, void* buffer) noexcept;
  void WriteSectors(uint64_t first, uint32_t count, const void* buffer);
  // Whole blocks whose numbers are listed, back to back in the buffer;
  // consecutive numbers move in one request.
  void ReadSectorRuns(const uint32_t* blocks, uint32_t n, void* buffer);
  void WriteSectorRuns(const uint32_t* blocks, uint32_t n, const void* buffer);
  // A write barrier on the drive: every write made so far is on stable
  // storage before any later one. A failed barrier is a WriteError.
  void FlushWrites();
  void CheckCopiedSectors() const;
  // The running operation can no longer be cancelled.
  void ResetCancelFlag();

  // The snapshot-only operations; a drive that is no snapshot volume
  // answers SnapshotError.
  std::vector<uint64_t> GetSnapshotList();
  void PrepareTrackedRead(bool sendControlFirst, uint32_t first, uint32_t sectorsPerGroup, uint64_t groupCount,
                          const uint8_t* groupBitmap);
  void PrepareTrackedRead(bool sendControlFirst, uint32_t first, uint32_t sectorsPerGroup, const Bitmap& groups);
  uint64_t GetPendingSector();

  // (maximum head + 1) x 65536 + sectors per track.
  uint32_t GetDriveGeometry() const;
  static uint32_t GetCurrentTime();

  Fdisk::SimpleDisk* Drive() const { return drive_; }
  uint32_t SectorSize() const { return sectorSize_; }
  uint64_t StartSector() const { return start_; }
  uint64_t PlacementSize() const { return placementSize_; }
  uint64_t FileSystemSize() const { return fsSize_; }
  uint32_t SectorsPerBlock() const { return sectorsPerBlock_; }
  uint32_t BlockCount() const { return blockCount_; }
  uint64_t CopiedSectors() const { return copiedSectors_; }
  const volatile bool* CancelFlag() const { return cancelFlag_; }
  const char16_t* Label() const { return label_; }
  const uint8_t* VolumeIdentifier() const { return volumeId_; }
  Progress& ProgressOf() { return progress_; }

 protected:
  Fdisk::SnapshotVolume& SnapshotDrive();
  // A fresh random volume identifier (a serial written in the clear).
  static void NewVolumeId(uint8_t (&id)[PartitionInformation::kSerialBytes]);
  // The placed region, for a glance shared with the kind's registered one.
  GlanceRegion Region() const noexcept { return GlanceRegion(drive_, sectorSize_, start_, fsSize_, cancelFlag_); }
  // Raises the progress's done counter to the copied sectors and reports
  // when a mark has passed.
  void UpdateProgress();

  Fdisk::SimpleDisk* drive_ = nullptr;
  uint32_t sectorSize_ = 0;
  uint64_t start_ = 0;
  uint64_t placementSize_ = 1;
  uint64_t fsSize_ = 1;
  uint32_t freeBlocks_ = 0;
  uint32_t badBlocks_ = 0;
  uint32_t sectorsPerBlock_ = 1;
  uint32_t blockCount_ = 0;
  uint32_t auxiliaryWord_ = 0;
  uint64_t copiedSectors_ = 0;
  char16_t label_[PartitionInformation::kLabelUnits] = {};
  uint8_t volumeId_[PartitionInformation::kSerialBytes] = {};
  uint32_t files_ = 0;
  uint32_t directories_ = 1;
  uint64_t usefulInformation_ = 0;
  uint64_t dataAreaEnd_ = 0;
  uint64_t placementData_[kPlacementWords] = {};
  uint64_t countedSectors_ = 0;
  // Raised by the host's thread while this one works: read only through
  // Common::CancelRequested.
  const volatile bool* cancelFlag_;
  Progress progress_;
};

// The byte a processor's cancel flag points at while it cannot be
// cancelled; never set.
extern const volatile bool kNeverCancelled;

}  // namespace resizer
