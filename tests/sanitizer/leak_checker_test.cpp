// The leak checker under the options the sanitized suite runs with: it
// survives the thread-local blocks of libraries opened at run time wherever
// the heap puts them, still reports a leak made while a library loads, and a
// host run leaves it nothing to match against the suppressions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/sanitizer.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

constexpr const char* kFatalError = "LeakSanitizer has encountered a fatal error";

std::string Option(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr ? value : "";
}

RunResult Probe(const std::string& library, int blocks, const char* mode) {
  return RunProgram({CORVANE_LEAK_PROBE, library, std::to_string(blocks), mode});
}

TEST(SanitizedLeakChecker, SurvivesAThreadLocalBlockWhereverTheHeapPutsIt) {
  if (!TestSupport::kSanitized) GTEST_SKIP() << "the leak checker runs in the sanitized tree";
  // The runtime's record of such a block once guessed its bounds from the 16
  // bytes before it when it started 16 bytes into a page, and the walk of
  // that made-up range crashed at the exit. The blocks before it move the
  // library's block through the offsets until one starts there.
  bool reached = false;
  for (int blocks = 0; blocks < 600 && !reached; ++blocks) {
    const RunResult r = Probe(CORVANE_LEAK_PROBE_THREAD_LOCAL, blocks, "touch");
    ASSERT_EQ(r.status, 0) << blocks << " blocks before: " << r.err;
    ASSERT_EQ(r.err.find(kFatalError), std::string::npos) << blocks << " blocks before: " << r.err;
    ASSERT_EQ(r.err.find("detected memory leaks"), std::string::npos) << blocks << " blocks before: " << r.err;
    reached = std::strtoul(r.out.c_str(), nullptr, 10) == 16;
  }
  EXPECT_TRUE(reached) << "no run put the thread-local block 16 bytes into a page";
}

TEST(SanitizedLeakChecker, ReportsALeakMadeWhileALibraryLoads) {
  if (!TestSupport::kSanitized) GTEST_SKIP() << "the leak checker runs in the sanitized tree";
  // The dynamic linker's frames are below the leak on its stack: no
  // suppression may take it for one of the linker's own blocks.
  const RunResult r = Probe(CORVANE_LEAK_PROBE_LOAD_LEAK, 0, "open");
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Direct leak of 77 byte(s) in 1 object(s)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("LeakWhileLoading"), std::string::npos) << r.err;
}

TEST(SanitizedLeakChecker, AHostRunLeavesNothingToTheSuppressions) {
  if (!TestSupport::kSanitized) GTEST_SKIP() << "the leak checker runs in the sanitized tree";
  // What the suppressions take is symbolized at the exit, which reads the
  // line tables of every module loaded: most of a host run's time, paid by
  // every sanitized host test. A view and a commit, whose signature probe
  // opens libblkid.
  TestSupport::TempDir dir("corvane-leak-check");
  const std::string image = dir / "disk.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", "64M", image}).status, 0);
  ASSERT_EQ(RunProgram({"sfdisk", "-q", image}, std::string("label: dos\nstart=2048, size=32768, type=83\n")).status,
            0);
  const std::string options = "LSAN_OPTIONS=" + Option("LSAN_OPTIONS") + ":print_suppressions=1";
  const std::vector<std::vector<std::string>> commands = {
      {"view"},
      {"create-volume", "--disk", "0", "--free", "1", "--size", "8MiB", "--commit"},
  };
  for (const std::vector<std::string>& command : commands) {
    std::vector<std::string> argv = {"env", options, CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN,
                                     "--image", image};
    argv.insert(argv.end(), command.begin(), command.end());
    const RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 0) << command.front() << ": " << r.err;
    EXPECT_EQ(r.err.find("Suppressions used"), std::string::npos) << command.front() << ": " << r.err;
  }
}

}  // namespace
