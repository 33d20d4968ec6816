#pragma once
// Read-only driver of version-1 ReFS volumes (64 KiB clusters, 16 KiB
// metadata pages): mounting, the table format every structure uses and the
// cursor that walks those tables. Nothing here ever writes.
#include <cstdint>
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
};

// Directories come with the rest of the tree; until then a directory knows
// its table and refuses every change, as the volume is never written.
class ReFSDriver::ReFSDirectory : public FileSystemDriver::DirectoryObject {
 public:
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

 private:
  uint8_t reference_[24];
};

// Installs the driver as the probe's ReFS row.
void InstallReFSDriver() noexcept;
FileSystemMountHandler* CreateReFSHandler(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount,
                                          uint32_t cacheKey, const uint8_t* firstSectorBuffer,
                                          const uint8_t* clusterFilter, uint32_t filterBits);
