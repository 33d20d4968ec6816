#pragma once
// The catalog: a record for every folder and file keyed by its parent and
// its name, and a thread record keyed by its own id naming both. Lookups
// hand out copies of the records, so nothing points into a cached node.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "fsdrivers/hfsplus/btree/btree.h"
#include "fsdrivers/hfsplus/hfsplus_names.h"
#include "fsdrivers/hfsplus/special_file.h"
#include "fsdrivers/hfsplus/volume_io.h"

namespace hfsplus {


constexpr uint16_t kFolderRecord = 1, kFileRecord = 2, kFolderThread = 3, kFileThread = 4;
constexpr uint32_t kFolderRecordBytes = 88, kFileRecordBytes = 248;
// Key-compare byte of an HFSX catalog's header that asks for binary order.
constexpr uint8_t kBinaryCompare = 0xBC;

namespace rec {
constexpr uint32_t kType = 0, kValence = 4, kId = 8, kCreateDate = 12, kContentModDate = 16, kAttributeModDate = 20,
                   kAccessDate = 24, kBackupDate = 28, kOwner = 32, kGroup = 36, kMode = 42, kSpecial = 44,
                   kFileType = 48, kCreator = 52, kDataFork = 88, kResourceFork = 168;
}

using Record = std::vector<uint8_t>;

struct CatalogEntry {
  HFSPlusString name;
  Record record;
};

uint16_t RecordType(const Record& record);
uint32_t RecordId(const Record& record);
uint16_t RecordMode(const Record& record);
bool IsRegularOrSymlink(const Record& record);
bool IsHardLink(const Record& record);
bool IsSymlink(const Record& record);
bool IsDeviceNode(const Record& record);
bool IsNonEmptyFolder(const Record& record);

class CatalogFile {
 public:
  // hfsx: the volume is HFSX, whose catalog may keep binary order.
  CatalogFile(SpecialFile& file, bool hfsx);
  // Over a tree opened elsewhere (the special-file factory's).
  explicit CatalogFile(BTree& tree);

  bool IsBinaryOrder() const { return binary_; }
  // A folder (88 bytes) or file (248 bytes) record, checked for its size.
  Record GetRecordByName(const HFSPlusString& name, uint32_t parentId);
  Record GetRecordById(uint32_t cnid);
  uint32_t GetParentId(uint32_t cnid);
  // The entry's own name, from its thread record.
  HFSPlusString GetName(uint32_t cnid);
  HFSPlusString GetVolumeName();
  uint32_t GetPrivateDataFolderId();
  // The inode record of a hard link's record.
  Record ResolveHardLink(const Record& link);
  // Every entry of the folder in key order, thread records left out; false
  // from visit stops.
  void ForEachChild(uint32_t folderId, const std::function<bool(const CatalogEntry&)>& visit);

  BTree& Tree() { return *tree_; }

 private:
  Record ThreadRecord(uint32_t cnid);
  static KeyOrder OrderOf(SpecialFile& file, bool hfsx);

  std::unique_ptr<BTree> owned_;
  BTree* tree_;
  bool binary_;
};

std::vector<uint8_t> CatalogKey(uint32_t parentId, const HFSPlusString& name);

}  // namespace hfsplus
