// change-volume --size/--offset end to end over the real plug-in, on dos and
// gpt images sfdisk made. The partitions carry a type that names no file
// system, so the engine carries what lies in them as raw sectors: an ext4
// mkfs made at the partition's offset (newer than the ext processor reads)
// must pass e2fsck where the table points after a move. Without --commit
// the image keeps its sha256; refusals name the image and the reason, print
// nothing on stdout and write nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/hostlibs/host/host_image_test.h"
#include "tests/support/sfdisk_entries.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

using Dumped = TestSupport::SfdiskDumpEntry;

using TestSupport::kRawDosType;
using TestSupport::kRawGptType;

class HostChangeVolumeExtent : public TestSupport::HostImageTest {
 protected:
  // Partition 1 at 2048 (8 MiB) holding an ext4, partition 2 at 40960
  // (4 MiB) empty; sectors 18432 to 40959 lie free between them.
  void Layout(const std::string& label) {
    ASSERT_EQ(RunProgram({"truncate", "-s", "0", image_}).status, 0);
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(TestSupport::kHostImageBytes), image_}).status, 0);
    const std::string type = label == "dos" ? kRawDosType : kRawGptType;
    const RunResult r = RunProgram({"sfdisk", "-q", image_}, "label: " + label + "\nstart=2048, size=16384, type=" +
                                                                 type + "\nstart=40960, size=8192, type=" + type + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const RunResult made =
        RunProgram({"mkfs.ext4", "-q", "-F", "-E", "offset=" + std::to_string(2048 * 512), image_, "8192k"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
  }
  std::vector<Dumped> Dump() { return TestSupport::SfdiskDumpEntries(image_); }
  std::string Ext4At(const Dumped& at) {
    const std::string copy = dir_ / "part.img";
    std::remove(copy.c_str());
    HostTest::CopyPartition(image_, at.start, 16384, copy);
    const RunResult r = RunProgram({"e2fsck", "-fn", copy});
    return r.status == 0 ? "" : r.out + r.err;
  }
  RunResult Change(const std::string& partition, const std::vector<std::string>& extent, bool commit) {
    std::vector<std::string> args = {"change-volume", "--disk", "0", "--partition", partition};
    args.insert(args.end(), extent.begin(), extent.end());
    if (commit) args.push_back("--commit");
    return Host(args);
  }
};

// The answer names the partition, where it lies and where it will; only the
// view changes.
TEST_F(HostChangeVolumeExtent, ADryRunQueuesTheNewExtentAndWritesNothing) {
  struct Case {
    const char* partition;
    std::vector<std::string> extent;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"2", {"--size", "16M"},
       "change-volume: will change partition 2 of disk 0 (start=40960 size=8192, 4M) to start=40960 size=32768 "
       "(16M)\n"},
      {"1", {"--offset", "20480"},
       "change-volume: will change partition 1 of disk 0 (start=2048 size=16384, 8M) to start=20480 size=16384 "
       "(8M)\n"},
      {"2", {"--offset", "10M", "--size", "10M"},
       "change-volume: will change partition 2 of disk 0 (start=40960 size=8192, 4M) to start=20480 size=20480 "
       "(10M)\n"},
  };
  for (const char* label : {"dos", "gpt"}) {
    SCOPED_TRACE(label);
    Layout(label);
    const std::string before = Sha256();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.extent[1]);
      const RunResult dry = Change(c.partition, c.extent, false);
      ASSERT_EQ(dry.status, 0) << dry.err;
      EXPECT_EQ(dry.out, c.answer);
      EXPECT_NE(dry.err.find("nothing was written"), std::string::npos) << dry.err;
      EXPECT_EQ(Sha256(), before);
    }
  }
}

// A move carries the ext4 sector by sector; a grow at the end takes the free
// space behind the partition. sfdisk reads back what the answer reported.
TEST_F(HostChangeVolumeExtent, ACommitMovesAndGrowsWhatTheTablesRead) {
  for (const char* label : {"dos", "gpt"}) {
    SCOPED_TRACE(label);
    Layout(label);
    const RunResult moved = Change("1", {"--offset", "20480"}, true);
    ASSERT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(moved.out,
              "change-volume: changed partition 1 of disk 0 (start=2048 size=16384, 8M) to start=20480 size=16384 "
              "(8M)\non disk: start=20480 size=16384\n");
    std::vector<Dumped> now = Dump();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].start, 20480u);
    EXPECT_EQ(now[0].size, 16384u);
    EXPECT_EQ(Ext4At(now[0]), "");

    const RunResult grown = Change("2", {"--size", "16M"}, true);
    ASSERT_EQ(grown.status, 0) << grown.err;
    EXPECT_NE(grown.out.find("\non disk: start=40960 size=32768\n"), std::string::npos) << grown.out;
    now = Dump();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[1].start, 40960u);
    EXPECT_EQ(now[1].size, 32768u);
    EXPECT_EQ(now[0].start, 20480u);
    EXPECT_EQ(Ext4At(now[0]), "");

    const RunResult verify = RunProgram({"sfdisk", "--verify", image_});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("No errors detected"), std::string::npos) << verify.out;
  }
}

// Whatever stops the change, the command says why and leaves every byte.
// Raw sectors do not shrink: the engine cannot tell what the cut would lose.
TEST_F(HostChangeVolumeExtent, RefusalsNameWhyAndWriteNothing) {
  struct Refusal {
    std::vector<std::string> args;
    int status;
    const char* names;
  };
  const std::vector<Refusal> refusals = {
      // mkfs.ext4's default checksummed metadata is not shrunk.
      {{"--partition", "1", "--size", "4096", "--commit"}, 1, "ext4 with metadata_csum or bigalloc is not shrunk here"},
      {{"--partition", "1", "--size", "4096"}, 1, "ext4 with metadata_csum or bigalloc is not shrunk here"},
      {{"--partition", "1", "--size", "16384", "--commit"}, 1, "lies at start=2048 size=16384 already"},
      {{"--partition", "1", "--size", "0"}, 1, "--size: "},
      {{"--partition", "1", "--size", "lots"}, 1, "--size: "},
      {{"--partition", "1", "--offset", "-5"}, 1, "--offset: "},
      {{"--partition", "1", "--size", ""}, 2, "--size needs a value"},
      {{"--partition", "1", "--size", "4096", "--logical"}, 2, "give --primary or --logical alone"},
      {{"--partition", "3", "--size", "4096", "--commit"}, 1, "no partition 3"},
  };
  for (const char* label : {"dos", "gpt"}) {
    SCOPED_TRACE(label);
    Layout(label);
    const std::string before = Sha256();
    for (const Refusal& r : refusals) {
      std::vector<std::string> args = {"change-volume", "--disk", "0"};
      args.insert(args.end(), r.args.begin(), r.args.end());
      std::string command;
      for (const std::string& a : args) command += " " + a;
      SCOPED_TRACE(command);
      const RunResult run = Host(args);
      EXPECT_EQ(run.status, r.status) << run.out << run.err;
      EXPECT_NE(run.err.find(r.names), std::string::npos) << run.err;
      if (r.status == 1) EXPECT_NE(run.err.find("disk.img"), std::string::npos) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(Sha256(), before);
    }
  }
}

// A FAT grows with its partition: without --commit nothing is written;
// with it the entry takes the new size and the volume stays whole.
TEST_F(HostChangeVolumeExtent, AFatGrowsWithItsPartitionAndStaysWhole) {
  ASSERT_EQ(RunProgram({"truncate", "-s", "0", image_}).status, 0);
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(TestSupport::kHostImageBytes), image_}).status, 0);
  const RunResult table =
      RunProgram({"sfdisk", "-q", image_}, "label: dos\nstart=2048, size=16384, type=6\nstart=40960, size=8192\n");
  ASSERT_EQ(table.status, 0) << table.err;
  const RunResult made = RunProgram({"mkfs.fat", "-F", "16", "-s", "2", "--offset=2048", image_, "8192"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const std::string before = Sha256();
  const RunResult dry = Change("1", {"--size", "20480"}, false);
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_EQ(Sha256(), before);
  const RunResult run = Change("1", {"--size", "20480"}, true);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const RunResult dump = RunProgram({"sfdisk", "--dump", image_});
  EXPECT_NE(dump.out.find("start=        2048, size=       20480"), std::string::npos) << dump.out;
  const std::string copy = dir_ / "fat.img";
  std::remove(copy.c_str());
  HostTest::CopyPartition(image_, 2048, 20480, copy);
  const RunResult fsck = RunProgram({"fsck.fat", "-n", copy});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
}

}  // namespace
