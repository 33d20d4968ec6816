// corvane_host sectors write, fill and copy against another corvane_host
// that is filling the same image: the first holds the disk exclusively from
// before its first chunk, so each writer of the second process is refused
// busy, naming the image, with nothing written; a SIGINT to the first stops
// its fill between two chunks, and the disk is free again after it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

constexpr uint64_t kLockImageBytes = 2ull << 30;
constexpr uint64_t kFillStart = 1ull << 20;
// The fill writes 100 sectors at a time.
constexpr uint64_t kChunkBytes = 100 * 512;
constexpr auto kMarkerWait = std::chrono::seconds(60);

// A corvane_host run whose standard error the test reads line by line.
class RunningHost {
 public:
  explicit RunningHost(const std::vector<std::string>& argv) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    err_ = ends[0];
  }
  ~RunningHost() {
    if (pid_ > 0) {
      kill(pid_, SIGCONT);
      kill(pid_, SIGKILL);
      Wait();
    }
    if (err_ >= 0) close(err_);
  }
  RunningHost(const RunningHost&) = delete;
  RunningHost& operator=(const RunningHost&) = delete;

  pid_t Pid() const { return pid_; }
  const std::string& Err() const { return text_; }

  // Reads standard error until a line starting with `prefix` has come,
  // the program closed it, or the wait is over.
  bool WaitForLine(const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + kMarkerWait;
    for (;;) {
      for (size_t at = 0; at < text_.size();) {
        const size_t end = text_.find('\n', at);
        if (end == std::string::npos) break;
        if (text_.compare(at, prefix.size(), prefix) == 0) return true;
        at = end + 1;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
  }

  // Reads standard error to its end, then the exit status (128 + signal).
  int Wait() {
    while (err_ >= 0 && ReadSome(-1)) {
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  bool ReadSome(int timeoutMs) {
    pollfd p{err_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(err_, buffer, sizeof buffer);
    if (n <= 0) {
      close(err_);
      err_ = -1;
      return false;
    }
    text_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  std::string text_;
};

std::string ImageBytes(const std::string& path, uint64_t at, uint64_t length) {
  std::string bytes(length, '\0');
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(at));
  in.read(&bytes[0], static_cast<std::streamsize>(length));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

struct SecondWriter {
  const char* name;
  std::vector<std::string> args;
};

TEST(HostSectorsLock, AWriterIsRefusedWhileAnotherProgramFillsAndTheFillStopsBetweenChunksOnSigint) {
  TestSupport::TempDir dir("corvane-sectors-lock");
  const std::string image = dir / "disk.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kLockImageBytes), image}).status, 0);
  const RunResult made = RunProgram({"sfdisk", "-q", "--no-reread", image}, std::string("label: dos\nstart=2048, type=83\n"));
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string data = dir / "data";
  std::ofstream(data, std::ios::binary) << std::string(700, 'W');
  const std::string head = ImageBytes(image, 0, 4096);

  const std::vector<std::string> host = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image};
  std::vector<std::string> fill = host;
  for (const char* a : {"sectors", "fill", "--disk", "0", "--at", "1M", "--length", "2000M", "--byte", "e5", "--commit"})
    fill.push_back(a);
  RunningHost first(fill);
  ASSERT_GT(first.Pid(), 0);
  ASSERT_TRUE(first.WaitForLine("progress ")) << "no progress line from the fill:\n" << first.Err();
  // Held still, it keeps the disk for as long as the others try.
  ASSERT_EQ(kill(first.Pid(), SIGSTOP), 0);

  const SecondWriter writers[] = {
      {"write", {"sectors", "write", "--disk", "0", "--at", "0", "--from", data, "--commit"}},
      {"fill", {"sectors", "fill", "--disk", "0", "--at", "0", "--length", "8", "--byte", "00", "--commit"}},
      {"copy",
       {"sectors", "copy", "--disk", "0", "--at", "100", "--length", "8", "--to-disk", "0", "--to-at", "0", "--commit"}},
  };
  for (const SecondWriter& w : writers) {
    SCOPED_TRACE(w.name);
    std::vector<std::string> argv = {"env", "CORVANE_DISK_LOCK_SECONDS=0"};
    argv.insert(argv.end(), host.begin(), host.end());
    argv.insert(argv.end(), w.args.begin(), w.args.end());
    const RunResult second = RunProgram(argv);
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.err.find(image), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("is in use by another program"), std::string::npos) << second.err;
    EXPECT_TRUE(second.out.empty()) << second.out;
    EXPECT_TRUE(ImageBytes(image, 0, 4096) == head) << "the refused run wrote the image's first sectors";
  }

  ASSERT_EQ(kill(first.Pid(), SIGCONT), 0);
  ASSERT_EQ(kill(first.Pid(), SIGINT), 0);
  const int status = first.Wait();
  EXPECT_EQ(status, 1) << first.Err();
  EXPECT_NE(first.Err().find("cancelling"), std::string::npos) << first.Err();

  // The fill stopped after a whole chunk, well before the end of its range.
  const std::string filled = ImageBytes(image, kFillStart, 64ull << 20);
  const size_t done = filled.find_first_not_of('\xe5');
  ASSERT_NE(done, std::string::npos) << "the fill ran past 64 MiB after the interrupt";
  EXPECT_EQ(done % kChunkBytes, 0u) << "stopped inside a chunk at byte " << done;
  EXPECT_EQ(filled.find_first_not_of('\0', done), std::string::npos) << "bytes past the stop were written";
  EXPECT_TRUE(ImageBytes(image, 0, 4096) == head) << "the first sectors changed";

  // Once it ended the disk is free: the same write goes through.
  std::vector<std::string> write = host;
  for (const auto& a : writers[0].args) write.push_back(a);
  const RunResult again = RunProgram(write);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(ImageBytes(image, 0, 700) == std::string(700, 'W')) << "the write after the fill did not land";
}

}  // namespace
