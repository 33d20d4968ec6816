// Group collection: which groups a computer's portions make, in which
// order, with which members and kinds; what fails it; and that collecting
// again rebuilds groups that count as the same groups where the kind keeps
// its identity.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/model/group_collection.h"
#include "engine/model/group_types.h"
#include "tests/engine/model/group_collection_fixture.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::PortionGroupImpl;
using Fdisk::WiseObject;
using GroupTests::GroupLayout;
using GroupTests::GuidOf;
using GroupTests::KindOf;
using Groups = std::list<WiseObject<PortionGroupImpl>>;

const Common::Guid kDiskA = GuidOf("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0");
const Common::Guid kDiskB = GuidOf("12345678-9ABC-4EF0-A1B2-C3D4E5F6A7B8");

std::vector<uint32_t> KindsOf(const Groups& groups) {
  std::vector<uint32_t> kinds;
  for (const auto& group : groups) kinds.push_back(KindOf(group));
  return kinds;
}

template <class Map>
std::vector<Fdisk::InternalID> KeysOf(const Map& members) {
  std::vector<Fdisk::InternalID> ids;
  for (const auto& entry : members) ids.push_back(entry.first);
  return ids;
}

std::vector<Fdisk::InternalID> DeviceIdsOf(const WiseObject<PortionGroupImpl>& group) {
  return KeysOf(group->GetDevices());
}
std::vector<Fdisk::InternalID> PortionIdsOf(const WiseObject<PortionGroupImpl>& group) {
  return KeysOf(group->GetPortions());
}

Common::Guid DiskGuidOf(const WiseObject<PortionGroupImpl>& group) {
  Fdisk::Detector::GroupImplDetector<Fdisk::GptGroupImpl> gpt;
  group->GetTypeImpl().Accept(gpt);
  return gpt.found == nullptr ? Common::Guid() : gpt.found->GetGuid();
}

using TestSupport::CodeOf;

TEST(GroupCollection, ComputerWithoutPortionsHasNoGroups) {
  GroupLayout layout;
  layout.Device();
  EXPECT_TRUE(Fdisk::BuildPortionGroups(*layout.computer).empty());
}

TEST(GroupCollection, MbrDiskAndGptDiskMakeOneGroupEachMbrFirst) {
  GroupLayout layout;
  auto gptDisk = layout.Device();
  auto mbrDisk = layout.Device();
  auto g1 = layout.Gpt(gptDisk, kDiskA);
  auto m1 = layout.Mbr(mbrDisk);
  auto g2 = layout.Gpt(gptDisk, kDiskA, 8192);
  auto m2 = layout.Mbr(mbrDisk, 8192);

  const Groups groups = Fdisk::BuildPortionGroups(*layout.computer);
  ASSERT_EQ(KindsOf(groups), (std::vector<uint32_t>{2, 8}));
  const auto& mbr = groups.front();
  const auto& gpt = groups.back();
  EXPECT_EQ(DeviceIdsOf(mbr), (std::vector<Fdisk::InternalID>{mbrDisk->GetId()}));
  EXPECT_EQ(PortionIdsOf(mbr), (std::vector<Fdisk::InternalID>{m1->GetId(), m2->GetId()}));
  EXPECT_EQ(DeviceIdsOf(gpt), (std::vector<Fdisk::InternalID>{gptDisk->GetId()}));
  EXPECT_EQ(PortionIdsOf(gpt), (std::vector<Fdisk::InternalID>{g1->GetId(), g2->GetId()}));
  EXPECT_EQ(DiskGuidOf(gpt), kDiskA);
  // Each group is attached: its portions point back to it.
  EXPECT_EQ(m1->GetPortionGroupImpl().get(), mbr.get());
  EXPECT_EQ(g2->GetPortionGroupImpl().get(), gpt.get());
}

TEST(GroupCollection, GptGroupsByDeviceHandleEachWithItsFirstPortionsGuid) {
  GroupLayout layout;
  auto second = layout.Device();
  auto first = layout.Device();
  // Handles are numbered when first asked for: `first` has the lower handle
  // and the higher id, and its portions come later in id order. The groups
  // follow the handles.
  first->GetHandle();
  second->GetHandle();
  ASSERT_LT(first->GetHandle(), second->GetHandle());
  ASSERT_LT(second->GetId().GetNumber(), first->GetId().GetNumber());
  layout.Gpt(second, kDiskB);
  layout.Gpt(first, kDiskA);
  // A later portion of the first device names another GUID: only the first
  // portion is read.
  layout.Gpt(first, kDiskB, 8192);

  const Groups groups = Fdisk::BuildPortionGroups(*layout.computer);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(DeviceIdsOf(groups.front()), (std::vector<Fdisk::InternalID>{first->GetId()}));
  EXPECT_EQ(DiskGuidOf(groups.front()), kDiskA);
  EXPECT_EQ(PortionIdsOf(groups.front()).size(), 2u);
  EXPECT_EQ(DeviceIdsOf(groups.back()), (std::vector<Fdisk::InternalID>{second->GetId()}));
  EXPECT_EQ(DiskGuidOf(groups.back()), kDiskB);
}

TEST(GroupCollection, EveryKindInItsPlace) {
  GroupLayout layout;
  auto d1 = layout.Device();
  auto d2 = layout.Device();
  auto d3 = layout.Device();
  // Made in an order unlike the order of the groups.
  layout.Apple(d3);
  layout.Raw(d2);
  layout.Gpt(d1, kDiskA);
  layout.Mbr(d3, 63);
  layout.Unsupported({GroupLayout::On(d2, 0, 100)});
  layout.Md({GroupLayout::On(d1, 4096), GroupLayout::On(d2, 4096)});
  layout.Ldm({GroupLayout::On(d3, 4096)}, 7);
  layout.Ldm({GroupLayout::On(d1, 9000)}, 2);
  layout.Archive();

  const Groups groups = Fdisk::BuildPortionGroups(*layout.computer);
  EXPECT_EQ(KindsOf(groups), (std::vector<uint32_t>{16, 16, 32, 0x8000, 2, 8, 1, 4}));
  auto it = groups.begin();
  Fdisk::Detector::GroupImplDetector<Fdisk::LdmGroupImpl> ldm;
  (*it)->GetTypeImpl().Accept(ldm);
  ASSERT_NE(ldm.found, nullptr);
  EXPECT_EQ(ldm.found->GetGroupNumber(), 2u);
  EXPECT_EQ(ldm.found->GetName(), "HostDg0");
  EXPECT_EQ(DeviceIdsOf(*it), (std::vector<Fdisk::InternalID>{d1->GetId()}));
  ++it;
  EXPECT_EQ(DeviceIdsOf(*it), (std::vector<Fdisk::InternalID>{d3->GetId()}));
  ++it;
  EXPECT_EQ(DeviceIdsOf(*it), (std::vector<Fdisk::InternalID>{d1->GetId(), d2->GetId()}));
  ++it;
  EXPECT_EQ(DeviceIdsOf(*it), (std::vector<Fdisk::InternalID>{d2->GetId()}));
  // The archive volume is in no group.
  size_t members = 0;
  for (const auto& group : groups) members += group->GetPortions().size();
  EXPECT_EQ(members, 8u);
}

TEST(GroupCollection, MdArraysOnThreeDisksMakeOneGroup) {
  GroupLayout layout;
  auto d1 = layout.Device();
  auto d2 = layout.Device();
  auto d3 = layout.Device();
  auto a = layout.Md({GroupLayout::On(d2, 2048), GroupLayout::On(d1, 2048)});
  auto b = layout.Md({GroupLayout::On(d3, 2048), GroupLayout::On(d2, 2048)});

  const Groups groups = Fdisk::BuildPortionGroups(*layout.computer);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(KindOf(groups.front()), 32u);
  EXPECT_EQ(DeviceIdsOf(groups.front()), (std::vector<Fdisk::InternalID>{d1->GetId(), d2->GetId(), d3->GetId()}));
  EXPECT_EQ(PortionIdsOf(groups.front()), (std::vector<Fdisk::InternalID>{a->GetId(), b->GetId()}));
}

TEST(GroupCollection, DynamicVolumesGroupByGroupNumberAndNumberZeroIsNone) {
  GroupLayout layout;
  auto d1 = layout.Device();
  auto d2 = layout.Device();
  auto spanned = layout.Ldm({GroupLayout::On(d2, 4096), GroupLayout::On(d1, 4096)}, 3, "first");
  auto simple = layout.Ldm({GroupLayout::On(d1, 90000)}, 3, "second");
  layout.Ldm({GroupLayout::On(d2, 90000)}, 0);

  const Groups groups = Fdisk::BuildPortionGroups(*layout.computer);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(DeviceIdsOf(groups.front()), (std::vector<Fdisk::InternalID>{d1->GetId(), d2->GetId()}));
  EXPECT_EQ(PortionIdsOf(groups.front()), (std::vector<Fdisk::InternalID>{spanned->GetId(), simple->GetId()}));
  // The description comes from the group's first portion.
  Fdisk::Detector::GroupImplDetector<Fdisk::LdmGroupImpl> ldm;
  groups.front()->GetTypeImpl().Accept(ldm);
  ASSERT_NE(ldm.found, nullptr);
  EXPECT_EQ(ldm.found->GetName(), "first");
  EXPECT_EQ(ldm.found->FindGuid(7), GuidOf("11111111-2222-4333-8444-555555555555"));
}

TEST(GroupCollection, PortionOnAnUnknownDeviceEndsTheCollection) {
  struct Case {
    const char* what;
    std::function<void(GroupLayout&, const WiseObject<Fdisk::DeviceImpl>&)> make;
  };
  const std::vector<Case> cases{
      {"MBR", [](GroupLayout& l, const WiseObject<Fdisk::DeviceImpl>& d) { l.Mbr(d); }},
      {"GPT", [](GroupLayout& l, const WiseObject<Fdisk::DeviceImpl>& d) { l.Gpt(d, kDiskA); }},
      {"md", [](GroupLayout& l, const WiseObject<Fdisk::DeviceImpl>& d) { l.Md({GroupLayout::On(d, 0)}); }},
      {"dynamic", [](GroupLayout& l, const WiseObject<Fdisk::DeviceImpl>& d) { l.Ldm({GroupLayout::On(d, 0)}, 1); }},
      {"unsupported",
       [](GroupLayout& l, const WiseObject<Fdisk::DeviceImpl>& d) { l.Unsupported({GroupLayout::On(d, 0)}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupLayout layout;
    GroupLayout elsewhere;
    c.make(layout, elsewhere.Device());
    EXPECT_EQ(CodeOf([&] { Fdisk::BuildPortionGroups(*layout.computer); }), 0x101C07u);
  }
}

// The groups made before a failure die with the failed collection: the
// portions they attached keep a link that reads as no group.
TEST(GroupCollection, FailureReleasesTheGroupsMadeSoFar) {
  GroupLayout layout;
  GroupLayout elsewhere;
  auto device = layout.Device();
  auto mbr = layout.Mbr(device);
  layout.Gpt(elsewhere.Device(), kDiskA);
  EXPECT_EQ(CodeOf([&] { Fdisk::BuildPortionGroups(*layout.computer); }), 0x101C07u);
  EXPECT_FALSE(mbr->GetPortionGroupImpl());
}

// One group of each kind on one device, and whether the kind keeps its
// identity when the group is collected again.
struct IdentityCase {
  const char* what;
  std::function<void(GroupLayout&, const WiseObject<Fdisk::DeviceImpl>&)> make;
  bool kept;
};

const std::vector<IdentityCase>& IdentityCases() {
  using Device = WiseObject<Fdisk::DeviceImpl>;
  static const std::vector<IdentityCase> cases{
      {"MBR", [](GroupLayout& l, const Device& d) { l.Mbr(d); }, true},
      {"raw", [](GroupLayout& l, const Device& d) { l.Raw(d); }, true},
      {"Apple", [](GroupLayout& l, const Device& d) { l.Apple(d); }, true},
      {"dynamic", [](GroupLayout& l, const Device& d) { l.Ldm({GroupLayout::On(d, 0)}, 4); }, true},
      {"dynamic known from a missing member", [](GroupLayout& l, const Device& d) { l.MissingMember(6, d->GetId()); },
       true},
      {"GPT with a disk GUID", [](GroupLayout& l, const Device& d) { l.Gpt(d, kDiskA); }, true},
      {"GPT without a disk GUID", [](GroupLayout& l, const Device& d) { l.Gpt(d, Common::Guid()); }, false},
      {"unsupported", [](GroupLayout& l, const Device& d) { l.Unsupported({GroupLayout::On(d, 0)}); }, false},
  };
  return cases;
}

// Collecting twice over unchanged portions: each new group is the same
// group as its earlier one exactly where the kind keeps its identity.
TEST(GroupCollection, CollectingAgainFindsTheSameGroupsWhereTheKindKeepsIdentity) {
  for (const IdentityCase& c : IdentityCases()) {
    SCOPED_TRACE(c.what);
    GroupLayout layout;
    auto device = layout.Device();
    c.make(layout, device);
    const Groups before = Fdisk::BuildPortionGroups(*layout.computer);
    const Groups after = Fdisk::BuildPortionGroups(*layout.computer);
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(before.front().get(), after.front().get());
    EXPECT_EQ(Fdisk::IsSamePortionGroup(*before.front(), *after.front()), c.kept);
    // The later collection's groups hold the portions' links.
    for (const auto& entry : after.front()->GetPortions())
      EXPECT_EQ(entry.second.Lock()->GetPortionGroupImpl().get(), after.front().get());
  }
}

TEST(GroupCollection, ChangedDiskGuidOrDeviceMakesAnotherGroup) {
  GroupLayout layout;
  auto d1 = layout.Device();
  auto d2 = layout.Device();
  auto gpt = layout.Gpt(d1, kDiskA);
  auto mbr = layout.Mbr(d2);
  const Groups before = Fdisk::BuildPortionGroups(*layout.computer);

  // The GPT is written anew with another disk GUID; the MBR disk is gone
  // and its table now read from another device.
  layout.computer->ClearLayout();
  auto d3 = layout.Device();
  layout.computer->AddDevice(d1);
  layout.Gpt(d1, kDiskB);
  layout.Mbr(d3);
  const Groups after = Fdisk::BuildPortionGroups(*layout.computer);
  ASSERT_EQ(KindsOf(after), (std::vector<uint32_t>{2, 8}));
  for (const auto& earlier : before)
    for (const auto& later : after) EXPECT_FALSE(Fdisk::IsSamePortionGroup(*earlier, *later));
}

// md groups are the same when they hold the same arrays over the same
// member devices.
TEST(GroupCollection, MdGroupsCompareByArrayUuidAndMembers) {
  GroupLayout layout;
  auto d1 = layout.Device();
  auto d2 = layout.Device();
  layout.Md({GroupLayout::On(d1, 0)});
  const Groups before = Fdisk::BuildPortionGroups(*layout.computer);
  const Groups after = Fdisk::BuildPortionGroups(*layout.computer);
  EXPECT_TRUE(Fdisk::IsSamePortionGroup(*before.front(), *after.front()));

  GroupLayout other;
  auto o1 = other.Device();
  other.Md({GroupLayout::On(o1, 0)}, "B1B2B3B4-B1B2-4C1C-8D1D-E1E2E3E4E5E6");
  const Groups otherArray = Fdisk::BuildPortionGroups(*other.computer);
  EXPECT_FALSE(Fdisk::IsSamePortionGroup(*before.front(), *otherArray.front()));

  layout.Md({GroupLayout::On(d2, 0)});
  const Groups grown = Fdisk::BuildPortionGroups(*layout.computer);
  EXPECT_FALSE(Fdisk::IsSamePortionGroup(*before.front(), *grown.front()));
}

TEST(GroupCollection, MissingMemberJoinsItsDynamicGroup) {
  GroupLayout layout;
  auto present = layout.Device();
  auto missing = layout.Device();
  auto other = layout.Device();
  auto volume = layout.Ldm({GroupLayout::On(present, 4096)}, 5, "Dg5");
  layout.MissingMember(5, missing->GetId());
  // A member of a group that has no volume here, under number 9.
  layout.MissingMember(9, other->GetId(), "Dg9");

  const Groups groups = Fdisk::BuildPortionGroups(*layout.computer);
  ASSERT_EQ(KindsOf(groups), (std::vector<uint32_t>{16, 16}));
  EXPECT_EQ(DeviceIdsOf(groups.front()), (std::vector<Fdisk::InternalID>{present->GetId(), missing->GetId()}));
  EXPECT_EQ(PortionIdsOf(groups.front()), (std::vector<Fdisk::InternalID>{volume->GetId()}));
  Fdisk::Detector::GroupImplDetector<Fdisk::LdmGroupImpl> ldm;
  groups.front()->GetTypeImpl().Accept(ldm);
  ASSERT_NE(ldm.found, nullptr);
  EXPECT_EQ(ldm.found->GetName(), "Dg5");

  // Known only from its missing member: an empty description, whatever the
  // member's record says.
  EXPECT_EQ(DeviceIdsOf(groups.back()), (std::vector<Fdisk::InternalID>{other->GetId()}));
  EXPECT_TRUE(groups.back()->GetPortions().empty());
  Fdisk::Detector::GroupImplDetector<Fdisk::LdmGroupImpl> bare;
  groups.back()->GetTypeImpl().Accept(bare);
  ASSERT_NE(bare.found, nullptr);
  EXPECT_EQ(bare.found->GetGroupNumber(), 0u);
  EXPECT_EQ(bare.found->GetName(), "");
  EXPECT_EQ(bare.found->GetGuid(), Common::Guid());
  EXPECT_TRUE(bare.found->GetGroupInfo().guids.empty());
}

TEST(GroupCollection, MissingMemberOfAnUnknownDeviceEndsTheCollection) {
  GroupLayout layout;
  layout.MissingMember(5, Fdisk::NewInternalID());
  EXPECT_EQ(CodeOf([&] { Fdisk::BuildPortionGroups(*layout.computer); }), 0x101C07u);
}

// A computer whose director has read nothing yet still gets its groups.
TEST(GroupCollection, DirectorWithoutAHeadLayerReportsNoMissingMembers) {
  GroupTests::GroupLayout layout;
  auto device = layout.Device();
  auto volume = layout.Ldm({GroupLayout::On(device, 0)}, 3);
  layout.Mbr(device);
  Fdisk::WiseObject<Fakes::FakeComputer> bare(new Fakes::FakeComputer(nullptr));
  bare->AddDevice(device);
  bare->AddPortion(volume);
  for (const auto& entry : layout.computer->GetPortions()) bare->AddPortion(entry.second.Lock());
  Groups groups;
  EXPECT_EQ(CodeOf([&] { groups = Fdisk::BuildPortionGroups(*bare); }), 0u);
  EXPECT_EQ(KindsOf(groups), (std::vector<uint32_t>{16, 2}));
}

// The only group of the computer's group map.
WiseObject<PortionGroupImpl> OnlyGroup(Fdisk::ComputerImpl& computer) {
  const auto groups = computer.GetPortionGroups();
  if (groups.size() != 1) return WiseObject<PortionGroupImpl>();
  return groups.begin()->second.Lock();
}

// The computer's collection twice over unchanged portions: the kinds whose
// identity the rules keep answer the earlier handle and id from a new
// object; the others enter under a new id.
TEST(GroupCollection, RecollectionKeepsTheIdentityOfEveryKindThatHasOne) {
  for (const IdentityCase& c : IdentityCases()) {
    SCOPED_TRACE(c.what);
    GroupLayout layout;
    c.make(layout, layout.Device());
    layout.computer->CollectPortionGroups();
    const WiseObject<PortionGroupImpl> first = OnlyGroup(*layout.computer);
    ASSERT_TRUE(first);
    const Fdisk::ObjectHandle handle = first->GetHandle();
    const Fdisk::InternalID id = first->GetId();
    layout.computer->CollectPortionGroups();
    const WiseObject<PortionGroupImpl> second = OnlyGroup(*layout.computer);
    ASSERT_TRUE(second);
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(second->GetHandle() == handle, c.kept);
    EXPECT_EQ(second->GetId() == id, c.kept);
    EXPECT_EQ(layout.computer->GetPortionGroups().count(id), c.kept ? 1u : 0u);
    if (c.kept) { EXPECT_EQ(layout.computer->FindPortionGroup(handle).Lock().get(), second.get()); }
  }
}

TEST(GroupCollection, RecollectionWithoutOneDiskKeepsTheOtherGroups) {
  GroupLayout layout;
  auto mbrDisk = layout.Device();
  auto gptDisk = layout.Device();
  auto leaving = layout.Device();
  auto mbrPortion = layout.Mbr(mbrDisk);
  auto gptPortion = layout.Gpt(gptDisk, kDiskB);
  layout.Mbr(leaving);
  layout.computer->CollectPortionGroups();
  std::map<Fdisk::InternalID, Fdisk::ObjectHandle> before;
  std::list<WiseObject<PortionGroupImpl>> groups;
  for (const auto& entry : layout.computer->GetPortionGroups()) {
    groups.push_back(entry.second.Lock());
    before.emplace(entry.first, groups.back()->GetHandle());
  }
  ASSERT_EQ(before.size(), 3u);

  // The third disk is gone: the rescan has left the others' devices and
  // portions, and the groups wait for their collection.
  layout.computer->ClearLayout();
  layout.computer->AddDevice(mbrDisk);
  layout.computer->AddDevice(gptDisk);
  layout.computer->AddPortion(mbrPortion);
  layout.computer->AddPortion(gptPortion);
  for (const auto& group : groups) layout.computer->AddPortionGroup(group);
  groups.clear();
  leaving.reset();
  layout.computer->CollectPortionGroups();

  const auto after = layout.computer->GetPortionGroups();
  ASSERT_EQ(after.size(), 2u);
  for (const auto& entry : after) {
    ASSERT_EQ(before.count(entry.first), 1u);
    EXPECT_EQ(entry.second.Lock()->GetHandle(), before.at(entry.first));
  }
  EXPECT_EQ(mbrPortion->GetPortionGroupImpl()->GetId(), before.begin()->first);
}

}  // namespace

namespace {

// An earlier group that counts how often its kind is asked for: a pairing
// that compares every fresh group with every earlier one asks N² times.
class CountingGroup : public PortionGroupImpl {
 public:
  CountingGroup(Fdisk::ComputerImpl* computer, std::unique_ptr<TypeImpl>& type, std::size_t& asked)
      : PortionGroupImpl(computer, DeviceIdMap(), PortionIdMap(), type), asked_(asked) {}
  const TypeImpl& GetTypeImpl() const override {
    ++asked_;
    return PortionGroupImpl::GetTypeImpl();
  }

 private:
  std::size_t& asked_;
};

TEST(GroupCollection, RecollectionOfManyGroupsPairsEachEarlierGroupOnce) {
  constexpr std::size_t kDisks = 300;
  GroupLayout layout;
  std::vector<Common::Guid> guids;
  for (std::size_t i = 0; i < kDisks; ++i) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-0000-4000-8000-00000000ABCD", static_cast<unsigned>(i + 1));
    guids.push_back(GuidOf(text));
  }
  // Tables made in the opposite order of their ids, so the earliest match
  // is never the first one looked at.
  for (std::size_t i = kDisks; i-- > 0;) layout.Gpt(layout.Device(), guids[i]);
  std::size_t asked = 0;
  std::map<std::string, std::pair<Fdisk::InternalID, Fdisk::ObjectHandle>> earlier;
  for (const Common::Guid& guid : guids) {
    std::unique_ptr<PortionGroupImpl::TypeImpl> type(new Fdisk::GptGroupImpl(guid));
    WiseObject<PortionGroupImpl> group(new CountingGroup(layout.computer.get(), type, asked));
    layout.computer->AddPortionGroup(group);
    earlier.emplace(guid.ToString(), std::make_pair(group->GetId(), group->GetHandle()));
  }
  layout.computer->CollectPortionGroups();
  EXPECT_LE(asked, 2 * kDisks);
  const auto groups = layout.computer->GetPortionGroups();
  ASSERT_EQ(groups.size(), kDisks);
  for (const auto& entry : groups) {
    const WiseObject<PortionGroupImpl> group = entry.second.Lock();
    ASSERT_TRUE(group);
    const auto& was = earlier.at(DiskGuidOf(group).ToString());
    EXPECT_EQ(entry.first, was.first);
    EXPECT_EQ(group->GetHandle(), was.second);
  }
}

}  // namespace
