// Portion-group kinds: their scheme bits and visits, their copies, and when
// a rebuilt group counts as the same group as an earlier one.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/model/group_types.h"
#include "tests/engine/model/group_collection_fixture.h"

namespace {

using Fdisk::PortionGroupImpl;
using Fdisk::WiseObject;
using GroupTests::GroupLayout;
using GroupTests::GuidOf;

const Common::Guid kDiskA = GuidOf("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0");
const Common::Guid kDiskB = GuidOf("12345678-9ABC-4EF0-A1B2-C3D4E5F6A7B8");
const Common::Guid kNone;

// Records the public kind a visit reached.
class PublicKindName : public Fdisk::PortionGroup::Type::Visitor {
 public:
  using Fdisk::PortionGroup::Type::Visitor::Visit;
  void Visit(const Fdisk::MbrGroup&) override { name = "mbr"; }
  void Visit(const Fdisk::GptGroup&) override { name = "gpt"; }
  void Visit(const Fdisk::LdmGroup&) override { name = "ldm"; }
  void Visit(const Fdisk::RawGroup&) override { name = "raw"; }
  void Visit(const Fdisk::AppleGroup&) override { name = "apple"; }
  void Visit(const Fdisk::MdGroup&) override { name = "md"; }
  void Visit(const Fdisk::UnsupportedGroup&) override { name = "unsupported"; }
  void Visit(Fdisk::MbrGroup&) override { name = "modifiable"; }
  std::string name;
};

TEST(GroupTypes, KindsAnswerTheirSchemeBitAndTheirVisits) {
  struct Case {
    std::function<PortionGroupImpl::TypeImpl*()> make;
    uint32_t bit;
    const char* name;
  };
  const std::vector<Case> cases{
      {[] { return new Fdisk::MbrGroupImpl(); }, 2, "mbr"},
      {[] { return new Fdisk::GptGroupImpl(kDiskA); }, 8, "gpt"},
      {[] { return new Fdisk::LdmGroupImpl(GroupTests::GroupInfoOf(3, "Dg")); }, 16, "ldm"},
      {[] { return new Fdisk::RawGroupImpl(); }, 1, "raw"},
      {[] { return new Fdisk::AppleGroupImpl(); }, 4, "apple"},
      {[] { return new Fdisk::MdGroupImpl(); }, 32, "md"},
      {[] { return new Fdisk::UnsupportedGroupImpl(); }, 0x8000, "unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<PortionGroupImpl::TypeImpl> type(c.make());
    EXPECT_EQ(type->GetType(), c.bit);
    const Fdisk::PortionGroup::Type& shown = *type;
    PublicKindName visit;
    shown.Accept(visit);
    EXPECT_EQ(visit.name, c.name);
    // The copy is a new object of the same kind.
    std::unique_ptr<PortionGroupImpl::TypeImpl> copy = type->Clone();
    EXPECT_NE(copy.get(), type.get());
    EXPECT_EQ(copy->GetType(), c.bit);
    PublicKindName copyVisit;
    static_cast<const Fdisk::PortionGroup::Type&>(*copy).Accept(copyVisit);
    EXPECT_EQ(copyVisit.name, c.name);
  }
  Fdisk::MbrGroupImpl mbr;
  PublicKindName modifiable;
  static_cast<Fdisk::PortionGroup::Type&>(mbr).Accept(modifiable);
  EXPECT_EQ(modifiable.name, "modifiable");
}

TEST(GroupTypes, DetectorsFindOnlyTheirKind) {
  const Fdisk::GptGroupImpl gpt(kDiskB);
  Fdisk::Detector::GroupImplDetector<Fdisk::GptGroupImpl> asGpt;
  gpt.Accept(asGpt);
  ASSERT_EQ(asGpt.found, &gpt);
  EXPECT_EQ(asGpt.found->GetGuid(), kDiskB);
  Fdisk::Detector::GroupImplDetector<Fdisk::MbrGroupImpl> asMbr;
  gpt.Accept(asMbr);
  EXPECT_EQ(asMbr.found, nullptr);
}

TEST(GroupTypes, DynamicDiskCopyKeepsTheWholeDescription) {
  Fdisk::PS::LdmLocation::GroupInfo info = GroupTests::GroupInfoOf(9, "WIN-DG0");
  info.hasSecondGuid = true;
  info.secondGuid = kDiskB;
  info.guids.emplace(0x20, kDiskA);
  info.finalFlag = 1;
  const Fdisk::LdmGroupImpl source(info);
  std::unique_ptr<PortionGroupImpl::TypeImpl> copy = source.Clone();
  Fdisk::Detector::GroupImplDetector<Fdisk::LdmGroupImpl> ldm;
  static_cast<const PortionGroupImpl::TypeImpl&>(*copy).Accept(ldm);
  ASSERT_NE(ldm.found, nullptr);
  EXPECT_EQ(ldm.found->GetGuid(), source.GetGuid());
  EXPECT_EQ(ldm.found->GetName(), "WIN-DG0");
  EXPECT_EQ(ldm.found->GetGroupNumber(), 9u);
  EXPECT_EQ(ldm.found->FindGuid(7), GuidOf("11111111-2222-4333-8444-555555555555"));
  EXPECT_EQ(ldm.found->FindGuid(0x20), kDiskA);
  EXPECT_EQ(ldm.found->FindGuid(8), kNone);
  Common::Guid second;
  EXPECT_TRUE(ldm.found->GetSecondGuid(second));
  EXPECT_EQ(second, kDiskB);
  EXPECT_EQ(ldm.found->GetGroupInfo().finalFlag, 1u);
  EXPECT_EQ(ldm.found->GetGroupInfo().guids.size(), 2u);

  const Fdisk::LdmGroupImpl empty;
  EXPECT_EQ(empty.GetGroupNumber(), 0u);
  EXPECT_EQ(empty.GetName(), "");
  EXPECT_EQ(empty.GetGuid(), kNone);
  EXPECT_FALSE(empty.GetSecondGuid(second));
}

// Whether `b` is the same group as `a`, or the code the comparison threw.
struct Outcome {
  bool same;
  uint32_t code;
};

Outcome Compare(const WiseObject<PortionGroupImpl>& a, const WiseObject<PortionGroupImpl>& b) {
  try {
    return {Fdisk::IsSamePortionGroup(*a, *b), 0};
  } catch (const Common::Error& error) {
    return {false, error.Code()};
  }
}

// The identity rules: the kinds whose groups keep their identity across a
// rebuild, and how each tells its own group from another.
TEST(GroupTypes, SamenessRules) {
  GroupLayout layout;
  auto d1 = layout.Device();
  auto d2 = layout.Device();
  using Make = std::function<WiseObject<PortionGroupImpl>(GroupLayout&)>;
  auto on = [&](std::function<PortionGroupImpl::TypeImpl*()> type,
                std::vector<WiseObject<Fdisk::DeviceImpl>> devices) -> Make {
    return [type, devices](GroupLayout& l) {
      PortionGroupImpl::DeviceIdMap map;
      for (const auto& d : devices) map.emplace(d->GetId(), Fdisk::WeakObject<Fdisk::DeviceImpl>(d));
      return PortionGroupImpl::Make(l.computer.get(), map, {},
                                    std::unique_ptr<PortionGroupImpl::TypeImpl>(type()));
    };
  };
  auto mbr = [] { return new Fdisk::MbrGroupImpl(); };
  auto raw = [] { return new Fdisk::RawGroupImpl(); };
  auto apple = [] { return new Fdisk::AppleGroupImpl(); };
  auto md = [] { return new Fdisk::MdGroupImpl(); };
  auto unsupported = [] { return new Fdisk::UnsupportedGroupImpl(); };
  auto gpt = [](Common::Guid g) { return [g] { return new Fdisk::GptGroupImpl(g); }; };
  auto ldm = [](uint32_t n, const char* name) {
    return [n, name] { return new Fdisk::LdmGroupImpl(GroupTests::GroupInfoOf(n, name)); };
  };
  struct Case {
    const char* what;
    Make a;
    Make b;
    bool same;
    uint32_t code;
  };
  const std::vector<Case> cases{
      {"MBR on the same device", on(mbr, {d1}), on(mbr, {d1}), true, 0},
      {"MBR on another device", on(mbr, {d1}), on(mbr, {d2}), false, 0},
      {"raw on the same device", on(raw, {d2}), on(raw, {d2}), true, 0},
      {"raw on another device", on(raw, {d1}), on(raw, {d2}), false, 0},
      {"Apple on the same device", on(apple, {d1}), on(apple, {d1}), true, 0},
      {"Apple on another device", on(apple, {d2}), on(apple, {d1}), false, 0},
      {"MBR then GPT on one device", on(mbr, {d1}), on(gpt(kDiskA), {d1}), false, 0},
      {"raw then MBR on one device", on(raw, {d1}), on(mbr, {d1}), false, 0},
      {"MBR on two devices", on(mbr, {d1, d2}), on(mbr, {d1}), false, 0x10047F},
      {"MBR against MBR on none", on(mbr, {d1}), on(mbr, {}), false, 0x10047F},
      {"Apple on none", on(apple, {}), on(apple, {d1}), false, 0x10047F},
      {"MBR against GPT on two devices", on(mbr, {d1}), on(gpt(kDiskA), {d1, d2}), false, 0},
      {"GPT of one disk GUID", on(gpt(kDiskA), {d1}), on(gpt(kDiskA), {d2}), true, 0},
      {"GPT of another disk GUID", on(gpt(kDiskA), {d1}), on(gpt(kDiskB), {d1}), false, 0},
      {"GPT both without a disk GUID", on(gpt(kNone), {d1}), on(gpt(kNone), {d1}), false, 0},
      {"GPT, the earlier without a disk GUID", on(gpt(kNone), {d1}), on(gpt(kDiskA), {d1}), false, 0},
      {"GPT, the new one without a disk GUID", on(gpt(kDiskA), {d1}), on(gpt(kNone), {d1}), false, 0},
      {"dynamic of one group number", on(ldm(4, "A"), {d1}), on(ldm(4, "renamed"), {d2}), true, 0},
      {"dynamic of another group number", on(ldm(4, "A"), {d1}), on(ldm(5, "A"), {d1}), false, 0},
      {"dynamic against MBR", on(ldm(4, "A"), {d1}), on(mbr, {d1}), false, 0},
      {"md against MBR", on(md, {d1}), on(mbr, {d1}), false, 0},
      {"MBR against md", on(mbr, {d1}), on(md, {d1}), false, 0},
      {"md against md over the same devices", on(md, {d1, d2}), on(md, {d1, d2}), true, 0},
      {"md against md over other devices", on(md, {d1, d2}), on(md, {d1}), false, 0},
      {"unsupported against unsupported", on(unsupported, {d1}), on(unsupported, {d1}), false, 0},
      {"unsupported against MBR", on(unsupported, {d1}), on(mbr, {d1}), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = Compare(c.a(layout), c.b(layout));
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.same, c.same);
  }
}

TEST(GroupTypes, ComparatorLeavesTheAnswerFalseForOtherKinds) {
  GroupLayout layout;
  auto d1 = layout.Device();
  auto gpt = layout.Group(new Fdisk::GptGroupImpl(kDiskA), {d1});
  auto mbr = layout.Group(new Fdisk::MbrGroupImpl(), {d1});
  bool same = false;
  Fdisk::PortionGroupComparator comparator(*gpt, *mbr, same);
  gpt->GetTypeImpl().Accept(comparator);
  EXPECT_FALSE(same);
  Fdisk::PortionGroupComparator itself(*gpt, *gpt, same);
  gpt->GetTypeImpl().Accept(itself);
  EXPECT_TRUE(same);
}

}  // namespace
