/*
 * Serves a directory tree held in memory through the directory and mounter interfaces. A test
 * builds nodes, points the mounter at the root node, and each successful mount with a tree set
 * hands back a directory over it. Directories and iterators borrow raw node pointers, so the tree
 * must outlive them. A directory copies the style, so a later change to the mounter's style
 * reaches new mounts only. The name-request counter stays in the mounter and is shared by pointer,
 * so the mounter must outlive its directories too.
 */
#pragma once
// A volume tree in memory and a mounter that records each call and answers
// a scripted root or error (the disk manager's mounter replaces it).
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/line_tag.h"
#include "component/diskmanager/disk_manager_ex.h"
#include "tests/fakes/fake_directory_base.h"

namespace DmxFakes {

struct Node {
  std::u16string name;
  uint32_t kind = EntryKinds::kDirectory;
  uint64_t size = 0;
  Node* parent = nullptr;
  std::vector<std::unique_ptr<Node>> children;

  // The new node belongs to this one and the result is a borrowed pointer. It stays valid as more
  // children are added, because the vector moves the unique_ptrs and not the nodes. Duplicate
  // names are accepted, and Find then returns the first.
  Node* Add(const std::u16string& child, uint32_t childKind, uint64_t bytes = 0) {
    children.push_back(std::unique_ptr<Node>(new Node{child, childKind, bytes, this, {}}));
    return children.back().get();
  }
  Node* Find(const std::u16string& child) {
    for (auto& c : children)
      if (c->name == child) return c.get();
    return nullptr;
  }
};

// How the tree names itself and its paths.
struct Style {
  char16_t separator = u'/';
  std::u16string mountPath = u"/mnt/vol";  // the root's path, answered with a trailing separator
  std::u16string fileSystem = u"ext3";     // empty: "GFST" fails
  // Entries that are not directories open as directories too (as an
  // archive's contents would).
  bool filesOpen = false;
};

// The end is signalled as an error, kErrFileEnd, set as soon as no entry is current. An empty
// directory therefore has it from construction, before any Next.
class Iterator : public i_dir::iterator {
 public:
  // Over the children of `dir`, or the entry `self` alone.
  Iterator(Node* dir, Node* self) : dir_(dir), self_(self) { Check(); }
  void Next() override {
    ++at_;
    Check();
  }
  file_identifier* GetIdentifier() override { return nullptr; }
  const char16_t* GetName() override { return Current() ? Current()->name.c_str() : nullptr; }
  uint64_t GetSize() override { return Current() ? Current()->size : 0; }
  uint32_t GetFileType() override { return Current() ? Current()->kind : 0; }
  Node* Current() {
    // With self_ set dir_ may be null, so this case must return before the children are touched.
    if (self_) return at_ == 0 ? self_ : nullptr;
    return at_ < dir_->children.size() ? dir_->children[at_].get() : nullptr;
  }

 private:
  void Check() {
    if (!Current()) ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
  }
  Node* dir_;
  Node* self_;
  size_t at_ = 0;
};

class Dir : public Fakes::StubDirectory {
 public:
  Dir(Node* node, const Style& style, std::u16string path, std::atomic<int>* gfst = nullptr)
      : node_(node), style_(style), path_(std::move(path)), gfst_(gfst) {}
  rio_dir* OpenDirectory(const char16_t* name) override {
    const std::u16string asked = name;
    // A directory's own path keeps no trailing separator; only the mount's
    // root is answered with one.
    if (asked == u".") return new Dir(node_, style_, Trimmed(), gfst_);
    if (asked == u"..") {
      // The root is its own parent, and path_ goes on untrimmed so that the trailing separator
      // survives.
      if (!node_->parent) return new Dir(node_, style_, path_, gfst_);
      const std::u16string own = Trimmed();
      // Cuts the last name: "/mnt/vol/docs" becomes "/mnt/vol".
      return new Dir(node_->parent, style_, own.substr(0, own.rfind(style_.separator)), gfst_);
    }
    // A path of several names is walked from here.
    Node* at = node_;
    std::u16string path = Trimmed();
    size_t from = 0;
    // Both slashes split, whatever the style's separator. Empty parts are skipped, so "docs//sub/"
    // walks docs, then sub, and an empty name reopens this directory. "." and ".." are special
    // only as the whole name; inside a longer path they are looked up as children.
    while (from <= asked.size()) {
      size_t end = asked.find_first_of(u"/\\", from);
      if (end == std::u16string::npos) end = asked.size();
      const std::u16string part = asked.substr(from, end - from);
      from = end + 1;
      if (part.empty()) continue;
      at = at->Find(part);
      if (!at || (!EntryKinds::IsDirectory(at->kind) && !style_.filesOpen)) return Fail<rio_dir>(Common::kErrFileNotFound);
      path += style_.separator + part;
    }
    return new Dir(at, style_, path, gfst_);
  }
  rio_dir* OpenDirectoryAt(const i_dir::iterator* entry) override {
    auto* it = dynamic_cast<const Iterator*>(entry);
    if (!it) return Fail<rio_dir>(Common::kErrFileOpen);
    // Current is not const but changes nothing, so the cast leaves the caller's iterator as it
    // was.
    Node* n = const_cast<Iterator*>(it)->Current();
    if (!n || !EntryKinds::IsDirectory(n->kind)) return Fail<rio_dir>(Common::kErrFileOpen);
    return new Dir(n, style_, Trimmed() + style_.separator + n->name, gfst_);
  }
  i_dir::iterator* CreateIterator() override { return new Iterator(node_, nullptr); }
  i_dir::iterator* GetSelfIterator() override { return new Iterator(nullptr, node_); }
  const char16_t* GetPath() override { return path_.c_str(); }
  bool IsSeparator(char16_t c) override { return c == style_.separator; }
  char16_t GetSeparator() override { return style_.separator; }
  void Control(void* request) override {
    uint32_t code;
    // The request starts with a four-byte code and the answer goes right behind it as
    // zero-terminated UTF-16. The caller's buffer must have room: "ext3" takes 4 + 5 * 2 = 14
    // bytes.
    std::memcpy(&code, request, sizeof code);
    if (code != ControlCode('G', 'F', 'S', 'T') || style_.fileSystem.empty()) {
      ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
      return;
    }
    // Only answered requests are counted; a refused one returned above.
    if (gfst_) ++*gfst_;
    lastAskedNode = node_;
    std::memcpy(static_cast<uint8_t*>(request) + 4, style_.fileSystem.c_str(),
                (style_.fileSystem.size() + 1) * sizeof(char16_t));
  }
  Node* GetNode() const { return node_; }
  std::u16string Trimmed() const {
    std::u16string p = path_;
    if (p.size() > 1 && p.back() == style_.separator) p.pop_back();
    return p;
  }
  // The node of the directory the last name request went to.
  static inline thread_local Node* lastAskedNode = nullptr;

 private:
  template <class T>
  T* Fail(uint32_t code) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, code));
    return nullptr;
  }
  Node* node_;
  Style style_;
  std::u16string path_;
  std::atomic<int>* gfst_;
};

struct MountCall {
  Common::Guid view;
  Common::Guid volume;
  uint32_t argument;
};

class Mounter : public DiskManagementEx::DiskManagerMounter {
 public:
  Common::Error Mount(const DiskManagementEx::View& view, const Common::Guid& volume, uint32_t argument,
                      boost::shared_ptr<rio_dir>& root) override {
    // Recorded before the error check, so failed mounts show up in calls too.
    calls.push_back(MountCall{view.ID, volume, argument});
    if (error.Failed()) return error;
    // With no tree set, root is left untouched and the mount still reports success.
    if (tree) root = boost::make_shared<Dir>(tree, style, style.mountPath + style.separator, &gfstCount);
    return Common::Error();
  }
  std::vector<MountCall> calls;
  Common::Error error;
  Node* tree = nullptr;
  Style style;
  std::atomic<int> gfstCount{0};
};

}  // namespace DmxFakes
