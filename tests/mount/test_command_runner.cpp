// The runner: exit codes, one child per runner, the child's environment and
// descriptors; the unmount routines' attempt sequences over recorded kernel
// calls and commands.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mount/linux/command_runner.h"
#include "mount/linux/kernel_calls.h"
#include "mount/linux/linux_utils.h"
#include "tests/support/process.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CommandRunner, ExitCodesOfShellTextsAndArgumentVectors) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;  // empty: `text` through the shell
    const char* text;
    int expected;
  };
  const Case cases[] = {
      {"exit 0", {}, "exit 0", 0},
      {"exit 3", {}, "exit 3", 3},
      {"shell finds nothing", {}, "corvane-no-such-program-here", 127},
      {"signal", {}, "kill -KILL $$", -1},
      {"argv exit 5", {"/bin/sh", "-c", "exit 5"}, nullptr, 5},
      {"argv missing program", {"/nonexistent/corvane-program"}, nullptr, 127},
      {"argv along PATH", {"true"}, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.argv.empty()) EXPECT_EQ(Mount::RunShellCommand(c.text, true), c.expected);
    else EXPECT_EQ(Mount::RunProgram(c.argv, true), c.expected);
  }
}

struct HookLog {
  std::vector<std::vector<std::string>> runs;
  int answer = -2;
};
int RecordingHook(const std::vector<std::string>& argv, void* context) {
  auto* log = static_cast<HookLog*>(context);
  log->runs.push_back(argv);
  return log->answer;
}
struct ScopedHook {
  explicit ScopedHook(HookLog& log) { Mount::SetCommandHook(&RecordingHook, &log); }
  ~ScopedHook() { Mount::SetCommandHook(nullptr, nullptr); }
};

TEST(CommandRunner, StartsAtMostOneChildAndRefusesAnUnclearRunner) {
  TestSupport::TempDir dir;
  const std::string out = dir / "runs";
  HookLog log;
  ScopedHook hook(log);
  Mount::CommandRunner* runner = Mount::CreateCommandRunner();
  Mount::SetCommandText(runner, "echo run >> '" + out + "'");
  const int pid = Mount::RunCommand(runner);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(Mount::RunCommand(runner), pid);
  EXPECT_EQ(Mount::WaitForExit(pid), 0);
  EXPECT_EQ(Mount::WaitForExit(pid), -1) << "a second child would still be waitable";
  EXPECT_EQ(ReadAll(out), "run\n");
  EXPECT_EQ(log.runs.size(), 1u);
  Mount::DestroyCommandRunner(runner);

  // Both or neither of text and arguments: -1 and nothing started.
  log.runs.clear();
  Mount::CommandRunner* neither = Mount::CreateCommandRunner();
  EXPECT_EQ(Mount::RunAndWait(neither), -1);
  Mount::CommandRunner* both = Mount::CreateCommandRunner();
  Mount::SetCommandText(both, "true");
  Mount::SetCommandArguments(both, {"true"});
  EXPECT_EQ(Mount::RunAndWait(both), -1);
  EXPECT_TRUE(log.runs.empty());
  Mount::DestroyCommandRunner(neither);
  Mount::DestroyCommandRunner(both);

  // RunAndWait collects the child and leaves the runner startable again.
  Mount::CommandRunner* again = Mount::CreateCommandRunner();
  Mount::SetCommandArguments(again, {"/bin/sh", "-c", "echo again >> '" + out + "'"});
  EXPECT_EQ(Mount::RunAndWait(again), 0);
  EXPECT_EQ(Mount::RunAndWait(again), 0);
  EXPECT_EQ(ReadAll(out), "run\nagain\nagain\n");
  Mount::DestroyCommandRunner(again);
}

TEST(CommandRunner, ChildEnvironmentDropsTheLibraryPathOnlyWhenAskedAndNeverTheReportFile) {
  TestSupport::TempDir dir;
  const char* savedPath = getenv("LD_LIBRARY_PATH");
  const std::string keep = savedPath ? savedPath : "";
  setenv("LD_LIBRARY_PATH", "/corvane/lib-marker", 1);
  setenv("QUORVEL_ERROR_REPORT_FILE", "/corvane/report-marker", 1);
  for (bool drop : {true, false}) {
    const std::string out = dir / (drop ? "dropped" : "kept");
    ASSERT_EQ(Mount::RunProgram({"/bin/sh", "-c", "env > '" + out + "'"}, drop), 0);
    const std::string env = ReadAll(out);
    EXPECT_EQ(env.find("QUORVEL_ERROR_REPORT_FILE"), std::string::npos) << env;
    EXPECT_EQ(env.find("LD_LIBRARY_PATH=/corvane/lib-marker") != std::string::npos, !drop) << env;
  }
  // The parent keeps both.
  EXPECT_STREQ(getenv("QUORVEL_ERROR_REPORT_FILE"), "/corvane/report-marker");
  unsetenv("QUORVEL_ERROR_REPORT_FILE");
  if (savedPath) setenv("LD_LIBRARY_PATH", keep.c_str(), 1);
  else unsetenv("LD_LIBRARY_PATH");
}

TEST(CommandRunner, ChildHasOnlyDevNullOnItsStandardDescriptors) {
  int leak[2];
  ASSERT_EQ(pipe(leak), 0);  // inheritable on purpose
  Mount::CommandRunner* runner = Mount::CreateCommandRunner();
  Mount::SetCommandArguments(runner, {"sleep", "30"});
  const int pid = Mount::RunCommand(runner);
  ASSERT_GT(pid, 0);
  // The exec has happened once the child's command line is sleep's.
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string cmdline;
  while (std::chrono::steady_clock::now() < deadline) {
    cmdline = ReadAll(proc + "/cmdline");
    if (cmdline == std::string("sleep\0" "30\0", 9)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(cmdline, std::string("sleep\0" "30\0", 9));
  // Right after the exec the dynamic loader may still hold its cache open:
  // wait until sleep sleeps (nanosleep 35 or clock_nanosleep 230).
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string call = ReadAll(proc + "/syscall");
    if (call.rfind("35 ", 0) == 0 || call.rfind("230 ", 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd")) {
    fds.push_back(e.path().filename().string());
    EXPECT_EQ(std::filesystem::read_symlink(e.path()).string(), "/dev/null") << e.path();
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  kill(pid, SIGKILL);
  EXPECT_EQ(Mount::WaitForExit(pid), -1);
  Mount::DestroyCommandRunner(runner);
  close(leak[0]);
  close(leak[1]);
}

// Kernel calls recorded as text; umount answers from a script.
struct KernelLog {
  std::vector<std::string> calls;
  std::vector<int> umountErrors;  // per umount call: 0 success, else errno
  size_t next = 0;
  int umount2Result = 0;
};
KernelLog* g_log = nullptr;

int LogUmount(const char* target) {
  g_log->calls.push_back(std::string("umount ") + target);
  const int e = g_log->next < g_log->umountErrors.size() ? g_log->umountErrors[g_log->next++] : EBUSY;
  if (e == 0) return 0;
  errno = e;
  return -1;
}
int LogUmount2(const char* target, int flags) {
  g_log->calls.push_back(std::string("umount2 ") + target + (flags == MNT_DETACH  ? " detach"
                                                              : flags == MNT_FORCE ? " force"
                                                                                   : " ?"));
  return g_log->umount2Result;
}
int LogUsleep(useconds_t us) {
  g_log->calls.push_back("wait " + std::to_string(us));
  return 0;
}

TEST(Unmount, AttemptSequencesOverTheKernelCalls) {
  struct Case {
    const char* name;
    bool olderLibc;
    uint32_t flags;
    std::vector<int> umountErrors;
    int umount2Result;
    bool expected;
    std::vector<std::string> calls;
  };
  const std::string d = "/tmp/.temp_mount_ab";
  const Case cases[] = {
      {"newer library: one lazy detach", false, 3, {}, 0, true, {"umount2 " + d + " detach"}},
      {"newer library, detach fails", false, 3, {}, -1, false, {"umount2 " + d + " detach"}},
      {"older, busy throughout, retried then forced",
       true, 3, {EBUSY, EBUSY, EBUSY}, 0, true,
       {"umount " + d, "wait 200000", "umount " + d, "wait 1000000", "umount " + d, "umount2 " + d + " force"}},
      {"older, free at once", true, 3, {0}, 0, true, {"umount " + d}},
      {"older, free on the second try", true, 3, {EBUSY, 0}, 0, true, {"umount " + d, "wait 200000", "umount " + d}},
      {"older, not busy but failing", true, 3, {EINVAL}, 0, false, {"umount " + d}},
      {"older, no retry, no force", true, 0, {EBUSY}, 0, false, {"umount " + d}},
      {"older, force only", true, 1, {EBUSY}, 0, true, {"umount " + d, "umount2 " + d + " force"}},
      {"older, retries end in another error", true, 2, {EBUSY, EBUSY, EINVAL}, 0, false,
       {"umount " + d, "wait 200000", "umount " + d, "wait 1000000", "umount " + d}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KernelLog log;
    log.umountErrors = c.umountErrors;
    log.umount2Result = c.umount2Result;
    g_log = &log;
    Mount::ScopedKernelCalls restore;
    Mount::Kernel().umount = &LogUmount;
    Mount::Kernel().umount2 = &LogUmount2;
    Mount::Kernel().usleep = &LogUsleep;
    EXPECT_EQ(Mount::UnmountWithRetryFor(d, c.flags, c.olderLibc), c.expected);
    EXPECT_EQ(log.calls, c.calls);
  }
  g_log = nullptr;
}

TEST(Unmount, CommandSequencesAreArgumentVectors) {
  // A directory a shell would split or run: one argument all the same.
  const std::string d = "/tmp/odd dir;touch x";
  using Argv = std::vector<std::string>;
  struct Case {
    const char* name;
    bool olderLibc;
    uint32_t flags;
    int exitCode;
    bool expected;
    std::vector<Argv> runs;
  };
  const Case cases[] = {
      {"flags 0 runs one command", false, 0, 1, false, {{"/bin/umount", "-l", d}}},
      {"success at once", false, 3, 0, true, {{"/bin/umount", "-l", d}}},
      {"older library, all refused", true, 3, 1, false,
       {{"/bin/umount", d}, {"/bin/umount", d}, {"/bin/umount", d}, {"/bin/umount", "-f", d}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HookLog log;
    log.answer = c.exitCode;
    ScopedHook hook(log);
    KernelLog waits;
    g_log = &waits;
    Mount::ScopedKernelCalls restore;
    Mount::Kernel().usleep = &LogUsleep;
    EXPECT_EQ(Mount::UnmountWithCommandFor(d, c.flags, c.olderLibc), c.expected);
    EXPECT_EQ(log.runs, c.runs);
    g_log = nullptr;
  }
}

}  // namespace
