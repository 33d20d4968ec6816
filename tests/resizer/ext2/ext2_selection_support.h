#pragma once
// Volumes filled from a tree with a folder to keep and one to leave out,
// the inode numbers debugfs gives their files, and the pass that leaves only
// a selection of inodes on a volume.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "resizer/ext2/ext2_processor.h"
#include "resizer/ext2/ext3_processor.h"
#include "resizer/framework/containers.h"
#include "tests/resizer/ext2/ext2_test_support.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace Ext2SelectionSupport {

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string Pattern(size_t bytes, uint32_t seed) {
  std::string text(bytes, '\0');
  uint32_t x = seed;
  for (char& c : text) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  return text;
}

// keep/ holds what a selection keeps, drop/ what it leaves out; keep/shared
// is also named from drop/. Answers whether the folder kept the attributes.
inline bool MakeSelectionTree(const std::string& root) {
  TestSupport::ToolOutput({"mkdir", "-p", root + "/keep/sub", root + "/drop/deeper"});
  WriteFile(root + "/keep/a", Pattern(5000, 1));
  WriteFile(root + "/keep/sub/c", Pattern(70 * 1024, 2));
  WriteFile(root + "/drop/x", Pattern(300 * 1024, 3));
  WriteFile(root + "/drop/deeper/y", "gone\n");
  WriteFile(root + "/drop/shared", Pattern(100, 4));
  link((root + "/drop/shared").c_str(), (root + "/keep/shared").c_str());
  symlink("a", (root + "/keep/fast").c_str());
  symlink(Pattern(300, 5).c_str(), (root + "/keep/slow").c_str());
  WriteFile(root + "/keep/attributed", "kept with attributes\n");
  WriteFile(root + "/drop/attributed", "left out with attributes\n");
  // Too long to sit inside a large inode: it goes to an attribute block.
  const std::string value = Pattern(200, 6);
  return setxattr((root + "/keep/attributed").c_str(), "user.note", value.data(), value.size(), 0) == 0 &&
         setxattr((root + "/drop/attributed").c_str(), "user.other", value.data(), value.size(), 0) == 0;
}

inline std::string Debugfs(const std::string& image, const std::string& request) {
  return TestSupport::RunProgram({"debugfs", "-R", request, image}).out;
}

inline uint32_t InodeOf(const std::string& image, const std::string& path) {
  const std::string out = Debugfs(image, "stat " + path);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(Inode: (\d+))"))) {
    ADD_FAILURE() << "debugfs names no inode for " << path;
    return 0;
  }
  return static_cast<uint32_t>(std::stoul(m[1]));
}

inline uint32_t LinksOf(const std::string& image, const std::string& path) {
  const std::string out = Debugfs(image, "stat " + path);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(Links: (\d+))"))) return 0;
  return static_cast<uint32_t>(std::stoul(m[1]));
}

inline uint64_t BlockOf(const std::string& image, const std::string& path, uint32_t logical) {
  const std::string out = Debugfs(image, "bmap " + path + " " + std::to_string(logical));
  return std::stoull(out);
}

// The byte at which the inode lies in the image.
inline uint64_t InodeByte(const std::string& image, uint32_t number, uint32_t blockSize) {
  const std::string out = Debugfs(image, "imap <" + std::to_string(number) + ">");
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(located at block (\d+), offset 0x([0-9a-fA-F]+))"))) {
    ADD_FAILURE() << "debugfs cannot place inode " << number << ": " << out;
    return 0;
  }
  return std::stoull(m[1]) * blockSize + std::stoull(m[2], nullptr, 16);
}

// The reserved inodes and lost+found, which every selection keeps, and the
// files of the tree that this one keeps.
inline std::set<uint32_t> KeptInodes(const std::string& image) {
  std::set<uint32_t> kept;
  for (uint32_t n = 1; n <= 11; ++n) kept.insert(n);
  for (const char* path : {"/keep", "/keep/a", "/keep/sub", "/keep/sub/c", "/keep/shared", "/keep/fast",
                           "/keep/slow", "/keep/attributed"})
    kept.insert(InodeOf(image, path));
  return kept;
}

struct FixRun {
  std::string error;
  uint32_t code = 0;
  std::vector<TestSupport::FileSimpleDisk::Request> writes;
};

// Runs the pass that keeps only `kept` (inode numbers) on the image.
inline FixRun KeepOnly(const std::string& image, uint32_t kind, const std::set<uint32_t>& kept,
                       uint32_t sectorSize = 512) {
  FixRun run;
  TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(sectorSize));
  std::unique_ptr<resizer::Ext2fsProcessor> p(kind == 5 ? new resizer::Ext3fsProcessor : new resizer::Ext2fsProcessor);
  try {
    p->SetPlacement(&disk, sectorSize, 0, disk.SectorCount(), nullptr, nullptr, nullptr, nullptr);
    p->ReadSuperblock();
    resizer::Bitmap selection;
    selection.Reset(p->InodesCount());
    for (const uint32_t n : kept)
      if (n >= 1 && n <= p->InodesCount()) selection.Set(n - 1, true);
    p->SetFileFilter(selection);
    resizer::OperationParameters parameters;
    p->FinishPass(parameters);
  } catch (const Common::Error& e) {
    run.error = Ext2TestSupport::TextOf(e);
    run.code = e.Code();
  }
  for (const auto& request : disk.Requests())
    if (request.op == Fdisk::DiskOp::Write) run.writes.push_back(request);
  return run;
}

// e2fsck -fn's lines other than its pass lines and its summary.
inline std::string E2fsckComplaints(const std::string& image, int* status = nullptr) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"e2fsck", "-fn", image});
  if (status != nullptr) *status = r.status;
  std::istringstream in(r.out);
  std::string line, complaints;
  const std::regex fine(R"(^(Pass [1-5][AB]?: .*|.*: \d+/\d+ files \(.*\), \d+/\d+ blocks|e2fsck [0-9.]+ .*|)$)");
  while (std::getline(in, line))
    if (!std::regex_match(line, fine)) complaints += line + "\n";
  return complaints;
}

}  // namespace Ext2SelectionSupport
