#pragma once
// What the tests need around other programs: the build's library folder, a
// runner for the build's programs and the reference tools, and scratch
// folders that go away with everything in them.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/file_digest.h"

extern char** environ;

namespace TestSupport {

// The folder the build puts its shared libraries in: the test environment
// names it; run by hand, it sits beside the binary's own folder.
inline std::string LibraryDir() {
  if (const char* dir = std::getenv("CORVANE_LIB_DIR")) return dir;
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  std::string path(exe, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/')) + "/../lib";
}

// TMPDIR when set, else /tmp.
inline std::string TempBase() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// A fresh folder below TempBase(), removed with everything in it when it
// goes. Throws when none can be made: a test must never go on to write
// below an empty path.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "corvane-test", const std::string& base = TempBase()) {
    std::string pattern = base + "/" + prefix + "-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr)
      throw std::runtime_error("cannot make a folder like " + pattern + ": " +
                               std::strerror(errno));
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

namespace detail {

// An unnamed file, closed on exec so that a child gets it only where the
// runner hands it over.
class ScratchFile {
 public:
  ScratchFile() {
    std::string pattern = TempBase() + "/corvane-run-XXXXXX";
    fd_ = mkostemp(&pattern[0], O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot make a scratch file: " + Reason());
    unlink(pattern.c_str());
  }
  ~ScratchFile() { close(fd_); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  int Fd() const { return fd_; }

  void Fill(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("cannot fill a scratch file: " + Reason());
      done += static_cast<size_t>(n);
    }
    lseek(fd_, 0, SEEK_SET);
  }

  std::string Contents() const {
    std::string data;
    char buffer[4096];
    lseek(fd_, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd_, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) data.append(buffer, static_cast<size_t>(n));
    return data;
  }

 private:
  static std::string Reason() { return std::strerror(errno); }

  int fd_ = -1;
};

// After writing, sfdisk tells the kernel about the new table: it syncs every
// file system of the machine and sleeps a quarter of a second. An image file
// has no kernel table, so that only slows every test that lays one out (and,
// run side by side, each other's syncs); a device path keeps the default.
inline void QuietPartitionTool(std::vector<std::string>& argv) {
  const std::string& program = argv.front();
  const size_t slash = program.rfind('/');
  if (program.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "sfdisk") != 0) return;
  for (const std::string& a : argv)
    if (a == "--no-tell-kernel" || a.rfind("/dev/", 0) == 0) return;
  argv.insert(argv.begin() + 1, "--no-tell-kernel");
}

}  // namespace detail

struct RunResult {
  // The exit status; -1 when the program ended by a signal, 127 when it
  // could not be started (as a shell reports it).
  int status = -1;
  std::string out;
  std::string err;
};

// `text` with every occurrence of `path` taken out: a tool's verdict read
// for words, where a temporary name may hold any of them.
inline std::string WithoutPath(std::string text, const std::string& path) {
  if (path.empty()) return text;
  for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at)) text.erase(at, path.size());
  return text;
}

// Runs argv[0] (searched on PATH) with the given arguments, no shell between.
// With `input` the program reads those bytes as its stdin; without, it
// shares the test's. Output goes to files, so a chatty program never blocks.
inline RunResult RunProgram(const std::vector<std::string>& argv,
                            const std::optional<std::string>& input = std::nullopt) {
  if (argv.empty()) throw std::invalid_argument("RunProgram needs a program");
  // `sha256sum FILE` is answered here, byte for byte as the tool prints it:
  // the tool hashes ten times slower than libcrypto, and the tests digest
  // whole images around every command. Names the tool would escape go to it.
  if (argv.size() == 2 && argv[0] == "sha256sum" && !input &&
      argv[1].find_first_of("\\\n") == std::string::npos && !argv[1].empty() && argv[1][0] != '-') {
    RunResult hashed;
    const std::string digest = FileSha256(argv[1]);
    if (digest.size() == 64 && digest.find(' ') == std::string::npos) {
      hashed.status = 0;
      hashed.out = digest + "  " + argv[1] + "\n";
    } else {
      hashed.status = 1;
      hashed.err = "sha256sum: " + digest + "\n";
    }
    return hashed;
  }
  detail::ScratchFile out;
  detail::ScratchFile err;
  std::optional<detail::ScratchFile> in;
  if (input) in.emplace().Fill(*input);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in) posix_spawn_file_actions_adddup2(&actions, in->Fd(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.Fd(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.Fd(), 2);
  std::vector<std::string> full = argv;
  detail::QuietPartitionTool(full);
  std::vector<char*> args;
  for (const std::string& a : full) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);

  RunResult result;
  if (rc != 0) {
    result.status = 127;
    result.err = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return result;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = out.Contents();
  result.err = err.Contents();
  return result;
}

// Runs a reference tool and answers its stdout; the test fails when the
// tool cannot start or does not exit with 0.
inline std::string ToolOutput(const std::vector<std::string>& argv,
                              const std::optional<std::string>& input = std::nullopt) {
  const RunResult r = RunProgram(argv, input);
  EXPECT_EQ(r.status, 0) << argv[0] << " failed: " << r.err;
  return r.out;
}

// Forks; the child runs `body` and hands back what it answers; the parent
// answers those bytes. The test fails (and the answer is empty) when the
// child cannot be made or does not hand back all of it.
inline std::string OutputOfForkedChild(const std::function<std::string()>& body) {
  int ends[2];
  if (pipe(ends) != 0) {
    ADD_FAILURE() << "no pipe: " << std::strerror(errno);
    return std::string();
  }
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    const std::string bytes = body();
    size_t put = 0;
    for (ssize_t n; put < bytes.size() && (n = write(ends[1], bytes.data() + put, bytes.size() - put)) > 0;) put += n;
    _exit(put == bytes.size() ? 0 : 1);
  }
  close(ends[1]);
  std::string got;
  char buffer[4096];
  for (ssize_t n; child > 0 && (n = read(ends[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  close(ends[0]);
  if (child < 0) {
    ADD_FAILURE() << "no child: " << std::strerror(errno);
    return std::string();
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the forked child failed";
    return std::string();
  }
  return got;
}

}  // namespace TestSupport
