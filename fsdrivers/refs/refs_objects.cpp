// Directories, their entries and links, and file data of the read-only
// ReFS driver: all read through the table cursor, none ever writes.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "common/endian.h"
#include "common/line_tag.h"
#include "common/windows_dir.h"
#include "fsdrivers/framework/driver_objects.h"
#include "fsdrivers/refs/refs_driver.h"
#include "resizer/framework/codecs.h"

using Common::GetLE16;
using Common::GetLE32;
using Common::GetLE64;

namespace {

// A short name for the page size, which the file reads use to split byte offsets into virtual
// pages.
constexpr uint32_t kPage = ReFSDriver::kPageBytes;
constexpr uint64_t kRootDirectoryId = 0x600;
// These values are matched against the first 16-bit word of a directory table key. The second word
// holds the entry kind, and a UTF-16 name follows from byte 4.
constexpr uint16_t kNameRow = 0x30, kSelfRow = 0x10;
constexpr uint16_t kFileKind = 1, kDirectoryKind = 2;
constexpr uint32_t kDirectoryValueLength = 72;
constexpr uint32_t kFileInformationLength = 116;
constexpr uint32_t kReparsePoint = 0x400;
constexpr uint32_t kMountPointTag = 0xA0000003, kSymlinkTag = 0xA000000C;
constexpr uint32_t kNoChecksum = 0x08000000, kPageChecksum = 0x08020001;
// The FILETIME value of 1 January 1970: 11644473600 seconds after 1601, in units of 100 ns.
constexpr uint64_t kFiletimeAt1970 = 116444736000000000ull;

// The three keys below are matched as raw bytes over their full 14 bytes, not through a
// Comparison.
constexpr uint8_t kDataStreamKey[14] = {0x60, 0x01, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0};
constexpr uint8_t kSymlinkKey[14] = {0x44, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0};
constexpr uint8_t kMountPointKey[14] = {0xE4, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0};

[[noreturn]] void Fail(uint64_t tag, uint32_t code) { throw Common::FileError(tag, code); }
// Macros rather than functions, so that COMMON_LINE_TAG expands at the place that fails.
#define REFS_FAIL(code) Fail(COMMON_LINE_TAG, code)
#define REFS_CORRUPTED() Fail(COMMON_LINE_TAG, Common::kErrFileCorrupted)

// Finds the run holding page v_, from keys made of a start and a count. With start 8 and count 4,
// page 10 gives 10 - 8 = 2 < 4, a match, while page 12 lies after the run. A count of zero matches
// nothing.
class RegionComparison : public ReFSDriver::Comparison {
 public:
  explicit RegionComparison(uint64_t v) : v_(v) {}
  int Compare(const uint8_t* key, uint32_t length) const override {
    if (length != 16) REFS_CORRUPTED();
    const uint64_t start = GetLE64(key), count = GetLE64(key + 8);
    // This must come before the subtraction below, which is unsigned and would wrap for a page
    // before the start.
    if (v_ < start) return -1;
    // Written so that a count running past the end of u64 still compares.
    if (v_ - start >= count) return 1;
    return 0;
  }

 private:
  uint64_t v_;
};

// Matches on the row type alone and ignores the rest of the key, so the caller has to check the
// key's length and second word itself.
class DirectorySelfComparison : public ReFSDriver::Comparison {
 public:
  int Compare(const uint8_t* key, uint32_t length) const override {
    if (length < 4) REFS_CORRUPTED();
    const uint16_t type = GetLE16(key);
    return type == kSelfRow ? 0 : (type < kSelfRow ? 1 : -1);
  }
};

// Orders rows by type, then by upcased name. The kind word is not compared, so files and
// directories share one name order and a lookup finds either. The name passed in must already be
// upcased, and both it and the driver are held by reference, so they must outlive the comparison.
class FileNameComparison : public ReFSDriver::Comparison {
 public:
  FileNameComparison(const std::u16string& upper, const ReFSDriver& driver) : upper_(upper), driver_(driver) {}
  int Compare(const uint8_t* key, uint32_t length) const override {
    if (length < 4) REFS_CORRUPTED();
    const uint16_t type = GetLE16(key);
    if (type != kNameRow) return type < kNameRow ? 1 : -1;
    // Two 16-bit words precede the name: a key of 10 bytes has 10 / 2 - 2 = 3 characters. The
    // length check above keeps this from wrapping below zero.
    const size_t keyChars = length / 2 - 2;
    const size_t common = std::min(keyChars, upper_.size());
    for (size_t i = 0; i < common; ++i) {
      const int d = static_cast<int>(upper_[i]) - static_cast<int>(driver_.Upcase(GetLE16(key + 4 + 2 * i)));
      if (d != 0) return d;
    }
    // With an equal common part the shorter name sorts first: searching "AB" against the key "ABC"
    // gives -1.
    if (upper_.size() == keyChars) return 0;
    return upper_.size() < keyChars ? -1 : 1;
  }

 private:
  const std::u16string& upper_;
  const ReFSDriver& driver_;
};

// An entry's identity: its name, no id bytes.
class EntryName : public file_identifier {
 public:
  explicit EntryName(std::u16string name) : name_(std::move(name)) {}
  file_identifier* Clone() const override { return new (std::nothrow) EntryName(name_); }
  const char16_t* GetName() const override { return name_.c_str(); }

 private:
  std::u16string name_;
};

// FILETIME counts 100 ns steps, so 10000 of them make a millisecond: 116444736000010000 becomes 1.
uint64_t ToUnixMs(uint64_t filetime) noexcept { return (filetime - kFiletimeAt1970) / 10000; }

bool IsDrive(const std::u16string& text) { return IsValidFileName(text.c_str(), true); }

}  // namespace

// ---- directories ----

void ReFSDriver::NoteParent(uint64_t child, uint64_t parent) {
  // Looking up the same directory again under the same parent is normal and ends here; a different
  // parent is corruption.
  const auto known = parents_.find(child);
  if (known != parents_.end()) {
    if (known->second != parent) REFS_CORRUPTED();
    return;
  }
  // Each noted directory has one parent, so the chain up from `parent` ends
  // within as many steps as there are notes.
  uint64_t up = parent;
  for (size_t steps = 0; steps <= parents_.size(); ++steps) {
    // Tested before the step up, so a directory named as its own parent fails at once. If 0x702 is
    // already noted under 0x701, noting 0x701 under 0x702 climbs from 0x702 to 0x701, meets the
    // child and fails.
    if (up == child) REFS_CORRUPTED();
    const auto above = parents_.find(up);
    // The chain may end at a directory without a note, such as the root.
    if (above == parents_.end()) break;
    up = above->second;
  }
  parents_.emplace(child, parent);
}

// The base class keeps the id as given, while tableId_ turns 0 into the root's real object id. The
// table reference is looked up once here and reused for each cursor opened on this directory.
ReFSDriver::ReFSDirectory::ReFSDirectory(ReFSDriver* driver, uint64_t id)
    : DirectoryObject(driver, id), tableId_(id == 0 ? kRootDirectoryId : id) {
  driver->LookupObject(tableId_, reference_);
}

// Returns an iterator that the caller owns and that stands on `leaf`. Position throws when there
// is no such entry, so the result is not null, and the unique_ptr frees the iterator in that case.
ReFSDriver::ReFSIterator* ReFSDriver::ReFSDirectory::Positioned(const std::u16string& leaf) {
  std::unique_ptr<ReFSIterator> it(new ReFSIterator(static_cast<ReFSDriver*>(Driver()), tableId_, reference_));
  it->Position(leaf);
  return it.release();
}

// The iterator comes back already standing on the first entry, so a caller must use that entry
// before calling Next. A directory without name rows gives null instead.
FileSystemDriver::IteratorObject* ReFSDriver::ReFSDirectory::CreateIterator() {
  std::unique_ptr<ReFSIterator> it(new ReFSIterator(static_cast<ReFSDriver*>(Driver()), tableId_, reference_));
  if (!it->Next()) return nullptr;
  return it.release();
}

FileSystemDriver::IteratorObject* ReFSDriver::ReFSDirectory::GetEntryIterator(const std::u16string& leaf) {
  return Positioned(leaf);
}

// A null id becomes an empty name, which Position reports as not found.
FileSystemDriver::IteratorObject* ReFSDriver::ReFSDirectory::GetEntryIteratorById(const file_identifier* id) {
  return Positioned(id ? std::u16string(id->GetName()) : std::u16string());
}

uint64_t ReFSDriver::ReFSDirectory::LookupDirectory(const std::u16string& leaf) {
  std::unique_ptr<ReFSIterator> it(Positioned(leaf));
  uint64_t id = 0;
  if (!it->SubdirectoryId(&id)) REFS_FAIL(Common::kErrFileNotFound);
  // The root's ids, or this directory's own, would make every walk below
  // it endless.
  if (id == 0 || id == kRootDirectoryId || id == tableId_) REFS_CORRUPTED();
  // The check above catches a directory directly inside itself; this one catches longer cycles and
  // second parents, before the id reaches the caller.
  static_cast<ReFSDriver*>(Driver())->NoteParent(id, tableId_);
  return id;
}

FileSystemDriver::FileObject* ReFSDriver::ReFSDirectory::OpenFile(const std::u16string& leaf) {
  std::unique_ptr<ReFSIterator> it(Positioned(leaf));
  return it->OpenEntry();
}

// Opens the entry the iterator stands on without a second search. The cast refuses null and
// iterators of another type. The file is read through the iterator's own table, not through this
// directory's.
FileSystemDriver::FileObject* ReFSDriver::ReFSDirectory::OpenFileAt(IteratorObject* entry) {
  auto* it = dynamic_cast<ReFSIterator*>(entry);
  if (!it) REFS_FAIL(Common::kErrFileOpen);
  return it->OpenEntry();
}

FileSystemDriver::FileObject* ReFSDriver::ReFSDirectory::OpenFileById(const file_identifier* id) {
  return OpenFile(id ? std::u16string(id->GetName()) : std::u16string());
}

FileSystemDriver::FileObject* ReFSDriver::ReFSDirectory::CreateFile(const std::u16string&) {
  REFS_FAIL(Common::kErrReadOnly);
}
void ReFSDriver::ReFSDirectory::DeleteFile(const std::u16string&) { REFS_FAIL(Common::kErrReadOnly); }
void ReFSDriver::ReFSDirectory::RemoveDirectory(const std::u16string&) { REFS_FAIL(Common::kErrReadOnly); }
void ReFSDriver::ReFSDirectory::CreateDirectory(const std::u16string&) { REFS_FAIL(Common::kErrReadOnly); }
void ReFSDriver::ReFSDirectory::Rename(const std::u16string&, DirectoryObject*, const std::u16string&) {
  REFS_FAIL(Common::kErrReadOnly);
}
void ReFSDriver::ReFSDirectory::CreateHardLink(const std::u16string&, DirectoryObject*, const std::u16string&) {
  REFS_FAIL(Common::kErrReadOnly);
}
void ReFSDriver::ReFSDirectory::CreateSymlink(const std::u16string&, const std::u16string&) {
  REFS_FAIL(Common::kErrReadOnly);
}
void ReFSDriver::ReFSDirectory::SetFileAttributes(const std::u16string&, uint32_t) {
  REFS_FAIL(Common::kErrReadOnly);
}

// ---- iterators ----

ReFSDriver::ReFSIterator::ReFSIterator(ReFSDriver* driver, uint64_t tableId, const uint8_t reference[24])
    : driver_(driver), tableId_(tableId), cursor_(TableCursor::Open(driver, tableId, reference)) {}

ReFSDriver::ReFSIterator::~ReFSIterator() { delete cursor_; }

// Copies the name but keeps row_ pointing into the page the cursor pins, so row_ is valid only
// until the cursor moves. The key must have at least 6 bytes, which both callers check; below 4
// the character count would wrap.
void ReFSDriver::ReFSIterator::TakeRow(const Row& row) {
  row_ = row;
  positioned_ = true;
  const uint32_t chars = row.keyLength / 2 - 2;
  name_.resize(chars);
  for (uint32_t i = 0; i < chars; ++i) name_[i] = static_cast<char16_t>(GetLE16(row.key + 4 + 2 * i));
}

// State is cleared before the cursor moves, so after the last entry the name is empty, the entry
// tests fail and no link target of an earlier entry remains.
bool ReFSDriver::ReFSIterator::Next() {
  positioned_ = false;
  name_.clear();
  targetKnown_ = hasTarget_ = false;
  target_.clear();
  Row row;
  // The table also holds rows of other types, such as the directory's self row; they are skipped
  // here.
  while (cursor_->NextRow(&row))
    if (row.keyLength >= 6 && GetLE16(row.key) == kNameRow) {
      TakeRow(row);
      return true;
    }
  return false;
}

void ReFSDriver::ReFSIterator::Position(const std::u16string& name) {
  if (name.empty()) REFS_FAIL(Common::kErrFileNotFound);
  std::u16string upper(name);
  for (char16_t& c : upper) c = static_cast<char16_t>(driver_->Upcase(static_cast<uint16_t>(c)));
  Row row;
  // The search goes by upcased characters, but the name taken from the row keeps the case stored
  // on disk.
  if (!cursor_->Find(FileNameComparison(upper, *driver_), &row)) REFS_FAIL(Common::kErrFileNotFound);
  // A name row's key holds at least one character; a shorter one matches nothing.
  if (row.keyLength < 6) REFS_FAIL(Common::kErrFileNotFound);
  // The cached link target belongs to the entry the iterator stood on before.
  targetKnown_ = hasTarget_ = false;
  target_.clear();
  TakeRow(row);
}

// positioned_ is tested first because row_.key is null until a row has been taken.
bool ReFSDriver::ReFSIterator::IsDirectoryEntry() const noexcept {
  return positioned_ && GetLE16(row_.key + 2) == kDirectoryKind;
}

bool ReFSDriver::ReFSIterator::SubdirectoryId(uint64_t* id) const noexcept {
  if (!IsDirectoryEntry() || row_.valueLength < kDirectoryValueLength) return false;
  *id = GetLE64(row_.value);
  return true;
}

bool ReFSDriver::ReFSIterator::IsFileEntry() const noexcept { return positioned_ && GetLE16(row_.key + 2) == kFileKind; }

// The value starts with a 32-bit header length h, and the 16 bits at byte 4 give the offset f of
// the information. The 116 bytes from f must end within h, and h within the value; with f = 8, h
// must be at least 124. Callers rely on this for their reads at fixed offsets and check only for
// null.
const uint8_t* ReFSDriver::ReFSIterator::FileInformation() const noexcept {
  if (!IsFileEntry() || row_.valueLength < 8) return nullptr;
  const uint32_t h = GetLE32(row_.value);
  const uint32_t f = GetLE16(row_.value + 4);
  if (f < 8 || static_cast<uint64_t>(f) + kFileInformationLength > h || row_.valueLength < h) return nullptr;
  return row_.value + f;
}

uint64_t ReFSDriver::ReFSIterator::GetSize() {
  const uint8_t* info = FileInformation();
  return info ? GetLE64(info + 64) : 0;
}

uint64_t ReFSDriver::ReFSIterator::GetAllocatedSize() {
  const uint8_t* info = FileInformation();
  return info ? GetLE64(info + 72) : 0;
}

uint32_t ReFSDriver::ReFSIterator::GetAttributes() {
  if (IsDirectoryEntry()) {
    const uint32_t stored = row_.valueLength >= kDirectoryValueLength ? GetLE32(row_.value + 0x40) : 0;
    // Clears two stored bits, then sets the directory bit 0x10 whatever the row says: a stored
    // 0x10000002 is reported as 0x12. A row too short to hold attributes gives 0x10 alone.
    return (stored & ~0x10000010u) | 0x10;
  }
  const uint8_t* info = FileInformation();
  return info ? GetLE32(info + 32) : 0;
}

uint32_t ReFSDriver::ReFSIterator::GetKind() {
  if (IsDirectoryEntry()) {
    if (row_.valueLength < kDirectoryValueLength) return 0x80;
    if ((GetLE32(row_.value + 0x40) & kReparsePoint) == 0) return 0x80;
    const uint32_t tag = GetLE32(row_.value + 0x44);
    // The symlink tag must be tested before the 0x20000000 bit, which it carries too; otherwise
    // directory symlinks would come back as 0x96, the result for mount points.
    if (tag == kSymlinkTag) return 0x97;
    if (tag == 0x80000009) return 0x9A;
    return (tag & 0x20000000) ? 0x96 : 0x80;
  }
  const uint8_t* info = FileInformation();
  // Among files only symlinks are told apart; other reparse files count as plain ones.
  if (info && (GetLE32(info + 32) & kReparsePoint) && GetLE32(info + 100) == kSymlinkTag) return 5;
  return 0;
}

// Directory rows hold the four times from byte 0x10 of the value, file information from its first
// byte, both in the index order 0 to 3.
uint64_t ReFSDriver::ReFSIterator::Time(int index) {
  if (IsDirectoryEntry()) {
    if (row_.valueLength < kDirectoryValueLength) return 0;
    return ToUnixMs(GetLE64(row_.value + 0x10 + 8 * index));
  }
  const uint8_t* info = FileInformation();
  return info ? ToUnixMs(GetLE64(info + 8 * index)) : 0;
}

// Packs two numbers into 64 bits; 0 means that no id can be formed. The low n bits hold the
// directory part, the number follows above them, and the top four bits hold n / 4, which tells
// where the two meet. Directory part 0x701 with number 5 gives n = 12 and the id
// 0x3000000000005701.
uint64_t ReFSDriver::ReFSIterator::GetFileId() {
  uint64_t directoryPart = 0, number = 0;
  const bool directory = IsDirectoryEntry();
  if (directory) {
    if (row_.valueLength < kDirectoryValueLength) return 0;
    directoryPart = GetLE64(row_.value);
  } else {
    const uint8_t* info = FileInformation();
    if (!info) return 0;
    directoryPart = GetLE64(info + 40);
    number = GetLE64(info + 48);
  }
  uint32_t n = 0;
  while (n <= 60 && (directoryPart >> n) != 0) n += 4;
  // The directory part needs more than 60 bits and would run into the top four.
  if (n > 60) return 0;
  // n is a multiple of 4, so shifting it by 58 puts n / 4 into the top four bits: 12 becomes 3
  // there.
  const uint64_t shift = static_cast<uint64_t>(n) << 58;
  if (directory) return directoryPart | shift;
  // The number has 60 - n bits of room, 48 in the example above; a larger one would spill into the
  // top four bits.
  if ((number >> (60 - n)) != 0) return 0;
  return (number << n) | directoryPart | shift;
}

// Goes down two embedded tables: the entry's value is the root node of a table of the file's
// parts, and the data stream's row in it holds the root node of the run table. Each embedded
// cursor keeps a reference to the page its node lies in, so the file stays usable after the
// iterator has moved or gone.
ReFSDriver::ReFSFile* ReFSDriver::ReFSIterator::OpenEntry() {
  if (!FileInformation()) REFS_FAIL(Common::kErrFileOpen);
  std::unique_ptr<TableCursor> own(
      TableCursor::OpenEmbedded(driver_, tableId_, cursor_->TopPage(), row_.value, row_.valueLength));
  Row stream;
  if (!own->FindByKeyBytes(kDataStreamKey, sizeof kDataStreamKey, &stream)) REFS_FAIL(Common::kErrFileOpen);
  std::unique_ptr<TableCursor> runs(
      TableCursor::OpenEmbedded(driver_, tableId_, own->TopPage(), stream.value, stream.valueLength));
  // The stream information sits in the run table's own header.
  const uint8_t* node = runs->RootNode();
  const uint32_t d = GetLE16(node + 4);
  // The stream information must end before the node's index header, whose offset is the node's
  // first field. With d = 8 that offset must be at least 52.
  if (d < 8 || static_cast<uint64_t>(d) + 44 > GetLE32(node)) REFS_CORRUPTED();
  // `runs` is passed by reference and released in the constructor, so it is still freed here if
  // the allocation throws.
  return new ReFSFile(driver_, runs, GetLE64(node + d + 20), GetLE64(node + d + 28));
}

uint64_t ReFSDriver::ReFSIterator::GetVolumeOffset() {
  std::unique_ptr<ReFSFile> file(OpenEntry());
  // Without valid data there need not be a run holding page 0, so there is no position to report.
  if (file->GetSize() == 0 || file->ValidLength() == 0) REFS_FAIL(Common::kErrNotSupported);
  // Turns a page into a sector number: with 512-byte sectors a page has 32, so page 100 starts at
  // sector 3200.
  return file->FirstPhysicalPage() * driver_->SectorsPerPage();
}

const char16_t* ReFSDriver::ReFSIterator::GetLinkTarget() {
  // A missing target is remembered as well. targetKnown_ is set last, so a computation that throws
  // is tried again on the next call. The returned pointer holds until the iterator moves.
  if (!targetKnown_) {
    std::u16string target;
    hasTarget_ = ComputeLinkTarget(target);
    target_ = std::move(target);
    targetKnown_ = true;
  }
  return hasTarget_ ? target_.c_str() : nullptr;
}

// Finds the table holding the reparse data, then turns the stored path into a Windows path. For a
// directory that table sits in the self row of the directory's own table, for a file in the
// entry's value. Reparse data that does not fit its bounds or lacks the expected form means no
// target, while a broken directory table throws.
bool ReFSDriver::ReFSIterator::ComputeLinkTarget(std::u16string& target) {
  uint32_t tag = 0;
  std::unique_ptr<TableCursor> table;
  if (IsDirectoryEntry()) {
    if (row_.valueLength < kDirectoryValueLength || (GetLE32(row_.value + 0x40) & kReparsePoint) == 0) return false;
    tag = GetLE32(row_.value + 0x44);
    if (tag != kMountPointTag && tag != kSymlinkTag) return false;
    const uint64_t id = GetLE64(row_.value);
    if (id == 0 || id == kRootDirectoryId) REFS_CORRUPTED();
    auto* d = static_cast<ReFSDirectory*>(driver_->GetDirectoryObjectById(id));
    DirectoryUse hold(d);
    // A cursor of its own, as moving cursor_ would invalidate row_ and lose the place in the
    // listing.
    std::unique_ptr<TableCursor> dir(TableCursor::Open(driver_, d->TableId(), d->TableReference()));
    Row self;
    // The comparison looks only at the row type, so the key's exact length and its second word are
    // checked here.
    if (!dir->Find(DirectorySelfComparison(), &self) || self.keyLength != 4 || GetLE16(self.key + 2) != 0)
      REFS_CORRUPTED();
    table.reset(TableCursor::OpenEmbedded(driver_, d->TableId(), dir->TopPage(), self.value, self.valueLength));
    // The embedded table pins the page holding the self row.
  } else {
    const uint8_t* info = FileInformation();
    if (!info || (GetLE32(info + 32) & kReparsePoint) == 0 || GetLE32(info + 100) != kSymlinkTag) return false;
    tag = kSymlinkTag;
    table.reset(TableCursor::OpenEmbedded(driver_, tableId_, cursor_->TopPage(), row_.value, row_.valueLength));
  }
  const bool symlink = tag == kSymlinkTag;
  Row r;
  if (!table->FindByKeyBytes(symlink ? kSymlinkKey : kMountPointKey, 14, &r)) return false;
  if (r.valueLength < 12) return false;
  const uint32_t length = GetLE32(r.value + 4), at = GetLE32(r.value + 8);
  // `at` is checked first, so the subtraction cannot wrap. For a value of 100 bytes with data at
  // 12, the length may be at most 88.
  if (at < 12 || at > r.valueLength || length > r.valueLength - at) return false;
  // Symlink data has a 4-byte flags field before its path area that mount point data lacks.
  const uint32_t pathArea = symlink ? 20 : 16;
  if (length < pathArea) return false;
  const uint8_t* b = r.value + at;
  if (GetLE32(b) != tag) return false;
  // Offset and length of the substitute name, in bytes and relative to the path area.
  const uint32_t nameAt = GetLE16(b + 8), nameLength = GetLE16(b + 10);
  if (static_cast<uint64_t>(pathArea) + nameAt + nameLength > length) return false;
  std::u16string text;
  for (uint32_t i = 0; i + 1 < nameLength; i += 2) {
    const char16_t c = static_cast<char16_t>(GetLE16(b + pathArea + nameAt + i));
    if (c == 0) break;
    text.push_back(c);
  }
  if (symlink && (GetLE32(b + 16) & 1)) {
    target = std::move(text);
    return true;
  }
  if (text.compare(0, 4, u"\\??\\") != 0) return false;
  text.erase(0, 4);
  if (IsDrive(text)) text.push_back(u'\\');
  if (!IsDrive(text.substr(0, text.find(u'\\')))) text.insert(0, u"\\\\?\\");
  target = std::move(text);
  return true;
}

// Null when the iterator stands on no entry; otherwise a new object that the caller owns.
file_identifier* ReFSDriver::ReFSIterator::GetIdentifier() {
  if (name_.empty()) return nullptr;
  return new EntryName(name_);
}

// ---- files ----

ReFSDriver::ReFSFile::ReFSFile(ReFSDriver* driver, std::unique_ptr<TableCursor>& runs, uint64_t size,
                               uint64_t validLength) noexcept
    : driver_(driver), runs_(runs.release()), size_(size), validLength_(validLength) {}

ReFSDriver::ReFSFile::~ReFSFile() { delete runs_; }

// Checks a run row completely before storing it, so run_ never holds a half-accepted run. The
// value repeats the key's start and count, then gives the physical page, the checksum kind, the
// checksum bytes and the checksums themselves.
void ReFSDriver::ReFSFile::TakeRun(const Row& row) {
  const uint8_t* v = row.value;
  if (row.keyLength != 16 || row.valueLength < 32) REFS_CORRUPTED();
  const uint64_t first = GetLE64(v), count = GetLE64(v + 8), physical = GetLE64(v + 16);
  if (first != GetLE64(row.key) || count != GetLE64(row.key + 8)) REFS_CORRUPTED();
  // Also refuses a run whose end wraps past 64 bits, so that FindRun can add first and count
  // without care.
  if (count == 0 || first + count < first) REFS_CORRUPTED();
  // Runs must stay out of the volume's last three pages. With 1000 pages the limit is 997, so a
  // run at page 990 may have at most 7 pages.
  const uint64_t limit = driver_->PageCount() > 3 ? driver_->PageCount() - 3 : 0;
  if (physical == 0 || physical >= limit || count > limit - physical) REFS_CORRUPTED();
  const uint32_t kind = GetLE32(v + 24), bytes = GetLE32(v + 28);
  if (bytes > row.valueLength - 32) REFS_CORRUPTED();
  if (kind == kNoChecksum) {
    if (bytes != 0) REFS_CORRUPTED();
  } else if (kind == kPageChecksum) {
    // One 8-byte checksum per page: 3 pages need exactly 24 bytes. Bounding the count first keeps
    // the product from wrapping.
    if (count >= 2048 || bytes != 8 * count) REFS_CORRUPTED();
  } else {
    REFS_CORRUPTED();
  }
  run_.first = first;
  run_.count = count;
  run_.physical = physical;
  run_.checked = kind == kPageChecksum;
  run_.checksums.clear();
  if (run_.checked)
    for (uint64_t i = 0; i < count; ++i) run_.checksums.push_back(GetLE64(v + 32 + 8 * i));
  hasRun_ = true;
}

// Makes run_ the run holding `page`, or throws. A page in the current run costs nothing, the page
// just after it takes the cursor's next row, and other pages are searched from the key.
void ReFSDriver::ReFSFile::FindRun(uint64_t page) {
  if (hasRun_ && page >= run_.first && page - run_.first < run_.count) return;
  const bool follows = hasRun_ && page == run_.first + run_.count;
  // Cleared before the cursor moves: if something below throws, a later call must not take the old
  // run for the cursor's position.
  hasRun_ = false;
  Row row;
  bool found = false;
  if (page == 0 || follows) {
    if (page == 0) runs_->Reset();
    found = runs_->NextRow(&row);
    // Reading in order, the next run must begin exactly at the wanted page, so a gap or an overlap
    // is corruption. After a run with first 4 and count 3, the next key must start at 7.
    if (found && (row.keyLength != 16 || GetLE64(row.key) != page)) REFS_CORRUPTED();
  } else {
    found = runs_->Find(RegionComparison(page), &row);
  }
  if (!found) REFS_CORRUPTED();
  TakeRun(row);
  // A key claiming the page while the run does not hold it.
  if (page < run_.first || page - run_.first >= run_.count) {
    hasRun_ = false;
    REFS_CORRUPTED();
  }
}

uint64_t ReFSDriver::ReFSFile::FirstPhysicalPage() {
  FindRun(0);
  return run_.physical;
}

// Adds to *done rather than setting it, so the caller must give it a starting value; at or past
// the end of the file it stays unchanged. With size 20000 and valid length 10000, reading 4000
// bytes at 9000 copies 1000 bytes and fills 3000 with zeros.
void ReFSDriver::ReFSFile::ReadAt(void* buffer, uint64_t offset, uint32_t size, uint32_t* done) {
  if (offset >= size_ || size == 0 || offset > static_cast<uint64_t>(INT64_MAX)) return;
  uint64_t n = std::min<uint64_t>(size, size_ - offset);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const uint32_t p = driver_->SectorsPerPage();
  while (n > 0 && offset < validLength_) {
    const uint64_t virtualPage = offset / kPage;
    FindRun(virtualPage);
    const uint64_t index = virtualPage - run_.first;
    // Runs with checksums go through the checked load, which takes a page number. Other runs are
    // read as plain blocks, addressed in sectors.
    const uint64_t physical = run_.physical + index;
    BlockRef page =
        run_.checked ? driver_->LoadCheckedPage(physical, run_.checksums[index]) : driver_->GetBlock(physical * p, p, false);
    const uint32_t within = static_cast<uint32_t>(offset % kPage);
    // A piece ends at the end of the request, of the valid data or of the page, whichever comes
    // first.
    const uint64_t k = std::min<uint64_t>({n, validLength_ - offset, kPage - within});
    std::memcpy(out, page.Data() + within, static_cast<size_t>(k));
    out += k;
    n -= k;
    offset += k;
    *done += static_cast<uint32_t>(k);
  }
  // Past the valid data length the file reads as zeros.
  if (n > 0) {
    std::memset(out, 0, static_cast<size_t>(n));
    *done += static_cast<uint32_t>(n);
  }
}

void ReFSDriver::ReFSFile::GetExtent(uint64_t offset, uint64_t* firstSector, uint64_t* sectorCount) {
  const uint32_t s = driver_->SectorSize();
  // A sector partly valid and partly zero cannot be described by an extent, as its bytes on disk
  // need not be zero past the valid length.
  if (validLength_ < size_ && validLength_ % s != 0) REFS_FAIL(Common::kErrNotSupported);
  if (offset >= size_ || offset % s != 0 || offset > static_cast<uint64_t>(INT64_MAX)) REFS_FAIL(Common::kErrFileEnd);
  // The tail past the valid length has no sectors to read: the first sector is set to all ones and
  // the count covers the rest of the file, rounded up.
  if (offset >= validLength_) {
    *firstSector = ~0ull;
    *sectorCount = (size_ - offset + s - 1) / s;
    return;
  }
  const uint32_t p = driver_->SectorsPerPage();
  FindRun(offset / kPage);
  const uint64_t sector = offset / s;
  // Sectors between the run's start and the offset. With 512-byte sectors, offset 40960 is sector
  // 80; in a run with first 1 and physical 100, that is 80 - 32 = 48 sectors in, at sector 3200 +
  // 48 = 3248.
  const uint64_t into = sector - run_.first * p;
  *firstSector = run_.physical * p + into;
  // The extent stops at the end of the valid data or of the run, so a caller has to ask again from
  // there to get the rest.
  const uint64_t end = std::min(size_, validLength_);
  *sectorCount = std::min<uint64_t>((end - offset + s - 1) / s, run_.count * p - into);
}

void ReFSDriver::ReFSFile::WriteAt(const void*, uint64_t, uint32_t, uint32_t*) { REFS_FAIL(Common::kErrReadOnly); }
void ReFSDriver::ReFSFile::SetSize(uint64_t) { REFS_FAIL(Common::kErrReadOnly); }
void ReFSDriver::ReFSFile::SetTimes(uint64_t, uint64_t, uint64_t) { REFS_FAIL(Common::kErrReadOnly); }
