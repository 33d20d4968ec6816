// ext4 volumes as mkfs.ext4 -O ^metadata_csum makes them grow in place:
// e2fsck finds the grown volume clean, dumpe2fs reads the counts resize2fs
// gives a copy grown to the same size, every file reads back whole; a grow
// past what the reserved descriptor blocks allow stops at that limit, and
// a volume whose features the grow does not take keeps its size with
// nothing written.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "tests/support/power_cut_harness.h"
#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/resizer/ext2/ext2_resize_support.h"
#include "tests/resizer/ext2/ext4_test_support.h"
#include "tests/resizer/linux/linux_test_support.h"

namespace {

using LinuxTestSupport::kMiB;
using LinuxTestSupport::Sha256;
using LinuxTestSupport::TextOf;
using Ext4TestSupport::Field;
using Ext4TestSupport::ImageDigests;
using Ext4TestSupport::TreeDigests;

uint64_t GroupCount(const std::string& image) {
  std::istringstream in(TestSupport::RunProgram({"dumpe2fs", image}).out);
  uint64_t groups = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Group ", 0) == 0 && line.size() > 6 && std::isdigit(static_cast<unsigned char>(line[6]))) ++groups;
  return groups;
}

struct Layout {
  uint64_t blocks, blockBytes, perGroup, descriptorBlocks, reserved, perDescriptorBlock;
};

Layout Read(const std::string& image) {
  const auto h = HostTest::Dumpe2fs(image);
  Layout l{};
  l.blocks = std::stoull(h.at("Block count"));
  l.blockBytes = std::stoull(h.at("Block size"));
  l.perGroup = std::stoull(h.at("Blocks per group"));
  l.reserved = h.count("Reserved GDT blocks") ? std::stoull(h.at("Reserved GDT blocks")) : 0;
  l.perDescriptorBlock = l.blockBytes / (h.count("Group descriptor size") ? std::stoull(h.at("Group descriptor size")) : 32);
  const uint64_t first = l.blockBytes == 1024 ? 1 : 0;
  l.descriptorBlocks = ((l.blocks - first + l.perGroup - 1) / l.perGroup + l.perDescriptorBlock - 1) /
                       l.perDescriptorBlock;
  return l;
}

struct Case {
  const char* name;
  uint32_t blockBytes;
  uint64_t sourceBytes;
  std::vector<std::string> options;
  // The grown size in blocks from the source's layout.
  uint64_t (*target)(const Layout& l);
  // Past what the reserved descriptor blocks allow: grown to that limit.
  bool capped;
};

class Ext4Grow : public ::testing::TestWithParam<Case> {};

TEST_P(Ext4Grow, MatchesResize2fsAndKeepsEveryFile) {
  const Case& c = GetParam();
  const TestSupport::TempDir dir("corvane-ext4-grow");
  const std::string tree = dir / "tree";
  Ext2ResizeSupport::MakeTree(tree, 40, 2 * kMiB + 77);
  const std::string image = dir / "grown.img";
  LinuxTestSupport::MakeSparse(image, c.sourceBytes);
  std::vector<std::string> argv = {"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum", "-b", std::to_string(c.blockBytes),
                                   "-d", tree};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  argv.push_back(image);
  TestSupport::ToolOutput(argv);
  ASSERT_TRUE(Ext2ResizeSupport::FsckClean(Ext2ResizeSupport::CheckVolume(image)));
  const Layout before = Read(image);
  const uint64_t target = c.target(before);
  const uint64_t targetBytes = target * c.blockBytes;
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(targetBytes), image});

  // The peer grows a copy of the same size.
  const std::string peer = dir / "peer.img";
  TestSupport::ToolOutput({"cp", "--sparse=always", image, peer});
  const TestSupport::RunResult peerRun = TestSupport::RunProgram({"resize2fs", "-f", peer});

  const Common::Error error = Ext2ResizeSupport::ResizeVolume({image, 0, c.sourceBytes / 512}, 4,
                                                              {image, 0, targetBytes / 512}, 4);
  ASSERT_FALSE(error.Failed()) << TextOf(error);
  const Ext2ResizeSupport::Fsck fsck = Ext2ResizeSupport::CheckVolume(image);
  EXPECT_TRUE(Ext2ResizeSupport::FsckClean(fsck)) << fsck.out;
  const auto expected = TreeDigests(tree);
  EXPECT_EQ(ImageDigests(image, expected, dir / "out"), expected);
  if (c.capped) {
    // The volume ends where the last descriptor block is full, short of
    // the placement; the reserved blocks are all taken.
    const Layout grown = Read(image);
    EXPECT_EQ(grown.blocks, 1 + (before.descriptorBlocks + before.reserved) * before.perDescriptorBlock * before.perGroup);
    EXPECT_LT(grown.blocks, target);
    EXPECT_EQ(grown.reserved, 0u);
    EXPECT_EQ(GroupCount(image), (before.descriptorBlocks + before.reserved) * before.perDescriptorBlock);
    return;
  }
  ASSERT_EQ(peerRun.status, 0) << peerRun.out << peerRun.err;
  const auto ours = HostTest::Dumpe2fs(image);
  const auto theirs = HostTest::Dumpe2fs(peer);
  for (const char* field : {"Block count", "Free blocks", "Inode count", "Free inodes", "Reserved block count",
                            "Reserved GDT blocks", "Filesystem features"})
    EXPECT_EQ(Field(ours, field), Field(theirs, field)) << field;
  EXPECT_GT(std::stoull(ours.at("Block count")), before.blocks);
  EXPECT_EQ(GroupCount(image), GroupCount(peer));
}

const Case kCases[] = {
    {"within_one_descriptor_block", 1024, 64 * kMiB, {}, [](const Layout&) -> uint64_t { return 100 * 1024; }, false},
    // Group 9 keeps a superblock copy.
    {"across_a_new_backup_group", 1024, 64 * kMiB, {}, [](const Layout&) -> uint64_t { return 80 * 1024; }, false},
    // The journal's inode ends its block.
    {"with_128_byte_inodes", 1024, 64 * kMiB, {"-I", "128"},
     [](const Layout&) -> uint64_t { return 100 * 1024; }, false},
    {"by_one_block_less_than_a_group", 4096, 256 * kMiB, {},
     [](const Layout& l) { return l.blocks + l.perGroup - 1; }, false},
    // The last group would be too small for its metadata: left off.
    {"a_last_group_too_small_is_left_off", 1024, 64 * kMiB, {},
     [](const Layout& l) { return l.blocks + l.perGroup + 100; }, false},
    // Three 1 KiB blocks past a whole 4 KiB page: the size taken from the
    // device is cut to whole pages.
    {"short_of_a_whole_page", 1024, 64 * kMiB, {}, [](const Layout&) -> uint64_t { return 72127; }, false},
    {"without_group_checksums", 1024, 64 * kMiB, {"-O", "^uninit_bg,^metadata_csum"},
     [](const Layout&) -> uint64_t { return 90 * 1024; }, false},
    {"32_byte_descriptors", 1024, 64 * kMiB, {"-O", "^64bit,^metadata_csum"},
     [](const Layout&) -> uint64_t { return 120 * 1024; }, false},
    {"to_the_reserved_descriptor_limit", 1024, 32 * kMiB, {"-E", "resize=300000"},
     [](const Layout& l) { return 1 + (l.descriptorBlocks + l.reserved) * l.perDescriptorBlock * l.perGroup; },
     false},
    // resize2fs moves blocks to make room for more descriptors; the grow
    // here moves none and stops at the limit.
    {"one_group_past_the_reserved_limit", 1024, 32 * kMiB, {"-E", "resize=300000"},
     [](const Layout& l) {
       return 1 + ((l.descriptorBlocks + l.reserved) * l.perDescriptorBlock + 1) * l.perGroup;
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(Sizes, Ext4Grow, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// What the grow does not build keeps the volume's size, as the copy block
// for block kept it: the resize answers success and writes nothing.
TEST(Ext4GrowRefusals, UnbuiltFeaturesKeepTheVolumesSizeAndWriteNothing) {
  const struct {
    const char* name;
    std::vector<std::string> options;
  } cases[] = {
      {"metadata_csum", {"-O", "metadata_csum"}},
      {"meta_bg", {"-O", "^resize_inode,meta_bg,^metadata_csum"}},
      {"no_journal", {"-O", "^has_journal,^metadata_csum"}},
  };
  const TestSupport::TempDir dir("corvane-ext4-grow-refusals");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir / (std::string(c.name) + ".img");
    LinuxTestSupport::MakeSparse(image, 64 * kMiB);
    std::vector<std::string> argv = {"mkfs.ext4", "-q", "-F", "-b", "1024"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(image);
    TestSupport::ToolOutput(argv);
    const std::string blocks = HostTest::Dumpe2fs(image).at("Block count");
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(96 * kMiB), image});
    const std::string untouched = Sha256(image);
    resizer::PartitionInformation result;
    const Common::Error error = Ext2ResizeSupport::ResizeVolume({image, 0, 64 * kMiB / 512}, 4,
                                                                {image, 0, 96 * kMiB / 512}, 4, 512, nullptr, &result);
    EXPECT_FALSE(error.Failed()) << TextOf(error);
    EXPECT_EQ(std::to_string(result.BlockCount), blocks);
    EXPECT_EQ(Sha256(image), untouched);
  }
}

// A cut anywhere in the grow, with a device that keeps writes in its cache
// until a barrier: once the journal is replayed e2fsck finds the old volume
// or the new one clean, and every file whole.
TEST(Ext4GrowPowerCuts, EveryCutLeavesTheOldOrTheNewVolumeWithEveryFile) {
  const TestSupport::TempDir dir("corvane-ext4-grow-cuts");
  const std::string tree = Ext4TestSupport::MakeCutTree(dir);
  const std::string image = dir / "cut.img";
  constexpr uint64_t kOld = 16 * kMiB, kNew = 26 * kMiB;
  LinuxTestSupport::MakeSparse(image, kOld);
  TestSupport::ToolOutput({"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum", "-b", "1024", "-E", "resize=200000", "-d",
                           tree, image});
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(kNew), image});
  const auto expected = TreeDigests(tree);
  Ext4TestSupport::ExpectEveryCutOldOrNew("ext4 grow", image, dir.Path(), kOld, kNew, expected);
}

}  // namespace
