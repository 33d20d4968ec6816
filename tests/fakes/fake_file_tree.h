/*
 * Keeps a whole file system as a map from path to shared inode and lets code under test walk and
 * change it as if mounted. A mount finds the portion's tree and returns a root directory over it;
 * directories turn names into full paths and hand out files and iterators on the same inodes, so a
 * change through one handle shows through the others. Failures are left in the object's error
 * state, and a listing ends with an end-of-file error. Files and iterators refer to the tree
 * without owning it, so it must outlive them.
 */
#pragma once
// Replaced by the file-system drivers' trees that the engine's mounter hands out.
//
// MemoryTree is a file tree in memory served through the directory, iterator
// and file interfaces; ScopedTreeMounter serves one tree per portion through
// Fdisk::Mount::GetMounter and records the mode of every mount.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "engine/core/base/error.h"
#include "engine/fs/mounter.h"
#include "engine/model/portion.h"
#include "filecopy/interactor_handlers.h"
#include "filecopy/volume_access.h"
#include "tests/fakes/fake_directory_base.h"
#include "resizer/partition_information.h"

namespace Fakes {

namespace Detail {
// Cuts each UTF-16 unit to one char, so only ASCII paths come out readable in the event log.
inline std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }
}  // namespace Detail

// MemoryTree is a file tree in memory served through the directory,
// iterator and file interfaces: entries by path relative to the root (the
// empty path) in the tree's separator, kinds, hard links sharing one
// inode, link targets, attribute words, modes and times, a capacity that
// counts the bytes each file really holds (a file written at an offset
// holds only what was written), and a log of what was written, flushed and
// removed. Faults are scripted per path.
struct MemoryTree {
  // Everything about an entry except its name. Names are keys of the tree's map, so a hard link is
  // a second key with the same pointer.
  struct Inode {
    uint64_t id = 0;
    int32_t kind = 0;
    std::string data;
    // Written runs [start, end), merged; what the file holds.
    std::map<uint64_t, uint64_t> runs;
    uint32_t attributes = 0xFFFFFFFFu;
    uint32_t mode = 0644;
    uint32_t uid = 0xFFFFFFFFu;
    uint32_t gid = 0xFFFFFFFFu;
    uint64_t modification = 0;
    uint64_t creation = 0;
    uint64_t access = 0;
    std::u16string linkTarget;
    uint64_t Held() const {
      uint64_t held = 0;
      for (const auto& r : runs) held += r.second - r.first;
      return held;
    }
    // Adds [start, end) and merges every run it overlaps or touches, so runs stay disjoint with
    // gaps between them. With [0,4) and [10,12) held, Hold(3,10) steps back to the run at 0,
    // swallows both and leaves [0,12). An empty range adds nothing.
    void Hold(uint64_t start, uint64_t end) {
      if (start >= end) return;
      auto it = runs.lower_bound(start);
      if (it != runs.begin() && std::prev(it)->second >= start) --it;
      while (it != runs.end() && it->first <= end) {
        start = std::min(start, it->first);
        end = std::max(end, it->second);
        it = runs.erase(it);
      }
      runs[start] = end;
    }
    // Drops runs that begin at or past the new size and shortens one that crosses it. Growing adds
    // zero bytes to the data but no run, so Cut(100) on an empty file gives a size of 100 with 0
    // bytes held.
    void Cut(uint64_t size) {
      for (auto it = runs.begin(); it != runs.end();) {
        if (it->first >= size) {
          it = runs.erase(it);
        } else {
          it->second = std::min(it->second, size);
          ++it;
        }
      }
      data.resize(static_cast<size_t>(size), '\0');
    }
  };

  // The root sits under the empty path with id 1. Parent of a top-level name is also the empty
  // path, so the upward walk in AddDirectory ends here.
  explicit MemoryTree(char16_t separator = u'/') : sep(separator) {
    auto root = std::make_shared<Inode>();
    root->kind = 128;
    root->id = ++lastId;
    nodes[u""] = root;
  }

  std::u16string Parent(const std::u16string& path) const {
    const size_t at = path.rfind(sep);
    return at == std::u16string::npos ? std::u16string() : path.substr(0, at);
  }
  std::u16string Leaf(const std::u16string& path) const {
    const size_t at = path.rfind(sep);
    return at == std::u16string::npos ? path : path.substr(at + 1);
  }
  std::u16string Join(const std::u16string& dir, const std::u16string& name) const {
    return dir.empty() ? name : dir + sep + name;
  }
  std::shared_ptr<Inode> Find(const std::u16string& path) const {
    const auto it = nodes.find(path);
    return it == nodes.end() ? nullptr : it->second;
  }
  // Creates missing ancestors first, with the default mode; `mode` reaches only the last
  // directory, and only if it is new. An entry already at the path is returned unchanged, whatever
  // its kind.
  std::shared_ptr<Inode> AddDirectory(const std::u16string& path, uint32_t mode = 0755) {
    if (path.empty()) return nodes[u""];
    if (auto found = Find(path)) return found;
    AddDirectory(Parent(path));
    auto node = std::make_shared<Inode>();
    node->kind = 128;
    node->mode = mode;
    node->id = ++lastId;
    nodes[path] = node;
    return node;
  }
  // A file of `size` bytes of a pattern that differs from file to file.
  std::shared_ptr<Inode> AddFile(const std::u16string& path, uint64_t size, int32_t kind = 0) {
    AddDirectory(Parent(path));
    auto node = std::make_shared<Inode>();
    node->kind = kind;
    node->id = ++lastId;
    node->data.resize(static_cast<size_t>(size));
    // The id shifts the pattern by 13 per file: ids 2 and 3 begin with bytes 26 and 39. The i /
    // 4096 term makes neighbouring 4096-byte blocks differ; i * 7 alone repeats every 256 bytes,
    // so swapped blocks would go unnoticed.
    for (uint64_t i = 0; i < size; ++i) node->data[i] = static_cast<char>((i * 7 + node->id * 13 + i / 4096) & 0xFF);
    node->Hold(0, size);
    node->modification = 1000 * node->id;
    // A name already in the tree now gets a new inode, while other hard links to the old one keep
    // it.
    nodes[path] = node;
    return node;
  }
  std::shared_ptr<Inode> AddSymlink(const std::u16string& path, const std::u16string& target, int32_t kind = 5) {
    auto node = AddFile(path, 0, kind);
    node->linkTarget = target;
    return node;
  }
  // `existing` must already name an entry, because the pointer that Find returns is stored as it
  // is.
  void AddHardLink(const std::u16string& path, const std::u16string& existing) {
    AddDirectory(Parent(path));
    nodes[path] = Find(existing);
  }
  // Counted from the map on each call instead of stored, so erasing a name is enough to lower the
  // count of the remaining ones.
  uint32_t Links(const std::shared_ptr<Inode>& node) const {
    uint32_t links = 0;
    for (const auto& n : nodes) links += n.second == node ? 1 : 0;
    return links;
  }
  // Counts each inode once however many names it has: a file of 10 held bytes under two names uses
  // 10, not 20.
  uint64_t Used() const {
    std::set<const Inode*> seen;
    uint64_t used = 0;
    for (const auto& n : nodes)
      if (seen.insert(n.second.get()).second) used += n.second->Held();
    return used;
  }
  uint64_t Capacity() const { return capacityOf ? capacityOf() : capacity; }
  // Answers 0 when the tree holds more than its capacity, which can happen because AddFile does
  // not check for room; the plain difference would wrap to a huge number.
  uint64_t Free() const { return Capacity() > Used() ? Capacity() - Used() : 0; }
  // The regular files' paths, in path order.
  std::vector<std::u16string> Files() const {
    std::vector<std::u16string> out;
    for (const auto& n : nodes)
      if (n.second->kind == 0) out.push_back(n.first);
    return out;
  }
  // Scans the whole map, so names come in path order, not in order of creation. The root is
  // skipped because its Parent is the empty path too, and it would be listed as its own child.
  std::vector<std::u16string> Children(const std::u16string& dir) const {
    std::vector<std::u16string> out;
    for (const auto& n : nodes)
      if (!n.first.empty() && Parent(n.first) == dir) out.push_back(Leaf(n.first));
    return out;
  }
  // An entry reads like "tree write a/b", or "tree dismount" when the path is empty.
  void Log(const std::string& what, const std::u16string& path) {
    events->push_back(name + " " + what + (path.empty() ? std::string() : " " + Detail::Narrow(path)));
  }

  char16_t sep;
  uint64_t lastId = 0;
  std::map<std::u16string, std::shared_ptr<Inode>> nodes;
  // Close to 2^62 bytes, so a tree whose test sets no limit does not run full.
  uint64_t capacity = ~uint64_t(0) >> 2;
  // When set, the capacity follows the volume it is asked of.
  std::function<uint64_t()> capacityOf;
  std::string name = "tree";
  // Held by shared pointer so that several trees can be given one list, which then shows the order
  // of events across them; the tree's name in front tells them apart.
  std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
  // Faults: an entry's lookup and its opens by name answer this code
  // (0x40011 a name gone, another an unreadable entry).
  std::map<std::u16string, uint32_t> lookupFault;
  // A directory's listing fails with this code after so many entries.
  std::map<std::u16string, std::pair<size_t, uint32_t>> listingFault;
  // Reads of this file yield no bytes.
  std::set<std::u16string> dryFiles;
  // Files that cannot be opened for reading.
  std::set<std::u16string> closedFiles;
  // The first delete of a read-only (attribute bit 1) entry fails.
  bool guardReadOnly = false;
  bool linksSupported = true;
  bool answersAllocationMap = true;
  // Lookups made by name: entries asked for and files opened.
  int lookups = 0;

  // With a write cache, file changes reach the device only at a flush:
  // `durable` holds each changed file as the device has it, `pending` the
  // states since (each a file's whole content after one change), and
  // `onChange` hears every change, flush and removal of a file.
  bool writeCache = false;
  std::map<const Inode*, std::string> durable;
  std::vector<std::pair<const Inode*, std::string>> pending;
  std::function<void()> onChange;
  // Must run before the data is touched. It copies the content only at the file's first change;
  // later calls leave the copy alone, and from then on Barrier alone moves it forward.
  void BeforeChange(const Inode& node) {
    if (writeCache && durable.count(&node) == 0) durable[&node] = node.data;
  }
  // Must run after the data and size are final, as it copies the whole content. If a file goes
  // from A to B to C with no flush, durable holds A and pending holds B, then C.
  void AfterChange(const Inode& node) {
    if (!writeCache) return;
    pending.emplace_back(&node, node.data);
    if (onChange) onChange();
  }
  void Barrier() {
    if (!writeCache) return;
    // Applied in the order of the changes, so the last state of each file wins.
    for (const auto& p : pending) durable[p.first] = p.second;
    // Cleared before onChange runs, so the listener sees the flushed state with nothing pending.
    pending.clear();
    if (onChange) onChange();
  }
};

namespace Detail {

inline Common::Error MemoryError(uint32_t code) { return Common::FileError(0, code); }

// An open file with one position shared by reads and writes. It holds its inode by shared pointer,
// so it keeps working after its name is deleted, but the tree only by reference. Read, Write and
// SetSize do nothing while an error is set.
class MemoryFile : public rio_file {
 public:
  MemoryFile(MemoryTree& tree, std::u16string path, std::shared_ptr<MemoryTree::Inode> node, bool dry)
      : tree_(tree), path_(std::move(path)), node_(std::move(node)), dry_(dry) {}
  // Gives what is left when less than `size` remains: at position 8 of a 10-byte file, a request
  // for 4 yields 2. At the end, and for a dry file, the count is 0 and no error is set.
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (HasError() || dry_) return;
    const uint64_t length = node_->data.size();
    count = static_cast<uint32_t>(std::min<uint64_t>(size, length - std::min(at_, length)));
    std::memcpy(buffer, node_->data.data() + at_, count);
    at_ += count;
  }
  // Only bytes not yet held cost room, so overwriting held data works on a full tree. When
  // appending 80 bytes with 50 free, 80 are fresh, 30 do not fit, and 50 are stored and counted
  // while the disk-full error is set.
  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (HasError()) return;
    // Bytes not yet held need room.
    uint64_t fresh = 0;
    // A copy, so the real runs stay unchanged until it is known how many bytes are taken.
    MemoryTree::Inode probe = *node_;
    probe.Hold(at_, at_ + size);
    fresh = probe.Held() - node_->Held();
    uint32_t take = size;
    if (fresh > tree_.Free()) {
      const uint64_t room = tree_.Free();
      take = static_cast<uint32_t>(size - std::min<uint64_t>(size, fresh - room));
      SetError(MemoryError(Common::kErrDiskFull));
    }
    tree_.BeforeChange(*node_);
    // Writing past the end fills the gap with zeros, but Hold below records only the written part:
    // 10 bytes written at 1000 in an empty file give a size of 1010 and 10 held.
    if (node_->data.size() < at_ + take) node_->data.resize(static_cast<size_t>(at_ + take), '\0');
    std::memcpy(&node_->data[at_], buffer, take);
    node_->Hold(at_, at_ + take);
    at_ += take;
    count = take;
    node_->modification = 999;  // a write stamps its own time
    tree_.Log("write", path_);
    tree_.AfterChange(*node_);
  }
  // Flushes the whole tree, as the drivers' file flush does.
  void Flush() override {
    tree_.Log("flush", path_);
    tree_.Barrier();
  }
  void SetSize(uint64_t size) override {
    if (HasError()) return;
    tree_.BeforeChange(*node_);
    node_->Cut(size);
    tree_.Log("size " + std::to_string(size), path_);
    tree_.AfterChange(*node_);
  }
  void Seek(uint64_t position) override { at_ = position; }
  // Moves by the signed offset and returns the new position, so Tell(0) only reads it.
  uint64_t Tell(int64_t offset) override { return at_ += offset; }
  // The offset counts back from the end, and one larger than the file lands at 0.
  uint64_t SeekEnd(uint64_t offset) override { return at_ = node_->data.size() - std::min<uint64_t>(offset, node_->data.size()); }
  uint64_t GetSize() override { return node_->data.size(); }
  // The first 32-bit word selects the request. Times follow as pairs of words, the low half first:
  // 5 then 1 makes 0x100000005. A request not handled here, or an allocation map while the tree
  // does not answer it, ends in the not-supported error.
  void Control(void* request) override {
    uint32_t* words = static_cast<uint32_t*>(request);
    if (words[0] == ControlCode('S', 'F', 'T', 'M')) {
      node_->modification = words[1] | static_cast<uint64_t>(words[2]) << 32;
      node_->creation = words[3] | static_cast<uint64_t>(words[4]) << 32;
      node_->access = words[5] | static_cast<uint64_t>(words[6]) << 32;
      return;
    }
    if (words[0] == ControlCode('A', 'L', 'C', 'M') && tree_.answersAllocationMap) {
      auto* map = static_cast<Fdisk::Files::AllocationMapRequest*>(request);
      // The reply is a 4-byte run count followed by 8 bytes of start and 8 of length per run, both
      // in bytes; two runs make 36 bytes.
      reply_.assign(4, 0);
      const uint32_t count = static_cast<uint32_t>(node_->runs.size());
      std::memcpy(&reply_[0], &count, 4);
      for (const auto& r : node_->runs) {
        const uint64_t start = r.first, length = r.second - r.first;
        reply_.append(reinterpret_cast<const char*>(&start), 8);
        reply_.append(reinterpret_cast<const char*>(&length), 8);
      }
      // Points into a member, so the reply stays valid after the call, until the next map request
      // or the end of this file object.
      map->reply = reply_.data();
      return;
    }
    SetError(MemoryError(Common::kErrNotSupported));
  }

 private:
  MemoryTree& tree_;
  std::u16string path_;
  std::shared_ptr<MemoryTree::Inode> node_;
  bool dry_;
  uint64_t at_ = 0;
  std::string reply_;
};

// Identifies an entry by its path from the root, so two hard links have different identifiers
// although GetFileId gives one number for both.
class MemoryIdentifier : public file_identifier {
 public:
  explicit MemoryIdentifier(std::u16string path) : path_(std::move(path)) {}
  file_identifier* Clone() const override { return new MemoryIdentifier(path_); }
  const char16_t* GetName() const override { return path_.c_str(); }

 private:
  std::u16string path_;
};

// Walks a list of names taken when it was made. Entries created later do not appear, while the
// getters look the inode up afresh and so show its current state. GetName, Path and the getters
// built on them need a current entry, so callers must check the error first.
class MemoryIterator : public i_dir::iterator {
 public:
  // Over `names` of `dir` from the first, or standing on one entry.
  MemoryIterator(MemoryTree& tree, std::u16string dir, std::vector<std::u16string> names, bool self = false)
      : tree_(tree), dir_(std::move(dir)), names_(std::move(names)), self_(self) {
    // Run at construction too, so an empty directory, or a fault scripted after 0 entries, shows
    // as an error before the first Next.
    Settle();
  }
  void Next() override {
    if (HasError()) return;
    ++at_;
    Settle();
  }
  file_identifier* GetIdentifier() override { return new MemoryIdentifier(Path()); }
  const char16_t* GetName() override {
    // Kept in a member so that the returned pointer outlives the call; the next GetName replaces
    // it.
    name_ = self_ ? tree_.Leaf(dir_) : names_[at_];
    return name_.c_str();
  }
  uint64_t GetSize() override { return Node()->data.size(); }
  uint64_t GetAllocatedSize() override { return Node()->Held(); }
  uint32_t GetFileType() override { return static_cast<uint32_t>(Node()->kind); }
  uint64_t GetModificationTime() override { return Node()->modification; }
  uint64_t GetCreationTime() override { return Node()->creation; }
  uint64_t GetAccessTime() override { return Node()->access; }
  uint32_t GetAttributes() override { return Node()->attributes; }
  uint32_t GetMode() override { return Node()->mode; }
  uint32_t GetUid() override { return Node()->uid; }
  uint32_t GetGid() override { return Node()->gid; }
  uint32_t GetLinkCount() override { return tree_.Links(Node()); }
  uint64_t GetFileId() override { return Node()->id; }
  const char16_t* GetLinkTarget() override { return Node()->linkTarget.c_str(); }
  std::u16string Path() const { return self_ ? dir_ : tree_.Join(dir_, names_[at_]); }

 private:
  void Settle() {
    // A self iterator has an empty name list and would otherwise be at its end from the start.
    if (self_) return;
    // Checked before the end of the list, so the fault wins when both fall on the same step. A
    // count of 2 serves two entries and fails on moving to the third.
    const auto fault = tree_.listingFault.find(dir_);
    if (fault != tree_.listingFault.end() && at_ >= fault->second.first)
      return SetError(MemoryError(fault->second.second));
    if (at_ >= names_.size()) SetError(MemoryError(Common::kErrFileEnd));
  }
  std::shared_ptr<MemoryTree::Inode> Node() const {
    auto node = tree_.Find(Path());
    // An entry removed since the listing reads as an empty inode with id 0 instead of a null
    // pointer.
    if (!node) node = std::make_shared<MemoryTree::Inode>();
    return node;
  }
  MemoryTree& tree_;
  std::u16string dir_;
  std::vector<std::u16string> names_;
  bool self_;
  size_t at_ = 0;
  std::u16string name_;
};

}  // namespace Detail

// A directory is a tree plus a path from the root; it holds no entries itself. It shares ownership
// of the tree. Failed calls set the error and return null where they return a pointer.
class MemoryDirectory : public StubDirectory {
 public:
  MemoryDirectory(std::shared_ptr<MemoryTree> tree, std::u16string path)
      : tree_(std::move(tree)), path_(std::move(path)) {
    // The root is shown as "/" and a/b as "/a/b/", with the tree's own separator.
    shown_ = std::u16string(1, tree_->sep) + path_;
    if (!path_.empty()) shown_ += tree_->sep;
  }

  ri_file* OpenFile(const char16_t* name, bool) override {
    ++tree_->lookups;
    return OpenAt(Resolve(name));
  }
  rio_dir* OpenDirectory(const char16_t* name) override {
    const std::u16string path = Resolve(name);
    auto node = Existing(path);
    if (!node) return nullptr;
    if (node->kind != 128 && node->kind != 131) return Fail<rio_dir>(Common::kErrFileOpen);
    return new MemoryDirectory(tree_, path);
  }
  i_dir::iterator* CreateIterator() override {
    return new Detail::MemoryIterator(*tree_, path_, tree_->Children(path_));
  }
  i_dir::iterator* GetEntryIterator(const char16_t* name) override {
    const std::u16string path = Resolve(name);
    ++tree_->lookups;
    // Looked up before existence is checked, so a fault can also be scripted for a path that is
    // not in the tree.
    const auto fault = tree_->lookupFault.find(path);
    if (fault != tree_->lookupFault.end()) return Fail<i_dir::iterator>(fault->second);
    if (!Existing(path)) return nullptr;
    if (path == path_ || std::u16string(name) == u".") return GetSelfIterator();
    return new Detail::MemoryIterator(*tree_, tree_->Parent(path), {tree_->Leaf(path)});
  }
  i_dir::iterator* GetEntryIteratorById(const file_identifier* id) override {
    // The identifier already holds a path from the root; passing it through Resolve would put this
    // directory's path in front again.
    const std::u16string path = id->GetName();
    if (!Existing(path)) return nullptr;
    if (path.empty()) return new Detail::MemoryIterator(*tree_, path, {}, true);
    return new Detail::MemoryIterator(*tree_, tree_->Parent(path), {tree_->Leaf(path)});
  }
  i_dir::iterator* GetSelfIterator() override { return new Detail::MemoryIterator(*tree_, path_, {}, true); }
  // Where the iterator stands: no lookup by name.
  ri_file* OpenFileAt(const i_dir::iterator* entry, bool) override {
    // GetIdentifier allocates a new object that the caller owns, so it is released here. The
    // const_cast is needed because that method is not const.
    std::unique_ptr<file_identifier> id(const_cast<i_dir::iterator*>(entry)->GetIdentifier());
    if (!id) return Fail<ri_file>(Common::kErrFileOpen);
    return OpenAt(id->GetName());
  }
  // Checks only that the entry exists: lookupFault and closedFiles are not consulted here, while
  // dryFiles still applies.
  ri_file* OpenFileById(const file_identifier* id, bool noLock) override {
    const std::u16string path = id->GetName();
    auto node = Existing(path);
    if (!node) return nullptr;
    return new Detail::MemoryFile(*tree_, path, node, tree_->dryFiles.count(path) != 0);
  }
  const char16_t* GetPath() override { return shown_.c_str(); }
  char16_t GetSeparator() override { return tree_->sep; }
  bool IsSeparator(char16_t c) override { return c == tree_->sep; }
  void GetVolumeInfo(uint64_t& total, uint64_t& free, uint64_t& available) override {
    total = tree_->Capacity();
    free = tree_->Free();
    available = tree_->Free();
  }
  ro_file* OpenFileForWrite(const char16_t* name, bool) override { return OpenFileReadWrite(name, false); }
  rio_file* OpenFileReadWrite(const char16_t* name, bool) override {
    ++tree_->lookups;
    const std::u16string path = Resolve(name);
    if (Faulted(path)) return nullptr;
    auto node = Existing(path);
    if (!node) return nullptr;
    if (node->kind != 0) return Fail<rio_file>(Common::kErrFileOpen);
    return new Detail::MemoryFile(*tree_, path, node, false);
  }
  // An existing file keeps its inode and is emptied, so its other hard links see it empty as well.
  // A new one loses the time AddFile stamps. The second 32-bit word of `attr`, when given, is the
  // mode.
  rio_file* CreateFile(const char16_t* name, bool, const void* attr) override {
    const std::u16string path = Resolve(name);
    if (!ParentThere(path)) return nullptr;
    auto node = tree_->Find(path);
    if (!node) {
      node = tree_->AddFile(path, 0);
      node->modification = 0;
    }
    if (attr != nullptr) node->mode = static_cast<const uint32_t*>(attr)[1];
    node->Cut(0);
    tree_->Log("create", path);
    return new Detail::MemoryFile(*tree_, path, node, false);
  }
  // Removes one name; other hard links and open files keep the inode. Only kind 128 is refused, so
  // symlinks and entries of kind 131 are deleted here.
  void DeleteFile(const char16_t* name) override {
    const std::u16string path = Resolve(name);
    auto node = Existing(path);
    if (!node) return;
    if (node->kind == 128) return ReplaceError(Detail::MemoryError(Common::kErrFileDelete));
    // All ones means that no attributes were set. It has bit 1 on as well, so without this test
    // each entry with default attributes would count as read-only. Clearing the bit through
    // SetFileAttributes lets the next delete pass.
    if (tree_->guardReadOnly && node->attributes != 0xFFFFFFFFu && (node->attributes & 1) != 0)
      return ReplaceError(Detail::MemoryError(Common::kErrAccessDenied));
    tree_->nodes.erase(path);
    tree_->Log("remove", path);
    // A name gone is a change as well; it lands at once.
    if (tree_->onChange) tree_->onChange();
  }
  void RemoveDirectory(const char16_t* name) override {
    const std::u16string path = Resolve(name);
    auto node = Existing(path);
    if (!node) return;
    // Only an empty directory goes, and never the root, which the rest of the tree hangs from.
    if (!tree_->Children(path).empty() || path.empty()) return ReplaceError(Detail::MemoryError(Common::kErrFileDelete));
    tree_->nodes.erase(path);
    tree_->Log("remove", path);
  }
  void CreateDirectory(const char16_t* name, const void* attr) override {
    const std::u16string path = Resolve(name);
    // Needed because AddDirectory would silently create the missing ancestors, where a real mkdir
    // fails.
    if (!ParentThere(path)) return;
    if (tree_->Find(path)) return ReplaceError(Detail::MemoryError(Common::kErrFileExists));
    auto node = tree_->AddDirectory(path);
    if (attr != nullptr) node->mode = static_cast<const uint32_t*>(attr)[1];
    tree_->Log("mkdir", path);
  }
  void CreateHardLink(const char16_t* name, const char16_t* existing) override {
    if (!tree_->linksSupported) return ReplaceError(Detail::MemoryError(Common::kErrNotSupported));
    const std::u16string path = Resolve(name);
    auto node = Existing(Resolve(existing));
    if (!node || !ParentThere(path)) return;
    if (tree_->Find(path)) return ReplaceError(Detail::MemoryError(Common::kErrFileExists));
    tree_->nodes[path] = node;
    tree_->Log("link", path);
  }
  void CreateSymlink(const char16_t* name, const char16_t* target, uint32_t, uint32_t) override {
    const std::u16string path = Resolve(name);
    if (!ParentThere(path)) return;
    if (tree_->Find(path)) return ReplaceError(Detail::MemoryError(Common::kErrFileExists));
    // AddSymlink goes through AddFile, which stamps a time from the id; a link made through the
    // interface starts at 0.
    tree_->AddSymlink(path, target)->modification = 0;
    tree_->Log("symlink", path);
  }
  // Changes nothing; it only sets the not-found error when the entry is missing.
  void SetAttributes(const char16_t* name, const void*) override { (void)Existing(Resolve(name)); }
  void SetFileAttributes(const char16_t* name, uint32_t attributes) override {
    if (auto node = Existing(Resolve(name))) node->attributes = attributes;
  }
  void SetPermissions(const char16_t* name, uint32_t mode) override {
    if (auto node = Existing(Resolve(name))) node->mode = mode;
  }
  void SetOwner(const char16_t* name, uint32_t uid, uint32_t gid) override {
    if (auto node = Existing(Resolve(name))) {
      node->uid = uid;
      node->gid = gid;
    }
  }
  void Control(void* request) override {
    // Requests start with their code, so it is read before the pointer is cast to a particular
    // request type.
    const uint32_t code = *static_cast<const uint32_t*>(request);
    if (code == ControlCode('S', 'T', 'M', 'E')) {
      const auto* times = static_cast<const SetTimesRequest*>(request);
      if (auto node = Existing(Resolve(times->name))) {
        node->modification = times->modification;
        node->creation = times->creation;
        node->access = times->access;
      }
      return;
    }
    if (code == ControlCode('D', 'M', 'N', 'T')) {
      // The drivers flush the whole tree at this request.
      tree_->Log("dismount", u"");
      tree_->Barrier();
      return;
    }
    ReplaceError(Detail::MemoryError(Common::kErrNotSupported));
  }

 private:
  template <class T>
  T* Fail(uint32_t code) {
    ReplaceError(Detail::MemoryError(code));
    return nullptr;
  }
  // The file at `path` from the root, its scripted faults included.
  ri_file* OpenAt(const std::u16string& path) {
    if (Faulted(path)) return nullptr;
    auto node = Existing(path);
    if (!node) return nullptr;
    if (node->kind != 0 || tree_->closedFiles.count(path) != 0) return Fail<ri_file>(Common::kErrFileOpen);
    return new Detail::MemoryFile(*tree_, path, node, tree_->dryFiles.count(path) != 0);
  }
  // An open meets the entry's scripted lookup fault as well.
  bool Faulted(const std::u16string& path) {
    const auto fault = tree_->lookupFault.find(path);
    if (fault == tree_->lookupFault.end()) return false;
    ReplaceError(Detail::MemoryError(fault->second));
    return true;
  }
  // Null, an empty name and "." mean this directory, and ".." its parent. Leading separators are
  // stripped, so a name is relative even when it looks absolute: "/b" asked of directory a gives
  // a/b. Dots inside a longer name are not interpreted.
  std::u16string Resolve(const char16_t* name) const {
    std::u16string n = name != nullptr ? name : u"";
    if (n.empty() || n == u".") return path_;
    if (n == u"..") return tree_->Parent(path_);
    while (!n.empty() && n.front() == tree_->sep) n.erase(0, 1);
    return tree_->Join(path_, n);
  }
  // Find plus the not-found error. Callers for which a missing entry is normal, such as
  // CreateFile, use Find so that no error is left behind.
  std::shared_ptr<MemoryTree::Inode> Existing(const std::u16string& path) {
    auto node = tree_->Find(path);
    if (!node) ReplaceError(Detail::MemoryError(Common::kErrFileNotFound));
    return node;
  }
  bool ParentThere(const std::u16string& path) {
    auto parent = tree_->Find(tree_->Parent(path));
    if (parent && (parent->kind == 128 || parent->kind == 131)) return true;
    ReplaceError(Detail::MemoryError(Common::kErrFileNotFound));
    return false;
  }
  std::shared_ptr<MemoryTree> tree_;
  std::u16string path_;
  std::u16string shown_;
};

// A volume record over a memory tree.
inline Fdisk::Files::VolumeAccess MemoryVolume(const std::shared_ptr<MemoryTree>& tree, uint32_t fsType = 4) {
  Fdisk::Files::VolumeAccess volume;
  volume.root.reset(new MemoryDirectory(tree, u""));
  volume.fsType = fsType;
  return volume;
}

// What a file system of `kind` with blocks of `block` sectors over
// `sectors` sectors reports while it holds `tree` and keeps `overhead`
// sectors for itself; `free`, when given, is its free sectors instead.
inline resizer::PartitionInformation TreeRecord(const MemoryTree& tree, uint64_t sectors, uint32_t kind,
                                                uint32_t block, uint64_t overhead, uint32_t sectorSize,
                                                const uint64_t* free = nullptr) {
  resizer::PartitionInformation p;
  p.SectorSize = sectorSize;
  p.FSType = kind;
  p.BlockSize = block;
  p.Size = sectors;
  p.FSSize = sectors;
  p.BlockCount = static_cast<uint32_t>(sectors / block);
  // Held bytes are rounded up to whole sectors, and free sectors down to whole blocks. With 1000
  // sectors of 512 bytes, an overhead of 100, 1025 bytes held and blocks of 8, used is 103, left
  // is 897 and 112 of 125 blocks are free. `block` and `sectorSize` must not be 0.
  const uint64_t used = overhead + (tree.Used() + sectorSize - 1) / sectorSize;
  const uint64_t left = free != nullptr ? *free : (sectors > used ? sectors - used : 0);
  p.FreeBlockCount = static_cast<uint32_t>(left / block);
  return p;
}

// Redirects the engine's mounter for as long as it lives. The registration is a single static
// slot, so keep one alive at a time: a second would take over the slot, and its destructor would
// empty it for both.
class ScopedTreeMounter {
 public:
  ScopedTreeMounter() {
    Instance() = this;
    Fdisk::Mount::Mounter::SetMaker(&Make);
  }
  ~ScopedTreeMounter() {
    // The maker goes first, so no new mounter can be made once the instance pointer is null.
    Fdisk::Mount::Mounter::SetMaker(nullptr);
    Instance() = nullptr;
  }
  ScopedTreeMounter(const ScopedTreeMounter&) = delete;
  ScopedTreeMounter& operator=(const ScopedTreeMounter&) = delete;

  // The tree served for the portion.
  std::shared_ptr<MemoryTree> Serve(const Fdisk::PortionImpl& portion, const std::string& name) {
    // Keyed by the address as Fdisk::Portion, the type Mount looks up with. Serving a portion
    // again returns the same tree under the new name, with its content kept.
    std::shared_ptr<MemoryTree>& tree = trees[static_cast<const Fdisk::Portion*>(&portion)];
    if (!tree) tree = std::make_shared<MemoryTree>();
    tree->name = name;
    return tree;
  }

  std::map<const Fdisk::Portion*, std::shared_ptr<MemoryTree>> trees;
  std::vector<uint32_t> modes;

 private:
  class TreeMounter : public Fdisk::Mount::Mounter {
   public:
    std::unique_ptr<rio_dir> Mount(const Fdisk::WiseObject<Fdisk::Portion>& portion, uint32_t mode,
                                   bool) override {
      ScopedTreeMounter* scope = Instance();
      // Recorded before the lookup, so a mount that fails for want of a tree is listed too.
      scope->modes.push_back(mode);
      const auto it = scope->trees.find(portion.get());
      if (it == scope->trees.end())
        Fdisk::Error::Throw(0, Fdisk::Mount::Codes::kDriverMountFailed, u"No scripted tree.");
      // Each mount gets a new root directory over the same tree, so what one mount wrote is there
      // for the next.
      return std::unique_ptr<rio_dir>(new MemoryDirectory(it->second, u""));
    }
    std::unique_ptr<rio_dir> OpenDirectory(const Fdisk::WiseObject<Fdisk::OperatingSystem>&, const std::u16string&,
                                           uint32_t, bool) override {
      Fdisk::Error::Throw(0, Fdisk::Mount::Codes::kOpenDirectoryFailed, u"No scripted system.");
    }
  };
  // A function-local static needs no definition outside the header, and the reference lets the
  // constructor and destructor assign it.
  static ScopedTreeMounter*& Instance() {
    static ScopedTreeMounter* instance = nullptr;
    return instance;
  }
  static std::shared_ptr<Fdisk::Mount::Mounter> Make() { return std::make_shared<TreeMounter>(); }
};

}  // namespace Fakes
