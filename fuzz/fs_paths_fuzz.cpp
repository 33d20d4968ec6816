// libFuzzer target of the tree adaptors' path handling: fuzzed names are
// joined onto POSIX and drive-letter paths, turned into driver paths and
// resolved by a driver that records every component it is asked for, and
// opened as directories through iterators standing on such names. Every
// result stays absolute and below the root, holds no "." or ".." component
// and no empty one, the driver is asked only for plain entry names, nothing
// is written, and each name is handled in time bounded by its length.
//
// The file copy's path functions take each name as a path and as its
// narrow bytes, in both separators: each result is no longer than its input
// plus one separator, and the time is bounded by the length.
//
// Input: UTF-16LE units; NUL units split it into up to eight names.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/windows_dir.h"
#include "filecopy/volume_access.h"
#include "fsdrivers/framework/driver_objects.h"
#include "fsdrivers/framework/driver_references.h"
#include "fsdrivers/framework/posix_adaptor.h"
#include "fsdrivers/framework/windows_adaptor.h"
#include "fuzz/support/region_disk.h"
#include "mount/drivetree/drive_letter_dir.h"

namespace {

#define Check(condition) CheckAt(condition, __LINE__)
void CheckAt(bool condition, int line) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken at line %d\n", line);
    std::abort();
  }
}

// "/" or "/c1/c2..." with plain components.
bool IsCleanDriverPath(const std::u16string& p) {
  if (p.empty() || p[0] != u'/') return false;
  if (p.size() == 1) return true;
  size_t at = 1;
  while (at <= p.size()) {
    size_t end = p.find(u'/', at);
    if (end == std::u16string::npos) end = p.size();
    const std::u16string part = p.substr(at, end - at);
    if (part.empty() || part == u"." || part == u"..") return false;
    at = end + 1;
  }
  return true;
}

// "X:\c1\c2\", "\\server\c1\" or "\\?\c1\" with plain components, or
// empty.
bool IsCleanWindowsPath(const std::u16string& p) {
  if (p.empty()) return true;
  size_t at = 0;
  if (p.size() >= 3 && p[0] >= u'A' && p[0] <= u'Z' && p[1] == u':' && p[2] == u'\\') {
    at = 3;
  } else if (p.size() >= 5 && p.compare(0, 4, u"\\\\?\\") == 0) {
    at = 4;
  } else if (p.size() >= 4 && p[0] == u'\\' && p[1] == u'\\') {
    at = 2;
  } else {
    return false;
  }
  if (p.back() != u'\\') return false;
  while (at < p.size()) {
    const size_t end = p.find(u'\\', at);
    const std::u16string part = p.substr(at, end - at);
    if (part.empty() || part == u"." || part == u".." || part.find(u'/') != std::u16string::npos) return false;
    at = end + 1;
  }
  return true;
}

bool IsDrivePath(const std::u16string& p) { return p.size() >= 3 && p[1] == u':' && IsCleanWindowsPath(p); }

bool IsPlainLeaf(const std::u16string& leaf) {
  return !leaf.empty() && leaf != u"." && leaf != u".." && leaf.find(u'/') == std::u16string::npos;
}

// A drive tree with one drive, C:, that no split may ask for anything.
class DriveOnC {
 public:
  class Drive : public MountManagerBase::DriveHandler {
   public:
    Common::Error OpenDirectory(const char16_t*, rio_dir*& out) override {
      std::abort();
      out = nullptr;
      return Common::NoError;
    }
    uint32_t GetDriveKind() override { return 131; }
  };
  DriveOnC() : root_(std::u16string(), &manager_) { manager_.SetHandler(2, &drive_); }
  ~DriveOnC() { manager_.SetHandler(2, nullptr); }
  MountManagerBase::DriveHandler* SplitDrivePath(std::u16string& path) { return root_.SplitDrivePath(path).get(); }

 private:
  MountManager manager_;
  Drive drive_;
  MountManager::Directory root_;
};

// Answers every lookup with a new child, and remembers each one's path.
template <class Base>
class PathDriver : public Base {
 public:
  explicit PathDriver(Fdisk::SimpleDisk* disk) : Base(disk, 0, 64, 0) { paths[0] = u"/"; }
  const char* GetFileSystemName() override { return "FUZZ"; }
  void GetSpaceInfo(uint64_t*, uint64_t*, uint64_t*) override { Fail(); }
  void GetVolumeLabel(char16_t*, uint32_t) override { Fail(); }
  int32_t CompareNames(const file_identifier*, const file_identifier*) override { return 0; }
  FileSystemDriver::DirectoryObject* OpenDirectoryObject(uint64_t id) override;
  [[noreturn]] static void Fail() { throw Common::FileError(0, Common::kErrNotSupported); }

  uint64_t Child(uint64_t parent, const std::u16string& leaf) {
    Check(IsPlainLeaf(leaf));
    auto key = std::make_pair(parent, leaf);
    auto it = ids.find(key);
    if (it != ids.end()) return it->second;
    const uint64_t id = ids.size() + 1;
    ids.emplace(key, id);
    paths[id] = paths[parent].size() == 1 ? u"/" + leaf : paths[parent] + u"/" + leaf;
    return id;
  }
  std::map<std::pair<uint64_t, std::u16string>, uint64_t> ids;
  std::map<uint64_t, std::u16string> paths;
};

template <class Base>
class PathDirectory : public FileSystemDriver::DirectoryObject {
 public:
  PathDirectory(PathDriver<Base>* d, uint64_t id) : DirectoryObject(d, id), d_(d) {}
  using Leaf = const std::u16string&;
  FileSystemDriver::IteratorObject* CreateIterator() override { return nullptr; }
  FileSystemDriver::IteratorObject* GetEntryIterator(Leaf leaf) override {
    Check(IsPlainLeaf(leaf));
    Fail();
  }
  FileSystemDriver::IteratorObject* GetEntryIteratorById(const file_identifier*) override { Fail(); }
  uint64_t LookupDirectory(Leaf leaf) override { return d_->Child(Id(), leaf); }
  FileSystemDriver::FileObject* OpenFile(Leaf leaf) override { return Refuse(leaf); }
  FileSystemDriver::FileObject* OpenFileAt(FileSystemDriver::IteratorObject*) override { Fail(); }
  FileSystemDriver::FileObject* OpenFileById(const file_identifier*) override { Fail(); }
  FileSystemDriver::FileObject* CreateFile(Leaf leaf) override { return Refuse(leaf); }
  void DeleteFile(Leaf leaf) override { Refuse(leaf); }
  void RemoveDirectory(Leaf leaf) override { Refuse(leaf); }
  void CreateDirectory(Leaf leaf) override { Refuse(leaf); }
  void Rename(Leaf leaf, DirectoryObject*, Leaf other) override {
    Check(IsPlainLeaf(other));
    Refuse(leaf);
  }
  void CreateHardLink(Leaf leaf, DirectoryObject*, Leaf other) override {
    Check(IsPlainLeaf(other));
    Refuse(leaf);
  }
  void CreateSymlink(Leaf leaf, Leaf) override { Refuse(leaf); }
  void SetFileAttributes(Leaf leaf, uint32_t) override { Refuse(leaf); }

 private:
  [[noreturn]] static void Fail() { throw Common::FileError(0, Common::kErrNotSupported); }
  // Nothing is ever written: every change is refused once its leaf is checked.
  FileSystemDriver::FileObject* Refuse(Leaf leaf) {
    Check(IsPlainLeaf(leaf));
    Fail();
  }
  PathDriver<Base>* d_;
};

template <class Base>
FileSystemDriver::DirectoryObject* PathDriver<Base>::OpenDirectoryObject(uint64_t id) {
  return new PathDirectory<Base>(this, id);
}

// An iterator of another tree that stands on a fuzzed name.
class NameIterator : public i_dir::iterator {
 public:
  explicit NameIterator(const std::u16string& name) : name_(name) {}
  void Next() override {}
  file_identifier* GetIdentifier() override { return nullptr; }
  const char16_t* GetName() override { return name_.c_str(); }
  uint64_t GetSize() override { return 0; }
  uint32_t GetKind() override { return EntryKinds::kDirectory; }

 private:
  std::u16string name_;
};

template <class D>
void ResolvesBelowTheRoot(D& driver, const std::u16string& driverPath) {
  Check(IsCleanDriverPath(driverPath));
  Common::MutexGuard lock(driver.ObjectMutex());
  try {
    FileSystemDriver::DirectoryObject* d = driver.GetDirectoryObject(driverPath);
    Check(driver.paths.at(d->Id()) == driverPath);
  } catch (const Common::Error&) {
  }
}

template <class D>
void OpensStayBelow(D& driver, rio_dir& root, const std::u16string& name) {
  NameIterator entry(name);
  std::unique_ptr<rio_dir> opened(root.OpenDirectoryAt(&entry));
  if (opened) Check(root.CompareLocation(opened.get()) == 1);
  root.TakeError();
  // Every operation that takes a name must keep to plain leaves.
  delete root.OpenFile(name.c_str(), false);
  delete root.CreateFile(name.c_str(), false, nullptr);
  delete root.GetEntryIterator(name.c_str());
  root.DeleteFile(name.c_str());
  root.CreateDirectory(name.c_str(), nullptr);
  root.RemoveDirectory(name.c_str());
  root.Rename(name.c_str(), u"x");
  root.TakeError();
  (void)driver;
}

}  // namespace

// The split, join and widening of the file copy never grow a path by more
// than the one separator a join puts in.
void CopyPathsStayBounded(const std::u16string& name) {
  namespace F = Fdisk::Files;
  std::string narrow;
  for (char16_t c : name) narrow += static_cast<char>(c);
  for (const char16_t sep : {u'/', u'\\'}) {
    const size_t n = name.size();
    const std::u16string trimmed = F::TrimTrailingSeparators(name, sep);
    Check(trimmed.size() <= n);
    Check(trimmed.empty() == name.empty());
    const std::u16string last = F::GetLastComponent(sep, name);
    Check(last.size() <= n && last.find(sep) == std::u16string::npos && last != u"." && last != u"..");
    const std::u16string parent = F::GetParentPath(sep, name);
    Check(parent.size() + last.size() <= n);
    Check(F::JoinPath(sep, parent, last).size() <= parent.size() + last.size() + 1);
    Check(F::TranslateSeparators(F::PathTranslation{F::PathStyle{sep, 4}, F::PathStyle{u'/', 10}}, name).size() == n);
    Check(F::StripDriveLetter(name).size() <= n);
    for (const uint32_t kind : {6u, 7u}) {
      const F::PathStyle style{sep, kind};
      Check(F::WidenName(style, narrow).size() <= narrow.size() + 1);
      Check(F::WidenPath(style, narrow).size() <= narrow.size() + 1);
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::vector<std::u16string> names(1);
  for (size_t i = 0; i + 1 < size && names.size() <= 8; i += 2) {
    const char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (c == 0)
      names.emplace_back();
    else
      names.back() += c;
  }
  FuzzSupport::RegionDisk disk(512, 64, 0);
  auto* posix = new PathDriver<FileSystemDriverPosix>(&disk);
  auto* windows = new PathDriver<FileSystemDriverWindows>(&disk);
  posix->AddRef();
  windows->AddRef();
  {
    DriveOnC letters;
    std::unique_ptr<rio_dir> posixRoot(posix->OpenRoot());
    std::unique_ptr<rio_dir> windowsRoot(windows->OpenRoot());
    for (const auto& name : names) {
      CopyPathsStayBounded(name);
      for (const char16_t* base : {u"/", u"/a/b"}) {
        std::u16string joined = base;
        AppendPosixPath(joined, name.c_str());
        Check(IsCleanDriverPath(joined));
        ResolvesBelowTheRoot(*posix, joined);
      }
      for (const char16_t* base : {u"C:\\", u"C:\\a\\", u""}) {
        std::u16string combined;
        if (!CombineWindowsPath(base, combined, name.c_str(), false)) continue;
        Check(IsCleanWindowsPath(combined));
        // The drive tree's split of a full path into its parent and leaf,
        // and of a drive path into the drive's own path.
        std::u16string parent, leaf;
        if (MountManager::Directory::SplitParent(combined, parent, leaf)) {
          Check(IsCleanWindowsPath(parent) && !parent.empty() && IsPlainLeaf(leaf));
          Check(IsDrivePath(parent) == IsDrivePath(combined));
          Check(leaf.find(u'\\') == std::u16string::npos && parent + leaf + u'\\' == combined);
        }
        std::u16string drive = combined;
        const bool onC = letters.SplitDrivePath(drive) != nullptr;
        Check(onC == (IsDrivePath(combined) && combined[0] == u'C'));
        Check(IsDrivePath(combined) ? IsCleanDriverPath(drive) : drive == combined);
        const std::u16string driverPath = WindowsToDriverPath(combined);
        if (combined.size() >= 3 && combined[1] == u':') ResolvesBelowTheRoot(*windows, driverPath);
      }
      OpensStayBelow(*posix, *posixRoot, name);
      OpensStayBelow(*windows, *windowsRoot, name);
    }
  }
  posix->Release();
  windows->Release();
  return 0;
}
