// The dynamic-volume resize over the master's local computer: MBR images
// sfdisk lays out hold a type-42 partition each, and a dynamic-disk driver
// fake keeps the volumes and the group's free space on them, answering each
// size change (and its preview on a copy) with the size asked or the size
// its log scripts. File systems are fake holders that record their resize
// requests, so the order of volume and file-system steps shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/base/handle_registry.h"
#include "engine/core/base/log.h"
#include "engine/core/engine_keys.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/create_planning.h"
#include "engine/operations/fs_size_calculator.h"
#include "engine/operations/inner_portion_split.h"
#include "engine/operations/ldm_resize.h"
#include "engine/operations/scheme_portion_lookups.h"
#include "engine/platform/contiguous_disk.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/operations/ldm_resize_support.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/fakes/fake_fs_policy.h"
#include "tests/fakes/fake_ldm_driver.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
namespace NamedVars = Fdisk::NamedVars;
namespace Ops = Fdisk::Operations;
using Bag = NamedVars::VarContainer;
using TestSupport::CodeOf;

constexpr uint32_t kGroup = 7;
// Every disk's type-42 partition begins here; disk i's is 40960 + 2048 i
// sectors long, which tells the disks apart.
constexpr uint64_t kHolderStart = 2048;
constexpr uint64_t kVolumeSize = 8192;

Common::Guid VolumeGuid(int n) {
  uint8_t bytes[16] = {};
  bytes[0] = static_cast<uint8_t>(n);
  bytes[15] = 0x5A;
  return Common::Guid::FromBytes(bytes);
}

uint64_t HolderSize(size_t disk) { return 40960 + 2048 * disk; }

using LdmResizeTesting::FileSystemOf;

class LdmResizeTest : public Fakes::StandardLdmDriverLeftOut, public ResizeTesting::ResizeImageTest {
 protected:
  void TearDown() override {
    (void)Ops::InstallAlgorithmMakers(false, Ops::AlgorithmMakers());
    (void)Ops::InstallAlgorithmMakers(true, Ops::AlgorithmMakers());
    planning.reset();
    ResizeImageTest::TearDown();
  }

  // `dynamic` disks with a type-42 partition each, then `plain` disks
  // with an empty table; the driver holds nothing yet.
  void OpenDisks(size_t dynamic, size_t plain = 0) {
    std::vector<std::string> scripts;
    for (size_t i = 0; i < dynamic; ++i)
      scripts.push_back("start=" + std::to_string(kHolderStart) + ", size=" + std::to_string(HolderSize(i)) +
                        ", type=42\n");
    for (size_t i = 0; i < plain; ++i) scripts.push_back("");
    OpenImages("dos", scripts);
    Open();
    for (size_t i = 0; i < dynamic; ++i) devices.push_back(DeviceOf(i));
    driver = new Fakes::FakeLdmDriver();
    log = driver->GetChangeLog();
    log->answer = Common::Error();
    log->deleteAnswer = Common::Error();
  }
  // Hands the driver to the computer; the model then shows its portions.
  void Publish() {
    std::unique_ptr<Fakes::FakeLdmDriver> owned(driver);
    owned->SetComputer(local_->GetWeakSelf());
    const uint32_t id = owned->GetId().GetNumber();
    local_->GetDirector().AddDriver(id, std::move(owned));
    local_->RefreshLocked(nullptr);
  }
  Fakes::LdmRun Run(size_t disk, uint64_t offset, uint64_t length) const {
    return Fakes::LdmRun{devices[disk], Ops::GetRawPortionId(*local_, devices[disk]), kHolderStart + offset, length};
  }
  // A simple volume at the start of disk 0 and the group's free space
  // behind it, on every dynamic disk.
  void OpenSimpleVolume(size_t dynamic = 1, size_t plain = 0) {
    OpenDisks(dynamic, plain);
    (void)driver->AddLayoutVolume({Run(0, 0, kVolumeSize)}, 2, kVolumeSize, VolumeGuid(1), kGroup);
    std::vector<Fakes::LdmRun> free{Run(0, kVolumeSize, HolderSize(0) - kVolumeSize)};
    for (size_t i = 1; i < dynamic; ++i) free.push_back(Run(i, 0, HolderSize(i)));
    (void)driver->AddFreeSpace(free, kGroup);
    Publish();
  }

  uint32_t DeviceOf(size_t disk) const {
    for (const auto& entry : local_->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || portion->IsFree() || !portion->HasLocation()) continue;
      const auto extents = portion->GetExtents();
      if (extents.size() == 1 && extents.begin()->GetBegin() == kHolderStart &&
          extents.begin()->GetSize() == HolderSize(disk))
        return extents.begin()->GetDisk();
    }
    ADD_FAILURE() << "no disk " << disk;
    return 0;
  }
  static WiseObject<Fdisk::PortionImpl> Volume(const Fdisk::ComputerImpl& on, int n) {
    for (const auto& entry : on.GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || portion->IsFree() || portion->GetSchemeType() != Fdisk::PS::Type::kLdm) continue;
      const auto* location = dynamic_cast<const Fdisk::LdmLocation*>(portion->GetLocation());
      if (location != nullptr && location->GetVolumeGuid() == VolumeGuid(n)) return portion;
    }
    return WiseObject<Fdisk::PortionImpl>();
  }
  // `length` sectors of disk i from the first of its type-42 partition.
  WiseObject<Fdisk::SimpleDisk> PartitionView(size_t disk, uint64_t length) {
    const WiseObject<Fdisk::DeviceImpl> device = local_->FindDeviceById(Fdisk::InternalID(devices[disk])).Lock();
    EXPECT_TRUE(device);
    if (!device) return WiseObject<Fdisk::SimpleDisk>();
    return WiseObject<Fdisk::SimpleDisk>(
        new Fdisk::ContiguousDisk(device->GetRawSimpleDisk(), kHolderStart, length));
  }
  static WiseObject<Fdisk::PortionImpl> GroupFree(const Fdisk::ComputerImpl& on) {
    for (const auto& entry : on.GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (portion && portion->IsFree() && portion->GetSchemeType() == Fdisk::PS::Type::kLdm) return portion;
    }
    return WiseObject<Fdisk::PortionImpl>();
  }
  // The computer of the stage kind asked for.
  WiseObject<Fdisk::ComputerImpl> On(bool virtualStage) { return virtualStage ? OpenVirtual() : local_; }
  Fdisk::StageImpl& StageOf(bool virtualStage) { return virtualStage ? *planning : *real_; }
  // The algorithm the stage's factory makes for the volume.
  std::unique_ptr<Ops::ResizeBase> Make(bool virtualStage, const Fdisk::PortionImpl& volume, const Bag& request,
                                        const Fdisk::ComputerImpl& on) {
    return ResizeImageTest::Make(StageOf(virtualStage), BagFor(on, volume), request);
  }
  static WiseObject<Fakes::FakeFsPolicy> GiveFileSystem(Fdisk::PortionImpl& portion, uint64_t size) {
    return LdmResizeTesting::GiveFileSystem(portion, size);
  }
  // The sizes the driver was asked for, in call order.
  std::vector<uint64_t> AskedSizes() const {
    std::vector<uint64_t> sizes;
    for (const Bag& change : log->changes) sizes.push_back(change.GetOr(Fdisk::OperationKeys::Size, uint64_t(0)));
    return sizes;
  }
  std::vector<std::string> Hashes() const {
    std::vector<std::string> hashes;
    for (const std::string& image : images) hashes.push_back(OperationsTesting::Sha256(image));
    return hashes;
  }

  Fakes::FakeLdmDriver* driver = nullptr;  // the director's once published
  std::shared_ptr<Fakes::LdmChangeLog> log;
  std::vector<uint32_t> devices;
};

// A placement as device id and sector range.
using Place = std::tuple<uint32_t, uint64_t, uint64_t>;
std::vector<Place> Places(const std::set<Fdisk::DeviceSectorRange>& ranges) {
  std::vector<Place> places;
  for (const Fdisk::DeviceSectorRange& range : ranges)
    places.emplace_back(Fdisk::Registry::ToInternalID(range.device).GetNumber(), range.begin, range.end);
  std::sort(places.begin(), places.end());
  return places;
}

Bag SizeRequest(uint64_t size) {
  Bag request;
  (void)request.Set(Fdisk::OperationKeys::Size, size);
  return request;
}

// In place: the include case grows (or keeps) the volume and resizes the
// file system after it to what the driver gave; the exclude case shrinks
// the file system first, to no more than the driver's plan, then the
// volume. The driver is asked once on a copy, then for real.
TEST_F(LdmResizeTest, InPlaceResizesKeepTheFileSystemInsideWhatTheDriverGives) {
  struct Case {
    const char* name;
    bool hasSize;
    uint64_t requested;
    std::vector<uint64_t> given;  // scripted: the preview's, then the change's
    uint32_t code;
    uint64_t volume;                  // the volume's size afterwards
    std::vector<uint64_t> fsTargets;  // the file-system resizes, in order
    size_t changesAtFsResize;         // driver calls made before it
  };
  const std::vector<Case> cases{
      {"grow", true, 12288, {}, 0, 12288, {12288}, 2},
      // The same extent asks nothing of the file system: it is left alone.
      {"same size", true, kVolumeSize, {}, 0, kVolumeSize, {}, 0},
      {"no size asked", false, 0, {}, 0, kVolumeSize, {}, 0},
      {"grow, the driver gives less", true, 12288, {10240, 10240}, 0, 10240, {10240}, 2},
      {"grow, the driver would cut the volume", true, 12288, {6000}, 0x10047F, kVolumeSize, {}, 0},
      {"grow, the change cuts the volume", true, 12288, {12288, 6000}, 0x10047F, 6000, {}, 0},
      {"shrink", true, 6144, {}, 0, 6144, {6144}, 1},
      {"shrink, the driver gives less", true, 6144, {5120, 5120}, 0, 5120, {5120}, 1},
      {"shrink, the driver gives more", true, 6144, {7168, 7168}, 0, 7168, {6144}, 1},
      {"shrink, the change gives less than planned", true, 6144, {5120, 4096}, 0x10047F, 4096, {5120}, 1},
  };
  OpenSimpleVolume();
  for (bool virtualStage : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (virtualStage ? " (virtual)" : " (real)"));
      CloseLocalComputer();
      devices.clear();
      OpenSimpleVolume();
      const std::vector<std::string> before = Hashes();
      const WiseObject<Fdisk::ComputerImpl> on = On(virtualStage);
      ASSERT_TRUE(on);
      const WiseObject<Fdisk::PortionImpl> volume = Volume(*on, 1);
      ASSERT_TRUE(volume);
      const WiseObject<Fakes::FakeFsPolicy> fs = GiveFileSystem(*volume, kVolumeSize);
      std::vector<size_t> changesAtResize;
      fs->onResize = [&](Fdisk::FS::ResizeRequest& request) {
        changesAtResize.push_back(log->changes.size());
        Fdisk::FS::Information planned;
        planned.level = Fdisk::FS::Levels::kChecked;
        planned.info = request.target;
        *request.info = planned;
      };
      log->changes.clear();
      log->givenSizes = c.given;
      log->sizedChanges = 0;

      const Bag request = c.hasSize ? SizeRequest(c.requested) : Bag();
      std::unique_ptr<Ops::ResizeBase> resize = Make(virtualStage, *volume, request, *on);
      ASSERT_TRUE(resize);
      EXPECT_EQ(resize->IsVirtualStage(), virtualStage);
      EXPECT_EQ(CodeOf([&] { resize->Resize(); }), c.code);

      const WiseObject<Fdisk::PortionImpl> after = Volume(*on, 1);
      ASSERT_TRUE(after);
      EXPECT_EQ(after->GetLocation()->GetSize(), c.volume);
      std::vector<uint64_t> targets;
      for (const Fdisk::FS::ResizeRequest& each : fs->resizes) {
        EXPECT_EQ(each.source.Size, kVolumeSize);
        EXPECT_EQ(each.target.Start, 0u);
        targets.push_back(each.target.Size);
      }
      EXPECT_EQ(targets, c.fsTargets);
      if (!c.fsTargets.empty()) EXPECT_EQ(changesAtResize, std::vector<size_t>{c.changesAtFsResize});
      if (c.code == 0) {
        const auto* done = dynamic_cast<Ops::LdmResize*>(resize.get());
        ASSERT_NE(done, nullptr);
        EXPECT_EQ(done->GetRequestedSize(), c.volume);
        EXPECT_EQ(resize->GetResult().first, after->GetHandle());
        // The plan on a copy, then the change itself, both for the size asked.
        const uint64_t asked = c.hasSize ? c.requested : kVolumeSize;
        EXPECT_EQ(AskedSizes(), (std::vector<uint64_t>{asked, asked}));
      }
      // The driver fake writes nothing and the tables stay as they were.
      EXPECT_EQ(Hashes(), before);
    }
  }
}

// After the growth the real stage reads the file system afresh: one the
// change already resized is left alone unless a format parameter is given.
TEST_F(LdmResizeTest, AFileSystemTheGrowthResizedIsLeftUnlessAFormatParameterIsGiven) {
  struct Case {
    const char* name;
    void (*add)(Bag&);
    bool resized;
  };
  const std::vector<Case> cases{
      {"no format parameter", [](Bag&) {}, false},
      {"FSType", [](Bag& b) { (void)b.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(Fdisk::FsTypes::kNtfs)); }, true},
      {"BlockSize", [](Bag& b) { (void)b.Set(Fdisk::FsKeys::BlockSize, Fdisk::ULong32{8}); }, true},
      {"BytesPerInode", [](Bag& b) { (void)b.Set(Fdisk::FsKeys::BytesPerInode, Fdisk::ULong32{4096}); }, true},
  };
  OpenSimpleVolume();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloseLocalComputer();
    devices.clear();
    OpenSimpleVolume();
    const WiseObject<Fdisk::PortionImpl> volume = Volume(*local_, 1);
    ASSERT_TRUE(volume);
    const WiseObject<Fakes::FakeFsPolicy> fs = GiveFileSystem(*volume, kVolumeSize);
    // What the device holds once the driver has grown the volume.
    fs->onRead = [&](Fdisk::FS::ReadRequest& read) {
      *read.info = FileSystemOf(log->changes.size() >= 2 ? 12288 : kVolumeSize);
      read.info->level = read.level;
    };
    const int invalidated = fs->invalidates;
    Bag request = SizeRequest(12288);
    c.add(request);
    std::unique_ptr<Ops::ResizeBase> resize = Make(false, *volume, request, *local_);
    ASSERT_TRUE(resize);
    resize->Resize();
    EXPECT_GT(fs->invalidates, invalidated) << "the holder was not cleared";
    EXPECT_EQ(fs->resizes.size(), c.resized ? 1u : 0u);
    if (c.resized) { EXPECT_EQ(fs->resizes.front().target.Size, 12288u); }
  }
}

// A target that is another portion: the volume is copied there and the
// source deleted, whatever the sizes; the result names the copy. The
// volume holds a FAT that mkfs.fat made at the start of disk 0's type-42
// partition (with a file in it); the target is the group's free space at
// the start of disk 1's.
TEST_F(LdmResizeTest, AnotherTargetCopiesTheVolumeThereAndDeletesTheSource) {
  // Large enough for a FAT16 of mkfs.fat's own choosing.
  constexpr uint64_t kCopied = 32768;
  OpenDisks(2);
  ASSERT_EQ(TestSupport::RunProgram({PlatformTest::SbinTool("mkfs.fat"), "-F", "16", "--offset",
                                     std::to_string(kHolderStart), images[0], std::to_string(kCopied / 2)})
                .status,
            0);
  const std::string note = dir_ / "note.txt";
  std::ofstream(note) << "held across the copy\n";
  const std::string at = "@@" + std::to_string(kHolderStart * 512);
  ASSERT_EQ(TestSupport::RunProgram({"mcopy", "-i", images[0] + at, note, "::/NOTE.TXT"}).status, 0);
  (void)driver->AddLayoutVolume({Run(0, 0, kCopied)}, 2, kCopied, VolumeGuid(1), kGroup, PartitionView(0, kCopied));
  (void)driver->AddFreeSpace({Run(1, 0, kCopied)}, kGroup, PartitionView(1, kCopied));
  Publish();
  const std::vector<std::string> before = Hashes();

  const WiseObject<Fdisk::ComputerImpl> on = OpenVirtual();
  ASSERT_TRUE(on);
  const WiseObject<Fdisk::PortionImpl> volume = Volume(*on, 1);
  ASSERT_TRUE(volume);
  ASSERT_EQ(volume->GetFsHolder().GetInfo().FSType, Fdisk::FsTypes::kFat16);
  const WiseObject<Fdisk::PortionImpl> space = GroupFree(*on);
  ASSERT_TRUE(space);
  const uint32_t sourceId = volume->GetId().GetNumber();
  Bag request = BagFor(*on, *space);
  (void)request.Set(Fdisk::OperationKeys::Size, kCopied);
  std::unique_ptr<Ops::ResizeBase> resize = Make(true, *volume, request, *on);
  ASSERT_TRUE(resize);
  ASSERT_EQ(CodeOf([&] { resize->Resize(); }), 0u);

  EXPECT_EQ(log->deleted, std::vector<uint32_t>{sourceId});
  ASSERT_EQ(log->created.size(), 1u);
  EXPECT_TRUE(log->changes.empty()) << "no size step";
  EXPECT_FALSE(Volume(*on, 1));
  const WiseObject<Fdisk::PortionImpl> copy = on->FindPortion(resize->GetResult().first).Lock();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->GetId().GetNumber(), log->created.front());
  EXPECT_EQ(resize->GetPortionHandle(), copy->GetHandle());
  // The plan of the copy is the source's file system.
  EXPECT_EQ(copy->GetFsHolder().GetInfo().FSType, Fdisk::FsTypes::kFat16);
  EXPECT_EQ(Hashes(), before);
}

// A copy that fails leaves the source in place: it is deleted only after
// its data are in the copy.
TEST_F(LdmResizeTest, ACopyThatFailsKeepsTheSource) {
  OpenDisks(2);
  (void)driver->AddLayoutVolume({Run(0, 0, kVolumeSize)}, 2, kVolumeSize, VolumeGuid(1), kGroup,
                                PartitionView(0, kVolumeSize));
  (void)driver->AddFreeSpace({Run(1, 0, kVolumeSize)}, kGroup, PartitionView(1, kVolumeSize));
  Publish();
  const WiseObject<Fdisk::PortionImpl> volume = Volume(*local_, 1);
  ASSERT_TRUE(volume);
  // The holder describes a file system the sectors (all zero) do not hold.
  (void)GiveFileSystem(*volume, kVolumeSize);
  const WiseObject<Fdisk::PortionImpl> space = GroupFree(*local_);
  ASSERT_TRUE(space);
  std::unique_ptr<Ops::ResizeBase> resize = Make(false, *volume, BagFor(*local_, *space), *local_);
  ASSERT_TRUE(resize);
  EXPECT_NE(CodeOf([&] { resize->Resize(); }), 0u);
  EXPECT_EQ(log->created.size(), 1u);
  EXPECT_TRUE(log->deleted.empty());
  EXPECT_TRUE(Volume(*local_, 1));
}

// Placements: free space of the group, on the volume's own disks only for
// layouts whose columns or plexes stay on them. Sizes: what the driver
// would give for the file system's smallest and largest size.
TEST_F(LdmResizeTest, TheAnalysisOffersTheGroupsFreeSpaceByLayoutAndTheSizesTheDriverPlans) {
  OpenDisks(4);
  struct Layout {
    int volume;
    uint32_t kind;
    std::vector<size_t> disks;  // where its runs lie
    std::vector<size_t> offered;
    bool lower;  // keeps a lower-layer location: its own runs are offered too
  };
  const std::vector<Layout> layouts{
      {1, 2, {0}, {0, 1, 2, 3}, false}, {2, 3, {0, 1}, {0, 1, 2, 3}, false}, {3, 4, {0, 1}, {0, 1}, false},
      {4, 5, {0, 1}, {0, 1}, false},    {5, 6, {0, 1, 2}, {0, 1, 2}, false}, {6, 2, {3}, {0, 1, 2, 3}, true},
  };
  // Volume n takes the n-th 1024 sectors of each of its disks; the free
  // space lies behind all of them.
  for (const Layout& l : layouts) {
    std::vector<Fakes::LdmRun> runs;
    for (size_t disk : l.disks) runs.push_back(Run(disk, 1024 * (l.volume - 1), 1024));
    const uint32_t id = driver->AddLayoutVolume(runs, l.kind, 1024 * runs.size(), VolumeGuid(l.volume), kGroup);
    if (l.lower) driver->GiveLowerLayer(id);
  }
  const uint64_t used = 1024 * layouts.size();
  std::vector<Fakes::LdmRun> free;
  for (size_t disk = 0; disk < 4; ++disk) free.push_back(Run(disk, used, HolderSize(disk) - used));
  (void)driver->AddFreeSpace(free, kGroup);
  Publish();

  for (const Layout& l : layouts) {
    SCOPED_TRACE("layout " + std::to_string(l.kind));
    const WiseObject<Fdisk::PortionImpl> volume = Volume(*local_, l.volume);
    ASSERT_TRUE(volume);
    (void)GiveFileSystem(*volume, kVolumeSize);
    std::unique_ptr<Ops::ResizeBase> resize;
    ASSERT_EQ(CodeOf([&] { resize = Make(false, *volume, Bag(), *local_); }), 0u);
    ASSERT_TRUE(resize);
    Bag analysis;
    Fdisk::SetComputerVars(analysis, *local_);
    Fdisk::SetPortionVars(analysis, *volume);
    (void)analysis.Set(Fdisk::OperationKeys::Source, analysis);
    const std::map<std::string, std::string> asked{{"AnalysisPlacement", ""}, {"AnalysisSize", ""}};
    log->changes.clear();
    log->givenSizes.clear();
    log->sizedChanges = 0;
    Common::Error answered;
    ASSERT_EQ(CodeOf([&] { answered = resize->Analyze(asked, analysis); }), 0u);
    ASSERT_EQ(answered.Code(), 0u) << Fdisk::Log::ErrorToString(answered);
    const Bag result = analysis.Get(Fdisk::OperationKeys::AnalyzeResult);

    std::vector<Place> expected;
    for (size_t disk : l.offered) {
      // The volume's own run joins the free space right behind it.
      const bool own = l.lower && std::find(l.disks.begin(), l.disks.end(), disk) != l.disks.end();
      const uint64_t begin = own ? 1024 * (l.volume - 1) : used;
      expected.emplace_back(devices[disk], kHolderStart + begin, kHolderStart + HolderSize(disk));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Places(result.Get(Fdisk::AnalyzeParameterKeys::AnalysisPlacement)), expected);

    const std::unique_ptr<Ops::FsSizeCalculator, void (*)(Ops::FsSizeCalculator*)> sizes(
        Ops::FsSizeCalculator::Create(volume), &Ops::FsSizeCalculator::Destroy);
    const Fdisk::AnalyzeParameters::SizeRange range = result.Get(Fdisk::AnalyzeParameterKeys::AnalysisSize);
    EXPECT_EQ(range.begin, sizes->GetMinimalSize());
    EXPECT_EQ(range.end, sizes->GetMaximalSize(UINT64_MAX));
    std::vector<uint64_t> planned = AskedSizes();
    std::sort(planned.begin(), planned.end());
    EXPECT_EQ(planned, (std::vector<uint64_t>{range.begin, range.end}));
  }
}

TEST_F(LdmResizeTest, TheAnalysisAnswersOnlyWhatIsAskedAndRefusesWhatItCannotTell) {
  OpenSimpleVolume();
  const WiseObject<Fdisk::PortionImpl> volume = Volume(*local_, 1);
  ASSERT_TRUE(volume);
  (void)GiveFileSystem(*volume, kVolumeSize);
  std::unique_ptr<Ops::ResizeBase> resize = Make(false, *volume, Bag(), *local_);
  ASSERT_TRUE(resize);
  Bag named;
  Fdisk::SetComputerVars(named, *local_);
  Fdisk::SetPortionVars(named, *volume);
  Bag analysis = named;
  (void)analysis.Set(Fdisk::OperationKeys::Source, named);

  const std::unique_ptr<Ops::FsSizeCalculator, void (*)(Ops::FsSizeCalculator*)> sizes(
      Ops::FsSizeCalculator::Create(volume), &Ops::FsSizeCalculator::Destroy);
  const uint64_t smallest = sizes->GetMinimalSize();
  const uint64_t largest = sizes->GetMaximalSize(UINT64_MAX);
  struct Case {
    const char* name;
    std::map<std::string, std::string> asked;
    std::map<uint64_t, uint64_t> given;
    uint32_t code;
    bool size;
    bool placement;
  };
  const std::vector<Case> cases{
      {"placement only", {{"AnalysisPlacement", ""}}, {}, 0, false, true},
      {"size only", {{"AnalysisSize", ""}}, {}, 0, true, false},
      {"an inverted size range", {{"AnalysisSize", ""}}, {{smallest, 9000}, {largest, 100}}, 0x10047F, false, false},
      {"file-system restrictions", {{"AnalysisFileSystemRestrictions", ""}}, {}, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bag bag = analysis;
    log->sizeFor = c.given;
    Common::Error answered;
    EXPECT_EQ(CodeOf([&] { answered = resize->Analyze(c.asked, bag); }), c.code);

    if (c.code != 0) {
      EXPECT_FALSE(bag.Has(Fdisk::OperationKeys::AnalyzeResult));
      continue;
    }
    EXPECT_EQ(answered.Code(), 0u);
    const Bag result = bag.Get(Fdisk::OperationKeys::AnalyzeResult);
    EXPECT_EQ(result.Has(Fdisk::AnalyzeParameterKeys::AnalysisSize), c.size);
    EXPECT_EQ(result.Has(Fdisk::AnalyzeParameterKeys::AnalysisPlacement), c.placement);
    EXPECT_EQ(result.Has(Fdisk::AnalyzeParameterKeys::AnalysisFileSystemRestrictions),
              c.asked.count("AnalysisFileSystemRestrictions") != 0);
  }

  // Nothing asked: nothing written, not even "Source" is looked for.
  Bag untouched = named;
  EXPECT_EQ(resize->Analyze({}, untouched).Code(), 0u);
  EXPECT_EQ(untouched.Size(), named.Size());
  // A request without its source, or with a source that is no bag.
  Bag sourceless = named;
  EXPECT_EQ(CodeOf([&] { resize->Analyze({{"AnalysisSize", ""}}, sourceless); }), 0x100803u);
  Bag wrong = named;
  (void)wrong.Set(NamedVars::VarKey<uint64_t>("Source"), uint64_t{1});
  EXPECT_EQ(CodeOf([&] { resize->Analyze({{"AnalysisSize", ""}}, wrong); }), 0x100802u);
}

// The change parameters: the algorithm's own with the size asked, the
// request's dynamic-disk requests and the file system's kind; read-only
// variables keep their values.
TEST_F(LdmResizeTest, TheChangeParametersCarryTheSizeTheRequestsAndTheFileSystemKind) {
  OpenSimpleVolume();
  const WiseObject<Fdisk::PortionImpl> volume = Volume(*local_, 1);
  ASSERT_TRUE(volume);
  (void)GiveFileSystem(*volume, kVolumeSize);
  Fdisk::LdmOpRequest op;
  op.words[0] = 11;
  const std::deque<Fdisk::LdmOpRequest> ops{op};

  Bag request = SizeRequest(12288);
  (void)request.Set(Fdisk::LdmKeys::OpRequest, ops);
  std::unique_ptr<Ops::ResizeBase> resize = Make(false, *volume, request, *local_);
  ASSERT_TRUE(resize);
  (void)resize->GetParameters().Set(Fdisk::LdmKeys::OpRequest, std::deque<Fdisk::LdmOpRequest>());
  Bag change = resize->GetChangeParameters();
  EXPECT_EQ(change.Get(Fdisk::OperationKeys::Size), 12288u);
  ASSERT_EQ(change.Get(Fdisk::LdmKeys::OpRequest).size(), 1u);
  EXPECT_EQ(change.Get(Fdisk::LdmKeys::OpRequest).front().words[0], 11u);
  EXPECT_EQ(change.Get(Fdisk::FsKeys::FSType), Fdisk::fs_type(Fdisk::FsTypes::kNtfs));
  EXPECT_EQ(change.Get(Fdisk::ObjectKeys::kPortionHandle), volume->GetHandle());
  // The resize bag forbids the format's fitting.
  EXPECT_TRUE(dynamic_cast<Ops::LdmResize&>(*resize).GetResizeParameters().Get(Fdisk::FsKeys::FormatDisableFitting));

  // Without requests in the resize bag the algorithm's own go.
  std::unique_ptr<Ops::ResizeBase> plain = Make(false, *volume, SizeRequest(12288), *local_);
  (void)plain->GetParameters().Set(Fdisk::LdmKeys::OpRequest, ops);
  EXPECT_FALSE(plain->GetChangeParameters().Has(Fdisk::LdmKeys::OpRequest));

  // Read-only variables are left as they were.
  Bag fixed = BagFor(*local_, *volume);
  (void)fixed.Set(NamedVars::VarKey<uint64_t>("Size", NamedVars::kReadOnly), 1);
  (void)fixed.Set(NamedVars::VarKey<Fdisk::fs_type>("FSType", NamedVars::kReadOnly), Fdisk::fs_type(3));
  (void)fixed.Set(NamedVars::VarKey<std::deque<Fdisk::LdmOpRequest>>("OpRequest", NamedVars::kReadOnly), ops);
  Bag noFitting = SizeRequest(12288);
  (void)noFitting.Set(NamedVars::VarKey<bool>("FormatDisableFitting", NamedVars::kReadOnly), false);
  std::unique_ptr<Ops::ResizeBase> held = Ops::MakeLdmResize(false, real_.get(), fixed, noFitting);
  const Bag kept = held->GetChangeParameters();
  EXPECT_EQ(kept.Get(Fdisk::OperationKeys::Size), 1u);
  EXPECT_EQ(kept.Get(Fdisk::FsKeys::FSType), Fdisk::fs_type(3));
  EXPECT_EQ(kept.Get(Fdisk::LdmKeys::OpRequest).size(), 1u);
  EXPECT_FALSE(dynamic_cast<Ops::LdmResize&>(*held).GetResizeParameters().Get(Fdisk::FsKeys::FormatDisableFitting));
}

TEST_F(LdmResizeTest, TheFactoryMakesTheEnginesOwnAlgorithmUnlessAMakerIsInstalled) {
  OpenSimpleVolume();
  const WiseObject<Fdisk::PortionImpl> volume = Volume(*local_, 1);
  ASSERT_TRUE(volume);
  (void)GiveFileSystem(*volume, kVolumeSize);
  for (bool virtualStage : {false, true}) {
    SCOPED_TRACE(virtualStage);
    const WiseObject<Fdisk::ComputerImpl> on = On(virtualStage);
    ASSERT_TRUE(on);
    const WiseObject<Fdisk::PortionImpl> own = Volume(*on, 1);
    ASSERT_TRUE(own);
    std::unique_ptr<Ops::ResizeBase> made = Make(virtualStage, *own, SizeRequest(12288), *on);
    if (virtualStage) {
      EXPECT_NE(dynamic_cast<Ops::LdmResizeVirtual*>(made.get()), nullptr);
    } else {
      EXPECT_NE(dynamic_cast<Ops::LdmResizeReal*>(made.get()), nullptr);
    }
    const auto* ldm = dynamic_cast<Ops::LdmResize*>(made.get());
    ASSERT_NE(ldm, nullptr);
    EXPECT_EQ(ldm->GetCurrentSize(), kVolumeSize);
    EXPECT_EQ(ldm->GetRequestedSize(), 12288u);

    // An installed maker is asked instead.
    std::vector<Ops::AlgorithmScheme> asked;
    Ops::AlgorithmMakers makers;
    makers.resize = [&asked](Ops::AlgorithmScheme scheme, Fdisk::StageImpl* stage, const Bag& first,
                             const Bag& second) {
      asked.push_back(scheme);
      return Ops::MakeLdmResize(false, stage, first, second);
    };
    (void)Ops::InstallAlgorithmMakers(virtualStage, makers);
    (void)Make(virtualStage, *own, Bag(), *on);
    (void)Ops::InstallAlgorithmMakers(virtualStage, Ops::AlgorithmMakers());
    EXPECT_EQ(asked, std::vector<Ops::AlgorithmScheme>{Ops::AlgorithmScheme::kLdm});
  }
  // A "Size" of another type, and a portion that is no dynamic volume.
  Bag wrong;
  (void)wrong.Set(NamedVars::VarKey<std::string>("Size"), std::string("large"));
  EXPECT_EQ(CodeOf([&] { Ops::MakeLdmResize(false, real_.get(), BagFor(*local_, *volume), wrong); }), 0x100802u);
  // Without the driver the disk's partition is a table entry.
  CloseLocalComputer();
  devices.clear();
  OpenDisks(1);
  WiseObject<Fdisk::PortionImpl> partition;
  for (const auto& entry : local_->GetPortions()) {
    const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    if (portion && !portion->IsFree() && portion->GetSchemeType() == Fdisk::PS::Type::kMbr) partition = portion;
  }
  ASSERT_TRUE(partition);
  delete driver;
  EXPECT_EQ(CodeOf([&] { Ops::MakeLdmResize(true, real_.get(), BagFor(*local_, *partition), Bag()); }), 0x100C06u);
}

// The file system's read error stops the resize before the driver is
// asked anything.
TEST_F(LdmResizeTest, AnUnreadableFileSystemStopsTheResizeBeforeAnyChange) {
  OpenSimpleVolume();
  const WiseObject<Fdisk::PortionImpl> volume = Volume(*local_, 1);
  ASSERT_TRUE(volume);
  const WiseObject<Fakes::FakeFsPolicy> fs = GiveFileSystem(*volume, kVolumeSize);
  fs->answer.info.Error = Common::Error(COMMON_LINE_TAG, 0x10C00A, u"scripted read failure");
  std::unique_ptr<Ops::ResizeBase> resize = Make(false, *volume, SizeRequest(12288), *local_);
  ASSERT_TRUE(resize);
  log->changes.clear();
  EXPECT_EQ(CodeOf([&] { resize->Resize(); }), 0x10C00Au);
  EXPECT_TRUE(log->changes.empty());
  EXPECT_TRUE(fs->resizes.empty());
}


// The dynamic-volume split asks the director what a split would leave the
// source: the driver's answer on a copy, the model left as it was.
TEST_F(LdmResizeTest, TheSplitsSourceSizeComesFromTheDriversPredictionOnACopy) {
  OpenSimpleVolume();
  const WiseObject<Fdisk::PortionImpl> volume = Volume(*local_, 1);
  ASSERT_TRUE(volume);
  (void)GiveFileSystem(*volume, kVolumeSize);
  log->sizeFor[5000] = 5120;
  const size_t portionsBefore = local_->GetPortions().size();
  const std::unique_ptr<Ops::SplitBase> made =
      Ops::CreateRealFactory(&StageOf(false))->MakeSplitBase(BagFor(*local_, *volume), Bag(), 0, {});
  auto* split = dynamic_cast<Ops::InnerPortionSplit*>(made.get());
  ASSERT_NE(split, nullptr);
  struct Case {
    uint64_t asked;
    uint64_t kept;
  };
  // The driver fits 5000 to its own granularity; a size it cannot split
  // at is refused.
  for (const Case& c : {Case{4096, 4096}, Case{5000, 5120}}) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(split->GetSourceSizeAfterSplit(c.asked), c.kept);
    ASSERT_FALSE(log->splits.empty());
    EXPECT_EQ(log->splits.back().Get(Fdisk::OperationKeys::Size), c.asked);
  }
  EXPECT_EQ(CodeOf([&] { split->GetSourceSizeAfterSplit(kVolumeSize); }), 0x100401u);
  EXPECT_EQ(Volume(*local_, 1)->GetSize(), kVolumeSize);
  EXPECT_EQ(local_->GetPortions().size(), portionsBefore);
  EXPECT_EQ(driver->GetPortions().size(), 2u) << "the volume and the free space, as before";
}

}  // namespace
