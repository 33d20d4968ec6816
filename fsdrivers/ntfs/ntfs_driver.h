#pragma once
// The NTFS driver: one mounted volume browsed as a drive-letter tree. It
// reads directories through their $I30 index, files through their data
// attribute (plain, sparse, LZNT1 or WOF-compressed), and changes existing
// files in place. A volume Windows may still have to replay (dirty flag,
// unclean or unreadable log) is mounted read-only.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fsdrivers/framework/driver_objects.h"
#include "fsdrivers/framework/windows_adaptor.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_index.h"
#include "fsdrivers/ntfs/upcase.h"
#include "fsdrivers/ntfs/volume.h"

namespace ntfs {

class NTFSDirectory;
class NTFSFile;
class ObjectIdIndex;
class ReparseIndex;
class SecurityStore;

constexpr uint64_t kRootRecord = 5;
constexpr uint64_t kFirstUserRecord = 16;
constexpr uint32_t kAttrVolumeName = 0x60;
constexpr uint32_t kAttrVolumeInformation = 0x70;
constexpr uint32_t kAttrLoggedUtilityStream = 0x100;
constexpr uint16_t kVolumeDirty = 0x0001;

// The boot-sector checks of a mount; the geometry the read layer uses.
// `regionSectors` is the length of the region holding the volume.
VolumeGeometry CheckBootSector(const uint8_t* boot, uint32_t sectorSize, uint64_t regionSectors);

class NTFSDriver : public FileSystemDriverWindows {
 public:
  NTFSDriver(Fdisk::SimpleDisk* disk, uint64_t firstSector, uint64_t sectorCount, uint32_t cacheKey,
             const uint8_t* bootSector, const uint8_t* visibility, uint32_t visibilityBits);
  ~NTFSDriver() override;

  static FileSystemMountHandler* Create(Fdisk::SimpleDisk* disk, uint64_t firstSector, uint64_t sectorCount,
                                        uint32_t cacheKey, const uint8_t* bootSector, const uint8_t* visibility,
                                        uint32_t visibilityBits);

  void GetSpaceInfo(uint64_t* total, uint64_t* free, uint64_t* available) override;
  void GetVolumeLabel(char16_t* buffer, uint32_t size) override;
  int32_t CompareNames(const file_identifier* first, const file_identifier* second) override;
  void NormalizeName(std::u16string& name) override;
  void Control(uint32_t* request) override;
  DirectoryObject* OpenDirectoryObject(uint64_t id) override;
  const char* GetFileSystemName() override { return "NTFS"; }
  bool SupportsBackup() override { return true; }
  bool SupportsRestore() override { return true; }

  ClusterSource& Volume() noexcept { return *volume_; }
  const VolumeGeometry& Geometry() const noexcept { return volume_->Geometry(); }
  Mft& Table() noexcept { return *mft_; }
  const UpcaseTable& Upcase() const noexcept { return upcase_; }
  const AttrDefTable& Definitions() const noexcept { return attributeDefinitions_; }
  uint16_t Version() const noexcept { return version_; }
  uint32_t SectorsPerCluster() const noexcept { return Geometry().clusterSize / SectorSize(); }
  bool HideSystemFiles() const noexcept { return hideSystem_ != 0; }
  // Set when $Volume is dirty or $LogFile unclean or unreadable: every
  // change answers 0x4000C and nothing is written.
  bool ReadOnly() const noexcept { return readOnly_; }
  void CheckWritable() const;
  // Before the first write of a mount: clears the "NTFS" client's sequence
  // numbers in the restart pages and lands them alone; later calls return
  // at once. A page not written back is 0x40003 and the flag stays clear.
  void ResetLogFile();
  bool LogWasReset() const noexcept { return logReset_; }

  // The open record of a file reference; its sequence number must match
  // (0x4000D otherwise) unless `checkSequence` is false.
  std::shared_ptr<FileRecord> OpenFileRecord(uint64_t reference, bool checkSequence = true);
  bool IsRecordHidden(uint64_t record) const noexcept;
  // Whether an open record object of that record number is alive.
  bool RecordHeld(uint64_t record) const noexcept;
  // Whether something other than open files and idle directory objects
  // holds that record's object (its own views of the records would go
  // stale were they reshaped).
  bool RecordPinned(uint64_t record) const noexcept;
  // After a file's records changed shape: its record object reads the
  // attribute list again, its open files their values and its directory
  // objects their index.
  void RecordsReshaped(uint64_t record) noexcept;
  // After entries of that directory record's index were added, removed
  // or rewritten: every directory object of it reads the index again.
  void IndexChanged(uint64_t record) noexcept;

  // The stored descriptor of a security id ($Secure's "$SII" and "$SDS"):
  // 0x40011 for an id not in the index, 0x4000D for an entry that does
  // not lead to a whole descriptor.
  std::vector<uint8_t> GetSecurityDescriptor(uint32_t id);
  // $Secure, opened on first use (volumes of version 3.0 and later;
  // 0x4000D before).
  SecurityStore& GetSecure();
  // $Extend's "$O" and "$R", opened on first use; empty objects on volumes
  // before 3.0 or without the file.
  ObjectIdIndex& ObjectIds();
  ReparseIndex& Reparses();

  NTFSFile* FindOpenFile(uint64_t reference) const;
  void RegisterOpenFile(uint64_t reference, NTFSFile* file);
  void UnregisterOpenFile(uint64_t reference, NTFSFile* file) noexcept;
  void RegisterDirectory(uint64_t record, NTFSDirectory* directory);
  void UnregisterDirectory(uint64_t record, NTFSDirectory* directory) noexcept;

  // Writes that follow land in this class of the block cache.
  void SetWriteClass(uint32_t writeClass) noexcept { writeClass_ = writeClass; }
  uint32_t CurrentWriteClass() const noexcept { return writeClass_; }

  // Changes from here to EndBatch land in one ordered sync (or a few):
  // their barriers and flushes become ordering points of the block cache.
  void BeginBatch() noexcept;
  bool Batching() const noexcept { return batching_; }
  // A change starts; outside a batch what came before lands first.
  void BeginChange();
  // What the change wrote so far lands before what it writes next.
  void Barrier();
  // Inside a batch the open files' changes only; outside, a sync too.
  void FlushAll() override;
  // The batch's changes land, behind one sync; a flush outside one.
  void EndBatch();
  // The volume's writes: sectors into the block cache in the current class.
  void StoreSectors(uint64_t sector, uint64_t count, const uint8_t* in);

  // Index buffers a batch grew ahead: well-formed empty buffers whose bits
  // are set and that nothing names yet. A split takes one without a write
  // of its own; those left over lose their bits at the end of the batch.
  void ReserveIndexBuffers(uint64_t record, const std::u16string& name, uint64_t first, uint64_t count);
  // The lowest buffer reserved for that index, taken out of the reserve.
  bool TakeReservedIndexBuffer(uint64_t record, const std::u16string& name, uint64_t* buffer);
  // In a batch: about `count` more names are coming into directory
  // `record`; its index grows ahead for them at once. A hint only.
  void ExpectEntries(uint64_t record, uint64_t count);
  // An entry of `bytes` went into directory `record`'s names.
  void EntryAdded(uint64_t record, uint64_t bytes) noexcept;
  // Bytes the names still expected in `record` may take (0: none known).
  uint64_t ExpectedEntryBytes(uint64_t record) const noexcept;

  // In a batch a new file's entry waits for its data: record `file`,
  // named in its record under directory record `directory`, enters that
  // index at the file's flush, after the record names its data, or sooner
  // when anything reads or changes that index. A cut between leaves a
  // record no index names, never a name of an empty or short file.
  void HoldName(uint64_t file, uint64_t directory) { heldNames_[file] = directory; }
  bool NameHeld(uint64_t file) const noexcept { return heldNames_.count(file) != 0; }
  // The entry of `file` goes in now, when held; one that fails is given up
  // (the record keeps a name no index shows).
  void InsertHeldName(uint64_t file);
  // Every held entry of directory record `directory`, or of all.
  void InsertHeldNames(uint64_t directory);
  void InsertAllHeldNames();

 private:
  class DriverVolume;

  void Mount(const uint8_t* bootSector);
  bool LogIsClean();
  // A sync; the change's ordering points are met by it.
  void SyncNow();
  void ForgetOrderingPoints() noexcept;
  void ReleaseReservedIndexBuffers() noexcept;
  // Open files flushed, then the held names of files no longer open.
  void FlushOpenFiles() override;

  std::unique_ptr<ClusterSource> volume_;
  std::unique_ptr<Mft> mft_;
  UpcaseTable upcase_;
  AttrDefTable attributeDefinitions_;
  uint16_t version_ = 0;
  uint8_t hideSystem_ = 1;
  bool readOnly_ = false;
  bool logReset_ = false;
  bool resettingLog_ = false;
  uint32_t writeClass_ = kClassData;
  // Cached blocks hold this many sectors: records and index buffers are
  // whole blocks, so no two of them share one.
  uint64_t blockSectors_ = 1;
  bool batching_ = false;
  bool storedOnce_ = false;
  // The highest class the current change wrote and its blocks; at its last
  // barrier, the same then (-1: none).
  int64_t top_ = -1;
  std::set<uint64_t> topBlocks_;
  int64_t barrier_ = -1;
  std::set<uint64_t> barrierBlocks_;
  // Bits cleared or records released since the last sync.
  bool freed_ = false;
  // Buffer numbers grown ahead per index (record, name), not yet taken,
  // with the record's sequence number then: a record used again by
  // another file keeps none of them.
  struct Reserve {
    uint16_t sequence = 0;
    std::set<uint64_t> buffers;
  };
  std::map<std::pair<uint64_t, std::u16string>, Reserve> reservedBuffers_;
  // Names a batch expects per directory record: how many are still to come,
  // and the count and bytes of those added so far (their mean sizes the rest).
  struct Expected {
    uint64_t remaining = 0;
    uint64_t added = 0;
    uint64_t bytes = 0;
  };
  std::map<uint64_t, Expected> expected_;
  // New files' records whose entry is held, with their directory's record.
  std::map<uint64_t, uint64_t> heldNames_;
  uint16_t SequenceOf(uint64_t record);
  const uint8_t* visibility_;
  uint32_t visibilityBits_;
  std::map<uint64_t, std::weak_ptr<FileRecord>> records_;
  std::map<uint64_t, NTFSFile*> openFiles_;
  std::multimap<uint64_t, NTFSDirectory*> directories_;
  std::unique_ptr<SecurityStore> secure_;
  std::unique_ptr<ObjectIdIndex> objectIds_;
  std::unique_ptr<ReparseIndex> reparses_;
};

// Installs the driver as the probe's NTFS row.
void InstallNTFSDriver() noexcept;
FileSystemMountHandler* CreateNTFSHandler(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount,
                                          uint32_t cacheKey, const uint8_t* firstSectorBuffer,
                                          const uint8_t* visibility, uint32_t visibilityBits);

// FILETIME (100 ns since 1601) and driver time (ms since 1970).
inline uint64_t FileTimeToMs(uint64_t ticks) noexcept { return (ticks - 116444736000000000ull) / 10000; }
inline uint64_t MsToFileTime(uint64_t ms) noexcept { return ms * 10000 + 116444736000000000ull; }

}  // namespace ntfs
