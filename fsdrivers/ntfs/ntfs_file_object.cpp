/*
 * Reads and changes the metadata of one open file record: times, attribute bits, security and the
 * copies of these kept with its names. A change travels as a FileInfoChange, first into
 * $STANDARD_INFORMATION, then into the $FILE_NAME values, and last into the parents' index
 * entries. Changes are made in a copy of the record's bytes, which is written back whole and only
 * when a field really differs. Whether times are stored at all depends on maintainTimes_, which
 * both update methods consult. Security goes either into the record's own descriptor or into the
 * shared store, with the record keeping an id.
 */
#include "fsdrivers/ntfs/ntfs_file_object.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>

#include "common/endian.h"
#include "common/line_tag.h"
#include "fsdrivers/ntfs/attribute_writer.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_directory.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "fsdrivers/ntfs/ntfs_errors.h"
#include "fsdrivers/ntfs/ntfs_file_names.h"
#include "fsdrivers/ntfs/ntfs_security_store.h"

namespace ntfs {

namespace {

// The shorter size covers the four times and the attribute bits; the security id at 52 exists only
// in values of at least 72 bytes.
constexpr uint32_t kStandardInformationBytes = 48;
constexpr uint32_t kAttrSecurityDescriptor = 0x50;
constexpr uint64_t kMaxOwnDescriptor = 0x40000;
constexpr uint32_t kSecurityInformationBytes = 72;
constexpr uint32_t kSecurityIdAt = 52;

// Stores `value` at `at` when it differs; answers whether it did.
bool Store64(uint8_t* at, uint64_t value) {
  if (Common::GetLE64(at) == value) return false;
  Common::PutLE64(at, value);
  return true;
}

bool Store32(uint8_t* at, uint32_t value) {
  if (Common::GetLE32(at) == value) return false;
  Common::PutLE32(at, value);
  return true;
}

uint32_t Merged(uint32_t stored, uint32_t given, bool merge, uint32_t mask) {
  // With mask 0x3127, stored 0x10000020 and given 0x21 make 0x10000021: the directory bit lies
  // outside the mask and survives. Without merge the given value replaces everything.
  return merge ? (stored & ~mask) | (given & mask) : given;
}

// The resident value of an attribute inside a copy of its record.
uint8_t* ValueIn(std::vector<uint8_t>& record, uint32_t type, int32_t instance, uint32_t minimum) {
  const uint8_t* header =
      FindAttributeInRecord(record.data(), static_cast<uint32_t>(record.size()), type, u"", 0, instance);
  if (!header || AttrNonResident(header) || AttrValueLength(header) < minimum) NTFS_CORRUPTED();
  // Goes back through the vector's own data() to get a writable pointer from the const one. It is
  // good only until the vector is resized.
  return record.data() + (header - record.data()) + AttrValueOffset(header);
}

void WriteRecordAs(NTFSDriver* driver, uint64_t n, const std::vector<uint8_t>& bytes) {
  // The write class is state of the driver, so it is put back on both ways out; otherwise later
  // writes would be counted as record writes.
  const uint32_t previous = driver->CurrentWriteClass();
  driver->SetWriteClass(kClassRecords);
  try {
    driver->Table().WriteRecord(n, bytes);
  } catch (...) {
    driver->SetWriteClass(previous);
    throw;
  }
  driver->SetWriteClass(previous);
}

}  // namespace

bool ReplaceResidentValue(NTFSDriver* driver, uint64_t record, uint32_t type, const uint8_t* value, uint32_t length) {
  std::vector<uint8_t> bytes(*driver->Table().Record(record));
  const uint8_t* header = FindAttributeInRecord(bytes.data(), static_cast<uint32_t>(bytes.size()), type, u"", 0);
  if (!header || AttrNonResident(header)) return false;
  // Kept as offsets, since resizing may move the vector's storage and leave `header` dangling.
  const uint32_t at = static_cast<uint32_t>(header - bytes.data());
  const uint32_t valueAt = AttrValueOffset(header);
  try {
    // The attribute grows or shrinks to a multiple of 8: a value at 24 with 100 bytes ends at 124
    // and takes 128. The exact length goes into the value length field afterwards.
    ResizeAttributeInRecord(bytes, at, (valueAt + length + 7) & ~7u);
  } catch (const Common::Error& e) {
    // Only the lack of room is turned into false, which lets the caller store the value another
    // way; other errors go on up. The change so far is in the local copy, so the volume is
    // untouched.
    if (e.Code() != Common::kErrNotSupported) throw;
    return false;
  }
  Common::PutLE32(bytes.data() + at + layout::attr::kValueLength, length);
  if (length) std::memcpy(bytes.data() + at + valueAt, value, length);
  WriteRecordAs(driver, record, bytes);
  return true;
}

namespace {
std::atomic<uint64_t (*)()> g_clock{nullptr};
}  // namespace

void SetFileTimeClock(uint64_t (*clock)()) noexcept { g_clock.store(clock); }

uint64_t CurrentFileTime() {
  // Loaded once, so the pointer tested is the pointer called even if another thread replaces the
  // clock in between.
  if (uint64_t (*clock)() = g_clock.load()) return clock();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return MsToFileTime(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
}

uint32_t NTFSFileObject::GetFileAttributes() {
  auto info = record_->GetAttribute(kAttrStandardInformation, u"");
  if (!info) NTFS_CORRUPTED();
  uint8_t bytes[kStandardInformationBytes];
  if (info->Read(ntfs_->Volume(), 0, bytes, sizeof bytes) != sizeof bytes) NTFS_CORRUPTED();
  // The attribute bits follow the four 8-byte times.
  return Common::GetLE32(bytes + 32);
}

std::vector<uint8_t> NTFSFileObject::GetSecurityDescriptor() {
  auto info = record_->GetAttribute(kAttrStandardInformation, u"");
  if (!info) NTFS_CORRUPTED();
  uint8_t bytes[72];
  // A value too short for an id, or an id of 0, falls through to the record's own descriptor.
  if (info->Size() >= sizeof bytes && info->Read(ntfs_->Volume(), 0, bytes, sizeof bytes) == sizeof bytes) {
    const uint32_t id = Common::GetLE32(bytes + 52);
    if (id != 0) return ntfs_->GetSecurityDescriptor(id);
  }
  std::vector<uint8_t> descriptor;
  if (auto own = record_->GetAttribute(kAttrSecurityDescriptor, u"")) {
    // The limit is checked before the buffer is sized from a length found on disk.
    if (own->Size() > kMaxOwnDescriptor) NTFS_CORRUPTED();
    descriptor.resize(static_cast<size_t>(own->Size()));
    if (own->Read(ntfs_->Volume(), 0, descriptor.data(), static_cast<uint32_t>(descriptor.size())) !=
        descriptor.size())
      NTFS_CORRUPTED();
    return descriptor;
  }
  return DefaultSecurityDescriptor();
}

uint32_t NTFSFileObject::GetSecurityId() {
  auto info = record_->GetAttribute(kAttrStandardInformation, u"");
  if (!info) NTFS_CORRUPTED();
  uint8_t bytes[kSecurityInformationBytes];
  // Being too short is an ordinary case here, unlike a missing attribute, which is reported as
  // damage.
  if (info->Size() < sizeof bytes || info->Read(ntfs_->Volume(), 0, bytes, sizeof bytes) != sizeof bytes) return 0;
  return Common::GetLE32(bytes + kSecurityIdAt);
}

void NTFSFileObject::SetSecurity(const uint8_t* descriptor, uint32_t length) {
  ntfs_->CheckWritable();
  if (record_->GetAttribute(kAttrSecurityDescriptor, u"")) {
    if (length > kMaxOwnDescriptor) NTFS_CORRUPTED();
    Mft& mft = ntfs_->Table();
    // Tried first because it is a single record write. It handles only a resident attribute in a
    // record without an attribute list; the writer below takes the rest.
    if (!record_->HasAttributeList() &&
        ReplaceResidentValue(ntfs_, record_->Number(), kAttrSecurityDescriptor, descriptor, length))
      return;
    AttributeWriter writer(mft, mft.Clusters(), record_->Number(), kAttrSecurityDescriptor, u"");
    // When the descriptor grows, one write from offset 0 covers all old bytes and extends the
    // attribute, so no separate length change is needed.
    if (length > writer.Size()) {
      if (writer.Write(0, descriptor, length) != length) Throw(COMMON_LINE_TAG, Common::kErrFileWrite);
    } else {
      // Held in clusters: the bytes, then the length, two writes (a cut
      // between leaves the new bytes over the old tail).
      if (length && writer.Write(0, descriptor, length) != length) Throw(COMMON_LINE_TAG, Common::kErrFileWrite);
      AttributeWriter(mft, mft.Clusters(), record_->Number(), kAttrSecurityDescriptor, u"").SetSize(length);
    }
    return;
  }
  if (ntfs_->Version() < 0x0300) {
    // A volume older than 3.0 has no shared store: each record holds its
    // own descriptor, as the files the formatter made do. The attribute is
    // made empty, then written as an own one is, which moves it out of the
    // record when it does not fit there.
    if (length > kMaxOwnDescriptor) NTFS_CORRUPTED();
    std::vector<uint8_t> bytes(*record_->Base());
    InsertAttribute(bytes, ResidentAttribute(kAttrSecurityDescriptor, u"", std::vector<uint8_t>(), false));
    WriteRecordAs(ntfs_, record_->Number(), bytes);
    // The call below relies on finding the new attribute and so taking the first branch. Without
    // this check, a lookup that still missed it would insert and recurse again.
    if (!record_->GetAttribute(kAttrSecurityDescriptor, u"")) NTFS_CORRUPTED();
    SetSecurity(descriptor, length);
    return;
  }
  if (record_->HasAttributeList() && record_->List().Find(kAttrStandardInformation, u"", 0).end) NTFS_CORRUPTED();
  std::vector<uint8_t> bytes(*record_->Base());
  // Located before the store is touched, so a record with no place for an id fails before a
  // descriptor is added for it.
  uint8_t* v = ValueIn(bytes, kAttrStandardInformation, -1, kSecurityInformationBytes);
  const uint32_t id = ntfs_->GetSecure().FindOrAddDescriptor(descriptor, length);
  // The descriptor is stored and indexed before the record names it.
  if (Store32(v + kSecurityIdAt, id)) WriteRecordAs(ntfs_, record_->Number(), bytes);
}

void NTFSFileObject::SetAttributes(uint32_t attributes) {
  FileInfoChange c;
  c.hasAttributes = true;
  c.attributes = attributes;
  // One clock reading serves both times, so they come out equal.
  if (maintainTimes_) {
    c.hasModification = c.hasAccess = true;
    c.modification = c.access = CurrentFileTime();
  }
  // The record's main copy goes first; if that fails, the names are not touched.
  UpdateStandardInformation(c, true);
  UpdateFileNames(c, true);
}

void NTFSFileObject::SetDosAttributes(uint32_t attributes) {
  FileInfoChange c;
  c.hasAttributes = true;
  c.attributes = attributes & kDosAttributes;
  // The plain-file mark stands only alone: clear it beside the others.
  c.attributeMask = kDosAttributes | kAttributeNormal;
  UpdateStandardInformation(c, true);
  UpdateFileNames(c, true);
}

bool NTFSFileObject::HasEFS() { return record_->GetAttribute(kAttrLoggedUtilityStream, u"$EFS") != nullptr; }

uint64_t NTFSFileObject::GetFileReference() {
  const RecordBytes base = record_->Base();
  // The sequence number is widened before the shift, which a narrower type could not hold. Record
  // 5 with sequence 5 gives 0x0005000000000005.
  return record_->Number() | uint64_t{RecordSequence(base->data())} << 48;
}

std::vector<std::vector<uint8_t>> NTFSFileObject::FileNames() {
  std::vector<std::vector<uint8_t>> names;
  for (const AttributeInfo& s : record_->Streams()) {
    if (s.type != kAttrFileName) continue;
    // A name may sit in an extension record, so the record is taken from the stream entry and not
    // from the base.
    const RecordBytes held = ntfs_->Table().Record(s.record);
    std::vector<uint8_t> copy(*held);
    const uint8_t* value = ValueIn(copy, kAttrFileName, s.instance, FileNameOrder::kNameAt);
    const uint8_t* header = FindAttributeInRecord(copy.data(), static_cast<uint32_t>(copy.size()), kAttrFileName,
                                                  u"", 0, s.instance);
    const uint32_t length = AttrValueLength(header);
    // A bad name fails the whole call here, whereas UpdateFileNames passes over it.
    FileNameOrder(ntfs_->Upcase()).CheckKey(value, length);
    names.emplace_back(value, value + length);
  }
  return names;
}

void NTFSFileObject::UpdateStandardInformation(const FileInfoChange& c, bool merge) {
  ntfs_->CheckWritable();
  if (record_->HasAttributeList()) {
    // Only the base record is rewritten here; a spread file keeps its times.
    if (record_->List().Find(kAttrStandardInformation, u"", 0).end) NTFS_CORRUPTED();
  }
  // Edited as a copy, so a failure before the write leaves the bytes held by the table as they
  // were.
  std::vector<uint8_t> bytes(*record_->Base());
  uint8_t* v = ValueIn(bytes, kAttrStandardInformation, -1, kStandardInformationBytes);
  bool changed = false;
  if (maintainTimes_) {
    if (c.hasCreation) changed |= Store64(v, c.creation);
    // The bitwise "or" makes both stores run; with || the second field would stay old whenever the
    // first had changed.
    if (c.hasModification) changed |= Store64(v + 8, c.modification) | Store64(v + 16, c.modification);
    if (c.hasAccess) changed |= Store64(v + 24, c.access);
  }
  if (c.hasAttributes) changed |= Store32(v + 32, Merged(Common::GetLE32(v + 32), c.attributes, merge, c.attributeMask));
  if (changed) WriteRecordAs(ntfs_, record_->Number(), bytes);
}

void NTFSFileObject::UpdateFileNames(const FileInfoChange& c, bool merge) {
  ntfs_->CheckWritable();
  // Every record first, then the index copies: a cut leaves the copies
  // behind the records, never ahead.
  std::map<uint64_t, std::vector<uint8_t>> records;
  std::map<uint64_t, bool> changedRecords;
  std::vector<std::vector<uint8_t>> values;
  bool any = false;
  for (const AttributeInfo& s : record_->Streams()) {
    if (s.type != kAttrFileName) continue;
    // Set before the value is examined, so a damaged name still counts as present.
    any = true;
    try {
      auto at = records.find(s.record);
      // Names in the same record share one working copy. Separate copies would make the second
      // write undo the change of the first.
      if (at == records.end()) at = records.emplace(s.record, *ntfs_->Table().Record(s.record)).first;
      uint8_t* v = ValueIn(at->second, kAttrFileName, s.instance, FileNameOrder::kNameAt);
      bool changed = false;
      if (maintainTimes_) {
        if (c.hasCreation) changed |= Store64(v + 8, c.creation);
        if (c.hasModification) changed |= Store64(v + 16, c.modification) | Store64(v + 24, c.modification);
        if (c.hasAccess) changed |= Store64(v + 32, c.access);
      }
      if (c.hasAllocatedSize) changed |= Store64(v + 40, c.allocatedSize);
      if (c.hasDataSize) changed |= Store64(v + 48, c.dataSize);
      if (c.hasAttributes) changed |= Store32(v + 56, Merged(Common::GetLE32(v + 56), c.attributes, merge, c.attributeMask));
      if (c.hasReparseTag) changed |= Store32(v + 60, c.reparseTag);
      if (changed) changedRecords[s.record] = true;
      // Collected even when nothing changed in the record, so an index copy that lagged behind is
      // brought up to date as well.
      values.emplace_back(v, v + FileNameOrder::kNameAt + 2u * KeyNameLength(v));
    } catch (const Common::Error&) {
      // One damaged name does not keep the others stale.
    }
  }
  // A file record with no name at all is taken as damaged.
  if (!any) NTFS_CORRUPTED();
  // Errors here are not caught, so the index copies are not touched if a record could not be
  // written.
  for (const auto& r : changedRecords) WriteRecordAs(ntfs_, r.first, records[r.first]);
  const uint64_t self = GetFileReference();
  // A held name's entry is made from the record when it goes in.
  if (ntfs_->NameHeld(record_->Number())) return;
  for (const auto& v : values) {
    try {
      const uint64_t parent = KeyParent(v.data());
      // The root directory is looked up by id 0, not by its file reference.
      const uint64_t id = RecordNumberOf(parent) == kRootRecord ? 0 : parent;
      auto* directory = dynamic_cast<NTFSDirectory*>(ntfs_->GetDirectoryObjectById(id));
      // The id may lead to no object or to one that is not a directory; either way only this name
      // is passed over.
      if (!directory) continue;
      DirectoryUse use(directory);
      directory->UpdateEntry(self, v);
    } catch (const Common::Error&) {
      // The copy only lags: the record holds the truth.
    }
  }
}

void NTFSFileObject::SetTimes(uint64_t modification, uint64_t creation, uint64_t access) {
  FileInfoChange c;
  c.hasModification = c.hasCreation = c.hasAccess = true;
  c.modification = modification;
  c.creation = creation;
  c.access = access;
  // Both updates leave times alone while this is off, so it must be on for the given values to be
  // stored.
  maintainTimes_ = true;
  UpdateStandardInformation(c, true);
  UpdateFileNames(c, true);
  maintainTimes_ = false;
}

}  // namespace ntfs
