// activate-loader --esp --commit of a GRUB 2 image grown to 64 MiB, whose
// fallback copy is the bulk of the work, beside mcopy of the same file
// into the same folder, as whole processes taking turns; the fallback is
// removed (mdel) before each run. A program to run by hand, not a test.
#include <benchmark/benchmark.h>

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

constexpr uint64_t kEspStart = 2048;
constexpr uint64_t kGrownBytes = 64ull << 20;

void ActivateBeside(benchmark::State& state) {
  TestSupport::TempDir dir("esp-activation-bench");
  const std::string image = dir / "disk.img";
  const std::string at = image + "@@" + std::to_string(kEspStart * 512);
  BenchSupport::Run({"truncate", "-s", "400M", image});
  BenchSupport::Run({"sfdisk", "-q", image}, "label: gpt\nstart=2048, size=614400, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n");
  BenchSupport::Run({"mkfs.fat", "-F", "32", "--offset", "2048", image, "307200"});
  const std::string grub = dir / "grubx64.efi";
  BenchSupport::Run({"grub-mkimage", "-O", "x86_64-efi", "-p", "/boot/grub", "-o", grub, "normal"});
  {
    // Data past the sections: the image still reads, and weighs 64 MiB.
    std::ofstream out(grub, std::ios::binary | std::ios::app);
    std::string block(1 << 20, '\0');
    for (uint64_t done = 0; done < kGrownBytes; done += block.size()) {
      for (size_t i = 0; i < block.size(); i += 64) block[i] = static_cast<char>(done / block.size() + i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::string cfg = dir / "grub.cfg";
  std::ofstream(cfg) << "set timeout=1\n";
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  setenv("HALLORN_MANIFEST", "", 1);
  BenchSupport::Run({"mmd", "-i", at, "::/EFI", "::/EFI/debian", "::/EFI/Boot", "::/boot", "::/boot/grub"});
  BenchSupport::Run({"mcopy", "-i", at, grub, "::/EFI/debian/grubx64.efi"});
  BenchSupport::Run({"mcopy", "-i", at, cfg, "::/boot/grub/grub.cfg"});
  BenchSupport::PairedRuns runs;
  bool oursFirst = true;
  bool failed = false;
  for (auto _ : state) {
    ChildRun mine, peer;
    BenchSupport::TakeTurns(
        oursFirst,
        [&] {
          BenchSupport::RunQuiet({"mdel", "-i", at, "::/EFI/Boot/bootx64.efi"});
          mine = InChild([&] {
            return Exec({CORVANE_BENCH_HOST, "--lib", CORVANE_BENCH_PLUGIN, "--image", image, "activate-loader",
                         "--disk", "0", "--esp", "1", "--partition", "1", "--commit"});
          });
        },
        [&] {
          BenchSupport::RunQuiet({"mdel", "-i", at, "::/EFI/Boot/bootx64.efi"});
          peer = InChild([&] { return Exec({"mcopy", "-i", at, grub, "::/EFI/Boot/bootx64.efi"}); });
        });
    if (mine.status != 0 || peer.status != 0) {
      state.SkipWithError(mine.status != 0 ? "activate-loader failed" : "mcopy failed");
      failed = true;
      break;
    }
    runs.Add(mine, peer);
  }
  if (!failed) runs.Report(state, "mcopy");
}

}  // namespace

BENCHMARK(ActivateBeside)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
