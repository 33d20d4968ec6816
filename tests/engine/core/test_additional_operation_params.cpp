#include "engine/core/additional_operation_params.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/model/group_types.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_layout_ids.h"
#include "tests/fakes/fake_mbr_location.h"
#include "tests/support/error_testing.h"

namespace Fdisk {
namespace {

using Fakes::FakeMbrLocationImpl;
using Mbr::HiddenMode;
using NamedVars::VarContainer;
using NamedVars::VarKey;
using TestSupport::CodeOf;
namespace Keys = PartitionCreationKeys;

// What a Build left in the output: "ActiveFlag" and "HiddenFlag" when there.
struct Derived {
  std::optional<bool> active;
  std::optional<HiddenMode> hidden;
};

Derived Read(const VarContainer& output) {
  Derived derived;
  if (output.Has(Keys::kActiveFlag)) derived.active = output.Get(Keys::kActiveFlag);
  if (output.Has(Keys::kHiddenFlag)) derived.hidden = output.Get(Keys::kHiddenFlag);
  return derived;
}

// A computer with a source disk (an MBR group holding the source portion)
// and target groups to copy into.
class AdditionalParametersTest : public ::testing::Test {
 protected:
  AdditionalParametersTest() {
    stage->local = computer;
    // An active partition beside the source: it must not count for a target
    // in another group.
    sourceNeighbour = build.Portion(new FakeMbrLocationImpl(true));
  }

  // The source portion with this MBR entry, in a group of its own.
  void SetSource(FakeMbrLocationImpl* location) {
    source = build.Portion(location);
    build.Group(new MbrGroupImpl(), {}, Fakes::PortionsOf(source, sourceNeighbour));
  }

  // A new target group of that type whose partitions have these boot flags,
  // and a free space in it that the operation names as its target.
  WiseObject<PortionGroupImpl> TargetGroup(PortionGroupImpl::TypeImpl* type, const std::vector<bool>& flags) {
    PortionGroupImpl::PortionIdMap members;
    for (bool active : flags) {
      WiseObject<PortionImpl> p = build.Portion(new FakeMbrLocationImpl(active));
      members.emplace(p->GetId(), WeakObject<PortionImpl>(p));
    }
    target = build.Portion(new Fakes::FakeUnsupportedLocation(), true);
    members.emplace(target->GetId(), WeakObject<PortionImpl>(target));
    return build.Group(type, {}, members);
  }

  // Parameters naming the target portion and, nested, the source.
  VarContainer Parameters() const {
    VarContainer nested;
    nested.Set(OperationVars::ComputerID, computer->GetId());
    if (source) nested.Set(OperationVars::PortionID, source->GetId());
    VarContainer vars;
    vars.Set(OperationVars::ComputerID, computer->GetId());
    if (target) vars.Set(OperationVars::PortionID, target->GetId());
    vars.Set(OperationVars::Source, nested);
    return vars;
  }

  VarContainer Build(const VarContainer& parameters, VarContainer output = VarContainer()) {
    AdditionalOperationParametersBuilder(*stage, parameters).Build(output);
    return output;
  }

  WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  WiseObject<Fakes::FakeComputer> computer{new Fakes::FakeComputer(stage.get())};
  Fakes::LayoutBuilder build{*computer};
  WiseObject<PortionImpl> sourceNeighbour;
  WiseObject<PortionImpl> source;
  WiseObject<PortionImpl> target;

};

TEST_F(AdditionalParametersTest, ActiveAndHiddenFlagsFollowSourceAndTarget) {
  const struct {
    const char* name;
    bool sourceActive;
    bool sourceLogical;
    HiddenMode hidden;
    bool mbrTarget;
    std::vector<bool> targetFlags;
    std::optional<bool> primaryFlag;
    Derived expected;
  } cases[] = {
      {"active primary, no active in target", true, false, HiddenMode::kNone, true, {false, false}, {},
       {true, HiddenMode::kNone}},
      {"the same asked to be logical", true, false, HiddenMode::kNone, true, {false}, false,
       {false, HiddenMode::kNone}},
      {"active logical", true, true, HiddenMode::kNormal, true, {}, {}, {false, HiddenMode::kNormal}},
      {"active logical asked to be primary", true, true, HiddenMode::kNormal, true, {}, true,
       {true, HiddenMode::kNormal}},
      {"target already has an active one", true, false, HiddenMode::kNT, true, {false, true}, {},
       {false, HiddenMode::kNT}},
      {"inactive source", false, false, HiddenMode::kNone, true, {false}, true, {false, HiddenMode::kNone}},
      {"GPT target", true, false, HiddenMode::kNT, false, {}, {}, {std::nullopt, HiddenMode::kNT}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetSource(new FakeMbrLocationImpl(c.sourceActive, c.sourceLogical, c.hidden));
    TargetGroup(c.mbrTarget ? static_cast<PortionGroupImpl::TypeImpl*>(new MbrGroupImpl())
                            : new Fakes::FakeGptGroup(),
                c.targetFlags);
    VarContainer parameters = Parameters();
    if (c.primaryFlag) parameters.Set(Keys::kPrimaryFlag, *c.primaryFlag);
    const Derived derived = Read(Build(parameters));
    EXPECT_EQ(derived.active, c.expected.active);
    EXPECT_EQ(derived.hidden, c.expected.hidden);
  }
}

TEST_F(AdditionalParametersTest, TargetGroupMayBeNamedByGroupId) {
  SetSource(new FakeMbrLocationImpl(true));
  const WiseObject<PortionGroupImpl> withActive = TargetGroup(new MbrGroupImpl(), {true});
  const WiseObject<PortionGroupImpl> withoutActive = TargetGroup(new MbrGroupImpl(), {false});
  target.reset();
  VarContainer parameters = Parameters();
  parameters.Set(OperationVars::GroupID, withoutActive->GetId());
  EXPECT_EQ(Read(Build(parameters)).active, std::optional<bool>(true));
  parameters.Set(OperationVars::GroupID, withActive->GetId());
  EXPECT_EQ(Read(Build(parameters)).active, std::optional<bool>(false));
}

TEST_F(AdditionalParametersTest, ClientsActiveFlagSuppressesTheDerivationButAnOutputOneDoesNot) {
  SetSource(new FakeMbrLocationImpl(true));
  TargetGroup(new MbrGroupImpl(), {});

  VarContainer parameters = Parameters();
  parameters.Set(Keys::kActiveFlag, false);
  EXPECT_FALSE(Read(Build(parameters)).active);

  VarContainer output;
  output.Set(Keys::kActiveFlag, false);
  EXPECT_EQ(Read(Build(Parameters(), output)).active, std::optional<bool>(true));

  VarContainer readOnly;
  readOnly.Set(VarKey<bool>("ActiveFlag", NamedVars::kReadOnly), false);
  EXPECT_EQ(Read(Build(Parameters(), readOnly)).active, std::optional<bool>(false));
}

TEST_F(AdditionalParametersTest, HiddenFlagOfTheOutputStaysAndTheParametersOneIsNotConsulted) {
  SetSource(new FakeMbrLocationImpl(false, false, HiddenMode::kNT));
  TargetGroup(new MbrGroupImpl(), {});

  VarContainer output;
  output.Set(Keys::kHiddenFlag, HiddenMode::kNormal);
  EXPECT_EQ(Read(Build(Parameters(), output)).hidden, std::optional<HiddenMode>(HiddenMode::kNormal));

  VarContainer parameters = Parameters();
  parameters.Set(Keys::kHiddenFlag, HiddenMode::kNone);
  EXPECT_EQ(Read(Build(parameters)).hidden, std::optional<HiddenMode>(HiddenMode::kNT));
}

TEST_F(AdditionalParametersTest, SourceOnAnotherSchemeAddsNothing) {
  source = build.Portion(new Fakes::FakeGptLocation());
  TargetGroup(new MbrGroupImpl(), {});
  VarContainer output;
  output.Set(VarKey<int>("Other"), 1);
  EXPECT_EQ(Build(Parameters(), output).Size(), 1u);
}

TEST_F(AdditionalParametersTest, WithoutSourcePortionTheOperationsOwnPortionIsTheSource) {
  // "Source" names no portion: the operation's own portion is read.
  target = build.Portion(new FakeMbrLocationImpl(false, false, HiddenMode::kNormal));
  build.Group(new MbrGroupImpl(), {}, Fakes::PortionsOf(target));
  const Derived derived = Read(Build(Parameters()));
  EXPECT_EQ(derived.active, std::optional<bool>(false));
  EXPECT_EQ(derived.hidden, std::optional<HiddenMode>(HiddenMode::kNormal));

  // A target portion that lies in no group has no group to derive from.
  target = build.Portion(new FakeMbrLocationImpl(false));
  EXPECT_EQ(CodeOf([&] { Build(Parameters()); }), Codes::kInternalError);
}

TEST_F(AdditionalParametersTest, NoPortionNamedLeavesTheOutputUnchanged) {
  VarContainer output;
  output.Set(VarKey<int>("Other"), 1);
  // "Source" names no portion and neither do the parameters.
  EXPECT_EQ(Build(Parameters(), output).Size(), 1u);
  // A portion id the computer does not have.
  VarContainer parameters = Parameters();
  parameters.Set(OperationVars::PortionID, InternalID(0xFFFFFFF0u));
  EXPECT_EQ(Build(parameters, output).Size(), 1u);
}

TEST_F(AdditionalParametersTest, BadParametersFailAndLeaveTheOutputUnchanged) {
  SetSource(new FakeMbrLocationImpl(true));
  TargetGroup(new MbrGroupImpl(), {});

  VarContainer output;
  VarContainer noSource = Parameters();
  noSource.Erase(OperationVars::Source.name);
  EXPECT_EQ(CodeOf([&] { Build(noSource, output); }), NamedVars::Codes::kNotFound);

  VarContainer sourceNotABag = Parameters();
  sourceNotABag.Set(VarKey<int>("Source"), 1);
  EXPECT_EQ(CodeOf([&] { Build(sourceNotABag, output); }), NamedVars::Codes::kBadCast);

  VarContainer badPrimary = Parameters();
  badPrimary.Set(VarKey<int>("PrimaryFlag"), 1);
  EXPECT_EQ(CodeOf([&] { Build(badPrimary, output); }), NamedVars::Codes::kBadCast);

  VarContainer otherComputer = Parameters();
  otherComputer.Set(OperationVars::ComputerID, InternalID(0xFFFFFFF1u));
  // A portion named on a computer the stage does not have cannot be told
  // apart: the resolver calls it an internal error.
  EXPECT_EQ(CodeOf([&] { Build(otherComputer, output); }), Codes::kInternalError);

  EXPECT_TRUE(output.Empty());
}

TEST_F(AdditionalParametersTest, TargetWithoutGroupFailsAsInternal) {
  SetSource(new FakeMbrLocationImpl(true));
  // Neither "PortionID" nor "GroupID" for the target.
  EXPECT_EQ(CodeOf([&] { Build(Parameters()); }), Codes::kInternalError);
}

TEST(AdditionalParametersBuilder, StageWithoutSelfReferenceIsRefused) {
  StageTests::TestStage loose;
  EXPECT_THROW(AdditionalOperationParametersBuilder(loose, VarContainer()), BadWeakPtr);
}

TEST(CopyAdditionalParameters, CarriesTheFourParametersTheSourceHas) {
  bool volatile cancel = false;
  WiseObject<PSAlignerFactory> policy(new Fakes::FakeAlignerFactory());
  WiseObject<PSAlignerFactory> online(new Fakes::FakeAlignerFactory());
  VarContainer source;
  source.Set(Keys::kCreateMsReserved, true);
  source.Set(Keys::kCancelFlag, &cancel);
  source.Set(AlignmentKeys::kOSRecommendedAlignmentFactory, policy);
  source.Set(AlignmentKeys::kOnlineOSRecommendedAlignmentFactory, online);
  source.Set(Keys::kActiveFlag, true);

  VarContainer target;
  target.Set(VarKey<int>("Other"), 2);
  const int32_t policyRefs = policy.use_count();
  CopyAdditionalOperationParameters(source, target);
  EXPECT_EQ(target.Size(), 5u);
  EXPECT_TRUE(target.Get(Keys::kCreateMsReserved));
  EXPECT_EQ(target.Get(Keys::kCancelFlag), &cancel);
  EXPECT_EQ(target.Get(AlignmentKeys::kOSRecommendedAlignmentFactory), policy);
  EXPECT_EQ(target.Get(AlignmentKeys::kOnlineOSRecommendedAlignmentFactory), online);
  EXPECT_EQ(policy.use_count(), policyRefs + 1);
  EXPECT_FALSE(target.Has(Keys::kActiveFlag));

  const VarContainer made = MakeAdditionalOperationParameters(source);
  EXPECT_EQ(made.Size(), 4u);
}

TEST(CopyAdditionalParameters, NamesTheSourceLacksAreLeftAloneInTheTarget) {
  VarContainer target;
  target.Set(Keys::kCreateMsReserved, true);
  CopyAdditionalOperationParameters(VarContainer(), target);
  EXPECT_EQ(target.Size(), 1u);
  EXPECT_TRUE(target.Get(Keys::kCreateMsReserved));
  EXPECT_TRUE(MakeAdditionalOperationParameters(VarContainer()).Empty());
}

TEST(CopyAdditionalParameters, ReadOnlyTargetKeepsItsValue) {
  VarContainer source;
  source.Set(Keys::kCreateMsReserved, true);
  VarContainer target;
  target.Set(VarKey<bool>("CreateMsReserved", NamedVars::kReadOnly), false);
  CopyAdditionalOperationParameters(source, target);
  EXPECT_FALSE(target.Get(Keys::kCreateMsReserved));
}

TEST(CopyAdditionalParameters, WrongTypeStopsAfterTheEarlierOnes) {
  VarContainer source;
  source.Set(Keys::kCreateMsReserved, true);
  source.Set(VarKey<int>("CancelFlag"), 1);
  source.Set(AlignmentKeys::kOSRecommendedAlignmentFactory,
             WiseObject<PSAlignerFactory>(new Fakes::FakeAlignerFactory()));
  VarContainer target;
  EXPECT_EQ(CodeOf([&] { CopyAdditionalOperationParameters(source, target); }), NamedVars::Codes::kBadCast);
  EXPECT_TRUE(target.Has(Keys::kCreateMsReserved));
  EXPECT_FALSE(target.Has(AlignmentKeys::kOSRecommendedAlignmentFactory));
}

}  // namespace
}  // namespace Fdisk
