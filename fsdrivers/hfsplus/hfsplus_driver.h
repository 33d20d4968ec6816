#pragma once
// The HFS+ and HFSX driver: mount (both volume headers checked, a pending
// journal collected so reads see its copies), the catalog's folders as
// directory objects, their entries, and files read and written through
// their data forks. A change first puts the in-use mark on the disk behind
// a barrier; a flush writes file data, the allocation bits, the tree nodes
// and then both headers, the clean mark only when every special file is
// written. On a journaled volume the first change first takes a pending
// journal home and marks it empty (or lays out the fresh one its info
// block asks for); the changes then go to their places as on a volume
// without one. Locked and inconsistent volumes are read only.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "fsdrivers/framework/driver_objects.h"
#include "fsdrivers/framework/posix_adaptor.h"
#include "fsdrivers/hfsplus/allocation_file.h"
#include "fsdrivers/hfsplus/attributes_file.h"
#include "fsdrivers/hfsplus/btree/extents_overflow_file.h"
#include "fsdrivers/hfsplus/btree/special_file_with_btree.h"
#include "fsdrivers/hfsplus/catalog_file.h"
#include "fsdrivers/hfsplus/fork_content.h"
#include "fsdrivers/hfsplus/hfsplus_journal.h"
#include "fsdrivers/hfsplus/hfsplus_replay_map.h"
#include "fsdrivers/hfsplus/hfsplus_volume_header.h"
#include "fsdrivers/hfsplus/volume_io.h"

namespace hfsplus {

// Longest symbolic-link target the driver reads.
constexpr uint32_t kMaxLinkTargetBytes = 1024;

class HFSPlusDriver : public FileSystemDriverPosix, private VolumeIo, private JournalVolume {
 public:
  class HFSPlusDirectoryObject;
  class HFSPlusIterator;
  class HFSPlusFileObject;

  HFSPlusDriver(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount, uint32_t cacheKey);
  ~HFSPlusDriver() override;

  void GetSpaceInfo(uint64_t* total, uint64_t* free, uint64_t* available) override;
  void GetVolumeLabel(char16_t* buffer, uint32_t size) override;
  DirectoryObject* OpenDirectoryObject(uint64_t id) override;
  const char* GetFileSystemName() override { return "HFS+"; }
  bool SupportsBackup() override { return true; }
  // Open files first, then the metadata and both headers.
  void FlushAll() override;

  bool IsVolumeReadOnly() const { return readOnly_; }
  // Before the first change: loads the allocation bits and puts the in-use
  // mark on the disk behind a barrier. 0x4000C on a read-only volume.
  void BeginChange();
  // The allocation bits, the trees, then both headers, all behind a
  // barrier; nothing when no change began.
  void FlushMetadata();
  AllocationFile& Allocation() { return *allocation_; }
  // A new empty folder in parent: its record, its thread, the parent's
  // valence and the header's counts. An existing folder of that name is
  // 0x4000A, any other entry 0x40013.
  void AddFolder(uint32_t parentId, const std::u16string& leaf);
  // An empty folder's record and thread; one with entries is 0x40008.
  void RemoveFolder(uint32_t parentId, const std::u16string& leaf);
  // A file's records; its blocks are freed on the disk only after the
  // nodes that named them.
  void RemoveFileEntry(uint32_t parentId, const std::u16string& leaf);
  // An entry to another name or folder; a folder into itself or below
  // itself is 0x40009, an existing other entry 0x40013.
  void MoveEntry(uint32_t parentId, const std::u16string& oldLeaf, uint32_t targetId, const std::u16string& newLeaf);
  // The file `leaf` takes the name `replaced` in parent, the old file's
  // record taking the new forks in one node write; 0x4000E where either
  // file has records beyond its catalog record (overflow extents,
  // attributes) or is a link.
  void ReplaceFileEntry(uint32_t parentId, const std::u16string& leaf, const std::u16string& replaced);
  // A new empty file in parent: its record, its thread, the parent's
  // valence and the header's file count. An existing name is 0x40013.
  Record AddFile(uint32_t parentId, const std::u16string& leaf);
  // The file's data fork to size bytes: growth in clump-sized granules
  // (0x40004 when the volume has no room, nothing changed), extents past
  // eight in the overflow file, the bytes from the old end to zeroFrom
  // zeroed. Blocks cut off are freed on the disk after the records.
  void ResizeDataFork(Record& record, uint64_t size, uint64_t zeroUpTo) {
    ResizeFork(record, kDataForkType, size, zeroUpTo);
  }
  // The same for either fork (kDataForkType or kResourceForkType); the
  // record is read afresh by its id, so a stale copy loses no change.
  void ResizeFork(Record& record, uint8_t forkType, uint64_t size, uint64_t zeroUpTo);
  // Bytes into a fork's blocks, as file data.
  void WriteFileData(const void* buffer, uint64_t offset, uint32_t length);

  bool IsHfsx() const { return header_->IsHfsx(); }
  CatalogFile& Catalog() { return *catalog_; }
  ExtentsOverflowFile& Overflow() { return *extents_; }
  // Null when the volume has no attributes file.
  AttributesFile* Attributes() { return attributes_.get(); }
  uint32_t BlockSize() const { return header_->BlockSize(); }
  uint32_t TotalBlocks() const { return header_->TotalBlocks(); }
  bool HasPendingJournal() const { return !replay_.Empty(); }
  // The private folder of hard-link targets; 0 when the volume has none.
  uint32_t PrivateFolderId();
  bool IsPrivateFolder(uint32_t folderId) { return folderId != 0 && folderId == PrivateFolderId(); }
  // A symbolic link holding target as UTF-8 in its data fork. An existing
  // name is left as it is and reported as done; an empty target is
  // 0x4000E, one the driver could not read back 0x4000A.
  void AddSymlink(uint32_t parentId, const std::u16string& leaf, const std::u16string& target);
  // A second name for a file or symbolic link. A plain file first moves
  // into the private folder (made when missing) as "iNode<id>", keeping
  // its id, and link records take both names.
  void AddHardLink(uint32_t parentId, const std::u16string& leaf, uint32_t sourceParentId,
                   const std::u16string& sourceLeaf);
  // Changes the entry's record (a hard link's shared file's, whose fields
  // it shows), attribute date now.
  void ChangeEntryRecord(uint32_t parentId, const std::u16string& leaf, const std::function<void(Record&)>& change);
  void ChangeRecordById(uint32_t id, const std::function<void(Record&)>& change);
  // Open file objects by the id whose forks they reach; an open file is
  // not deleted under them.
  void NoteOpenFile(uint32_t id, bool opened);
  // The dates a file object's writes and size changes leave (access; the
  // content's with `written`), put into the file's record once, at the
  // object's flush or the volume's, not at every call. Times set
  // explicitly afterwards drop them.
  void NoteFileTouch(uint32_t id, bool written);
  void DropFileTouch(uint32_t id) { fileTouches_.erase(id); }
  // All of them (id 0) or one file's; a file gone since is passed over.
  void ApplyFileTouches(uint32_t id = 0);
  bool IsFileOpen(uint32_t id) const { return openFiles_.count(id) != 0; }
  // Moves on with every record put in place, so file objects know when
  // their copy may be stale.
  uint64_t RecordEpoch() const { return recordEpoch_; }
  // A file record's fork of that type.
  ForkContent Fork(const Record& record, uint8_t forkType);
  // Volume bytes, the journal's newer copies in place; a range outside the
  // volume is corrupted.
  void ReadBytes(void* buffer, uint64_t offset, uint32_t length);
  // The data fork of a file record (a hard link's inode's).
  ForkContent DataFork(const Record& record);
  // A folder found as `child` of `parent`: a second parent, or a parent
  // below the child, is a cycle.
  void NoteParent(uint32_t child, uint32_t parent);

 private:
  // VolumeIo, for the special files.
  uint8_t* VolumeHeader() override { return header_->MutableRaw(); }
  void MarkVolumeHeaderDirty() override { headerDirty_ = true; }
  void ReadVolume(void* buffer, uint64_t offset, uint32_t length) override;
  void WriteVolume(const void*, uint64_t, uint32_t) override;
  void Barrier() override { RunSync(); }
  bool IsReadOnly() const override { return readOnly_; }
  uint8_t& CleanFlags() override { return cleanFlags_; }
  ForkAllocator* Allocator() override { return changing_ ? allocation_.get() : nullptr; }
  void BeforeTreeWriteBack() override;
  void WriteVolumeHeaderNow() override;
  // JournalVolume: the raw sectors.
  uint32_t SectorSize() const override { return FileSystemDriver::SectorSize(); }
  void ReadSectors(uint64_t first, uint32_t count, uint8_t* out) override;
  void WriteSectors(uint64_t first, uint32_t count, const uint8_t* data) override;

  // Raw bytes of the volume, through the block cache.
  void ReadRaw(void* buffer, uint64_t offset, uint32_t length);
  // Journaled volumes: a pending journal applied, a fresh one made when
  // asked, the journal's blocks found allocated; before the in-use mark.
  void PrepareJournal();
  std::unique_ptr<HFSPlusVolumeHeader> ReadHeader(bool alternate);
  // Bytes into cached sectors marked dirty in the write class.
  void WriteBytes(const void* buffer, uint64_t offset, uint32_t length, uint32_t writeClass);
  void WriteHeader(const HFSPlusVolumeHeader& header, uint32_t writeClass);
  // The special files whose fork data the volume header holds.
  std::vector<SpecialFile*> ForkFiles();
  // The primary header went out with every fork as it stands.
  void NoteForksPublished();
  // A folder's valence (and subfolder count) by delta, its content date now.
  void AdjustFolder(uint32_t folderId, int32_t delta, uint32_t now, bool folders);
  // A new empty folder or file: its record, its thread, the parent's
  // valence and the header's count.
  Record AddEntry(uint32_t parentId, const std::u16string& leaf, bool folder);
  // The same under a name already checked, the record shaped by the
  // caller after the defaults; nothing checked but the parent.
  Record NewEntry(uint32_t parentId, const HFSPlusString& name, bool folder, const std::function<void(Record&)>& shape);
  // An entry of that name in the folder (its other spellings on HFS+),
  // its record into found when given.
  bool NameTaken(uint32_t parentId, const HFSPlusString& name, Record* found = nullptr);
  // Held by an entry change on its folder from before it looks in: the
  // folder must be one (else 0x40007), and its access date becomes the
  // time of the call with the change's first write. A refused change
  // writes nothing; looking alone never comes here.
  class FolderTouch {
   public:
    FolderTouch(HFSPlusDriver& driver, uint32_t folderId);
    ~FolderTouch();
    FolderTouch(const FolderTouch&) = delete;
    FolderTouch& operator=(const FolderTouch&) = delete;

   private:
    HFSPlusDriver& driver_;
    struct Touch {
      uint32_t folderId = 0;
      uint32_t when = 0;
    } outer_;
    friend class HFSPlusDriver;
  };
  // BeginChange, then the held folder touch.
  void BeginEntryChange();
  // An entry's record and its thread under parent, the parent's valence
  // and the header's count raised.
  void InsertEntry(uint32_t parentId, const HFSPlusString& name, const Record& entry);
  // The reverse: record and thread gone, valence and count lowered.
  void RemoveEntryRecords(uint32_t parentId, const HFSPlusString& name, uint32_t id, bool folder);
  // The private folder, made in the root when the volume has none.
  uint32_t RequirePrivateFolder();
  // Both forks' extents of a file record, checked against the volume.
  void CollectForkBlocks(const Record& record, ExtentsDescriptorArray& blocks);
  // Blocks a removal gives back must all be taken: a damaged volume is
  // refused before anything changes.
  void RequireAllocated(const ExtentsDescriptorArray& blocks);
  // Everything a file's removal gives back: its attribute records and
  // their fork blocks, checked before anything changes.
  void CollectAttributes(uint32_t id, std::vector<std::vector<uint8_t>>& keys, ExtentsDescriptorArray& blocks);
  // Puts a changed record in place of the one with its id.
  void ReplaceRecord(const Record& record);
  // The catalog record of that key replaced, in place when it can be.
  void PutRecord(const std::vector<uint8_t>& key, const Record& record);
  // The first bytes of a fork from its old blocks to its new ones.
  void CopyForkBlocks(const ExtentsDescriptorArray& from, const ExtentsDescriptorArray& to, uint64_t bytes);
  // Zeroes volume bytes as file data.
  void ZeroFileData(uint64_t offset, uint64_t length);

  HFSPlusReplayItemsMap replay_;
  std::unique_ptr<HFSPlusJournal> journal_;
  std::unique_ptr<HFSPlusVolumeHeader> header_;
  std::unique_ptr<HFSPlusVolumeHeader> alternate_;
  std::unique_ptr<AllocationFile> allocation_;
  std::unique_ptr<ExtentsOverflowFile> extents_;
  std::unique_ptr<SpecialFileWithBTree> catalogFile_;
  std::unique_ptr<CatalogFile> catalog_;
  std::unique_ptr<SpecialFileWithBTree> attributesFile_;
  std::unique_ptr<AttributesFile> attributes_;
  uint8_t cleanFlags_ = 0xFF;
  bool readOnly_ = true;
  // The in-use mark is on the disk and changes may follow.
  bool changing_ = false;
  bool headerDirty_ = false;
  uint32_t writeClass_ = 0;
  bool privateLooked_ = false;
  uint32_t privateFolder_ = 0;
  std::map<uint32_t, uint32_t> parents_;
  std::vector<uint8_t> scratch_;
  std::map<uint32_t, uint32_t> openFiles_;
  struct FileTouch {
    uint32_t access = 0;
    uint32_t content = 0;  // 0: not written
  };
  std::map<uint32_t, FileTouch> fileTouches_;
  uint64_t recordEpoch_ = 0;
  // Tree nodes read on a read-only mount, kept up to a fixed budget: such
  // a mount never changes them, and the trees' own caches are small.
  struct KeptRead {
    uint64_t offset;
    std::vector<uint8_t> bytes;
  };
  bool keepReads_ = false;
  std::list<KeptRead> kept_;
  std::unordered_map<uint64_t, std::list<KeptRead>::iterator> keptAt_;
  uint64_t keptBytes_ = 0;
  // The folder touch held by the change under way.
  FolderTouch::Touch touch_;
};

class HFSPlusDriver::HFSPlusDirectoryObject : public FileSystemDriver::DirectoryObject {
 public:
  // id 0 is the root; a CNID that is no folder is 0x40011.
  HFSPlusDirectoryObject(HFSPlusDriver* driver, uint64_t id);

  uint32_t FolderId() const { return folderId_; }
  IteratorObject* CreateIterator() override;
  IteratorObject* GetEntryIterator(const std::u16string& leaf) override;
  IteratorObject* GetEntryIteratorById(const file_identifier* id) override;
  uint64_t LookupDirectory(const std::u16string& leaf) override;
  FileObject* OpenFile(const std::u16string& leaf) override;
  FileObject* OpenFileAt(IteratorObject* entry) override;
  FileObject* OpenFileById(const file_identifier* id) override;
  FileObject* CreateFile(const std::u16string& leaf) override;
  void DeleteFile(const std::u16string& leaf) override;
  void RemoveDirectory(const std::u16string& leaf) override;
  void CreateDirectory(const std::u16string& leaf) override;
  void Rename(const std::u16string& oldLeaf, DirectoryObject* target, const std::u16string& newLeaf) override;
  void CreateHardLink(const std::u16string& newLeaf, DirectoryObject* existingDirectory,
                      const std::u16string& existingLeaf) override;
  void ReplaceFile(const std::u16string& leaf, const std::u16string& replaced) override;
  void CreateSymlink(const std::u16string& leaf, const std::u16string& target) override;
  void SetFileAttributes(const std::u16string& leaf, uint32_t attributes) override;
  void SetPermissions(const std::u16string& leaf, uint32_t mode) override;
  void SetOwner(const std::u16string& leaf, uint32_t uid, uint32_t gid) override;
  void SetTimes(const std::u16string& leaf, uint64_t modification, uint64_t creation, uint64_t access) override;
  void SetSecurity(const std::u16string& leaf, const void* record, uint32_t size) override;
  // The entry's resource fork as a file, read and written like the data.
  FileObject* OpenResourceFork(const std::u16string& leaf);
  // "rsrc" is the resource fork; HFS+ keeps no other.
  FileObject* OpenFork(const std::u16string& leaf, const std::u16string& fork) override;
  // entry null: this folder.
  BackupObject* CreateBackupObject(IteratorObject* entry, uint32_t flags) override;

 private:
  HFSPlusDriver* Hfs() const { return static_cast<HFSPlusDriver*>(Driver()); }
  // The entry by its shown name; hidden names and "." ".." are absent.
  Record Lookup(const std::u16string& leaf, HFSPlusString& name);

  uint32_t folderId_;
};

// Stands on one entry of a folder; Next walks on in key order, hidden
// entries left out.
class HFSPlusDriver::HFSPlusIterator : public FileSystemDriver::IteratorObject {
 public:
  HFSPlusIterator(HFSPlusDriver* driver, uint32_t folderId);
  // Stands on this entry.
  HFSPlusIterator(HFSPlusDriver* driver, uint32_t folderId, const HFSPlusString& name, Record record);

  bool Next() override;
  file_identifier* GetIdentifier() override;
  const char16_t* GetName() override { return shown_.c_str(); }
  uint64_t GetSize() override;
  uint64_t GetAllocatedSize() override;
  uint32_t GetKind() override;
  uint64_t GetModificationTime() override { return Time(rec::kContentModDate); }
  uint64_t GetChangeTime() override { return Time(rec::kAttributeModDate); }
  uint64_t GetCreationTime() override { return Time(rec::kCreateDate); }
  uint64_t GetAccessTime() override { return Time(rec::kAccessDate); }
  bool IsHidden() override { return false; }
  uint64_t GetFileId() override { return RecordId(record_); }
  uint64_t GetVolumeOffset() override;
  uint32_t GetMode() override;
  uint32_t GetLinkCount() override;
  uint32_t GetUid() override;
  uint32_t GetGid() override;
  const char16_t* GetLinkTarget() override;
  // A stored name holding a NUL cannot be given whole.
  bool IsNameWhole() override { return shown_.find(u'\0') == std::u16string::npos; }

  const Record& CurrentRecord() const { return record_; }
  // The record whose fork holds the data: a hard link's inode.
  Record DataRecord();

 private:
  void Take(const HFSPlusString& name, Record record);
  uint64_t Time(uint32_t offset);
  // The record whose times, mode and owner show: a hard link's shared file.
  const Record& Shown();

  HFSPlusDriver* driver_;
  uint32_t folderId_;
  bool started_ = false;
  std::vector<uint8_t> key_;
  WalkMark mark_;
  HFSPlusString name_;
  std::u16string shown_;
  Record record_;
  Record shared_;
  bool targetRead_ = false;
  std::u16string target_;
};

class HFSPlusDriver::HFSPlusFileObject : public FileSystemDriver::FileObject {
 public:
  HFSPlusFileObject(HFSPlusDriver* driver, const Record& dataRecord, uint8_t forkType = kDataForkType);
  ~HFSPlusFileObject() override;

  uint64_t GetSize() override {
    Refresh();
    return fork_.LogicalSize();
  }
  void GetExtent(uint64_t offset, uint64_t* firstSector, uint64_t* sectorCount) override;
  void ReadAt(void* buffer, uint64_t offset, uint32_t size, uint32_t* done) override;
  void WriteAt(const void* buffer, uint64_t offset, uint32_t size, uint32_t* done) override;
  void SetSize(uint64_t size) override;
  void SetTimes(uint64_t modification, uint64_t creation, uint64_t access) override;
  // The dates its writes and size changes left go into the record.
  void Flush() override;
  BackupObject* CreateBackupObject(uint32_t flags) override;

 private:
  // The record and fork again when any record changed since.
  void Refresh();
  // 0x40017 for a record carrying the locked flag.
  void RefuseIfLocked();

  HFSPlusDriver* driver_;
  Record record_;
  uint8_t forkType_;
  ForkContent fork_;
  uint64_t epoch_;
};


// Installs the driver as the probe's HFS+ row.
void InstallHFSPlusDriver() noexcept;

}  // namespace hfsplus
