// Loading the dynamic-disk groups of generated images, beside ldmtool's
// scan of the same images: the three-disk group with a volume of every
// layout, and the group of records of several fragments. A program to run
// by hand, not a test.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tests/engine/schemes/ldm/ldm_scenario_load.h"
#include "tests/support/ldm/generated_scenarios.h"
#include "tests/support/process.h"

namespace {

const LdmTest::GeneratedScenarios& Images() {
  static const LdmTest::GeneratedScenarios images("ldm-bench");
  return images;
}

const char* const kScenarios[] = {"mbr512", "fragments"};

void EngineScan(benchmark::State& state) {
  const LdmTest::Scenario& s = Images().Named(kScenarios[state.range(0)]);
  state.SetLabel(s.name);
  for (auto _ : state) {
    LdmRig::Load load(s, false);
    if (load.result.Failed() || load.driver->groups.empty()) state.SkipWithError("the groups did not load");
    benchmark::DoNotOptimize(load.driver->groups.size());
  }
}

void LdmtoolScan(benchmark::State& state) {
  const LdmTest::Scenario& s = Images().Named(kScenarios[state.range(0)]);
  state.SetLabel(s.name);
  std::vector<std::string> argv = {"ldmtool", "scan"};
  for (const LdmTest::Disk& d : s.disks)
    if (d.present) argv.push_back(d.image);
  for (auto _ : state) {
    const TestSupport::RunResult r = TestSupport::RunProgram(argv, std::string());
    if (r.status != 0) state.SkipWithError("ldmtool scan failed");
  }
}

BENCHMARK(EngineScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(LdmtoolScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
