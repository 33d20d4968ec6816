// The drive letter of a volume over an image's portions and operating
// systems that record their mount points: the check picks the lowest free
// letter and refuses letters in use, the run replaces only the first letter,
// and a system that cannot record mount points fails the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/portion.h"
#include "engine/operations/volume_operations.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/fakes/fake_mount_points.h"
#include "tests/fakes/fake_online_os.h"
#include "tests/support/error_testing.h"

namespace {

using Fakes::Points;
using Fdisk::WiseObject;
namespace Ops = Fdisk::Operations;
namespace Keys = Fdisk::OperationKeys;
using Bag = Fdisk::NamedVars::VarContainer;

class SetLetter : public ComputerTests::DirectedFixture {
 protected:
  void SetUp() override {
    image = &AddMbrImage("disk.img", "label: dos\nstart=2048, size=4096, type=7\nstart=8192, size=4096, type=7\n");
    // The image has to be added before the layout is read, and the portions can be looked up only
    // after that.
    ReadLayout();
    // The operations are given only the stage and a bag of ids and handles, so the stage must hold
    // the same computer that those ids come from.
    stage->local = computer;
    first = Portion(2048);
    second = Portion(8192);
    system = WiseObject<Fakes::FakeMountingSystem>(new Fakes::FakeMountingSystem(computer.get(), "offline", &log));
    computer->GetOSManagerImpl().AddOperatingSystem(system);
    // Mount points are kept by portion handle, so a test can replace the set of one volume without
    // touching the other.
    system->points[first->GetHandle()] = Points({u"D:\\", u"D:\\Data"});
    system->points[second->GetHandle()] = Points({u"C:\\"});
  }
  // Finds the allocated portion that begins at the given sector.
  WiseObject<Fdisk::PortionImpl> Portion(uint64_t start) {
    for (const auto& entry : computer->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (portion && !portion->IsFree() && portion->HasLocation() && portion->GetExtents().begin()->GetBegin() == start)
        return portion;
    }
    // A fatal assertion cannot be used in a function that returns a value, so the failure is only
    // recorded here.
    ADD_FAILURE() << "no portion at " << start;
    return WiseObject<Fdisk::PortionImpl>();
  }
  // Builds the parameters that the tests share: the computer, the first volume and the system
  // whose record is to change. The letter or path is left for the test to add.
  Bag BagFor(const Fdisk::OperatingSystemImpl& on) {
    Bag bag;
    Fdisk::SetComputerVars(bag, *computer);
    Fdisk::SetObjectVars(bag, Fdisk::ObjectKeys::kPortionID, Fdisk::ObjectKeys::kPortionHandle, *first);
    (void)bag.Set(Fdisk::OperationVars::OperatingSystemID, on.GetId());
    return bag;
  }

  ComputerTests::ImageDisk* image = nullptr;
  WiseObject<Fdisk::PortionImpl> first;
  WiseObject<Fdisk::PortionImpl> second;
  std::vector<std::string> log;
  WiseObject<Fakes::FakeMountingSystem> system;
};

TEST_F(SetLetter, TheCheckPicksTheLowestFreeLetterAndRefusesLettersInUse) {
  Bag bag = BagFor(*system);
  Ops::SetVolumeLetterImpl letter(*stage, bag, nullptr, Ops::kRealStageKind);
  // The check writes its choice into the bag it is handed, which is why the letter is read from
  // there afterwards.
  ASSERT_EQ(letter.CheckParameters(bag).Code(), 0u);
  // C and D are recorded for the two volumes and A and B are not given out, so E is the lowest
  // letter left.
  EXPECT_EQ(bag.Get(Keys::SetLetter), 'E');

  struct Case {
    char letter;
    uint32_t code;
  };
  // Lower case is accepted, and 0 stands for no letter. D is refused although it is this volume's
  // own letter, and A and B are refused although no volume holds them.
  const std::vector<Case> cases{{'e', 0}, {'E', 0}, {0, 0}, {'D', 0x10302A}, {'c', 0x10302A},
                                {'A', 0x10302A}, {'B', 0x10302A}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.letter);
    Bag given = BagFor(*system);
    (void)given.Set(Keys::SetLetter, c.letter);
    EXPECT_EQ(letter.CheckParameters(given).Code(), c.code);
    // Only a missing letter is filled in. A given one stays as it came, so 'e' is not turned into
    // 'E' and 0 is not replaced by a free letter.
    EXPECT_EQ(given.Get(Keys::SetLetter), c.letter) << "the bag keeps the caller's letter";
  }
  Bag notALetter = BagFor(*system);
  (void)notALetter.Set(Keys::SetLetter, '5');
  // A character that is no letter raises an exception, whereas a letter in use comes back as a
  // returned error. Callers have to be ready for both.
  EXPECT_EQ(TestSupport::CodeOf([&] { letter.CheckParameters(notALetter); }), 0x100404u);

  // Every letter taken: nothing to offer.
  Fakes::MountPoints all;
  // Hands C to Z to the second volume. A and B remain unused but are not offered, so the search
  // ends with an error.
  for (char c = 'C'; c <= 'Z'; ++c) all.insert(Fdisk::MountPoint(c));
  system->points[second->GetHandle()] = all;
  Bag full = BagFor(*system);
  EXPECT_EQ(letter.CheckParameters(full).Code(), 0x103029u);
}

TEST_F(SetLetter, TheRunReplacesOnlyTheFirstLetterAndKeepsFolders) {
  struct Case {
    char letter;
    Fakes::MountPoints after;
  };
  const std::vector<Case> cases{{'e', Points({u"E:\\", u"D:\\Data"})}, {0, Points({u"D:\\Data"})}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.letter);
    system->points[first->GetHandle()] = Points({u"D:\\", u"D:\\Data"});
    Bag bag = BagFor(*system);
    (void)bag.Set(Keys::SetLetter, c.letter);
    OperationsTesting::RecordingObserver observer;
    Ops::SetVolumeLetterImpl letter(*stage, bag, &observer, Ops::kRealStageKind);
    const Common::Error done = letter.Execute();
    ASSERT_EQ(done.Code(), 0u) << Fdisk::Log::ErrorToString(done);
    EXPECT_EQ(system->points[first->GetHandle()], c.after);
    ASSERT_EQ(observer.events.size(), 1u);
    EXPECT_EQ(observer.events[0].first, 22u);
    // The whole list is compared, so a missing, repeated or reordered step fails as well as a
    // wrong number.
    const std::vector<std::pair<uint64_t, uint64_t>> steps{{0, 100}, {10, 100}, {50, 100}, {75, 100}, {100, 100}};
    EXPECT_EQ(observer.progress, steps);
  }
  Bag bag = BagFor(*system);
  (void)bag.Set(Keys::SetLetter, 'E');
  Ops::SetVolumeLetterImpl letter(*stage, bag, nullptr, Ops::kRealStageKind);
  // The number consists of ASCII digits, so widening it character by character gives the correct
  // UTF-16 text.
  const std::string number = std::to_string(first->GetHandle().GetNumber());
  EXPECT_EQ(letter.GetStartedText(),
            u"The set volume letter operation for portion " + std::u16string(number.begin(), number.end()) +
                u" started with letter E");
}

TEST_F(SetLetter, TheRunningSystemGetsTheSetAndASystemThatCannotRecordFails) {
  const WiseObject<Fakes::RecordingActiveOs> running(new Fakes::RecordingActiveOs(computer.get()));
  computer->GetOSManagerImpl().AddOperatingSystem(running);
  Bag bag = BagFor(*running);
  (void)bag.Set(Keys::SetLetter, 'F');
  Ops::SetVolumeLetterImpl letter(*stage, bag, nullptr, Ops::kRealStageKind);
  ASSERT_EQ(letter.Execute().Code(), 0u);
  ASSERT_EQ(running->mountPointsSet.size(), 1u);
  // This system records sets by the portion's id, whereas the offline one uses the handle.
  EXPECT_EQ(running->mountPointsSet[0].first, first->GetId());
  EXPECT_EQ(running->mountPointsSet[0].second, Points({u"F:\\"}));

  // A system without a mount-point writer keeps its refusal.
  const WiseObject<Fdisk::OperatingSystemImpl> bare(new Fdisk::OperatingSystemImpl(computer.get()));
  computer->GetOSManagerImpl().AddOperatingSystem(bare);
  Bag refused = BagFor(*bare);
  (void)refused.Set(Keys::SetLetter, 'F');
  Ops::SetVolumeLetterImpl cannot(*stage, refused, nullptr, Ops::kRealStageKind);
  const Common::Error failed = cannot.Execute();
  // The outer code belongs to the operation, and the system's own refusal is kept as its reason.
  EXPECT_EQ(failed.Code(), 0x10301Bu);
  EXPECT_EQ(failed.Reason().Code(), 0x100401u);
  // An id the manager does not know stops the check.
  Bag unknown = BagFor(*system);
  (void)unknown.Set(Fdisk::OperationVars::OperatingSystemID, Fdisk::InternalID(987654));
  (void)unknown.Set(Keys::SetLetter, 'F');
  Ops::SetVolumeLetterImpl lost(*stage, unknown, nullptr, Ops::kRealStageKind);
  // The unknown id comes back with its own code on the outside, not wrapped like the failed run
  // above.
  EXPECT_EQ(lost.Execute().Code(), 0x101C0Fu);
}

// A running Windows system whose version record names the schemes it
// supports, or none.
class RunningWindows : public Fakes::RecordingActiveOs {
 public:
  RunningWindows(Fdisk::ComputerImpl* computer, bool knowsMbr) : RecordingActiveOs(computer), knowsMbr_(knowsMbr) {}
  uint32_t GetKind() const override { return 20; }
  Fdisk::WinRegistry::VersionInformation GetWindowsVersion() const override {
    Fdisk::WinRegistry::VersionInformation version;
    version.OSVersion = Fdisk::WinRegistry::VersionNumber{6, 1, 7601};
    // What counts is whether the field is set at all: even with the value 0 the volume is
    // accepted, and without it the volume is refused.
    if (knowsMbr_) version.Capabilities = 0u;
    return version;
  }

 private:
  bool knowsMbr_;
};

TEST_F(SetLetter, OnlyTheRunningSystemIsAskedWhetherItCanUseTheVolume) {
  for (const bool knowsMbr : {false, true}) {
    SCOPED_TRACE(knowsMbr);
    const WiseObject<RunningWindows> running(new RunningWindows(computer.get(), knowsMbr));
    computer->GetOSManagerImpl().AddOperatingSystem(running);
    // Adding the system to the manager only makes it known; this call marks it as the one in
    // charge. The bag below names the same system.
    computer->GetOSManagerImpl().SetDesignatedOperatingSystem(running);
    Bag bag = BagFor(*running);
    (void)bag.Set(Keys::SetLetter, 'F');
    Ops::SetVolumeLetterImpl letter(*stage, bag, nullptr, Ops::kRealStageKind);
    const Common::Error done = letter.Execute();
    if (knowsMbr) {
      EXPECT_EQ(done.Code(), 0u) << Fdisk::Log::ErrorToString(done);
      EXPECT_EQ(running->mountPointsSet.size(), 1u);
    } else {
      EXPECT_EQ(done.Code(), 0x10301Bu);
      EXPECT_EQ(done.Reason().Code(), 0x10303Bu);
      // The refusal comes before anything is recorded, so a refused run leaves no half-made change
      // behind.
      EXPECT_TRUE(running->mountPointsSet.empty());
    }
  }
  // An installation that does not run takes the letter whatever the
  // running system could use.
  Bag offline = BagFor(*system);
  (void)offline.Set(Keys::SetLetter, 'G');
  Ops::SetVolumeLetterImpl letter(*stage, offline, nullptr, Ops::kRealStageKind);
  ASSERT_EQ(letter.Execute().Code(), 0u);
  EXPECT_EQ(system->points[first->GetHandle()], Points({u"G:\\", u"D:\\Data"}));
}

TEST_F(SetLetter, AProbeHandsTheChosenLetterBackAndAVirtualRunLeavesTheImage) {
  Bag probed = BagFor(*system);
  // The constructor takes its own copy of the bag. What Probe writes into the caller's bag
  // afterwards does not reach the operation.
  Ops::SetVolumeLetterImpl letter(*stage, probed, nullptr, Ops::kRealStageKind);
  ASSERT_EQ(letter.Probe(probed).Code(), 0u);
  EXPECT_EQ(probed.GetOr(Keys::SetLetter, char(0)), 'E');
  // The operation's own copy was taken before: its run picks no letter.
  EXPECT_FALSE(letter.GetParameters().Has(Keys::SetLetter));

  // The hash is taken before the virtual run so that a single changed byte in the image would
  // show.
  const std::string before = Hash(*image);
  // A probed bag comes back without the engine's ids: the caller copies the
  // letter into a new operation.
  Bag chosen = BagFor(*system);
  (void)chosen.Set(Keys::SetLetter, probed.Get(Keys::SetLetter));
  Ops::SetVolumeLetterImpl planned(*stage, chosen, nullptr, Ops::kVirtualStageKind);
  ASSERT_EQ(planned.Execute().Code(), 0u);
  EXPECT_EQ(system->points[first->GetHandle()], Points({u"E:\\", u"D:\\Data"}));
  EXPECT_EQ(Hash(*image), before);
}

TEST_F(SetLetter, APathIsCheckedAgainstOtherVolumesAndMustReadAsItLands) {
  struct Case {
    const char16_t* add;
    uint32_t code;
    uint32_t inner;
  };
  const std::vector<Case> cases{
      {u"E:\\Media", 0, 0},
      {u"D:\\Data", 0, 0},  // the volume's own: not new
      {u"C:\\", 0x103025, 0},
      {u"E:\\", 0, 0},
      {u"Media", 0x103025, 0x100404},
      {u"E:\\Media\\..\\Other", 0x103025, 0x100404},
      {u"E:\\.\\Media", 0x103025, 0x100404},
      {u"/mnt/media", 0, 0},
      {u"/mnt/../etc", 0x103025, 0x100404},
  };
  Bag base = BagFor(*system);
  // This operation has no path of its own. It serves all the cases because the check judges the
  // bag it is handed.
  Ops::SetVolumePathImpl path(*stage, base, nullptr, Ops::kRealStageKind);
  for (const Case& c : cases) {
    // Copying the characters one by one into a narrow string loses nothing here, as the paths are
    // plain ASCII.
    SCOPED_TRACE(std::string(c.add, c.add + std::char_traits<char16_t>::length(c.add)));
    Bag bag = BagFor(*system);
    (void)bag.Set(Keys::AddMountPoint, Fdisk::MountPoint(std::u16string(c.add)));
    const Common::Error checked = path.CheckParameters(bag);
    EXPECT_EQ(checked.Code(), c.code);
    // An error without a reason answers with code 0, so the cases that pass can be compared in the
    // same way.
    EXPECT_EQ(checked.Reason().Code(), c.inner);
  }
  // Removing never fails the check; the run hands the new set on.
  Bag bag = BagFor(*system);
  (void)bag.Set(Keys::AddMountPoint, Fdisk::MountPoint(std::u16string(u"E:\\Media")));
  (void)bag.Set(Keys::RemoveMountPoint, Fdisk::MountPoint(std::u16string(u"D:\\")));
  OperationsTesting::RecordingObserver observer;
  Ops::SetVolumePathImpl run(*stage, bag, &observer, Ops::kRealStageKind);
  const Common::Error done = run.Execute();
  ASSERT_EQ(done.Code(), 0u) << Fdisk::Log::ErrorToString(done);
  EXPECT_EQ(system->points[first->GetHandle()], Points({u"D:\\Data", u"E:\\Media"}));
  EXPECT_EQ(observer.events.at(0).first, 23u);
  // The same course as for a letter, but without the step at 75.
  const std::vector<std::pair<uint64_t, uint64_t>> steps{{0, 100}, {10, 100}, {50, 100}, {100, 100}};
  EXPECT_EQ(observer.progress, steps);
  // A virtual run changes nothing.
  const std::string hash = Hash(*image);
  Bag again = BagFor(*system);
  (void)again.Set(Keys::SetMountPoints, Fakes::MountPoints());
  Ops::SetVolumePathImpl cleared(*stage, again, nullptr, Ops::kVirtualStageKind);
  EXPECT_EQ(cleared.Execute().Code(), 0u);
  // The request was for an empty set, yet both mount points are still there. Unlike the virtual
  // letter run, a virtual path run leaves the system's record alone too.
  EXPECT_EQ(system->points[first->GetHandle()], Points({u"D:\\Data", u"E:\\Media"}));
  EXPECT_EQ(Hash(*image), hash);
}

}  // namespace
