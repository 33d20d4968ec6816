// Matching the dynamic volumes of rebuilt groups to those of the groups
// they replace, by volume GUID.
#include "engine/core/dynamic_volume_matching.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/error.h"
#include "engine/model/computer.h"
#include "engine/model/group_types.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_layout_ids.h"
#include "tests/support/error_testing.h"

namespace {

using Fakes::Extent;
using Fakes::FakeComputer;
using Fakes::FakeLdmLocation;
using Fakes::FakeMbrLocation;
using Fakes::GuidOf;
using Fakes::LayoutBuilder;
using Fakes::PortionsOf;
using Fdisk::LdmVolumeMatcher;
using Fdisk::WiseObject;
using TestSupport::CodeOf;

// The three differ in their first bytes as well as in the last; near neighbours have a test of
// their own at the end.
const char* const kA = "AAAAAAAA-0000-0000-0000-000000000001";
const char* const kB = "BBBBBBBB-0000-0000-0000-000000000002";
const char* const kC = "CCCCCCCC-0000-0000-0000-000000000003";

class LdmVolumeMatcherTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so the computer can use the stage
  // and the layout can use the computer. Reordering the fields would break this.
  LdmVolumeMatcherTest() : stage(StageTests::MakeTestStage()), computer(new FakeComputer(stage.get(), u"h")), layout(*computer) {}

  // The extent has an empty handle and a length of 1, the same for every volume, so only the GUID
  // and the free flag tell volumes apart.
  WiseObject<Fdisk::PortionImpl> Volume(const char* guid, bool free = false) {
    return layout.Portion(new FakeLdmLocation({Extent(Fdisk::ObjectHandle(), 0, 1)}, GuidOf(guid)), free);
  }
  WiseObject<Fdisk::PortionImpl> Partition() { return layout.Portion(new FakeMbrLocation()); }

  // The group GUID is the same for each group made here, source or target, so a pairing can come
  // only from the members.
  template <class... Portions>
  WiseObject<Fdisk::PortionGroupImpl> Group(const Portions&... portions) {
    return layout.Group(new Fakes::FakeLdmGroup(GuidOf(kA)), {}, PortionsOf(portions...));
  }

  WiseObject<StageTests::TestStage> stage;
  WiseObject<FakeComputer> computer;
  LayoutBuilder layout;
};

TEST_F(LdmVolumeMatcherTest, PairsTheVolumesOfEqualGuid) {
  auto a = Volume(kA);
  auto b = Volume(kB);
  auto onlySource = Volume(kC);
  // The free portion shares its GUID with the first volume and has a higher id. Were it learnt, it
  // would replace that volume as the source, and the expected first key would be wrong.
  auto source = Group(a, b, onlySource, Partition(), Volume(kA, true));
  // The targets are created and listed in the opposite order, so pairing by position instead of by
  // GUID would cross the two results.
  auto b2 = Volume(kB);
  auto a2 = Volume(kA);
  auto onlyTarget = Volume("DDDDDDDD-0000-0000-0000-000000000004");
  auto target = Group(b2, a2, onlyTarget, Partition());

  LdmVolumeMatcher::ResultMap result;
  LdmVolumeMatcher matcher(&result);
  matcher.LearnGroup(*source);
  matcher.MatchGroup(*target);
  // Keys are source handles and values are target handles. The volumes found on one side only, and
  // the partitions, leave no entry.
  EXPECT_EQ(result, (LdmVolumeMatcher::ResultMap{{a->GetHandle(), a2->GetHandle()}, {b->GetHandle(), b2->GetHandle()}}));
}

TEST_F(LdmVolumeMatcherTest, NothingToLearnMatchesNothing) {
  auto source = Group(Partition(), Volume(kA, true));
  // The target does hold a volume of this GUID, so the empty result shows that the source's free
  // portion was not learnt.
  auto target = Group(Volume(kA), Partition());
  LdmVolumeMatcher::ResultMap result;
  LdmVolumeMatcher matcher(&result);
  matcher.LearnGroup(*source);
  matcher.MatchGroup(*target);
  EXPECT_TRUE(result.empty());
}

TEST_F(LdmVolumeMatcherTest, TheLaterSourceOfOneGuidWins) {
  // Within one group the higher id is learnt last; across groups the group
  // learnt last.
  auto first = Volume(kA);
  auto second = Volume(kA);
  auto third = Volume(kB);
  auto fourth = Volume(kB);
  auto target = Group(Volume(kA), Volume(kB));
  LdmVolumeMatcher::ResultMap result;
  LdmVolumeMatcher matcher(&result);
  // For kA, the second volume replaces the first within this group. For kB, the fourth is learnt
  // here and replaced by the third in the next call, although the third has the lower id.
  matcher.LearnGroup(*Group(first, second, fourth));
  matcher.LearnGroup(*Group(third));
  matcher.MatchGroup(*target);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result.count(second->GetHandle()), 1u);
  EXPECT_EQ(result.count(third->GetHandle()), 1u);
}

TEST_F(LdmVolumeMatcherTest, ASecondClaimOnOneSourceIsAnInternalError) {
  auto a = Volume(kA);
  LdmVolumeMatcher::ResultMap result;
  LdmVolumeMatcher matcher(&result);
  matcher.LearnGroup(*Group(a));
  // The first target takes the source and the second, of equal GUID, finds it taken. One pair is
  // therefore already in the map when the error is raised.
  EXPECT_EQ(CodeOf([&] { matcher.MatchGroup(*Group(Volume(kA), Volume(kA))); }), 0x10047Fu);
  // What was matched before the failure stays for the caller to discard.
  EXPECT_EQ(result.size(), 1u);

  // A map that already pairs the source refuses it too.
  LdmVolumeMatcher::ResultMap earlier;
  LdmVolumeMatcher again(&earlier);
  again.LearnGroup(*Group(a));
  // This first match succeeds and fills the map; the same call with a new target volume then meets
  // the existing pair.
  again.MatchGroup(*Group(Volume(kA)));
  EXPECT_EQ(CodeOf([&] { again.MatchGroup(*Group(Volume(kA))); }), 0x10047Fu);
}

TEST_F(LdmVolumeMatcherTest, AVolumeWithoutGuidOrAGoneMemberFails) {
  const char* const zero = "00000000-0000-0000-0000-000000000000";
  LdmVolumeMatcher::ResultMap result;
  LdmVolumeMatcher matcher(&result);
  // Learning and matching both check the GUID and raise the same code, so neither side can bring
  // in such a volume.
  EXPECT_EQ(CodeOf([&] { matcher.LearnGroup(*Group(Volume(zero))); }), 0x10047Fu);
  matcher.LearnGroup(*Group(Volume(kA)));
  EXPECT_EQ(CodeOf([&] { matcher.MatchGroup(*Group(Volume(zero))); }), 0x10047Fu);
  // A free space without GUID takes no part and so raises nothing.
  EXPECT_EQ(CodeOf([&] { matcher.LearnGroup(*Group(Volume(zero, true))); }), 0u);

  Fdisk::PortionGroupImpl::PortionIdMap gone;
  // An empty weak reference under a fresh id stands for a member that no longer exists. It raises
  // a code of its own, distinct from the GUID error.
  gone.emplace(Fdisk::NewInternalID(), Fdisk::WeakObject<Fdisk::PortionImpl>());
  auto withGone = layout.Group(new Fakes::FakeLdmGroup(GuidOf(kA)), {}, gone);
  EXPECT_EQ(CodeOf([&] { matcher.LearnGroup(*withGone); }), 0x100C01u);
  EXPECT_EQ(CodeOf([&] { matcher.MatchGroup(*withGone); }), 0x100C01u);
}

TEST_F(LdmVolumeMatcherTest, GuidsDifferingOnlyInTheirLastBytesStayApart) {
  // Ordered by the last eight bytes too, so neighbours never merge.
  const std::vector<const char*> guids{
      "AAAAAAAA-0000-0000-0000-000000000001", "AAAAAAAA-0000-0000-0000-000000000100",
      "AAAAAAAA-0000-0000-0100-000000000000", "AAAAAAAA-0000-0000-0000-010000000000",
      "AAAAAAAA-0000-0001-0000-000000000000", "AAAAAAAA-0001-0000-0000-000000000000",
  };
  LdmVolumeMatcher::ResultMap result;
  LdmVolumeMatcher matcher(&result);
  Fdisk::PortionGroupImpl::PortionIdMap sources;
  Fdisk::PortionGroupImpl::PortionIdMap targets;
  // Keeps the volumes alive: the id maps hold weak references, and a volume that had gone would
  // raise the error for a missing member.
  std::vector<WiseObject<Fdisk::PortionImpl>> held;
  for (const char* guid : guids) {
    held.push_back(Volume(guid));
    sources.emplace(held.back()->GetId(), held.back());
  }
  // The targets are added in reverse, so source i belongs to the element at 2n - 1 - i. With six
  // GUIDs, source 0 pairs with element 11 and source 5 with element 6.
  for (auto it = guids.rbegin(); it != guids.rend(); ++it) {
    held.push_back(Volume(*it));
    targets.emplace(held.back()->GetId(), held.back());
  }
  matcher.LearnGroup(*layout.Group(new Fakes::FakeLdmGroup(GuidOf(kA)), {}, sources));
  matcher.MatchGroup(*layout.Group(new Fakes::FakeLdmGroup(GuidOf(kA)), {}, targets));
  // Asserted first: two GUIDs taken as equal would cost an entry or raise an error, and at() below
  // needs each source to be present.
  ASSERT_EQ(result.size(), guids.size());
  for (size_t i = 0; i < guids.size(); ++i)
    EXPECT_EQ(result.at(held[i]->GetHandle()), held[2 * guids.size() - 1 - i]->GetHandle()) << guids[i];
}

}  // namespace
