// Power cuts over the writing actions, the device caching every write until
// a barrier: after any cut each sector of the range holds its old or its new
// bytes, no sector outside it changed, and an action answers success only
// once a barrier covers its writes.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "component/sectoria/disk_copy.h"
#include "component/sectoria/sector_actions.h"
#include "tests/support/file_bytes.h"
#include "tests/support/power_cut_harness.h"

namespace {

using namespace DiskManagementEx::Sectoria;

constexpr uint64_t kSectors = 600;

// One entry per sector: its number and a digest of its bytes.
TestSupport::PartitionSet Sectors(const std::string& image) {
  const std::string bytes = TestSupport::FileBytes(image);
  TestSupport::PartitionSet set;
  for (uint64_t s = 0; s * 512 < bytes.size(); ++s)
    set.insert("sector " + std::to_string(s) + ": " +
               std::to_string(std::hash<std::string_view>()(std::string_view(bytes).substr(s * 512, 512))));
  return set;
}

std::string Image(const TestSupport::TempDir& dir) {
  const std::string path = dir / "sectors.img";
  std::vector<char> bytes(kSectors * 512);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + i / 511);
  std::ofstream(path, std::ios::binary).write(bytes.data(), bytes.size());
  return path;
}

// The action over the harness's device, which outlives the call.
boost::shared_ptr<Fdisk::SimpleDisk> Borrow(const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
  return boost::shared_ptr<Fdisk::SimpleDisk>(device.get(), [](Fdisk::SimpleDisk*) {});
}

std::string Failure(const std::function<void()>& action) {
  try {
    action();
    return std::string();
  } catch (const Common::Error& e) {
    return "failed with " + std::to_string(e.Code());
  }
}

TEST(SectoriaPowerCuts, EverySectorOfTheRangeIsOldOrNewAndNoneOutsideIsWritten) {
  const struct {
    const char* name;
    std::function<std::string(const Fdisk::WiseObject<Fdisk::SimpleDisk>&)> run;
  } edits[] = {
      {"write across sectors",
       [](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
         static const std::vector<uint8_t> data(3 * 512 + 5, 0xA5);
         return Failure([&] { DiskWriter(Borrow(device), 1000, uint32_t(data.size()), data.data()).Run(); });
       }},
      {"fill of 250 sectors and two partial ones",
       [](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
         return Failure([&] { DiskFiller(Borrow(device), 300, 250 * 512, DiskManagementEx::FillPattern{{0xE5}}).Run(); });
       }},
      {"overlapping copy walked backward",
       [](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
         const auto disk = Borrow(device);
         DiskCopier copier(disk, 100, disk, 100 + 40 * 512 + 7, 220 * 512);
         const Common::Error e = copier.CoverBackward();
         return e.Failed() ? "failed with " + std::to_string(e.Code()) : std::string();
       }},
  };
  for (const auto& e : edits) {
    TestSupport::TempDir dir;
    TestSupport::PowerCutEdit edit;
    edit.name = e.name;
    edit.image = Image(dir);
    edit.writeCache = true;
    edit.run = e.run;
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {{"sectors", Sectors}}, true);
    for (const std::string& p : report.problems) ADD_FAILURE() << e.name << ": " << p;
    EXPECT_GT(report.writes, 1u) << e.name << ": " << report.Writes();
    EXPECT_FALSE(report.barriers.empty()) << e.name << ": no barrier";
  }
}

}  // namespace
