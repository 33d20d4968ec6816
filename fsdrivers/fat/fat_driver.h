#pragma once
// The FAT12/16/32 volume: boot-sector checks, geometry, cluster allocation
// and freeing, chain walks, the FSInfo free count, and the sync that lands
// the FAT copies in an order a power cut cannot turn into a lie.
//
// Write classes, landed in this order, each behind a flush: file data and
// new directory clusters; FATs holding new chains while freed chains still
// stand; changed directory blocks; FATs with the freed chains zeroed; the
// FSInfo sector. No entry ever names a free or an unwritten cluster.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fsdrivers/framework/windows_adaptor.h"

class FATDriver : public FileSystemDriverWindows {
 public:
  class FATDirectory;
  class FATIterator;
  class FATFile;

  enum WriteClass : uint32_t {
    kClassData = 0,
    kClassNewFat = 1,
    kClassDirectory = 2,
    kClassFinalFat = 3,
    kClassFsInfo = 4,
  };
  enum class Kind { Fat12, Fat16, Fat32 };

  // [first, end) and the cluster that follows, or the search hint.
  struct ClusterRun {
    uint32_t first;
    uint32_t end;
    uint32_t next;
  };

  class FATHandler {
   public:
    virtual ~FATHandler() = default;
    // False when `next` is no data cluster (the chain has ended).
    virtual bool GetRun(ClusterRun& run) = 0;
    // False when no cluster is free.
    virtual bool FindFreeRun(ClusterRun& run) = 0;
    virtual void SetEntry(uint32_t cluster, uint32_t value) = 0;
    virtual uint32_t CountFree() = 0;
  };

  // `boot` is the volume's first sector when the caller has read it
  // already; `filter` marks clusters (bit i for cluster i + 2).
  FATDriver(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount, uint32_t cacheKey,
            const uint8_t* boot = nullptr, const uint8_t* filter = nullptr, uint32_t filterBits = 0);
  ~FATDriver() override;

  // The probe's factory: no driver when the volume is not FAT; installed in
  // the probe's first row when the library loads.
  static FileSystemMountHandler* Create(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount,
                                        uint32_t cacheKey, const uint8_t* firstSectorBuffer,
                                        const uint8_t* clusterFilter, uint32_t filterBits);

  const char* GetFileSystemName() override { return kind_ == Kind::Fat32 ? "FAT32" : "FAT16"; }
  void GetSpaceInfo(uint64_t& total, uint64_t& free, uint64_t& available);
  void GetSpaceInfo(uint64_t* total, uint64_t* free, uint64_t* available) override;
  // Stores at most capacity − 1 characters and a terminating 0.
  void GetVolumeLabel(char16_t* buffer, uint32_t capacity) override;
  void NormalizeName(std::u16string& name) override;
  // The identifiers' short names as bytes; one without any sorts first.
  int32_t CompareNames(const file_identifier* first, const file_identifier* second) override;
  // 0 is the root; any other id must be a data cluster.
  DirectoryObject* OpenDirectoryObject(uint64_t id) override;
  // "MKFF" puts up to two named files first in the root.
  void Control(uint32_t* request) override;
  // The batch lands its removals with one sync and leaves the names to the
  // caller's flush.
  void RenameInFolders(std::vector<FolderRename>& moves) override;
  // Lands every change; a failed write stays dirty and is thrown as 0x40003.
  void Sync() { RunSync(); }
  // A sync that orders one step of a change: the FSInfo free count, only a
  // hint, waits for the next sync that is not one.
  void RunStepSync();

  // A free cluster; refused when a chain of `guard`, the directory being
  // changed, or of one of its entries ends on a cluster marked free.
  uint32_t AllocateCluster(FATDirectory* guard = nullptr);
  // Walks the whole chain first: a chain that loops frees nothing.
  void FreeChain(uint32_t first);
  // Clusters no entry names any more once the directories land; they count
  // as free at once and read as free after the next sync.
  void ReleaseRuns(const std::vector<ClusterRun>& runs);
  // The first of `count` contiguous free clusters, taken and each marked
  // end-of-chain; adjacent free runs join. 0x40004 when no run is that long.
  uint32_t TakeContiguous(uint32_t count);
  // Runs the first-write check without a block of the caller's.
  void CheckWritable();
  // Grows at every sync: blocks made since the last one may still land
  // with the data they hold.
  uint64_t SyncGeneration() const noexcept { return syncGeneration_; }
  // A cluster given to a directory since the last sync: its block lands
  // with the data, before the FAT links it, whoever changes it meanwhile.
  void MarkFresh(uint32_t cluster) { fresh_[cluster] = syncGeneration_; }
  bool IsFresh(uint32_t cluster) const {
    auto it = fresh_.find(cluster);
    return it != fresh_.end() && it->second == syncGeneration_;
  }
  uint32_t FreeClusterCount(bool strict);

  // Chain walks stop after N clusters with 0x4000D, so a looping chain ends.
  std::vector<ClusterRun> ChainRuns(uint32_t first);
  uint32_t ChainLength(uint32_t first);
  // The cluster `index` clusters into the chain; 0 when the chain is shorter.
  uint32_t SeekCluster(uint32_t first, uint32_t index);

  // Before a FAT block changes: the first-write check, then dirty in the
  // FAT class of the moment.
  void MarkFatBlockDirty(BlockRef& block);
  // Before any other cached block changes.
  void MarkChanged(BlockRef& block, uint32_t writeClass);

  Kind GetKind() const noexcept { return kind_; }
  uint32_t ClusterCount() const noexcept { return clusters_; }
  uint32_t SectorsPerCluster() const noexcept { return spc_; }
  uint32_t ClusterBytes() const noexcept { return spc_ * SectorSize(); }
  uint32_t ReservedSectors() const noexcept { return reserved_; }
  uint32_t FatCount() const noexcept { return fats_; }
  uint32_t SectorsPerFat() const noexcept { return spf_; }
  uint32_t FatStart() const noexcept { return fatStart_; }
  uint32_t RootSectors() const noexcept { return rootSectors_; }
  uint32_t FirstDataSector() const noexcept { return dataStart_; }
  uint32_t RootCluster() const noexcept { return rootCluster_; }
  uint32_t FsInfoSector() const noexcept { return fsInfo_; }
  bool Mirroring() const noexcept { return mirroring_; }
  uint64_t ClusterSector(uint32_t cluster) const noexcept {
    return dataStart_ + static_cast<uint64_t>(cluster - 2) * spc_;
  }
  bool IsDataCluster(uint32_t cluster) const noexcept { return cluster >= 2 && cluster - 2 < clusters_; }
  bool Filtered(uint32_t cluster) const noexcept;
  bool HasFilter() const noexcept { return filterBits_ != 0; }
  uint32_t FilterBits() const noexcept { return filterBits_; }
  FATHandler& Handler() { return *handler_; }
  // A chain met ends on a cluster the table calls free: no change follows.
  void NoteChainEndingFree() noexcept { chainEndsFree_ = true; }
  // Whether the entry of `cluster`, the last of a chain, says free.
  bool EndsFree(uint32_t cluster);
  // Directories (by first cluster, 0 for the root area) whose entries' chains
  // were walked this mount and end on no free cluster.
  bool IsKnownSound(uint32_t directory) const { return soundDirectories_.count(directory) != 0; }
  void NoteSound(uint32_t directory) { soundDirectories_.insert(directory); }

 protected:
  void SyncCache() override;

 private:
  void Mount(const uint8_t* boot);
  void CheckFirstWrite(BlockRef& block);
  void MirrorDirtyFats(uint32_t writeClass);
  void ApplyPendingFrees();
  void StoreFsInfoCount();
  // The root directory's sectors: the fixed area, or the root chain's.
  std::vector<std::pair<uint64_t, uint32_t>> RootExtents();

  Kind kind_ = Kind::Fat16;
  uint32_t spc_ = 0;
  uint32_t reserved_ = 0;
  uint32_t fats_ = 0;
  uint32_t spf_ = 0;
  uint32_t rootSectors_ = 0;
  uint32_t dataStart_ = 0;
  uint32_t clusters_ = 0;
  uint32_t fatStart_ = 0;
  uint32_t rootCluster_ = 0;
  uint32_t fsInfo_ = 0;
  bool mirroring_ = false;
  std::vector<uint8_t> bootSector_;
  std::vector<uint8_t> filter_;
  uint32_t filterBits_ = 0;

  ClusterRun freeRun_{2, 2, 2};
  uint32_t freeCount_ = 0;
  bool freeCountKnown_ = false;
  uint32_t fsInfoCount_ = 0;
  bool checked_ = false;
  bool chainEndsFree_ = false;
  std::set<uint32_t> soundDirectories_;
  uint32_t fatClass_ = kClassNewFat;
  bool stepSync_ = false;
  // FAT blocks changed since the last sync: first sector -> sector count.
  std::map<uint64_t, uint32_t> dirtyFats_;
  // Freed clusters whose zero entries wait until the directories naming
  // them no more have landed.
  std::vector<ClusterRun> pendingFrees_;
  std::unique_ptr<FATHandler> handler_;
  uint64_t syncGeneration_ = 0;
  std::map<uint32_t, uint64_t> fresh_;
};

// Control request "MKFF" to the root: up to two files (by short name) put
// first in the root directory; `second` may be null.
struct PutFirstRequest {
  uint32_t code;
  uint32_t reserved;
  const char16_t* first;
  const char16_t* second;
};

// Sets the probe's FAT row (done when the library loads).
void InstallFATDriver() noexcept;
