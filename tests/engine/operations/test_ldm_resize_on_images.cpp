// The dynamic-volume resize and split over the real dynamic-disk driver:
// generated group images served to the master's local computer, the
// volume's file system a fake holder that records its resize requests. On
// the real stage ldmtool and a fresh computer read the size the resize
// answered; on a virtual stage no image byte changes.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "engine/core/base/handle_registry.h"
#include "engine/core/engine_keys.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/create_planning.h"
#include "engine/operations/inner_portion_split.h"
#include "engine/operations/ldm_resize.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "tests/engine/operations/ldm_resize_support.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/fakes/fake_fs_policy.h"
#include "tests/support/error_testing.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/ldm/ldmtool_view.h"

namespace {

using Fdisk::WiseObject;
namespace Ops = Fdisk::Operations;
using Bag = Fdisk::NamedVars::VarContainer;
using LdmResizeTesting::GiveFileSystem;
using TestSupport::CodeOf;

constexpr uint64_t kVolumeSize = 8192;

// A placement as device id and sector range.
using Place = std::tuple<uint32_t, uint64_t, uint64_t>;
std::set<Place> Places(const Ops::DeviceSectorRanges& ranges) {
  std::set<Place> places;
  for (const Fdisk::DeviceSectorRange& r : ranges)
    places.emplace(Fdisk::Registry::ToInternalID(r.device).GetNumber(), r.begin, r.end);
  return places;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class LdmResizeOnImages : public ResizeTesting::ResizeImageTest {
 protected:
  void TearDown() override {
    planning.reset();
    ResizeImageTest::TearDown();
  }
  // Two 16 MiB MBR disks of one group: a simple volume of 8192 sectors on
  // the first, a spanned one of 4096 on each behind it, free space after.
  void OpenGroup() {
    LdmTest::detail::Builder b(192, "resize");
    const size_t g = b.AddGroup("CorvDgResize");
    for (int i = 0; i < 2; ++i) b.D(b.AddDisk(g, LdmTest::Table::kMbr, 512)).sectors = 32768;
    b.AddVolume(g, LdmTest::Layout::kSimple, {0}, kVolumeSize);
    b.AddVolume(g, LdmTest::Layout::kSpanned, {0, 1}, 4096);
    OpenScenario(b.Take());
  }
  void OpenScenario(const LdmTest::Scenario& made) {
    scenario = made;
    LdmTest::Generate(scenario, dir_.Path());
    images.clear();
    std::vector<std::string> lines;
    for (const auto& d : scenario.disks) {
      images.push_back(d.image);
      lines.push_back(d.image + " 512");
    }
    SetManifest(lines);
    original.clear();
    for (const std::string& image : images) original.push_back(OperationsTesting::Sha256(image));
    Open();
  }
  std::vector<std::string> Hashes() const {
    std::vector<std::string> out;
    for (const std::string& image : images) out.push_back(OperationsTesting::Sha256(image));
    return out;
  }
  // The volume `index` of the scenario's group on `on`.
  WiseObject<Fdisk::PortionImpl> Volume(const Fdisk::ComputerImpl& on, size_t index) const {
    const std::string guid = Lower(scenario.groups[0].volumes.at(index).guid);
    for (const auto& entry : on.GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || portion->IsFree()) continue;
      const auto* location = dynamic_cast<const Fdisk::LdmLocation*>(portion->GetLocation());
      if (location != nullptr && Lower(location->GetVolumeGuid().ToString()) == guid) return portion;
    }
    return WiseObject<Fdisk::PortionImpl>();
  }
  // The bag an operation gives the algorithm, with the alignment the
  // volume requests of the driver need.
  static Bag VolumeBag(const Fdisk::ComputerImpl& on, const Fdisk::PortionImpl& portion) {
    Bag bag = BagFor(on, portion);
    (void)bag.Set(Fdisk::AlignmentKeys::kOnlineOSRecommendedAlignmentFactory,
                  WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
    return bag;
  }
  // ldmtool's size of the volume `index`; 0 when it does not list it.
  uint64_t ReaderSize(size_t index) const {
    const LdmTest::LdmtoolView reader(scenario);
    EXPECT_TRUE(reader.Skip().empty()) << reader.Skip();
    if (!reader.Skip().empty()) return 0;
    for (const LdmTest::ReaderVolume& v : reader.Group(scenario.groups[0].guid).volumes)
      if (Lower(v.guid) == Lower(scenario.groups[0].volumes.at(index).guid)) return v.size;
    return 0;
  }

  LdmTest::Scenario scenario;
  std::vector<std::string> original;
};

// In place: growth resizes the file system after the volume, to what the
// driver gave; shrinking resizes it first, to no more than the driver's
// plan. A virtual stage plans the same and writes nothing.
TEST_F(LdmResizeOnImages, InPlaceResizesOverTheDriverAsLdmtoolAndAFreshComputerRead) {
  struct Case {
    const char* name;
    bool hasSize;
    uint64_t requested;
    bool grows;
  };
  const std::vector<Case> cases{
      {"grow", true, 12288, true},
      {"shrink", true, 6144, false},
      {"same size", true, kVolumeSize, false},
      {"no size asked", false, 0, false},
  };
  for (bool virtualStage : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (virtualStage ? " (virtual)" : " (real)"));
      CloseLocalComputer();
      OpenGroup();
      const WiseObject<Fdisk::ComputerImpl> on = virtualStage ? OpenVirtual() : local_;
      ASSERT_TRUE(on);
      const WiseObject<Fdisk::PortionImpl> volume = Volume(*on, 0);
      ASSERT_TRUE(volume);
      ASSERT_EQ(volume->GetLocation()->GetSize(), kVolumeSize);
      const WiseObject<Fakes::FakeFsPolicy> fs = GiveFileSystem(*volume, kVolumeSize);
      fs->onResize = [](Fdisk::FS::ResizeRequest& request) {
        Fdisk::FS::Information planned;
        planned.level = Fdisk::FS::Levels::kChecked;
        planned.info = request.target;
        *request.info = planned;
      };
      Bag request;
      if (c.hasSize) (void)request.Set(Fdisk::OperationKeys::Size, c.requested);
      std::unique_ptr<Ops::ResizeBase> resize = Make(virtualStage ? *planning : *real_, VolumeBag(*on, *volume), request);
      ASSERT_TRUE(resize);
      ASSERT_EQ(CodeOf([&] { resize->Resize(); }), 0u);

      const WiseObject<Fdisk::PortionImpl> after = Volume(*on, 0);
      ASSERT_TRUE(after);
      const uint64_t size = after->GetLocation()->GetSize();
      const uint64_t asked = c.hasSize ? c.requested : kVolumeSize;
      if (c.grows) {
        EXPECT_GE(size, asked);
      } else {
        EXPECT_GE(size, asked);
        EXPECT_LE(size, kVolumeSize);
      }
      EXPECT_EQ(dynamic_cast<Ops::LdmResize&>(*resize).GetRequestedSize(), size);
      // The file system is resized once when the size changes, inside the
      // volume it ends in.
      const bool changed = asked != kVolumeSize;
      ASSERT_EQ(fs->resizes.size(), changed ? 1u : 0u);
      if (changed) {
        EXPECT_EQ(fs->resizes[0].target.Start, 0u);
        EXPECT_LE(fs->resizes[0].target.Size, size);
        EXPECT_EQ(fs->resizes[0].target.Size, c.grows ? size : asked);
      }
      if (virtualStage) {
        EXPECT_EQ(Hashes(), original);
        continue;
      }
      EXPECT_EQ(ReaderSize(0), size);
      OpenLocalComputer();
      const WiseObject<Fdisk::PortionImpl> reread = Volume(*local_, 0);
      ASSERT_TRUE(reread);
      EXPECT_EQ(reread->GetLocation()->GetSize(), size);
    }
  }
}

// The split asks the driver on a copy what it would leave the source: the
// spanned volume keeps what the driver fits, the model stays as it was.
TEST_F(LdmResizeOnImages, TheSplitsSourceSizeIsTheDriversPredictionAndTheModelStays) {
  OpenGroup();
  const WiseObject<Fdisk::PortionImpl> volume = Volume(*local_, 1);
  ASSERT_TRUE(volume);
  (void)GiveFileSystem(*volume, 8192);
  const size_t portionsBefore = local_->GetPortions().size();
  const std::unique_ptr<Ops::SplitBase> made =
      Ops::CreateRealFactory(real_.get())->MakeSplitBase(VolumeBag(*local_, *volume), Bag(), 0, {});
  auto* split = dynamic_cast<Ops::InnerPortionSplit*>(made.get());
  ASSERT_NE(split, nullptr);
  // At the disk boundary and inside the first disk's part.
  for (uint64_t asked : {uint64_t{4096}, uint64_t{2048}}) {
    SCOPED_TRACE(asked);
    uint64_t kept = 0;
    ASSERT_EQ(CodeOf([&] { kept = split->GetSourceSizeAfterSplit(asked); }), 0u);
    EXPECT_EQ(kept, asked);
  }
  EXPECT_EQ(Volume(*local_, 1)->GetLocation()->GetSize(), 8192u);
  EXPECT_EQ(local_->GetPortions().size(), portionsBefore);
  EXPECT_EQ(Hashes(), original);
}

// Another target: the group's free space. The volume holds a FAT that
// mkfs.fat made over its extent, with a file in it; the copy carries both
// into a new volume and the source goes, as ldmtool lists and fsck.fat and
// mtype read the new volume's sectors.
TEST_F(LdmResizeOnImages, AnotherTargetCopiesTheVolumeIntoTheGroupsFreeSpaceAndDeletesTheSource) {
  OpenGroup();
  WiseObject<Fdisk::PortionImpl> volume = Volume(*local_, 0);
  ASSERT_TRUE(volume);
  const auto extents = volume->GetExtents();
  ASSERT_EQ(extents.size(), 1u);
  const uint64_t start = extents.begin()->GetBegin();
  const TestSupport::RunResult made = TestSupport::RunProgram(
      {PlatformTest::SbinTool("mkfs.fat"), "-F", "16", "-S", "512", "-s", "1", "--offset", std::to_string(start), "-h",
       std::to_string(start), "-n", "MOVED", images[0], std::to_string(kVolumeSize / 2)});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string note = dir_ / "note.txt";
  std::ofstream(note) << "held across the copy\n";
  const std::string at = "@@" + std::to_string(start * 512);
  ASSERT_EQ(TestSupport::RunProgram({"mcopy", "-i", images[0] + at, note, "::/NOTE.TXT"}).status, 0);
  // A fresh computer reads the file system.
  OpenLocalComputer();
  volume = Volume(*local_, 0);
  ASSERT_TRUE(volume);
  WiseObject<Fdisk::PortionImpl> space;
  for (const auto& entry : local_->GetPortions()) {
    const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    if (portion && portion->IsFree() && portion->GetSchemeType() == Fdisk::PS::Type::kLdm) space = portion;
  }
  ASSERT_TRUE(space);
  Bag request = VolumeBag(*local_, *space);
  (void)request.Set(Fdisk::OperationKeys::Size, kVolumeSize);
  std::unique_ptr<Ops::ResizeBase> resize = Make(*real_, VolumeBag(*local_, *volume), request);
  ASSERT_TRUE(resize);
  ASSERT_EQ(CodeOf([&] { resize->Resize(); }), 0u);
  EXPECT_FALSE(Volume(*local_, 0));
  const WiseObject<Fdisk::PortionImpl> copy = local_->FindPortion(resize->GetResult().first).Lock();
  ASSERT_TRUE(copy);
  const auto copied = copy->GetExtents();
  ASSERT_EQ(copied.size(), 1u) << "a simple volume";
  EXPECT_GE(copy->GetLocation()->GetSize(), kVolumeSize);

  // ldmtool lists the spanned volume and the copy, not the source.
  const LdmTest::LdmtoolView reader(scenario);
  ASSERT_TRUE(reader.Skip().empty()) << reader.Skip();
  const LdmTest::ReaderGroup shown = reader.Group(scenario.groups[0].guid);
  ASSERT_EQ(shown.volumes.size(), 2u);
  for (const LdmTest::ReaderVolume& v : shown.volumes)
    EXPECT_NE(Lower(v.guid), Lower(scenario.groups[0].volumes[0].guid));
  // The copy's sectors hold a clean FAT with the file.
  size_t disk = 0;
  for (size_t i = 0; i < DiskIds(*local_).size(); ++i)
    if (DiskIds(*local_)[i] == copied.begin()->GetDisk()) disk = i;
  EXPECT_EQ(Fsck(copied.begin()->GetBegin(), kVolumeSize, disk), "");
  const std::string there = "@@" + std::to_string(copied.begin()->GetBegin() * 512);
  const TestSupport::RunResult typed = TestSupport::RunProgram({"mtype", "-i", images.at(disk) + there, "::/NOTE.TXT"});
  EXPECT_EQ(typed.status, 0) << typed.err;
  EXPECT_EQ(typed.out, "held across the copy\n");
}

// Where the analysis offers room: the group's free space as the driver
// keeps it, on the volume's own disks only for layouts whose columns or
// plexes stay there.
TEST_F(LdmResizeOnImages, TheAnalysisOffersTheGroupsFreeSpaceByLayout) {
  LdmTest::detail::Builder b(193, "analysis");
  const size_t g = b.AddGroup("CorvDgAnalysis");
  for (int i = 0; i < 3; ++i) b.D(b.AddDisk(g, LdmTest::Table::kMbr, 512)).sectors = 32768;
  b.AddVolume(g, LdmTest::Layout::kSimple, {0}, 2048);
  b.AddVolume(g, LdmTest::Layout::kSpanned, {0, 1}, 2048);
  b.AddVolume(g, LdmTest::Layout::kStripe, {0, 1}, 2048);
  b.AddVolume(g, LdmTest::Layout::kMirror, {1, 2}, 2048);
  b.AddVolume(g, LdmTest::Layout::kRaid5, {0, 1, 2}, 2048);
  OpenScenario(b.Take());
  // The group's free space, by disk.
  Ops::DeviceSectorRanges groupFree;
  for (const auto& entry : local_->GetPortions()) {
    const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    if (portion && portion->IsFree() && portion->GetSchemeType() == Fdisk::PS::Type::kLdm)
      for (const Fdisk::DeviceSectorRange& r : Ops::ToDeviceSectorRanges(portion->GetExtents())) groupFree.insert(r);
  }
  ASSERT_EQ(groupFree.size(), 3u) << "free space behind the volumes on each disk";
  const std::vector<uint32_t> disks = DiskIds(*local_);
  struct Case {
    size_t volume;
    std::vector<size_t> offered;
  };
  for (const Case& c : {Case{0, {0, 1, 2}}, Case{1, {0, 1, 2}}, Case{2, {0, 1}}, Case{3, {1, 2}}, Case{4, {0, 1, 2}}}) {
    SCOPED_TRACE(c.volume);
    const WiseObject<Fdisk::PortionImpl> volume = Volume(*local_, c.volume);
    ASSERT_TRUE(volume);
    (void)GiveFileSystem(*volume, 2048);
    std::unique_ptr<Ops::ResizeBase> resize = Make(*real_, VolumeBag(*local_, *volume), Bag());
    ASSERT_TRUE(resize);
    Bag analysis = VolumeBag(*local_, *volume);
    (void)analysis.Set(Fdisk::OperationKeys::Source, analysis);
    Common::Error answered;
    ASSERT_EQ(CodeOf([&] { answered = resize->Analyze({{"AnalysisPlacement", ""}}, analysis); }), 0u);
    ASSERT_EQ(answered.Code(), 0u);
    const Ops::DeviceSectorRanges offered =
        analysis.Get(Fdisk::OperationKeys::AnalyzeResult).Get(Fdisk::AnalyzeParameterKeys::AnalysisPlacement);
    std::set<Place> expected;
    for (const Place& p : Places(groupFree))
      for (size_t d : c.offered)
        if (std::get<0>(p) == disks.at(d)) expected.insert(p);
    EXPECT_EQ(Places(offered), expected);
  }
  EXPECT_EQ(Hashes(), original);
}

}  // namespace
