/*
 * Resolves slash-separated paths to directory objects and runs path-level operations on them, with
 * throwing default bodies for what a driver doesn't support. GetDirectoryObject turns a path into
 * an id through nameCache_ or LookupDirectory, and GetDirectoryObjectById turns the id into the
 * one shared object in directoryObjects_. The objects also sit in a list ordered by recent use,
 * from whose old end idle ones are deleted. A directory pointer must therefore be held by a
 * DirectoryUse across another path resolution. Removing, renaming and linking take the object
 * mutex themselves; the resolving methods take no lock.
 */
#include "fsdrivers/framework/driver_objects.h"

#include <vector>

#include "common/file.h"
#include "common/line_tag.h"
#include "common/mutex.h"

namespace {

// Number of live objects above which GetDirectoryObject starts deleting idle ones. Objects in use
// are never deleted for it, so the count can stay higher.
constexpr uint32_t kIdleDirectoryObjects = 8;
constexpr size_t kCachedPrefixes = 256;

[[noreturn]] void Throw(uint64_t tag, uint32_t code) { throw Common::FileError(tag, code); }

// A component or leaf the driver is asked for names one entry: an empty,
// "." or ".." one would let a driver whose directories hold such entries
// walk out of the path it was given.
const std::u16string& Plain(const std::u16string& name) {
  if (name.empty() || name == u"." || name == u"..") Throw(COMMON_LINE_TAG, Common::kErrFileOpen);
  return name;
}

}  // namespace

// Splits at the last slash: "/a/b" gives "/a" and "b", "/a" gives "/" and "a", and "a" gives an
// empty parent. A trailing slash leaves an empty leaf, which Plain refuses.
void SplitDriverPath(const std::u16string& path, std::u16string& parent, std::u16string& leaf) {
  const size_t k = path.rfind(u'/');
  if (k == std::u16string::npos) {
    parent.clear();
    leaf = path;
    return;
  }
  leaf = path.substr(k + 1);
  parent = k == 0 ? std::u16string(u"/") : path.substr(0, k);
}

// ---- default bodies

void FileSystemDriver::FileObject::Control(uint32_t* request) {
  // A null request counts as code 0, so the pointer isn't read.
  const uint32_t code = request ? request[0] : 0;
  auto u64At = [&](int word) {
    // The low word comes first: words 5 and 1 make 0x100000005.
    return static_cast<uint64_t>(request[word]) | static_cast<uint64_t>(request[word + 1]) << 32;
  };
  if (code == ControlCode('A', 'L', 'C', 'M')) {
    // The answer goes back in the request itself, so the caller's array needs at least six words
    // here. The times request below reads words 1 to 6 and needs seven.
    request[5] = GetAllocationMap(request[1], request[2], request[3], request[4]);
  } else if (code == ControlCode('S', 'F', 'T', 'M')) {
    SetTimes(u64At(1), u64At(3), u64At(5));
  } else {
    Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
  }
}

uint32_t FileSystemDriver::FileObject::GetAllocationMap(uint32_t, uint32_t, uint32_t, uint32_t) {
  Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
}
FileSystemDriver::BackupObject* FileSystemDriver::FileObject::CreateBackupObject(uint32_t) {
  Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
}
FileSystemDriver::RestoreObject* FileSystemDriver::FileObject::CreateRestoreObject(uint32_t) {
  Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
}

FileSystemDriver::DirectoryObject::DirectoryObject(FileSystemDriver* driver, uint64_t id) noexcept
    : driver_(driver), id_(id) {
  // The constructor enters the object in the list and the live count, and the destructor undoes
  // both. The entry in directoryObjects_ is separate, and whoever deletes an object has to remove
  // it.
  driver_->directoryList_.PushFront(this);
  ++driver_->liveDirectoryObjects_;
}

FileSystemDriver::DirectoryObject::~DirectoryObject() {
  Unlink();
  --driver_->liveDirectoryObjects_;
}

void FileSystemDriver::DirectoryObject::SetSecurity(const std::u16string&, const void*, uint32_t) {
  Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
}
void FileSystemDriver::DirectoryObject::SetPermissions(const std::u16string&, uint32_t) {
  Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
}
void FileSystemDriver::DirectoryObject::SetOwner(const std::u16string&, uint32_t, uint32_t) {
  Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
}
void FileSystemDriver::DirectoryObject::SetTimes(const std::u16string&, uint64_t, uint64_t, uint64_t) {
  Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
}
void FileSystemDriver::DirectoryObject::CreateNode(const std::u16string&, uint32_t, uint32_t, uint32_t, uint32_t) {
  Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
}
void FileSystemDriver::DirectoryObject::SetShortName(const std::u16string&, const std::u16string&) {
  Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
}
void FileSystemDriver::DirectoryObject::SetExtendedAttribute(const std::u16string&, const std::string&, const void*,
                                                           uint64_t) {
  Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
}
void FileSystemDriver::DirectoryObject::ReplaceFile(const std::u16string&, const std::u16string&) {
  Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
}
uint32_t FileSystemDriver::DirectoryObject::GetSecurity(void** record) {
  *record = nullptr;
  Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
}
void FileSystemDriver::DirectoryObject::CreateJunction(const std::u16string&, const std::u16string&) {
  Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
}
FileSystemDriver::FileObject* FileSystemDriver::DirectoryObject::OpenFork(const std::u16string&,
                                                                         const std::u16string&) {
  Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
}
uint32_t FileSystemDriver::DirectoryObject::ReadReparseData(const std::u16string&, uint8_t*, uint32_t) {
  Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
}
FileSystemDriver::BackupObject* FileSystemDriver::DirectoryObject::CreateBackupObject(IteratorObject*, uint32_t) {
  Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
}
FileSystemDriver::RestoreObject* FileSystemDriver::DirectoryObject::CreateRestoreObject(uint32_t) {
  Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
}

// ---- resolution

FileSystemDriver::DirectoryObject* FileSystemDriver::GetDirectoryObjectById(uint64_t id) {
  auto it = directoryObjects_.find(id);
  if (it != directoryObjects_.end()) {
    // Keeps the list ordered by last use, newest at the front. A newly made object needs no move,
    // as its constructor puts it there.
    if (directoryList_.Next() != it->second) directoryList_.PushFront(it->second);
    return it->second;
  }
  DirectoryObject* made = OpenDirectoryObject(id);
  try {
    directoryObjects_.emplace(id, made);
  } catch (...) {
    // Without its map entry the object could not be found again; deleting it also takes it out of
    // the list and the live count.
    delete made;
    throw;
  }
  return made;
}

FileSystemDriver::DirectoryObject* FileSystemDriver::GetDirectoryObject(const std::u16string& path) {
  // Drops the leading slash, so cache keys look like "a/b". Both "" and "/" become empty and
  // resolve to id 0, the root.
  std::u16string p = path.empty() ? std::u16string() : path.substr(1);
  // Cache keys are normalized names, so other code that looks in nameCache_ must normalize its key
  // as well.
  if (!p.empty()) NormalizeName(p);
  uint64_t id = 0;
  size_t pos = 0;
  if (!p.empty()) {
    // The longest cached prefix that ends at a component boundary.
    size_t end = p.size();
    while (true) {
      auto hit = nameCache_.find(p.substr(0, end));
      if (hit != nameCache_.end()) {
        id = hit->second;
        // Continues after the slash behind the prefix. For "a/b/c" with "a/b" cached, end is 3 and
        // pos 4, leaving just "c" to look up. If the whole path is cached, pos passes the end and
        // the loop below does nothing.
        pos = end + 1;
        break;
      }
      // Stops before end - 1 could wrap around, which happens when the remaining path starts with
      // a slash.
      if (end == 0) break;
      const size_t slash = p.rfind(u'/', end - 1);
      if (slash == std::u16string::npos) break;
      end = slash;
    }
  }
  DirectoryObject* current = GetDirectoryObjectById(id);
  while (pos < p.size()) {
    size_t slash = p.find(u'/', pos);
    if (slash == std::u16string::npos) slash = p.size();
    id = current->LookupDirectory(Plain(p.substr(pos, slash - pos)));
    // Each resolved prefix is stored, so a sibling path can start from the deepest shared
    // directory.
    nameCache_[p.substr(0, slash)] = id;
    current = GetDirectoryObjectById(id);
    pos = slash + 1;
  }
  // Dropping the whole cache costs just new lookups, because it holds ids and no pointers.
  if (nameCache_.size() > kCachedPrefixes) nameCache_.clear();
  if (liveDirectoryObjects_ > kIdleDirectoryObjects) {
    // Protects the object about to be returned, which may have no other use yet. The protection
    // ends with this block, so the caller must add its own use before it resolves another path.
    DirectoryUse keep(current);
    LRUList<DirectoryObject>* node = directoryList_.Prev();
    while (node != &directoryList_ && liveDirectoryObjects_ > kIdleDirectoryObjects) {
      // Read before the delete, as the destructor unlinks the node. The walk goes from the least
      // recently used end and stops once 8 remain: with 10 live and all but the current one idle,
      // the two oldest go.
      LRUList<DirectoryObject>* towardsFront = node->Prev();
      DirectoryObject* d = node->Get();
      if (d->Uses() == 0) {
        directoryObjects_.erase(d->Id());
        delete d;
      }
      node = towardsFront;
    }
  }
  return current;
}

void FileSystemDriver::DestroyOpenObjects() noexcept {
  for (auto& kv : directoryObjects_) delete kv.second;
  directoryObjects_.clear();
}

void FileSystemDriver::RemoveDirectory(const std::u16string& path) {
  // Refuses the root, which has no parent to remove it from.
  if (path.size() < 2) Throw(COMMON_LINE_TAG, Common::kErrFileDelete);
  Common::MutexGuard lock(ObjectMutex());
  DirectoryObject* d = GetDirectoryObject(path);
  // A use means someone works with the object, perhaps without the mutex, so it can't be deleted
  // here.
  if (d->Uses() > 0) Throw(COMMON_LINE_TAG, Common::kErrFileDelete);
  // A null iterator means that the directory is empty; an iterator that does come back is owned
  // here.
  if (IteratorObject* first = d->CreateIterator()) {
    delete first;
    Throw(COMMON_LINE_TAG, Common::kErrFileDelete);
  }
  const uint64_t id = d->Id();
  directoryObjects_.erase(id);
  // Erased by id, so no cached path can lead to the removed directory. The object goes before the
  // parent is asked to remove the entry; if that fails, a later lookup simply opens a new one.
  for (auto it = nameCache_.begin(); it != nameCache_.end();) it = it->second == id ? nameCache_.erase(it) : std::next(it);
  delete d;
  std::u16string parent, leaf;
  SplitDriverPath(path, parent, leaf);
  GetDirectoryObject(parent)->RemoveDirectory(Plain(leaf));
}

void FileSystemDriver::Rename(const std::u16string& oldPath, const std::u16string& newPath) {
  if (oldPath.size() < 2 || newPath.size() < 2) Throw(COMMON_LINE_TAG, Common::kErrFileRename);
  std::u16string oldParent, oldLeaf, newParent, newLeaf;
  SplitDriverPath(oldPath, oldParent, oldLeaf);
  SplitDriverPath(newPath, newParent, newLeaf);
  Plain(oldLeaf);
  Plain(newLeaf);
  Common::MutexGuard lock(ObjectMutex());
  DirectoryObject* s = GetDirectoryObject(oldParent);
  // Resolving the second parent may trim idle objects, and without this use `s` could be among
  // them.
  DirectoryUse holdS(s);
  DirectoryObject* t = oldParent == newParent ? s : GetDirectoryObject(newParent);
  DirectoryUse holdT(t);
  std::u16string key = oldPath.substr(1);
  NormalizeName(key);
  uint64_t moved = 0;
  // The id of the entry being moved is needed to recognise it among the ancestors of the target.
  auto cached = nameCache_.find(key);
  if (cached != nameCache_.end()) {
    moved = cached->second;
  } else {
    try {
      moved = s->LookupDirectory(oldLeaf);
    } catch (const Common::Error& e) {
      // Not a directory (or, for drivers that say so, no directory of that
      // name): no cached prefix can change, and the entry's own rename
      // answers for it.
      if (e.Code() != Common::kErrFileOpen && e.Code() != Common::kErrFileNotFound && e.Code() != 0) throw;
      s->Rename(oldLeaf, t, newLeaf);
      return;
    }
    nameCache_[key] = moved;
  }
  // Within one parent the check isn't needed, and the root as target has no ancestors to compare.
  if (t != s && newParent.size() > 1) {
    // A directory cannot go into itself or below itself.
    std::u16string walk = newParent.substr(1);
    NormalizeName(walk);
    uint64_t id = 0;
    size_t pos = 0;
    // Visits the target parent's path from the top. Renaming "/a" to "/a/b/c" walks "a/b"; the
    // first prefix "a" has the moved id, so the rename is refused before the driver changes
    // anything.
    while (pos <= walk.size()) {
      size_t slash = walk.find(u'/', pos);
      if (slash == std::u16string::npos) slash = walk.size();
      const std::u16string prefix = walk.substr(0, slash);
      auto hit = nameCache_.find(prefix);
      if (hit != nameCache_.end()) {
        id = hit->second;
      } else {
        id = GetDirectoryObjectById(id)->LookupDirectory(Plain(walk.substr(pos, slash - pos)));
        nameCache_[prefix] = id;
      }
      if (id == moved) Throw(COMMON_LINE_TAG, Common::kErrFileRename);
      pos = slash + 1;
    }
  }
  s->Rename(oldLeaf, t, newLeaf);
  // Paths below the moved directory may be cached under its old name, so the whole cache is
  // dropped.
  nameCache_.clear();
}

void FileSystemDriver::RenameInFolders(std::vector<FolderRename>&) { Throw(COMMON_LINE_TAG, Common::kErrNotSupported); }

void FileSystemDriver::CreateHardLink(const std::u16string& linkPath, const std::u16string& existingPath) {
  std::u16string linkParent, linkLeaf, existingParent, existingLeaf;
  SplitDriverPath(linkPath, linkParent, linkLeaf);
  SplitDriverPath(existingPath, existingParent, existingLeaf);
  // Both names are checked before the lock is taken and a directory is opened.
  Plain(linkLeaf);
  Plain(existingLeaf);
  Common::MutexGuard lock(ObjectMutex());
  DirectoryObject* a = GetDirectoryObject(linkParent);
  // Keeps the link's parent alive while the other parent is resolved, which may trim idle objects.
  DirectoryUse holdA(a);
  DirectoryObject* b = linkParent == existingParent ? a : GetDirectoryObject(existingParent);
  DirectoryUse holdB(b);
  a->CreateHardLink(linkLeaf, b, existingLeaf);
}

void FileSystemDriver::CreateSymlink(const std::u16string& linkPath, const std::u16string& target) {
  std::u16string parent, leaf;
  SplitDriverPath(linkPath, parent, leaf);
  Plain(leaf);
  Common::MutexGuard lock(ObjectMutex());
  DirectoryObject* d = GetDirectoryObject(parent);
  DirectoryUse hold(d);
  // The target is passed on as text and isn't resolved here, so it needn't exist for this call.
  d->CreateSymlink(leaf, target);
}

void FileSystemDriver::FlushOpenFiles() {
  for (LRUList<FileObject>* node = writeOpenList_.Next(); node != &writeOpenList_;) {
    // Fetched before Flush, so the walk goes on even if flushing takes this file off the list.
    LRUList<FileObject>* next = node->Next();
    node->Get()->Flush();
    node = next;
  }
}
