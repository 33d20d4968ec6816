/*
 * Keeps a file tree as one flat map from full path to shared inode, and serves directories, files
 * and iterators as thin views of it. A directory object holds just a path: an operation joins a
 * name to it, looks the inode up and acts on that. Open files and iterators hold the inode itself,
 * so they go on working after its name is deleted or renamed. A failure is recorded on the object
 * that was asked, and an opening method then returns null. Tests fill the tree through its Add
 * methods, which write no log.
 */
#pragma once
// Replaced by the mounted file-system trees (the drivers' adaptors and the
// local POSIX tree).
//
// PagedMemoryTree is a whole file tree in memory: files (sparse, in 4 KiB pages,
// so holes cost nothing), directories, links, device nodes, hard links
// sharing one inode, attributes, times, owner and mode. PagedDirectory is
// its rio_dir; the tree's switches make it refuse what a test needs refused
// (owners, hard links, moving a name aside, a pending rename) or fail a read
// at a given byte.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "filecopy/backup_stream.h"
#include "filecopy/file_identifier.h"

namespace Fakes {

struct PagedInode {
  static constexpr uint64_t kPage = 4096;
  uint32_t kind = EntryKinds::kRegular;
  // Keyed by page number, not by byte offset. A stored page has its full 4096 bytes, and an absent
  // one reads as zeros.
  std::map<uint64_t, std::vector<uint8_t>> pages;
  uint64_t size = 0;
  uint32_t attributes = 0xFFFFFFFFu;
  uint64_t modification = 0, creation = 0, access = 0;
  uint32_t mode = 0xFFFFFFFFu, uid = 0xFFFFFFFFu, gid = 0xFFFFFFFFu;
  uint32_t major = 0, minor = 0;
  std::u16string linkTarget;
  // The link count that iterators report: Make starts it at 1, AddLink adds one and Erase takes
  // one away.
  uint32_t links = 0;
  uint64_t id = 0;
  std::map<std::string, std::vector<uint8_t>> xattrs;
  // A read that reaches this byte fails with 0x40001.
  uint64_t failReadAt = ~uint64_t(0);

  // Splits the range at page boundaries: 10 bytes at 4090 put 6 at the end of page 0 and 4 at the
  // start of page 1, and size becomes at least 4100. Pages skipped over are not created, so they
  // stay holes.
  void WriteAt(uint64_t at, const uint8_t* bytes, uint64_t count) {
    while (count != 0) {
      const uint64_t page = at / kPage, in = at % kPage;
      const uint64_t n = std::min(count, kPage - in);
      std::vector<uint8_t>& p = pages[page];
      if (p.empty()) p.assign(kPage, 0);
      std::memcpy(p.data() + in, bytes, n);
      at += n;
      bytes += n;
      count -= n;
    }
    // By now at has moved past the last byte written. Taking the maximum keeps a write inside the
    // file from shortening it.
    size = std::max(size, at);
  }
  // Does not look at size, so the caller has to clamp count first, as PagedFile::Read does.
  void ReadAt(uint64_t at, uint8_t* bytes, uint64_t count) const {
    while (count != 0) {
      const uint64_t page = at / kPage, in = at % kPage;
      const uint64_t n = std::min(count, kPage - in);
      const auto it = pages.find(page);
      if (it == pages.end())
        std::memset(bytes, 0, n);
      else
        std::memcpy(bytes, it->second.data() + in, n);
      at += n;
      bytes += n;
      count -= n;
    }
  }
  std::string Content() const {
    std::string out(static_cast<size_t>(size), '\0');
    ReadAt(0, reinterpret_cast<uint8_t*>(&out[0]), size);
    return out;
  }
  // Drops the pages whose first byte lies at or beyond length. With length 5000, page 1 (from
  // 4096) stays and page 2 (from 8192) goes. A larger length allocates no page.
  void Truncate(uint64_t length) {
    size = length;
    for (auto it = pages.begin(); it != pages.end();)
      it = it->first * kPage >= length ? pages.erase(it) : std::next(it);
  }
};

struct PagedMemoryTree {
  // Full paths "a/b" below the root ""; every directory has a node.
  std::map<std::u16string, std::shared_ptr<PagedInode>> nodes;
  std::u16string label;
  uint64_t nextId = 100;
  bool owners = true;       // SetOwner and SetPermissions
  bool hardLinks = true;    // CreateHardLink
  bool pendingRename = false;  // "PDRN" accepted
  bool extendedAttributes = true;  // "SXAT"
  // Holds full paths below the root, not bare leaf names, since Rename looks up the joined path.
  std::set<std::u16string> fixedNames;  // names Rename will not move
  // Next records 0x40001 once this many entries of a listing were passed.
  int listFailAfter = -1;
  std::vector<std::pair<std::u16string, std::u16string>> pendingRenames;
  // Names a listing reports instead of the real ones, as a damaged image
  // would hold them in its bytes.
  std::map<std::u16string, std::u16string> shownNames;
  // The paths are full ones, narrowed. A hard link adds "link x" with the new name only, and
  // RemoveDirectory adds nothing.
  std::vector<std::string> log;  // "delete x", "rename x y", "create x"
  std::mutex mutex;  // producer and consumer of one copy use different trees; tests may share one

  // The root has to exist from the start: creating a name directly below it requires its parent ""
  // to be a directory.
  PagedMemoryTree() { nodes[u""] = Make(EntryKinds::kDirectory); }

  // The inode is not yet in the tree; the caller has to store it under a path. Ids are never
  // reused, so equal ids mean hard links to one inode.
  std::shared_ptr<PagedInode> Make(uint32_t kind) {
    auto inode = std::make_shared<PagedInode>();
    inode->kind = kind;
    inode->id = nextId++;
    inode->links = 1;
    return inode;
  }
  // Gives "a/b" for "a/b/c" and "" for "a". The root's parent is the root itself, which is why
  // Children has to leave the empty path out.
  static std::u16string Parent(const std::u16string& path) {
    const size_t at = path.rfind(u'/');
    return at == std::u16string::npos ? std::u16string() : path.substr(0, at);
  }
  static std::u16string Leaf(const std::u16string& path) {
    const size_t at = path.rfind(u'/');
    return at == std::u16string::npos ? path : path.substr(at + 1);
  }
  static std::u16string Join(const std::u16string& dir, const std::u16string& name) {
    return dir.empty() ? name : dir + u"/" + name;
  }
  // Creates missing parents first, working up until it meets the root or a path that has a node. A
  // node already there is kept as it is, whatever its kind.
  void AddDirectory(const std::u16string& path) {
    if (path.empty() || nodes.count(path)) return;
    AddDirectory(Parent(path));
    nodes[path] = Make(EntryKinds::kDirectory);
  }
  // A node already stored under the path is replaced by the new inode, and missing parent
  // directories are created.
  std::shared_ptr<PagedInode> AddFile(const std::u16string& path, const std::string& data) {
    AddDirectory(Parent(path));
    auto inode = Make(EntryKinds::kRegular);
    inode->WriteAt(0, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    nodes[path] = inode;
    return inode;
  }
  std::shared_ptr<PagedInode> Add(const std::u16string& path, uint32_t kind) {
    AddDirectory(Parent(path));
    auto inode = Make(kind);
    nodes[path] = inode;
    return inode;
  }
  // Throws std::out_of_range when existing has no node, and creates no parents for path.
  // CreateHardLink makes its checks before it comes here.
  void AddLink(const std::u16string& path, const std::u16string& existing) {
    auto inode = nodes.at(existing);
    ++inode->links;
    nodes[path] = inode;
  }
  std::shared_ptr<PagedInode> Find(const std::u16string& path) const {
    const auto it = nodes.find(path);
    return it == nodes.end() ? nullptr : it->second;
  }
  // Scans the whole map but returns direct children only: for "a", the path "a/b" gives "b", while
  // "a/b/c" is left out because its parent is "a/b". The map's order makes the listing sorted by
  // UTF-16 unit.
  std::vector<std::u16string> Children(const std::u16string& dir) const {
    std::vector<std::u16string> out;
    for (const auto& n : nodes)
      if (!n.first.empty() && Parent(n.first) == dir) out.push_back(Leaf(n.first));
    return out;
  }
  bool IsDirectory(const std::u16string& path) const {
    auto inode = Find(path);
    return inode && EntryKinds::IsDirectory(inode->kind);
  }
  std::vector<std::u16string> Paths() const {
    std::vector<std::u16string> out;
    for (const auto& n : nodes) out.push_back(n.first);
    return out;
  }
  // Removes this one path only, so nodes below a directory would stay behind; RemoveDirectory
  // refuses a directory with children for that reason. The inode lives on while another name or an
  // open file holds it.
  void Erase(const std::u16string& path) {
    auto it = nodes.find(path);
    if (it == nodes.end()) return;
    --it->second->links;
    nodes.erase(it);
  }
};

namespace MemoryDetail {

inline Common::Error Fail(uint32_t code) { return Common::FileError(0, code); }
inline std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Each open file has its own position but shares the inode, so a write through one is seen at once
// by the others, hard links included.
class PagedFile : public rio_file {
 public:
  PagedFile(std::shared_ptr<PagedInode> inode, bool writable) : inode_(std::move(inode)), writable_(writable) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (HasError()) return;
    // The position can lie past the end after Seek or SetSize; the test keeps the unsigned
    // subtraction from wrapping. Reading there gives a count of 0 and no error.
    const uint64_t left = inode_->size > at_ ? inode_->size - at_ : 0;
    uint64_t n = std::min<uint64_t>(size, left);
    // Bytes before the failing one are still delivered. With failReadAt 100, a read of 20 at 90
    // returns 10 bytes, and the next one, starting at 100, records the error. A read that ends
    // exactly at 100 succeeds.
    if (inode_->failReadAt != ~uint64_t(0) && at_ + n > inode_->failReadAt) {
      if (at_ >= inode_->failReadAt) return SetError(Fail(Common::kErrFileRead));
      n = inode_->failReadAt - at_;
    }
    inode_->ReadAt(at_, static_cast<uint8_t*>(buffer), n);
    at_ += n;
    count = static_cast<uint32_t>(n);
  }
  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (HasError()) return;
    if (!writable_) return SetError(Fail(Common::kErrFileWrite));
    inode_->WriteAt(at_, static_cast<const uint8_t*>(buffer), size);
    at_ += size;
    count = size;
  }
  void Seek(uint64_t position) override { at_ = position; }
  // Moves the position by offset and returns the new one, so Tell(0) just reports it. A negative
  // offset works through unsigned wraparound: -4 at position 10 gives 6.
  uint64_t Tell(int64_t offset) override { return at_ += static_cast<uint64_t>(offset); }
  // The offset counts back from the end and is clamped to the size: in a file of 100 bytes, 30
  // gives position 70 and 200 gives 0.
  uint64_t SeekEnd(uint64_t offset) override { return at_ = inode_->size - std::min(offset, inode_->size); }
  uint64_t GetSize() override { return inode_->size; }
  void SetSize(uint64_t size) override { inode_->Truncate(size); }
  void Control(void* request) override {
    // A request begins with its 32-bit code, which has to be read before the pointer can be cast
    // to the right structure. Codes not handled here go to the base class.
    const uint32_t code = *static_cast<uint32_t*>(request);
    if (code != ControlCode('S', 'F', 'T', 'M')) return file_object::Control(request);
    const auto* times = static_cast<SetFileTimesRequest*>(request);
    inode_->modification = times->modification;
    inode_->creation = times->creation;
    inode_->access = times->access;
  }

 private:
  std::shared_ptr<PagedInode> inode_;
  bool writable_;
  uint64_t at_ = 0;
};

// Walks a snapshot of names and inodes, so later creations and deletions do not disturb the walk,
// though size, times and the rest are read live. It refers to the tree without owning it and must
// not outlive it.
class PagedIterator : public i_dir::iterator {
 public:
  PagedIterator(PagedMemoryTree& tree, std::vector<std::pair<std::u16string, std::shared_ptr<PagedInode>>> entries,
                 bool listing)
      : tree_(tree), entries_(std::move(entries)), listing_(listing) {
    // An empty listing is at its end from the start, so callers have to check for the error before
    // they read an entry.
    if (entries_.empty()) SetError(Fail(Common::kErrFileEnd));
  }
  void Next() override {
    if (HasError()) return;
    ++at_;
    // Tested before the end of the list, so a listing of exactly 2 entries with listFailAfter 2
    // ends in the read error instead of the normal end. Both 0 and 1 fail the first Next.
    // Single-entry iterators are exempt.
    if (listing_ && tree_.listFailAfter >= 0 && at_ >= static_cast<size_t>(tree_.listFailAfter))
      return SetError(Fail(Common::kErrFileRead));
    if (at_ >= entries_.size()) SetError(Fail(Common::kErrFileEnd));
  }
  file_identifier* GetIdentifier() override { return new the_identifier(Name().c_str(), nullptr, 0); }
  const char16_t* GetName() override { return Name().c_str(); }
  uint64_t GetSize() override { return Node().size; }
  uint32_t GetKind() override { return Node().kind; }
  uint64_t GetModificationTime() override { return Node().modification; }
  uint64_t GetCreationTime() override { return Node().creation; }
  uint64_t GetAccessTime() override { return Node().access; }
  uint32_t GetAttributes() override { return Node().attributes; }
  uint32_t GetMode() override { return Node().mode; }
  uint32_t GetUid() override { return Node().uid; }
  uint32_t GetGid() override { return Node().gid; }
  uint32_t GetLinkCount() override { return Node().links; }
  uint32_t GetDeviceMajor() override { return Node().major; }
  uint32_t GetDeviceMinor() override { return Node().minor; }
  uint64_t GetFileId() override { return Node().id; }
  const char16_t* GetLinkTarget() override {
    return Node().kind == EntryKinds::kSymlink ? Node().linkTarget.c_str() : nullptr;
  }

 private:
  // Once the walk has run past the end, the index is clamped and the accessors keep answering for
  // the last entry. This needs at least one entry.
  const std::u16string& Name() const { return entries_[std::min(at_, entries_.size() - 1)].first; }
  PagedInode& Node() const { return *entries_[std::min(at_, entries_.size() - 1)].second; }
  PagedMemoryTree& tree_;
  std::vector<std::pair<std::u16string, std::shared_ptr<PagedInode>>> entries_;
  bool listing_;
  size_t at_ = 0;
};

}  // namespace MemoryDetail

class PagedDirectory : public rio_dir {
 public:
  // The displayed path has a slash at both ends: "a/b" shows as "/a/b/", and the root as a single
  // "/".
  PagedDirectory(std::shared_ptr<PagedMemoryTree> tree, std::u16string path)
      : tree_(std::move(tree)), path_(std::move(path)), shown_(u"/" + path_ + (path_.empty() ? u"" : u"/")) {}

  const std::u16string& Path() const { return path_; }

  ri_file* OpenFile(const char16_t* name, bool) override { return OpenRead(Full(name)); }
  ri_file* OpenFileAt(const iterator* entry, bool) override {
    // GetName is not const on the iterator interface, hence the cast; this iterator's GetName
    // changes nothing.
    return OpenRead(Full(const_cast<iterator*>(entry)->GetName()));
  }
  ri_file* OpenFileById(const file_identifier* id, bool) override { return OpenRead(Full(id->GetName())); }
  rio_dir* OpenDirectory(const char16_t* name) override {
    std::u16string n(name);
    if (n == u".") return new PagedDirectory(tree_, path_);
    // The stored paths hold no dot names, so "." and ".." are resolved here by hand, and the root
    // has nothing above it.
    if (n == u"..") {
      if (path_.empty()) return Refuse<rio_dir>(Common::kErrFileNotFound);
      return new PagedDirectory(tree_, PagedMemoryTree::Parent(path_));
    }
    const std::u16string full = Full(name);
    if (!tree_->IsDirectory(full)) return Refuse<rio_dir>(Common::kErrFileNotFound);
    return new PagedDirectory(tree_, full);
  }
  rio_dir* OpenDirectoryAt(const iterator* entry) override {
    return OpenDirectory(const_cast<iterator*>(entry)->GetName());
  }
  rio_dir* OpenDirectoryById(const file_identifier* id) override { return OpenDirectory(id->GetName()); }
  rio_dir* OpenDirectoryPath(const char16_t**) override { return Refuse<rio_dir>(Common::kErrNotSupported); }
  iterator* CreateIterator() override {
    std::vector<std::pair<std::u16string, std::shared_ptr<PagedInode>>> entries;
    for (const auto& name : tree_->Children(path_)) {
      const std::u16string full = PagedMemoryTree::Join(path_, name);
      // Only the reported name changes. Opening the entry through this iterator looks up the shown
      // name, so it fails unless a node of that name exists too.
      const auto shown = tree_->shownNames.find(full);
      entries.emplace_back(shown != tree_->shownNames.end() ? shown->second : name, tree_->Find(full));
    }
    return new MemoryDetail::PagedIterator(*tree_, std::move(entries), true);
  }
  iterator* GetEntryIterator(const char16_t* name) override {
    auto inode = tree_->Find(Full(name));
    if (!inode) return Refuse<iterator>(Common::kErrFileNotFound);
    return new MemoryDetail::PagedIterator(*tree_, {{name, inode}}, false);
  }
  iterator* GetEntryIteratorById(const file_identifier* id) override {
    // A null identifier stands for the directory itself.
    return id == nullptr ? GetSelfIterator() : GetEntryIterator(id->GetName());
  }
  iterator* GetSelfIterator() override {
    return new MemoryDetail::PagedIterator(*tree_, {{PagedMemoryTree::Leaf(path_), tree_->Find(path_)}}, false);
  }
  const char16_t* GetPath() override { return shown_.c_str(); }
  // Trees are compared by identity, so equal paths in two trees give 2. The answer depends on the
  // direction: "a" asked about "a/b" gives 1, while "a/b" asked about "a" gives 2.
  uint32_t CompareLocation(i_dir* other) override {
    auto* o = dynamic_cast<PagedDirectory*>(other);
    if (!o || o->tree_ != tree_) return 2;
    if (o->path_ == path_) return 0;
    return o->path_.compare(0, path_.size(), path_) == 0 ? 1 : 2;
  }
  // Tells equal from different only, case-sensitively; the 1 carries no sort order.
  int32_t CompareNames(const file_identifier* a, const file_identifier* b) override {
    return std::u16string(a->GetName()) == b->GetName() ? 0 : 1;
  }
  // size counts the terminating zero and has to be at least 1. An 11-character label in a buffer
  // of 8 is cut to 7 characters and the zero.
  void GetVolumeLabel(char16_t* buffer, uint32_t size) override {
    const size_t n = std::min<size_t>(tree_->label.size(), size - 1);
    std::copy(tree_->label.begin(), tree_->label.begin() + n, buffer);
    buffer[n] = 0;
  }
  bool IsSeparator(char16_t c) override { return c == u'/'; }
  char16_t GetSeparator() override { return u'/'; }

  // Handles the requests the tree's switches allow. With a switch off, its request falls through
  // to the base class like an unknown one.
  void Control(void* request) override {
    const uint32_t code = *static_cast<uint32_t*>(request);
    if (code == ControlCode('S', 'T', 'M', 'E')) {
      auto* times = static_cast<SetTimesRequest*>(request);
      auto inode = tree_->Find(Full(times->name));
      if (!inode) return SetError(MemoryDetail::Fail(Common::kErrFileNotFound));
      inode->modification = times->modification;
      inode->creation = times->creation;
      inode->access = times->access;
      return;
    }
    if (code == ControlCode('S', 'X', 'A', 'T') && tree_->extendedAttributes) {
      auto* asked = static_cast<SetExtendedAttributeRequest*>(request);
      auto inode = tree_->Find(Full(asked->name));
      if (!inode) return SetError(MemoryDetail::Fail(Common::kErrFileNotFound));
      const uint8_t* value = static_cast<const uint8_t*>(asked->value);
      inode->xattrs[asked->attribute].assign(value, value + asked->size);
      return;
    }
    if (code == ControlCode('P', 'D', 'R', 'N') && tree_->pendingRename) {
      auto* asked = static_cast<PendingRenameRequest*>(request);
      // The rename is only noted for the test to inspect; no node moves.
      tree_->pendingRenames.emplace_back(Full(asked->name), Full(asked->newName));
      return;
    }
    rio_dir::Control(request);
  }

  ro_file* OpenFileForWrite(const char16_t* name, bool) override { return OpenWrite(Full(name)); }
  ro_file* OpenFileForWrite(const i_dir::iterator* entry, bool) override {
    return OpenWrite(Full(const_cast<iterator*>(entry)->GetName()));
  }
  ro_file* OpenFileForWrite(const file_identifier* id, bool) override { return OpenWrite(Full(id->GetName())); }
  rio_file* OpenFileReadWrite(const char16_t* name, bool) override { return OpenWrite(Full(name)); }
  rio_file* OpenFileReadWrite(const i_dir::iterator* entry, bool) override {
    return OpenWrite(Full(const_cast<iterator*>(entry)->GetName()));
  }
  rio_file* OpenFileReadWrite(const file_identifier* id, bool) override { return OpenWrite(Full(id->GetName())); }
  // An existing regular file is emptied in place and keeps its inode, with its id, mode and times,
  // so its other hard links become empty too. The parent directory has to exist already.
  rio_file* CreateFile(const char16_t* name, bool, const void*) override {
    const std::u16string full = Full(name);
    auto inode = tree_->Find(full);
    if (inode && inode->kind != EntryKinds::kRegular) return Refuse<rio_file>(Common::kErrFileExists);
    if (!tree_->IsDirectory(PagedMemoryTree::Parent(full))) return Refuse<rio_file>(Common::kErrFileNotFound);
    if (inode) {
      inode->Truncate(0);
    } else {
      inode = tree_->Make(EntryKinds::kRegular);
      tree_->nodes[full] = inode;
    }
    tree_->log.push_back("create " + MemoryDetail::Narrow(full));
    return new MemoryDetail::PagedFile(inode, true);
  }
  // Takes away one name; other hard links keep the content and see a link count one lower.
  // Directories have to go through RemoveDirectory.
  void DeleteFile(const char16_t* name) override {
    const std::u16string full = Full(name);
    auto inode = tree_->Find(full);
    if (!inode) return SetError(MemoryDetail::Fail(Common::kErrFileNotFound));
    if (EntryKinds::IsDirectory(inode->kind)) return SetError(MemoryDetail::Fail(Common::kErrAccessDenied));
    tree_->Erase(full);
    tree_->log.push_back("delete " + MemoryDetail::Narrow(full));
  }
  // Never overwrites: an existing target is refused, even when it is the old name itself. Inodes
  // are moved, not copied, so ids, link counts and open files are unaffected.
  void Rename(const char16_t* oldName, const char16_t* newName) override {
    const std::u16string from = Full(oldName), to = Full(newName);
    auto inode = tree_->Find(from);
    if (!inode) return SetError(MemoryDetail::Fail(Common::kErrFileNotFound));
    if (tree_->Find(to)) return SetError(MemoryDetail::Fail(Common::kErrFileExists));
    if (tree_->fixedNames.count(from)) return SetError(MemoryDetail::Fail(Common::kErrFileRename));
    std::vector<std::pair<std::u16string, std::shared_ptr<PagedInode>>> moved;
    for (auto it = tree_->nodes.begin(); it != tree_->nodes.end();) {
      // A directory's whole subtree has to move, since each node is stored under its full path.
      // Renaming "a" to "b" turns "a/x" into "b/x"; the slash in the test keeps "ab" where it is.
      if (it->first == from || it->first.compare(0, from.size() + 1, from + u"/") == 0) {
        moved.emplace_back(to + it->first.substr(from.size()), it->second);
        it = tree_->nodes.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& m : moved) tree_->nodes[m.first] = m.second;
    tree_->log.push_back("rename " + MemoryDetail::Narrow(from) + " " + MemoryDetail::Narrow(to));
  }
  void CreateHardLink(const char16_t* name, const char16_t* existingName) override {
    if (!tree_->hardLinks) return o_dir::CreateHardLink(name, existingName);
    const std::u16string full = Full(name), existing = Full(existingName);
    auto inode = tree_->Find(existing);
    if (!inode || EntryKinds::IsDirectory(inode->kind)) return SetError(MemoryDetail::Fail(Common::kErrFileNotFound));
    if (tree_->Find(full)) return SetError(MemoryDetail::Fail(Common::kErrFileExists));
    tree_->AddLink(full, existing);
    tree_->log.push_back("link " + MemoryDetail::Narrow(full));
  }
  // The target is stored as given, without checking that it exists, and path lookups in this tree
  // do not follow it.
  void CreateSymlink(const char16_t* name, const char16_t* target, uint32_t, uint32_t) override {
    if (!MakeNode(name, EntryKinds::kSymlink)) return;
    tree_->Find(Full(name))->linkTarget = target;
  }
  void CreateDirectory(const char16_t* name, const void*) override { MakeNode(name, EntryKinds::kDirectory); }
  // A missing name, a name that is no directory and a directory with children all give the same
  // delete error.
  void RemoveDirectory(const char16_t* name) override {
    const std::u16string full = Full(name);
    if (!tree_->IsDirectory(full) || !tree_->Children(full).empty())
      return SetError(MemoryDetail::Fail(Common::kErrFileDelete));
    tree_->Erase(full);
  }
  void SetFileAttributes(const char16_t* name, uint32_t attributes) override {
    // Existing has already recorded the error when it returns null, so the setters here simply do
    // nothing more. The change lands in the shared inode and shows under its other names too.
    if (auto inode = Existing(name)) inode->attributes = attributes;
  }
  void SetPermissions(const char16_t* name, uint32_t mode) override {
    if (!tree_->owners) return o_dir::SetPermissions(name, mode);
    if (auto inode = Existing(name)) inode->mode = mode;
  }
  void SetOwner(const char16_t* name, uint32_t uid, uint32_t gid) override {
    if (!tree_->owners) return o_dir::SetOwner(name, uid, gid);
    if (auto inode = Existing(name)) inode->uid = uid, inode->gid = gid;
  }
  void CreateNode(const char16_t* name, uint32_t kind, uint32_t mode, uint32_t major, uint32_t minor) override {
    if (!MakeNode(name, kind)) return;
    auto inode = tree_->Find(Full(name));
    inode->mode = mode;
    inode->major = major;
    inode->minor = minor;
  }

 private:
  // Lets an opening method record the error on this directory and return null of its own type in
  // one statement.
  template <class T>
  T* Refuse(uint32_t code) {
    SetError(MemoryDetail::Fail(code));
    return nullptr;
  }
  // A plain join, so a name such as "b/c" reaches deeper levels. A null name counts as an empty
  // one.
  std::u16string Full(const char16_t* name) const { return PagedMemoryTree::Join(path_, name ? name : u""); }
  std::shared_ptr<PagedInode> Existing(const char16_t* name) {
    auto inode = tree_->Find(Full(name));
    if (!inode) SetError(MemoryDetail::Fail(Common::kErrFileNotFound));
    return inode;
  }
  ri_file* OpenRead(const std::u16string& full) {
    auto inode = tree_->Find(full);
    if (!inode || EntryKinds::IsDirectory(inode->kind)) return Refuse<ri_file>(Common::kErrFileNotFound);
    return new MemoryDetail::PagedFile(inode, false);
  }
  // Accepts regular files only, where OpenRead turns away just directories. It neither creates nor
  // empties the file; that is CreateFile's part.
  rio_file* OpenWrite(const std::u16string& full) {
    auto inode = tree_->Find(full);
    if (!inode || inode->kind != EntryKinds::kRegular) return Refuse<rio_file>(Common::kErrFileNotFound);
    return new MemoryDetail::PagedFile(inode, true);
  }
  // The strict counterpart of the tree's Add: it refuses a name in use and a missing parent, and
  // logs the creation. On false the error is already recorded, so callers return at once.
  bool MakeNode(const char16_t* name, uint32_t kind) {
    const std::u16string full = Full(name);
    if (tree_->Find(full)) return SetError(MemoryDetail::Fail(Common::kErrFileExists)), false;
    if (!tree_->IsDirectory(PagedMemoryTree::Parent(full))) return SetError(MemoryDetail::Fail(Common::kErrFileNotFound)), false;
    tree_->nodes[full] = tree_->Make(kind);
    tree_->log.push_back("create " + MemoryDetail::Narrow(full));
    return true;
  }

  std::shared_ptr<PagedMemoryTree> tree_;
  std::u16string path_;
  // Has to stay declared after path_, because it is built from that member and members are
  // initialized in declaration order.
  std::u16string shown_;
};

}  // namespace Fakes
