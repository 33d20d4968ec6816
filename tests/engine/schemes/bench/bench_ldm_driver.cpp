// The dynamic-disk driver's full pass (every group read again and its
// layer of free space and volume views built) beside ldmtool show of the
// same group, over groups of 8 to 200 spanned volumes on three disks
// (ldmtool finds no group of 256): the engine's time grows with the
// records, not with their square. A program to run by hand, not a test.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/schemes/ldm/ldm_driver.h"
#include "tests/engine/schemes/ldm/ldm_scenario_load.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/process.h"

namespace {

struct Images {
  explicit Images(uint32_t volumes) : dir("ldm-driver-bench") {
    LdmTest::detail::Builder b(80 + volumes % 100, "bench" + std::to_string(volumes));
    const size_t g = b.AddGroup("CorvBench");
    const size_t d1 = b.AddDisk(g, LdmTest::Table::kMbr, 512), d2 = b.AddDisk(g, LdmTest::Table::kMbr, 512),
                 d3 = b.AddDisk(g, LdmTest::Table::kMbr, 512);
    const size_t disks[] = {d1, d2, d3};
    for (uint32_t v = 0; v < volumes; ++v) b.AddVolume(g, LdmTest::Layout::kSpanned, {disks[v % 3], disks[(v + 1) % 3]}, 8);
    scenario = b.Take();
    LdmTest::Generate(scenario, dir.Path());
  }
  TestSupport::TempDir dir;
  LdmTest::Scenario scenario;
};

const Images& ImagesOf(uint32_t volumes) {
  static std::map<uint32_t, std::unique_ptr<Images>> made;
  std::unique_ptr<Images>& images = made[volumes];
  if (!images) images.reset(new Images(volumes));
  return *images;
}

void DriverFullPass(benchmark::State& state) {
  const Images& images = ImagesOf(static_cast<uint32_t>(state.range(0)));
  LdmRig::Load load(images.scenario, false);
  Fdisk::PS::LdmDriver driver;
  driver.SetPropertySource(&load.properties);
  driver.SetDeviceResolver([&](const Fdisk::PS::Portion&, uint32_t id) { return load.devices.at(id - 1); });
  for (auto _ : state) {
    const Fdisk::PS::PortionMap& layer = driver.ProcessDisks(load.driver->initialRaw, load.driver->initialHead, true);
    if (layer.size() < images.scenario.groups[0].volumes.size()) state.SkipWithError("volumes missing");
    benchmark::DoNotOptimize(layer.size());
  }
}

void LdmtoolShow(benchmark::State& state) {
  const Images& images = ImagesOf(static_cast<uint32_t>(state.range(0)));
  std::vector<std::string> argv = {"ldmtool"};
  for (const LdmTest::Disk& d : images.scenario.disks) {
    argv.push_back("-d");
    argv.push_back(d.image);
  }
  argv.push_back("show");
  argv.push_back("diskgroup");
  argv.push_back(images.scenario.groups[0].guid);
  for (auto _ : state) {
    const TestSupport::RunResult r = TestSupport::RunProgram(argv, std::string());
    if (r.status != 0) state.SkipWithError("ldmtool show failed");
  }
}

BENCHMARK(DriverFullPass)->Arg(8)->Arg(64)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(LdmtoolShow)->Arg(8)->Arg(64)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
