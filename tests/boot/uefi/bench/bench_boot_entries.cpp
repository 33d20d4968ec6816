// The host's boot-entries listing of a machine folder with 200 Boot####
// beside `efibootmgr -v` on the same folder, as whole processes, run by
// run (ours first, then theirs). The counters give both wall times and
// their ratio. A program to run by hand, not a test.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/bench_commands.h"
#include "tests/support/child_run.h"
#include "tests/support/process.h"

namespace {

using BenchSupport::Exec;
using TestSupport::ChildRun;
using TestSupport::InChild;

constexpr const char* kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

void PutRecord(const std::string& vars, const std::string& name, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> r(2084, 0);
  for (size_t i = 0; i < name.size(); ++i) r[2 * i] = static_cast<uint8_t>(name[i]);
  const uint8_t guid[16] = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
  std::copy(guid, guid + 16, r.begin() + 1024);
  r[1040] = static_cast<uint8_t>(data.size());
  r[1041] = static_cast<uint8_t>(data.size() >> 8);
  std::copy(data.begin(), data.end(), r.begin() + 1048);
  r[2080] = 7;
  const std::string dir = vars + "/" + name + "-" + kGlobal;
  mkdir(dir.c_str(), 0755);
  std::ofstream(dir + "/raw_var", std::ios::binary).write(reinterpret_cast<const char*>(r.data()), r.size());
}

std::vector<uint8_t> Entry(int n) {
  std::vector<uint8_t> nodes(42, 0);
  nodes[0] = 4, nodes[1] = 1, nodes[2] = 42, nodes[4] = 1, nodes[9] = 8, nodes[17] = 0x20;
  for (int i = 0; i < 16; ++i) nodes[24 + i] = static_cast<uint8_t>(n + i);
  nodes[40] = 2, nodes[41] = 2;
  const std::string path = "\\EFI\\entry" + std::to_string(n) + "\\loader.efi";
  nodes.insert(nodes.end(), {4, 4, static_cast<uint8_t>(2 * path.size() + 6), 0});
  for (char c : path) nodes.insert(nodes.end(), {static_cast<uint8_t>(c), 0});
  nodes.insert(nodes.end(), {0, 0, 0x7F, 0xFF, 4, 0});
  const std::string description = "Entry " + std::to_string(n);
  std::vector<uint8_t> b = {1, 0, 0, 0, static_cast<uint8_t>(nodes.size()), 0};
  for (char c : description) b.insert(b.end(), {static_cast<uint8_t>(c), 0});
  b.insert(b.end(), {0, 0});
  b.insert(b.end(), nodes.begin(), nodes.end());
  return b;
}

void ListBootEntries(benchmark::State& state) {
  TestSupport::TempDir dir("boot-entries-bench");
  const std::string vars = dir / "sys/firmware/efi/vars";
  BenchSupport::Run({"mkdir", "-p", vars});
  BenchSupport::Run({"touch", vars + "/new_var", vars + "/del_var"});
  std::vector<uint8_t> order;
  for (int n = 0; n < 200; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "Boot%04X", n);
    PutRecord(vars, name, Entry(n));
    order.push_back(static_cast<uint8_t>(n));
    order.push_back(0);
  }
  PutRecord(vars, "BootOrder", order);
  setenv("VARS_PATH", (vars + "/").c_str(), 1);
  setenv("EFIVARFS_PATH", "/nonexistent/", 1);
  setenv("HALLORN_MANIFEST", "", 1);
  BenchSupport::PairedRuns runs;
  for (auto _ : state) {
    const ChildRun mine = InChild([&] {
      return Exec({CORVANE_BENCH_HOST, "--lib", CORVANE_BENCH_PLUGIN, "--machine", dir.Path(), "boot-entries"});
    });
    const ChildRun peer = InChild([&] { return Exec({"efibootmgr", "-v"}); });
    if (mine.status != 0 || peer.status != 0) {
      state.SkipWithError(mine.status != 0 ? "boot-entries failed" : "efibootmgr -v failed");
      break;
    }
    runs.Add(mine, peer);
  }
  runs.Report(state, "efibootmgr");
}

}  // namespace

BENCHMARK(ListBootEntries)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
