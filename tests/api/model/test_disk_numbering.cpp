// Disk order numbers over engine devices: the order of interface rank and
// address, the kinds that get none, and the disks that are gone.
#include <gtest/gtest.h>

#include "api/model/disk_numbering.h"
#include "engine/core/base/error.h"
#include "engine/core/property_keys.h"
#include "engine/platform/disk_properties.h"
#include "tests/fakes/fake_engine_device.h"

namespace {

namespace Keys = Fdisk::DiskKeys;
using Fdisk::WiseObject;

struct Address {
  uint32_t type, host, bus, target;
};

WiseObject<Fakes::FakeEngineDisk> Disk(const std::string& id, Address address) {
  WiseObject<Fakes::FakeEngineDisk> disk(new Fakes::FakeEngineDisk(id));
  (void)disk->properties.Set(Keys::kHDInterfaceType, static_cast<Fdisk::HDInterfaceType>(address.type));
  (void)disk->properties.Set(Keys::kHDInterfaceHost, address.host);
  (void)disk->properties.Set(Keys::kHDInterfaceBus, address.bus);
  (void)disk->properties.Set(Keys::kHDInterfaceTarget, address.target);
  return disk;
}

uint32_t NumberOf(const Fdisk::Device& device, const Zoapi::FixedDiskNumerator& numerator) {
  Fdisk::NamedVars::VarContainer bag;
  numerator.Number(device, bag);
  return bag.GetOr(Keys::kDiskOrderNumber, 0u);
}

TEST(DiskNumbering, TheWorkedOrder) {
  const std::vector<std::pair<Address, uint32_t>> rows = {
      {{11, 0, 0, 0}, 5}, {{3, 1, 0, 0}, 1}, {{1, 2, 0, 1}, 3}, {{1, 2, 0, 0}, 2}, {{7, 5, 0, 0}, 4}};
  Zoapi::EngineDiskMap disks;
  std::vector<WiseObject<Fakes::FakeEngineDisk>> held;
  for (size_t i = 0; i < rows.size(); ++i) {
    held.push_back(Disk("disk" + std::to_string(i), rows[i].first));
    disks.emplace(held.back()->GetPersistentID(), Fdisk::WeakObject<Fdisk::Device>(WiseObject<Fdisk::Device>(held.back())));
  }
  const auto numerator = Zoapi::FixedDiskNumerator::Create(disks);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(NumberOf(*held[i], *numerator), rows[i].second) << i;
}

TEST(DiskNumbering, RanksAddressesAndTheKindsWithoutNumbers) {
  // Same type and host: the lower bus first; same bus: the lower target.
  // Interface kinds 0 and 12 rank with the rest; SATA comes after USB.
  const std::vector<std::pair<Address, uint32_t>> rows = {
      {{1, 0, 1, 0}, 3}, {{1, 0, 0, 5}, 2}, {{1, 0, 0, 1}, 1}, {{0, 0, 0, 0}, 0}, {{12, 0, 0, 0}, 0},
      {{7, 9, 9, 9}, 4}, {{11, 0, 0, 0}, 0}};
  Zoapi::EngineDiskMap disks;
  std::vector<WiseObject<Fakes::FakeEngineDisk>> held;
  for (size_t i = 0; i < rows.size(); ++i) {
    held.push_back(Disk("d" + std::to_string(i), rows[i].first));
    disks.emplace(held.back()->GetPersistentID(), WiseObject<Fdisk::Device>(held.back()));
  }
  WiseObject<Fdisk::Device> raid(new Fakes::FakeEngineRaid("raid"));
  WiseObject<Fdisk::Device> missing(new Fakes::FakeEngineMissing("missing"));
  disks.emplace("raid", raid);
  disks.emplace("missing", missing);
  {
    WiseObject<Fdisk::Device> gone(Disk("gone", {3, 0, 0, 0}));
    disks.emplace("gone", gone);
  }
  const auto numerator = Zoapi::FixedDiskNumerator::Create(disks);
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].second != 0) EXPECT_EQ(NumberOf(*held[i], *numerator), rows[i].second) << i;
  // The three of rank 5 take 5 to 7 in some order; no gaps, no doubles.
  std::set<uint32_t> rest;
  for (size_t i : {3u, 4u, 6u}) rest.insert(NumberOf(*held[i], *numerator));
  EXPECT_EQ(rest, (std::set<uint32_t>{5, 6, 7}));
  EXPECT_EQ(NumberOf(*raid, *numerator), 0u);
  EXPECT_EQ(NumberOf(*missing, *numerator), 0u);
  EXPECT_EQ(Zoapi::InterfaceRank(3), 0u);
  EXPECT_EQ(Zoapi::InterfaceRank(8), 2u);
  EXPECT_EQ(Zoapi::InterfaceRank(9), 5u);
}

TEST(DiskNumbering, AnEmptyComputerAndAReadOnlyNumber) {
  const auto empty = Zoapi::FixedDiskNumerator::Create({});
  const WiseObject<Fakes::FakeEngineDisk> disk = Disk("one", {3, 0, 0, 0});
  EXPECT_EQ(NumberOf(*disk, *empty), 0u);

  Zoapi::EngineDiskMap disks{{"one", WiseObject<Fdisk::Device>(disk)}};
  const auto numerator = Zoapi::FixedDiskNumerator::Create(disks);
  Fdisk::NamedVars::VarContainer bag;
  (void)bag.Set(Fdisk::NamedVars::VarKey<uint32_t>("DiskOrderNumber", Fdisk::NamedVars::kReadOnly), 42u);
  numerator->Number(*disk, bag);
  EXPECT_EQ(bag.Get(Keys::kDiskOrderNumber), 42u);
  Fdisk::NamedVars::VarContainer other;
  (void)other.Set(Fdisk::NamedVars::VarKey<std::string>("DiskOrderNumber"), std::string("x"));
  numerator->Number(*disk, other);
  EXPECT_EQ(other.Get(Keys::kDiskOrderNumber), 1u);
}

TEST(DiskNumbering, ADiskWithoutItsBusFailsTheWhole) {
  const WiseObject<Fakes::FakeEngineDisk> disk = Disk("one", {3, 0, 0, 0});
  disk->properties.Erase("HDInterfaceBus");
  try {
    Zoapi::FixedDiskNumerator::Create({{"one", WiseObject<Fdisk::Device>(disk)}});
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), 0x100803u);
  }
}

}  // namespace

#include "engine/model/computer.h"
#include "tests/engine/model/local_computer_rig.h"

namespace {

class NumberingImages : public PlatformTest::LocalComputerTest<> {};

TEST_F(NumberingImages, TheDisksOfAComputerOverImagesAreNumberedWithoutGaps) {
  std::vector<std::string> manifest;
  for (const char* name : {"a.img", "b.img", "c.img"}) {
    const std::string image = dir_ / name;
    PlatformTest::MakeSparse(image, 4 << 20);
    manifest.push_back(image + " 512");
  }
  SetManifest(manifest);
  OpenLocalComputer();
  const Zoapi::EngineDiskMap disks = Zoapi::EnumerateDisksByPersistentID(*local_);
  ASSERT_EQ(disks.size(), 3u);
  const auto numerator = Zoapi::FixedDiskNumerator::Create(disks);
  std::set<uint32_t> numbers;
  for (const auto& entry : disks) numbers.insert(NumberOf(*entry.second.Lock(), *numerator));
  EXPECT_EQ(numbers, (std::set<uint32_t>{1, 2, 3}));
}

}  // namespace

namespace {

TEST(DiskNumbering, TheNamedInterfaceKindsRankInTheOrder) {
  using Kind = Fdisk::HDInterfaceType;
  const std::vector<std::pair<Kind, uint32_t>> rows = {
      {Kind::Ata, 0}, {Kind::Ide, 0},  {Kind::Scsi, 1},  {Kind::Raid, 2},  {Kind::Ieee1394, 3}, {Kind::Usb, 4},
      {Kind::Sata, 5}, {Kind::Atapi, 5}, {Kind::Sas, 5}, {Kind::Unknown, 5}};
  for (const auto& row : rows)
    EXPECT_EQ(Zoapi::InterfaceRank(static_cast<uint32_t>(row.first)), row.second) << static_cast<uint32_t>(row.first);
  // Disks described by kind name number in that order too.
  const std::vector<std::pair<Kind, uint32_t>> disks = {
      {Kind::Sata, 5}, {Kind::Usb, 4}, {Kind::Scsi, 2}, {Kind::Ide, 1}, {Kind::Raid, 3}};
  Zoapi::EngineDiskMap map;
  std::vector<WiseObject<Fakes::FakeEngineDisk>> held;
  for (size_t i = 0; i < disks.size(); ++i) {
    held.push_back(Disk("k" + std::to_string(i), {static_cast<uint32_t>(disks[i].first), 0, 0, 0}));
    map.emplace(held.back()->GetPersistentID(), WiseObject<Fdisk::Device>(held.back()));
  }
  const auto numerator = Zoapi::FixedDiskNumerator::Create(map);
  for (size_t i = 0; i < disks.size(); ++i) EXPECT_EQ(NumberOf(*held[i], *numerator), disks[i].second) << i;
}

}  // namespace
