#pragma once
// What the random-moment tests of the host's data-moving changes read: the
// table as sfdisk --json lists it and as sfdisk --verify finds it, the host run with its own environment and
// stopped by a signal at a moment, the resume records of a state folder and
// the line view names one by, and a volume cut out of an image as its
// checker and its peer's reader of every file see it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/cut_volume_check.h"
#include "tests/support/file_bytes.h"
#include "tests/support/file_digest.h"
#include "tests/support/partition_table_checker.h"
#include "tests/support/process.h"

namespace HostTest {
namespace DataMove {

using TestSupport::CutOutRange;
using TestSupport::FileSha256;
using TestSupport::RunProgram;
using TestSupport::RunResult;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

enum class Fs { kExt3, kFat32, kNtfs };

// Long enough for any run that is still working; one that takes more hangs.
constexpr auto kHostTimeout = std::chrono::seconds(240);

// ---- the table as sfdisk --json reads it

struct Entry {
  uint64_t start = 0;
  uint64_t size = 0;
  std::string type;
  bool operator<(const Entry& o) const { return std::tie(start, size, type) < std::tie(o.start, o.size, o.type); }
  bool operator==(const Entry& o) const { return start == o.start && size == o.size && type == o.type; }
};

struct Table {
  std::string id;
  std::set<Entry> entries;
  bool operator==(const Table& o) const { return id == o.id && entries == o.entries; }
  bool operator!=(const Table& o) const { return !(*this == o); }
};

inline std::string Describe(const Table& t) {
  std::string text = "id " + t.id + ":";
  for (const Entry& e : t.entries) text += " " + std::to_string(e.start) + "+" + std::to_string(e.size) + "/" + e.type;
  return text;
}

inline Table ReadTable(const std::string& image) {
  Table table;
  const RunResult r = RunProgram({"sfdisk", "--json", image});
  if (r.status != 0) {
    table.id = "unreadable: " + r.err;
    return table;
  }
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex("\"id\":\\s*\"([^\"]*)\""))) table.id = m[1];
  static const std::regex kPartition(
      "\"start\":\\s*([0-9]+),\\s*\"size\":\\s*([0-9]+),\\s*\"type\":\\s*\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), kPartition); it != std::sregex_iterator(); ++it)
    table.entries.insert({std::stoull((*it)[1]), std::stoull((*it)[2]), (*it)[3]});
  return table;
}

// ---- running the host

struct Hosted {
  bool started = false;
  bool exited = false;
  int status = -1;     // when exited
  int signal = 0;      // when ended by a signal
  bool sent = false;   // the signal was sent before the host ended
  bool hung = false;   // did not end within kHostTimeout
  std::chrono::microseconds took{0};
  std::string out, err;
};

inline std::string ReadWhole(const std::string& path) {
  return TestSupport::FileBytes(path);
}

inline std::string LastLine(const std::string& text) {
  std::istringstream lines(text);
  std::string last;
  for (std::string line; std::getline(lines, line);)
    if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
  return last;
}

inline std::string Tail(const std::string& text, size_t chars = 600) {
  return text.size() <= chars ? text : "..." + text.substr(text.size() - chars);
}

inline std::string Show(const Hosted& h) {
  std::string what = h.hung ? "hung" : h.exited ? "exit " + std::to_string(h.status)
                                                : "signal " + std::to_string(h.signal);
  return what + "; stdout: " + Tail(h.out) + " stderr: " + Tail(h.err);
}

// "" when sfdisk --verify finds the table of `image` clean, else what it
// said: nothing but "No errors detected." and its counts of what is used.
inline std::string TableVerified(const std::string& image) {
  const RunResult r = RunProgram({"sfdisk", "--verify", image});
  const std::string said = TestSupport::WithoutPath(r.out + r.err, image);
  bool clean = r.status == 0 && said.find("No errors detected.") != std::string::npos;
  std::istringstream lines(said);
  for (std::string line; clean && std::getline(lines, line);)
    clean = line.empty() || line == ":" || line == "No errors detected." || line.rfind("Header version", 0) == 0 ||
            line.rfind("Using ", 0) == 0 || line.rfind("A total of ", 0) == 0 || line.rfind("Remaining ", 0) == 0;
  return clean ? "" : "sfdisk --verify: " + Tail(said);
}

// What the host has written so far (stdout, stderr): true once a signal
// is to be sent.
using SignalWhen = std::function<bool(const std::string& out, const std::string& err)>;

// Starts argv with `env`, its output in `folder`; if `signal` is given,
// sends it after `delay` (or once `when` answers true) unless the host
// ended first, then waits (bounded).
inline Hosted RunHost(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& folder,
               int signal = 0, std::chrono::microseconds delay = std::chrono::microseconds(0),
               const SignalWhen& when = SignalWhen()) {
  const std::string outPath = folder + "/host.out";
  const std::string errPath = folder + "/host.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The host gets SIGINT's default disposition and an open mask, whatever
  // this thread has.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  Hosted hosted;
  if (rc != 0) {
    hosted.err = "cannot start " + argv[0];
    return hosted;
  }
  hosted.started = true;
  const auto begun = Clock::now();
  const auto deadline = begun + delay;
  auto giveUp = begun + kHostTimeout;
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0 && errno != EINTR) break;
    const auto now = Clock::now();
    if (signal != 0 && !hosted.sent && (when ? when(ReadWhole(outPath), ReadWhole(errPath)) : now >= deadline)) {
      // Not yet waited for, the child keeps its pid: the signal reaches it
      // even when it has just ended.
      kill(pid, signal);
      hosted.sent = true;
      giveUp = now + kHostTimeout;
      if (signal == SIGKILL) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      continue;
    }
    if (now >= giveUp) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      hosted.hung = true;
      break;
    }
    auto wait = std::chrono::microseconds(200);
    if (signal != 0 && !hosted.sent && !when)
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::microseconds>(deadline - now) +
                                std::chrono::microseconds(1));
    std::this_thread::sleep_for(wait);
  }
  hosted.took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begun);
  hosted.exited = WIFEXITED(status);
  hosted.status = hosted.exited ? WEXITSTATUS(status) : -1;
  hosted.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  hosted.out = ReadWhole(outPath);
  hosted.err = ReadWhole(errPath);
  return hosted;
}

// The complete records (and the part files) a state folder holds.
inline std::vector<std::string> FilesEnding(const std::string& folder, const std::string& suffix) {
  std::vector<std::string> found;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return found;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      found.push_back(it->path().string());
  }
  return found;
}

struct Interrupted {
  bool named = false;
  std::string operation;
  int step = 0, steps = 0;
  std::string disk, partition;
  std::string line;
};

inline Interrupted FindInterrupted(const std::string& text) {
  static const std::regex kLine(
      "interrupted (\\S+) \\(step ([0-9]+) of ([0-9]+)\\): run `corvane_host resume --disk ([0-9]+) --partition "
      "([0-9]+)`");
  Interrupted found;
  std::smatch m;
  if (std::regex_search(text, m, kLine)) {
    found.named = true;
    found.operation = m[1];
    found.step = std::stoi(m[2]);
    found.steps = std::stoi(m[3]);
    found.disk = m[4];
    found.partition = m[5];
    found.line = m[0];
  }
  return found;
}

// ---- trials side by side

// The run's seed: CORVANE_RANDOM_SEED when set, else a fresh one.
inline uint32_t RunSeed() {
  if (const char* text = std::getenv("CORVANE_RANDOM_SEED"))
    if (*text != '\0') return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
  return std::random_device()();
}

// CORVANE_KILL_DELAY_US: a moment fixed for every trial.
inline std::optional<int64_t> FixedDelay() {
  const char* text = std::getenv("CORVANE_KILL_DELAY_US");
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::strtoll(text, nullptr, 10);
}

// Runs `worker(id)` on `workers` threads at once and waits for them all.
inline void SideBySide(unsigned workers, const std::function<void(unsigned id)>& worker) {
  std::vector<std::thread> threads;
  for (unsigned id = 0; id < workers; ++id) threads.emplace_back(worker, id);
  for (std::thread& th : threads) th.join();
}

// "3 killed, 1 ended before the kill": how many trials of each kind.
inline std::string Tally(const std::map<std::string, int>& counts) {
  std::ostringstream tally;
  for (const auto& [what, count] : counts) tally << (tally.tellp() > 0 ? ", " : "") << count << " " << what;
  return tally.str();
}

// Copies the images of a failed trial and the host's output into a folder
// below `keep` named `name`; the line that says where.
inline std::string KeepTrial(const std::string& keep, const std::string& name,
                             const std::vector<std::pair<std::string, std::string>>& images, const Hosted& run) {
  const std::string into = keep + "/" + name;
  fs::create_directories(into);
  for (const auto& [from, as] : images) RunProgram({"cp", "-r", "--sparse=always", from, into + "/" + as});
  std::ofstream(into + "/host.txt") << Show(run) << "\n";
  return "\n    kept in " + into;
}

// ---- the volumes' contents

// The digest of sectors [start, start + count) of `image`, its holes and
// zero blocks skipped (equal exactly when the bytes are); "cannot read"
// when it cannot be read, which equals no digest.
inline std::string SectorsDigest(const std::string& image, uint64_t start, uint64_t count) {
  const std::string digest = TableCheck::RangeDigest(image, start, count);
  return digest.empty() ? "cannot read " + image : digest;
}

using FileDigests = std::map<std::string, std::string>;  // path in the volume -> sha256

inline uint64_t Le(const std::string& bytes, size_t at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The size in bytes the file system in `part` says it has; 0 when its
// first sectors name none of the kind.
inline uint64_t FileSystemBytes(Fs fs, const std::string& part) {
  std::string head(4096, '\0');
  std::ifstream in(part, std::ios::binary);
  in.read(&head[0], static_cast<std::streamsize>(head.size()));
  if (!in) return 0;
  switch (fs) {
    case Fs::kExt3:
      if (Le(head, 1024 + 56, 2) != 0xEF53) return 0;
      return Le(head, 1024 + 4, 4) << (10 + Le(head, 1024 + 24, 4));
    case Fs::kFat32: {
      const uint64_t sectors = Le(head, 19, 2) != 0 ? Le(head, 19, 2) : Le(head, 32, 4);
      return sectors * Le(head, 11, 2);
    }
    case Fs::kNtfs:
      if (head.compare(3, 8, "NTFS    ") != 0) return 0;
      return Le(head, 40, 8) * Le(head, 11, 2);
  }
  return 0;
}

// "" when the file system's own checker accepts `part`, else what it said.
inline std::string Checker(Fs fs, const std::string& part) {
  switch (fs) {
    case Fs::kExt3: {
      const RunResult r = RunProgram({"e2fsck", "-fn", part});
      return r.status == 0 ? "" : "e2fsck -fn: " + Tail(r.out + r.err);
    }
    case Fs::kFat32: {
      const RunResult r = RunProgram({"fsck.fat", "-n", part});
      // A clean volume gives the version and one summary line, nothing else.
      std::istringstream lines(r.out + r.err);
      bool extra = false;
      for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.rfind("fsck.fat ", 0) != 0 &&
            !std::regex_search(line, std::regex(": [0-9]+ files, [0-9]+/[0-9]+ clusters$")))
          extra = true;
      return r.status == 0 && !extra ? "" : "fsck.fat -n: " + Tail(r.out + r.err);
    }
    case Fs::kNtfs: {
      const RunResult r = RunProgram({"ntfsfix", "-n", part});
      const std::string said = TestSupport::WithoutPath(r.out + r.err, part);
      const bool clean = r.status == 0 && said.find("Checking the alternate boot sector... OK") != std::string::npos &&
                         said.find("processed successfully") != std::string::npos;
      return clean ? "" : "ntfsfix -n: " + Tail(said);
    }
  }
  return "no checker";
}

// Every file the peer's reader takes out of `part` into `into`, by path;
// "" when the reader worked, else what it said.
inline std::string ReadFiles(Fs fs, const std::string& part, const std::string& into, FileDigests& files) {
  std::error_code ec;
  fs::remove_all(into, ec);
  fs::create_directories(into);
  std::string problem;
  switch (fs) {
    case Fs::kExt3: {
      const RunResult r = RunProgram({"debugfs", "-R", "rdump / " + into, part});
      // debugfs answers 0 whatever happened: its only other line is its banner.
      std::istringstream lines(r.err);
      for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.rfind("debugfs ", 0) != 0) problem += line + "\n";
      if (r.status != 0) problem += "debugfs exit " + std::to_string(r.status);
      if (!problem.empty()) problem = "debugfs rdump: " + Tail(problem);
      break;
    }
    case Fs::kFat32: {
      const RunResult r =
          RunProgram({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-s", "-n", "-m", "-i", part, "::/*", into + "/"});
      if (r.status != 0 || !r.err.empty()) problem = "mcopy: " + Tail(r.out + r.err);
      break;
    }
    case Fs::kNtfs: {
      const RunResult r = RunProgram({"7z", "x", "-tntfs", "-y", "-bd", "-o" + into, part});
      if (r.status != 0 || r.out.find("Everything is Ok") == std::string::npos)
        problem = "7z x: " + Tail(TestSupport::WithoutPath(r.out + r.err, part));
      break;
    }
  }
  files.clear();
  for (auto it = fs::recursive_directory_iterator(into, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string path = fs::relative(it->path(), into).string();
    // What the readers show besides the files: 7-Zip's NTFS metadata.
    if (path.rfind("[SYSTEM]", 0) == 0) continue;
    files[path] = FileSha256(it->path().string());
  }
  fs::remove_all(into, ec);
  return problem;
}

struct Verdict {
  std::string problem;  // "" when whole
  int lost = 0;         // files missing or with other bytes
};

// The volume of `fs` on sectors [start, start + size) of `image`: its
// checker clean, `expectedBytes` its size, every file of `expected` read
// back with its digest and nothing else.
inline Verdict CheckVolume(Fs fs, const std::string& image, uint64_t start, uint64_t size, uint64_t expectedBytes,
                    const FileDigests& expected, const std::string& scratch) {
  Verdict v;
  const std::string part = scratch + "/part.img";
  std::remove(part.c_str());
  const std::string cut = CutOutRange(image, start * 512, size * 512, part);
  if (!cut.empty()) {
    v.problem = "cut: " + cut;
    v.lost = static_cast<int>(expected.size());
    return v;
  }
  std::vector<std::string> problems;
  const uint64_t bytes = FileSystemBytes(fs, part);
  if (bytes != expectedBytes)
    problems.push_back("the file system has " + std::to_string(bytes) + " bytes, not " + std::to_string(expectedBytes));
  const std::string checked = Checker(fs, part);
  if (!checked.empty()) problems.push_back(checked);
  FileDigests read;
  const std::string reader = ReadFiles(fs, part, scratch + "/files", read);
  if (!reader.empty()) problems.push_back(reader);
  int missing = 0, differ = 0, extra = 0;
  for (const auto& [path, digest] : expected) {
    const auto found = read.find(path);
    if (found == read.end())
      ++missing;
    else if (found->second != digest)
      ++differ;
  }
  for (const auto& file : read) extra += expected.count(file.first) == 0;
  v.lost = missing + differ;
  if (missing + differ + extra != 0)
    problems.push_back(std::to_string(missing) + " files missing, " + std::to_string(differ) + " with other bytes, " +
                       std::to_string(extra) + " not there before");
  std::remove(part.c_str());
  for (const std::string& p : problems) v.problem += (v.problem.empty() ? "" : "; ") + p;
  return v;
}

// A file system of `fs` made by the real tools over the whole file at
// `volume` (its size already set), filled with the files of `tree`;
// `hidden` is the sector the volume will begin at. "" or what failed.
inline std::string MakeVolume(Fs fs, const std::string& volume, const std::string& tree, uint64_t hidden,
                              const std::string& scratch) {
  const auto ran = [](const std::vector<std::string>& argv) {
    const RunResult r = RunProgram(argv);
    return r.status == 0 ? std::string() : argv[0] + ": " + r.out + r.err;
  };
  std::string problem;
  switch (fs) {
    case Fs::kExt3:
      problem = ran({"mkfs.ext3", "-q", "-F", "-b", "1024", "-d", tree, volume});
      break;
    case Fs::kFat32:
      if ((problem = ran({"mkfs.fat", "-F", "32", "-s", "1", "-h", std::to_string(hidden), "-n", "FILES", volume}))
              .empty())
        problem = ran({"sh", "-c", "MTOOLS_SKIP_CHECK=1 mcopy -s -i '" + volume + "' '" + tree + "'/* ::/"});
      break;
    case Fs::kNtfs: {
      const std::string wim = scratch + "/tree.wim";
      std::remove(wim.c_str());
      if ((problem = ran({"mkntfs", "-q", "-F", "-f", "-p", std::to_string(hidden), "-H", "255", "-S", "63", volume}))
              .empty() &&
          (problem = ran({"wimcapture", tree, wim})).empty())
        problem = ran({"wimapply", wim, volume});
      std::remove(wim.c_str());
      break;
    }
  }
  return problem;
}

}  // namespace DataMove
}  // namespace HostTest
