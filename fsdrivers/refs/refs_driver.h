#pragma once
// Read-only driver of version-1 ReFS volumes (64 KiB clusters, 16 KiB
// metadata pages): mounting, the table format every structure uses, the
// cursor that walks those tables, and the directories, entries and files
// read through it. Nothing here ever writes.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fsdrivers/framework/windows_adaptor.h"

class ReFSDriver : public FileSystemDriverWindows {
 public:
  static constexpr uint32_t kPageBytes = 16384;
  // Deeper tables, or a child naming a page already being walked, are corrupt.
  static constexpr uint32_t kMaxDepth = 32;

  class Comparison;
  class TableCursor;
  class ReFSDirectory;
  class ReFSIterator;
  class ReFSFile;

  // One row of a node; the bytes stay valid while the cursor level holding
  // the node is pinned.
  struct Row {
    const uint8_t* key = nullptr;
    uint32_t keyLength = 0;
    uint16_t flags = 0;
    const uint8_t* value = nullptr;
    uint32_t valueLength = 0;
  };

  ReFSDriver(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount, uint32_t cacheKey,
             const uint8_t* bootSector);
  ~ReFSDriver() override;

  void GetSpaceInfo(uint64_t* total, uint64_t* free, uint64_t* available) override;
  void GetVolumeLabel(char16_t* buffer, uint32_t size) override;
  int32_t CompareNames(const file_identifier* first, const file_identifier* second) override;
  DirectoryObject* OpenDirectoryObject(uint64_t id) override;
  const char* GetFileSystemName() override { return "ReFS"; }
  uint32_t GetBlockCacheExtraBytes() override { return 12; }

  uint64_t PageCount() const noexcept { return pages_; }
  uint32_t SectorsPerPage() const noexcept { return kPageBytes / SectorSize(); }
  const std::u16string& Label() const noexcept { return label_; }
  uint16_t Upcase(uint16_t c) const noexcept;
  // The object table's page reference of `id`.
  void LookupObject(uint64_t id, uint8_t reference[24]);
  // A cached page with its checksum checked against `crc` (once per cached copy).
  BlockRef LoadCheckedPage(uint64_t number, uint64_t crc);

  // A directory found as `child` of `parent` (table ids): a directory met
  // under a second parent, or below itself, is corrupt, as each directory
  // has one parent and a walk down a cycle would never end.
  void NoteParent(uint64_t child, uint64_t parent);

  // Tests only: page checksums are not compared, so that damaged structure
  // behind them can be reached.
  static void SetChecksumsIgnoredForTesting(bool ignored) noexcept;

 private:
  void ReadBootSector(const uint8_t* given, uint64_t sectorCount);
  BlockRef ReadSuperblock();
  BlockRef ReadCheckpoint(const BlockRef& superblock);
  void ReadVolumeInformation();

  uint64_t pages_ = 0;
  TableCursor* objectTable_ = nullptr;
  std::u16string label_;
  BlockRef upcase_;
  std::map<uint64_t, uint64_t> parents_;
};

// The sign of (searched value − row key).
class ReFSDriver::Comparison {
 public:
  virtual ~Comparison() = default;
  virtual int Compare(const uint8_t* key, uint32_t length) const = 0;
};

class ReFSDriver::TableCursor {
 public:
  // Rooted at the page `reference` names, whose pages carry `objectId`.
  static TableCursor* Open(ReFSDriver* driver, uint64_t objectId, const uint8_t reference[24]);
  // Rooted at the node held in a row value of `page`.
  static TableCursor* OpenEmbedded(ReFSDriver* driver, uint64_t objectId, const BlockRef& page, const uint8_t* value,
                                   uint32_t valueLength);
  ~TableCursor() = default;

  bool Find(const Comparison& comparison, Row* row);
  bool NextRow(Row* row);
  bool FindByKeyBytes(const uint8_t* key, uint32_t length, Row* row);
  void Reset() noexcept;
  size_t Depth() const noexcept { return levels_.size(); }
  const BlockRef& TopPage() const noexcept { return levels_.back().page; }
  // The node at the root, whose bytes before its index header belong to the
  // table's owner.
  const uint8_t* RootNode() const noexcept { return levels_.front().node; }

 private:
  struct Level {
    BlockRef page;
    uint64_t number;  // 0 for an embedded root
    const uint8_t* node;
    uint32_t length;
    uint32_t rows;
    uint32_t next;
  };
  TableCursor(ReFSDriver* driver, uint64_t objectId) : driver_(driver), objectId_(objectId) {}
  static Level CheckNode(BlockRef page, uint64_t number, const uint8_t* node, uint32_t length);
  Row RowAt(const Level& level, uint32_t index) const;
  void PushChild(const Row& indexRow);

  ReFSDriver* driver_;
  uint64_t objectId_;
  std::vector<Level> levels_;
  // Pages entered below the root since the last Reset.
  std::set<uint64_t> entered_;
};

// A directory: its table, found through the object table; every change is
// refused, as the volume is never written.
class ReFSDriver::ReFSDirectory : public FileSystemDriver::DirectoryObject {
 public:
  // `id` 0 is the root.
  ReFSDirectory(ReFSDriver* driver, uint64_t id);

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
  void CreateSymlink(const std::u16string& leaf, const std::u16string& target) override;
  void SetFileAttributes(const std::u16string& leaf, uint32_t attributes) override;

  const uint8_t* TableReference() const noexcept { return reference_; }
  // The object id its table's pages carry.
  uint64_t TableId() const noexcept { return tableId_; }

 private:
  ReFSIterator* Positioned(const std::u16string& leaf);

  uint64_t tableId_;
  uint8_t reference_[24];
};

// A position in a directory's table: no entry before the first Next and
// after the last.
class ReFSDriver::ReFSIterator : public FileSystemDriver::IteratorObject {
 public:
  ReFSIterator(ReFSDriver* driver, uint64_t tableId, const uint8_t reference[24]);
  ~ReFSIterator() override;

  bool Next() override;
  file_identifier* GetIdentifier() override;
  const char16_t* GetName() override { return name_.c_str(); }
  uint64_t GetSize() override;
  uint64_t GetAllocatedSize() override;
  uint32_t GetKind() override;
  uint64_t GetModificationTime() override { return Time(1); }
  uint64_t GetChangeTime() override { return Time(2); }
  uint64_t GetCreationTime() override { return Time(0); }
  uint64_t GetAccessTime() override { return Time(3); }
  bool IsHidden() override { return (GetAttributes() & 0x2) != 0; }
  uint64_t GetFileId() override;
  uint64_t GetVolumeOffset() override;
  uint32_t GetAttributes() override;
  const char16_t* GetLinkTarget() override;

  // Stands on the entry named `name` (case-insensitively); 0x40011 when none.
  void Position(const std::u16string& name);
  // The entry as a file; 0x40007 when it is none with a data stream.
  ReFSFile* OpenEntry();
  // The object id of a directory entry's table; false for other entries.
  bool SubdirectoryId(uint64_t* id) const noexcept;

 private:
  bool IsDirectoryEntry() const noexcept;
  bool IsFileEntry() const noexcept;
  // The file information of a file entry, or null.
  const uint8_t* FileInformation() const noexcept;
  // Creation, modification, change, access: index 0 to 3.
  uint64_t Time(int index);
  void TakeRow(const Row& row);
  bool ComputeLinkTarget(std::u16string& target);

  ReFSDriver* driver_;
  uint64_t tableId_;
  TableCursor* cursor_;
  bool positioned_ = false;
  Row row_;
  std::u16string name_;
  bool targetKnown_ = false;
  bool hasTarget_ = false;
  std::u16string target_;
};

// One file's data stream: its run table, read run by run.
class ReFSDriver::ReFSFile : public FileSystemDriver::FileObject {
 public:
  // Takes `runs`, the stream's run table.
  ReFSFile(ReFSDriver* driver, std::unique_ptr<TableCursor>& runs, uint64_t size, uint64_t validLength) noexcept;
  ~ReFSFile() override;

  uint64_t GetSize() override { return size_; }
  void GetExtent(uint64_t offset, uint64_t* firstSector, uint64_t* sectorCount) override;
  void ReadAt(void* buffer, uint64_t offset, uint32_t size, uint32_t* done) override;
  void WriteAt(const void* buffer, uint64_t offset, uint32_t size, uint32_t* done) override;
  void SetSize(uint64_t size) override;
  void SetTimes(uint64_t modification, uint64_t creation, uint64_t access) override;
  void Flush() override {}

  uint64_t ValidLength() const noexcept { return validLength_; }
  // The first physical page of the run holding virtual page 0.
  uint64_t FirstPhysicalPage();

 private:
  struct Run {
    uint64_t first = 0;
    uint64_t count = 0;
    uint64_t physical = 0;
    bool checked = false;
    std::vector<uint64_t> checksums;
  };
  void FindRun(uint64_t page);
  void TakeRun(const Row& row);

  ReFSDriver* driver_;
  TableCursor* runs_;
  uint64_t size_ = 0;
  uint64_t validLength_ = 0;
  bool hasRun_ = false;
  Run run_;
};

// Installs the driver as the probe's ReFS row.
void InstallReFSDriver() noexcept;
FileSystemMountHandler* CreateReFSHandler(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount,
                                          uint32_t cacheKey, const uint8_t* firstSectorBuffer,
                                          const uint8_t* clusterFilter, uint32_t filterBits);
