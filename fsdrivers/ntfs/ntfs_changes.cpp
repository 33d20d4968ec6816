// Entries added, removed and moved: files and directories created, names
// added as hard links and short names, renames (in place when only the
// case changes, or when a directory's record cannot hold two names),
// deletions. Names go into full records through the file's record set,
// which moves attributes out or splits the record. A name reaches its
// record before the index names it, and leaves the index before the
// record lets it go (with its long or short partner); the last name gone
// frees the records, then their clusters.
#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <set>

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
#include "fsdrivers/ntfs/ntfs_object_indexes.h"
#include "fsdrivers/ntfs/ntfs_reparse_point.h"
#include "fsdrivers/ntfs/ntfs_security_store.h"
#include "fsdrivers/ntfs/record_placement.h"
#include "fsdrivers/ntfs/upcase.h"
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

uint64_t ReferenceOf(Mft& mft, uint64_t n) {
  return n | uint64_t{RecordSequence(mft.Record(n)->data())} << 48;
}

uint32_t OffsetOf(const std::vector<uint8_t>& r, uint32_t type, const std::u16string& name) {
  const uint8_t* a = FindAttributeInRecord(r.data(), static_cast<uint32_t>(r.size()), type, name, 0);
  return a ? static_cast<uint32_t>(a - r.data()) : 0;
}

uint64_t EntryFile(const uint8_t* entry) { return GetLE64(entry); }

// The system files keep their names and records whatever is asked.
void RefuseSystemFile(uint64_t file, uint32_t code) {
  if (file < kFirstUserRecord) Throw(COMMON_LINE_TAG, code);
}

// Nor do system directories other than the root take new names.
void RefuseSystemDirectory(uint64_t directory, uint32_t code) {
  if (directory < kFirstUserRecord && directory != kRootRecord) Throw(COMMON_LINE_TAG, code);
}

// The entry naming record `file` by `value` (a $FILE_NAME value) goes into
// directory record `directory`'s names.
void InsertNameEntry(NTFSDriver& ntfs, uint64_t directory, uint64_t file, const std::vector<uint8_t>& value) {
  Mft& mft = ntfs.Table();
  ntfs.SetWriteClass(kClassIndex);
  try {
    FileNameIndexEdit edit(mft, directory, u"$I30", ntfs.Upcase());
    edit.PlaceThrough(ntfs);
    const std::vector<uint8_t> entry = FileNameEntry(ReferenceOf(mft, file), value);
    edit.Insert(entry);
    ntfs.EntryAdded(directory, entry.size());
  } catch (...) {
    ntfs.SetWriteClass(kClassData);
    ntfs.IndexChanged(directory);
    throw;
  }
  ntfs.SetWriteClass(kClassData);
  ntfs.IndexChanged(directory);
}

class Changes {
 public:
  // Names held for this directory go in first: a change sees them all.
  explicit Changes(NTFSDirectory& dir)
      : dir_(dir), ntfs_(*dir.Ntfs()), mft_(ntfs_.Table()), number_(dir.Record().Number()) {
    ntfs_.InsertHeldNames(number_);
  }

  uint64_t Reference() { return ReferenceOf(mft_, number_); }

  // Adds `name` of record `file` here: its $FILE_NAME and link first,
  // then the entry; the name leaves the record again when the entry fails.
  // New names are POSIX: they stand as spelled, and a short name given
  // later makes such a name the long half of a pair.
  void AddName(uint64_t file, const std::u16string& name, uint32_t attributes) {
    AddValue(file, FileNameValue(Reference(), CurrentFileTime(), attributes, name, kNamespacePosix));
  }

  // A new file's name: in its record now, its entry held until the file's
  // data is written.
  void AddHeldName(uint64_t file, const std::u16string& name, uint32_t attributes) {
    NameRecord(file, FileNameValue(Reference(), CurrentFileTime(), attributes, name, kNamespacePosix));
    ntfs_.HoldName(file, number_);
  }

  void NameRecord(uint64_t file, const std::vector<uint8_t>& value) {
    FileRecords records(ntfs_, file, ntfs_.RecordPinned(file));
    records.Insert(ResidentAttribute(kAttrFileName, u"", value, true));
    AddLinks(records, 1);
    records.Commit();
  }

  void AddValue(uint64_t file, const std::vector<uint8_t>& value) {
    NameRecord(file, value);
    try {
      InsertEntry(file, value);
    } catch (...) {
      try {
        FileRecords records(ntfs_, file);
        const FileRecords::Place at = FindName(records, KeyName(value.data()), value[65]);
        if (at.offset == 0) NTFS_CORRUPTED();
        records.Remove(at);
        AddLinks(records, -1);
        records.Commit();
      } catch (const Common::Error&) {
        // The record keeps a name no index shows: a link too many only.
      }
      throw;
    }
  }

  void InsertEntry(uint64_t file, const std::vector<uint8_t>& value) { InsertNameEntry(ntfs_, number_, file, value); }

  // Whether `oldName` of record `file` can change in place: a long name
  // and its short partner would both have to go.
  bool Swappable(uint64_t file, const std::u16string& oldName) {
    FileRecords probe(ntfs_, file);
    const FileRecords::Place at = FindName(probe, oldName, -1);
    if (at.offset == 0) NTFS_CORRUPTED();
    const uint8_t space = FileNameSpace(probe.At(at));
    return !((space == kNamespaceWin32 || space == kNamespaceDos) &&
             FindName(probe, u"", space == kNamespaceWin32 ? kNamespaceDos : kNamespaceWin32).offset != 0);
  }

  // Moves the name `oldName` of record `file` from here to `value` in
  // `into` when the record cannot hold both at once: the new entry first,
  // then the record changing names in one write, then the old entry goes.
  // A cut in between shows the directory under both names.
  void SwapName(uint64_t file, const std::u16string& oldName, Changes& into, const std::vector<uint8_t>& value) {
    into.InsertEntry(file, value);
    try {
      FileRecords records(ntfs_, file, ntfs_.RecordPinned(file));
      const FileRecords::Place at = FindName(records, oldName, -1);
      if (at.offset == 0) NTFS_CORRUPTED();
      records.Remove(at);
      records.Insert(ResidentAttribute(kAttrFileName, u"", value, true));
      records.Commit();
    } catch (...) {
      try {
        into.DeleteEntry(KeyName(value.data()));
      } catch (const Common::Error&) {
        // The new entry stays beside the old: one name too many only.
      }
      throw;
    }
    DeleteEntry(oldName);
  }

  // Whether record `file` has room for one more name.
  bool Fits(uint64_t file, const std::vector<uint8_t>& value) {
    return FileRecords(ntfs_, file).Fits(ResidentAttribute(kAttrFileName, u"", value, true));
  }

  // Takes `name` out of here and out of record `file`, with its long or
  // short partner; true when those were its last names (the record is
  // then to be released).
  bool RemoveName(uint64_t file, const std::u16string& name) {
    FileRecords records(ntfs_, file, ntfs_.RecordPinned(file));
    const FileRecords::Place match = FindName(records, name, -1);
    if (match.offset == 0) NTFS_CORRUPTED();
    const uint8_t space = FileNameSpace(records.At(match));
    FileRecords::Place partner;
    if (space == kNamespaceWin32 || space == kNamespaceDos)
      partner = FindName(records, u"", space == kNamespaceWin32 ? kNamespaceDos : kNamespaceWin32);
    const uint16_t links = RecordLinkCount(records.Base().data());
    const uint32_t going = partner.offset != 0 ? 2 : 1;
    // Checked before the index changes: a name whose list entry cannot be
    // taken out stays whole.
    const uint32_t refusal = records.ListRefusal();
    if (links > going && refusal != 0) Throw(COMMON_LINE_TAG, refusal);
    DeleteEntry(name);
    if (partner.offset != 0) {
      try {
        DeleteEntry(FileNameOf(records.At(partner)));
      } catch (const Common::Error& e) {
        // A partner the index lacks goes from the record all the same.
        if (e.Code() != Common::kErrFileNotFound) throw;
      }
    }
    // The later of two places in one record goes first: the earlier stays put.
    std::vector<FileRecords::Place> gone{match};
    if (partner.offset != 0) gone.push_back(partner);
    std::sort(gone.begin(), gone.end(), [](const FileRecords::Place& a, const FileRecords::Place& b) {
      return a.record != b.record ? a.record < b.record : a.offset > b.offset;
    });
    // A record going with its last names whose list cannot be rewritten
    // is freed as it stands.
    if (links <= going && refusal != 0) return true;
    for (const FileRecords::Place& at : gone) records.Remove(at);
    AddLinks(records, -static_cast<int>(gone.size()));
    records.Commit();
    return links <= going;
  }

  void DeleteEntry(const std::u16string& name) {
    const std::vector<uint8_t> key = MakeFileNameKey(name);
    ntfs_.SetWriteClass(kClassIndex);
    try {
      FileNameIndexEdit edit(mft_, number_, u"$I30", ntfs_.Upcase());
      edit.PlaceThrough(ntfs_);
      edit.Delete(key.data(), static_cast<uint32_t>(key.size()));
    } catch (...) {
      ntfs_.SetWriteClass(kClassData);
      ntfs_.IndexChanged(number_);
      throw;
    }
    ntfs_.SetWriteClass(kClassData);
    ntfs_.IndexChanged(number_);
  }

  // The $FILE_NAME under this directory of `name` (any name when empty)
  // in namespace `space` (any when negative); offset 0 when there is none.
  // Of names equal but for case, the one spelled exactly so wins.
  FileRecords::Place FindName(FileRecords& records, const std::u16string& name, int space) {
    FileRecords::Place found;
    for (const FileRecords::Place& at : records.FileNames()) {
      const uint8_t* a = records.At(at);
      if (AttrValueLength(a) < kFileNameMinimum) continue;
      const uint8_t* v = AttrValue(a);
      if (RecordNumberOf(GetLE64(v)) != number_ || (space >= 0 && v[65] != space)) continue;
      const std::u16string have = FileNameOf(a);
      if (name.empty() || have == name) return at;
      if (found.offset == 0 && CompareNames(ntfs_.Upcase(), have.data(), static_cast<uint32_t>(have.size()),
                                            name.data(), static_cast<uint32_t>(name.size()), false) == 0)
        found = at;
    }
    return found;
  }

  // The record and then the clusters its attributes named go, after the
  // file's object id and reparse point have left their indexes.
  void Release(uint64_t file) {
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    std::vector<uint64_t> extensions;
    {
      FileRecord record(mft_, file);
      std::set<std::pair<uint32_t, std::u16string>> seen;
      const auto take = [&](uint32_t type, const std::u16string& name) {
        if (!seen.emplace(type, name).second) return;
        auto value = record.GetAttribute(type, name);
        if (value && !value->Resident())
          for (const auto& run : value->Runs())
            if (!run.Sparse()) runs.emplace_back(run.lcn, run.length);
      };
      for (const AttributeInfo& s : record.Streams()) {
        take(s.type, s.name);
        const uint64_t n = RecordNumberOf(s.record);
        if (n != file && std::find(extensions.begin(), extensions.end(), n) == extensions.end()) extensions.push_back(n);
      }
      const RecordBytes base = record.Base();
      AttributeWalker walk(base->data(), static_cast<uint32_t>(base->size()));
      for (const uint8_t* a = walk.Next(); a; a = walk.Next()) take(AttrType(a), AttrName(a));
    }
    // Its object id and reparse point leave $O and $R before the record
    // goes, so neither index names a free record.
    ForgetIndexedIds(ntfs_, file);
    ntfs_.SetWriteClass(kClassRecords);
    mft_.FreeRecord(file);
    for (uint64_t n : extensions) {
      try {
        mft_.FreeRecord(n);
      } catch (const Common::Error&) {
        // Its base is free: at worst a lost record.
      }
    }
    ntfs_.SetWriteClass(kClassData);
    for (const auto& run : runs) mft_.Clusters().Free(run.first, run.second);
    mft_.Volume().Flush();
  }

  // Changes a name of `file` here where it stands, in its $FILE_NAME and
  // then in its entry: `edit` gets each copy of the value (same length).
  void RewriteName(uint64_t file, const std::u16string& name, uint8_t space,
                   const std::function<void(uint8_t* value)>& edit) {
    {
      FileRecords records(ntfs_, file);
      const FileRecords::Place at = FindName(records, name, space);
      if (at.offset == 0) NTFS_CORRUPTED();
      uint8_t* header = records.Edit(at);
      edit(header + AttrValueOffset(header));
      records.Commit();
    }
    std::vector<uint8_t> key;
    uint64_t reference = 0;
    {
      std::unique_ptr<IndexCursor> cursor = dir_.Lookup(name);
      key.assign(EntryKey(cursor->Entry()), EntryKey(cursor->Entry()) + EntryKeyLength(cursor->Entry()));
      reference = EntryFile(cursor->Entry());
    }
    if (key.size() < kFileNameMinimum) NTFS_CORRUPTED();
    edit(key.data());
    WriteEntry(name, reference, key);
  }

  // The entry `name` here names the file `reference` with the key `value`
  // (of the key's length) from now on, in one write.
  void WriteEntry(const std::u16string& name, uint64_t reference, const std::vector<uint8_t>& value) {
    std::unique_ptr<IndexCursor> cursor = dir_.Lookup(name);
    const uint32_t previous = ntfs_.CurrentWriteClass();
    ntfs_.SetWriteClass(kClassIndex);
    try {
      dir_.Index().RewriteEntry(cursor->Position(), reference, value.data(), static_cast<uint32_t>(value.size()));
    } catch (...) {
      ntfs_.SetWriteClass(previous);
      ntfs_.IndexChanged(number_);
      throw;
    }
    ntfs_.SetWriteClass(previous);
    cursor.reset();
    ntfs_.IndexChanged(number_);
  }

  void AddLinks(FileRecords& records, int by) {
    uint8_t* r = records.Base().data();
    const int links = RecordLinkCount(r) + by;
    PutLE16(r + layout::frh::kLinkCount, static_cast<uint16_t>(links < 0 ? 0 : links));
  }

  // A new record holding `attributes` besides its $STANDARD_INFORMATION.
  uint64_t NewRecord(bool directory) {
    const uint64_t n = mft_.NewRecord();
    try {
      ntfs_.SetWriteClass(kClassRecords);
      std::vector<uint8_t> r = *mft_.InitNewRecord(n);
      std::vector<uint8_t> si(kStandardInformationBytes, 0);
      const uint64_t now = CurrentFileTime();
      for (int i = 0; i < 4; ++i) PutLE64(si.data() + 8 * i, now);
      PutLE32(si.data() + 32, directory ? 0 : kArchive);
      // The new entry shares the security of its directory.
      const std::vector<uint8_t> parent = *mft_.Record(number_);
      const uint32_t psi = OffsetOf(parent, kAttrStandardInformation, u"");
      if (psi && AttrValueLength(parent.data() + psi) >= kStandardInformationBytes)
        std::memcpy(si.data() + kSecurityIdAt, parent.data() + psi + AttrValueOffset(parent.data() + psi) + kSecurityIdAt, 4);
      InsertAttribute(r, ResidentAttribute(kAttrStandardInformation, u"", si, false));
      if (directory) {
        const std::vector<uint8_t> pr = *mft_.Record(IndexRootRecord(mft_, number_, u"$I30"));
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
  const std::vector<uint8_t> r = *mft.Record(IndexRootRecord(mft, n, u"$I30"));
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

uint64_t NTFSDirectory::CreateEntry(const std::u16string& leaf, bool directory) {
  ntfs_->CheckWritable();
  RefuseSystemDirectory(Record().Number(), Common::kErrFileCreate);
  if (!IsValidLeafName(leaf)) Throw(COMMON_LINE_TAG, Common::kErrFileCreate);
  try {
    Lookup(leaf);
    Throw(COMMON_LINE_TAG, Common::kErrFileExists);
  } catch (const Common::Error& e) {
    if (e.Code() != Common::kErrFileNotFound) throw;
  }
  ntfs_->BeginChange();
  Changes changes(*this);
  const uint64_t n = changes.NewRecord(directory);
  try {
    // In a batch a cut may fall anywhere before the file's flush: its
    // entry waits for its data. Alone, a name refused shows at once.
    if (!directory && ntfs_->Batching())
      changes.AddHeldName(n, leaf, kArchive);
    else
      changes.AddName(n, leaf, directory ? kFileNameDirectory : kArchive);
  } catch (...) {
    // The name never reached the index; the record goes again.
    ntfs_->Table().FreeRecord(n);
    throw;
  }
  return ReferenceOf(ntfs_->Table(), n);
}

FileSystemDriver::FileObject* NTFSDirectory::CreateFile(const std::u16string& leaf) {
  const uint64_t reference = CreateEntry(leaf, false);
  try {
    return OpenFileReference(reference, ReferenceOf(ntfs_->Table(), Record().Number()), false);
  } catch (...) {
    // Unopened, the file has nobody to flush it: its name goes in now.
    ntfs_->InsertHeldName(RecordNumberOf(reference));
    throw;
  }
}

void NTFSDirectory::CreateDirectory(const std::u16string& leaf) { CreateEntry(leaf, true); }

void NTFSDirectory::DeleteFile(const std::u16string& leaf) {
  ntfs_->CheckWritable();
  std::unique_ptr<IndexCursor> cursor = Lookup(leaf);
  const uint64_t file = RecordNumberOf(EntryFile(cursor->Entry()));
  RefuseSystemFile(file, Common::kErrFileDelete);
  RefuseSystemDirectory(Record().Number(), Common::kErrFileDelete);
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
  RefuseSystemFile(file, Common::kErrFileDelete);
  RefuseSystemDirectory(Record().Number(), Common::kErrFileDelete);
  if (!IsDirectoryEntry(cursor->Entry())) Throw(COMMON_LINE_TAG, Common::kErrFileDelete);
  cursor.reset();
  ntfs_->InsertHeldNames(file);
  if (!IsEmptyDirectory(ntfs_->Table(), file)) Throw(COMMON_LINE_TAG, Common::kErrFileDelete);
  Changes changes(*this);
  if (changes.RemoveName(file, leaf)) changes.Release(file);
}

void NTFSDirectory::CreateJunction(const std::u16string& leaf, const std::u16string& target) {
  ntfs_->CheckWritable();
  const std::vector<uint8_t> data = MountPointData(target);
  std::unique_ptr<IndexCursor> cursor = Lookup(leaf);
  const uint64_t reference = EntryFile(cursor->Entry());
  const uint64_t file = RecordNumberOf(reference);
  RefuseSystemFile(file, Common::kErrFileCreate);
  RefuseSystemDirectory(Record().Number(), Common::kErrFileCreate);
  if (!IsDirectoryEntry(cursor->Entry()) || (KeyAttributes(EntryKey(cursor->Entry())) & kAttributeReparse) != 0)
    Throw(COMMON_LINE_TAG, Common::kErrFileCreate);
  cursor.reset();
  if (ntfs_->Version() < 0x0300 || !ntfs_->Reparses().Present()) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
  if (!IsEmptyDirectory(ntfs_->Table(), file)) Throw(COMMON_LINE_TAG, Common::kErrFileCreate);
  // Asked before this call holds the record itself.
  const bool held = ntfs_->RecordPinned(file);
  NTFSFileObject junction(ntfs_, ntfs_->OpenFileRecord(reference));
  {
    FileRecord fresh(ntfs_->Table(), file);
    if (fresh.GetAttribute(kAttrReparsePoint, u"")) Throw(COMMON_LINE_TAG, Common::kErrFileCreate);
  }
  SetReparsePoint(junction, data.data(), static_cast<uint32_t>(data.size()), held);
}

void NTFSDirectory::Rename(const std::u16string& oldLeaf, FileSystemDriver::DirectoryObject* target,
                           const std::u16string& newLeaf) {
  ntfs_->CheckWritable();
  auto* to = dynamic_cast<NTFSDirectory*>(target ? target : this);
  if (!to || to->Ntfs() != ntfs_) Throw(COMMON_LINE_TAG, Common::kErrFileRename);
  if (!IsValidLeafName(newLeaf)) Throw(COMMON_LINE_TAG, Common::kErrFileRename);
  std::unique_ptr<IndexCursor> cursor = Lookup(oldLeaf);
  const uint64_t file = RecordNumberOf(EntryFile(cursor->Entry()));
  RefuseSystemFile(file, Common::kErrFileRename);
  RefuseSystemDirectory(Record().Number(), Common::kErrFileRename);
  RefuseSystemDirectory(to->Record().Number(), Common::kErrFileRename);
  const bool directory = IsDirectoryEntry(cursor->Entry());
  const uint32_t attributes = KeyAttributes(EntryKey(cursor->Entry()));
  cursor.reset();
  if (directory) {
    // A directory moved under itself would be cut off from the root.
    uint64_t up = to->Record().Number();
    for (uint32_t i = 0; up != kRootRecord; ++i) {
      if (up == file || i > kMaxParents) Throw(COMMON_LINE_TAG, Common::kErrFileRename);
      FileRecords records(*ntfs_, up);
      const std::vector<FileRecords::Place> names = records.FileNames();
      if (names.empty() || AttrValueLength(records.At(names[0])) < kFileNameMinimum) NTFS_CORRUPTED();
      up = RecordNumberOf(GetLE64(AttrValue(records.At(names[0]))));
    }
  }
  if (to->Record().Number() == Record().Number() &&
      CompareNames(ntfs_->Upcase(), oldLeaf.data(), static_cast<uint32_t>(oldLeaf.size()), newLeaf.data(),
                   static_cast<uint32_t>(newLeaf.size()), false) == 0) {
    // Only the case changes: the name is rewritten where it stands.
    RenameCase(oldLeaf, newLeaf);
    return;
  }
  try {
    to->Lookup(newLeaf);
    Throw(COMMON_LINE_TAG, Common::kErrFileExists);
  } catch (const Common::Error& e) {
    if (e.Code() != Common::kErrFileNotFound) throw;
  }
  Changes into(*to);
  if (directory) {
    // A directory record with no room for a second name changes names in
    // place and stays one record; a long name with its short partner
    // cannot, and the record makes room as for any other name.
    const std::vector<uint8_t> value = FileNameValue(into.Reference(), CurrentFileTime(), attributes, newLeaf, kNamespacePosix);
    Changes here(*this);
    if (!into.Fits(file, value) && here.Swappable(file, oldLeaf)) {
      here.SwapName(file, oldLeaf, into, value);
      return;
    }
  }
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

void NTFSDirectory::ReplaceFile(const std::u16string& leaf, const std::u16string& replaced) {
  ntfs_->CheckWritable();
  RefuseSystemDirectory(Record().Number(), Common::kErrFileRename);
  std::unique_ptr<IndexCursor> cursor = Lookup(replaced);
  const uint64_t oldReference = EntryFile(cursor->Entry());
  const uint64_t old = RecordNumberOf(oldReference);
  const bool oldDirectory = IsDirectoryEntry(cursor->Entry());
  const std::u16string name = KeyName(EntryKey(cursor->Entry()));
  const uint8_t space = KeyNamespace(EntryKey(cursor->Entry()));
  cursor = Lookup(leaf);
  const uint64_t newReference = EntryFile(cursor->Entry());
  const uint64_t file = RecordNumberOf(newReference);
  const bool newDirectory = IsDirectoryEntry(cursor->Entry());
  const uint32_t attributes = KeyAttributes(EntryKey(cursor->Entry()));
  cursor.reset();
  RefuseSystemFile(old, Common::kErrFileRename);
  RefuseSystemFile(file, Common::kErrFileRename);
  if (old == file || oldDirectory || newDirectory) Throw(COMMON_LINE_TAG, Common::kErrFileRename);
  if (ntfs_->FindOpenFile(oldReference) || ntfs_->FindOpenFile(newReference))
    Throw(COMMON_LINE_TAG, Common::kErrFileLock);
  // A long name with its short partner stands in two entries.
  if (space == kNamespaceWin32 || space == kNamespaceDos) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
  ntfs_->BeginChange();
  Changes changes(*this);
  // The new record takes the name as it stands first (a cut there leaves
  // it a name no index shows); then the name's entry names the new record
  // in one write, the spare name goes, and the old record is released
  // last (a cut before leaves it a lost file, holding a name no index
  // shows).
  const std::vector<uint8_t> value = FileNameValue(changes.Reference(), CurrentFileTime(), attributes, name, space);
  {
    FileRecords records(*ntfs_, file, ntfs_->RecordPinned(file));
    records.Insert(ResidentAttribute(kAttrFileName, u"", value, true));
    changes.AddLinks(records, 1);
    records.Commit();
  }
  ntfs_->Barrier();
  changes.WriteEntry(name, ReferenceOf(ntfs_->Table(), file), value);
  ntfs_->Barrier();
  changes.RemoveName(file, leaf);
  ntfs_->Barrier();
  changes.Release(old);
}

void NTFSDirectory::CreateHardLink(const std::u16string& newLeaf, FileSystemDriver::DirectoryObject* existingDirectory,
                                   const std::u16string& existingLeaf) {
  ntfs_->CheckWritable();
  auto* from = dynamic_cast<NTFSDirectory*>(existingDirectory ? existingDirectory : this);
  if (!from || from->Ntfs() != ntfs_) Throw(COMMON_LINE_TAG, Common::kErrFileCreate);
  if (!IsValidLeafName(newLeaf)) Throw(COMMON_LINE_TAG, Common::kErrFileCreate);
  std::unique_ptr<IndexCursor> cursor = from->Lookup(existingLeaf);
  const uint64_t file = RecordNumberOf(EntryFile(cursor->Entry()));
  RefuseSystemFile(file, Common::kErrFileCreate);
  RefuseSystemDirectory(Record().Number(), Common::kErrFileCreate);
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

void NTFSDirectory::RenameCase(const std::u16string& oldLeaf, const std::u16string& newLeaf) {
  std::unique_ptr<IndexCursor> cursor = Lookup(oldLeaf);
  const uint8_t* entry = cursor->Entry();
  const uint64_t file = RecordNumberOf(EntryFile(entry));
  const uint8_t space = KeyNamespace(EntryKey(entry));
  // A short name in other case is no short name.
  if (space == kNamespaceDos) Throw(COMMON_LINE_TAG, Common::kErrFileRename);
  if (EntryKeyLength(entry) < kFileNameMinimum + 2 * newLeaf.size() || KeyNameLength(EntryKey(entry)) != newLeaf.size())
    NTFS_CORRUPTED();
  const std::u16string stored = KeyName(EntryKey(entry));
  cursor.reset();
  // The name as it stands already: nothing to change.
  if (stored == newLeaf) return;
  // The name stands for both forms no longer once its case is not the
  // short form's.
  const uint8_t renamed = space == kNamespaceWin32AndDos ? kNamespaceWin32 : space;
  Changes(*this).RewriteName(file, stored, space, [&](uint8_t* v) {
    v[65] = renamed;
    for (size_t i = 0; i < newLeaf.size(); ++i) PutLE16(v + 66 + 2 * i, newLeaf[i]);
  });
}

void NTFSDirectory::SetShortName(const std::u16string& leaf, const std::u16string& shortName) {
  ntfs_->CheckWritable();
  if (!IsValidLeafName(shortName)) Throw(COMMON_LINE_TAG, Common::kErrFileRename);
  try {
    Lookup(shortName);
    Throw(COMMON_LINE_TAG, Common::kErrFileRename);
  } catch (const Common::Error& e) {
    if (e.Code() != Common::kErrFileNotFound) throw;
  }
  std::unique_ptr<IndexCursor> cursor = Lookup(leaf);
  const uint64_t reference = EntryFile(cursor->Entry());
  const std::vector<uint8_t> entryKey(EntryKey(cursor->Entry()),
                                      EntryKey(cursor->Entry()) + EntryKeyLength(cursor->Entry()));
  cursor.reset();
  if (entryKey.size() < kFileNameMinimum) NTFS_CORRUPTED();
  const uint64_t file = RecordNumberOf(reference);
  RefuseSystemFile(file, Common::kErrFileRename);
  RefuseSystemDirectory(Record().Number(), Common::kErrFileRename);
  const uint8_t entrySpace = KeyNamespace(entryKey.data());
  const std::u16string entryName = KeyName(entryKey.data());
  Changes changes(*this);
  std::vector<uint8_t> key = FileNameValue(changes.Reference(), 0, 0, shortName, kNamespaceDos);
  std::memcpy(key.data() + 8, entryKey.data() + 8, 56);
  bool longName = false;
  bool entryFound = false;
  std::u16string oldShort;
  {
    FileRecords records(*ntfs_, file);
    if (RecordSequence(records.Base().data()) != static_cast<uint16_t>(reference >> 48)) NTFS_CORRUPTED();
    const UpcaseTable& upcase = ntfs_->Upcase();
    for (const FileRecords::Place& at : records.FileNames()) {
      const uint8_t* a = records.At(at);
      const uint8_t space = FileNameSpace(a);
      if (RecordNumberOf(GetLE64(AttrValue(a))) != Record().Number()) continue;
      const std::u16string name = FileNameOf(a);
      if (space == kNamespaceWin32 || space == kNamespaceWin32AndDos) {
        // A POSIX entry beside a long name here would pair the short name
        // with the wrong one.
        if (entrySpace == kNamespacePosix) Throw(COMMON_LINE_TAG, Common::kErrFileRename);
        longName = true;
      }
      if (space == kNamespaceDos) oldShort = name;
      if (space != kNamespaceDos && entrySpace != kNamespaceWin32 &&
          CompareNames(upcase, name.data(), static_cast<uint32_t>(name.size()), entryName.data(),
                       static_cast<uint32_t>(entryName.size()), false) == 0)
        entryFound = true;
    }
  }
  // The entry's POSIX name becomes the Win32 half of the pair only when
  // Win32 could name it.
  if (entryFound && entrySpace == kNamespacePosix && !IsValidWin32Name(entryName))
    Throw(COMMON_LINE_TAG, Common::kErrFileRename);
  if (!longName && !entryFound) key[65] = kNamespaceWin32AndDos;
  changes.AddValue(file, key);
  if (entryFound) {
    // The entry's own name becomes the long half of the pair.
    changes.RewriteName(file, entryName, entrySpace, [](uint8_t* v) { v[65] = kNamespaceWin32; });
  }
  if (!oldShort.empty()) {
    changes.DeleteEntry(oldShort);
    FileRecords records(*ntfs_, file);
    const FileRecords::Place at = changes.FindName(records, oldShort, kNamespaceDos);
    if (at.offset == 0) NTFS_CORRUPTED();
    records.Remove(at);
    changes.AddLinks(records, -1);
    records.Commit();
  }
}

void NTFSDirectory::SetSecurity(const std::u16string& leaf, const void* record, uint32_t size) {
  ntfs_->CheckWritable();
  const uint8_t* descriptor = static_cast<const uint8_t*>(record);
  if (!IsSelfRelativeDescriptor(descriptor, size)) Throw(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  if (leaf.empty()) {
    // The directory itself: the root, or one opened by its path.
    RefuseSystemDirectory(Record().Number(), Common::kErrAccessDenied);
    NTFSFileObject::SetSecurity(descriptor, size);
    return;
  }
  std::unique_ptr<IndexCursor> cursor = Lookup(leaf);
  const uint8_t* entry = cursor->Entry();
  const uint64_t reference = EntryFile(entry);
  if (RecordNumberOf(reference) < kFirstUserRecord && RecordNumberOf(reference) != kRootRecord)
    Throw(COMMON_LINE_TAG, Common::kErrAccessDenied);
  if (KeyAttributes(EntryKey(entry)) & kFileNameDirectory) {
    cursor.reset();
    NTFSFileObject(ntfs_, ntfs_->OpenFileRecord(reference, true)).SetSecurity(descriptor, size);
    return;
  }
  OpenFileEntry(entry);
  cursor.reset();
  NTFSFile* file = ntfs_->FindOpenFile(reference);
  std::unique_ptr<NTFSFile> owned(file->references == 0 ? file : nullptr);
  file->SetSecurity(descriptor, size);
}

void NTFSDriver::InsertHeldName(uint64_t file) {
  const auto it = heldNames_.find(file);
  if (it == heldNames_.end()) return;
  const uint64_t directory = it->second;
  heldNames_.erase(it);
  const uint32_t previous = CurrentWriteClass();
  try {
    std::vector<uint8_t> value;
    NTFSFileObject object(this, OpenFileRecord(file, false));
    for (std::vector<uint8_t>& v : object.FileNames())
      if (RecordNumberOf(KeyParent(v.data())) == directory) value.swap(v);
    if (value.empty()) NTFS_CORRUPTED();
    InsertNameEntry(*this, directory, file, value);
  } catch (...) {
    SetWriteClass(previous);
    throw;
  }
  SetWriteClass(previous);
}

void NTFSDriver::InsertHeldNames(uint64_t directory) {
  for (auto it = heldNames_.begin(); it != heldNames_.end();) {
    if (it->second != directory) {
      ++it;
      continue;
    }
    const uint64_t file = it->first;
    InsertHeldName(file);
    it = heldNames_.upper_bound(file);
  }
}

void NTFSDriver::InsertAllHeldNames() {
  // Each name is tried; the first failure is told after the others.
  std::exception_ptr failed;
  while (!heldNames_.empty()) {
    try {
      InsertHeldName(heldNames_.begin()->first);
    } catch (...) {
      if (!failed) failed = std::current_exception();
    }
  }
  if (failed) std::rethrow_exception(failed);
}

}  // namespace ntfs
