// corvane_host create-volume --commit killed (SIGKILL) at random moments
// over images whose free space is full of a pattern, on a dos primary, a
// dos logical and a gpt layout: after each kill sfdisk reads either the old
// table, or the new entry with zeros at its head and tail beside entries of
// the old or the new table, and a run that answered "committed" always left
// the entry. The
// kills run side by side; the randomness of the moment is the point, the
// state on the image is what is checked.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/sfdisk_entries.h"

extern char** environ;

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;
namespace fs = std::filesystem;

constexpr uint64_t kImageSectors = 32768;
constexpr uint64_t kNewSize = 4096;
constexpr int kTrials = 200;
// The raw clear of a new partition of 512-byte sectors.
constexpr uint64_t kHead = 2056;
constexpr uint64_t kTail = 256;

struct Layout {
  const char* name;
  const char* script;
  bool logical;
  // The free space the new partition goes to starts at or after this
  // sector; the pattern covers [patternFrom, patternTo).
  uint64_t freeFrom;
  uint64_t patternFrom;
  uint64_t patternTo;
};

const Layout kLayouts[] = {
    {"dos-primary", "label: dos\nstart=2048, size=4096, type=83\n", false, 6144, 6144, 24576},
    // A logical partition after one in the extended partition.
    {"dos-logical",
     "label: dos\nstart=2048, size=2048, type=83\nstart=4096, size=28672, type=5\nstart=6144, size=2048, type=83\n",
     true, 8192, 8200, 28672},
    {"gpt", "label: gpt\nstart=2048, size=4096\n", false, 6144, 6144, 24576},
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

using Entries = TestSupport::SfdiskEntrySet;

Entries Listed(const std::string& image) { return TestSupport::SfdiskEntries(image); }

bool Zeros(const std::string& image, uint64_t first, uint64_t count) {
  std::vector<char> bytes(count * 512);
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(first * 512));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return in.good() && std::all_of(bytes.begin(), bytes.end(), [](char b) { return b == 0; });
}

void FillPattern(const std::string& image, uint64_t first, uint64_t end) {
  std::mt19937 random(5);
  std::vector<char> bytes((end - first) * 512);
  for (char& b : bytes) b = static_cast<char>(random() | 1);
  std::fstream file(image, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(first * 512));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The number the host gives the free space that starts at or after `from`.
std::string FreeIndex(const std::string& image, uint64_t from) {
  const RunResult view = RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image, "view"});
  std::istringstream lines(view.out);
  for (std::string line; std::getline(lines, line);) {
    unsigned index = 0;
    unsigned long long start = 0, end = 0, size = 0;  // a row of the free-space table
    if (std::sscanf(line.c_str(), " %u %llu %llu %llu", &index, &start, &end, &size) == 4 && start >= from &&
        size >= kNewSize + 2048)
      return std::to_string(index);
  }
  ADD_FAILURE() << "no free space from " << from << " in:\n" << view.out << view.err;
  return "";
}

struct Outcome {
  bool committed = false;
  bool killed = false;
};

// Starts the host, kills it after `delay` unless it ended first.
Outcome KillAfter(const std::vector<std::string>& argv, const std::string& output, std::chrono::microseconds delay) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Outcome outcome;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return outcome;
  }
  const auto deadline = std::chrono::steady_clock::now() + delay;
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(pid, &status, WNOHANG)) == 0 || (ended < 0 && errno == EINTR)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // Not yet waited for, the child keeps its pid: the kill reaches it
      // even when it has just ended.
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::microseconds(200)));
  }
  outcome.killed = WIFSIGNALED(status);
  std::ifstream in(output);
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  outcome.committed = WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.find("committed\n") != std::string::npos;
  return outcome;
}

class HostRandomKill : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    setenv("CORVANE_REBOOT_PROGRAM", "/bin/true", 1);
    setenv("CORVANE_POWEROFF_PROGRAM", "/bin/true", 1);
  }
  TestSupport::TempDir dir_{"corvane-random-kill"};
};

TEST_P(HostRandomKill, AKilledCommitLeavesTheOldTableOrTheNewEntryOverZeros) {
  const Layout& layout = GetParam();
  const std::string base = dir_ / "base.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kImageSectors * 512), base}).status, 0);
  const RunResult made = RunProgram({"sfdisk", "-q", base}, std::string(layout.script));
  ASSERT_EQ(made.status, 0) << made.err;
  FillPattern(base, layout.patternFrom, layout.patternTo);
  const Entries old = Listed(base);
  const std::string free = FreeIndex(base, layout.freeFrom);
  ASSERT_FALSE(free.empty());

  const std::string timed = dir_ / "timed.img";
  ASSERT_EQ(RunProgram({"cp", "--sparse=always", base, timed}).status, 0);
  auto command = [&](const std::string& image) {
    return std::vector<std::string>{CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image,
                                    "create-volume", "--disk", "0", "--free", free, "--size",
                                    std::to_string(kNewSize), "--commit"};
  };
  auto commandFor = [&](const std::string& image) {
    std::vector<std::string> argv = command(image);
    if (layout.logical) argv.insert(argv.end() - 1, "--logical");
    return argv;
  };
  const Outcome uncut = KillAfter(commandFor(timed), dir_ / "timed.out", std::chrono::hours(1));
  ASSERT_TRUE(uncut.committed) << "an uncut commit on " << layout.name;
  // The table an uncut commit leaves (the extended partition of a dos
  // table may change with it) and the new partition it reports.
  const Entries whole = Listed(timed);
  std::pair<uint64_t, uint64_t> created{0, 0};
  {
    std::ifstream in(dir_ / "timed.out");
    for (std::string line; std::getline(in, line);) {
      unsigned long long start = 0, size = 0;
      if (std::sscanf(line.c_str(), "new partition start=%llu size=%llu", &start, &size) == 2) created = {start, size};
    }
  }
  ASSERT_EQ(whole.count(created), 1u) << created.first << "+" << created.second;
  ASSERT_EQ(old.count(created), 0u);

  // How long an uncut commit takes with as many beside it as the kills
  // will have: the kills fall inside that span and a little after.
  const unsigned workers = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  std::atomic<int64_t> longest{0};
  {
    std::vector<std::thread> timing;
    for (unsigned id = 0; id < workers; ++id)
      timing.emplace_back([&, id] {
        const std::string image = dir_ / ("timing" + std::to_string(id) + ".img");
        if (RunProgram({"cp", "--sparse=always", base, image}).status != 0) return;
        const auto begun = std::chrono::steady_clock::now();
        (void)KillAfter(commandFor(image), image + ".out", std::chrono::hours(1));
        const int64_t took =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun).count();
        int64_t seen = longest.load();
        while (took > seen && !longest.compare_exchange_weak(seen, took)) {
        }
      });
    for (std::thread& t : timing) t.join();
  }
  const std::chrono::microseconds span(longest.load());
  ASSERT_GT(span.count(), 0);

  std::random_device device;
  const uint32_t seed = device();
  std::cout << "[random kill] " << layout.name << ": seed " << seed << ", an uncut commit takes " << span.count()
            << " us\n";
  std::mutex mutex;
  std::vector<std::string> problems;
  int killedBeforeTable = 0, killedAfterTable = 0, completed = 0;
  std::atomic<int> next{0};
  auto worker = [&](unsigned id) {
    std::mt19937 random(seed + id);
    const std::string image = dir_ / ("trial" + std::to_string(id) + ".img");
    const std::string output = dir_ / ("trial" + std::to_string(id) + ".out");
    for (int trial = next++; trial < kTrials; trial = next++) {
      if (RunProgram({"cp", "--sparse=always", base, image}).status != 0) {
        std::lock_guard<std::mutex> lock(mutex);
        problems.push_back("cannot copy the image");
        return;
      }
      const std::chrono::microseconds delay(
          std::uniform_int_distribution<int64_t>(0, span.count() * 6 / 5)(random));
      const Outcome outcome = KillAfter(commandFor(image), output, delay);
      const Entries now = Listed(image);
      std::string problem;
      // The new entry may appear while a dos table's container is still
      // being rewritten: every entry then is one of the old or the new table.
      const bool added = now.count(created) != 0;
      bool known = true;
      for (const auto& entry : now) known = known && (old.count(entry) != 0 || whole.count(entry) != 0);
      if (!known || (!added && now != old)) {
        std::string listed;
        for (const auto& entry : now) listed += " " + std::to_string(entry.first) + "+" + std::to_string(entry.second);
        problem = "neither the old table nor the new entry:" + listed;
      } else if (added) {
        if (!Zeros(image, created.first, std::min(kHead, created.second)) ||
            !Zeros(image, created.first + created.second - kTail, kTail))
          problem = "the new entry at " + std::to_string(created.first) + " lies over stale bytes";
      } else if (outcome.committed) {
        problem = "\"committed\" was answered with no new entry";
      }
      std::lock_guard<std::mutex> lock(mutex);
      if (!problem.empty())
        problems.push_back("trial " + std::to_string(trial) + " killed after " + std::to_string(delay.count()) +
                           " us: " + problem);
      if (outcome.committed)
        ++completed;
      else if (!added)
        ++killedBeforeTable;
      else
        ++killedAfterTable;
    }
  };
  std::vector<std::thread> threads;
  for (unsigned id = 0; id < workers; ++id) threads.emplace_back(worker, id);
  for (std::thread& t : threads) t.join();
  std::cout << "[random kill] " << layout.name << ": " << killedBeforeTable << " killed before the table, "
            << killedAfterTable << " after it, " << completed << " completed\n";
  for (const std::string& p : problems) ADD_FAILURE() << p;
}

INSTANTIATE_TEST_SUITE_P(Layouts, HostRandomKill, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
