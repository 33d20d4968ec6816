#pragma once
// File-level backup of one catalog entry: typed pieces in a fixed order,
// each from one item (its attributes, POSIX attributes, times, Finder
// information, link target or device numbers, and its forks read block run
// by block run), then its named attributes, inline or forks of their own.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fsdrivers/framework/backup_objects.h"
#include "fsdrivers/hfsplus/catalog_file.h"
#include "fsdrivers/hfsplus/fork_content.h"

namespace hfsplus {

class HFSPlusDriver;

namespace backup {
constexpr uint32_t kAttributes = 1, kContent = 4, kTimes = 5, kPosix = 6, kExtendedAttribute = 7;
constexpr uint32_t kLeaveDataOut = 0x4;
constexpr uint32_t kChunkBytes = 0x10000;
}  // namespace backup

class HFSPlusBackupedItem : public FileSystemDriver::BackupObject {};

// One piece, given whole by the first Read.
class HFSPlusBackupFixedItem : public HFSPlusBackupedItem {
 public:
  HFSPlusBackupFixedItem(uint32_t pieceKind, std::vector<uint8_t> payload);
  uint32_t Read(void* buffer) override;

 private:
  std::vector<uint8_t> payload_;
};

// Kind 1: 0x10 for a folder, 0 for a file.
std::unique_ptr<HFSPlusBackupedItem> HFSPlusBackupAttributes(const Record& record);
// Kind 5: modification and creation, ms since 1970.
std::unique_ptr<HFSPlusBackupedItem> HFSPlusBackupFileTimes(const Record& record);
// Kind 6: size, object type, owner, group, mode; a link adds its target, a
// device node its major and minor.
std::unique_ptr<HFSPlusBackupedItem> HFSPlusBackupPosixAttributes(const Record& record);
std::unique_ptr<HFSPlusBackupedItem> HFSPlusBackupSymlinkTarget(const Record& record, const std::u16string& target);
std::unique_ptr<HFSPlusBackupedItem> HFSPlusBackupDeviceNodeContent(const Record& record);
// Kind 7 header: the name (at most 127 bytes) and the value's size.
std::unique_ptr<HFSPlusBackupedItem> HFSPlusBackupPosixExtendedAttributes(const std::string& name, uint64_t size);
// Kind 7: the record's 32 bytes of Finder information.
std::unique_ptr<HFSPlusBackupedItem> HFSPlusBackupFinderInfoContent(const Record& record);

// The data of one fork, a chunk per run of blocks within one extent, at
// most 64 KiB; chunks stop at the logical size, and a reader with nothing
// left answers 0 with kind 0.
class HFSPlusBackupExtentsArray : public HFSPlusBackupedItem {
 public:
  // forkAt: 88 for the data fork, 168 for the resource fork.
  HFSPlusBackupExtentsArray(HFSPlusDriver& driver, const Record& record, uint32_t forkAt, uint32_t pieceKind,
                            uint32_t flags);
  // An attribute's fork, its extents complete.
  HFSPlusBackupExtentsArray(HFSPlusDriver& driver, const uint8_t* forkData, const ExtentsDescriptorArray& extents);
  uint32_t Read(void* buffer) override;

 private:
  // Size, unit and checks; false when the fork holds no bytes.
  bool Setup(const uint8_t* forkData);

  HFSPlusDriver& driver_;
  std::unique_ptr<ForkContent> fork_;
  uint32_t blockSize_ = 0;
  uint64_t logicalSize_ = 0;
  uint64_t done_ = 0;  // bytes
};

// Items read one after another as one stream.
class HFSPlusBackupObject : public HFSPlusBackupedItem {
 public:
  void Add(std::unique_ptr<FileSystemDriver::BackupObject> member);
  uint32_t Read(void* buffer) override;

 private:
  void Settle();
  std::vector<std::unique_ptr<FileSystemDriver::BackupObject>> members_;
  size_t current_ = 0;
};

class HFSPlusBackupObjectFactory {
 public:
  explicit HFSPlusBackupObjectFactory(HFSPlusDriver& driver) : driver_(driver) {}
  // The entry's record as the catalog holds it; a hard link is backed up
  // as its inode.
  FileSystemDriver::BackupObject* CreateBackupObject(uint32_t cnid, uint32_t flags);
  FileSystemDriver::BackupObject* CreateFromRecord(const Record& record, uint32_t flags);

 private:
  void AddFinderInfo(HFSPlusBackupObject& object, const Record& record);
  void AddResourceFork(HFSPlusBackupObject& object, const Record& record, uint32_t flags);
  void AddAttributes(HFSPlusBackupObject& object, uint32_t fileId);
  std::u16string LinkTarget(const Record& record, uint32_t flags);

  HFSPlusDriver& driver_;
};

}  // namespace hfsplus
