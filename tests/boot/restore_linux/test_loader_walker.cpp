// The walk the GRUB and OS activators share, over model computers: which
// disks go first, which disks and partitions are tried and how (the whole
// disk, a partition's boot sector, each folder of an EFI system
// partition's "EFI"), what the restored layout leaves out, and what the OS
// activator collects.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "boot/restore_linux/linux_restore.h"
#include "boot/restore_linux/loader_walker.h"
#include "boot/restore_linux/mapping_builder.h"
#include "boot/workspace/workspace_wrappers.h"
#include "common/text.h"
#include "filecopy/posix/posix_dir.h"
#include "tests/boot/fake_workspace.h"
#include "tests/boot/restore_linux/restore_linux_test_support.h"
#include "tests/support/process.h"

namespace RestoreAnywhere {
namespace {

using namespace TestBoot;

// What a walk tried, in order: "disk <id>", "part <start>", "bios",
// "uefi <folder>".
class RecordingWalker : public LoaderWalker {
 public:
  using LoaderWalker::LoaderWalker;
  // Hooks append in call order and the tests compare the whole list, so a wrong order, a missing
  // try and a repeated one all fail.
  std::vector<std::string> tries;
  // The note is taken before the base method runs, so "disk 2" stands ahead of what the base then
  // tries on that disk. The base call has to stay: it is what leads on to the partitions and the
  // loader hooks.
  void ActivateOnDisk(const boost::shared_ptr<qir::disk_info>& disk) override {
    tries.push_back("disk " + std::to_string(disk->get_disk_number()));
    LoaderWalker::ActivateOnDisk(disk);
  }
  // Works like the disk override: note first, then the base decides between the folders of "EFI"
  // and the boot sector.
  void ActivateOnPartition(const boost::shared_ptr<qir::disk_info>& disk,
                           const boost::shared_ptr<qir::partition_info>& partition) override {
    tries.push_back("part " + std::to_string(partition->get_start()));
    LoaderWalker::ActivateOnPartition(disk, partition);
  }
  // Unlike the two overrides above, the loader hooks do not call the base. They end the walk's
  // branch here, so a test sees which places were tried without a loader being looked for in them.
  void TryUefiLoader(const boost::shared_ptr<qir::disk_info>&, const boost::shared_ptr<qir::partition_info>&,
                     i_dir& directory) override {
    std::string path = Common::ToUtf8(directory.GetPath());
    while (!path.empty() && path.back() == '/') path.pop_back();
    // The slashes had to go first, because filename() of a path ending in "/" is empty:
    // ".../EFI/BOOT/" would be noted as "uefi " and not as "uefi BOOT".
    tries.push_back("uefi " + std::filesystem::path(path).filename().string());
  }
  void TryBiosLoader(const boost::shared_ptr<qir::disk_info>&, const boost::shared_ptr<Fdisk::SimpleDisk>&) override {
    tries.push_back("bios");
  }
};

// The size of 100 keeps neighbours such as 100 and 200 apart. The default file system 6 is the one
// the ext2 row below uses, so these partitions get a boot sector try and no mount.
FakePartitionPlan WalkPart(uint32_t id, uint64_t start, uint32_t fs = 6) {
  FakePartitionPlan p;
  p.id = id;
  p.start = start;
  p.size = 100;
  p.fsType = fs;
  // Ids are written as disk digit then partition digit, so id 34 becomes partition number 4 of
  // disk 3.
  p.number = id % 10;
  return p;
}

// The id doubles as the disk number, which is what the recorded "disk 2" shows. The partitions are
// taken by value and moved into the plan.
FakeDiskPlan WalkDisk(uint32_t id, uint32_t bios, std::vector<FakePartitionPlan> parts, uint32_t scheme = 2) {
  FakeDiskPlan d;
  d.id = id;
  d.number = id;
  d.bios = bios;
  d.scheme = scheme;
  d.partitions = std::move(parts);
  return d;
}

// One model computer with the firmware it reports and the complete list of tries expected from it,
// in order.
struct WalkRow {
  const char* name;
  std::vector<FakeDiskPlan> disks;
  uint32_t firmware;
  std::vector<std::string> tries;
};

// Builds a walker over the plan, runs the walk and returns what was recorded. With the default
// empty maps nothing counts as restored, so the layout leaves nothing out.
std::vector<std::string> Walk(const PlanPointer& plan, uint32_t firmware, const RestoredDiskMap& diskMap = {},
                              const RestoredPartitionMap& partitionMap = {}) {
  const LayoutCorrespondence correspondence(diskMap, partitionMap);
  const boost::shared_ptr<PartitionMapping> mapping =
      CreatePartitionMapping(PartitionCorrespondence(), [](const qir::computer_info&) { return kFirmwareBios; });
  // The walker is declared after the correspondence and the mapping it is given, so it is
  // destroyed before them.
  RecordingWalker walker(correspondence, *mapping);
  // This callback is what sets the disk order under test. The one handed to the mapping above
  // answers BIOS whatever the row says, over an empty correspondence.
  WalkComputer(MakeFakeComputer(plan), walker, [firmware](const qir::computer_info&) { return firmware; });
  return walker.tries;
}

// A "bios" right after "disk" is the try on the whole disk, one after "part" the try on that
// partition's boot sector. In the first row disk 2 owns 0x80 and goes first, then is not repeated
// when the iteration reaches it; disk 3 has no partitions and still gets its whole-disk try.
TEST(LoaderWalker, FirstBiosDiskFirstOnBiosOnlyAndOnlyPartitionedDisks) {
  const std::vector<WalkRow> rows = {
      {"BIOS: 0x80 second in the iteration goes first, once",
       {WalkDisk(1, 0x81, {WalkPart(11, 100)}), WalkDisk(2, 0x80, {WalkPart(21, 200)}), WalkDisk(3, 0, {})},
       kFirmwareBios,
       {"disk 2", "bios", "part 200", "bios", "disk 1", "bios", "part 100", "bios", "disk 3", "bios"}},
      {"UEFI: iteration order",
       {WalkDisk(1, 0x81, {WalkPart(11, 100)}), WalkDisk(2, 0x80, {WalkPart(21, 200)})},
       kFirmwareUefi,
       {"disk 1", "bios", "part 100", "bios", "disk 2", "bios", "part 200", "bios"}},
      {"GPT tried; Apple, dynamic and raw disks and their partitions not",
       {WalkDisk(1, 0x80, {WalkPart(11, 100)}, 8), WalkDisk(2, 0x81, {WalkPart(21, 200)}, 3),
        WalkDisk(3, 0x82, {WalkPart(31, 300)}, 4), WalkDisk(4, 0x83, {WalkPart(41, 400)}, 0)},
       kFirmwareBios,
       {"disk 1", "bios", "part 100", "bios"}},
  };
  for (const WalkRow& row : rows) {
    SCOPED_TRACE(row.name);
    FakeComputerPlan plan;
    plan.id = 5;
    plan.disks = row.disks;
    EXPECT_EQ(Walk(Share(plan), row.firmware), row.tries);
  }
}

// A FAT partition's files: "EFI" with two folders and a file, or no "EFI".
class EspTree {
 public:
  // Without "EFI" the folder stays empty but can still be mounted, which keeps "no EFI directory"
  // apart from "cannot be mounted".
  explicit EspTree(bool withEfi) {
    if (!withEfi) return;
    // create_directories also makes the parent "EFI", which the file on the next line needs, since
    // an ofstream creates no folders.
    for (const char* folder : {"EFI/debian", "EFI/BOOT"}) std::filesystem::create_directories(temp_ / folder);
    std::ofstream(temp_ / "EFI/startup.nsh") << "fs0:\n";
  }
  // The path is captured by value, so the callback holds no reference to this object. Each call
  // makes a new posix_dir over the same folder.
  std::function<rio_dir*()> Mounter() const {
    const std::string path = temp_.Path();
    return [path] { return new posix_dir(path); };
  }

 private:
  TestSupport::TempDir temp_{"corvane-walkesp"};
};

// The first five values shape the partition. The expected tries start at the partition's own
// entry, as the test cuts off those of the whole disk, and the codes are those of the errors
// traced on the way.
struct EspRow {
  const char* name;
  bool primary;
  uint32_t fs;
  uint32_t mbrType;
  bool mountable;
  bool withEfi;
  std::vector<std::string> tries;
  std::vector<uint32_t> codes;
};

// Answers the row's type byte and leaves the other questions to the wrapped partition, since
// WalkPart puts no type into the plan.
class EspPartition : public qir::PartitionInfoWrapper {
 public:
  EspPartition(const boost::shared_ptr<qir::partition_info>& real, uint32_t type)
      : PartitionInfoWrapper(&creator_, real), type_(type) {}
  uint32_t get_partition_type() const override { return type_; }

 private:
  // Static because the base gets its address: one creator serves all these wrappers and outlives
  // each of them.
  static qir::SimpleWrapperObjectCreator creator_;
  uint32_t type_;
};
qir::SimpleWrapperObjectCreator EspPartition::creator_;

// Hands out the partitions of the disks with the MBR type byte of the row.
class EspTypes : public qir::WrapperObjectCreator {
 public:
  explicit EspTypes(uint32_t type) : type_(type) {}
  using WrapperObjectCreator::Wrap;
  // Declaring this overload would hide the base's others, so the using line above brings them
  // back; the test needs the one that takes a computer. A null partition stays null and is not
  // wrapped.
  boost::shared_ptr<qir::partition_info> Wrap(const boost::shared_ptr<qir::partition_info>& object) override {
    return object ? boost::shared_ptr<qir::partition_info>(new EspPartition(object, type_)) : nullptr;
  }

 private:
  uint32_t type_;
};

TEST(LoaderWalker, FatPartitionsAreTriedAsEfiSystemPartitionsWhenPrimary) {
  const std::vector<EspRow> rows = {
      {"ESP: each folder of EFI once, files skipped, then the boot sector",
       true, qir::FsTypes::kFat32, 0xEF, true, true,
       {"part 100", "uefi BOOT", "uefi debian", "bios"}, {}},
      {"FAT16 primary of type 0x06 with EFI", true, qir::FsTypes::kFat16, 0x06, true, true,
       {"part 100", "uefi BOOT", "uefi debian", "bios"}, {}},
      {"FAT32 logical: the boot sector only", false, qir::FsTypes::kFat32, 0x0C, true, true,
       {"part 100", "bios"}, {}},
      {"FAT32 primary of type 0x0C without EFI: nothing, silently", true, qir::FsTypes::kFat32, 0x0C, true, false,
       {"part 100"}, {}},
      {"type 0xEF without EFI: warned about, nothing tried", true, qir::FsTypes::kFat32, 0xEF, true, false,
       {"part 100"}, {kEspNoEfiDirectory}},
      {"a FAT partition that cannot be mounted", true, qir::FsTypes::kFat32, 0x0C, false, true,
       {"part 100"}, {kEspNotMounted}},
      {"ext2: the boot sector only", true, 6, 0x83, true, true, {"part 100", "bios"}, {}},
  };
  // A row gets its own tree, plan and trace capture, so no files or errors carry over to the next
  // one.
  for (const EspRow& row : rows) {
    SCOPED_TRACE(row.name);
    const EspTree tree(row.withEfi);
    FakePartitionPlan part = WalkPart(11, 100, row.fs);
    part.primary = row.primary;
    // A partition left without a mounter stands for one that cannot be mounted, which the row with
    // kEspNotMounted relies on.
    if (row.mountable) part.mounter = tree.Mounter();
    FakeComputerPlan plan;
    plan.id = 5;
    plan.disks = {WalkDisk(1, 0, {part})};
    plan.disks[0].scheme = 2;
    EspTypes creator(row.mbrType);
    // The computer goes through the base's Wrap; its partitions then come out through the overload
    // above, so the walker sees the row's type byte.
    const boost::shared_ptr<qir::computer_info> computer = creator.Wrap(MakeFakeComputer(Share(plan)));

    RestoreLinuxTest::TraceCapture trace;
    const LayoutCorrespondence correspondence({}, {});
    const boost::shared_ptr<PartitionMapping> mapping =
        CreatePartitionMapping(PartitionCorrespondence(), [](const qir::computer_info&) { return kFirmwareBios; });
    RecordingWalker walker(correspondence, *mapping);
    WalkComputer(computer, walker, [](const qir::computer_info&) { return kFirmwareUefi; });
    // Drops "disk 1" and its "bios", which are the same in all rows, and relies on both having
    // been recorded.
    std::vector<std::string> tries(walker.tries.begin() + 2, walker.tries.end());
    // Directory order is the file system's; the row lists the folders sorted.
    if (tries.size() >= 3 && tries[1].rfind("uefi", 0) == 0) std::sort(tries.begin() + 1, tries.begin() + 3);
    EXPECT_EQ(tries, row.tries);
    std::vector<uint32_t> codes;
    for (const auto& e : trace.TracedErrors()) {
      codes.push_back(e.code);
      EXPECT_EQ(e.level, 3);
      // The text is chosen by the code alone, so an unexpected third code would be held against
      // the directory message here and against the row's list below.
      EXPECT_EQ(e.text, e.code == kEspNotMounted ? "Failed to mount the EFI System partition."
                                                 : "Failed to open an EFI directory on the EFI System partition.");
    }
    // Comparing the whole list also catches a warning given twice, or one given where the row
    // wants silence.
    EXPECT_EQ(codes, row.codes);
  }
}

TEST(LoaderWalker, RestoredLayoutTriesNewPlacesAndTheOsPassCollectsThem) {
  // Old disk 1 (0x80) was restored to new disk 2; disk 3 was restored onto
  // itself, its partition 31 replaced by 32 and 33 left as it was.
  FakeComputerPlan plan;
  plan.id = 5;
  plan.disks = {WalkDisk(1, 0x80, {WalkPart(11, 100), WalkPart(12, 200)}),
                WalkDisk(2, 0x81, {WalkPart(21, 1100), WalkPart(22, 1200)}),
                WalkDisk(3, 0x82, {WalkPart(31, 2100), WalkPart(32, 2200), WalkPart(33, 2300), WalkPart(34, 2400)})};
  const PlanPointer shared = Share(plan);
  // Both arguments are positions from 0, not ids: part(1, 0) is id 21, the first partition of disk
  // 2. The position must lie inside the table, as the steps are not checked.
  auto part = [&](size_t disk, size_t at) {
    auto parts = MakeFakeDisk(shared, disk)->get_partitions();
    for (size_t i = 0; i < at; ++i) parts->next();
    return parts->get();
  };
  // In both maps the key is the new place and the value the old one it was restored from.
  RestoredDiskMap disks;
  disks.emplace(MakeFakeDisk(shared, 1), MakeFakeDisk(shared, 0));
  disks.emplace(MakeFakeDisk(shared, 2), MakeFakeDisk(shared, 2));
  RestoredPartitionMap partitions;
  partitions.emplace(part(1, 0), part(0, 0));
  partitions.emplace(part(1, 1), part(0, 1));
  // New 32 holds what old 31 held, so 31 drops out. 33 maps to itself and counts as untouched. 34
  // is in no map and is still tried.
  partitions.emplace(part(2, 1), part(2, 0));
  partitions.emplace(part(2, 2), part(2, 2));

  // Disk 1 owns 0x80 and would go first, but it was replaced, so the walk opens with disk 2.
  EXPECT_EQ(Walk(shared, kFirmwareBios, disks, partitions),
            (std::vector<std::string>{"disk 2", "bios", "part 1100", "bios", "part 1200", "bios", "disk 3", "bios",
                                      "part 2200", "bios", "part 2400", "bios"}))
      << "the replaced disk 1 and the old partitions 31 and 33 are not tried";

  const LayoutCorrespondence correspondence(disks, partitions);
  const boost::shared_ptr<PartitionMapping> mapping =
      CreatePartitionMapping(PartitionCorrespondence(), [](const qir::computer_info&) { return kFirmwareBios; });
  OSActivator systems(correspondence, *mapping);
  WalkComputer(MakeFakeComputer(shared), systems, [](const qir::computer_info&) { return kFirmwareBios; });
  EXPECT_TRUE(systems.Loaders().empty()) << "the model disks hold no sectors";
  std::vector<uint64_t> collected;
  // The starts are unique over the three disks and the outer loop runs in rising order, so the
  // result comes out sorted, whatever order the activator collected in.
  for (uint64_t start : {100, 200, 1100, 1200, 2100, 2200, 2300, 2400}) {
    for (size_t d = 0; d < 3; ++d)
      for (auto parts = MakeFakeDisk(shared, d)->get_partitions(); parts->is_valid(); parts->next())
        if (parts->get()->get_start() == start && systems.Partitions()->FindByIdentifier(*parts->get()->get_identifier()))
          collected.push_back(start);
  }
  // The same four partitions that the recording walk tried.
  EXPECT_EQ(collected, (std::vector<uint64_t>{1100, 1200, 2200, 2400}));
}

}  // namespace
}  // namespace RestoreAnywhere
