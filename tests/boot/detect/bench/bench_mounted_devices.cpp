// Reading the MountedDevices key of a SYSTEM hive of 2,000 values and
// finding the path of 128 GPT partitions among them, beside hivexget of the
// same key; the two interleaved, the medians and their ratio reported.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot/detect/mounted_devices.h"
#include "boot/detect/system_hive.h"
#include "boot/registry/engine_reg_key.h"
#include "filecopy/posix/posix_dir.h"
#include "tests/boot/fake_workspace.h"
#include "tests/support/process.h"
#include "tests/support/bench_timing.h"

namespace {

constexpr int kValues = 2000;
constexpr int kPartitions = 128;

// Any non-zero exit becomes an exception with the tool's name and its error text, which the
// benchmark turns into a skip.
void Run(const std::vector<std::string>& argv) {
  const TestSupport::RunResult r = TestSupport::RunProgram(argv);
  if (r.status != 0) throw std::runtime_error(argv[0] + ": " + r.err);
}

// One distinct GUID per index. The hive values and the planned partitions both take theirs from
// here, and that is what lets the detection match them.
Common::Guid GuidOf(int i) {
  Common::Guid guid;
  guid.data1 = static_cast<uint32_t>(i) + 1;
  guid.data2 = 0x4e5f;
  guid.data3 = 0x4071;
  return guid;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char two[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Without the cast a byte from 0x80 up would be sign-extended where char is signed, and 0xff
    // would print as more than two digits.
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(bytes[i]));
    // Commas between bytes, none in front: 01 and 2a give "01,2a", as a .reg file's hex: value is
    // written.
    out += (i ? "," : "") + std::string(two);
  }
  return out;
}

// A scratch directory with the SYSTEM hive, and a fake computer whose partitions are a subset of
// the devices in it.
struct Hive {
  std::string dir;
  std::shared_ptr<TestBoot::FakeComputerPlan> plan = std::make_shared<TestBoot::FakeComputerPlan>();

  Hive() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-mounted-bench-XXXXXX";
    // mkdtemp fills in the X's in place, so the pattern has to be writable and the real name is
    // known only afterwards.
    if (!mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp");
    dir = pattern;
    Run({CORVANE_SOURCE_DIR "/fuzz/make_registry_hive_seeds.sh", dir + "/seeds"});
    Run({"cp", dir + "/seeds/hive-minor3", dir + "/SYSTEM"});
    std::ofstream reg(dir + "/devices.reg");
    reg << "Windows Registry Editor Version 5.00\n\n[\\MountedDevices]\n";
    TestBoot::FakeDiskPlan disk;
    disk.scheme = 8;
    for (int i = 0; i < kValues; ++i) {
      uint8_t bytes[16];
      GuidOf(i).ToBytes(bytes);
      const std::string data = Hex(qir::MakeDmioRecord(bytes));
      const std::u16string volume = qir::MakeVolumeName(bytes);
      reg << "\"" << (i < 24 ? "\\\\DosDevices\\\\" + std::string(1, static_cast<char>('C' + i)) + ":"
                             : "\\\\??\\\\" + std::string(volume.begin() + 4, volume.end()))
          << "\"=hex:" << data << "\n";
      // 2000 / 128 is 15 in whole numbers, so values 0, 15, 30 and on get a partition. That alone
      // would give 134, and the size check stops it at 128, the last being value 1905.
      if (i % (kValues / kPartitions) == 0 && disk.partitions.size() < kPartitions) {
        TestBoot::FakePartitionPlan partition;
        partition.start = 2048 + static_cast<uint64_t>(i) * 2048;
        partition.partitionGuid = GuidOf(i);
        disk.partitions.push_back(partition);
      }
    }
    // Closed before hivexregedit starts, otherwise lines still in the buffer would be missing from
    // the merge.
    reg.close();
    plan->disks.push_back(disk);
    Run({"hivexregedit", "--merge", dir + "/SYSTEM", "--prefix", "", dir + "/devices.reg"});
  }
  // Calls RunProgram and not Run: a throw out of a destructor would end the process.
  ~Hive() { TestSupport::RunProgram({"rm", "-rf", dir}); }
};

// Built on the first call and kept until exit. The first call is made inside the benchmark's try
// block, so a failed setup is reported there.
Hive& Shared() {
  static Hive hive;
  return hive;
}

using BenchSupport::Median;

using BenchSupport::Millis;

void BM_MountedDevices(benchmark::State& state) {
  try {
    Hive& hive = Shared();
    std::vector<double> ours, theirs;
    size_t found = 0;
    bool oursFirst = true;
    // Opens the directory and the hive anew on every call, so each sample covers the full path
    // from file to matched partitions, as each hivexget process does.
    const auto read = [&] {
      posix_dir directory(hive.dir);
      const std::unique_ptr<Fdisk::RegKey> root = qir::OpenRawHive(&directory, u"SYSTEM", true);
      if (!root) throw std::runtime_error("the hive did not open");
      qir::MountedDeviceList list;
      if (!qir::ReadMountedDevices(list, *root)) throw std::runtime_error("no MountedDevices");
      found = qir::ListMountedPartitions(list, TestBoot::MakeFakeComputer(hive.plan)).size();
    };
    const auto tool = [&] { Run({"hivexget", hive.dir + "/SYSTEM", "\\MountedDevices"}); };
    for (auto _ : state) {
      // The two swap places every round, so an effect of going second, such as a warm file cache,
      // falls on both. In 11 rounds ours goes first in 6.
      double a = 0, b = 0;
      if (oursFirst) {
        a = Millis(read);
        b = Millis(tool);
      } else {
        b = Millis(tool);
        a = Millis(read);
      }
      oursFirst = !oursFirst;
      ours.push_back(a);
      theirs.push_back(b);
      // Manual time is in seconds and covers our side only; hivexget's share shows up just in the
      // counters.
      state.SetIterationTime(a / 1000);
    }
    // The count from the last round; 128 when every planned partition is matched.
    state.counters["partitions"] = static_cast<double>(found);
    state.counters["ours_ms"] = Median(ours);
    state.counters["hivexget_ms"] = Median(theirs);
    state.counters["ours/hivexget"] = Median(ours) / Median(theirs);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

BENCHMARK(BM_MountedDevices)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(11);

}  // namespace

BENCHMARK_MAIN();
