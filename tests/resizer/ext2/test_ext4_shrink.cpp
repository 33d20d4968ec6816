// ext4 volumes as mkfs.ext4 -O ^metadata_csum makes them shrink in place:
// files past the new end move inside it (extents rewritten, split where
// one crosses the end, tree blocks and attribute blocks moved), e2fsck
// finds the result clean, dumpe2fs reads the counts resize2fs gives a copy
// shrunk to the same size, and every file reads back whole. What the
// shrink does not do is refused with nothing written; a cut anywhere
// leaves the old volume or the new one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/resizer/ext2/ext2_resize_support.h"
#include "tests/resizer/ext2/ext4_test_support.h"
#include "tests/resizer/linux/linux_test_support.h"
#include "tests/support/power_cut_harness.h"

namespace {

using Ext4TestSupport::Field;
using Ext4TestSupport::ImageDigests;
using Ext4TestSupport::TreeDigests;
using LinuxTestSupport::kMiB;
using LinuxTestSupport::Sha256;
using LinuxTestSupport::TextOf;

// The texts of the error and its reasons.
std::string ChainText(const Common::Error& error) {
  std::string out;
  for (Common::Error e = error; e.Failed(); e = e.Reason()) out += TextOf(e) + "\n";
  return out;
}

// Runs debugfs -w over the lines; the files it writes come from `work`.
void Debugfs(const std::string& image, const std::vector<std::string>& lines) {
  const std::string script = image + ".cmds";
  {
    std::ofstream out(script);
    for (const std::string& l : lines) out << l << "\n";
  }
  const TestSupport::RunResult r = TestSupport::RunProgram({"debugfs", "-w", "-f", script, image});
  EXPECT_EQ(r.status, 0) << r.err;
  std::filesystem::remove(script);
}

// A file whose extents are many: written into the holes left by removing
// every other one of many small files that lie high on the volume, behind
// a filler taken away afterwards. Its digest joins `expected`.
void AddFragmentedFile(const std::string& image, const std::string& work, uint64_t fillerBytes,
                       std::map<std::string, std::string>& expected) {
  constexpr int kSmall = 400;
  Ext2ResizeSupport::WriteFile(work + "/filler", fillerBytes, 700);
  Ext2ResizeSupport::WriteFile(work + "/small", 4096, 701);
  Ext2ResizeSupport::WriteFile(work + "/fragmented", 1500 * 1024 + 3, 702);
  std::vector<std::string> lines = {"write " + work + "/filler /filler", "mkdir /frag"};
  for (int i = 0; i < kSmall; ++i) lines.push_back("write " + work + "/small /frag/s" + std::to_string(i));
  for (int i = 0; i < kSmall; i += 2) lines.push_back("rm /frag/s" + std::to_string(i));
  lines.push_back("write " + work + "/fragmented /frag/file");
  lines.push_back("rm /filler");
  Debugfs(image, lines);
  expected["/frag/file"] = Sha256(work + "/fragmented");
  for (int i = 1; i < kSmall; i += 2) expected["/frag/s" + std::to_string(i)] = Sha256(work + "/small");
  for (const char* f : {"/filler", "/small", "/fragmented"}) std::filesystem::remove(work + f);
}

// A file of one long run that crosses the new end: written behind a
// filler that is then removed, so its head stays and its tail moves.
void AddCrossingFile(const std::string& image, const std::string& work, uint64_t fillerBytes, uint64_t bytes,
                     std::map<std::string, std::string>& expected) {
  Ext2ResizeSupport::WriteFile(work + "/filler", fillerBytes, 800);
  Ext2ResizeSupport::WriteFile(work + "/crossing", bytes, 801);
  Debugfs(image, {"write " + work + "/filler /filler", "write " + work + "/crossing /crossing", "rm /filler"});
  expected["/crossing"] = Sha256(work + "/crossing");
  for (const char* f : {"/filler", "/crossing"}) std::filesystem::remove(work + f);
}

// The depth of a file's extent tree as debugfs reads it.
int ExtentDepth(const std::string& image, const std::string& path) {
  const std::string out = TestSupport::RunProgram({"debugfs", "-R", "ex " + path, image}).out;
  std::istringstream in(out);
  int most = -1;
  for (std::string line; std::getline(in, line);) {
    int level = 0, depth = 0;
    if (std::sscanf(line.c_str(), " %d/ %d", &level, &depth) == 2) most = std::max(most, depth);
  }
  return most;
}

struct Case {
  const char* name;
  uint32_t blockBytes;
  uint64_t sourceBytes;
  uint64_t targetBytes;
  std::vector<std::string> options;
  // What is written high on the volume before the shrink.
  void (*add)(const std::string& image, const std::string& work, std::map<std::string, std::string>& expected);
};

class Ext4Shrink : public ::testing::TestWithParam<Case> {};

TEST_P(Ext4Shrink, MatchesResize2fsAndKeepsEveryFile) {
  const Case& c = GetParam();
  const TestSupport::TempDir dir("corvane-ext4-shrink");
  const std::string tree = dir / "tree";
  Ext2ResizeSupport::MakeTree(tree, 60, 2 * kMiB + 77);
  const std::string image = dir / "shrunk.img";
  LinuxTestSupport::MakeSparse(image, c.sourceBytes);
  std::vector<std::string> argv = {"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum", "-b", std::to_string(c.blockBytes),
                                   "-d", tree};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  argv.push_back(image);
  TestSupport::ToolOutput(argv);
  auto expected = TreeDigests(tree);
  Ext2ResizeSupport::AddSpecials(image);
  c.add(image, dir.Path(), expected);
  ASSERT_TRUE(Ext2ResizeSupport::FsckClean(Ext2ResizeSupport::CheckVolume(image)));
  const uint64_t before = std::stoull(HostTest::Dumpe2fs(image).at("Block count"));

  // The peer shrinks a copy to the same size.
  const std::string peer = dir / "peer.img";
  TestSupport::ToolOutput({"cp", "--sparse=always", image, peer});
  const TestSupport::RunResult peerRun =
      TestSupport::RunProgram({"resize2fs", "-f", peer, std::to_string(c.targetBytes / c.blockBytes)});
  ASSERT_EQ(peerRun.status, 0) << peerRun.out << peerRun.err;

  const Common::Error error = Ext2ResizeSupport::ResizeVolume({image, 0, c.sourceBytes / 512}, 4,
                                                              {image, 0, c.targetBytes / 512}, 4);
  ASSERT_FALSE(error.Failed()) << ChainText(error);
  const Ext2ResizeSupport::Fsck fsck = Ext2ResizeSupport::CheckVolume(image);
  EXPECT_TRUE(Ext2ResizeSupport::FsckClean(fsck)) << fsck.out;
  EXPECT_EQ(ImageDigests(image, expected, dir / "out"), expected);
  const auto ours = HostTest::Dumpe2fs(image);
  const auto theirs = HostTest::Dumpe2fs(peer);
  for (const char* field : {"Block count", "Inode count", "Free inodes", "Reserved block count", "Reserved GDT blocks",
                            "Filesystem features"})
    EXPECT_EQ(Field(ours, field), Field(theirs, field)) << field;
  // The peer may spend a few blocks more on the trees it rewrites; the
  // count itself e2fsck has checked.
  const uint64_t ourFree = std::stoull(ours.at("Free blocks")), theirFree = std::stoull(theirs.at("Free blocks"));
  EXPECT_GE(ourFree + 8, theirFree);
  EXPECT_LE(ourFree, theirFree + 64);
  EXPECT_LT(std::stoull(ours.at("Block count")), before);
  // The attribute block moved or not, the attributes read the same.
  const std::string big(700, 'v');
  EXPECT_NE(TestSupport::RunProgram({"debugfs", "-R", "ea_get /docs/twelve user.big", image}).out.find(big),
            std::string::npos);
  EXPECT_NE(TestSupport::RunProgram({"debugfs", "-R", "stat /docs/thirteen", image}).out.find("Links: 2"),
            std::string::npos);
  EXPECT_EQ(TestSupport::RunProgram({"debugfs", "-R", "stat /links/long", image}).out.find("Type: symlink") ==
                std::string::npos,
            false);
}

const Case kCases[] = {
    // Files and attribute blocks past the end, within one descriptor block.
    {"late_files_and_attribute_blocks", 1024, 64 * kMiB, 40 * kMiB, {},
     [](const std::string& image, const std::string& work, std::map<std::string, std::string>& expected) {
       Ext2ResizeSupport::AddLateFiles(image, work, 44 * kMiB);
       // The same bytes the late files got.
       Ext2ResizeSupport::WriteFile(work + "/late-a", 200 * 1024 + 5, 901);
       Ext2ResizeSupport::WriteFile(work + "/late-b", 3000, 902);
       expected["/late/a"] = expected["/late-a-link"] = Sha256(work + "/late-a");
       expected["/late/b"] = Sha256(work + "/late-b");
       Debugfs(image, {"ea_set /late/a user.big " + std::string(700, 'w')});
     }},
    // Hundreds of extents past the end, in tree blocks that lie there too.
    {"a_deep_extent_tree", 1024, 64 * kMiB, 40 * kMiB, {},
     [](const std::string& image, const std::string& work, std::map<std::string, std::string>& expected) {
       AddFragmentedFile(image, work, 42 * kMiB, expected);
       EXPECT_GE(ExtentDepth(image, "/frag/file"), 1);
     }},
    // One extent whose head stays and whose tail moves.
    {"an_extent_across_the_end", 1024, 64 * kMiB, 40 * kMiB, {},
     [](const std::string& image, const std::string& work, std::map<std::string, std::string>& expected) {
       AddCrossingFile(image, work, 20 * kMiB, 26 * kMiB, expected);
     }},
    // 4 KiB blocks, the last group cut short.
    {"4k_blocks_last_group_cut", 4096, 256 * kMiB, 160 * kMiB, {},
     [](const std::string& image, const std::string& work, std::map<std::string, std::string>& expected) {
       AddCrossingFile(image, work, 150 * kMiB, 20 * kMiB, expected);
     }},
    {"32_byte_descriptors_no_group_checksums", 1024, 64 * kMiB, 40 * kMiB, {"-O", "^64bit,^uninit_bg,^metadata_csum"},
     [](const std::string& image, const std::string& work, std::map<std::string, std::string>& expected) {
       AddFragmentedFile(image, work, 42 * kMiB, expected);
     }},
    // A last group too small for its metadata goes.
    {"a_last_group_too_small_is_left_off", 1024, 64 * kMiB, 40 * kMiB + 100 * 1024, {},
     [](const std::string& image, const std::string& work, std::map<std::string, std::string>& expected) {
       AddCrossingFile(image, work, 20 * kMiB, 26 * kMiB, expected);
     }},
};

INSTANTIATE_TEST_SUITE_P(Sizes, Ext4Shrink, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// What the shrink does not do is refused with its reason and nothing
// written.
TEST(Ext4ShrinkRefusals, UnbuiltCasesAreRefusedWithTheirReasonAndWriteNothing) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    uint64_t targetBytes;
    const char* reason;
  } cases[] = {
      // Few inodes a group: the tree's files fill the later groups too.
      {"inodes_in_removed_groups", {"-O", "^metadata_csum", "-N", "512"}, 24 * kMiB,
       "ext4 whose files use inodes in the groups a shrink removes is not shrunk here"},
      {"journal_past_the_end", {"-O", "^metadata_csum"}, 16 * kMiB,
       "ext4 whose journal lies past the new end is not shrunk here"},
      {"metadata_csum", {"-O", "metadata_csum"}, 40 * kMiB, "ext4 with metadata_csum or bigalloc is not shrunk here"},
      {"no_journal", {"-O", "^has_journal,^metadata_csum"}, 40 * kMiB, "ext4 without a journal is not shrunk here"},
  };
  const TestSupport::TempDir dir("corvane-ext4-shrink-refusals");
  const std::string tree = dir / "tree";
  Ext2ResizeSupport::MakeTree(tree, 300, kMiB);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir / (std::string(c.name) + ".img");
    LinuxTestSupport::MakeSparse(image, 64 * kMiB);
    std::vector<std::string> argv = {"mkfs.ext4", "-q", "-F", "-b", "1024", "-d", tree};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(image);
    TestSupport::ToolOutput(argv);
    const std::string untouched = Sha256(image);
    const Common::Error error = Ext2ResizeSupport::ResizeVolume({image, 0, 64 * kMiB / 512}, 4,
                                                                {image, 0, c.targetBytes / 512}, 4);
    EXPECT_TRUE(error.Failed());
    EXPECT_NE(ChainText(error).find(c.reason), std::string::npos) << ChainText(error);
    EXPECT_EQ(Sha256(image), untouched);
    std::filesystem::remove(image);
  }
}

// A cut anywhere in the shrink, with a device that keeps writes in its
// cache until a barrier: once the journal is replayed e2fsck finds the old
// volume or the new one clean, and every file whole.
TEST(Ext4ShrinkPowerCuts, EveryCutLeavesTheOldOrTheNewVolumeWithEveryFile) {
  const TestSupport::TempDir dir("corvane-ext4-shrink-cuts");
  const std::string tree = Ext4TestSupport::MakeCutTree(dir);
  const std::string image = dir / "cut.img";
  constexpr uint64_t kOld = 32 * kMiB, kNew = 24 * kMiB;
  LinuxTestSupport::MakeSparse(image, kOld);
  TestSupport::ToolOutput({"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum", "-b", "1024", "-d", tree, image});
  auto expected = TreeDigests(tree);
  AddCrossingFile(image, dir.Path(), 14 * kMiB, 9 * kMiB, expected);
  Ext4TestSupport::ExpectEveryCutOldOrNew("ext4 shrink", image, dir.Path(), kOld, kNew, expected);
}

}  // namespace
