// Copy2 onto whole target disks over sparse images that sfdisk and mkfs
// made: the backup stand-in streams what the raw-clone transmitter reads of
// the source's ext4 and FAT, the engine's disk copy target empties the
// target disks, gives them an MBR, plans with the clone or the proportional
// processor, makes one partition per source volume and binds volume k to
// the partition made for it. sfdisk reads the tables back, each copy is
// compared with its source and checked by e2fsck or fsck.fat; a virtual run
// or a refusal leaves every image's sha256.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "engine/core/base/log.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/portion.h"
#include "engine/operations/copy_target_disk.h"
#include "engine/operations/data_moving_operations.h"
#include "tests/engine/operations/data-moving/copy2_testing.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/fakes/fake_backup.h"
#include "tests/fakes/fake_raw_clone.h"
#include "tests/support/error_testing.h"

namespace {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::WiseObject;
namespace Keys = Fdisk::EngineKeys;

struct CopiedRegion {
  uint64_t start;
  uint64_t sectors;
  bool operator==(const CopiedRegion& other) const { return start == other.start && sectors == other.sectors; }
};

std::ostream& operator<<(std::ostream& out, const CopiedRegion& r) { return out << r.start << "+" << r.sectors; }

// The source: an ext4 of 8 MiB, then a FAT12 of 4 MiB.
const CopiedRegion kSourceExt4{2048, 16384};
const CopiedRegion kSourceFat{18432, 8192};
// Images: the source; A, 32 MiB holding an old partition; B, 16 MiB with
// an empty table; C, 8 MiB and blank; D, 16 MiB with an empty GPT.
constexpr uint64_t kCopy2DiskSizes[] = {32u << 20, 32u << 20, 16u << 20, 8u << 20, 16u << 20};
enum Copy2Disk : int { kDiskSource = 0, kDiskA = 1, kDiskB = 2, kDiskC = 3, kDiskD = 4 };

// sfdisk --dump's partitions of an image, by start.
std::vector<CopiedRegion> DumpedRegions(const std::string& image) {
  const std::string dump = TestSupport::ToolOutput({PlatformTest::SbinTool("sfdisk"), "--dump", image});
  std::vector<CopiedRegion> regions;
  std::istringstream lines(dump);
  for (std::string line; std::getline(lines, line);) {
    const size_t start = line.find("start=");
    const size_t size = line.find("size=");
    if (start == std::string::npos || size == std::string::npos) continue;
    regions.push_back(CopiedRegion{std::stoull(line.substr(start + 6)), std::stoull(line.substr(size + 5))});
  }
  return regions;
}

class Copy2DiskTarget : public Copy2Testing::TwoStageImageTest {
 protected:
  void SetUp() override {
    TwoStageImageTest::SetUp();
    std::vector<std::string> lines;
    const char* const scripts[] = {"label: dos\nstart=2048, size=16384, type=83\nstart=18432, size=8192, type=1\n",
                                   "label: dos\nstart=4096, size=8192, type=83\n", "label: dos\n", "", "label: gpt\n"};
    for (size_t i = 0; i < 5; ++i)
      AddImage("copy2-disk" + std::to_string(i) + ".img", kCopy2DiskSizes[i], scripts[i], lines);
    MakeExt4(kDiskSource, kSourceExt4.start, kSourceExt4.sectors);
    const TestSupport::RunResult fat = TestSupport::RunProgram(
        {PlatformTest::SbinTool("mkfs.fat"), "-F", "12", "-i", "c0b1e512", "--offset=" + std::to_string(kSourceFat.start),
         images_[kDiskSource], std::to_string(kSourceFat.sectors / 2)});
    ASSERT_EQ(fat.status, 0) << fat.err;
    SetManifest(lines);
    OpenLocalComputer();
    OpenPlanningStage();
    backup_.Script().stream = Stream();
    ASSERT_FALSE(backup_.Script().stream.empty());
  }

  WiseObject<Fdisk::DeviceImpl> Device(const Fdisk::ComputerImpl& on, int index) const {
    const auto devices = on.GetDevices();
    if (static_cast<size_t>(index) >= devices.size()) return WiseObject<Fdisk::DeviceImpl>();
    auto it = devices.begin();
    std::advance(it, index);
    return it->second.Lock();
  }

  // The raw clone's stream of both source partitions, read through the
  // source disk at their starts: ext4 as volume 0, the FAT as volume 1.
  std::vector<uint8_t> Stream() {
    const WiseObject<Fdisk::SimpleDisk> disk = Device(*local_, kDiskSource)->GetSimpleDisk(Fdisk::IOAccessMode::ID::Unlocked);
    EXPECT_TRUE(disk);
    if (!disk) return {};
    Common::Error error;
    const std::vector<uint8_t> bytes = Fakes::RawCloneStreamOf(
        {{disk.get(), kSourceExt4.start, kSourceExt4.sectors, 1, 0x83}, {disk.get(), kSourceFat.start, kSourceFat.sectors, 1, 0x01}},
        error);
    EXPECT_FALSE(error.Failed()) << Fdisk::Log::ErrorToString(error);
    return bytes;
  }

  // `spaceOf`: a disk whose free space is named as a target space too.
  Common::Error Run(bool real, const std::vector<int>& disks, bool proportional, int spaceOf = -1) {
    Bag source;
    Fdisk::SetComputerVars(source, On(real));
    (void)source.Set(Fdisk::NamedVars::VarKey<bool>("ProportionalCopy"), proportional);
    Bag bag;
    Keys::HandleList handles;
    for (int disk : disks) handles.push_back(Device(On(real), disk)->GetHandle());
    (void)bag.Set(Keys::DiskHandleList, handles);
    if (spaceOf >= 0) {
      const uint32_t disk = Device(On(real), spaceOf)->GetId().GetNumber();
      Keys::HandleList spaces;
      for (const auto& entry : On(real).GetPortions()) {
        const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
        if (portion && portion->IsFree() && portion->GetExtents().size() == 1 &&
            portion->GetExtents().begin()->GetDisk() == disk)
          spaces.push_back(portion->GetHandle());
      }
      EXPECT_EQ(spaces.size(), 1u);
      (void)bag.Set(Keys::PortionHandleList, spaces);
    }
    Fdisk::SetComputerVars(bag, On(real));
    (void)bag.Set(Fdisk::OperationKeys::Source, source);
    return RunCopy2(real, bag);
  }

  // The allocated partitions (or the free spaces) of disk `index` in a
  // computer's model, by start.
  std::vector<CopiedRegion> ModelRegions(const Fdisk::ComputerImpl& on, int index, bool free = false) const {
    const uint32_t disk = Device(on, index)->GetId().GetNumber();
    std::vector<CopiedRegion> found;
    for (const auto& entry : on.GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || portion->IsFree() != free || !portion->HasLocation()) continue;
      const auto extents = portion->GetExtents();
      if (extents.size() != 1 || extents.begin()->GetDisk() != disk) continue;
      if (!free && extents.begin()->GetBegin() == 0) continue;  // the disk's own raw portion
      found.push_back(CopiedRegion{extents.begin()->GetBegin(), extents.begin()->GetSize()});
    }
    std::sort(found.begin(), found.end(), [](const CopiedRegion& a, const CopiedRegion& b) { return a.start < b.start; });
    return found;
  }

  // The copy of `source` at `at` on image `index` equals the source's
  // sectors and passes the file system's own check.
  void ExpectCopy(int index, const CopiedRegion& at, const CopiedRegion& source, bool ext4) {
    SCOPED_TRACE("copy at " + std::to_string(at.start) + " on image " + std::to_string(index));
    ASSERT_GE(at.sectors, source.sectors);
    const std::string tag = std::to_string(index) + "-" + std::to_string(at.start);
    const std::string copied = CutOut(index, at.start, source.sectors, "copy-" + tag + ".img");
    const std::string original = CutOut(kDiskSource, source.start, source.sectors, "source-" + tag + ".img");
    EXPECT_EQ(OperationsTesting::Sha256(copied), OperationsTesting::Sha256(original));
    const TestSupport::RunResult checked =
        ext4 ? TestSupport::RunProgram({PlatformTest::SbinTool("e2fsck"), "-fn", copied})
             : TestSupport::RunProgram({PlatformTest::SbinTool("fsck.fat"), "-n", copied});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  }

  Fakes::InstalledBackup backup_;
  Fakes::InstalledRawClone raw_;
};

// Where the plan starts in a free space: at its first MiB boundary, where
// the scheme and sfdisk put a new partition (a blank disk's space begins
// right after the table, at sector 1).
CopiedRegion Aligned(const CopiedRegion& space) {
  const uint64_t start = (space.start + 2047) / 2048 * 2048;
  return CopiedRegion{start, space.start + space.sectors - start};
}

// The proportional share of `sectors` in a space of `capacity` holding all
// of the source's `total`.
uint64_t ProportionalShare(uint64_t sectors, uint64_t capacity, uint64_t total) {
  return static_cast<uint64_t>(static_cast<double>(sectors) * (static_cast<double>(capacity) / total));
}

struct Copy2DiskShape {
  const char* name;
  bool proportional;
  std::vector<int> disks;
  int spaceOf;  // -1: no space named
};

class Copy2DiskTargetShapes : public Copy2DiskTarget, public testing::WithParamInterface<Copy2DiskShape> {};

// Each binding shape on the real stage: the tables sfdisk reads, and volume
// k's data in the partition made for it. A virtual run first leaves every
// image as it was and makes no partition in its model.
TEST_P(Copy2DiskTargetShapes, EachSourceVolumeLandsInThePartitionMadeForIt) {
  const Copy2DiskShape& row = GetParam();
  const uint64_t total = kSourceExt4.sectors + kSourceFat.sectors;
  const std::vector<std::string> before = Shas();
  // The space named is B's, as it stands before the run.
  const std::vector<CopiedRegion> namedSpace = ModelRegions(*local_, kDiskB, true);
  const Common::Error planned = Run(false, row.disks, row.proportional, row.spaceOf);
  EXPECT_FALSE(planned.Failed()) << Fdisk::Log::ErrorToString(planned);
  EXPECT_EQ(Shas(), before) << "the virtual run wrote";
  std::vector<std::vector<CopiedRegion>> freeAfterPlan;
  for (int disk : row.disks) {
    EXPECT_TRUE(ModelRegions(*copy_, disk).empty()) << "disk " << disk;
    freeAfterPlan.push_back(ModelRegions(*copy_, disk, true));
  }

  const Common::Error done = Run(true, row.disks, row.proportional, row.spaceOf);
  ASSERT_FALSE(done.Failed()) << Fdisk::Log::ErrorToString(done);
  EXPECT_EQ(OperationsTesting::Sha256(images_[kDiskSource]), before[kDiskSource]) << "the source changed";
  EXPECT_EQ(OperationsTesting::Sha256(images_[kDiskC]), before[kDiskC]) << "a disk not named changed";
  EXPECT_EQ(SchemeTests::SfdiskVerify(images_[kDiskA]), "");

  // Both volumes in one space, from its first sector, in source order,
  // each its share of the space.
  const auto expectBothIn = [&](int image, const CopiedRegion& free) {
    const CopiedRegion space = Aligned(free);
    const std::vector<CopiedRegion> on = DumpedRegions(images_[image]);
    EXPECT_EQ(SchemeTests::SfdiskVerify(images_[image]), "");
    ASSERT_EQ(on.size(), 2u);
    EXPECT_EQ(on[0], (CopiedRegion{space.start, ProportionalShare(kSourceExt4.sectors, space.sectors, total)}));
    EXPECT_EQ(on[1], (CopiedRegion{space.start + on[0].sectors, ProportionalShare(kSourceFat.sectors, space.sectors, total)}));
    EXPECT_LE(on[1].start + on[1].sectors, space.start + space.sectors);
    ExpectCopy(image, on[0], kSourceExt4, true);
    ExpectCopy(image, on[1], kSourceFat, false);
  };
  const std::vector<CopiedRegion> onA = DumpedRegions(images_[kDiskA]);
  if (!row.proportional) {
    EXPECT_EQ(onA, (std::vector<CopiedRegion>{kSourceExt4, kSourceFat}));
    EXPECT_EQ(OperationsTesting::Sha256(images_[kDiskB]), before[kDiskB]);
    ASSERT_EQ(onA.size(), 2u);
    ExpectCopy(kDiskA, onA[0], kSourceExt4, true);
    ExpectCopy(kDiskA, onA[1], kSourceFat, false);
  } else if (row.spaceOf == kDiskB && row.disks.empty()) {
    // No disk: the named space alone, nothing emptied.
    ASSERT_EQ(namedSpace.size(), 1u);
    expectBothIn(kDiskB, namedSpace[0]);
    EXPECT_EQ(OperationsTesting::Sha256(images_[kDiskA]), before[kDiskA]);
  } else if (row.spaceOf == kDiskB) {
    // The named space comes first: the FAT goes there, the larger ext4 to
    // A's space after it, volume 0 bound to the second layout's partition.
    const std::vector<CopiedRegion> onB = DumpedRegions(images_[kDiskB]);
    EXPECT_EQ(SchemeTests::SfdiskVerify(images_[kDiskB]), "");
    ASSERT_EQ(namedSpace.size(), 1u);
    ASSERT_EQ(freeAfterPlan[0].size(), 1u);
    EXPECT_EQ(onB, std::vector<CopiedRegion>{Aligned(namedSpace[0])});
    EXPECT_EQ(onA, std::vector<CopiedRegion>{Aligned(freeAfterPlan[0][0])});
    ASSERT_EQ(onA.size(), 1u);
    ASSERT_EQ(onB.size(), 1u);
    ExpectCopy(kDiskA, onA[0], kSourceExt4, true);
    ExpectCopy(kDiskB, onB[0], kSourceFat, false);
  } else if (row.disks.size() == 1) {
    // The space the emptied disk offered.
    ASSERT_EQ(freeAfterPlan[0].size(), 1u);
    expectBothIn(kDiskA, freeAfterPlan[0][0]);
    EXPECT_EQ(OperationsTesting::Sha256(images_[kDiskB]), before[kDiskB]);
  } else {
    const std::vector<CopiedRegion> onB = DumpedRegions(images_[kDiskB]);
    EXPECT_EQ(SchemeTests::SfdiskVerify(images_[kDiskB]), "");
    ASSERT_EQ(onA.size(), 1u);
    ASSERT_EQ(onB.size(), 1u);
    // Each one alone fills the space of its disk.
    ASSERT_EQ(freeAfterPlan[0].size(), 1u);
    ASSERT_EQ(freeAfterPlan[1].size(), 1u);
    EXPECT_EQ(onB[0], Aligned(freeAfterPlan[0][0]));
    EXPECT_EQ(onA[0], Aligned(freeAfterPlan[1][0]));
    ExpectCopy(kDiskA, onA[0], kSourceExt4, true);
    ExpectCopy(kDiskB, onB[0], kSourceFat, false);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Copy2DiskTargetShapes,
    testing::Values(
        // At their source starts and sizes, on the first target.
        Copy2DiskShape{"CloneOntoA", false, {kDiskA}, -1},
        // From the free space's first aligned sector, scaled to fill it.
        Copy2DiskShape{"ProportionalOntoA", true, {kDiskA}, -1},
        // The larger volume goes to the larger disk, which is the second
        // space: volume 0 is bound to the second layout's partition.
        Copy2DiskShape{"ProportionalOntoBThenA", true, {kDiskB, kDiskA}, -1},
        // B's free space named, A the disk: the named space comes first.
        Copy2DiskShape{"ProportionalIntoBsSpaceThenOntoA", true, {kDiskA}, kDiskB},
        // B's free space alone: no disk is emptied.
        Copy2DiskShape{"ProportionalIntoBsSpaceAlone", true, {}, kDiskB}),
    [](const testing::TestParamInfo<Copy2DiskShape>& info) { return std::string(info.param.name); });

// The refusals, on both stages: none changes an image.
TEST_F(Copy2DiskTarget, RefusalsCarryTheirCodesAndLeaveEveryImage) {
  struct Row {
    const char* name;
    bool real;
    bool proportional;
    std::vector<int> disks;
    int spaceOf;
    uint32_t code;  // in the answer's chain; 0: success
  } const rows[] = {
      // 8 MiB cannot hold the 12 MiB the volumes need.
      {"no placement, virtual", false, true, {kDiskC}, -1, 0x103023},
      {"no placement, real", true, true, {kDiskC}, -1, 0x103023},
      // The clone plans whatever the capacity: the virtual stage makes
      // nothing and passes, the real one cannot make the FAT's partition
      // past C's end and stores nothing.
      {"clone past the end, virtual", false, false, {kDiskC}, -1, 0},
      {"clone past the end, real", true, false, {kDiskC}, -1, 0x103003},
      // Copies are made in MBR tables only: a GPT's free space plans on
      // the virtual stage and is not implemented on the real one.
      {"a GPT space, virtual", false, true, {}, kDiskD, 0},
      {"a GPT space, real", true, true, {}, kDiskD, 0x100401},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> before = Shas();
    const Common::Error result = Run(row.real, row.disks, row.proportional, row.spaceOf);
    const std::vector<uint32_t> chain = OperationsTesting::Chain(result);
    if (row.code == 0)
      EXPECT_FALSE(result.Failed()) << Fdisk::Log::ErrorToString(result);
    else
      EXPECT_NE(std::find(chain.begin(), chain.end(), row.code), chain.end()) << Fdisk::Log::ErrorToString(result);
    EXPECT_EQ(Shas(), before);
    EXPECT_EQ(ModelRegions(*local_, kDiskC), std::vector<CopiedRegion>());
    EXPECT_EQ(ModelRegions(*local_, kDiskD), std::vector<CopiedRegion>());
  }
}

// The target's own bag: a processor of another type is refused, and a
// stage or computer that is gone is an expired reference.
TEST_F(Copy2DiskTarget, TheTargetsBagIsReadAsItsTypesSay) {
  Bag wrongType;
  (void)wrongType.Set(Keys::StageID, real_->GetId());
  (void)wrongType.Set(Fdisk::NamedVars::VarKey<bool>("CopyDataProcessor"), true);
  EXPECT_EQ(TestSupport::CodeOf([&] { Fdisk::SnapshotSupport::MakeBuiltInCopyTargetDisk(false, wrongType); }),
            0x100802u);

  // Without a processor the plan is proportional; without a computer the
  // first record is refused before anything is laid out.
  Bag noComputer;
  (void)noComputer.Set(Keys::StageID, real_->GetId());
  const std::unique_ptr<Fdisk::SnapshotSupport::CopyTargetDisk> target =
      Fdisk::SnapshotSupport::MakeBuiltInCopyTargetDisk(true, noComputer);
  ASSERT_TRUE(target);
  EXPECT_TRUE(target->IsVirtual());
  const std::vector<uint8_t>& stream = backup_.Script().stream;
  const uint32_t header = Common::GetLE32(stream.data());
  uint32_t count = 0;
  EXPECT_EQ(TestSupport::CodeOf([&] { target->Write(stream.data(), header, count); }), 0x101C05u);
}

// A real target holds its computer shared from the first partition made to
// the last bound: a thread that tries for the computer exclusively at
// either step is refused, and one that waits for it gets it only once the
// layout is over, and then finds every copy's partition in the model.
TEST_F(Copy2DiskTarget, AnotherThreadGetsTheComputerOnlyOnceTheLayoutIsBound) {
  Fdisk::ComputerImpl& target = On(true);
  struct ProbeReset {
    ~ProbeReset() { Fdisk::SnapshotSupport::InstalledCopyTargetLayoutProbe() = nullptr; }
  } const reset;
  std::vector<std::string> steps;
  std::vector<bool> tried;
  std::atomic<int> stepsDone{0};
  int stepsWhenTaken = -1;
  std::vector<CopiedRegion> seenByWaiter;
  std::thread waiter;
  Fdisk::SnapshotSupport::InstalledCopyTargetLayoutProbe() = [&](const char* step) {
    steps.push_back(step);
    std::thread other([&] {
      Fdisk::ComputerImpl::LockHolder* held = target.TryLockExclusive();
      tried.push_back(held != nullptr);
      if (held != nullptr) Fdisk::ComputerImpl::UnlockExclusive(held);
    });
    other.join();
    if (!waiter.joinable())
      waiter = std::thread([&] {
        Fdisk::ComputerImpl::LockHolder* held = target.LockExclusive();
        stepsWhenTaken = stepsDone.load();
        seenByWaiter = ModelRegions(target, kDiskA);
        Fdisk::ComputerImpl::UnlockExclusive(held);
      });
    stepsDone.fetch_add(1);
  };
  const Common::Error result = Run(true, {kDiskA}, true);
  if (waiter.joinable()) waiter.join();
  EXPECT_FALSE(result.Failed()) << Fdisk::Log::ErrorToString(result);
  EXPECT_EQ(steps, (std::vector<std::string>{"made", "bound"}));
  EXPECT_EQ(tried, (std::vector<bool>{false, false})) << "refused while the layout holds the computer";
  EXPECT_EQ(stepsWhenTaken, 2) << "the waiting thread gets the computer after the last binding";
  EXPECT_EQ(seenByWaiter.size(), 2u);
  EXPECT_EQ(seenByWaiter, ModelRegions(target, kDiskA));
  EXPECT_EQ(DumpedRegions(images_[kDiskA]), seenByWaiter) << "the table sfdisk reads";
}

}  // namespace
