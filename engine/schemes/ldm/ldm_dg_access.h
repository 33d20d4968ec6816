#pragma once
// One dynamic disk group in memory: its disks, the records of its database
// as a tree, its identity, the counters new records draw their RID and
// commit id from, and the bracket (begin, commit, rollback) around every
// change of the records.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/guid.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/model/location.h"
#include "engine/platform/disk_range.h"
#include "engine/schemes/ldm/ldm_disk.h"
#include "engine/schemes/ldm/ldm_group_identity.h"
#include "engine/schemes/ldm/ldm_record.h"
#include "engine/schemes/ldm/ldm_volume_types.h"

namespace Fdisk {

class LdmDriverSide;
class AlignerFactory;
class VolumeSubdisksMerger;
namespace PS {
class DirectorImpl;
}

// Group number of a record -> its blocks, in area order.
using LdmGatheredRecords = std::map<uint32_t, std::vector<VblkBlock>>;

class LdmDgAccess : public IdObject, public EnableWiseFromThis<LdmDgAccess> {
 public:
  static constexpr uint64_t kNewGroupCounter = 0x404;

  // A group of the scan: host id and driver from its first disk.
  explicit LdmDgAccess(const LdmDisk& firstDisk);
  // An empty new group; 0x100C01 when the driver has gone.
  LdmDgAccess(const char* name, const WeakObject<LdmDriverSide>& driver);
  // A copy for another driver: identity, counters and records (relinked from
  // their RIDs), no disks.
  LdmDgAccess(const LdmDgAccess& source, const WeakObject<LdmDriverSide>& driver);
  LdmDgAccess(const LdmDgAccess&) = delete;
  LdmDgAccess& operator=(const LdmDgAccess&) = delete;
  ~LdmDgAccess() override;

  void Clear();

  // Disks.
  // 0x10047F for a disk already on the list.
  void AddDisk(const WiseObject<LdmDisk>& disk);
  // Makes `disks` the group's disk list, in that order; each must be a disk
  // of this group or of none. Record ids stay as they are.
  void SetDiskOrder(const std::vector<WiseObject<LdmDisk>>& disks);
  void DetachDiskFromGroup(const WiseObject<LdmDisk>& disk);
  bool ContainsDisk(const WiseObject<LdmDisk>& disk) const;
  bool HasDisks() const { return static_cast<bool>(disks_); }
  WiseObject<LdmDisk> GetDisks() const { return disks_; }
  WiseObject<LdmDisk> GetPrimaryDisk() const { return primary_; }
  void SetPrimaryDisk(const WiseObject<LdmDisk>& disk) { primary_ = disk; }
  WiseObject<LdmDriverSide> GetDriver() const { return driver_.Lock(); }
  const WeakObject<LdmDriverSide>& GetDriverLink() const { return driver_; }
  bool IsPrimaryDiskOffline() const;
  bool HasOfflineDisk() const;
  bool HasGptDisk() const;

  // Identity.
  std::string GetGroupName() const { return groupName; }
  Common::Guid GetGroupGuid() const;
  bool ParseGroupGuid(Common::Guid& out) const;

  // Records.
  WiseObject<LdmRecord> GetRecords() const { return records_; }
  void AddRecord(const WiseObject<LdmRecord>& record);
  void RemoveRecord(const WiseObject<LdmRecord>& record);
  void UnlinkRecord(const WiseObject<LdmRecord>& record);
  WiseObject<LdmRecord> FindRecordById(uint64_t rid) const;
  WiseObject<LdmRecord> FindRecordByName(const std::string& name) const;
  WiseObject<LdmRecord> FindVolumeByNumber(uint32_t number) const;
  WiseObject<LdmRecord> FindVolumeByGuid(const uint8_t guid[16]) const;
  WiseObject<LdmDisk> FindDiskById(uint64_t rid) const;
  WiseObject<LdmDisk> FindDiskByRecord(const WiseObject<LdmRecord>& diskRecord) const;
  WiseObject<LdmDisk> FindDiskOfVolume(const WiseObject<LdmRecord>& volume) const;
  uint64_t GetMaxRecordId() const;

  // Volumes.
  LdmVolType GetVolumeType(const WiseObject<LdmRecord>& volume) const;
  uint64_t GetVolumeSize(const WiseObject<LdmRecord>& volume) const;
  uint64_t GetVolumeStripeSize(const WiseObject<LdmRecord>& volume) const;
  // In memory order: the first three fields swapped back from big-endian.
  void GetVolumeGuid(const WiseObject<LdmRecord>& volume, uint8_t out[16]) const;
  // 1 "SYNC", 0 "ACTIVE", 2 anything else.
  uint32_t GetVolumeStateCode(const WiseObject<LdmRecord>& volume) const;

  // Counters and names.
  uint64_t NextRecordId() { return nextRid++; }
  uint64_t NextCommitId() { return commitCounter += 2; }
  uint32_t GetFreeVolumeNumber() const;
  // Style 1: "%s%d"; any other: "%s-%02d".
  std::string MakeUniqueName(const std::string& base, int style) const;
  void NameVolume(const WiseObject<LdmRecord>& volume, LdmVolType type) const;
  void NamePlex(const WiseObject<LdmRecord>& plex) const;
  void NameSubdisk(const WiseObject<LdmRecord>& subDisk) const;
  // New records: the next RID, a free name, fresh commit ids, put on the
  // list and linked into the tree.
  WiseObject<LdmRecord> NewDiskGroupRecord(const char* name, const char* guidText);
  WiseObject<LdmRecord> NewDiskRecord(const char* guidText);
  // `guid` in memory order; all zero draws a new one.
  WiseObject<LdmRecord> NewVolumeRecord(LdmVolType type, uint64_t size, uint32_t partitionType, const uint8_t guid[16]);
  WiseObject<LdmRecord> NewPlexRecord(const WiseObject<LdmRecord>& volume, LdmVolType type, uint64_t stripeSize,
                                      uint32_t columns);
  WiseObject<LdmRecord> NewSubDiskRecord(const WiseObject<LdmRecord>& disk, const WiseObject<LdmRecord>& plex,
                                         uint64_t diskStart, uint64_t size, uint64_t volumeOffset, uint32_t column);
  // The tail of a sub-disk split after `firstSize`; the sub-disk itself when
  // there is nothing to split. 0x10047F unless a sub-disk on a disk and plex.
  WiseObject<LdmRecord> SplitSubDiskRecord(const WiseObject<LdmRecord>& subDisk, uint64_t firstSize);

  // Plex layout: plex number -> plex -> its column indexes.
  using PlexColumns = std::set<uint32_t>;
  struct RecordOrder {
    bool operator()(const WiseObject<LdmRecord>& a, const WiseObject<LdmRecord>& b) const { return a.get() < b.get(); }
  };
  using PlexLayout = std::map<uint32_t, std::map<WiseObject<LdmRecord>, PlexColumns, RecordOrder>>;
  PlexLayout GetPlexLayout(const WiseObject<LdmRecord>& volume) const;
  // 0x10047F for a record that is not a plex.
  PlexColumns GetPlexColumns(const WiseObject<LdmRecord>& plex) const;
  uint32_t GetNumberOfMirrors(const WiseObject<LdmRecord>& volume) const;
  uint32_t GetNumberOfPlexes(const WiseObject<LdmRecord>& volume) const;
  uint32_t GetColumnCount(const WiseObject<LdmRecord>& plex) const;
  bool HasVolumeFlag23(const WiseObject<LdmRecord>& volume) const;
  bool HasVolumeFlags21And23(const WiseObject<LdmRecord>& volume) const;
  bool HasVolumeFlags22And23(const WiseObject<LdmRecord>& volume) const;

  // Change tracking.
  void BeginChange(const WiseObject<LdmRecord>& volume);
  void MarkVolumeChanged(const WiseObject<LdmRecord>& volume);
  void ClearChangeMarks();
  void DropSnapshots();
  void SnapshotRecord(const WiseObject<LdmRecord>& record);
  void RemoveChangedRecords();
  void CommitChanges();
  void RollbackChanges();
  void RefreshFreeSpace();

  // Tree links. The unlink pass clears every link; the link pass builds
  // them from the stored RIDs, putting a plex only under a volume and a
  // sub-disk only under a plex and onto a disk record.
  void UnlinkAll();
  void RelinkAll();

  // Database I/O of the primary disk; 0x109001 without one.
  Common::Error ReadPrimaryVblkArea(std::vector<VblkBlock>& blocks);
  Common::Error WritePrimaryVblkArea(const std::vector<VblkBlock>& blocks);
  // 0x10047F without a primary disk or its VMDB.
  WiseObject<LdmVmdb> GetPrimaryVmdb() const;
  static LdmGatheredRecords GatherRecords(const std::vector<VblkBlock>& blocks);
  Common::Error LoadRecords(const LdmGatheredRecords& gathered);
  Common::Error ReselectPrimaryDisk();

  // Storing: the record tree packed into VBLK blocks, written to the
  // primary disk and copied to every other dynamic disk of the group. Each
  // copy is marked inconsistent while its blocks are rewritten.
  Common::Error StoreDB();
  Common::Error PackAndStoreDB();
  Common::Error ReplicateDB(const WiseObject<LdmDisk>& disk);
  Common::Error UpdateDiskTimestamp(const WiseObject<LdmDisk>& disk, uint64_t timestamp, uint64_t sequence);
  uint64_t GetDatabaseCommitId() const;
  // The blocks of the record list as a store writes them, with the record
  // counts (volumes, plexes, sub-disks, disks); 0x101C06 for a record whose
  // disk is not in the group.
  Common::Error PackRecords(std::vector<VblkBlock>& blocks, uint32_t counts[4]) const;

  static void SetPrivheadChecksum(uint8_t* block512);
  void CopyGroupGuidToPrivhead(uint8_t* block512) const;

  // Identity and counters, filled by the scan and the constructors.
  uint64_t groupRecordRid = 0;
  char hostId[LdmDisk::kIdTextSize] = {};
  char groupId[LdmDisk::kIdTextSize] = {};
  char groupName[LdmDisk::kNameTextSize] = {};
  uint32_t groupNumber = 0;
  uint8_t groupFlag = 0;
  uint64_t commitCounter = 0;
  uint64_t nextRid = 0;

 private:
  // What a link pass walks: the first record of each RID in list order.
  void LinkByRid();
  void DropRecordList(WiseObject<LdmRecord>& head);

  WiseObject<LdmDisk> disks_;
  WiseObject<LdmRecord> records_;
  WiseObject<LdmDisk> primary_;
  std::vector<uint8_t> ioBuffer_;
  WeakObject<LdmDriverSide> driver_;
  WiseObject<LdmRecord> snapshots_;
 public:
  // Volume creation. Errors are returned; a null record is success.
  using Requests = std::vector<LdmDiskRequest>;
  static void AssignColumnIndexes(LdmVolType layout, Requests& requests);
  static uint64_t GetEffectiveStripeSize(LdmVolType layout, uint64_t stripeSize);
  static uint64_t GetColumnSize(LdmVolType layout, uint64_t size, uint32_t mirrors, uint64_t stripeSize,
                                uint64_t requestCount);
  // 0x109001 thrown for a value outside 1 to 8.
  static bool IsMirroredType(LdmVolType layout);
  static LdmDiskRequest TakeRequestForDisk(Requests& requests, uint64_t diskRid);
  static LdmDiskRequest TakeFirstRequest(Requests& requests);
  uint64_t GetGroupFreeSpace(uint64_t granularity, const WiseObject<AlignerFactory>& factory) const;
  Common::Error CheckDisksForAllocation(const Requests& requests) const;
  Common::Error CheckCreateVolume(LdmVolType layout, uint32_t mirrors, uint64_t stripeSize,
                                  const Requests& requests) const;
  Common::Error PlanVolumeSpace(LdmVolType& layout, uint64_t& size, uint32_t mirrors, uint64_t granularity,
                                Requests& requests, const WiseObject<AlignerFactory>& factory);
  // `guid` in memory order, all zero for a new one.
  Common::Error CreateVolume(LdmVolType layout, uint64_t size, uint32_t mirrors, uint64_t stripeSize,
                             Requests requests, uint32_t partitionType, const WiseObject<AlignerFactory>& factory,
                             const uint8_t guid[16], InternalID* objectId = nullptr);
  std::map<uint32_t, WiseObject<LdmRecord>> CreatePlexes(const WiseObject<LdmRecord>& volume, LdmVolType layout,
                                                         uint64_t stripeSize, const Requests& requests);
  Common::Error AddSubdisksForPlex(const WiseObject<LdmRecord>& plex, uint32_t plexIndex, uint64_t sizeOverride,
                                   Requests& requests, uint64_t granularity, const WiseObject<AlignerFactory>& factory);
  Common::Error AddSubdisksForRequest(const WiseObject<LdmRecord>& plex, const LdmDiskRequest& request,
                                      uint64_t granularity, const WiseObject<AlignerFactory>& factory);
  std::vector<LdmExtent> AllocateOnDisk(const LdmDiskRequest& request, uint64_t size, uint64_t granularity,
                                        const WiseObject<AlignerFactory>& factory) const;
  uint64_t GetAllocatableSize(const LdmDiskRequest& request, uint64_t wanted, uint64_t free, uint64_t granularity,
                              const WiseObject<AlignerFactory>& factory) const;
  // Index of the request whose disk has the least aligned free space (the
  // first on a tie); 0 for an empty list.
  size_t FindSmallestFreeDisk(const Requests& requests, uint64_t granularity,
                              const WiseObject<AlignerFactory>& factory) const;
  WiseObject<LdmRecord> GetLastSubdisk(const WiseObject<LdmRecord>& plex) const;
  WiseObject<LdmRecord> GetLastSubdiskOfColumn(const WiseObject<LdmRecord>& plex, uint32_t column) const;
  int32_t GetColumnOfDisk(const WiseObject<LdmRecord>& plex, uint64_t diskRid) const;
  uint64_t GetPlexEnd(const WiseObject<LdmRecord>& plex, uint32_t column) const;
  Common::Error CreateVolumeStrictlyByPartition(const WiseObject<LdmDisk>& disk, uint64_t firstSector, uint64_t size,
                                                uint32_t partitionType, const uint8_t guid[16], InternalID* objectId,
                                                uint32_t flags);
  uint64_t GetVolumeCapacity(const WiseObject<LdmRecord>& volume) const;
  // The plex and sub-disk counts in the records of a volume and its plexes
  // again from the tree.
  static void RecountVolume(const WiseObject<LdmRecord>& volume);
  // [first, end) widened by the free extent that holds `end`.
  LdmWordRange ExtendToFreeExtent(const WiseObject<LdmDisk>& disk, uint64_t first, uint64_t end, uint32_t word) const;

  // Volume deletion and retain. The references given are cleared.
  void DeleteVolume(WiseObject<LdmRecord>& volume);
  Common::Error DeleteVolumeRecords(WiseObject<LdmRecord> volume);
  Common::Error DeletePlex(WiseObject<LdmRecord>& plex);
  Common::Error DeleteColumnSubdisks(const WiseObject<LdmRecord>& plex, uint32_t column);
  bool PlexUsesDisk(const WiseObject<LdmRecord>& plex, uint64_t diskRid) const;
  bool VolumeUsesDisk(const WiseObject<LdmRecord>& volume, uint64_t diskRid) const;
  Common::Error RemoveDiskFromVolume(const WiseObject<LdmRecord>& volume, uint64_t diskRid);
  Common::Error RemoveMirrorPlexesOnDisk(const WiseObject<LdmRecord>& volume, uint64_t diskRid);
  Common::Error RemoveRaid5ColumnOnDisk(const WiseObject<LdmRecord>& volume, uint64_t diskRid);
  Common::Error RemoveDiskFromVolumes(const WiseObject<LdmDisk>& disk);
  Common::Error CheckRetain(const WiseObject<LdmRecord>& record) const;
  std::set<Platform::DiskRange> GetVolumeDiskRanges(const WiseObject<LdmRecord>& volume) const;

  // Volume state, shrink and layout.
  LdmVolumeState GetVolumeState(const WiseObject<LdmRecord>& volume) const;
  bool IsColumnMissing(const WiseObject<LdmRecord>& volume, uint32_t column) const;
  bool IsColumnStale(const WiseObject<LdmRecord>& volume, uint32_t column) const;
  bool IsColumnHealthy(const WiseObject<LdmRecord>& volume, uint32_t column) const;
  // 0x10047F thrown unless a RAID-5 volume.
  std::set<uint32_t> GetFailedColumns(const WiseObject<LdmRecord>& volume) const;
  Common::Error CheckVolumeModifiable(const WiseObject<LdmRecord>& volume) const;
  Common::Error CheckShrinkVolume(const WiseObject<LdmRecord>& volume, uint64_t& newSize) const;
  Common::Error ShrinkVolume(const WiseObject<LdmRecord>& volume, uint64_t newSize,
                             const WiseObject<AlignerFactory>& factory);
  // 0x10047F thrown unless a sub-disk on a disk record.
  LdmExtent GetSubdiskExtent(const WiseObject<LdmRecord>& subDisk) const;
  // Appends one entry per sub-disk and sorts the list by disk GUID, then start.
  Common::Error GetVolumeLayout(const WiseObject<LdmRecord>& volume, std::vector<LdmLayoutEntry>& list) const;
  static bool LayoutEntryLess(const LdmLayoutEntry& a, const LdmLayoutEntry& b);
  WiseObject<LdmRecord> FindPlexByNumber(const WiseObject<LdmRecord>& volume, uint32_t number) const;
  // 0x10047F thrown when a column finds no request.
  Requests BuildGrowRequests(LdmVolType layout, const PlexLayout& plexLayout, const Requests& requests) const;

  // Sets or clears the active flag of a retained volume's own MBR entry;
  // 0x1090BB thrown for a volume without one.
  Common::Error SetRetainedVolumeActive(PS::DirectorImpl& director, const WiseObject<LdmRecord>& volume, bool active,
                                        bool store);

  // Volume growth. Planning rewrites the wanted size and the requests'
  // sizes; 0x10047F thrown for requests that do not fit the volume.
  LdmVolType GetGrowVolumeType(const WiseObject<LdmRecord>& volume, const Requests& requests) const;
  Common::Error CheckGrowVolume(const WiseObject<LdmRecord>& volume, uint64_t& size, uint64_t granularity,
                                Requests& requests, const WiseObject<AlignerFactory>& factory);
  Common::Error CheckGrowInPlace(const WiseObject<LdmRecord>& volume, uint64_t& size, uint64_t granularity,
                                 Requests& requests, const WiseObject<AlignerFactory>& factory);
  // `merger` may be empty.
  Common::Error GrowVolume(const WiseObject<LdmRecord>& volume, uint64_t size, Requests requests,
                           const WiseObject<VolumeSubdisksMerger>& merger, const WiseObject<AlignerFactory>& factory);
  Common::Error ExtendPlexInPlace(const WiseObject<LdmRecord>& plex, uint32_t plexNumber, const Requests& requests,
                                  const WiseObject<AlignerFactory>& factory);

  // Mirrors and plex health.
  bool IsPlexFailed(const WiseObject<LdmRecord>& plex) const;
  bool IsPlexStale(const WiseObject<LdmRecord>& plex) const;
  bool IsPlexHealthy(const WiseObject<LdmRecord>& plex) const;
  std::set<WiseObject<LdmRecord>, RecordOrder> GetHealthyPlexes(const WiseObject<LdmRecord>& volume) const;
  bool IsBootOrSystemVolume(const WiseObject<LdmRecord>& volume) const;
  bool VolumeHasGptDisk(const WiseObject<LdmRecord>& volume) const;
  bool RequestsHaveGptDisk(const Requests& requests) const;
  // 0x10047F thrown unless a plex of the system volume with a sub-disk.
  LdmExtent FindSystemMirrorSpace(const WiseObject<LdmRecord>& plex, const WiseObject<LdmDisk>& disk) const;
  Common::Error CheckAddMirror(const WiseObject<LdmRecord>& volume, LdmVolType layout, const Requests& requests,
                               bool sameStart, uint64_t stripeSize, const WiseObject<AlignerFactory>& factory);
  Common::Error AddMirror(const WiseObject<LdmRecord>& volume, Requests requests, LdmVolType layout, uint64_t stripeSize,
                          bool sameStart, const WiseObject<AlignerFactory>& factory);
  Common::Error CheckRemoveMirror(const WiseObject<LdmRecord>& volume, const WiseObject<LdmRecord>& plex) const;
  // The plex reference is cleared once the plex is gone.
  Common::Error RemoveMirror(const WiseObject<LdmRecord>& volume, WiseObject<LdmRecord>& plex);
  Common::Error CheckBreakMirror(const WiseObject<LdmRecord>& volume, const WiseObject<LdmRecord>& plex) const;
  Common::Error BreakMirror(const WiseObject<LdmRecord>& volume, const WiseObject<LdmRecord>& plex,
                            InternalID* newVolumeId = nullptr);

  // RAID-5 columns and reactivation.
  uint64_t GetColumnLength(const WiseObject<LdmRecord>& plex) const;
  WiseObject<LdmRecord> FindColumnSubdisk(const WiseObject<LdmRecord>& volume, uint32_t column) const;
  Common::Error CheckReplaceRAID5Column(const WiseObject<LdmRecord>& volume, uint32_t column,
                                        const WiseObject<LdmDisk>& disk, const WiseObject<AlignerFactory>& factory);
  Common::Error ReplaceRAID5Column(const WiseObject<LdmRecord>& volume, uint32_t column, const WiseObject<LdmDisk>& disk,
                                   const WiseObject<AlignerFactory>& factory);
  WiseObject<LdmRecord> FindHealthyPlex(const WiseObject<LdmRecord>& volume) const;
  bool IsVolumeActive(const WiseObject<LdmRecord>& volume) const;
  void MarkVolumeActive(const WiseObject<LdmRecord>& volume);
  Common::Error ReactivateVolume(const WiseObject<LdmRecord>& volume);

  // Sub-disk relocation. The caller brackets the change; a failed copy
  // returns its error with no record changed.
  WiseObject<LdmRecord> FindSubdiskAt(const WiseObject<LdmRecord>& volume, const WiseObject<LdmDisk>& disk,
                                      const LdmExtent& range) const;
  Common::Error MoveSubdiskRange(const WiseObject<LdmRecord>& subDisk, const LdmExtent& range,
                                 const WiseObject<LdmDisk>& targetDisk, const LdmExtent& window, bool copyData,
                                 ProgressObserver* progress, const WiseObject<AlignerFactory>& factory);

  // Group identity.
  void SetGroupGuid(const Common::Guid& guid);
  LdmGroupIdentity GetGroupIdentity() const;
  static bool ContainsAllDisks(const LdmGroupIdentity& a, const LdmGroupIdentity& b);
  static bool IsSameGroup(const LdmGroupIdentity& a, const LdmGroupIdentity& b);

  // Import of foreign disks into this group.
  Common::Error ImportForeignDisks(const WiseObject<LdmDgAccess>& source, const std::vector<WiseObject<LdmDisk>>& disks,
                                   bool writeHeaders);
  Common::Error PartialImportForeignDisk(const WiseObject<LdmDisk>& disk);
  Common::Error ImportForeignDatabase(const LdmDgAccess& source);
  Common::Error CheckVolumeImportable(const LdmDgAccess& source, const WiseObject<LdmRecord>& volume) const;
  Common::Error ImportForeignVolume(const LdmDgAccess& source, const WiseObject<LdmRecord>& volume);
  Common::Error ImportDiskRecord(const WiseObject<LdmRecord>& sourceDisk);
  Common::Error FinalImportForeignDisk(const WiseObject<LdmDisk>& disk, bool writeHeaders);
  WiseObject<LdmRecord> FindDiskRecordByGuidText(const char* text) const;
  // The GUID as the record stores it.
  WiseObject<LdmRecord> FindVolumeRecordByGuid(const uint8_t guid[16]) const;
  void NameNewDiskRecord(const WiseObject<LdmRecord>& diskRecord) const;
  WiseObject<LdmRecord> CloneVolumeRecord(const WiseObject<LdmRecord>& source);
  WiseObject<LdmRecord> ClonePlexRecord(const WiseObject<LdmRecord>& volume, LdmVolType layout,
                                        const WiseObject<LdmRecord>& source);
  WiseObject<LdmRecord> CloneSubDiskRecord(const WiseObject<LdmRecord>& disk, const WiseObject<LdmRecord>& plex,
                                           const WiseObject<LdmRecord>& source);
};

}  // namespace Fdisk
