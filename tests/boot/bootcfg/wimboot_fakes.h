/*
 * Serves a volume from maps, so a resolver can open files, walk directories and ask for reparse
 * data without a disk. Each WbPartition mount hands out a new WbDir for the root, and every WbDir
 * opened from it shares the same WbTree, so the tree's counters add up over all mounts and
 * directories. Tests fill the tree through Add and afterwards read the counters to see how often
 * the code under test reached the volume.
 */
#pragma once
// Volumes held in memory for the WIMBoot resolver's tests and benchmark:
// files by full path with their reparse data, a directory over them that
// answers the reparse-data request, and a partition of the detection's
// fake workspace whose mounts are counted.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "boot/bootcfg/wimboot_resolver.h"
#include "common/endian.h"
#include "common/line_tag.h"
#include "common/serialization/memory_file.h"
#include "tests/boot/bootcfg/wim_test_support.h"
#include "tests/boot/detect/fake_detection_workspace.h"
#include "tests/fakes/fake_directory_base.h"

namespace WimbootFakes {

using Bytes = std::vector<uint8_t>;

// A volume in memory: files by full path ("/a/b"), reparse data beside.
struct WbTree {
  struct Entry {
    Bytes data;
    Bytes reparse;
  };
  std::map<std::u16string, Entry> files;
  // The root is the empty string, not "/", because Full joins a directory and a name with a slash
  // of its own.
  std::set<std::u16string> dirs{u""};
  int overlayOpens = 0;
  int writeOpens = 0;
  int reparseAsks = 0;
  void Add(std::u16string path, Bytes data, Bytes reparse = {}) {
    // Registers every parent directory: "/a/b/c" adds "/a" and "/a/b". The search starts at 1 to
    // pass over the leading slash, so `path` has to be absolute and use forward slashes. Adding a
    // path again replaces its entry.
    for (size_t at = path.find(u'/', 1); at != std::u16string::npos; at = path.find(u'/', at + 1))
      dirs.insert(path.substr(0, at));
    files[path] = Entry{std::move(data), std::move(reparse)};
  }
};

// Carries nothing but the name it was asked for: a non-null iterator tells the caller that the
// path exists, while size and type are always 0 and Next does not move.
class WbEntry : public i_dir::iterator {
 public:
  explicit WbEntry(std::u16string name) : name_(std::move(name)) {}
  void Next() override {}
  file_identifier* GetIdentifier() override { return nullptr; }
  const char16_t* GetName() override { return name_.c_str(); }
  uint64_t GetSize() override { return 0; }
  uint32_t GetFileType() override { return 0; }

 private:
  std::u16string name_;
};

class WbDir : public Fakes::StubDirectory {
 public:
  WbDir(std::shared_ptr<WbTree> tree, std::u16string path) : tree_(std::move(tree)), path_(std::move(path)) {}

  ri_file* OpenFile(const char16_t* name, bool) override {
    const std::u16string full = Full(name);
    // Counted before the lookup, so attempts on a volume without the overlay count too.
    if (full == u"/System Volume Information/WimOverlay.dat") ++tree_->overlayOpens;
    const auto found = tree_->files.find(full);
    if (found == tree_->files.end()) return Missing<ri_file>();
    const Bytes& d = found->second.data;
    // The spare byte keeps the allocation non-empty for an empty file; the reported size leaves it
    // out.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[d.size() + 1]);
    std::copy(d.begin(), d.end(), copy.get());
    return new MemoryFile(std::move(copy), d.size());
  }
  rio_dir* OpenDirectory(const char16_t* name) override {
    const std::u16string full = Full(name);
    if (!tree_->dirs.count(full)) return Missing<rio_dir>();
    return new WbDir(tree_, full);
  }
  // Opens the parent and moves the caller's pointer on to the last component: for
  // "Windows\System32\a.dll" it returns Windows/System32 and leaves "a.dll". Without a separator
  // it returns this same directory and the pointer stays. On failure the pointer is also left
  // alone.
  rio_dir* OpenDirectoryPath(const char16_t** path) override {
    const std::u16string text(*path);
    const size_t cut = text.find_last_of(u"/\\");
    const std::u16string parent = cut == std::u16string::npos ? u"" : text.substr(0, cut);
    rio_dir* d = parent.empty() ? new WbDir(tree_, path_) : OpenDirectory(parent.c_str());
    if (d != nullptr && cut != std::u16string::npos) *path += cut + 1;
    return d;
  }
  using rio_dir::OpenDirectoryPath;
  i_dir::iterator* GetEntryIterator(const char16_t* name) override {
    const std::u16string full = Full(name);
    if (!tree_->files.count(full) && !tree_->dirs.count(full)) return Missing<i_dir::iterator>();
    return new WbEntry(name);
  }
  void Control(void* request) override {
    auto* asked = static_cast<ReparseDataRequest*>(request);
    if (asked->code != ControlCode('R', 'E', 'P', 'P')) {
      Refuse<void>();
      return;
    }
    ++tree_->reparseAsks;
    // Cleared before the lookup, so a missing file leaves no stale length. A file present without
    // reparse data also ends with length 0, but no error is set for it.
    asked->length = 0;
    const auto found = tree_->files.find(Full(asked->name));
    if (found == tree_->files.end()) {
      Missing<void>();
      return;
    }
    const Bytes& r = found->second.reparse;
    std::copy(r.begin(), r.end(), asked->buffer);
    asked->length = static_cast<uint32_t>(r.size());
  }
  rio_file* OpenFileReadWrite(const char16_t*, bool) override {
    // A non-zero count shows that the code under test tried to write, even though the open is
    // refused.
    ++tree_->writeOpens;
    return Refuse<rio_file>();
  }
  ro_file* OpenFileForWrite(const char16_t*, bool) override {
    ++tree_->writeOpens;
    return Refuse<ro_file>();
  }

 private:
  template <class T>
  T* Missing() {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound));
    return nullptr;
  }
  // Turns a name into a key of the tree: backslashes become slashes, a name with a leading slash
  // is taken from the root, and others are joined to this directory, so "System32\a" under
  // "/Windows" gives "/Windows/System32/a". Case is not folded; names must be spelled as they were
  // added.
  std::u16string Full(const char16_t* name) const {
    std::u16string n(name);
    for (char16_t& c : n)
      if (c == u'\\') c = u'/';
    return !n.empty() && n[0] == u'/' ? n : path_ + u"/" + n;
  }
  std::shared_ptr<WbTree> tree_;
  std::u16string path_;
};

// A partition whose root is a tree in memory; mounts are counted.
class WbPartition : public FakeDetect::Partition {
 public:
  using Mount = std::function<rio_dir*()>;
  // The lambda holds its own reference to the tree, so the tree outlives the caller's pointer. A
  // null tree makes a partition whose mount returns null.
  WbPartition(uint32_t number, FakeDetect::Counters& counters, std::shared_ptr<WbTree> tree, qir::Guid guid)
      : WbPartition(number, counters, guid, [tree]() -> rio_dir* { return tree ? new WbDir(tree, u"") : nullptr; }) {}
  WbPartition(uint32_t number, FakeDetect::Counters& counters, qir::Guid guid, Mount mount)
      : Partition(Spec(number), counters), mount_(std::move(mount)), guid_(guid) {}
  rio_dir* mount() const override {
    // Counted before the attempt, so failed mounts are included; the counter is mutable because
    // mount is const.
    ++mounts;
    return mount_();
  }
  qir::Guid get_partition_guid() const override { return guid_; }
  mutable int mounts = 0;

 private:
  // Static because it runs for the base class's argument, before this object's members exist.
  static FakeDetect::PartitionSpec Spec(uint32_t number) {
    FakeDetect::PartitionSpec s;
    s.number = number;
    return s;
  }
  Mount mount_;
  qir::Guid guid_;
};

// Reparse data of a pointer file of `size` bytes into `source`, naming the
// resource of SHA-1 `hashHex`.
inline Bytes WbPointerData(uint64_t source, const std::string& hashHex, size_t size = 96) {
  // The temporary bytes live until the call returns, long enough for PointerData to copy them. The
  // usual sizes need all 40 digits.
  return WimTest::PointerData(source, WimTest::FromHex(hashHex).data(), size);
}

}  // namespace WimbootFakes
