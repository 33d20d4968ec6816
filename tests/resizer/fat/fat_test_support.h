#pragma once
// Shared by the FAT tests: sparse images made by mkfs.fat and filled with
// mtools at test time, the fields minfo and fsck.fat print, raw edits of
// boot sectors, FATs and directory entries, and a processor opened over a
// file-backed sector device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/framework/processor_factory.h"
#include "tests/resizer/framework/raw_image_support.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace FatTestSupport {

using RawImageSupport::ReadBytes;
using RawImageSupport::WriteBytes;

constexpr uint64_t kMiB = 1024 * 1024;

inline std::string TextOf(const Common::Error& e) { return Common::ToUtf8(e.Text()); }

// A tool's line without its trailing spaces and line end.
inline std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return text;
}

// A sparse file of `bytes` with a file system made by `mkfs.fat` and the
// given options.
inline std::string MakeImage(const std::string& dir, const std::string& name, uint64_t bytes,
                             const std::vector<std::string>& options) {
  const std::string path = dir + "/" + name;
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(bytes), path});
  std::vector<std::string> argv = {"mkfs.fat"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(path);
  const TestSupport::RunResult r = TestSupport::RunProgram(argv);
  EXPECT_EQ(r.status, 0) << "mkfs.fat failed: " << r.err;
  return path;
}

// A host file of `bytes` bytes (a repeating pattern) copied to `target`
// (for example "::/DIR/NAME.TXT") with mcopy.
inline void AddFile(const std::string& image, const std::string& dir, const std::string& target, uint64_t bytes,
                    uint32_t seed = 1) {
  const std::string host = dir + "/host-file";
  RawImageSupport::Truncate(host, 0);
  if (bytes != 0) WriteBytes(host, 0, RawImageSupport::Pattern(bytes, seed));
  TestSupport::ToolOutput({"mcopy", "-o", "-i", image, host, target});
}

inline void AddDirectory(const std::string& image, const std::string& target) {
  TestSupport::ToolOutput({"mmd", "-i", image, target});
}

// "name: value" lines of `minfo`.
inline std::map<std::string, std::string> Minfo(const std::string& image) {
  const std::string out = TestSupport::ToolOutput({"minfo", "-i", image, "::"});
  std::map<std::string, std::string> fields;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t split = line.find(": ");
    size_t skip = 2;
    if (split == std::string::npos) {
      split = line.find('=');
      skip = 1;
    }
    if (split == std::string::npos) continue;
    fields.emplace(line.substr(0, split), line.substr(split + skip));
  }
  return fields;
}

inline uint64_t Number(const std::map<std::string, std::string>& fields, const std::string& name, int base = 10) {
  const auto at = fields.find(name);
  if (at == fields.end()) {
    ADD_FAILURE() << "minfo printed no " << name;
    return 0;
  }
  return std::stoull(at->second, nullptr, base);
}

inline std::string Field(const std::map<std::string, std::string>& fields, const std::string& name) {
  const auto at = fields.find(name);
  return at == fields.end() ? std::string() : at->second;
}

// What `fsck.fat -n -v` says about a volume.
struct FsckSummary {
  int status = -1;
  std::string output;
  // The output with the image's path taken out, to be read for words.
  std::string said;
  uint32_t entryBits = 0;
  uint64_t files = 0;
  uint64_t usedClusters = 0;
  uint64_t totalClusters = 0;
  bool summaryFound = false;
};

inline FsckSummary Fsck(const std::string& image) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"fsck.fat", "-n", "-v", image});
  FsckSummary s;
  s.status = r.status;
  s.output = r.out + r.err;
  s.said = TestSupport::WithoutPath(s.output, image);
  std::smatch m;
  if (std::regex_search(s.output, m, std::regex(R"(FATs, (\d+) bit entries)"))) s.entryBits = std::stoul(m[1]);
  if (std::regex_search(s.output, m, std::regex(R"(: (\d+) files, (\d+)/(\d+) clusters)"))) {
    s.files = std::stoull(m[1]);
    s.usedClusters = std::stoull(m[2]);
    s.totalClusters = std::stoull(m[3]);
    s.summaryFound = true;
  }
  return s;
}

inline std::string Sha256(const std::string& path) {
  const std::string out = TestSupport::ToolOutput({"sha256sum", path});
  return out.substr(0, 64);
}

inline uint64_t FileSize(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  return static_cast<uint64_t>(file.tellg());
}

// A processor over a whole image (or its first `sectors` sectors).
struct Opened {
  std::unique_ptr<TestSupport::FileSimpleDisk> disk;
  std::unique_ptr<resizer::FATProcessor> processor;

  resizer::FATProcessor* operator->() const { return processor.get(); }
};

inline Opened Open(const std::string& image, uint32_t kind, uint32_t sectorSize = 512, bool writable = false,
                   uint64_t sectors = 0) {
  resizer::RegisterProcessors();
  Opened o;
  o.disk.reset(new TestSupport::FileSimpleDisk(image, TestSupport::ScratchDisk(sectorSize, writable)));
  resizer::FSProcessor* made = resizer::CreateProcessor(kind);
  o.processor.reset(dynamic_cast<resizer::FATProcessor*>(made));
  if (o.processor == nullptr) {
    delete made;
    ADD_FAILURE() << "kind " << kind << " is no FAT processor";
    return o;
  }
  if (sectors == 0) sectors = FileSize(image) / sectorSize;
  o.processor->SetPlacement(o.disk.get(), sectorSize, 0, sectors, nullptr, nullptr, nullptr, nullptr);
  return o;
}

// The code of the error `run` throws, 0 when it throws none.
template <class Run>
uint32_t CodeOf(Run run) {
  try {
    run();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

// Writes of the device since it was opened.
inline uint64_t Writes(const TestSupport::FileSimpleDisk& disk) {
  uint64_t n = 0;
  for (const auto& request : disk.Requests())
    if (request.op != Fdisk::DiskOp::Read) ++n;
  return n;
}

// The byte offset of the directory entry named `name` (11 bytes as stored),
// searched at entry boundaries from `from`; 0 when none.
inline uint64_t FindEntry(const std::string& image, const char* name, uint64_t from = 512) {
  const uint64_t size = FileSize(image);
  const uint64_t chunk = 4 * kMiB;
  for (uint64_t at = from & ~uint64_t{31}; at < size; at += chunk) {
    const std::vector<uint8_t> bytes = ReadBytes(image, at, std::min(chunk, size - at));
    for (size_t i = 0; i + 32 <= bytes.size(); i += 32)
      if (std::memcmp(bytes.data() + i, name, 11) == 0) return at + i;
  }
  return 0;
}

inline void PutLE16At(const std::string& image, uint64_t offset, uint16_t value) {
  std::vector<uint8_t> bytes(2);
  Common::PutLE16(bytes.data(), value);
  WriteBytes(image, offset, bytes);
}

inline void PutLE32At(const std::string& image, uint64_t offset, uint32_t value) {
  std::vector<uint8_t> bytes(4);
  Common::PutLE32(bytes.data(), value);
  WriteBytes(image, offset, bytes);
}

inline uint32_t GetLE32At(const std::string& image, uint64_t offset) {
  return Common::GetLE32(ReadBytes(image, offset, 4).data());
}

inline uint16_t GetLE16At(const std::string& image, uint64_t offset) {
  return Common::GetLE16(ReadBytes(image, offset, 2).data());
}

// The geometry of a volume as its boot sector gives it, read from the
// format itself.
struct Layout {
  uint32_t sectorSize = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t reserved = 0;
  uint32_t fats = 0;
  uint32_t rootEntries = 0;
  uint32_t sectorsPerFat = 0;
  uint32_t firstDataSector = 0;
  uint64_t ClusterOffset(uint32_t cluster) const {
    return (firstDataSector + static_cast<uint64_t>(cluster - 2) * sectorsPerCluster) * sectorSize;
  }
  uint64_t FatOffset(uint32_t copy) const {
    return (reserved + static_cast<uint64_t>(copy) * sectorsPerFat) * sectorSize;
  }
};

inline Layout LayoutOf(const std::string& image) {
  const std::vector<uint8_t> b = ReadBytes(image, 0, 512);
  Layout l;
  l.sectorSize = Common::GetLE16(b.data() + 11);
  l.sectorsPerCluster = b[13];
  l.reserved = Common::GetLE16(b.data() + 14);
  l.fats = b[16];
  l.rootEntries = Common::GetLE16(b.data() + 17);
  l.sectorsPerFat = Common::GetLE16(b.data() + 22);
  if (l.sectorsPerFat == 0) l.sectorsPerFat = Common::GetLE32(b.data() + 36);
  l.firstDataSector = l.reserved + l.fats * l.sectorsPerFat + l.rootEntries * 32 / l.sectorSize;
  return l;
}

// The start cluster of the entry at `offset` (both halves).
inline uint32_t StartClusterAt(const std::string& image, uint64_t offset) {
  return static_cast<uint32_t>(GetLE16At(image, offset + 20)) << 16 | GetLE16At(image, offset + 26);
}

}  // namespace FatTestSupport
