/*
 * Presents one NTFS directory to the generic file system layer: finding names in its $I30 index,
 * iterating, opening files, and reading or updating metadata. Operations given a name go through
 * Lookup, which yields a cursor, and the raw index entry behind that cursor supplies the file
 * reference and the duplicated file name key. Work on a child then opens its file record through
 * the driver. The driver also holds state shared between directory objects: the open files, the
 * registered directories and the names held for each index. Failures are thrown as Common errors,
 * except in a few readers that fall back to index data or an empty result.
 */
#include "fsdrivers/ntfs/ntfs_directory.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "fsdrivers/ntfs/ntfs_errors.h"
#include "fsdrivers/ntfs/ntfs_file.h"
#include "fsdrivers/ntfs/ntfs_reparse.h"

namespace ntfs {

namespace {

// Id 0 selects the root. Any other id whose record number lies below kFirstUserRecord is refused
// as not found, so the metadata records cannot be opened as directories by number.
std::shared_ptr<FileRecord> DirectoryRecord(NTFSDriver* driver, uint64_t id) {
  if (id == 0) return driver->OpenFileRecord(kRootRecord, false);
  if (RecordNumberOf(id) < kFirstUserRecord) Throw(COMMON_LINE_TAG, Common::kErrFileNotFound);
  return driver->OpenFileRecord(id, true);
}

// An index entry begins with the 64-bit file reference, which carries a sequence number above the
// record number. Use RecordNumberOf before comparing it with record constants.
uint64_t EntryReference(const uint8_t* entry) { return Common::GetLE64(entry); }

}  // namespace

// The record is opened in the initializer list, so a bad id throws before anything is registered
// with the driver.
NTFSDirectory::NTFSDirectory(NTFSDriver* driver, uint64_t id)
    : FileSystemDriver::DirectoryObject(driver, id), NTFSFileObject(driver, DirectoryRecord(driver, id)) {
  driver->RegisterDirectory(record_->Number(), this);
}

NTFSDirectory::~NTFSDirectory() {
  ntfs_->UnregisterDirectory(record_->Number(), this);
  // The index was built over *record_, so it is let go while the record is still held.
  index_.reset();
}

// Held names are inserted on each call, not just when the index is first built, because names may
// have been held since the last use.
std::shared_ptr<FileNameIndex> NTFSDirectory::SharedIndex() {
  // Whatever reads the index reads the names held for it too.
  ntfs_->InsertHeldNames(record_->Number());
  if (!index_) index_ = std::make_shared<FileNameIndex>(*record_, ntfs_->Table(), u"$I30", ntfs_->Upcase());
  return index_;
}

// Never returns null: an absent name throws, as does one that is empty or longer than 255 units,
// the most an NTFS name's one-byte length can express. Callers keep the cursor alive for as long
// as they use its Entry() pointer.
std::unique_ptr<IndexCursor> NTFSDirectory::Lookup(const std::u16string& name) {
  if (name.empty() || name.size() > 255) Throw(COMMON_LINE_TAG, Common::kErrFileNotFound);
  const std::vector<uint8_t> key = MakeFileNameKey(name);
  std::unique_ptr<IndexCursor> cursor = Index().Find(key.data(), static_cast<uint32_t>(key.size()));
  if (!cursor) Throw(COMMON_LINE_TAG, Common::kErrFileNotFound);
  return cursor;
}

bool NTFSDirectory::IsHiddenEntry(const uint8_t* entry) const {
  const uint64_t record = RecordNumberOf(EntryReference(entry));
  const uint64_t parent = RecordNumberOf(KeyParent(EntryKey(entry)));
  const uint8_t space = KeyNamespace(EntryKey(entry));
  // The namespace test hides only pure DOS aliases: 2 has bit 0 clear and is not zero. POSIX (0),
  // Win32 (1) and combined (3) names stay visible.
  return ntfs_->IsRecordHidden(record) || record < kFirstUserRecord ||
         (parent < kFirstUserRecord && parent != kRootRecord) || ((space & 1) == 0 && space != 0);
}

// Returns null for a directory with nothing to show. Otherwise the iterator already stands on its
// first entry and the caller owns it; until release() the unique_ptr frees it, also if Next()
// throws.
FileSystemDriver::IteratorObject* NTFSDirectory::CreateIterator() {
  std::unique_ptr<NTFSIterator> it(new NTFSIterator(this, true));
  if (!it->Next()) return nullptr;
  return it.release();
}

FileSystemDriver::IteratorObject* NTFSDirectory::GetEntryIterator(const std::u16string& leaf) {
  return new NTFSIterator(this, leaf, true);
}

FileSystemDriver::IteratorObject* NTFSDirectory::GetEntryIteratorById(const file_identifier* id) {
  return GetEntryIterator(id ? std::u16string(id->GetName()) : std::u16string());
}

// Returns the full reference, sequence number included, though the loop check compares bare record
// numbers. A name that is not a directory throws kErrFileOpen.
uint64_t NTFSDirectory::LookupDirectory(const std::u16string& leaf) {
  std::unique_ptr<IndexCursor> cursor = Lookup(leaf);
  const uint8_t* entry = cursor->Entry();
  if (!(KeyAttributes(EntryKey(entry)) & kFileNameDirectory)) Throw(COMMON_LINE_TAG, Common::kErrFileOpen);
  const uint64_t child = RecordNumberOf(EntryReference(entry));
  // This directory, or the root, below itself would make every walk endless.
  if (child == record_->Number() || child == kRootRecord) Throw(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  return EntryReference(entry);
}

FileSystemDriver::FileObject* NTFSDirectory::OpenFile(const std::u16string& leaf) {
  std::unique_ptr<IndexCursor> cursor = Lookup(leaf);
  return OpenFileEntry(cursor->Entry());
}

FileSystemDriver::FileObject* NTFSDirectory::OpenFileAt(FileSystemDriver::IteratorObject* entry) {
  auto* it = dynamic_cast<NTFSIterator*>(entry);
  if (!it) Throw(COMMON_LINE_TAG, Common::kErrFileOpen);
  // The entry is opened through the directory the iterator belongs to, which need not be this one.
  return it->Directory()->OpenFileEntry(it->Entry());
}

FileSystemDriver::FileObject* NTFSDirectory::OpenFileById(const file_identifier* id) {
  return OpenFile(id ? std::u16string(id->GetName()) : std::u16string());
}

NTFSFile* NTFSDirectory::OpenFileEntry(const uint8_t* entry) {
  const uint8_t* key = EntryKey(entry);
  return OpenFileReference(EntryReference(entry), KeyParent(key), (KeyAttributes(key) & kFileNameDirectory) != 0);
}

// A file that is already open is returned before the directory and visibility checks, so those
// apply only to a first open. Registering the new object makes later opens of the same reference
// share it.
NTFSFile* NTFSDirectory::OpenFileReference(uint64_t reference, uint64_t parentReference, bool directory) {
  if (NTFSFile* open = ntfs_->FindOpenFile(reference)) return open;
  if (directory) Throw(COMMON_LINE_TAG, Common::kErrFileNotFound);
  const uint64_t record = RecordNumberOf(reference), parent = RecordNumberOf(parentReference);
  if (ntfs_->IsRecordHidden(record)) Throw(COMMON_LINE_TAG, Common::kErrFileNotFound);
  if (ntfs_->HideSystemFiles() &&
      (record < kFirstUserRecord || (parent < kFirstUserRecord && parent != kRootRecord)))
    Throw(COMMON_LINE_TAG, Common::kErrFileNotFound);
  auto* file = new NTFSFile(ntfs_, ntfs_->OpenFileRecord(reference, true), reference);
  ntfs_->RegisterOpenFile(reference, file);
  return file;
}

// Each POSIX name counts as one link, while Win32 and DOS names together add one, since a long
// name and its short alias are one link. Names in namespaces 0, 1 and 2 thus give 1 + 1 = 2.
uint32_t NTFSDirectory::CountLinks(const uint8_t* entry) {
  NTFSFileObject file(ntfs_, ntfs_->OpenFileRecord(EntryReference(entry), true));
  uint32_t posix = 0;
  bool windows = false;
  for (const auto& name : file.FileNames()) {
    // Byte 65 of a file name attribute is its namespace, just after the name length at byte 64.
    const uint8_t space = name[65];
    if (space == 0) ++posix;
    if (space & 3) windows = true;
  }
  return posix + (windows ? 1 : 0);
}

// A DOS entry is its own short name. A Win32 entry needs its partner found among the file's names,
// while POSIX and combined names report none.
bool NTFSDirectory::GetShortName(const uint8_t* entry, std::u16string& name) {
  const uint8_t* key = EntryKey(entry);
  const uint8_t space = KeyNamespace(key);
  if (space == 2) {
    name = KeyName(key);
    return true;
  }
  if (space != 1) return false;
  NTFSFileObject file(ntfs_, ntfs_->OpenFileRecord(EntryReference(entry), true));
  for (const auto& value : file.FileNames()) {
    // The parent must match as well, since a file linked into several directories can have a DOS
    // name in another one.
    if (value[65] != 2 || KeyParent(value.data()) != KeyParent(key)) continue;
    std::u16string dos = KeyName(value.data());
    // Called only for its throw: a short name the index does not contain is not reported.
    Lookup(dos);
    name = dos;
    return true;
  }
  return false;
}

void NTFSDirectory::GetLinkTarget(const uint8_t* entry, std::u16string& target) {
  std::shared_ptr<FileRecord> record = ntfs_->OpenFileRecord(EntryReference(entry), true);
  auto reparse = record->GetAttribute(kAttrReparsePoint, u"");
  // The target is left untouched when there is no reparse point, and the size limit is checked
  // before the buffer is allocated.
  if (!reparse || reparse->Size() > kMaxReparseBytes) return;
  std::vector<uint8_t> data(static_cast<size_t>(reparse->Size()));
  const uint32_t got = reparse->Read(ntfs_->Volume(), 0, data.data(), static_cast<uint32_t>(data.size()));
  ParseLinkTarget(data.data(), got, target);
}

// Starts from the copies in the index key, then replaces them with the values in the file's own
// record, which the index may lag behind.
EntryInfo NTFSDirectory::ReadEntryInfo(const uint8_t* entry) {
  const uint8_t* key = EntryKey(entry);
  EntryInfo info;
  for (int i = 0; i < 4; ++i) info.times[i] = KeyTime(key, i);
  info.size = KeyDataSize(key);
  info.allocated = KeyAllocatedSize(key);
  try {
    std::shared_ptr<FileRecord> record = ntfs_->OpenFileRecord(EntryReference(entry), true);
    if (auto standard = record->GetAttribute(kAttrStandardInformation, u"")) {
      uint8_t bytes[32];
      // The four times are replaced only when all 32 bytes arrive, so a short read never mixes in
      // uninitialised bytes.
      if (standard->Read(ntfs_->Volume(), 0, bytes, sizeof bytes) == sizeof bytes)
        for (int i = 0; i < 4; ++i) info.times[i] = Common::GetLE64(bytes + 8 * i);
    }
    if (!(KeyAttributes(key) & kFileNameDirectory)) {
      if (auto data = record->GetAttribute(kAttrData, u"")) {
        info.size = data->Size();
        // Resident data occupies no clusters, so its size is rounded up to a multiple of 8: 13
        // bytes give 20 / 8 * 8 = 16.
        info.allocated = data->Resident() ? (data->Size() + 7) / 8 * 8 : data->AllocatedSize();
      }
    } else {
      info.size = info.allocated = 0;
    }
  } catch (const Common::Error&) {
    // A record that cannot be read leaves the index's copy to show.
  }
  return info;
}

std::vector<uint8_t> NTFSDirectory::GetEntrySecurity(const uint8_t* entry) {
  try {
    NTFSFileObject file(ntfs_, ntfs_->OpenFileRecord(EntryReference(entry), true));
    return file.GetSecurityDescriptor();
  } catch (const Common::Error&) {
    return {};
  }
}

void NTFSDirectory::ExpectEntries(uint64_t count) { ntfs_->ExpectEntries(Record().Number(), count); }

uint32_t NTFSDirectory::GetSecurity(void** record) {
  *record = nullptr;
  std::vector<uint8_t> descriptor;
  try {
    descriptor = GetSecurityDescriptor();
  } catch (const Common::Error&) {
    return 0;
  }
  return HandOutDescriptor(descriptor, record);
}

// The block comes from new uint8_t[], so whoever receives it must release it with the matching
// delete[]. An empty descriptor gives null and length 0.
uint32_t HandOutDescriptor(const std::vector<uint8_t>& descriptor, void** record) {
  *record = nullptr;
  if (descriptor.empty()) return 0;
  uint8_t* block = new uint8_t[descriptor.size()];
  std::copy(descriptor.begin(), descriptor.end(), block);
  *record = block;
  return static_cast<uint32_t>(descriptor.size());
}

// Gives the first sector of the first run that has clusters, skipping leading holes: lcn 100 with
// 8 sectors per cluster gives 800. Missing, resident or wholly sparse data gives 0.
uint64_t NTFSDirectory::GetDataStart(const uint8_t* entry) {
  std::shared_ptr<FileRecord> record = ntfs_->OpenFileRecord(EntryReference(entry), true);
  auto data = record->GetAttribute(kAttrData, u"");
  if (!data || data->Resident()) return 0;
  for (const DataRun& run : data->Runs())
    if (!run.Sparse()) return run.lcn * ntfs_->SectorsPerCluster();
  return 0;
}

void NTFSDirectory::UpdateEntry(uint64_t reference, const std::vector<uint8_t>& fileName) {
  std::u16string name = KeyName(fileName.data());
  std::unique_ptr<IndexCursor> cursor = Lookup(name);
  const uint8_t* entry = cursor->Entry();
  // Another file of an equal name is not this one's copy.
  if (EntryReference(entry) != reference) Throw(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  const uint32_t length = EntryKeyLength(entry);
  if (length < fileName.size()) NTFS_CORRUPTED();
  std::vector<uint8_t> key(EntryKey(entry), EntryKey(entry) + length);
  // Only the duplicated information changes; name and namespace stay.
  std::memcpy(key.data() + 8, fileName.data() + 8, 56);
  // An unchanged key costs no write.
  if (std::equal(key.begin(), key.end(), EntryKey(entry))) return;
  // The write class is driver-wide state, so the previous value is put back on both the normal and
  // the throwing path.
  const uint32_t previous = ntfs_->CurrentWriteClass();
  ntfs_->SetWriteClass(kClassIndex);
  try {
    Index().RewriteKey(cursor->Position(), key.data(), length);
  } catch (...) {
    ntfs_->SetWriteClass(previous);
    throw;
  }
  ntfs_->SetWriteClass(previous);
}

void NTFSDirectory::RefuseChange() const {
  ntfs_->CheckWritable();
  // Entries are neither added, removed nor renamed by this driver.
  Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
}

void NTFSDirectory::CreateSymlink(const std::u16string&, const std::u16string&) { RefuseChange(); }
void NTFSDirectory::SetFileAttributes(const std::u16string& leaf, uint32_t attributes) {
  ntfs_->CheckWritable();
  std::unique_ptr<IndexCursor> cursor = Lookup(leaf);
  const uint8_t* entry = cursor->Entry();
  if (KeyAttributes(EntryKey(entry)) & kFileNameDirectory) {
    NTFSFileObject object(ntfs_, ntfs_->OpenFileRecord(EntryReference(entry), true));
    object.SetDosAttributes(attributes);
    return;
  }
  // An open file's object holds the record: change it through that one.
  OpenFileEntry(entry);
  NTFSFile* file = ntfs_->FindOpenFile(EntryReference(entry));
  // With no references nobody else holds the object, so it is deleted on leaving this scope, even
  // if the change throws. One in use is left to its holders.
  std::unique_ptr<NTFSFile> owned(file->references == 0 ? file : nullptr);
  file->SetDosAttributes(attributes);
}

void NTFSDirectory::SetTimes(const std::u16string& leaf, uint64_t modification, uint64_t creation,
                             uint64_t access) {
  ntfs_->CheckWritable();
  std::unique_ptr<IndexCursor> cursor = Lookup(leaf);
  const uint8_t* entry = cursor->Entry();
  if (KeyAttributes(EntryKey(entry)) & kFileNameDirectory) {
    NTFSFileObject object(ntfs_, ntfs_->OpenFileRecord(EntryReference(entry), true));
    // Times are converted here for the directory's object, whereas the file branch below passes
    // its arguments on unconverted; the two calls are not interchangeable.
    object.SetTimes(MsToFileTime(modification), MsToFileTime(creation), MsToFileTime(access));
    return;
  }
  OpenFileEntry(entry);
  NTFSFile* file = ntfs_->FindOpenFile(EntryReference(entry));
  std::unique_ptr<NTFSFile> owned(file->references == 0 ? file : nullptr);
  file->SetTimes(modification, creation, access);
}

}  // namespace ntfs
