// vfs-watch through the host: once it says the watch is on, a created file
// gives a "changed" line naming the folder; the program ends by itself
// after its seconds. Every wait is bounded; the child is stopped by its id.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/process.h"

extern char** environ;

namespace vfs_watch_cases {

// Reads from `fd` into `text` until `marker` is in it or the time is up.
bool ReadUntil(int fd, std::string& text, const std::string& marker, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find(marker) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return text.find(marker) != std::string::npos;
    text.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

TEST(VfsHostWatch, ACreatedFileGivesAChangedLine) {
  TestSupport::TempDir dir("corvane-vfs-watch-host");
  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  std::string host = CORVANE_TEST_HOST, lib = CORVANE_TEST_REAL_PLUGIN, path = dir.Path();
  std::string a0 = "--lib", a1 = "vfs-watch", a2 = "--seconds", a3 = "4";
  char* argv[] = {&host[0], &a0[0], &lib[0], &a1[0], &path[0], &a2[0], &a3[0], nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, host.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  std::string said, printed;
  const bool watching = ReadUntil(err[0], said, "watching " + path, std::chrono::seconds(20));
  EXPECT_TRUE(watching) << said;
  if (watching) {
    // The watcher's first look comes within a second; a change before it
    // would be its starting point.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::ofstream(dir / "new") << "x";
    EXPECT_TRUE(ReadUntil(out[0], printed, "changed avfs:/localos?" + path + "/\n", std::chrono::seconds(10)))
        << printed;
  }
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "vfs-watch did not end by itself";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  close(out[0]);
  close(err[0]);
}

}  // namespace vfs_watch_cases
