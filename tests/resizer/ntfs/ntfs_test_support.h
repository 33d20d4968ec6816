#pragma once
// Shared by the NTFS tests: sparse images made by mkntfs at test time and
// filled through wimapply or ntfscp, the fields the ntfs-3g tools and
// sleuthkit print, raw edits of records with their update sequence, and a
// processor placed on an image through a file-backed sector device.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "tests/resizer/framework/raw_image_support.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace NtfsTestSupport {

using RawImageSupport::ReadBytes;
using RawImageSupport::TextOf;
using RawImageSupport::WriteBytes;

inline uint64_t FileSize(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  return static_cast<uint64_t>(file.tellg());
}

inline std::string Sha256(const std::string& path) {
  return TestSupport::ToolOutput({"sha256sum", path}).substr(0, 64);
}

// A sparse file of `bytes` with a volume made by `mkntfs -F -Q`.
inline std::string MakeImage(const std::string& dir, const std::string& name, uint64_t bytes, uint32_t sectorSize,
                             uint32_t clusterSize, const std::string& label = "") {
  const std::string path = dir + "/" + name;
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(bytes), path});
  std::vector<std::string> argv = {"mkntfs", "-F", "-Q", "-s", std::to_string(sectorSize), "-c",
                                   std::to_string(clusterSize)};
  if (!label.empty()) argv.insert(argv.end(), {"-L", label});
  argv.push_back(path);
  const TestSupport::RunResult r = TestSupport::RunProgram(argv);
  EXPECT_EQ(r.status, 0) << "mkntfs failed: " << r.err;
  return path;
}

// A small tree with hard links, many names in one directory (so its index
// has blocks) and a file of several clusters, captured with wimcapture and
// applied onto the image.
inline void FillThroughWim(const std::string& dir, const std::string& image, uint32_t names = 300) {
  const std::string tree = dir + "/tree";
  TestSupport::ToolOutput({"mkdir", "-p", tree + "/d1/d2", tree + "/many"});
  {
    std::ofstream(tree + "/a.txt") << "hello";
    std::ofstream big(tree + "/d1/big.bin", std::ios::binary);
    for (uint32_t i = 0; i < 40000; ++i) big << static_cast<char>(i * 7);
  }
  TestSupport::ToolOutput({"ln", tree + "/a.txt", tree + "/d1/link.txt"});
  TestSupport::ToolOutput({"ln", tree + "/a.txt", tree + "/d1/d2/second-link.txt"});
  for (uint32_t i = 0; i < names; ++i)
    std::ofstream(tree + "/many/a-rather-long-file-name-" + std::to_string(i) + ".txt") << i;
  const std::string wim = dir + "/tree.wim";
  TestSupport::RunResult r = TestSupport::RunProgram({"wimcapture", tree, wim});
  ASSERT_EQ(r.status, 0) << r.err;
  r = TestSupport::RunProgram({"wimapply", wim, image});
  ASSERT_EQ(r.status, 0) << r.err;
}

// Copies a file of `bytes` into the root with ntfscp.
inline void PutFile(const std::string& dir, const std::string& image, const std::string& name, uint64_t bytes) {
  const std::string local = dir + "/" + name + ".local";
  {
    std::ofstream out(local, std::ios::binary);
    std::string chunk(65536, 'x');
    for (uint64_t left = bytes; left > 0;) {
      const uint64_t n = std::min<uint64_t>(left, chunk.size());
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  const TestSupport::RunResult r = TestSupport::RunProgram({"ntfscp", "-f", image, local, name});
  ASSERT_EQ(r.status, 0) << r.err;
  std::remove(local.c_str());
}

// "Name: value" lines of `ntfsinfo -m` (forced, so that a volume marked
// dirty is shown too).
inline std::map<std::string, std::string> Info(const std::string& image) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"ntfsinfo", "-f", "-m", image});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> fields;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of("\t ");
    const size_t colon = line.find(':');
    if (start == std::string::npos || colon == std::string::npos || colon < start) continue;
    size_t value = colon + 1;
    while (value < line.size() && line[value] == ' ') ++value;
    fields.emplace(line.substr(start, colon - start), line.substr(value));
  }
  return fields;
}

inline uint64_t Number(const std::map<std::string, std::string>& fields, const std::string& name) {
  const auto at = fields.find(name);
  if (at == fields.end()) {
    ADD_FAILURE() << "ntfsinfo printed no " << name;
    return 0;
  }
  return std::stoull(at->second, nullptr, 0);
}

// The bytes of an attribute as ntfscat prints them.
inline std::string Cat(const std::string& image, uint32_t inode, const std::string& type = "") {
  std::vector<std::string> argv = {"ntfscat", "-i", std::to_string(inode)};
  if (!type.empty()) argv.insert(argv.end(), {"-a", type});
  argv.push_back(image);
  const TestSupport::RunResult r = TestSupport::RunProgram(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The clusters sleuthkit's istat lists, in VCN order, for the non-resident
// attribute of `typeNumber` (and `name`, "N/A" for none) of `inode`.
inline std::vector<uint32_t> Clusters(const std::string& image, uint32_t inode, uint32_t typeNumber,
                                   const std::string& name = "N/A") {
  const std::string out = TestSupport::ToolOutput({"istat", image, std::to_string(inode)});
  std::istringstream in(out);
  std::string line;
  bool inside = false;
  std::vector<uint32_t> clusters;
  const std::string wanted = "(" + std::to_string(typeNumber) + "-";
  while (std::getline(in, line)) {
    if (line.rfind("Type: ", 0) == 0) {
      inside = line.find(wanted) != std::string::npos && line.find("Name: " + name + " ") != std::string::npos &&
               line.find("Non-Resident") != std::string::npos;
      continue;
    }
    if (!inside) continue;
    std::istringstream numbers(line);
    uint64_t c = 0;
    while (numbers >> c) clusters.push_back(static_cast<uint32_t>(c));
  }
  return clusters;
}

// Directories, distinct files, their extra names and data bytes as ntfsls
// lists the tree (system files are not listed).
struct TreeCounts {
  uint32_t directories = 1;
  uint32_t files = 0;
  uint32_t extraNames = 0;
  uint64_t dataBytes = 0;
};

inline TreeCounts CountTree(const std::string& image) {
  const std::string out = TestSupport::ToolOutput({"ntfsls", "-R", "-l", "-i", "-F", image});
  std::istringstream in(out);
  std::string line;
  std::set<uint64_t> directories;
  std::map<uint64_t, uint64_t> files;
  uint32_t names = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    uint64_t inode = 0;
    uint64_t size = 0;
    if (!(fields >> inode >> size)) continue;
    const std::string name = line.substr(line.rfind(' ') + 1);
    if (name == "./" || name == "../") continue;
    if (!name.empty() && name.back() == '/') {
      directories.insert(inode);
    } else {
      files[inode] = size;
      ++names;
    }
  }
  TreeCounts c;
  c.directories += static_cast<uint32_t>(directories.size());
  c.files = static_cast<uint32_t>(files.size());
  c.extraNames = names - c.files;
  for (const auto& f : files) c.dataBytes += f.second;
  return c;
}

inline uint32_t BitCount(const std::string& bytes, uint64_t bits) {
  uint32_t n = 0;
  for (uint64_t i = 0; i < bits && i / 8 < bytes.size(); ++i) n += (static_cast<uint8_t>(bytes[i / 8]) >> (i % 8)) & 1;
  return n;
}

// A processor placed on the whole image (or `size` sectors of it).
struct Opened {
  Opened(const std::string& path, uint32_t sectorSize, bool writable = false, uint64_t size = 0)
      : disk(path, TestSupport::FileSimpleDisk::Options{sectorSize, writable, false, true}) {
    processor.SetPlacement(&disk, sectorSize, 0, size != 0 ? size : FileSize(path) / sectorSize, nullptr, nullptr,
                           nullptr, nullptr);
  }
  uint64_t Writes() const {
    uint64_t n = 0;
    for (const auto& request : disk.Requests())
      if (request.op != Fdisk::DiskOp::Read) ++n;
    return n;
  }
  TestSupport::FileSimpleDisk disk;
  resizer::NTFSProcessor processor;
};

// Raw edits of an image: record r of the MFT (whose first cluster and
// sizes come from the boot sector), with its update sequence undone and
// redone around the change.
struct Layout {
  explicit Layout(const std::string& path) {
    const std::vector<uint8_t> boot = ReadBytes(path, 0, 512);
    sectorSize = Common::GetLE16(&boot[0x0B]);
    clusterBytes = sectorSize * boot[0x0D];
    mftOffset = Common::GetLE64(&boot[0x30]) * clusterBytes;
    mirrorOffset = Common::GetLE64(&boot[0x38]) * clusterBytes;
    const int8_t v = static_cast<int8_t>(boot[0x40]);
    recordBytes = v > 0 ? v * clusterBytes : 1u << (-v);
  }
  uint64_t RecordOffset(uint32_t r) const { return mftOffset + static_cast<uint64_t>(r) * recordBytes; }
  uint32_t sectorSize;
  uint32_t clusterBytes;
  uint64_t mftOffset;
  uint64_t mirrorOffset;
  uint32_t recordBytes;
};

// The record's image with the update sequence undone, so that offsets
// read and write the true bytes.
inline std::vector<uint8_t> ReadRecord(const std::string& path, const Layout& l, uint32_t r) {
  std::vector<uint8_t> rec = ReadBytes(path, l.RecordOffset(r), l.recordBytes);
  const uint32_t usa = Common::GetLE16(&rec[4]);
  for (uint32_t i = 1; i <= l.recordBytes / 512; ++i) std::memcpy(&rec[i * 512 - 2], &rec[usa + 2 * i], 2);
  return rec;
}

inline void WriteRecord(const std::string& path, const Layout& l, uint32_t r, std::vector<uint8_t> rec) {
  const uint32_t usa = Common::GetLE16(&rec[4]);
  for (uint32_t i = 1; i <= l.recordBytes / 512; ++i) {
    std::memcpy(&rec[usa + 2 * i], &rec[i * 512 - 2], 2);
    std::memcpy(&rec[i * 512 - 2], &rec[usa], 2);
  }
  WriteBytes(path, l.RecordOffset(r), rec);
  // The first records have their copy in $MFTMirr: four, or a cluster's
  // worth when that is more.
  if (r < 4 || static_cast<uint64_t>(r + 1) * l.recordBytes <= l.clusterBytes)
    WriteBytes(path, l.mirrorOffset + static_cast<uint64_t>(r) * l.recordBytes, rec);
}

// The offset of the first attribute of `type` in a record image, or 0.
inline uint32_t FindAttribute(const std::vector<uint8_t>& rec, uint32_t type, uint32_t from = 0) {
  uint32_t at = from != 0 ? from : Common::GetLE16(&rec[0x14]);
  while (at + 8 <= rec.size()) {
    const uint32_t t = Common::GetLE32(&rec[at]);
    if (t == 0xFFFFFFFFu) return 0;
    if (t == type) return at;
    const uint32_t length = Common::GetLE32(&rec[at + 4]);
    if (length == 0) return 0;
    at += length;
  }
  return 0;
}

// Writes the first restart page of $LogFile: a header, a restart area whose
// client list and flags are given, and its update sequence.
inline void WriteRestartPage(const std::string& image, uint16_t clients, uint16_t flags, bool badFixup = false) {
  const Layout l(image);
  const std::vector<uint32_t> clusters = Clusters(image, 2, 128);
  ASSERT_FALSE(clusters.empty());
  std::vector<uint8_t> page(4096, 0);
  std::memcpy(page.data(), "RSTR", 4);
  Common::PutLE16(&page[0x04], 0x1E);
  Common::PutLE16(&page[0x06], 9);
  Common::PutLE32(&page[0x10], 4096);
  Common::PutLE32(&page[0x14], 4096);
  Common::PutLE16(&page[0x18], 0x30);
  Common::PutLE16(&page[0x1A], 1);
  Common::PutLE16(&page[0x1C], 1);
  Common::PutLE16(&page[0x30 + 0x08], 1);
  Common::PutLE16(&page[0x30 + 0x0A], 0xFFFF);
  Common::PutLE16(&page[0x30 + 0x0C], clients);
  Common::PutLE16(&page[0x30 + 0x0E], flags);
  const uint16_t usn = 7;
  Common::PutLE16(&page[0x1E], usn);
  for (uint32_t i = 1; i <= 8; ++i) {
    std::memcpy(&page[0x1E + 2 * i], &page[i * 512 - 2], 2);
    Common::PutLE16(&page[i * 512 - 2], badFixup && i == 5 ? 8 : usn);
  }
  WriteBytes(image, static_cast<uint64_t>(clusters.front()) * l.clusterBytes, page);
}

inline std::string LabelOf(const resizer::NTFSProcessor& p) {
  std::u16string units;
  for (const char16_t* l = p.Label(); *l != 0; ++l) units.push_back(*l);
  return Common::ToUtf8(units);
}

// An ntfs-3g mount of `image` on `point` (with `options` for -o, when
// given), undone on every way out. Unmounting waits until the mount's
// process has let go of the image, so that its last writes are in.
class Mount {
 public:
  Mount(const std::string& image, const std::string& point, const std::string& options = "")
      : image_(image), point_(point) {
    std::vector<std::string> argv = {"ntfs-3g"};
    if (!options.empty()) argv.insert(argv.end(), {"-o", options});
    argv.insert(argv.end(), {image, point});
    const TestSupport::RunResult r = TestSupport::RunProgram(argv);
    mounted_ = r.status == 0;
    why_ = r.out + r.err;
  }
  ~Mount() { Unmount(); }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }
  bool Unmount() {
    if (!mounted_) return true;
    TestSupport::RunResult r = TestSupport::RunProgram({"fusermount", "-u", point_});
    if (r.status != 0) r = TestSupport::RunProgram({"umount", point_});
    mounted_ = r.status != 0;
    if (!mounted_) WaitUntilClosed();
    return !mounted_;
  }

 private:
  // Whether any process still has the image open, from /proc.
  bool ImageOpen() const {
    std::error_code ignored;
    const auto target = std::filesystem::canonical(image_, ignored);
    for (const auto& process : std::filesystem::directory_iterator("/proc", ignored)) {
      std::error_code error;
      for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", error)) {
        std::error_code link;
        if (std::filesystem::read_symlink(fd.path(), link) == target) return true;
      }
    }
    return false;
  }
  void WaitUntilClosed() const {
    // Bounded: a mount that never lets go fails the reads that follow.
    for (int i = 0; i < 6000 && ImageOpen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::string image_;
  std::string point_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace NtfsTestSupport
