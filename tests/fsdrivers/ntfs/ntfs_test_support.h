#pragma once
// Shared pieces of the NTFS read-layer tests: an in-memory random-access
// file, SHA-1/SHA-256 of byte strings, and tool checks.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "common/mutex.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "tests/fsdrivers/ntfs/ntfs_format_check.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace NtfsTest {

class MemoryRiFile : public ri_file {
 public:
  explicit MemoryRiFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (position_ >= bytes_.size()) return;
    count = static_cast<uint32_t>(std::min<uint64_t>(size, bytes_.size() - position_));
    std::memcpy(buffer, bytes_.data() + position_, count);
    position_ += count;
    reads_ += 1;
  }
  void Seek(uint64_t position) override { position_ = position; }
  uint64_t Tell(int64_t offset) override { return position_ += static_cast<uint64_t>(offset); }
  uint64_t SeekEnd(uint64_t offset) override { return position_ = bytes_.size() + offset; }
  uint64_t Reads() const { return reads_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t position_ = 0;
  uint64_t reads_ = 0;
};

inline std::string Digest(const EVP_MD* md, const void* data, size_t size) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data, size, out, &n, md, nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < n; ++i) {
    s.push_back(hex[out[i] >> 4]);
    s.push_back(hex[out[i] & 15]);
  }
  return s;
}
inline std::string Sha1(const std::vector<uint8_t>& b) { return Digest(EVP_sha1(), b.data(), b.size()); }
inline std::string Sha256(const std::string& b) { return Digest(EVP_sha256(), b.data(), b.size()); }
inline std::string Sha256(const std::vector<uint8_t>& b) { return Digest(EVP_sha256(), b.data(), b.size()); }

inline std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  std::fseek(f, 0, SEEK_END);
  bytes.resize(static_cast<size_t>(std::ftell(f)));
  std::fseek(f, 0, SEEK_SET);
  if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
  std::fclose(f);
  return bytes;
}

inline void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The record number of an entry of the root, as ntfsls lists it.
inline uint64_t InodeOf(const std::string& image, const std::string& name) {
  std::istringstream in(TestSupport::ToolOutput({"ntfsls", "-f", "-i", "-p", "/", image}));
  uint64_t n;
  std::string leaf;
  while (in >> n >> leaf)
    if (leaf == name) return n;
  ADD_FAILURE() << name << " not listed";
  return 0;
}

inline std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// "" when ntfsfix -n processed the volume and corrected nothing; its
// whole output otherwise.
inline std::string NtfsfixVerdict(const std::string& image) {
  const auto r = TestSupport::RunProgram({"ntfsfix", "-n", image});
  const std::string all = r.out + r.err;
  if (r.status != 0 || all.find("processed successfully") == std::string::npos ||
      all.find("corrected") != std::string::npos)
    return all;
  return "";
}

// The record number ntfsls gives `leaf` in `dir`; 0 when it is not listed.
inline uint64_t RecordIn(const std::string& image, const std::string& dir, const std::string& leaf) {
  std::istringstream in(TestSupport::ToolOutput({"ntfsls", "-i", "-p", dir, image}));
  uint64_t n;
  std::string name;
  while (in >> n >> name)
    if (name == leaf) return n;
  return 0;
}

// A 16 MiB volume of 4096-byte clusters (unless `cluster` says otherwise):
// small.txt resident, big.bin of 300000 bytes (Noise 1), dir/inner.bin
// (Noise 2), and dir/sub when asked.
inline std::string MakeSmallTree(const std::string& folder, const std::string& name, bool subdirectory,
                                 uint32_t cluster = 4096) {
  const std::string tree = folder + "/" + name + "-tree";
  std::filesystem::create_directories(tree + (subdirectory ? "/dir/sub" : "/dir"));
  WriteWholeFile(tree + "/small.txt", {'o', 'l', 'd'});
  WriteWholeFile(tree + "/big.bin", Noise(300000, 1));
  WriteWholeFile(tree + "/dir/inner.bin", Noise(20000, 2));
  const std::string wim = folder + "/" + name + ".wim";
  EXPECT_EQ(TestSupport::RunProgram({"wimcapture", tree, wim}).status, 0);
  const std::string image = folder + "/" + name + ".img";
  EXPECT_EQ(TestSupport::RunProgram({"truncate", "-s", "16M", image}).status, 0);
  EXPECT_EQ(TestSupport::RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-c", std::to_string(cluster), image}).status,
            0);
  EXPECT_EQ(TestSupport::RunProgram({"wimapply", wim, "1", image}).status, 0);
  return image;
}

// One reference to a driver, given back however the scope ends (a cut
// run may throw out of its edit).
template <class Driver>
struct HeldDriver {
  explicit HeldDriver(Driver* d) : driver(d) { driver->AddRef(); }
  ~HeldDriver() { driver->Release(); }
  HeldDriver(const HeldDriver&) = delete;
  HeldDriver& operator=(const HeldDriver&) = delete;
  Driver* driver;
};

// Writes touching [first, first + count) fail; reads go through.
class FailingWrites : public TestSupport::FileSimpleDisk {
 public:
  FailingWrites(const std::string& image, uint64_t first, uint64_t count)
      : FileSimpleDisk(image, Options{512, true, false, false}), first_(first), count_(count) {}
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (op == Fdisk::DiskOp::Write && first < first_ + count_ && first + count > first_)
      return Common::Error(COMMON_LINE_TAG, kInjectedFailure, "injected write failure");
    return FileSimpleDisk::IoOp(op, first, buffer, count);
  }
  uint64_t first_, count_;
};

// A writable mount of a whole image of `sector`-byte sectors through the driver.
struct Mounted {
  Mounted(const std::string& image, uint32_t cacheKey, uint32_t sector = 512) {
    TestSupport::FileSimpleDisk::Options o;
    o.sectorSize = sector;
    o.writable = true;
    o.logRequests = false;
    // A scratch image that the tools and later mounts read through the page
    // cache: the driver's flushes need not wait for the disk (filling a
    // directory with thousands of files synced it tens of thousands of times).
    o.syncOnFlush = false;
    disk = std::make_unique<TestSupport::FileSimpleDisk>(image, o);
    driver =
        new ntfs::NTFSDriver(disk.get(), 0, std::filesystem::file_size(image) / sector, cacheKey, nullptr, nullptr, 0);
    driver->AddRef();
  }
  ~Mounted() { driver->Release(); }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  FileSystemDriver::FileObject* Open(const std::u16string& dir, const std::u16string& leaf) {
    auto* d = driver->GetDirectoryObject(dir);
    DirectoryUse use(d);
    return d->OpenFile(leaf);
  }
  std::unique_ptr<TestSupport::FileSimpleDisk> disk;
  ntfs::NTFSDriver* driver;
};

// Mounted under one fixed cache key, for files that all use the same.
template <uint32_t CacheKey>
struct MountedAt : Mounted {
  explicit MountedAt(const std::string& image) : Mounted(image, CacheKey) {}
};

// A change through a driver over `device`, the root held while it runs,
// everything flushed after it.
using RootChange = std::function<void(ntfs::NTFSDriver* driver, FileSystemDriver::DirectoryObject* root)>;
inline void ChangeOn(Fdisk::SimpleDisk* device, uint64_t sectors, uint32_t cacheKey, const RootChange& change) {
  auto* driver = new ntfs::NTFSDriver(device, 0, sectors, cacheKey, nullptr, nullptr, 0);
  HeldDriver<ntfs::NTFSDriver> held(driver);
  Common::MutexGuard lock(driver->ObjectMutex());
  auto* root = driver->GetDirectoryObject(u"/");
  DirectoryUse use(root);
  change(driver, root);
  driver->FlushAll();
}

// The same as one run of a power-cut edit: "" or the error it ended in.
inline std::string CutRun(Fdisk::SimpleDisk* device, uint64_t sectors, uint32_t cacheKey, const RootChange& change) {
  try {
    ChangeOn(device, sectors, cacheKey, change);
    return "";
  } catch (const Common::Error& e) {
    return "error " + std::to_string(e.Code());
  }
}

// A write-cache power-cut edit of `change` over an image of 512-byte
// sectors, 16 MiB unless `sectors` says otherwise; ntfsfix checks the
// uncut run's image.
inline TestSupport::PowerCutEdit CutEdit(const std::string& name, const std::string& image, RootChange change,
                                         uint64_t sectors = (16u << 20) / 512) {
  TestSupport::PowerCutEdit edit;
  edit.name = name;
  edit.image = image;
  edit.writeCache = true;
  edit.verify = [](const std::string& img) { return NtfsfixVerdict(img); };
  edit.run = [change, sectors](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
    return CutRun(device.get(), sectors, 0x82D, change);
  };
  return edit;
}

// The segments between two flushes (as cut windows) whose writes touch the
// first four records of the table or their copies in the mirror: readers
// refuse a volume whose two copies differ, and two places never land as
// one. Found from an uncut run of `change` on a copy of `image`.
inline std::vector<std::pair<uint64_t, uint64_t>> MirrorSteps(const std::string& image, const std::string& copy,
                                                              const RootChange& change, size_t* flushes,
                                                              uint64_t sectors = (16u << 20) / 512) {
  std::filesystem::copy_file(image, copy, std::filesystem::copy_options::overwrite_existing);
  std::vector<uint8_t> boot(512);
  std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(boot.data()), 512);
  const uint64_t cluster = uint64_t{Common::GetLE16(boot.data() + 0x0B)} * boot[0x0D];
  const uint64_t places[] = {Common::GetLE64(boot.data() + 0x30) * cluster / 512,
                             Common::GetLE64(boot.data() + 0x38) * cluster / 512};
  const Fdisk::WiseObject<Fdisk::SimpleDisk> file(new TestSupport::FileSimpleDisk(copy, TestSupport::ScratchDisk(512)));
  auto* cut = new TestSupport::PowerCutDisk(file);
  const Fdisk::WiseObject<Fdisk::SimpleDisk> device(cut);
  EXPECT_EQ(CutRun(device.get(), sectors, 0x831, change), "");
  const auto writes = cut->Writes();
  std::vector<size_t> bounds{0};
  for (size_t b : cut->Barriers())
    if (b > bounds.back()) bounds.push_back(b);
  if (bounds.back() != writes.size()) bounds.push_back(writes.size());
  *flushes = cut->Barriers().size();
  std::vector<std::pair<uint64_t, uint64_t>> steps;
  for (size_t s = 0; s + 1 < bounds.size(); ++s)
    for (size_t i = bounds[s]; i < bounds[s + 1]; ++i) {
      bool touches = false;
      for (uint64_t at : places) touches = touches || (writes[i].first < at + 8 && writes[i].first + writes[i].count > at);
      if (!touches) continue;
      steps.emplace_back(bounds[s], bounds[s + 1] - 1);
      break;
    }
  return steps;
}

// Every path of the volume, as ntfsls -R lists it.
inline std::set<std::string> TreePaths(const std::string& image) {
  std::set<std::string> paths;
  std::istringstream in(TestSupport::ToolOutput({"ntfsls", "-R", "-p", "/", image}));
  std::string dir;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (line.back() == ':') {
      dir = line.substr(0, line.size() - 1);
      continue;
    }
    if (line == "." || line == "..") continue;
    paths.insert((dir == "/" || dir.empty() ? "/" : dir + "/") + line);
  }
  return paths;
}

// Set bits of the cluster bitmap as ntfscat gives it.
inline uint32_t ClusterBits(const std::string& image) {
  uint32_t n = 0;
  for (unsigned char c : TestSupport::ToolOutput({"ntfscat", "-i", "6", image}))
    n += static_cast<uint32_t>(__builtin_popcount(c));
  return n;
}

// A file ntfs-3g writes, with the extended attributes it sets on it.
struct Ntfs3gFile {
  std::string name;
  std::vector<uint8_t> bytes;
  std::vector<std::pair<std::string, std::string>> attributes;  // name, setfattr value
};

struct Ntfs3gWrite {
  bool mounted = false;
  std::string error;  // why it could not mount, or what then failed; "" when all went
};

// Mounts `image` with ntfs-3g at `at`, writes `files` and their attributes
// through it, unmounts.
inline Ntfs3gWrite WriteWithNtfs3g(const std::string& image, const std::string& at,
                                   const std::vector<Ntfs3gFile>& files) {
  Ntfs3gWrite w;
  std::filesystem::create_directories(at);
  const auto mounted = TestSupport::RunProgram({"ntfs-3g", image, at});
  if (mounted.status != 0) {
    w.error = mounted.err;
    return w;
  }
  w.mounted = true;
  for (const Ntfs3gFile& f : files) WriteWholeFile(at + "/" + f.name, f.bytes);
  std::string failed;
  for (const Ntfs3gFile& f : files)
    for (const auto& [name, value] : f.attributes) {
      const auto set = TestSupport::RunProgram({"setfattr", "-n", name, "-v", value, at + "/" + f.name});
      if (set.status != 0 && failed.empty()) failed = "setfattr " + name + " on " + f.name + ": " + set.err;
    }
  auto un = TestSupport::RunProgram({"umount", at});
  if (un.status != 0) un = TestSupport::RunProgram({"fusermount", "-u", at});
  w.error = un.status != 0 ? "unmount: " + un.err : failed;
  return w;
}

// A power-cut reader: no entry names a free record and no record a
// cluster the bitmap holds free (a cut may leak: clusters in use that
// nothing names pass).
inline TestSupport::PartitionSet CutReferences(const std::string& image) {
  TestSupport::PartitionSet set;
  for (const std::string& p : NtfsCheck::DanglingReferences(image)) set.insert(p);
  for (const std::string& p :
       NtfsCheck::ClusterOwnership(image, TestSupport::ToolOutput({"ntfscat", "-f", "-i", "6", image})))
    if (p.find("owned by none") == std::string::npos) set.insert(p);
  return set;
}

// Whether ntfsls mounts a cut state, asked once a state: a power cut's
// readers of one state run in order, and the first of them calls Next().
class MountsOnce {
 public:
  void Next() { mounted_ = -1; }
  bool operator()(const std::string& image) {
    if (mounted_ < 0) mounted_ = TestSupport::RunProgram({"ntfsls", "-p", "/", image}).status == 0 ? 1 : 0;
    return mounted_ == 1;
  }

 private:
  int mounted_ = -1;
};

// No cut of a power-cut run left a state the readers reject, and the run
// wrote more than `moreThan` times, so the cuts did land inside it.
inline void ExpectCleanCuts(const TestSupport::PowerCutReport& report, uint64_t moreThan) {
  std::string all;
  for (const std::string& p : report.problems) all += p + "\n";
  EXPECT_TRUE(report.problems.empty()) << report.Writes() << "\n" << all;
  EXPECT_GT(report.writes, moreThan);
}

// A mount point's reparse data as the format lays it out: tag, data
// length, then the substitute and print names' offsets and lengths, then
// both names, each with its terminating zero.
inline std::vector<uint8_t> MountPoint(const std::u16string& substitute, const std::u16string& print) {
  std::vector<uint8_t> b(16, 0);
  const auto put16 = [&b](size_t at, size_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  const uint32_t tag = 0xA0000003;
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(tag >> (8 * i));
  put16(10, 2 * substitute.size());
  put16(12, 2 * substitute.size() + 2);
  put16(14, 2 * print.size());
  for (const std::u16string* s : {&substitute, &print}) {
    for (char16_t c : *s) b.insert(b.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
    b.insert(b.end(), {0, 0});
  }
  put16(4, b.size() - 8);
  return b;
}

}  // namespace NtfsTest
