// The split of a portion inside another scheme: the parameters of its
// shrinking Resize and of its Create, and the size a split of it can have,
// over a test stage whose local computer holds the portion and a planner
// scripted by the test.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/core/additional_operation_params.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/property_keys.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/operations/inner_portion_split.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/support/error_testing.h"

namespace {

namespace NamedVars = Fdisk::NamedVars;
namespace ObjectKeys = Fdisk::ObjectKeys;
using Fdisk::Operations::kNewSize;
using Fdisk::Operations::kNewStart;
using Fdisk::WiseObject;

const NamedVars::VarKey<Fdisk::ULong32> kFormatStart("FormatExtPartitionStart");
const NamedVars::VarKey<uint64_t> kSize("Size");
const NamedVars::VarKey<bool> kSplit("Split");
const NamedVars::VarKey<bool volatile*>& kCancelFlag = Fdisk::PartitionCreationKeys::kCancelFlag;

// The split with the planner replaced: it records the bag it was asked to
// plan for and answers a portion of `plannedLength` sectors.
class ScriptedSplit : public Fdisk::Operations::InnerPortionSplitReal {
 public:
  // Every class of the tree is a virtual base, built by the most derived.
  ScriptedSplit(Fdisk::StageImpl* stage, const NamedVars::VarContainer& parameters,
                const NamedVars::VarContainer& splitParameters)
      : SplitBase(splitParameters), PlainSplit(splitParameters), PlainSplitReal(stage, parameters, splitParameters),
        InnerPortionSplit(splitParameters), InnerPortionSplitReal(stage, parameters, splitParameters) {}
  Fdisk::PS::Portion Plan(const NamedVars::VarContainer& parameters) override {
    planned.push_back(parameters);
    return Fdisk::PS::Portion(Fdisk::InternalID(), 7, 0,
                              std::unique_ptr<Fdisk::PS::Location>(new Fdisk::PS::PlainLocation(0, plannedLength, 0)));
  }
  std::vector<NamedVars::VarContainer> planned;
  uint64_t plannedLength = 0;
};

std::set<std::string> Names(const NamedVars::VarContainer& bag) {
  std::set<std::string> names;
  for (const auto& entry : bag) names.insert(entry.first);
  return names;
}

class InnerPortionSplitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stage_ = StageTests::MakeTestStage();
    stage_->LoadLocalComputer(nullptr);
    computer_ = stage_->local;
    ASSERT_TRUE(computer_);
  }
  // A portion of `size` sectors whose scheme location is `location`.
  WiseObject<Fdisk::PortionImpl> AddPortion(std::unique_ptr<Fdisk::PS::Location> location, uint64_t size = 1000) {
    Fdisk::LocationCommonData extent;
    extent.start = 2048;
    extent.size = size;
    const Fdisk::PS::Portion scheme(Fdisk::InternalID(), 7, 0, std::move(location));
    const WiseObject<Fdisk::PortionImpl> portion(new Fdisk::PortionImpl(
        computer_.get(), std::unique_ptr<Fdisk::LocationImpl>(new Fdisk::RawLocationImpl(extent, 1)), scheme));
    computer_->AddPortion(portion);
    return portion;
  }
  WiseObject<Fdisk::PortionImpl> AddPlainPortion(uint64_t start = 2048, uint64_t size = 1000) {
    return AddPortion(std::unique_ptr<Fdisk::PS::Location>(new Fdisk::PS::PlainLocation(start, size, 0)), size);
  }
  // The algorithm's parameters naming the computer and the portion.
  NamedVars::VarContainer Parameters(const Fdisk::PortionImpl& portion) {
    NamedVars::VarContainer bag;
    (void)bag.Set(ObjectKeys::kComputerHandle, computer_->GetHandle());
    (void)bag.Set(ObjectKeys::kPortionHandle, portion.GetHandle());
    return bag;
  }
  std::unique_ptr<ScriptedSplit> Split(const NamedVars::VarContainer& parameters,
                                       const NamedVars::VarContainer& splitParameters = NamedVars::VarContainer()) {
    return std::unique_ptr<ScriptedSplit>(new ScriptedSplit(stage_.get(), parameters, splitParameters));
  }

  WiseObject<StageTests::TestStage> stage_;
  WiseObject<Fdisk::ComputerImpl> computer_;
};

// The format start goes in the form a format of the partition passes it:
// the two's complement of its low half.
TEST_F(InnerPortionSplitTest, TheResizeBagGetsTheNewPlaceTheCancelFlagAndTheLowHalfOfTheFormatStart) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<Fdisk::PS::Location>()> location;
    uint32_t formatStart;
    uint32_t code;
  };
  const std::vector<Case> cases{
      {"a table entry", [] { return std::unique_ptr<Fdisk::PS::Location>(new Fdisk::PS::PlainLocation(2048, 1000, 0)); },
       0u - 2048u, 0},
      {"a start past 32 bits",
       [] { return std::unique_ptr<Fdisk::PS::Location>(new Fdisk::PS::PlainLocation(0x100000800ull, 1000, 0)); },
       0u - 0x800u, 0},
      {"a dynamic-disk location without members",
       [] { return std::unique_ptr<Fdisk::PS::Location>(new Fdisk::PS::LdmLocation(Fdisk::PS::LdmLocation::ExtentMap(), WiseObject<Fdisk::SimpleDisk>(), 0, 0)); },
       0, 0},
      {"a missing disk has no format start",
       [] { return std::unique_ptr<Fdisk::PS::Location>(new Fdisk::PS::MissingLocation(1, 2)); }, 0, 0x100401},
  };
  bool volatile cancel = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WiseObject<Fdisk::PortionImpl> portion = AddPortion(c.location());
    NamedVars::VarContainer parameters = Parameters(*portion);
    (void)parameters.Set(kCancelFlag, &cancel);
    std::unique_ptr<ScriptedSplit> split = Split(parameters);
    NamedVars::VarContainer source, resize;
    const uint32_t code = TestSupport::CodeOf(
        [&] { split->FillResizeParameters(portion->GetHandle(), 4096, 500, source, resize); });
    EXPECT_EQ(code, c.code);
    // Written before a failure, kept after it.
    EXPECT_EQ(resize.Get(kNewStart), 4096u);
    EXPECT_EQ(resize.Get(kNewSize), 500u);
    EXPECT_EQ(resize.Get(kCancelFlag), &cancel);
    EXPECT_EQ(resize.Get(ObjectKeys::kPortionHandle), portion->GetHandle());
    EXPECT_EQ(source.Get(ObjectKeys::kComputerHandle), computer_->GetHandle());
    EXPECT_EQ(source.Get(ObjectKeys::kPortionHandle), portion->GetHandle());
    EXPECT_EQ(source.Get(Fdisk::OperationVars::StageID), stage_->GetId());
    EXPECT_FALSE(resize.Has("Start"));
    EXPECT_FALSE(resize.Has("Size"));
    if (c.code != 0) {
      EXPECT_FALSE(resize.Has(kFormatStart));
      continue;
    }
    EXPECT_EQ(static_cast<uint32_t>(resize.Get(kFormatStart)), c.formatStart);
  }
}

TEST_F(InnerPortionSplitTest, ReadOnlyVariablesKeepTheirValuesAndAMissingCancelFlagAddsNone) {
  const WiseObject<Fdisk::PortionImpl> portion = AddPlainPortion();
  bool volatile theirs = false;
  struct Case {
    const char* what;
    bool readOnlyStart;
    bool resizeHasFlag;
  };
  for (const Case& c : {Case{"a read-only NewStart", true, false}, Case{"the bag's own flag", false, true},
                        Case{"no flag anywhere", false, false}}) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ScriptedSplit> split = Split(Parameters(*portion));
    NamedVars::VarContainer source, resize;
    if (c.readOnlyStart) (void)resize.Set(NamedVars::VarKey<uint64_t>("NewStart", NamedVars::kReadOnly), 77);
    if (c.resizeHasFlag) (void)resize.Set(kCancelFlag, &theirs);
    EXPECT_EQ(TestSupport::CodeOf([&] { split->FillResizeParameters(portion->GetHandle(), 4096, 500, source, resize); }),
              0u);
    EXPECT_EQ(resize.Get(kNewStart), c.readOnlyStart ? 77u : 4096u);
    EXPECT_EQ(resize.Get(kNewSize), 500u);
    EXPECT_EQ(static_cast<uint32_t>(resize.Get(kFormatStart)), 0u - 2048u);
    EXPECT_EQ(resize.Has(kCancelFlag), c.resizeHasFlag);
    if (c.resizeHasFlag) { EXPECT_EQ(resize.Get(kCancelFlag), &theirs); }
  }
  // A cancel flag of another type is refused.
  NamedVars::VarContainer parameters = Parameters(*portion);
  (void)parameters.Set(NamedVars::VarKey<bool>("CancelFlag"), true);
  NamedVars::VarContainer source, resize;
  EXPECT_EQ(TestSupport::CodeOf(
                [&] { Split(parameters)->FillResizeParameters(portion->GetHandle(), 1, 2, source, resize); }),
            0x100802u);
}

TEST_F(InnerPortionSplitTest, TheCreateBagIsTheCommonOneWhateverTheArguments) {
  const WiseObject<Fdisk::PortionImpl> portion = AddPlainPortion();
  NamedVars::VarContainer own;
  (void)own.Set(kSize, uint64_t{300});
  std::unique_ptr<ScriptedSplit> split = Split(Parameters(*portion), own);
  const NamedVars::VarContainer first = split->MakeCreateParameters(0, 0, false, nullptr);
  const NamedVars::VarContainer second = split->MakeCreateParameters(~0ull, 12345, true, portion.get());
  EXPECT_EQ(Names(first), Names(second));
  EXPECT_EQ(first.Get(kSize), 300u);
  EXPECT_EQ(second.Get(kSize), 300u);
  EXPECT_EQ(second.Get(ObjectKeys::kComputerHandle), computer_->GetHandle());
}

TEST_F(InnerPortionSplitTest, TheSplitSizeIsThePortionLessThePlannedPortion) {
  const WiseObject<Fdisk::PortionImpl> portion = AddPlainPortion(2048, 1000);
  NamedVars::VarContainer own;
  (void)own.Set(kSize, uint64_t{999});
  (void)own.Set(kSplit, false);
  std::unique_ptr<ScriptedSplit> split = Split(Parameters(*portion), own);
  struct Case {
    uint64_t planned;
    uint64_t answer;
  };
  // A plan as long as the portion leaves nothing; a longer one too.
  for (const Case& c : {Case{300, 700}, Case{1000, 0}, Case{1001, 0}, Case{0, 1000}}) {
    SCOPED_TRACE(c.planned);
    split->plannedLength = c.planned;
    EXPECT_EQ(split->GetSourceSizeAfterSplit(250), c.answer);
    const NamedVars::VarContainer& asked = split->planned.back();
    EXPECT_EQ(asked.Get(kSize), 250u) << "the given size, not the stored one";
    EXPECT_TRUE(asked.Get(kSplit));
    EXPECT_EQ(asked.Get(ObjectKeys::kComputerHandle), computer_->GetHandle());
    EXPECT_EQ(asked.Get(ObjectKeys::kPortionHandle), portion->GetHandle());
  }
  EXPECT_EQ(split->GetSplitParameters().Get(kSize), 999u) << "the split's own bag is not changed";
}

TEST_F(InnerPortionSplitTest, ServicesThatFailPassTheirErrorsOn) {
  const WiseObject<Fdisk::PortionImpl> portion = AddPlainPortion();
  // A computer the stage does not hold cannot be found.
  Fakes::FakeComputer stranger(stage_.get(), u"stranger");
  NamedVars::VarContainer parameters = Parameters(*portion);
  (void)parameters.Set(ObjectKeys::kComputerHandle, stranger.GetHandle());
  EXPECT_EQ(TestSupport::CodeOf([&] { Split(parameters)->GetSourceSizeAfterSplit(10); }), 0x101C05u);
  // A portion the computer does not hold.
  NamedVars::VarContainer lost = Parameters(*portion);
  (void)lost.Set(ObjectKeys::kPortionHandle, stranger.GetHandle());
  EXPECT_EQ(TestSupport::CodeOf([&] { Split(lost)->GetSourceSizeAfterSplit(10); }), 0x101C09u);

  // The planner itself: the computer is named by the bag.
  NamedVars::VarContainer none;
  EXPECT_EQ(TestSupport::CodeOf([&] { Fdisk::Operations::PlanSchemePortion(stage_, none, nullptr); }), 0x101C03u);
  NamedVars::VarContainer wrong;
  (void)wrong.Set(NamedVars::VarKey<uint32_t>("ComputerHandle"), 5u);
  EXPECT_EQ(TestSupport::CodeOf([&] { Fdisk::Operations::PlanSchemePortion(stage_, wrong, nullptr); }), 0x100802u);
  EXPECT_EQ(TestSupport::CodeOf([&] { Fdisk::Operations::PlanSchemePortion(stage_, parameters, nullptr); }), 0x100C09u);
}

}  // namespace
