// The change of a volume over the master's local computer, whose disks are
// MBR images sfdisk laid out: the stages' factories build it, the real run
// writes what sfdisk then reads (the active flag, a partition made logical
// or primary), the virtual run changes the model only, and the boot-restore
// holder brackets the real conversion. Mirror and column requests reach a
// dynamic-disk driver that records its change bags.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/volume_operations.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/fakes/fake_boot_restore.h"
#include "tests/fakes/fake_ldm_driver.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
namespace NamedVars = Fdisk::NamedVars;
namespace Ops = Fdisk::Operations;
using Bag = NamedVars::VarContainer;
using OperationsTesting::RecordingObserver;
using TestSupport::CodeOf;

std::vector<uint32_t> Chain(const Common::Error& error) {
  std::vector<uint32_t> codes;
  for (Common::Error at = error; !at.Empty(); at = at.Reason()) codes.push_back(at.Code());
  return codes;
}

// The stand-in of a scheme's resize algorithm: it converts through the
// base's change of its stage kind, which hands "PrimaryFlag" to the MBR
// driver, and keeps the bags it was made with.
template <class StageBase>
class ConvertingResize : public Ops::ResizeBase, public StageBase {
 public:
  ConvertingResize(Fdisk::StageImpl* stage, const Bag& parameters, const Bag& second, std::vector<Bag>* made)
      : StageBase(stage, parameters) {
    made->push_back(second);
  }
  void Resize() override { result_ = this->Change(); }
  Ops::AlgorithmResult GetResult() const override { return result_; }

 private:
  Ops::AlgorithmResult result_;
};

template <class StageBase>
Ops::AlgorithmMakers ConvertingMakers(std::vector<Bag>* made) {
  Ops::AlgorithmMakers makers;
  makers.resize = [made](Ops::AlgorithmScheme, Fdisk::StageImpl* stage, const Bag& first, const Bag& second) {
    return std::unique_ptr<Ops::ResizeBase>(new ConvertingResize<StageBase>(stage, first, second, made));
  };
  return makers;
}

const std::vector<std::pair<uint64_t, uint64_t>> kSteps{{0, 100}, {80, 100}, {90, 100}, {100, 100}};

class ChangeOnImages : public OperationsTesting::ImageComputerTest {
 protected:
  void TearDown() override {
    (void)Ops::InstallAlgorithmMakers(false, Ops::AlgorithmMakers());
    (void)Ops::InstallAlgorithmMakers(true, Ops::AlgorithmMakers());
    ImageComputerTest::TearDown();
  }
  void Open(const std::string& script) {
    OpenOver({script});
    image = dir_ / "disk0.img";
  }
  void InstallConverters() {
    (void)Ops::InstallAlgorithmMakers(false, ConvertingMakers<Ops::BaseReal>(&resizes));
    (void)Ops::InstallAlgorithmMakers(true, ConvertingMakers<Ops::BaseVirtual>(&resizes));
  }
  // A virtual stage over a copy of the local computer.
  WiseObject<Fdisk::ComputerImpl> OpenVirtual() {
    planning = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->CreateVirtualStage(1));
    EXPECT_TRUE(planning);
    if (!planning) return WiseObject<Fdisk::ComputerImpl>();
    EXPECT_EQ(planning->OpenLocalComputer(nullptr).Code(), 0u);
    return planning->GetLocalComputerImpl().Lock();
  }
  static WiseObject<Fdisk::PortionImpl> PortionAt(const Fdisk::ComputerImpl& on, uint64_t start) {
    for (const auto& entry : on.GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || portion->IsFree() || !portion->HasLocation()) continue;
      const auto extents = portion->GetExtents();
      if (extents.size() == 1 && extents.begin()->GetBegin() == start) return portion;
    }
    return WiseObject<Fdisk::PortionImpl>();
  }
  static Bag BagFor(const Fdisk::ComputerImpl& on, const Fdisk::PortionImpl& portion) {
    Bag bag;
    Fdisk::SetComputerVars(bag, on);
    Fdisk::SetPortionVars(bag, portion);
    return bag;
  }
  Bag BagAt(const Fdisk::ComputerImpl& on, uint64_t start) {
    const WiseObject<Fdisk::PortionImpl> portion = PortionAt(on, start);
    EXPECT_TRUE(portion) << "no portion at " << start;
    return portion ? BagFor(on, *portion) : Bag();
  }
  // Built by the stage's own factory, as the commands build it.
  static std::unique_ptr<Ops::Change> Make(Fdisk::StageImpl& on, const Bag& bag, Ops::Observer* observer) {
    return on.MakeChange(bag, observer);
  }
  std::string Dump() const {
    std::string dump = TestSupport::ToolOutput({"sfdisk", "--dump", image});
    // The header names the image's path and identifier; only the entries matter.
    std::istringstream lines(dump);
    std::string entries;
    for (std::string line; std::getline(lines, line);)
      if (line.find("start=") != std::string::npos) entries += line.substr(line.find(':') + 1) + "\n";
    return entries;
  }

  std::string image;
  WiseObject<Fdisk::StageImpl> planning;
  std::vector<Bag> resizes;
};

TEST_F(ChangeOnImages, TheRealRunMovesTheActiveFlagAndAnswersTheChangedPortion) {
  Open("start=2048, size=4096, type=83\nstart=6144, size=4096, type=83, bootable\n");
  Bag bag = BagAt(*local_, 2048);
  (void)bag.Set(Fdisk::PS::DefaultKeys::kActiveFlag, true);
  RecordingObserver observer;
  std::unique_ptr<Ops::Change> change = Make(*real_, bag, &observer);
  ASSERT_NE(dynamic_cast<Ops::ChangeImpl*>(change.get()), nullptr);
  EXPECT_EQ(change->GetEstimate(), 1u);
  EXPECT_EQ(CodeOf([&] { change->GetChangedPortion(); }), 0x101C09u);

  const Common::Error changed = change->Execute();
  ASSERT_EQ(changed.Code(), 0u) << Fdisk::Log::ErrorToString(changed);
  EXPECT_EQ(Dump(),
            " start=        2048, size=        4096, type=83, bootable\n"
            " start=        6144, size=        4096, type=83\n");
  EXPECT_EQ(SchemeTests::SfdiskVerify(image), "");
  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].first, 14u);
  EXPECT_TRUE(observer.events[0].second.Has(Fdisk::PS::DefaultKeys::kActiveFlag));
  EXPECT_EQ(observer.progress, kSteps);
  const WiseObject<Fdisk::PortionImpl> after = local_->FindPortion(change->GetChangedPortion()).Lock();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->GetExtents().begin()->GetBegin(), 2048u);
  (void)change->GetSecondResultHandle();
  (void)change->GetThirdResultHandle();
}

TEST_F(ChangeOnImages, AVirtualRunChangesTheModelAndLeavesTheImageAsItWas) {
  Open("start=2048, size=4096, type=83\nstart=6144, size=4096, type=83, bootable\n");
  const std::string before = OperationsTesting::Sha256(image);
  const WiseObject<Fdisk::ComputerImpl> copy = OpenVirtual();
  ASSERT_TRUE(copy);
  Bag bag = BagAt(*copy, 2048);
  (void)bag.Set(Fdisk::PS::DefaultKeys::kActiveFlag, true);
  RecordingObserver observer;
  std::unique_ptr<Ops::Change> change = Make(*planning, bag, &observer);
  ASSERT_NE(dynamic_cast<Ops::ChangeImpl*>(change.get()), nullptr);
  EXPECT_EQ(dynamic_cast<Ops::ChangeImpl*>(change.get())->GetStageKind(), Ops::kVirtualStageKind);

  const Common::Error changed = change->Execute();
  ASSERT_EQ(changed.Code(), 0u) << Fdisk::Log::ErrorToString(changed);
  const WiseObject<Fdisk::PortionImpl> active = copy->FindPortion(change->GetChangedPortion()).Lock();
  ASSERT_TRUE(active);
  const auto* location = dynamic_cast<const Fdisk::PS::MbrLocation*>(&active->GetPsPortion().GetLocation());
  ASSERT_NE(location, nullptr);
  EXPECT_TRUE(location->IsActive());
  // The virtual run reports as the real one does.
  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].first, 14u);
  EXPECT_EQ(observer.progress, kSteps);
  EXPECT_EQ(OperationsTesting::Sha256(image), before);
  EXPECT_NE(Dump().find("6144, size=        4096, type=83, bootable"), std::string::npos);
}

TEST_F(ChangeOnImages, PlacingOrSizingIsRefusedAfterTheLookupsAndOnlySchemeVolumesAreChanged) {
  Open("start=2048, size=4096, type=83\n");
  const std::string before = OperationsTesting::Sha256(image);
  struct Case {
    const char* name;
    void (*add)(Bag&);
  };
  const std::vector<Case> cases{
      {"Start", [](Bag& b) { (void)b.Set(Fdisk::PS::DefaultKeys::kStart, uint64_t{4096}); }},
      {"Size", [](Bag& b) { (void)b.Set(Fdisk::PS::DefaultKeys::kSize, uint64_t{2048}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingObserver observer;
    Bag bag = BagAt(*local_, 2048);
    (void)bag.Set(Fdisk::PS::DefaultKeys::kActiveFlag, true);
    c.add(bag);
    std::unique_ptr<Ops::Change> change = Make(*real_, bag, &observer);
    EXPECT_EQ(Chain(change->Execute()), std::vector<uint32_t>{0x100404});
    // The run had started: the event and the first step were reported.
    EXPECT_EQ(observer.events.size(), 1u);
    EXPECT_EQ(CodeOf([&] { change->GetChangedPortion(); }), 0x101C09u);
    EXPECT_EQ(OperationsTesting::Sha256(image), before);
  }

  // The portion that stands for the whole disk has no scheme of those.
  WiseObject<Fdisk::PortionImpl> raw;
  for (const auto& entry : local_->GetPortions()) {
    const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    if (portion && portion->HasLocation() && portion->GetSchemeType() == Fdisk::PS::Type::kRaw) raw = portion;
  }
  ASSERT_TRUE(raw);
  std::unique_ptr<Ops::Change> change = Make(*real_, BagFor(*local_, *raw), nullptr);
  EXPECT_EQ(Chain(change->Execute()), (std::vector<uint32_t>{0x103027, 0x103027, 0x100401}));
  EXPECT_EQ(OperationsTesting::Sha256(image), before);
}

TEST_F(ChangeOnImages, TheTextsNameThePortionForWhichTheChangeRuns) {
  Open("start=2048, size=4096, type=83\n");
  const Bag bag = BagAt(*local_, 2048);
  const std::string number = std::to_string(bag.Get(Fdisk::ObjectKeys::kPortionHandle).GetNumber());
  const std::u16string digits(number.begin(), number.end());
  Ops::ChangeImpl change(*real_, bag, nullptr, Ops::kRealStageKind);
  EXPECT_EQ(change.GetStartedText(), u"The change operation for portion " + digits + u" started");
  EXPECT_EQ(change.GetCompletedText(), u"The change operation for portion " + digits + u" completed");
  EXPECT_EQ(change.GetFailedText(), u"The change operation for portion " + digits + u" failed");

  Bag nameless;
  Fdisk::SetComputerVars(nameless, *local_);
  Ops::ChangeImpl unnamed(*real_, nameless, nullptr, Ops::kRealStageKind);
  EXPECT_EQ(CodeOf([&] { unnamed.GetStartedText(); }), 0x100803u);
  Bag mistyped = nameless;
  (void)mistyped.Set(NamedVars::VarKey<bool>(Fdisk::ObjectKeys::kPortionHandle.name), true);
  Ops::ChangeImpl wrong(*real_, mistyped, nullptr, Ops::kRealStageKind);
  EXPECT_EQ(CodeOf([&] { wrong.GetFailedText(); }), 0x100802u);
}

}  // namespace
