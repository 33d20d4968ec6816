// After a failed create-volume --commit the host reads the disk again and
// says whether the partition it asked for is there: "on disk: ..." or
// "not on disk: ...". The commit is made to fail from outside the program:
// by another program holding the image's lock past a short wait (nothing
// written), and by a barrier on the image that fails, before or after the
// table write (a preloaded fsync answering EIO). Each time the line agrees
// with what sfdisk reads.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/sfdisk_entries.h"
#include "tests/support/held_lock.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;
using Extent = std::pair<uint64_t, uint64_t>;

constexpr uint64_t kImageBytes = 64ull << 20;

struct Layout {
  const char* name;
  const char* script;
};

const Layout kLayouts[] = {
    {"dos", "label: dos\nstart=2048, size=20480, type=83\n"},
    {"gpt", "label: gpt\nstart=2048, size=20480\n"},
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

struct Report {
  RunResult run;
  Extent asked{0, 0};
  // "on disk", "not on disk", or empty when the host printed no such line.
  std::string line;
  Extent reported{0, 0};
};

Report Read(const RunResult& run) {
  Report report;
  report.run = run;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    unsigned long long start = 0, size = 0;
    if (std::sscanf(line.c_str(), "new partition start=%llu size=%llu", &start, &size) == 2) report.asked = {start, size};
    for (const char* said : {"on disk", "not on disk"})
      if (std::sscanf(line.c_str(), (std::string(said) + ": create-volume start=%llu size=%llu").c_str(), &start,
                      &size) == 2) {
        report.line = said;
        report.reported = {start, size};
      }
  }
  return report;
}

std::string Sha256(const std::string& path) { return RunProgram({"sha256sum", path}).out.substr(0, 64); }

using TestSupport::HeldLock;
using TestSupport::LockedElsewhere;

class HostCommitReport : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    setenv("CORVANE_REBOOT_PROGRAM", "/bin/true", 1);
    setenv("CORVANE_POWEROFF_PROGRAM", "/bin/true", 1);
    base_ = dir_ / "base.img";
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kImageBytes), base_}).status, 0);
    const RunResult made = RunProgram({"sfdisk", "-q", base_}, std::string(GetParam().script));
    ASSERT_EQ(made.status, 0) << made.err;
    // The free space after the partition: the largest.
    const RunResult view =
        RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", base_, "view"});
    std::istringstream lines(view.out);
    unsigned long long largest = 0;
    for (std::string line; std::getline(lines, line);) {
      unsigned index = 0;
      unsigned long long start = 0, end = 0, size = 0;  // a row of the free-space table
      if (std::sscanf(line.c_str(), " %u %llu %llu %llu", &index, &start, &end, &size) == 4 && size > largest) {
        largest = size;
        free_ = std::to_string(index);
      }
    }
    ASSERT_FALSE(free_.empty()) << view.out << view.err;
  }

  std::string Fresh(const std::string& name) {
    const std::string image = dir_ / name;
    EXPECT_EQ(RunProgram({"cp", "--sparse=always", base_, image}).status, 0);
    return image;
  }

  // The create on the free space after the partition, its commit run with
  // `environment` before the host.
  std::vector<std::string> Create(const std::string& image, const std::vector<std::string>& environment) {
    std::vector<std::string> argv{"env"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    for (const char* a : {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image"}) argv.push_back(a);
    argv.push_back(image);
    for (const char* a : {"create-volume", "--disk", "0", "--free"}) argv.push_back(a);
    argv.push_back(free_);
    argv.push_back("--commit");
    return argv;
  }

  // The line must name the asked partition and agree with the disk.
  void ExpectLineAgrees(const Report& report, const std::string& image) {
    ASSERT_NE(report.run.status, 0) << report.run.out << report.run.err;
    ASSERT_FALSE(report.line.empty()) << report.run.out << report.run.err;
    EXPECT_EQ(report.reported, report.asked) << report.run.out;
    const bool there = TestSupport::SfdiskEntries(image).count(report.asked) != 0;
    EXPECT_EQ(report.line, there ? "on disk" : "not on disk") << report.run.out << report.run.err;
    const RunResult verified = RunProgram({"sfdisk", "--verify", image});
    EXPECT_NE(verified.out.find("No errors detected"), std::string::npos) << verified.out << verified.err;
  }

  TestSupport::TempDir dir_{"corvane-commit-report"};
  std::string base_;
  std::string free_;
};

TEST_P(HostCommitReport, ACommitKeptOutByAnotherProgramsLockSaysItsPartitionIsNotOnDisk) {
  const std::string image = Fresh("held.img");
  const std::string sha = Sha256(image);
  Report report;
  {
    HeldLock held(image);
    for (int i = 0; i < 2000 && !LockedElsewhere(image); ++i) usleep(5000);
    ASSERT_TRUE(LockedElsewhere(image));
    report = Read(RunProgram(Create(image, {"CORVANE_DISK_LOCK_SECONDS=1"})));
  }
  ExpectLineAgrees(report, image);
  EXPECT_EQ(report.line, "not on disk");
  EXPECT_NE((report.run.out + report.run.err).find("The disk '" + image + "' is in use by another program."),
            std::string::npos)
      << report.run.out << report.run.err;
  EXPECT_EQ(Sha256(image), sha) << "nothing written";
}

TEST_P(HostCommitReport, ACommitWhoseBarrierFailsSaysWhetherItsPartitionIsOnDisk) {
  std::vector<std::string> environment{std::string("LD_PRELOAD=") + CORVANE_TEST_FAILING_FSYNC};
  // The sanitizer's runtime then comes after the preloaded library.
  const char* asan = std::getenv("ASAN_OPTIONS");
  environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                        "verify_asan_link_order=0");
  // Fail each barrier of the commit in turn, until a run has none left to
  // fail and commits.
  std::set<std::string> seen;
  bool committed = false;
  for (int at = 1; at <= 20 && !committed; ++at) {
    SCOPED_TRACE("barrier " + std::to_string(at) + " fails");
    const std::string image = Fresh("barrier" + std::to_string(at) + ".img");
    std::vector<std::string> failing = environment;
    failing.push_back("CORVANE_FAIL_FSYNC_FILE=" + image);
    failing.push_back("CORVANE_FAIL_FSYNC_AT=" + std::to_string(at));
    const Report report = Read(RunProgram(Create(image, failing)));
    if (report.run.status == 0 && report.run.out.find("committed\n") != std::string::npos) {
      committed = true;
      EXPECT_EQ(TestSupport::SfdiskEntries(image).count(report.asked), 1u);
      break;
    }
    ExpectLineAgrees(report, image);
    seen.insert(report.line);
  }
  EXPECT_TRUE(committed) << "a commit with no failing barrier";
  EXPECT_EQ(seen, (std::set<std::string>{"on disk", "not on disk"}))
      << "a failure before the table write and one after it";
}

INSTANTIATE_TEST_SUITE_P(Layouts, HostCommitReport, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) { return info.param.name; });

}  // namespace
