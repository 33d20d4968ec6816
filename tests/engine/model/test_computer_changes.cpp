// Portion changes and creations through the director over MBR and GPT
// images: the real computer writes them, its virtual copy keeps them in
// memory (sha256sum, sfdisk and sgdisk are the oracles).
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/property_keys.h"
#include "engine/model/computer_virtual.h"
#include "engine/schemes/plain_default_parameters.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/fakes/fake_layout_ids.h"
#include "tests/fakes/fake_ldm_driver.h"

namespace ComputerTests {
namespace {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::WiseObject;

class ChangeTest : public DirectedFixture {
 protected:
  // A bag that changes the first partition's type to `type`.
  static Bag TypeChange(const Fdisk::PortionImpl& portion, uint32_t type) {
    Bag bag;
    (void)bag.Set(Fdisk::ObjectKeys::kPortionID, portion.GetId());
    (void)bag.Set(Fdisk::PS::DefaultKeys::kType, Fdisk::ULong32(type));
    return bag;
  }
  std::string Dump(const ImageDisk& image) { return TestSupport::ToolOutput({"sfdisk", "--dump", image.path}); }
};

TEST_F(ChangeTest, TheRealComputerWritesTheChangeAndKeepsThePortionsId) {
  ImageDisk& image = AddMbrImage("a", "label: dos\n2048,8192,83\n");
  ReadLayout();
  const WiseObject<Fdisk::PortionImpl> before = FirstPartition(*computer);
  ASSERT_TRUE(before);
  const std::string hash = Hash(image);

  const Fdisk::ComputerImpl::ChangeResult result = computer->ChangePortion(TypeChange(*before, 0x07));

  ASSERT_TRUE(result.error.Empty()) << result.error.Code();
  EXPECT_NE(Hash(image), hash);
  EXPECT_NE(Dump(image).find("type=7"), std::string::npos) << Dump(image);
  EXPECT_EQ(result.portion, before->GetHandle());
  // Free space follows the partition on the disk; nothing before it is free.
  EXPECT_FALSE(result.freeAfter == Fdisk::ObjectHandle());
}

TEST_F(ChangeTest, AVirtualCopyChangesOnlyItsOwnModel) {
  ImageDisk& image = AddMbrImage("a", "label: dos\n2048,8192,83\n");
  ReadLayout();
  const WiseObject<Fdisk::PortionImpl> source = FirstPartition(*computer);
  ASSERT_TRUE(source);
  const WiseObject<Fdisk::ComputerImpl> copy(new Fdisk::ComputerImplVirtual(*computer, *stage));
  // The copy names everything as its source does.
  EXPECT_EQ(copy->GetId(), computer->GetId());
  EXPECT_EQ(copy->GetProperties().Get(Fdisk::ObjectKeys::kComputerID), computer->GetId());
  const WiseObject<Fdisk::PortionImpl> mirrored = copy->FindPortionById(source->GetId()).Lock();
  ASSERT_TRUE(mirrored);
  EXPECT_NE(mirrored.get(), source.get());
  EXPECT_EQ(mirrored->GetComputer(), copy.get());
  const std::string hash = Hash(image);

  const Fdisk::ComputerImpl::ChangeResult result = copy->ChangePortion(TypeChange(*source, 0x07));

  ASSERT_TRUE(result.error.Empty()) << result.error.Code();
  EXPECT_EQ(Hash(image), hash);
  EXPECT_EQ(Dump(image).find("type=7"), std::string::npos);
  EXPECT_EQ(result.portion, source->GetHandle());
}

TEST_F(ChangeTest, AChangeOfAnUnknownPortionStoresNothing) {
  ImageDisk& image = AddMbrImage("a", "label: dos\n2048,8192,83\n");
  ReadLayout();
  const std::string hash = Hash(image);
  Bag bag;
  (void)bag.Set(Fdisk::ObjectKeys::kPortionID, Fdisk::InternalID(0xFFFFF0u));
  // The director refuses a portion it does not know by throwing.
  EXPECT_EQ(ThrownCode([&] { computer->ChangePortion(bag); }), 0x101C09u);
  EXPECT_EQ(Hash(image), hash);
}

TEST_F(ChangeTest, ABagNamingThePortionByHandleOnlyFailsAfterTheModelIsWhole) {
  AddMbrImage("a", "label: dos\n2048,8192,83\n");
  ReadLayout();
  const WiseObject<Fdisk::PortionImpl> portion = FirstPartition(*computer);
  ASSERT_TRUE(portion);
  Bag bag;
  (void)bag.Set(Fdisk::ObjectKeys::kPortionHandle, portion->GetHandle());
  (void)bag.Set(Fdisk::PS::DefaultKeys::kType, Fdisk::ULong32(0x07));
  EXPECT_NE(ThrownCode([&] { computer->ChangePortion(bag); }), 0u);
  // The director had the id: the change was stored.
  EXPECT_NE(Dump(images.back()).find("type=7"), std::string::npos);
}

// Only a table entry has free neighbours: a dynamic volume over the same
// sectors as a partition that free space follows has none.
TEST_F(ChangeTest, OnlyAPortionOfAPlainTableIsAnsweredWithFreeNeighbours) {
  ImageDisk& image = AddMbrImage("a", "label: dos\n2048,8192,83\n");
  ReadLayout();
  const WiseObject<Fdisk::PortionImpl> partition = PortionAt(image, 2048);
  ASSERT_TRUE(partition);
  ASSERT_TRUE(PortionAt(image, 10240, true));
  EXPECT_FALSE(computer->CollectPortionHandles(partition).freeAfter == Fdisk::ObjectHandle());

  const WiseObject<Fdisk::DeviceImpl> device = computer->FindDeviceById(image.disk->GetId()).Lock();
  ASSERT_TRUE(device);
  Fakes::FakeLdmDriver driver;
  const uint32_t id = driver.AddVolume(image.disk->GetId().GetNumber(), 2048, 8192, Common::Guid());
  const Fakes::Extents extents{Fakes::Extent(device->GetHandle(), 2048, 8192)};
  const WiseObject<Fdisk::PortionImpl> dynamic(new Fdisk::PortionImpl(
      computer.get(), std::unique_ptr<Fdisk::LocationImpl>(new Fakes::FakeLdmLocation(extents, Common::Guid())),
      driver.GetPortions().at(id)));
  ASSERT_EQ(dynamic->GetExtents(), partition->GetExtents());

  const Fdisk::ComputerImpl::ChangeResult result = computer->CollectPortionHandles(dynamic);
  EXPECT_EQ(result.portion, dynamic->GetHandle());
  EXPECT_TRUE(result.freeBefore == Fdisk::ObjectHandle());
  EXPECT_TRUE(result.freeAfter == Fdisk::ObjectHandle());
}

// A GPT image with one partition: the free spaces before and after where a
// new partition goes.
class CreateTest : public ChangeTest {
 protected:
  void SetUp() override {
    image = &AddGptImage("a", {"-n", "1:2048:4095", "-t", "1:8300"});
    ReadLayout();
  }
  // A bag that places exactly 2048 sectors at 8192 in the free space
  // there, naming it by handle as the operations do.
  Bag Placement(const Fdisk::ComputerImpl& on) const {
    Bag bag;
    const WiseObject<Fdisk::PortionImpl> free = FreeOf(on);
    EXPECT_TRUE(free);
    if (free) (void)bag.Set(Fdisk::ObjectKeys::kPortionHandle, free->GetHandle());
    (void)bag.Set(Fdisk::PS::DefaultKeys::kBeginAligned, false);
    (void)bag.Set(Fdisk::PS::DefaultKeys::kStart, uint64_t{8192});
    (void)bag.Set(Fdisk::PS::DefaultKeys::kSize, uint64_t{2048});
    return bag;
  }
  // The free space of `on` after the image's partition.
  WiseObject<Fdisk::PortionImpl> FreeOf(const Fdisk::ComputerImpl& on) const {
    const WiseObject<Fdisk::PortionImpl> mine = PortionAt(*image, 4096, true);
    return mine ? on.FindPortionById(mine->GetId()).Lock() : mine;
  }
  static bool IsEmpty(const Fdisk::ObjectHandle& handle) { return handle == Fdisk::ObjectHandle(); }

  ImageDisk* image = nullptr;
};

TEST_F(CreateTest, TheNewPortionAndItsFreeNeighboursAreAnsweredAndOnlyTheStoreWrites) {
  const std::string hash = Hash(*image);

  const Fdisk::ComputerImpl::ChangeResult result = computer->CreatePortion(Placement(*computer));

  ASSERT_TRUE(result.error.Empty()) << result.error.Code();
  const WiseObject<Fdisk::PortionImpl> made = computer->FindPortion(result.portion).Lock();
  ASSERT_TRUE(made);
  EXPECT_EQ(made, PortionAt(*image, 8192));
  ASSERT_EQ(made->GetExtents().size(), 1u);
  EXPECT_EQ(made->GetExtents().begin()->GetSize(), 2048u);
  const WiseObject<Fdisk::PortionImpl> before = computer->FindPortion(result.freeBefore).Lock();
  const WiseObject<Fdisk::PortionImpl> after = computer->FindPortion(result.freeAfter).Lock();
  ASSERT_TRUE(before);
  ASSERT_TRUE(after);
  EXPECT_TRUE(before->IsFree());
  EXPECT_TRUE(after->IsFree());
  EXPECT_EQ(before->GetExtents().begin()->GetEnd(), 8192u);
  EXPECT_EQ(after->GetExtents().begin()->GetBegin(), 10240u);
  // The creation stays pending in the driver until the caller stores it.
  EXPECT_EQ(Hash(*image), hash);
  ASSERT_TRUE(computer->StoreChanges().Empty());
  EXPECT_EQ(SgdiskEntry(*image, 2).first, 8192u);
}

TEST_F(CreateTest, ARefusedCreationIsAnsweredWithEmptyHandlesAndNothingIsThrown) {
  Bag bag = Placement(*computer);
  // Without an alignment policy the driver cannot place an aligned start.
  (void)bag.Set(Fdisk::PS::DefaultKeys::kBeginAligned, true);
  const size_t portions = computer->GetPortions().size();

  Fdisk::ComputerImpl::ChangeResult result;
  EXPECT_NO_THROW(result = computer->CreatePortion(bag));

  EXPECT_NE(result.error.Code(), 0u);
  EXPECT_TRUE(IsEmpty(result.portion));
  EXPECT_TRUE(IsEmpty(result.freeBefore));
  EXPECT_TRUE(IsEmpty(result.freeAfter));
  EXPECT_EQ(computer->GetPortions().size(), portions);
  EXPECT_FALSE(PortionAt(*image, 8192));
}

TEST_F(CreateTest, AVirtualCopyCreatesInItsOwnModelAndItsStoreWritesNothing) {
  const std::string hash = Hash(*image);
  const WiseObject<Fdisk::ComputerImpl> copy(new Fdisk::ComputerImplVirtual(*computer, *stage));

  const Fdisk::ComputerImpl::ChangeResult result = copy->CreatePortion(Placement(*copy));

  ASSERT_TRUE(result.error.Empty()) << result.error.Code();
  const WiseObject<Fdisk::PortionImpl> made = copy->FindPortion(result.portion).Lock();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->GetComputer(), copy.get());
  EXPECT_FALSE(computer->FindPortionById(made->GetId()).Lock());
  EXPECT_FALSE(PortionAt(*image, 8192));
  EXPECT_TRUE(copy->StoreChanges().Empty());
  EXPECT_EQ(Hash(*image), hash);
}

}  // namespace
}  // namespace ComputerTests
