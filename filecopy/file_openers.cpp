/*
 * Turns paths on a mounted volume into open directories, iterators and files, copies single
 * entries and measures trees. Path-based calls start at RootOf, which refuses a volume without a
 * root, and split the path into parent directory and last component where an entry is wanted. The
 * tree objects report failure by a null result and an error left on the object asked; Opened,
 * Iterator and ThrowTaken turn that into a thrown Common::Error. MeasureTree recurses over folders
 * and hands other entries to MeasureEntry, both sharing one hard link registry, cancel flag and
 * exclusion set for the whole walk.
 */
#include "filecopy/file_openers.h"

#include <memory>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "filecopy/entry_copy_seam.h"

namespace Fdisk {
namespace Files {
namespace {

constexpr uint32_t kMeasureCanceledCode = 0x103030;
constexpr char16_t kMeasureCanceledText[] = u"The operation has been canceled.";
constexpr uint32_t kCorruptDirectoryCode = 0x103402;
constexpr char16_t kCorruptDirectoryText[] = u"The specified directory is corrupted.";

// Falls back to a general open error when the object has none recorded, so a failed open never
// throws an empty error.
[[noreturn]] void ThrowTaken(file_object& object) {
  Common::Error error = object.TakeError();
  if (!error.Failed()) error = Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
  throw error;
}

// Nothing back: the asked object's error; an object holding an error:
// that error, the object released.
template <class T>
WiseObject<T> Opened(file_object& asked, T* object) {
  if (object == nullptr) ThrowTaken(asked);
  // Owned before the check, so the throw below also deletes the object; its error has been moved
  // out by then.
  std::unique_ptr<T> owned(object);
  if (owned->HasError()) ThrowTaken(*owned);
  return WiseObject<T>(owned.release());
}

// Unlike Opened, this leaves an error on the iterator untouched: a caller for whom a missing entry
// matters has to ask HasError itself.
WiseObject<i_dir::iterator> Iterator(file_object& asked, i_dir::iterator* it) {
  if (it == nullptr) ThrowTaken(asked);
  return WiseObject<i_dir::iterator>(it);
}

// The reference is the volume's own handle, so it must not outlive the volume.
const WiseObject<rio_dir>& RootOf(const VolumeAccess& volume) {
  if (!volume.root)
    Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kInternalError, Common::Msg(Fdisk::Messages::kInternalError));
  return volume.root;
}

char16_t SeparatorOf(const VolumeAccess& volume) { return RootOf(volume)->GetSeparator(); }

}  // namespace

WiseObject<rio_dir> OpenParentDirectory(const VolumeAccess& volume, const std::u16string& path) {
  const WiseObject<rio_dir>& root = RootOf(volume);
  const std::u16string parent = GetParentPath(root->GetSeparator(), path);
  // A path without a parent part gets the root handle itself, with no further open.
  if (parent.empty()) return root;
  return Opened<rio_dir>(*root, root->OpenDirectory(parent.c_str()));
}

WiseObject<rio_dir> OpenSubdirectory(const WiseObject<rio_dir>& directory, const std::u16string& path) {
  // An empty path means the directory given, returned without an open or an error check; through
  // OpenDirectory that is the root.
  if (path.empty()) return directory;
  return Opened<rio_dir>(*directory, directory->OpenDirectory(path.c_str()));
}

WiseObject<rio_dir> OpenDirectory(const VolumeAccess& volume, const std::u16string& path) {
  return OpenSubdirectory(RootOf(volume), path);
}

WiseObject<i_dir::iterator> GetSelfIterator(const WiseObject<rio_dir>& directory) {
  return Iterator(*directory, directory->GetSelfIterator());
}

WiseObject<i_dir::iterator> GetEntryIterator(const WiseObject<rio_dir>& directory, const std::u16string& name) {
  if (name.empty()) return GetSelfIterator(directory);
  return Iterator(*directory, directory->GetEntryIterator(name.c_str()));
}

WiseObject<i_dir::iterator> OpenEntryIterator(const VolumeAccess& volume, const std::u16string& path) {
  // An empty last component selects the parent directory's own entry, by the rule in
  // GetEntryIterator.
  return GetEntryIterator(OpenParentDirectory(volume, path), GetLastComponent(SeparatorOf(volume), path));
}

WiseObject<ri_file> OpenFileForRead(const VolumeAccess& volume, const std::u16string& path, uint8_t flag) {
  const WiseObject<rio_dir>& root = RootOf(volume);
  // Any non-zero flag becomes true, so 2 acts as 1.
  return Opened<ri_file>(*root, root->OpenFile(path.c_str(), flag != 0));
}

WiseObject<rio_file> OpenFileForReadWrite(const VolumeAccess& volume, const std::u16string& path, uint8_t flag) {
  const WiseObject<rio_dir>& root = RootOf(volume);
  return Opened<rio_file>(*root, root->OpenFileReadWrite(path.c_str(), flag != 0));
}

WiseObject<ro_file> OpenFileForWrite(const VolumeAccess& volume, const std::u16string& path, uint8_t flag) {
  const WiseObject<rio_dir>& root = RootOf(volume);
  return Opened<ro_file>(*root, root->OpenFileForWrite(path.c_str(), flag != 0));
}

int32_t GetEntryType(const VolumeAccess& volume, const std::u16string& path) {
  return static_cast<int32_t>(OpenEntryIterator(volume, path)->GetFileType());
}

bool EntryExists(const WiseObject<rio_dir>& directory, const std::u16string& name) {
  // Asks the directory directly: the GetEntryIterator helper would throw on null and turn an empty
  // name into the directory's own entry.
  std::unique_ptr<i_dir::iterator> it(directory->GetEntryIterator(name.c_str()));
  // Absence is an ordinary answer here, so its error is removed from the directory; left there, a
  // later HasError check on the same object could take it for a failure of its own.
  if (!it) {
    (void)directory->TakeError();
    return false;
  }
  return !it->HasError();
}

bool EntryExists(const VolumeAccess& volume, const std::u16string& path) {
  return EntryExists(OpenParentDirectory(volume, path), GetLastComponent(SeparatorOf(volume), path));
}

uint64_t GetAvailableBytes(const VolumeAccess& volume) {
  const WiseObject<rio_dir>& root = RootOf(volume);
  uint64_t total = 0, free = 0, available = 0;
  root->GetVolumeInfo(total, free, available);
  // The figures come back through references, so a failure shows only as an error on the root;
  // without this check its zeros would pass for a full volume.
  if (root->HasError()) ThrowTaken(*root);
  return available;
}

void Dismount(WiseObject<rio_dir> directory) {
  if (!directory) return;
  struct {
    uint32_t code;
    uint32_t reserved;
  } request{ControlCode('D', 'M', 'N', 'T'), 0};
  // The request's error is taken and dropped, not thrown: DismountAtEnd calls this from its
  // destructor, where an escaping exception would terminate the process.
  directory->Control(&request);
  (void)directory->TakeError();
  directory.reset();
}

void CopyEntry(const WiseObject<rio_dir>& source, const WiseObject<i_dir::iterator>& entry,
               const WiseObject<rio_dir>& target, const std::u16string& name, int32_t flags,
               ProducerWorker* worker) {
  std::unique_ptr<file_identifier> id;
  // A null identifier stands for the source directory itself, so an entry that yields none has to
  // fail here; passed on, it would ask for the whole directory in place of one entry.
  if (entry) {
    id.reset(entry->GetIdentifier());
    if (!id) ThrowTaken(*entry);
  } else if (name.empty()) {
    Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kInternalError, Common::Msg(Fdisk::Messages::kInternalError));
  }
  // Only bit 0 counts: flags 3 gives kCopyWithoutData, flags 2 gives 0.
  const uint32_t options = (flags & 1) != 0 ? kCopyWithoutData : 0;
  // The check above guarantees an entry whenever the name is empty, so there is one to take the
  // name from.
  const std::u16string targetName = !name.empty() ? name : GetEntryName(entry);
  const Common::Error error = CopyEntryWithMetadata(*source, id.get(), *target, targetName, options, worker);
  if (error.Failed()) throw Common::Error(error);
}

void CopyLink(const WiseObject<i_dir::iterator>& entry, const WiseObject<rio_dir>& source,
              const WiseObject<rio_dir>& target) {
  // A missing entry is treated like an empty link text and rejected before anything is copied,
  // since CopyEntry would read it as the whole source directory.
  const char16_t* text = entry ? entry->GetLinkTarget() : nullptr;
  if (text == nullptr || *text == 0) Error::Throw(COMMON_LINE_TAG, kCorruptDirectoryCode, kCorruptDirectoryText);
  CopyEntry(source, entry, target, std::u16string(), 0);
}

TreeSize MeasureEntry(const WiseObject<rio_dir>& directory, const WiseObject<i_dir::iterator>& entry,
                      const std::u16string& path, const WiseObject<FileFilter>& filter, HardLinkRegistry& registry,
                      volatile bool* cancel, const std::set<std::u16string>& excluded) {
  if (cancel != nullptr && *cancel) Error::Throw(COMMON_LINE_TAG, kMeasureCanceledCode, kMeasureCanceledText);
  // Paths are compared as exact strings, so exclusions must be spelled the way JoinPath builds
  // child paths, separator included.
  if (excluded.count(path) != 0) return TreeSize();
  const int32_t kind = static_cast<int32_t>(entry->GetFileType());
  TreeSize size;
  size.entries = 1;
  // Tested before the kind limit, since 150 and 151 exceed 127, and before the filter, so
  // directory links keep their bytes whatever the filter says.
  if (kind == Kinds::kDirectoryLink || kind == Kinds::kDirectorySymlink) {
    size.bytes = entry->GetAllocatedSize();
    return size;
  }
  if (kind > 127)
    Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented, Common::Msg(Fdisk::Messages::kNotImplemented));
  if (filter && filter->Match(directory, entry)) return size;
  const uint32_t links = entry->GetLinkCount();
  const uint64_t bytes = entry->GetAllocatedSize();
  if (links <= 1) {
    size.bytes = bytes;
    return size;
  }
  const int64_t id = static_cast<int64_t>(entry->GetFileId());
  // Indexing creates a blank record for a new id, and seen 0 marks it as new. The key is the file
  // id alone, so files with equal ids from two volumes would be merged in a shared registry.
  HardLinkRecord& record = registry[id];
  // A file of 4096 bytes met under three names gives 4096 bytes and one entry the first time, then
  // zero for both twice, and seen ends at 3. Filtered or excluded names return earlier, so seen
  // can stay below links.
  if (record.seen != 0) {
    ++record.seen;
    record.paths.insert(path);
    return TreeSize();
  }
  record = HardLinkRecord();
  record.seen = 1;
  record.links = links;
  record.bytes = bytes;
  record.paths.insert(path);
  size.bytes = bytes;
  return size;
}

TreeSize MeasureTree(const VolumeAccess& volume, const std::u16string& path, WiseObject<FileFilter> filter,
                     HardLinkRegistry& registry, volatile bool* cancel, const std::set<std::u16string>& excluded) {
  if (cancel != nullptr && *cancel) Error::Throw(COMMON_LINE_TAG, kMeasureCanceledCode, kMeasureCanceledText);
  if (excluded.count(path) != 0) return TreeSize();
  const char16_t sep = SeparatorOf(volume);
  // The root has no entry in a parent, so an empty path goes straight to the listing.
  if (!path.empty()) {
    const WiseObject<rio_dir> parent = OpenParentDirectory(volume, path);
    const WiseObject<i_dir::iterator> entry = GetEntryIterator(parent, GetLastComponent(sep, path));
    if (!IsDirectoryType(static_cast<int32_t>(entry->GetFileType())))
      return MeasureEntry(parent, entry, path, filter, registry, cancel, excluded);
  }
  const WiseObject<rio_dir> dir = OpenDirectory(volume, path);
  (void)GetSelfIterator(dir);
  std::unique_ptr<i_dir::iterator> raw(dir->CreateIterator());
  TreeSize total;
  // The folder itself is one entry without bytes: two single-link files of 4096 and 8192 bytes
  // inside it give 3 entries and 12288 bytes.
  total.entries = 1;
  if (!raw) {
    (void)dir->TakeError();
    return total;
  }
  const WiseObject<i_dir::iterator> it(raw.release());
  // The listing's own errors, its end included, close it with what was
  // counted. Each entry is measured from the listing where it stands, never
  // looked up by name again; only folders are opened by their path.
  while (!it->HasError()) {
    const std::u16string child = JoinPath(sep, path, GetEntryName(it));
    if (IsDirectoryType(static_cast<int32_t>(it->GetFileType())))
      total += MeasureTree(volume, child, filter, registry, cancel, excluded);
    else
      total += MeasureEntry(dir, it, child, filter, registry, cancel, excluded);
    // Moves on only after the child is measured, because MeasureEntry reads through this same
    // iterator.
    it->Next();
  }
  return total;
}

}  // namespace Files
}  // namespace Fdisk
