// ext4 volumes as mkfs.ext4 -O ^metadata_csum makes them grow in place:
// e2fsck finds the grown volume clean, dumpe2fs reads the counts resize2fs
// gives a copy grown to the same size, every file reads back whole, and a
// grow the volume cannot take is refused with nothing written.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "resizer/framework/errors.h"
#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/resizer/ext2/ext2_resize_support.h"
#include "tests/resizer/linux/linux_test_support.h"

namespace {

using LinuxTestSupport::kMiB;
using LinuxTestSupport::Sha256;
using LinuxTestSupport::TextOf;

// The regular files of the tree, by path from its root.
std::map<std::string, std::string> TreeDigests(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file() && !e.is_symlink())
      out["/" + std::filesystem::relative(e.path(), root).string()] = Sha256(e.path().string());
  return out;
}

// Each file read out of the image by debugfs.
std::map<std::string, std::string> ImageDigests(const std::string& image, const std::map<std::string, std::string>& paths,
                                                const std::string& scratch) {
  std::map<std::string, std::string> out;
  for (const auto& [path, digest] : paths) {
    std::filesystem::remove(scratch);
    TestSupport::RunProgram({"debugfs", "-R", "dump " + path + " " + scratch, image});
    out[path] = std::filesystem::exists(scratch) ? Sha256(scratch) : "missing";
  }
  std::filesystem::remove(scratch);
  return out;
}

// dumpe2fs leaves out a count that is 0.
std::string Field(const std::map<std::string, std::string>& fields, const char* name) {
  const auto at = fields.find(name);
  return at == fields.end() ? "absent" : at->second;
}

uint64_t GroupCount(const std::string& image) {
  std::istringstream in(TestSupport::RunProgram({"dumpe2fs", image}).out);
  uint64_t groups = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Group ", 0) == 0) ++groups;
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
  bool refused;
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
  const std::string untouched = Sha256(image);

  // The peer grows a copy of the same size.
  const std::string peer = dir / "peer.img";
  TestSupport::ToolOutput({"cp", "--sparse=always", image, peer});
  const TestSupport::RunResult peerRun = TestSupport::RunProgram({"resize2fs", "-f", peer});

  const Common::Error error = Ext2ResizeSupport::ResizeVolume({image, 0, c.sourceBytes / 512}, 4,
                                                              {image, 0, targetBytes / 512}, 4);
  if (c.refused) {
    EXPECT_EQ(error.Code(), resizer::ResizeImpossible::kCode) << TextOf(error);
    EXPECT_NE(TextOf(error.Reason()).find("ext4"), std::string::npos) << TextOf(error.Reason());
    EXPECT_EQ(Sha256(image), untouched);
    // The peer has to move metadata for the same size.
    return;
  }
  ASSERT_FALSE(error.Failed()) << TextOf(error);
  ASSERT_EQ(peerRun.status, 0) << peerRun.out << peerRun.err;
  const Ext2ResizeSupport::Fsck fsck = Ext2ResizeSupport::CheckVolume(image);
  EXPECT_TRUE(Ext2ResizeSupport::FsckClean(fsck)) << fsck.out;
  const auto ours = HostTest::Dumpe2fs(image);
  const auto theirs = HostTest::Dumpe2fs(peer);
  for (const char* field : {"Block count", "Free blocks", "Inode count", "Free inodes", "Reserved block count",
                            "Reserved GDT blocks", "Filesystem features"})
    EXPECT_EQ(Field(ours, field), Field(theirs, field)) << field;
  EXPECT_GT(std::stoull(ours.at("Block count")), before.blocks);
  EXPECT_EQ(GroupCount(image), GroupCount(peer));
  const auto expected = TreeDigests(tree);
  EXPECT_EQ(ImageDigests(image, expected, dir / "out"), expected);
}

const Case kCases[] = {
    {"within_one_descriptor_block", 1024, 64 * kMiB, {}, [](const Layout&) -> uint64_t { return 100 * 1024; }, false},
    // Group 9 keeps a superblock copy.
    {"across_a_new_backup_group", 1024, 64 * kMiB, {}, [](const Layout&) -> uint64_t { return 80 * 1024; }, false},
    {"by_one_block_less_than_a_group", 4096, 256 * kMiB, {},
     [](const Layout& l) { return l.blocks + l.perGroup - 1; }, false},
    // The last group would be too small for its metadata: left off.
    {"a_last_group_too_small_is_left_off", 1024, 64 * kMiB, {},
     [](const Layout& l) { return l.blocks + l.perGroup + 100; }, false},
    {"without_group_checksums", 1024, 64 * kMiB, {"-O", "^uninit_bg,^metadata_csum"},
     [](const Layout&) -> uint64_t { return 90 * 1024; }, false},
    {"to_the_reserved_descriptor_limit", 1024, 32 * kMiB, {"-E", "resize=300000"},
     [](const Layout& l) { return 1 + (l.descriptorBlocks + l.reserved) * l.perDescriptorBlock * l.perGroup; },
     false},
    {"one_group_past_the_reserved_limit", 1024, 32 * kMiB, {"-E", "resize=300000"},
     [](const Layout& l) {
       return 1 + ((l.descriptorBlocks + l.reserved) * l.perDescriptorBlock + 1) * l.perGroup;
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(Sizes, Ext4Grow, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// What the grow does not build is refused by name, the image unchanged.
TEST(Ext4GrowRefusals, UnbuiltFeaturesAreNamedAndNothingIsWritten) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    const char* named;
  } cases[] = {
      {"metadata_csum", {"-O", "metadata_csum"}, "metadata_csum"},
      {"meta_bg", {"-O", "^resize_inode,meta_bg,^metadata_csum"}, "meta_bg"},
      {"no_journal", {"-O", "^has_journal,^metadata_csum"}, "journal"},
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
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(96 * kMiB), image});
    const std::string untouched = Sha256(image);
    const Common::Error error =
        Ext2ResizeSupport::ResizeVolume({image, 0, 64 * kMiB / 512}, 4, {image, 0, 96 * kMiB / 512}, 4);
    EXPECT_EQ(error.Code(), resizer::ResizeImpossible::kCode) << TextOf(error);
    EXPECT_NE(TextOf(error.Reason()).find(c.named), std::string::npos) << TextOf(error.Reason());
    EXPECT_EQ(Sha256(image), untouched);
  }
}

}  // namespace
