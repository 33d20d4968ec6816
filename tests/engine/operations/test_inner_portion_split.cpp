// The split of a portion inside another scheme: the parameters of its
// shrinking Resize and of its Create, the size a split of it can have, and
// the dynamic-volume split's holders, closing split and active flag, over a
// test stage whose local computer holds the portion and a planner scripted
// by the test.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/inner_portion_split.h"
#include "engine/schemes/ps_location.h"
#include "filecopy/copy_request.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_fs_policy.h"
#include "tests/support/error_testing.h"

namespace {

namespace NamedVars = Fdisk::NamedVars;
namespace ObjectKeys = Fdisk::ObjectKeys;
namespace Files = Fdisk::Files;
using Fdisk::Operations::kNewSize;
using Fdisk::Operations::kNewStart;
using Fdisk::WiseObject;

const NamedVars::VarKey<Fdisk::ULong32> kFormatStart("FormatExtPartitionStart");
const NamedVars::VarKey<uint64_t> kSize("Size");
const NamedVars::VarKey<bool> kSplit("Split");
// This is a reference to the engine's own key, so tests and engine look the flag up under one name
// and type. The value is a pointer, which is why the checks below compare addresses and not the
// flag's state.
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
  // Each call is recorded before it is answered, so a test can look at the bag through
  // planned.back(). The answer's place is fixed at sector 0; its length is what the tests vary.
  Fdisk::PS::Portion Plan(const NamedVars::VarContainer& parameters) override {
    planned.push_back(parameters);
    return Fdisk::PS::Portion(Fdisk::InternalID(), 7, 0,
                              std::unique_ptr<Fdisk::PS::Location>(new Fdisk::PS::PlainLocation(0, plannedLength, 0)));
  }
  std::vector<NamedVars::VarContainer> planned;
  // While this stays 0 the planned portion takes nothing, and the size after a split comes out as
  // the whole portion.
  uint64_t plannedLength = 0;
};

// Collects the variable names without their values, so two bags can be compared for having the
// same entries, whatever order they are walked in and whatever types they hold.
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
    // A fatal failure in SetUp keeps the test body from running, so the helpers below can use
    // computer_ without checking it.
    ASSERT_TRUE(computer_);
  }
  // A portion of `size` sectors whose scheme location is `location`.
  WiseObject<Fdisk::PortionImpl> AddPortion(std::unique_ptr<Fdisk::PS::Location> location, uint64_t size = 1000) {
    // The model extent begins at 2048 whatever the scheme location says. The two can therefore
    // disagree, which the format start cases use: a dynamic-disk location gives 0 there although
    // this extent starts at 2048.
    Fdisk::LocationCommonData extent;
    extent.start = 2048;
    extent.size = size;
    const Fdisk::PS::Portion scheme(Fdisk::InternalID(), 7, 0, std::move(location));
    const WiseObject<Fdisk::PortionImpl> portion(new Fdisk::PortionImpl(
        computer_.get(), std::unique_ptr<Fdisk::LocationImpl>(new Fdisk::RawLocationImpl(extent, 1)), scheme));
    // The algorithms get a handle and look the portion up in the computer, so a portion that was
    // not added here could not be found by them.
    computer_->AddPortion(portion);
    return portion;
  }
  WiseObject<Fdisk::PortionImpl> AddPlainPortion(uint64_t start = 2048, uint64_t size = 1000) {
    // The size goes in twice, once for the scheme location and once for the model extent, so that
    // both describe the same number of sectors.
    return AddPortion(std::unique_ptr<Fdisk::PS::Location>(new Fdisk::PS::PlainLocation(start, size, 0)), size);
  }
  // The algorithm's parameters naming the computer and the portion.
  NamedVars::VarContainer Parameters(const Fdisk::PortionImpl& portion) {
    // Stage identity is left out on purpose of this bag's callers' checks: the resize test expects
    // StageID in the source bag though nothing here sets it.
    NamedVars::VarContainer bag;
    (void)bag.Set(ObjectKeys::kComputerHandle, computer_->GetHandle());
    (void)bag.Set(ObjectKeys::kPortionHandle, portion.GetHandle());
    return bag;
  }
  std::unique_ptr<ScriptedSplit> Split(const NamedVars::VarContainer& parameters,
                                       const NamedVars::VarContainer& splitParameters = NamedVars::VarContainer()) {
    // The split gets a bare stage pointer. The fixture's stage_ outlives it, as the split is a
    // local of the test body.
    return std::unique_ptr<ScriptedSplit>(new ScriptedSplit(stage_.get(), parameters, splitParameters));
  }

  // Declared before computer_, so it is destroyed after it.
  WiseObject<StageTests::TestStage> stage_;
  WiseObject<Fdisk::ComputerImpl> computer_;
};

// The format start goes in the form a format of the partition passes it:
// the two's complement of its low half.
TEST_F(InnerPortionSplitTest, TheResizeBagGetsTheNewPlaceTheCancelFlagAndTheLowHalfOfTheFormatStart) {
  struct Case {
    const char* what;
    // A maker and not a ready location: AddPortion consumes its unique_ptr, and a struct holding
    // one could not be copied out of the braces into the vector.
    std::function<std::unique_ptr<Fdisk::PS::Location>()> location;
    // Worked in 32-bit unsigned arithmetic: a start of 2048 gives 0xFFFFF800. The start
    // 0x100000800 has the low half 0x800, which is 2048 again, so the second case expects the same
    // value and shows that the high half is dropped.
    uint32_t formatStart;
    // Zero stands for a call that throws nothing; the last case expects the call to fail with its
    // own code.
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
  // Declared outside the loop so that its address stays good for every split; the resize bag must
  // carry this same address on.
  bool volatile cancel = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WiseObject<Fdisk::PortionImpl> portion = AddPortion(c.location());
    NamedVars::VarContainer parameters = Parameters(*portion);
    (void)parameters.Set(kCancelFlag, &cancel);
    std::unique_ptr<ScriptedSplit> split = Split(parameters);
    NamedVars::VarContainer source, resize;
    // One call fills two bags: source says which stage, computer and portion are meant, resize
    // says where the portion is to go. Both start empty, so everything found in them below was
    // written by this call.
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
    // The new place travels under the names NewStart and NewSize; the plain names must not turn up
    // beside them.
    EXPECT_FALSE(resize.Has("Start"));
    EXPECT_FALSE(resize.Has("Size"));
    // For a missing disk the call stops before the format start is written, so there is no value
    // to compare and the loop moves on.
    if (c.code != 0) {
      EXPECT_FALSE(resize.Has(kFormatStart));
      continue;
    }
    EXPECT_EQ(static_cast<uint32_t>(resize.Get(kFormatStart)), c.formatStart);
  }
}

// Covers what happens when the resize bag already has something in it, or when neither bag has a
// cancel flag.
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
    // The key has the same name as kNewStart but is marked read-only. The call's attempt to write
    // 4096 leaves 77 in place without raising an error, and the size and format start after it are
    // still written.
    if (c.readOnlyStart) (void)resize.Set(NamedVars::VarKey<uint64_t>("NewStart", NamedVars::kReadOnly), 77);
    // The split's own parameters carry no flag in these cases, so there is nothing to replace this
    // one with and the pointer must survive.
    if (c.resizeHasFlag) (void)resize.Set(kCancelFlag, &theirs);
    EXPECT_EQ(TestSupport::CodeOf([&] { split->FillResizeParameters(portion->GetHandle(), 4096, 500, source, resize); }),
              0u);
    EXPECT_EQ(resize.Get(kNewStart), c.readOnlyStart ? 77u : 4096u);
    EXPECT_EQ(resize.Get(kNewSize), 500u);
    EXPECT_EQ(static_cast<uint32_t>(resize.Get(kFormatStart)), 0u - 2048u);
    // With no flag on either side the entry stays absent; a null pointer under that name would
    // make this fail.
    EXPECT_EQ(resize.Has(kCancelFlag), c.resizeHasFlag);
    if (c.resizeHasFlag) { EXPECT_EQ(resize.Get(kCancelFlag), &theirs); }
  }
  // A cancel flag of another type is refused.
  NamedVars::VarContainer parameters = Parameters(*portion);
  (void)parameters.Set(NamedVars::VarKey<bool>("CancelFlag"), true);
  NamedVars::VarContainer source, resize;
  // The name matches but the stored type is bool and not a pointer, which ends in an error and not
  // in a skipped flag. A ComputerHandle of the wrong type gives the same code further down.
  EXPECT_EQ(TestSupport::CodeOf(
                [&] { Split(parameters)->FillResizeParameters(portion->GetHandle(), 1, 2, source, resize); }),
            0x100802u);
}

TEST_F(InnerPortionSplitTest, TheCreateBagIsTheCommonOneWhateverTheArguments) {
  const WiseObject<Fdisk::PortionImpl> portion = AddPlainPortion();
  NamedVars::VarContainer own;
  (void)own.Set(kSize, uint64_t{300});
  std::unique_ptr<ScriptedSplit> split = Split(Parameters(*portion), own);
  // The two calls take opposite extremes of each argument, a null portion included. Equal names
  // and an unchanged Size of 300 show that the bag is built from the split's own parameters: the
  // 12345 of the second call appears nowhere in Size.
  const NamedVars::VarContainer first = split->MakeCreateParameters(0, 0, false, nullptr);
  const NamedVars::VarContainer second = split->MakeCreateParameters(~0ull, 12345, true, portion.get());
  // Only the names are compared here; the values that matter are checked one by one below.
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
  // The split's own bag holds Size 999 and Split false, both different from what the planner must
  // be asked, so a value carried over by mistake would show.
  std::unique_ptr<ScriptedSplit> split = Split(Parameters(*portion), own);
  struct Case {
    uint64_t planned;
    uint64_t answer;
  };
  // A plan as long as the portion leaves nothing; a longer one too.
  for (const Case& c : {Case{300, 700}, Case{1000, 0}, Case{1001, 0}, Case{0, 1000}}) {
    SCOPED_TRACE(c.planned);
    split->plannedLength = c.planned;
    // The 250 does not enter the subtraction. It is handed to the planner as Size, and the answer
    // depends on the length the planner returns.
    EXPECT_EQ(split->GetSourceSizeAfterSplit(250), c.answer);
    const NamedVars::VarContainer& asked = split->planned.back();
    EXPECT_EQ(asked.Get(kSize), 250u) << "the given size, not the stored one";
    // The stored value is false, so the planning bag must have set this one itself.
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
  // The handle is a real one, but of a computer that was never put into the stage, so the lookup
  // fails before any portion is searched for.
  EXPECT_EQ(TestSupport::CodeOf([&] { Split(parameters)->GetSourceSizeAfterSplit(10); }), 0x101C05u);
  // A portion the computer does not hold.
  NamedVars::VarContainer lost = Parameters(*portion);
  (void)lost.Set(ObjectKeys::kPortionHandle, stranger.GetHandle());
  // A computer's handle used as a portion handle is well formed yet matches no portion, which
  // gives a code of its own, apart from that of the computer not found.
  EXPECT_EQ(TestSupport::CodeOf([&] { Split(lost)->GetSourceSizeAfterSplit(10); }), 0x101C09u);

  // The planner itself: the computer is named by the bag.
  NamedVars::VarContainer none;
  // An empty bag names no computer at all, which is told apart from a handle of the wrong type and
  // from a handle that leads nowhere, each with its own code.
  EXPECT_EQ(TestSupport::CodeOf([&] { Fdisk::Operations::PlanSchemePortion(stage_, none, nullptr); }), 0x101C03u);
  NamedVars::VarContainer wrong;
  (void)wrong.Set(NamedVars::VarKey<uint32_t>("ComputerHandle"), 5u);
  EXPECT_EQ(TestSupport::CodeOf([&] { Fdisk::Operations::PlanSchemePortion(stage_, wrong, nullptr); }), 0x100802u);
  // The same bag as in the first check, with the stranger's handle. Called directly the planner
  // reports 0x100C09, while through the split the failed lookup surfaces as 0x101C05.
  EXPECT_EQ(TestSupport::CodeOf([&] { Fdisk::Operations::PlanSchemePortion(stage_, parameters, nullptr); }), 0x100C09u);
}

const NamedVars::VarKey<bool> kActiveFlag("ActiveFlag");
const NamedVars::VarKey<std::u16string> kVolumeLabel("VolumeLabel");

// Length in sectors shared by the model locations, the source holder's record and the scripted
// planner; their arithmetic agrees because all three use it.
constexpr uint64_t kPortionSize = 1000;
// Put into the records of the fake holders and expected back in the format requests, which shows
// that the new part takes over the source's kind.
constexpr uint32_t kFsKind = 7;

// The dynamic-volume split of either stage kind with its services
// replaced. The planner keeps what it is asked to keep, moved on by `fit`
// sectors (the director's own granularity); Create records its bag and
// answers what `makePortion` makes of it (else `made`); the change records
// its bag and answers `changeAnswer`; the space check answers `checkAnswer`.
template <class StageForm, class InnerForm>
class ScriptedLdmSplitOf : public InnerForm, public virtual Fdisk::Operations::LdmSplit {
 public:
  ScriptedLdmSplitOf(Fdisk::StageImpl* stage, const NamedVars::VarContainer& parameters,
                     const NamedVars::VarContainer& splitParameters)
      : Fdisk::Operations::SplitBase(splitParameters), Fdisk::Operations::PlainSplit(splitParameters),
        StageForm(stage, parameters, splitParameters), Fdisk::Operations::InnerPortionSplit(splitParameters),
        Fdisk::Operations::LdmSplit(splitParameters), InnerForm(stage, parameters, splitParameters) {
    // As the engine's own forms do.
    this->MakeSourceHolder();
    // Both calls belong in this body. A base constructor's virtual calls would not reach the
    // overrides below, and holders would not be built yet. Once the body has run, the source
    // holder exists and SourcePolicy can be used.
    this->InitializeInside(Fdisk::Operations::ComputeAlignmentGranule(*this));
  }

  WiseObject<Fdisk::FS::Holder> CreateFsHolder(uint64_t start, uint64_t end, uint32_t flag) override {
    const WiseObject<Fakes::FakeFsHolder> holder(new Fakes::FakeFsHolder(Fdisk::FS::SectorRange{start, end, flag}));
    holder->policy->answer.level = Fdisk::FS::Levels::kChecked;
    holder->policy->answer.info.Start = start;
    // An end of 0 stands for the whole portion, so the subtraction is skipped, as it would wrap
    // below zero. For a new part from 600 to 1000 it gives 400.
    holder->policy->answer.info.Size = end == 0 ? kPortionSize : end - start;
    holder->policy->answer.info.FSType = kFsKind;
    // Order matters to the tests: the source holder comes first, the new part's second. The fake
    // is kept here under its own type so that its policy can be scripted and read after the split
    // has taken it as a plain holder.
    holders.push_back(holder);
    return WiseObject<Fdisk::FS::Holder>(holder);
  }
  Fdisk::PS::Portion Plan(const NamedVars::VarContainer& parameters) override {
    planned.push_back(parameters);
    // Size in the bag is what the source is to keep. Asked for 600 with a fit of 8, the source
    // keeps 608 and the planned portion gets 1000 - 608 = 392. The min below stops the difference
    // at 0 when more than the portion is asked for.
    const uint64_t kept = parameters.Get(kSize) + fit;
    return Fdisk::PS::Portion(Fdisk::InternalID(), 7, 0,
                              std::unique_ptr<Fdisk::PS::Location>(
                                  new Fdisk::PS::PlainLocation(0, kPortionSize - std::min(kept, kPortionSize), 0)));
  }
  Fdisk::Operations::AlgorithmResult Create() override {
    // Recorded before the portion handle is overwritten below, so the entry still names the source
    // portion.
    created.push_back(this->GetParameters());
    // The function wins when it is set; otherwise the fixed handle is returned, which is an empty
    // one unless a test fills it.
    const Fdisk::ObjectHandle handle = makePortion ? makePortion(this->GetParameters()) : made;
    // What Create leaves behind names the new portion.
    (void)this->GetParameters().Set(ObjectKeys::kPortionHandle, handle);
    return Fdisk::Operations::AlgorithmResult(handle, Fdisk::ObjectHandle(), Fdisk::ObjectHandle());
  }
  Common::Error RequestChange(const NamedVars::VarContainer& bag) override {
    changes.push_back(bag);
    return changeAnswer;
  }
  Common::Error Check() override { return checkAnswer; }
  // The file-system calculator is the plain split's, tested there.
  uint64_t GetSourceMinimalSize() override { return minimalSize; }
  // The test portion lies on no device: the applications are counted.
  void ApplyChanges() override { ++applied; }

  // Requires the source holder made in the constructor. The reference is to the policy object
  // itself, not to a slot of the vector, so it stays good when a second holder is added.
  Fakes::FakeFsPolicy& SourcePolicy() { return *holders.front()->policy; }
  // Only the byte count is filled in; it is the figure the free room of both portions is worked
  // out from.
  void SetMovedBytes(uint64_t bytes) {
    Files::CopyStatistics moved;
    moved.bytes = bytes;
    this->SetMoveStatistics(moved);
  }

  std::vector<WiseObject<Fakes::FakeFsHolder>> holders;
  std::vector<NamedVars::VarContainer> planned;
  std::vector<NamedVars::VarContainer> created;
  std::vector<NamedVars::VarContainer> changes;
  // Sectors the planner adds to what it was asked to keep. Zero makes it keep exactly the asked
  // size.
  uint64_t fit = 0;
  Fdisk::ObjectHandle made;
  std::function<Fdisk::ObjectHandle(const NamedVars::VarContainer&)> makePortion;
  // Left as built it lets the change through; a test puts an error here to have the change
  // refused.
  Common::Error changeAnswer;
  Common::Error checkAnswer;
  // No test raises it, so no minimum stands in the way of shrinking the source.
  uint64_t minimalSize = 0;
  int applied = 0;
};
using ScriptedLdmSplit =
    ScriptedLdmSplitOf<Fdisk::Operations::PlainSplitReal, Fdisk::Operations::InnerPortionSplitReal>;
using ScriptedLdmSplitVirtual =
    ScriptedLdmSplitOf<Fdisk::Operations::PlainSplitVirtual, Fdisk::Operations::InnerPortionSplitVirtual>;

Fdisk::LocationCommonData Extent(uint64_t start, uint64_t size) {
  Fdisk::LocationCommonData extent;
  extent.start = start;
  extent.size = size;
  return extent;
}

// A dynamic volume's model location, with a table entry beneath it of the
// given active flag when `entries` says so.
std::unique_ptr<Fdisk::LocationImpl> DynamicLocation(bool entries, uint8_t active, uint64_t size = kPortionSize) {
  Fdisk::LdmLocationImpl::LowerLocations lower;
  // Without entries the list stays empty and the active argument has no effect. With them, the one
  // entry spans its own 4000 sectors from 63, apart from the volume's extent at 2048.
  if (entries)
    lower.push_back(WiseObject<Fdisk::LocationImpl>(new Fdisk::MbrLocationImpl(
        Extent(63, 4000), 0, 0x42, 4000, 63, 1, 0, active, Fdisk::MbrLocationImpl::PartitionNumbers{{1, 1, 1}})));
  return std::unique_ptr<Fdisk::LocationImpl>(new Fdisk::LdmLocationImpl(
      {Extent(2048, size)}, 5, 2, Common::Guid(), Fdisk::LdmLocationImpl::GroupInfo(), size, 0, 0, lower));
}

// A planned record of `size` one-sector blocks over the request's place.
void PlanBlocks(Fdisk::FS::Information& record, uint64_t size) {
  // With blocks of one sector, block counts and sector counts are the same number, which lets the
  // tests read FreeBlockCount as sectors. FreeBlockCount itself is not touched, so a caller that
  // needs it sets it afterwards.
  record.level = Fdisk::FS::Levels::kChecked;
  record.info.Size = size;
  record.info.FSType = kFsKind;
  record.info.SectorSize = 512;
  record.info.BlockSize = 1;
  record.info.BlockCount = size;
}

class LdmSplitTest : public InnerPortionSplitTest {
 protected:
  // A portion with a dynamic-disk scheme location and the model location
  // `location`.
  WiseObject<Fdisk::PortionImpl> AddDynamicPortion(std::unique_ptr<Fdisk::LocationImpl> location) {
    // The scheme location is a dynamic-disk one whatever model location is passed in, so a test
    // can give the two different kinds.
    const Fdisk::PS::Portion scheme(
        Fdisk::InternalID(), 7, 0,
        std::unique_ptr<Fdisk::PS::Location>(new Fdisk::PS::LdmLocation(
            Fdisk::PS::LdmLocation::ExtentMap(), WiseObject<Fdisk::SimpleDisk>(), 0, 0)));
    const WiseObject<Fdisk::PortionImpl> portion(new Fdisk::PortionImpl(computer_.get(), std::move(location), scheme));
    computer_->AddPortion(portion);
    return portion;
  }
  std::unique_ptr<ScriptedLdmSplit> LdmSplit(const Fdisk::PortionImpl& portion,
                                             const NamedVars::VarContainer& splitParameters = NamedVars::VarContainer()) {
    return std::unique_ptr<ScriptedLdmSplit>(new ScriptedLdmSplit(stage_.get(), Parameters(portion), splitParameters));
  }
};

TEST_F(LdmSplitTest, TheSourceHolderIsResizedInsideThePortionToWhatTheSplitWouldLeave) {
  const WiseObject<Fdisk::PortionImpl> portion = AddDynamicPortion(DynamicLocation(false, 0));
  struct Case {
    const char* what;
    uint64_t asked;
    uint64_t fit;
    size_t resizes;
    uint64_t newSize;
  };
  // The whole portion is the holder's region to start with: asking for all
  // of it changes nothing.
  for (const Case& c : {Case{"a smaller source", 600, 0, 1, 600}, Case{"fitted by the director", 600, 8, 1, 608},
                        Case{"the size it has", kPortionSize, 0, 0, 0}}) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ScriptedLdmSplit> split = LdmSplit(*portion);
    split->fit = c.fit;
    split->ResizeSource(c.asked);
    Fakes::FakeFsPolicy& policy = split->SourcePolicy();
    ASSERT_EQ(policy.resizes.size(), c.resizes);
    EXPECT_TRUE(policy.formats.empty());
    if (c.resizes == 0) continue;
    // The target counts from the portion's own beginning, so it is 0 and not the 2048 of the
    // volume's extent.
    EXPECT_EQ(policy.resizes[0].target.Start, 0u);
    EXPECT_EQ(policy.resizes[0].target.Size, c.newSize);
    // The planner gets the size as asked, 600, also where the holder is then resized to the fitted
    // 608.
    EXPECT_EQ(split->planned.back().Get(kSize), c.asked);
    EXPECT_TRUE(split->planned.back().Get(kSplit));
  }
  EXPECT_TRUE(computer_->FindPortion(portion->GetHandle()).Lock()) << "the portion itself stays";
}

TEST_F(LdmSplitTest, TheNewPartIsFormattedWhereTheSplitEndsAndRefusedElsewhere) {
  const WiseObject<Fdisk::PortionImpl> portion = AddDynamicPortion(DynamicLocation(false, 0));
  {
    std::unique_ptr<ScriptedLdmSplit> split = LdmSplit(*portion);
    // The planner, asked to keep 600, ends the source at 600, which is just where the new part is
    // to start. The start and length become the range 600 to 1000.
    split->CreateNewPart(600, 400, true);
    ASSERT_EQ(split->holders.size(), 2u);
    const Fakes::FakeFsPolicy& made = *split->holders[1]->policy;
    ASSERT_EQ(made.formats.size(), 1u);
    EXPECT_EQ(made.formats[0].range.begin, 600u);
    EXPECT_EQ(made.formats[0].range.end, 1000u);
    EXPECT_EQ(made.formats[0].parameters.FSType, kFsKind) << "the source's kind";
    EXPECT_EQ(split->GetNewStart(), 600u);
    EXPECT_EQ(split->GetNewSize(), 400u);
  }
  // The director would end the source elsewhere: nothing is formatted.
  std::unique_ptr<ScriptedLdmSplit> split = LdmSplit(*portion);
  // Now keeping 600 comes out as 608, so a part starting at 600 would overlap the source by 8
  // sectors. The mismatch is found before a holder is made, hence the count of 1 below.
  split->fit = 8;
  EXPECT_EQ(TestSupport::CodeOf([&] { split->CreateNewPart(600, 400, true); }), 0x10047Fu);
  EXPECT_EQ(split->holders.size(), 1u);
  EXPECT_FALSE(split->GetNewPartHolder());
}

TEST_F(LdmSplitTest, TheNewPartGrowsBackToWhereTheSplitEndsAndKeepsItsEnd) {
  const WiseObject<Fdisk::PortionImpl> portion = AddDynamicPortion(DynamicLocation(false, 0));
  struct Case {
    const char* what;
    uint64_t start;
    uint64_t length;
    size_t resizes;
  };
  // The end is the same in both cases: 400 + 600 and 600 + 400 are 1000. Only the start moves, and
  // where it does not move no request reaches the policy.
  for (const Case& c : {Case{"an earlier start", 400, 600, 1}, Case{"where it is", 600, 400, 0}}) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ScriptedLdmSplit> split = LdmSplit(*portion);
    split->CreateNewPart(600, 400, true);
    split->ResizeNewPart(c.start, c.length);
    const Fakes::FakeFsPolicy& made = *split->holders[1]->policy;
    ASSERT_EQ(made.resizes.size(), c.resizes);
    if (c.resizes == 0) continue;
    EXPECT_EQ(made.resizes[0].target.Start, c.start);
    EXPECT_EQ(made.resizes[0].target.Size, c.length);
  }
}

TEST_F(LdmSplitTest, TheClosingSplitGoesThroughCreateWithTheSourceHoldersSize) {
  const WiseObject<Fdisk::PortionImpl> portion = AddDynamicPortion(DynamicLocation(false, 0));
  NamedVars::VarContainer own;
  (void)own.Set(kVolumeLabel, std::u16string(u"DATA"));
  std::unique_ptr<ScriptedLdmSplit> split = LdmSplit(*portion, own);
  // Create just hands this handle back, so any handle that differs from the source portion's will
  // do to follow it through the split.
  split->made = stage_->GetHandle();
  split->ResizeSource(640);
  // No onResize is scripted in this test, so the record that the policy answers with would keep
  // its old size of 1000; the new one is set by hand.
  split->SourcePolicy().answer.info.Size = 640;
  split->GetSourceHolder()->Reset();
  // No case applies without "Size": the split still ends with the closing
  // step.
  split->Split();
  ASSERT_EQ(split->created.size(), 1u);
  const NamedVars::VarContainer& asked = split->created[0];
  EXPECT_EQ(asked.Get(kSize), 640u);
  EXPECT_TRUE(asked.Get(kSplit));
  // The label was given in the split's own parameters and must reach the bag that Create works
  // from.
  EXPECT_EQ(asked.Get(kVolumeLabel), u"DATA");
  EXPECT_EQ(asked.Get(ObjectKeys::kPortionHandle), portion->GetHandle());
  // Afterwards the bag names the source again, the split the new portion.
  EXPECT_EQ(split->GetParameters().Get(ObjectKeys::kPortionHandle), portion->GetHandle());
  EXPECT_EQ(split->GetParameters().Get(kSize), 640u);
  EXPECT_EQ(split->GetNewPartHandle(), stage_->GetHandle());
  // The source portion keeps its handle through the split, so it is mapped to itself.
  EXPECT_EQ(split->GetReplacementMap().at(portion->GetHandle()), portion->GetHandle());
  EXPECT_TRUE(split->changes.empty()) << "a volume without table entries asks no change";
}

// The whole case runs inside the portion: the source holder shrinks, the
// new part is formatted behind it up to the portion's own end, and the
// closing split keeps what the source holder has.
TEST_F(LdmSplitTest, TheCaseLoopWorksInTheHoldersFrameAndEndsWithTheClosingSplit) {
  const WiseObject<Fdisk::PortionImpl> portion = AddDynamicPortion(DynamicLocation(false, 0));
  NamedVars::VarContainer own;
  (void)own.Set(kSize, uint64_t{400});
  std::unique_ptr<ScriptedLdmSplit> split = LdmSplit(*portion, own);
  EXPECT_EQ(split->GetInitialEnd(), kPortionSize) << "not the portion's place on its disk";
  // A read after the move shows what the resize left.
  Fakes::FakeFsPolicy& policy = split->SourcePolicy();
  // Stands in for the real resize: it fills the request's record with the target size, then makes
  // that the answer to later reads. The captured reference stays valid because the policy lives as
  // long as the split.
  policy.onResize = [&policy](Fdisk::FS::ResizeRequest& request) {
    PlanBlocks(*request.info, request.target.Size);
    policy.answer = *request.info;
  };
  EXPECT_EQ(TestSupport::CodeOf([&] { split->Split(); }), 0u);
  Fakes::FakeFsPolicy& source = split->SourcePolicy();
  ASSERT_EQ(source.resizes.size(), 1u);
  EXPECT_EQ(source.resizes[0].target.Size, 600u);
  ASSERT_EQ(split->holders.size(), 2u);
  ASSERT_EQ(split->holders[1]->policy->formats.size(), 1u);
  EXPECT_EQ(split->holders[1]->policy->formats[0].range.begin, 600u);
  EXPECT_EQ(split->holders[1]->policy->formats[0].range.end, kPortionSize);
  ASSERT_EQ(split->created.size(), 1u);
  // Size changes its meaning on the way: the split was given 400 for the new part, while Create
  // gets 600, what the source keeps.
  EXPECT_EQ(split->created[0].Get(kSize), 600u);
  EXPECT_TRUE(split->created[0].Get(kSplit));
  // A lower bound, as the test does not fix how many times the loop applies its changes.
  EXPECT_GE(split->applied, 1);
}

TEST_F(LdmSplitTest, FilesToMoveAreRefusedBeforeAnyStep) {
  const WiseObject<Fdisk::PortionImpl> portion = AddDynamicPortion(DynamicLocation(false, 0));
  NamedVars::VarContainer own;
  (void)own.Set(kSize, uint64_t{400});
  std::unique_ptr<ScriptedLdmSplit> split = LdmSplit(*portion, own);
  // One query is enough to make the request hold files to move. The size of 400 is the one that
  // succeeds in the case before, so the refusal comes from the query.
  split->GetCopyRequest().SetQueries({Files::CopyQuery(u"/data", u"")});
  EXPECT_EQ(TestSupport::CodeOf([&] { split->Split(); }), 0x100401u);
  EXPECT_TRUE(split->SourcePolicy().resizes.empty());
  EXPECT_EQ(split->holders.size(), 1u) << "no new part made";
  EXPECT_TRUE(split->created.empty());
}

TEST_F(LdmSplitTest, TheActiveFlagIsSetAgainOnlyWhereTableEntriesExist) {
  struct Case {
    const char* what;
    bool entries;
    // Read only when entries is set: the first case passes 1 and still expects no change request.
    uint8_t active;
  };
  for (const Case& c : {Case{"no entries", false, 1}, Case{"an active entry", true, 1},
                        Case{"an inactive entry", true, 0}}) {
    SCOPED_TRACE(c.what);
    const WiseObject<Fdisk::PortionImpl> portion = AddDynamicPortion(DynamicLocation(c.entries, c.active));
    std::unique_ptr<ScriptedLdmSplit> split = LdmSplit(*portion);
    // Calls the closing step directly, without the resize and the new part that Split would run
    // before it.
    split->SplitPortion();
    EXPECT_EQ(split->created.size(), 1u);
    ASSERT_EQ(split->changes.size(), c.entries ? 1u : 0u);
    if (!c.entries) continue;
    // The flag is sent in both states. An inactive entry gives a request with false, not a skipped
    // request.
    EXPECT_EQ(split->changes[0].Get(kActiveFlag), c.active != 0);
    // Create has just written the new portion's handle into the split's bag, yet the change must
    // name the source portion.
    EXPECT_EQ(split->changes[0].Get(ObjectKeys::kPortionHandle), portion->GetHandle());
  }
  // A refused change is thrown after the split, which stays.
  const WiseObject<Fdisk::PortionImpl> portion = AddDynamicPortion(DynamicLocation(true, 1));
  std::unique_ptr<ScriptedLdmSplit> split = LdmSplit(*portion);
  split->changeAnswer = Common::Error(COMMON_LINE_TAG, 0x100401, u"refused");
  EXPECT_EQ(TestSupport::CodeOf([&] { split->SplitPortion(); }), 0x100401u);
  // Create had already run when the change was refused, and nothing undoes it.
  EXPECT_EQ(split->created.size(), 1u);
}

TEST_F(LdmSplitTest, APortionWithoutADynamicLocationIsLeftUnsplit) {
  // The scheme location is still a dynamic-disk one, but the model location is a plain table
  // entry. The step looks for a dynamic model location and stops before Create when it finds none.
  const WiseObject<Fdisk::PortionImpl> portion = AddDynamicPortion(std::unique_ptr<Fdisk::LocationImpl>(
      new Fdisk::MbrLocationImpl(Extent(2048, kPortionSize), 0, 0x07, kPortionSize, 2048, 1, 0, 1,
                                 Fdisk::MbrLocationImpl::PartitionNumbers{{1, 1, 1}})));
  std::unique_ptr<ScriptedLdmSplit> split = LdmSplit(*portion);
  EXPECT_EQ(TestSupport::CodeOf([&] { split->SplitPortion(); }), 0x10047Fu);
  EXPECT_TRUE(split->created.empty());
  EXPECT_TRUE(split->changes.empty());
}

TEST_F(LdmSplitTest, TheStageFactoriesBuildTheDynamicVolumeSplitWithoutAnInstall) {
  const WiseObject<Fdisk::PortionImpl> portion = AddDynamicPortion(DynamicLocation(false, 0));
  for (const bool virtualStage : {false, true}) {
    SCOPED_TRACE(virtualStage);
    const std::unique_ptr<Fdisk::Operations::AbstractFactory> factory =
        virtualStage ? Fdisk::Operations::CreateVirtualFactory(stage_.get())
                     : Fdisk::Operations::CreateRealFactory(stage_.get());
    // Neither bag says that a dynamic volume is meant; they name a computer and a portion and give
    // no split parameters. The casts below give null if the factory built some other kind.
    const std::unique_ptr<Fdisk::Operations::SplitBase> made =
        factory->MakeSplitBase(Parameters(*portion), NamedVars::VarContainer(), 0, Fdisk::Operations::SplitTarget());
    if (virtualStage)
      EXPECT_NE(dynamic_cast<Fdisk::Operations::LdmSplitVirtual*>(made.get()), nullptr);
    else
      EXPECT_NE(dynamic_cast<Fdisk::Operations::LdmSplitReal*>(made.get()), nullptr);
  }
}


class LdmSplitVirtualTest : public LdmSplitTest {
 protected:
  // A source of the whole test portion with `freeSectors` free, its split
  // asked for a new part of `newSize`; Create makes a dynamic portion of
  // what the source does not keep.
  std::unique_ptr<ScriptedLdmSplitVirtual> VirtualSplit(uint64_t newSize, uint64_t freeSectors) {
    // Each call adds one more portion to the computer and points source_ at it, so a loop gets an
    // untouched source every time.
    source_ = AddDynamicPortion(DynamicLocation(false, 0));
    const WiseObject<Fakes::FakeFsHolder> own(new Fakes::FakeFsHolder());
    PlanBlocks(own->policy->answer, kPortionSize);
    // Set after PlanBlocks, which fills the other figures. With one-sector blocks the count is in
    // sectors.
    own->policy->answer.info.FreeBlockCount = freeSectors;
    const std::u16string label = u"DATA";
    std::copy(label.begin(), label.end(), own->policy->answer.info.VolumeLabel);
    // This holder sits on the model portion and is the one whose figures the tests read at the
    // end. It is not the one the split makes for itself through CreateFsHolder.
    source_->SetFsHolder(WiseObject<Fdisk::FS::Holder>(own));
    NamedVars::VarContainer asked;
    (void)asked.Set(kSize, newSize);
    std::unique_ptr<ScriptedLdmSplitVirtual> split(
        new ScriptedLdmSplitVirtual(stage_.get(), Parameters(*source_), asked));
    // Fills in the request's record and leaves the policy's answer alone, unlike the script of the
    // case loop test.
    split->SourcePolicy().onResize = [](Fdisk::FS::ResizeRequest& request) {
      PlanBlocks(*request.info, request.target.Size);
    };
    // Runs inside Create. The bag's Size is what the source keeps, so 600 makes a new portion of
    // 400 sectors. It captures the fixture and stores the result there, so the fixture must
    // outlive the split.
    split->makePortion = [this](const NamedVars::VarContainer& bag) {
      made_ = AddDynamicPortion(DynamicLocation(false, 0, kPortionSize - bag.Get(kSize)));
      const WiseObject<Fakes::FakeFsHolder> holder(new Fakes::FakeFsHolder());
      holder->policy->onFormat = [](Fdisk::FS::FormatRequest& request) {
        PlanBlocks(*request.info, request.range.end - request.range.begin);
      };
      holder->SetRange(0, kPortionSize - bag.Get(kSize), 0);
      // Keeps hold of the policy so that the test can count the formats sent to the new portion
      // after the run.
      madeFormats_ = holder->policy;
      made_->SetFsHolder(WiseObject<Fdisk::FS::Holder>(holder));
      return made_->GetHandle();
    };
    return split;
  }

  WiseObject<Fdisk::PortionImpl> source_;
  WiseObject<Fdisk::PortionImpl> made_;
  WiseObject<Fakes::FakeFsPolicy> madeFormats_;
};

// Moved bytes count in whole sectors, the part of one left out; the figures
// never go below nothing.
TEST_F(LdmSplitVirtualTest, TheRunResizesOnceSplitsAndGivesBothPortionsTheFreeRoomTheMoveLeaves) {
  struct Case {
    const char* what;
    uint64_t freeSectors;
    uint64_t movedBytes;
    uint64_t sourceFree;
    uint64_t newFree;
  };
  // First case: the source gives up 400 sectors and gains 1000 / 512 = 1 moved one, so 500 - 400 +
  // 1 = 101 stay free, and the new part has 400 - 1 = 399. Second case: 300 - 400 + 1 is below
  // zero and is held at 0. Third case: 450 - 400 = 50, and the new part keeps its 400.
  for (const Case& c : {Case{"room on both", 500, 1000, 101, 399}, Case{"a source left full", 300, 512, 0, 399},
                        Case{"nothing moved", 450, 0, 50, 400}}) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ScriptedLdmSplitVirtual> split = VirtualSplit(400, c.freeSectors);
    // The move figures must be in place before Run, as it works out the free room from them.
    split->SetMovedBytes(c.movedBytes);
    split->Run();
    Fakes::FakeFsPolicy& policy = split->SourcePolicy();
    ASSERT_EQ(policy.formats.size(), 1u);
    EXPECT_EQ(policy.formats[0].parameters.FSType, kFsKind);
    // The split was asked for a size and nothing else, so this label can only come from the record
    // of the source portion's holder.
    EXPECT_EQ(std::u16string(policy.formats[0].parameters.VolumeLabel), u"DATA");
    ASSERT_EQ(policy.resizes.size(), 1u);
    EXPECT_EQ(policy.resizes[0].target.Size, 600u);
    ASSERT_EQ(split->created.size(), 1u);
    EXPECT_EQ(split->created[0].Get(kSize), 600u);
    EXPECT_TRUE(split->created[0].Get(kSplit));
    ASSERT_TRUE(made_);
    EXPECT_EQ(split->GetNewPartSize(), 400u);
    EXPECT_EQ(madeFormats_->formats.size(), 1u);
    // Read from the model portions' holders, so the run has to store its figures there and not
    // just in its own holders.
    EXPECT_EQ(source_->GetFsHolder().GetInfo().FreeBlockCount, c.sourceFree);
    EXPECT_EQ(made_->GetFsHolder().GetInfo().FreeBlockCount, c.newFree);
  }
}

TEST_F(LdmSplitVirtualTest, ANewPartThatLeavesTheSourceNothingChangesNothing) {
  // The sizes leave the source exactly 0 sectors, one less than that, and far less. The last is
  // the largest 64-bit value, where a sum or difference taken without care would wrap round to
  // something that looks possible.
  for (const uint64_t newSize : {kPortionSize, kPortionSize + 1, ~uint64_t(0)}) {
    SCOPED_TRACE(newSize);
    std::unique_ptr<ScriptedLdmSplitVirtual> split = VirtualSplit(newSize, 500);
    EXPECT_EQ(TestSupport::CodeOf([&] { split->Run(); }), 0x10303Au);
    EXPECT_TRUE(split->SourcePolicy().formats.empty());
    EXPECT_TRUE(split->SourcePolicy().resizes.empty());
    EXPECT_TRUE(split->created.empty());
    // The source's record still shows the 500 it was made with, so no figure was written before
    // the refusal.
    EXPECT_EQ(source_->GetFsHolder().GetInfo().FreeBlockCount, 500u);
  }
  // A refused check ends the run before anything, too.
  std::unique_ptr<ScriptedLdmSplitVirtual> split = VirtualSplit(400, 500);
  // A new part of 400 fits, as the run test shows, so the refusal here comes from the check and
  // not from the size, though the code is the same.
  split->checkAnswer = Common::Error(COMMON_LINE_TAG, 0x10303A, u"no room");
  EXPECT_EQ(TestSupport::CodeOf([&] { split->Run(); }), 0x10303Au);
  EXPECT_TRUE(split->created.empty());
}

}  // namespace
