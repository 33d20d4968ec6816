// The boot sector and its backup through a cut in-place resize: ntfsfix -n
// compares the boot sector with the last sector of the partition it is
// given, and at no cut (nor any subset of the writes between two barriers
// that touches either) where it mounts the volume may it find that backup
// bad; where the boot sector is hidden while the backups change, the
// backup it finds must be usable. The partition is the one the table holds
// while the file system changes: the old one for a shrink (the table
// follows the file system), the new one for a grow (the table goes first,
// and until the resize's first write, the backup it puts there on its own,
// that partition ends in free space).
#include <gtest/gtest.h>

#include <algorithm>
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
  // What a boot sector names: its volume's size, or that it names none.
  auto names = [](const std::vector<uint8_t>& boot) {
    if (std::string(boot.begin() + 3, boot.begin() + 11) != "NTFS    ") return std::string("no volume");
    return std::to_string(Common::GetLE64(&boot[0x28])) + " sectors, serial " +
           std::to_string(Common::GetLE64(&boot[0x48]));
  };
  const TestSupport::PowerCutReader ntfsfix{"ntfsfix -n", [=](const std::string& whole) {
    TestSupport::RunProgram({"rm", "-f", cut});
    TestSupport::RunProgram({"truncate", "-s", std::to_string(seen * 512), cut});
    TestSupport::RunProgram({"dd", "if=" + whole, "of=" + cut, "bs=512", "count=" + std::to_string(seen),
                             "conv=notrunc,sparse", "status=none"});
    const TestSupport::RunResult r = TestSupport::RunProgram({"ntfsfix", "-n", cut});
    const std::string primary = names(ReadBytes(cut, 0, 512));
    const std::string last = names(ReadBytes(cut, (seen - 1) * 512, 512));
    const std::string pair = "the boot sector names " + primary + ", the last sector " + last + ":\n" + r.out;
    if (r.out.find("Mounting volume... OK") == std::string::npos) {
      if (primary == "no volume" && r.out.find("The alternate bootsector is usable") == std::string::npos)
        bad->push_back("hidden without a usable backup: " + pair);
      return TestSupport::PartitionSet{"not mounted"};
    }
    ++*mounted;
    // Grown: the state the table leaves before the resize's first write.
    const bool untouched = to > from && primary.rfind(std::to_string(from - 1) + " sectors", 0) == 0 &&
                           last == "no volume";
    if (r.out.find("alternate boot sector... BAD") != std::string::npos) {
      if (!untouched) bad->push_back(pair);
    } else if (r.out.find("alternate boot sector... OK") == std::string::npos) {
      bad->push_back("no verdict on the backup: " + pair);
    }
    return TestSupport::PartitionSet{"mounted with " + primary};
  }};
  TestSupport::PowerCutEdit edit;
  edit.name = row.name;
  edit.image = image;
  edit.run = [=](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
    return Resize(device.get(), from, to, row.newSpc);
  };
  // Whether the volume survives a cut is not asked here.
  edit.misreadWindows = {{0, ~uint64_t{0}}};
  // Every subset of a segment that changes a backup or puts another boot
  // sector in place; of the others (the data move, which may copy the boot
  // sector as it is or hide it) the cuts.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> ends;
  for (uint64_t e : {uint64_t{0}, seen - 1, to - 1}) ends.emplace_back(e, ReadBytes(image, e * 512, 512));
  edit.pick = [ends](const std::vector<TestSupport::PowerCutDisk::Write>& writes, const std::vector<size_t>& barriers) {
    auto changes = [&](const TestSupport::PowerCutDisk::Write& w) {
      for (const auto& [sector, bytes] : ends)
        if (w.first <= sector && sector < w.first + w.count) {
          const auto at = w.bytes.begin() + static_cast<ptrdiff_t>((sector - w.first) * 512);
          const bool names = std::string(at + 3, at + 11) == "NTFS    ";
          if (!std::equal(bytes.begin(), bytes.end(), at) && (sector != 0 || names)) return true;
        }
      return false;
    };
    std::vector<TestSupport::CutPick> picks(writes.size(), TestSupport::CutPick::kCut);
    size_t begin = 0;
    for (size_t b = 0; b <= barriers.size(); ++b) {
      const size_t end = b < barriers.size() ? std::min(barriers[b], writes.size()) : writes.size();
      if (std::any_of(writes.begin() + static_cast<ptrdiff_t>(begin), writes.begin() + static_cast<ptrdiff_t>(end),
                      changes))
        std::fill(picks.begin() + static_cast<ptrdiff_t>(begin), picks.begin() + static_cast<ptrdiff_t>(end),
                  TestSupport::CutPick::kCutAndSubsets);
      begin = std::max(begin, end);
    }
    return picks;
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {ntfsfix}, true);
  // The uncut run's failure stays: the harness tries no cut after it.
  for (const std::string& p : report.problems)
    if (p.rfind("cut at ", 0) != 0 ||
        (p.find(": the run failed: ") == std::string::npos && p.find(" uncut") == std::string::npos))
      ADD_FAILURE() << p;
  EXPECT_GT(*mounted, 2u) << "ntfsfix mounted the volume in too few states to tell";
  if (to > from) {
    // The backup at the grown end is the first write, on its own.
    ASSERT_FALSE(report.sectors.empty());
    EXPECT_EQ(report.sectors.front(), std::to_string(to - 1) + "+1") << report.Writes();
    EXPECT_TRUE(!report.barriers.empty() && report.barriers.front() == 1) << report.Writes();
  }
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
