// The checker process: percentages scanned from its output, its exit status
// as the outcome, against a recording checker and the real fsck.ext2.
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/base/progress_observer.h"
#include "engine/platform/fs_check_process.h"
#include "tests/engine/platform/platform_images.h"

namespace {

using Fdisk::Operations::CheckVolumeProcess;
using Fdisk::Operations::ProcessImpl;

// Keeps the `done` values in call order, so a test can compare the whole sequence. The total is
// checked on each call: progress comes on a scale of 100, even when `done` goes past it in a later
// pass.
class RecordingProgress : public Fdisk::ProgressObserver {
 public:
  void OnProgress(uint64_t done, uint64_t total) override {
    reports.push_back(done);
    EXPECT_EQ(total, 100u);
  }
  std::vector<uint64_t> reports;
};

// Records what Progress receives.
class ScanRecorder : public CheckVolumeProcess {
 public:
  // Does no work: the scanner test hands the recorder straight to ScanPercentage, which needs only
  // Progress.
  int Run(OutputHandler handler) override { return 0; }
  void Progress(int percent, int divisor) override { values.push_back(percent); }
  std::vector<int> values;
};

// An empty list means Progress is not called at all, which is not the same as {0}: "ab%c" has no
// number before its sign and still reports 0, while "250%x", over a hundred, reports nothing. In
// "12% then 40%" the second sign is ignored.
TEST(CheckScannerTest, TakesTheNumberBeforeTheFirstPercentSign) {
  struct Case {
    const char* text;
    std::vector<int> values;
  } cases[] = {
      {"Pass 1: 12%\n", {12}},  {"45.7% done", {45}}, {"50%", {}},       {"ab%c", {0}},      {"x.5%y", {0}},
      {"250%x", {}},            {"7%\n", {}},         {"100%\n", {100}}, {"no sign here", {}}, {"", {}},
      {"12% then 40%\n", {12}}, {"0009%\n", {9}},
  };
  // A new recorder for each case, so that no value carries over into the next comparison.
  for (const Case& c : cases) {
    ScanRecorder recorder;
    Fdisk::Operations::ScanPercentage(c.text, recorder);
    EXPECT_EQ(recorder.values, c.values) << c.text;
  }
}

// A percentage lower than the one before starts a new pass; an equal one does not. After 100, the
// 5 gives 105, both 30s give 130, and the 2 gives 202. The divisor applies to the sum: 50 in the
// third pass is (200 + 50) / 2 = 125.
TEST(CheckProgressTest, EachNewPassAddsAHundred) {
  RecordingProgress progress;
  ProcessImpl process("/bin/false", "/dev/none", &progress);
  for (int percent : {10, 60, 100, 5, 30, 30, 2}) process.Progress(percent, 1);
  process.Progress(50, 2);
  EXPECT_EQ(progress.reports, (std::vector<uint64_t>{10, 60, 100, 105, 130, 130, 202, 125}));
  ProcessImpl silent("/bin/false", "/dev/none", nullptr);
  EXPECT_NO_FATAL_FAILURE(silent.Progress(40, 1));
}

class CheckProcessTest : public ::testing::Test {
 protected:
  // The setting lives in the environment of the whole test program, so one left behind would
  // redirect the checks of later tests.
  void TearDown() override { unsetenv(Fdisk::Operations::kCheckerSetting); }

  // A checker that writes its arguments to a file, prints `output` (pieces
  // apart in time) and exits with `status`.
  std::string RecordingChecker(const std::vector<std::string>& output, int status) {
    const std::string path = dir_ / "checker";
    std::ofstream script(path);
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (dir_ / "args") << "\n";
    // Each piece is the format string of the shell's printf, so a percent sign must be written as
    // %% and a piece must not hold a single quote. The sleep lets the reader take one piece before
    // the next is written.
    for (const std::string& piece : output) script << "printf '" << piece << "'\nsleep 0.2\n";
    script << "exit " << status << "\n";
    // Closed before it is run: this flushes the text, and Linux refuses to execute a file still
    // open for writing.
    script.close();
    chmod(path.c_str(), 0700);
    setenv(Fdisk::Operations::kCheckerSetting, path.c_str(), 1);
    return path;
  }
  std::string Args() { return PlatformTest::ReadAll(dir_ / "args"); }

  TestSupport::TempDir dir_;
};

TEST_F(CheckProcessTest, ReportsProgressAndTheExitStatus) {
  RecordingChecker({"Pass 1: 12%%\\n", "Pass 2: 5%%\\n"}, 0);
  RecordingProgress progress;
  const CheckVolumeProcess::Outcome outcome = CheckVolumeProcess::Execute(0, "/dev/sdz9", &progress);
  EXPECT_TRUE(outcome.Succeeded());
  EXPECT_EQ(outcome.exitStatus, 0);
  // The 5 is lower than the 12 before it, so it counts as a second pass: 105.
  EXPECT_EQ(progress.reports, (std::vector<uint64_t>{12, 105}));
  // For e2fsck, -p repairs without asking, -f forces the check and -C takes the next argument,
  // descriptor 1, as the place for progress: the output that is scanned.
  EXPECT_EQ(Args(), "-pfC\n1\n/dev/sdz9\n");
}

// The status is a set of bits: 1 sets corrected, 2 sets restartRequired, and 3 sets both. From 4
// up the check has failed.
TEST_F(CheckProcessTest, ExitStatusDecidesTheOutcome) {
  struct Case {
    int status;
    bool success, corrected, restart;
  } cases[] = {{0, true, false, false}, {1, true, true, false}, {2, true, false, true},
               {3, true, true, true},   {4, false, false, false}, {8, false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    RecordingChecker({}, c.status);
    const CheckVolumeProcess::Outcome outcome = CheckVolumeProcess::Execute(0, "/dev/sdz9", nullptr);
    EXPECT_EQ(outcome.Succeeded(), c.success);
    EXPECT_EQ(outcome.exitStatus, c.status);
    EXPECT_EQ(outcome.corrected, c.corrected);
    EXPECT_EQ(outcome.restartRequired, c.restart);
    EXPECT_EQ(outcome.error.Code(), c.success ? 0u : Fdisk::Operations::CheckCodes::kCheckFailed);
  }
}

TEST_F(CheckProcessTest, ACheckThatCannotRunDoesNotPass) {
  RecordingChecker({}, 0);
  const CheckVolumeProcess::Outcome empty = CheckVolumeProcess::Execute(0, "", nullptr);
  EXPECT_EQ(empty.error.Code(), Fdisk::Operations::CheckCodes::kCannotRun);
  // The script writes its arguments as soon as it starts, so none here means that it was never
  // started for an empty device.
  EXPECT_TRUE(Args().empty());

  // A bare name is refused, though an executable called that lies in the test's folder.
  setenv(Fdisk::Operations::kCheckerSetting, "checker", 1);
  EXPECT_EQ(CheckVolumeProcess::Execute(0, "/dev/sdz9", nullptr).error.Code(), Fdisk::Operations::CheckCodes::kCannotRun);
  setenv(Fdisk::Operations::kCheckerSetting, (dir_ / "missing").c_str(), 1);
  const CheckVolumeProcess::Outcome missing = CheckVolumeProcess::Execute(0, "/dev/sdz9", nullptr);
  EXPECT_EQ(missing.error.Code(), Fdisk::Operations::CheckCodes::kCannotRun);
  // For a missing program the system's own error is kept as the reason beneath kCannotRun.
  EXPECT_EQ(missing.error.Reason().Code(), Common::kSystemErrorCode);
}

TEST_F(CheckProcessTest, OutputIsScannedOneReadAtATime) {
  // One write of 1026 bytes arrives as a read of 1024 and one of 2: the
  // number is cut, and the sign lands at index 0 of the second piece.
  RecordingChecker({std::string(1022, 'x') + "37%%\\n"}, 0);
  RecordingProgress progress;
  EXPECT_TRUE(CheckVolumeProcess::Execute(0, "/dev/sdz9", &progress).Succeeded());
  // Losing a percentage costs only the report; the outcome still comes from the exit status.
  EXPECT_TRUE(progress.reports.empty());
}

TEST_F(CheckProcessTest, TheRealCheckerOnAnExt2Image) {
  unsetenv(Fdisk::Operations::kCheckerSetting);
  const std::string mke2fs = PlatformTest::SbinTool("mke2fs");
  const std::string debugfs = PlatformTest::SbinTool("debugfs");
  ASSERT_FALSE(mke2fs.empty()) << "mke2fs is missing: install the Debian package e2fsprogs";
  const std::string image = dir_ / "ext2.img";
  PlatformTest::MakeSparse(image, 8 << 20);
  // -F makes mke2fs accept a regular file in place of a block device.
  TestSupport::ToolOutput({mke2fs, "-q", "-F", "-t", "ext2", image});
  const CheckVolumeProcess::Outcome clean = CheckVolumeProcess::Execute(0, image, nullptr);
  EXPECT_TRUE(clean.Succeeded()) << clean.exitStatus;
  EXPECT_EQ(clean.exitStatus, 0);

  // A wrong free-block count is corrected.
  TestSupport::RunProgram({debugfs, "-w", "-R", "ssv free_blocks_count 12", image});
  const CheckVolumeProcess::Outcome fixed = CheckVolumeProcess::Execute(0, image, nullptr);
  EXPECT_TRUE(fixed.Succeeded());
  EXPECT_TRUE(fixed.corrected);

  // Without its superblock magic there is no file system to check.
  const char zero[2] = {0, 0};
  // The ext2 superblock starts at byte 1024 and its two-byte magic lies 56 bytes into it.
  PlatformTest::WriteAt(image, 1024 + 56, zero, sizeof zero);
  const CheckVolumeProcess::Outcome broken = CheckVolumeProcess::Execute(0, image, nullptr);
  EXPECT_FALSE(broken.Succeeded());
  EXPECT_GE(broken.exitStatus, 4);
}

}  // namespace
