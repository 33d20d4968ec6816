#pragma once
// The core the FAT12/16 and FAT32 processors share: the boot-sector check,
// the scan that reads the active FAT into an in-use bitmap and a cluster map
// indexed by ordinal (the rank of a cluster among the clusters in use, so
// memory follows what is used, not the volume size), the directory walk,
// the label and dirty flag, and the partition-information record. The
// variants supply the layout that differs between 16-bit and 32-bit FATs.
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "resizer/fat/fat_structures.h"
#include "resizer/fat/pair_array.h"
#include "resizer/framework/containers.h"
#include "resizer/framework/fs_processor.h"

namespace resizer {

// What a FAT destination reads its source through.
class FATProcessor;

// A copy unit that does not fit the rest of a copy list; the planner turns
// it into a smaller batch or a memory failure.
class GetBlocksError : public Common::Error {
 public:
  explicit GetBlocksError(uint64_t lineTag)
      : Common::Error(Common::Error::ErrorA(lineTag, 0x70001, "Internal error: error during second pass")) {}
};

class FATSourceProcessor : public FSProcessor {
 public:
  static constexpr uint32_t kRequiredClusterSizes = 8;
  // List values that are never blocks.
  static constexpr uint32_t kGapBlock = 0xFFFFFFFFu;
  static constexpr uint32_t kRootAreaBlock = 0xFFFFFFFEu;
  static constexpr uint32_t kNoBlock = 0xFFFFFFFDu;
  static bool IsBlock(uint32_t value) { return value < kNoBlock; }

  // Everything a FAT destination reads of its source, in destination-sized
  // blocks whatever the source's own cluster size.
  virtual void InvertFAT() = 0;
  virtual uint32_t GetSectorFlags(uint64_t first, uint32_t count) = 0;
  virtual uint32_t GetBlocks(FATSourceProcessor* destination, uint32_t* list, uint32_t capacity,
                             uint32_t* rootIndex) = 0;
  virtual void SetDestination(FSProcessor& destination) = 0;
  virtual void StartCoping(FATSourceProcessor* destination) = 0;
  virtual uint64_t GetReadPosition() = 0;
  virtual uint32_t ReadBlocks(uint8_t* buffer, const uint32_t* list, uint32_t count, uint32_t blockOffset,
                              const NumberArray* map, uint32_t mapOffset) = 0;
  virtual uint32_t GetFirstBlockIndex(uint32_t block) = 0;
  virtual uint32_t GetFirstBlockByIndex(uint32_t index) = 0;
  virtual uint32_t GetNextBlock(uint32_t block) = 0;
  virtual uint32_t MarkExactBlock(uint64_t sector) = 0;
  virtual uint32_t GetDataStartRemainder(uint32_t* out, uint32_t divisor) = 0;
  virtual FATProcessor* GetFATProcessor() = 0;
  virtual uint32_t GetRootDirectoryBlockCount() = 0;
  virtual uint32_t GetRootDirectoryBlock() = 0;
  virtual uint32_t GetBlockCount() = 0;

  uint32_t BlockIndexCount() const { return blockIndexCount_; }
  const uint32_t* RequiredClusterTable() const { return requiredClusters_; }

  // Sector-flag bits.
  static constexpr uint32_t kFlagData = 1;
  static constexpr uint32_t kFlagUnfetched = 2;
  static constexpr uint32_t kFlagBad = 4;
  static constexpr uint32_t kFlagExact = 8;
  static constexpr uint32_t kFlagFree = 16;

 protected:
  // Entries of the destination block map.
  uint32_t blockIndexCount_ = 0;
  // Entry k: clusters the files and directories need at 2^k sectors per
  // cluster.
  uint32_t requiredClusters_[kRequiredClusterSizes] = {1, 1, 1, 1, 1, 1, 1, 1};
  // 0 none, 1 a copy started, 2 a block run in progress.
  uint32_t copyState_ = 0;
};

class FATProcessor : public FATSourceProcessor {
 public:
  // Condition flags (the base's auxiliary word).
  static constexpr uint32_t kFatRepaired = 0x01;
  static constexpr uint32_t kFatCopiesDiffer = 0x02;
  static constexpr uint32_t kBrokenLongNames = 0x04;
  static constexpr uint32_t kLostReleased = 0x08;
  static constexpr uint32_t kClusterCountLimited = 0x40;

  // Scan modes.
  static constexpr uint32_t kModeUsedClusters = 0;
  static constexpr uint32_t kModeFull = 1;
  static constexpr uint32_t kModeSnapshot = 2;
  static constexpr uint32_t kModeDigest = 3;
  static constexpr uint32_t kModeFinish = 4;

  // Where the partition-information record keeps what has no field of its
  // own: the required-cluster table, then the active FAT index.
  static constexpr uint32_t kPrivateRequiredClusters = 0;
  static constexpr uint32_t kPrivateActiveFat = 32;

  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  // One directory waiting to be read by the walk.
  struct PendingDirectory {
    std::unique_ptr<PendingDirectory> next;
    uint8_t keepAll = 0;
    // The directory's first cluster index, then its parent's, then further
    // ancestors (at most two without a path).
    std::vector<uint32_t> clusters;
    bool hasPath = false;
    std::u16string path;
  };

  FATProcessor();
  ~FATProcessor() override;

  // The source interface.
  void InvertFAT() override;
  uint32_t GetSectorFlags(uint64_t first, uint32_t count) override;
  uint32_t GetBlocks(FATSourceProcessor* destination, uint32_t* list, uint32_t capacity,
                     uint32_t* rootIndex) override;
  void SetDestination(FSProcessor& destination) override;
  void StartCoping(FATSourceProcessor* destination) override;
  uint64_t GetReadPosition() override;
  uint32_t ReadBlocks(uint8_t* buffer, const uint32_t* list, uint32_t count, uint32_t blockOffset,
                      const NumberArray* map, uint32_t mapOffset) override;
  uint32_t GetFirstBlockIndex(uint32_t block) override;
  uint32_t GetFirstBlockByIndex(uint32_t index) override;
  uint32_t GetNextBlock(uint32_t block) override;
  uint32_t MarkExactBlock(uint64_t sector) override;
  uint32_t GetDataStartRemainder(uint32_t* out, uint32_t divisor) override;
  FATProcessor* GetFATProcessor() override { return this; }
  uint32_t GetRootDirectoryBlockCount() override;
  uint32_t GetRootDirectoryBlock() override;
  uint32_t GetBlockCount() override;

  // The resize driver's steps.
  void ReadReservedSectors(uint32_t count, uint8_t* buffer);
  uint64_t RemapSector(uint64_t sector, FATProcessor& source, const NumberArray& map);
  bool UpdateBootSectorCopy(uint64_t sector, FATProcessor& source);
  void BuildClusterMap(FATSourceProcessor& source, const NumberArray& map, const NumberArray& rootClusters);
  void PlanAndCopy(FATSourceProcessor& source, NumberArray& map, bool exact, bool notInPlace,
                   NumberArray& rootClusters);
  void WriteClusters(const uint8_t* buffer, const uint32_t* list, uint32_t count);
  uint32_t SplitRatio() const { return splitRatio_; }
  uint32_t MergeRatio() const { return mergeRatio_; }

  // The operations of every processor.
  void ReadSuperblock() override;
  bool RulesOut() noexcept override;
  // What RulesOut answers, with no processor made.
  static bool Glance(const GlanceRegion& region) noexcept;
  void ReadControlStructures(uint32_t mode, const PartitionInformation* known) override;
  void ReadControlStructuresChecked() override;
  void CalculateParameters(const OperationParameters& parameters, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void CheckResizeSupported() const override;
  void Format() override;
  void SetFileFilter(Bitmap& filter) override;
  void FinishPass(const OperationParameters& parameters) override;
  void GetPartitionInformation(PartitionInformation& record) override;
  void SetPartitionInformation(const PartitionInformation& record) override;
  void SetLabel(const OperationParameters& parameters) override;
  void GetBitmap(Bitmap& bitmap) override;
  void GetIncremetalHash(Bitmap& hashBitmap, uint8_t** buffer, Bitmap& hashBitmap2) override;
  void GetMetadataBitmap(Bitmap& bitmap) override;
  void GetAreaBoundaries(NumberArray& boundaries) override;
  void CollectFileInfo(void* consumer, void* context, uint32_t defer) override;
  void TakeUsedInodeBitmap(Bitmap& bitmap) override;
  void SetBackupFlag(uint8_t flag) override;
  void SetBackupValue(uint64_t value) override;

  // The FAT core's own operations, in their fixed order.
  virtual void CalculateRootDirectorySize(const OperationParameters& parameters);
  virtual uint32_t GetRequiredClusterCount() = 0;
  virtual uint32_t GetFirstDataSector() const;
  virtual void WriteBackupBootSector(const uint8_t* sector);
  virtual void PrepareControlStructures();
  virtual void ParseBootSector(const uint8_t* sector) = 0;
  virtual uint32_t GetAlignmentRoom() = 0;
  virtual void AddAlignmentSectors(uint32_t sectors) = 0;
  virtual bool CalculateClusterCount(const OperationParameters& parameters) = 0;
  // Whether the destination plans with the source's cluster size; leaves
  // that size and its cluster count set when it answers true.
  bool KeepsSourceClusters(const OperationParameters& parameters, FATProcessor* from, FSProcessor* source);
  virtual uint32_t CalculateFATSectors() const = 0;
  virtual void ReadRootDirectory() = 0;
  virtual int32_t GetStartCluster(const uint8_t* entry) const = 0;
  virtual void ReadFAT(uint32_t copy) = 0;
  virtual void ReadFixedRootBlocks(uint8_t* buffer, uint32_t entries, const NumberArray* map, uint32_t offset) = 0;
  virtual void WriteFixedRootBlocks(const uint8_t* buffer, uint32_t entries) = 0;
  virtual void WriteLabel() = 0;
  virtual void SetDirtyFlag(uint8_t* sector) const = 0;
  virtual void WriteControlStructures() = 0;
  virtual void WriteBootCode(uint8_t* sector, uint32_t kind) = 0;
  // Copy `copy` of the FAT, or every copy with kAllFatCopies.
  static constexpr uint32_t kAllFatCopies = 0xFFFFFFFFu;
  virtual void WriteFAT(uint32_t copy) = 0;
  virtual uint32_t DetectBootCode(const uint8_t* sector) const = 0;

  // Read-only views for the owner of a processor and for tests.
  uint32_t ConditionFlags() const { return auxiliaryWord_; }
  uint32_t FreeClusters() const { return freeBlocks_; }
  uint32_t BadClusters() const { return badBlocks_; }
  uint32_t UsedClusters() const { return usedClusters_; }
  uint32_t FileCount() const { return files_; }
  uint32_t DirectoryCount() const { return directories_; }
  uint64_t FileBytes() const { return usefulInformation_; }
  uint32_t ReservedSectorCount() const { return reservedSectors_; }
  uint32_t SectorsPerFAT() const { return sectorsPerFat_; }
  uint8_t FATCount() const { return fatCount_; }
  uint8_t ActiveFAT() const { return activeFat_; }
  uint32_t FirstDataSector() const { return firstDataSector_; }
  uint32_t BootSectorSectorCount() const { return bootSectorCount_; }
  uint32_t BootCodeKind() const { return bootCodeKind_; }
  uint32_t UsedRootEntries() const { return usedRootEntries_; }
  uint32_t SerialNumber() const { return Common::GetLE32(volumeId_); }
  const uint8_t* LabelBytes() const { return labelBytes_; }
  bool LabelPresent() const { return labelPresent_ != 0; }
  uint32_t RequiredClusters(uint32_t k) const { return requiredClusters_[k]; }
  uint64_t MinimumSize() const { return dataAreaEnd_; }
  // 12 or 16 on the 16-bit processor, 32 on the other.
  virtual uint32_t EntryBits() const = 0;
  // After a filter pass: the free count of a valid FS information sector
  // and its backup follow the cluster map (nothing without one).
  virtual void UpdateInformationSector() {}

  // Shared helpers.
  static uint32_t FindBootLoaderName(const uint8_t* bytes, uint32_t length);
  static void ReplaceNtldrWithCmldr(uint8_t* sector);
  uint32_t GetRootDirectoryUnits(uint32_t n) const;
  void InitDirectoryEntry(uint8_t* entry);
  void StoreLabel(const uint8_t* label);
  void SetLabelText(const char16_t* text);
  void UpdateMinimumSize();

 protected:
  // The scan and the walk.
  void ScanVolume(bool skipCompare);
  void RecordFATEntry(uint32_t cluster, uint32_t value);
  void WalkDirectories();
  void ProcessDirectory(uint8_t* buffer, const uint32_t* clusters, uint32_t count, PendingDirectory* node);
  void AddDirectory(uint32_t first, const PendingDirectory* parent, bool walk, uint8_t keepAll,
                    const std::u16string* path);
  std::unique_ptr<PendingDirectory> TakeNearestDirectory(uint32_t position);
  void StoreFileSize(int32_t first, uint32_t bytes, bool directory);
  bool CheckStartCluster(int32_t cluster);
  void MarkChainKept(uint32_t ordinal);
  void ReleaseSkippedFiles();
  void ReleaseFromSnapshot(uint64_t first, uint64_t count);
  // The boot-code kind of a boot sector whose code starts at `codeOffset`:
  // the loader's templates compared up to their file names, then the
  // loader names searched.
  static uint32_t DetectBootCodeAt(const uint8_t* sector, bool fat32, uint32_t codeOffset, uint32_t codeBytes);
  // Sector 0 with the label at `labelOffset` and, when asked, marked dirty;
  // the buffer stays for the backup.
  void WriteLabelSector(Buffer& sector, uint32_t labelOffset);

  // The filter part of the walk for one entry (a directory, or a file that
  // passed the start-cluster check, or any file of size 0): builds the file
  // object, asks the filter, marks kept ancestors and queues directories.
  // Answers whether the entry stays.
  bool FilterEntry(const uint8_t* entries, uint32_t shortIndex, uint32_t longNames, PendingDirectory* node, bool inRoot,
                   int32_t start, uint64_t position);
  // Appends a finished digest of a file or directory to the record list.
  void AddDigestRecord(uint32_t first, const uint8_t digest[16]);
  bool InDigestSkipList(uint64_t position) const;
  // Rewrites a directory's entries for the destination (in place when
  // output is input): start clusters through the block map, deleted and
  // left-out entries dropped, a root's label entry placed anew.
  void ConvertDirectory(const uint8_t* input, uint32_t inputCount, uint8_t* output, uint32_t capacity,
                        const NumberArray* map, uint32_t mapOffset, bool root);

  // Reads the first `sectors` sectors of FAT copy `copy` in chunks of
  // `chunkSectors` holding `perChunk` entries each, and hands every chunk to
  // `visit` (bytes, number of its first entry, first entry to decode, last
  // one): the reserved entries 0 and 1 are left out, and nothing beyond
  // entry cluster count + 1 is decoded.
  template <class Visit>
  void ReadFatChunks(uint32_t copy, uint32_t sectors, uint32_t chunkSectors, uint32_t perChunk, Visit visit) {
    Buffer buffer;
    AllocateAlignedBuffer(buffer, chunkSectors * sectorSize_, sectorSize_);
    const uint64_t base = reservedSectors_ + static_cast<uint64_t>(copy) * sectorsPerFat_;
    const uint32_t last = blockCount_ + 1;
    uint32_t first = 0;
    for (uint32_t done = 0; done < sectors; done += chunkSectors, first += perChunk) {
      const uint32_t n = sectors - done < chunkSectors ? sectors - done : chunkSectors;
      ReadSectors(base + done, n, buffer.data);
      visit(buffer.data, first, done == 0 ? 2u : first, first + perChunk - 1 < last ? first + perChunk - 1 : last);
    }
  }
  // The same over all sectors of the copy for writing: each chunk is
  // zero-filled, filled by `fill` and written; with kAllFatCopies each
  // chunk, filled once, goes to every copy.
  template <class Fill>
  void WriteFatChunks(uint32_t copy, uint32_t chunkSectors, uint32_t perChunk, Fill fill) {
    Buffer buffer;
    AllocateAlignedBuffer(buffer, chunkSectors * sectorSize_, sectorSize_);
    const uint32_t firstCopy = copy == kAllFatCopies ? 0 : copy;
    const uint32_t copies = copy == kAllFatCopies ? fatCount_ : 1;
    const uint32_t last = blockCount_ + 1;
    uint32_t first = 0;
    for (uint32_t done = 0; done < sectorsPerFat_; done += chunkSectors, first += perChunk) {
      const uint32_t n = sectorsPerFat_ - done < chunkSectors ? sectorsPerFat_ - done : chunkSectors;
      std::memset(buffer.data, 0, static_cast<size_t>(n) * sectorSize_);
      fill(buffer.data, first, done == 0 ? 2u : first, first + perChunk - 1 < last ? first + perChunk - 1 : last);
      for (uint32_t k = firstCopy; k < firstCopy + copies; ++k)
        WriteSectors(reservedSectors_ + static_cast<uint64_t>(k) * sectorsPerFat_ + done, n, buffer.data);
      ChunkWritten();
    }
  }
  // After each chunk a FAT writer writes (FAT32 reports progress there).
  virtual void ChunkWritten() {}
  // The FAT value of cluster index `index` in the 28-bit space, from the
  // cluster map: 0 for a cluster not in use, and for a released one in a
  // finishing filter pass; bad for a released one otherwise.
  uint32_t SuccessorValue(uint32_t index, const char* invalidText) const;
  // Planning and writing a new layout, and the digests.
  void AlignDataArea(const OperationParameters& parameters, FSProcessor* source = nullptr);
  // Takes the source's reserved area, FATs and cluster count where they fit
  // the new place as well as the planned ones.
  void KeepSourceLayout(const OperationParameters& parameters, const FATProcessor* from);
  void FillCommonBootFields(uint8_t* sector) const;
  // Sector 0 (and a FAT32 backup) zeroed, then `writeBody` and the rest
  // of the reserved area, then the real sector 0 and its backup, with a
  // barrier between each step.
  void WriteBootAreaInOrder(const std::function<void()>& writeBody);
  void PrepareDigestScan();
  void RunDigestScan();
  bool RecordKept(uint32_t cluster) const;
  void OrdinalsToClusters(const Bitmap& ordinals, Bitmap& clusters) const;

  // GetSectorFlags; with `exactOnly` just its kFlagExact, without the
  // per-cluster data and fetch state.
  uint32_t SectorFlags(uint64_t first, uint32_t count, bool exactOnly);
  uint32_t OrdinalOf(uint32_t index) const { return ordinalIndex_->CountSetBitsBefore(index); }
  uint32_t ClusterOf(uint32_t ordinal) const { return ordinalIndex_->NthSetBit(ordinal, blockCount_); }
  uint64_t ClusterSector(uint32_t index) const {
    return firstDataSector_ + static_cast<uint64_t>(index) * sectorsPerBlock_;
  }
  uint32_t ClusterBytes() const { return sectorsPerBlock_ * sectorSize_; }
  uint32_t MaxChainClusters() const { return 0xFFFFFFFFu / sectorsPerBlock_ / sectorSize_; }

  // Boot-sector and layout state.
  uint32_t bootSectorCount_ = 0;
  uint32_t bootCodeKind_ = 0;
  uint8_t loaderName_[fat::kNameBytes] = {'P', 'E', 'L', 'M', 'O', 'R', 'A', ' ', 'S', 'Y', 'S'};
  uint32_t firstDataSector_ = 1;
  uint32_t reservedSectors_ = 0;
  uint32_t sectorsPerFat_ = 0;
  uint8_t fatCount_ = 0;
  uint8_t activeFat_ = 0;
  uint8_t fatMirroring_ = 1;
  uint32_t hiddenSectors_ = 0;
  uint32_t otherFSType_ = 0;
  Buffer bootArea_;
  int32_t rootStart_ = fat::kInvalidCluster;

  // What the scan builds.
  NumberArray clusterMap_;
  Bitmap inUse_;
  std::unique_ptr<BitmapCounter> ordinalIndex_;
  uint8_t labelPresent_ = 0;
  uint8_t labelBytes_[fat::kNameBytes] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  uint8_t dirtyFlags_ = 0;
  uint32_t minimumClusters_ = 0;
  std::unique_ptr<PairArray> fatValues_;
  uint32_t recordedEntries_ = 0;
  uint32_t usedRootEntries_ = 0;
  uint32_t requiredClusterCount_ = 0;
  NumberArray sectorUse_;
  Bitmap chainHeads_;
  NumberArray groupMap_;
  Bitmap directoryClusters_;
  uint32_t scanMode_ = 0;
  uint8_t excludePagefiles_ = 0;
  uint64_t excludedEntry_ = 0;
  uint32_t excludedOrdinal_ = static_cast<uint32_t>(fat::kInvalidCluster);
  uint32_t rootOrdinal_ = static_cast<uint32_t>(fat::kInvalidCluster);
  uint32_t splitRatio_ = 1;
  uint32_t mergeRatio_ = 1;
  Bitmap visited_;
  std::unique_ptr<PendingDirectory> pending_;
  uint32_t usedClusters_ = 0;
  Bitmap freeSpace_;
  std::unique_ptr<BitmapCounter> blockOrdinalIndex_;
  Bitmap directorySize_;
  uint64_t bootSectDosSector_ = 0;
  int32_t cmdConsStart_ = fat::kInvalidCluster;
  uint64_t bootSectDatSector_ = 0;
  std::vector<uint32_t> skippedFiles_;
  uint32_t entryStamp_ = 0;

  // Digests: 20-byte records (first cluster index, MD5), newest last.
  std::vector<uint8_t> digestRecords_;
  std::vector<uint64_t> digestSkipList_;

  // File filtering.
  Bitmap filterBitmap_;
  Bitmap keptClusters_;
  uint8_t filterActive_ = 0;
  void* fileFilter_ = nullptr;
  uint32_t filterValue_ = 0;
  uint8_t digestPrepared_ = 0;
  // What a root reference becomes in a converted directory (a merge sets it).
  uint32_t rootReference_ = 0;

  // The work buffer of the walk; kept from one directory to the next.
  Buffer walkBuffer_;
  // The directory of the entry the walk is processing has this node.
  const PendingDirectory* walkingNode_ = nullptr;

  // The copy stream's next ordinal and its directory read buffer.
  uint32_t readPosition_ = 0;
  Buffer streamBuffer_;
  // The unit that holds an ordinal: x becomes its first ordinal.
  void GetCopyUnit(uint32_t& x, uint32_t& clusters, uint32_t& sectors, bool& plain) const;
  uint32_t UsedSectors(uint32_t ordinal) const {
    // Without the full scan's record a cluster counts as full.
    if (sectorsPerBlock_ == 1) return 1;
    return ordinal < sectorUse_.Count() ? sectorUse_.Get(ordinal) + 1 : sectorsPerBlock_;
  }
  uint32_t Successor(uint32_t ordinal) const {
    return clusterMap_.Width() == 0 ? 0xFFFFFFFDu : clusterMap_.Get(ordinal) - 3;
  }
  bool IsDirectoryOrdinal(uint32_t ordinal) const {
    return ordinal < directoryClusters_.BitCount() && directoryClusters_.Test(ordinal);
  }
  bool ChainRoot() const { return GetFSType() == 14; }
  // The data-area shift under which most destination clusters coincide
  // with source blocks on the same drive.
  uint32_t ChooseDataShift(FATSourceProcessor& source, uint32_t shift, uint32_t maximum);
};

}  // namespace resizer
