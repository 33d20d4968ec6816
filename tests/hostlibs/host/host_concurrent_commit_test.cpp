// Pairs of corvane_host create-volume --commit started together on one
// image, on two free spaces or on the same one, dos and gpt: the BSD lock
// keeps one commit at a time on the disk. Afterwards every run that
// answered "committed" has its partition on the disk, the other answered an
// error, the table holds the old entries and the committed ones and
// nothing else, both GPT copies agree, and sfdisk and sgdisk find nothing
// wrong. A few pairs run side by side, each on an image of its own.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/sanitizer.h"
#include "tests/support/partition_table_checker.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;
using Extent = std::pair<uint64_t, uint64_t>;

using TestSupport::kSanitized;

// Under AddressSanitizer every run of the host is several times slower:
// fewer pairs there keep the suite's time bounded, the full count runs in
// the plain build.
constexpr int kPairs = kSanitized ? 16 : 50;
constexpr uint64_t kImageBytes = 64ull << 20;
// Two partitions leave two free spaces: one between them, one after.
constexpr uint64_t kBetween = 22528;
constexpr uint64_t kAfter = 81920;

struct Layout {
  const char* name;
  const char* script;
};

const Layout kLayouts[] = {
    {"dos", "label: dos\nstart=2048, size=20480, type=83\nstart=61440, size=20480, type=83\n"},
    {"gpt", "label: gpt\nstart=2048, size=20480\nstart=61440, size=20480\n"},
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

std::set<Extent> Entries(const TableCheck::Table& table) {
  std::set<Extent> out;
  for (const TableCheck::DataEntry& e : table.entries) out.emplace(e.start, e.size);
  return out;
}

// The number the host gives the free space that starts at `start`.
std::string FreeIndex(const std::string& image, uint64_t start) {
  const RunResult view = RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image, "view"});
  std::istringstream lines(view.out);
  for (std::string line; std::getline(lines, line);) {
    unsigned index = 0;
    unsigned long long at = 0, end = 0, size = 0;  // a row of the free-space table
    if (std::sscanf(line.c_str(), " %u %llu %llu %llu", &index, &at, &end, &size) == 4 && at == start)
      return std::to_string(index);
  }
  ADD_FAILURE() << "no free space at " << start << " in:\n" << view.out << view.err;
  return "";
}

struct Answer {
  RunResult run;
  bool committed = false;
  Extent created{0, 0};
};

Answer Commit(const std::string& image, const std::string& free) {
  Answer answer;
  answer.run = RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image, "create-volume",
                           "--disk", "0", "--free", free, "--commit"});
  std::istringstream lines(answer.run.out);
  for (std::string line; std::getline(lines, line);) {
    unsigned long long start = 0, size = 0;
    if (std::sscanf(line.c_str(), "new partition start=%llu size=%llu", &start, &size) == 2) answer.created = {start, size};
    if (line == "committed") answer.committed = true;
  }
  answer.committed = answer.committed && answer.run.status == 0;
  return answer;
}

std::string Describe(const Answer& a) {
  return "status " + std::to_string(a.run.status) + "\n" + a.run.out + a.run.err;
}

class HostConcurrentCommit : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    setenv("CORVANE_REBOOT_PROGRAM", "/bin/true", 1);
    setenv("CORVANE_POWEROFF_PROGRAM", "/bin/true", 1);
  }
  TestSupport::TempDir dir_{"corvane-concurrent-commit"};
};

TEST_P(HostConcurrentCommit, EveryCommittedRunIsOnDiskAndTheOtherAnswersAnError) {
  const Layout& layout = GetParam();
  const std::string base = dir_ / "base.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kImageBytes), base}).status, 0);
  const RunResult made = RunProgram({"sfdisk", "-q", base}, std::string(layout.script));
  ASSERT_EQ(made.status, 0) << made.err;
  const TableCheck::Table before = TableCheck::Read(base);
  ASSERT_TRUE(before.problems.empty()) << before.problems.front();
  const std::set<Extent> old = Entries(before);
  const std::string between = FreeIndex(base, kBetween);
  const std::string after = FreeIndex(base, kAfter);
  ASSERT_FALSE(between.empty() || after.empty());

  std::mutex mutex;
  std::vector<std::string> problems;
  int bothCommitted = 0, oneCommitted = 0;
  std::atomic<int> next{0};
  auto worker = [&](unsigned id) {
    const std::string image = dir_ / ("pair" + std::to_string(id) + ".img");
    for (int pair = next++; pair < kPairs; pair = next++) {
      // Even pairs ask for the two free spaces, odd ones both for the first.
      const bool same = pair % 2 == 1;
      std::string problem;
      if (RunProgram({"cp", "--sparse=always", base, image}).status != 0) problem = "cannot copy the image";
      Answer first, second;
      if (problem.empty()) {
        std::thread other([&] { second = Commit(image, same ? between : after); });
        first = Commit(image, between);
        other.join();
      }
      const TableCheck::Table table = TableCheck::Read(image);
      const std::set<Extent> now = Entries(table);
      std::set<Extent> expected = old;
      for (const Answer* a : {&first, &second}) {
        if (!problem.empty()) break;
        if (a->committed) {
          if (now.count(a->created) == 0) problem = "answered \"committed\" but its partition is not on the disk";
          expected.insert(a->created);
        } else if (a->run.status != 1 || a->run.err.empty()) {
          // An engine refusal or, when the other commit already took the
          // room, a free space the view no longer has: an error line either way.
          problem = "answered neither \"committed\" nor an error";
        }
      }
      if (problem.empty() && first.committed && second.committed && first.created == second.created)
        problem = "both answered \"committed\" for one partition";
      if (problem.empty() && !table.problems.empty()) problem = "the table breaks the format: " + table.problems.front();
      if (problem.empty() && now != expected) problem = "the table holds other entries than the old and the committed";
      if (problem.empty()) {
        const RunResult verified = RunProgram({"sfdisk", "--verify", image});
        if (verified.out.find("No errors detected") == std::string::npos)
          problem = "sfdisk --verify: " + verified.out + verified.err;
      }
      if (problem.empty() && std::string(layout.name) == "gpt") {
        const RunResult checked = RunProgram({"sgdisk", "-v", image});
        if (checked.out.find("No problems found") == std::string::npos)
          problem = "sgdisk -v: " + checked.out + checked.err;
      }
      std::lock_guard<std::mutex> lock(mutex);
      if (first.committed && second.committed)
        ++bothCommitted;
      else if (first.committed || second.committed)
        ++oneCommitted;
      if (!problem.empty())
        problems.push_back("pair " + std::to_string(pair) + (same ? " (one free space)" : " (two free spaces)") +
                           ": " + problem + "\nfirst: " + Describe(first) + "\nsecond: " + Describe(second));
    }
  };
  const unsigned workers = std::max(2u, std::min(4u, std::thread::hardware_concurrency() / 2));
  std::vector<std::thread> threads;
  for (unsigned id = 0; id < workers; ++id) threads.emplace_back(worker, id);
  for (std::thread& t : threads) t.join();
  std::cout << "[concurrent commit] " << layout.name << ": " << bothCommitted << " pairs both committed, "
            << oneCommitted << " one\n";
  for (const std::string& p : problems) ADD_FAILURE() << p;
  EXPECT_EQ(bothCommitted + oneCommitted, kPairs) << "a pair where neither committed";
}

INSTANTIATE_TEST_SUITE_P(Layouts, HostConcurrentCommit, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) { return info.param.name; });

}  // namespace
