/*
 * Implements a small file system whose whole tree sits in a map from driver path to node.
 * TreeImage builds the volume bytes, the TreeDriver constructor parses them back into nodes, and
 * directory, file and iterator objects work on that map by path. Changes stay in memory and set
 * dirty until FlushAll rebuilds and writes the image. Directory and file objects report failures
 * through a stored error, whereas the driver itself throws. Each of these objects keeps a counted
 * hold on the driver while it lives.
 */
#pragma once
// Stand-in for the file-system drivers (the FAT, NTFS, ext and HFS+ drivers behind their tree adaptors replace it).
//
// Test drivers serving a small tree kept in an image, POSIX or Windows style.
// Sector 0 holds "TREEFS", the style word and the payload size; the payload
// from sector 1 holds one record per entry: u8 kind, u16 name units, the
// driver path in UTF-16LE, u32 size, the bytes. File data are read from the
// device when first asked for; every change is written back by FlushAll.
// The counters count every call into the tree's objects.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/framework/file_system_driver.h"
#include "fsdrivers/framework/mount_handler.h"

namespace TestFakes {

struct TreeCounters {
  std::atomic<int> liveDrivers{0};
  std::atomic<int> liveObjects{0};
  std::atomic<int> deviceReads{0};
  std::atomic<int> flushes{0};
};
// One set of counters serves the whole program and is not reset here, so a test that needs an
// exact number takes the difference from an earlier reading.
inline TreeCounters& Counters() {
  static TreeCounters counters;
  return counters;
}

struct TreeEntry {
  bool directory = false;
  std::string data;
};

// The image bytes of a tree: driver paths ("/", "/a", "/a/b") to entries.
// Windows style names its root "C:\" and separates with '\'.
inline std::vector<uint8_t> TreeImage(const std::map<std::u16string, TreeEntry>& tree, bool windows,
                                      uint32_t sectorSize = 512) {
  std::vector<uint8_t> payload;
  for (const auto& e : tree) {
    // A record for the directory "/a" takes 11 bytes: kind 0x80, the length 2 in two bytes, four
    // bytes of name and a size of 0 in four bytes. The length field has 16 bits and the size 32,
    // which bounds the names and data the format can hold.
    payload.push_back(e.second.directory ? 0x80 : 0);
    const uint16_t units = static_cast<uint16_t>(e.first.size());
    payload.push_back(static_cast<uint8_t>(units));
    payload.push_back(static_cast<uint8_t>(units >> 8));
    for (char16_t c : e.first) {
      payload.push_back(static_cast<uint8_t>(c));
      payload.push_back(static_cast<uint8_t>(c >> 8));
    }
    const uint32_t size = static_cast<uint32_t>(e.second.data.size());
    for (int i = 0; i < 4; ++i) payload.push_back(static_cast<uint8_t>(size >> (8 * i)));
    payload.insert(payload.end(), e.second.data.begin(), e.second.data.end());
  }
  // The payload is rounded up to whole sectors behind the header sector: 600 bytes at 512 per
  // sector give 512 + 1024 = 1536. The exact length goes into the header, so the zero padding is
  // not parsed as records.
  std::vector<uint8_t> image(sectorSize + (payload.size() + sectorSize - 1) / sectorSize * sectorSize);
  std::memcpy(image.data(), "TREEFS\0\0", 8);
  Common::PutLE32(image.data() + 8, windows ? 1 : 0);
  Common::PutLE32(image.data() + 12, static_cast<uint32_t>(payload.size()));
  std::memcpy(image.data() + sectorSize, payload.data(), payload.size());
  return image;
}

class TreeDriver : public FileSystemDriver {
 public:
  struct Node {
    bool directory = false;
    uint64_t offset = 0;  // payload byte of the data while not in memory
    uint32_t size = 0;
    bool inMemory = true;
    std::string data;
  };

  TreeDriver(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount, uint32_t cacheKey)
      : FileSystemDriver(device, firstSector, sectorCount, cacheKey) {
    std::vector<uint8_t> head = ReadBytes(0, SectorSize());
    if (std::memcmp(head.data(), "TREEFS\0\0", 8) != 0) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
    windows = Common::GetLE32(head.data() + 8) == 1;
    const uint32_t bytes = Common::GetLE32(head.data() + 12);
    if (bytes > (SectorCount() - 1) * SectorSize()) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
    std::vector<uint8_t> payload = ReadBytes(SectorSize(), bytes);
    size_t at = 0;
    auto need = [&](size_t n) {
      // at never passes bytes, so the subtraction cannot wrap; each field is checked this way
      // before it is read.
      if (bytes - at < n) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
    };
    while (at < bytes) {
      need(3);
      Node node;
      node.directory = payload[at] >= 0x80;
      const uint16_t units = static_cast<uint16_t>(payload[at + 1] | payload[at + 2] << 8);
      at += 3;
      need(2u * units + 4);
      std::u16string path;
      for (uint16_t i = 0; i < units; ++i) path.push_back(static_cast<char16_t>(payload[at + 2 * i] | payload[at + 2 * i + 1] << 8));
      at += 2u * units;
      node.size = Common::GetLE32(payload.data() + at);
      at += 4;
      need(node.size);
      // Measured from the start of the volume, header sector included, because ReadBytes takes it
      // so. The data bytes seen in payload are not kept; Data reads them again on demand. An empty
      // file counts as loaded, since there is nothing to fetch.
      node.offset = SectorSize() + at;
      node.inMemory = node.size == 0;
      at += node.size;
      nodes[path] = node;
    }
    // The root exists even if the image has no record for it; ParentIsDirectory and OpenDirectory
    // rely on finding it.
    nodes[u"/"].directory = true;
    // Comes last: a constructor that throws has no destructor run, so counting earlier would leave
    // the number too high.
    ++Counters().liveDrivers;
  }
  ~TreeDriver() override { --Counters().liveDrivers; }

  const char* GetFileSystemName() override { return windows ? "TREEWIN" : "TREEPOSIX"; }
  // Its directories are its own, not the framework's.
  void GetSpaceInfo(uint64_t*, uint64_t*, uint64_t*) override { throw Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported); }
  void GetVolumeLabel(char16_t*, uint32_t) override { throw Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported); }
  int32_t CompareNames(const file_identifier*, const file_identifier*) override { return 0; }
  DirectoryObject* OpenDirectoryObject(uint64_t) override { throw Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported); }
  rio_dir* OpenRoot() override;
  rio_dir* OpenDirectory(const char16_t* path) override;

  void FlushAll() override {
    ++Counters().flushes;
    if (dirty) {
      std::map<std::u16string, TreeEntry> tree;
      // Data loads the files not yet in memory. This has to happen before anything is written,
      // because the new payload can shift records and leave the old offsets pointing at other
      // bytes.
      for (auto& n : nodes) tree[n.first] = TreeEntry{n.second.directory, Data(n.second)};
      const std::vector<uint8_t> image = TreeImage(tree, windows, SectorSize());
      // Thrown before the first write, so the volume keeps its old image and dirty stays set.
      if (image.size() / SectorSize() > SectorCount()) throw Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull);
      Aligned buffer(image.size(), SectorSize());
      std::memcpy(buffer.get(), image.data(), image.size());
      // The payload lands before the header that names it.
      WriteBlocks(buffer.get() + SectorSize(), 1, image.size() / SectorSize() - 1, 0);
      WriteBlocks(buffer.get(), 0, 1, 1);
      // Cleared only after both writes, so that a failed flush is tried again by the next one.
      dirty = false;
    }
    FileSystemDriver::FlushAll();
  }

  // The node's bytes, read from the device the first time.
  const std::string& Data(Node& node) {
    // Code that changes a node's data calls Data first, so that inMemory is set and a later read
    // from the device cannot overwrite the change.
    if (!node.inMemory) {
      std::vector<uint8_t> bytes = ReadBytes(node.offset, node.size);
      node.data.assign(bytes.begin(), bytes.end());
      node.inMemory = true;
    }
    return node.data;
  }

  // Driver path of `name` below `dir`: separators '/' (and '\' in the
  // Windows style); "." stays; ".." and empty results are refused.
  bool Resolve(const std::u16string& dir, const char16_t* name, std::u16string& out) const {
    // The text is split at separators and joined onto dir: from "/a", "b/./c" gives "/a/b/c". A
    // leading separator has no special meaning, so "/b" gives "/a/b". A name made of single dots
    // or separators alone gives dir itself, which callers that need a child compare against. On
    // false, out is left as it was.
    if (name == nullptr) return false;
    std::u16string path = dir;
    std::u16string part;
    const std::u16string text(name);
    for (size_t i = 0; i <= text.size(); ++i) {
      const bool sep = i == text.size() || text[i] == u'/' || (windows && text[i] == u'\\');
      if (!sep) {
        part.push_back(text[i]);
        continue;
      }
      if (part == u"..") return false;
      if (!part.empty() && part != u".") path = path == u"/" ? u"/" + part : path + u"/" + part;
      part.clear();
    }
    out = path;
    return true;
  }

  std::map<std::u16string, Node> nodes;
  bool windows = false;
  bool dirty = false;

 private:
  struct Free {
    void operator()(uint8_t* p) const noexcept { std::free(p); }
  };
  // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding, and its
  // memory has to go back through free, hence the Free deleter.
  struct Aligned : std::unique_ptr<uint8_t, Free> {
    Aligned(size_t bytes, size_t align)
        : std::unique_ptr<uint8_t, Free>(static_cast<uint8_t*>(std::aligned_alloc(align, (bytes + align - 1) / align * align))) {
      std::memset(get(), 0, (bytes + align - 1) / align * align);
    }
  };
  // Reads the whole sectors round the range and cuts the range out: offset 700 with 400 bytes at
  // 512 per sector reads sectors 1 and 2 and copies from byte 188 of the buffer. At least one
  // sector is read, even for a count of 0. deviceReads counts calls, not sectors.
  std::vector<uint8_t> ReadBytes(uint64_t offset, uint64_t count) {
    ++Counters().deviceReads;
    const uint64_t first = offset / SectorSize();
    const uint64_t last = (offset + count + SectorSize() - 1) / SectorSize();
    const uint64_t sectors = last > first ? last - first : 1;
    Aligned buffer(sectors * SectorSize(), SectorSize());
    ReadSectors(buffer.get(), first, sectors);
    const uint8_t* from = buffer.get() + offset % SectorSize();
    return std::vector<uint8_t>(from, from + count);
  }
};

// A counted hold on the driver for each object of the tree.
class TreeHold {
 public:
  explicit TreeHold(TreeDriver* driver) : driver_(driver) {
    driver_->AddRef();
    ++Counters().liveObjects;
  }
  ~TreeHold() {
    --Counters().liveObjects;
    driver_->Release();
  }
  TreeHold(const TreeHold&) = delete;
  TreeHold& operator=(const TreeHold&) = delete;
  TreeDriver* operator->() const noexcept { return driver_; }
  TreeDriver* get() const noexcept { return driver_; }

 private:
  TreeDriver* driver_;
};

inline Common::Error TreeError(uint32_t code) { return Common::FileError(COMMON_LINE_TAG, code); }

// An open file knows its path, not its node, and looks the node up at each access to the data.
// Erasing or renaming the entry therefore leaves no dangling pointer; later reads and writes
// report kErrFileNotFound until a file has that path again.
class TreeFile : public rio_file {
 public:
  TreeFile(TreeDriver* driver, std::u16string path, bool writable) : driver_(driver), path_(std::move(path)), writable_(writable) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    TreeDriver::Node* node = Find();
    if (node == nullptr) return;
    const std::string& data = driver_->Data(*node);
    // The end is reported only when no byte is left: with 10 bytes and the position at 8, a
    // request for 5 returns 2 without error, and the next one sets kErrFileEnd with count 0.
    if (at_ >= data.size()) {
      ReplaceError(TreeError(Common::kErrFileEnd));
      return;
    }
    count = static_cast<uint32_t>(std::min<uint64_t>(size, data.size() - at_));
    std::memcpy(buffer, data.data() + at_, count);
    at_ += count;
    ReplaceError(Common::NoError);
  }
  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    TreeDriver::Node* node = Find();
    if (node == nullptr) return;
    if (!writable_) return ReplaceError(TreeError(Common::kErrReadOnly));
    std::string data = driver_->Data(*node);
    // A write past the end fills the gap with zeros: a 3-byte file written with 2 bytes at
    // position 6 becomes 8 bytes long. Nothing reaches the device until FlushAll.
    if (data.size() < at_ + size) data.resize(at_ + size);
    std::memcpy(&data[at_], buffer, size);
    node->data = data;
    node->size = static_cast<uint32_t>(data.size());
    at_ += size;
    count = size;
    driver_->dirty = true;
    ReplaceError(Common::NoError);
  }
  // Writes out the driver's whole tree, not just this file, and turns a thrown error into the
  // stored one.
  void Flush() override {
    ++flushes;
    try {
      driver_->FlushAll();
      ReplaceError(Common::NoError);
    } catch (const Common::Error& e) {
      ReplaceError(e);
    }
  }
  void SetSize(uint64_t size) override {
    TreeDriver::Node* node = Find();
    if (node == nullptr) return;
    if (!writable_) return ReplaceError(TreeError(Common::kErrReadOnly));
    std::string data = driver_->Data(*node);
    // Growth adds zeros. The position is not moved, so after a cut it can lie past the end, where
    // Read reports kErrFileEnd.
    data.resize(size);
    node->data = data;
    node->size = static_cast<uint32_t>(size);
    driver_->dirty = true;
  }
  void LockExclusive(uint64_t, uint64_t, bool) override {
    ++lockCalls;
    ReplaceError(Common::NoError);
  }
  void Seek(uint64_t position) override { at_ = position; }
  uint64_t Tell(int64_t offset) override { return at_ = static_cast<uint64_t>(static_cast<int64_t>(at_) + offset); }
  uint64_t SeekEnd(uint64_t offset) override {
    TreeDriver::Node* node = Find();
    // The offset is added past the end: 2 on a 10-byte file gives 12. For a missing file the size
    // counts as 0 and Find has set the error.
    return at_ = (node ? node->size : 0) + offset;
  }
  int flushes = 0;
  int lockCalls = 0;

 private:
  TreeDriver::Node* Find() {
    auto it = driver_->nodes.find(path_);
    if (it == driver_->nodes.end() || it->second.directory) {
      ReplaceError(TreeError(Common::kErrFileNotFound));
      return nullptr;
    }
    return &it->second;
  }
  TreeHold driver_;
  std::u16string path_;
  bool writable_;
  uint64_t at_ = 0;
};

// Walks a list of paths fixed at creation, while size and type are looked up live, so an entry
// removed meanwhile reports size 0 and the regular kind.
class TreeIterator : public i_dir::iterator {
 public:
  TreeIterator(TreeDriver* driver, std::vector<std::u16string> paths) : driver_(driver), paths_(std::move(paths)) {}
  void Next() override {
    if (at_ < paths_.size()) ++at_;
    if (at_ >= paths_.size()) ReplaceError(TreeError(Common::kErrFileEnd));
  }
  file_identifier* GetIdentifier() override { return nullptr; }
  const char16_t* GetName() override {
    if (at_ >= paths_.size()) return nullptr;
    // Last part of the path: "/a/b" gives "b" and the root an empty name. The pointer holds until
    // the next GetName on this iterator.
    name_ = paths_[at_].substr(paths_[at_].rfind(u'/') + 1);
    return name_.c_str();
  }
  uint64_t GetSize() override {
    const TreeDriver::Node* node = Find();
    return node ? node->size : 0;
  }
  uint32_t GetFileType() override {
    const TreeDriver::Node* node = Find();
    return node && node->directory ? EntryKinds::kDirectory : EntryKinds::kRegular;
  }
  const std::u16string& Path() const { return paths_[at_]; }
  bool AtEnd() const { return at_ >= paths_.size(); }

 private:
  const TreeDriver::Node* Find() const {
    if (at_ >= paths_.size()) return nullptr;
    auto it = driver_->nodes.find(paths_[at_]);
    return it == driver_->nodes.end() ? nullptr : &it->second;
  }
  TreeHold driver_;
  std::vector<std::u16string> paths_;
  size_t at_ = 0;
  std::u16string name_;
};

class TreeDirectory : public rio_dir {
 public:
  TreeDirectory(TreeDriver* driver, std::u16string path) : driver_(driver), path_(std::move(path)) {
    // The shown path serves GetPath, while lookups use path_. In the Windows style "/a/b" is shown
    // as "C:\a\b\" with a closing separator, and the root as "C:\" without a second one.
    shown_ = driver_->windows ? u"C:" + Replace(path_, u'/', u'\\') : path_;
    if (driver_->windows && path_ != u"/") shown_ += u"\\";
  }

  ri_file* OpenFile(const char16_t* name, bool) override { return File(name, false, false); }
  ri_file* OpenFileAt(const i_dir::iterator* entry, bool) override { return File(EntryName(entry), false, false); }
  ri_file* OpenFileById(const file_identifier*, bool) override { return Fail<ri_file>(Common::kErrNotSupported); }
  rio_dir* OpenDirectory(const char16_t* name) override {
    std::u16string path;
    if (!driver_->Resolve(path_, name, path)) return Fail<rio_dir>(Common::kErrFileOpen);
    auto it = driver_->nodes.find(path);
    if (it == driver_->nodes.end() || !it->second.directory) return Fail<rio_dir>(Common::kErrFileNotFound);
    ReplaceError(Common::NoError);
    return new TreeDirectory(driver_.get(), path);
  }
  rio_dir* OpenDirectoryAt(const i_dir::iterator* entry) override { return OpenDirectory(EntryName(entry)); }
  rio_dir* OpenDirectoryById(const file_identifier*) override { return Fail<rio_dir>(Common::kErrNotSupported); }
  rio_dir* OpenDirectoryPath(const char16_t** path) override {
    rio_dir* d = OpenDirectory(path ? *path : nullptr);
    if (d != nullptr && path) *path += std::char_traits<char16_t>::length(*path);
    return d;
  }
  using rio_dir::OpenDirectoryPath;
  i_dir::iterator* CreateIterator() override {
    std::vector<std::u16string> children;
    // The closing slash keeps siblings out: below "/a", "/a/b" is listed, while "/ab" fails the
    // prefix and "/a/b/c" has a further slash.
    const std::u16string prefix = path_ == u"/" ? u"/" : path_ + u"/";
    for (const auto& n : driver_->nodes)
      if (n.first != u"/" && n.first.compare(0, prefix.size(), prefix) == 0 &&
          n.first.find(u'/', prefix.size()) == std::u16string::npos)
        children.push_back(n.first);
    // An empty directory yields null with kErrFileEnd, not an iterator already at its end.
    if (children.empty()) return Fail<i_dir::iterator>(Common::kErrFileEnd);
    ReplaceError(Common::NoError);
    return new TreeIterator(driver_.get(), children);
  }
  i_dir::iterator* GetEntryIterator(const char16_t* name) override {
    std::u16string path;
    if (!driver_->Resolve(path_, name, path) || driver_->nodes.count(path) == 0)
      return Fail<i_dir::iterator>(Common::kErrFileNotFound);
    ReplaceError(Common::NoError);
    return new TreeIterator(driver_.get(), {path});
  }
  i_dir::iterator* GetEntryIteratorById(const file_identifier*) override {
    return Fail<i_dir::iterator>(Common::kErrNotSupported);
  }
  i_dir::iterator* GetSelfIterator() override { return new TreeIterator(driver_.get(), {path_}); }
  const char16_t* GetPath() override { return shown_.c_str(); }
  // 0 means the same directory, 1 that other lies below this one, and 2 anything else, including
  // another driver's directory: from "/a", "/a/b" gives 1 and "/" gives 2.
  uint32_t CompareLocation(i_dir* other) override {
    auto* tree = dynamic_cast<TreeDirectory*>(other);
    if (tree == nullptr || tree->driver_.get() != driver_.get()) return 2;
    if (tree->path_ == path_) return 0;
    const std::u16string prefix = path_ == u"/" ? u"/" : path_ + u"/";
    return tree->path_.compare(0, prefix.size(), prefix) == 0 ? 1 : 2;
  }
  int32_t CompareNames(const file_identifier*, const file_identifier*) override { return 0; }
  char16_t GetSeparator() override { return driver_->windows ? u'\\' : u'/'; }
  void Control(void* request) override {
    try {
      driver_->Control(static_cast<uint32_t*>(request));
      ReplaceError(Common::NoError);
    } catch (const Common::Error& e) {
      ReplaceError(e);
    }
  }

  ro_file* OpenFileForWrite(const char16_t* name, bool) override { return File(name, true, false); }
  ro_file* OpenFileForWrite(const i_dir::iterator* entry, bool) override { return File(EntryName(entry), true, false); }
  ro_file* OpenFileForWrite(const file_identifier*, bool) override { return Fail<ro_file>(Common::kErrNotSupported); }
  rio_file* OpenFileReadWrite(const char16_t* name, bool) override { return File(name, true, false); }
  rio_file* OpenFileReadWrite(const i_dir::iterator* entry, bool) override { return File(EntryName(entry), true, false); }
  rio_file* OpenFileReadWrite(const file_identifier*, bool) override { return Fail<rio_file>(Common::kErrNotSupported); }
  rio_file* CreateFile(const char16_t* name, bool, const void*) override { return File(name, true, true); }
  void DeleteFile(const char16_t* name) override { Remove(name, false); }
  void RemoveDirectory(const char16_t* name) override { Remove(name, true); }
  void CreateDirectory(const char16_t* name, const void*) override {
    std::u16string path;
    // The checks come before nodes[path], which would insert the entry. Parents are not made on
    // the way, so "x/y" needs x to exist.
    if (!driver_->Resolve(path_, name, path) || path == path_) return Set(Common::kErrFileCreate);
    if (!ParentIsDirectory(path)) return Set(Common::kErrFileNotFound);
    if (driver_->nodes.count(path) != 0) return Set(Common::kErrFileExists);
    driver_->nodes[path].directory = true;
    driver_->dirty = true;
    ReplaceError(Common::NoError);
  }
  // Both names resolve below this directory, so a new name with separators moves the entry. An
  // existing target is refused, even when it is the entry itself.
  void Rename(const char16_t* oldName, const char16_t* newName) override {
    std::u16string from, to;
    if (!driver_->Resolve(path_, oldName, from) || !driver_->Resolve(path_, newName, to) || from == u"/")
      return Set(Common::kErrFileRename);
    if (driver_->nodes.count(from) == 0) return Set(Common::kErrFileNotFound);
    if (driver_->nodes.count(to) != 0) return Set(Common::kErrFileExists);
    // A directory cannot move into itself.
    if (to.compare(0, from.size() + 1, from + u"/") == 0 || !ParentIsDirectory(to)) return Set(Common::kErrFileRename);
    // Moved nodes wait in a map of their own, so the scan cannot meet them under their new paths.
    // Renaming "/a" to "/x" turns "/a/b" into "/x/b", the part after from being kept.
    std::map<std::u16string, TreeDriver::Node> moved;
    for (auto it = driver_->nodes.begin(); it != driver_->nodes.end();) {
      if (it->first == from || it->first.compare(0, from.size() + 1, from + u"/") == 0) {
        driver_->Data(it->second);
        moved[to + it->first.substr(from.size())] = it->second;
        it = driver_->nodes.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& m : moved) driver_->nodes[m.first] = m.second;
    driver_->dirty = true;
    ReplaceError(Common::NoError);
  }

  TreeDriver* Driver() const { return driver_.get(); }

 private:
  static std::u16string Replace(std::u16string s, char16_t a, char16_t b) {
    for (char16_t& c : s)
      if (c == a) c = b;
    return s;
  }
  // Null for a foreign or finished iterator, which Resolve then refuses. Otherwise the pointer
  // belongs to the iterator.
  static const char16_t* EntryName(const i_dir::iterator* entry) {
    auto* ours = dynamic_cast<const TreeIterator*>(entry);
    if (ours == nullptr || ours->AtEnd()) return nullptr;
    return ours->Path().c_str();
  }
  template <class T>
  T* Fail(uint32_t code) {
    ReplaceError(TreeError(code));
    return nullptr;
  }
  void Set(uint32_t code) { ReplaceError(TreeError(code)); }
  bool ParentIsDirectory(const std::u16string& path) const {
    const size_t slash = path.rfind(u'/');
    // A slash at 0 means a child of the root, where substr would give an empty parent; "/a/b"
    // gives "/a".
    const std::u16string parent = slash == 0 ? u"/" : path.substr(0, slash);
    auto it = driver_->nodes.find(parent);
    return it != driver_->nodes.end() && it->second.directory;
  }
  TreeFile* File(const char16_t* name, bool writable, bool create) {
    std::u16string path;
    // An iterator's entry comes as its whole driver path.
    if (name != nullptr && name[0] == u'/' && driver_->nodes.count(name) != 0) {
      path = name;
    } else if (!driver_->Resolve(path_, name, path) || path == path_) {
      return Fail<TreeFile>(Common::kErrFileOpen);
    }
    auto it = driver_->nodes.find(path);
    if (create) {
      if (it != driver_->nodes.end() && it->second.directory) return Fail<TreeFile>(Common::kErrFileExists);
      if (!ParentIsDirectory(path)) return Fail<TreeFile>(Common::kErrFileNotFound);
      TreeDriver::Node& node = driver_->nodes[path];
      // Also empties a file that was already there; the fresh node counts as in memory, so no old
      // bytes are read back from the device.
      node = TreeDriver::Node();
      driver_->dirty = true;
    } else if (it == driver_->nodes.end() || it->second.directory) {
      return Fail<TreeFile>(Common::kErrFileNotFound);
    }
    ReplaceError(Common::NoError);
    return new TreeFile(driver_.get(), path, writable);
  }
  void Remove(const char16_t* name, bool directory) {
    std::u16string path;
    if (!driver_->Resolve(path_, name, path) || path == u"/") return Set(Common::kErrFileDelete);
    auto it = driver_->nodes.find(path);
    if (it == driver_->nodes.end()) return Set(Common::kErrFileNotFound);
    if (it->second.directory != directory) return Set(Common::kErrFileDelete);
    if (directory) {
      auto next = std::next(it);
      if (next != driver_->nodes.end() && next->first.compare(0, path.size() + 1, path + u"/") == 0)
        return Set(Common::kErrFileDelete);
    }
    driver_->nodes.erase(it);
    driver_->dirty = true;
    ReplaceError(Common::NoError);
  }

  TreeHold driver_;
  std::u16string path_;
  std::u16string shown_;
};

inline rio_dir* TreeDriver::OpenRoot() { return new TreeDirectory(this, u"/"); }
inline rio_dir* TreeDriver::OpenDirectory(const char16_t* path) {
  std::u16string resolved;
  // Throws where TreeDirectory::OpenDirectory would store an error. The count test comes first
  // because nodes[] would insert a missing path.
  if (!Resolve(u"/", path, resolved) || nodes.count(resolved) == 0 || !nodes[resolved].directory)
    throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound);
  return new TreeDirectory(this, resolved);
}

// The probe row's factory: a constructor refusing the volume declines it.
inline FileSystemMountHandler* TreeDriverFactory(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount,
                                                 uint32_t cacheKey, const uint8_t*, const uint8_t*, uint32_t) {
  // The two byte pointers and the last number go unused, since the constructor reads and checks
  // the header itself.
  return MakeDriverOrNull<TreeDriver>(device, firstSector, sectorCount, cacheKey);
}

}  // namespace TestFakes
