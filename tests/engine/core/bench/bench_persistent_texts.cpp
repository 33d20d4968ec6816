// The persistent text of every object of a stage of 4 disks with 128 GPT
// portions each: inside one batch, where the stage's table is built at the
// first question and serves the rest, and one question at a time, where
// each question builds it. The counters give the questions per pass and how
// long the first question of a batch took beside the whole batch: the
// table is built once per batch when the rest costs almost nothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/external_identifier.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_layout_ids.h"

namespace {

using Clock = std::chrono::steady_clock;
using Fdisk::WiseObject;
constexpr int kDisks = 4;
constexpr int kPortionsPerDisk = 128;

struct Stage {
  Stage() {
    stage->local = computer;
    Ask(computer);
    for (int d = 0; d < kDisks; ++d) {
      const WiseObject<Fdisk::DiskImpl> disk = build.Disk();
      disk->GetProperties().Set(Fdisk::DiskKeys::kSignature, "sig" + std::to_string(d));
      Ask(disk);
      for (int p = 0; p < kPortionsPerDisk; ++p)
        Ask(build.Portion(new Fakes::FakeGptLocation(
            {Fakes::Extent(disk->GetHandle(), 2048 + 4096 * static_cast<uint64_t>(p), 4096)})));
    }
  }
  template <class T>
  void Ask(const WiseObject<T>& object) {
    questions.push_back([object] { return object->GetPersistentID(); });
  }

  WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  WiseObject<Fakes::FakeComputer> computer{new Fakes::FakeComputer(stage.get())};
  Fakes::LayoutBuilder build{*computer};
  std::vector<std::function<std::string()>> questions;
};

void TextsInOneBatch(benchmark::State& state) {
  Stage s;
  double first = 0;
  double whole = 0;
  size_t length = 0;
  for (auto _ : state) {
    const Clock::time_point begin = Clock::now();
    Clock::time_point answered = begin;
    {
      const Fdisk::ExtIdQueryBatch batch;
      for (size_t i = 0; i < s.questions.size(); ++i) {
        length += s.questions[i]().size();
        if (i == 0) answered = Clock::now();
      }
    }
    const Clock::time_point end = Clock::now();
    first += std::chrono::duration<double>(answered - begin).count();
    whole += std::chrono::duration<double>(end - begin).count();
    // A change of the model between batches: the next batch builds anew.
    s.stage->NoteModelChange();
    Fdisk::ForgetEarlierPortionTexts();
  }
  benchmark::DoNotOptimize(length);
  state.counters["questions"] = static_cast<double>(s.questions.size());
  state.counters["first_share"] = whole > 0 ? first / whole : 0;
}

void TextsOneByOne(benchmark::State& state) {
  Stage s;
  size_t length = 0;
  for (auto _ : state) {
    for (const auto& question : s.questions) {
      length += question().size();
      // Each question after a change: the table is built for it alone.
      s.stage->NoteModelChange();
    }
  }
  benchmark::DoNotOptimize(length);
  state.counters["questions"] = static_cast<double>(s.questions.size());
}

BENCHMARK(TextsInOneBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(TextsOneByOne)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
