// The primitives every algorithm object shares, over an MBR image read by
// the real director, each portion's holder over a recording policy and a
// scripted volume: the label through the volume or the file system, the
// format, the boot flags of mirror changes, the parameter builders and the
// operating-system volume with its mount points.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/trace.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_base.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/operations/algorithm_testing.h"
#include "tests/fakes/fake_mount_points.h"
#include "tests/fakes/fake_online_os.h"
#include "tests/fakes/fake_volume.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::WeakObject;
using Fdisk::WiseObject;
namespace NamedVars = Fdisk::NamedVars;
namespace Ops = Fdisk::Operations;
using Bag = NamedVars::VarContainer;
using TestSupport::CodeOf;

// The debug lines the trace threshold drops, for the test to read.
std::vector<std::u16string>& DroppedLines() {
  // Tap is installed as a plain function pointer and can carry no state of its own, so the lines
  // live in one static list shared by the tests; SetUp empties it.
  static std::vector<std::u16string> lines;
  return lines;
}
// Lines of other levels and null texts are ignored. The text is copied into a string, so the
// caller's buffer need not outlive the call.
void Tap(int32_t level, uint32_t, uint32_t, const char16_t* text) {
  if (level == 1 && text != nullptr) DroppedLines().push_back(text);
}
// Compares the beginning alone, because the error text that follows the prefix varies. A line
// shorter than the prefix simply does not match.
size_t CountStartingWith(const std::u16string& start) {
  size_t count = 0;
  for (const std::u16string& line : DroppedLines())
    if (line.compare(0, start.size(), start) == 0) ++count;
  return count;
}

// A volume that relabels as scripted and takes any file system.
class LabelledVolume : public Fakes::ScriptedVolume {
 public:
  using ScriptedVolume::ScriptedVolume;
  bool SupportsFileSystem(uint32_t) const override { return true; }
  // Accept calls the Visit overload for the request's real type. The visitor lives for this call
  // alone; what it records goes into the volume, where the test can read it.
  Common::Error IOCTL(Fdisk::VolumeIoctl& request) override {
    Labeller labeller(*this);
    return request.Accept(labeller);
  }
  // A default error has code 0, so the volume relabels successfully until a test scripts another
  // answer.
  Common::Error labelAnswer;
  std::vector<std::u16string> labels;

 private:
  // Handles the two requests these tests need; the rest fall to VisitorStub.
  class Labeller : public Fdisk::VolumeIoctl::VisitorStub {
   public:
    explicit Labeller(LabelledVolume& owner) : owner_(owner) {}
    // The label is noted before the answer is given, so a scripted failure still counts as an
    // attempt.
    Common::Error Visit(Fdisk::SetVolLabel& request) override {
      owner_.labels.push_back(request.GetLabel());
      return owner_.labelAnswer;
    }
    // The file system's write hold dismounts the volume first.
    Common::Error Visit(Fdisk::DismountVolume&) override { return Common::Error(); }

   private:
    LabelledVolume& owner_;
  };
};

// The layout computer whose platform answers volume requests as scripted.
class VolumeMakingComputer : public ComputerTests::DirectedComputer {
 public:
  using DirectedComputer::DirectedComputer;
  // Makes no volume: it notes the portion's ID, refused or not, and returns the scripted answer,
  // so `made` counts requests and not successes.
  Common::Error CreatePortionVolume(Fdisk::PortionImpl& portion, const Bag&) override {
    made.push_back(portion.GetId());
    return makeAnswer;
  }
  Common::Error makeAnswer;
  std::vector<Fdisk::InternalID> made;
};

class AlgorithmPrimitives : public OperationsTesting::AlgorithmFixture {
 protected:
  // Replaces the fixture's computer before SetUp reads the layout into it. The three members name
  // the same object: `computer` holds it, and `making` gives the tests its scripted fields.
  AlgorithmPrimitives() {
    making = new VolumeMakingComputer(stage.get());
    directed = making;
    computer = WiseObject<Fakes::LayoutComputer>(making);
  }
  void SetUp() override {
    // One partition of 4096 sectors at 2048, so the free space looked up below begins at 2048 +
    // 4096 = 6144.
    image = &AddMbrImage("disk.img", "label: dos\nstart=2048, size=4096, type=83\n");
    ReadLayout();
    stage->local = computer;
    partition = PortionAt(*image, 2048);
    free = PortionAt(*image, 6144, true);
    ASSERT_TRUE(partition);
    ASSERT_TRUE(free);
    // Emptied before the tap goes in, because the list is static and still holds what earlier
    // tests left there.
    DroppedLines().clear();
    Common::SetBelowThresholdTap(&Tap);
  }
  // The tap is global to the process; without this, later tests would go on adding to the list.
  void TearDown() override { Common::SetBelowThresholdTap(nullptr); }

  // The portion gets just a weak reference, so the volume is also put into `kept`; otherwise it
  // would vanish as soon as the test dropped the returned pointer. A second call for the same
  // portion replaces the volume bound before.
  WiseObject<LabelledVolume> BindVolume(Fdisk::PortionImpl& portion) {
    WiseObject<LabelledVolume> volume(new LabelledVolume(WeakObject<Fdisk::SimpleDisk>(images.front().sectors)));
    portion.SetVolume(WeakObject<Fdisk::Volume>(volume));
    kept.push_back(volume);
    return volume;
  }

  VolumeMakingComputer* making;
  ComputerTests::ImageDisk* image = nullptr;
  WiseObject<Fdisk::PortionImpl> partition;
  WiseObject<Fdisk::PortionImpl> free;
  std::vector<WiseObject<LabelledVolume>> kept;
};

// Two ways out of SetLabel: with no label in the bag it returns before touching the volume or the
// holder, and with a label for free space it throws 0x100C07.
TEST_F(AlgorithmPrimitives, SetLabelWithoutALabelDoesNothingAndFreeSpaceIsRefused) {
  for (bool virtualStage : {false, true}) {
    SCOPED_TRACE(virtualStage);
    const WiseObject<LabelledVolume> volume = BindVolume(*partition);
    // The partition and its policy live through both passes, so the count is compared with its
    // value before the call.
    const size_t labels = PolicyOf(*partition).labels.size();
    Make(virtualStage, Naming(*partition))->SetLabel();
    EXPECT_TRUE(volume->labels.empty());
    EXPECT_TRUE(volume->calls.empty()) << "no lock taken";
    EXPECT_EQ(PolicyOf(*partition).labels.size(), labels);

    // The label must be there, or the call would return early and never reach the refusal.
    Bag labelled = Naming(*free);
    (void)labelled.Set(Fdisk::FsKeys::VolumeLabel, std::u16string(u"DATA"));
    EXPECT_EQ(CodeOf([&] { Make(virtualStage, labelled)->SetLabel(); }), 0x100C07u);
  }
}

// The volume is asked first in all five cases. The holder writes the label if that fails, and on
// the virtual stage even if it succeeds.
TEST_F(AlgorithmPrimitives, SetLabelGoesThroughTheVolumeAndFallsBackToTheFileSystem) {
  struct Case {
    const char* what;
    bool virtualStage;
    // 0 stands for success. The code 0x100C07 leads to the file system silently, while 0x10C009
    // does so too but leaves one debug line.
    uint32_t answer;
    size_t fileSystemLabels;  // labels written through the holder
    size_t traceLines;
  };
  const std::vector<Case> cases{
      {"a real volume that relabels", false, 0, 0, 0},
      {"a virtual volume that relabels", true, 0, 1, 0},
      {"a volume that cannot", false, 0x100C07, 1, 0},
      {"a volume that fails", false, 0x10C009, 1, 1},
      {"a virtual volume that fails", true, 0x10C009, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DroppedLines().clear();
    // A fresh volume for each case, so its label list starts empty and must hold exactly one entry
    // after the call.
    const WiseObject<LabelledVolume> volume = BindVolume(*partition);
    if (c.answer != 0) volume->labelAnswer = Common::Error(COMMON_LINE_TAG, c.answer, u"scripted");
    Fakes::FakeFsPolicy& policy = PolicyOf(*partition);
    // The holder's policy is not renewed between cases, so what counts is the difference from
    // these two values.
    const size_t labels = policy.labels.size();
    const int invalidates = policy.invalidates;
    Bag bag = Naming(*partition);
    (void)bag.Set(Fdisk::FsKeys::VolumeLabel, std::u16string(u"DATA"));

    Make(c.virtualStage, bag)->SetLabel();

    ASSERT_EQ(volume->labels.size(), 1u);
    EXPECT_EQ(volume->labels[0], u"DATA");
    EXPECT_EQ(policy.labels.size() - labels, c.fileSystemLabels);
    if (c.fileSystemLabels != 0) {
      const Fdisk::FS::FormatRequest& request = policy.labels.back();
      // The request carries the label as a raw buffer. Read as char16_t it ends at the first zero,
      // and the first four characters are compared with the label given.
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(request.parameters.VolumeLabel)).substr(0, 4), u"DATA");
    }
    // The real stage's relabelled volume leaves the holder to read again.
    if (!c.virtualStage && c.answer == 0) {
      // Asks for at least one more invalidation than before and leaves the exact number open.
      EXPECT_GT(policy.invalidates, invalidates);
    }
    EXPECT_EQ(CountStartingWith(u"can not set label using IOCTL, warning = "), c.traceLines);
  }
  // Without a volume the file system takes the label at once.
  partition->SetVolume(WeakObject<Fdisk::Volume>());
  // Counted again here, since the cases above have already written labels through the same holder.
  const size_t labels = PolicyOf(*partition).labels.size();
  Bag bag = Naming(*partition);
  (void)bag.Set(Fdisk::FsKeys::VolumeLabel, std::u16string(u"NONE"));
  Make(false, bag)->SetLabel();
  EXPECT_EQ(PolicyOf(*partition).labels.size(), labels + 1);
}

TEST_F(AlgorithmPrimitives, FormatRunsTheComputersFormatAndAnswersThePortion) {
  for (bool virtualStage : {false, true}) {
    SCOPED_TRACE(virtualStage);
    Fakes::FakeFsPolicy& policy = PolicyOf(*partition);
    const size_t formats = policy.formats.size();
    Bag bag = Naming(*partition);
    (void)bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(6));
    // Format works on the existing portion, so the answer repeats its handle, and the result's
    // object stays empty.
    const Ops::AlgorithmResult result = Make(virtualStage, bag)->Format();
    EXPECT_EQ(result.first, partition->GetHandle());
    EXPECT_FALSE(result.object);
    EXPECT_EQ(PolicyOf(*partition).formats.size(), formats + 1);
  }
  // A portion the computer no longer has is refused.
  Bag gone = Naming(*partition);
  (void)gone.Set(Fdisk::ObjectKeys::kPortionHandle, stage->GetHandle());
  // The handle in the bag is a real one, but it belongs to the stage and not to a portion, so the
  // lookup fails with 0x101C09.
  EXPECT_EQ(CodeOf([&] { Make(false, gone)->Format(); }), 0x101C09u);
}

// Checks first whether a flag is present and then its value. Presence depends on the kind of
// mirror change, the value on whether the designated system uses the portion.
TEST_F(AlgorithmPrimitives, BootFlagsAreWrittenOnlyForMirrorChanges) {
  // The designated system boots from the partition.
  const WiseObject<Fdisk::OperatingSystemImpl> system(new Fdisk::OperatingSystemImpl(computer.get()));
  // Sets the boot partition alone; that is why BootVolume comes out true and SystemVolume false
  // for the same portion.
  system->GetDescription().SetBootPartition(partition->GetId());
  computer->GetOSManagerImpl().AddOperatingSystem(system);
  computer->GetOSManagerImpl().SetDesignatedOperatingSystem(system);

  struct Case {
    const char* what;
    // A null pointer means that the key is not set. The two bags are kept apart because an added
    // mirror is recognised from the given parameters, a broken or removed one from the algorithm's
    // own.
    const NamedVars::VarKey<bool>* own;    // set true in the algorithm's parameters
    const NamedVars::VarKey<bool>* given;  // set true in the given parameters
    bool bootSet;
    bool systemSet;
  };
  const std::vector<Case> cases{
      {"nothing asked", nullptr, nullptr, false, false},
      {"a mirror added", nullptr, &Fdisk::LdmKeys::AddMirror, true, false},
      {"a mirror broken", &Fdisk::LdmKeys::BreakMirror, nullptr, true, true},
      {"a mirror removed", &Fdisk::LdmKeys::RemoveMirror, nullptr, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bag own = Naming(*partition);
    if (c.own != nullptr) (void)own.Set(*c.own, true);
    Bag given;
    if (c.given != nullptr) (void)given.Set(*c.given, true);
    // The flags are written into `given`, the bag the caller passes in, and that is where the
    // checks look for them.
    Make(false, own)->AddBootFlags(partition, given);
    EXPECT_EQ(given.Has(Fdisk::LdmKeys::BootVolume), c.bootSet);
    EXPECT_EQ(given.Has(Fdisk::LdmKeys::SystemVolume), c.systemSet);
    if (c.bootSet) {
      EXPECT_TRUE(given.Get(Fdisk::LdmKeys::BootVolume));
    }
    if (c.systemSet) {
      EXPECT_FALSE(given.Get(Fdisk::LdmKeys::SystemVolume)) << "it is not the system's partition";
    }
  }
  // An added mirror of a portion nothing boots from.
  Bag given;
  (void)given.Set(Fdisk::LdmKeys::AddMirror, true);
  Make(false, Naming(*free))->AddBootFlags(free, given);
  // The flag is present because a mirror is added, yet false because the portion is not the boot
  // partition. Get needs the key to be there.
  EXPECT_FALSE(given.Get(Fdisk::LdmKeys::BootVolume));
}

// Both builders return a completed copy, while the base keeps the bag it was given.
TEST_F(AlgorithmPrimitives, TheParameterBuildersCompleteACopyOnly) {
  const Bag own = Naming(*partition);
  std::unique_ptr<Ops::Base> base = Make(false, own);
  const Bag change = base->GetChangeParameters();
  EXPECT_TRUE(change.Has(Fdisk::FsKeys::FSOptions));
  // FSSize depends on who supplied the options: absent when the builder had to add FSOptions
  // itself, present below once the algorithm's own bag holds them.
  EXPECT_FALSE(change.Has(Fdisk::FsKeys::FSSize)) << "options added here mean no size";
  Bag withOptions = own;
  (void)withOptions.Set(Fdisk::FsKeys::FSOptions, Fdisk::ULong32(3));
  // Replaces the bag of the existing base, so the next builder call starts from parameters that
  // include the options.
  base->AssignParameters(withOptions);
  EXPECT_TRUE(base->GetChangeParameters().Has(Fdisk::FsKeys::FSSize));
  const Bag volume = base->GetVolumeParameters();
  EXPECT_TRUE(volume.Has(Fdisk::FsKeys::FSType));
  EXPECT_FALSE(base->GetParameters().Has(Fdisk::FsKeys::FSType)) << "the algorithm's own stay as they were";
}

TEST_F(AlgorithmPrimitives, TheOperatingSystemIsTheNamedOneOrTheCurrentOne) {
  const WiseObject<Fdisk::OperatingSystemImpl> current(new Fdisk::OperatingSystemImpl(computer.get()));
  const WiseObject<Fdisk::OperatingSystemImpl> other(new Fdisk::OperatingSystemImpl(computer.get()));
  computer->GetOSManagerImpl().AddOperatingSystem(current);
  computer->GetOSManagerImpl().AddOperatingSystem(other);
  computer->GetOSManagerImpl().SetDesignatedOperatingSystem(current);
  Bag bag = Naming(*partition);
  // A new base is made for each question, since the bag is handed over at that moment. The three
  // states tried are no key, an empty handle and a handle that names a system.
  EXPECT_EQ(Make(false, bag)->GetOperatingSystem(), current);
  (void)bag.Set(Fdisk::ObjectKeys::kOperatingSystemHandle, Fdisk::ObjectHandle());
  EXPECT_EQ(Make(false, bag)->GetOperatingSystem(), current) << "an empty handle names none";
  (void)bag.Set(Fdisk::ObjectKeys::kOperatingSystemHandle, other->GetHandle());
  EXPECT_EQ(Make(false, bag)->GetOperatingSystem(), other);
}

// Follows three answers of the platform: success passes the volume on to the running system, an
// I/O error is swallowed after a debug line, and a refusal as not supported is thrown.
TEST_F(AlgorithmPrimitives, TheVolumeOfARunningSystemTakesItsMountPointsAndAFailureIsOnlyNoted) {
  const WiseObject<Fakes::RecordingActiveOs> online(new Fakes::RecordingActiveOs(computer.get()));
  computer->GetOSManagerImpl().AddOperatingSystem(online);
  computer->GetOSManagerImpl().SetDesignatedOperatingSystem(online);
  Bag bag = Naming(*partition);
  (void)bag.Set(Fdisk::OperationKeys::SetMountPoints, Fakes::Points({u"E:\\"}));

  Make(false, bag)->CreateOSVolume();
  ASSERT_EQ(making->made.size(), 1u);
  ASSERT_EQ(online->adopted.size(), 1u);
  EXPECT_EQ(online->adopted[0], partition->GetId());

  // A volume the platform cannot make leaves a debug entry only.
  making->makeAnswer = Common::Error(COMMON_LINE_TAG, 0x10C009, u"scripted I/O error");
  // CodeOf gives 0 when nothing is thrown, so the caller cannot tell from the call alone that the
  // volume is missing.
  EXPECT_EQ(CodeOf([&] { Make(false, bag)->CreateOSVolume(); }), 0u);
  EXPECT_EQ(CountStartingWith(u"can't create volume: "), 1u);
  // Still the one from the successful call: after a failure the system is not asked to adopt
  // anything.
  EXPECT_EQ(online->adopted.size(), 1u);
  // One it refuses as not supported is thrown, without the entry.
  making->makeAnswer = Common::Error(COMMON_LINE_TAG, 0x100C07, u"scripted refusal");
  EXPECT_EQ(CodeOf([&] { Make(false, bag)->CreateOSVolume(); }), 0x100C07u);
  // The count stays at the one line from the I/O error, which shows that the refusal was not
  // logged on its way out.
  EXPECT_EQ(CountStartingWith(u"can't create volume: "), 1u);
}

// Unlike a failed volume request, a failure to set the mount points is thrown, with code 0x100401.
// By then the request for the volume has already been made and is not taken back.
TEST_F(AlgorithmPrimitives, ARunningSystemWithoutTheRegistryLayerRefusesTheMountPointsLoudly) {
  const WiseObject<Fdisk::OperatingSystemActiveOs> online(new Fdisk::OperatingSystemActiveOs(computer.get()));
  computer->GetOSManagerImpl().AddOperatingSystem(online);
  computer->GetOSManagerImpl().SetDesignatedOperatingSystem(online);
  Bag bag = Naming(*partition);
  (void)bag.Set(Fdisk::OperationKeys::SetMountPoints, Fakes::Points({u"E:\\"}));
  EXPECT_EQ(CodeOf([&] { Make(false, bag)->CreateOSVolume(); }), 0x100401u);
  EXPECT_EQ(making->made.size(), 1u) << "the volume itself was made first";
}

// The volume is still requested from the platform; just the step that hands over mount points is
// left out for a system that is not running.
TEST_F(AlgorithmPrimitives, AnOfflineSystemIsNotGivenTheMountPointsOfANewVolume) {
  std::vector<std::string> log;
  const WiseObject<Fakes::FakeMountingSystem> offline(new Fakes::FakeMountingSystem(computer.get(), "offline", &log));
  computer->GetOSManagerImpl().AddOperatingSystem(offline);
  computer->GetOSManagerImpl().SetDesignatedOperatingSystem(offline);
  Bag bag = Naming(*partition);
  (void)bag.Set(Fdisk::OperationKeys::SetMountPoints, Fakes::Points({u"E:\\"}));
  Make(false, bag)->CreateOSVolume();
  EXPECT_EQ(making->made.size(), 1u);
  // Both checks are needed: the log shows that nothing was called on the system in a recorded way,
  // and the lookup shows that it holds no points for the partition.
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(offline->GetMountPoints(*partition).empty());
}

TEST_F(AlgorithmPrimitives, OnlyTheRealStageDismountsAndHandsChangesToTheDevices) {
  const WiseObject<Fakes::ScriptedVolume> volume(
      new Fakes::ScriptedVolume(WeakObject<Fdisk::SimpleDisk>(images.front().sectors)));
  partition->SetVolume(WeakObject<Fdisk::Volume>(volume));
  Make(true, Naming(*partition))->Dismount(partition);
  // The virtual call comes first, so the count must still be 0 here and reach 1 after the real
  // one.
  EXPECT_EQ(volume->dismounts, 0);
  Make(false, Naming(*partition))->Dismount(partition);
  EXPECT_EQ(volume->dismounts, 1);
  // A failed dismount is dropped.
  volume->dismountError = Common::Error(COMMON_LINE_TAG, 0x100C07, u"scripted");
  EXPECT_EQ(CodeOf([&] { Make(false, Naming(*partition))->Dismount(partition); }), 0u);

  // The devices under the partition: the image's; one the computer does not
  // hold any more stops the apply step.
  std::unique_ptr<Ops::Base> base = Make(false, Naming(*partition));
  // The devices are named by handle, and the apply step resolves each through the computer. One
  // partition on one image gives a list of one.
  const std::list<Fdisk::ObjectHandle> devices = base->GetPortionDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(computer->FindDevice(devices.front()).Lock()->GetId(), image->disk->GetId());
  EXPECT_EQ(CodeOf([&] { base->ApplyChangesToDevices(devices); }), 0u);
  // The stage's handle stands for a device that is not there; the lookup fails and 0x100C0B is
  // thrown, whereas the list taken from the partition goes through.
  EXPECT_EQ(CodeOf([&] { base->ApplyChangesToDevices({stage->GetHandle()}); }), 0x100C0Bu);
}

}  // namespace
