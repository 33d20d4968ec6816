// The restore's SYSTEM hive pass over a stand-in disk of 10,000 partitions,
// each moved on by 64 KiB: 10,000 MountedDevices records rewritten and
// 10,000 volume instances cloned, each with a class instance of its own,
// then the hive written back; beside hivexregedit --merge of a .reg file of
// the same changes into the same hive, interleaved (the order changing
// every round). Each run starts from a fresh copy of the same seed hive in
// TMPDIR, which our writer lays compact. Counters: the medians (our pass's
// wall and CPU time, the merge's wall time) and their ratio, the changes
// made, the seed hive's size and what our pass added to it. A program to
// run by hand, not a test.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot/registry/engine_reg_key.h"
#include "boot/restore/boot_restore.h"
#include "boot/restore/hive_records.h"
#include "tests/boot/registry/hive_test_support.h"
#include "tests/boot/restore/restore_test_support.h"
#include "tests/fakes/fake_restore_workspace.h"
#include "tests/support/bench_commands.h"
#include "tests/support/bench_timing.h"
#include "tests/support/process.h"

namespace {

// CORVANE_BENCH_PARTITIONS sets another count, to see how the pass grows.
uint32_t PartitionCount() {
  const char* text = getenv("CORVANE_BENCH_PARTITIONS");
  const unsigned long count = text == nullptr ? 0 : strtoul(text, nullptr, 10);
  return count == 0 || count > 100000 ? 10000 : static_cast<uint32_t>(count);
}
const uint32_t kPartitions = PartitionCount();
// CORVANE_BENCH_OURS_ONLY=1 leaves hivexregedit out, to time the pass alone
// at counts where the merge takes minutes.
const bool kOursOnly = getenv("CORVANE_BENCH_OURS_ONLY") != nullptr && *getenv("CORVANE_BENCH_OURS_ONLY") == '1';
constexpr uint32_t kSignature = 0x1011;
constexpr uint64_t kSectors = 64;     // each partition's length
constexpr uint64_t kShift = 128;      // how far each one moved
constexpr char kClass[] = "{71A27CDD-812A-11D0-BEC7-08002BE2092F}";

void Run(const std::vector<std::string>& argv) {
  const TestSupport::RunResult r = TestSupport::RunProgram(argv);
  if (r.status != 0) throw std::runtime_error(argv[0] + ": " + r.err);
}

uint64_t StartBefore(uint32_t i) { return 2048 + uint64_t{i} * 2 * kShift; }

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string Instance(uint64_t start) {
  return "Signature" + Hex(kSignature) + "Offset" + Hex(start * 512) + "Length" + Hex(kSectors * 512);
}

std::string ValueName(uint32_t i) {
  char name[64];
  std::snprintf(name, sizeof name, "\\??\\Volume{%08x-0000-4000-8000-000000000000}", i);
  return name;
}

TestBoot::FakeComputerPlan Layout(uint64_t shift) {
  TestBoot::FakeDiskPlan disk;
  disk.id = 11;
  disk.ntSignature = kSignature;
  disk.sectorSize = 512;
  for (uint32_t i = 0; i < kPartitions; ++i) {
    TestBoot::FakePartitionPlan p;
    p.id = 1000 + i;
    p.start = StartBefore(i) + shift;
    p.size = kSectors;
    p.sectorSize = 512;
    disk.partitions.push_back(p);
  }
  TestBoot::FakeComputerPlan computer;
  computer.id = 1;
  computer.disks = {disk};
  return computer;
}

std::string RegEscaped(const std::string& name) {
  std::string escaped;
  for (const char c : name) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return escaped;
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

struct Hive {
  TestSupport::TempDir dir{"corvane-hive-records-bench"};
  std::string seed = dir / "system.seed";
  std::string changes = dir / "changes.reg";
  uint64_t bytes = 0;

  Hive() {
    // The seed is laid by our own writer: hivexregedit --merge of the same
    // records leaves every outgrown subkey list behind, a file that grows
    // with the square of the records (269 MiB at 8,000), which both sides
    // would then page through. hivexml must read it before it is used.
    // Version 1.5, whose lh lists take any number of subkeys, as the
    // SYSTEM hive of every Windows since Vista.
    HiveTest::WriteFile(seed, HiveTest::SmallestHive(5));
    {
      const boost::shared_ptr<Common::file_reg> root = HiveTest::OpenHive(dir.Path(), "system.seed", false);
      if (!root) throw std::runtime_error("our handles refused the smallest hive");
      auto create = [&](const std::string& path) {
        const boost::shared_ptr<Common::rio_reg> key = root->OpenOrCreateKey(Wide(path));
        if (!key) throw std::runtime_error("the seed lacks " + path);
        return key;
      };
      auto text = [](Common::rio_reg& key, const char* name, const std::string& value) {
        if (!key.SetStringValue(Wide(name), Wide(value), false)) throw std::runtime_error("a value was refused");
      };
      const std::string classKey = std::string("ControlSet001\\Control\\Class\\") + kClass;
      text(*create(classKey + "\\0000"), "DriverDesc", "Generic volume");
      const boost::shared_ptr<Common::rio_reg> volumes = create("ControlSet001\\Enum\\STORAGE\\Volume");
      for (uint32_t i = 0; i < kPartitions; ++i) {
        const boost::shared_ptr<Common::rio_reg> instance = volumes->OpenOrCreateKey(Wide(Instance(StartBefore(i))));
        if (!instance) throw std::runtime_error("an instance was refused");
        text(*instance, "Class", "Volume");
        text(*instance, "Driver", std::string(kClass) + "\\0000");
      }
      const boost::shared_ptr<Common::rio_reg> mounted = create("MountedDevices");
      for (uint32_t i = 0; i < kPartitions; ++i) {
        const std::string record = RestoreTest::NtRecord(kSignature, StartBefore(i) * 512);
        if (!mounted->SetBinaryValue(Wide(ValueName(i)), record.data(), static_cast<uint32_t>(record.size())))
          throw std::runtime_error("a record was refused");
      }
      if (!root->GetStore()->WriteBack()) throw std::runtime_error("the seed was not written");
    }
    const TestSupport::RunResult xml = TestSupport::RunProgram({"hivexml", seed});
    if (xml.status != 0) throw std::runtime_error("hivexml: " + xml.err);
    // The same changes as a .reg file: each record names the new start,
    // each moved partition an instance and a class instance of its own.
    std::ofstream out(changes);
    out << "Windows Registry Editor Version 5.00\n\n[\\MountedDevices]\n";
    for (uint32_t i = 0; i < kPartitions; ++i)
      out << "\"" << RegEscaped(ValueName(i)) << "\"=hex:"
          << RestoreTest::HexBytes(RestoreTest::NtRecord(kSignature, (StartBefore(i) + kShift) * 512)) << "\n";
    out << "\n";
    for (uint32_t i = 0; i < kPartitions; ++i) {
      char number[8];
      std::snprintf(number, sizeof number, "%04u", i + 1);
      out << "[\\ControlSet001\\Control\\Class\\" << kClass << "\\" << number << "]\n\"DriverDesc\"=\"Generic volume\"\n\n"
          << "[\\ControlSet001\\Enum\\STORAGE\\Volume\\" << Instance(StartBefore(i) + kShift)
          << "]\n\"Class\"=\"Volume\"\n\"Driver\"=\"" << kClass << "\\\\" << number << "\"\n\n";
    }
    out.close();
    bytes = HiveTest::ReadFile(seed).size();
  }
};

Hive& Shared() {
  static Hive hive;
  return hive;
}

// Our pass over a fresh copy; the instances it made.
uint64_t OurPass(Hive& hive, qir::boot_restore_impl& restorer) {
  std::unique_ptr<RawRegKey> root(new RawRegKey(HiveTest::OpenHive(hive.dir.Path(), "system", false)));
  const std::unique_ptr<Fdisk::RegKey> mounted = root->OpenKey(u"MountedDevices");
  const std::unique_ptr<Fdisk::RegKey> volumes = root->OpenKey(u"ControlSet001\\Enum\\STORAGE\\Volume");
  const std::unique_ptr<Fdisk::RegKey> classes =
      root->OpenKey(std::u16string(u"ControlSet001\\Control\\Class\\") + qir::kVolumeClassGuid);
  if (!mounted || !volumes || !classes) throw std::runtime_error("the hive lacks a key");
  const auto source = restorer.RecordedLayout()->get_computers()->get();
  restorer.RewriteMountedDevices(source, qir::DiskFilterPtr(), {}, {}, true, *mounted);
  qir::ClassInstanceNumbers numbers(*classes);
  restorer.RenameVolumeInstances(source, qir::DiskFilterPtr(), {}, {}, true, *classes, numbers, *volumes);
  const uint64_t made = numbers.Largest();
  if (!root->WriteBack()) throw std::runtime_error("the hive was not written back");
  return made;
}

using BenchSupport::CpuMillis;
using BenchSupport::Median;
using BenchSupport::Millis;

void BM_HiveRecordsPass(benchmark::State& state) {
  try {
    Hive& hive = Shared();
    TestBoot::RestoreWorkspaceCreator creator;
    std::string notes;
    boost::shared_ptr<qir::boot_restore_impl> restorer(new qir::boot_restore_impl());
    restorer->RecordBefore(TestBoot::MakeRestoreWorkspace(creator, {Layout(0)}, &notes));
    restorer->RestoreComputers(TestBoot::MakeRestoreWorkspace(creator, {Layout(kShift)}, &notes), {}, {});
    const std::string work = hive.dir / "system";
    const std::string theirs = hive.dir / "theirs";
    std::vector<double> ours, oursCpu, merged;
    uint64_t made = 0, after = 0;
    bool oursFirst = true;
    for (auto _ : state) {
      Run({"cp", hive.seed, work});
      Run({"cp", hive.seed, theirs});
      double a = 0, b = 0, cpu = 0;
      BenchSupport::TakeTurns(oursFirst,
                              [&] { a = Millis([&] { cpu = CpuMillis([&] { made = OurPass(hive, *restorer); }); }); },
                              [&] { if (!kOursOnly) b = Millis([&] { Run({"hivexregedit", "--merge", theirs, "--prefix", "", hive.changes}); }); });
      after = std::filesystem::file_size(work);
      ours.push_back(a);
      oursCpu.push_back(cpu);
      merged.push_back(b);
      state.SetIterationTime(a / 1000);
    }
    state.counters["instances_made"] = static_cast<double>(made);
    state.counters["ours_ms"] = Median(ours);
    state.counters["ours_cpu_ms"] = Median(oursCpu);
    state.counters["merge_ms"] = Median(merged);
    state.counters["ours/merge"] = Median(ours) / Median(merged);
    state.counters["hive_kib"] = static_cast<double>(hive.bytes / 1024);
    // What the pass added to the seed.
    state.counters["grown_kib"] = static_cast<double>((after - hive.bytes) / 1024);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

BENCHMARK(BM_HiveRecordsPass)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
