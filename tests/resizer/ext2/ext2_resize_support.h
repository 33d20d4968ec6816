#pragma once
// Resize fixtures: a generated tree of files (hard links across folders,
// fast and slow symbolic links, holes, large files, device nodes, FIFOs and
// attribute blocks) in an image made by mke2fs -d, a resize through the
// resizer's entry point, and the real tools' view of the result compared
// with the source's: every path's debugfs stat (block numbers aside), the
// hard-link groups and the dumped contents.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/resizer/ext2/ext2_test_support.h"
#include "tests/support/scratch_disk.h"

namespace Ext2ResizeSupport {

using namespace Ext2TestSupport;

inline void WriteFile(const std::string& path, uint64_t bytes, uint32_t seed) {
  std::ofstream out(path, std::ios::binary);
  uint32_t x = seed * 2654435761u + 1;
  std::string chunk(4096, '\0');
  for (uint64_t done = 0; done < bytes;) {
    for (char& c : chunk) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    const uint64_t n = std::min<uint64_t>(chunk.size(), bytes - done);
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

// Data at `offset` only, a hole before it.
inline void WriteSparse(const std::string& path, uint64_t size, uint64_t offset, uint32_t seed) {
  WriteFile(path + ".part", 5000, seed);
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(size), path});
  TestSupport::ToolOutput({"dd", "if=" + path + ".part", "of=" + path, "bs=1", "seek=" + std::to_string(offset),
                           "conv=notrunc", "status=none"});
  TestSupport::ToolOutput({"rm", "-f", path + ".part"});
}

// The tree; `smallFiles` many small files spread inodes over groups.
inline void MakeTree(const std::string& root, uint32_t smallFiles, uint64_t largeBytes) {
  for (const char* d : {"/docs", "/docs/deep", "/media", "/many", "/links"})
    TestSupport::ToolOutput({"mkdir", "-p", root + d});
  WriteFile(root + "/docs/empty", 0, 1);
  WriteFile(root + "/docs/one", 1, 2);
  WriteFile(root + "/docs/twelve", 12 * 1024, 3);
  WriteFile(root + "/docs/thirteen", 13 * 1024 + 7, 4);
  WriteFile(root + "/docs/deep/medium", 300 * 1024 + 11, 5);
  WriteFile(root + "/media/large", largeBytes, 6);
  WriteSparse(root + "/media/holes", 6 * 1024 * 1024, 5 * 1024 * 1024 + 123, 7);
  WriteSparse(root + "/media/tail", 300 * 1024, 1000, 8);
  for (uint32_t i = 0; i < smallFiles; ++i)
    WriteFile(root + "/many/f" + std::to_string(i), (i * 37) % 3000, 100 + i);
  TestSupport::ToolOutput({"ln", root + "/docs/thirteen", root + "/links/thirteen-again"});
  TestSupport::ToolOutput({"ln", root + "/docs/deep/medium", root + "/many/medium-too"});
  TestSupport::ToolOutput({"ln", "-s", "../docs/one", root + "/links/short"});
  TestSupport::ToolOutput({"ln", "-s", std::string(120, 'x') + "/a/rather/long/target/that/needs/a/block",
                           root + "/links/long"});
}

// Device nodes, a FIFO and attributes large enough for their own block.
inline void AddSpecials(const std::string& image) {
  const std::string big(700, 'v');
  const std::vector<std::string> commands = {
      "cd /docs",                    "mknod chr c 4 64",
      "mknod blk b 8 3",             "mknod fifo p",
      "cd /",                        "ea_set /docs/one user.note small",
      "ea_set /docs/twelve user.big " + big, "ea_set /docs/deep/medium user.big " + big,
      "sif /docs/chr uid 1000",      "sif /docs/blk gid 27",
  };
  const std::string script = image + ".cmds";
  {
    std::ofstream out(script);
    for (const auto& c : commands) out << c << "\n";
  }
  const TestSupport::RunResult r = TestSupport::RunProgram({"debugfs", "-w", "-f", script, image});
  EXPECT_EQ(r.status, 0) << r.err;
  TestSupport::ToolOutput({"rm", "-f", script});
}

// Files whose blocks lie high on the volume: written behind a filler that
// is then removed.
inline void AddLateFiles(const std::string& image, const std::string& work, uint64_t fillerBytes) {
  WriteFile(work + "/filler", fillerBytes, 900);
  WriteFile(work + "/late-a", 200 * 1024 + 5, 901);
  WriteFile(work + "/late-b", 3000, 902);
  const std::string script = image + ".late";
  {
    std::ofstream out(script);
    out << "write " << work << "/filler /filler\n";
    out << "mkdir /late\n";
    out << "write " << work << "/late-a /late/a\n";
    out << "write " << work << "/late-b /late/b\n";
    out << "ln /late/a /late-a-link\n";
    out << "sif /late/a links_count 2\n";
    out << "rm /filler\n";
  }
  const TestSupport::RunResult r = TestSupport::RunProgram({"debugfs", "-w", "-f", script, image});
  EXPECT_EQ(r.status, 0) << r.err;
  TestSupport::ToolOutput({"rm", "-f", script, work + "/filler", work + "/late-a", work + "/late-b"});
}

struct Fsck {
  int status = 0;
  std::string out;
};

inline Fsck CheckVolume(const std::string& image) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"e2fsck", "-fn", image});
  return Fsck{r.status, r.out + r.err};
}

// Passes and the summary only: anything else is a complaint.
inline bool FsckClean(const Fsck& f) {
  if (f.status != 0) return false;
  std::istringstream in(f.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.rfind("Pass ", 0) == 0 || line.rfind("e2fsck ", 0) == 0) continue;
    if (line.find(" files (") != std::string::npos && line.find(" blocks") != std::string::npos) continue;
    return false;
  }
  return true;
}

// What `e2fsck -fy` on a copy reports beyond the passes and the summary:
// repairs that -n makes silently. Lines name no image.
inline std::set<std::string> SilentRepairs(const std::string& image) {
  const std::string copy = image + ".repair";
  TestSupport::ToolOutput({"cp", "--sparse=always", image, copy});
  const TestSupport::RunResult r = TestSupport::RunProgram({"e2fsck", "-fy", copy});
  TestSupport::ToolOutput({"rm", "-f", copy});
  std::set<std::string> lines;
  std::istringstream in(r.out + r.err);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.rfind("e2fsck ", 0) == 0) continue;
    // Indexing a large folder is e2fsck's own choice, made for any volume
    // whose folders mke2fs -d left unindexed (or with no room for it); it
    // repairs nothing.
    if (line.rfind("Failed to optimize directory", 0) == 0 || line.rfind("Pass 3A: Optimizing", 0) == 0 ||
        line.find("FILE SYSTEM WAS MODIFIED") != std::string::npos)
      continue;
    if (line.find(" files (") != std::string::npos && line.find(" blocks") != std::string::npos) continue;
    if (line.rfind("Pass ", 0) != 0) {
      const size_t name = line.find(copy);
      if (name != std::string::npos) line.erase(name, copy.size());
      lines.insert(line);
    }
  }
  return lines;
}

// Every path below the root, from a dumped tree.
inline std::vector<std::string> Paths(const std::string& dumped) {
  const std::string out = TestSupport::ToolOutput({"find", dumped, "-mindepth", "1"});
  std::vector<std::string> paths;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) paths.push_back(line.substr(dumped.size()));
  std::sort(paths.begin(), paths.end());
  return paths;
}

struct View {
  std::map<std::string, std::string> stats;  // path -> stat text without block numbers
  std::map<std::string, std::string> inodes;  // path -> inode number
};

inline View Describe(const std::string& image, const std::vector<std::string>& paths) {
  const std::string script = image + ".stat";
  {
    std::ofstream out(script);
    for (const auto& p : paths) out << "stat \"" << p << "\"\n";
  }
  const std::string out = TestSupport::RunProgram({"debugfs", "-f", script, image}).out;
  TestSupport::ToolOutput({"rm", "-f", script});
  View view;
  std::istringstream in(out);
  std::string line, current;
  bool blocks = false;
  while (std::getline(in, line)) {
    if (line.rfind("debugfs: stat ", 0) == 0) {
      current = line.substr(15, line.size() - 16);
      blocks = false;
      continue;
    }
    if (current.empty()) continue;
    if (line.rfind("BLOCKS:", 0) == 0) blocks = true;
    if (blocks) continue;
    if (line.rfind("Inode: ", 0) == 0) {
      const size_t space = line.find(' ', 7);
      view.inodes[current] = line.substr(7, space - 7);
      line = line.substr(space);
    }
    if (line.rfind("File ACL: ", 0) == 0) line = line == "File ACL: 0" ? line : "File ACL: some";
    view.stats[current] += line + "\n";
  }
  return view;
}

// Paths grouped by the inode they name.
inline std::set<std::set<std::string>> LinkGroups(const View& view) {
  std::map<std::string, std::set<std::string>> byInode;
  for (const auto& [path, inode] : view.inodes) byInode[inode].insert(path);
  std::set<std::set<std::string>> groups;
  for (const auto& [inode, group] : byInode) groups.insert(group);
  return groups;
}

// The tree below `roots` ("/" or top-level folders, which land where the
// whole tree's dump puts them).
inline std::string Dump(const std::string& image, const std::string& dir,
                        const std::vector<std::string>& roots = {"/"}) {
  TestSupport::ToolOutput({"mkdir", "-p", dir});
  for (const std::string& root : roots) TestSupport::RunProgram({"debugfs", "-R", "rdump " + root + " " + dir, image});
  return dir;
}

// The result holds what the source held: contents, metadata, links.
// `indexDropped`: the result no longer indexes folders, so their index
// flag is gone. `roots`: the folders dumped and compared.
inline void ExpectSameFiles(const std::string& sourceImage, const std::string& resultImage, const std::string& work,
                            bool indexDropped = false, const std::vector<std::string>& roots = {"/"}) {
  const std::string a = Dump(sourceImage, work + "/dump-source", roots);
  const std::string b = Dump(resultImage, work + "/dump-result", roots);
  const TestSupport::RunResult diff = TestSupport::RunProgram({"diff", "-r", "--no-dereference", a, b});
  EXPECT_EQ(diff.status, 0) << diff.out;
  const std::vector<std::string> paths = Paths(a);
  EXPECT_EQ(paths, Paths(b));
  const View before = Describe(sourceImage, paths);
  const View after = Describe(resultImage, paths);
  EXPECT_EQ(before.stats.size(), paths.size());
  for (const auto& [path, text] : before.stats) {
    const auto at = after.stats.find(path);
    ASSERT_NE(at, after.stats.end()) << path;
    std::string expected = text;
    const std::string indexed = "Flags: 0x1000\n";
    const size_t flag = expected.find(indexed);
    if (indexDropped && flag != std::string::npos) expected.replace(flag, indexed.size(), "Flags: 0x0\n");
    EXPECT_EQ(expected, at->second) << path;
  }
  EXPECT_EQ(LinkGroups(before), LinkGroups(after));
  TestSupport::ToolOutput({"rm", "-rf", a, b});
}

// One resize through the resizer; the destination region may lie on the
// source's image or on another.
struct Region {
  std::string image;
  uint64_t start = 0;
  uint64_t size = 0;  // sectors
};

inline Common::Error ResizeVolume(const Region& from, uint32_t fromKind, const Region& to, uint32_t toKind,
                                  uint32_t sectorSize = 512, const resizer::OperationParameters* given = nullptr,
                                  resizer::PartitionInformation* result = nullptr,
                                  std::vector<TestSupport::FileSimpleDisk::Request>* requests = nullptr) {
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk source(from.image, TestSupport::ScratchDisk(sectorSize));
  std::unique_ptr<TestSupport::FileSimpleDisk> other;
  Fdisk::SimpleDisk* target = &source;
  if (to.image != from.image) {
    other.reset(new TestSupport::FileSimpleDisk(to.image, TestSupport::ScratchDisk(sectorSize)));
    target = other.get();
  }
  resizer::PartitionInformation src;
  src.Drive = &source;
  src.SectorSize = sectorSize;
  src.Start = from.start;
  src.Size = from.size;
  src.FSType = fromKind;
  resizer::PartitionInformation dst;
  dst.Drive = target;
  dst.SectorSize = sectorSize;
  dst.Start = to.start;
  dst.Size = to.size;
  resizer::OperationParameters parameters;
  if (given != nullptr) parameters = *given;
  parameters.FSType = toKind;
  uint8_t damaged = 0;
  const Common::Error error = resizer::Resize(dst, src, parameters, &damaged);
  dst.Drive = nullptr;
  if (result != nullptr) *result = dst;
  // What reached the source's image (the destination's too, in place).
  if (requests != nullptr) *requests = source.Requests();
  return error;
}

// The sizes the reader offers for a shrink, in sectors.
struct ShrinkSizes {
  uint64_t safe = 0;
  uint64_t minimal = 0;
};

}  // namespace Ext2ResizeSupport
