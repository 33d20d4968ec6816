// GRUB legacy installed on sfdisk images from Debian's grub-legacy stages
// (stage1, e2fs_stage1_5, stage2, fetched with apt-get download and
// unpacked by dpkg-deb at set-up) and from stages made by the tests'
// checker, on ext2 file systems made by mke2fs -d. Detection names the
// kind, volume and configuration; activation re-points the installation
// at another partition, and the checker, debugfs, e2fsck and sfdisk read
// the result back. Refused activations leave the images' sha256 as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "boot/detect/grub_loaders.h"
#include "boot/grub/grub_legacy_activators.h"
#include "boot/grub/grub_legacy_loaders.h"
#include "boot/workspace/zo2_computers_workspace.h"
#include "common/message_table.h"
#include "common/text.h"
#include "tests/boot/grub/grub_device_disk.h"
#include "tests/boot/grub/grub_stage_checker.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/support/cut_volume_check.h"
#include "tests/support/file_digest.h"
#include "tests/support/first_bios_drive.h"
#include "tests/support/power_cut_harness.h"
#include "engine/platform/disk_properties.h"
#include "tests/boot/fake_workspace.h"
#include "fsdrivers/framework/mount_handler.h"
#include "tests/support/process.h"

namespace {

using boost::shared_ptr;
namespace fs = std::filesystem;

// Starts and size are in sectors of 512 bytes. The second partition begins where the first ends,
// 2048 + 16384 = 18432, and each is 8 MiB. The sfdisk script below repeats these numbers as text,
// so both have to change together.
constexpr uint64_t kFirst = 2048;
constexpr uint64_t kSecond = 18432;
constexpr uint64_t kSize = 16384;
const char kTwoPartitions[] = "start=2048, size=16384, type=83\nstart=18432, size=16384, type=83\n";

std::string ReadBytes(const std::string& path, uint64_t offset = 0, uint64_t length = UINT64_MAX) {
  return GrubCheck::ReadFile(path, offset, length);
}

void WriteBytes(const std::string& path, uint64_t offset, const std::string& bytes) {
  GrubCheck::WriteFileAt(path, offset, bytes);
}


// A disk of the workspace over the harness's device: BIOS drive 0x80, 63
// sectors a track, the two ext2 partitions mounted through the drivers
// straight off the device.
class DeviceDisk;
TestBoot::PlanPointer DevicePlan() {
  TestBoot::FakeComputerPlan plan;
  TestBoot::FakeDiskPlan disk;
  disk.id = 1;
  disk.bios = 0x80;
  // The start decides the partition number, and a start other than kFirst becomes number 2, so a
  // third partition here would need its own number.
  for (uint64_t start : {kFirst, kSecond}) {
    TestBoot::FakePartitionPlan part;
    part.start = start;
    part.size = kSize;
    part.number = start == kFirst ? 1 : 2;
    part.fsType = 6;
    disk.partitions.push_back(part);
  }
  plan.disks.push_back(disk);
  return TestBoot::Share(plan);
}

// A new plan is built on each call, so no run of the power-cut test inherits the plan of an
// earlier one.
shared_ptr<qir::disk_info> MakeDeviceDisk(Fdisk::SimpleDisk* device) {
  return GrubDeviceDisk::MakeDeviceDisk(device, DevicePlan());
}

// Sets the process-wide BIOS drive table for the length of a scope. The end of the scope clears
// the override instead of bringing back an earlier one, so these must not be nested, and the table
// has to outlive the object. Copying is deleted because a copy's destructor would clear the
// override too early.
class BiosOverride {
 public:
  explicit BiosOverride(const Fdisk::BiosDriveTable* table) { Fdisk::Detail::SetBiosDriveTableOverride(table); }
  ~BiosOverride() { Fdisk::Detail::SetBiosDriveTableOverride(nullptr); }
  BiosOverride(const BiosOverride&) = delete;
  BiosOverride& operator=(const BiosOverride&) = delete;
};

// Builds the images and reads them back for the tests. The order is OpenImages, then the file
// systems, then the stages, then OpenFirstAs0x80 or OpenNumbered, which sets computer_ for
// PartitionAt. The FileSector family and the other readers work on the image files with outside
// tools, so their answers do not depend on the engine under test.
class GrubLegacyOnImages : public ResizeTesting::ResizeImageTest {
 public:
  static void SetUpTestSuite() { GrubCheck::SuiteStages::SetUp(); }
  static void TearDownTestSuite() { GrubCheck::SuiteStages::TearDown(); }
  void SetUp() override {
    // Asked before the base set-up: GTEST_SKIP returns from here, so a skipped test makes no
    // images. The text is empty when the stages are there.
    if (!GrubCheck::SuiteStages::Skip().empty()) GTEST_SKIP() << GrubCheck::SuiteStages::Skip();
    ResizeImageTest::SetUp();
  }

  static std::string Stage(const std::string& name) {
    return GrubCheck::SuiteStages::Read(name);
  }
  // An ASSERT leaves just this method. The caller goes on with its next step, with the test
  // already marked as failed.
  void Run(const std::vector<std::string>& argv) {
    const TestSupport::RunResult r = TestSupport::RunProgram(argv);
    ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.out << r.err;
  }
  // A tree of /boot/grub with Debian's stages, menu.lst and `extra` files.
  std::string Tree(const std::string& name, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    // The directory lies under the test's own one and is reused when a later row asks for the same
    // name. The stages and menu.lst are written anew on each call.
    const fs::path tree = fs::path(dir_.Path()) / name;
    fs::create_directories(tree / "boot/grub");
    for (const char* stage : {"stage1", "stage2", "e2fs_stage1_5"})
      std::ofstream(tree / "boot/grub" / stage, std::ios::binary) << Stage(stage);
    std::ofstream(tree / "boot/grub/menu.lst") << "title Debian\nroot (hd0,0)\nkernel /vmlinuz\n";
    // Written last and truncating, so an extra file named boot/grub/stage2 takes the place of
    // Debian's. The embedded and refused rows rely on this to put in a stage 2 of a chosen length.
    for (const auto& file : extra) {
      fs::create_directories((tree / file.first).parent_path());
      std::ofstream(tree / file.first, std::ios::binary | std::ios::trunc) << file.second;
    }
    return tree.string();
  }
  void Ext2(uint64_t start, const std::string& tree, size_t image = 0, const std::string& kind = "ext2") {
    // mke2fs writes into the image in place, at a byte offset: sector 2048 becomes 1048576. The
    // length is given in 1 KiB blocks, so 16384 sectors are 8192 blocks. FileSector counts on this
    // block size when it turns blocks into sectors.
    Run({PlatformTest::SbinTool("mke2fs"), "-q", "-F", "-t", kind, "-b", "1024", "-d", tree, "-E",
         "offset=" + std::to_string(start * 512), images.at(image), std::to_string(kSize / 2)});
  }
  // A FAT16 at `start` holding Debian's stage2 and a menu under /boot/grub.
  void Fat(uint64_t start) {
    // The file system is made in a file of its own and then copied over the partition.
    // conv=notrunc keeps what lies behind it: without it dd would cut the image off at the
    // partition's start before writing.
    const std::string part = dir_ / "fat.img", menu = dir_ / "menu.lst", stage2 = dir_ / "stage2";
    Run({"truncate", "-s", std::to_string(kSize * 512), part});
    // One sector a cluster gives about 16000 clusters, which suits FAT16 with its minimum of 4085.
    // Eight sectors a cluster would leave about 2000, too few for it.
    Run({PlatformTest::SbinTool("mkfs.fat"), "-F", "16", "-s", "1", part});
    std::ofstream(menu) << "title Debian\nroot (hd0,1)\n";
    std::ofstream(stage2, std::ios::binary) << Stage("stage2");
    Run({"mmd", "-i", part, "::/boot", "::/boot/grub"});
    Run({"mcopy", "-i", part, stage2, menu, "::/boot/grub/"});
    Run({"dd", "if=" + part, "of=" + images[0], "bs=512", "seek=" + std::to_string(start), "conv=notrunc",
         "status=none"});
    fs::remove(part);
  }
  // The disk sector of a FAT file's first byte: the data area from minfo's
  // reserved sectors, fats, sectors per fat and root slots, the cluster
  // from mshowfat.
  uint64_t FatFileSector(uint64_t start, const std::string& path) {
    const std::string cut = Cut(start);
    const std::string info = TestSupport::RunProgram({"minfo", "-i", cut}).out;
    const std::string chain = TestSupport::RunProgram({"mshowfat", "-i", cut, "::" + path}).out;
    fs::remove(cut);
    // Reads the number behind a label of minfo's output. A missing label records a failure and
    // counts as 0, since a lambda that returns a value cannot use ASSERT.
    auto field = [&](const std::string& name) {
      const size_t at = info.find(name);
      EXPECT_NE(at, std::string::npos) << name << " in " << info;
      return at == std::string::npos ? 0ull : std::stoull(info.substr(at + name.size()));
    };
    // The data area lies behind the reserved sectors, the FATs and the root directory, whose slots
    // take 32 bytes each. With 1 reserved sector, 2 FATs of 64 sectors and 512 slots it starts at
    // 1 + 128 + 32 = 161.
    const uint64_t data = field("reserved (boot) sectors: ") + field("fats: ") * field("sectors per fat: ") +
                          field("max available root directory slots: ") * 32 / 512;
    // mshowfat prints the cluster chain in angle brackets, so the number behind the first '<' is
    // the file's first cluster.
    const uint64_t cluster = std::stoull(chain.substr(chain.find('<') + 1));
    // Data clusters are numbered from 2. With the data area at 161 and one sector a cluster,
    // cluster 5 lies at start + 161 + 3.
    return start + data + (cluster - 2) * field("cluster size: ");
  }
  void Reiser(uint64_t start) {
    const std::string part = dir_ / "reiser.img";
    Run({"truncate", "-s", std::to_string(kSize * 512), part});
    // The default journal of 8193 blocks of 4 KiB would need about 32 MiB and not fit the 8 MiB
    // partition; 513 blocks take about 2 MiB. The doubled -f stops the tool from asking for
    // confirmation.
    Run({PlatformTest::SbinTool("mkreiserfs"), "-q", "-f", "-f", "--journal-size", "513", part});
    Run({"dd", "if=" + part, "of=" + images[0], "bs=512", "seek=" + std::to_string(start), "conv=notrunc",
         "status=none"});
    fs::remove(part);
  }
  void Ntfs(uint64_t start) {
    const std::string part = dir_ / "ntfs.img";
    Run({"truncate", "-s", std::to_string(kSize * 512), part});
    // -F is needed because the target is a plain file and not a block device. -Q leaves out
    // zeroing the volume and looking for bad sectors.
    Run({PlatformTest::SbinTool("mkntfs"), "-q", "-F", "-Q", part});
    Run({"dd", "if=" + part, "of=" + images[0], "bs=512", "seek=" + std::to_string(start), "conv=notrunc",
         "status=none"});
    fs::remove(part);
  }
  // Copies one partition into a file of its own for tools that expect a file system at byte 0. The
  // caller removes it. The name holds the start but not the image, so cuts of the same start from
  // two images cannot exist side by side.
  std::string Cut(uint64_t start, size_t image = 0) {
    const std::string cut = dir_ / ("cut" + std::to_string(start) + ".img");
    Run({"dd", "if=" + images.at(image), "of=" + cut, "bs=512", "skip=" + std::to_string(start),
         "count=" + std::to_string(kSize), "status=none"});
    return cut;
  }
  // The disk sector of the file's `n`-th 1 KiB block, by debugfs.
  uint64_t FileSector(uint64_t start, const std::string& path, uint32_t n = 0) {
    const std::string cut = Cut(start);
    const TestSupport::RunResult r =
        TestSupport::RunProgram({PlatformTest::SbinTool("debugfs"), "-R", "bmap " + path + " " + std::to_string(n), cut});
    fs::remove(cut);
    EXPECT_EQ(r.status, 0) << r.err;
    // bmap answers a block number inside the file system, and a 1 KiB block is two sectors. Block
    // 600 on the first partition is disk sector 2048 + 1200 = 3248.
    return start + std::stoull(r.out) * 2;
  }
  // Reads the file through the file system's own block map. That makes it a second opinion on data
  // the activator wrote, independent of the engine's drivers.
  std::string DebugfsCat(uint64_t start, const std::string& path) {
    const std::string cut = Cut(start);
    const TestSupport::RunResult r = TestSupport::RunProgram({PlatformTest::SbinTool("debugfs"), "-R", "cat " + path, cut});
    fs::remove(cut);
    return r.out;
  }
  // "" when e2fsck -fn finds nothing.
  std::string E2fsck(uint64_t start) {
    const std::string cut = Cut(start);
    // -f checks even a file system marked clean, and -n opens it read-only and answers no to every
    // question. On failure the tool's output is returned, so comparing with "" prints what it
    // found.
    const TestSupport::RunResult r = TestSupport::RunProgram({PlatformTest::SbinTool("e2fsck"), "-fn", cut});
    fs::remove(cut);
    return r.status == 0 ? "" : r.out + r.err;
  }
  std::string SfdiskJson(size_t image = 0) {
    return TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "--json", images.at(image)}).out;
  }
  // Stage 1's code over the MBR, its table kept, pointing at `sector`.
  void InstallStage1(uint32_t sector, uint16_t segment, uint8_t drive = 0xFF, size_t image = 0) {
    // The default drive 0xFF tells stage 1 to load from the disk the BIOS booted, so no drive
    // number is fixed in the sector.
    GrubCheck::InstallStage1(images.at(image), Stage("stage1"), sector, segment, drive);
  }
  // A stage placed at `first` with its block list naming the sectors behind.
  void PlaceStage(std::string stage, uint32_t first, uint16_t segment, size_t image = 0) {
    // Rounds up to whole sectors and pads with zeros, so the bytes written end on a sector
    // boundary.
    const uint32_t sectors = uint32_t((stage.size() + 511) / 512);
    stage.resize(sectors * 512, '\0');
    // The 64 slots run from offset 504 down to 0, which clears the whole first sector and leaves
    // the entry written next as the one in it. Fields changed beforehand at 0x200 and beyond
    // survive.
    for (int slot = 0; slot < 64; ++slot) stage.replace(504 - slot * 8, 8, std::string(8, '\0'));
    // A list entry is a start sector, a count and a load segment. Eight sectors placed at 1 with
    // segment 0x800 give start 2, count 7 and segment 0x820: the first sector is loaded by stage
    // 1, and 0x20 paragraphs are the 512 bytes it fills. A stage of one sector gets no entry.
    if (sectors > 1) {
      GrubCheck::Put32(stage, 504, first + 1);
      GrubCheck::Put16(stage, 508, uint16_t(sectors - 1));
      GrubCheck::Put16(stage, 510, uint16_t(segment + 0x20));
    }
    WriteBytes(images.at(image), uint64_t(first) * 512, stage);
  }
  // Opens the images with the first as BIOS drive 0x80 and answers its disk.
  shared_ptr<qir::disk_info> OpenFirstAs0x80() {
    const std::unique_ptr<Fdisk::BiosDriveTable> bios = TestSupport::FirstBiosDriveTable(images[0], dir_.Path());
    if (!bios) return nullptr;
    {
      // The override has to be in force while the images are opened, which is when the disks get
      // their BIOS numbers. The block ends it before the workspace is made.
      const BiosOverride drives(bios.get());
      Open();
    }
    // Kept in the fixture so that a later PartitionAt finds its partitions on the same computer as
    // the disk answered here.
    computer_ = qir::CreateComputersWorkspace(real_, false)->get_current_computer();
    const shared_ptr<qir::disk_iterator> disks = computer_->get_disks();
    for (; disks && disks->is_valid(); disks->next())
      if (disks->get() && disks->get()->get_bios_number() == 0x80) return disks->get();
    // Callers assert on the result, so a disk that did not get its number stops the row here and
    // not in a null access later.
    return nullptr;
  }
  // On the disk of the `image`-th image: BIOS drive 0x80 or the other one.
  // Opens the images with a BIOS table naming the first `numbered` images
  // 0x80, 0x81, ...; the disks by BIOS number.
  std::map<uint32_t, shared_ptr<qir::disk_info>> OpenNumbered(size_t numbered) {
    // `numbered` must not exceed the number of images. Those behind it are opened as well, but
    // without a BIOS number from this table.
    const std::vector<std::string> named(images.begin(), images.begin() + std::ptrdiff_t(numbered));
    const std::unique_ptr<Fdisk::BiosDriveTable> table = TestSupport::NumberedBiosDriveTable(named, dir_.Path());
    EXPECT_TRUE(table);
    const Fdisk::BiosDriveTable& bios = *table;
    {
      const BiosOverride drives(&bios);
      Open();
    }
    computer_ = qir::CreateComputersWorkspace(real_, false)->get_current_computer();
    // Disks that answer the same BIOS number share one entry, and the last one seen stays.
    std::map<uint32_t, shared_ptr<qir::disk_info>> disks;
    const shared_ptr<qir::disk_iterator> all = computer_->get_disks();
    for (; all && all->is_valid(); all->next())
      if (all->get()) disks[all->get()->get_bios_number()] = all->get();
    return disks;
  }
  shared_ptr<qir::partition_info> PartitionAt(uint64_t start, size_t image = 0) {
    const shared_ptr<qir::disk_iterator> disks = computer_->get_disks();
    for (; disks && disks->is_valid(); disks->next()) {
      const shared_ptr<qir::disk_info> disk = disks->get();
      // The two comparisons must agree: image 0 takes the disk numbered 0x80, and another index
      // takes the first disk that is not. This tells two images apart, but not a second from a
      // third. It needs computer_, so one of the opening methods has to run first.
      if (disk && (disk->get_bios_number() == 0x80) == (image == 0)) return disk->find_partition_by_start(start);
    }
    return nullptr;
  }
  shared_ptr<qir::GrubLayout> Layout(const shared_ptr<qir::disk_info>& disk) {
    return qir::CreateRegularGrubLayout(disk, disk->get_simple_disk());
  }
  // Joins the digests of all images, so a write to the wrong disk shows up just like one to the
  // right disk.
  std::string Digests() {
    std::string all;
    for (const std::string& image : images) all += TestSupport::FileSha256(image) + " ";
    return all;
  }

  // The three installations the rows use, over two ext2 partitions.
  void LinkedStage2() {
    // The ext2 at kFirst must exist already, because debugfs looks up the file's first block in
    // it. Stage 1 then loads the stage 2 straight from the file's own sectors, to segment 0x800,
    // address 0x8000.
    InstallStage1(uint32_t(FileSector(kFirst, "/boot/grub/stage2")), 0x800);
  }
  // Stage 1 loads the stage 1.5 from the sector behind the MBR. It reads file systems itself, so
  // the stage 2 stays an ordinary file that it finds by path.
  void TrackZeroStage1_5() {
    PlaceStage(Stage("e2fs_stage1_5"), 1, 0x200);
    InstallStage1(1, 0x200);
  }
  // The whole stage 2 lies in track 0, so the volume of its menu has to come from the stage: the
  // configuration text names (hd0,0). Byte 0x20A, the partition in its install location, is set to
  // match. It lies in the second sector, which PlaceStage does not clear.
  void EmbeddedStage2() {
    std::string stage = GrubCheck::MakeStage(8, true, 0, "(hd0,0)/boot/grub/menu.lst");
    stage[0x20A] = 0;
    PlaceStage(stage, 1, 0x800);
    InstallStage1(1, 0x800);
  }

  // Null until OpenFirstAs0x80 or OpenNumbered has run. Each open replaces it, so ask PartitionAt
  // again after reopening.
  shared_ptr<qir::computer_info> computer_;
};


TEST_F(GrubLegacyOnImages, DetectionNamesKindVolumeAndConfiguration) {
  struct Row {
    const char* name;
    std::function<void(GrubLegacyOnImages&)> install;
    // False for a stage that is recognised as GRUB but leads to no volume. Its configuration path
    // is then empty, and the partition is not looked at.
    bool activated;
    std::string config;
  };
  const std::vector<Row> rows = {
      {"stage 2 file", [](GrubLegacyOnImages& t) { t.LinkedStage2(); }, true, "boot/grub/menu.lst"},
      {"stage 1.5 in track 0", [](GrubLegacyOnImages& t) { t.TrackZeroStage1_5(); }, true, "boot/grub/menu.lst"},
      {"embedded stage 2", [](GrubLegacyOnImages& t) { t.EmbeddedStage2(); }, true, "boot/grub/menu.lst"},
      {"custom stage",
       [](GrubLegacyOnImages& t) {
         t.PlaceStage(GrubCheck::MakeStage(4, false, 0, ""), 1, 0x200);
         t.InstallStage1(1, 0x200);
       },
       false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OpenImages("dos", {kTwoPartitions});
    // Both partitions hold the same files. The answer kFirst therefore has to come from following
    // the installation, since the second partition would serve as well.
    Ext2(kFirst, Tree("a"));
    Ext2(kSecond, Tree("b"));
    row.install(*this);
    // Taken before the images are opened, so the comparison at the end covers opening as well as
    // detection.
    const std::string before = Digests();
    const shared_ptr<qir::disk_info> disk = OpenFirstAs0x80();
    ASSERT_TRUE(disk);
    Common::Error error;
    // A missing loader and an error are separate answers, so both are checked: the loader must be
    // there and the error code must still be 0.
    const shared_ptr<qir::GrubLoader> loader = qir::DetectGrubLoader(Layout(disk), &error);
    ASSERT_TRUE(loader) << std::hex << error.Code() << " " << error.Reason().Code();
    EXPECT_EQ(error.Code(), 0u);
    EXPECT_EQ(loader->IsActivated(), row.activated);
    EXPECT_EQ(loader->GetConfigPath(), row.config);
    if (row.activated) {
      ASSERT_TRUE(loader->GetPartition());
      EXPECT_EQ(loader->GetPartition()->get_start(), kFirst);
    }
    EXPECT_EQ(Digests(), before) << "looking wrote";
  }
}

TEST_F(GrubLegacyOnImages, ActivationRepointsEachKindAtTheSecondPartition) {
  struct Row {
    const char* name;
    std::function<void(GrubLegacyOnImages&)> install;
  };
  // The index of a row picks the second partition's file system and the branch of expectations
  // below. A new row goes at the end and needs its own branch, or it is checked as an embedded
  // stage 2.
  const std::vector<Row> rows = {
      {"stage 2 file", [](GrubLegacyOnImages& t) { t.LinkedStage2(); }},
      {"stage 1.5 in track 0", [](GrubLegacyOnImages& t) { t.TrackZeroStage1_5(); }},
      {"embedded stage 2", [](GrubLegacyOnImages& t) { t.EmbeddedStage2(); }},
      {"stage 2 file onto FAT", [](GrubLegacyOnImages& t) { t.LinkedStage2(); }},
  };
  for (size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(row.name);
    OpenImages("dos", {kTwoPartitions});
    Ext2(kFirst, Tree("a"));
    // Stage 2 in track 0 must fit the 62 sectors behind the MBR.
    const std::string small2 = GrubCheck::MakeStage(8, true, 0, "/boot/grub/menu.lst");
    if (r == 3)
      Fat(kSecond);
    else
      Ext2(kSecond, r == 2 ? Tree("b", {{"boot/grub/stage2", small2}}) : Tree("b"));
    row.install(*this);
    // Taken after the set-up and before the activation, to show at the end that the partition
    // table came through unchanged.
    const std::string table = SfdiskJson();
    const shared_ptr<qir::disk_info> disk = OpenFirstAs0x80();
    ASSERT_TRUE(disk);
    const std::string mbrBefore = ReadBytes(images[0], 0, 512);
    shared_ptr<qir::GrubActivator> activator;
    // Creating the activator reports trouble by throwing, while Activate returns its error. Both
    // ways are turned into test failures with their codes.
    try {
      activator = qir::CreateGrubLegacyActivator(reinterpret_cast<const uint8_t*>(mbrBefore.data()), Layout(disk));
    } catch (const Common::Error& e) {
      FAIL() << std::hex << e.Code() << " " << e.Reason().Code();
    }
    ASSERT_TRUE(activator);
    const Common::Error done = activator->Activate(PartitionAt(kSecond));
    ASSERT_EQ(done.Code(), 0u) << Common::ToUtf8(done.Text()) << " / " << Common::ToUtf8(done.Reason().Text());
    ASSERT_TRUE(activator->GetPartition());
    EXPECT_EQ(activator->GetPartition()->get_start(), kSecond);
    EXPECT_EQ(activator->GetConfigPath(), "boot/grub/menu.lst");

    const std::string mbr = ReadBytes(images[0], 0, 512);
    const GrubCheck::Stage1 stage1 = GrubCheck::ReadStage1(mbr);
    EXPECT_EQ(stage1.drive, 0xFF) << "the booting disk keeps 0xFF";
    // Stage 1's code and fields lie below 0x1B8. From there on come the disk signature, the
    // partition entries at 0x1BE and the closing 55 AA, which an installation must carry over.
    EXPECT_EQ(mbr.substr(0x1B8), mbrBefore.substr(0x1B8)) << "the table and signature stay";
    if (r == 0) {
      // Stage 1 loads the first sector of the second partition's stage2.
      EXPECT_EQ(stage1.sector, FileSector(kSecond, "/boot/grub/stage2"));
      EXPECT_EQ(stage1.segment, 0x800);
      const std::string stage2 = DebugfsCat(kSecond, "/boot/grub/stage2");
      // Makes sure that the fields read below lie inside the file, even if debugfs could not read
      // it.
      ASSERT_GT(stage2.size(), 0x270u);
      // GRUB legacy counts partitions from 0, so the second partition is 1 here and in (hd0,1).
      EXPECT_EQ(GrubCheck::InstallLocation(stage2).partition, 1);
      EXPECT_EQ(GrubCheck::InstallLocation(stage2).drive, 0xFF);
      EXPECT_EQ(GrubCheck::Stage2Config(stage2), "(hd0,1)/boot/grub/menu.lst");
      // Its block list names the file's further runs, as debugfs maps them.
      const std::vector<GrubCheck::Block> blocks = GrubCheck::ReadBlocks(stage2.substr(0, 512));
      ASSERT_FALSE(blocks.empty());
      // Stage 1 loads the file's first sector, so the list begins with the second. It goes 512
      // bytes higher in memory, from segment 0x800 to 0x820.
      EXPECT_EQ(blocks[0].first, stage1.sector + 1);
      EXPECT_EQ(blocks[0].segment, 0x820);
      // Starts at 1 for the sector stage 1 loads, which the list does not name. The sum must equal
      // the file's length in sectors, rounded up.
      uint64_t named = 1;
      for (const GrubCheck::Block& b : blocks) named += b.count;
      EXPECT_EQ(named, (stage2.size() + 511) / 512);
      // The file's 41st 1 KiB block starts at its sector 80, by the list.
      uint64_t index = 1, sector80 = 0;
      for (const GrubCheck::Block& b : blocks) {
        if (80 < index + b.count) {
          sector80 = b.first + (80 - index);
          break;
        }
        index += b.count;
      }
      EXPECT_EQ(sector80, FileSector(kSecond, "/boot/grub/stage2", 40));
    } else if (r == 1) {
      EXPECT_EQ(stage1.sector, 1u);
      EXPECT_EQ(stage1.segment, 0x200);
      EXPECT_EQ(stage1.address, 0x2000);
      // Nineteen sectors: the first, plus the 18 that the expected block list names from sector 2
      // on.
      const std::string stage = ReadBytes(images[0], 512, 19 * 512);
      EXPECT_EQ(GrubCheck::Stage1_5Location(stage).partition, 1);
      EXPECT_EQ(GrubCheck::Stage1_5Location(stage).drive, 0xFF);
      EXPECT_EQ(GrubCheck::Stage1_5Path(stage), "/boot/grub/stage2");
      EXPECT_EQ(GrubCheck::ReadBlocks(stage.substr(0, 512)),
                (std::vector<GrubCheck::Block>{{2, 18, 0x220}}));
      const std::string stage2 = DebugfsCat(kSecond, "/boot/grub/stage2");
      EXPECT_EQ(GrubCheck::InstallLocation(stage2).partition, 1);
      EXPECT_EQ(GrubCheck::Stage2Config(stage2), "/boot/grub/menu.lst") << "a bare path is kept";
      // The stage 1.5 is the second partition's file, patched.
      const std::string file = DebugfsCat(kSecond, "/boot/grub/e2fs_stage1_5");
      // The comparison starts at 0x270, behind the block list and behind the location and path
      // that activation may rewrite. What follows must be the file's bytes unchanged.
      EXPECT_EQ(stage.substr(0x270, 0x1000), file.substr(0x270, 0x1000));
    } else if (r == 3) {
      EXPECT_EQ(stage1.sector, FatFileSector(kSecond, "/boot/grub/stage2"));
      // Read from the raw disk at the sector stage 1 names. Two sectors are enough for the block
      // list, the install location and the configuration text.
      const std::string stage = ReadBytes(images[0], uint64_t(stage1.sector) * 512, 1024);
      EXPECT_EQ(GrubCheck::InstallLocation(stage).partition, 1);
      EXPECT_EQ(GrubCheck::Stage2Config(stage), "(hd0,1)/boot/grub/menu.lst");
      const std::vector<GrubCheck::Block> blocks = GrubCheck::ReadBlocks(stage.substr(0, 512));
      ASSERT_FALSE(blocks.empty());
      EXPECT_EQ(blocks[0].first, stage1.sector + 1) << "the clusters mkfs.fat and mcopy laid out one by one";
    } else {
      EXPECT_EQ(stage1.sector, 1u);
      const std::string stage = ReadBytes(images[0], 512, 8 * 512);
      EXPECT_EQ(GrubCheck::InstallLocation(stage).partition, 1);
      EXPECT_EQ(GrubCheck::Stage2Config(stage), "(hd0,1)/boot/grub/menu.lst");
      // Eight sectors from sector 1 on: the first by stage 1, then seven from sector 2, loaded
      // from segment 0x820.
      EXPECT_EQ(GrubCheck::ReadBlocks(stage.substr(0, 512)), (std::vector<GrubCheck::Block>{{2, 7, 0x820}}));
    }
    EXPECT_EQ(E2fsck(kFirst), "");
    // The FAT target goes to the fixture's general checker, as e2fsck reads just the ext family.
    if (r == 3)
      EXPECT_EQ(Fsck(kSecond, kSize), "");
    else
      EXPECT_EQ(E2fsck(kSecond), "");
    EXPECT_EQ(SfdiskJson(), table);

    // The same target again writes nothing.
    const std::string after = Digests();
    EXPECT_EQ(activator->Activate(PartitionAt(kSecond)).Code(), 0u);
    EXPECT_EQ(Digests(), after);
  }
}

TEST_F(GrubLegacyOnImages, RefusedActivationsWriteNothing) {
  struct Row {
    const char* name;
    const char* label;
    // One sfdisk script for each image, so the number of scripts is the number of disks.
    std::vector<std::string> scripts;
    std::function<void(GrubLegacyOnImages&)> install;
    size_t targetImage;
    uint64_t target;
    // The message expected as the refusal's reason. The set-up below also looks at it to choose
    // the second partition's file system, so a new row that reuses 4613 or 4616 gets that set-up
    // as well.
    uint32_t reason;
  };
  const std::string gpt = "first-lba: 34\nstart=2048, size=16384, type=0FC63DAF-8483-4772-8E3D-E47D3D69DE4B\n";
  // The two-image row comes first: later opens of the same test keep the
  // first open's disk count.
  const std::vector<Row> rows = {
      {"target without BIOS number", "dos", {kTwoPartitions, kTwoPartitions},
       [](GrubLegacyOnImages& t) { t.LinkedStage2(); }, 1, kFirst, 4632},
      // A stage 1.5 behind the GPT's entries: placing one at sector 1 would
      // overwrite the header.
      {"GPT disk", "gpt", {gpt},
       [](GrubLegacyOnImages& t) {
         // A GPT takes sector 0 for the protective MBR, 1 for the header and 2 to 33 for 128
         // entries of 128 bytes. Sector 34 is the first one free.
         t.PlaceStage(t.Stage("e2fs_stage1_5"), 34, 0x200);
         t.InstallStage1(34, 0x200);
       },
       0, kFirst, 4615},
      // A stage 2 of 40 sectors in front of a partition at sector 34.
      {"partition inside track 0", "dos", {"start=34, size=16384, type=83\nstart=18432, size=16384, type=83\n"},
       [](GrubLegacyOnImages& t) {
         // The stage installed now has 8 sectors and ends at sector 8, in front of the partition.
         // The target's stage 2 has 40 and would reach from sector 1 to 40, over the partition's
         // start at 34.
         t.PlaceStage(GrubCheck::MakeStage(8, true, 0, "/boot/grub/menu.lst"), 1, 0x800);
         t.InstallStage1(1, 0x800);
       },
       0, kSecond, 4615},
      // A stage 1.5 in a ReiserFS boot area, its stage2 on the ext3 behind:
      // ext3 leaves no boot area to re-activate it in.
      {"boot area onto ext3", "dos", {kTwoPartitions},
       [](GrubLegacyOnImages& t) {
         // Replaces the ext2 that the loop has put on the first partition. The stage goes behind
         // the partition's boot sector, in the space ReiserFS leaves free in front of its
         // superblock at 64 KiB.
         t.Reiser(kFirst);
         std::string stage = t.Stage("reiserfs_stage1_5");
         const size_t end = GrubCheck::VersionEnd(stage);
         // The partition byte of the stage's location, counted from 0: its stage 2 is on the
         // second partition.
         stage[end + 3] = 1;
         t.PlaceStage(stage, kFirst + 1, 0x200);
         t.InstallStage1(kFirst + 1, 0x200);
       },
       0, kSecond, 4616},
      // NTFS has no stage 1.5: the file looked for is "invalid filesystem".
      {"stage 1.5 onto NTFS", "dos", {"start=2048, size=16384, type=83\nstart=18432, size=16384, type=7\n"},
       [](GrubLegacyOnImages& t) {
         t.TrackZeroStage1_5();
         t.Ntfs(kSecond);
       },
       0, kSecond, 4613},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OpenImages(row.label, row.scripts);
    // Stage 2 of 40 sectors fits the 62 sectors of track 0, not the 33 in
    // front of a partition at 34.
    const std::vector<std::pair<std::string, std::string>> stage2 = {
        {"boot/grub/stage2", GrubCheck::MakeStage(40, true, 0, "/boot/grub/menu.lst")}};
    // The first partition's start is read off the script's text. A row with yet another start has
    // to be added here, or its file system lands at kFirst.
    const uint64_t first = row.scripts[0].compare(0, 8, "start=34") == 0 ? 34 : kFirst;
    Ext2(first, Tree("a", stage2));
    if (row.scripts.size() > 1) Ext2(kFirst, Tree("c"), 1);
    // The NTFS row formats the second partition in its own install step, and the GPT disk has no
    // second partition. In the other rows the target holds the 40-sector stage 2, on ext3 where
    // the missing boot area is the point.
    if (row.reason != 4613 && row.label != std::string("gpt"))
      Ext2(kSecond, Tree("b", stage2), 0, row.reason == 4616 ? "ext3" : "ext2");
    row.install(*this);
    const shared_ptr<qir::disk_info> disk = OpenFirstAs0x80();
    ASSERT_TRUE(disk);
    // Taken once the disks are open, right before the activator is made, so the comparison covers
    // creating it as well as the refused activation.
    const std::string before = Digests();
    const std::string mbr = ReadBytes(images[0], 0, 512);
    shared_ptr<qir::GrubActivator> activator;
    try {
      activator = qir::CreateGrubLegacyActivator(reinterpret_cast<const uint8_t*>(mbr.data()), Layout(disk));
    } catch (const Common::Error& e) {
      FAIL() << std::hex << e.Code() << " " << Common::ToUtf8(e.Reason().Text());
    }
    const shared_ptr<qir::partition_info> target = PartitionAt(row.target, row.targetImage);
    ASSERT_TRUE(target);
    // Shows that the volume was recognised, so the refusal that follows is about GRUB's needs and
    // not about an unknown file system.
    if (row.reason == 4613) EXPECT_EQ(target->get_fs_type(), 10u) << "the engine reads the NTFS";
    if (row.reason == 4616) EXPECT_EQ(target->get_fs_type(), 5u) << "the engine reads the ext3";
    const Common::Error refused = activator->Activate(target);
    // The outer error is the same for all rows. What tells them apart is the reason nested in it.
    EXPECT_EQ(refused.Code(), 0x390007u);
    EXPECT_NE(Common::ToUtf8(refused.Text()).find("Failed to activate GRUB loader."), std::string::npos);
    const std::string reason = Common::ToUtf8(refused.Reason().Text());
    const std::string message = Common::ToUtf8(Common::Msg(row.reason));
    // The message may hold places for arguments in braces. The text up to the first '{' is
    // compared, and without a brace find answers npos and the whole message is.
    const std::string fixed = message.substr(0, message.find('{'));
    EXPECT_EQ(reason.substr(0, fixed.size()), fixed) << reason;
    if (row.reason == 4632) EXPECT_NE(reason.find("(0)"), std::string::npos) << reason;
    EXPECT_EQ(Digests(), before);
  }
}

TEST_F(GrubLegacyOnImages, AStageFileAboveTheLimitIsRefusedBeforeItIsRead) {
  OpenImages("dos", {kTwoPartitions});
  // Sparse beyond its first sectors: 0x10000 sectors and one byte more.
  const std::string tree = Tree("a");
  // Growing the file leaves a hole: 0x10000 * 512 + 1 = 33554433 bytes, four times the partition's
  // 8 MiB. It fits since the hole takes no blocks in the file system. The start of Debian's stage
  // 2 remains, so stage 1 still points at a real first sector.
  fs::resize_file(fs::path(tree) / "boot/grub/stage2", (0x10000ull * 512) + 1);
  Ext2(kFirst, tree);
  LinkedStage2();
  const shared_ptr<qir::disk_info> disk = OpenFirstAs0x80();
  ASSERT_TRUE(disk);
  const std::string before = Digests();
  Common::Error error;
  EXPECT_FALSE(qir::DetectGrubLoader(Layout(disk), &error));
  EXPECT_EQ(error.Code(), 0x390007u);
  // The size message may stand at either of two depths of the error, so both texts are joined
  // before the search.
  const std::string chain = Common::ToUtf8(error.Reason().Text()) + " / " + Common::ToUtf8(error.Reason().Reason().Text());
  EXPECT_NE(chain.find("The size of the stage data is too large."), std::string::npos) << chain;
  EXPECT_EQ(Digests(), before);
}

TEST_F(GrubLegacyOnImages, StageOneFiveLocationWordPicksDiskAndPartition) {
  struct Row {
    const char* name;
    // The bytes written into the stage's location. Partitions count from 0, and 0xFF in both
    // stands for no fixed place.
    uint8_t drive, partition;
    size_t numbered;  // images given BIOS numbers
    uint32_t volumeBios;
    uint64_t volumeStart;
  };
  // Disk 0x81 holds stage2 only on its third partition (GRUB number 2).
  const Row rows[] = {
      {"drive 0x81, partition 2", 0x81, 2, 2, 0x81, 34816},
      {"no disk 0x81: the stage's own disk", 0x81, 0, 1, 0x80, kFirst},
      {"partition 0xFF: searched for the stage2 file", 0xFF, 0xFF, 2, 0x80, kFirst},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OpenImages("dos", {"start=2048, size=16384, type=83\n",
                       std::string(kTwoPartitions) + "start=34816, size=16384, type=83\n"});
    Ext2(kFirst, Tree("a"));
    Ext2(34816, Tree("c"), 1);
    std::string stage = Stage("e2fs_stage1_5");
    const size_t end = GrubCheck::VersionEnd(stage);
    // The location follows the version text, whose length may differ, so the bytes are found from
    // its end: partition at 3, drive at 4. Both must be set before PlaceStage writes the stage to
    // the disk.
    stage[end + 3] = char(row.partition);
    stage[end + 4] = char(row.drive);
    PlaceStage(stage, 1, 0x200);
    InstallStage1(1, 0x200);
    std::map<uint32_t, shared_ptr<qir::disk_info>> disks = OpenNumbered(row.numbered);
    // Checked by count because operator[] would add a null disk for a missing number.
    ASSERT_TRUE(disks.count(0x80));
    const std::string before = Digests();
    Common::Error error;
    const shared_ptr<qir::GrubLoader> loader = qir::DetectGrubLoader(Layout(disks[0x80]), &error);
    ASSERT_TRUE(loader) << Common::ToUtf8(error.Reason().Text()) << " / "
                        << Common::ToUtf8(error.Reason().Reason().Text());
    ASSERT_TRUE(loader->GetPartition());
    // Start and BIOS number are checked together, since both images have a partition at kFirst.
    EXPECT_EQ(loader->GetPartition()->get_start(), row.volumeStart);
    EXPECT_EQ(loader->GetPartition()->get_disk()->get_bios_number(), row.volumeBios);
    EXPECT_EQ(loader->GetConfigPath(), "boot/grub/menu.lst");
    EXPECT_EQ(Digests(), before);
  }
}

// Each row runs one activation on a device of the harness, which cuts the power at points among
// its writes. The readers then describe each resulting image by sector 0, the stage it names, the
// target's file system and the partition table.
TEST_F(GrubLegacyOnImages, PowerCutsLeaveSectorZeroWholeAndTheFileSystemsClean) {
  struct Row {
    const char* name;
    std::function<void(GrubLegacyOnImages&)> install;
  };
  const std::vector<Row> rows = {
      {"stage 2 file", [](GrubLegacyOnImages& t) { t.LinkedStage2(); }},
      {"stage 1.5 in track 0", [](GrubLegacyOnImages& t) { t.TrackZeroStage1_5(); }},
      {"embedded stage 2", [](GrubLegacyOnImages& t) { t.EmbeddedStage2(); }},
  };
  const std::string small2 = GrubCheck::MakeStage(8, true, 0, "/boot/grub/menu.lst");
  for (size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(rows[r].name);
    OpenImages("dos", {kTwoPartitions});
    Ext2(kFirst, Tree("a"));
    // The embedded row needs the short stage 2 on its target, because that file is what goes into
    // track 0.
    Ext2(kSecond, r == 2 ? Tree("b", {{"boot/grub/stage2", small2}}) : Tree("b"));
    rows[r].install(*this);
    TestSupport::PowerCutEdit edit;
    edit.name = rows[r].name;
    edit.image = images[0];
    edit.writeCache = true;
    // A stage 1.5's sectors go out one by one: subsets of that segment are sampled.
    edit.pick = TestSupport::SampleLongSegments;
    edit.sampledSubsets = 48;
    // A fixed seed picks the same subsets on each run, so a failure can be repeated.
    edit.subsetSeed = 1381;
    // The edit answers "" for success and an error text otherwise. It must work through the device
    // it is handed, since writes to the image file by another way would not be among those the
    // harness cuts.
    edit.run = [](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      const shared_ptr<qir::disk_info> disk = MakeDeviceDisk(device.get());
      // The device belongs to the harness, but the layout wants a shared pointer. The empty
      // deleter lends it out; a normal one would delete the device a second time.
      const shared_ptr<Fdisk::SimpleDisk> held(device.get(), [](Fdisk::SimpleDisk*) {});
      std::vector<uint8_t> mbr(512, 0);
      // Sector 0 is read through the disk and not from the image file, so the activator starts
      // from what the device holds in this run.
      if (disk->transfer_sectors(2, 0, mbr.data(), 1).Code() != 0) return "sector 0 does not read";
      try {
        const shared_ptr<qir::GrubActivator> activator =
            qir::CreateGrubLegacyActivator(mbr.data(), qir::CreateRegularGrubLayout(disk, held));
        const Common::Error done = activator->Activate(disk->find_partition_by_start(kSecond));
        return done.Code() == 0 ? "" : Common::ToUtf8(done.Text()) + " / " + Common::ToUtf8(done.Reason().Text());
      } catch (const Common::Error& e) {
        return Common::ToUtf8(e.Text()) + " / " + Common::ToUtf8(e.Reason().Text());
      }
    };
    // The uncut run leaves the stage sector 0 names on partition 1 (GRUB's
    // number of the second partition).
    edit.verify = [](const std::string& image) -> std::string {
      const std::string stage = GrubCheck::ReadFile(image, uint64_t(GrubCheck::ReadStage1(GrubCheck::ReadFile(image, 0, 512)).sector) * 512, 1024);
      const uint8_t partition = stage[0x202] == 0x22 ? GrubCheck::Stage1_5Location(stage).partition
                                                     : GrubCheck::InstallLocation(stage).partition;
      return partition == 1 ? "" : "the stage sector 0 names is not activated on partition 1";
    };
    const std::string cut = dir_ / "cut-part.img";
    // The digest stands for the sector as a whole, so a mix of old and new bytes would show as a
    // value belonging to neither state.
    const TestSupport::PowerCutReader sector0{"sector 0", [](const std::string& image) {
                                                return TestSupport::PartitionSet{
                                                    TestSupport::FileRangeSha256(image, 0, 512)};
                                              }};
    // The path is captured by value, and the same file serves each call and is removed at its end.
    const TestSupport::PowerCutReader fsck{"e2fsck -fn", [cut](const std::string& image) {
                                             TestSupport::PartitionSet set;
                                             // Every activation writes into the target only.
                                             for (uint64_t start : {kSecond}) {
                                               const std::string copied =
                                                   TestSupport::CutOutRange(image, start * 512, kSize * 512, cut);
                                               // A range that cannot be cut out becomes an entry of
                                               // its own in the set, so it cannot pass for a clean
                                               // file system.
                                               if (!copied.empty()) {
                                                 set.insert(std::to_string(start) + " not cut out: " + copied);
                                                 continue;
                                               }
                                               const TestSupport::RunResult checked = TestSupport::RunProgram(
                                                   {PlatformTest::SbinTool("e2fsck"), "-fn", cut});
                                               // A failed check adds e2fsck's output to the entry,
                                               // which makes it differ from " clean" and shows the
                                               // cause in the report.
                                               set.insert(std::to_string(start) +
                                                          (checked.status == 0 ? " clean" : " " + checked.out));
                                             }
                                             fs::remove(cut);
                                             return set;
                                           }};
    // The stage sector 0 names, by its kind and the partition it reads from.
    const TestSupport::PowerCutReader named{"the stage sector 0 names", [](const std::string& image) {
                                              const uint32_t at = GrubCheck::ReadStage1(GrubCheck::ReadFile(image, 0, 512)).sector;
                                              const std::string stage = GrubCheck::ReadFile(image, uint64_t(at) * 512, 1024);
                                              const bool s15 = stage[0x202] == 0x22;
                                              const int partition = s15 ? GrubCheck::Stage1_5Location(stage).partition
                                                                        : GrubCheck::InstallLocation(stage).partition;
                                              // For the embedded row the finished activation reads
                                              // "stage 2 at 1 partition 1". Kind, place and
                                              // partition stand in one text, so a sector 0 that
                                              // names a stage of the wrong kind or volume gives a
                                              // different entry.
                                              return TestSupport::PartitionSet{std::string(s15 ? "stage 1.5" : "stage 2") +
                                                                               " at " + std::to_string(at) +
                                                                               " partition " + std::to_string(partition)};
                                            }};
    const TestSupport::PowerCutReader table{"sfdisk --json", TestSupport::SfdiskJsonPartitions};
    const TestSupport::PowerCutReport report =
        TestSupport::RunPowerCuts(edit, {sector0, named, fsck, table}, true);
    // ADD_FAILURE does not end the test, so a row reports all of its problems and the rows behind
    // it still run.
    for (const std::string& problem : report.problems) ADD_FAILURE() << problem;
    // With a single write there would be no state between two writes to cut at, and the row would
    // show little.
    EXPECT_GT(report.writes, 1u) << report.Writes();
  }
}

}  // namespace
