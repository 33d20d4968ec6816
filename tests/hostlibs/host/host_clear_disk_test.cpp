// clear-disk end to end over the real plug-in: a dry run writes nothing, a
// commit leaves a disk whose table sfdisk reads without an entry, and a
// disk the view does not have is refused by number.
#include <gtest/gtest.h>

#include <string>

#include "tests/hostlibs/host/host_image_test.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

class HostClearDisk : public TestSupport::HostImageTest {};

TEST_F(HostClearDisk, ADryRunWritesNothingAndACommitLeavesNoEntry) {
  struct Case {
    const char* script;
    const char* label;
  };
  for (const Case& c : {Case{"label: dos\nstart=2048, size=4096, type=83\nstart=8192, size=4096, type=7\n", "dos"},
                        Case{"label: gpt\nsize=4096\nsize=4096\nsize=4096\n", "gpt"}}) {
    SCOPED_TRACE(c.label);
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
    EXPECT_EQ(dump.out.find("start="), std::string::npos) << dump.out;
    const RunResult view = Host({"view"});
    ASSERT_EQ(view.status, 0) << view.err;
  }
}

TEST_F(HostClearDisk, ADiskTheViewDoesNotHaveIsRefused) {
  ASSERT_EQ(RunProgram({"sfdisk", "-q", image_}, "label: dos\nstart=2048, size=4096, type=83\n").status, 0);
  const std::string before = Sha256();
  const RunResult refused = Host({"clear-disk", "--disk", "3", "--commit"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("3"), std::string::npos) << refused.err;
  EXPECT_EQ(Sha256(), before);
  const RunResult usage = Host({"clear-disk"});
  EXPECT_NE(usage.status, 0);
  EXPECT_NE(usage.err.find("--disk"), std::string::npos) << usage.err;
}

}  // namespace
