/*
 * Nodes are held by the driver in one map keyed by id, with node 0 as the root, and a directory
 * entry is only a name that points to an id. A test builds the tree through the driver, then opens
 * a directory object, which resolves names to ids and hands out iterators and files. These objects
 * keep a plain pointer to the driver and read or change its nodes directly, so the driver must
 * outlive them. The failure switch, the counters and the table of open files also live in the
 * driver, where a test can set or read them between calls.
 */
#pragma once
// Test drivers of the two tree styles over an image file (the FAT, NTFS,
// ReFS, ext and HFS+ drivers replace them): the tree lives in memory as
// nodes with ids, served through the framework's directory, iterator and
// file objects, with counters for every lookup, object and change, and a
// switch that makes every call into the driver's objects throw.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/framework/backup_objects.h"
#include "fsdrivers/framework/driver_objects.h"
#include "fsdrivers/framework/driver_references.h"
#include "fsdrivers/framework/posix_adaptor.h"
#include "fsdrivers/framework/windows_adaptor.h"

namespace TestFakes {

// Names live in the parent's `children` and not in the node, so two entries may share one id, and
// renaming leaves the node untouched.
struct ObjectNode {
  bool directory = false;
  uint32_t kind = 0;
  std::map<std::u16string, uint64_t> children;
  std::string data;
  // The default leaves writes unlimited; a small value lets a test play a full disk part way
  // through a write.
  uint64_t capacity = UINT64_MAX;  // bytes WriteAt may reach
  uint32_t attributes = 0;
  uint32_t mode = 0;
  // The iterator reads these as modification, creation and access time, in that order.
  uint64_t times[3] = {0, 0, 0};
  std::u16string target;
};

struct ObjectCounters {
  int lookups = 0;            // LookupDirectory calls
  int directoryOpens = 0;     // OpenDirectoryObject calls
  int changes = 0;            // every call that would write the volume
  int fileFlushes = 0;
  std::vector<std::u16string> lookedUp;
};

// An identifier that is just the entry's name, so it means something only within the directory it
// came from: the by-id calls pass the name on to the by-name ones.
class NamedId : public file_identifier {
 public:
  explicit NamedId(std::u16string name) : name_(std::move(name)) {}
  file_identifier* Clone() const override { return new NamedId(name_); }
  const char16_t* GetName() const override { return name_.c_str(); }

 private:
  std::u16string name_;
};

[[noreturn]] inline void Fail(uint32_t code) { throw Common::FileError(COMMON_LINE_TAG, code); }

// Hands out one piece of `kind`, then nothing.
class OnePieceBackup : public FileSystemDriver::BackupObject {
 public:
  OnePieceBackup(uint32_t pieceKind, std::string bytes) : bytes_(std::move(bytes)) {
    // Both fields are set up front so that the caller can see the piece's kind and size before it
    // reads.
    kind = pieceKind;
    size = static_cast<uint32_t>(bytes_.size());
  }
  // Copies the whole piece at once, so the buffer must hold `size` bytes. Setting `kind` to 0
  // afterwards is what marks the end.
  uint32_t Read(void* buffer) override {
    std::memcpy(buffer, bytes_.data(), bytes_.size());
    kind = 0;
    return static_cast<uint32_t>(bytes_.size());
  }

 private:
  std::string bytes_;
};

// Keeps the content pieces as the node's data.
class ContentRestore : public FileSystemDriver::RestoreObject {
 public:
  // The string is borrowed from a node. Map nodes keep their address when others are added, and
  // deleting an entry only unlinks its name, so the pointer stays good while the restore runs.
  explicit ContentRestore(std::string* data) : data_(data) {}
  uint32_t Write(uint32_t kind, const void* bytes, uint32_t n) override {
    if (kind == BackupPieceKind::kContent) data_->append(static_cast<const char*>(bytes), n);
    // Pieces of other kinds are dropped but still reported as fully taken.
    return n;
  }

 private:
  std::string* data_;
};

template <class Base>
class ObjectDriver : public Base {
 public:
  using DirectoryObject = FileSystemDriver::DirectoryObject;
  using IteratorObject = FileSystemDriver::IteratorObject;
  using FileObject = FileSystemDriver::FileObject;

  // The root is made here under id 0; `nextId_` starts at 1, so an added node can't collide with
  // it.
  ObjectDriver(Fdisk::SimpleDisk* device, uint64_t sectors) : Base(device, 0, sectors, 0) { nodes[0].directory = true; }

  // ---- building the tree (no counters)
  uint64_t Add(uint64_t parent, const std::u16string& name, bool directory, std::string data = {}) {
    const uint64_t id = nextId_++;
    nodes[id].directory = directory;
    nodes[id].kind = directory ? 0x80 : 0;
    nodes[id].data = std::move(data);
    // An entry of the same name is pointed at the new node; the old node stays in the map under
    // its own id.
    nodes[parent].children[name] = id;
    return id;
  }
  // Makes every directory on the driver path.
  uint64_t AddPath(const std::u16string& path, bool directory = true) {
    uint64_t at = 0;
    // Position 1 skips the leading slash. For "/a/b" the first round cuts "a" (slash at 2), the
    // second starts at 3 and cuts "b" up to the end, and then position 5 is past the size of 4.
    size_t pos = 1;
    while (pos <= path.size()) {
      size_t slash = path.find(u'/', pos);
      if (slash == std::u16string::npos) slash = path.size();
      const std::u16string part = path.substr(pos, slash - pos);
      auto it = nodes[at].children.find(part);
      const bool last = slash == path.size();
      // Parts that exist are walked through as they are. Missing ones are added as directories,
      // and `directory` decides only for the last part.
      at = it != nodes[at].children.end() ? it->second : Add(at, part, last ? directory : true);
      pos = slash + 1;
    }
    return at;
  }
  // Returns the node's id, or UINT64_MAX when a part is missing. It uses at() so that looking
  // never adds a node.
  uint64_t Find(const std::u16string& path) const {
    uint64_t at = 0;
    size_t pos = 1;
    // The second test makes "/" give the root; without it the loop would search for an empty name.
    while (pos <= path.size() && path.size() > 1) {
      size_t slash = path.find(u'/', pos);
      if (slash == std::u16string::npos) slash = path.size();
      auto it = nodes.at(at).children.find(path.substr(pos, slash - pos));
      if (it == nodes.at(at).children.end()) return UINT64_MAX;
      at = it->second;
      pos = slash + 1;
    }
    return at;
  }

  // ---- driver slots
  const char* GetFileSystemName() override { return "OBJECTFS"; }
  void GetSpaceInfo(uint64_t* total, uint64_t* free, uint64_t* available) override {
    Check();
    *total = 1000;
    *free = 600;
    *available = 500;
  }
  void GetVolumeLabel(char16_t* buffer, uint32_t size) override {
    Check();
    const std::u16string label = u"LABEL";
    // `size` counts characters including the ending zero and must be at least 1. A size of 3 gives
    // "LA" and the zero.
    const size_t n = std::min<size_t>(label.size(), size - 1);
    std::memcpy(buffer, label.data(), n * 2);
    buffer[n] = 0;
  }
  int32_t CompareNames(const file_identifier* a, const file_identifier* b) override {
    // A Posix base brings its own comparison; for other bases names are compared by code unit,
    // with case counting.
    if constexpr (std::is_base_of<FileSystemDriverPosix, Base>::value) return Base::CompareNames(a, b);
    return std::u16string(a->GetName()).compare(b->GetName());
  }
  void NormalizeName(std::u16string& name) override {
    // Only a to z are changed. Lookups in `children` are exact, so with `upperCase` on, the tree
    // must hold upper-case names for a normalized name to be found.
    if (upperCase)
      for (char16_t& c : name)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  }
  // Defined at the end of the file, because it needs the complete directory class.
  DirectoryObject* OpenDirectoryObject(uint64_t id) override;
  bool SupportsBackup() override { return true; }
  bool SupportsRestore() override { return true; }
  void Control(uint32_t* request) override {
    // This request is only counted and goes no further; others are left to the base.
    if (request[0] == ControlCode('M', 'K', 'F', 'F')) {
      ++mkff;
      return;
    }
    Base::Control(request);
  }

  void Check() const {
    if (failAll) Fail(Common::kErrFileCorrupted);
  }

  std::map<uint64_t, ObjectNode> nodes;
  // Filled and emptied by the file objects themselves, so a test can reach a live file by its node
  // id and set its failure switches.
  std::map<uint64_t, FileObject*> openFiles;
  ObjectCounters counters;
  bool failAll = false;
  bool upperCase = false;  // names compare upper-cased, as a case-blind volume
  int mkff = 0;
  int liveIterators = 0;
  int liveFiles = 0;

 private:
  uint64_t nextId_ = 1;
};

// Walks a copy of the entries, so changes to the directory don't disturb a listing under way. Node
// details are read live through the id.
template <class Base>
class ObjectIterator : public FileSystemDriver::IteratorObject {
 public:
  ObjectIterator(ObjectDriver<Base>* d, std::vector<std::pair<std::u16string, uint64_t>> entries)
      : d_(d), entries_(std::move(entries)) {
    ++d_->liveIterators;
  }
  ~ObjectIterator() override { --d_->liveIterators; }
  bool Next() override {
    d_->Check();
    // The iterator already stands on its first entry when made, so this steps to the second one on
    // the first call. With two entries it returns true, then false, after which no entry may be
    // read.
    return ++at_ < entries_.size();
  }
  file_identifier* GetIdentifier() override { return new NamedId(Name()); }
  const char16_t* GetName() override {
    d_->Check();
    return entries_[at_].first.c_str();
  }
  uint64_t GetSize() override { return Node().data.size(); }
  uint64_t GetAllocatedSize() override { return Node().data.size(); }
  uint32_t GetKind() override { return Node().kind; }
  uint64_t GetModificationTime() override { return Node().times[0]; }
  uint64_t GetCreationTime() override { return Node().times[1]; }
  uint64_t GetAccessTime() override { return Node().times[2]; }
  bool IsHidden() override { return false; }
  uint64_t GetFileId() override { return Id(); }
  // Gives each node its own made-up offset, such as 103 for node 3.
  uint64_t GetVolumeOffset() override { return 100 + Id(); }
  uint64_t Id() const { return entries_[at_].second; }

 private:
  const std::u16string& Name() { return entries_[at_].first; }
  ObjectNode& Node() {
    d_->Check();
    return d_->nodes[Id()];
  }
  ObjectDriver<Base>* d_;
  std::vector<std::pair<std::u16string, uint64_t>> entries_;
  size_t at_ = 0;
};

template <class Base>
class ObjectFile : public FileSystemDriver::FileObject {
 public:
  ObjectFile(ObjectDriver<Base>* d, uint64_t id) : d_(d), id_(id) {
    // Registers the file under its node so that FileOf finds it again; the destructor takes it
    // out.
    d_->openFiles[id] = this;
    ++d_->liveFiles;
  }
  ~ObjectFile() override {
    d_->openFiles.erase(id_);
    --d_->liveFiles;
  }
  uint64_t GetSize() override {
    d_->Check();
    return Data().size();
  }
  // The extent is invented from the offset alone: offset 1024 gives first 1002 and count 8,
  // whatever the file's size.
  void GetExtent(uint64_t offset, uint64_t* first, uint64_t* count) override {
    d_->Check();
    *first = 1000 + offset / 512;
    *count = 8;
  }
  void ReadAt(void* buffer, uint64_t offset, uint32_t size, uint32_t* done) override {
    d_->Check();
    const std::string& data = Data();
    // Cuts the read at the end of the data: 4 bytes asked at offset 8 of 10 give 2, and a start at
    // or past the end gives 0.
    const uint64_t n = offset >= data.size() ? 0 : std::min<uint64_t>(size, data.size() - offset);
    std::memcpy(buffer, data.data() + offset, static_cast<size_t>(n));
    *done = static_cast<uint32_t>(n);
    // Plays a read that breaks off: with the switch at 3 and 5 bytes to give, `done` becomes 3 and
    // the call throws. A read of 3 bytes or fewer still succeeds, and a negative value turns this
    // off.
    if (failReadAfter >= 0 && n > static_cast<uint64_t>(failReadAfter)) {
      *done = static_cast<uint32_t>(failReadAfter);
      Fail(Common::kErrFileRead);
    }
  }
  void WriteAt(const void* buffer, uint64_t offset, uint32_t size, uint32_t* done) override {
    d_->Check();
    // Counted before the outcome is known, so a write that fails for lack of room counts too.
    ++d_->counters.changes;
    ObjectNode& node = d_->nodes[id_];
    // With a capacity of 10, writing 4 bytes at offset 8 leaves room for 2: those are stored,
    // `done` says 2, and the call then throws disk full. The test against `offset` keeps the
    // unsigned subtraction from wrapping.
    const uint64_t room = node.capacity > offset ? node.capacity - offset : 0;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, room));
    // Growing the string fills a gap between the old end and the offset with zero bytes.
    if (node.data.size() < offset + n) node.data.resize(static_cast<size_t>(offset + n));
    std::memcpy(&node.data[static_cast<size_t>(offset)], buffer, n);
    *done = n;
    if (n < size) Fail(Common::kErrDiskFull);
  }
  void SetSize(uint64_t size) override {
    d_->Check();
    ++d_->counters.changes;
    // Throws after counting but before resizing, so the data keeps its length.
    if (failSetSize) Fail(Common::kErrFileWrite);
    d_->nodes[id_].data.resize(static_cast<size_t>(size));
  }
  void SetTimes(uint64_t a, uint64_t b, uint64_t c) override {
    d_->Check();
    ++d_->counters.changes;
    d_->nodes[id_].times[0] = a;
    d_->nodes[id_].times[1] = b;
    d_->nodes[id_].times[2] = c;
  }
  void Flush() override { ++d_->counters.fileFlushes; }
  FileSystemDriver::BackupObject* CreateBackupObject(uint32_t) override {
    return new OnePieceBackup(BackupPieceKind::kContent, Data());
  }
  FileSystemDriver::RestoreObject* CreateRestoreObject(uint32_t) override { return new ContentRestore(&Data()); }

  int failReadAfter = -1;
  bool failSetSize = false;

 private:
  std::string& Data() { return d_->nodes[id_].data; }
  ObjectDriver<Base>* d_;
  uint64_t id_;
};

template <class Base>
class ObjectDirectory : public FileSystemDriver::DirectoryObject {
 public:
  using IteratorObject = FileSystemDriver::IteratorObject;
  using FileObject = FileSystemDriver::FileObject;
  using DirectoryObject = FileSystemDriver::DirectoryObject;

  ObjectDirectory(ObjectDriver<Base>* d, uint64_t id) : DirectoryObject(d, id), d_(d) {}

  IteratorObject* CreateIterator() override {
    d_->Check();
    // The map gives the entries in name order by code unit.
    std::vector<std::pair<std::u16string, uint64_t>> entries(Node().children.begin(), Node().children.end());
    // An iterator starts on an entry, so an empty directory can't have one and is reported as
    // null.
    if (entries.empty()) return nullptr;
    return new ObjectIterator<Base>(d_, std::move(entries));
  }
  // A listing of just the one entry, ready to be read without calling Next. A missing name throws
  // from Child.
  IteratorObject* GetEntryIterator(const std::u16string& leaf) override {
    const uint64_t id = Child(leaf);
    return new ObjectIterator<Base>(d_, {{leaf, id}});
  }
  IteratorObject* GetEntryIteratorById(const file_identifier* id) override { return GetEntryIterator(id->GetName()); }
  uint64_t LookupDirectory(const std::u16string& leaf) override {
    // Counted and recorded before the search, so failed lookups show up as well, with the name
    // exactly as it arrived.
    ++d_->counters.lookups;
    d_->counters.lookedUp.push_back(leaf);
    const uint64_t id = Child(leaf);
    if (!d_->nodes[id].directory) Fail(Common::kErrFileOpen);
    return id;
  }
  FileObject* OpenFile(const std::u16string& leaf) override { return FileOf(Child(leaf)); }
  FileObject* OpenFileAt(IteratorObject* entry) override {
    d_->Check();
    // The cast relies on the entry being an iterator made by a driver of the same base.
    return FileOf(static_cast<ObjectIterator<Base>*>(entry)->Id());
  }
  FileObject* OpenFileById(const file_identifier* id) override { return OpenFile(id->GetName()); }
  FileObject* CreateFile(const std::u16string& leaf) override {
    d_->Check();
    ++d_->counters.changes;
    auto it = Node().children.find(leaf);
    // An existing file is opened with its data kept, not emptied. If the name belongs to a
    // directory, FileOf throws.
    const uint64_t id = it != Node().children.end() ? it->second : d_->Add(Id(), leaf, false);
    return FileOf(id);
  }
  void DeleteFile(const std::u16string& leaf) override {
    const uint64_t id = Child(leaf);
    if (d_->nodes[id].directory) Fail(Common::kErrFileDelete);
    // Reached only once the checks have passed, so a refused delete isn't counted as a change.
    ++d_->counters.changes;
    Node().children.erase(leaf);
  }
  void RemoveDirectory(const std::u16string& leaf) override {
    const uint64_t id = Child(leaf);
    // Refuses files and directories that still have entries.
    if (!d_->nodes[id].directory || !d_->nodes[id].children.empty()) Fail(Common::kErrFileDelete);
    ++d_->counters.changes;
    Node().children.erase(leaf);
  }
  void CreateDirectory(const std::u16string& leaf) override {
    d_->Check();
    if (Node().children.count(leaf)) Fail(Common::kErrFileExists);
    ++d_->counters.changes;
    d_->Add(Id(), leaf, true);
  }
  void Rename(const std::u16string& oldLeaf, DirectoryObject* target, const std::u16string& newLeaf) override {
    const uint64_t id = Child(oldLeaf);
    ++d_->counters.changes;
    // Erasing first matters when a name is renamed to itself in the same directory: the other
    // order would lose the entry. An entry already at the new name is replaced.
    Node().children.erase(oldLeaf);
    d_->nodes[target->Id()].children[newLeaf] = id;
  }
  void CreateHardLink(const std::u16string& newLeaf, DirectoryObject* existing, const std::u16string& leaf) override {
    // Both names then lead to one node and share its data, times and attributes. Ids belong to one
    // driver, so `existing` must come from the same one.
    const uint64_t id = static_cast<ObjectDirectory*>(existing)->Child(leaf);
    ++d_->counters.changes;
    Node().children[newLeaf] = id;
  }
  void CreateSymlink(const std::u16string& leaf, const std::u16string& target) override {
    d_->Check();
    ++d_->counters.changes;
    const uint64_t id = d_->Add(Id(), leaf, false);
    d_->nodes[id].kind = 5;
    d_->nodes[id].target = target;
  }
  void SetFileAttributes(const std::u16string& leaf, uint32_t attributes) override {
    const uint64_t id = Child(leaf);
    ++d_->counters.changes;
    d_->nodes[id].attributes = attributes;
  }
  void SetPermissions(const std::u16string& leaf, uint32_t mode) override {
    const uint64_t id = Child(leaf);
    ++d_->counters.changes;
    d_->nodes[id].mode = mode;
  }
  void SetTimes(const std::u16string& leaf, uint64_t a, uint64_t b, uint64_t c) override {
    const uint64_t id = Child(leaf);
    ++d_->counters.changes;
    d_->nodes[id].times[0] = a;
    d_->nodes[id].times[1] = b;
    d_->nodes[id].times[2] = c;
  }
  // One named fork, "alt": the entry's own data under another name.
  FileObject* OpenFork(const std::u16string& leaf, const std::u16string& fork) override {
    // Any other fork name is left to the base class.
    if (fork != u"alt") return DirectoryObject::OpenFork(leaf, fork);
    return FileOf(Child(leaf));
  }
  void SetShortName(const std::u16string& leaf, const std::u16string& shortName) override {
    const uint64_t id = Child(leaf);
    ++d_->counters.changes;
    // The short name becomes a second entry for the same node, so listings show both.
    Node().children[shortName] = id;
  }

  // A directory's own backup names it; an entry's names the entry.
  FileSystemDriver::BackupObject* CreateBackupObject(IteratorObject* entry, uint32_t) override {
    // Without an entry the text is "dir" and the id as one character, such as "dir3" for node 3;
    // this is a digit only for ids 0 to 9.
    const std::u16string name = entry ? entry->GetName() : u"dir" + std::u16string(1, static_cast<char16_t>(u'0' + Id()));
    return new OnePieceBackup(BackupPieceKind::kAttributes, std::string(name.begin(), name.end()));
  }
  FileSystemDriver::RestoreObject* CreateRestoreObject(uint32_t) override { return new ContentRestore(&Node().data); }

  // The common way from a name to an id. It runs the failure switch first and throws file not
  // found for a missing name, so callers can use the result at once.
  uint64_t Child(const std::u16string& leaf) {
    d_->Check();
    auto it = Node().children.find(leaf);
    if (it == Node().children.end()) Fail(Common::kErrFileNotFound);
    return it->second;
  }

 private:
  ObjectNode& Node() { return d_->nodes[Id()]; }
  FileObject* FileOf(uint64_t id) {
    d_->Check();
    if (d_->nodes[id].directory) Fail(Common::kErrFileOpen);
    // A node that is already open gives back its existing file object, so failure switches set on
    // it hold for later opens too.
    auto it = d_->openFiles.find(id);
    return it != d_->openFiles.end() ? it->second : new ObjectFile<Base>(d_, id);
  }
  ObjectDriver<Base>* d_;
};

template <class Base>
FileSystemDriver::DirectoryObject* ObjectDriver<Base>::OpenDirectoryObject(uint64_t id) {
  Check();
  ++counters.directoryOpens;
  return new ObjectDirectory<Base>(this, id);
}

using PosixDriver = ObjectDriver<FileSystemDriverPosix>;
using WindowsDriver = ObjectDriver<FileSystemDriverWindows>;

// Holds a driver through one count, as a mount does.
template <class D>
struct Held {
  // Directory, iterator and file objects must be gone before the last count is released, since the
  // iterator's and file's destructors still write to the driver.
  explicit Held(D* d) : driver(d) { driver->AddRef(); }
  ~Held() { driver->Release(); }
  D* operator->() const { return driver; }
  D* driver;
};

}  // namespace TestFakes
