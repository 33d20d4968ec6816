// A partition whose file system ends well short of it, as a grow leaves it
// when cut after its table write (made here the way that order made it:
// the file system by its real tool, the entry then grown by sfdisk alone).
// The view names it with the command that finishes it; every other command
// that would write the partition is refused without --force and writes
// nothing; the grow it names fills the partition, after which the checker
// is clean and the view says nothing more. A file system its own tool made
// a little short of its partition (a last part-block, a last group too
// small to keep) is no such partition. A shift cut while its entry spanned
// both places, run again, ends at the file system's size.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/hostlibs/host/host_image_test.h"
#include "tests/support/sfdisk_entries.h"

namespace short_file_system_tests {
namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

constexpr uint64_t kStart = 2048;
constexpr uint64_t kImageBytes = 400ull << 20;

struct Kind {
  const char* name;
  const char* type;  // dos type byte
  std::vector<std::string> mkfs;  // the volume file goes last
  const char* checker;  // run with the cut-out file last
  uint64_t madeSectors;  // the file system's size
  uint64_t grownSectors;  // the entry's, after sfdisk grew it
};

class HostShortFileSystem : public TestSupport::HostImageTest {
 protected:
  void Make(const std::string& type, const std::vector<std::string>& mkfs, uint64_t madeSectors,
            uint64_t entrySectors) {
    ASSERT_EQ(RunProgram({"truncate", "-s", "0", image_}).status, 0);
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kImageBytes), image_}).status, 0);
    Entry(type, entrySectors);
    const std::string volume = dir_ / "volume.img";
    ASSERT_EQ(RunProgram({"truncate", "-s", "0", volume}).status, 0);
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(madeSectors * 512), volume}).status, 0);
    std::vector<std::string> argv = mkfs;
    argv.push_back(volume);
    const RunResult made = RunProgram(argv);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    HostTest::PutVolume(image_, volume, kStart);
  }
  void Entry(const std::string& type, uint64_t sectors, uint64_t start = kStart) {
    const RunResult r = RunProgram({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", image_},
                                   "label: dos\nlabel-id: 0x1234abcd\nstart=" + std::to_string(start) +
                                       ", size=" + std::to_string(sectors) + ", type=" + type + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string Checked(const char* checker, uint64_t start, uint64_t sectors) {
    const std::string copy = dir_ / "check.img";
    std::remove(copy.c_str());
    HostTest::CopyPartition(image_, start, sectors, copy);
    std::vector<std::string> argv;
    std::istringstream words(checker);
    for (std::string w; words >> w;) argv.push_back(w);
    argv.push_back(copy);
    const RunResult r = RunProgram(argv);
    return r.status == 0 ? "" : r.out + r.err;
  }
  static std::string Note(uint64_t filled, uint64_t of) {
    return "partition 1: the file system fills " + std::to_string(filled) + " of its " + std::to_string(of) +
           " sectors: run `corvane_host resize-volume --disk 0 --partition 1 --size " + std::to_string(of) +
           "` to grow it";
  }
};

class HostShortFileSystemKinds : public HostShortFileSystem, public ::testing::WithParamInterface<Kind> {};

TEST_P(HostShortFileSystemKinds, TheViewNamesItOnlyTheGrowWritesAndTheGrowFillsIt) {
  const Kind& k = GetParam();
  Make(k.type, k.mkfs, k.madeSectors, k.madeSectors);
  Entry(k.type, k.grownSectors);
  ASSERT_EQ(Checked(k.checker, kStart, k.madeSectors), "");

  const RunResult view = Host({"view"});
  ASSERT_EQ(view.status, 0) << view.err;
  // The sectors the file system covers, as its kind counts them (an NTFS
  // its clusters and the backup boot sector).
  const size_t at = view.out.find("partition 1: the file system fills ");
  ASSERT_NE(at, std::string::npos) << view.out;
  const uint64_t filled = std::stoull(view.out.substr(at + 35));
  EXPECT_LE(filled, k.madeSectors);
  EXPECT_GT(filled + 2048, k.madeSectors);
  EXPECT_NE(view.out.find(Note(filled, k.grownSectors) + "\n"), std::string::npos) << view.out;
  const RunResult json = Host({"view", "--json"});
  EXPECT_EQ(json.out.find("the file system fills"), std::string::npos) << "not in the JSON document";

  const std::string before = Sha256();
  const std::vector<std::vector<std::string>> writers = {
      {"set-label", "--disk", "0", "--partition", "1", "--label", "NEW"},
      {"set-type", "--disk", "0", "--partition", "1", "--type", "83"},
      {"hide", "--disk", "0", "--partition", "1"},
      {"set-active", "--disk", "0", "--partition", "1"},
      {"delete-volume", "--disk", "0", "--partition", "1"},
      {"format-volume", "--disk", "0", "--partition", "1", "--fs", "fat32"},
      {"resize-volume", "--disk", "0", "--partition", "1", "--size", std::to_string(k.grownSectors - 2048)},
      {"resize-volume", "--disk", "0", "--partition", "1", "--start", "4096"},
      {"change-volume", "--disk", "0", "--partition", "1", "--logical"},
      {"move-volume", "--disk", "0", "--partition", "1", "--to-disk", "0", "--free", "1"},
  };
  for (const std::vector<std::string>& command : writers) {
    for (const bool commit : {false, true}) {
      std::vector<std::string> args = command;
      if (commit) args.push_back("--commit");
      SCOPED_TRACE(args[0] + (commit ? " --commit" : ""));
      const RunResult r = Host(args);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(Note(filled, k.grownSectors) + " first (or give --force)"), std::string::npos)
          << r.err;
    }
  }
  EXPECT_EQ(Sha256(), before);

  // The command the view names.
  const RunResult grown =
      Host({"resize-volume", "--disk", "0", "--partition", "1", "--size", std::to_string(k.grownSectors), "--commit"});
  ASSERT_EQ(grown.status, 0) << grown.out << grown.err;
  EXPECT_NE(grown.out.find("growing its file system from " + std::to_string(filled) + " sectors to fill it"),
            std::string::npos)
      << grown.out;
  EXPECT_EQ(Checked(k.checker, kStart, k.grownSectors), "");
  const RunResult after = Host({"view"});
  EXPECT_EQ(after.out.find("the file system fills"), std::string::npos) << after.out;
  // Filled, the same extent is nothing more to do.
  const RunResult again =
      Host({"resize-volume", "--disk", "0", "--partition", "1", "--size", std::to_string(k.grownSectors)});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("the partition lies at start=2048 size=" + std::to_string(k.grownSectors) + " already"),
            std::string::npos)
      << again.err;
  const std::vector<TestSupport::SfdiskDumpEntry> entries = TestSupport::SfdiskDumpEntries(image_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].start, kStart);
  EXPECT_EQ(entries[0].size, k.grownSectors);
  // Now every command writes again.
  const RunResult labelled = Host({"set-label", "--disk", "0", "--partition", "1", "--label", "NEW", "--commit"});
  EXPECT_EQ(labelled.status, 0) << labelled.err;
}

const Kind kKinds[] = {
    {"ext3_1k", "83", {"mkfs.ext3", "-q", "-F", "-b", "1024"}, "e2fsck -fn", 81920, 204800},
    {"ext3_4k", "83", {"mkfs.ext3", "-q", "-F", "-b", "4096"}, "e2fsck -fn", 143360, 409600},
    {"fat32", "c", {"mkfs.fat", "-F", "32", "-S", "512"}, "fsck.fat -n", 81920, 163840},
    {"fat16", "6", {"mkfs.fat", "-F", "16", "-S", "512"}, "fsck.fat -n", 81920, 163840},
    {"ntfs", "7", {"mkntfs", "-q", "-F", "-f"}, "ntfsfix -n", 81920, 163840},
};

INSTANTIATE_TEST_SUITE_P(Kinds, HostShortFileSystemKinds, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// What a file system's own tool leaves at a partition's end is not a cut
// grow: no line, and the commands write.
TEST_F(HostShortFileSystem, WhatTheToolsLeaveAtTheEndIsNoShortFileSystem) {
  struct Row {
    const char* what;
    const char* type;
    std::vector<std::string> mkfs;
    uint64_t sectors;
  };
  const std::vector<Row> rows = {
      // mke2fs drops a last group of 1 MiB: too small for its metadata.
      {"ext3 with 4 KiB blocks, 129 MiB", "83", {"mkfs.ext3", "-q", "-F", "-b", "4096"}, 129 * 2048},
      {"ext3 with 1 KiB blocks, an odd size", "83", {"mkfs.ext3", "-q", "-F", "-b", "1024"}, 81921},
      {"fat32, an odd size", "c", {"mkfs.fat", "-F", "32", "-S", "512"}, 81923},
      {"ntfs", "7", {"mkntfs", "-q", "-F", "-f"}, 81920},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Make(row.type, row.mkfs, row.sectors, row.sectors);
    const RunResult view = Host({"view"});
    ASSERT_EQ(view.status, 0) << view.err;
    EXPECT_EQ(view.out.find("the file system fills"), std::string::npos) << view.out;
    const RunResult labelled = Host({"set-label", "--disk", "0", "--partition", "1", "--label", "NEW"});
    EXPECT_EQ(labelled.status, 0) << labelled.err;
  }
}

// A shift cut after its entry took in both places (the old start, the new
// end): run again with --force, it ends where asked at the file system's
// size, not the widened entry's.
TEST_F(HostShortFileSystem, AShiftRunAgainEndsAtTheFileSystemsSize) {
  constexpr uint64_t kSectors = 204800, kShift = 61440;
  Make("83", {"mkfs.ext3", "-q", "-F", "-b", "1024"}, kSectors, kSectors);
  Entry("83", kSectors + kShift);
  const std::string before = Sha256();
  const std::vector<std::string> shift = {"resize-volume", "--disk",  "0",
                                          "--partition",   "1",       "--start",
                                          std::to_string(kStart + kShift), "--commit"};
  const RunResult refused = Host(shift);
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_EQ(Sha256(), before);
  std::vector<std::string> forced = shift;
  forced.push_back("--force");
  const RunResult done = Host(forced);
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  const std::vector<TestSupport::SfdiskDumpEntry> entries = TestSupport::SfdiskDumpEntries(image_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].start, kStart + kShift);
  EXPECT_EQ(entries[0].size, kSectors);
  EXPECT_EQ(Checked("e2fsck -fn", kStart + kShift, kSectors), "");
}

}  // namespace
}  // namespace short_file_system_tests
