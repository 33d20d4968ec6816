// Linux systems found on images that the real tools make: GRUB 2's BIOS boot
// sector over an MBR disk's first bytes, /boot and root as ext4 (mkfs.ext4
// -d -U), a mkswap partition; a GPT disk with an EFI system partition holding
// a GRUB EFI image and Debian's stub grub.cfg, GRUB legacy and ELILO. The answers are read
// through the detection and through corvane-inspect --os --json, UUIDs and
// starts held against blkid and sfdisk, and nothing may be written.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "boot/detect/grub_os_enumerator.h"
#include "boot/detect/partition_file_utils.h"
#include "boot/detect/os_iterators.h"
#include "boot/workspace/linux_device_names.h"
#include "boot/workspace/partition_helper.h"
#include "boot/workspace/zo2_computers_workspace.h"
#include "tests/boot/detect/detection_test_support.h"
#include "tests/boot/grub/grub2_core_fixture.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/support/process.h"

namespace {

// Both BIOS tests skip when this file cannot be read. BootCode copies only as many of its leading
// bytes as the target area can take.
const char kBootImg[] = "/usr/lib/grub/i386-pc/boot.img";
// The UUIDs are fixed so that menus can name them before the file systems exist; mkfs.ext4 then
// receives the same text through -U. In the two GPT tests kBootUuid does not mark a /boot: it goes
// to a second root file system.
const char kBootUuid[] = "0b0c1a2e-3f40-4a5b-8c6d-7e8f90a1b2c3";
const char kRootUuid[] = "1d2e3f40-5162-4738-894a-5b6c7d8e9fa0";

// A file that is present but cannot be opened for reading counts as missing too.
bool Exists(const std::string& path) { return std::ifstream(path).good(); }

// Probes the image directly at a byte offset, so `start` is in 512-byte sectors: 2048 becomes
// 1048576. The exit status is not looked at; a failed probe gives an empty text, which then
// differs from the UUID it is compared with.
std::string Blkid(const std::string& image, uint64_t start) {
  const TestSupport::RunResult r = TestSupport::RunProgram(
      {PlatformTest::SbinTool("blkid"), "-p", "-O", std::to_string(start * 512), "-s", "UUID", "-o", "value", image});
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The tests share one order: OpenImages lays down the partition table, the helpers write file
// systems and boot code straight into images[0], the digest is taken, and only then does Open()
// hand the image to the engine. Writing after Open() would spoil the comparison of digests.
class LinuxDetectionOnImages : public ResizeTesting::ResizeImageTest {
 protected:
  // Each call builds a new workspace over the opened computer, so the tests call it only after
  // Open().
  boost::shared_ptr<qir::computer_info> Current() {
    return qir::CreateComputersWorkspace(real_, false)->get_current_computer();
  }
  // A failed ASSERT leaves only this helper, not the test that called it. The test is marked as
  // failed, but its later steps still run, so the first reported tool is the one to look at.
  void Run(const std::vector<std::string>& argv) {
    const TestSupport::RunResult r = TestSupport::RunProgram(argv);
    ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  }
  // Paths below dir_ double as the source trees for mkfs.ext4 -d, hence the parent folders are
  // made on the way. Binary mode keeps the line ends as written.
  void Put(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // An ext4 (or `kind`) file system of `sectors` at `start` holding the
  // tree, with mkfs.ext4's default features.
  void Ext(uint64_t start, uint64_t sectors, const std::string& tree, const std::string& uuid,
           const std::string& kind = "ext4", uint32_t blockSize = 1024) {
    // The block count is given so that the file system ends with its partition rather than with
    // the image. With 4096-byte blocks 20480 sectors make 2560 blocks; with 1024-byte blocks 24576
    // sectors make 12288. -F is needed because the target is a plain file.
    Run({PlatformTest::SbinTool("mkfs.ext4"), "-q", "-F", "-t", kind, "-b", std::to_string(blockSize), "-U", uuid,
         "-d", tree, "-E", "offset=" + std::to_string(start * 512), images[0],
         std::to_string(sectors * 512 / blockSize)});
  }
  // mkswap works on a separate file of exactly the partition's size, whose content is then copied
  // into place. conv=notrunc matters: without it dd would cut the image off after the copied
  // sectors.
  void Swap(uint64_t start, uint64_t sectors) {
    const std::string swap = dir_ / "swap.img";
    Run({"truncate", "-s", std::to_string(sectors * 512), swap});
    Run({PlatformTest::SbinTool("mkswap"), "-q", swap});
    Run({"dd", "if=" + swap, "of=" + images[0], "bs=512", "seek=" + std::to_string(start), "conv=notrunc",
         "status=none"});
    std::filesystem::remove(swap);
  }
  // Over a disk's table only the code goes (440 bytes); a partition's boot
  // area takes the whole sector.
  void BootCode(uint64_t sector, uint32_t bytes) {
    // bs=1 makes both count and seek byte values, which allows a copy of 440 bytes. Those end
    // right before the MBR's disk signature at byte 440 and the partition entries at 446, so both
    // survive.
    Run({"dd", std::string("if=") + kBootImg, "of=" + images[0], "bs=1", "count=" + std::to_string(bytes),
         "seek=" + std::to_string(sector * 512), "conv=notrunc", "status=none"});
  }
  // The core image boot.img names by default, for `prefix`, at sector 1.
  void CoreImage(const std::string& prefix) {
    // MakeCore reports failure by an empty result with the reason in `why`. Byte 512 is sector 1,
    // in the gap before the first partition at sector 2048.
    std::string why;
    const std::string core = Grub2Test::MakeCore(dir_.Path(), prefix, why);
    ASSERT_FALSE(core.empty()) << why;
    GrubCheck::WriteFileAt(images[0], 512, core);
  }
  // GRUB's own parser has to accept the menu first, so that a failed detection cannot come from a
  // malformed test file.
  void CheckScript(const std::string& path) {
    const TestSupport::RunResult r = TestSupport::RunProgram({"grub-script-check", path});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // A flat copy of what the tests compare. Partitions are told apart by their start sector, and 0
  // stands for a partition the system does not have, since no partition in these tables starts
  // there.
  struct Record {
    uint32_t type;
    uint64_t boot;
    uint64_t system;
    std::vector<uint64_t> swap;
    std::string config;
  };
  // Walks the iterator to its end and keeps its order, which the tests rely on when they index the
  // records.
  std::vector<Record> Detect() {
    std::vector<Record> found;
    const boost::shared_ptr<qir::os_iterator> records = qir::CreateOsIterator(Current(), qir::DiskFilter());
    for (; records->IsValid(); records->Next()) {
      const boost::shared_ptr<qir::os_info> os = records->Current();
      // Either partition may be null, so each is tested before its start is read.
      Record r{os->GetOsType(), os->GetBootPartition() ? os->GetBootPartition()->get_start() : 0,
               os->GetSystemPartition() ? os->GetSystemPartition()->get_start() : 0, {},
               qir::NarrowText(os->GetBootConfigPath())};
      for (const auto& s : os->GetSwapPartitions()) r.swap.push_back(s->get_start());
      found.push_back(r);
    }
    return found;
  }
  // Detection gives exactly this one record.
  void ExpectSingle(const std::vector<Record>& records, const Record& expected, const std::string& trace) {
    // This has to be an ASSERT: the checks below index records[0], which an empty result would not
    // have.
    ASSERT_EQ(records.size(), 1u) << trace;
    EXPECT_EQ(records[0].type, expected.type);
    EXPECT_EQ(records[0].boot, expected.boot);
    EXPECT_EQ(records[0].system, expected.system);
    EXPECT_EQ(records[0].swap, expected.swap);
    EXPECT_EQ(records[0].config, expected.config);
  }
  // Runs the tool as a separate process on the same image, so the answer also passes through its
  // option handling and JSON output. The current folder serves when CORVANE_BIN_DIR is unset.
  // EXPECT is used because ASSERT cannot stand in a function that returns a value.
  std::string InspectJson() {
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    const std::string tool = std::string(bin ? bin : ".") + "/corvane-inspect";
    const TestSupport::RunResult r = TestSupport::RunProgram({tool, "--os", "--json", images[0]});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
};

TEST_F(LinuxDetectionOnImages, BiosGrubMenuGivesOneRecordPerResolvedRoot) {
  if (!Exists(kBootImg)) GTEST_SKIP() << kBootImg << " is missing (grub-pc-bin is not installed)";
  // The three partitions follow each other without gaps and are sda1, sda2 and sda3 to the menu
  // below: 2048 + 20480 = 22528, and 22528 + 24576 = 47104.
  OpenImages("dos",
             {"start=2048, size=20480, type=83, bootable\n"
              "start=22528, size=24576, type=83\n"
              "start=47104, size=8192, type=82\n"},
             32u << 20);
  // Six entries lead to two roots. The first three all name the partition at 22528, by UUID, by
  // device link and as sda2, and count once. The Xen entry's module line names sda1 at 2048. The
  // chainloader entry has no root at all, and real_root= does not count as root=.
  const std::string grubCfg =
      std::string("set default=0\n") +
      "menuentry 'Debian' --class debian {\n  linux /vmlinuz root=UUID=" + kRootUuid + " ro quiet\n}\n" +
      "menuentry 'Debian, again' {\n  linux /vmlinuz root=/dev/disk/by-uuid/" + kRootUuid + " ro\n}\n" +
      "menuentry 'Old' {\n  linux16 /vmlinuz root=/dev/sda2\n}\n" +
      "menuentry 'Xen' {\n  multiboot /xen.gz root=/dev/sdq9\n  module /vmlinuz root=/dev/sda1 ro\n}\n" +
      "menuentry 'Windows' {\n  chainloader +1\n}\n" +
      "menuentry 'Gentoo' {\n  linux /vmlinuz real_root=/dev/sda3\n}\n";
  // The outer "boot" is the tree given to mkfs.ext4, so inside the file system the path is
  // boot/grub/grub.cfg, the one expected as the record's configuration.
  Put(dir_ / "boot/boot/grub/grub.cfg", grubCfg);
  CheckScript(dir_ / "boot/boot/grub/grub.cfg");
  Put(dir_ / "root/etc/issue", "Debian GNU/Linux 12 \\n \\l\n");
  // The /boot holding the configuration has 4 KiB blocks, the root 1 KiB.
  Ext(2048, 20480, dir_ / "boot", kBootUuid, "ext4", 4096);
  Ext(22528, 24576, dir_ / "root", kRootUuid);
  Swap(47104, 8192);
  BootCode(0, 440);
  // The prefix inside the core image is what ties the disk's boot code to a partition: msdos1 is
  // the one at 2048, expected below as the boot partition.
  CoreImage("(hd0,msdos1)/boot/grub");
  // The oracle's view of what was made.
  ASSERT_EQ(Blkid(images[0], 2048), kBootUuid);
  // These are ASSERTs because the expectations below mean nothing if the tools did not store the
  // UUIDs the menu names.
  ASSERT_EQ(Blkid(images[0], 22528), kRootUuid);
  // Taken before Open(), so a write during opening, detection or inspection would change the final
  // digest.
  const std::string before = TestSupport::FileSha256(images[0]);
  Open();

  // The capture has to be in place before Detect(), or the messages checked below would be missed.
  DetectTest::TraceCapture trace;
  const std::vector<Record> records = Detect();
  ASSERT_EQ(records.size(), 2u) << trace.Text();
  // Both UUID forms and the device name reach the root; the Xen entry's
  // module line wins over its kernel line.
  EXPECT_EQ(records[0].type, qir::kOsTypeBiosGrub);
  EXPECT_EQ(records[0].boot, 2048u);
  EXPECT_EQ(records[0].system, 22528u);
  // The menu never mentions the swap partition as swap; it is found from the disk and attached to
  // the system's record.
  EXPECT_EQ(records[0].swap, std::vector<uint64_t>{47104u});
  EXPECT_EQ(records[0].config, "boot/grub/grub.cfg");
  EXPECT_EQ(records[1].type, qir::kOsTypeBiosGrub);
  EXPECT_EQ(records[1].system, 2048u);
  // The message quotes the entry itself, which shows that the Gentoo entry was read and given up
  // for want of a root, not overlooked.
  EXPECT_TRUE(trace.Has("Failed to find root parameter of menu entry:\nmenuentry 'Gentoo'"));
  EXPECT_FALSE(trace.Has("Failed to find root partition UUID=")) << trace.Text();
  EXPECT_FALSE(trace.Has("Failed to find root partition /dev/disk/by-uuid/")) << trace.Text();
  // The kernel line's sdq9 does not exist on this computer, so looking it up would leave this
  // message.
  EXPECT_FALSE(trace.Has("Failed to find root partition /dev/sdq9"));
  EXPECT_TRUE(trace.Skipped().empty());

  const std::string json = InspectJson();
  // 52 is the number the tool prints for the type checked above as kOsTypeBiosGrub.
  EXPECT_NE(json.find("\"type\": 52"), std::string::npos) << json;
  // Partition numbers in the JSON count from 1, so the root at 22528 is partition 2 and the swap
  // area at 47104 is partition 3.
  EXPECT_NE(json.find("\"system\": {\"image\": " + Common::JsonString(images[0]) + ", \"partition\": 2, \"start\": 22528}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"swap\": [{\"image\": " + Common::JsonString(images[0]) + ", \"partition\": 3, \"start\": 47104}]"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"config\": \"boot/grub/grub.cfg\""), std::string::npos) << json;
  // The model keeps Windows systems only: view shows none of these.
  const char* bin = std::getenv("CORVANE_BIN_DIR");
  const char* lib = std::getenv("CORVANE_LIB_DIR");
  // The view check needs both the host program and the library, and is left out without failing
  // when either variable is unset.
  if (bin != nullptr && lib != nullptr) {
    const TestSupport::RunResult view = TestSupport::RunProgram(
        {std::string(bin) + "/corvane_host", "--lib", std::string(lib) + "/libCorvaneEx.so", "--image", images[0],
         "view", "--json"});
    EXPECT_EQ(view.status, 0) << view.err;
    // The running host may be a Linux one; the image's systems are offline.
    boost::property_tree::ptree tree;
    std::istringstream in(view.out);
    ASSERT_NO_THROW(boost::property_tree::read_json(in, tree)) << view.out;
    ASSERT_TRUE(tree.get_child_optional("systems")) << view.out;
    // An entry marked as running describes the machine the test runs on, which may well be Linux,
    // so only the others are held to the rule.
    for (const auto& system : tree.get_child("systems"))
      if (system.second.get<std::string>("running") != "true")
        EXPECT_NE(system.second.get<std::string>("type"), "linux") << view.out;
  }
  EXPECT_EQ(TestSupport::FileSha256(images[0]), before);
}

// The single menu entry names a root that cannot be looked up. Detection then takes the partitions
// holding etc/issue as systems, here only the one at 22528, while the boot partition and the
// configuration still come from the menu at 2048.
TEST_F(LinuxDetectionOnImages, MenusWithoutResolvableRootsFallBackToEtcIssue) {
  if (!Exists(kBootImg)) GTEST_SKIP() << kBootImg << " is missing (grub-pc-bin is not installed)";
  OpenImages("dos",
             {"start=2048, size=20480, type=83\n"
              "start=22528, size=24576, type=83\n"},
             32u << 20);
  // A label: engine partitions have none, so the lookup finds nothing.
  Put(dir_ / "boot/grub/grub.cfg", "menuentry 'Labelled' {\n  linux /vmlinuz root=LABEL=/ ro\n}\n");
  CheckScript(dir_ / "boot/grub/grub.cfg");
  Put(dir_ / "root/etc/issue", "Fedora\n");
  Ext(2048, 20480, dir_ / "boot", kBootUuid);
  Ext(22528, 24576, dir_ / "root", kRootUuid);
  // GRUB's boot code in the root partition's boot area, not the disk's; its
  // core in track 0 names the first partition.
  BootCode(22528, 512);
  CoreImage("(hd0,msdos1)/grub");
  Open();
  DetectTest::TraceCapture trace;
  // The type differs from the first test's, where the boot code stood in the disk's own first
  // sector. The table has no swap partition, so that list stays empty.
  ExpectSingle(Detect(), {qir::kOsTypeLinux, 2048, 22528, {}, "grub/grub.cfg"}, trace.Text());
  EXPECT_TRUE(trace.Has("Failed to find root partition LABEL=/"));
}

// The EFI system partition's loaders: a GRUB EFI image with Debian's stub
// menu (no entries: every etc/issue partition is a system), ELILO with a
// section lacking its root (nothing at all), ELILO with both roots.
TEST_F(LinuxDetectionOnImages, UefiLoadersOnTheEfiSystemPartition) {
  const std::string grubImage = dir_ / "grubx64.efi";
  // The prefix /EFI/debian is built into the image and matches the folder that the rows below copy
  // it to. A host without GRUB's x86_64-efi modules skips the test instead of failing it.
  const TestSupport::RunResult made = TestSupport::RunProgram(
      {"grub-mkimage", "-O", "x86_64-efi", "-p", "/EFI/debian", "-o", grubImage, "normal"});
  if (made.status != 0) GTEST_SKIP() << "grub-mkimage cannot make an x86_64-efi image here: " << made.err;
  const TestSupport::RunResult pe = TestSupport::RunProgram(
      {"/usr/bin/python3", "-c", "import pefile,sys; p=pefile.PE(sys.argv[1]); print(hex(p.FILE_HEADER.Machine))",
       grubImage});
  ASSERT_EQ(pe.status, 0) << pe.err;
  // 0x8664 is the PE machine number of x86-64, so this proves that the tool made the wanted kind
  // of image.
  ASSERT_EQ(pe.out, "0x8664\n");
  // The stub has no menuentry, only a search for kRootUuid. The first row still expects both ext4
  // partitions, because the fallback goes by etc/issue and not by the UUID searched for.
  Put(dir_ / "stub.cfg", std::string("search.fs_uuid ") + kRootUuid +
                             " root hd0,gpt2\nset prefix=($root)'/boot/grub'\nconfigfile $prefix/grub.cfg\n");
  CheckScript(dir_ / "stub.cfg");
  // The same few bytes are copied as elilo.efi and as grub.efi, so these rows differ by path and
  // configuration and not by the loader's content.
  Put(dir_ / "elilo.efi", "MZ not run");
  // The first section has a usable root and the second has none. The row expects no system at all,
  // so one incomplete section voids the whole file.
  Put(dir_ / "half.conf", "prompt\ndelay=10\nimage=vmlinuz\n  label=a\n  root=/dev/sda2\nimage=old\n  label=b\n");
  // These roots go by UUID; GPT device names have a row of their own.
  Put(dir_ / "both.conf", std::string("image=vmlinuz\n  label=a\n  root=UUID=") + kRootUuid +
                              "\nimage=old\n  label=b\n  root=\"/dev/disk/by-uuid/" + kRootUuid + "\"\n");
  Put(dir_ / "root/etc/issue", "Debian\n");
  // GRUB legacy counts partitions from 0, so (hd0,1) is the second one, at 43008. The kernel's
  // root=UUID= names the same partition, which gets kBootUuid below. The chainloader title adds no
  // system.
  Put(dir_ / "grub.conf", std::string("default 0\ntimeout=5\ntitle CentOS (2.6.32)\n  root (hd0,1)\n  kernel /vmlinuz ro root=UUID=") +
                              kBootUuid + "\n  initrd /initrd.img\ntitle Other\n  rootnoverify (hd0,0)\n  chainloader +1\n");

  // Each row is one content of the EFI system partition and what detection must make of it.
  // `systems` holds the start sector for each section or partition before repeats are dropped, and
  // a tracedCode of 0 means that no error is looked for.
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // local file, path on the ESP
    std::vector<uint64_t> systems;
    std::string config;
    uint32_t tracedCode;
  };
  const std::vector<Row> rows = {
      {"grub stub menu",
       {{grubImage, "EFI/debian/grubx64.efi"}, {dir_ / "stub.cfg", "EFI/debian/grub.cfg"},
        {grubImage, "EFI/Boot/bootx64.efi"}},
       {43008, 83968},
       "EFI/debian/grub.cfg",
       0},
      {"grub legacy menu",
       {{dir_ / "elilo.efi", "EFI/debian/grub.efi"}, {dir_ / "grub.conf", "EFI/debian/grub.conf"}},
       {43008},
       "EFI/debian/grub.conf",
       0},
      {"elilo, one section without root",
       {{dir_ / "elilo.efi", "EFI/elilo/elilo.efi"}, {dir_ / "half.conf", "EFI/elilo/elilo.conf"}},
       {},
       "",
       Grub::Codes::kNotFound},
      {"elilo, both roots",
       {{dir_ / "elilo.efi", "EFI/elilo/elilo.efi"}, {dir_ / "both.conf", "EFI/elilo/elilo.conf"}},
       {83968, 83968},
       "EFI/elilo/elilo.conf",
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets a new image, so no loader file is left over from the row before. The last
    // partition ends at sector 124928, or 61 MiB, inside the 72 MiB image.
    OpenImages("gpt",
               {"start=2048, size=40960, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
                "start=43008, size=40960, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"
                "start=83968, size=40960, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"},
               72u << 20);
    // mkfs.fat takes the offset in sectors but the size in KiB: 20480 KiB are the partition's
    // 40960 sectors.
    Run({PlatformTest::SbinTool("mkfs.fat"), "-F", "16", "--offset", "2048", images[0], "20480"});
    // mtools reads the number after @@ as a byte offset into the image, here 1048576.
    const std::string at = images[0] + "@@" + std::to_string(2048 * 512);
    // mcopy does not create folders, so all that the rows may use are made first, parents before
    // children.
    Run({"env", "MTOOLS_SKIP_CHECK=1", "mmd", "-i", at, "::/EFI", "::/EFI/debian", "::/EFI/Boot", "::/EFI/elilo"});
    for (const auto& file : row.files) Run({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", at, file.first, "::/" + file.second});
    // Both file systems are filled from one tree, so each has etc/issue and only the UUID tells
    // them apart.
    Ext(43008, 40960, dir_ / "root", kBootUuid);
    Ext(83968, 40960, dir_ / "root", kRootUuid);
    const std::string before = TestSupport::FileSha256(images[0]);
    Open();
    DetectTest::TraceCapture trace;
    const std::vector<Record> records = Detect();
    std::vector<uint64_t> systems;
    for (const Record& r : records) {
      EXPECT_EQ(r.type, qir::kOsTypeUefiGrub);
      EXPECT_EQ(r.boot, 2048u);
      EXPECT_EQ(r.config, row.config);
      systems.push_back(r.system);
    }
    // Two sections booting one root are one system once the run drops
    // the repeat.
    if (row.systems.size() == 2 && row.systems[0] == row.systems[1]) {
      EXPECT_EQ(systems, std::vector<uint64_t>{row.systems[0]}) << trace.Text();
    } else {
      EXPECT_EQ(systems, row.systems) << trace.Text();
    }
    if (row.tracedCode != 0) EXPECT_TRUE(trace.HasError(row.tracedCode)) << trace.Text();
    const std::string json = InspectJson();
    // Compares two truth values: type 54 has to be in the JSON when the row expects systems, and
    // has to be absent when it expects none.
    EXPECT_EQ(json.find("\"type\": 54") != std::string::npos, !row.systems.empty()) << json;
    EXPECT_EQ(TestSupport::FileSha256(images[0]), before);
    // Closes this row's computer before the next pass lays out another image.
    CloseLocalComputer();
  }
}

// One partition of each kind, so that every UUID form is read through the same helper: ext4,
// FAT32, swap and NTFS. The results are collected in partition order, which makes the index match
// the table's lines.
TEST_F(LinuxDetectionOnImages, PartitionHelperGivesTheUuidTextsBlkidShows) {
  OpenImages("dos",
             {"start=2048, size=20480, type=83\n"
              "start=22528, size=20480, type=c\n"
              "start=43008, size=8192, type=82\n"
              "start=51200, size=20480, type=7\n"},
             40u << 20);
  Put(dir_ / "tree/etc/issue", "x\n");
  {
    const std::string ntfs = dir_ / "ntfs.img";
    Run({"truncate", "-s", std::to_string(20480 * 512), ntfs});
    // The start sector, heads and sectors per track are passed because mkntfs cannot learn them
    // from a plain file. It is made apart and copied in with dd, like the swap area.
    Run({PlatformTest::SbinTool("mkntfs"), "-Q", "-F", "-q", "-p", "51200", "-H", "255", "-S", "63", ntfs});
    Run({"dd", "if=" + ntfs, "of=" + images[0], "bs=512", "seek=51200", "conv=notrunc", "status=none"});
    std::filesystem::remove(ntfs);
  }
  Ext(2048, 20480, dir_ / "tree", kRootUuid);
  // The fixed volume ID 1A2B3C4D makes the expected text known in advance; 10240 KiB fill the
  // 20480 sectors.
  Run({PlatformTest::SbinTool("mkfs.fat"), "-F", "32", "-i", "1A2B3C4D", "--offset", "22528", images[0], "10240"});
  Swap(43008, 8192);
  Open();
  const boost::shared_ptr<qir::disk_iterator> disks = Current()->get_disks();
  ASSERT_TRUE(disks && disks->is_valid());
  std::vector<std::string> uuids;
  std::vector<bool> swaps;
  const boost::shared_ptr<qir::partition_iterator> partitions = disks->get()->get_partitions();
  for (; partitions->is_valid(); partitions->next()) {
    const std::unique_ptr<qir::PartitionHelper> helper = qir::CreatePartitionHelper(partitions->get());
    uuids.push_back(helper->GetFileSystemUuid());
    swaps.push_back(helper->IsLinuxSwap());
  }
  ASSERT_EQ(uuids.size(), 4u);
  EXPECT_EQ(uuids[0], Blkid(images[0], 2048));
  EXPECT_EQ(uuids[1], Blkid(images[0], 22528));
  // The literal backs up the comparison with blkid: two empty texts would pass the line above but
  // not this one.
  EXPECT_EQ(uuids[1], "1A2B-3C4D");
  EXPECT_EQ(swaps, (std::vector<bool>{false, false, true, false}));
  // NTFS: the serial's eight bytes as stored (blkid shows them reversed).
  std::string stored = TestSupport::RunProgram({"xxd", "-s", std::to_string(51200 * 512 + 72), "-l", "8", "-p", "-u",
                                                images[0]}).out;
  while (!stored.empty() && stored.back() == '\n') stored.pop_back();
  // Eight bytes make 16 digits; a failed xxd stops here instead of being compared as an empty
  // text.
  ASSERT_EQ(stored.size(), 16u);
  EXPECT_EQ(uuids[3], stored);
}

// The numbers `sfdisk --json` gives a disk's partitions ("node": IMAGE<n>),
// by start.
std::map<uint64_t, uint32_t> SfdiskNumbers(const std::string& image) {
  const std::string json = TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "--json", image}).out;
  std::map<uint64_t, uint32_t> numbers;
  // The quoted image name loses its closing quote, so the partition number follows the match
  // directly: in "disk.img3" the conversion starts at 3 and stops at the quote.
  const std::string node = "\"node\": " + Common::JsonString(image).substr(0, Common::JsonString(image).size() - 1);
  for (size_t at = json.find(node); at != std::string::npos; at = json.find(node, at + 1)) {
    const uint32_t number = static_cast<uint32_t>(std::stoul(json.substr(at + node.size())));
    // Searching from the node's position finds the start of the same partition, as sfdisk prints
    // it after the node. The 9 added below is the length of the searched text.
    const size_t start = json.find("\"start\": ", at);
    if (start == std::string::npos) break;
    numbers[std::stoull(json.substr(start + 9))] = number;
  }
  return numbers;
}

// Linux numbers GPT partitions by their entry's place in the array, gaps
// kept: with the second entry deleted the root is sda3, as sfdisk and
// sgdisk number it, and a GRUB menu's root=/dev/sda3 on the EFI system
// partition reaches it.
TEST_F(LinuxDetectionOnImages, GptPartitionsAreNamedByTheirEntryPlace) {
  const std::string grubImage = dir_ / "grubx64.efi";
  const TestSupport::RunResult made = TestSupport::RunProgram(
      {"grub-mkimage", "-O", "x86_64-efi", "-p", "/EFI/debian", "-o", grubImage, "normal"});
  if (made.status != 0) GTEST_SKIP() << "grub-mkimage cannot make an x86_64-efi image here: " << made.err;
  OpenImages("gpt",
             {"start=2048, size=20480, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
              "start=22528, size=2048, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"
              "start=24576, size=24576, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"
              "start=49152, size=24576, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"},
             40u << 20);
  // Deleting entry 2 leaves the others in their places, so the numbers in use are 1, 3 and 4.
  Run({PlatformTest::SbinTool("sgdisk"), "-d", "2", images[0]});
  // The name tells the two ways of counting apart: by entry, sda3 starts at 24576; by position
  // among the remaining partitions, it would be the one at 49152.
  Put(dir_ / "grub.cfg", "menuentry 'Debian' {\n  linux /vmlinuz root=/dev/sda3 ro\n}\n");
  CheckScript(dir_ / "grub.cfg");
  Run({PlatformTest::SbinTool("mkfs.fat"), "-F", "16", "--offset", "2048", images[0], "10240"});
  const std::string at = images[0] + "@@" + std::to_string(2048 * 512);
  Run({"env", "MTOOLS_SKIP_CHECK=1", "mmd", "-i", at, "::/EFI", "::/EFI/debian"});
  Run({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", at, grubImage, "::/EFI/debian/grubx64.efi"});
  Run({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", at, dir_ / "grub.cfg", "::/EFI/debian/grub.cfg"});
  // Both Linux partitions hold etc/issue: falling back to the etc/issue
  // partitions would give two systems.
  Put(dir_ / "root/etc/issue", "Debian\n");
  Ext(24576, 24576, dir_ / "root", kRootUuid);
  Ext(49152, 24576, dir_ / "root", kBootUuid);
  const std::map<uint64_t, uint32_t> oracle = SfdiskNumbers(images[0]);
  // The oracle is itself held against literal numbers first, since the expected names and JSON
  // below are built from it.
  ASSERT_EQ(oracle, (std::map<uint64_t, uint32_t>{{2048, 1}, {24576, 3}, {49152, 4}}));
  const std::string listed = TestSupport::RunProgram({PlatformTest::SbinTool("sgdisk"), "-p", images[0]}).out;
  // The spacing is that of sgdisk's table columns, which keeps the 3 and the 24576 on one line as
  // number and start.
  EXPECT_NE(listed.find("   3           24576"), std::string::npos) << listed;
  ASSERT_EQ(TestSupport::RunProgram({PlatformTest::SbinTool("sgdisk"), "-v", images[0]}).status, 0);
  const std::string before = TestSupport::FileSha256(images[0]);
  Open();

  const boost::shared_ptr<qir::disk_iterator> disks = Current()->get_disks();
  ASSERT_TRUE(disks && disks->is_valid());
  std::map<uint64_t, std::string> names;
  const boost::shared_ptr<qir::partition_iterator> partitions = disks->get()->get_partitions();
  for (; partitions->is_valid(); partitions->next()) {
    const boost::shared_ptr<qir::partition_info> partition = partitions->get();
    EXPECT_EQ(partition->get_number(0), 0u) << "GPT entries carry no MBR number";
    names[partition->get_start()] = qir::GetLinuxPartitionName(*partition);
  }
  std::map<uint64_t, std::string> expected;
  // Gives sda1, sda3 and sda4, with no sda2.
  for (const auto& entry : oracle) expected[entry.first] = "sda" + std::to_string(entry.second);
  EXPECT_EQ(names, expected);

  DetectTest::TraceCapture trace;
  // A single record shows that the menu's root was resolved; the etc/issue fallback would have
  // added the partition at 49152.
  ExpectSingle(Detect(), {qir::kOsTypeUefiGrub, 2048, 24576, {}, "EFI/debian/grub.cfg"}, trace.Text());
  EXPECT_FALSE(trace.Has("Failed to find root partition /dev/sda3")) << trace.Text();
  const std::string json = InspectJson();
  EXPECT_NE(json.find("\"type\": 54"), std::string::npos) << json;
  // Numbered as sgdisk and Linux number them: entry 2 was deleted.
  EXPECT_NE(json.find("\"boot\": {\"image\": " + Common::JsonString(images[0]) + ", \"partition\": 1, \"start\": 2048}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"system\": {\"image\": " + Common::JsonString(images[0]) + ", \"partition\": " +
                      std::to_string(oracle.at(24576)) + ", \"start\": 24576}"),
            std::string::npos)
      << json;
  // Covers the partition walk and naming as well as the detection and the tool's run.
  EXPECT_EQ(TestSupport::FileSha256(images[0]), before);
}

}  // namespace
