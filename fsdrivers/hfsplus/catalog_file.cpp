/*
 * Looks up and lists catalog entries through a B-tree keyed by parent ID and name. A lookup by ID
 * takes two steps: the thread record, stored under the ID itself with an empty name, gives the
 * parent and name, and these form the key of the real record. ThreadRecord checks the thread's
 * sizes once, and the methods that copy names from it rely on that. Listing a folder starts at the
 * same thread key and walks forward while the parent ID stays the same.
 */
#include "fsdrivers/hfsplus/catalog_file.h"

#include <cstring>

#include "common/endian.h"
#include "fsdrivers/hfsplus/btree/errors.h"

namespace hfsplus {

namespace {

constexpr uint16_t kTypeMask = 0xF000, kRegular = 0x8000, kSymlink = 0xA000;
constexpr uint32_t kHeaderRecordAt = 14, kCompareTypeAt = 37;

// Folder and file records must have their full size before their fields are used. Other types pass
// with two bytes, so threads get their own check in ThreadRecord.
void CheckRecordSize(const Record& record) {
  if (record.size() < 2) HFSPLUS_CORRUPTED();
  const uint16_t type = RecordType(record);
  if (type == kFolderRecord && record.size() < kFolderRecordBytes) HFSPLUS_CORRUPTED();
  if (type == kFileRecord && record.size() < kFileRecordBytes) HFSPLUS_CORRUPTED();
}

}  // namespace

// These three readers return 0 for a record too short to hold the field, so the type tests below
// answer false instead of reading past the end.
uint16_t RecordType(const Record& record) { return record.size() < 2 ? 0 : Common::GetBE16(record.data()); }
uint32_t RecordId(const Record& record) {
  return record.size() < rec::kId + 4 ? 0 : Common::GetBE32(record.data() + rec::kId);
}
uint16_t RecordMode(const Record& record) {
  return record.size() < rec::kMode + 2 ? 0 : Common::GetBE16(record.data() + rec::kMode);
}

bool IsRegularOrSymlink(const Record& record) {
  // The top four bits of the mode hold the file type: 0x81A4 gives 0x8000, a regular file.
  const uint16_t type = RecordMode(record) & kTypeMask;
  return RecordType(record) == kFileRecord && (type == kRegular || type == kSymlink);
}

bool IsHardLink(const Record& record) {
  // The size test comes before the comparisons because memcmp reads the bytes directly, without
  // the length guard of the readers above.
  return RecordType(record) == kFileRecord && record.size() >= kFileRecordBytes &&
         (RecordMode(record) & kTypeMask) == kRegular && std::memcmp(record.data() + rec::kFileType, "hlnk", 4) == 0 &&
         std::memcmp(record.data() + rec::kCreator, "hfs+", 4) == 0;
}

bool IsSymlink(const Record& record) {
  return RecordType(record) == kFileRecord && (RecordMode(record) & kTypeMask) == kSymlink;
}

bool IsDeviceNode(const Record& record) {
  const uint16_t type = RecordMode(record) & kTypeMask;
  // None of these types is regular or symlink, so a record cannot match both this and
  // IsRegularOrSymlink.
  return RecordType(record) == kFileRecord && (type == 0x2000 || type == 0x6000 || type == 0x1000 || type == 0xC000);
}

bool IsNonEmptyFolder(const Record& record) {
  return RecordType(record) == kFolderRecord && record.size() >= 8 && Common::GetBE32(record.data() + 4) != 0;
}

// Builds the search key: a length that leaves out its own two bytes, the parent ID, the unit count
// and the name. A name of 3 units gives 14 bytes with a stored length of 12; an empty name gives 8
// and 6. Longer names are cut to kMaxNameUnits.
std::vector<uint8_t> CatalogKey(uint32_t parentId, const HFSPlusString& name) {
  const uint32_t units = std::min<uint32_t>(name.Length(), kMaxNameUnits);
  std::vector<uint8_t> key(8 + 2 * units);
  Common::PutBE16(key.data(), static_cast<uint16_t>(6 + 2 * units));
  Common::PutBE32(key.data() + 2, parentId);
  Common::PutBE16(key.data() + 6, static_cast<uint16_t>(units));
  // Skips the two-byte count at the front of the raw name, as the count was written above from the
  // clipped value.
  std::memcpy(key.data() + 8, name.Raw() + 2, 2 * units);
  return key;
}

KeyOrder CatalogFile::OrderOf(SpecialFile& file, bool hfsx) {
  // Only an HFSX catalog may ask for binary order; HFS+ always folds case.
  if (!hfsx) return KeyOrder::kCatalogCaseInsensitive;
  uint8_t compare = 0;
  // Read straight from the file at byte 14 + 37 = 51, because the tree needs its order before it
  // can be built.
  file.Read(&compare, kHeaderRecordAt + kCompareTypeAt, 1);
  return compare == kBinaryCompare ? KeyOrder::kCatalogBinary : KeyOrder::kCatalogCaseInsensitive;
}

CatalogFile::CatalogFile(SpecialFile& file, bool hfsx)
    : owned_(new BTree(file, OrderOf(file, hfsx))), tree_(owned_.get()),
      binary_(tree_->Order() == KeyOrder::kCatalogBinary) {}

// The tree is borrowed here and must outlive this object.
CatalogFile::CatalogFile(BTree& tree) : tree_(&tree), binary_(tree.Order() == KeyOrder::kCatalogBinary) {}

// Returns a thread whose name is known to lie within the record and within kMaxNameUnits, so
// callers copy it without checking again.
Record CatalogFile::ThreadRecord(uint32_t cnid) {
  const std::vector<uint8_t> key = CatalogKey(cnid, HFSPlusString());
  const RecordPosition at = tree_->Find(key.data());
  if (at.IsNull()) HFSPLUS_NOT_FOUND();
  Record thread = tree_->ReadData(at);
  const uint16_t type = RecordType(thread);
  if (type != kFolderThread && type != kFileThread) HFSPLUS_NOT_FOUND();
  if (thread.size() < 10) HFSPLUS_CORRUPTED();
  const uint32_t units = Common::GetBE16(thread.data() + 8);
  // The name starts at byte 10, so 5 units need a record of at least 20 bytes.
  if (units > kMaxNameUnits || 10 + 2 * units > thread.size()) HFSPLUS_CORRUPTED();
  return thread;
}

// An empty name builds the thread key of parentId, so the result can be a thread; callers that
// need a file or folder must check the type.
Record CatalogFile::GetRecordByName(const HFSPlusString& name, uint32_t parentId) {
  const std::vector<uint8_t> key = CatalogKey(parentId, name);
  const RecordPosition at = tree_->Find(key.data());
  if (at.IsNull()) HFSPLUS_NOT_FOUND();
  Record record = tree_->ReadData(at);
  CheckRecordSize(record);
  return record;
}

HFSPlusString CatalogFile::GetName(uint32_t cnid) {
  const Record thread = ThreadRecord(cnid);
  uint8_t raw[kRawNameBytes] = {};
  const uint32_t units = Common::GetBE16(thread.data() + 8);
  // Copies from the count at byte 8, not from the name at byte 10, because FromRaw takes the count
  // and the units together.
  std::memcpy(raw, thread.data() + 8, 2 + 2 * units);
  return HFSPlusString::FromRaw(raw);
}

uint32_t CatalogFile::GetParentId(uint32_t cnid) { return Common::GetBE32(ThreadRecord(cnid).data() + 4); }

Record CatalogFile::GetRecordById(uint32_t cnid) {
  const Record thread = ThreadRecord(cnid);
  uint8_t raw[kRawNameBytes] = {};
  std::memcpy(raw, thread.data() + 8, 2 + 2 * Common::GetBE16(thread.data() + 8));
  Record record = GetRecordByName(HFSPlusString::FromRaw(raw), Common::GetBE32(thread.data() + 4));
  // The thread and the record must name the same entry.
  if (RecordId(record) != cnid) HFSPLUS_CORRUPTED();
  return record;
}

HFSPlusString CatalogFile::GetVolumeName() {
  const Record thread = ThreadRecord(kRootFolderId);
  // The root must be a folder, so a file thread under its ID is treated as not found.
  if (RecordType(thread) != kFolderThread) HFSPLUS_NOT_FOUND();
  return GetName(kRootFolderId);
}

uint32_t CatalogFile::GetPrivateDataFolderId() {
  HFSPlusString name;
  name.SetPrivateDirectoryName();
  // Looks only directly below the root folder. A volume without this folder gives a not-found
  // error, while an entry of another type counts as corruption.
  const Record record = GetRecordByName(name, kRootFolderId);
  if (RecordType(record) != kFolderRecord) HFSPLUS_CORRUPTED();
  return RecordId(record);
}

Record CatalogFile::ResolveHardLink(const Record& link) {
  // Tested apart from IsHardLink so that a record of the wrong type is reported as corrupt and an
  // ordinary file only as not found.
  if (RecordType(link) != kFileRecord) HFSPLUS_CORRUPTED();
  if (!IsHardLink(link)) HFSPLUS_NOT_FOUND();
  const uint32_t inodeId = Common::GetBE32(link.data() + rec::kSpecial);
  // Goes through the target's thread and checks its ID. Only one step is followed; the result is
  // not tested for being a link itself.
  Record inode = GetRecordById(inodeId);
  if (RecordType(inode) != kFileRecord) HFSPLUS_CORRUPTED();
  return inode;
}

// Calls visit for each file and folder directly in the folder, in key order, until visit returns
// false.
void CatalogFile::ForEachChild(uint32_t folderId, const std::function<bool(const CatalogEntry&)>& visit) {
  const std::vector<uint8_t> first = CatalogKey(folderId, HFSPlusString());
  tree_->WalkFrom(first.data(), [&](const uint8_t* key, uint16_t keySize, const uint8_t* data, uint16_t dataSize) {
    // Keys sort by parent ID first, so the folder's entries lie together and the first foreign
    // parent ends the walk.
    if (keySize < 8 || Common::GetBE32(key + 2) != folderId) return false;
    const uint32_t units = Common::GetBE16(key + 6);
    if (units > kMaxNameUnits || 8u + 2 * units > keySize) HFSPLUS_CORRUPTED();
    Record record(data, data + dataSize);
    const uint16_t type = RecordType(record);
    // The folder's own thread shares the parent ID and comes first, but it is not a child.
    if (type == kFolderThread || type == kFileThread) return true;
    if (type != kFolderRecord && type != kFileRecord) HFSPLUS_CORRUPTED();
    CheckRecordSize(record);
    CatalogEntry entry;
    uint8_t raw[kRawNameBytes] = {};
    // Copied from the key, since file and folder records do not carry their own name; the unit
    // check above bounds the length.
    std::memcpy(raw, key + 6, 2 + 2 * units);
    entry.name = HFSPlusString::FromRaw(raw);
    entry.record = std::move(record);
    return visit(entry);
  });
}

}  // namespace hfsplus
