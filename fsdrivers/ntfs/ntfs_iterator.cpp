/*
 * Walks the entries of a directory index one at a time and answers questions about the current
 * one. Next moves a cursor, Keep copies the entry it reached, and the getters work from that copy,
 * so they do not depend on where the cursor or its index has gone. When the directory has switched
 * to another index since the last step, Resume finds the place again by key. Names, times, short
 * name and link target are fetched on demand and kept until the next call of Next.
 */
#include "fsdrivers/ntfs/ntfs_directory.h"

#include <algorithm>

#include "common/line_tag.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "fsdrivers/ntfs/ntfs_errors.h"
#include "fsdrivers/ntfs/ntfs_reparse.h"

namespace ntfs {

namespace {

constexpr uint32_t kTagWciLink = 0x80000009;
constexpr uint32_t kTagNameSurrogate = 0x20000000;


}  // namespace

// The two exact tags are tested before the surrogate bit because the result would differ:
// 0x80000009 lacks bit 0x20000000, so a directory with it would come out as 128 instead of 154. A
// directory with the mount point tag 0xA0000003 has the bit and gives 150. A file with any other
// tag counts as a plain file, 0.
uint32_t EntryKind(uint32_t a, uint32_t t) {
  const bool directory = (a & kFileNameDirectory) != 0;
  if (!(a & kAttributeReparse)) return directory ? 128 : 0;
  if (t == kTagSymbolicLink) return directory ? 151 : 5;
  if (t == kTagWciLink) return 154;
  if (directory) return (t & kTagNameSurrogate) ? 150 : 128;
  return 0;
}

// No entry is current yet: Next must succeed before a getter that reads the entry can be used.
NTFSIterator::NTFSIterator(NTFSDirectory* directory, bool hide)
    : directory_(directory), index_(directory->SharedIndex()), cursor_(new IndexCursor(*index_)), hide_(hide) {
  directory_->AddUse();
}

// Starts on the named entry, which is current at once. The use count is taken last because the
// destructor does not run when a constructor throws; a hidden or failing name thus leaves no use
// behind.
NTFSIterator::NTFSIterator(NTFSDirectory* directory, const std::u16string& name, bool hide)
    : directory_(directory), index_(directory->SharedIndex()), hide_(hide) {
  cursor_ = directory->Lookup(name);
  if (hide_ && directory_->IsHiddenEntry(cursor_->Entry())) Throw(COMMON_LINE_TAG, Common::kErrFileNotFound);
  Keep();
  directory_->AddUse();
}

// The cursor was built on the index, so it goes first, and both go before the directory's use is
// given up.
NTFSIterator::~NTFSIterator() {
  cursor_.reset();
  index_.reset();
  directory_->ReleaseUse();
}

const uint8_t* NTFSIterator::Entry() const {
  if (entry_.empty()) Throw(COMMON_LINE_TAG, Common::kErrFileNotFound);
  return entry_.data();
}

// equalRun_ holds the names given so far whose keys compare equal to the current one. A key that
// compares different starts a new run, and the test has to come before entry_ is overwritten.
void NTFSIterator::Keep() {
  const uint8_t* e = cursor_->Entry();
  const uint8_t* key = EntryKey(e);
  std::u16string name = KeyName(key);
  if (entry_.empty() || index_->Compare(key, EntryKeyLength(e), EntryKey(entry_.data()),
                                        EntryKeyLength(entry_.data())) != 0)
    equalRun_.clear();
  equalRun_.push_back(std::move(name));
  entry_.assign(e, e + EntryLength(e));
}

// Places a new cursor on the first entry not yet given; false at the end. If the order ranks "a"
// and "A" as equal and only "a" was given, the lower bound may land on either: "a" is in equalRun_
// and is passed over, "A" is returned.
bool NTFSIterator::Resume() {
  index_ = directory_->SharedIndex();
  cursor_.reset(new IndexCursor(*index_));
  if (entry_.empty()) return cursor_->Advance();
  const uint8_t* key = EntryKey(entry_.data());
  const uint32_t length = EntryKeyLength(entry_.data());
  std::unique_ptr<IndexCursor> from = index_->FindLowerBound(key, length);
  if (!from) return false;
  cursor_ = std::move(from);
  // Entries of an equal key already given are passed over; the current
  // one may be gone, and then the first larger key is next.
  for (;;) {
    const uint8_t* e = cursor_->Entry();
    if (index_->Compare(key, length, EntryKey(e), EntryKeyLength(e)) != 0) return true;
    if (std::find(equalRun_.begin(), equalRun_.end(), KeyName(EntryKey(e))) == equalRun_.end()) return true;
    if (!cursor_->Advance()) return false;
  }
}

bool NTFSIterator::Next() {
  name_.clear();
  infoLoaded_ = false;
  shortName_.clear();
  target_.clear();
  // index_ shares ownership of the old index, so a new one cannot turn up at the same address and
  // be taken for it. Resume already stands on a candidate, which the loop tests before advancing.
  bool on = directory_->CurrentIndex() == index_.get() ? cursor_->Advance() : Resume();
  for (; on; on = cursor_->Advance())
    if (!hide_ || !directory_->IsHiddenEntry(cursor_->Entry())) {
      Keep();
      return true;
    }
  entry_.clear();
  equalRun_.clear();
  return false;
}

file_identifier* NTFSIterator::GetIdentifier() { return new NamedEntryIdentifier(GetName()); }

const char16_t* NTFSIterator::GetName() {
  if (name_.empty()) name_ = KeyName(Key());
  return name_.c_str();
}

uint32_t NTFSIterator::GetKind() { return EntryKind(KeyAttributes(Key()), KeyReparseTag(Key())); }
uint64_t NTFSIterator::GetCreationTime() { return FileTimeToMs(Info().times[0]); }
uint64_t NTFSIterator::GetModificationTime() { return FileTimeToMs(Info().times[1]); }
uint64_t NTFSIterator::GetChangeTime() { return FileTimeToMs(Info().times[2]); }
uint64_t NTFSIterator::GetAccessTime() { return FileTimeToMs(Info().times[3]); }

const EntryInfo& NTFSIterator::Info() {
  if (!infoLoaded_) {
    info_ = directory_->ReadEntryInfo(Entry());
    infoLoaded_ = true;
  }
  return info_;
}
uint64_t NTFSIterator::GetFileId() { return Common::GetLE64(Entry()); }
uint64_t NTFSIterator::GetVolumeOffset() { return directory_->GetDataStart(Entry()); }

// The directory bit of the index key is replaced by 0x10, the directory bit of ordinary file
// attributes.
uint32_t NTFSIterator::GetAttributes() {
  uint32_t a = KeyAttributes(Key());
  if (a & kFileNameDirectory) a = (a & ~kFileNameDirectory) | 0x10;
  return a;
}

// A short name that cannot be read is reported like a missing one, so a listing goes on past a
// damaged record.
const char16_t* NTFSIterator::GetShortName() {
  if (shortName_.empty()) {
    try {
      if (!directory_->GetShortName(Entry(), shortName_)) return nullptr;
    } catch (const Common::Error&) {
      shortName_.clear();
      return nullptr;
    }
  }
  return shortName_.c_str();
}

uint32_t NTFSIterator::GetSecurity(void** record) {
  *record = nullptr;
  return HandOutDescriptor(directory_->GetEntrySecurity(Entry()), record);
}

uint32_t NTFSIterator::GetLinkCount() { return directory_->CountLinks(Entry()) & 0xFFFF; }

const char16_t* NTFSIterator::GetLinkTarget() {
  const uint8_t* key = Key();
  // Only links have a target to show; other reparse points (WOF data,
  // deduplicated files) are files.
  const uint32_t tag = KeyReparseTag(key);
  if (!(KeyAttributes(key) & kAttributeReparse) || (tag != kTagSymbolicLink && tag != kTagMountPoint))
    return nullptr;
  if (target_.empty()) directory_->GetLinkTarget(Entry(), target_);
  return target_.empty() ? nullptr : target_.c_str();
}

}  // namespace ntfs
