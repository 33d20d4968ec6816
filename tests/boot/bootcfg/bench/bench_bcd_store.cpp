// Every entry of a BCD store of 2,000 loader objects read (name, both
// devices, system root, key) through the store's parser, beside
// hivexregedit --export of the same store, interleaved: each round runs
// the two in turn, the order changing every round. The store is the
// store-shaped seed of make_registry_hive_seeds.sh with the objects merged
// in by hivexregedit, in TMPDIR. Counters: the medians, their ratio, and
// the process's peak memory beside the hive's size. A program to run by
// hand, not a test.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot/bootcfg/bcd_store.h"
#include "filecopy/posix/posix_dir.h"
#include "tests/support/process.h"
#include "tests/support/bench_commands.h"
#include "tests/support/bench_timing.h"

namespace {

constexpr int kObjects = 2000;

// Turns a nonzero exit into an exception carrying the program's error text. The benchmark function
// catches it, so a tool that fails in setup or in a round ends the benchmark with that message.
void Run(const std::vector<std::string>& argv, const std::string& input = std::string()) {
  const TestSupport::RunResult r = TestSupport::RunProgram(argv, input);
  if (r.status != 0) throw std::runtime_error(argv[0] + ": " + r.err);
}

struct Store {
  std::string dir;
  uint64_t bytes = 0;

  Store() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-bcd-bench-XXXXXX";
    if (!mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp");
    dir = pattern;
    Run({CORVANE_SOURCE_DIR "/fuzz/make_registry_hive_seeds.sh", dir + "/seeds"});
    Run({"cp", dir + "/seeds/bcd-store", dir + "/BCD"});
    std::string device = "hex:";
    // One 88-byte device element, laid out as BcdTest::MbrPartition does: type 6 at 16, size 0x48
    // = 72 = 88 - 16 at 24, signature 0x0d at 56. The byte 0x10 at 34 is the third of a
    // little-endian number at 32, so the start is 0x100000 bytes, or sector 2048.
    for (int i = 0; i < 88; ++i) {
      const int value = i == 16 ? 6 : i == 24 ? 0x48 : i == 34 ? 0x10 : i == 52 ? 1 : i == 56 ? 0x0d : 0;
      char two[4];
      std::snprintf(two, sizeof two, "%02x", value);
      device += (i ? "," : "") + std::string(two);
    }
    std::ofstream reg(dir + "/objects.reg");
    reg << "Windows Registry Editor Version 5.00\n\n";
    for (int i = 0; i < kObjects; ++i) {
      char key[80];
      // The index fills the first group, so no two objects share a key: entry 1999 becomes
      // {000007cf-0000-4000-8000-000000000000}.
      std::snprintf(key, sizeof key, "\\Objects\\{%08x-0000-4000-8000-000000000000}", i);
      reg << "[" << key << "]\n\n[" << key << "\\Description]\n\"Type\"=dword:10200003\n\n[" << key
          << "\\Elements]\n\n";
      // Backslashes are escaped twice, for C++ and for .reg text: four here are two in the file
      // and one in the stored value.
      const std::pair<const char*, std::string> elements[] = {
          {"12000004", "\"Entry " + std::to_string(i) + "\""},
          {"12000002", "\"\\\\Windows\\\\system32\\\\winload.exe\""},
          {"22000002", "\"\\\\Windows\""},
          {"11000001", device},
          {"21000001", device}};
      for (const auto& e : elements) reg << "[" << key << "\\Elements\\" << e.first << "]\n\"Element\"=" << e.second << "\n\n";
    }
    // Closing flushes the text; hivexregedit would otherwise read a file missing its tail.
    reg.close();
    Run({"hivexregedit", "--merge", dir + "/BCD", "--prefix", "", dir + "/objects.reg"});
    // Opened at the end, so tellg gives the size of the hive after the merge.
    std::ifstream hive(dir + "/BCD", std::ios::binary | std::ios::ate);
    bytes = static_cast<uint64_t>(hive.tellg());
  }
  // Calls RunProgram and not Run, because an exception leaving a destructor would end the process.
  ~Store() { TestSupport::RunProgram({"rm", "-rf", dir}); }
};

// Built on the first call, which comes inside the benchmark's try block and before its timed loop,
// so setup costs no measured time and its exceptions are reported.
Store& Shared() {
  static Store store;
  return store;
}

using BenchSupport::Median;

// One walk of every entry; the number of entries read.
uint64_t ReadEveryEntry(const std::string& dir) {
  // Declared first and so destroyed last, after the parser and iterator that read through it.
  // Opening the hive is part of every walk, as it is of every export.
  posix_dir directory(dir);
  std::unique_ptr<Fdisk::RegKey> root = RawRegKey::Open(&directory, u"BCD", true);
  if (!root) throw std::runtime_error("the store did not open");
  qir::vista_bmgr_parser_raw parser(nullptr, std::move(root));
  std::unique_ptr<qir::nt_boot_iterator> entries(parser.CreateIterator());
  uint64_t read = 0;
  size_t sum = 0;
  for (; entries->IsValid(); entries->Next()) {
    std::unique_ptr<qir::nt_boot_entry> entry(entries->CreateEntry());
    // The sizes and device fields go into a sum handed to DoNotOptimize, so the compiler can't
    // drop the reads as unused.
    sum += entry->GetName().size() + entry->GetSystemRoot().size() + entry->GetKey().size();
    qir::BootDeviceInfo info;
    entry->GetDevice(qir::kOsDevice, info);
    sum += info.diskSignature;
    entry->GetDevice(qir::kApplicationDevice, info);
    sum += static_cast<size_t>(info.partitionStart);
    ++read;
  }
  benchmark::DoNotOptimize(sum);
  return read;
}

using BenchSupport::Millis;

void BM_ReadEveryEntry(benchmark::State& state) {
  try {
    Store& store = Shared();
    std::vector<double> ours, theirs;
    uint64_t entries = 0;
    bool oursFirst = true;
    const auto walk = [&] { entries = ReadEveryEntry(store.dir); };
    const auto exported = [&] { Run({"hivexregedit", "--export", store.dir + "/BCD", "\\"}); };
    for (auto _ : state) {
      double a = 0, b = 0;
      BenchSupport::TakeTurns(oursFirst, [&] { a = Millis(walk); }, [&] { b = Millis(exported); });
      ours.push_back(a);
      theirs.push_back(b);
      // Manual time is in seconds and the samples in milliseconds: 25 ms is passed as 0.025. Only
      // our side is reported this way; the export shows up in the counters.
      state.SetIterationTime(a / 1000);
    }
    struct rusage usage {};
    // RUSAGE_SELF leaves out child processes, so hivexregedit's own memory isn't in the peak.
    getrusage(RUSAGE_SELF, &usage);
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["ours_ms"] = Median(ours);
    state.counters["export_ms"] = Median(theirs);
    state.counters["ours/export"] = Median(ours) / Median(theirs);
    state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
    state.counters["hive_kib"] = static_cast<double>(store.bytes / 1024);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// UseManualTime makes the library take the times set in the loop. The fixed count is odd, so one
// sample stands in the middle.
BENCHMARK(BM_ReadEveryEntry)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(11);

}  // namespace

BENCHMARK_MAIN();
