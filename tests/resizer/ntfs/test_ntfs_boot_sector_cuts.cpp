// The boot sector and its backup through a cut in-place resize: ntfsfix -n
// compares the boot sector with the last sector of the partition it is
// given, and at no cut (nor any subset of the writes between two barriers)
// where it mounts the volume may it find that backup bad. The partition is
// the one the table holds while the file system changes: the old one for a
// shrink (the table follows the file system), the new one for a grow (the
// table goes first).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "resizer/framework/errors.h"
#include "tests/resizer/ntfs/ntfs_test_support.h"
#include "tests/support/power_cut_harness.h"

namespace {

using namespace NtfsTestSupport;

constexpr uint64_t kMiB = 1024 * 1024;

std::string Resize(Fdisk::SimpleDisk* device, uint64_t fromSectors, uint64_t toSectors, uint32_t newSpc) {
  resizer::NTFSProcessor in;
  in.SetPlacement(device, 512, 0, fromSectors, nullptr, nullptr, nullptr, nullptr);
  resizer::NTFSProcessor out;
  out.SetPlacement(device, 512, 0, toSectors, nullptr, nullptr, nullptr, nullptr);
  try {
    in.ReadSuperblock();
    in.ReadControlStructures(0, nullptr);
    resizer::OperationParameters parameters;
    parameters.BlockSize = newSpc;
    out.CalculateParameters(parameters, &in);
    out.Resize(in);
  } catch (const Common::Error& e) {
    return Common::ToUtf8(e.Text());
  }
  return "";
}

struct Row {
  const char* name;
  uint64_t fromMiB;
  uint64_t toMiB;
  uint32_t newSpc;  // 0: the cluster size stays
};

class NtfsBootSectorCuts : public ::testing::TestWithParam<Row> {};

TEST_P(NtfsBootSectorCuts, NtfsfixNeverFindsTheBackupBad) {
  const Row& row = GetParam();
  const TestSupport::TempDir dir("ntfs-boot-cuts");
  const uint64_t from = row.fromMiB * kMiB / 512, to = row.toMiB * kMiB / 512;
  const uint64_t partition = std::max(from, to);
  const std::string image = MakeImage(dir.Path(), "volume.img", from * 512, 512, 4096, "Boot");
  PutFile(dir.Path(), image, "large.bin", 700000);
  PutFile(dir.Path(), image, "small.txt", 5000);
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(partition * 512), image});
  // The partition the table holds while the file system changes.
  const uint64_t seen = to < from ? from : to;

  const std::string cut = dir / "cut.img";
  auto bad = std::make_shared<std::vector<std::string>>();
  auto mounted = std::make_shared<uint64_t>(0);
  const TestSupport::PowerCutReader ntfsfix{"ntfsfix -n", [=](const std::string& whole) {
                                              TestSupport::RunProgram({"rm", "-f", cut});
                                              TestSupport::RunProgram({"truncate", "-s", std::to_string(seen * 512), cut});
                                              TestSupport::RunProgram({"dd", "if=" + whole, "of=" + cut, "bs=512",
                                                                       "count=" + std::to_string(seen),
                                                                       "conv=notrunc,sparse", "status=none"});
                                              const TestSupport::RunResult r =
                                                  TestSupport::RunProgram({"ntfsfix", "-n", cut});
                                              const bool up = r.out.find("Mounting volume... OK") != std::string::npos;
                                              if (up) ++*mounted;
                                              const bool badBackup =
                                                  r.out.find("alternate boot sector... BAD") != std::string::npos;
                                              if (up && badBackup) bad->push_back(r.out);
                                              return TestSupport::PartitionSet{
                                                  up ? (badBackup ? "mounted, backup bad" : "mounted") : "not mounted"};
                                            }};
  TestSupport::PowerCutEdit edit;
  edit.name = row.name;
  edit.image = image;
  edit.run = [=](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
    return Resize(device.get(), from, to, row.newSpc);
  };
  // Whether the volume survives a cut is not asked here.
  edit.misreadWindows = {{0, ~uint64_t{0}}};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {ntfsfix}, true);
  for (const std::string& p : report.problems)
    if (p.find(": the run failed: ") == std::string::npos && p.find(" uncut") == std::string::npos)
      ADD_FAILURE() << p;
  EXPECT_GT(*mounted, 2u) << "ntfsfix mounted the volume in too few states to tell";
  EXPECT_TRUE(bad->empty()) << bad->size() << " states with a bad backup, " << report.Writes() << "; the first:\n"
                            << bad->front();
  std::printf("%s: %s; ntfsfix mounted %llu states\n", row.name, report.Writes().c_str(),
              static_cast<unsigned long long>(*mounted));
}

const Row kRows[] = {
    {"shrink", 8, 6, 0},
    {"grow", 8, 12, 0},
    {"grow_clusters_4K_to_8K", 8, 12, 16},
};

INSTANTIATE_TEST_SUITE_P(Resizes, NtfsBootSectorCuts, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
