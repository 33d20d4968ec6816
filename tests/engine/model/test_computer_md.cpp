// An md mirror over two MBR images read into the model by a director that
// takes the md driver: its group, RAID device and portion across refreshes,
// a request that names the RAID device, and a format of the array.
#include <gtest/gtest.h>

#include <random>

#include "engine/core/property_keys.h"
#include "engine/core/scheme_portion_lookup.h"
#include "engine/model/device_kinds.h"
#include "engine/model/group_types.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/model/md_model_lookups.h"
#include "tests/engine/schemes/md/md_images.h"
#include "tests/fakes/fake_fs_policy.h"

namespace ComputerTests {
namespace {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::WiseObject;

constexpr uint32_t kArchiveMask = 0x807F;

class MdComputerTest : public DirectedFixture {
 protected:
  // The fake holder factory goes in before ReadLayout, so whatever the read builds can take its
  // file system holder from it. Each holder's policy captures the fixture, which lets a test see
  // after the call how many formats arrived and with what parameters.
  void SetUp() override {
    directed->makeHolder = [this] {
      Fakes::FakeFsHolder* holder = new Fakes::FakeFsHolder();
      holder->policy->onFormat = [this](Fdisk::FS::FormatRequest& request) {
        ++formats;
        formatted = request.parameters;
      };
      return WiseObject<Fdisk::FS::Holder>(holder);
    };
    // One description serves both members, because a mirror's superblocks must agree on the array.
    // Only devNumber differs: it indexes roles, so device 0 takes slot 0 and device 1 takes slot
    // 1.
    MdTest::Member1 mirror;
    mirror.level = 1;
    mirror.raidDisks = 2;
    mirror.roles = {0, 1};
    for (int i = 0; i < 2; ++i) {
      ImageDisk& image = AddMbrImage(i == 0 ? "a" : "b", "label: dos\n2048,8192,fd\n");
      mirror.devNumber = static_cast<uint32_t>(i);
      // The partition starts at sector 2048 and the version 1.2 superblock lies 4 KiB, or 8
      // sectors, into it, which makes byte (2048 + 8) * 512 = 1052672 of the image. 8192 is the
      // partition's length in sectors, as in the table above.
      MdTest::WriteAt(image.path, (2048 + 8) * 512, MdTest::Block1(mirror, 8192));
    }
    // Both superblocks must be on the images by now, since this read is what finds the array.
    ReadLayout(kArchiveMask);
  }

  // These search the computer on each call and cache nothing, so after a refresh they answer what
  // the model holds then.
  WiseObject<Fdisk::RaidDeviceImpl> Raid() const { return FindRaidDevice(*computer); }
  WiseObject<Fdisk::PortionGroupImpl> MdGroup() const { return FindMdGroup(*computer); }
  WiseObject<Fdisk::PortionImpl> MdPortion() const { return FindMdPortion(*computer); }

  // Written by the onFormat hook; formatted keeps the parameters of the last request only.
  int formats = 0;
  resizer::OperationParameters formatted;
};

TEST_F(MdComputerTest, RefreshesKeepTheArraysGroupDeviceAndPortion) {
  const WiseObject<Fdisk::RaidDeviceImpl> raid = Raid();
  const WiseObject<Fdisk::PortionGroupImpl> group = MdGroup();
  const WiseObject<Fdisk::PortionImpl> portion = MdPortion();
  ASSERT_TRUE(raid);
  ASSERT_TRUE(group);
  ASSERT_TRUE(portion);
  // The references taken above stay alive through both passes, so their handles and ids can be
  // compared with whatever the lookups find now. The director reads the schemes again before the
  // computer refreshes its contents from them. The second pass shows that a refresh also holds on
  // top of a refreshed model.
  for (int refresh = 0; refresh < 2; ++refresh) {
    computer->GetDirector().Process(true);
    Locked([&] { computer->RefreshContents(nullptr); });
    ASSERT_TRUE(Raid());
    EXPECT_EQ(Raid()->GetHandle(), raid->GetHandle());
    EXPECT_EQ(Raid()->GetId(), raid->GetId());
    ASSERT_TRUE(MdGroup());
    EXPECT_EQ(MdGroup()->GetHandle(), group->GetHandle());
    EXPECT_EQ(MdGroup()->GetId(), group->GetId());
    ASSERT_TRUE(MdPortion());
    EXPECT_EQ(MdPortion()->GetId(), portion->GetId());
  }
}

TEST_F(MdComputerTest, ARequestNamingTheRaidDeviceFindsTheArraysPortion) {
  const WiseObject<Fdisk::RaidDeviceImpl> raid = Raid();
  ASSERT_TRUE(raid);
  // The answer is a pair: second tells whether a portion was found, and first is the scheme
  // portion, which may be used only when second is true.
  const Fdisk::PS::PortionLookup found = Fdisk::PS::GetPortionOfDevice(computer->GetDirector(), *raid);
  ASSERT_TRUE(found.second);
  EXPECT_EQ(found.first.GetLocation().GetType(), Fdisk::PS::kMD);
  EXPECT_EQ(found.first.GetId().GetNumber(), raid->GetSchemePortionNumber());
}

TEST_F(MdComputerTest, AFormatOfTheArrayReachesTheHolder) {
  const WiseObject<Fdisk::PortionImpl> portion = MdPortion();
  ASSERT_TRUE(portion);
  // The request names the portion by handle and by id, both taken from the same object so that
  // they agree.
  Bag bag;
  (void)bag.Set(Fdisk::ObjectKeys::kPortionHandle, portion->GetHandle());
  (void)bag.Set(Fdisk::ObjectKeys::kPortionID, portion->GetId());
  const Fdisk::ComputerImpl::ChangeResult result = computer->FormatPortion(bag);
  // The count shows that the request reached the holder exactly once; the zero error code alone
  // would not prove that.
  EXPECT_EQ(formats, 1);
  EXPECT_EQ(result.error.Code(), 0u);
  EXPECT_EQ(result.portion, portion->GetHandle());
  // The array has no entry start of its own.
  EXPECT_EQ(formatted.ExtPartitionStart, 0u);
}

}  // namespace
}  // namespace ComputerTests
