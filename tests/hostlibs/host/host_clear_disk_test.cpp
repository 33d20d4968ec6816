// clear-disk and configure-os end to end over the real plug-in: a dry run
// writes nothing, a commit leaves a disk whose table sfdisk reads without an
// entry, and what the view does not have is refused with the reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/hostlibs/host/host_image_test.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/ldm/ldmtool_view.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

// Runs the host program on disk images and judges each command by its exit status, its message and
// whether the images' hashes moved. The HostClearDisk tests use the base fixture's single image,
// given a table by sfdisk, while the HostDynamicGroup tests generate a set of disks and pass each
// of them with --image. The hash is taken before the first command, compared after a dry run, and
// only then is the commit tried. After a commit the result is read back by sfdisk or ldmtool
// rather than taken from the host's own answer.
class HostClearDisk : public TestSupport::HostImageTest {};

TEST_F(HostClearDisk, ADryRunWritesNothingAndACommitLeavesNoEntry) {
  struct Case {
    const char* script;
    const char* label;
  };
  for (const Case& c : {Case{"label: dos\nstart=2048, size=4096, type=83\nstart=8192, size=4096, type=7\n", "dos"},
                        Case{"label: gpt\nsize=4096\nsize=4096\nsize=4096\n", "gpt"}}) {
    SCOPED_TRACE(c.label);
    // Shrinking to nothing and growing again leaves an image that reads as zeros, so the gpt round
    // cannot meet remains of the dos round.
    ASSERT_EQ(RunProgram({"truncate", "-s", "0", image_}).status, 0);
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(TestSupport::kHostImageBytes), image_}).status, 0);
    const RunResult made = RunProgram({"sfdisk", "-q", image_}, c.script);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string before = Sha256();

    const RunResult dry = Host({"clear-disk", "--disk", "0"});
    ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_NE(dry.out.find("will clear disk 0"), std::string::npos) << dry.out;
    EXPECT_NE(dry.err.find("nothing was written"), std::string::npos) << dry.err;
    EXPECT_EQ(Sha256(), before);

    const RunResult done = Host({"clear-disk", "--disk", "0", "--commit"});
    ASSERT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_NE(done.out.find("cleared disk 0"), std::string::npos) << done.out;
    const RunResult dump = RunProgram({"sfdisk", "--dump", image_});
    // sfdisk --dump prints a start= field for each partition, so none in the output means that no
    // entry is left.
    EXPECT_EQ(dump.out.find("start="), std::string::npos) << dump.out;
    // The host must still be able to open and list the disk after its table was cleared.
    const RunResult view = Host({"view"});
    ASSERT_EQ(view.status, 0) << view.err;
  }
}

TEST_F(HostClearDisk, ADiskTheViewDoesNotHaveIsRefused) {
  ASSERT_EQ(RunProgram({"sfdisk", "-q", image_}, "label: dos\nstart=2048, size=4096, type=83\n").status, 0);
  const std::string before = Sha256();
  // Passing --commit matters here: without it an unchanged hash would prove only that a dry run
  // writes nothing.
  const RunResult refused = Host({"clear-disk", "--disk", "3", "--commit"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("3"), std::string::npos) << refused.err;
  EXPECT_EQ(Sha256(), before);
  const RunResult usage = Host({"clear-disk"});
  EXPECT_NE(usage.status, 0);
  EXPECT_NE(usage.err.find("--disk"), std::string::npos) << usage.err;
}

}  // namespace

namespace {

// A generated dynamic group of three disks, each named to the host.
class HostDynamicGroup : public TestSupport::HostImageTest {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests may index
  // scenario_.groups[0] without checking first that mbr512 was found.
  void SetUp() override {
    TestSupport::HostImageTest::SetUp();
    for (LdmTest::Scenario s : LdmTest::AllScenarios())
      if (s.name == "mbr512") {
        LdmTest::Generate(s, dir_.Path());
        // Stored after Generate has run, so whatever Generate sets in s is in the kept copy too.
        scenario_ = s;
      }
    ASSERT_FALSE(scenario_.disks.empty());
  }
  // The plug-in and one --image pair per disk go ahead of the command, as global flags do; three
  // disks give nine leading arguments before args.
  TestSupport::RunResult HostOver(std::vector<std::string> args) {
    std::vector<std::string> argv = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN};
    for (const auto& d : scenario_.disks) argv.insert(argv.end(), {"--image", d.image});
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  }
  std::vector<std::string> Hashes() {
    std::vector<std::string> hashes;
    // sha256sum prints 64 hex digits and then the file name; only the digits are kept, in the
    // order of scenario_.disks, so two results compare disk by disk.
    for (const auto& d : scenario_.disks) hashes.push_back(RunProgram({"sha256sum", d.image}).out.substr(0, 64));
    return hashes;
  }
  LdmTest::Scenario scenario_;
};

TEST_F(HostDynamicGroup, ConfigureOsRecordsTheGroupForTheRunningSystemAndRefusesWhatTheViewLacks) {
  const std::vector<std::string> before = Hashes();
  const RunResult dry = HostOver({"configure-os", "--primary-group", "0"});
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("will make group 0 the primary group of"), std::string::npos) << dry.out;
  EXPECT_EQ(Hashes(), before);
  // The running system here is no Windows one: it only records the group,
  // and no disk changes.
  for (const char* flag : {"--primary-group", "--clear-primary-group"}) {
    std::vector<std::string> args = {"configure-os", flag};
    // Only --primary-group takes a value. The group is set in the first round and cleared in the
    // second, and the hashes are compared after both.
    if (std::string(flag) == "--primary-group") args.push_back("0");
    args.push_back("--commit");
    const RunResult done = HostOver(args);
    ASSERT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_NE(done.out.find("configure-os: done"), std::string::npos) << done.out;
  }
  EXPECT_EQ(Hashes(), before);
  const LdmTest::LdmtoolView reader(scenario_);
  EXPECT_FALSE(reader.Group(scenario_.groups[0].guid).volumes.empty());

  struct Refusal {
    std::vector<std::string> args;
    const char* reason;
  };
  for (const Refusal& r : {Refusal{{"configure-os", "--clear-primary-group", "--os", "no-such-id", "--commit"},
                                   "no operating system no-such-id"},
                           Refusal{{"configure-os", "--primary-group", "5", "--commit"}, "not group 5"}}) {
    const RunResult refused = HostOver(r.args);
    EXPECT_NE(refused.status, 0) << refused.out;
    EXPECT_NE(refused.err.find(r.reason), std::string::npos) << refused.err;
    // The message must also name an image file, not just give the reason.
    EXPECT_NE(refused.err.find(".img"), std::string::npos) << refused.err;
  }
  const RunResult usage = HostOver({"configure-os", "--primary-group", "0", "--clear-primary-group"});
  EXPECT_NE(usage.status, 0);
  EXPECT_EQ(Hashes(), before);
}

TEST_F(HostDynamicGroup, ClearDiskOfAGroupMemberDeletesTheVolumesOnItOnlyWithCommit) {
  const std::vector<std::string> before = Hashes();
  const RunResult dry = HostOver({"clear-disk", "--disk", "0"});
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_EQ(Hashes(), before);
  const LdmTest::LdmtoolView reader(scenario_);
  // Counted before the commit, since the volumes to compare with are gone afterwards; a count of
  // zero would make the later less-than check impossible to meet.
  const size_t volumes = reader.Group(scenario_.groups[0].guid).volumes.size();
  ASSERT_GT(volumes, 0u);
  const RunResult done = HostOver({"clear-disk", "--disk", "0", "--commit"});
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  // What ldmtool still reads of the group holds fewer volumes.
  const LdmTest::ReaderScan scan = reader.ScanNamed();
  // With disk 0 cleared ldmtool may fail to scan the rest, and then the changed hashes alone show
  // that the commit took effect.
  if (scan.status == 0)
    for (const std::string& guid : scan.groups) EXPECT_LT(reader.Group(guid).volumes.size(), volumes) << guid;
  EXPECT_NE(Hashes(), before);
}

}  // namespace
