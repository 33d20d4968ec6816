// The copy operation through the stages' factories over sparse MBR and GPT
// images: the virtual run plans the entry and writes nothing, the real one
// puts the entry where the virtual one said, with the source's type, and
// the copy cut out of the image passes the file-system checker while the
// source keeps its bytes. A target sharing sectors with the source is
// refused before anything is written.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/operations/data-moving/copy_placement.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/operations/disk_space.h"
#include "engine/operations/location_info.h"
#include "engine/operations/scheme_portion_lookups.h"
#include "engine/schemes/plain_default_parameters.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/fakes/fake_ldm_driver.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
using ResizeTesting::Bag;
using TestSupport::CodeOf;
namespace Ops = Fdisk::Operations;

constexpr uint32_t kCopyFailed = 0x10300F;
constexpr uint32_t kInvalidParameter = 0x100404;
constexpr uint64_t kSourceStart = 2048;

bool ChainHolds(Common::Error error, uint32_t code) {
  for (; error.Code() != 0; error = error.Reason())
    if (error.Code() == code) return true;
  return false;
}

std::string Entry(uint64_t start, uint64_t size) {
  const std::string a = std::to_string(start), b = std::to_string(size);
  return "start=" + std::string(12 - a.size(), ' ') + a + ", size=" + std::string(12 - b.size(), ' ') + b;
}

// The dump's line of the entry that starts at `start`; "" when none.
std::string EntryLine(const std::string& dump, uint64_t start) {
  const std::string key = "start=" + std::string(12 - std::to_string(start).size(), ' ') + std::to_string(start);
  const size_t at = dump.find(key);
  if (at == std::string::npos) return "";
  return dump.substr(at, dump.find('\n', at) - at);
}

enum class FileSystem { kExt4, kFat32 };

class CopyOperation : public Fakes::StandardLdmDriverLeftOut, public ResizeTesting::ResizeImageTest {
 protected:
  // Kind 0: the raw processor copies the sectors; the FAT processors here
  // read and format but do not copy.
  static Bag CopyBag(const Bag& source, const Bag& target) {
    Bag bag(target);
    (void)bag.Set(Fdisk::OperationKeys::Source, source);
    (void)bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(0));
    return bag;
  }
  // An ext4 or a FAT32 in the source's place.
  void MakeFileSystem(FileSystem kind) {
    TestSupport::RunResult made;
    if (kind == FileSystem::kExt4) {
      made = TestSupport::RunProgram({PlatformTest::SbinTool("mkfs.ext4"), "-F", "-q", "-b", "1024", "-E",
                                      "offset=" + std::to_string(kSourceStart * 512), images[0],
                                      std::to_string(size_ / 2)});
    } else {
      made = TestSupport::RunProgram({PlatformTest::SbinTool("mkfs.fat"), "-F", "32", "-S", "512", "-s", "1",
                                      "--offset", std::to_string(kSourceStart), "-n", "COPIED", images[0],
                                      std::to_string(size_ / 2)});
    }
    ASSERT_EQ(made.status, 0) << made.err;
  }
  std::string Cut(size_t disk, uint64_t start, uint64_t size, const std::string& name) {
    const std::string cut = dir_ / name;
    const TestSupport::RunResult copied =
        TestSupport::RunProgram({"dd", "if=" + images.at(disk), "of=" + cut, "bs=512", "skip=" + std::to_string(start),
                                 "count=" + std::to_string(size), "status=none"});
    EXPECT_EQ(copied.status, 0) << copied.err;
    return cut;
  }
  std::string Check(FileSystem kind, size_t disk, uint64_t start) {
    const std::string cut = Cut(disk, start, size_, "check.img");
    const TestSupport::RunResult checked =
        kind == FileSystem::kExt4 ? TestSupport::RunProgram({PlatformTest::SbinTool("e2fsck"), "-fn", cut})
                                  : TestSupport::RunProgram({PlatformTest::SbinTool("fsck.fat"), "-n", cut});
    return checked.status == 0 ? "" : checked.out + checked.err;
  }
  std::string SourceSha() {
    return OperationsTesting::Sha256(Cut(0, kSourceStart, size_, "source.img"));
  }
  // Where the copy's new portion lies on `on`.
  static std::pair<uint64_t, uint64_t> Placed(Ops::Copy& copy, const Fdisk::ComputerImpl& on) {
    const WiseObject<Fdisk::PortionImpl> made = on.FindPortion(copy.GetNewPortionHandle()).Lock();
    EXPECT_TRUE(made);
    if (!made || made->GetExtents().size() != 1) return {0, 0};
    return {made->GetExtents().begin()->GetBegin(), made->GetExtents().begin()->GetSize()};
  }
  // The copy names its source as its origin; the second flag stays 0 so
  // that its sectors remain its own.
  static void ExpectOrigin(Ops::Copy& copy, const Fdisk::ComputerImpl& on, const Bag& source) {
    const WiseObject<Fdisk::PortionImpl> made = on.FindPortion(copy.GetNewPortionHandle()).Lock();
    ASSERT_TRUE(made);
    const Fdisk::Portion::DiskSource origin = made->GetDiskSource();
    EXPECT_EQ(origin.first, 1u);
    EXPECT_EQ(origin.second, 0u);
    EXPECT_EQ(origin.computer, source.GetRequired(Fdisk::ObjectKeys::kComputerHandle, 0));
    EXPECT_EQ(origin.portion, source.GetRequired(Fdisk::ObjectKeys::kPortionHandle, 0));
  }
  // The source's sectors: a FAT32 needs its clusters.
  uint64_t size_ = 8192;
  static std::string Verify(const std::string& label, const std::string& image) {
    return label == "dos" ? SchemeTests::SfdiskVerify(image) : SchemeTests::SgdiskVerify(image);
  }
};

// Starts and sizes in units of the source's size S past sector 2048: the
// source at 0, free space at S, a partition of 2S at 3S; the other disk
// has a small partition and free space after it.
struct Target {
  const char* what;
  size_t disk;
  uint64_t at;  // in S past 2048, or a sector on the other disk
  bool free;
  uint64_t sizeInS;
};

const std::vector<Target> kTargets{
    {"free space on the same disk", 0, 1, true, 1},
    {"free space on another disk", 1, 4096, true, 1},
    {"an existing larger partition", 0, 3, false, 2},
};

constexpr uint64_t kImageBytes = 256u << 20;

struct Layout {
  const char* label;
  const char* type;  // the source's entry type as sfdisk writes it
  FileSystem kind;
  uint64_t size;
  // The copy's type: the source's.
  const char* copiedType;
};

TEST_F(CopyOperation, TheRealEntryLiesWhereTheVirtualRunPutItAndTheCopyChecksClean) {
  const std::vector<Layout> layouts{
      {"dos", "da", FileSystem::kExt4, 8192, "da"},
      {"gpt", "8DA63339-0007-60C0-C436-083AC8230908", FileSystem::kExt4, 8192,
       "8DA63339-0007-60C0-C436-083AC8230908"},
      {"dos", "c", FileSystem::kFat32, 81920, "c"},
      {"gpt", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", FileSystem::kFat32, 81920,
       "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
  };
  for (const Layout& layout : layouts) {
    for (const Target& target : kTargets) {
      SCOPED_TRACE(std::string(layout.label) + " " + layout.type + ": " + target.what);
      size_ = layout.size;
      const uint64_t start = target.disk == 0 ? kSourceStart + target.at * size_ : target.at;
      const std::pair<uint64_t, uint64_t> expected(start, target.sizeInS * size_);
      const std::string first = "start=2048, size=" + std::to_string(size_) + ", type=" + layout.type +
                                "\nstart=" + std::to_string(kSourceStart + 3 * size_) +
                                ", size=" + std::to_string(2 * size_) + ", type=" + layout.type + "\n";
      const std::string second = "start=2048, size=2048, type=" + std::string(layout.type) + "\n";
      // One image size for every layout: the platform keeps a device's size
      // for the path it has seen.
      OpenImages(layout.label, {first, second}, kImageBytes);
      MakeFileSystem(layout.kind);
      Open();
      const std::string before0 = OperationsTesting::Sha256(images[0]);
      const std::string before1 = OperationsTesting::Sha256(images[1]);
      const std::string sourceSha = SourceSha();

      const WiseObject<Fdisk::ComputerImpl> copy = OpenVirtual();
      ASSERT_TRUE(copy);
      std::unique_ptr<Ops::Copy> planned = planning->MakeCopy(
          CopyBag(BagAt(*copy, kSourceStart), BagAt(*copy, start, target.free, target.disk)), nullptr);
      const Common::Error predicted = planned->Execute();
      ASSERT_FALSE(predicted.Failed()) << Fdisk::Log::ErrorToString(predicted);
      const std::pair<uint64_t, uint64_t> where = Placed(*planned, *copy);
      EXPECT_EQ(where, expected);
      ExpectOrigin(*planned, *copy, BagAt(*copy, kSourceStart));
      EXPECT_EQ(OperationsTesting::Sha256(images[0]), before0);
      EXPECT_EQ(OperationsTesting::Sha256(images[1]), before1);

      OperationsTesting::RecordingObserver observer;
      std::unique_ptr<Ops::Copy> run = real_->MakeCopy(
          CopyBag(BagAt(*local_, kSourceStart), BagAt(*local_, start, target.free, target.disk)), &observer);
      const Common::Error done = run->Execute();
      ASSERT_FALSE(done.Failed()) << Fdisk::Log::ErrorToString(done);
      EXPECT_EQ(Placed(*run, *local_), where);
      ExpectOrigin(*run, *local_, BagAt(*local_, kSourceStart));
      ASSERT_EQ(observer.events.size(), 1u);
      EXPECT_EQ(observer.events[0].first, 3u);
      const std::string dump = Dump(target.disk);
      const std::string line = EntryLine(dump, where.first);
      EXPECT_NE(line.find(Entry(where.first, where.second)), std::string::npos) << dump;
      if (target.free) {
        EXPECT_EQ(line.substr(line.find(", type=")), std::string(", type=") + layout.copiedType) << dump;
      } else {
        // An existing entry keeps its own type.
        EXPECT_EQ(line.substr(line.find(", type=")), std::string(", type=") + layout.type) << dump;
      }
      EXPECT_NE(EntryLine(Dump(0), kSourceStart).find(Entry(kSourceStart, size_)), std::string::npos);
      EXPECT_EQ(Verify(layout.label, images[target.disk]), "");
      EXPECT_EQ(Check(layout.kind, target.disk, where.first), "");
      EXPECT_EQ(SourceSha(), sourceSha);
      planning.reset();
      CloseLocalComputer();
    }
  }
}

// The source itself, and an existing partition whose sectors overlap the
// source's, are refused by the check and by the run before any write.
TEST_F(CopyOperation, ATargetSharingSectorsWithTheSourceIsRefusedBeforeAnyWrite) {
  const std::vector<std::pair<std::string, std::string>> tables{
      {"dos", "da"}, {"gpt", "8DA63339-0007-60C0-C436-083AC8230908"}};
  for (const auto& table : tables) {
    SCOPED_TRACE(table.first);
    OpenImages(table.first, {"start=2048, size=8192, type=" + table.second + "\n"}, kImageBytes);
    MakeFileSystem(FileSystem::kExt4);
    Open();
    const std::string before = OperationsTesting::Sha256(images[0]);
    const Bag source = BagAt(*local_, kSourceStart);
    const Bag bag = CopyBag(source, source);
    std::unique_ptr<Ops::Copy> run = real_->MakeCopy(bag, nullptr);
    Bag probe(bag);
    const Common::Error checked = run->Probe(probe);
    EXPECT_TRUE(checked.Failed());
    const Common::Error done = run->Execute();
    EXPECT_EQ(done.Code(), kCopyFailed);
    EXPECT_TRUE(ChainHolds(done, kInvalidParameter)) << Fdisk::Log::ErrorToString(done);
    EXPECT_EQ(OperationsTesting::Sha256(images[0]), before);
    CloseLocalComputer();
  }
}

// A dynamic volume laid over the source's region is another layer's view
// of the same sectors: the comparison the check and the run make, over the
// two locations' spaces on the computer's devices, finds the shared
// sectors whichever layer each location belongs to.
TEST_F(CopyOperation, ADynamicVolumeOverTheSourcesSectorsSharesThemThroughTheLocations) {
  struct Row {
    const char* what;
    uint64_t start;
    uint64_t length;
    bool shared;
  };
  const std::vector<Row> rows{
      {"over the whole source", kSourceStart, 8192, true},
      {"sharing the source's last sector", kSourceStart + 8191, 8192, true},
      {"inside the source", kSourceStart + 1024, 1024, true},
      {"right behind the source", kSourceStart + 8192, 8192, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    OpenImages("dos", {"start=2048, size=8192, type=42\n"}, kImageBytes);
    Open();
    const std::string before = OperationsTesting::Sha256(images[0]);
    const WiseObject<Fdisk::PortionImpl> partition = PortionAt(*local_, kSourceStart);
    ASSERT_TRUE(partition);
    // The summary outlives the partition, which the refresh below makes anew.
    const Ops::LocationInfo source(local_->GetWeakSelf(), partition->GetPsPortion().GetLocation());
    const uint32_t device = local_->GetDevices().begin()->first.GetNumber();
    std::unique_ptr<Fakes::FakeLdmDriver> driver(new Fakes::FakeLdmDriver());
    const uint32_t volumeId = driver->AddGroupVolume(device, Ops::GetRawPortionId(*local_, device), row.start,
                                                     row.length, Common::Guid(), 1);
    driver->GiveLowerLayer(volumeId);
    driver->SetComputer(local_->GetWeakSelf());
    const uint32_t driverId = driver->GetId().GetNumber();
    local_->GetDirector().AddDriver(driverId, std::move(driver));
    local_->RefreshLocked(nullptr);
    const WiseObject<Fdisk::PortionImpl> volume = local_->FindPortionById(Fdisk::InternalID(volumeId)).Lock();
    ASSERT_TRUE(volume);
    const Ops::LocationInfo target(local_->GetWeakSelf(), volume->GetPsPortion().GetLocation());
    ASSERT_EQ(Ops::SpacesOf(target).size(), 1u);
    EXPECT_EQ(Ops::SpacesOf(target).front().device.GetNumber(), Ops::SpacesOf(source).front().device.GetNumber());
    EXPECT_EQ(Ops::SpacesOverlap(Ops::SpacesOf(source), Ops::SpacesOf(target)), row.shared);
    EXPECT_EQ(Ops::SpacesOverlap(Ops::SpacesOf(target), Ops::SpacesOf(source)), row.shared);
    EXPECT_EQ(OperationsTesting::Sha256(images[0]), before);
    CloseLocalComputer();
  }
}

TEST_F(CopyOperation, ASizeBelowTheFileSystemsMinimumOrNoRoomIsRefusedAndTheQueriesWaitForARun) {
  OpenImages("dos", {"start=2048, size=8192, type=da\nstart=10240, size=2048, type=da\n"}, kImageBytes);
  MakeFileSystem(FileSystem::kExt4);
  Open();
  const std::string before = OperationsTesting::Sha256(images[0]);
  // The only free space after the second entry is too short for a raw
  // copy that cannot shrink.
  const WiseObject<Fdisk::PortionImpl> free = LargestFree(*local_, 0);
  ASSERT_TRUE(free);
  Bag target = BagFor(*local_, *free);
  (void)target.Set(Fdisk::PS::DefaultKeys::kSize, uint64_t(4096));
  std::unique_ptr<Ops::Copy> run = real_->MakeCopy(CopyBag(BagAt(*local_, kSourceStart), target), nullptr);
  EXPECT_EQ(CodeOf([&] { (void)run->GetNewPortionHandle(); }), 0x101C09u);
  const Common::Error done = run->Execute();
  EXPECT_EQ(done.Code(), kCopyFailed);
  EXPECT_TRUE(ChainHolds(done, kInvalidParameter)) << Fdisk::Log::ErrorToString(done);
  EXPECT_EQ(CodeOf([&] { (void)run->GetNewPortionHandle(); }), 0x101C09u);
  EXPECT_EQ(OperationsTesting::Sha256(images[0]), before);
  CloseLocalComputer();
}

// The check completes the source, refuses what cannot be copied, and
// leaves the new location's keys in the bag without the planning results.
TEST_F(CopyOperation, TheCheckCompletesTheBagOrRefusesWithItsReason) {
  OpenImages("dos", {"start=2048, size=8192, type=da\n"}, kImageBytes);
  MakeFileSystem(FileSystem::kExt4);
  Open();
  const WiseObject<Fdisk::ComputerImpl> copy = OpenVirtual();
  ASSERT_TRUE(copy);
  const WiseObject<Fdisk::PortionImpl> space = LargestFree(*copy, 0);
  ASSERT_TRUE(space);
  const Bag target = BagFor(*copy, *space);
  const Bag source = BagAt(*copy, kSourceStart);
  Bag withoutPortion = source;
  (void)withoutPortion.Erase(Fdisk::ObjectKeys::kPortionHandle.name);
  (void)withoutPortion.Erase(Fdisk::ObjectKeys::kPortionID.name);
  Bag withoutComputer = source;
  (void)withoutComputer.Erase(Fdisk::ObjectKeys::kComputerHandle.name);
  (void)withoutComputer.Erase(Fdisk::ObjectKeys::kComputerID.name);
  struct Row {
    const char* what;
    Bag source;
    uint32_t reason;  // 0: accepted
  };
  const std::vector<Row> rows{
      {"a source without a portion", withoutPortion, kInvalidParameter},
      {"a free space as the source", BagFor(*copy, *space), 0x100C07},
      {"a source without a computer takes the target's", withoutComputer, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Bag bag = CopyBag(row.source, target);
    std::unique_ptr<Ops::Copy> made = planning->MakeCopy(bag, nullptr);
    Ops::CopyImpl& impl = dynamic_cast<Ops::CopyImpl&>(*made);
    EXPECT_FALSE(impl.GetParameters().Has(Fdisk::OperationKeys::CancelFlag.name)) << "a virtual copy is not cancelled";
    const Common::Error checked = impl.CheckParameters(bag);
    if (row.reason != 0) {
      EXPECT_EQ(checked.Code(), kCopyFailed);
      EXPECT_EQ(checked.Reason().Code(), row.reason) << Fdisk::Log::ErrorToString(checked);
      continue;
    }
    ASSERT_FALSE(checked.Failed()) << Fdisk::Log::ErrorToString(checked);
    EXPECT_TRUE(bag.Get(Fdisk::OperationKeys::Source).Has(Fdisk::ObjectKeys::kComputerHandle));
    EXPECT_EQ(bag.GetOr(Fdisk::PS::DefaultKeys::kStart, uint64_t(0)), space->GetExtents().begin()->GetBegin());
    EXPECT_EQ(bag.GetOr(Fdisk::PS::DefaultKeys::kSize, uint64_t(0)), 8192u);
    EXPECT_EQ(bag.GetOr(Fdisk::PS::DefaultKeys::kType, Fdisk::ULong32(0)).value, 0xDAu);
    EXPECT_TRUE(bag.Has(Fdisk::PS::DefaultKeys::kSlotIndex));
    EXPECT_FALSE(bag.Has(Fdisk::HeaderKeys::kPredictedLocationInfo.name));
    EXPECT_FALSE(bag.Has(Fdisk::HeaderKeys::kRemaindSpacePool.name));
    const Common::Error done = made->Execute();
    EXPECT_FALSE(done.Failed()) << Fdisk::Log::ErrorToString(done);
  }
  planning.reset();
  CloseLocalComputer();
}

// The planned parameters as the disk copy asks for them: the caller's keys
// come back with the new ones, a size below the file system's minimum
// leaves the caller's bag as it was, and a read-only start keeps its value.
TEST_F(CopyOperation, ThePlannedParametersKeepTheCallersKeysAndTheSpacesLeft) {
  OpenImages("dos", {"start=2048, size=8192, type=da\n"}, kImageBytes);
  MakeFileSystem(FileSystem::kExt4);
  Open();
  const WiseObject<Fdisk::ComputerImpl> copy = OpenVirtual();
  ASSERT_TRUE(copy);
  const WiseObject<Fdisk::PortionImpl> space = LargestFree(*copy, 0);
  ASSERT_TRUE(space);
  const uint64_t spaceStart = space->GetExtents().begin()->GetBegin();
  const uint64_t spaceSize = space->GetExtents().begin()->GetSize();
  const Fdisk::NamedVars::VarKey<uint64_t> readOnlyStart("Start", Fdisk::NamedVars::kReadOnly);
  struct Row {
    const char* what;
    std::function<void(Bag&)> wish;
    uint32_t code;
    uint64_t start;
    bool typeKept;
  };
  const std::vector<Row> rows{
      {"kind 0 takes the source's type", [](Bag&) {}, 0, spaceStart, true},
      {"another kind leaves the type out",
       [](Bag& bag) { (void)bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(7)); }, 0, spaceStart, false},
      {"a read-only start keeps its value",
       [&](Bag& bag) { (void)bag.Set(readOnlyStart, spaceStart + 2048); }, 0, spaceStart + 2048, true},
      {"a size below the minimum",
       [](Bag& bag) { (void)bag.Set(Fdisk::PS::DefaultKeys::kSize, uint64_t(100)); }, kCopyFailed, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Bag request = CopyBag(BagAt(*copy, kSourceStart), BagFor(*copy, *space));
    row.wish(request);
    std::unique_ptr<Ops::Copy> made = planning->MakeCopy(request, nullptr);
    Bag bag;
    (void)bag.Set(Fdisk::OperationKeys::WipeCycles, int32_t(3));
    const Common::Error planned = Ops::BuildCopyNewParams(dynamic_cast<Ops::CopyImpl&>(*made), bag);
    EXPECT_EQ(planned.Code(), row.code) << Fdisk::Log::ErrorToString(planned);
    if (row.code != 0) {
      EXPECT_EQ(planned.Reason().Code(), kInvalidParameter);
      EXPECT_EQ(bag.GetOr(Fdisk::OperationKeys::WipeCycles, int32_t(0)), 3) << "the caller's bag changed";
      continue;
    }
    EXPECT_FALSE(bag.Has(Fdisk::OperationKeys::WipeCycles.name)) << "the bag is the plan alone";
    EXPECT_EQ(bag.GetOr(Fdisk::PS::DefaultKeys::kStart, uint64_t(0)), row.start);
    EXPECT_EQ(bag.Has(Fdisk::PS::DefaultKeys::kType), row.typeKept);
    ASSERT_TRUE(bag.Has(Fdisk::HeaderKeys::kPredictedLocationInfo));
    ASSERT_TRUE(bag.Has(Fdisk::HeaderKeys::kRemaindSpacePool));
    const std::list<Fdisk::DiskSpace> left = bag.Get(Fdisk::HeaderKeys::kRemaindSpacePool);
    uint64_t remaining = 0;
    for (const Fdisk::DiskSpace& piece : left) remaining += piece.size;
    EXPECT_EQ(remaining, spaceSize - 8192);
  }
  planning.reset();
  CloseLocalComputer();
}

// The estimate moves the same amount off the source and onto the target,
// each at its device's measured speed, and is never 0.
TEST_F(CopyOperation, TheEstimateAddsTheReadAndTheWriteOfTheWholeRawVolume) {
  OpenImages("dos", {"start=2048, size=8192, type=da\n"}, kImageBytes);
  // Bytes of no file system at the volume's head: the engine reads it raw.
  const TestSupport::RunResult filled =
      TestSupport::RunProgram({"dd", "if=/dev/urandom", "of=" + images[0], "bs=512",
                               "seek=" + std::to_string(kSourceStart), "count=64", "conv=notrunc", "status=none"});
  ASSERT_EQ(filled.status, 0) << filled.err;
  Open();
  const WiseObject<Fdisk::PortionImpl> source = PortionAt(*local_, kSourceStart);
  const WiseObject<Fdisk::PortionImpl> space = LargestFree(*local_, 0);
  ASSERT_TRUE(source && space);
  std::unique_ptr<Ops::Copy> made = real_->MakeCopy(CopyBag(BagFor(*local_, *source), BagFor(*local_, *space)), nullptr);
  const uint64_t estimate = made->GetEstimate();
  const uint64_t read = source->GetReadSpeed(false);
  const uint64_t written = space->GetReadSpeed(false);
  ASSERT_NE(read, 0u);
  ASSERT_NE(written, 0u);
  EXPECT_EQ(estimate, 1 + 8192ull * 1000 * 512 / read + 8192ull * 1000 * 512 / written);
  EXPECT_GE(estimate, 1u);
  CloseLocalComputer();
}

}  // namespace

namespace {

// The spaces given to the copy on the second, empty disk: alignment moves a
// place planned at sector 1 up to 128, out of a space that ends there, onto
// sectors another copy may hold; such a copy is refused before any write,
// and one that fits lies where the virtual run put it (the aligner rounds
// the 100 sectors up to 128).
TEST_F(CopyOperation, ThePredictedPlaceStaysInsideTheSpaceItWasGiven) {
  struct Row {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> spaces;
    uint32_t reason;
    std::pair<uint64_t, uint64_t> where;
  };
  const std::vector<Row> rows{
      {"a head space the alignment leaves", {{1, 127}, {4096, 8192}}, 0x103003, {0, 0}},
      {"an aligned space: its own start", {{2048, 2048}}, 0, {2048, 128}},
      {"a head space holding the aligned place", {{1, 4095}}, 0, {128, 128}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    OpenImages("dos", {"start=2048, size=100, type=da\n", ""}, 32u << 20);
    Open();
    const std::string before0 = OperationsTesting::Sha256(images[0]);
    const std::string before1 = OperationsTesting::Sha256(images[1]);
    const auto request = [&](const WiseObject<Fdisk::ComputerImpl>& computer) {
      const Fdisk::ComputerImpl& on = *computer;
      const WiseObject<Fdisk::PortionImpl> space = PortionAt(on, 1, true, 1);
      EXPECT_TRUE(space);
      if (!space) return Bag();
      const Fdisk::DiskSpace whole =
          Ops::SpacesOf(Ops::LocationInfo(computer, space->GetPsPortion().GetLocation())).front();
      std::list<Fdisk::DiskSpace> pool;
      for (const auto& given : row.spaces) {
        Fdisk::DiskSpace piece = whole;
        piece.start = given.first;
        piece.size = given.second;
        pool.push_back(piece);
      }
      Bag bag = CopyBag(BagAt(on, kSourceStart), BagFor(on, *space));
      (void)bag.Set(Fdisk::HeaderKeys::kFilteredNewSpacePool, pool);
      return bag;
    };
    const WiseObject<Fdisk::ComputerImpl> copy = OpenVirtual();
    ASSERT_TRUE(copy);
    std::unique_ptr<Ops::Copy> planned = planning->MakeCopy(request(copy), nullptr);
    const Common::Error predicted = planned->Execute();
    std::unique_ptr<Ops::Copy> run = real_->MakeCopy(request(local_), nullptr);
    const Common::Error done = run->Execute();
    if (row.reason != 0) {
      EXPECT_EQ(predicted.Code(), kCopyFailed) << Fdisk::Log::ErrorToString(predicted);
      EXPECT_EQ(predicted.Reason().Code(), row.reason) << Fdisk::Log::ErrorToString(predicted);
      EXPECT_EQ(done.Code(), kCopyFailed) << Fdisk::Log::ErrorToString(done);
      EXPECT_TRUE(ChainHolds(done, row.reason)) << Fdisk::Log::ErrorToString(done);
      EXPECT_EQ(OperationsTesting::Sha256(images[0]), before0);
      EXPECT_EQ(OperationsTesting::Sha256(images[1]), before1);
    } else {
      ASSERT_FALSE(predicted.Failed()) << Fdisk::Log::ErrorToString(predicted);
      ASSERT_FALSE(done.Failed()) << Fdisk::Log::ErrorToString(done);
      EXPECT_EQ(Placed(*planned, *copy), row.where);
      EXPECT_EQ(Placed(*run, *local_), row.where);
      const std::string dump = Dump(1);
      EXPECT_NE(EntryLine(dump, row.where.first).find(Entry(row.where.first, row.where.second)), std::string::npos)
          << dump;
      EXPECT_EQ(SchemeTests::SfdiskVerify(images[1]), "");
    }
    planning.reset();
    CloseLocalComputer();
  }
}

}  // namespace
