// change-volume end to end over the real plug-in: a dos partition turns
// logical and back, on images whose FAT and ext4 mkfs made at the
// partitions' offsets. Without --commit the image keeps its sha256; with it
// sfdisk --dump shows the new kind and fsck passes on the file system cut
// out where the table now points. What the engine cannot do safely, and
// what the command line gets wrong, is refused with nothing written.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/hostlibs/host/host_image_test.h"
#include "tests/support/sfdisk_entries.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

using Dumped = TestSupport::SfdiskDumpEntry;

class HostChangeVolume : public TestSupport::HostImageTest {
 protected:
  void Table(const std::string& script) {
    const RunResult r = RunProgram({"sfdisk", "-q", image_}, "label: dos\n" + script);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void Make(const std::string& kind, uint64_t start, uint64_t sectors) {
    const RunResult r =
        kind == "fat" ? RunProgram({"mkfs.fat", "-F", "16", "-s", "2", "--offset=" + std::to_string(start), image_,
                                    std::to_string(sectors / 2)})
                      : RunProgram({"mkfs.ext4", "-q", "-F", "-E", "offset=" + std::to_string(start * 512), image_,
                                    std::to_string(sectors / 2) + "k"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  std::vector<Dumped> Dump() { return TestSupport::SfdiskDumpEntries(image_); }
  // The one partition that is not the extended container.
  Dumped Holding(const std::string& kind) {
    for (const Dumped& d : Dump())
      if (d.type != "5" && d.type != "f" && d.type != "85") return d;
    ADD_FAILURE() << "no partition holds the " << kind;
    return Dumped();
  }
  std::string Fsck(const std::string& kind, const Dumped& at) {
    const std::string copy = dir_ / "part.img";
    std::remove(copy.c_str());
    HostTest::CopyPartition(image_, at.start, at.size, copy);
    const RunResult r = kind == "fat" ? RunProgram({"fsck.fat", "-n", copy}) : RunProgram({"e2fsck", "-fn", copy});
    return r.status == 0 ? "" : r.out + r.err;
  }
};

// Without --commit the change is queued on the view only: the answer names
// the partition and the kind, and the image keeps its bytes.
TEST_F(HostChangeVolume, ADryRunQueuesTheChangeAndWritesNothing) {
  Table("start=2048, size=4096, type=83\nstart=8192, size=40960, type=5\nstart=10240, size=16384, type=6\n");
  Make("fat", 10240, 16384);
  struct Case {
    std::vector<std::string> args;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {{"change-volume", "--disk", "0", "--partition", "1", "--logical"},
       "change-volume: will make partition 1 of disk 0 (start=2048 size=4096"},
      {{"change-volume", "--disk", "0", "--partition", "5", "--primary"},
       "change-volume: will make partition 5 of disk 0 (start=10240 size=16384"},
  };
  const std::string before = Sha256();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[4]);
    const RunResult dry = Host(c.args);
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out.find(c.answer), 0u) << dry.out;
    EXPECT_NE(dry.out.find(c.args[5] == "--primary" ? ") primary\n" : ") logical\n"), std::string::npos) << dry.out;
    EXPECT_NE(dry.err.find("nothing was written"), std::string::npos) << dry.err;
    EXPECT_EQ(Sha256(), before);
  }
}

// Each file system's partition turns logical, its EBR in the free first MiB,
// and back to primary; view numbers the logical partition 5, and the
// partition keeps its sectors throughout, so the boot-restore bracket
// around the real change lets it through.
TEST_F(HostChangeVolume, APartitionTurnsLogicalAndBackWithItsFileSystem) {
  struct Case {
    const char* kind;
  };
  for (const Case c : {Case{"fat"}, Case{"ext4"}}) {
    SCOPED_TRACE(c.kind);
    ASSERT_EQ(RunProgram({"truncate", "-s", "0", image_}).status, 0);
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(TestSupport::kHostImageBytes), image_}).status, 0);
    Table("start=2048, size=16384, type=" + std::string(std::string(c.kind) == "fat" ? "6" : "83") + "\n");
    Make(c.kind, 2048, 16384);

    const std::string before = Sha256();
    const std::vector<std::string> logical = {"change-volume", "--disk", "0", "--partition", "1", "--logical"};
    const RunResult dry = Host(logical);
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("change-volume: will make partition 1 of disk 0 (start=2048 size=16384"),
              std::string::npos)
        << dry.out;
    EXPECT_NE(dry.out.find(") logical\n"), std::string::npos) << dry.out;
    EXPECT_EQ(Sha256(), before);

    std::vector<std::string> commit = logical;
    commit.push_back("--commit");
    const RunResult done = Host(commit);
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_NE(done.out.find("change-volume: made partition 1 of disk 0"), std::string::npos) << done.out;
    const Dumped logicalEntry = Holding(c.kind);
    EXPECT_EQ(logicalEntry.number, 5);
    EXPECT_EQ(logicalEntry.start, 2048u);
    EXPECT_EQ(logicalEntry.size, 16384u);
    EXPECT_EQ(Fsck(c.kind, logicalEntry), "");
    EXPECT_EQ(RunProgram({"sfdisk", "--verify", image_}).status, 0);

    const RunResult back = Host({"change-volume", "--disk", "0", "--partition", "5", "--primary", "--commit"});
    ASSERT_EQ(back.status, 0) << back.err;
    const Dumped primary = Holding(c.kind);
    EXPECT_EQ(primary.number, 1);
    // The EBR goes with the extended partition.
    EXPECT_EQ(primary.start, 2048u);
    EXPECT_EQ(primary.size, 16384u);
    EXPECT_EQ(Dump().size(), 1u);
    EXPECT_EQ(Fsck(c.kind, primary), "");
  }
}

TEST_F(HostChangeVolume, RefusalsNameWhyAndWriteNothing) {
  // The ext4 between two partitions would have to move past its new EBR,
  // which the engine cannot do to a file system it does not read.
  Table("start=2048, size=8192, type=83\nstart=10240, size=16384, type=83\nstart=26624, size=8192, type=83\n");
  Make("ext4", 10240, 16384);
  struct Refusal {
    std::vector<std::string> args;
    int status;
    const char* names;
  };
  const std::vector<Refusal> refusals = {
      {{"change-volume", "--disk", "0", "--partition", "2", "--logical", "--commit"}, 1, "0x10303C"},
      {{"change-volume", "--disk", "0", "--partition", "2", "--logical"}, 1, "0x10303C"},
      {{"change-volume", "--disk", "0", "--partition", "2", "--primary", "--commit"}, 1, "is primary already"},
      {{"change-volume", "--disk", "0", "--partition", "2", "--commit"}, 2, "--primary and --logical"},
      {{"change-volume", "--disk", "0", "--partition", "2", "--primary", "--logical"}, 2, "--primary and --logical"},
      {{"change-volume", "--disk", "0", "--partition", "4", "--logical"}, 1, "no partition 4"},
  };
  const std::string before = Sha256();
  for (const Refusal& r : refusals) {
    std::string command;
    for (const std::string& a : r.args) command += " " + a;
    SCOPED_TRACE(command);
    const RunResult run = Host(r.args);
    EXPECT_EQ(run.status, r.status) << run.out << run.err;
    EXPECT_NE(run.err.find(r.names), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Sha256(), before);
  }
}

}  // namespace
