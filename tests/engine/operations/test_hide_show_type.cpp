// Hide, show and change of type over images sfdisk and sgdisk laid out, read
// by the real director: the real runs rewrite the entry as the tools read
// it, the virtual runs change the model only, and the types no entry may
// carry are refused before the driver is asked.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/guid.h"
#include "engine/core/base/log.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer_virtual.h"
#include "engine/model/portion.h"
#include "engine/operations/volume_operations.h"
#include "engine/schemes/plain_default_parameters.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/fakes/fake_volume.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::WiseObject;
namespace NamedVars = Fdisk::NamedVars;
namespace Ops = Fdisk::Operations;
using Bag = NamedVars::VarContainer;
using OperationsTesting::Chain;
using OperationsTesting::RecordingObserver;

// A platform volume that keeps a System Restore switch, or answers every
// request with `answer`.
class RestoreVolume : public Fakes::ScriptedVolume {
 public:
  using ScriptedVolume::ScriptedVolume;
  Common::Error IOCTL(Fdisk::VolumeIoctl& request) override {
    ++requests;
    if (answer != 0) return Common::Error(COMMON_LINE_TAG, answer, u"scripted");
    if (auto* enable = dynamic_cast<Fdisk::EnableSystemRestore*>(&request)) on = enable->IsEnable();
    if (auto* check = dynamic_cast<Fdisk::CheckSystemRestore*>(&request)) check->SetEnabled(on);
    return Common::Error();
  }
  uint32_t answer = 0;
  bool on = false;
  int requests = 0;
};

class VolumeEntryOperations : public ComputerTests::DirectedFixture {
 protected:
  void Open(const std::string& script) {
    image = &AddMbrImage("disk.img", script);
    ReadLayout();
    stage->local = computer;
  }
  void OpenGpt() {
    image = &AddGptImage("disk.img", {"-n", "1:2048:6143", "-t", "1:0700"});
    ReadLayout();
    stage->local = computer;
  }
  Bag BagFor(Fdisk::ComputerImpl& on, uint64_t start) {
    Bag bag;
    Fdisk::SetComputerVars(bag, on);
    const WiseObject<Fdisk::PortionImpl> portion = PortionAt(on, start);
    EXPECT_TRUE(portion);
    if (portion) Fdisk::SetObjectVars(bag, Fdisk::ObjectKeys::kPortionID, Fdisk::ObjectKeys::kPortionHandle, *portion);
    return bag;
  }
  WiseObject<Fdisk::PortionImpl> PortionAt(Fdisk::ComputerImpl& on, uint64_t start) {
    for (const auto& entry : on.GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || portion->IsFree() || !portion->HasLocation()) continue;
      const auto extents = portion->GetExtents();
      if (extents.size() == 1 && extents.begin()->GetBegin() == start) return portion;
    }
    return WiseObject<Fdisk::PortionImpl>();
  }
  std::string PartType(int number = 1) {
    std::string type = TestSupport::ToolOutput({"sfdisk", "--part-type", image->path, std::to_string(number)});
    type.erase(0, type.find_first_not_of(' '));
    return type;
  }
  // A virtual copy of the computer on a stage of its own.
  Fdisk::ComputerImpl& VirtualCopy() {
    virtualStage = StageTests::MakeTestStage();
    copy = WiseObject<Fdisk::ComputerImpl>(new Fdisk::ComputerImplVirtual(*computer, *virtualStage));
    virtualStage->local = copy;
    return *copy;
  }

  ComputerTests::ImageDisk* image = nullptr;
  WiseObject<StageTests::TestStage> virtualStage;
  WiseObject<Fdisk::ComputerImpl> copy;
};

// A platform volume that counts the times it is asked to give back the
// engine's temporary mount points.
class TemporaryPointsVolume : public Fakes::ScriptedVolume {
 public:
  using ScriptedVolume::ScriptedVolume;
  void DeallocateTemporaryMountPoints(std::set<std::u16string>& released) override {
    ++deallocations;
    released.insert(u"T:\\");
  }
  int deallocations = 0;
};

TEST_F(VolumeEntryOperations, HideAndShowFlipTheTypeBetweenItsPlainAndHiddenForms) {
  Open("label: dos\nstart=2048, size=4096, type=7\n");
  RecordingObserver observer;
  Bag bag = BagFor(*computer, 2048);
  // The hide gives back the temporary mount points of the volume it hides.
  const WiseObject<Fdisk::PortionImpl> portion = PortionAt(*computer, 2048);
  ASSERT_TRUE(portion);
  const WiseObject<TemporaryPointsVolume> volume(new TemporaryPointsVolume(portion->GetSimpleDisk()));
  portion->SetVolume(Fdisk::WeakObject<Fdisk::Volume>(volume));
  // The caller's value does not turn the hide into a show.
  (void)bag.Set(Fdisk::OperationKeys::HideVolume, false);
  Ops::HideImpl hide(*stage, bag, &observer, Ops::kRealStageKind);
  const Common::Error hidden = hide.Execute();
  ASSERT_EQ(hidden.Code(), 0u) << Fdisk::Log::ErrorToString(hidden);
  EXPECT_EQ(PartType(), "17\n");
  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].first, 15u);
  const std::vector<std::pair<uint64_t, uint64_t>> hideSteps{{0, 100}, {25, 100}, {75, 100}, {100, 100}};
  EXPECT_EQ(observer.progress, hideSteps);
  EXPECT_EQ(volume->deallocations, 1);
  EXPECT_EQ(SchemeTests::SfdiskVerify(image->path), "");
  const WiseObject<Fdisk::PortionImpl> hiddenPortion = PortionAt(*computer, 2048);
  if (hiddenPortion) hiddenPortion->SetVolume(Fdisk::WeakObject<Fdisk::Volume>());

  RecordingObserver shown;
  Bag again = BagFor(*computer, 2048);
  (void)again.Set(Fdisk::OperationKeys::HideVolume, true);
  Ops::ShowImpl show(*stage, again, &shown, Ops::kRealStageKind);
  const Common::Error visible = show.Execute();
  ASSERT_EQ(visible.Code(), 0u) << Fdisk::Log::ErrorToString(visible);
  EXPECT_EQ(PartType(), "7\n");
  ASSERT_EQ(shown.events.size(), 1u);
  EXPECT_EQ(shown.events[0].first, 16u);
  // Without a platform volume the show asks for a new one, which this
  // platform cannot make for an image's partition.
  const std::vector<std::pair<uint64_t, uint64_t>> showSteps{{0, 100}, {33, 100}, {66, 100}, {100, 100}};
  EXPECT_EQ(shown.progress, showSteps);
}

// A platform volume that cannot make itself visible, and does all else.
class NoUnhideVolume : public Fakes::ScriptedVolume {
 public:
  using ScriptedVolume::ScriptedVolume;
  Common::Error IOCTL(Fdisk::VolumeIoctl& request) override {
    if (dynamic_cast<Fdisk::UnhideVolume*>(&request) == nullptr) return ScriptedVolume::IOCTL(request);
    ++unhides;
    return Common::Error(COMMON_LINE_TAG, 0x100C07, u"scripted");
  }
  int unhides = 0;
};

TEST_F(VolumeEntryOperations, AShowOverAVolumeThatCannotUnhideStillShowsTheEntry) {
  Open("label: dos\nstart=2048, size=4096, type=17\n");
  const WiseObject<Fdisk::PortionImpl> portion = PortionAt(*computer, 2048);
  ASSERT_TRUE(portion);
  const WiseObject<NoUnhideVolume> volume(new NoUnhideVolume(portion->GetSimpleDisk()));
  portion->SetVolume(Fdisk::WeakObject<Fdisk::Volume>(volume));
  RecordingObserver observer;
  Ops::ShowImpl show(*stage, BagFor(*computer, 2048), &observer, Ops::kRealStageKind);
  const Common::Error shown = show.Execute();
  ASSERT_EQ(shown.Code(), 0u) << Fdisk::Log::ErrorToString(shown);
  EXPECT_EQ(volume->unhides, 1);
  EXPECT_EQ(PartType(), "7\n");
  EXPECT_EQ(SchemeTests::SfdiskVerify(image->path), "");
  // A volume that is there needs no new one: the run skips that step.
  const std::vector<std::pair<uint64_t, uint64_t>> steps{{0, 100}, {33, 100}, {50, 100}, {100, 100}};
  EXPECT_EQ(observer.progress, steps);
  const WiseObject<Fdisk::PortionImpl> after = PortionAt(*computer, 2048);
  if (after) after->SetVolume(Fdisk::WeakObject<Fdisk::Volume>());
}

TEST_F(VolumeEntryOperations, VirtualRunsChangeTheModelOnlyAndReportNothing) {
  Open("label: dos\nstart=2048, size=4096, type=7\n");
  const std::string before = Hash(*image);
  Fdisk::ComputerImpl& on = VirtualCopy();
  RecordingObserver observer;
  Ops::HideImpl hide(*virtualStage, BagFor(on, 2048), &observer, Ops::kVirtualStageKind);
  ASSERT_EQ(hide.Execute().Code(), 0u);
  Bag type = BagFor(on, 2048);
  (void)type.Set(Fdisk::PS::DefaultKeys::kType, Fdisk::ULong32{0x83});
  Ops::ChangeTypeImpl change(*virtualStage, type, &observer, Ops::kVirtualStageKind);
  const Common::Error changed = change.Execute();
  ASSERT_EQ(changed.Code(), 0u) << Fdisk::Log::ErrorToString(changed);
  Ops::ShowImpl show(*virtualStage, BagFor(on, 2048), &observer, Ops::kVirtualStageKind);
  ASSERT_EQ(show.Execute().Code(), 0u);
  EXPECT_TRUE(observer.events.empty());
  EXPECT_TRUE(observer.progress.empty());
  EXPECT_EQ(Hash(*image), before);
  EXPECT_EQ(PartType(), "7\n");
}

TEST_F(VolumeEntryOperations, ChangeTypeWritesTheMbrTypeAndRefusesTypesNoEntryMayCarry) {
  Open("label: dos\nstart=2048, size=4096, type=7\n");
  RecordingObserver observer;
  Bag bag = BagFor(*computer, 2048);
  (void)bag.Set(Fdisk::PS::DefaultKeys::kType, Fdisk::ULong32{0x83});
  Ops::ChangeTypeImpl change(*stage, bag, &observer, Ops::kRealStageKind);
  EXPECT_EQ(change.GetStartedText(), u"");
  const Common::Error changed = change.Execute();
  ASSERT_EQ(changed.Code(), 0u) << Fdisk::Log::ErrorToString(changed);
  EXPECT_NE(TestSupport::ToolOutput({"sfdisk", "--dump", image->path}).find("type=83"), std::string::npos);
  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].first, 13u);

  struct Case {
    uint32_t type;
    std::vector<uint32_t> chain;
  };
  const std::vector<Case> refused{
      {0x00, {0x103013, 0x103013, 0x100404}},
      {0x05, {0x103013, 0x103013, 0x100404}},
      {0x0F, {0x103013, 0x103013, 0x100404}},
      {0x85, {0x103013, 0x103013, 0x100404}},
  };
  const std::string before = Hash(*image);
  for (const Case& c : refused) {
    SCOPED_TRACE(c.type);
    Bag wrong = BagFor(*computer, 2048);
    (void)wrong.Set(Fdisk::PS::DefaultKeys::kType, Fdisk::ULong32{c.type});
    Ops::ChangeTypeImpl refuse(*stage, wrong, nullptr, Ops::kRealStageKind);
    EXPECT_EQ(Chain(refuse.Execute()), c.chain);
    EXPECT_EQ(Hash(*image), before);
  }
  // Above a byte the entry itself refuses; a type of another value kind is
  // refused as such.
  struct Deep {
    const char* what;
    void (*set)(Bag&);
    uint32_t innermost;
  };
  const std::vector<Deep> deep{
      {"above a byte", [](Bag& b) { (void)b.Set(Fdisk::PS::DefaultKeys::kType, Fdisk::ULong32{0x100}); }, 0x10840B},
      {"a signed type",
       [](Bag& b) { (void)b.Set(NamedVars::VarKey<int32_t>(Fdisk::PS::DefaultKeys::kType.GetName()), 0x83); },
       0x100802},
  };
  for (const Deep& c : deep) {
    SCOPED_TRACE(c.what);
    Bag wrong = BagFor(*computer, 2048);
    c.set(wrong);
    Ops::ChangeTypeImpl refuse(*stage, wrong, nullptr, Ops::kRealStageKind);
    const std::vector<uint32_t> chain = Chain(refuse.Execute());
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain.front(), 0x103013u);
    EXPECT_EQ(chain.back(), c.innermost);
    EXPECT_EQ(Hash(*image), before);
  }
  // The same type again changes nothing and still succeeds.
  Ops::ChangeTypeImpl same(*stage, bag, nullptr, Ops::kRealStageKind);
  EXPECT_EQ(same.Execute().Code(), 0u);
  EXPECT_EQ(Hash(*image), before);
  // Without "Type" the MBR visit has nothing to compare.
  Bag none = BagFor(*computer, 2048);
  Ops::ChangeTypeImpl missing(*stage, none, nullptr, Ops::kRealStageKind);
  EXPECT_EQ(Chain(missing.Execute()), (std::vector<uint32_t>{0x103013, 0x103013, 0x101C03}));
}

TEST_F(VolumeEntryOperations, ChangeTypeWritesTheGptTypeAndRefusesTheZeroGuid) {
  OpenGpt();
  const char* linux = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
  Common::Guid type;
  ASSERT_TRUE(Common::Guid::FromString(type, linux));
  Bag bag = BagFor(*computer, 2048);
  (void)bag.Set(Fdisk::PS::DefaultKeys::kPartitionType, type);
  Ops::ChangeTypeImpl change(*stage, bag, nullptr, Ops::kRealStageKind);
  const Common::Error changed = change.Execute();
  ASSERT_EQ(changed.Code(), 0u) << Fdisk::Log::ErrorToString(changed);
  EXPECT_EQ(SgdiskEntry(*image, 1).second, linux);

  const std::string before = Hash(*image);
  Bag zero = BagFor(*computer, 2048);
  (void)zero.Set(Fdisk::PS::DefaultKeys::kPartitionType, Common::Guid());
  Ops::ChangeTypeImpl refuse(*stage, zero, nullptr, Ops::kRealStageKind);
  EXPECT_EQ(Chain(refuse.Execute()), (std::vector<uint32_t>{0x103013, 0x103013, 0x100404}));
  EXPECT_EQ(Hash(*image), before);
  // A GPT entry is not given an MBR type.
  Bag mbrOnly = BagFor(*computer, 2048);
  (void)mbrOnly.Set(Fdisk::PS::DefaultKeys::kType, Fdisk::ULong32{0x83});
  Ops::ChangeTypeImpl wrongKey(*stage, mbrOnly, nullptr, Ops::kRealStageKind);
  EXPECT_EQ(Chain(wrongKey.Execute()), (std::vector<uint32_t>{0x103013, 0x103013, 0x101C03}));
}

TEST_F(VolumeEntryOperations, TheTextsNameThePortionOrTheirStandIn) {
  Open("label: dos\nstart=2048, size=4096, type=7\n");
  Bag bag;
  Fdisk::SetComputerVars(bag, *computer);
  Ops::HideImpl hide(*stage, bag, nullptr, Ops::kRealStageKind);
  EXPECT_EQ(hide.GetStartedText(), u"The hide operation for portion not found started");
  Ops::ShowImpl show(*stage, bag, nullptr, Ops::kRealStageKind);
  EXPECT_EQ(show.GetFailedText(), u"The show operation for portion --- failed");
  // Without a portion the hide has nothing to find.
  EXPECT_EQ(Chain(hide.Execute()).front(), 0x103015u);
}

TEST_F(VolumeEntryOperations, SystemRestoreSwitchesOrAsksThePlatformVolume) {
  Open("label: dos\nstart=2048, size=4096, type=7\n");
  const WiseObject<Fdisk::PortionImpl> portion = PortionAt(*computer, 2048);
  ASSERT_TRUE(portion);
  const Fdisk::NamedVars::VarKey<bool> enable("SystemRestoreEnable");
  // Without a volume there is nothing to ask; progress stops at 50.
  RecordingObserver observer;
  Ops::SystemRestoreImpl orphan(*stage, BagFor(*computer, 2048), &observer, Ops::kRealStageKind);
  EXPECT_EQ(Chain(orphan.Execute()), (std::vector<uint32_t>{0x10301A, 0x101C10}));
  EXPECT_FALSE(orphan.GetResultFlag());
  EXPECT_EQ(observer.progress.back().first, 50u);
  EXPECT_EQ(observer.events.at(0).first, 21u);

  const WiseObject<RestoreVolume> volume(new RestoreVolume(portion->GetSimpleDisk()));
  portion->SetVolume(Fdisk::WeakObject<Fdisk::Volume>(volume));
  struct Case {
    const char* what;
    uint32_t answer;
    int request;  // -1 ask, 0 off, 1 on
    std::vector<uint32_t> chain;
    bool result;
  };
  const std::vector<Case> cases{
      {"switch on", 0, 1, {}, true},
      {"ask", 0, -1, {}, true},
      {"switch off", 0, 0, {}, false},
      {"switch on where the volume cannot", 0x100C07, 1, {}, true},
      {"ask where the volume cannot", 0x100C07, -1, {}, false},
      {"a refusal", 0x100C0A, 1, {0x10301A, 0x100C0A}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    volume->answer = c.answer;
    Bag bag = BagFor(*computer, 2048);
    if (c.request >= 0) (void)bag.Set(enable, c.request == 1);
    Ops::SystemRestoreImpl restore(*stage, bag, nullptr, Ops::kRealStageKind);
    EXPECT_EQ(Chain(restore.Execute()), c.chain);
    EXPECT_EQ(restore.GetResultFlag(), c.result);
  }
  // A number where a bool belongs reaches no volume.
  const int before = volume->requests;
  Bag wrong = BagFor(*computer, 2048);
  (void)wrong.Set(Fdisk::NamedVars::VarKey<int32_t>("SystemRestoreEnable"), 1);
  Ops::SystemRestoreImpl mistyped(*stage, wrong, nullptr, Ops::kRealStageKind);
  EXPECT_EQ(Chain(mistyped.Execute()), (std::vector<uint32_t>{0x10301A, 0x100802}));
  EXPECT_EQ(volume->requests, before);
  // The virtual stage keeps no switch.
  Fdisk::ComputerImpl& on = VirtualCopy();
  Bag virtualBag = BagFor(on, 2048);
  (void)virtualBag.Set(enable, true);
  Ops::SystemRestoreImpl planned(*virtualStage, virtualBag, nullptr, Ops::kVirtualStageKind);
  EXPECT_EQ(planned.Execute().Code(), 0u);
  EXPECT_FALSE(planned.GetResultFlag());
  EXPECT_EQ(volume->requests, before);
  Bag noPortion;
  Fdisk::SetComputerVars(noPortion, *computer);
  Ops::SystemRestoreImpl texts(*stage, noPortion, nullptr, Ops::kRealStageKind);
  EXPECT_EQ(texts.GetStartedText(), u"System Restore operation for portion --- started");
  // Without a portion the run names the missing variable.
  const std::vector<uint32_t> lost = Chain(texts.Execute());
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost.front(), 0x10301Au);
  portion->SetVolume(Fdisk::WeakObject<Fdisk::Volume>());
}

}  // namespace
