#pragma once
// A mounted FAT tree through the probe and the Windows-style adaptor, its
// walk into plain records, and local trees for mcopy to put on images.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/text.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fsdrivers/framework/mount_handler.h"
#include "tests/fsdrivers/fat/fat_test_support.h"
#include "tests/support/scratch_disk.h"

namespace FatTree {

struct Node {
  bool directory = false;
  uint64_t size = 0;
  std::string data;
  uint32_t attributes = 0;
  std::string shortName;
};
using Tree = std::map<std::string, Node>;  // path below the root, '/'-separated

inline std::string Narrow(const char16_t* text) { return text ? Common::ToUtf8(std::u16string(text)) : ""; }
inline std::u16string Wide(const std::string& text) { return Common::ToUtf16(text); }

// An mtools command with a UTF-8 locale, so long names keep their characters.
inline TestSupport::RunResult Mtool(const std::string& tool, const std::string& image,
                                    const std::vector<std::string>& args) {
  std::vector<std::string> argv{"env", "LC_ALL=C.UTF-8", "MTOOLS_SKIP_CHECK=1", tool, "-i", image};
  argv.insert(argv.end(), args.begin(), args.end());
  return TestSupport::RunProgram(argv);
}

// The volume mounted through the probe's FAT row.
class Mounted {
 public:
  Mounted(const std::string& image, uint32_t sectorSize, bool writable)
      : disk_(image, TestSupport::ScratchDisk(sectorSize, writable)) {
    InstallFATDriver();
    FileSystemMountHandler* h = OpenFileSystemHandler(&disk_, 0, FatTest::FileBytes(image) / sectorSize,
                                                      FatTest::NextCacheKey(), nullptr, nullptr, 0);
    if (!h) return;
    h->AddRef();
    driver_ = dynamic_cast<FATDriver*>(h);
    root_.reset(h->OpenRoot());
    ReleaseFileSystemHandler(h);
  }
  ~Mounted() { Close(); }
  void Close() { root_.reset(); }
  rio_dir* Root() const { return root_.get(); }
  TestSupport::FileSimpleDisk& Disk() { return disk_; }
  FATDriver* Driver() const { return driver_; }

 private:
  TestSupport::FileSimpleDisk disk_;
  FATDriver* driver_ = nullptr;
  std::unique_ptr<rio_dir> root_;
};

inline bool IsEnd(const file_object& o) { return o.LastError().Code() == Common::kErrFileEnd; }

inline std::string ReadAll(ri_file& f, uint32_t chunk = 70000) {
  std::string out;
  std::vector<char> buffer(chunk);
  for (;;) {
    uint32_t got = 0;
    f.Read(buffer.data(), chunk, got);
    out.append(buffer.data(), got);
    if (f.HasError() || got == 0) break;
  }
  return out;
}

// Every entry below `dir`; a failure names the path in `why`.
inline bool Walk(rio_dir& dir, const std::string& prefix, Tree& tree, std::string& why, bool contents = true) {
  std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
  if (!it) {
    if (IsEnd(dir)) return true;
    why = prefix + ": " + std::to_string(dir.LastError().Code());
    return false;
  }
  std::vector<std::string> subdirectories;
  while (!it->HasError()) {
    const std::string name = Narrow(it->GetName());
    Node n;
    n.directory = (it->GetFileType() & 0x80) != 0;
    n.size = it->GetSize();
    n.attributes = it->GetAttributes();
    n.shortName = Narrow(it->GetShortName());
    const std::string path = prefix + name;
    if (contents && !n.directory) {
      std::unique_ptr<ri_file> f(dir.OpenFileAt(it.get(), false));
      if (!f) {
        why = path + ": open " + std::to_string(dir.LastError().Code());
        return false;
      }
      n.data = ReadAll(*f);
      if (f->HasError() && !IsEnd(*f)) {
        why = path + ": read " + std::to_string(f->LastError().Code());
        return false;
      }
    }
    if (n.directory) subdirectories.push_back(name);
    tree[path] = n;
    it->Next();
  }
  if (!IsEnd(*it)) {
    why = prefix + ": next " + std::to_string(it->LastError().Code());
    return false;
  }
  for (const std::string& name : subdirectories) {
    std::unique_ptr<rio_dir> child(dir.OpenDirectory(Wide(name).c_str()));
    if (!child) {
      why = prefix + name + ": opendir";
      return false;
    }
    if (!Walk(*child, prefix + name + "/", tree, why, contents)) return false;
  }
  return true;
}

// A volume mkfs.fat makes: its options, size and sector size.
struct Volume {
  const char* what;
  std::vector<std::string> options;
  uint64_t kib;
  uint32_t sector;
  bool deep = false;  // the read test puts 40 levels of directories on it
};

// Seeded bytes as text.
inline std::string Text(uint64_t size, uint32_t seed) {
  const std::vector<uint8_t> p = FatTest::Pattern(size, seed);
  return std::string(p.begin(), p.end());
}

// The short name mshortname gives for an entry ('/'-separated path).
inline std::string ShortNameOf(const std::string& image, const std::string& path) {
  std::string out = Mtool("mshortname", image, {"::/" + path}).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  const size_t slash = out.rfind('/');
  return slash == std::string::npos ? out : out.substr(slash + 1);
}

// A local tree, as records.
inline Tree LocalTree(const std::filesystem::path& root) {
  Tree tree;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    const std::string path = std::filesystem::relative(it->path(), root).generic_string();
    Node n;
    n.directory = it->is_directory();
    if (!n.directory) {
      const std::vector<uint8_t> bytes = FatTest::ReadBytes(it->path().string(), 0, it->file_size());
      n.data.assign(bytes.begin(), bytes.end());
      n.size = n.data.size();
    }
    tree[path] = n;
  }
  return tree;
}

inline void PutFile(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  FatTest::WriteFile(path.string(), std::vector<uint8_t>(data.begin(), data.end()));
}

// Compares names, kinds, sizes and contents.
inline void ExpectSameTree(const Tree& expected, const Tree& got) {
  for (const auto& kv : expected) {
    auto g = got.find(kv.first);
    if (g == got.end()) {
      ADD_FAILURE() << "missing " << kv.first;
      continue;
    }
    EXPECT_EQ(g->second.directory, kv.second.directory) << kv.first;
    if (kv.second.directory) continue;
    EXPECT_EQ(g->second.size, kv.second.data.size()) << kv.first;
    EXPECT_TRUE(g->second.data == kv.second.data) << kv.first << " differs";
  }
  for (const auto& kv : got)
    if (!expected.count(kv.first)) ADD_FAILURE() << "extra " << kv.first;
}

// One edit over the root of a FAT driver on `device`, which holds all of
// `image`; the driver goes when the edit returns.
inline std::string WithRootOnDevice(Fdisk::SimpleDisk* device, const std::string& image,
                                    const std::function<std::string(rio_dir& root)>& edit) {
  FATDriver* driver = new FATDriver(device, 0, FatTest::FileBytes(image) / 512, FatTest::NextCacheKey());
  driver->AddRef();
  std::string result;
  {
    std::unique_ptr<rio_dir> root(driver->OpenRoot());
    result = edit(*root);
  }
  driver->Release();
  return result;
}

}  // namespace FatTree
