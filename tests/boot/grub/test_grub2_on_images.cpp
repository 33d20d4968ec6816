// GRUB 2 installed on sfdisk images as the installer leaves it (boot.img's
// code in sector 0, core.img made by grub-mkimage from sector 1 or in the
// GPT BIOS boot partition), its files on ext2 partitions made by mke2fs -d.
// Detection names the partition and configuration the prefix points at;
// activation re-points the installation at another partition, as after a
// restore, and xz, sfdisk, sgdisk and e2fsck read the result back. Refused
// activations leave every image's sha256 as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "boot/detect/grub_loaders.h"
#include "boot/grub/grub2_core_activator.h"
#include "boot/grub/grub2_core_image.h"
#include "boot/grub/grub2_embedded_loader.h"
#include "boot/workspace/zo2_computers_workspace.h"
#include "common/endian.h"
#include "common/message_table.h"
#include "common/text.h"
#include "engine/platform/bios_drive_table.h"
#include "tests/boot/detect/detection_test_support.h"
#include "tests/boot/grub/grub2_core_fixture.h"
#include "tests/boot/grub/grub_device_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/support/cut_volume_check.h"
#include "tests/support/file_digest.h"
#include "tests/support/first_bios_drive.h"
#include "tests/support/process.h"
#include "tests/support/qemu_boot.h"
#include "tests/support/scratch_disk.h"

namespace Grub2OnImagesTest {

using boost::shared_ptr;
namespace fs = std::filesystem;

// Sector numbers of 512 bytes. The second partition starts right behind the first, 2048 + 16384 =
// 18432, and 16384 sectors are 8 MiB.
constexpr uint64_t kFirst = 2048;
constexpr uint64_t kSecond = 18432;
constexpr uint64_t kSize = 16384;
const char kTwoPartitions[] = "start=2048, size=16384, type=83\nstart=18432, size=16384, type=83\n";
// The BIOS boot partition fills the sectors from 34 up to the first file system, 34 + 2014 = 2048.
// It takes number 1, so the two ext2 partitions are 2 and 3 here, while on the MBR disks they are
// 1 and 2.
const char kGptParts[] =
    "first-lba: 34\n"
    "start=34, size=2014, type=21686148-6449-6E6F-744E-656564454649\n"
    "start=2048, size=16384, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"
    "start=18432, size=16384, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n";
const char kDefaultPrefix[] = "(hd0,msdos1)/boot/grub";

// Joins the texts from the outermost error down to the innermost reason, ending at the link whose
// code is 0, so a failed check prints the whole story. An error with code 0 gives "".
std::string Chain(Common::Error error) {
  std::string text;
  for (; error.Code() != 0; error = error.Reason()) text += Common::ToUtf8(error.Text()) + " / ";
  return text;
}

// Looks at each link and not just the outermost, because a refusal carries its specific cause
// further down the chain.
bool ChainHas(Common::Error error, uint32_t message) {
  for (; error.Code() != 0; error = error.Reason())
    if (Grub2Test::TextIs(error, message)) return true;
  return false;
}

// Fixture for disks carrying GRUB 2. The helpers are public because the table of lambdas in the
// SeaBIOS test builds its disks through a Grub2OnImages reference.
class Grub2OnImages : public ResizeTesting::ResizeImageTest {
 public:
  using ResizeImageTest::images;
  using ResizeImageTest::OpenImages;
  // The ASSERT makes a failing command fail the test but returns from Run alone; the caller goes
  // on with its next step.
  void Run(const std::vector<std::string>& argv) {
    const TestSupport::RunResult r = TestSupport::RunProgram(argv);
    ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.out << r.err;
  }
  // The core for `prefix`; empty when grub-mkimage is missing.
  std::string Core(const std::string& prefix) {
    // A missing tool is recorded in skip_ and not skipped here, since GTEST_SKIP returns just from
    // the function it stands in. Test bodies check the empty result or skip_ and skip themselves.
    std::string why;
    const std::string core = Grub2Test::MakeCore(dir_.Path(), prefix, why);
    if (core.empty()) skip_ = why;
    return core;
  }
  // A tree of GRUB's folder with grub.cfg and `core` as i386-pc/core.img,
  // and the modules when asked.
  std::string Tree(const std::string& name, const std::string& core, const std::string& folder = "boot/grub",
                   bool modules = false, const std::string& cfg = "echo hello\n") {
    // An empty `folder` puts grub.cfg and i386-pc at the root of the tree. An empty `core` still
    // makes i386-pc but leaves core.img out.
    const fs::path tree = fs::path(dir_.Path()) / name;
    fs::create_directories(tree / folder / "i386-pc");
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before mke2fs reads the tree.
    std::ofstream(tree / folder / "grub.cfg") << cfg;
    if (!core.empty()) std::ofstream(tree / folder / "i386-pc/core.img", std::ios::binary) << core;
    if (modules)
      for (const fs::directory_entry& entry : fs::directory_iterator(Grub2Test::ModuleFolder())) {
        const std::string ext = entry.path().extension().string();
        // The filter also keeps other files of the module folder away from the names written
        // above; copy_file throws when its target exists.
        if (ext == ".mod" || ext == ".lst") fs::copy_file(entry.path(), tree / folder / "i386-pc" / entry.path().filename());
      }
    return tree.string();
  }
  // Makes the file system inside the image, without cutting the partition out. mke2fs takes the
  // offset in bytes and the size in 1024-byte blocks: the partition at 2048 gets offset 1048576
  // and 16384 / 2 = 8192 blocks.
  void Ext2(uint64_t start, const std::string& tree, size_t image = 0) {
    Run({PlatformTest::SbinTool("mke2fs"), "-q", "-F", "-t", "ext2", "-b", "1024", "-d", tree, "-E",
         "offset=" + std::to_string(start * 512), images.at(image), std::to_string(kSize / 2)});
    // The tree is used up by the call. Tests with several rows build "a" and "b" again under the
    // same names, and leftovers would end up in the next row's file system.
    fs::remove_all(tree);
  }
  // Opens the images, the first `numbered` numbered 0x80, 0x81, ...; the
  // disks by BIOS number (0 for the others).
  std::map<uint32_t, shared_ptr<qir::disk_info>> OpenNumbered(size_t numbered) {
    // `numbered` must not exceed the number of images, as the range is taken without a check.
    const std::vector<std::string> named(images.begin(), images.begin() + std::ptrdiff_t(numbered));
    const std::unique_ptr<Fdisk::BiosDriveTable> bios = TestSupport::NumberedBiosDriveTable(named, dir_.Path());
    EXPECT_TRUE(bios);
    {
      // The override is in force for this block alone, so the images are opened while the numbered
      // table answers for the BIOS drives, and `bios` outlives it.
      const TestSupport::BiosDriveOverride drives(bios.get());
      Open();
    }
    // Built anew at each call, so calling OpenNumbered again after an activation shows the disks
    // as they are then.
    computer_ = qir::CreateComputersWorkspace(real_, false)->get_current_computer();
    std::map<uint32_t, shared_ptr<qir::disk_info>> disks;
    const shared_ptr<qir::disk_iterator> all = computer_->get_disks();
    for (; all && all->is_valid(); all->next())
      if (all->get()) disks[all->get()->get_bios_number()] = all->get();
    return disks;
  }
  // `biosBoot` is the start sector of the BIOS boot partition; 0 stands for a disk without one and
  // chooses the regular layout, which puts the core into track 0.
  shared_ptr<qir::GrubLayout> Layout(const shared_ptr<qir::disk_info>& disk, uint64_t biosBoot = 0) {
    if (biosBoot != 0)
      return qir::CreateBiosGptGrubLayout(disk, disk->get_simple_disk(), disk->find_partition_by_start(biosBoot));
    return qir::CreateRegularGrubLayout(disk, disk->get_simple_disk());
  }
  // One string over the images in order, so a single comparison before and after covers the target
  // disk as well as the boot disk.
  std::string Digests() {
    std::string all;
    for (const std::string& image : images) all += TestSupport::FileSha256(image) + " ";
    return all;
  }
  // Copies one partition into a file of its own, where the file system begins at byte 0. The name
  // holds the start sector but not the image, so cuts of the same partition from two images share
  // a file.
  std::string Cut(uint64_t start, size_t image = 0) {
    const std::string cut = dir_ / ("cut" + std::to_string(start) + ".img");
    Run({"dd", "if=" + images.at(image), "of=" + cut, "bs=512", "skip=" + std::to_string(start),
         "count=" + std::to_string(kSize), "status=none"});
    return cut;
  }
  std::string E2fsck(uint64_t start, size_t image = 0) {
    const std::string cut = Cut(start, image);
    // -f checks even a file system marked clean and -n opens it read-only, so the answer describes
    // what activation left and no repair can hide damage.
    const TestSupport::RunResult r = TestSupport::RunProgram({PlatformTest::SbinTool("e2fsck"), "-fn", cut});
    fs::remove(cut);
    // Empty means a clean check; otherwise the tool's output is returned, so comparing with ""
    // prints what it found.
    return r.status == 0 ? "" : r.out + r.err;
  }
  std::string SfdiskJson(size_t image = 0) {
    return TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "--json", images.at(image)}).out;
  }
  std::string PrefixOnDisk(size_t image = 0) { return Grub2Test::PrefixOnDisk(images.at(image)); }
  // Two ext2 partitions, GRUB's folder on both, the installed core naming
  // partition 1; the core on partition 2 as `second` (the first's by default).
  void TwoPartitionDisk(const std::string& second = std::string(), bool modules = false) {
    OpenImages("dos", {kTwoPartitions});
    const std::string core = Core(kDefaultPrefix);
    if (core.empty()) return;
    Ext2(kFirst, Tree("a", core));
    // Modules go on partition 2 alone, so a boot that gets as far as its grub.cfg proves that the
    // new prefix was followed.
    Ext2(kSecond, Tree("b", second.empty() ? core : second, "boot/grub", modules,
                       modules ? "serial\nterminal_input serial\nterminal_output serial\necho MARKER $prefix\nhalt\n"
                               : "echo hello\n"));
    Grub2Test::Install(images[0], core);
  }
  // GRUB's folder with `core` on both ext2 partitions, the core at sector
  // 34 with sector 0 and the disk boot sector's list naming it.
  void GptDiskAt34(const std::string& core, const std::string& second = std::string()) {
    Ext2(kFirst, Tree("a", core));
    Ext2(kSecond, second.empty() ? Tree("b", core) : second);
    std::string placed = core;
    // Byte 500 of the core's first sector holds the start of its block list. With that sector
    // placed at 34, the rest of the core begins at 35.
    Common::PutLE64(&placed[500], 35);
    Grub2Test::Install(images[0], placed, 34);
    // Sector 0 is read back after Install, so the patch goes into the boot code that Install left.
    // Offset 0x5C is where that code finds the sector to load, here 34 in place of 1.
    std::string mbr = GrubCheck::ReadFile(images[0], 0, 512);
    Common::PutLE64(&mbr[0x5C], 34);
    GrubCheck::WriteFileAt(images[0], 0, mbr);
  }
  // Reads sector 0 from the first image, so the first image has to be the disk GRUB boots,
  // wherever the target lies. An error thrown while the installation is examined becomes a test
  // failure and a null result, which callers must check.
  shared_ptr<qir::GrubActivator> Activator(const shared_ptr<qir::disk_info>& disk, uint64_t biosBoot = 0) {
    const std::string mbr = GrubCheck::ReadFile(images[0], 0, 512);
    try {
      return qir::Grub2::CreateEmbeddedGrubActivator(reinterpret_cast<const uint8_t*>(mbr.data()),
                                                     Layout(disk, biosBoot));
    } catch (const Common::Error& e) {
      ADD_FAILURE() << Chain(e);
      return nullptr;
    }
  }

  // Why no core could be made, as set by Core; empty as long as none has failed.
  std::string skip_;
  // The computer of the latest OpenNumbered, kept for the length of the test and replaced by the
  // next call.
  shared_ptr<qir::computer_info> computer_;
};

TEST_F(Grub2OnImages, DetectionFollowsThePrefixToItsPartition) {
  struct Row {
    std::string prefix;
    uint64_t partition;  // 0: not activated
    std::string config;
  };
  // Covers a full device, one without a disk, one without a partition scheme name, and none at
  // all. "(,2)" leaves the disk to be taken from the boot drive and names partition 2.
  const Row rows[] = {
      {"(hd0,msdos1)/boot/grub", kFirst, "boot/grub/grub.cfg"},
      {"(,2)/boot/grub", kSecond, "boot/grub/grub.cfg"},
      {"(hd0,2)/grub", kSecond, "grub/grub.cfg"},
      // No device part and no install partition: the boot disk's partitions in order.
      {"/boot/grub", kFirst, "boot/grub/grub.cfg"},
      // The known-name fall-back finds the folder the prefix misses.
      {"(hd0,1)/elsewhere", kFirst, "boot/grub/grub.cfg"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.prefix);
    OpenImages("dos", {kTwoPartitions});
    const std::string core = Core(row.prefix);
    if (core.empty()) GTEST_SKIP() << skip_;
    // The folder is the path up to the last slash: "grub/grub.cfg" gives "grub".
    const std::string folder = row.config.substr(0, row.config.rfind('/'));
    // Partition 1 has boot/grub in each row, so in the rows expecting partition 2 a detection that
    // took the first folder it met would fail. No core.img is placed: detection has to work from
    // the installed core and grub.cfg.
    Ext2(kFirst, Tree("a", "", "boot/grub"));
    Ext2(kSecond, Tree("b", "", folder));
    Grub2Test::Install(images[0], core);
    // Taken before the disks are opened, so a write during opening would show too.
    const std::string before = Digests();
    const shared_ptr<qir::disk_info> disk = OpenNumbered(1)[0x80];
    ASSERT_TRUE(disk);
    Common::Error error;
    const shared_ptr<qir::GrubLoader> loader = qir::DetectGrubLoader(Layout(disk), &error);
    ASSERT_TRUE(loader) << Chain(error);
    EXPECT_EQ(loader->GetType(), Grub::kGrub2);
    ASSERT_TRUE(loader->IsActivated());
    EXPECT_EQ(loader->GetPartition()->get_start(), row.partition);
    EXPECT_EQ(loader->GetConfigPath(), row.config);
    // The prefix is offered by the embedded loader's own class, so the cast also proves which kind
    // of loader was made.
    const auto* embedded = dynamic_cast<const qir::Grub2::EmbeddedGrubLoader*>(loader.get());
    ASSERT_NE(embedded, nullptr);
    // The prefix is reported as the core holds it, even in the last row, where the configuration
    // was found in another folder.
    EXPECT_EQ(embedded->Prefix(), row.prefix);
    EXPECT_EQ(Digests(), before) << "looking wrote";
  }
}

TEST_F(Grub2OnImages, ADiskWithoutGrubFilesFailsIntoTheSink) {
  OpenImages("dos", {kTwoPartitions});
  const std::string core = Core(kDefaultPrefix);
  if (core.empty()) GTEST_SKIP() << skip_;
  // grub.cfg lies in a folder that neither the prefix nor the known names lead to, and partition 2
  // has no file system.
  Ext2(kFirst, Tree("a", "", "nothing"));
  Grub2Test::Install(images[0], core);
  const shared_ptr<qir::disk_info> disk = OpenNumbered(1)[0x80];
  ASSERT_TRUE(disk);
  // The sink is filled beforehand to see how errors combine: the caller's error must stay
  // outermost and the detection's own must hang below it as its reason.
  Common::Error error(COMMON_LINE_TAG, 0x123);
  const shared_ptr<qir::GrubLoader> loader = qir::DetectGrubLoader(Layout(disk), &error);
  EXPECT_FALSE(loader);
  EXPECT_EQ(error.Code(), 0x123u) << "a sink holding an error keeps it";
  // The search starts at Reason(), since the outermost link is the test's own error.
  EXPECT_TRUE(ChainHas(error.Reason(), 4607)) << Chain(error);
  EXPECT_TRUE(ChainHas(error.Reason(), 4647)) << Chain(error);
}

TEST_F(Grub2OnImages, ActivationRepointsTheCoreAtTheSecondPartition) {
  TwoPartitionDisk();
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  // The table is captured as text before activation, so the comparison below would show a changed
  // entry or disk identifier.
  const std::string table = SfdiskJson();
  std::map<uint32_t, shared_ptr<qir::disk_info>> disks = OpenNumbered(1);
  shared_ptr<qir::GrubActivator> activator = Activator(disks[0x80]);
  ASSERT_TRUE(activator);
  // Before activation the activator reports the partition the installed core names.
  EXPECT_EQ(activator->GetPartition()->get_start(), kFirst);
  // Capturing starts here, so the trace holds the activation's lines and not those of opening and
  // detection.
  DetectTest::TraceCapture trace;
  const Common::Error done = activator->Activate(disks[0x80]->find_partition_by_start(kSecond));
  ASSERT_EQ(done.Code(), 0u) << Chain(done);
  EXPECT_FALSE(trace.Has("Changing boot disk")) << "the boot drive stays 0xFF";
  EXPECT_EQ(activator->GetPartition()->get_start(), kSecond);
  EXPECT_EQ(activator->GetConfigPath(), "boot/grub/grub.cfg");
  // The target is on the boot disk, so the prefix has no disk name: GRUB fills it in from the
  // drive it was booted from.
  EXPECT_EQ(PrefixOnDisk(), "(,2)/boot/grub");
  EXPECT_EQ(SfdiskJson(), table);
  EXPECT_EQ(E2fsck(kFirst), "");
  EXPECT_EQ(E2fsck(kSecond), "");
  const std::string mbr = GrubCheck::ReadFile(images[0], 0, 512);
  // 0xFF at 0x64 leaves boot.img with the drive the BIOS hands it, and 1 at 0x5C still sends it to
  // the core behind sector 0.
  EXPECT_EQ(uint8_t(mbr[0x64]), 0xFF);
  EXPECT_EQ(Common::GetLE64(mbr.data() + 0x5C), 1u);
  // The same target again: nothing is written.
  const std::string after = Digests();
  ASSERT_EQ(activator->Activate(disks[0x80]->find_partition_by_start(kSecond)).Code(), 0u);
  EXPECT_EQ(Digests(), after);
  // Detection afresh reads the new prefix.
  disks = OpenNumbered(1);
  Common::Error error;
  const shared_ptr<qir::GrubLoader> loader = qir::DetectGrubLoader(Layout(disks[0x80]), &error);
  ASSERT_TRUE(loader) << Chain(error);
  EXPECT_EQ(loader->GetPartition()->get_start(), kSecond);
}

// grub.cfg at the target's root: the prefix is the device alone.
TEST_F(Grub2OnImages, ConfigurationAtTheRootGivesTheBareDevice) {
  OpenImages("dos", {kTwoPartitions});
  const std::string core = Core(kDefaultPrefix);
  if (core.empty()) GTEST_SKIP() << skip_;
  Ext2(kFirst, Tree("a", core));
  // With an empty folder the tree has grub.cfg and i386-pc at its top.
  Ext2(kSecond, Tree("b", core, ""));
  Grub2Test::Install(images[0], core);
  std::map<uint32_t, shared_ptr<qir::disk_info>> disks = OpenNumbered(1);
  shared_ptr<qir::GrubActivator> activator = Activator(disks[0x80]);
  ASSERT_TRUE(activator);
  const Common::Error done = activator->Activate(disks[0x80]->find_partition_by_start(kSecond));
  ASSERT_EQ(done.Code(), 0u) << Chain(done);
  EXPECT_EQ(PrefixOnDisk(), "(,2)");
  // Paths of configurations are relative to the partition's root and have no leading slash.
  EXPECT_EQ(activator->GetConfigPath(), "grub.cfg");
  EXPECT_EQ(activator->GetPartition()->get_start(), kSecond);
}

TEST_F(Grub2OnImages, RefusedActivationsWriteNothing) {
  struct Row {
    const char* name;
    std::string core;     // on partition 2; "" the usual one
    std::string table;    // the disk's layout
    uint32_t message;
  };
  const std::string usual = Core(kDefaultPrefix);
  if (usual.empty()) GTEST_SKIP() << skip_;
  // The prefix "/boot/grub" has 10 characters and the one to be written, "(,2)/boot/grub", has 14,
  // so this core has too little room for it.
  const std::string bare = Core("/boot/grub");
  std::string padded = usual;
  // A track of 63 sectors leaves 62 behind sector 0, which is 62 * 512 = 31744 bytes. One byte
  // more needs a 63rd sector.
  padded.resize(31745, '\0');
  // The first three rows spoil the core on the target partition and keep the usual table; the last
  // keeps a good core and takes away the room. A partition at sector 40 leaves sectors 1 to 39, or
  // 19,968 bytes.
  const Row rows[] = {
      {"prefix that does not fit the image", bare, kTwoPartitions, 4661},
      {"31,745 bytes at 63 sectors a track", padded, kTwoPartitions, 4615},
      {"two sectors less one byte", usual.substr(0, 1023), kTwoPartitions, 4612},
      {"first partition inside the gap", usual,
       "start=40, size=2000, type=83\nstart=18432, size=16384, type=83\n", 4615},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OpenImages("dos", {row.table});
    // The row's core goes on the target partition, because that is the image activation has to
    // prepare and install.
    Ext2(kSecond, Tree("b", row.core));
    // The installed core is a good one in each row, so the activator can be made and the refusal
    // comes from Activate itself.
    Grub2Test::Install(images[0], usual);
    const std::string before = Digests();
    std::map<uint32_t, shared_ptr<qir::disk_info>> disks = OpenNumbered(1);
    shared_ptr<qir::GrubActivator> activator = Activator(disks[0x80]);
    ASSERT_TRUE(activator);
    const Common::Error done = activator->Activate(disks[0x80]->find_partition_by_start(kSecond));
    // The outer code and message 4639 are shared by the rows; the row's own message further down
    // tells the causes apart, so a refusal for the wrong reason fails the test.
    EXPECT_EQ(done.Code(), 0x390007u);
    EXPECT_TRUE(ChainHas(done, 4639)) << Chain(done);
    EXPECT_TRUE(ChainHas(done, row.message)) << Chain(done);
    EXPECT_EQ(Digests(), before);
  }
}

TEST_F(Grub2OnImages, AnImageFillingTrackZeroFits) {
  const std::string usual = Core(kDefaultPrefix);
  if (usual.empty()) GTEST_SKIP() << skip_;
  std::string padded = usual;
  // Exactly 62 sectors, the largest image that fits between sector 0 and the end of the first
  // track; one byte more is refused in the test above.
  padded.resize(31744, '\0');
  TwoPartitionDisk(padded);
  std::map<uint32_t, shared_ptr<qir::disk_info>> disks = OpenNumbered(1);
  shared_ptr<qir::GrubActivator> activator = Activator(disks[0x80]);
  ASSERT_TRUE(activator);
  const Common::Error done = activator->Activate(disks[0x80]->find_partition_by_start(kSecond));
  ASSERT_EQ(done.Code(), 0u) << Chain(done);
  EXPECT_EQ(PrefixOnDisk(), "(,2)/boot/grub");
  // The list names 61 sectors behind the disk boot sector.
  const std::string boot = GrubCheck::ReadFile(images[0], 512, 512);
  EXPECT_EQ(Common::GetLE64(boot.data() + 500), 2u);
  // The image has 62 sectors and the disk boot sector is not counted in its own list, so 61
  // remain, sectors 2 to 62.
  EXPECT_EQ(Common::GetLE16(boot.data() + 508), 61u);
  // Segment 0x820 is address 0x8200, right behind the 512 bytes loaded at 0x8000.
  EXPECT_EQ(Common::GetLE16(boot.data() + 510), 0x820u);
}

TEST_F(Grub2OnImages, TargetOnASecondDiskSetsItsBiosNumber) {
  OpenImages("dos", {kTwoPartitions, kTwoPartitions});
  const std::string core = Core(kDefaultPrefix);
  if (core.empty()) GTEST_SKIP() << skip_;
  Ext2(kFirst, Tree("a", core));
  // The target is partition 2 of the second image; the first image holds the installed core and a
  // file system on its first partition.
  Ext2(kSecond, Tree("b", core), 1);
  Grub2Test::Install(images[0], core);
  // Kept to show that the second disk's own boot sector survives, although the core is placed
  // right behind it.
  const std::string second = GrubCheck::ReadFile(images[1], 0, 512);
  std::map<uint32_t, shared_ptr<qir::disk_info>> disks = OpenNumbered(2);
  ASSERT_TRUE(disks[0x81]);
  shared_ptr<qir::GrubActivator> activator = Activator(disks[0x80]);
  ASSERT_TRUE(activator);
  DetectTest::TraceCapture trace;
  const Common::Error done = activator->Activate(disks[0x81]->find_partition_by_start(kSecond));
  ASSERT_EQ(done.Code(), 0u) << Chain(done);
  // 255 is 0xFF, the drive the BIOS booted, and 129 is 0x81, the second BIOS disk.
  EXPECT_TRUE(trace.Has("Changing boot disk from 255 to 129.")) << trace.Text();
  const std::string mbr = GrubCheck::ReadFile(images[0], 0, 512);
  EXPECT_EQ(uint8_t(mbr[0x64]), 0x81);
  EXPECT_EQ(PrefixOnDisk(0), "(hd0,msdos1)/boot/grub") << "disk 0's track 0 is not the target's";
  // The image went to track 0 of the second disk; its sector 0 is untouched.
  EXPECT_EQ(GrubCheck::ReadFile(images[1], 0, 512), second);
  const std::string placed = GrubCheck::ReadFile(images[1], 512, 512);
  // The string belongs to the disk boot sector of a core image. Install never touched this disk,
  // so finding it in sector 1 shows that activation placed the core there.
  EXPECT_NE(placed.find("loading"), std::string::npos);
  EXPECT_EQ(E2fsck(kSecond, 1), "");
}

TEST_F(Grub2OnImages, TargetDiskWithoutBiosNumberIsRefused) {
  OpenImages("dos", {kTwoPartitions, kTwoPartitions});
  const std::string core = Core(kDefaultPrefix);
  if (core.empty()) GTEST_SKIP() << skip_;
  Ext2(kFirst, Tree("a", core));
  Ext2(kSecond, Tree("b", core), 1);
  Grub2Test::Install(images[0], core);
  const std::string before = Digests();
  // Both images are opened but the first alone is numbered, so the second disk has no number that
  // could go into the boot drive byte.
  std::map<uint32_t, shared_ptr<qir::disk_info>> disks = OpenNumbered(1);
  ASSERT_TRUE(disks[0x80]);
  shared_ptr<qir::disk_info> other;
  // The unnumbered disk is found as the entry whose key is not 0x80. The ASSERT above comes first,
  // so a missing boot disk is reported as such.
  for (const auto& entry : disks)
    if (entry.first != 0x80) other = entry.second;
  ASSERT_TRUE(other);
  shared_ptr<qir::GrubActivator> activator = Activator(disks[0x80]);
  ASSERT_TRUE(activator);
  const Common::Error done = activator->Activate(other->find_partition_by_start(kSecond));
  EXPECT_TRUE(ChainHas(done, 4651)) << Chain(done);
  EXPECT_EQ(Digests(), before);
}

TEST_F(Grub2OnImages, GptCoreGoesIntoTheBiosBootPartition) {
  OpenImages("gpt", {kGptParts});
  // The BIOS boot partition is number 1, so the first file system is gpt2 and the target below
  // becomes number 3.
  const std::string core = Core("(hd0,gpt2)/boot/grub");
  if (core.empty()) GTEST_SKIP() << skip_;
  // As the installer: the core at the BIOS boot partition's start.
  GptDiskAt34(core);
  std::map<uint32_t, shared_ptr<qir::disk_info>> disks = OpenNumbered(1);
  ASSERT_TRUE(disks[0x80]);
  shared_ptr<qir::GrubActivator> activator = Activator(disks[0x80], 34);
  ASSERT_TRUE(activator);
  EXPECT_EQ(activator->GetPartition()->get_start(), kFirst);
  const Common::Error done = activator->Activate(disks[0x80]->find_partition_by_start(kSecond));
  ASSERT_EQ(done.Code(), 0u) << Chain(done);
  const std::string mbr = GrubCheck::ReadFile(images[0], 0, 512);
  // The core stays at the start of the BIOS boot partition, so sector 0 must still point at 34.
  EXPECT_EQ(Common::GetLE64(mbr.data() + 0x5C), 34u);
  EXPECT_EQ(PrefixOnDisk(), "(,3)/boot/grub");
  // The GPT's entries end at sector 33, directly before the core, so the check would catch a core
  // written too low.
  const TestSupport::RunResult verify = TestSupport::RunProgram({PlatformTest::SbinTool("sgdisk"), "-v", images[0]});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_NE(verify.out.find("No problems found"), std::string::npos) << verify.out;
  EXPECT_EQ(E2fsck(kSecond), "");
}

TEST_F(Grub2OnImages, GptWithoutBiosBootPartitionIsRefused) {
  OpenImages("gpt", {"first-lba: 34\nstart=2048, size=16384, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"
                     "start=18432, size=16384, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"});
  const std::string core = Core("(hd0,gpt1)/boot/grub");
  if (core.empty()) GTEST_SKIP() << skip_;
  // A core left in the sectors behind the GPT's entries, as after a restore.
  GptDiskAt34(core);
  const std::string before = Digests();
  std::map<uint32_t, shared_ptr<qir::disk_info>> disks = OpenNumbered(1);
  ASSERT_TRUE(disks[0x80]);
  // Without a BIOS boot partition the regular layout is used. The installation can still be read
  // through sector 0, so the activator is made and the refusal comes from Activate.
  shared_ptr<qir::GrubActivator> activator = Activator(disks[0x80]);
  ASSERT_TRUE(activator);
  const Common::Error done = activator->Activate(disks[0x80]->find_partition_by_start(kSecond));
  // The same message as for a core too big for the gap: sectors 1 to 33 hold the GPT, which leaves
  // no place for a core.
  EXPECT_TRUE(ChainHas(done, 4615)) << Chain(done);
  EXPECT_EQ(Digests(), before);
}

}  // namespace Grub2OnImagesTest

namespace Grub2OnImagesTest {

// SeaBIOS boots the disks as after a restore: GRUB's files and modules on
// the target partition, the installed core naming a partition without
// modules. Before activation GRUB stops in its rescue shell; after it, the
// target's grub.cfg prints its prefix on the serial port and halts.
TEST_F(Grub2OnImages, SeaBiosBootsThePartitionActivated) {
  std::string reason;
  if (!TestSupport::HaveQemu(&reason)) GTEST_SKIP() << reason;
  const std::string cfg = "serial\nterminal_input serial\nterminal_output serial\necho MARKER $prefix\nhalt\n";
  // `disks` is how many images get BIOS numbers, `targetDisk` the index of the target's image,
  // counted from 0, and `biosBoot` the start of the BIOS boot partition or 0.
  struct Row {
    const char* name;
    std::function<void(Grub2OnImages&)> make;
    size_t disks;
    size_t targetDisk;
    uint64_t target;
    uint64_t biosBoot;
    const char* marker;
  };
  // The markers show the prefix as GRUB completes it at boot. A stored "(,2)" becomes "(hd0,2)"
  // when booted from drive 0x80 and "(hd1,2)" when the boot drive byte is 0x81, so they test that
  // byte together with the prefix.
  const std::vector<Row> rows = {
      {"target on the second disk",
       [&cfg](Grub2OnImages& t) {
         t.OpenImages("dos", {kTwoPartitions, kTwoPartitions});
         const std::string core = t.Core(kDefaultPrefix);
         // A lambda cannot skip the test; it returns with skip_ set and the loop below looks at
         // it.
         if (core.empty()) return;
         t.Ext2(kFirst, t.Tree("a", core));
         t.Ext2(kSecond, t.Tree("b", core, "boot/grub", true, cfg), 1);
         Grub2Test::Install(t.images[0], core);
       },
       2, 1, kSecond, 0, "MARKER (hd1,2)/boot/grub"},
      {"MBR, partition 2", [](Grub2OnImages& t) { t.TwoPartitionDisk(std::string(), true); }, 1, 0, kSecond, 0,
       "MARKER (hd0,2)/boot/grub"},
      {"GPT with a BIOS boot partition",
       [&cfg](Grub2OnImages& t) {
         t.OpenImages("gpt", {kGptParts});
         const std::string core = t.Core("(hd0,gpt2)/boot/grub");
         if (core.empty()) return;
         // The tree with modules is built here and handed over, as GptDiskAt34 on its own would
         // put one without modules on partition 2.
         t.GptDiskAt34(core, t.Tree("b", core, "boot/grub", true, cfg));
       },
       1, 0, kSecond, 34, "MARKER (hd0,3)/boot/grub"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.make(*this);
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    TestSupport::QemuOptions options;
    // The drives are in image order, the same order in which OpenNumbered gives out 0x80 and 0x81.
    options.drives.assign(images.begin(), images.end());
    {
      // Proves that the disk does not already boot to the marker, so the later success is due to
      // the activation. The block ends this machine before the images are opened and changed.
      TestSupport::QemuBoot before(options, dir_.Path());
      ASSERT_TRUE(before.Started()) << before.Error();
      // The rescue prompt is read off the screen: without its modules GRUB never reaches the
      // grub.cfg that switches to the serial port.
      EXPECT_TRUE(before.WaitForScreen("grub rescue>")) << "no rescue prompt within the bound: " << before.Screen();
      EXPECT_EQ(before.Serial().find("MARKER"), std::string::npos) << before.Serial();
    }
    std::map<uint32_t, shared_ptr<qir::disk_info>> disks = OpenNumbered(row.disks);
    ASSERT_TRUE(disks[0x80] && disks[uint32_t(0x80 + row.targetDisk)]);
    shared_ptr<qir::GrubActivator> activator = Activator(disks[0x80], row.biosBoot);
    ASSERT_TRUE(activator);
    const Common::Error done =
        activator->Activate(disks[uint32_t(0x80 + row.targetDisk)]->find_partition_by_start(row.target));
    ASSERT_EQ(done.Code(), 0u) << Chain(done);
    // The test lets go of the disks before sgdisk and QEMU open the same images.
    CloseLocalComputer();
    if (row.biosBoot != 0) {
      const TestSupport::RunResult verify =
          TestSupport::RunProgram({PlatformTest::SbinTool("sgdisk"), "-v", images[0]});
      EXPECT_NE(verify.out.find("No problems found"), std::string::npos) << verify.out << verify.err;
    }
    // The marker and the halt are followed on the serial port and by QEMU's exit, so no screen is
    // needed this time.
    options.vga = false;
    TestSupport::QemuBoot after(options, dir_.Path());
    ASSERT_TRUE(after.Started()) << after.Error();
    EXPECT_TRUE(after.WaitForSerial(row.marker))
        << "no marker within " << options.bound.count() << " s: " << after.Serial();
    int status = -1;
    // grub.cfg ends in halt, so an exit shows that GRUB ran it to its last line.
    EXPECT_TRUE(after.WaitForExit(&status)) << "qemu did not halt: " << after.Serial();
  }
}

}  // namespace Grub2OnImagesTest

namespace Grub2OnImagesTest {

// Power cuts (a device caching every write until a flush) over an
// activation that rewrites the core in its place and then sector 0 (its
// boot drive byte 0x80 becomes 0xFF), on MBR and on GPT with a BIOS boot
// partition: at every cut the table (and the GPT) and both file systems are
// as they were and sector 0 is old or new whole; sector 0 is written only
// behind the barrier that makes the new core durable. The core formerly in
// its place is rewritten there, so it may be lost while the core's own
// writes are landing, and only then; the new sector 0 never stands over
// anything but the whole new core.
TEST_F(Grub2OnImages, PowerCutsKeepTheTableAndSectorZeroWhole) {
  struct Row {
    const char* name;
    bool gpt;
  };
  for (const Row& row : {Row{"MBR", false}, Row{"GPT", true}}) {
    SCOPED_TRACE(row.name);
    qir::Guid biosBootType;
    ASSERT_TRUE(qir::Guid::FromString(biosBootType, "21686148-6449-6E6F-744E-656564454649"));
    if (row.gpt) {
      OpenImages("gpt", {kGptParts});
      const std::string core = Core("(hd0,gpt2)/boot/grub");
      if (core.empty()) GTEST_SKIP() << skip_;
      GptDiskAt34(core);
    } else {
      TwoPartitionDisk();
      if (!skip_.empty()) GTEST_SKIP() << skip_;
    }
    std::string mbr = GrubCheck::ReadFile(images[0], 0, 512);
    // With 0xFF already in place activation would leave sector 0 as it is, and there would be no
    // second step to cut between.
    mbr[0x64] = '\x80';
    GrubCheck::WriteFileAt(images[0], 0, mbr);
    // The plan supplies the description of the disk, its partitions, numbers and types, while the
    // sectors themselves come from the device under test.
    TestBoot::FakeComputerPlan plan;
    TestBoot::FakeDiskPlan disk;
    disk.id = 1;
    disk.bios = 0x80;
    disk.scheme = row.gpt ? 8 : 2;
    std::vector<uint64_t> starts{kFirst, kSecond};
    // Putting 34 in front shifts the numbers: on GPT the partitions 34, 2048 and 18432 are 1, 2
    // and 3, which is why the expected prefix below names 3 there and 2 on MBR.
    if (row.gpt) starts.insert(starts.begin(), 34);
    for (size_t i = 0; i < starts.size(); ++i) {
      TestBoot::FakePartitionPlan part;
      part.start = starts[i];
      part.size = starts[i] == 34 ? 2014 : kSize;
      part.number = uint32_t(i + 1);
      part.fsType = starts[i] == 34 ? 0 : 6;
      if (starts[i] == 34) part.typeGuid = biosBootType;
      disk.partitions.push_back(part);
    }
    plan.disks.push_back(disk);
    const TestBoot::PlanPointer shared = TestBoot::Share(plan);
    const std::string expected = row.gpt ? "(,3)/boot/grub" : "(,2)/boot/grub";
    TestSupport::PowerCutEdit edit;
    edit.name = std::string("GRUB 2 activation on ") + row.name;
    edit.image = images[0];
    edit.writeCache = true;
    const bool gpt = row.gpt;
    // One whole activation on a given device, from reading sector 0 to the last write; "" means
    // success. It builds its objects afresh, so it can be run on the copy and again by the harness
    // without state from an earlier run.
    edit.run = [shared, gpt](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      const shared_ptr<qir::disk_info> on = GrubDeviceDisk::MakeDeviceDisk(device.get(), shared);
      // The deleter does nothing, because the device belongs to the caller and must not be deleted
      // when the layout lets go of it.
      const shared_ptr<Fdisk::SimpleDisk> held(device.get(), [](Fdisk::SimpleDisk*) {});
      std::vector<uint8_t> sector(512, 0);
      if (on->transfer_sectors(2, 0, sector.data(), 1).Code() != 0) return "sector 0 does not read";
      // Failures come in two ways: making the layout or the activator may throw, while Activate
      // returns its error. Both end up as text.
      try {
        const shared_ptr<qir::GrubLayout> layout =
            gpt ? qir::CreateBiosGptGrubLayout(on, held, on->find_partition_by_start(34))
                : qir::CreateRegularGrubLayout(on, held);
        const shared_ptr<qir::GrubActivator> activator =
            qir::Grub2::CreateEmbeddedGrubActivator(sector.data(), layout);
        const Common::Error done = activator->Activate(on->find_partition_by_start(kSecond));
        return done.Code() == 0 ? "" : Chain(done);
      } catch (const Common::Error& e) {
        return Chain(e);
      }
    };
    // Judges the image of a completed run: the core must hold the new prefix and sector 0 the new
    // drive byte.
    edit.verify = [expected](const std::string& image) -> std::string {
      const std::string prefix = Grub2Test::PrefixOnDisk(image);
      if (prefix != expected) return "the core names " + prefix;
      return uint8_t(GrubCheck::ReadFile(image, 0x64, 1)[0]) == 0xFF ? "" : "the boot drive is not 0xFF";
    };
    // The core's writes are the first segment (sector by sector in track 0,
    // its two runs through the BIOS boot partition); until all have landed
    // the core may be half written.
    const uint64_t coreSectors = (Core(row.gpt ? "(hd0,gpt2)/boot/grub" : kDefaultPrefix).size() + 511) / 512;
    const uint64_t coreWrites = row.gpt ? 2 : coreSectors;
    // Writes count from 0. With 60 core writes they are 0 to 59, and write 60, sector 0, lies
    // outside the window, so no misreading is excused from there on.
    edit.misreadWindows = {{0, coreWrites - 1}};
    edit.pick = TestSupport::SampleLongSegments;
    edit.sampledSubsets = 48;
    // A fixed seed keeps the sampled subsets the same from run to run, so a failure can be
    // repeated.
    edit.subsetSeed = 1381;
    const std::string cut = dir_ / "cut-part.img";
    // Readers turn an image into a set of strings. A digest of the sector makes a torn one stand
    // out, as it matches neither the old nor the new.
    const TestSupport::PowerCutReader sector0{"sector 0", [](const std::string& image) {
                                                return TestSupport::PartitionSet{
                                                    TestSupport::FileRangeSha256(image, 0, 512)};
                                              }};
    const TestSupport::PowerCutReader core{"the core's prefix", [](const std::string& image) {
                                             return TestSupport::PartitionSet{Grub2Test::PrefixOnDisk(image)};
                                           }};
    // Checks both file systems at each state. The start sector is part of each answer, so damage
    // to one partition is not mistaken for the other's.
    const TestSupport::PowerCutReader fsck{"e2fsck -fn", [cut](const std::string& image) {
                                             TestSupport::PartitionSet set;
                                             for (uint64_t start : {kFirst, kSecond}) {
                                               const std::string copied =
                                                   TestSupport::CutOutRange(image, start * 512, kSize * 512, cut);
                                               if (!copied.empty()) {
                                                 set.insert(std::to_string(start) + " not cut out: " + copied);
                                                 // A partition that could not be copied is an answer
                                                 // of its own, and the other one is still checked.
                                                 continue;
                                               }
                                               const TestSupport::RunResult checked = TestSupport::RunProgram(
                                                   {PlatformTest::SbinTool("e2fsck"), "-fn", cut});
                                               set.insert(std::to_string(start) +
                                                          (checked.status == 0 ? " clean" : " " + checked.out));
                                             }
                                             fs::remove(cut);
                                             return set;
                                           }};
    const TestSupport::PowerCutReader table{"sfdisk --json", TestSupport::SfdiskJsonPartitions};
    const TestSupport::PowerCutReader verify{"sgdisk -v", [](const std::string& image) {
                                               const TestSupport::RunResult r = TestSupport::RunProgram(
                                                   {PlatformTest::SbinTool("sgdisk"), "-v", image});
                                               return TestSupport::PartitionSet{
                                                   r.out.find("No problems found") != std::string::npos ? "clean"
                                                                                                         : r.out};
                                             }};
    std::vector<TestSupport::PowerCutReader> readers{sector0, core, fsck, table};
    // This reader is for GPT disks; the MBR row has no GPT to verify.
    if (row.gpt) readers.push_back(verify);
    // Sector 0 and the sectors before the first file system (the core, and
    // on GPT the table) as an uncut run on a copy leaves them.
    const uint64_t gapBytes = (kFirst - 1) * 512;
    const std::string oldSector0 = TestSupport::FileRangeSha256(images[0], 0, 512);
    const std::string oldGap = TestSupport::FileRangeSha256(images[0], 512, gapBytes);
    std::string newSector0, newGap;
    {
      // The reference run works on a copy, so the image handed to the harness still holds the
      // state before activation.
      const std::string copy = dir_ / "uncut-copy.img";
      Run({"cp", "--sparse=always", images[0], copy});
      const Fdisk::WiseObject<Fdisk::SimpleDisk> file(new TestSupport::FileSimpleDisk(copy, TestSupport::ScratchDisk(512)));
      const std::string failed = edit.run(file);
      ASSERT_EQ(failed, "") << "the uncut run on the copy";
      newSector0 = TestSupport::FileRangeSha256(copy, 0, 512);
      newGap = TestSupport::FileRangeSha256(copy, 512, gapBytes);
      fs::remove(copy);
    }
    // If either part were unchanged, old and new could not be told apart and the joint reader
    // below would prove nothing.
    ASSERT_NE(newSector0, oldSector0);
    ASSERT_NE(newGap, oldGap);
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers, true);
    for (const std::string& problem : report.problems) ADD_FAILURE() << problem;
    // The core's writes and one for sector 0: 2 + 1 = 3 on GPT. Another number would mean that the
    // window above covers the wrong writes.
    EXPECT_EQ(report.writes, coreWrites + 1) << report.Writes();
    // Read apart, a new sector 0 over a half-written core hides in the
    // core's window; read together and with no window, the old sector 0
    // may stand over any core (the old one is rewritten in its place) and
    // the new one only over the whole new core.
    const TestSupport::PowerCutReader together{
        "sector 0 over the core", [oldSector0, newSector0, newGap, gapBytes](const std::string& image) {
          const std::string first = TestSupport::FileRangeSha256(image, 0, 512);
          // Old sector 0 is accepted without looking at the core, so the core's unfinished states
          // give the same answer as the untouched disk.
          if (first == oldSector0) return TestSupport::PartitionSet{"old sector 0"};
          const std::string gap = TestSupport::FileRangeSha256(image, 512, gapBytes);
          if (first == newSector0 && gap == newGap)
            return TestSupport::PartitionSet{"new sector 0 over the whole new core"};
          // Any other pairing carries both digests, so it differs from the two accepted answers
          // and shows up in the report.
          return TestSupport::PartitionSet{"sector 0 " + first + " over " + gap};
        }};
    TestSupport::PowerCutEdit unwindowed = edit;
    unwindowed.name += ", sector 0 over the core";
    // No window here: the joint reader has to give an accepted answer even while the core's writes
    // are landing.
    unwindowed.misreadWindows.clear();
    // A segment's subsets hold (or sample) the states its cuts leave, and
    // replaying them costs no activation: only each segment's first cut runs.
    unwindowed.pick = [](const std::vector<TestSupport::PowerCutDisk::Write>& writes,
                         const std::vector<size_t>& barriers) {
      // Starts from the same sampling as the first run and then drops cuts from it, so the picks
      // kept are treated as before.
      std::vector<TestSupport::CutPick> picks = TestSupport::SampleLongSegments(writes, barriers);
      std::vector<bool> first(picks.size(), false);
      if (!first.empty()) first[0] = true;
      for (size_t b : barriers)
        if (b < first.size()) first[b] = true;
      for (size_t k = 0; k < picks.size(); ++k)
        if (!first[k]) picks[k] = TestSupport::CutPick::kSkip;
      return picks;
    };
    // The uncut run lands the copy's bytes: a run landing others would
    // read as a third answer in its new layout too.
    unwindowed.verify = [verified = edit.verify, together](const std::string& image) -> std::string {
      const std::string found = verified(image);
      if (!found.empty()) return found;
      const TestSupport::PartitionSet seen = together.read(image);
      return seen == TestSupport::PartitionSet{"new sector 0 over the whole new core"}
                 ? ""
                 : "not the copy's bytes: " + *seen.begin();
    };
    const TestSupport::PowerCutReport joint = TestSupport::RunPowerCuts(unwindowed, {together}, true);
    for (const std::string& problem : joint.problems) ADD_FAILURE() << "sector 0 over the core: " << problem;
    EXPECT_EQ(joint.writes, coreWrites + 1) << joint.Writes();
  }
}

}  // namespace Grub2OnImagesTest

namespace Grub2OnImagesTest {

// A target that is a logical volume (its disk's scheme kind is LVM's): the
// core goes to track 0 of the disk GRUB boots, and the prefix names the
// volume as GRUB 2 does, "(lvm/vg-root)".
TEST_F(Grub2OnImages, LogicalVolumeTargetUsesTheBootDisksTrackZero) {
  OpenImages("dos", {kTwoPartitions});
  const std::string core = Core(kDefaultPrefix);
  if (core.empty()) GTEST_SKIP() << skip_;
  // The volume's core.img names another place, with room for the new name.
  const std::string other = Core("(hd0,msdos1)/boot/grub/elsewhere");
  Ext2(kFirst, Tree("a", core));
  Ext2(kSecond, Tree("b", other));
  Grub2Test::Install(images[0], core);
  const std::string table = SfdiskJson();
  // Describes a computer with one disk and one partition. The scheme number doubles as the disk's
  // id, so the boot disk (2) and the volume's disk (64) differ.
  auto plan = [](uint32_t scheme, uint32_t bios, uint64_t start, const std::u16string& path) {
    TestBoot::FakeComputerPlan computer;
    TestBoot::FakeDiskPlan disk;
    disk.id = scheme;
    disk.bios = bios;
    disk.scheme = scheme;
    TestBoot::FakePartitionPlan part;
    part.start = start;
    part.size = kSize;
    part.number = 1;
    part.fsType = 6;
    part.devicePath = path;
    disk.partitions.push_back(part);
    computer.disks.push_back(disk);
    return TestBoot::Share(computer);
  };
  // One device serves both described disks, so what is written through the volume's disk and
  // through the boot disk lands in the same image.
  const shared_ptr<Fdisk::SimpleDisk> device(new TestSupport::FileSimpleDisk(images[0], TestSupport::ScratchDisk(512)));
  const shared_ptr<qir::disk_info> boot = GrubDeviceDisk::MakeDeviceDisk(device.get(), plan(2, 0x80, kFirst, u""));
  // The volume: its own "disk" of LVM's scheme kind, its file system read
  // off the boot disk's second partition.
  const shared_ptr<qir::disk_info> group =
      GrubDeviceDisk::MakeDeviceDisk(device.get(), plan(64, 0, kSecond, u"/dev/mapper/vg-root"));
  const shared_ptr<qir::partition_info> volume = group->find_partition_by_start(kSecond);
  ASSERT_TRUE(volume);
  const std::string mbr = GrubCheck::ReadFile(images[0], 0, 512);
  shared_ptr<qir::GrubActivator> activator;
  try {
    // The layout is the boot disk's; the volume comes in just as the target of Activate.
    activator = qir::Grub2::CreateEmbeddedGrubActivator(reinterpret_cast<const uint8_t*>(mbr.data()),
                                                        qir::CreateRegularGrubLayout(boot, device));
  } catch (const Common::Error& e) {
    FAIL() << Chain(e);
  }
  const Common::Error done = activator->Activate(volume);
  ASSERT_EQ(done.Code(), 0u) << Chain(done);
  // The last part of the device path, vg-root, appears behind "lvm/", and the folder follows as
  // for a partition.
  EXPECT_EQ(PrefixOnDisk(), "(lvm/vg-root)/boot/grub");
  // The core is on the disk GRUB was booted from, so the drive byte stays at 0xFF.
  EXPECT_EQ(uint8_t(GrubCheck::ReadFile(images[0], 0x64, 1)[0]), 0xFF);
  EXPECT_EQ(SfdiskJson(), table);
  EXPECT_EQ(E2fsck(kSecond), "");
}

}  // namespace Grub2OnImagesTest
