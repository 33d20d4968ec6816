// create-volume --fs end to end over the real plug-in on a 512 MiB dos
// image: the dry run says what it would make and writes nothing; the commit
// gives a partition blkid names with its kind and label, e2fsck accepts,
// and view shows as dumpe2fs reads it.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>

#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/hostlibs/host/host_image_test.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

// 512 << 20 is 536870912 bytes, or 1048576 sectors of 512 bytes.
constexpr uint64_t kImageBytes = 512ull << 20;

// One kind to make, with what each reader must say of it. The kind is passed to --fs and also
// expected as blkid's TYPE, so a row works only where the two names are the same.
struct FormatCase {
  const char* name;
  const char* kind;  // --fs
  const char* label;
  const char* fileSystem;  // view's
  // Whether dumpe2fs must list has_journal. It is compared both ways, so an ext2 volume with a
  // journal fails as surely as an ext3 one without.
  bool journal;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of FormatCase;
// otherwise failures print the struct's raw bytes.
void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }

class HostFormat : public TestSupport::HostImageTest, public ::testing::WithParamInterface<FormatCase> {
 protected:
  // A fatal failure here keeps gtest from running the test body, so the test never starts on an
  // image without a table.
  void SetUp() override {
    HostImageTest::SetUp();
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kImageBytes), image_}).status, 0);
    // The script holds a label line only, so the table starts with no partitions and the one the
    // test creates is the first.
    const RunResult r = RunProgram({"sfdisk", "-q", image_}, "label: dos\n");
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The first partition's start and size in sectors, as sfdisk reads them.
  void FirstPartition(uint64_t& start, uint64_t& size) {
    // A failed ASSERT returns from this helper only and leaves start and size as the caller set
    // them; the caller starts them at 0 and then asserts a size above 0.
    const RunResult json = RunProgram({"sfdisk", "--json", image_});
    ASSERT_EQ(json.status, 0) << json.err;
    const RunResult r = RunProgram(
        {"python3", "-c",
         "import json, sys\np = json.load(sys.stdin)['partitiontable']['partitions'][0]\nprint(p['start'], p['size'])"},
        json.out);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream(r.out) >> start >> size;
  }
};

const FormatCase kCases[] = {
    {"ext3", "ext3", "DATA", "FS_EXT3FS", true},
    {"ext2", "ext2", "scratch", "FS_EXT2FS", false},
};

TEST_P(HostFormat, CreateVolumeFormatsWhatTheToolsRead) {
  const FormatCase& c = GetParam();
  const std::vector<std::string> args = {"create-volume", "--disk", "0", "--free", "0", "--fs", c.kind, "--label",
                                         c.label};
  // For the ext3 row this is fs=ext3 label="DATA" and a newline, so nothing may follow the label
  // on that line.
  const std::string answer = std::string(" fs=") + c.kind + " label=\"" + c.label + "\"\n";
  const std::string before = Sha256();
  const RunResult dry = Host(args);
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find(answer), std::string::npos) << dry.out;
  EXPECT_EQ(Sha256(), before);

  std::vector<std::string> commit = args;
  commit.push_back("--commit");
  const RunResult done = Host(commit);
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_NE(done.out.find(answer), std::string::npos) << done.out;
  EXPECT_NE(done.out.find("committed\n"), std::string::npos) << done.out;
  EXPECT_NE(done.out.find(std::string(" filesystem=") + c.fileSystem + " label=\"" + c.label + "\"\n"),
            std::string::npos)
      << done.out;

  uint64_t start = 0, sectors = 0;
  FirstPartition(start, sectors);
  ASSERT_GT(sectors, 0u);
  const std::string copy = dir_ / "part.img";
  // The tools below expect the file system at byte 0 of their file, hence the copy.
  HostTest::CopyPartition(image_, start, sectors, copy);
  const RunResult blkid = RunProgram({"blkid", "-p", "-o", "export", copy});
  // The leading newline keeps a longer key that ends in TYPE, such as SEC_TYPE, from matching.
  EXPECT_NE(blkid.out.find(std::string("\nTYPE=") + c.kind + "\n"), std::string::npos) << blkid.out;
  EXPECT_NE(blkid.out.find(std::string("LABEL=") + c.label + "\n"), std::string::npos) << blkid.out;
  // -f checks even a volume marked clean, and -n opens it read-only, so nothing is repaired before
  // the later reads.
  const RunResult check = RunProgram({"e2fsck", "-fn", copy});
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  const std::map<std::string, std::string> dumped = HostTest::Dumpe2fs(copy);
  EXPECT_EQ(dumped.at("Filesystem features").find("has_journal") != std::string::npos, c.journal)
      << dumped.at("Filesystem features");
  const RunResult view = Host({"view", "--json"});
  ASSERT_EQ(view.status, 0) << view.err;
  const HostTest::ViewedFileSystem v = HostTest::ViewedFileSystems(view.out).at(1);
  EXPECT_EQ(v.filesystem, c.fileSystem);
  EXPECT_EQ(v.label, HostTest::Repr(c.label));
  EXPECT_EQ(std::to_string(v.blockSize), dumped.at("Block size"));
  EXPECT_EQ(std::to_string(v.blocks), dumped.at("Block count"));
  EXPECT_EQ(std::to_string(v.freeBlocks), dumped.at("Free blocks"));
  EXPECT_EQ(v.error, "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostFormat, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

}  // namespace
