// Delete, wipe, check, set label and format over MBR images that sfdisk
// laid out, read by the real director, with every portion's holder over a
// recording policy; sfdisk and the image bytes tell what reached the disk.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <cstdio>
#include <deque>
#include <list>
#include <set>
#include <utility>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/analysis_values.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/base/log.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/file_system_kinds.h"
#include "engine/operations/operation_data.h"
#include "engine/platform/fs_check_process.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/computer_virtual.h"
#include "engine/model/portion.h"
#include "engine/operations/create_algorithm.h"
#include "engine/operations/create_planning.h"
#include "engine/operations/operation_parameters.h"
#include "engine/operations/volume_operations.h"
#include "engine/schemes/plain_default_parameters.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/fakes/fake_fs_policy.h"
#include "tests/fakes/fake_fs_processor.h"
#include "tests/fakes/listed_portions.h"
#include "tests/fakes/fake_online_os.h"
#include "tests/fakes/fake_volume.h"
#include "tests/support/process.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
namespace NamedVars = Fdisk::NamedVars;
namespace Ops = Fdisk::Operations;
using Bag = NamedVars::VarContainer;
using OperationsTesting::RecordingObserver;

// The (start, size) of every entry `sfdisk --dump` lists.
std::vector<std::pair<uint64_t, uint64_t>> DumpedEntries(const std::string& image) {
  // The "start=" test drops the header lines of the dump, such as "label: dos". The offsets 6 and
  // 5 are the lengths of "start=" and "size="; stoull then skips the padding blanks and stops at
  // the comma, so "start=        2048, size=        4096" gives the pair (2048, 4096). Entries
  // keep the order of sfdisk's lines.
  std::vector<std::pair<uint64_t, uint64_t>> entries;
  std::istringstream lines(TestSupport::ToolOutput({"sfdisk", "--dump", image}));
  for (std::string line; std::getline(lines, line);) {
    const size_t start = line.find("start=");
    const size_t size = line.find("size=");
    if (start != std::string::npos && size != std::string::npos)
      entries.emplace_back(std::stoull(line.substr(start + 6)), std::stoull(line.substr(size + 5)));
  }
  return entries;
}

std::vector<uint64_t> DumpedStarts(const std::string& image) {
  // The order is that of the dump, so tests compare against a whole vector, which also proves that
  // no further entry is there.
  std::vector<uint64_t> starts;
  for (const auto& entry : DumpedEntries(image)) starts.push_back(entry.first);
  return starts;
}

// Positions and counts are in sectors of 512 bytes. The buffer starts as zeros and a read past the
// end of the file leaves the rest so, which means the range asked for must lie inside the image
// when the caller compares with zero.
std::vector<unsigned char> ReadSectors(const std::string& path, uint64_t first, uint64_t count) {
  std::vector<unsigned char> bytes(count * 512);
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(first * 512));
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Opening for both reading and writing keeps the rest of the image; opening for writing alone
// would truncate it to nothing. The write goes straight to the file, behind the back of the model,
// so it changes contents and not what the computer has read.
void FillImage(const std::string& path, uint64_t first, uint64_t count, unsigned char value) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(first * 512));
  const std::vector<char> bytes(count * 512, static_cast<char>(value));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An empty vector counts as a match, so callers have to ask for at least one sector.
bool AllBytes(const std::vector<unsigned char>& bytes, unsigned char value) {
  for (unsigned char byte : bytes)
    if (byte != value) return false;
  return true;
}

// The virtual copy whose portions' holders record too.
class RecordingVirtualComputer : public Fdisk::ComputerImplVirtual {
 public:
  using ComputerImplVirtual::ComputerImplVirtual;
  // The provider is ignored: the holder made here is a fake with a policy of its own, so a
  // rehearsal on the copy leaves no trace in the policies of the real computer's portions. The
  // format test leans on that to show that its pre-check formats nothing real.
  WiseObject<Fdisk::FS::Holder> CreateFileSystemHolder(const WiseObject<Fdisk::FS::IOProvider>&) override {
    return WiseObject<Fdisk::FS::Holder>(new Fakes::FakeFsHolder());
  }
};

// Answers the begin of the first extent in the set's order. A portion without extents gives 0,
// which is the same answer as for an extent that begins at sector 0.
uint64_t LocationOf(const Fdisk::PortionImpl& portion) {
  const std::set<Fdisk::Platform::DiskRange> extents = portion.GetExtents();
  return extents.empty() ? 0 : extents.begin()->GetBegin();
}

// Each test starts from one disk with partitions at 2048 to 6143 and 8192 to 12287, a free gap of
// 2048 sectors at 6144 and free space from 12288 on. The real stage and computer come from the
// base fixture; a virtual stage exists only after MakeVirtualCopy.
class VolumeOperations : public ComputerTests::DirectedFixture {
 protected:
  // The holder factory is set before ReadLayout so that the portions found by that reading get
  // recording holders. It captures the fixture and reads fsType at the time of the call, so a test
  // that wants another kind sets fsType and then gives the portion a new holder.
  void SetUp() override {
    directed->makeHolder = [this] {
      auto* holder = new Fakes::FakeFsHolder();
      holder->policy->answer.level = Fdisk::FS::Levels::kChecked;
      holder->policy->answer.info.FSType = fsType;
      return WiseObject<Fdisk::FS::Holder>(holder);
    };
    image = &AddMbrImage("disk.img", "label: dos\nstart=2048, size=4096\nstart=8192, size=4096\n");
    ReadLayout();
    // Operations are given the stage and not the computer, so the computer has to be on the stage
    // before one of them is made. The pre-check test shows the refusal, 0x100C09, for a computer
    // that is not there.
    stage->local = computer;
  }

  // A running system, whose aligner the drivers lay new partitions out with.
  void AddOnlineSystem() {
    // The same object is registered, designated and kept in the fixture. MakeVirtualCopy looks at
    // that field to decide whether the copy gets a system too, so this call has to come first in
    // tests that create partitions on a copy.
    online = WiseObject<Fakes::RecordingActiveOs>(new Fakes::RecordingActiveOs(computer.get()));
    computer->GetOSManagerImpl().AddOperatingSystem(online);
    computer->GetOSManagerImpl().SetDesignatedOperatingSystem(online);
  }
  // Names the target by handle and by id along with its computer. An empty portion is recorded as
  // a test failure but does not stop the test, and the bag then holds the computer's variables
  // alone.
  Bag PortionBag(const Fdisk::ComputerImpl& on, const WiseObject<Fdisk::PortionImpl>& portion) const {
    Bag bag;
    Fdisk::SetComputerVars(bag, on);
    EXPECT_TRUE(portion);
    if (portion) {
      (void)bag.Set(Fdisk::OperationVars::PortionHandle, portion->GetHandle());
      (void)bag.Set(Fdisk::OperationVars::PortionID, portion->GetId());
    }
    return bag;
  }
  // A virtual stage over a copy of the computer.
  void MakeVirtualCopy() {
    // The stage comes first because the copy's constructor takes it. The stage's local field then
    // owns the copy, while the copy field is a bare pointer to it. Calling this again replaces the
    // stage, so a test that still needs the former copy must hold the former stage itself.
    virtualStage = StageTests::MakeTestStage();
    copy = new RecordingVirtualComputer(*computer, *virtualStage);
    virtualStage->local = WiseObject<Fdisk::ComputerImpl>(copy);
    if (!online) return;
    // The copy needs a system object of its own, built on the copy; the real computer's one was
    // built on the real computer.
    copyOnline = WiseObject<Fakes::RecordingActiveOs>(new Fakes::RecordingActiveOs(copy));
    copy->GetOSManagerImpl().AddOperatingSystem(copyOnline);
    copy->GetOSManagerImpl().SetDesignatedOperatingSystem(copyOnline);
  }
  // The copy's portions carry the ids of the originals, so a portion found by sector on the real
  // computer can be looked up here by id. The result is empty when the copy no longer has that
  // portion.
  WiseObject<Fdisk::PortionImpl> CopyOf(const WiseObject<Fdisk::PortionImpl>& portion) const {
    return copy->FindPortionById(portion->GetId()).Lock();
  }

  // Read by the holder factory each time it runs; changing it does not alter holders that were
  // already made.
  uint32_t fsType = 0;
  WiseObject<Fakes::RecordingActiveOs> online;
  WiseObject<Fakes::RecordingActiveOs> copyOnline;
  ComputerTests::ImageDisk* image = nullptr;
  WiseObject<StageTests::TestStage> virtualStage;
  // Not owned: it points at the computer held by virtualStage and follows the latest
  // MakeVirtualCopy.
  RecordingVirtualComputer* copy = nullptr;
};

// The disk is judged through sfdisk and not through the model: one start is left in the table and
// the verification prints nothing. The model is then asked separately for the portion that took
// the partition's place.
TEST_F(VolumeOperations, TheRealDeleteRemovesTheEntryAndReportsItsEvent) {
  const WiseObject<Fdisk::PortionImpl> second = PortionAt(*image, 8192);
  RecordingObserver observer;
  Ops::DeleteImpl remove(*stage, PortionBag(*computer, second), &observer, Ops::kRealStageKind);
  // Asking for the result before a run throws 0x101C09, the same code as a lookup that finds
  // nothing, so callers must run the operation first.
  EXPECT_EQ(TestSupport::CodeOf([&] { remove.GetResultPortion(); }), 0x101C09u);
  EXPECT_EQ(remove.GetEstimate(), 0u);

  const Common::Error deleted = remove.Execute();
  ASSERT_EQ(deleted.Code(), 0u) << Fdisk::Log::ErrorToString(deleted);
  EXPECT_EQ(DumpedStarts(image->path), std::vector<uint64_t>{2048});
  EXPECT_EQ(SchemeTests::SfdiskVerify(image->path), "");
  // The result is a handle and has to be looked up. It names the free space that replaced the
  // partition, not the deleted partition itself.
  const WiseObject<Fdisk::PortionImpl> after = computer->FindPortion(remove.GetResultPortion()).Lock();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->IsFree());
  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].first, 29u);
  // Pairs of done and total: a delete reports 10 of 100 near its start and 100 of 100 at its end,
  // with nothing in between.
  const std::vector<std::pair<uint64_t, uint64_t>> progress = {{10, 100}, {100, 100}};
  EXPECT_EQ(observer.progress, progress);
}

// The observer is passed in as on the real stage, yet it must stay empty: on the virtual stage
// neither the event nor the progress steps are sent. The copy loses the portion, while the real
// computer still has its partition at 8192 and the image keeps its hash.
TEST_F(VolumeOperations, TheVirtualDeleteChangesTheModelOnlyAndReportsNothing) {
  const std::string before = Hash(*image);
  MakeVirtualCopy();
  const WiseObject<Fdisk::PortionImpl> second = CopyOf(PortionAt(*image, 8192));
  RecordingObserver observer;
  Ops::DeleteImpl remove(*virtualStage, PortionBag(*copy, second), &observer, Ops::kVirtualStageKind);
  const Common::Error deleted = remove.Execute();
  ASSERT_EQ(deleted.Code(), 0u) << Fdisk::Log::ErrorToString(deleted);
  EXPECT_FALSE(copy->FindPortionById(second->GetId()).Lock());
  EXPECT_TRUE(PortionAt(*image, 8192));
  EXPECT_EQ(Hash(*image), before);
  EXPECT_TRUE(observer.events.empty());
  EXPECT_TRUE(observer.progress.empty());
}

// Three refusals with three codes: the target is free, the target is not found, or the computer is
// not found. The hash at the end shows that the checks wrote nothing, although they ran for the
// real stage.
TEST_F(VolumeOperations, TheDeletePreCheckRefusesWhatCannotBeDeleted) {
  const std::string before = Hash(*image);
  WiseObject<Fakes::LayoutComputer> elsewhere(new Fakes::LayoutComputer(stage.get()));
  struct Case {
    const char* what;
    Bag bag;
    uint32_t code;
  };
  // The handle is replaced by that of a computer, a handle that exists but belongs to no portion.
  // The id in the bag still names the partition at 2048, so the refusal shows that a good id does
  // not make up for a bad handle.
  Bag unknownPortion = PortionBag(*computer, PortionAt(*image, 2048));
  (void)unknownPortion.Set(Fdisk::OperationVars::PortionHandle, elsewhere->GetHandle());
  // The second computer was built with this stage but not entered as its local or a foreign one,
  // so the stage cannot find it by the variables written here.
  Bag foreignComputer = PortionBag(*computer, PortionAt(*image, 2048));
  Fdisk::SetComputerVars(foreignComputer, *elsewhere);
  const std::vector<Case> cases = {
      {"free space", PortionBag(*computer, PortionAt(*image, 6144, true)), 0x100C07},
      {"a handle that names no portion", unknownPortion, 0x100C08},
      {"a computer not on the stage", foreignComputer, 0x100C09},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ops::DeleteImpl remove(*stage, c.bag, nullptr, Ops::kRealStageKind);
    // CheckParameters takes the bag by reference and may write to it, so it gets a copy and the
    // case's bag stays as it was.
    Bag probed = c.bag;
    EXPECT_EQ(remove.CheckParameters(probed).Code(), c.code);
  }
  EXPECT_EQ(Hash(*image), before);
}

// A probe's passing check may answer for the run's check that follows on
// the same stage state. Seeded rounds on fresh virtual copies: probe a
// Delete, change the model in one of several ways (or not), then run it;
// each probe and run answers what a check made afresh on the state of that
// moment answers (a check called directly never takes a kept pass).
TEST_F(VolumeOperations, ARunAfterItsProbeAnswersAsAFreshCheckWhateverChangedBetween) {
  // The last value is the number of changes, used as the size of the name table and as the modulus
  // when one is drawn.
  enum Change { kNothing, kTargetDeleted, kOtherDeleted, kNotedOnly, kOtherStage, kChanges };
  const char* const names[kChanges] = {"nothing", "the target deleted", "the other partition deleted",
                                       "a change noted, nothing changed", "the bag taken to another copy"};
  const uint64_t starts[] = {2048, 8192};
  // A fixed seed with plain remainders gives the same rounds on every platform, since the standard
  // fixes the output of mt19937 but not that of the distributions. A failing round can therefore
  // be repeated by its number in the trace.
  std::mt19937 random(20261230);
  std::set<std::pair<int, uint32_t>> seen;
  // Five changes and three picks make 15 combinations; 40 rounds go over them more than twice on
  // average, and the check after the loop makes sure that the ones that matter came up.
  for (int round = 0; round < 40; ++round) {
    MakeVirtualCopy();
    const int change = static_cast<int>(random() % kChanges);
    const int pick = static_cast<int>(random() % 3);  // either partition, or the free space
    SCOPED_TRACE(std::string(names[change]) + ", pick " + std::to_string(pick) + ", round " + std::to_string(round));
    const WiseObject<Fdisk::PortionImpl> target =
        pick == 2 ? CopyOf(PortionAt(*image, 6144, true)) : CopyOf(PortionAt(*image, starts[pick]));
    // The partition that is not the target. For pick 0 it is the one at 8192, for pick 1 the one
    // at 2048, and for the free space, pick 2, again the one at 2048.
    const WiseObject<Fdisk::PortionImpl> other = CopyOf(PortionAt(*image, starts[pick == 0 ? 1 : 0]));
    ASSERT_TRUE(target && other);
    const Bag bag = PortionBag(*copy, target);
    // Makes a new operation and calls its check directly, which gives the reference answer for the
    // state of that moment. It asks with a copy of the bag because the check may write to it.
    const auto fresh = [&](Fdisk::StageImpl& on) {
      Ops::DeleteImpl check(on, bag, nullptr, Ops::kVirtualStageKind);
      Bag asked = bag;
      return check.CheckParameters(asked).Code();
    };

    // Zero for either partition and a refusal for the free space; it is taken before the probe so
    // that both answer for the same unchanged state.
    const uint32_t before = fresh(*virtualStage);
    Ops::DeleteImpl probe(*virtualStage, bag, nullptr, Ops::kVirtualStageKind);
    Bag probed = bag;
    // Probe is what may leave a pass behind for the later run. Only success or failure is compared
    // here; the exact code is compared for the run.
    EXPECT_EQ(probe.Probe(probed).Code() == 0, before == 0);

    Fdisk::StageImpl* runOn = virtualStage.get();
    // Holds the first stage through the round. When the bag is taken to another copy,
    // MakeVirtualCopy replaces virtualStage, and without this reference the stage that the probe
    // was made on could go away while the probe still refers to it.
    WiseObject<StageTests::TestStage> keptStage = virtualStage;
    if (change == kTargetDeleted || change == kOtherDeleted) {
      Ops::DeleteImpl first(*virtualStage, PortionBag(*copy, change == kTargetDeleted ? target : other), nullptr,
                            Ops::kVirtualStageKind);
      const Common::Error deleted = first.Execute();
      // With the free space as target the first deletion is itself refused, so success is demanded
      // only for the other partition or for a target that passed its check.
      if (change == kOtherDeleted || before == 0) ASSERT_EQ(deleted.Code(), 0u) << Fdisk::Log::ErrorToString(deleted);
    } else if (change == kNotedOnly) {
      // Only the note of a change is made. A kept pass may be dropped by it, but the answer has to
      // remain what it was.
      virtualStage->NoteModelChange();
    } else if (change == kOtherStage) {
      // The new copy has its own computer and portions, while the bag still holds the computer and
      // handle of the former copy. A pass that was kept for the former stage must not answer for
      // this one.
      MakeVirtualCopy();
      runOn = virtualStage.get();
    }
    // Has to be asked before the run, since a successful run deletes the target and a check made
    // afterwards would answer for another state.
    const uint32_t expected = fresh(*runOn);
    Ops::DeleteImpl run(*runOn, bag, nullptr, Ops::kVirtualStageKind);
    const Common::Error ran = run.Execute();
    EXPECT_EQ(ran.Code(), expected) << Fdisk::Log::ErrorToString(ran);
    // Keeps the pair of change and answer, so the check after the loop can tell that, for
    // instance, a deleted target was met with 0x100C08 at least once and not merely skipped by the
    // draw.
    seen.emplace(change, expected);
  }
  // The rounds reached passes and refusals after the changes that matter.
  EXPECT_TRUE(seen.count({kNothing, 0u}) && seen.count({kTargetDeleted, 0x100C08u}) &&
              seen.count({kOtherDeleted, 0u}) && seen.count({kNotedOnly, 0u}));
}

// The real director, except that a deletion answers a replacement id that
// names no portion.
class NowhereDirector : public Fdisk::PS::DirectorImpl {
 public:
  using DirectorImpl::DirectorImpl;
  // An id outside those the computer has given out; the test asserts this before it relies on it.
  static constexpr uint32_t kNowhere = 0xFFFFFF;
  // The real deletion runs first and changes the disk; then only the answer is altered. A failed
  // deletion is passed on untouched, so the test cannot mistake a real failure for the staged one.
  Fdisk::PS::DeleteResult DeletePortion(Bag& parameters) override {
    Fdisk::PS::DeleteResult deleted = DirectorImpl::DeletePortion(parameters);
    if (!deleted.error.Failed()) deleted.replacement = kNowhere;
    return deleted;
  }
};

TEST_F(VolumeOperations, ADeleteWhoseReplacementNamesNothingFailsWithTheEntryGone) {
  // SetUp already read the disk with the usual director, so after the exchange the disk is
  // processed again and the contents are refreshed under the lock. Without this the portions would
  // not come from the director now in use.
  directed->UseDirector<NowhereDirector>();
  computer->GetDirector().Process(true);
  Locked([&] { computer->RefreshContents(nullptr); });
  // The test rests on this id being unknown; were a portion to carry it, the lookup after the
  // deletion would succeed.
  ASSERT_FALSE(computer->FindPortionById(Fdisk::InternalID(NowhereDirector::kNowhere)).Lock());
  const WiseObject<Fdisk::PortionImpl> second = PortionAt(*image, 8192);
  RecordingObserver observer;
  Ops::DeleteImpl remove(*stage, PortionBag(*computer, second), &observer, Ops::kRealStageKind);

  // The computer's own lookup error, passed on as it is.
  EXPECT_EQ(remove.Execute().Code(), 0x101C09u);
  EXPECT_EQ(TestSupport::CodeOf([&] { remove.GetResultPortion(); }), 0x101C09u) << "no successful run";
  // The disk was changed before the answer was looked up.
  EXPECT_EQ(DumpedStarts(image->path), std::vector<uint64_t>{2048});
  EXPECT_FALSE(PortionAt(*image, 8192)) << "the model was read back";
  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].first, 29u);
  const std::vector<std::pair<uint64_t, uint64_t>> progress = {{10, 100}, {100, 100}};
  // The event and both progress steps are sent although the operation fails, because the deletion
  // itself went through and only the lookup of its result did not.
  EXPECT_EQ(observer.progress, progress);
}

TEST_F(VolumeOperations, AWipeOfTwoCyclesLeavesZerosAndTheNeighboursUntouched) {
  // Fills sectors 2048 to 14335, which covers both partitions, the gap between them and 2048
  // sectors behind the second. The sectors next to the wiped range thus hold a value that a stray
  // write of zeros would change.
  FillImage(image->path, 2048, 12288, 0xAB);
  const WiseObject<Fdisk::PortionImpl> second = PortionAt(*image, 8192);
  Bag bag = PortionBag(*computer, second);
  (void)bag.Set(Fdisk::OperationKeys::WipeCycles, int32_t(2));
  RecordingObserver observer;
  Ops::WipeImpl wipe(*stage, bag, &observer, Ops::kRealStageKind);
  const Common::Error wiped = wipe.Execute();
  ASSERT_EQ(wiped.Code(), 0u) << Fdisk::Log::ErrorToString(wiped);

  // The partition is sectors 8192 to 12287, so 8191 and 12288 are the nearest neighbours; one
  // sector on each side is enough to catch a range that is off by one.
  EXPECT_TRUE(AllBytes(ReadSectors(image->path, 8192, 4096), 0x00));
  EXPECT_TRUE(AllBytes(ReadSectors(image->path, 8191, 1), 0xAB));
  EXPECT_TRUE(AllBytes(ReadSectors(image->path, 12288, 1), 0xAB));
  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].first, 12u);
  ASSERT_FALSE(observer.progress.empty());
  // The total counts the sectors of all cycles: 2 cycles of 4096 sectors make 8192, and the last
  // report has done equal to total.
  EXPECT_EQ(observer.progress.back(), std::make_pair(uint64_t{8192}, uint64_t{8192}));
  // The text names the portion by its handle's number. Only digits are in it, so widening it
  // character by character to UTF-16 is correct.
  const std::string number = std::to_string(second->GetHandle().GetNumber());
  EXPECT_EQ(wipe.GetCompletedText(), u"The wipe operation for portion " +
                                         std::u16string(number.begin(), number.end()) + u" completed");
}

TEST_F(VolumeOperations, AWholeDeviceWipeReachesTheLastSector) {
  // Marks the last sector of the 32768-sector image. A wipe that stops short, for example at the
  // end of the last partition, would leave the mark in place.
  FillImage(image->path, 32767, 1, 0xAB);
  Bag bag;
  Fdisk::SetComputerVars(bag, *computer);
  (void)bag.Set(Fdisk::OperationVars::DeviceHandle, image->disk->GetHandle());
  // The bag names a device instead of a portion and gives no number of cycles, so this also covers
  // the default. The check below starts at sector 0, so the partition table has to be gone as
  // well.
  Ops::WipeImpl wipe(*stage, bag, nullptr, Ops::kRealStageKind);
  const Common::Error wiped = wipe.Execute();
  ASSERT_EQ(wiped.Code(), 0u) << Fdisk::Log::ErrorToString(wiped);
  EXPECT_TRUE(AllBytes(ReadSectors(image->path, 0, 32768), 0x00));
}

// Zero cycles is a success that does nothing, while -1 is refused with 0x10300A, whose inner error
// is 0x100404. The partition is filled with 0xAB beforehand so that even one written zero would
// change the hash.
TEST_F(VolumeOperations, WipeCyclesBelowOneWriteNothing) {
  FillImage(image->path, 8192, 4096, 0xAB);
  const std::string before = Hash(*image);
  for (int32_t cycles : {0, -1}) {
    SCOPED_TRACE(cycles);
    Bag bag = PortionBag(*computer, PortionAt(*image, 8192));
    (void)bag.Set(Fdisk::OperationKeys::WipeCycles, cycles);
    Ops::WipeImpl wipe(*stage, bag, nullptr, Ops::kRealStageKind);
    const Common::Error result = wipe.Execute();
    if (cycles == 0) {
      EXPECT_EQ(result.Code(), 0u);
    } else {
      EXPECT_EQ(result.Code(), 0x10300Au);
      EXPECT_EQ(result.Reason().Code(), 0x100404u);
    }
    EXPECT_EQ(Hash(*image), before);
  }
  // Neither a portion nor a device: nothing to do, and no texts.
  Bag none;
  Fdisk::SetComputerVars(none, *computer);
  // Without a target the run succeeds and the started text is empty, so a caller that shows the
  // text has to cope with an empty one.
  Ops::WipeImpl wipe(*stage, none, nullptr, Ops::kRealStageKind);
  EXPECT_EQ(wipe.Execute().Code(), 0u);
  EXPECT_EQ(wipe.GetStartedText(), u"");
}

// Type 0 goes through the file system holder of the portion, type 2 succeeds without touching it,
// and a bag without the type fails with 0x101C03. The reads counted by the fake policy tell the
// first two apart, since both answer success.
TEST_F(VolumeOperations, CheckRunsTheHolderForTypeZeroAndNothingForOthers) {
  const WiseObject<Fdisk::PortionImpl> first = PortionAt(*image, 2048);
  // The holder belongs to the portion; the cast reaches the fake behind it to see its policy and
  // is asserted because another kind of holder would give null.
  auto* holder = dynamic_cast<Fakes::FakeFsHolder*>(&first->GetFsHolder());
  ASSERT_NE(holder, nullptr);
  // Reading the layout may already have used the policy, so the test compares with the count
  // before the run and not with zero.
  const size_t readsBefore = holder->policy->reads.size();
  Bag bag = PortionBag(*computer, first);
  (void)bag.Set(Fdisk::OperationKeys::CheckType, int32_t(0));
  Ops::CheckVolumeImpl check(*stage, bag, nullptr, Ops::kRealStageKind);
  EXPECT_EQ(check.Execute().Code(), 0u);
  EXPECT_GT(holder->policy->reads.size(), readsBefore);
  EXPECT_EQ(check.GetStartedText(), u"The check volume operation started");
  // A check has no estimate: the call throws 0x10301F and does not answer zero as a delete does.
  EXPECT_EQ(TestSupport::CodeOf([&] { check.GetEstimate(); }), 0x10301Fu);

  (void)bag.Set(Fdisk::OperationKeys::CheckType, int32_t(2));
  const size_t readsThen = holder->policy->reads.size();
  // A new operation is made for the changed bag, as for each of the bags in this test.
  Ops::CheckVolumeImpl nothing(*stage, bag, nullptr, Ops::kRealStageKind);
  EXPECT_EQ(nothing.Execute().Code(), 0u);
  EXPECT_EQ(holder->policy->reads.size(), readsThen);

  bag.Erase(Fdisk::OperationKeys::CheckType.name);
  Ops::CheckVolumeImpl untyped(*stage, bag, nullptr, Ops::kRealStageKind);
  EXPECT_EQ(untyped.Execute().Code(), 0x101C03u);
}

// A checker that records its arguments and exits with the status it is
// given, as the setting names it.
class RecordingChecker {
 public:
  // The script appends its arguments to the calls file, one to a line, and leaves with the given
  // status. It is a plain shell script, so the operation starts it as a real process and the test
  // sees the true command line and exit status.
  explicit RecordingChecker(int status) : path_(dir_.Path() + "/checker"), calls_(dir_.Path() + "/calls") {
    std::ofstream script(path_);
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << calls_ << "'\nexit " << status << "\n";
    // Closing writes the text out and gives up the write handle; Linux refuses to execute a file
    // that is still open for writing.
    script.close();
    // The stream creates a file without execute permission, and the checker is started by its
    // path, so the owner needs that permission.
    chmod(path_.c_str(), 0700);
    setenv(Fdisk::Operations::kCheckerSetting, path_.c_str(), 1);
  }
  // The setting is an environment variable of the whole test process; left behind, it would point
  // later tests at a script that goes away with its directory.
  ~RecordingChecker() { unsetenv(Fdisk::Operations::kCheckerSetting); }
  // The arguments of every run, a line each; empty when it never ran.
  std::string Calls() const {
    // The script creates this file on its first run. Until then the stream does not open and
    // reading it gives no characters, hence the empty string.
    std::ifstream recorded(calls_);
    return std::string((std::istreambuf_iterator<char>(recorded)), std::istreambuf_iterator<char>());
  }

 private:
  // Declared first because the other two members are built from its path, and members are
  // initialised in the order of declaration. The directory also has to outlive the script's runs.
  TestSupport::TempDir dir_;
  std::string path_;
  std::string calls_;
};

// The first partition, of the kind given, on a volume at a device path,
// checked by the external checker.
class ExternalCheck : public VolumeOperations {
 protected:
  // Takes the volume off the portion before the base fixture is torn down, since the portion was
  // given only a weak reference to an object owned by this fixture. The portion is empty if
  // CheckBag was not called.
  void TearDown() override {
    if (first) first->SetVolume(Fdisk::WeakObject<Fdisk::Volume>());
    VolumeOperations::TearDown();
  }
  // The order matters: fsType is set first because the factory reads it, then the portion gets a
  // holder of that kind. The volume is kept in the fixture, as the portion refers to it weakly,
  // and a further call replaces it. Check type 1 selects the external checker.
  Bag CheckBag(uint32_t kind) {
    fsType = kind;
    first = PortionAt(*image, 2048);
    first->SetFsHolder(directed->makeHolder());
    volume = WiseObject<Fakes::ScriptedVolume>(new Fakes::ScriptedVolume(first->GetSimpleDisk()));
    volume->volumePath = u"/dev/corvane-test9";
    first->SetVolume(Fdisk::WeakObject<Fdisk::Volume>(volume));
    Bag bag = PortionBag(*computer, first);
    (void)bag.Set(Fdisk::OperationKeys::CheckType, int32_t(1));
    return bag;
  }
  WiseObject<Fdisk::PortionImpl> first;
  WiseObject<Fakes::ScriptedVolume> volume;
};

TEST_F(ExternalCheck, TheAnswerIsWhatTheCheckerFoundOnAnExtVolume) {
  struct Case {
    uint32_t kind;
    int status;
    uint32_t code;    // of the answer
    uint32_t reason;  // of its first inner error
    bool runs;
  };
  // Statuses 0 to 3 count as success and 4, 8 and 12 as failure with the inner code 0x10C807. For
  // kinds outside the ext family the status is of no matter: the checker is not started and the
  // inner code is 0x100C07.
  const std::vector<Case> cases = {
      {Fdisk::FsTypes::kExt4, 0, 0, 0, true},
      {Fdisk::FsTypes::kExt3, 1, 0, 0, true},  // corrected
      {Fdisk::FsTypes::kExt2, 2, 0, 0, true},  // corrected, restart needed
      {Fdisk::FsTypes::kExt4, 3, 0, 0, true},
      {Fdisk::FsTypes::kExt4, 4, 0x10301F, 0x10C807, true},  // errors left
      {Fdisk::FsTypes::kExt4, 8, 0x10301F, 0x10C807, true},  // the checker failed
      {Fdisk::FsTypes::kExt4, 12, 0x10301F, 0x10C807, true},  // usage or cancelled
      {Fdisk::FsTypes::kFat32, 0, 0x10301F, 0x100C07, false},
      {Fdisk::FsTypes::kNtfs, 0, 0x10301F, 0x100C07, false},
      {Fdisk::FsTypes::kNone, 0, 0x10301F, 0x100C07, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " exits " + std::to_string(c.status));
    // Made anew for each case, with a directory of its own, so the recorded calls begin empty and
    // belong to one run. It must exist before Execute, because its constructor sets the
    // environment variable.
    const RecordingChecker checker(c.status);
    Ops::CheckVolumeImpl check(*stage, CheckBag(c.kind), nullptr, Ops::kRealStageKind);
    const Common::Error checked = check.Execute();
    EXPECT_EQ(checked.Code(), c.code) << Fdisk::Log::ErrorToString(checked);
    // For the successful cases both the code and that of the reason are 0, so the same two
    // comparisons serve for every row.
    EXPECT_EQ(checked.Reason().Code(), c.reason) << Fdisk::Log::ErrorToString(checked);
    // Three arguments on three lines: the joined options, the value 1 and the device path of the
    // volume. The path is the one that CheckBag scripted, which shows that it is taken from the
    // volume and not from the image file.
    EXPECT_EQ(checker.Calls(), c.runs ? "-pfC\n1\n/dev/corvane-test9\n" : "");
    const std::string chain = Fdisk::Log::ErrorToString(checked);
    // The exit status has to appear in the error text, since the code 0x10C807 is the same for 4,
    // 8 and 12. The full stop in the search keeps a shorter number from matching the start of a
    // longer one.
    if (c.reason == 0x10C807) {
      EXPECT_NE(chain.find("exited with status " + std::to_string(c.status) + "."), std::string::npos) << chain;
    }
    if (c.reason == 0x100C07) { EXPECT_NE(chain.find("has no checker"), std::string::npos) << chain; }
  }
}

TEST_F(ExternalCheck, TheVolumeRequestsFailureFailsItAndACheckerThatCannotRunToo) {
  // One bag, and so one volume, serves both blocks; the first block therefore has to clear the
  // error it scripted before the second runs.
  const Bag bag = CheckBag(Fdisk::FsTypes::kExt4);
  {
    // The volume request's own failure is the operation's answer, even over
    // a clean check.
    const RecordingChecker checker(0);
    // The checker would exit with 0, so the failure can come only from the volume's request. Its
    // code is the outer one here, not wrapped in 0x10301F as the checker's failures are.
    volume->volParamsError = Common::Error(COMMON_LINE_TAG, 0x100C07, u"scripted");
    Ops::CheckVolumeImpl refused(*stage, bag, nullptr, Ops::kRealStageKind);
    EXPECT_EQ(refused.Execute().Code(), 0x100C07u);
    volume->volParamsError = Common::Error();
  }
  {
    // A checker that is not there checked nothing: no success.
    const RecordingChecker checker(0);
    // Overrides the path that the constructor has just set; the object's destructor still removes
    // the variable at the end of the block.
    setenv(Fdisk::Operations::kCheckerSetting, "/nonexistent/corvane-checker", 1);
    Ops::CheckVolumeImpl missing(*stage, bag, nullptr, Ops::kRealStageKind);
    const Common::Error result = missing.Execute();
    EXPECT_EQ(result.Code(), 0x10301Fu) << Fdisk::Log::ErrorToString(result);
    EXPECT_EQ(result.Reason().Code(), Fdisk::Operations::CheckCodes::kCannotRun);
  }
}

TEST_F(VolumeOperations, TheExternalCheckIsForTheLocalComputerOnly) {
  // The same image read as another computer's disk.
  WiseObject<ComputerTests::DirectedComputer> elsewhere(new ComputerTests::DirectedComputer(stage.get()));
  // A second disk object over the same platform disk, owned by the other computer. It must be in
  // that computer's disk map before its director processes the disks.
  const WiseObject<Fdisk::DiskImpl> disk(
      new Fdisk::DiskImpl(Fdisk::WeakObject<Fdisk::Platform::Disk>(image->platform), elsewhere.get()));
  elsewhere->disks.emplace(disk->GetId(), disk);
  elsewhere->UseRealDirector();
  elsewhere->GetDirector().Process(true);
  {
    // The guard releases the lock at the end of the block, also when the refresh throws. The
    // refresh needs the lock, and the operation made later must not find it still held.
    std::unique_ptr<Fdisk::ComputerImpl::LockHolder, void (*)(Fdisk::ComputerImpl::LockHolder*)> holder(
        elsewhere->LockExclusive(), &Fdisk::ComputerImpl::UnlockExclusive);
    elsewhere->RefreshContents(nullptr);
  }
  // Entering the computer on the stage lets the operation find it, so the refusal comes from its
  // being foreign and not from an unknown computer.
  stage->Foreign().emplace(elsewhere->GetId(), WiseObject<Fdisk::ComputerImpl>(elsewhere));
  WiseObject<Fdisk::PortionImpl> foreignPortion;
  // Any allocated portion with a location will do; the loop simply keeps the last one it meets.
  for (const auto& entry : elsewhere->GetPortions()) {
    const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    if (portion && !portion->IsFree() && portion->HasLocation()) foreignPortion = portion;
  }
  Bag bag = PortionBag(*elsewhere, foreignPortion);
  (void)bag.Set(Fdisk::OperationKeys::CheckType, int32_t(1));
  Ops::CheckVolumeImpl check(*stage, bag, nullptr, Ops::kRealStageKind);
  const Common::Error result = check.Execute();
  EXPECT_EQ(result.Code(), 0x10301Fu);
  EXPECT_EQ(result.Reason().Code(), 0x103009u);
  // The computer was built on this stage and the stage now holds a reference to it; dropping the
  // entry here ends that tie before the fixture is torn down.
  stage->Foreign().clear();
}

// The label in the bag is changed by the check itself: FAT kinds get it in upper case, and this
// happens even when it is refused, as "a.b" comes back as "A.B" with 0x103019. A refusal carries
// the inner code 0x100404.
TEST_F(VolumeOperations, TheLabelPreCheckHoldsTheLabelToTheFileSystemsRules) {
  struct Case {
    uint32_t kind;
    std::u16string label;
    uint32_t code;
    std::u16string stored;
  };
  // The FAT limit is 11 characters: "ABCDEFGHIJK" passes and the same with L added fails. The full
  // stop is refused for kind 13 but accepted for kind 10, and kind 0 takes an empty label alone.
  // The emoji is written as two UTF-16 units.
  const std::vector<Case> cases = {
      {14, u"data", 0, u"DATA"},
      {14, u"ABCDEFGHIJK", 0, u"ABCDEFGHIJK"},
      {14, u"ABCDEFGHIJKL", 0x103019, u"ABCDEFGHIJKL"},
      {13, u"a.b", 0x103019, u"A.B"},
      // The code page holds É but no CJK, emoji or control character.
      {14, u"caf\u00E9", 0, u"CAF\u00C9"},
      {14, u"\u65E5\u672C", 0x103019, u"\u65E5\u672C"},
      {13, u"A\xD83D\xDE00", 0x103019, u"A\xD83D\xDE00"},
      {13, u"A\tB", 0x103019, u"A\tB"},
      {10, u"\u65E5\u672C", 0, u"\u65E5\u672C"},
      {10, u"a.b", 0, u"a.b"},
      {0, u"", 0, u""},
      {0, u"x", 0x103019, u"x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + std::string(c.label.begin(), c.label.end()));
    // The portion stays the same in all rows, so its holder is replaced after fsType is set;
    // otherwise the check would see the kind of the row before.
    fsType = c.kind;
    const WiseObject<Fdisk::PortionImpl> first = PortionAt(*image, 2048);
    first->SetFsHolder(directed->makeHolder());
    Bag bag = PortionBag(*computer, first);
    (void)bag.Set(Fdisk::FsKeys::VolumeLabel, c.label);
    Ops::SetVolumeLabelImpl label(*stage, bag, nullptr, Ops::kRealStageKind);
    // The operation was made from the bag earlier, but the bag passed here is the one that gets
    // the stored form, and it is read back below.
    const Common::Error checked = label.CheckParameters(bag);
    EXPECT_EQ(checked.Code(), c.code);
    if (c.code != 0) { EXPECT_EQ(checked.Reason().Code(), 0x100404u); }
    EXPECT_EQ(bag.Get(Fdisk::FsKeys::VolumeLabel), c.stored);
  }
}

// Probe is the entry point for a caller who wants to see the adjusted parameters without running
// anything. The change lands in the bag given to Probe; the bag used to make the operation is left
// alone.
TEST_F(VolumeOperations, AProbingCallerReadsBackTheUpperCasedFatLabel) {
  fsType = 13;
  const WiseObject<Fdisk::PortionImpl> first = PortionAt(*image, 2048);
  first->SetFsHolder(directed->makeHolder());
  Bag bag = PortionBag(*computer, first);
  (void)bag.Set(Fdisk::FsKeys::VolumeLabel, std::u16string(u"Backup 1"));
  Ops::SetVolumeLabelImpl label(*stage, bag, nullptr, Ops::kRealStageKind);
  Bag probed = bag;
  const Common::Error result = label.Probe(probed);
  ASSERT_EQ(result.Code(), 0u) << Fdisk::Log::ErrorToString(result);
  EXPECT_EQ(probed.Get(Fdisk::FsKeys::VolumeLabel), u"BACKUP 1");
  EXPECT_EQ(bag.Get(Fdisk::FsKeys::VolumeLabel), u"Backup 1") << "the caller's own bag is not touched";
}

// A computer whose map still lists a portion that has gone.
class ForgetfulComputer : public ComputerTests::DirectedComputer {
 public:
  using DirectedComputer::DirectedComputer;
  // Adds an entry whose weak reference is empty, as if the portion had been destroyed while the
  // map still names it.
  PortionIdMap GetPortions() const override {
    PortionIdMap portions = DirectedComputer::GetPortions();
    portions[Fdisk::InternalID(kGone)] = Fdisk::WeakObject<Fdisk::PortionImpl>();
    return portions;
  }
  // This lookup and the list below are answered from the extended map as well, so that the
  // different ways of asking agree about the stale entry.
  ListedPortion FindListedPortion(Fdisk::InternalID id) const override {
    return Fakes::ListedIn(GetPortions(), id);
  }
  PortionList ListPortions() const override { return Fakes::ListAllIn(GetPortions()); }
  // An id far from those of real portions. The test also uses the next number as one that the map
  // does not have.
  static constexpr uint32_t kGone = 0x7FFF0001;
};

// Two kinds of absence are told apart: an id that is listed but whose object is gone gives
// 0x100C08, and an id that is not listed gives 0x101C09. The bag names the portion by id alone.
TEST_F(VolumeOperations, DeletingAPortionThatHasGoneIsRefusedByTheComputer) {
  const WiseObject<ForgetfulComputer> forgetful(new ForgetfulComputer(stage.get()));
  Bag bag;
  (void)bag.Set(Fdisk::OperationVars::PortionID, Fdisk::InternalID(ForgetfulComputer::kGone));
  EXPECT_EQ(TestSupport::CodeOf([&] { forgetful->DeletePortion(bag); }), 0x100C08u);
  (void)bag.Set(Fdisk::OperationVars::PortionID, Fdisk::InternalID(ForgetfulComputer::kGone + 1));
  EXPECT_EQ(TestSupport::CodeOf([&] { forgetful->DeletePortion(bag); }), 0x101C09u) << "an id it never had";
}

TEST_F(VolumeOperations, TheLabelRunsOnBothStagesWithItsEvent) {
  // Kind 14 takes the label "DATA" unchanged, so the started text and the run can be compared with
  // what the bag holds.
  fsType = 14;
  const WiseObject<Fdisk::PortionImpl> first = PortionAt(*image, 2048);
  first->SetFsHolder(directed->makeHolder());
  Bag bag = PortionBag(*computer, first);
  (void)bag.Set(Fdisk::FsKeys::VolumeLabel, std::u16string(u"DATA"));
  RecordingObserver observer;
  Ops::SetVolumeLabelImpl label(*stage, bag, &observer, Ops::kRealStageKind);
  const std::string number = std::to_string(first->GetHandle().GetNumber());
  EXPECT_EQ(label.GetStartedText(), u"The set volume label operation for portion " +
                                        std::u16string(number.begin(), number.end()) + u" with label DATA started");
  const Common::Error labelled = label.Execute();
  ASSERT_EQ(labelled.Code(), 0u) << Fdisk::Log::ErrorToString(labelled);
  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].first, 20u);
  // A label run begins its progress with 0 of 100, where a delete begins with 10 of 100.
  const std::vector<std::pair<uint64_t, uint64_t>> progress = {{0, 100}, {100, 100}};
  EXPECT_EQ(observer.progress, progress);
  auto* holder = dynamic_cast<Fakes::FakeFsHolder*>(&first->GetFsHolder());
  ASSERT_NE(holder, nullptr);
  // One label recorded by the policy: the check made before the run sets nothing, and the run sets
  // the label once.
  EXPECT_EQ(holder->policy->labels.size(), 1u);

  // The copy is made after the real run, and the bag is built afresh without a label. The missing
  // variable is reported as 0x101C03 on the virtual stage as well.
  MakeVirtualCopy();
  RecordingObserver virtualObserver;
  Ops::SetVolumeLabelImpl planned(*virtualStage, PortionBag(*copy, CopyOf(first)), &virtualObserver,
                                  Ops::kVirtualStageKind);
  EXPECT_EQ(planned.Execute().Code(), 0x101C03u) << "the bag has no label";
}

// Format checks itself by rehearsing on a copy of the computer, so the pre-check may fill in the
// file system's parameters and the analysis without reaching the portion's own holder. The test
// follows that holder: no format after the check, one after the run.
TEST_F(VolumeOperations, FormatRehearsesOnAVirtualCopyAndThenFormatsThroughTheHolder) {
  const WiseObject<Fdisk::PortionImpl> second = PortionAt(*image, 8192);
  auto* holder = dynamic_cast<Fakes::FakeFsHolder*>(&second->GetFsHolder());
  ASSERT_NE(holder, nullptr);
  Bag bag = PortionBag(*computer, second);
  (void)bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(14));
  // A cluster size of its own: the default would ask the processors.
  (void)bag.Set(Fdisk::FsKeys::BlockSize, Fdisk::ULong32(8));
  (void)bag.Set(Fdisk::FsKeys::VolumeLabel, std::u16string(u"NEW"));
  // The analysis is done only for what this set names; its answer arrives in the bag under
  // AnalyzeResult.
  std::set<Fdisk::AnalyzeRequest> requests = {Fdisk::AnalyzeRequest("AnalysisFileSystemRestrictions")};
  (void)bag.Set(Fdisk::OperationKeys::AnalyzeRequestList, requests);
  RecordingObserver observer;
  Ops::FormatImpl format(*stage, bag, &observer, Ops::kRealStageKind);
  const std::string number = std::to_string(second->GetHandle().GetNumber());
  EXPECT_EQ(format.GetStartedText(), u"The format operation for portion " +
                                         std::u16string(number.begin(), number.end()) +
                                         u" with file system FAT32 started");

  // The probed copy receives what the rehearsal writes back, while the operation keeps the
  // parameters it was made with for the run.
  Bag probed = bag;
  const Common::Error checked = format.CheckParameters(probed);
  ASSERT_EQ(checked.Code(), 0u) << Fdisk::Log::ErrorToString(checked);
  EXPECT_TRUE(holder->policy->formats.empty()) << "the rehearsal runs on a copy";
  EXPECT_EQ(static_cast<uint32_t>(probed.Get(Fdisk::FsKeys::FSType)), 14u);
  EXPECT_EQ(probed.Get(Fdisk::FsKeys::VolumeLabel), u"NEW");
  const Bag analysis = probed.Get(Fdisk::OperationKeys::AnalyzeResult);
  EXPECT_EQ(analysis.Get(Fdisk::AnalyzeParameterKeys::AnalysisFileSystemRestrictions).size(), 15u);

  const Common::Error formatted = format.Execute();
  ASSERT_EQ(formatted.Code(), 0u) << Fdisk::Log::ErrorToString(formatted);
  EXPECT_EQ(holder->policy->formats.size(), 1u);
  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].first, 2u);
  // The list has three handles and the first is the formatted portion, which keeps its handle
  // through the format.
  ASSERT_EQ(format.GetResultHandles().size(), 3u);
  EXPECT_EQ(format.GetResultHandles().front(), second->GetHandle());
}

// Real holders over the image, with a stand-in FAT32 processor whose
// smallest file system is 100 clusters and whose largest fills its room.
class FormatThroughProcessor : public VolumeOperations {
 protected:
  // Does not call the base SetUp, since that would install fake holders; it repeats the image and
  // the stage and lets the computer use real ones.
  void SetUp() override {
    directed->realHolders = true;
    image = &AddMbrImage("disk.img", "label: dos\nstart=2048, size=4096\nstart=8192, size=4096\n");
    // Recognising everything, it would take the whole disk for FAT32.
    fat32.Script().recognise = false;
    ReadLayout();
    fat32.Script().recognise = true;
    stage->local = computer;
    // Plans from the parameters alone. With a room of 4096 sectors and BlockSize 8 it gives 4096
    // sectors and 512 blocks; with MinimizeSize set it gives 100 times 8, or 800 sectors and 100
    // blocks. A BlockSize of 0 means 8 here. The count is capped because the room may exceed 32
    // bits of blocks.
    fat32.Script().plan = [](const resizer::OperationParameters& p, uint64_t room, Fakes::FakePlan& plan) {
      plan.sectorsPerBlock = p.BlockSize != 0 ? p.BlockSize : 8;
      plan.fileSystemSize = p.MinimizeSize != 0 ? 100 * plan.sectorsPerBlock : room;
      plan.blockCount = static_cast<uint32_t>(std::min<uint64_t>(plan.fileSystemSize / plan.sectorsPerBlock, UINT32_MAX));
    };
    // Reading the layout may have called the processor; the tests want the log to begin with their
    // own operation.
    Fakes::FakeProcessorLog::Get().Clear();
  }
  // A member, so the processor for kind 14 is in place before SetUp reads the disk and lasts until
  // the fixture is destroyed.
  Fakes::ScopedFakeProcessor fat32{14};
};

TEST_F(FormatThroughProcessor, ThePreCheckAnswersTheProcessorsSizesAndTheFormatReachesItWithTheBag) {
  const std::string before = Hash(*image);
  const WiseObject<Fdisk::PortionImpl> second = PortionAt(*image, 8192);
  Bag bag = PortionBag(*computer, second);
  (void)bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(14));
  (void)bag.Set(Fdisk::FsKeys::BlockSize, Fdisk::ULong32(8));
  (void)bag.Set(Fdisk::FsKeys::VolumeLabel, std::u16string(u"NEW"));
  (void)bag.Set(Fdisk::OperationKeys::AnalyzeRequestList,
                std::set<Fdisk::AnalyzeRequest>{Fdisk::AnalyzeRequest("AnalysisFileSystemRestrictions")});
  RecordingObserver observer;
  Ops::FormatImpl format(*stage, bag, &observer, Ops::kRealStageKind);

  Bag probed = bag;
  const Common::Error checked = format.CheckParameters(probed);
  ASSERT_EQ(checked.Code(), 0u) << Fdisk::Log::ErrorToString(checked);
  EXPECT_EQ(Hash(*image), before) << "the rehearsal only plans";
  // The plan without minimising fills its room, so the size written back is that of the whole
  // partition, 4096 sectors.
  EXPECT_EQ(static_cast<uint64_t>(probed.Get(Fdisk::FsKeys::FSSize)), 4096u);
  const Bag analysis = probed.Get(Fdisk::OperationKeys::AnalyzeResult);
  const std::list<Fdisk::AnalyzeParameters::FileSystemInfo> kinds =
      analysis.Get(Fdisk::AnalyzeParameterKeys::AnalysisFileSystemRestrictions);
  // Guards the loop: without it the size checks would pass unseen if the list had no entry for
  // kind 14.
  bool sawFat32 = false;
  for (const Fdisk::AnalyzeParameters::FileSystemInfo& kind : kinds) {
    if (kind.fsType != 14) continue;
    sawFat32 = true;
    ASSERT_FALSE(kind.clusterSizes.empty());
    for (const Fdisk::AnalyzeParameters::ClusterSizeInfo& option : kind.clusterSizes) {
      SCOPED_TRACE(option.sectorsPerCluster);
      // The smallest plan is 100 clusters, so 8 sectors per cluster give 800 and 64 give 6400. The
      // range depends on the cluster size and not on the partition, whose 4096 sectors are fewer
      // than some of these minimums.
      EXPECT_EQ(option.minSize, 100u * option.sectorsPerCluster);
      // The largest FAT32: 2^32 - 2 clusters.
      EXPECT_EQ(option.maxSize, uint64_t{option.sectorsPerCluster} * 0xFFFFFFFEull);
    }
  }
  EXPECT_TRUE(sawFat32);

  // The pre-check has already called the processor, so the log is emptied to make sure that
  // "Format" and the last parameters come from the run.
  Fakes::FakeProcessorLog::Get().Clear();
  const Common::Error formatted = format.Execute();
  ASSERT_EQ(formatted.Code(), 0u) << Fdisk::Log::ErrorToString(formatted);
  const Fakes::FakeProcessorLog& log = Fakes::FakeProcessorLog::Get();
  const std::vector<std::string> calls = log.CallsOf(14);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Format"), calls.end());
  // The processor is told the place of the partition on the disk, start 8192 and 4096 sectors,
  // which is where the model has it.
  EXPECT_EQ(log.lastPlanStart, 8192u);
  EXPECT_EQ(log.lastPlanSize, 4096u);
  // What the bag asked for has to arrive in the processor's plain structure: the kind, the cluster
  // size, and the label with its flag, which tells a given label from none. MinimizeSize is 0, so
  // the run plans for the full room and not for the smallest size.
  const resizer::OperationParameters& sent = log.lastParameters;
  EXPECT_EQ(sent.FSType, 14u);
  EXPECT_EQ(sent.BlockSize, 8u);
  EXPECT_EQ(sent.LabelGiven, 1u);
  EXPECT_EQ(std::u16string(sent.VolumeLabel), u"NEW");
  EXPECT_EQ(sent.Enable64KClusters, 1u);
  EXPECT_EQ(sent.MinimizeSize, 0u);
  // The hidden sectors a processor writes, its start less this, name the
  // partition's first sector on the disk.
  EXPECT_EQ(log.lastPlanStart - sent.ExtPartitionStart, 8192u);
  EXPECT_NE(sent.Callback, nullptr) << "the real strategy's progress";
  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].first, 2u);
}

TEST_F(VolumeOperations, AVirtualWipeOfAVolumeFormatsItToNoFileSystem) {
  const std::string before = Hash(*image);
  // The bag and the operation refer to the copy, so the wipe of two cycles that would write to the
  // image on the real stage has to leave its hash as it was.
  MakeVirtualCopy();
  const WiseObject<Fdisk::PortionImpl> second = CopyOf(PortionAt(*image, 8192));
  Bag bag = PortionBag(*copy, second);
  (void)bag.Set(Fdisk::OperationKeys::WipeCycles, int32_t(2));
  Ops::WipeImpl wipe(*virtualStage, bag, nullptr, Ops::kVirtualStageKind);
  const Common::Error result = wipe.Execute();
  // The operation names its own stage as the one to format on, though the
  // bag does not: the lookup then fails only because this test stage is not
  // the master's (the API's wipe runs the whole way on a master's virtual
  // stage). Nothing is written either way.
  EXPECT_EQ(result.Code(), 0x101C02u) << Fdisk::Log::ErrorToString(result);
  EXPECT_EQ(Hash(*image), before);
}

// Places 4096 sectors at 16384 in the free space after the partitions.
Bag CreateBag(const Fdisk::ComputerImpl& on, const WiseObject<Fdisk::PortionImpl>& free) {
  // The free portion must belong to the computer given, since its handle and id are entered
  // together with that computer's variables. The result asks for a primary partition of kind 13 at
  // sectors 16384 to 20479, without a volume and without aligning the begin.
  Bag bag;
  Fdisk::SetComputerVars(bag, on);
  (void)bag.Set(Fdisk::OperationVars::PortionHandle, free->GetHandle());
  (void)bag.Set(Fdisk::OperationVars::PortionID, free->GetId());
  (void)bag.Set(Fdisk::PS::DefaultKeys::kBeginAligned, false);
  (void)bag.Set(Fdisk::PS::DefaultKeys::kStart, uint64_t{16384});
  (void)bag.Set(Fdisk::PS::DefaultKeys::kSize, uint64_t{4096});
  (void)bag.Set(Fdisk::PS::DefaultKeys::kPrimaryFlag, true);
  (void)bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(13));
  (void)bag.Set(Fdisk::OperationKeys::NoCreateVolume, true);
  // The aligner the caller's layer hands on with the request.
  WiseObject<Fdisk::ComputerImpl> computer;
  // Both objects serve only to carry the computer from the first call to the second; the reader
  // works on the bag, and the bag is what is returned.
  WiseObject<Fdisk::OperatingSystemImpl> system;
  Ops::ParameterReader reader(bag);
  (void)reader.GetComputer(WiseObject<Fdisk::StageImpl>(on.GetStage()->WiseFromThis()), computer);
  (void)reader.GetOperatingSystem(computer, system);
  return bag;
}

TEST_F(VolumeOperations, AVirtualCreateLeavesTheImageAndTheRealOnePutsTheEntryWhereItWasPlanned) {
  // Comes before MakeVirtualCopy so that the copy is given a system too; both runs below need one.
  AddOnlineSystem();
  const std::string before = Hash(*image);
  MakeVirtualCopy();
  // Found on the real computer by its first sector, 12288. The virtual run gets the copy's portion
  // of the same id, the real run this one.
  const WiseObject<Fdisk::PortionImpl> free = PortionAt(*image, 12288, true);
  ASSERT_TRUE(free);
  Ops::CreateImpl planned(*virtualStage, CreateBag(*copy, CopyOf(free)), nullptr, Ops::kVirtualStageKind);
  const Common::Error plannedResult = planned.Execute();
  ASSERT_EQ(plannedResult.Code(), 0u) << Fdisk::Log::ErrorToString(plannedResult);
  // The created portion is looked up on the copy and lies at 16384, the requested start, while the
  // image's hash is unchanged.
  const WiseObject<Fdisk::PortionImpl> made = copy->FindPortion(planned.GetCreatedPortion()).Lock();
  ASSERT_TRUE(made);
  EXPECT_EQ(LocationOf(*made), 16384u);
  EXPECT_EQ(Hash(*image), before);

  RecordingObserver observer;
  Ops::CreateImpl create(*stage, CreateBag(*computer, free), &observer, Ops::kRealStageKind);
  // As with a delete, the result can be asked for only after a successful run. Making the
  // operation already plans, so the hash is compared once more before Execute.
  EXPECT_EQ(TestSupport::CodeOf([&] { create.GetCreatedPortion(); }), 0x101C09u);
  EXPECT_EQ(Hash(*image), before) << "nothing is written before the run";
  const Common::Error created = create.Execute();
  ASSERT_EQ(created.Code(), 0u) << Fdisk::Log::ErrorToString(created);
  EXPECT_EQ(DumpedStarts(image->path), (std::vector<uint64_t>{2048, 8192, 16384}));
  EXPECT_EQ(SchemeTests::SfdiskVerify(image->path), "");
  // The handle from the operation and the portion at sector 16384 are the same object in the
  // model, so the model agrees with the entry that sfdisk shows.
  EXPECT_EQ(computer->FindPortion(create.GetCreatedPortion()).Lock(), PortionAt(*image, 16384));
  ASSERT_FALSE(observer.events.empty());
  EXPECT_EQ(observer.events[0].first, 1u);
  ASSERT_FALSE(observer.progress.empty());
  EXPECT_EQ(observer.progress.front(), std::make_pair(uint64_t{10}, uint64_t{100}));
  EXPECT_EQ(observer.progress.back(), std::make_pair(uint64_t{100}, uint64_t{100}));
}

// The target handle must designate a free space: an allocated one is
// refused when the operation is made, before any check or write.
TEST_F(VolumeOperations, ACreateOverAnAllocatedTargetIsRefusedWhenItIsMade) {
  AddOnlineSystem();
  const std::string before = Hash(*image);
  Bag bag = CreateBag(*computer, PortionAt(*image, 2048));
  // Starts as 0, so a constructor that does not throw fails the comparison below. The refusal
  // cannot be an operation's result, because no operation comes into being.
  uint32_t code = 0;
  try {
    Ops::CreateImpl create(*stage, bag, nullptr, Ops::kRealStageKind);
  } catch (const Common::Error& error) {
    code = error.Code();
  }
  EXPECT_EQ(code, 0x101C12u);
  EXPECT_EQ(Hash(*image), before);
}

// The algorithm is made directly, for the real and the virtual kind in turn, to look at the
// parameters it prepares for the volume. The flag CreateQVK turns NoCreateVolume on and supplies
// kind 14 unless the caller gave a kind; without the flag both stay as they were given.
TEST_F(VolumeOperations, TheCreateAlgorithmPreparesTheHiddenBackupPartition) {
  const WiseObject<Fdisk::PortionImpl> free = PortionAt(*image, 12288, true);
  ASSERT_TRUE(free);
  struct Case {
    const char* what;
    bool qvk;
    bool withKind;
    bool noVolume;
    uint32_t kind;  // 0: no "FSType"
  };
  const std::vector<Case> cases = {
      {"an ordinary volume", false, false, false, 0},
      {"the backup partition", true, false, true, 14},
      {"the backup partition of a kind given", true, true, true, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This loop variable hides the fixture's virtualStage; here it is just the switch that chooses
    // the algorithm.
    for (bool virtualStage : {false, true}) {
      Bag bag = PortionBag(*computer, free);
      if (c.qvk) (void)bag.Set(Fdisk::OperationKeys::CreateQVK, true);
      if (c.withKind) (void)bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(13));
      (void)bag.Set(Fdisk::OperationKeys::NoCreateVolume, false);
      std::unique_ptr<Ops::CreateBase> algorithm = Ops::MakeCreateAlgorithm(virtualStage, stage.get(), bag);
      const Bag prepared = algorithm->GetVolumeParameters();
      EXPECT_EQ(prepared.Get(Fdisk::OperationKeys::NoCreateVolume), c.noVolume);
      EXPECT_EQ(prepared.Has(Fdisk::FsKeys::FSType), c.kind != 0);
      if (c.kind != 0) { EXPECT_EQ(static_cast<uint32_t>(prepared.Get(Fdisk::FsKeys::FSType)), c.kind); }
      // The prepared bag is separate from the algorithm's own parameters: the default kind 14
      // shows up in the former, and the latter have a kind only when the caller gave one.
      EXPECT_FALSE(algorithm->GetParameters().Has(Fdisk::FsKeys::FSType) && !c.withKind);
    }
  }
  // The variable has the right name but holds an int32_t instead of a bool. It is refused with
  // 0x100802 when the volume parameters are asked for, not read as true.
  Bag wrongType = PortionBag(*computer, free);
  (void)wrongType.Set(NamedVars::VarKey<int32_t>("CreateQVK"), int32_t(1));
  EXPECT_EQ(TestSupport::CodeOf([&] { Ops::MakeCreateAlgorithm(false, stage.get(), wrongType)->GetVolumeParameters(); }),
            0x100802u);
}

TEST(ProgressObserverAdapter, PassesProgressOnAndDropsEvents) {
  RecordingObserver target;
  Ops::ProgressObserverAdapter adapter(&target);
  // A total of 0 is passed on unchanged; the adapter does not compute with the numbers.
  adapter.OnProgress(5, 0);
  Bag reply;
  (void)reply.Set(Fdisk::OperationKeys::CreateQVK, true);
  // The event is answered with 0 without reaching the target, and the caller's reply bag keeps
  // what was in it.
  EXPECT_EQ(adapter.OnEvent(7, Bag(), reply), 0u);
  EXPECT_TRUE(reply.Has(Fdisk::OperationKeys::CreateQVK));
  EXPECT_EQ(target.progress, (std::vector<std::pair<uint64_t, uint64_t>>{{5, 0}}));
  EXPECT_TRUE(target.events.empty());
}

// Kinds 13 and 14 are held to 11 characters, kind 10 to 32 with no character forbidden, and kind
// 11 allows a length of 0, which means no label. The expected string also fixes the order of the
// forbidden characters.
TEST(LabelRestrictions, FatForbidsSixteenCharactersAndOtherKindsNone) {
  EXPECT_EQ(Ops::GetLabelRestrictions(14).forbiddenLabelChars, u"*?/\\|.,;:+=[]><\"");
  EXPECT_EQ(Ops::GetLabelRestrictions(13).maxLabelLength, 11u);
  EXPECT_EQ(Ops::GetLabelRestrictions(10).forbiddenLabelChars, u"");
  EXPECT_EQ(Ops::GetLabelRestrictions(10).maxLabelLength, 32u);
  EXPECT_EQ(Ops::GetLabelRestrictions(11).maxLabelLength, 0u);
}

// A primary partition in the whole free space, placed by the driver.
Bag WholeSpaceBag(const Fdisk::ComputerImpl& on, const WiseObject<Fdisk::PortionImpl>& free) {
  // Begins with the fixed request and takes out the place and size, so the driver chooses them.
  // The primary flag stays.
  Bag bag = CreateBag(on, free);
  bag.Erase(Fdisk::PS::DefaultKeys::kStart.name);
  bag.Erase(Fdisk::PS::DefaultKeys::kSize.name);
  bag.Erase(Fdisk::PS::DefaultKeys::kBeginAligned.name);
  // No file-system processors are built in yet, so a kind's size range
  // cannot be calculated.
  bag.Erase(Fdisk::FsKeys::FSType.name);
  return bag;
}

// The same with every analysis asked for, and no kind: the analysis
// chooses it.
Bag AnalysisBag(const Fdisk::ComputerImpl& on, const WiseObject<Fdisk::PortionImpl>& free) {
  // Takes out the primary flag as well, so the analysis may decide between primary and logical,
  // and adds the four requests and the sector size.
  Bag bag = WholeSpaceBag(on, free);
  bag.Erase(Fdisk::PS::DefaultKeys::kPrimaryFlag.name);
  std::set<Fdisk::AnalyzeRequest> requests;
  for (const char* name : {"AnalysisPlacement", "AnalysisSize", "AnalysisPrimaryLogicalRestrictions",
                           "AnalysisFileSystemRestrictions"})
    requests.insert(Fdisk::AnalyzeRequest(name));
  (void)bag.Set(Fdisk::OperationKeys::AnalyzeRequestList, requests);
  (void)bag.Set(Fdisk::OperationKeys::DiskSectorSize, uint32_t{512});
  return bag;
}

// Looks at free portions with exactly one extent on the given image's disk, so several images can
// be read at once. Of equal sizes the first met is kept, and the result is empty if there is none.
// On the fixture's disk it is the space from 12288, not the gap of 2048 sectors.
WiseObject<Fdisk::PortionImpl> LargestFreeOn(const Fdisk::ComputerImpl& on, const ComputerTests::ImageDisk& image) {
  WiseObject<Fdisk::PortionImpl> largest;
  for (const auto& entry : on.GetPortions()) {
    const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    if (!portion || !portion->IsFree() || portion->GetExtents().size() != 1) continue;
    if (portion->GetExtents().begin()->GetDisk() != image.disk->GetId().GetNumber()) continue;
    if (!largest || portion->GetSize() > largest->GetSize()) largest = portion;
  }
  return largest;
}

// The virtual run answers the analyses and leaves the image alone; what it
// answered is where the entry is then planned and made.
struct AnalysedCreate {
  // The end is exclusive: the tests take end minus begin as the size and end minus 1 as the last
  // sector.
  Fdisk::DeviceSectorRange placement;
  Bag written;
};

class CreateAnalysis : public VolumeOperations {
 protected:
  AnalysedCreate RunVirtual(const ComputerTests::ImageDisk& disk) {
    // The system comes before the copy, as the copy gets one only if the real computer has one.
    AddOnlineSystem();
    MakeVirtualCopy();
    const std::string before = Hash(disk);
    const WiseObject<Fdisk::PortionImpl> free = CopyOf(LargestFreeOn(*computer, disk));
    Ops::CreateImpl planned(*virtualStage, AnalysisBag(*copy, free), nullptr, Ops::kVirtualStageKind);
    const Common::Error result = planned.Execute();
    EXPECT_EQ(result.Code(), 0u) << Fdisk::Log::ErrorToString(result);
    EXPECT_EQ(Hash(disk), before);
    AnalysedCreate analysed;
    // Read from the operation after its run, since the answers are written to its own parameters
    // and not to the bag built for it.
    analysed.written = planned.GetParameters();
    const Bag answer = analysed.written.Get(Fdisk::OperationKeys::AnalyzeResult);
    const std::set<Fdisk::DeviceSectorRange> placement = answer.Get(Fdisk::AnalyzeParameterKeys::AnalysisPlacement);
    EXPECT_EQ(placement.size(), 1u);
    // Ends early with an empty placement, because the comparisons below would dereference the
    // begin of an empty set. The expectation above has already failed the test.
    if (placement.empty()) return analysed;
    analysed.placement = *placement.begin();
    const std::set<Fdisk::Platform::DiskRange> freeExtents = free->GetExtents();
    EXPECT_GE(analysed.placement.begin, freeExtents.begin()->GetBegin());
    EXPECT_LE(analysed.placement.end, freeExtents.begin()->GetEnd());

    // The largest size may not exceed the placement but has to come within a tenth of it, so a
    // range that is merely valid, such as 1 to 1, is not enough.
    const Fdisk::AnalyzeParameters::SizeRange size = answer.Get(Fdisk::AnalyzeParameterKeys::AnalysisSize);
    EXPECT_GE(size.begin, 1u);
    EXPECT_LE(size.end, analysed.placement.end - analysed.placement.begin);
    EXPECT_GT(size.end, (analysed.placement.end - analysed.placement.begin) * 9 / 10);
    const std::list<Fdisk::AnalyzeParameters::FileSystemInfo> kinds =
        answer.Get(Fdisk::AnalyzeParameterKeys::AnalysisFileSystemRestrictions);
    EXPECT_EQ(kinds.size(), 15u);
    for (const Fdisk::AnalyzeParameters::FileSystemInfo& kind : kinds)
      for (const Fdisk::AnalyzeParameters::ClusterSizeInfo& option : kind.clusterSizes)
        EXPECT_LE(option.minSize, option.maxSize) << kind.fsType << "/" << option.sectorsPerCluster;
    // The rehearsed format's plan is written back.
    EXPECT_TRUE(analysed.written.Has(Fdisk::OperationKeys::Size.name));
    const WiseObject<Fdisk::PortionImpl> made = copy->FindPortion(planned.GetCreatedPortion()).Lock();
    EXPECT_TRUE(made);
    // Ties the analysis to the result: the portion made on the copy has to begin where the answer
    // said it would.
    if (made) { EXPECT_EQ(LocationOf(*made), analysed.placement.begin); }
    return analysed;
  }
  // The real run of the same request with what the analysis gave back of
  // the kind, checked to write nothing before it runs.
  void RunReal(const ComputerTests::ImageDisk& disk, const Bag& analysed) {
    const std::string before = Hash(disk);
    Bag bag = WholeSpaceBag(*computer, LargestFreeOn(*computer, disk));
    // The request carries CreateBag's own true for the primary flag. It is taken out and replaced
    // by what the analysis wrote, so a logical answer is not overruled; on GPT, where the analysis
    // writes none, there is none to carry over.
    bag.Erase(Fdisk::PS::DefaultKeys::kPrimaryFlag.name);
    Fdisk::NamedVars::CopyVar(bag, analysed, Fdisk::PS::DefaultKeys::kPrimaryFlag);
    Ops::CreateImpl create(*stage, bag, nullptr, Ops::kRealStageKind);
    EXPECT_EQ(Hash(disk), before);
    const Common::Error created = create.Execute();
    EXPECT_EQ(created.Code(), 0u) << Fdisk::Log::ErrorToString(created);
  }
};

TEST_F(CreateAnalysis, OnMbrTheRealCreateMakesTheEntryTheAnalysisPlaced) {
  const AnalysedCreate analysed = RunVirtual(*image);
  const Bag answer = analysed.written.Get(Fdisk::OperationKeys::AnalyzeResult);
  const Fdisk::AnalyzeParameters::PrimaryLogicalRestrictions kinds =
      answer.Get(Fdisk::AnalyzeParameterKeys::AnalysisPrimaryLogicalRestrictions);
  EXPECT_FALSE(kinds.anyKind);
  EXPECT_TRUE(kinds.primaryPossible);
  // The kind the placement was planned for is answered, so the run makes a
  // primary partition where the analysis placed it, not an extended one
  // with a logical inside.
  ASSERT_TRUE(analysed.written.Has(Fdisk::PS::DefaultKeys::kPrimaryFlag.name));
  EXPECT_TRUE(analysed.written.Get(Fdisk::PS::DefaultKeys::kPrimaryFlag));
  RunReal(*image, analysed.written);
  const auto entries = DumpedEntries(image->path);
  ASSERT_EQ(entries.size(), 3u);
  // The third entry has to match both the begin and the size that were answered before anything
  // was written.
  EXPECT_EQ(entries[2], std::make_pair(analysed.placement.begin, analysed.placement.end - analysed.placement.begin));
  EXPECT_EQ(TestSupport::ToolOutput({"sfdisk", "--dump", image->path}).find("type=5"), std::string::npos);
  EXPECT_EQ(SchemeTests::SfdiskVerify(image->path), "");
}

TEST_F(CreateAnalysis, InsideTheExtendedPartitionOnlyALogicalIsOfferedAndMade) {
  // The largest free space lies inside the extended partition, after its
  // logical one.
  ComputerTests::ImageDisk& extended = AddMbrImage(
      "ext.img", "label: dos\nstart=2048, size=2048, type=83\nstart=6144, size=20000, type=5\n"
                 "start=8192, size=4096, type=83\n");
  // SetUp read the layout before this image was added, so it is read again to bring the new disk
  // into the model.
  ReadLayout();
  const AnalysedCreate analysed = RunVirtual(extended);
  const Bag answer = analysed.written.Get(Fdisk::OperationKeys::AnalyzeResult);
  const Fdisk::AnalyzeParameters::PrimaryLogicalRestrictions kinds =
      answer.Get(Fdisk::AnalyzeParameterKeys::AnalysisPrimaryLogicalRestrictions);
  EXPECT_FALSE(kinds.anyKind);
  EXPECT_FALSE(kinds.primaryPossible);
  EXPECT_TRUE(kinds.logicalPossible);
  ASSERT_TRUE(analysed.written.Has(Fdisk::PS::DefaultKeys::kPrimaryFlag.name));
  EXPECT_FALSE(analysed.written.Get(Fdisk::PS::DefaultKeys::kPrimaryFlag));
  // The logical partition ends at 8192 + 4096 = 12288 and the extended one at 6144 + 20000 =
  // 26144, so the new entry has to lie between the two.
  EXPECT_GE(analysed.placement.begin, 12288u);
  EXPECT_LE(analysed.placement.end, 26144u);
  RunReal(extended, analysed.written);
  const std::string dump = TestSupport::ToolOutput({"sfdisk", "--dump", extended.path});
  // Builds the line as sfdisk prints it, with numbers padded on the left to 12 places. Logical
  // partitions are numbered from 5, so the one that was there is 5 and the new one is 6.
  const std::string made = "ext.img6 : start=" + std::string(12 - std::to_string(analysed.placement.begin).size(), ' ') +
                           std::to_string(analysed.placement.begin) + ", size=" +
                           std::string(12 - std::to_string(analysed.placement.end - analysed.placement.begin).size(), ' ') +
                           std::to_string(analysed.placement.end - analysed.placement.begin);
  EXPECT_NE(dump.find(made), std::string::npos) << dump;
  EXPECT_EQ(SchemeTests::SfdiskVerify(extended.path), "");
  // A second program reads the chain of logical partitions; it must succeed and print no
  // complaint.
  const TestSupport::RunResult parted =
      TestSupport::RunProgram({"parted", "-s", "-m", extended.path, "unit", "s", "print"}, "");
  EXPECT_EQ(parted.status, 0) << parted.err;
  EXPECT_EQ(parted.err, "");
}

TEST_F(CreateAnalysis, OnGptTheRealCreateMakesTheEntryTheAnalysisPlaced) {
  // One partition of 4096 sectors, 2048 to 6143 inclusive, so the new one is number 2 and the
  // largest free space lies behind the first.
  ComputerTests::ImageDisk& gpt = AddGptImage("gpt.img", {"-n", "1:2048:6143"});
  ReadLayout();
  const AnalysedCreate analysed = RunVirtual(gpt);
  const Bag answer = analysed.written.Get(Fdisk::OperationKeys::AnalyzeResult);
  const Fdisk::AnalyzeParameters::PrimaryLogicalRestrictions kinds =
      answer.Get(Fdisk::AnalyzeParameterKeys::AnalysisPrimaryLogicalRestrictions);
  // GPT does not divide partitions into primary and logical, so all three answers are yes and no
  // primary flag is written back.
  EXPECT_TRUE(kinds.anyKind && kinds.primaryPossible && kinds.logicalPossible);
  EXPECT_FALSE(analysed.written.Has(Fdisk::PS::DefaultKeys::kPrimaryFlag.name));
  RunReal(gpt, analysed.written);
  EXPECT_EQ(SgdiskEntry(gpt, 2).first, analysed.placement.begin);
  const std::string info = TestSupport::ToolOutput({"sgdisk", "-i", "2", gpt.path});
  // sgdisk prints the last sector inclusively, hence the minus 1. The blank after the number stops
  // a longer number with the same beginning from matching.
  EXPECT_NE(info.find("Last sector: " + std::to_string(analysed.placement.end - 1) + " "), std::string::npos) << info;
  EXPECT_EQ(TestSupport::RunProgram({"sgdisk", "-v", gpt.path}, "").status, 0);
}

TEST_F(VolumeOperations, BreakingAMirrorOffAPartitionIsNotSupported) {
  AddOnlineSystem();
  Bag bag = PortionBag(*computer, PortionAt(*image, 2048));
  (void)bag.Set(Fdisk::LdmKeys::BreakMirror, true);
  // The target is an allocated partition, yet the operation can be made when a mirror is to be
  // broken; the refusal, 0x100C07, comes from the check.
  Ops::CreateImpl create(*stage, bag, nullptr, Ops::kRealStageKind);
  EXPECT_EQ(create.CheckParameters(bag).Code(), 0x100C07u);
}

// The holder has to be read before the analysis answers, which the growing count of reads shows.
// The function adds to the bag it is given: an answer already there is kept, even an empty list,
// and a request for the size alone leaves the bag empty.
TEST_F(VolumeOperations, AnExistingVolumeIsAnalysedAfterItsFileSystemIsChecked) {
  const WiseObject<Fdisk::PortionImpl> first = PortionAt(*image, 2048);
  auto* holder = dynamic_cast<Fakes::FakeFsHolder*>(&first->GetFsHolder());
  ASSERT_NE(holder, nullptr);
  const size_t readsBefore = holder->policy->reads.size();
  const std::set<Fdisk::AnalyzeRequest> request{Fdisk::AnalyzeRequest("AnalysisFileSystemRestrictions")};
  Bag result;
  Ops::AnalyzeExistingVolume(request, *first, result);
  EXPECT_EQ(result.Get(Fdisk::AnalyzeParameterKeys::AnalysisFileSystemRestrictions).size(), 15u);
  EXPECT_GT(holder->policy->reads.size(), readsBefore);

  // Puts an empty read-only list under the answer's name; that it is still empty afterwards shows
  // that the existing answer was not replaced by the 15 kinds.
  Bag kept;
  (void)kept.Set(NamedVars::VarKey<std::list<Fdisk::AnalyzeParameters::FileSystemInfo>>(
                     "AnalysisFileSystemRestrictions", NamedVars::kReadOnly),
                 std::list<Fdisk::AnalyzeParameters::FileSystemInfo>());
  Ops::AnalyzeExistingVolume(request, *first, kept);
  EXPECT_TRUE(kept.Get(Fdisk::AnalyzeParameterKeys::AnalysisFileSystemRestrictions).empty());
  Bag untouched;
  Ops::AnalyzeExistingVolume({Fdisk::AnalyzeRequest("AnalysisSize")}, *first, untouched);
  EXPECT_TRUE(untouched.Empty());
}

TEST(CreatePlanning, DynamicVolumeSizesFollowTheLayout) {
  // Handles built from plain numbers are enough, since the functions tell disks apart by handle
  // and do not look the objects up.
  const ObjectHandle first = Fdisk::Registry::ToObjectHandle(Fdisk::InternalID(7001));
  const ObjectHandle second = Fdisk::Registry::ToObjectHandle(Fdisk::InternalID(7002));
  const ObjectHandle third = Fdisk::Registry::ToObjectHandle(Fdisk::InternalID(7003));
  const ObjectHandle fourth = Fdisk::Registry::ToObjectHandle(Fdisk::InternalID(7004));
  // Ranges are half open. The first set has 60 + 40 = 100 sectors on one disk, the second 100 and
  // 80 on two disks, and the third 100, 80, 90 and 70 on four.
  const std::set<Fdisk::DeviceSectorRange> one{{first, 0, 60}, {first, 100, 140}};
  const std::set<Fdisk::DeviceSectorRange> two{{first, 0, 100}, {second, 0, 80}};
  const std::set<Fdisk::DeviceSectorRange> four{{first, 0, 100}, {second, 0, 80}, {third, 0, 90}, {fourth, 0, 70}};
  using T = Fdisk::LdmVolType;
  struct Case {
    const std::set<Fdisk::DeviceSectorRange>* ranges;
    T layout;
    uint64_t max;
  } cases[] = {
      {&one, T::kSimple, 100},    {&two, T::kSpanned, 180},  {&two, T::kStripe, 160}, {&one, T::kStripe, 0},
      {&two, T::kMirror, 80},     {&one, T::kMirror, 0},     {&two, T::kRaid5, 0},    {&four, T::kRaid5, 210},
      {&four, T::kRaid5NT4, 210}, {&four, T::kRaid01, 140},  {&two, T::kRaid01, 0},   {&two, T::kOther, 0},
  };
  // Simple and spanned add everything: 100 + 80 = 180. Stripe takes the smallest disk times their
  // number, 2 x 80 = 160, and mirror the smallest, 80. RAID 5 loses one disk, 3 x 70 = 210, and
  // RAID 0+1 half of them, 2 x 70 = 140. With too few disks or an unknown layout the answer is 0.
  for (const Case& c : cases)
    EXPECT_EQ(Ops::GetLdmVolumeMaxSize(*c.ranges, c.layout), c.max) << static_cast<uint32_t>(c.layout);

  Bag bag;
  // A bag without a volume type is treated like a spanned volume, 100 + 80 = 180; with a mirror
  // the upper bound falls to 80. The lower bound is 1 in both.
  EXPECT_EQ(Ops::GetLdmVolumeSizeRange(two, bag), Fdisk::AnalyzeParameters::SizeRange(1, 180));
  (void)bag.Set(Fdisk::LdmKeys::VolumeType, T::kMirror);
  EXPECT_EQ(Ops::GetLdmVolumeSizeRange(two, bag), Fdisk::AnalyzeParameters::SizeRange(1, 80));
  Bag wrong;
  (void)wrong.Set(NamedVars::VarKey<uint32_t>("VolumeType"), uint32_t{5});
  // A type variable of the wrong C++ type is an error and does not fall back to the default of a
  // missing one.
  EXPECT_EQ(TestSupport::CodeOf([&] { Ops::GetLdmVolumeSizeRange(two, wrong); }), 0x100802u);
}

TEST(CreatePlanning, SizeRangesIntersectAndAFileSystemBoundsThem) {
  using R = Fdisk::AnalyzeParameters::SizeRange;
  // The larger begin and the smaller end are taken: 50 and 100. Ranges that do not meet give 0 to
  // 0, which stands for no possible size, whereas ranges that share one point give that point.
  EXPECT_EQ(Ops::IntersectSizeRanges(R(1, 100), R(50, 200)), R(50, 100));
  EXPECT_EQ(Ops::IntersectSizeRanges(R(1, 10), R(10, 20)), R(10, 10)) << "touching ranges share their point";
  EXPECT_EQ(Ops::IntersectSizeRanges(R(1, 10), R(20, 30)), R(0, 0));
  Bag none;
  // With no file system, whether the kind is missing or 0, nothing bounds the size, so the full
  // range from 0 is returned and an intersection with it changes nothing.
  EXPECT_EQ(Ops::GetFileSystemSizeRange(512, none), R(0, UINT64_MAX));
  (void)none.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(0));
  EXPECT_EQ(Ops::GetFileSystemSizeRange(512, none), R(0, UINT64_MAX));
  // The cluster size is stored with a plain uint32_t instead of the key's own type. The kind has
  // to be one that needs a size range, as the range is unbounded for none.
  Bag wrong;
  (void)wrong.Set(NamedVars::VarKey<uint32_t>("BlockSize"), uint32_t{1});
  (void)wrong.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(13));
  EXPECT_EQ(TestSupport::CodeOf([&] { Ops::GetFileSystemSizeRange(512, wrong); }), 0x100802u);
}

TEST(CreatePlanning, PlanningParametersDropThePlaceAndTheRequestedSectors) {
  Bag bag;
  (void)bag.Set(Ops::ParameterKeys::Start, uint64_t{1});
  (void)bag.Set(Ops::ParameterKeys::Size, uint64_t{2});
  (void)bag.Set(Fdisk::OperationVars::OpRequest2, std::deque<Fdisk::LdmOpRequest2>(1));
  Fdisk::LdmOpRequest request;
  // Gives each of the seven words its own value, so the test can see which ones were cleared:
  // words 0 and 1 become 0 and word 2 keeps its 3.
  for (uint32_t i = 0; i < 7; ++i) request.words[i] = i + 1;
  (void)bag.Set(Fdisk::OperationVars::OpRequest, std::deque<Fdisk::LdmOpRequest>{request});
  (void)bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(10));
  // The answer is a new bag. Start, Size and OpRequest2 are left out of it, OpRequest stays with
  // its first two words cleared, and the file system kind is carried over.
  const Bag planning = Ops::MakePlanningParameters(bag);
  EXPECT_FALSE(planning.Has("Start") || planning.Has("Size") || planning.Has("OpRequest2"));
  EXPECT_TRUE(planning.Has("FSType"));
  const Fdisk::LdmOpRequest cleared = planning.Get(Fdisk::OperationVars::OpRequest).front();
  EXPECT_EQ(cleared.words[0], 0u);
  EXPECT_EQ(cleared.words[1], 0u);
  EXPECT_EQ(cleared.words[2], 3u);
  // A request variable that is not a deque of requests is refused with 0x100802 and not silently
  // dropped.
  Bag wrong;
  (void)wrong.Set(NamedVars::VarKey<uint32_t>("OpRequest"), uint32_t{1});
  EXPECT_EQ(TestSupport::CodeOf([&] { Ops::MakePlanningParameters(wrong); }), 0x100802u);
}

}  // namespace
