/*
 * Looks up, adds and removes entries in the object id and reparse point indexes kept by files
 * under $Extend. ExtendIndex finds the index file by name and holds a read side for lookups;
 * changes go through a short-lived IndexEdit, after which the read side is rebuilt. ObjectIdIndex
 * and ReparseIndex lay out the entry bytes and check for presence first, so adding twice or
 * removing what is absent does nothing. ForgetIndexedIds uses both to drop what a file record has
 * registered.
 */
#include "fsdrivers/ntfs/ntfs_object_indexes.h"

#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "fsdrivers/ntfs/ntfs_errors.h"
#include "fsdrivers/ntfs/ntfs_index_edit.h"

namespace ntfs {

namespace {

using Common::GetLE32;
using Common::GetLE64;
using Common::PutLE16;
using Common::PutLE32;
using Common::PutLE64;

constexpr uint64_t kExtendRecord = 11;
// 16 bytes of header, 16 of id and 56 of data make 88. The data is the 8-byte file reference
// followed by 48 bytes of birth ids.
constexpr uint32_t kObjectIdEntryBytes = 88;
constexpr uint32_t kObjectIdDataBytes = 56;
constexpr uint32_t kReparseEntryBytes = 32;
constexpr uint32_t kReparseKeyBytes = 12;

// The tag takes bytes 0 to 3 and the reference bytes 4 to 11 with no padding between, so the key
// has to be built bytewise and not copied from a struct.
std::vector<uint8_t> ReparseKey(uint32_t tag, uint64_t reference) {
  std::vector<uint8_t> key(kReparseKeyBytes);
  PutLE32(key.data(), tag);
  PutLE64(key.data() + 4, reference);
  return key;
}

}  // namespace

// A volume older than 3.0, an unreadable $Extend record or a missing name leaves the index absent
// without an error. Once the name is found, failures to open the file or its index are passed on.
ExtendIndex::ExtendIndex(NTFSDriver& driver, const std::u16string& file, const std::u16string& index)
    : driver_(driver), index_(index) {
  if (driver.Version() < 0x0300) return;
  Mft& mft = driver.Table();
  std::unique_ptr<FileRecord> extend;
  try {
    extend = std::make_unique<FileRecord>(mft, kExtendRecord);
  } catch (const Common::Error&) {
    // No $Extend: no such index.
    return;
  }
  uint64_t reference;
  {
    FileNameIndex names(*extend, mft, u"$I30", driver.Upcase());
    const std::vector<uint8_t> key = MakeFileNameKey(file);
    std::unique_ptr<IndexCursor> found = names.Find(key.data(), static_cast<uint32_t>(key.size()));
    if (!found) return;
    // The first 8 bytes of a file name index entry are the reference of the file it names.
    reference = GetLE64(found->Entry());
  }
  file_ = driver.OpenFileRecord(reference);
  record_ = file_->Number();
  read_ = std::make_unique<WordsIndex>(*file_, mft, index_);
}

// The read side was built on *file_, so it has to go before the record does.
ExtendIndex::~ExtendIndex() {
  read_.reset();
  file_.reset();
}

void ExtendIndex::Reopen() {
  // The read side keeps the nodes it met; a change makes them stale.
  read_.reset();
  file_ = std::make_shared<FileRecord>(driver_.Table(), record_);
  read_ = std::make_unique<WordsIndex>(*file_, driver_.Table(), index_);
}

std::unique_ptr<IndexCursor> ExtendIndex::Find(const uint8_t* key, uint32_t length) {
  if (!read_) return nullptr;
  return read_->Find(key, length);
}

// Walks the tree through the edit side, independent of the nodes the read side has cached.
std::vector<std::vector<uint8_t>> ExtendIndex::Entries() {
  if (!Present()) return {};
  return IndexEdit<WordsOrder>(driver_.Table(), record_, index_).Entries();
}

// Every change runs through here. The writable check comes before the write class is touched, so a
// refusal leaves the class alone. After that, both ways out set kClassData and reopen the read
// side; a failed change needs this too, since some of its node writes may have landed.
void ExtendIndex::Edit(const std::function<void(IndexEditBase&)>& change) {
  if (!Present()) return;
  driver_.CheckWritable();
  driver_.SetWriteClass(kClassIndex);
  try {
    IndexEdit<WordsOrder> edit(driver_.Table(), record_, index_);
    change(edit);
  } catch (...) {
    driver_.SetWriteClass(kClassData);
    Reopen();
    throw;
  }
  driver_.SetWriteClass(kClassData);
  Reopen();
}

void ExtendIndex::Insert(const std::vector<uint8_t>& entry) {
  Edit([&](IndexEditBase& edit) { edit.Insert(entry); });
}

void ExtendIndex::Delete(const uint8_t* key, uint32_t length) {
  Edit([&](IndexEditBase& edit) { edit.Delete(key, length); });
}

ObjectIdIndex::ObjectIdIndex(NTFSDriver& driver) : ExtendIndex(driver, u"$ObjId", u"$O") {}

// Returns the file reference stored for the id, or 0 when the id or the whole index is absent.
uint64_t ObjectIdIndex::Lookup(const uint8_t* id) {
  std::unique_ptr<IndexCursor> c = Find(id, kObjectIdBytes);
  if (!c) return 0;
  const uint8_t* e = c->Entry();
  const uint32_t at = Common::GetLE16(e), length = Common::GetLE16(e + 2);
  // The data offset and length come from disk: the 8 bytes of the reference must start past the
  // header and end within the entry.
  if (length < 8 || at < kEntryHeader || at + 8u > EntryLength(e)) NTFS_CORRUPTED();
  return GetLE64(e + at);
}

// An id already present keeps its entry and its reference. Without that test Insert would raise
// the equal key error.
void ObjectIdIndex::Add(const uint8_t* id, uint64_t reference, const uint8_t* birth) {
  if (!Present() || Find(id, kObjectIdBytes)) return;
  std::vector<uint8_t> e(kObjectIdEntryBytes, 0);
  const uint32_t dataAt = kEntryHeader + kObjectIdBytes;
  // The data starts at 16 + 16 = 32 and its 56 bytes end at 88, the entry length.
  PutLE16(e.data(), static_cast<uint16_t>(dataAt));
  PutLE16(e.data() + 2, kObjectIdDataBytes);
  PutLE16(e.data() + 8, kObjectIdEntryBytes);
  PutLE16(e.data() + 10, kObjectIdBytes);
  std::memcpy(e.data() + kEntryHeader, id, kObjectIdBytes);
  PutLE64(e.data() + dataAt, reference);
  // Without birth ids these 48 bytes stay zero from the vector's fill.
  if (birth) std::memcpy(e.data() + dataAt + 8, birth, 48);
  Insert(e);
}

void ObjectIdIndex::Remove(const uint8_t* id) {
  // Delete raises an error for a missing key; the lookup turns that case into a no-op. It also
  // covers an absent index, for which Find gives null.
  if (!Find(id, kObjectIdBytes)) return;
  Delete(id, kObjectIdBytes);
}

ReparseIndex::ReparseIndex(NTFSDriver& driver) : ExtendIndex(driver, u"$Reparse", u"$R") {}

bool ReparseIndex::Contains(uint32_t tag, uint64_t reference) {
  const std::vector<uint8_t> key = ReparseKey(tag, reference);
  return Find(key.data(), kReparseKeyBytes) != nullptr;
}

void ReparseIndex::Add(uint32_t tag, uint64_t reference) {
  if (!Present() || Contains(tag, reference)) return;
  std::vector<uint8_t> e(kReparseEntryBytes, 0);
  // The entry has a key but no data: the offset 28 is 16 + 12, the data length stays 0, and the
  // total is rounded up to a multiple of 8, giving 32.
  PutLE16(e.data(), 28);
  PutLE16(e.data() + 8, kReparseEntryBytes);
  PutLE16(e.data() + 10, kReparseKeyBytes);
  const std::vector<uint8_t> key = ReparseKey(tag, reference);
  std::memcpy(e.data() + kEntryHeader, key.data(), key.size());
  Insert(e);
}

void ReparseIndex::Remove(uint32_t tag, uint64_t reference) {
  if (!Contains(tag, reference)) return;
  const std::vector<uint8_t> key = ReparseKey(tag, reference);
  Delete(key.data(), kReparseKeyBytes);
}

// The id and the tag are read from the file's own attributes, so this has to run while the record
// still holds them. An attribute too short for its key is skipped, and the other one is still
// handled.
void ForgetIndexedIds(NTFSDriver& driver, uint64_t record) {
  if (driver.Version() < 0x0300) return;
  FileRecord file(driver.Table(), record);
  const uint64_t reference = file.GetFileReference();
  if (auto id = file.GetAttribute(kAttrObjectId, u"")) {
    uint8_t bytes[kObjectIdBytes];
    if (id->Size() >= kObjectIdBytes && id->Read(driver.Volume(), 0, bytes, sizeof bytes) == sizeof bytes)
      driver.ObjectIds().Remove(bytes);
  }
  if (auto reparse = file.GetAttribute(kAttrReparsePoint, u"")) {
    // Only the tag, the first 4 bytes of the reparse data, is needed; the rest of the key is the
    // file's reference.
    uint8_t tag[4];
    if (reparse->Size() >= 4 && reparse->Read(driver.Volume(), 0, tag, sizeof tag) == sizeof tag)
      driver.Reparses().Remove(GetLE32(tag), reference);
  }
}

}  // namespace ntfs
