// The host's file-system commands end to end over the real plug-in, on dos
// images whose partitions mkfs.ext2/3/4 made at their offsets: view gives
// the label, block size and counts dumpe2fs reads; set-label writes nothing
// in a dry run, and with --commit only the label of the primary superblock,
// as e2label and e2fsck read it; ext4, a raw partition and hostile
// superblocks are refused with the engine's error and no byte written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/hostlibs/host/host_image_test.h"

namespace {

using HostTest::ViewedFileSystem;
using TestSupport::RunProgram;
using TestSupport::RunResult;

constexpr uint64_t kSectors = 40960;  // 20 MiB each
constexpr uint64_t kStarts[] = {2048, 43008, 83968};

const char kTable[] =
    "label: dos\n"
    "start=2048, size=40960, type=83\n"
    "start=43008, size=40960, type=83\n"
    "start=83968, size=40960, type=83\n";

uint64_t PartitionOffset(int number) { return kStarts[number - 1] * 512; }

// Little-endian 32-bit words at byte offsets of an image.
uint32_t ReadWord(const std::string& image, uint64_t offset) {
  uint8_t b[4] = {};
  const int fd = open(image.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(pread(fd, b, 4, static_cast<off_t>(offset)), 4);
  close(fd);
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

void WriteWord(const std::string& image, uint64_t offset, uint32_t value) {
  const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  const int fd = open(image.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, b, 4, static_cast<off_t>(offset)), 4);
  close(fd);
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

class HostFileSystems : public TestSupport::HostImageTest {
 protected:
  void SetUp() override {
    HostImageTest::SetUp();
    const RunResult r = RunProgram({"sfdisk", "-q", image_}, kTable);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // mkfs.ext2, mkfs.ext3 or mkfs.ext4 with `options` on partition `number`.
  void Make(int number, const std::string& program, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {program, "-q", "-F", "-E", "offset=" + std::to_string(PartitionOffset(number))};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(image_);
    argv.push_back(std::to_string(kSectors / 2) + "k");
    const RunResult r = RunProgram(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // The partition as a file of its own, for the e2fsprogs tools.
  std::string Copy(int number, const std::string& name = "part.img") {
    const std::string copy = dir_ / name;
    std::remove(copy.c_str());
    HostTest::CopyPartition(image_, kStarts[number - 1], kSectors, copy);
    return copy;
  }

  std::map<int, ViewedFileSystem> ViewJson() {
    const RunResult r = Host({"view", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return HostTest::ViewedFileSystems(r.out);
  }
};

struct ViewCase {
  const char* name;
  const char* program;
  std::vector<std::string> options;
  const char* fileSystem;
  const char* label;
};

void PrintTo(const ViewCase& c, std::ostream* out) { *out << c.name; }

class HostFileSystemView : public HostFileSystems, public ::testing::WithParamInterface<ViewCase> {};

const ViewCase kViewCases[] = {
    {"ext2_1k", "mkfs.ext2", {"-L", "OLD"}, "FS_EXT2FS", "OLD"},
    {"ext2_2k_no_label", "mkfs.ext2", {"-b", "2048", "-I", "256"}, "FS_EXT2FS", ""},
    {"ext3_4k", "mkfs.ext3", {"-b", "4096", "-L", "journalled"}, "FS_EXT3FS", "journalled"},
    {"ext3_1k_utf8_label", "mkfs.ext3", {"-L", "Größe"}, "FS_EXT3FS", "Größe"},
};

TEST_P(HostFileSystemView, ShowsWhatDumpe2fsReads) {
  const ViewCase& c = GetParam();
  Make(1, c.program, c.options);
  const std::map<std::string, std::string> dumped = HostTest::Dumpe2fs(Copy(1));
  const std::map<int, ViewedFileSystem> viewed = ViewJson();
  ASSERT_EQ(viewed.count(1), 1u);
  const ViewedFileSystem& v = viewed.at(1);
  EXPECT_EQ(v.filesystem, c.fileSystem);
  EXPECT_EQ(v.label, HostTest::Repr(c.label));
  EXPECT_EQ(dumped.at("Filesystem volume name"), *c.label ? c.label : "<none>");
  EXPECT_EQ(std::to_string(v.blockSize), dumped.at("Block size"));
  EXPECT_EQ(std::to_string(v.blocks), dumped.at("Block count"));
  EXPECT_EQ(std::to_string(v.freeBlocks), dumped.at("Free blocks"));
  EXPECT_EQ(v.used, std::to_string(v.blocks - v.freeBlocks));
  EXPECT_EQ(v.error, "");
  // The partitions without a file system carry none of its figures.
  EXPECT_EQ(viewed.at(2).filesystem, "FS_NONE");
  EXPECT_EQ(viewed.at(2).blocks, 0u);

  // The text view: the same figures in the partition's row, and nothing
  // but the answer on standard output.
  const RunResult text = Host({"view"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.find("loaded"), std::string::npos);
  std::string row;
  std::istringstream lines(text.out);
  for (std::string line; std::getline(lines, line);)
    if (Words(line).size() > 1 && Words(line)[1] == image_ + "1") row = line;
  // The kind by blkid's name: what the tool's name ends with.
  const std::string kind = std::string(c.program).substr(std::string(c.program).rfind('.') + 1);
  EXPECT_NE(row.find(" " + kind + " "), std::string::npos) << row;
  const std::string blocks = dumped.at("Block count") + "x" + dumped.at("Block size") + " (" +
                             dumped.at("Free blocks") + " free)";
  EXPECT_NE(row.find(blocks), std::string::npos) << row;
  EXPECT_EQ(row.substr(row.size() - std::string(c.label).size() - 2), std::string("\"") + c.label + "\"") << row;
}

INSTANTIATE_TEST_SUITE_P(Volumes, HostFileSystemView, ::testing::ValuesIn(kViewCases),
                         [](const ::testing::TestParamInfo<ViewCase>& info) { return std::string(info.param.name); });

struct LabelCase {
  const char* name;
  const char* label;
  const char* onDisk;  // as the file system keeps it
};

void PrintTo(const LabelCase& c, std::ostream* out) { *out << c.name; }

class HostSetLabel : public HostFileSystems, public ::testing::WithParamInterface<LabelCase> {};

const LabelCase kLabelCases[] = {
    {"short", "NEW", "NEW"},
    {"sixteen_bytes", "0123456789abcdef", "0123456789abcdef"},
    {"with_space", "two words", "two words"},
    // Markup and the spaces a packet reader would fold reach the disk as typed.
    {"markup", "a<b>&c;d", "a<b>&c;d"},
    {"edge_spaces", "  pad  ", "  pad  "},
    // 16 characters, 19 bytes: cut at the 16-byte field, whole characters.
    {"cut_at_sixteen_bytes", "Größe-Übersicht1", "Größe-Übersic"},
    {"cleared", "", ""},
};

// ext2 on the first partition, ext3 on the second: each relabelled in turn.
TEST_P(HostSetLabel, DryRunWritesNothingAndCommitWritesOnlyTheLabel) {
  const LabelCase& c = GetParam();
  Make(1, "mkfs.ext2", {"-L", "OLD"});
  Make(2, "mkfs.ext3", {"-L", "OLD3"});
  for (int number : {1, 2}) {
    SCOPED_TRACE("partition " + std::to_string(number));
    const std::string before = Sha256();
    const std::vector<std::string> args = {"set-label", "--disk", "0", "--partition", std::to_string(number),
                                           "--label", c.label};
    const RunResult dry = Host(args);
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("set-label: will relabel partition " + std::to_string(number)), std::string::npos)
        << dry.out;
    EXPECT_EQ(Sha256(), before);

    const std::string old = dir_ / "before.img";
    ASSERT_EQ(RunProgram({"cp", "--sparse=always", image_, old}).status, 0);
    std::vector<std::string> commit = args;
    commit.push_back("--commit");
    const RunResult done = Host(commit);
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_NE(done.out.find(std::string("on disk: label=\"") + c.onDisk + "\"\n"), std::string::npos) << done.out;

    const std::string copy = Copy(number);
    const RunResult label = RunProgram({"e2label", copy});
    EXPECT_EQ(label.out, std::string(c.onDisk) + "\n") << label.err;
    const RunResult check = RunProgram({"e2fsck", "-fn", copy});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(ViewJson().at(number).label, HostTest::Repr(c.onDisk));

    // Only bytes of the primary superblock changed (cmp counts from 1).
    const RunResult changed = RunProgram({"cmp", "-l", old, image_});
    ASSERT_NE(changed.status, 2) << changed.err;
    const uint64_t first = PartitionOffset(number) + 1024;
    std::istringstream lines(changed.out);
    for (std::string line; std::getline(lines, line);) {
      const uint64_t at = std::stoull(Words(line).at(0)) - 1;
      EXPECT_TRUE(at >= first && at < first + 1024) << "byte " << at << " changed";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Labels, HostSetLabel, ::testing::ValuesIn(kLabelCases),
                         [](const ::testing::TestParamInfo<LabelCase>& info) { return std::string(info.param.name); });

// What set-label and create-volume refuse, each with its exit status and a
// line naming why, and the image unchanged.
TEST_F(HostFileSystems, RefusalsNameWhyAndWriteNothing) {
  Make(1, "mkfs.ext2", {"-L", "OLD"});
  Make(2, "mkfs.ext4", {"-L", "FOUR"});
  // The third partition stays raw.
  const std::map<int, ViewedFileSystem> viewed = ViewJson();
  // The ext4 is read, but copied block for block only: its label stays.
  EXPECT_EQ(viewed.at(2).filesystem, "FS_EXT4FS");
  EXPECT_EQ(viewed.at(2).error, "");
  EXPECT_EQ(viewed.at(3).filesystem, "FS_NONE");

  struct Refusal {
    std::vector<std::string> args;
    int status;
    const char* names;  // a text the error line holds
  };
  const std::string invalidUtf8("\xff\xfe", 2);
  const std::vector<Refusal> refusals = {
      // The engine's own refusals come through Apply with its error code.
      {{"set-label", "--disk", "0", "--partition", "2", "--label", "X", "--commit"}, 1, "Apply: "},
      {{"set-label", "--disk", "0", "--partition", "2", "--label", "X"}, 1, "Apply: "},
      {{"set-label", "--disk", "0", "--partition", "3", "--label", "X", "--commit"}, 1, "Apply: "},
      {{"set-label", "--disk", "0", "--partition", "1", "--label", "0123456789abcdefg", "--commit"}, 1, "Apply: "},
      {{"set-label", "--disk", "0", "--partition", "4", "--label", "X", "--commit"}, 1, "no partition 4"},
      {{"set-label", "--disk", "0", "--partition", "1", "--commit"}, 2, "--label"},
      {{"set-label", "--disk", "0", "--partition", "1", "--label", invalidUtf8, "--commit"}, 2, "UTF-8"},
      {{"create-volume", "--disk", "0", "--free", "1", "--fs", "btrfs", "--commit"}, 2, "ext2, ext3"},
      {{"create-volume", "--disk", "0", "--free", "1", "--fs", "EXT3", "--commit"}, 2, "--fs"},
      {{"create-volume", "--disk", "0", "--free", "1", "--label", "X", "--commit"}, 2, "--label needs --fs"},
  };
  const std::string before = Sha256();
  for (const Refusal& r : refusals) {
    std::string command;
    for (const std::string& a : r.args) command += " " + a;
    SCOPED_TRACE(command);
    const RunResult run = Host(r.args);
    EXPECT_EQ(run.status, r.status) << run.out << run.err;
    EXPECT_NE(run.err.find(r.names), std::string::npos) << run.err;
    if (r.status == 1 && std::string(r.names) == "Apply: ") {
      EXPECT_NE(run.err.find(" (0x"), std::string::npos) << run.err;
    }
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Sha256(), before);
  }
}

// The partition is the one view numbers P: a logical one on dos, an entry
// of a GPT.
TEST_F(HostFileSystems, RelabelsThePartitionViewNumbers) {
  struct Layout {
    const char* name;
    std::vector<std::string> make;  // the table, by sfdisk or sgdisk
    const char* script;
    int number;
    uint64_t start;
  };
  const Layout layouts[] = {
      {"dos logical", {"sfdisk", "-q", image_},
       "label: dos\nstart=2048, size=40960, type=83\nstart=43008, size=81920, type=5\n"
       "start=45056, size=20480, type=83\nstart=67584, size=20480, type=83\n",
       6, 67584},
      {"gpt", {"sgdisk", "-o", "-n", "1:2048:+20M", "-n", "2:43008:+10M", image_}, nullptr, 2, 43008},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    ASSERT_EQ(RunProgram({"truncate", "-s", "0", image_}).status, 0);
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(TestSupport::kHostImageBytes), image_}).status, 0);
    const RunResult table = l.script ? RunProgram(l.make, std::string(l.script)) : RunProgram(l.make);
    ASSERT_EQ(table.status, 0) << table.out << table.err;
    const RunResult made = RunProgram({"mkfs.ext2", "-q", "-F", "-L", "OLD", "-E",
                                       "offset=" + std::to_string(l.start * 512), image_, "10M"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(ViewJson().at(l.number).label, "'OLD'");
    const RunResult done =
        Host({"set-label", "--disk", "0", "--partition", std::to_string(l.number), "--label", "NEW", "--commit"});
    ASSERT_EQ(done.status, 0) << done.err;
    const std::string copy = dir_ / "part.img";
    std::remove(copy.c_str());
    HostTest::CopyPartition(image_, l.start, 20480, copy);
    EXPECT_EQ(RunProgram({"e2label", copy}).out, "NEW\n");
  }
}

// Every kind --fs takes names a row of the engine's file-system table: a
// name the table lacks would fail with "no table entry" (0x950035) before
// the engine could answer for the kind itself.
TEST_F(HostFileSystems, EveryKindTheHostNamesReachesTheEngine) {
  const RunResult bad = Host({"create-volume", "--disk", "0", "--free", "0", "--fs", "none-such"});
  ASSERT_EQ(bad.status, 2);
  const size_t open = bad.err.find("(one of ");
  ASSERT_NE(open, std::string::npos) << bad.err;
  std::string list = bad.err.substr(open + 8, bad.err.find(')', open) - open - 8);
  for (char& ch : list)
    if (ch == ',') ch = ' ';
  const std::vector<std::string> kinds = Words(list);
  for (const char* expected : {"ext2", "ext3", "fat12", "fat16", "fat32", "ntfs"})
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), expected), kinds.end()) << expected << " in " << list;
  const std::string before = Sha256();
  for (const std::string& kind : kinds) {
    SCOPED_TRACE(kind);
    const RunResult r = Host({"-v", "create-volume", "--disk", "0", "--free", "1", "--fs", kind});
    if (r.status != 0) {
      EXPECT_NE(r.err.find("Apply: "), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find("0x950035"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Sha256(), before);
}

// A stale file system under the table stops a commit, as it stops the
// other commands' commits, until --force.
TEST_F(HostFileSystems, SetLabelCommitStopsAtAStaleSignatureUnlessForced) {
  ASSERT_EQ(RunProgram({"truncate", "-s", "0", image_}).status, 0);
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(TestSupport::kHostImageBytes), image_}).status, 0);
  const RunResult stale = RunProgram({"mkfs.vfat", image_});
  ASSERT_EQ(stale.status, 0) << stale.err;
  const RunResult table = RunProgram({"sfdisk", "-q", image_}, kTable);
  ASSERT_EQ(table.status, 0) << table.err;
  Make(1, "mkfs.ext2", {"-L", "OLD"});
  const std::string before = Sha256();
  const std::vector<std::string> args = {"set-label", "--disk", "0", "--partition", "1", "--label", "NEW", "--commit"};
  const RunResult stopped = Host(args);
  EXPECT_EQ(stopped.status, 1);
  EXPECT_NE(stopped.err.find(": holds a vfat file system (use --force to write over it)"), std::string::npos)
      << stopped.err;
  EXPECT_EQ(Sha256(), before);
  std::vector<std::string> forced = args;
  forced.push_back("--force");
  const RunResult done = Host(forced);
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(RunProgram({"e2label", Copy(1)}).out, "NEW\n");
}

// Superblock fields and descriptor bytes of an ext2/ext3 volume made
// hostile; byte offsets from the format itself.
constexpr uint64_t kSuper = 1024;
constexpr uint64_t kInodesCount = kSuper + 0;
constexpr uint64_t kBlocksCount = kSuper + 4;
constexpr uint64_t kBlocksPerGroup = kSuper + 32;
constexpr uint64_t kInodesPerGroup = kSuper + 40;
constexpr uint64_t kFeatureCompat = kSuper + 92;
constexpr uint64_t kFeatureIncompat = kSuper + 96;
constexpr uint64_t kJournalInode = kSuper + 224;
constexpr uint64_t kFirstMetaBg = kSuper + 260;
// 1 KiB blocks: the descriptor table is block 2; a descriptor's inode
// table field lies at 8.
constexpr uint64_t kFirstDescriptor = 2048;
constexpr uint64_t kCopyDescriptor = 8194 * 1024;

struct HostileCase {
  const char* name;
  const char* program;
  // Patches the volume whose first byte is at `base` of `image`.
  std::function<void(const std::string& image, uint64_t base)> patch;
  // The view reads the superblock only: a fault in the descriptors is
  // found by the first operation that reads them.
  bool seenByView = true;
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostHostileSuperblock : public HostFileSystems, public ::testing::WithParamInterface<HostileCase> {};

const HostileCase kHostileCases[] = {
    // 2560 groups of 8 blocks whose inode count, 2560 x 1677728, wraps to
    // 16384 in 32 bits.
    {"group_count_wraps_the_inode_count", "mkfs.ext2",
     [](const std::string& image, uint64_t base) {
       WriteWord(image, base + kBlocksPerGroup, 8);
       WriteWord(image, base + kInodesPerGroup, 1677728);
       WriteWord(image, base + kInodesCount, 16384);
     }},
    // 2^29 groups: a descriptor table of 2^34 bytes.
    {"group_count_beyond_any_descriptor_table", "mkfs.ext2",
     [](const std::string& image, uint64_t base) {
       WriteWord(image, base + kBlocksCount, 0xFFFFFFFFu);
       WriteWord(image, base + kBlocksPerGroup, 8);
       WriteWord(image, base + kInodesPerGroup, 8);
       WriteWord(image, base + kInodesCount, 0);
     }},
    // The first group's inode table in the third group, in the primary
    // descriptor table and in its copy in group 1 (with the copy whole the
    // volume reads from it, as e2fsck reads it).
    {"inode_table_outside_its_group", "mkfs.ext2",
     [](const std::string& image, uint64_t base) {
       WriteWord(image, base + kFirstDescriptor + 8, 17000);
       WriteWord(image, base + kCopyDescriptor + 8, 17000);
     },
     false},
    // META_BG with its first group far past the descriptor blocks.
    {"first_meta_bg_too_large", "mkfs.ext2",
     [](const std::string& image, uint64_t base) {
       WriteWord(image, base + kFeatureCompat, ReadWord(image, base + kFeatureCompat) & ~0x10u);
       WriteWord(image, base + kFeatureIncompat, ReadWord(image, base + kFeatureIncompat) | 0x10u);
       WriteWord(image, base + kFirstMetaBg, 0x7FFFFFFFu);
     }},
    {"journal_inode_out_of_range", "mkfs.ext3",
     [](const std::string& image, uint64_t base) {
       WriteWord(image, base + kJournalInode, ReadWord(image, base + kInodesCount) + 1);
     }},
};

TEST_P(HostHostileSuperblock, ViewAndSetLabelGiveAnErrorAndWriteNothing) {
  const HostileCase& c = GetParam();
  Make(1, c.program, {"-I", "128", "-L", "OLD"});
  c.patch(image_, PartitionOffset(1));
  // The reference checker finds it broken too: it fails, or it falls back
  // to the backup superblock and descriptors.
  const RunResult check = RunProgram({"e2fsck", "-fn", Copy(1)});
  EXPECT_TRUE(check.status != 0 || (check.out + check.err).find("trying backup blocks") != std::string::npos)
      << check.out << check.err;

  const std::string before = Sha256();
  const ViewedFileSystem v = ViewJson().at(1);
  const RunResult text = Host({"view"});
  EXPECT_EQ(text.status, 0) << text.err;
  if (c.seenByView) {
    EXPECT_EQ(v.filesystem, "FS_NONE");
    EXPECT_NE(v.error.find("error 0x"), std::string::npos) << v.error;
    EXPECT_NE(text.out.find("  1: file system: error 0x"), std::string::npos) << text.out;
  }

  for (bool commit : {false, true}) {
    std::vector<std::string> args = {"set-label", "--disk", "0", "--partition", "1", "--label", "NEW"};
    if (commit) args.push_back("--commit");
    const RunResult run = Host(args);
    EXPECT_NE(run.status, 0) << run.out;
    EXPECT_NE(run.err.find(" (0x"), std::string::npos) << run.err;
  }
  EXPECT_EQ(Sha256(), before);
}

INSTANTIATE_TEST_SUITE_P(Patches, HostHostileSuperblock, ::testing::ValuesIn(kHostileCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

}  // namespace
