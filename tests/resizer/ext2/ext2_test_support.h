#pragma once
// Shared by the ext2 tests: sparse images made by mke2fs at test time, the
// fields dumpe2fs prints, raw superblock edits, and reads of a region
// through the resizer's entry points over a file-backed sector device.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "resizer/partition_information.h"
#include "tests/resizer/framework/raw_image_support.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace Ext2TestSupport {

inline std::string TextOf(const Common::Error& e) { return Common::ToUtf8(e.Text()); }

// A sparse file of `bytes` with a file system made by `mke2fs -q -F` and the
// given options.
inline std::string MakeImage(const std::string& dir, const std::string& name, uint64_t bytes,
                             const std::vector<std::string>& options) {
  const std::string path = dir + "/" + name;
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(bytes), path});
  std::vector<std::string> argv = {"mke2fs", "-q", "-F"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(path);
  const TestSupport::RunResult r = TestSupport::RunProgram(argv);
  EXPECT_EQ(r.status, 0) << "mke2fs failed: " << r.err;
  return path;
}

// "Name: value" lines of `dumpe2fs -h`.
inline std::map<std::string, std::string> DumpFields(const std::string& path) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"dumpe2fs", "-h", path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> fields;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t value = colon + 1;
    while (value < line.size() && line[value] == ' ') ++value;
    fields.emplace(line.substr(0, colon), line.substr(value));
  }
  return fields;
}

inline uint64_t Number(const std::map<std::string, std::string>& fields, const std::string& name) {
  const auto at = fields.find(name);
  if (at == fields.end()) {
    ADD_FAILURE() << "dumpe2fs printed no " << name;
    return 0;
  }
  return std::stoull(at->second);
}

inline std::string Field(const std::map<std::string, std::string>& fields, const std::string& name) {
  const auto at = fields.find(name);
  return at == fields.end() ? std::string() : at->second;
}

using RawImageSupport::ReadBytes;
using RawImageSupport::WriteBytes;

// Superblock copies, descriptor blocks, bitmaps and inode tables that
// dumpe2fs lists group by group, plus the blocks before the first group.
inline uint64_t MetadataBlocksListed(const std::string& path, uint64_t firstDataBlock) {
  const std::string out = TestSupport::ToolOutput({"dumpe2fs", path});
  uint64_t count = firstDataBlock;
  const std::regex superblock(R"(superblock at \d+)");
  const std::regex descriptors(R"(Group descriptors? at (\d+)(?:-(\d+))?)");
  const std::regex bitmap(R"((Block|Inode) bitmap at \d+)");
  const std::regex table(R"(Inode table at (\d+)-(\d+))");
  std::istringstream in(out);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, superblock)) ++count;
    if (std::regex_search(line, m, descriptors))
      count += m[2].matched ? std::stoull(m[2]) - std::stoull(m[1]) + 1 : 1;
    if (std::regex_search(line, bitmap)) ++count;
    if (std::regex_search(line, m, table)) count += std::stoull(m[2]) - std::stoull(m[1]) + 1;
  }
  return count;
}

inline void PutSuperblockWord(const std::string& path, uint32_t offset, uint32_t value, uint64_t start = 0) {
  std::vector<uint8_t> bytes(4);
  Common::PutLE32(bytes.data(), value);
  WriteBytes(path, start + 1024 + offset, bytes);
}

inline uint32_t SuperblockWord(const std::string& path, uint32_t offset, uint64_t start = 0) {
  return Common::GetLE32(ReadBytes(path, start + 1024 + offset, 4).data());
}

inline uint64_t FileSize(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  return static_cast<uint64_t>(file.tellg());
}

inline std::string Sha256(const std::string& path) {
  const std::string out = TestSupport::ToolOutput({"sha256sum", path});
  return out.substr(0, 64);
}

struct Read {
  Common::Error error;
  resizer::PartitionInformation record;
  uint64_t writes = 0;
};

enum class Entry { kRead, kCheck };

// Reads the region [start, start + size) of the image (sectors of
// `sectorSize`) with `kind` as the hint and `candidates` as the mask.
inline Read ReadRegion(const std::string& path, uint32_t sectorSize, uint64_t start, uint64_t size, uint32_t kind,
                       Entry entry = Entry::kRead, uint32_t candidates = 0) {
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk disk(path, sectorSize, false);
  Read r;
  r.record.Drive = &disk;
  r.record.Start = start;
  r.record.Size = size;
  r.record.FSType = kind;
  r.record.CandidateTypes = candidates;
  r.error = entry == Entry::kRead ? resizer::ReadInformation(r.record) : resizer::CheckInformation(r.record);
  for (const auto& request : disk.Requests())
    if (request.op != Fdisk::DiskOp::Read) ++r.writes;
  r.record.Drive = nullptr;
  return r;
}

// Relabels the image as `kind` with `label`; counts the writes it made.
inline Common::Error Relabel(const std::string& path, uint32_t kind, const std::u16string& label, uint64_t* writes,
                             uint32_t sectorSize = 512) {
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk disk(path, TestSupport::ScratchDisk(sectorSize));
  resizer::PartitionInformation record;
  record.Drive = &disk;
  record.Size = FileSize(path) / sectorSize;
  record.FSType = kind;
  resizer::OperationParameters parameters;
  parameters.LabelGiven = 1;
  std::copy(label.begin(), label.end(), parameters.VolumeLabel);
  uint8_t damaged = 0;
  const Common::Error error = resizer::SetLabel(record, parameters, &damaged);
  *writes = 0;
  for (const auto& request : disk.Requests())
    if (request.op != Fdisk::DiskOp::Read) ++*writes;
  return error;
}

inline Read ReadImage(const std::string& path, uint32_t kind, Entry entry = Entry::kRead, uint32_t sectorSize = 512) {
  return ReadRegion(path, sectorSize, 0, FileSize(path) / sectorSize, kind, entry);
}

}  // namespace Ext2TestSupport
