// Disk order numbers of a view over images whose manifest lines give each
// disk a bus kind and an address: ATA first, then SCSI, RAID, 1394 and USB,
// every other kind last; within a kind by host, bus and target.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "api/model/device.h"
#include "api/view/executor.h"
#include "tests/api/view/view_testing.h"

namespace {

using boost::shared_ptr;

struct Row {
  const char* fields;  // the manifest's interface fields
  uint32_t number;     // the order number the view gives
};

struct OrderCase {
  const char* name;
  std::vector<Row> rows;
};

const OrderCase kCases[] = {
    {"OneOfEachKind", {{"type=11", 6}, {"type=7", 5}, {"type=1", 2}, {"type=3", 1}, {"type=8", 3}, {"type=4", 4}}},
    {"AddressesWithinAKind",
     {{"type=1 host=1 bus=0 target=0", 4},
      {"type=1 host=0 bus=1 target=0", 3},
      {"type=1 host=0 bus=0 target=5", 2},
      {"type=3 host=9 bus=9 target=9", 1}}},
    {"UsbSticksAfterTheFixedDisks",
     {{"type=7 host=0", 4}, {"type=7 host=1", 5}, {"type=3 host=2", 1}, {"type=3 host=3", 2}, {"type=1", 3}}},
    {"OtherKindsLastByAddress",
     {{"type=0 target=1", 3}, {"type=11 target=3", 5}, {"type=2 target=2", 4}, {"type=8", 2}, {"type=3", 1}}},
};

class DiskOrderOnImages : public PlatformTest::LocalComputerTest<>,
                          public ::testing::WithParamInterface<OrderCase> {};

TEST_P(DiskOrderOnImages, InterfaceKindsAndAddressesGiveTheOrder) {
  const OrderCase& c = GetParam();
  std::vector<std::string> lines;
  std::map<uint64_t, uint32_t> expected;
  // Distinct sizes tell the disks apart.
  for (size_t i = 0; i < c.rows.size(); ++i) {
    const uint64_t bytes = (16u + 2u * i) << 20;
    const std::string image = ViewTesting::SfdiskImage(dir_ / ("d" + std::to_string(i) + ".img"), bytes,
                                                       "label: dos\nstart=2048, size=2048, type=83\n");
    lines.push_back(image + " 512 " + c.rows[i].fields);
    expected[bytes / 512] = c.rows[i].number;
  }
  SetManifest(lines);
  OpenLocalComputer();
  const shared_ptr<Zoapi::View> view = Zoapi::Executor::GetInstance()->CreateView(true);
  std::map<uint64_t, uint32_t> numbers;
  for (const auto& disk : ViewTesting::LocalDisks(*view)) {
    const shared_ptr<Zoapi::FixedDisk> fixed = boost::dynamic_pointer_cast<Zoapi::FixedDisk>(disk);
    ASSERT_TRUE(fixed);
    numbers[fixed->GetSize()] = static_cast<uint32_t>(fixed->GetDiskOrderNumber());
  }
  EXPECT_EQ(numbers, expected);
}

INSTANTIATE_TEST_SUITE_P(Manifests, DiskOrderOnImages, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

}  // namespace
