// Entries added, removed and moved: files and directories created in one
// record, names added as hard links, renames, deletions. A name reaches
// its record before the index names it, and leaves the index before the
// record lets it go; the last name gone frees the record, then its
// clusters.
#include <chrono>
#include <cstring>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/ntfs/attribute.h"
#include "fsdrivers/ntfs/bitmap.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_directory.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "fsdrivers/ntfs/ntfs_errors.h"
#include "fsdrivers/ntfs/ntfs_file.h"
#include "fsdrivers/ntfs/ntfs_file_names.h"
#include "fsdrivers/ntfs/ntfs_file_object.h"
#include "fsdrivers/ntfs/ntfs_index_edit.h"
#include "fsdrivers/ntfs/volume.h"

namespace ntfs {

namespace {

using Common::GetLE16;
using Common::GetLE32;
using Common::GetLE64;
using Common::PutLE16;
using Common::PutLE32;
using Common::PutLE64;

constexpr uint32_t kArchive = 0x20;
constexpr uint32_t kStandardInformationBytes = 72;
constexpr uint32_t kSecurityIdAt = 52;
// Deeper than any directory tree; a longer walk up is a loop.
constexpr uint32_t kMaxParents = 4096;

uint64_t NowFileTime() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return MsToFileTime(static_cast<uint64_t>(ms));
}

uint64_t ReferenceOf(Mft& mft, uint64_t n) {
  return n | uint64_t{RecordSequence(mft.Record(n)->data())} << 48;
}

uint32_t OffsetOf(const std::vector<uint8_t>& r, uint32_t type, const std::u16string& name) {
  const uint8_t* a = FindAttributeInRecord(r.data(), static_cast<uint32_t>(r.size()), type, name, 0);
  return a ? static_cast<uint32_t>(a - r.data()) : 0;
}

uint64_t EntryFile(const uint8_t* entry) { return GetLE64(entry); }

class Changes {
 public:
  explicit Changes(NTFSDirectory& dir)
      : dir_(dir), ntfs_(*dir.Ntfs()), mft_(ntfs_.Table()), number_(dir.Record().Number()) {}

  uint64_t Reference() { return ReferenceOf(mft_, number_); }

  // Adds `name` of record `file` here: its $FILE_NAME and link first,
  // then the entry; the record goes back as it was when the entry fails.
  void AddName(uint64_t file, const std::u16string& name, uint32_t attributes) {
    const std::vector<uint8_t> value = FileNameValue(Reference(), NowFileTime(), attributes, name, kNamespaceWin32);
    std::vector<uint8_t> r = *mft_.Record(file);
    const std::vector<uint8_t> before = r;
    InsertAttribute(r, ResidentAttribute(kAttrFileName, u"", value, true));
    PutLE16(r.data() + layout::frh::kLinkCount, static_cast<uint16_t>(RecordLinkCount(r.data()) + 1));
    Write(file, r);
    try {
      ntfs_.SetWriteClass(kClassIndex);
      FileNameIndexEdit(mft_, number_, u"$I30", ntfs_.Upcase()).Insert(FileNameEntry(ReferenceOf(mft_, file), value));
      ntfs_.SetWriteClass(kClassData);
      dir_.DropIndex();
    } catch (...) {
      ntfs_.SetWriteClass(kClassData);
      dir_.DropIndex();
      Write(file, before);
      throw;
    }
  }

  // Takes `name` out of here and out of record `file`; true when that was
  // its last name (the record is then marked for release).
  bool RemoveName(uint64_t file, const std::u16string& name) {
    const std::vector<uint8_t> key = MakeFileNameKey(name);
    ntfs_.SetWriteClass(kClassIndex);
    try {
      FileNameIndexEdit(mft_, number_, u"$I30", ntfs_.Upcase()).Delete(key.data(), static_cast<uint32_t>(key.size()));
    } catch (...) {
      ntfs_.SetWriteClass(kClassData);
      dir_.DropIndex();
      throw;
    }
    ntfs_.SetWriteClass(kClassData);
    dir_.DropIndex();
    std::vector<uint8_t> r = *mft_.Record(file);
    const uint32_t at = FindFileName(r, Reference(), name, ntfs_.Upcase());
    if (at == 0) NTFS_CORRUPTED();
    RemoveAttributeAt(r, at);
    const uint16_t links = RecordLinkCount(r.data());
    PutLE16(r.data() + layout::frh::kLinkCount, static_cast<uint16_t>(links ? links - 1 : 0));
    Write(file, r);
    return links <= 1;
  }

  // The record goes first, then the clusters it named.
  void Release(uint64_t file) {
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    {
      FileRecord record(mft_, file);
      const std::vector<uint8_t> r = *mft_.Record(file);
      const uint32_t inUse = RecordBytesInUse(r.data());
      for (uint32_t at = RecordFirstAttribute(r.data()); at + 8 <= inUse && AttrType(r.data() + at) != kAttrEnd;) {
        const uint32_t n = AttrLength(r.data() + at);
        if (n == 0 || at + n > inUse) NTFS_CORRUPTED();
        if (AttrNonResident(r.data() + at)) {
          auto value = record.GetAttribute(AttrType(r.data() + at), AttrName(r.data() + at));
          if (value)
            for (const auto& run : value->Runs())
              if (!run.Sparse()) runs.emplace_back(run.lcn, run.length);
        }
        at += n;
      }
    }
    ntfs_.SetWriteClass(kClassRecords);
    mft_.FreeRecord(file);
    ntfs_.SetWriteClass(kClassData);
    for (const auto& run : runs) mft_.Clusters().Free(run.first, run.second);
    mft_.Volume().Flush();
  }

  // A new record holding `attributes` besides its $STANDARD_INFORMATION.
  uint64_t NewRecord(bool directory) {
    const uint64_t n = mft_.NewRecord();
    try {
      ntfs_.SetWriteClass(kClassRecords);
      std::vector<uint8_t> r = *mft_.InitNewRecord(n);
      std::vector<uint8_t> si(kStandardInformationBytes, 0);
      const uint64_t now = NowFileTime();
      for (int i = 0; i < 4; ++i) PutLE64(si.data() + 8 * i, now);
      PutLE32(si.data() + 32, directory ? 0 : kArchive);
      // The new entry shares the security of its directory.
      const std::vector<uint8_t> parent = *mft_.Record(number_);
      const uint32_t psi = OffsetOf(parent, kAttrStandardInformation, u"");
      if (psi && AttrValueLength(parent.data() + psi) >= kStandardInformationBytes)
        std::memcpy(si.data() + kSecurityIdAt, parent.data() + psi + AttrValueOffset(parent.data() + psi) + kSecurityIdAt, 4);
      InsertAttribute(r, ResidentAttribute(kAttrStandardInformation, u"", si, false));
      if (directory) {
        const std::vector<uint8_t> pr = *mft_.Record(number_);
        const uint32_t root = OffsetOf(pr, kAttrIndexRoot, u"$I30");
        if (root == 0) NTFS_CORRUPTED();
        // The empty leaf, shaped as the parent's root.
        std::vector<uint8_t> v(48, 0);
        std::memcpy(v.data(), pr.data() + root + AttrValueOffset(pr.data() + root), 16);
        PutLE32(v.data() + 16, 16);
        PutLE32(v.data() + 20, 32);
        PutLE32(v.data() + 24, 32);
        PutLE16(v.data() + 32 + 8, 16);
        PutLE16(v.data() + 32 + 12, 2);
        InsertAttribute(r, ResidentAttribute(kAttrIndexRoot, u"$I30", v, false));
        PutLE16(r.data() + layout::frh::kFlags, static_cast<uint16_t>(RecordFlags(r.data()) | kRecordIsDirectory));
      } else {
        InsertAttribute(r, ResidentAttribute(kAttrData, u"", {}, false));
      }
      Write(n, r);
    } catch (...) {
      ntfs_.SetWriteClass(kClassData);
      mft_.FreeRecord(n);
      throw;
    }
    ntfs_.SetWriteClass(kClassData);
    return n;
  }

  void Write(uint64_t n, const std::vector<uint8_t>& r) {
    const uint32_t saved = ntfs_.CurrentWriteClass();
    ntfs_.SetWriteClass(kClassRecords);
    try {
      mft_.WriteRecord(n, r);
      mft_.Volume().Flush();
    } catch (...) {
      ntfs_.SetWriteClass(saved);
      throw;
    }
    ntfs_.SetWriteClass(saved);
  }

 private:
  NTFSDirectory& dir_;
  NTFSDriver& ntfs_;
  Mft& mft_;
  uint64_t number_;
};

bool IsDirectoryEntry(const uint8_t* entry) { return (KeyAttributes(EntryKey(entry)) & kFileNameDirectory) != 0; }

// Whether the root of a directory record holds no entry.
bool IsEmptyDirectory(Mft& mft, uint64_t n) {
  const std::vector<uint8_t> r = *mft.Record(n);
  const uint32_t root = OffsetOf(r, kAttrIndexRoot, u"$I30");
  if (root == 0) NTFS_CORRUPTED();
  const uint8_t* v = r.data() + root + AttrValueOffset(r.data() + root);
  const uint8_t* first = v + 16 + GetLE32(v + 16);
  if (AttrValueLength(r.data() + root) < kIndexRootMinimum || GetLE32(v + 16) + 16 + kEntryHeader > AttrValueLength(r.data() + root))
    NTFS_CORRUPTED();
  return IsEndEntry(first) && !(EntryFlags(first) & kEntryHasChild);
}

}  // namespace

void NTFSDirectory::DropIndex() noexcept { index_.reset(); }

void NTFSDirectory::CreateEntry(const std::u16string& leaf, bool directory) {
  ntfs_->CheckWritable();
  if (!IsValidLeafName(leaf)) Throw(COMMON_LINE_TAG, Common::kErrFileCreate);
  try {
    Lookup(leaf);
    Throw(COMMON_LINE_TAG, Common::kErrFileExists);
  } catch (const Common::Error& e) {
    if (e.Code() != Common::kErrFileNotFound) throw;
  }
  Changes changes(*this);
  const uint64_t n = changes.NewRecord(directory);
  try {
    changes.AddName(n, leaf, directory ? kFileNameDirectory : kArchive);
  } catch (...) {
    // The name never reached the index; the record goes again.
    ntfs_->Table().FreeRecord(n);
    throw;
  }
}

FileSystemDriver::FileObject* NTFSDirectory::CreateFile(const std::u16string& leaf) {
  CreateEntry(leaf, false);
  return OpenFile(leaf);
}

void NTFSDirectory::CreateDirectory(const std::u16string& leaf) { CreateEntry(leaf, true); }

void NTFSDirectory::DeleteFile(const std::u16string& leaf) {
  ntfs_->CheckWritable();
  std::unique_ptr<IndexCursor> cursor = Lookup(leaf);
  const uint64_t file = RecordNumberOf(EntryFile(cursor->Entry()));
  if (IsDirectoryEntry(cursor->Entry())) Throw(COMMON_LINE_TAG, Common::kErrFileDelete);
  if (ntfs_->FindOpenFile(EntryFile(cursor->Entry()))) Throw(COMMON_LINE_TAG, Common::kErrFileLock);
  cursor.reset();
  Changes changes(*this);
  if (changes.RemoveName(file, leaf)) changes.Release(file);
}

void NTFSDirectory::RemoveDirectory(const std::u16string& leaf) {
  ntfs_->CheckWritable();
  std::unique_ptr<IndexCursor> cursor = Lookup(leaf);
  const uint64_t file = RecordNumberOf(EntryFile(cursor->Entry()));
  if (!IsDirectoryEntry(cursor->Entry())) Throw(COMMON_LINE_TAG, Common::kErrFileDelete);
  cursor.reset();
  if (!IsEmptyDirectory(ntfs_->Table(), file)) Throw(COMMON_LINE_TAG, Common::kErrFileDelete);
  Changes changes(*this);
  if (changes.RemoveName(file, leaf)) changes.Release(file);
}

void NTFSDirectory::Rename(const std::u16string& oldLeaf, FileSystemDriver::DirectoryObject* target,
                           const std::u16string& newLeaf) {
  ntfs_->CheckWritable();
  auto* to = dynamic_cast<NTFSDirectory*>(target ? target : this);
  if (!to || to->Ntfs() != ntfs_) Throw(COMMON_LINE_TAG, Common::kErrFileRename);
  if (!IsValidLeafName(newLeaf)) Throw(COMMON_LINE_TAG, Common::kErrFileRename);
  std::unique_ptr<IndexCursor> cursor = Lookup(oldLeaf);
  const uint64_t file = RecordNumberOf(EntryFile(cursor->Entry()));
  const bool directory = IsDirectoryEntry(cursor->Entry());
  const uint32_t attributes = KeyAttributes(EntryKey(cursor->Entry()));
  cursor.reset();
  Mft& mft = ntfs_->Table();
  if (directory) {
    // A directory moved under itself would be cut off from the root.
    uint64_t up = to->Record().Number();
    for (uint32_t i = 0; up != kRootRecord; ++i) {
      if (up == file || i > kMaxParents) Throw(COMMON_LINE_TAG, Common::kErrFileRename);
      const std::vector<uint8_t> r = *mft.Record(up);
      const uint32_t at = OffsetOf(r, kAttrFileName, u"");
      if (at == 0) NTFS_CORRUPTED();
      up = RecordNumberOf(GetLE64(r.data() + at + AttrValueOffset(r.data() + at)));
    }
  }
  try {
    to->Lookup(newLeaf);
    Throw(COMMON_LINE_TAG, Common::kErrFileExists);
  } catch (const Common::Error& e) {
    if (e.Code() != Common::kErrFileNotFound) throw;
  }
  Changes into(*to);
  into.AddName(file, newLeaf, attributes);
  try {
    Changes(*this).RemoveName(file, oldLeaf);
  } catch (...) {
    // The new name and its entry go again; the old one stays.
    try {
      into.RemoveName(file, newLeaf);
    } catch (const Common::Error&) {
    }
    throw;
  }
}

void NTFSDirectory::CreateHardLink(const std::u16string& newLeaf, FileSystemDriver::DirectoryObject* existingDirectory,
                                   const std::u16string& existingLeaf) {
  ntfs_->CheckWritable();
  auto* from = dynamic_cast<NTFSDirectory*>(existingDirectory ? existingDirectory : this);
  if (!from || from->Ntfs() != ntfs_) Throw(COMMON_LINE_TAG, Common::kErrFileCreate);
  if (!IsValidLeafName(newLeaf)) Throw(COMMON_LINE_TAG, Common::kErrFileCreate);
  std::unique_ptr<IndexCursor> cursor = from->Lookup(existingLeaf);
  const uint64_t file = RecordNumberOf(EntryFile(cursor->Entry()));
  if (IsDirectoryEntry(cursor->Entry())) Throw(COMMON_LINE_TAG, Common::kErrFileCreate);
  const uint32_t attributes = KeyAttributes(EntryKey(cursor->Entry()));
  cursor.reset();
  try {
    Lookup(newLeaf);
    Throw(COMMON_LINE_TAG, Common::kErrFileExists);
  } catch (const Common::Error& e) {
    if (e.Code() != Common::kErrFileNotFound) throw;
  }
  Changes(*this).AddName(file, newLeaf, attributes);
}

}  // namespace ntfs
