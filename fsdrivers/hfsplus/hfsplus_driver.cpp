#include "fsdrivers/hfsplus/hfsplus_driver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/endian.h"
#include "common/text.h"
#include "fsdrivers/hfsplus/btree/errors.h"
#include "fsdrivers/hfsplus/hfsplus_backup.h"
#include "fsdrivers/hfsplus/hfsplus_time.h"

namespace hfsplus {

namespace {

constexpr uint16_t kTypeMask = 0xF000;
// Reads bigger than this go through the scratch buffer in pieces.
constexpr uint32_t kScratchBytes = 1 << 20;
// Up to this, copying a read is cheaper than a second device read.
constexpr uint32_t kShortReadBytes = 64 * 1024;

// An entry's identity: its shown name, no id bytes.
class EntryName : public file_identifier {
 public:
  explicit EntryName(std::u16string name) : name_(std::move(name)) {}
  file_identifier* Clone() const override { return new (std::nothrow) EntryName(name_); }
  const char16_t* GetName() const override { return name_.c_str(); }

 private:
  std::u16string name_;
};

[[noreturn]] void RefuseChange() { HFSPLUS_READ_ONLY(); }

// The record's permissions block: owner, group, two flag bytes, mode and
// the special field.
constexpr uint32_t kPermissionsBytes = 16;
constexpr uint16_t kFlagThreadExists = 0x0002;
constexpr uint16_t kFlagLocked = 0x0001;
constexpr uint16_t kFinderInited = 0x0100, kFinderInvisible = 0x4000;
constexpr uint32_t kFinderFlags = 56;

void PutTimes(Record& r, uint64_t modification, uint64_t creation, uint64_t access) {
  Common::PutBE32(r.data() + rec::kContentModDate, HfsTimeFromMs(static_cast<int64_t>(modification)));
  Common::PutBE32(r.data() + rec::kCreateDate, HfsTimeFromMs(static_cast<int64_t>(creation)));
  Common::PutBE32(r.data() + rec::kAccessDate, HfsTimeFromMs(static_cast<int64_t>(access)));
}

// A whole block as given, except what keeps the entry what it is: the
// kind bits of the mode and a hard link's reference.
void PutPermissions(Record& r, const uint8_t* block) {
  const uint16_t kind = RecordMode(r) & kTypeMask;
  const bool link = IsHardLink(r);
  uint8_t special[4];
  std::memcpy(special, r.data() + rec::kSpecial, 4);
  std::memcpy(r.data() + rec::kOwner, block, kPermissionsBytes);
  Common::PutBE16(r.data() + rec::kMode, static_cast<uint16_t>(kind | (Common::GetBE16(block + 10) & 07777)));
  if (link) std::memcpy(r.data() + rec::kSpecial, special, 4);
}

// A name an entry of the folder may be looked up by.
bool IsEntryLeaf(const std::u16string& leaf, uint32_t parentId) {
  return !leaf.empty() && !IsDotOrDotDot(leaf) && leaf.size() <= kMaxNameUnits && !IsHiddenName(leaf, parentId);
}

// A name a new entry may take: no '/' (the path separator) and no NUL.
bool IsNewLeaf(const std::u16string& leaf, uint32_t parentId) {
  return IsEntryLeaf(leaf, parentId) && leaf.find(u'/') == std::u16string::npos &&
         leaf.find(u'\0') == std::u16string::npos;
}

// Write classes, written in this order with a barrier after each: the
// in-use mark, file data, allocation bits (freed ones still set), tree
// nodes, the final allocation bits, the primary header, the alternate.
constexpr uint32_t kClassMounted = 0, kClassData = 1, kClassAllocation = 2, kClassNodes = 3, kClassAllocationFinal = 4,
                   kClassHeader = 5, kClassAlternate = 6;
// A pending journal's blocks at home and its emptied header, before the
// in-use mark, each step behind a barrier.
constexpr uint32_t kClassJournal = 7;

}  // namespace

// ---- the driver ----

HFSPlusDriver::HFSPlusDriver(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount, uint32_t cacheKey)
    : FileSystemDriverPosix(device, firstSector, sectorCount, cacheKey) {
  const uint32_t sectorSize = FileSystemDriver::SectorSize();
  if (sectorSize == 0 || sectorCount * sectorSize < 4 * kHeaderPosition) HFSPLUS_NOT_SUPPORTED();
  // A tree writing back within a change (its node cache full) writes nodes.
  writeClass_ = kClassNodes;
  header_ = ReadHeader(false);
  if (header_->Attributes() & kAttrJournaled) {
    if (HFSPlusVolumeHeader::CheckJournalInfoBlock(header_->Raw(), sectorCount, sectorSize)) HFSPLUS_CORRUPTED();
    if (header_->Field32(vh::kJournalInfoBlock) != 0) {
      journal_.reset(new HFSPlusJournal(*this, header_->Raw(), replay_, true));
      // The journal may hold a newer header.
      if (!replay_.Empty()) header_ = ReadHeader(false);
    }
  }
  alternate_ = ReadHeader(true);
  SpecialFileWithBTreeFactory factory(*this);
  extents_ = factory.CreateExtentsOverflowFile();
  allocation_.reset(new AllocationFile(*this, factory.CreateAllocationFile(*extents_)));
  catalogFile_ = factory.CreateCatalogFile(*extents_);
  catalog_.reset(new CatalogFile(catalogFile_->Tree()));
  attributesFile_ = factory.CreateAttributesFile(*extents_);
  if (attributesFile_ && attributesFile_->HasTree()) attributes_.reset(new AttributesFile(attributesFile_->Tree()));
  // The root must be there for anything to be reached.
  if (RecordType(catalog_->GetRecordById(kRootFolderId)) != kFolderRecord) HFSPLUS_CORRUPTED();
  // A journaled flag with no journal to empty before a change: such a
  // volume is only read.
  readOnly_ = header_->RequiresReadOnly() || alternate_->RequiresReadOnly() ||
              ((header_->Attributes() & kAttrJournaled) != 0 && !journal_);
  // Kept only from here on: what the mount read before is not.
  keepReads_ = readOnly_;
}

HFSPlusDriver::~HFSPlusDriver() {
  DestroyOpenObjects();
  try {
    FlushMetadata();
  } catch (...) {
    // The in-use mark stays on the disk: the next mount sees an unclean volume.
  }
}

void HFSPlusDriver::WriteBytes(const void* buffer, uint64_t offset, uint32_t length, uint32_t writeClass) {
  if (readOnly_ || !changing_) RefuseChange();
  const uint32_t s = FileSystemDriver::SectorSize();
  const uint64_t volumeBytes = SectorCount() * s;
  if (offset > volumeBytes || length > volumeBytes - offset) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileWrite);
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  const uint64_t head = (s - offset % s) % s;
  if (writeClass == kClassData && length >= head + s) {
    // File data keeps no blocks of its own in the cache: blocks freed and
    // taken again by a tree must not meet a stale run there. The whole
    // sectors go out in runs, cached ones marked in the same class.
    const uint32_t middle = static_cast<uint32_t>((length - head) / s * s);
    if (head != 0) WriteBytes(in, offset, static_cast<uint32_t>(head), writeClass);
    std::vector<uint8_t> staging(std::min<uint32_t>(middle, kScratchBytes) + s);
    uint8_t* aligned = staging.data() + (s - reinterpret_cast<uintptr_t>(staging.data()) % s) % s;
    for (uint32_t done = 0; done < middle;) {
      const uint32_t piece = std::min<uint32_t>(middle - done, kScratchBytes);
      std::memcpy(aligned, in + head + done, piece);
      WriteBlocks(aligned, (offset + head + done) / s, piece / s, writeClass);
      done += piece;
    }
    if (length - head - middle != 0)
      WriteBytes(in + head + middle, offset + head + middle, static_cast<uint32_t>(length - head - middle), writeClass);
    return;
  }
  bool whole = offset % s == 0 && length % s == 0 && length > s;
  // A run that partly overlaps cached blocks goes sector by sector; the
  // same run cached before (a node written again) is reused.
  for (uint64_t at = offset / s + 1; whole && at < (offset + length) / s; ++at) whole = !IsCached(at);
  if (whole) {
    // Whole nodes go out as one block: one write each.
    BlockRef block = GetBlock(offset / s, length / s, true);
    std::memcpy(block.Data(), in, length);
    MarkBlockDirty(&block, offset / s, writeClass);
    return;
  }
  while (length != 0) {
    const uint64_t sector = offset / s;
    const uint32_t skip = static_cast<uint32_t>(offset % s);
    const uint32_t piece = std::min<uint32_t>(length, s - skip);
    BlockRef block = GetBlock(sector, 1, piece == s);
    std::memcpy(block.Data() + skip, in, piece);
    MarkBlockDirty(&block, sector, writeClass);
    in += piece;
    offset += piece;
    length -= piece;
  }
}

void HFSPlusDriver::WriteHeader(const HFSPlusVolumeHeader& header, uint32_t writeClass) {
  const uint64_t at =
      header.IsAlternate() ? SectorCount() * FileSystemDriver::SectorSize() - kHeaderPosition : kHeaderPosition;
  WriteBytes(header.Raw(), at, kVolumeHeaderBytes, writeClass);
}

void HFSPlusDriver::BeginChange() {
  if (readOnly_) RefuseChange();
  if (changing_) return;
  allocation_->Load();
  if (journal_) PrepareJournal();
  header_->PrepareWritableMount(HfsLocalTimeNow());
  changing_ = true;
  try {
    WriteHeader(*header_, kClassMounted);
    // Nothing else may reach the disk before the mark.
    RunSync();
  } catch (...) {
    changing_ = false;
    throw;
  }
}

void HFSPlusDriver::FlushMetadata() {
  if (readOnly_ || !changing_) return;
  ApplyFileTouches();
  writeClass_ = kClassAllocation;
  allocation_->Flush();
  writeClass_ = kClassNodes;
  if (attributesFile_) attributesFile_->Flush();
  catalogFile_->Flush();
  extents_->Flush();
  for (SpecialFile* f : ForkFiles()) f->NoteTreesWritten();
  if (allocation_->HasDeferred()) {
    // Blocks given back are freed on the disk only once no node names them;
    // a special file moved off them is named at its new place first.
    bool moved = false;
    for (SpecialFile* f : ForkFiles()) moved |= f->HasUnpublishedMove();
    if (moved) WriteVolumeHeaderNow();
    RunSync();
    allocation_->ReleaseDeferred();
    writeClass_ = kClassAllocationFinal;
    allocation_->Flush();
  }
  alternate_->CopyChangingFields(*header_);
  const uint8_t allClean = kCleanAllocation | kCleanExtents | kCleanCatalog | kCleanAttributes;
  const bool clean = (cleanFlags_ & allClean) == allClean;
  if (clean) header_->MarkUnmounted();
  WriteHeader(*header_, kClassHeader);
  alternate_->SetField32(vh::kAttributes, header_->Attributes());
  WriteHeader(*alternate_, kClassAlternate);
  // A failed class stops the later ones: the clean mark stays off the disk.
  RunSync();
  NoteForksPublished();
  headerDirty_ = false;
  writeClass_ = kClassNodes;
  // The next change puts the in-use mark out again.
  if (clean) changing_ = false;
}

void HFSPlusDriver::BeforeTreeWriteBack() {
  // A tree writing back in the middle of a change: the bits of blocks its
  // records name go out first (blocks given back stay taken until the end).
  if (readOnly_ || !changing_) return;
  const uint32_t kept = writeClass_;
  writeClass_ = kClassAllocation;
  try {
    allocation_->Flush();
  } catch (...) {
    writeClass_ = kept;
    throw;
  }
  writeClass_ = kept;
}

std::vector<SpecialFile*> HFSPlusDriver::ForkFiles() {
  std::vector<SpecialFile*> files;
  if (allocation_) files.push_back(&allocation_->Fork());
  if (extents_) files.push_back(&extents_->File());
  if (catalogFile_) files.push_back(&catalogFile_->File());
  if (attributesFile_) files.push_back(&attributesFile_->File());
  return files;
}

void HFSPlusDriver::NoteForksPublished() {
  for (SpecialFile* f : ForkFiles()) f->NotePublished();
}

void HFSPlusDriver::WriteVolumeHeaderNow() {
  if (readOnly_ || !changing_) return;
  // A fork whose overflow records or moved copy are not yet on the disk
  // goes out as the disk's header has it.
  HFSPlusVolumeHeader image(*header_);
  std::vector<SpecialFile*> published;
  for (SpecialFile* f : ForkFiles()) {
    if (!f->HasFork()) continue;
    if (f->IsForkPublishable())
      published.push_back(f);
    else
      std::memcpy(image.MutableRaw() + f->ForkOffset(), f->PublishedForkData(), kForkDataSize);
  }
  WriteHeader(image, writeClass_);
  RunSync();
  for (SpecialFile* f : published) f->NotePublished();
}

void HFSPlusDriver::AddFolder(uint32_t parentId, const std::u16string& leaf) { AddEntry(parentId, leaf, true); }

Record HFSPlusDriver::AddFile(uint32_t parentId, const std::u16string& leaf) { return AddEntry(parentId, leaf, false); }

Record HFSPlusDriver::AddEntry(uint32_t parentId, const std::u16string& leaf, bool folder) {
  if (readOnly_) RefuseChange();
  if (!IsNewLeaf(leaf, parentId) || IsPrivateFolder(parentId)) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileCreate);
  const HFSPlusString name(leaf);
  const FolderTouch touch(*this, parentId);
  Record existing;
  // A folder asked for where one is already: the making failed; any other
  // entry of that name is simply there.
  if (NameTaken(parentId, name, &existing))
    ThrowFileError(COMMON_LINE_TAG, folder && RecordType(existing) == kFolderRecord ? Common::kErrFileCreate
                                                                                    : Common::kErrFileExists);
  return NewEntry(parentId, name, folder, nullptr);
}

HFSPlusDriver::FolderTouch::FolderTouch(HFSPlusDriver& driver, uint32_t folderId)
    : driver_(driver), outer_(driver.touch_) {
  if (driver.readOnly_) RefuseChange();
  const Record folder = driver.catalog_->GetRecordById(folderId);
  if (RecordType(folder) != kFolderRecord || folder.size() < kFolderRecordBytes) HFSPLUS_FAIL_OPEN();
  driver.touch_ = {folderId, HfsTimeNow()};
}

HFSPlusDriver::FolderTouch::~FolderTouch() { driver_.touch_ = outer_; }

void HFSPlusDriver::BeginEntryChange() {
  BeginChange();
  if (touch_.folderId == 0) return;
  const FolderTouch::Touch touch = touch_;
  touch_ = FolderTouch::Touch();
  Record folder = catalog_->GetRecordById(touch.folderId);
  if (RecordType(folder) != kFolderRecord || folder.size() < kFolderRecordBytes) HFSPLUS_FAIL_OPEN();
  Common::PutBE32(folder.data() + rec::kAccessDate, touch.when);
  ReplaceRecord(folder);
}

bool HFSPlusDriver::NameTaken(uint32_t parentId, const HFSPlusString& name, Record* found) {
  try {
    Record record = catalog_->GetRecordByName(name, parentId);
    if (found) *found = std::move(record);
    return true;
  } catch (const Common::Error& e) {
    if (e.Code() != Common::kErrFileNotFound) throw;
  }
  return false;
}

Record HFSPlusDriver::NewEntry(uint32_t parentId, const HFSPlusString& name, bool folder,
                               const std::function<void(Record&)>& shape) {
  Record parent = catalog_->GetRecordById(parentId);
  if (RecordType(parent) != kFolderRecord || parent.size() < kFolderRecordBytes) HFSPLUS_CORRUPTED();
  const uint32_t id = header_->Field32(vh::kNextCatalogId);
  if (id < 16 || id == 0xFFFFFFFFu) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileCreate);
  BeginEntryChange();

  const uint32_t now = HfsTimeNow();
  Record entry(folder ? kFolderRecordBytes : kFileRecordBytes, 0);
  Common::PutBE16(entry.data() + rec::kType, folder ? kFolderRecord : kFileRecord);
  Common::PutBE32(entry.data() + rec::kId, id);
  for (uint32_t at : {rec::kCreateDate, rec::kContentModDate, rec::kAttributeModDate, rec::kAccessDate})
    Common::PutBE32(entry.data() + at, now);
  Common::PutBE16(entry.data() + rec::kMode, folder ? 040755 : 0100644);
  if (!folder) {
    // Both forks start empty; their clump sizes are the volume's.
    Common::PutBE32(entry.data() + rec::kDataFork + 8, header_->Field32(vh::kDataClumpSize));
    Common::PutBE32(entry.data() + rec::kResourceFork + 8, header_->Field32(vh::kRsrcClumpSize));
  }
  if (shape) shape(entry);
  InsertEntry(parentId, name, entry);
  header_->SetField32(vh::kNextCatalogId, id + 1);
  return entry;
}

void HFSPlusDriver::InsertEntry(uint32_t parentId, const HFSPlusString& name, const Record& entry) {
  const bool folder = RecordType(entry) == kFolderRecord;
  const uint32_t id = RecordId(entry);
  Record thread(8 + name.StoredSize(), 0);
  Common::PutBE16(thread.data(), folder ? kFolderThread : kFileThread);
  Common::PutBE32(thread.data() + 4, parentId);
  std::memcpy(thread.data() + 8, name.Raw(), name.StoredSize());

  BTree& tree = catalog_->Tree();
  const std::vector<uint8_t> key = CatalogKey(parentId, name);
  const std::vector<uint8_t> threadKey = CatalogKey(id, HFSPlusString());
  // Both records or neither: no entry without its thread.
  tree.Reserve(2);
  tree.InsertRecord(key.data(), static_cast<uint16_t>(key.size()), entry.data(), static_cast<uint16_t>(entry.size()));
  tree.InsertRecord(threadKey.data(), static_cast<uint16_t>(threadKey.size()), thread.data(),
                    static_cast<uint16_t>(thread.size()));
  AdjustFolder(parentId, 1, HfsTimeNow(), folder);
  const uint32_t count = folder ? vh::kFolderCount : vh::kFileCount;
  header_->SetField32(count, header_->Field32(count) + 1);
  header_->SetField32(vh::kModifyDate, HfsLocalTimeNow());
  headerDirty_ = true;
  ++recordEpoch_;
  ClearNameCache();
}

void HFSPlusDriver::RemoveEntryRecords(uint32_t parentId, const HFSPlusString& name, uint32_t id, bool folder) {
  BTree& tree = catalog_->Tree();
  const std::vector<uint8_t> key = CatalogKey(parentId, name);
  const std::vector<uint8_t> threadKey = CatalogKey(id, HFSPlusString());
  tree.Reserve(2);
  if (!tree.DeleteRecord(key.data())) HFSPLUS_CORRUPTED();
  tree.DeleteRecord(threadKey.data());
  AdjustFolder(parentId, -1, HfsTimeNow(), folder);
  const uint32_t count = folder ? vh::kFolderCount : vh::kFileCount;
  const uint32_t left = header_->Field32(count);
  if (left != 0) header_->SetField32(count, left - 1);
  header_->SetField32(vh::kModifyDate, HfsLocalTimeNow());
  headerDirty_ = true;
  ++recordEpoch_;
  ClearNameCache();
}

void HFSPlusDriver::AdjustFolder(uint32_t folderId, int32_t delta, uint32_t now, bool folders) {
  Record folder = catalog_->GetRecordById(folderId);
  if (RecordType(folder) != kFolderRecord || folder.size() < kFolderRecordBytes) HFSPLUS_CORRUPTED();
  const uint32_t valence = Common::GetBE32(folder.data() + rec::kValence);
  if (delta < 0 && valence == 0) HFSPLUS_CORRUPTED();
  Common::PutBE32(folder.data() + rec::kValence, valence + static_cast<uint32_t>(delta));
  Common::PutBE32(folder.data() + rec::kContentModDate, now);
  // Folders that keep a count of their subfolders.
  constexpr uint16_t kHasFolderCount = 0x10;
  constexpr uint32_t kFolderCountAt = 84;
  if (folders && (Common::GetBE16(folder.data() + 2) & kHasFolderCount)) {
    const uint32_t folders = Common::GetBE32(folder.data() + kFolderCountAt);
    if (delta < 0 && folders == 0) HFSPLUS_CORRUPTED();
    Common::PutBE32(folder.data() + kFolderCountAt, folders + static_cast<uint32_t>(delta));
  }
  PutRecord(CatalogKey(catalog_->GetParentId(folderId), catalog_->GetName(folderId)), folder);
}

void HFSPlusDriver::PutRecord(const std::vector<uint8_t>& key, const Record& record) {
  // In place when the length stays: nothing to lose if the tree is full.
  BTree& tree = catalog_->Tree();
  if (tree.ReplaceData(key.data(), record.data(), static_cast<uint16_t>(record.size()))) return;
  if (!tree.DeleteRecord(key.data())) HFSPLUS_CORRUPTED();
  tree.InsertRecord(key.data(), static_cast<uint16_t>(key.size()), record.data(), static_cast<uint16_t>(record.size()));
}

void HFSPlusDriver::RemoveFolder(uint32_t parentId, const std::u16string& leaf) {
  if (readOnly_) RefuseChange();
  if (IsPrivateFolder(parentId)) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileDelete);
  if (!IsEntryLeaf(leaf, parentId)) HFSPLUS_NOT_FOUND();
  const FolderTouch touch(*this, parentId);
  HFSPlusString name(leaf);
  const Record folder = catalog_->GetRecordByName(name, parentId);
  if (RecordType(folder) != kFolderRecord || folder.size() < kFolderRecordBytes)
    ThrowFileError(COMMON_LINE_TAG, Common::kErrFileDelete);
  if (Common::GetBE32(folder.data() + rec::kValence) != 0) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileDelete);
  const uint32_t id = RecordId(folder);
  // A count of zero over entries would cut them off from the root.
  bool holds = false;
  catalog_->ForEachChild(id, [&](const CatalogEntry&) { return holds = true, false; });
  if (holds) HFSPLUS_CORRUPTED();
  // The stored spelling keys the record.
  name = catalog_->GetName(id);
  // A folder's named attributes go with it.
  ExtentsDescriptorArray blocks;
  std::vector<std::vector<uint8_t>> attributeKeys;
  CollectAttributes(id, attributeKeys, blocks);
  RequireAllocated(blocks);
  BeginEntryChange();
  if (!attributeKeys.empty()) attributes_->RemoveRecords(attributeKeys);
  RemoveEntryRecords(parentId, name, id, true);
  if (blocks.TotalBlocks() != 0) allocation_->DeferFree(blocks);
}

void HFSPlusDriver::MoveEntry(uint32_t parentId, const std::u16string& oldLeaf, uint32_t targetId,
                              const std::u16string& newLeaf) {
  if (readOnly_) RefuseChange();
  if (IsPrivateFolder(parentId) || IsPrivateFolder(targetId)) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileRename);
  if (!IsEntryLeaf(oldLeaf, parentId)) HFSPLUS_NOT_FOUND();
  if (!IsNewLeaf(newLeaf, targetId)) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileRename);
  const FolderTouch touch(*this, parentId);
  HFSPlusString oldName(oldLeaf);
  const Record record = catalog_->GetRecordByName(oldName, parentId);
  const uint16_t type = RecordType(record);
  if (type != kFolderRecord && type != kFileRecord) HFSPLUS_CORRUPTED();
  const uint32_t id = RecordId(record);
  oldName = catalog_->GetName(id);
  const Record target = catalog_->GetRecordById(targetId);
  if (RecordType(target) != kFolderRecord) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileRename);
  if (type == kFolderRecord) {
    // The new parent may not be the folder or lie below it: the folder
    // would be cut off from the root. The walk up is bounded by the folders.
    const uint64_t bound = static_cast<uint64_t>(header_->Field32(vh::kFolderCount)) + 2;
    uint32_t at = targetId;
    for (uint64_t steps = 0; at != kRootFolderId; ++steps) {
      if (at == id) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileRename);
      if (steps > bound || at < kRootFolderId) HFSPLUS_CORRUPTED();
      at = catalog_->GetParentId(at);
    }
    if (id == kRootFolderId) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileRename);
  }
  const HFSPlusString newName(newLeaf);
  try {
    const Record existing = catalog_->GetRecordByName(newName, targetId);
    // Another link to the same shared file is there already: nothing moves.
    if (IsHardLink(record) && IsHardLink(existing) && RecordId(existing) != id &&
        Common::GetBE32(existing.data() + rec::kSpecial) == Common::GetBE32(record.data() + rec::kSpecial))
      return;
    // Only the entry itself under another spelling may be there.
    if (RecordId(existing) != id) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileExists);
  } catch (const Common::Error& e) {
    if (e.Code() != Common::kErrFileNotFound) throw;
  }
  BeginEntryChange();
  BTree& tree = catalog_->Tree();
  // The record and its thread each go out and in: room for all four first.
  tree.Reserve(4);
  const std::vector<uint8_t> oldKey = CatalogKey(parentId, oldName);
  const std::vector<uint8_t> newKey = CatalogKey(targetId, newName);
  const std::vector<uint8_t> threadKey = CatalogKey(id, HFSPlusString());
  if (!tree.DeleteRecord(oldKey.data())) HFSPLUS_CORRUPTED();
  tree.InsertRecord(newKey.data(), static_cast<uint16_t>(newKey.size()), record.data(),
                    static_cast<uint16_t>(record.size()));
  if (tree.DeleteRecord(threadKey.data())) {
    Record thread(8 + newName.StoredSize(), 0);
    Common::PutBE16(thread.data(), type == kFolderRecord ? kFolderThread : kFileThread);
    Common::PutBE32(thread.data() + 4, targetId);
    std::memcpy(thread.data() + 8, newName.Raw(), newName.StoredSize());
    tree.InsertRecord(threadKey.data(), static_cast<uint16_t>(threadKey.size()), thread.data(),
                      static_cast<uint16_t>(thread.size()));
  }
  const uint32_t now = HfsTimeNow();
  AdjustFolder(parentId, parentId == targetId ? 0 : -1, now, type == kFolderRecord);
  if (parentId != targetId) AdjustFolder(targetId, 1, now, type == kFolderRecord);
  header_->SetField32(vh::kModifyDate, HfsLocalTimeNow());
  headerDirty_ = true;
  ClearNameCache();
}

namespace {

// Whether the fork's own eight extents hold all its blocks.
bool ForkIsInline(const Record& record, uint32_t fork) {
  const uint8_t* f = record.data() + fork;
  uint64_t held = 0;
  for (uint32_t i = 0; i < 8; ++i) held += Common::GetBE32(f + 16 + 8 * i + 4);
  return held == Common::GetBE32(f + 12);
}

}  // namespace

void HFSPlusDriver::ReplaceFileEntry(uint32_t parentId, const std::u16string& leaf, const std::u16string& replaced) {
  if (readOnly_) RefuseChange();
  if (IsPrivateFolder(parentId)) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileRename);
  if (!IsEntryLeaf(leaf, parentId) || !IsEntryLeaf(replaced, parentId)) HFSPLUS_NOT_FOUND();
  const FolderTouch touch(*this, parentId);
  HFSPlusString freshName(leaf), oldName(replaced);
  Record fresh, old;
  if (!NameTaken(parentId, freshName, &fresh) || !NameTaken(parentId, oldName, &old)) HFSPLUS_NOT_FOUND();
  if (RecordType(fresh) != kFileRecord || fresh.size() < kFileRecordBytes || RecordType(old) != kFileRecord ||
      old.size() < kFileRecordBytes)
    ThrowFileError(COMMON_LINE_TAG, Common::kErrFileRename);
  const uint32_t freshId = RecordId(fresh), oldId = RecordId(old);
  if (freshId == oldId) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileRename);
  if (IsFileOpen(freshId) || IsFileOpen(oldId)) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileRename);
  freshName = catalog_->GetName(freshId);
  ExtentsDescriptorArray blocks;
  std::vector<std::vector<uint8_t>> oldKeys, freshKeys;
  CollectForkBlocks(old, blocks);
  CollectAttributes(oldId, oldKeys, blocks);
  ExtentsDescriptorArray freshBlocks;
  CollectAttributes(freshId, freshKeys, freshBlocks);
  // Only the catalog record moves the forks: records kept elsewhere under
  // either file's id would not follow in the same write.
  if (IsHardLink(fresh) || IsHardLink(old) || !oldKeys.empty() || !freshKeys.empty())
    ThrowFileError(COMMON_LINE_TAG, Common::kErrNotSupported);
  for (const Record* r : {&fresh, &old})
    for (uint32_t fork : {rec::kDataFork, rec::kResourceFork})
      if (!ForkIsInline(*r, fork)) ThrowFileError(COMMON_LINE_TAG, Common::kErrNotSupported);
  RequireAllocated(blocks);
  // The spare name goes first and lands: a cut then leaves the copy's
  // blocks taken with no record naming them, never named twice. The old
  // file's record then takes the copy's forks and times where it stands,
  // in one node write; its own blocks are given back only after that.
  BeginEntryChange();
  DropFileTouch(freshId);
  DropFileTouch(oldId);
  RemoveEntryRecords(parentId, freshName, freshId, false);
  FlushMetadata();
  BeginEntryChange();
  Record switched = old;
  std::memcpy(switched.data() + rec::kDataFork, fresh.data() + rec::kDataFork, kForkDataBytes);
  std::memcpy(switched.data() + rec::kResourceFork, fresh.data() + rec::kResourceFork, kForkDataBytes);
  for (uint32_t at : {rec::kContentModDate, rec::kAttributeModDate, rec::kAccessDate})
    std::memcpy(switched.data() + at, fresh.data() + at, 4);
  ReplaceRecord(switched);
  FlushMetadata();
  BeginEntryChange();
  allocation_->DeferFree(blocks);
}

void HFSPlusDriver::RemoveFileEntry(uint32_t parentId, const std::u16string& leaf) {
  if (readOnly_) RefuseChange();
  // Shared files go only with their last link.
  if (IsPrivateFolder(parentId)) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileDelete);
  // A name that is no entry here, missing or hidden, is a failed deletion.
  if (!IsEntryLeaf(leaf, parentId)) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileDelete);
  const FolderTouch touch(*this, parentId);
  HFSPlusString name(leaf);
  Record record;
  if (!NameTaken(parentId, name, &record)) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileDelete);
  if (RecordType(record) != kFileRecord || record.size() < kFileRecordBytes)
    ThrowFileError(COMMON_LINE_TAG, Common::kErrFileDelete);
  const uint32_t id = RecordId(record);
  name = catalog_->GetName(id);
  // Everything given back is collected and checked against the volume
  // before any change, so a damaged entry writes nothing.
  ExtentsDescriptorArray blocks;
  std::vector<std::vector<uint8_t>> attributeKeys;
  CollectForkBlocks(record, blocks);
  CollectAttributes(id, attributeKeys, blocks);
  Record inode;
  uint32_t links = 0;
  if (IsHardLink(record)) {
    inode = catalog_->GetRecordById(Common::GetBE32(record.data() + rec::kSpecial));
    if (RecordType(inode) != kFileRecord || inode.size() < kFileRecordBytes) HFSPLUS_CORRUPTED();
    links = Common::GetBE32(inode.data() + rec::kSpecial);
    if (links == 0) HFSPLUS_CORRUPTED();
    // The last link takes the shared file with it.
    if (links == 1) {
      if (IsFileOpen(RecordId(inode))) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileDelete);
      CollectForkBlocks(inode, blocks);
      CollectAttributes(RecordId(inode), attributeKeys, blocks);
    }
  } else if (IsFileOpen(id)) {
    // An open file's blocks would be written after they were given back.
    ThrowFileError(COMMON_LINE_TAG, Common::kErrFileDelete);
  }
  RequireAllocated(blocks);
  BeginEntryChange();
  catalog_->Tree().Reserve(links == 1 ? 4 : 2);
  // Attributes first: a failure among them leaves the file, never records
  // of a file that is gone.
  if (!attributeKeys.empty()) attributes_->RemoveRecords(attributeKeys);
  RemoveEntryRecords(parentId, name, id, false);
  extents_->RemoveExtentRecords(id, kDataForkType);
  extents_->RemoveExtentRecords(id, kResourceForkType);
  if (links == 1) {
    const uint32_t inodeId = RecordId(inode);
    RemoveEntryRecords(catalog_->GetParentId(inodeId), catalog_->GetName(inodeId), inodeId, false);
    extents_->RemoveExtentRecords(inodeId, kDataForkType);
    extents_->RemoveExtentRecords(inodeId, kResourceForkType);
  } else if (links > 1) {
    Common::PutBE32(inode.data() + rec::kSpecial, links - 1);
    Common::PutBE32(inode.data() + rec::kAttributeModDate, HfsTimeNow());
    ReplaceRecord(inode);
  }
  // Given back only once no record is left to name the blocks.
  allocation_->DeferFree(blocks);
}

void HFSPlusDriver::ReplaceRecord(const Record& record) {
  const uint32_t id = RecordId(record);
  PutRecord(CatalogKey(catalog_->GetParentId(id), catalog_->GetName(id)), record);
  ++recordEpoch_;
}

// ---- links, record fields and open files ----

ForkContent HFSPlusDriver::Fork(const Record& record, uint8_t forkType) {
  if (forkType == kDataForkType) return DataFork(record);
  if (RecordType(record) != kFileRecord || record.size() < kFileRecordBytes) HFSPLUS_CORRUPTED();
  return ForkContent(record.data() + rec::kResourceFork, RecordId(record), kResourceForkType, extents_.get(),
                     header_->BlockSize(), header_->TotalBlocks());
}

void HFSPlusDriver::NoteOpenFile(uint32_t id, bool opened) {
  if (opened) {
    ++openFiles_[id];
    return;
  }
  const auto at = openFiles_.find(id);
  if (at != openFiles_.end() && --at->second == 0) openFiles_.erase(at);
}

void HFSPlusDriver::NoteFileTouch(uint32_t id, bool written) {
  FileTouch& touch = fileTouches_[id];
  touch.access = HfsTimeNow();
  if (written) touch.content = touch.access;
}

void HFSPlusDriver::ApplyFileTouches(uint32_t id) {
  if (readOnly_ || !changing_) return;
  for (auto at = id ? fileTouches_.find(id) : fileTouches_.begin(); at != fileTouches_.end();) {
    Record record;
    try {
      record = catalog_->GetRecordById(at->first);
    } catch (const Common::Error& e) {
      // Deleted since: nothing to date.
      if (e.Code() != Common::kErrFileNotFound) throw;
    }
    if (RecordType(record) == kFileRecord && record.size() >= kFileRecordBytes) {
      Common::PutBE32(record.data() + rec::kAccessDate, at->second.access);
      if (at->second.content != 0) Common::PutBE32(record.data() + rec::kContentModDate, at->second.content);
      ReplaceRecord(record);
    }
    at = fileTouches_.erase(at);
    if (id) break;
  }
}

void HFSPlusDriver::CollectForkBlocks(const Record& record, ExtentsDescriptorArray& blocks) {
  const uint32_t id = RecordId(record);
  for (const auto& fork : {std::make_pair(rec::kDataFork, kDataForkType),
                           std::make_pair(rec::kResourceFork, kResourceForkType)}) {
    const ForkContent content(record.data() + fork.first, id, fork.second, extents_.get(), header_->BlockSize(),
                              header_->TotalBlocks());
    for (const ExtentDescriptor& e : content.Extents()) blocks.Append(e);
  }
}

void HFSPlusDriver::RequireAllocated(const ExtentsDescriptorArray& blocks) {
  allocation_->Load();
  for (const ExtentDescriptor& e : blocks.Extents()) {
    if (static_cast<uint64_t>(e.startBlock) + e.blockCount > allocation_->TotalBlocks()) HFSPLUS_CORRUPTED();
    for (uint32_t b = e.startBlock; b < e.startBlock + e.blockCount; ++b)
      if (!allocation_->IsAllocated(b)) HFSPLUS_CORRUPTED();
  }
}

void HFSPlusDriver::CollectAttributes(uint32_t id, std::vector<std::vector<uint8_t>>& keys,
                                      ExtentsDescriptorArray& blocks) {
  if (!attributes_) return;
  ExtentsDescriptorArray forks;
  attributes_->CollectFileRecords(id, keys, forks);
  const uint64_t total = header_->TotalBlocks();
  for (const ExtentDescriptor& e : forks.Extents()) {
    // Blocks outside the volume would clear bits of nothing.
    if (static_cast<uint64_t>(e.startBlock) + e.blockCount > total) HFSPLUS_CORRUPTED();
    blocks.Append(e);
  }
}

uint32_t HFSPlusDriver::RequirePrivateFolder() {
  const uint32_t known = PrivateFolderId();
  if (known != 0) return known;
  HFSPlusString name;
  name.SetPrivateDirectoryName();
  const Record folder = NewEntry(kRootFolderId, name, true, [](Record& r) {
    // Kept out of sight: only the links reach what lies in it.
    Common::PutBE16(r.data() + rec::kMode, 040000);
    Common::PutBE16(r.data() + kFinderFlags, kFinderInvisible);
  });
  privateFolder_ = RecordId(folder);
  privateLooked_ = true;
  return privateFolder_;
}

void HFSPlusDriver::AddSymlink(uint32_t parentId, const std::u16string& leaf, const std::u16string& target) {
  if (readOnly_) RefuseChange();
  if (IsDotOrDotDot(leaf)) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileCreate);
  if (target.empty()) HFSPLUS_NOT_SUPPORTED();
  std::string bytes;
  Common::Utf16ToUtf8(bytes, target);
  // The reader refuses longer targets; such a link could never be followed.
  if (bytes.empty() || bytes.size() > kMaxLinkTargetBytes) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileCreate);
  if (!IsNewLeaf(leaf, parentId) || IsPrivateFolder(parentId)) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileCreate);
  const HFSPlusString name(leaf);
  const FolderTouch touch(*this, parentId);
  // An entry of that name stays as it is.
  if (NameTaken(parentId, name)) return;
  // The data first, so the record that names it is written after it.
  Record link = NewEntry(parentId, name, false, [](Record& r) {
    Common::PutBE16(r.data() + 2, kFlagThreadExists);
    Common::PutBE16(r.data() + rec::kMode, 0120644);
    std::memcpy(r.data() + rec::kFileType, "slnk", 4);
    std::memcpy(r.data() + rec::kCreator, "rhap", 4);
  });
  try {
    HFSPlusFileObject file(this, link);
    uint32_t done = 0;
    file.WriteAt(bytes.data(), 0, static_cast<uint32_t>(bytes.size()), &done);
    if (done != bytes.size()) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileCreate);
  } catch (...) {
    // A link without its target reads as corrupted: it goes again.
    try {
      RemoveFileEntry(parentId, leaf);
    } catch (...) {
    }
    throw;
  }
}

void HFSPlusDriver::AddHardLink(uint32_t parentId, const std::u16string& leaf, uint32_t sourceParentId,
                                const std::u16string& sourceLeaf) {
  if (readOnly_) RefuseChange();
  if (IsDotOrDotDot(leaf) || IsDotOrDotDot(sourceLeaf)) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileCreate);
  if (!IsNewLeaf(leaf, parentId)) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileCreate);
  if (!IsEntryLeaf(sourceLeaf, sourceParentId)) HFSPLUS_NOT_FOUND();
  const uint32_t known = PrivateFolderId();
  if (IsPrivateFolder(sourceParentId) || IsPrivateFolder(parentId)) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileCreate);
  const FolderTouch touch(*this, parentId);
  const HFSPlusString name(leaf);
  if (NameTaken(parentId, name)) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileDelete);
  HFSPlusString sourceName(sourceLeaf);
  Record source = catalog_->GetRecordByName(sourceName, sourceParentId);
  if (RecordType(source) != kFileRecord || source.size() < kFileRecordBytes)
    ThrowFileError(COMMON_LINE_TAG, Common::kErrFileCreate);
  const uint16_t kind = RecordMode(source) & kTypeMask;
  if (kind != 0x8000 && kind != 0xA000) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileCreate);
  const uint32_t sourceId = RecordId(source);
  sourceName = catalog_->GetName(sourceId);

  Record inode;
  if (IsHardLink(source)) {
    inode = catalog_->ResolveHardLink(source);
    if (inode.size() < kFileRecordBytes || Common::GetBE32(inode.data() + rec::kSpecial) == 0) HFSPLUS_CORRUPTED();
  } else {
    // The shared file's new name must be free.
    if (known != 0 && NameTaken(known, HFSPlusString::INodeName(sourceId))) HFSPLUS_CORRUPTED();
  }
  const uint32_t next = header_->Field32(vh::kNextCatalogId);
  // Two new ids at most; none may wrap.
  if (next < 16 || next >= 0xFFFFFFFDu) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileCreate);
  BeginEntryChange();
  const uint32_t rootCreated = Common::GetBE32(catalog_->GetRecordById(kRootFolderId).data() + rec::kCreateDate);
  const auto linkTo = [&](uint32_t inodeId) {
    return [inodeId, rootCreated](Record& r) {
      Common::PutBE16(r.data() + 2, kFlagThreadExists);
      for (uint32_t at : {rec::kCreateDate, rec::kContentModDate, rec::kAttributeModDate, rec::kAccessDate})
        Common::PutBE32(r.data() + at, rootCreated);
      Common::PutBE16(r.data() + rec::kMode, 0100000);
      Common::PutBE32(r.data() + rec::kSpecial, inodeId);
      std::memcpy(r.data() + rec::kFileType, "hlnk", 4);
      std::memcpy(r.data() + rec::kCreator, "hfs+", 4);
      Common::PutBE16(r.data() + kFinderFlags, kFinderInited);
    };
  };
  const uint32_t now = HfsTimeNow();
  if (!inode.empty()) {
    const uint32_t inodeId = RecordId(inode);
    NewEntry(parentId, name, false, linkTo(inodeId));
    Common::PutBE32(inode.data() + rec::kSpecial, Common::GetBE32(inode.data() + rec::kSpecial) + 1);
    Common::PutBE32(inode.data() + rec::kAttributeModDate, now);
    ReplaceRecord(inode);
    return;
  }
  // Every record of the change has room before the first one moves.
  catalog_->Tree().Reserve(8);
  const uint32_t privateId = RequirePrivateFolder();
  // The file keeps its id, forks and dates under its new name; links take
  // its old place and the new one.
  RemoveEntryRecords(sourceParentId, sourceName, sourceId, false);
  Common::PutBE32(source.data() + rec::kSpecial, 2);
  Common::PutBE32(source.data() + rec::kAttributeModDate, now);
  Common::PutBE16(source.data() + 2, static_cast<uint16_t>(Common::GetBE16(source.data() + 2) | kFlagThreadExists));
  InsertEntry(privateId, HFSPlusString::INodeName(sourceId), source);
  NewEntry(sourceParentId, sourceName, false, linkTo(sourceId));
  NewEntry(parentId, name, false, linkTo(sourceId));
}

void HFSPlusDriver::ChangeEntryRecord(uint32_t parentId, const std::u16string& leaf,
                                      const std::function<void(Record&)>& change) {
  if (readOnly_) RefuseChange();
  if (!IsEntryLeaf(leaf, parentId)) HFSPLUS_NOT_FOUND();
  const FolderTouch touch(*this, parentId);
  const Record record = catalog_->GetRecordByName(HFSPlusString(leaf), parentId);
  const uint16_t type = RecordType(record);
  if (type != kFileRecord && type != kFolderRecord) HFSPLUS_NOT_FOUND();
  // A link shows its shared file's times, mode and owner: that is the
  // record to change.
  ChangeRecordById(IsHardLink(record) ? RecordId(catalog_->ResolveHardLink(record)) : RecordId(record), change);
}

void HFSPlusDriver::ChangeRecordById(uint32_t id, const std::function<void(Record&)>& change) {
  if (readOnly_) RefuseChange();
  Record record = catalog_->GetRecordById(id);
  const uint16_t type = RecordType(record);
  if ((type != kFileRecord || record.size() < kFileRecordBytes) &&
      (type != kFolderRecord || record.size() < kFolderRecordBytes))
    HFSPLUS_NOT_FOUND();
  BeginEntryChange();
  change(record);
  Common::PutBE32(record.data() + rec::kAttributeModDate, HfsTimeNow());
  ReplaceRecord(record);
  header_->SetField32(vh::kModifyDate, HfsLocalTimeNow());
  headerDirty_ = true;
}

void HFSPlusDriver::WriteFileData(const void* buffer, uint64_t offset, uint32_t length) {
  WriteBytes(buffer, offset, length, kClassData);
}

void HFSPlusDriver::CopyForkBlocks(const ExtentsDescriptorArray& from, const ExtentsDescriptorArray& to,
                                   uint64_t bytes) {
  const uint32_t blockSize = header_->BlockSize();
  std::vector<uint8_t> buffer;
  uint64_t done = 0;
  while (done < bytes) {
    const uint32_t forkBlock = static_cast<uint32_t>(done / blockSize);
    const AreaLimits<uint32_t> source = from.GetArea(forkBlock);
    const AreaLimits<uint32_t> target = to.GetArea(forkBlock);
    const uint64_t run = std::min<uint64_t>({static_cast<uint64_t>(source.Length()) * blockSize,
                                             static_cast<uint64_t>(target.Length()) * blockSize, bytes - done,
                                             kScratchBytes});
    if (run == 0) HFSPLUS_CORRUPTED();
    buffer.resize(static_cast<size_t>(run));
    ReadBytes(buffer.data(), static_cast<uint64_t>(source.start) * blockSize, static_cast<uint32_t>(run));
    WriteBytes(buffer.data(), static_cast<uint64_t>(target.start) * blockSize, static_cast<uint32_t>(run), kClassData);
    done += run;
  }
}

void HFSPlusDriver::ZeroFileData(uint64_t offset, uint64_t length) {
  const std::vector<uint8_t> zeros(static_cast<size_t>(std::min<uint64_t>(length, kScratchBytes)), 0);
  while (length != 0) {
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(length, zeros.size()));
    WriteBytes(zeros.data(), offset, piece, kClassData);
    offset += piece;
    length -= piece;
  }
}

void HFSPlusDriver::ResizeFork(Record& target, uint8_t forkType, uint64_t size, uint64_t zeroUpTo) {
  if (readOnly_) RefuseChange();
  if (RecordType(target) != kFileRecord || target.size() < kFileRecordBytes) HFSPLUS_CORRUPTED();
  // The caller's copy changes only once the new record is in place; the
  // catalog's own is the one changed, another object may have changed it.
  Record record = catalog_->GetRecordById(RecordId(target));
  if (RecordType(record) != kFileRecord || record.size() < kFileRecordBytes) HFSPLUS_CORRUPTED();
  if (IsHardLink(record)) HFSPLUS_NOT_SUPPORTED();
  const uint32_t id = RecordId(record);
  const uint32_t blockSize = header_->BlockSize();
  const bool data = forkType == kDataForkType;
  uint8_t* forkData = record.data() + (data ? rec::kDataFork : rec::kResourceFork);
  const ForkContent old(forkData, id, forkType, extents_.get(), blockSize, header_->TotalBlocks());
  ExtentsDescriptorArray list;
  for (const ExtentDescriptor& e : old.Extents()) list.Append(e);
  const uint64_t oldSize = old.LogicalSize();
  const uint64_t needed = (size + blockSize - 1) / blockSize;
  if (needed > 0xFFFFFFFFu) ThrowFileError(COMMON_LINE_TAG, Common::kErrDiskFull);
  // A growth that cannot fit writes nothing, not even the in-use mark.
  allocation_->Load();
  if (needed > list.TotalBlocks() && needed - list.TotalBlocks() > allocation_->FreeBlocks())
    ThrowFileError(COMMON_LINE_TAG, Common::kErrDiskFull);
  BeginChange();
  ExtentsDescriptorArray kept;
  if (needed > list.TotalBlocks()) {
    // Exactly the blocks the new size needs: readers take a whole block
    // past the logical size as damage, and the search behind the last
    // extent keeps a file written piece by piece in one run where it can.
    const uint64_t exact = needed - list.TotalBlocks();
    if (exact > allocation_->FreeBlocks()) ThrowFileError(COMMON_LINE_TAG, Common::kErrDiskFull);
    kept = list;
    if (!allocation_->Allocate(id, static_cast<uint32_t>(exact), kept)) {
      // No room beside the fork: the whole fork moves where there is.
      if (list.TotalBlocks() + exact > allocation_->FreeBlocks()) ThrowFileError(COMMON_LINE_TAG, Common::kErrDiskFull);
      kept = allocation_->Reallocate(id, static_cast<uint32_t>(exact), list);
      if (kept.Extents().empty()) ThrowFileError(COMMON_LINE_TAG, Common::kErrDiskFull);
      try {
        CopyForkBlocks(list, kept, oldSize);
      } catch (...) {
        allocation_->FreeExtents(kept);
        throw;
      }
      // The old blocks go back only once the records name the new ones.
      allocation_->DeferFree(list);
    }
  } else {
    // Whole allocated blocks past the new end go back.
    ExtentsDescriptorArray cut;
    uint64_t left = needed;
    for (const ExtentDescriptor& e : list.Extents()) {
      const uint32_t keep = static_cast<uint32_t>(std::min<uint64_t>(left, e.blockCount));
      if (keep != 0) kept.Append({e.startBlock, keep});
      if (keep != e.blockCount) cut.Append({e.startBlock + keep, e.blockCount - keep});
      left -= keep;
    }
    if (cut.TotalBlocks() != 0) allocation_->DeferFree(cut);
  }
  Common::PutBE64(forkData, size);
  Common::PutBE32(forkData + 12, static_cast<uint32_t>(kept.TotalBlocks()));
  // The new bytes read as zeros, written before the records name them.
  if (zeroUpTo > oldSize) {
    const ForkContent grown(forkData, kept, blockSize, header_->TotalBlocks());
    uint64_t at = oldSize;
    const uint64_t end = std::min(zeroUpTo, size);
    while (at < end) {
      uint64_t volumeByte = 0, run = 0;
      if (!grown.Locate(at, &volumeByte, &run)) HFSPLUS_CORRUPTED();
      const uint64_t piece = std::min(run, end - at);
      ZeroFileData(volumeByte, piece);
      at += piece;
    }
  }
  uint8_t group[64];
  std::memset(forkData + 16, 0, 64);
  if (kept.GroupCount() != 0) {
    kept.GetGroup(0, group);
    std::memcpy(forkData + 16, group, 64);
  }
  extents_->RemoveExtentRecords(id, forkType);
  for (uint32_t g = 1; g < kept.GroupCount(); ++g) {
    kept.GetGroup(g, group);
    extents_->AddExtentRecord(id, forkType, kept.GroupStart(g), group);
  }
  const uint32_t now = HfsTimeNow();
  Common::PutBE32(record.data() + rec::kContentModDate, now);
  Common::PutBE32(record.data() + rec::kAttributeModDate, now);
  ReplaceRecord(record);
  header_->SetField32(vh::kModifyDate, HfsLocalTimeNow());
  headerDirty_ = true;
  target = std::move(record);
}

void HFSPlusDriver::FlushAll() {
  FileSystemDriver::FlushAll();
  FlushMetadata();
}

std::unique_ptr<HFSPlusVolumeHeader> HFSPlusDriver::ReadHeader(bool alternate) {
  const uint64_t at = alternate ? SectorCount() * FileSystemDriver::SectorSize() - kHeaderPosition : kHeaderPosition;
  uint8_t raw[kVolumeHeaderBytes];
  ReadBytes(raw, at, sizeof raw);
  return std::unique_ptr<HFSPlusVolumeHeader>(
      new HFSPlusVolumeHeader(raw, alternate, SectorCount(), FileSystemDriver::SectorSize()));
}

void HFSPlusDriver::ReadRaw(void* buffer, uint64_t offset, uint32_t length) {
  const uint32_t s = FileSystemDriver::SectorSize();
  const uint64_t volumeBytes = SectorCount() * s;
  if (offset > volumeBytes || length > volumeBytes - offset) HFSPLUS_CORRUPTED();
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (length != 0) {
    const uint64_t first = offset / s;
    const uint32_t skip = static_cast<uint32_t>(offset % s);
    // Whole sectors into an aligned buffer need no copy: a file's data read
    // in large pieces goes straight to the caller. A short read ending
    // inside a sector goes whole through the scratch buffer instead, one
    // device read rather than two.
    const bool shortWithTail = length <= kShortReadBytes && length % s != 0;
    if (skip == 0 && length >= s && !shortWithTail && reinterpret_cast<uintptr_t>(out) % s == 0) {
      const uint32_t whole = length / s * s;
      FileSystemDriver::ReadSectors(out, first, whole / s);
      out += whole;
      offset += whole;
      length -= whole;
      continue;
    }
    const uint32_t piece = std::min<uint32_t>(length, kScratchBytes - skip);
    const uint64_t sectors = (skip + piece + s - 1) / s;
    if (scratch_.size() < kScratchBytes + s) scratch_.resize(kScratchBytes + 2 * s);
    // The sector reads want an aligned buffer.
    uint8_t* aligned = scratch_.data() + (s - reinterpret_cast<uintptr_t>(scratch_.data()) % s) % s;
    FileSystemDriver::ReadSectors(aligned, first, sectors);
    std::memcpy(out, aligned + skip, piece);
    out += piece;
    offset += piece;
    length -= piece;
  }
}

void HFSPlusDriver::ReadBytes(void* buffer, uint64_t offset, uint32_t length) {
  if (replay_.Empty()) return ReadRaw(buffer, offset, length);
  ReadThroughReplayMap(replay_, FileSystemDriver::SectorSize(), offset, length, static_cast<uint8_t*>(buffer),
                       [&](uint8_t* out, uint64_t at, uint32_t n) { ReadRaw(out, at, n); });
}

void HFSPlusDriver::PrepareJournal() {
  journal_->AllowWrites();
  // The journal's blocks belong to it: a bitmap that hands them out would
  // let file data land in the ring.
  const uint32_t blockSize = header_->BlockSize();
  const uint64_t firstBlock = journal_->Offset() / blockSize;
  const uint64_t lastBlock = (journal_->Offset() + journal_->Size() - 1) / blockSize;
  const uint32_t infoBlock = header_->Field32(vh::kJournalInfoBlock);
  if (lastBlock >= allocation_->TotalBlocks() || !allocation_->IsAllocated(infoBlock)) HFSPLUS_CORRUPTED();
  for (uint64_t b = firstBlock; b <= lastBlock; ++b)
    if (!allocation_->IsAllocated(static_cast<uint32_t>(b))) HFSPLUS_CORRUPTED();
  if (journal_->NeedsInitialize()) {
    journal_->Initialize();
  } else if (!journal_->IsClean()) {
    // What the last system left goes home first, behind barriers.
    journal_->Replay(true);
  }
}

void HFSPlusDriver::ReadVolume(void* buffer, uint64_t offset, uint32_t length) {
  // Node-sized pieces only: a whole allocation file would crowd out the nodes.
  constexpr uint32_t kKeptPieceBytes = 64 * 1024;
  constexpr uint64_t kKeptBudget = 1024 * 1024;
  if (!keepReads_ || !readOnly_ || length == 0 || length > kKeptPieceBytes) return ReadBytes(buffer, offset, length);
  const auto found = keptAt_.find(offset);
  if (found != keptAt_.end() && found->second->bytes.size() == length) {
    kept_.splice(kept_.begin(), kept_, found->second);
    std::memcpy(buffer, found->second->bytes.data(), length);
    return;
  }
  ReadBytes(buffer, offset, length);
  if (found != keptAt_.end()) {
    keptBytes_ -= found->second->bytes.size();
    kept_.erase(found->second);
    keptAt_.erase(found);
  }
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  kept_.push_front(KeptRead{offset, std::vector<uint8_t>(in, in + length)});
  keptAt_[offset] = kept_.begin();
  keptBytes_ += length;
  while (keptBytes_ > kKeptBudget) {
    keptBytes_ -= kept_.back().bytes.size();
    keptAt_.erase(kept_.back().offset);
    kept_.pop_back();
  }
}

void HFSPlusDriver::ReadSectors(uint64_t first, uint32_t count, uint8_t* out) {
  const uint32_t s = FileSystemDriver::SectorSize();
  ReadRaw(out, first * s, count * s);
}

void HFSPlusDriver::WriteSectors(uint64_t first, uint32_t count, const uint8_t* data) {
  if (readOnly_) RefuseChange();
  const uint32_t s = FileSystemDriver::SectorSize();
  if (first > SectorCount() || count > SectorCount() - first) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileWrite);
  // The device wants buffers aligned to its sectors.
  const uint64_t bytes = static_cast<uint64_t>(count) * s;
  std::vector<uint8_t> staging(static_cast<size_t>(std::min<uint64_t>(bytes, kScratchBytes)) + s);
  uint8_t* aligned = staging.data() + (s - reinterpret_cast<uintptr_t>(staging.data()) % s) % s;
  for (uint64_t done = 0; done < bytes;) {
    const uint64_t piece = std::min<uint64_t>(bytes - done, kScratchBytes / s * s);
    std::memcpy(aligned, data + done, static_cast<size_t>(piece));
    WriteBlocks(aligned, first + done / s, piece / s, kClassJournal);
    done += piece;
  }
}
void HFSPlusDriver::WriteVolume(const void* buffer, uint64_t offset, uint32_t length) {
  WriteBytes(buffer, offset, length, writeClass_);
}

void HFSPlusDriver::GetSpaceInfo(uint64_t* total, uint64_t* free, uint64_t* available) {
  const uint64_t blockSize = header_->BlockSize();
  *total = blockSize * header_->TotalBlocks();
  *free = blockSize * header_->Field32(vh::kFreeBlocks);
  *available = *free;
}

void HFSPlusDriver::GetVolumeLabel(char16_t* buffer, uint32_t size) {
  if (size == 0) return;
  const std::u16string label = catalog_->GetVolumeName().ToUnicode();
  const size_t n = std::min<size_t>(label.size(), size - 1);
  std::memcpy(buffer, label.data(), 2 * n);
  buffer[n] = 0;
}

FileSystemDriver::DirectoryObject* HFSPlusDriver::OpenDirectoryObject(uint64_t id) {
  return new HFSPlusDirectoryObject(this, id);
}

uint32_t HFSPlusDriver::PrivateFolderId() {
  if (!privateLooked_) {
    try {
      privateFolder_ = catalog_->GetPrivateDataFolderId();
    } catch (const Common::Error& e) {
      if (e.Code() != Common::kErrFileNotFound) throw;
      privateFolder_ = 0;
    }
    privateLooked_ = true;
  }
  return privateFolder_;
}

ForkContent HFSPlusDriver::DataFork(const Record& record) {
  if (RecordType(record) != kFileRecord || record.size() < kFileRecordBytes) HFSPLUS_CORRUPTED();
  return ForkContent(record.data() + rec::kDataFork, RecordId(record), kDataForkType, extents_.get(),
                     header_->BlockSize(), header_->TotalBlocks());
}

void HFSPlusDriver::NoteParent(uint32_t child, uint32_t parent) {
  if (child == kRootFolderId || child == parent) HFSPLUS_CORRUPTED();
  const auto known = parents_.find(child);
  if (known != parents_.end()) {
    if (known->second != parent) HFSPLUS_CORRUPTED();
    return;
  }
  // The folder's own thread must name the folder it was found in: one
  // naming another makes the catalog disagree with itself, and one naming
  // a folder below it makes the folder its own ancestor.
  if (catalog_->GetParentId(child) != parent) HFSPLUS_CORRUPTED();
  uint32_t up = parent;
  for (size_t steps = 0; steps <= parents_.size(); ++steps) {
    if (up == child) HFSPLUS_CORRUPTED();
    const auto above = parents_.find(up);
    if (above == parents_.end()) break;
    up = above->second;
  }
  parents_.emplace(child, parent);
}

// ---- directories ----

HFSPlusDriver::HFSPlusDirectoryObject::HFSPlusDirectoryObject(HFSPlusDriver* driver, uint64_t id)
    : DirectoryObject(driver, id), folderId_(id == 0 ? kRootFolderId : static_cast<uint32_t>(id)) {
  if (id > 0xFFFFFFFFu) HFSPLUS_NOT_FOUND();
  const Record record = driver->Catalog().GetRecordById(folderId_);
  if (RecordType(record) != kFolderRecord) HFSPLUS_NOT_FOUND();
}

Record HFSPlusDriver::HFSPlusDirectoryObject::Lookup(const std::u16string& leaf, HFSPlusString& name) {
  if (leaf.empty() || IsDotOrDotDot(leaf) || IsHiddenName(leaf, folderId_)) HFSPLUS_NOT_FOUND();
  if (leaf.size() > kMaxNameUnits) HFSPLUS_NOT_FOUND();
  name.FromUnicode(leaf);
  Record record = Hfs()->Catalog().GetRecordByName(name, folderId_);
  // Folding may have found another spelling: the entry shows as stored.
  name = Hfs()->Catalog().GetName(RecordId(record));
  return record;
}

FileSystemDriver::IteratorObject* HFSPlusDriver::HFSPlusDirectoryObject::CreateIterator() {
  std::unique_ptr<HFSPlusIterator> it(new HFSPlusIterator(Hfs(), folderId_));
  if (!it->Next()) return nullptr;
  return it.release();
}

FileSystemDriver::IteratorObject* HFSPlusDriver::HFSPlusDirectoryObject::GetEntryIterator(const std::u16string& leaf) {
  HFSPlusString name;
  Record record = Lookup(leaf, name);
  return new HFSPlusIterator(Hfs(), folderId_, name, std::move(record));
}

FileSystemDriver::IteratorObject* HFSPlusDriver::HFSPlusDirectoryObject::GetEntryIteratorById(
    const file_identifier* id) {
  return GetEntryIterator(id ? std::u16string(id->GetName()) : std::u16string());
}

uint64_t HFSPlusDriver::HFSPlusDirectoryObject::LookupDirectory(const std::u16string& leaf) {
  HFSPlusString name;
  const Record record = Lookup(leaf, name);
  if (RecordType(record) != kFolderRecord) HFSPLUS_FAIL_OPEN();
  const uint32_t id = RecordId(record);
  Hfs()->NoteParent(id, folderId_);
  return id;
}

FileSystemDriver::FileObject* HFSPlusDriver::HFSPlusDirectoryObject::OpenFile(const std::u16string& leaf) {
  HFSPlusString name;
  Record record = Lookup(leaf, name);
  HFSPlusIterator it(Hfs(), folderId_, name, std::move(record));
  return OpenFileAt(&it);
}

FileSystemDriver::FileObject* HFSPlusDriver::HFSPlusDirectoryObject::OpenFileAt(IteratorObject* entry) {
  auto* it = dynamic_cast<HFSPlusIterator*>(entry);
  if (it == nullptr || RecordType(it->CurrentRecord()) != kFileRecord) HFSPLUS_FAIL_OPEN();
  return new HFSPlusFileObject(Hfs(), it->DataRecord());
}

FileSystemDriver::FileObject* HFSPlusDriver::HFSPlusDirectoryObject::OpenFileById(const file_identifier* id) {
  return OpenFile(id ? std::u16string(id->GetName()) : std::u16string());
}

FileSystemDriver::FileObject* HFSPlusDriver::HFSPlusDirectoryObject::CreateFile(const std::u16string& leaf) {
  return new HFSPlusFileObject(Hfs(), Hfs()->AddFile(folderId_, leaf));
}
void HFSPlusDriver::HFSPlusDirectoryObject::DeleteFile(const std::u16string& leaf) {
  Hfs()->RemoveFileEntry(folderId_, leaf);
}
void HFSPlusDriver::HFSPlusDirectoryObject::RemoveDirectory(const std::u16string& leaf) {
  Hfs()->RemoveFolder(folderId_, leaf);
}

void HFSPlusDriver::HFSPlusDirectoryObject::CreateDirectory(const std::u16string& leaf) {
  Hfs()->AddFolder(folderId_, leaf);
}
void HFSPlusDriver::HFSPlusDirectoryObject::Rename(const std::u16string& oldLeaf, DirectoryObject* target,
                                                   const std::u16string& newLeaf) {
  auto* to = dynamic_cast<HFSPlusDirectoryObject*>(target);
  if (target && (!to || to->Driver() != Driver())) HFSPLUS_NOT_SUPPORTED();
  Hfs()->MoveEntry(folderId_, oldLeaf, to ? to->FolderId() : folderId_, newLeaf);
}
void HFSPlusDriver::HFSPlusDirectoryObject::ReplaceFile(const std::u16string& leaf, const std::u16string& replaced) {
  Hfs()->ReplaceFileEntry(folderId_, leaf, replaced);
}
void HFSPlusDriver::HFSPlusDirectoryObject::CreateHardLink(const std::u16string& newLeaf,
                                                           DirectoryObject* existingDirectory,
                                                           const std::u16string& existingLeaf) {
  auto* from = dynamic_cast<HFSPlusDirectoryObject*>(existingDirectory);
  if (Hfs()->IsVolumeReadOnly()) RefuseChange();
  if (!from || from->Driver() != Driver()) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileCreate);
  Hfs()->AddHardLink(folderId_, newLeaf, from->FolderId(), existingLeaf);
}
void HFSPlusDriver::HFSPlusDirectoryObject::CreateSymlink(const std::u16string& leaf, const std::u16string& target) {
  Hfs()->AddSymlink(folderId_, leaf, target);
}
void HFSPlusDriver::HFSPlusDirectoryObject::SetFileAttributes(const std::u16string&, uint32_t) {
  if (Hfs()->IsVolumeReadOnly()) RefuseChange();
  HFSPLUS_NOT_SUPPORTED();
}
void HFSPlusDriver::HFSPlusDirectoryObject::SetPermissions(const std::u16string& leaf, uint32_t mode) {
  // The kind of entry stays what it is.
  Hfs()->ChangeEntryRecord(folderId_, leaf, [&](Record& r) {
    Common::PutBE16(r.data() + rec::kMode, static_cast<uint16_t>((RecordMode(r) & kTypeMask) | (mode & 07777)));
  });
}
void HFSPlusDriver::HFSPlusDirectoryObject::SetOwner(const std::u16string& leaf, uint32_t uid, uint32_t gid) {
  Hfs()->ChangeEntryRecord(folderId_, leaf, [&](Record& r) {
    Common::PutBE32(r.data() + rec::kOwner, uid);
    Common::PutBE32(r.data() + rec::kGroup, gid);
  });
}
void HFSPlusDriver::HFSPlusDirectoryObject::SetTimes(const std::u16string& leaf, uint64_t modification,
                                                     uint64_t creation, uint64_t access) {
  Hfs()->ChangeEntryRecord(folderId_, leaf, [&](Record& r) {
    Hfs()->DropFileTouch(RecordId(r));
    PutTimes(r, modification, creation, access);
  });
}
void HFSPlusDriver::HFSPlusDirectoryObject::SetSecurity(const std::u16string& leaf, const void* record,
                                                        uint32_t size) {
  if (Hfs()->IsVolumeReadOnly()) RefuseChange();
  if (record == nullptr || size != kPermissionsBytes) HFSPLUS_CORRUPTED();
  const uint8_t* block = static_cast<const uint8_t*>(record);
  Hfs()->ChangeEntryRecord(folderId_, leaf, [&](Record& r) { PutPermissions(r, block); });
}

FileSystemDriver::FileObject* HFSPlusDriver::HFSPlusDirectoryObject::OpenResourceFork(const std::u16string& leaf) {
  HFSPlusString name;
  Record record = Lookup(leaf, name);
  if (RecordType(record) != kFileRecord) HFSPLUS_FAIL_OPEN();
  HFSPlusIterator it(Hfs(), folderId_, name, std::move(record));
  return new HFSPlusFileObject(Hfs(), it.DataRecord(), kResourceForkType);
}

FileSystemDriver::FileObject* HFSPlusDriver::HFSPlusDirectoryObject::OpenFork(const std::u16string& leaf,
                                                                             const std::u16string& fork) {
  if (fork != u"rsrc") HFSPLUS_NOT_SUPPORTED();
  return OpenResourceFork(leaf);
}

FileSystemDriver::BackupObject* HFSPlusDriver::HFSPlusDirectoryObject::CreateBackupObject(IteratorObject* entry,
                                                                                          uint32_t flags) {
  HFSPlusBackupObjectFactory factory(*Hfs());
  if (entry == nullptr) return factory.CreateBackupObject(folderId_, flags);
  auto* it = dynamic_cast<HFSPlusIterator*>(entry);
  if (it == nullptr) HFSPLUS_FAIL_OPEN();
  return factory.CreateFromRecord(it->CurrentRecord(), flags);
}

// ---- iterators ----

HFSPlusDriver::HFSPlusIterator::HFSPlusIterator(HFSPlusDriver* driver, uint32_t folderId)
    : driver_(driver), folderId_(folderId), key_(CatalogKey(folderId, HFSPlusString())) {}

HFSPlusDriver::HFSPlusIterator::HFSPlusIterator(HFSPlusDriver* driver, uint32_t folderId, const HFSPlusString& name,
                                                Record record)
    : driver_(driver), folderId_(folderId), started_(true), key_(CatalogKey(folderId, name)) {
  Take(name, std::move(record));
}

void HFSPlusDriver::HFSPlusIterator::Take(const HFSPlusString& name, Record record) {
  name_ = name;
  shown_ = name.ToUnicode();
  record_ = std::move(record);
  shared_.clear();
  targetRead_ = false;
  target_.clear();
}

bool HFSPlusDriver::HFSPlusIterator::Next() {
  // Each step starts from the last key, so a folder of any size costs one
  // node path of memory; while the catalog has no edit, from the record
  // the last step stopped at, without a descent.
  BTree& tree = driver_->Catalog().Tree();
  const std::vector<uint8_t> from = key_;
  const bool skipEqual = started_;
  bool found = false;
  HFSPlusString name;
  Record record;
  tree.WalkFrom(from.data(), [&](const uint8_t* key, uint16_t keySize, const uint8_t* data, uint16_t dataSize) {
    if (keySize < 8 || Common::GetBE32(key + 2) != folderId_) return false;
    if (skipEqual && tree.CompareKeys(key, from.data()) <= 0) return true;
    const uint16_t type = dataSize < 2 ? 0 : Common::GetBE16(data);
    if (type == kFolderThread || type == kFileThread) return true;
    Record r(data, data + dataSize);
    name = HFSPlusString::FromCatalogKey(key, keySize);
    key_.assign(key, key + keySize);
    if (type != kFolderRecord && type != kFileRecord) HFSPLUS_CORRUPTED();
    if ((type == kFolderRecord && r.size() < kFolderRecordBytes) || (type == kFileRecord && r.size() < kFileRecordBytes))
      HFSPLUS_CORRUPTED();
    if (IsHiddenName(name.ToUnicode(), folderId_)) return true;
    record = std::move(r);
    found = true;
    return false;
  }, &mark_);
  started_ = true;
  if (!found) return false;
  Take(name, std::move(record));
  return true;
}

file_identifier* HFSPlusDriver::HFSPlusIterator::GetIdentifier() { return new EntryName(shown_); }

Record HFSPlusDriver::HFSPlusIterator::DataRecord() {
  if (IsHardLink(record_)) return driver_->Catalog().ResolveHardLink(record_);
  return record_;
}

uint64_t HFSPlusDriver::HFSPlusIterator::GetSize() {
  if (RecordType(record_) != kFileRecord) return 0;
  const Record data = DataRecord();
  return Common::GetBE64(data.data() + rec::kDataFork);
}

uint64_t HFSPlusDriver::HFSPlusIterator::GetAllocatedSize() {
  if (RecordType(record_) != kFileRecord) return 0;
  const Record data = DataRecord();
  return static_cast<uint64_t>(Common::GetBE32(data.data() + rec::kDataFork + 12)) * driver_->BlockSize();
}

uint32_t HFSPlusDriver::HFSPlusIterator::GetKind() {
  if (RecordType(record_) == kFolderRecord) return 128;
  switch (RecordMode(record_) & kTypeMask) {
    case 0xA000: return 5;
    case 0x2000: return 1;
    case 0x6000: return 2;
    case 0x1000: return 3;
    case 0xC000: return 4;
    default: return 0;
  }
}

uint64_t HFSPlusDriver::HFSPlusIterator::Time(uint32_t offset) {
  // Dates before 1970 show as 1970; a link shows its shared file's.
  const Record& shown = Shown();
  const int64_t ms = HfsTimeToMs(Common::GetBE32(shown.data() + offset));
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t HFSPlusDriver::HFSPlusIterator::GetVolumeOffset() {
  if (RecordType(record_) != kFileRecord) return 0;
  const ForkContent fork = driver_->DataFork(DataRecord());
  uint64_t at = 0, run = 0;
  if (fork.LogicalSize() == 0 || !fork.Locate(0, &at, &run)) return 0;
  return at / driver_->FileSystemDriver::SectorSize();
}

const Record& HFSPlusDriver::HFSPlusIterator::Shown() {
  if (!IsHardLink(record_)) return record_;
  if (shared_.empty()) shared_ = DataRecord();
  return shared_;
}

uint32_t HFSPlusDriver::HFSPlusIterator::GetMode() {
  const uint16_t mode = RecordMode(Shown());
  return mode == 0 ? 0xFFFFFFFFu : mode;
}

uint32_t HFSPlusDriver::HFSPlusIterator::GetLinkCount() {
  if (!IsHardLink(record_)) return 1;
  const uint32_t count = Common::GetBE32(DataRecord().data() + rec::kSpecial);
  return count == 0 ? 1 : count;
}

uint32_t HFSPlusDriver::HFSPlusIterator::GetUid() { return Common::GetBE32(Shown().data() + rec::kOwner); }
uint32_t HFSPlusDriver::HFSPlusIterator::GetGid() { return Common::GetBE32(Shown().data() + rec::kGroup); }

const char16_t* HFSPlusDriver::HFSPlusIterator::GetLinkTarget() {
  if (!IsSymlink(record_)) return nullptr;
  if (!targetRead_) {
    const ForkContent fork = driver_->DataFork(record_);
    // A target is a path: anything longer is no target this driver reads.
    if (fork.LogicalSize() > kMaxLinkTargetBytes) HFSPLUS_CORRUPTED();
    std::string bytes(static_cast<size_t>(fork.LogicalSize()), '\0');
    fork.Read(0, reinterpret_cast<uint8_t*>(&bytes[0]), static_cast<uint32_t>(bytes.size()),
              [&](uint64_t at, uint32_t n, uint8_t* out) { driver_->ReadBytes(out, at, n); });
    // Nor is one holding a NUL: it would be cut there, pointing elsewhere.
    if (bytes.find('\0') != std::string::npos) HFSPLUS_CORRUPTED();
    Common::Utf8ToUtf16(target_, bytes);
    targetRead_ = true;
  }
  return target_.c_str();
}

// ---- files ----

HFSPlusDriver::HFSPlusFileObject::HFSPlusFileObject(HFSPlusDriver* driver, const Record& dataRecord,
                                                    uint8_t forkType)
    : driver_(driver),
      record_(dataRecord),
      forkType_(forkType),
      fork_(driver->Fork(dataRecord, forkType)),
      epoch_(driver->RecordEpoch()) {
  driver_->NoteOpenFile(RecordId(record_), true);
}

HFSPlusDriver::HFSPlusFileObject::~HFSPlusFileObject() { driver_->NoteOpenFile(RecordId(record_), false); }

void HFSPlusDriver::HFSPlusFileObject::Refresh() {
  if (epoch_ == driver_->RecordEpoch()) return;
  Record fresh = driver_->Catalog().GetRecordById(RecordId(record_));
  fork_ = driver_->Fork(fresh, forkType_);
  record_ = std::move(fresh);
  epoch_ = driver_->RecordEpoch();
}

FileSystemDriver::BackupObject* HFSPlusDriver::HFSPlusFileObject::CreateBackupObject(uint32_t flags) {
  return HFSPlusBackupObjectFactory(*driver_).CreateFromRecord(record_, flags);
}

void HFSPlusDriver::HFSPlusFileObject::GetExtent(uint64_t offset, uint64_t* firstSector, uint64_t* sectorCount) {
  Refresh();
  uint64_t at = 0, run = 0;
  if (offset >= fork_.LogicalSize() || !fork_.Locate(offset, &at, &run)) {
    *firstSector = 0;
    *sectorCount = 0;
    return;
  }
  const uint32_t s = driver_->FileSystemDriver::SectorSize();
  *firstSector = at / s;
  *sectorCount = (at % s + run) / s;
}

void HFSPlusDriver::HFSPlusFileObject::ReadAt(void* buffer, uint64_t offset, uint32_t size, uint32_t* done) {
  *done = 0;
  Refresh();
  *done = fork_.Read(offset, static_cast<uint8_t*>(buffer), size,
                     [&](uint64_t at, uint32_t n, uint8_t* out) { driver_->ReadBytes(out, at, n); });
}

void HFSPlusDriver::HFSPlusFileObject::RefuseIfLocked() {
  if ((Common::GetBE16(record_.data() + 2) & kFlagLocked) == 0) return;
  // The access date is noted as for any write; a mount whose only act is
  // this refusal still writes nothing.
  driver_->NoteFileTouch(RecordId(record_), false);
  ThrowFileError(COMMON_LINE_TAG, Common::kErrFileLock);
}

void HFSPlusDriver::HFSPlusFileObject::WriteAt(const void* buffer, uint64_t offset, uint32_t size, uint32_t* done) {
  *done = 0;
  if (driver_->IsVolumeReadOnly()) RefuseChange();
  Refresh();
  RefuseIfLocked();
  if (size == 0) {
    // Nothing to copy, but it still counts as an access.
    driver_->BeginChange();
    driver_->NoteFileTouch(RecordId(record_), false);
    return;
  }
  if (offset + size < offset) ThrowFileError(COMMON_LINE_TAG, Common::kErrFileWrite);
  if (offset + size > fork_.LogicalSize()) {
    // Only the gap before the new bytes needs zeros.
    driver_->ResizeFork(record_, forkType_, offset + size, offset);
    fork_ = driver_->Fork(record_, forkType_);
    epoch_ = driver_->RecordEpoch();
  } else {
    driver_->BeginChange();
  }
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  uint32_t left = size;
  while (left != 0) {
    uint64_t at = 0, run = 0;
    if (!fork_.Locate(offset, &at, &run)) HFSPLUS_CORRUPTED();
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(run, left));
    driver_->WriteFileData(in, at, piece);
    in += piece;
    offset += piece;
    left -= piece;
    *done += piece;
  }
  driver_->NoteFileTouch(RecordId(record_), true);
}
void HFSPlusDriver::HFSPlusFileObject::SetSize(uint64_t size) {
  if (driver_->IsVolumeReadOnly()) RefuseChange();
  Refresh();
  RefuseIfLocked();
  if (size == fork_.LogicalSize()) {
    // Only the access date changes.
    driver_->BeginChange();
    driver_->NoteFileTouch(RecordId(record_), false);
    return;
  }
  driver_->ResizeFork(record_, forkType_, size, size);
  fork_ = driver_->Fork(record_, forkType_);
  epoch_ = driver_->RecordEpoch();
  driver_->NoteFileTouch(RecordId(record_), true);
}
void HFSPlusDriver::HFSPlusFileObject::SetTimes(uint64_t modification, uint64_t creation, uint64_t access) {
  driver_->ChangeRecordById(RecordId(record_), [&](Record& r) {
    driver_->DropFileTouch(RecordId(r));
    PutTimes(r, modification, creation, access);
  });
}
void HFSPlusDriver::HFSPlusFileObject::Flush() {
  if (!driver_->IsVolumeReadOnly()) driver_->ApplyFileTouches(RecordId(record_));
}

// ---- the probe row ----

namespace {

FileSystemMountHandler* CreateHFSPlusHandler(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount,
                                             uint32_t cacheKey, const uint8_t*, const uint8_t*, uint32_t) {
  return MakeDriverOrNull<HFSPlusDriver>(device, firstSector, sectorCount, cacheKey);
}

}  // namespace

void InstallHFSPlusDriver() noexcept { SetProbeFactory(ProbeRow::kHfsPlus, &CreateHFSPlusHandler); }

namespace {
const bool g_installed = (InstallHFSPlusDriver(), true);
}  // namespace

}  // namespace hfsplus
