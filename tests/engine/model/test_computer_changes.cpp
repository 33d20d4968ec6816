// Portion changes through the director over an MBR image: the real computer
// writes them, its virtual copy keeps them in memory (sha256sum and sfdisk
// are the oracles).
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/property_keys.h"
#include "engine/model/computer_virtual.h"
#include "engine/schemes/plain_default_parameters.h"
#include "tests/engine/model/directed_computer.h"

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

}  // namespace
}  // namespace ComputerTests
