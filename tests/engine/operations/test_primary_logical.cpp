// Partitions turning primary or logical through the change operation, over
// dos images whose file systems mkfs.fat and mkfs.ext4 made at their
// offsets. A logical partition's EBR goes before it where the space allows;
// where the EBR would land in the file system, the file system moves to the
// planned extent first and the table follows. sfdisk reads the kind, fsck
// the file system cut out with dd, and the EBR chain, walked from the format
// itself, holds no sector of any partition. A file system that cannot take
// the planned extent stops the change before anything is written. The
// conversions run through the power-cut harness with a write cache too.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/primary_logical_plan.h"
#include "engine/operations/volume_operations.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "engine/schemes/mbr/mbr_partitions.h"
#include "engine/schemes/plain_driver.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"
#include "resizer/framework/processor_factory.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/engine/schemes/mbr_image_entries.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/fakes/fake_boot_restore.h"
#include "tests/support/barrier_counting_disk.h"
#include "tests/support/cut_volume_check.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/resume_record_catcher.h"
#include "tests/support/scratch_disk.h"
#include "tests/support/sfdisk_entries.h"

namespace {

using Fdisk::WiseObject;
namespace Ops = Fdisk::Operations;
using Bag = Fdisk::NamedVars::VarContainer;

const bool kRegistered = (resizer::RegisterProcessors(), true);

constexpr uint64_t kImageSectors = 65536;  // 32 MiB

enum class Kind { kFat, kExt4 };

using Entry = TestSupport::SfdiskDumpEntry;

std::vector<Entry> Dump(const std::string& image) { return TestSupport::SfdiskDumpEntries(image); }

const Entry* EntryAt(const std::vector<Entry>& entries, uint64_t start) {
  for (const Entry& e : entries)
    if (e.start == start) return &e;
  return nullptr;
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

bool IsExtended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// The sectors of the EBR chain, read from the MBR's extended entry and the
// link entry (slot 1) of each EBR, relative to the chain's first EBR.
std::vector<uint64_t> EbrSectors(const std::string& image) {
  std::vector<uint64_t> sectors;
  const std::vector<uint8_t> mbr = SchemeTests::ReadBytes(image, 0, 512);
  uint64_t base = 0;
  for (size_t slot = 0; slot < 4 && base == 0; ++slot)
    if (IsExtended(mbr[446 + 16 * slot + 4])) base = Le32(mbr, 446 + 16 * slot + 8);
  for (uint64_t ebr = base; ebr != 0 && sectors.size() < 128;) {
    sectors.push_back(ebr);
    const std::vector<uint8_t> table = SchemeTests::ReadBytes(image, ebr * 512, 512);
    ebr = table[446 + 16 + 4] != 0 ? base + Le32(table, 446 + 16 + 8) : 0;
  }
  return sectors;
}

// "" when fsck passes on the partition's sectors, else what it said.
std::string Fsck(Kind kind, const std::string& image, uint64_t start, uint64_t size, const std::string& copy) {
  return TestSupport::CheckCutVolume(image, start, size, copy,
                                     kind == Kind::kFat ? std::vector<std::string>{"fsck.fat", "-n"}
                                                        : std::vector<std::string>{"e2fsck", "-fn"});
}

// mkfs at the partition's offset over `sectors` of it.
std::string MakeFileSystem(Kind kind, const std::string& image, uint64_t start, uint64_t sectors) {
  const TestSupport::RunResult made =
      kind == Kind::kFat
          ? TestSupport::RunProgram({"mkfs.fat", "-F", "16", "-s", "2", "--offset=" + std::to_string(start), image,
                                     std::to_string(sectors / 2)})
          : TestSupport::RunProgram({"mkfs.ext4", "-q", "-F", "-E", "offset=" + std::to_string(start * 512), image,
                                     std::to_string(sectors / 2) + "k"});
  return made.status == 0 ? "" : made.out + made.err;
}

struct Layout {
  const char* script;
  Kind kind;
  uint64_t start;  // the partition that changes, with its file system
  uint64_t size;
};

// Behind a partition, with nothing free before it: the EBR takes the
// file system's first sector, and the file system has to shrink.
const Layout kFatBehind{"start=2048, size=8192, type=83\nstart=10240, size=16384, type=6\n", Kind::kFat, 10240,
                        16384};
// An ext4, with free space behind it.
const Layout kExt4Behind{"start=2048, size=8192, type=83\nstart=10240, size=16384, type=83\n", Kind::kExt4, 10240,
                         16384};
// The same between two partitions.
const Layout kExt4Squeezed{
    "start=2048, size=8192, type=83\nstart=10240, size=16384, type=83\nstart=26624, size=8192, type=83\n",
    Kind::kExt4, 10240, 16384};
// With the disk's first MiB free, the EBR goes there.
const Layout kFatFirst{"start=2048, size=16384, type=6\n", Kind::kFat, 2048, 16384};
const Layout kExt4First{"start=2048, size=16384, type=83\nstart=18432, size=8192, type=83\n", Kind::kExt4, 2048,
                        16384};
const Layout kFatLogical{
    "start=2048, size=4096, type=83\nstart=8192, size=40960, type=5\nstart=10240, size=16384, type=6\n",
    Kind::kFat, 10240, 16384};
const Layout kExt4Logical{
    "start=2048, size=4096, type=83\nstart=8192, size=40960, type=5\nstart=10240, size=16384, type=83\n",
    Kind::kExt4, 10240, 16384};

// What a conversion must leave: the partition at `start` of the kind asked
// for, a file system fsck passes, no EBR in any partition; a moved FAT's
// hidden sectors name its start.
std::string CheckConverted(const std::string& image, const Layout& layout, uint64_t start, bool primary,
                           const std::string& copy) {
  std::ostringstream problems;
  const std::vector<Entry> entries = Dump(image);
  const Entry* changed = EntryAt(entries, start);
  if (changed == nullptr) return "no partition at " + std::to_string(start);
  if ((changed->number <= 4) != primary) problems << "partition " << changed->number << " has the old kind; ";
  const std::string verify = SchemeTests::SfdiskVerify(image);
  if (!verify.empty()) problems << "sfdisk --verify: " << verify << "; ";
  for (uint64_t ebr : EbrSectors(image))
    for (const Entry& e : entries)
      if (!IsExtended(static_cast<uint8_t>(std::stoul(e.type, nullptr, 16))) && e.start <= ebr &&
          ebr < e.start + e.size)
        problems << "EBR " << ebr << " inside partition " << e.number << "; ";
  const std::string fsck = Fsck(layout.kind, image, start, changed->size, copy);
  if (!fsck.empty()) problems << "fsck: " << fsck;
  // mkfs.fat writes what -h gives; a file system the engine moved names
  // where it now lies.
  if (layout.kind == Kind::kFat && start != layout.start) {
    const uint32_t hidden = Le32(SchemeTests::ReadBytes(image, start * 512, 512), 28);
    if (hidden != start) problems << "hidden sectors " << hidden << "; ";
  }
  return problems.str();
}

struct ConversionCase {
  const char* name;
  Layout layout;
  bool primary;
  bool moves;  // the file system leaves its old start
};

class PrimaryLogicalOnImages : public OperationsTesting::ImageComputerTest {
 protected:
  // The virtual run predicts and writes nothing; the real run lands where
  // it predicted, and the real tools read the result.
  void RunConversions(const std::vector<ConversionCase>& cases) {
    for (const ConversionCase& c : cases) {
      SCOPED_TRACE(c.name);
      Open(c.layout);
      const std::string before = OperationsTesting::Sha256(image);
      const WiseObject<Fdisk::ComputerImpl> copy = OpenVirtual();
      ASSERT_TRUE(copy);
      const Outcome predicted = Convert(*planning, *copy, c.layout.start, c.primary);
      ASSERT_TRUE(predicted.chain.empty()) << predicted.text;
      EXPECT_EQ(predicted.primary, c.primary);
      EXPECT_EQ(predicted.start != c.layout.start, c.moves) << predicted.start;
      EXPECT_EQ(OperationsTesting::Sha256(image), before);
      planning.reset();

      Fakes::ScopedFakeBootRestore boot;
      const Outcome made = Convert(*real_, *local_, c.layout.start, c.primary);
      ASSERT_TRUE(made.chain.empty()) << made.text;
      EXPECT_EQ(made.start, predicted.start);
      EXPECT_EQ(made.size, predicted.size);
      EXPECT_EQ(made.primary, c.primary);
      EXPECT_EQ(CheckConverted(image, c.layout, made.start, c.primary, dir_ / "part.img"), "");
      CloseLocalComputer();
    }
  }

  void Open(const Layout& layout) {
    CloseLocalComputer();
    image = dir_ / "disk0.img";
    std::remove(image.c_str());
    PlatformTest::MakeSparse(image, kImageSectors * 512);
    const TestSupport::RunResult made = TestSupport::RunProgram(
        {PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", image}, std::string("label: dos\n") + layout.script);
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(MakeFileSystem(layout.kind, image, layout.start, layout.size), "");
    SetManifest({image + " 512"});
    OpenLocalComputer();
  }
  static Bag Conversion(const Fdisk::ComputerImpl& on, const Fdisk::PortionImpl& portion, bool primary) {
    Bag bag;
    Fdisk::SetComputerVars(bag, on);
    Fdisk::SetPortionVars(bag, portion);
    (void)bag.Set(Fdisk::PS::DefaultKeys::kPrimaryFlag, primary);
    // What the API's commands add: the running system's alignment.
    (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                  WiseObject<Fdisk::PSAlignerFactory>(
                      new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
    return bag;
  }
  // The change on `stage` over its computer `on`; the changed portion's
  // extent, or the error's chain of codes.
  struct Outcome {
    std::vector<uint32_t> chain;
    std::string text;  // the error chain as the log writes it
    uint64_t start = 0;
    uint64_t size = 0;
    bool primary = false;
  };
  static Outcome Convert(Fdisk::StageImpl& stage, const Fdisk::ComputerImpl& on, uint64_t start, bool primary) {
    Outcome outcome;
    const WiseObject<Fdisk::PortionImpl> portion = PortionAt(on, start);
    EXPECT_TRUE(portion) << "no partition at " << start;
    if (!portion) return outcome;
    std::unique_ptr<Ops::Change> change = stage.MakeChange(Conversion(on, *portion, primary), nullptr);
    const Common::Error changed = change->Execute();
    for (Common::Error at = changed; !at.Empty(); at = at.Reason()) outcome.chain.push_back(at.Code());
    if (changed.Code() != 0) {
      outcome.text = Fdisk::Log::ErrorToString(changed);
      return outcome;
    }
    const WiseObject<Fdisk::PortionImpl> after = on.FindPortion(change->GetChangedPortion()).Lock();
    EXPECT_TRUE(after);
    if (!after) return outcome;
    outcome.start = after->GetExtents().begin()->GetBegin();
    outcome.size = after->GetExtents().begin()->GetSize();
    const auto* location = dynamic_cast<const Fdisk::PS::MbrLocation*>(&after->GetPsPortion().GetLocation());
    outcome.primary = location != nullptr && location->IsPrimary();
    return outcome;
  }
  WiseObject<Fdisk::ComputerImpl> OpenVirtual() {
    planning = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->CreateVirtualStage(1));
    EXPECT_TRUE(planning);
    if (!planning) return WiseObject<Fdisk::ComputerImpl>();
    EXPECT_EQ(planning->OpenLocalComputer(nullptr).Code(), 0u);
    return planning->GetLocalComputerImpl().Lock();
  }

  std::string image;
  WiseObject<Fdisk::StageImpl> planning;
};

TEST_F(PrimaryLogicalOnImages, PartitionsChangeKindAroundTheirFileSystems) {
  RunConversions({
      {"FAT with a free first MiB turns logical in place", kFatFirst, false, false},
      {"ext4 with a free first MiB turns logical in place", kExt4First, false, false},
      {"logical FAT turns primary and stays", kFatLogical, true, false},
      {"logical ext4 turns primary and stays", kExt4Logical, true, false},
  });
}

// Without a fake, the real conversion takes the master's boot-restore
// holder: systems on the converted partition and beside it keep their
// starts, so the holder lets the change through, and each system still
// names a partition at the start it had.
TEST_F(PrimaryLogicalOnImages, TheMastersBootRestoreLetsAConversionInPlaceThroughWithItsSystems) {
  struct Case {
    const char* name;
    Layout layout;
    bool primary;
    uint64_t beside;  // a partition that stays, 0 for none
  };
  const std::vector<Case> cases{
      {"FAT turns logical, its EBR in the free first MiB", kFatFirst, false, 0},
      {"logical FAT turns primary beside another", kFatLogical, true, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.layout);
    std::vector<std::pair<WiseObject<Fdisk::OperatingSystemImpl>, uint64_t>> systems;
    for (uint64_t start : {c.layout.start, c.beside}) {
      if (start == 0) continue;
      const WiseObject<Fdisk::PortionImpl> portion = PortionAt(*local_, start);
      ASSERT_TRUE(portion);
      const Fdisk::OperatingSystemDescription description(
          u"system at " + std::u16string(1, static_cast<char16_t>(u'0' + systems.size())),
          Fdisk::OperatingSystemDescription::SystemPlace{portion->GetId(), u"\\Windows"}, portion->GetId(), 1, {},
          false);
      WiseObject<Fdisk::OperatingSystemImpl> system(new Fdisk::OperatingSystemImpl(local_.get(), description));
      local_->GetOSManagerImpl().AddOperatingSystem(system);
      systems.emplace_back(system, start);
    }
    const Outcome made = Convert(*real_, *local_, c.layout.start, c.primary);
    ASSERT_TRUE(made.chain.empty()) << made.text;
    EXPECT_EQ(made.start, c.layout.start);
    EXPECT_EQ(CheckConverted(image, c.layout, made.start, c.primary, dir_ / "part.img"), "");
    for (const auto& entry : systems) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.first->GetSystemPortion();
      ASSERT_TRUE(portion);
      EXPECT_EQ(portion->GetExtents().begin()->GetBegin(), entry.second);
    }
    CloseLocalComputer();
  }
}

// A FAT whose new EBR lands inside it moves at its own length past that
// EBR, its sectors copied whole.
TEST_F(PrimaryLogicalOnImages, AFileSystemMovesPastItsNewEbr) {
  // ext4 is copied block for block: it moves at its size into the room
  // behind it, and e2fsck finds it sound there.
  RunConversions({{"FAT behind a partition turns logical", kFatBehind, false, true},
                  {"ext4 with room behind it turns logical", kExt4Behind, false, true}});
}

// An ext4 moves only at its size, and between two partitions there is no
// room for that: wherever its EBR would land in it, the change stops on
// both stages before a write.
TEST_F(PrimaryLogicalOnImages, AFileSystemThatCannotMoveStopsTheChangeBeforeAnyWrite) {
  for (const Layout& layout : {kExt4Squeezed}) {
    SCOPED_TRACE(layout.script);
    Open(layout);
    const std::string before = OperationsTesting::Sha256(image);
    const WiseObject<Fdisk::ComputerImpl> copy = OpenVirtual();
    ASSERT_TRUE(copy);
    EXPECT_EQ(Convert(*planning, *copy, layout.start, false).chain, (std::vector<uint32_t>{0x103027, 0x10303C}));
    planning.reset();
    Fakes::ScopedFakeBootRestore boot;
    EXPECT_EQ(Convert(*real_, *local_, layout.start, false).chain, (std::vector<uint32_t>{0x103027, 0x10303C}));
    EXPECT_EQ(OperationsTesting::Sha256(image), before);
    // The model keeps the partition primary where it was.
    const WiseObject<Fdisk::PortionImpl> kept = PortionAt(*local_, layout.start);
    ASSERT_TRUE(kept);
    const auto* location = dynamic_cast<const Fdisk::PS::MbrLocation*>(&kept->GetPsPortion().GetLocation());
    ASSERT_NE(location, nullptr);
    EXPECT_TRUE(location->IsPrimary());
    CloseLocalComputer();
  }
}

// The plan itself, on a copy of the director: where the converted entry and
// its EBR land, and whether the file system has to move.
TEST_F(PrimaryLogicalOnImages, ThePlanNamesTheEntryAndItsEbrAndTouchesNothing) {
  struct Case {
    const char* name;
    Layout layout;
    bool primary;
    bool ebrInside;
  };
  const std::vector<Case> cases{
      {"behind a partition", kFatBehind, false, true},
      {"first MiB free", kFatFirst, false, false},
      {"logical to primary", kFatLogical, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.layout);
    const std::string before = OperationsTesting::Sha256(image);
    const WiseObject<Fdisk::PortionImpl> portion = PortionAt(*local_, c.layout.start);
    ASSERT_TRUE(portion);
    const Ops::PrimaryLogicalPlan plan = Ops::PlanPrimaryLogical(*portion, Conversion(*local_, *portion, c.primary));
    EXPECT_EQ(plan.oldStart, c.layout.start);
    EXPECT_EQ(plan.oldSize, c.layout.size);
    EXPECT_EQ(plan.tableSector == 0, c.primary);
    if (!c.primary) { EXPECT_LT(plan.tableSector, plan.start); }
    const bool inside = plan.tableSector >= c.layout.start && plan.tableSector < c.layout.start + c.layout.size;
    EXPECT_EQ(inside, c.ebrInside) << plan.tableSector;
    EXPECT_EQ(plan.MovesFileSystem(), c.ebrInside);
    if (!c.ebrInside) {
      EXPECT_EQ(plan.start, c.layout.start);
      EXPECT_EQ(plan.size, c.layout.size);
    }
    // The table's fit of the planned extent for the same conversion is the
    // plan itself: the resize aligns its request so, and must not place the
    // converted entry a second time.
    Fdisk::PS::DriverDetector<Fdisk::PS::PlainDriver> detector;
    local_->GetDirector().LookupDriver(portion->GetPsPortion().GetDriverId())->Accept(detector);
    ASSERT_NE(detector.found, nullptr);
    Bag fit = Conversion(*local_, *portion, c.primary);
    (void)fit.Set(Fdisk::OperationKeys::PreservePortionSize, true);
    uint64_t start = plan.start, length = plan.size;
    const Common::Error fitted =
        detector.found->FitPortionExtent(portion->GetPsPortion().GetId().GetNumber(), start, length, fit);
    ASSERT_EQ(fitted.Code(), 0u) << Fdisk::Log::ErrorToString(fitted);
    EXPECT_EQ(start, plan.start);
    EXPECT_EQ(length, plan.size);
    // The model still holds the partition as it was.
    const auto* location = dynamic_cast<const Fdisk::PS::MbrLocation*>(&portion->GetPsPortion().GetLocation());
    ASSERT_NE(location, nullptr);
    EXPECT_EQ(location->IsPrimary(), !c.primary);
    EXPECT_EQ(OperationsTesting::Sha256(image), before);
    CloseLocalComputer();
  }
}

// Power cuts over the real conversion, the image read by sfdisk and each
// partition's file system by fsck: every cut leaves the old layout or the
// new one with a clean file system where the table points.
class PrimaryLogicalPowerCuts : public ComputerTests::DirectedFixture {
 protected:
  std::string Image(const std::string& name, const Layout& layout) {
    const std::string path = dir / name;
    { std::ofstream(path, std::ios::binary); }
    std::filesystem::resize_file(path, kImageSectors * 512);
    const TestSupport::RunResult made =
        TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", path}, std::string("label: dos\n") + layout.script);
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(MakeFileSystem(layout.kind, path, layout.start, layout.size), "");
    return path;
  }
  // Runs the conversion step over `device`; "" or what went wrong.
  std::string Run(const std::string& path, const WiseObject<Fdisk::SimpleDisk>& device, const Layout& layout,
                  bool primary) {
    const WiseObject<Fdisk::PortionImpl> portion = PortionAt(Over(path, device), layout.start);
    if (!portion) return "no partition at " + std::to_string(layout.start);
    Bag bag;
    Fdisk::SetComputerVars(bag, *computer);
    Fdisk::SetPortionVars(bag, *portion);
    (void)bag.Set(Fdisk::PS::DefaultKeys::kPrimaryFlag, primary);
    try {
      const std::unique_ptr<Ops::AbstractFactory> factory = Ops::CreateRealFactory(stage.get());
      (void)Ops::ConvertPrimaryLogical(*factory, *portion, bag);
    } catch (const Common::Error& error) {
      return Fdisk::Log::ErrorToString(error);
    }
    return "";
  }
};

// Each partition sfdisk lists, with "clean" when fsck passes on the file
// system's kind there; the empty partition at 2048 in front is only listed.
TestSupport::PowerCutReader TablesAndFileSystems(const Layout& layout, const std::string& scratch) {
  const Kind kind = layout.kind;
  const uint64_t changed = layout.start;
  return {"sfdisk and fsck", [kind, changed, scratch](const std::string& image) {
            TestSupport::PartitionSet seen;
            for (const Entry& e : Dump(image)) {
              if (IsExtended(static_cast<uint8_t>(std::stoul(e.type, nullptr, 16)))) continue;
              std::string text = "start=" + std::to_string(e.start) + " size=" + std::to_string(e.size) +
                                 (e.number <= 4 ? " primary" : " logical");
              if (e.start != 2048 || changed == 2048)
                text += Fsck(kind, image, e.start, e.size, scratch).empty() ? " clean" : " unclean";
              seen.insert(text);
            }
            return seen;
          }};
}

// The data partitions the engine's own table reader finds, each primary or
// logical.
TestSupport::PartitionSet EngineEntries(const std::string& image) {
  TestSupport::PartitionSet seen;
  std::vector<SchemeTests::MbrImageEntry> entries;
  const Common::Error loaded = SchemeTests::ReadMbrDataEntries(image, entries);
  if (!loaded.Empty()) {
    seen.insert("unreadable: " + std::to_string(loaded.Code()));
    return seen;
  }
  for (const SchemeTests::MbrImageEntry& e : entries)
    seen.insert("start=" + std::to_string(e.start) + " size=" + std::to_string(e.count) +
                (e.primary ? " primary" : " logical"));
  return seen;
}

TEST_F(PrimaryLogicalPowerCuts, EveryCutLeavesATableAndACleanFileSystem) {
  struct Case {
    const char* name;
    Layout layout;
    bool primary;
  };
  const std::vector<Case> cases{
      {"fat-first", kFatFirst, false},
      {"fat-logical", kFatLogical, true},
      {"ext4-logical", kExt4Logical, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Image(std::string(c.name) + ".img", c.layout);
    TestSupport::ResumeRecordCatcher catcher;
    TestSupport::PowerCutEdit edit;
    edit.name = c.name;
    edit.image = path;
    edit.writeCache = true;
    edit.verify = SchemeTests::SfdiskVerify;
    edit.record = catcher.Record();
    edit.run = [&](const WiseObject<Fdisk::SimpleDisk>& device) {
      catcher.Watch(device);
      return Run(path, device, c.layout, c.primary);
    };
    const TestSupport::PowerCutReport report =
        TestSupport::RunPowerCuts(edit, {{"engine", EngineEntries}, TablesAndFileSystems(c.layout, dir / "cut.img")},
                                  true);
    for (const std::string& p : report.problems) ADD_FAILURE() << p;

    // A flush follows the last data write before the table's first.
    const std::string counted = Image(std::string(c.name) + "-counted.img", c.layout);
    auto* counting = new TestSupport::BarrierCountingDisk(
        WiseObject<Fdisk::SimpleDisk>(new TestSupport::FileSimpleDisk(counted, TestSupport::ScratchDisk(512))));
    EXPECT_EQ(Run(counted, WiseObject<Fdisk::SimpleDisk>(counting), c.layout, c.primary), "");
    EXPECT_GT(counting->Writes(), 0u);
    EXPECT_EQ(counting->Unflushed(), 0u);
  }
}

}  // namespace
