#pragma once
// Replaced by the file-system drivers' trees that the engine's mounter hands out.
//
// ScriptedFileTree is a file tree in memory: paths, sizes, attribute words,
// file ids and link counts as the test writes them, a capacity in bytes
// (fixed, or following the volume's size), and a log of what was written,
// flushed and removed. ScopedTreeMounter serves one tree per portion
// through Fdisk::Mount::GetMounter and records the mode of every mount.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "engine/core/base/error.h"
#include "engine/fs/mounter.h"
#include "engine/model/portion.h"
#include "filecopy/volume_access.h"
#include "tests/fakes/fake_directory_base.h"
#include "resizer/partition_information.h"

namespace Fakes {

struct ScriptedFileTree {
  struct Node {
    Fdisk::Files::FileEntry entry;
    std::string data;
  };

  ScriptedFileTree() { AddDirectory(u"/"); }

  static std::u16string Parent(const std::u16string& path) {
    const size_t at = path.find_last_of(u"/\\");
    if (at == std::u16string::npos || at == 0) return u"/";
    return path.substr(0, at);
  }
  static std::u16string Name(const std::u16string& path) {
    const size_t at = path.find_last_of(u"/\\");
    return at == std::u16string::npos ? path : path.substr(at + 1);
  }
  void AddDirectory(const std::u16string& path) {
    if (path != u"/" && nodes.count(Parent(path)) == 0) AddDirectory(Parent(path));
    Node& node = nodes[path];
    node.entry.path = path;
    node.entry.name = path == u"/" ? std::u16string() : Name(path);
    node.entry.directory = true;
  }
  // A file of `size` bytes of a pattern that differs from file to file.
  void AddFile(const std::u16string& path, uint64_t size, uint32_t attributes = 0, const std::string& id = "",
               uint32_t links = 1) {
    AddDirectory(Parent(path));
    Node& node = nodes[path];
    node.entry.path = path;
    node.entry.name = Name(path);
    node.entry.attributes = attributes;
    node.entry.allocatedSize = size;
    node.entry.fileId = id;
    node.entry.linkCount = links;
    node.data.assign(static_cast<size_t>(size), static_cast<char>('a' + nodes.size() % 26));
  }
  // What the files take, a file under several names counted once.
  uint64_t UsedBytes() const {
    uint64_t used = 0;
    std::vector<std::string> ids;
    for (const auto& n : nodes) {
      if (n.second.entry.directory) continue;
      const std::string& id = n.second.entry.fileId;
      if (!id.empty() && std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
      if (!id.empty()) ids.push_back(id);
      used += n.second.entry.allocatedSize;
    }
    return used;
  }
  uint64_t FreeBytes() const {
    const uint64_t room = capacityOf ? capacityOf() : capacity;
    return room > UsedBytes() ? room - UsedBytes() : 0;
  }
  std::vector<std::u16string> Files() const {
    std::vector<std::u16string> out;
    for (const auto& n : nodes)
      if (!n.second.entry.directory) out.push_back(n.first);
    return out;
  }

  std::map<std::u16string, Node> nodes;
  uint64_t capacity = ~uint64_t(0);
  // When set, the capacity follows the volume it is asked of.
  std::function<uint64_t()> capacityOf;
  // "write <path>", "flush", "remove <path>", "link <path>" in order; may
  // be shared with other recorders of the test.
  std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
  std::string name = "tree";
};

// What a file system of `kind` with blocks of `block` sectors over
// `sectors` sectors reports while it holds `tree` and keeps `overhead`
// sectors for itself; `free`, when given, is its free sectors instead.
inline resizer::PartitionInformation TreeRecord(const ScriptedFileTree& tree, uint64_t sectors, uint32_t kind,
                                                uint32_t block, uint64_t overhead, uint32_t sectorSize,
                                                const uint64_t* free = nullptr) {
  resizer::PartitionInformation p;
  p.SectorSize = sectorSize;
  p.FSType = kind;
  p.BlockSize = block;
  p.Size = sectors;
  p.FSSize = sectors;
  p.BlockCount = static_cast<uint32_t>(sectors / block);
  const uint64_t used = overhead + (tree.UsedBytes() + sectorSize - 1) / sectorSize;
  const uint64_t left = free != nullptr ? *free : (sectors > used ? sectors - used : 0);
  p.FreeBlockCount = static_cast<uint32_t>(left / block);
  return p;
}

namespace Detail {

inline std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

class TreeReader : public ri_file {
 public:
  explicit TreeReader(std::string data) : data_(std::move(data)) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = static_cast<uint32_t>(std::min<uint64_t>(size, data_.size() - std::min<uint64_t>(at_, data_.size())));
    std::memcpy(buffer, data_.data() + at_, count);
    at_ += count;
  }
  void Seek(uint64_t position) override { at_ = std::min<uint64_t>(position, data_.size()); }
  uint64_t Tell(int64_t offset) override { return at_ += offset; }
  uint64_t SeekEnd(uint64_t offset) override { return at_ = data_.size() - std::min<uint64_t>(offset, data_.size()); }

 private:
  std::string data_;
  uint64_t at_ = 0;
};

class TreeWriter : public ro_file {
 public:
  TreeWriter(ScriptedFileTree& tree, std::u16string path) : tree_(tree), path_(std::move(path)) {}
  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (HasError()) return;
    if (size > tree_.FreeBytes()) return SetError(Common::FileError(0, Common::kErrDiskFull));
    ScriptedFileTree::Node& node = tree_.nodes[path_];
    node.data.append(static_cast<const char*>(buffer), size);
    node.entry.allocatedSize = node.data.size();
    count = size;
  }
  void SetSize(uint64_t) override {}
  void Seek(uint64_t) override {}
  uint64_t Tell(int64_t) override { return tree_.nodes[path_].data.size(); }
  uint64_t SeekEnd(uint64_t) override { return tree_.nodes[path_].data.size(); }

 private:
  ScriptedFileTree& tree_;
  std::u16string path_;
};

}  // namespace Detail

class ScriptedDirectory : public StubDirectory, public Fdisk::Files::browse_dir {
 public:
  explicit ScriptedDirectory(std::shared_ptr<ScriptedFileTree> tree) : tree_(std::move(tree)) {}

  rio_dir* OpenDirectory(const char16_t* name) override {
    const auto it = tree_->nodes.find(name);
    if (it == tree_->nodes.end() || !it->second.entry.directory) return Missing(), nullptr;
    return new ScriptedDirectory(tree_);
  }
  using StubDirectory::OpenDirectoryPath;
  bool Stat(const std::u16string& path, Fdisk::Files::FileEntry& entry) override {
    const auto it = tree_->nodes.find(path.empty() ? std::u16string(u"/") : path);
    if (it == tree_->nodes.end()) return Missing(), false;
    entry = it->second.entry;
    return true;
  }
  bool List(const std::u16string& path, std::vector<Fdisk::Files::FileEntry>& entries) override {
    if (tree_->nodes.count(path) == 0) return Missing(), false;
    for (const auto& n : tree_->nodes)
      if (n.first != u"/" && ScriptedFileTree::Parent(n.first) == path) entries.push_back(n.second.entry);
    return true;
  }
  std::unique_ptr<ri_file> OpenRead(const std::u16string& path) override {
    const auto it = tree_->nodes.find(path);
    if (it == tree_->nodes.end() || it->second.entry.directory) return Missing(), nullptr;
    return std::unique_ptr<ri_file>(new Detail::TreeReader(it->second.data));
  }
  std::unique_ptr<ro_file> Create(const std::u16string& path, const Fdisk::Files::FileEntry& like) override {
    if (tree_->nodes.count(path) != 0) {
      SetError(Common::FileError(0, Common::kErrFileExists));
      return nullptr;
    }
    tree_->AddDirectory(ScriptedFileTree::Parent(path));
    ScriptedFileTree::Node& node = tree_->nodes[path];
    node.entry = like;
    node.entry.path = path;
    node.entry.name = ScriptedFileTree::Name(path);
    node.entry.allocatedSize = 0;
    node.entry.linkCount = 1;
    tree_->events->push_back(tree_->name + " write " + Detail::Narrow(path));
    return std::unique_ptr<ro_file>(new Detail::TreeWriter(*tree_, path));
  }
  bool Link(const std::u16string& existing, const std::u16string& path) override {
    const auto it = tree_->nodes.find(existing);
    if (it == tree_->nodes.end()) return Missing(), false;
    tree_->AddDirectory(ScriptedFileTree::Parent(path));
    ScriptedFileTree::Node copy = it->second;
    copy.entry.path = path;
    copy.entry.name = ScriptedFileTree::Name(path);
    for (auto& n : tree_->nodes)
      if (!copy.entry.fileId.empty() && n.second.entry.fileId == copy.entry.fileId) ++n.second.entry.linkCount;
    ++copy.entry.linkCount;
    tree_->nodes[path] = copy;
    tree_->events->push_back(tree_->name + " link " + Detail::Narrow(path));
    return true;
  }
  bool Remove(const std::u16string& path) override {
    const auto it = tree_->nodes.find(path);
    if (it == tree_->nodes.end()) return Missing(), false;
    const std::string id = it->second.entry.fileId;
    tree_->nodes.erase(it);
    for (auto& n : tree_->nodes)
      if (!id.empty() && n.second.entry.fileId == id && n.second.entry.linkCount > 1) --n.second.entry.linkCount;
    tree_->events->push_back(tree_->name + " remove " + Detail::Narrow(path));
    return true;
  }
  uint64_t GetFreeBytes() override { return tree_->FreeBytes(); }
  bool Flush() override {
    tree_->events->push_back(tree_->name + " flush");
    return true;
  }

 private:
  void Missing() { SetError(Common::FileError(0, Common::kErrFileNotFound)); }
  std::shared_ptr<ScriptedFileTree> tree_;
};

class ScopedTreeMounter {
 public:
  ScopedTreeMounter() {
    Instance() = this;
    Fdisk::Mount::Mounter::SetMaker(&Make);
  }
  ~ScopedTreeMounter() {
    Fdisk::Mount::Mounter::SetMaker(nullptr);
    Instance() = nullptr;
  }
  ScopedTreeMounter(const ScopedTreeMounter&) = delete;
  ScopedTreeMounter& operator=(const ScopedTreeMounter&) = delete;

  // The tree served for the portion.
  std::shared_ptr<ScriptedFileTree> Serve(const Fdisk::PortionImpl& portion, const std::string& name) {
    std::shared_ptr<ScriptedFileTree>& tree = trees[static_cast<const Fdisk::Portion*>(&portion)];
    if (!tree) tree = std::make_shared<ScriptedFileTree>();
    tree->name = name;
    return tree;
  }

  std::map<const Fdisk::Portion*, std::shared_ptr<ScriptedFileTree>> trees;
  std::vector<uint32_t> modes;

 private:
  class TreeMounter : public Fdisk::Mount::Mounter {
   public:
    std::unique_ptr<rio_dir> Mount(const Fdisk::WiseObject<Fdisk::Portion>& portion, uint32_t mode,
                                   bool) override {
      ScopedTreeMounter* scope = Instance();
      scope->modes.push_back(mode);
      const auto it = scope->trees.find(portion.get());
      if (it == scope->trees.end())
        Fdisk::Error::Throw(0, Fdisk::Mount::Codes::kDriverMountFailed, u"No scripted tree.");
      return std::unique_ptr<rio_dir>(new ScriptedDirectory(it->second));
    }
    std::unique_ptr<rio_dir> OpenDirectory(const Fdisk::WiseObject<Fdisk::OperatingSystem>&, const std::u16string&,
                                           uint32_t, bool) override {
      Fdisk::Error::Throw(0, Fdisk::Mount::Codes::kOpenDirectoryFailed, u"No scripted system.");
    }
  };
  static ScopedTreeMounter*& Instance() {
    static ScopedTreeMounter* instance = nullptr;
    return instance;
  }
  static std::shared_ptr<Fdisk::Mount::Mounter> Make() { return std::make_shared<TreeMounter>(); }
};

}  // namespace Fakes
