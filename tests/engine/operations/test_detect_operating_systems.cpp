// Detecting operating systems again over the local computer of an image the
// device-table stand-in serves, with the scripted detection: which systems
// are recorded, the start event, a stage without a local computer and the
// locations a caller may name.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/core/bind_operation_vars.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion.h"
#include "engine/operations/detect_operating_systems.h"
#include "engine/operations/opened_objects.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/fakes/fake_os_detection.h"

namespace {

namespace Ops = Fdisk::Operations;
using Fdisk::WiseObject;
using Fdisk::NamedVars::VarContainer;
using OperationsTesting::RecordingObserver;

using SystemHandles = std::map<std::u16string, Fdisk::ObjectHandle>;

// Maps each system's name to its handle, so that a system can be compared before and after a
// detection. The manager hands out weak entries, and those that are gone are left out.
SystemHandles Systems(Fdisk::ComputerImpl& computer) {
  SystemHandles systems;
  for (const auto& entry : computer.GetOSManagerImpl().GetOperatingSystemImpls()) {
    const WiseObject<Fdisk::OperatingSystemImpl> system = entry.second.Lock();
    if (system) systems[system->GetName()] = system->GetHandle();
  }
  return systems;
}

// Gives the recorded handles as a set, since the tests ask about membership and not order. A gtest
// ASSERT can't be used in a function that returns a value, so a failed cast is reported by EXPECT
// and then ends the function by hand.
std::set<Fdisk::ObjectHandle> Recorded(Ops::Operation& operation) {
  auto* impl = dynamic_cast<Ops::DetectOperatingSystemsImpl*>(&operation);
  EXPECT_NE(impl, nullptr);
  if (impl == nullptr) return {};
  const std::list<Fdisk::ObjectHandle> handles = impl->GetOpenedHandles();
  return std::set<Fdisk::ObjectHandle>(handles.begin(), handles.end());
}

class DetectOnImage : public OperationsTesting::ImageComputerTest {
 protected:
  void SetUp() override {
    ImageTableTest::SetUp();
    OpenOver({"start=2048, size=8192, type=7\nstart=10240, size=8192, type=7\nstart=18432, size=8192, type=7\n"});
    for (const auto& entry : local_->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      // Keeps the ids of real partitions only: free space, portions without a location and those
      // whose entry start is 0 are left out. Three are needed, because the script below places
      // systems on the first, second and third.
      if (portion && !portion->IsFree() && portion->HasLocation() &&
          portion->GetPsPortion().GetLocation().GetEntryStart() != 0)
        partitions_.push_back(portion->GetId().GetNumber());
    }
    ASSERT_GE(partitions_.size(), 3u);
  }

  Fakes::ScopedOsDetection detection_;
  std::vector<uint32_t> partitions_;
};

TEST_F(DetectOnImage, OnlySystemsKnownBeforeAndAfterTheDetectionAreRecorded) {
  // The script has to be in place before Update, which reads it and makes the two systems known to
  // the manager before the operation runs.
  detection_.SetScript({{u"Windows 7", partitions_[0], partitions_[0], u"\\Windows", 20},
                        {u"Windows 8", partitions_[1], partitions_[1], u"\\Windows", 23}});
  local_->GetOSManagerImpl().Update(1, Fdisk::OSManagerImpl::ReplacementMap());
  const SystemHandles before = Systems(*local_);
  ASSERT_EQ(before.count(u"Windows 7"), 1u);
  ASSERT_EQ(before.count(u"Windows 8"), 1u);

  // The detection drops one system and finds a new one.
  detection_.SetScript({{u"Windows 7", partitions_[0], partitions_[0], u"\\Windows", 20},
                        {u"Windows 10", partitions_[2], partitions_[2], u"\\Windows", 25}});
  // The counter is shared and has already been moved by the Update above, so the test compares
  // against this value and not against zero.
  const int detections = Fakes::ScopedOsDetection::Detections();
  RecordingObserver observer;
  std::unique_ptr<Ops::DetectOperatingSystems> operation = real_->MakeDetectOperatingSystems(VarContainer(), &observer);
  ASSERT_EQ(operation->Execute().Code(), 0u);
  EXPECT_GT(Fakes::ScopedOsDetection::Detections(), detections);

  const SystemHandles after = Systems(*local_);
  ASSERT_EQ(after.count(u"Windows 10"), 1u);
  EXPECT_EQ(after.count(u"Windows 8"), 0u);
  // A system found again keeps its handle. The operation's record rests on this: a handle that is
  // there both before and after is what counts as known.
  EXPECT_EQ(after.at(u"Windows 7"), before.at(u"Windows 7"));

  const std::set<Fdisk::ObjectHandle> recorded = Recorded(*operation);
  EXPECT_EQ(recorded.count(before.at(u"Windows 7")), 1u);
  EXPECT_EQ(recorded.count(before.at(u"Windows 8")), 0u);
  EXPECT_EQ(recorded.count(after.at(u"Windows 10")), 0u);
  // Every system that kept its place in the manager is there, nothing else.
  std::set<Fdisk::ObjectHandle> kept;
  for (const auto& entry : after) {
    for (const auto& old : before) {
      if (old.second == entry.second) kept.insert(entry.second);
    }
  }
  // Of the scripted systems, 7 and 8 were there before, and 7 and 10 afterwards, so 7 is the only
  // one in both. Windows 8 is missing since it was dropped, and Windows 10 since its handle is
  // new.
  EXPECT_EQ(recorded, kept);
  // Nothing goes into the list of opened objects, nor the new handles.
  auto* impl = dynamic_cast<Ops::DetectOperatingSystemsImpl*>(operation.get());
  EXPECT_TRUE(impl->GetOpenedObjects().empty());
  EXPECT_TRUE(impl->GetNewHandles().empty());

  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].first, 31u);
  // The bag passed in was empty, so the stage's id was added by the operation itself.
  EXPECT_EQ(observer.events[0].second.Get(Fdisk::OperationVars::StageID), real_->GetId());
  // The observer is not handed on inside the event's variables.
  EXPECT_FALSE(observer.events[0].second.Has(Ops::kObserverVar));

  // The recorded systems travel in the saved state.
  Ops::StateText state;
  operation->SaveState(state);
  // Looks for the number of recorded systems, written in decimal, within the state's text.
  EXPECT_NE(state.text.find(std::to_string(kept.size())), std::string::npos);
}

TEST_F(DetectOnImage, AVirtualStageRecordsTheSystemsOfItsCopy) {
  detection_.SetScript({{u"Windows 7", partitions_[0], partitions_[0], u"\\Windows", 20}});
  local_->GetOSManagerImpl().Update(1, Fdisk::OSManagerImpl::ReplacementMap());
  // The virtual stage is opened only after Update, so that its copy of the computer starts out
  // with the system already known.
  WiseObject<Fdisk::StageImpl> planning = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->CreateVirtualStage(1));
  ASSERT_EQ(planning->OpenLocalComputer(nullptr).Code(), 0u);
  const WiseObject<Fdisk::ComputerImpl> copy = planning->GetLocalComputerImpl().Lock();
  // Read from the copy and not from local_, as the operation below works on the copy's manager.
  const SystemHandles systems = Systems(*copy);
  ASSERT_EQ(systems.count(u"Windows 7"), 1u);

  const int detections = Fakes::ScopedOsDetection::Detections();
  std::unique_ptr<Ops::DetectOperatingSystems> operation = planning->MakeDetectOperatingSystems(VarContainer(), nullptr);
  ASSERT_EQ(operation->Execute().Code(), 0u);
  // The copy's manager never reads the disks; what it knew stays recorded.
  EXPECT_EQ(Fakes::ScopedOsDetection::Detections(), detections);
  // The system is in the copy's manager before and after the run, and that is enough for it to be
  // recorded without any new detection.
  EXPECT_EQ(Recorded(*operation).count(systems.at(u"Windows 7")), 1u);
}

// Sets up the real stage but never opens a computer on it. The factory is installed all the same,
// so the absence of a computer comes from nobody having opened one.
class DetectWithoutComputer : public PlatformTest::LocalComputerTest<> {
 protected:
  void SetUp() override {
    ImageTableTest::SetUp();
    Fdisk::Platform::Detail::SetLocalComputerFactory(&MakeLinuxComputer);
    master_ = Fdisk::GetMaster();
    real_ = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->GetRealStage());
    ASSERT_TRUE(real_);
  }
  Fakes::ScopedOsDetection detection_;
};

TEST_F(DetectWithoutComputer, OnlyTheNoticeIsSentAndNothingIsRecorded) {
  RecordingObserver observer;
  // A variable of the caller's own, "Mark", goes in to show that the start event passes on what
  // the bag held.
  VarContainer bag;
  (void)bag.Set(Fdisk::NamedVars::VarKey<int>("Mark"), 3);
  std::unique_ptr<Ops::DetectOperatingSystems> operation = real_->MakeDetectOperatingSystems(bag, &observer);
  ASSERT_EQ(operation->Execute().Code(), 0u);
  EXPECT_TRUE(Recorded(*operation).empty());
  EXPECT_EQ(Fakes::ScopedOsDetection::Detections(), 0);
  // The operation does not open a computer for itself when it finds none.
  EXPECT_FALSE(real_->GetLocalComputerImpl().Lock());
  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].first, 31u);
  EXPECT_EQ(observer.events[0].second.Get(Fdisk::NamedVars::VarKey<int>("Mark")), 3);

  // Without an observer nothing is told, and the run is the same.
  std::unique_ptr<Ops::DetectOperatingSystems> plain = real_->MakeDetectOperatingSystems(bag, nullptr);
  EXPECT_EQ(plain->Execute().Code(), 0u);
  // Still the one event from the first run: the second run had no observer and did not fall back
  // on the earlier one.
  EXPECT_EQ(observer.events.size(), 1u);
}

TEST_F(DetectWithoutComputer, TheNamedLocationsAreReadOnceEachAndAMistypedOneFailsTheRun) {
  // With no computer open, the stage's own handle fills both handle places of a location. The two
  // locations differ only in their folder, which is enough to make them distinct.
  const Fdisk::ObjectHandle computer = real_->GetHandle();
  const Fdisk::OSLocation first(computer, computer, u"\\Windows");
  const Fdisk::OSLocation second(computer, computer, u"\\Windows\\System32");
  VarContainer bag;
  (void)bag.Set(Fdisk::OSKeys::kOperatingSystemLocation, first);
  (void)bag.Set(Fdisk::OSKeys::kOperatingSystemLocationList, std::list<Fdisk::OSLocation>{second, first, second});
  std::unique_ptr<Ops::DetectOperatingSystems> operation = real_->MakeDetectOperatingSystems(bag, nullptr);
  ASSERT_EQ(operation->Execute().Code(), 0u);
  auto* impl = dynamic_cast<Ops::DetectOperatingSystemsImpl*>(operation.get());
  // The single variable and the list are merged into one set. The bag names four locations, first
  // and then second, first, second, and two are left.
  EXPECT_EQ(impl->GetRequestedLocations(), (std::set<Fdisk::OSLocation>{first, second}));

  // Each variable is set under its right name but as an int. The wrong type is not ignored like a
  // missing variable: it fails the run.
  for (const char* name : {"OperatingSystemLocation", "OperatingSystemLocationList"}) {
    SCOPED_TRACE(name);
    VarContainer mistyped;
    (void)mistyped.Set(Fdisk::NamedVars::VarKey<int>(name), 1);
    std::unique_ptr<Ops::DetectOperatingSystems> failing = real_->MakeDetectOperatingSystems(mistyped, nullptr);
    EXPECT_EQ(failing->Execute().Code(), 0x100802u);
  }
}

// The texts are fixed and need neither a computer nor a run, so they are read from a fresh
// operation.
TEST_F(DetectWithoutComputer, TheLogTextsNameTheDetection) {
  std::unique_ptr<Ops::DetectOperatingSystems> operation = real_->MakeDetectOperatingSystems(VarContainer(), nullptr);
  auto* impl = dynamic_cast<Ops::DetectOperatingSystemsImpl*>(operation.get());
  ASSERT_NE(impl, nullptr);
  EXPECT_EQ(impl->GetStartedText(), u"Operating systems detection started");
  EXPECT_EQ(impl->GetCompletedText(), u"Operating systems detection completed");
  EXPECT_EQ(impl->GetFailedText(), u"Operating systems detection failed");
}

}  // namespace
