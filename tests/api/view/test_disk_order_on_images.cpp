// Disk order numbers of a view over images whose manifest lines give each
// disk a bus kind and an address: ATA first, then SCSI, RAID, 1394 and USB,
// every other kind last; within a kind by host, bus and target. And the
// persistent ids the view is built from, over images of every common shape,
// are the ones each object answers when asked alone.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/model/device.h"
#include "api/model/disk_numbering.h"
#include "api/view/executor.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/external_identifier.h"
#include "engine/model/computer.h"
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

class IdentifiersOnImages : public PlatformTest::LocalComputerTest<> {
 protected:
  std::string Image(const std::string& name, uint64_t bytes, const std::string& script) {
    return ViewTesting::SfdiskImage(dir_ / name, bytes, script);
  }
};

template <class Map>
void AskAlone(const Map& objects, std::map<uint32_t, std::string>& into) {
  for (const auto& entry : objects) {
    const auto object = entry.second.Lock();
    ASSERT_TRUE(object);
    into[Fdisk::Registry::ToInternalID(object->GetHandle()).GetNumber()] = object->GetPersistentID();
  }
}

template <class Map>
void ExpectInBatch(const Map& objects, const std::map<uint32_t, std::string>& alone) {
  for (const auto& entry : objects) {
    const auto object = entry.second.Lock();
    EXPECT_EQ(object->GetPersistentID(), alone.at(Fdisk::Registry::ToInternalID(object->GetHandle()).GetNumber()));
  }
}

TEST_F(IdentifiersOnImages, TheViewIsBuiltFromTheIdsEachObjectAnswersAlone) {
  const std::string dos = "label: dos\nlabel-id: 0x1234abcd\nstart=2048, size=4096, type=83\n"
                          "start=8192, size=20480, type=5\nstart=10240, size=4096, type=83\n"
                          "start=16384, size=4096, type=7\nstart=22528, size=4096, type=83\n";
  const std::string gpt = "label: gpt\nlabel-id: 6B1F3C2A-9D4E-4F10-8A2B-3C4D5E6F7081\n"
                          "start=2048, size=4096\nstart=8192, size=4096\nstart=14336, size=4096\n";
  // The clone shares the first disk's signature; the last disk has no table.
  const std::vector<std::string> images = {
      Image("dos.img", 16u << 20, dos), Image("gpt.img", 18u << 20, gpt), Image("clone.img", 20u << 20, dos),
      dir_ / "empty.img"};
  PlatformTest::MakeSparse(images.back(), 22u << 20);
  std::vector<std::string> lines;
  for (size_t i = 0; i < images.size(); ++i)
    lines.push_back(images[i] + " 512 type=3 target=" + std::to_string(images.size() - i));
  SetManifest(lines);
  OpenLocalComputer();

  std::map<uint32_t, std::string> alone;
  AskAlone(local_->EnumerateDevices(), alone);
  AskAlone(local_->EnumeratePortions(), alone);
  AskAlone(local_->EnumeratePortionGroups(), alone);
  const Fdisk::ExtIdMap table = Fdisk::BuildStageExtIds(*real_);
  for (const auto& entry : alone) EXPECT_EQ(table.at(entry.first), entry.second);
  {
    const Fdisk::ExtIdQueryBatch batch;
    ExpectInBatch(local_->EnumerateDevices(), alone);
    ExpectInBatch(local_->EnumeratePortions(), alone);
    ExpectInBatch(local_->EnumeratePortionGroups(), alone);
  }
  // The disks are listed under the ids they answer alone.
  const Zoapi::EngineDiskMap disks = Zoapi::EnumerateDisksByPersistentID(*local_);
  EXPECT_EQ(disks.size(), images.size());
  for (const auto& entry : disks)
    EXPECT_EQ(entry.first, alone.at(Fdisk::Registry::ToInternalID(entry.second.Lock()->GetHandle()).GetNumber()));

  // All four are ATA disks: the order follows the targets, so the last
  // image comes first.
  const shared_ptr<Zoapi::View> view = Zoapi::Executor::GetInstance()->CreateView(true);
  std::map<uint64_t, uint32_t> numbers;
  for (const auto& disk : ViewTesting::LocalDisks(*view)) {
    const shared_ptr<Zoapi::FixedDisk> fixed = boost::dynamic_pointer_cast<Zoapi::FixedDisk>(disk);
    ASSERT_TRUE(fixed);
    EXPECT_FALSE(fixed->GetSymbol().IsNull());
    numbers[fixed->GetSize()] = static_cast<uint32_t>(fixed->GetDiskOrderNumber());
  }
  EXPECT_EQ(numbers, (std::map<uint64_t, uint32_t>{
                         {(16u << 20) / 512, 4}, {(18u << 20) / 512, 3}, {(20u << 20) / 512, 2}, {(22u << 20) / 512, 1}}));
  std::set<Zoapi::Symbol> symbols;
  for (const auto& disk : ViewTesting::LocalDisks(*view)) symbols.insert(disk->GetSymbol());
  EXPECT_EQ(symbols.size(), images.size());
}

}  // namespace
