// The partition mapping built over images the real tools make: sfdisk
// tables, default mkfs.ext4 trees with -d (mkfs.ext2 -L beside), mkswap,
// mkfs.fat; roles read from the file systems, the home partition from
// etc/passwd, each record's device name, label and UUID held against blkid,
// and nothing written to any image.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "boot/restore_linux/device_texts.h"
#include "boot/restore_linux/mapping_builder.h"
#include "boot/restore_linux/restore_flags.h"
#include "boot/workspace/linux_device_names.h"
#include "boot/workspace/zo2_computers_workspace.h"
#include "fsdrivers/extfs/extfs_driver.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fsdrivers/framework/driver_mounter.h"
#include "tests/boot/restore_linux/restore_linux_test_support.h"
#include "tests/boot/workspace/workspace_images.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/support/process.h"

using namespace RestoreAnywhere;

namespace {

// Probes the image at a byte offset and returns the KEY=value lines as a map. A tag blkid does not
// report has no key, which is how callers tell a missing UUID or label. The exit status is not
// looked at, so a probe that finds nothing gives an empty map.
std::map<std::string, std::string> BlkidExport(const std::string& image, uint64_t byteOffset) {
  const TestSupport::RunResult r = TestSupport::RunProgram(
      {PlatformTest::SbinTool("blkid"), "-p", "-O", std::to_string(byteOffset), "-o", "export", image});
  std::map<std::string, std::string> values;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first "=", so a value containing another one stays whole.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// A path ending in "/" stands for an empty folder and its contents are ignored.
struct Tree {
  std::map<std::string, std::string> files;  // path -> contents
};

class MappingOnImages : public ResizeTesting::ResizeImageTest {
 protected:
  // The file-system drivers mount the partitions.
  MappingOnImages() {
    // Needed before a mapping is built, because roles are read from mounted file systems.
    FsDrivers::InstallDriverMounter();
    InstallExtfsDriver();
    InstallFATDriver();
  }
  // Creates a new workspace over the opened disks at each call, so images must be formatted and
  // opened before it is used.
  boost::shared_ptr<qir::computer_info> Current() {
    return qir::CreateComputersWorkspace(real_, false)->get_current_computer();
  }
  // A failed ASSERT leaves this helper, not the test that called it: the failure is recorded with
  // the tool's error text and the test goes on.
  void Run(const std::vector<std::string>& argv) {
    const TestSupport::RunResult r = TestSupport::RunProgram(argv);
    ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  }
  // Lays the tree out under the test's folder and returns its path for mke2fs -d, which copies the
  // contents into the new file system.
  std::string MakeTree(const std::string& name, const Tree& tree) {
    const std::filesystem::path root = dir_ / name;
    std::filesystem::create_directories(root);
    for (const auto& file : tree.files) {
      const std::filesystem::path path = root / file.first;
      if (!file.first.empty() && file.first.back() == '/') {
        std::filesystem::create_directories(path);
        continue;
      }
      // Files may be listed without their folders: "etc/passwd" creates "etc" first.
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << file.second;
    }
    return root.string();
  }
  // Today's mkfs.ext4 with its default features, or mkfs.ext2.
  void Ext(const char* type, uint64_t start, uint64_t sectors, const std::string& tree, const std::string& label = "") {
    // The offset is in bytes while the table counts sectors: start 2048 becomes 1048576.
    std::vector<std::string> argv = {PlatformTest::SbinTool("mke2fs"), "-q", "-F", "-t", type,
                                     "-d", tree, "-E", "offset=" + std::to_string(start * 512)};
    if (!label.empty()) {
      argv.push_back("-L");
      argv.push_back(label);
    }
    argv.push_back(images[0]);
    // Without -b mke2fs reads the size in KiB, so 8192 sectors become 4096. The size has to be
    // given, as the file system would otherwise run on over the partitions behind it.
    argv.push_back(std::to_string(sectors / 2));
    Run(argv);
  }
  // Makes the swap area in a file of the partition's size and then copies it into place.
  void Swap(uint64_t start, uint64_t sectors, const std::vector<std::string>& options) {
    const std::string swap = dir_ / "swap.img";
    Run({"truncate", "-s", std::to_string(sectors * 512), swap});
    std::vector<std::string> argv = {PlatformTest::SbinTool("mkswap"), "-q"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(swap);
    Run(argv);
    // conv=notrunc keeps the rest of the image; without it dd would cut the file at the seek
    // position and lose the partitions behind.
    Run({"dd", "if=" + swap, "of=" + images[0], "bs=512", "seek=" + std::to_string(start), "conv=notrunc",
         "status=none"});
    std::filesystem::remove(swap);
  }
  // One sector per cluster matters here: 70000 sectors then give more than the 65525 clusters
  // FAT32 needs, which larger clusters would not.
  void Fat32(uint64_t start, uint64_t sectors, const std::string& label, const std::vector<std::string>& dirs) {
    Run({PlatformTest::SbinTool("mkfs.fat"), "-F", "32", "-S", "512", "-s", "1", "-n", label, "--offset",
         std::to_string(start), images[0], std::to_string(sectors / 2)});
    // mtools takes the offset after "@@" in bytes, whereas mkfs.fat above takes it in sectors.
    for (const std::string& d : dirs) Run({"mmd", "-i", images[0] + "@@" + std::to_string(start * 512), "::/" + d});
  }
  // Every partition of the image mapped to itself, in table order.
  PartitionCorrespondence Identity() {
    PartitionCorrespondence mapping;
    // The computer is held in a local for as long as its disks and partitions are being walked.
    const boost::shared_ptr<qir::computer_info> computer = Current();
    for (auto disks = computer->get_disks(); disks->is_valid(); disks->next())
      for (auto parts = disks->get()->get_partitions(); parts->is_valid(); parts->next())
        mapping.emplace_back(parts->get(), parts->get());
    return mapping;
  }
};

// Root's home is outside /home, ann and bob have plain paths, and carl's ends in a slash. The
// first test gives ann and carl to one partition, ann and bob to another, and expects the second
// to be the home.
const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/bash\n"
    "ann:x:1000:1000::/home/ann:/bin/bash\n"
    "bob:x:1001:1001::/home/bob:/bin/sh\n"
    "carl:x:1002:1002::/home/carl/:/bin/sh\n";

}  // namespace

TEST_F(MappingOnImages, RolesHomeLabelsAndUuidsOfAGptDisk) {
  // The partitions join without gaps, each start being the previous start plus its size; the last
  // ends at sector 104816 of the 131072 in 64 MiB.
  OpenImages("gpt",
             {"start=2048, size=8192, type=L\n"     // 1 root
              "start=10240, size=8192, type=L\n"    // 2 /boot with grub2 only
              "start=18432, size=4096, type=L\n"    // 3 home candidate: ann, lost+found
              "start=22528, size=4096, type=L\n"    // 4 home: ann, bob
              "start=26624, size=4096, type=S\n"    // 5 swap, nil UUID, no label
              "start=30720, size=4096, type=S\n"    // 6 swap with a label
              "start=34816, size=70000, type=U\n"},  // 7 FAT32 with EFI
             64u << 20);
  // A shell together with etc/issue makes this a root, its passwd names the homes to look for, and
  // etc/debian_version is there for the release flags asked for at the end.
  Ext("ext4", 2048, 8192, MakeTree("root", {{{"bin/sh", "#!"}, {"etc/issue", "Debian\n"}, {"etc/passwd", kPasswd},
                                      {"etc/debian_version", "4.0\n"}}}), "rootfs");
  Ext("ext4", 10240, 8192, MakeTree("boot", {{{"grub2/grub.cfg", "set default=0\n"}}}));
  Ext("ext4", 18432, 4096, MakeTree("home1", {{{"ann/", ""}, {"carl/", ""}}}));
  Ext("ext2", 22528, 4096, MakeTree("home2", {{{"ann/", ""}, {"bob/", ""}, {"log/", ""}, {"lock/", ""}}}), "homes");
  Swap(26624, 4096, {"-U", "clear"});
  Swap(30720, 4096, {"-L", "swap1"});
  Fat32(34816, 70000, "ESPVOL", {"EFI"});
  // Taken after the last formatting step and before the image is opened, so what happens from
  // opening to the end of the test is covered.
  const std::string before = TestSupport::FileSha256(images[0]);
  Open();

  // Has to be in place before the mapping is built, since the lines checked further down are
  // written during the building.
  RestoreLinuxTest::TraceCapture trace;
  const PartitionCorrespondence correspondence = Identity();
  // Fatal, because the loops below index seven entries without checking.
  ASSERT_EQ(correspondence.size(), 7u);
  boost::shared_ptr<PartitionMapping> mapping;
  try {
    mapping = CreatePartitionMapping(correspondence, [](const qir::computer_info&) { return kFirmwareBios; });
  } catch (const Common::Error& e) {
    // Turns an error thrown while building into a readable code and text.
    FAIL() << std::hex << e.Code() << " " << Common::ToUtf8(e.Text());
  }
  ASSERT_TRUE(mapping);

  // Kept in the order of the table, so that index i means the same partition here, in the
  // correspondence and in the records.
  const uint64_t starts[] = {2048, 10240, 18432, 22528, 26624, 30720, 34816};
  std::vector<PartitionInfoPtr> records;
  for (size_t i = 0; i < 7; ++i) {
    // The lookup wants a full path, while GetLinuxDeviceName gives the bare name, such as sda1.
    const PartitionInfoPtr record = mapping->FindByDevice("/dev/" + qir::GetLinuxDeviceName(*correspondence[i].first));
    ASSERT_TRUE(record) << i;
    records.push_back(record);
    const auto blkid = BlkidExport(images[0], starts[i] * 512);
    // A missing key becomes an empty string, the answer expected of the record for the swap with
    // the cleared UUID.
    const std::string uuid = blkid.count("UUID") ? blkid.at("UUID") : "";
    EXPECT_EQ(record->GetUuid(), uuid) << i;
    // An empty UUID identifies nothing, so the reverse lookup is skipped for it.
    if (!uuid.empty()) {
      EXPECT_EQ(mapping->FindByUuid(uuid, u""), record) << i;
    }
    EXPECT_EQ(record->GetDeviceName(), "sda" + std::to_string(i + 1)) << i;
  }
  EXPECT_EQ(records[6]->GetUuid().size(), 9u) << "FAT's serial as XXXX-XXXX";
  // Entry 4 stays empty although building traces a label for that swap, which is checked below:
  // the record still answers with what is on the disk.
  const std::u16string labels[] = {u"rootfs", u"", u"", u"homes", u"", u"swap1", u"ESPVOL"};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(records[i]->GetLabel(), labels[i]) << i;
    std::string label;
    ASSERT_TRUE(Common::Utf16ToUtf8(label, labels[i]));
    const auto blkid = BlkidExport(images[0], starts[i] * 512);
    // The list above is itself held against blkid, so a mistake in it cannot pass as the right
    // answer.
    EXPECT_EQ(blkid.count("LABEL") ? blkid.at("LABEL") : "", label) << i << ": the oracle";
    if (!label.empty()) {
      EXPECT_EQ(mapping->FindByLabel(label, u""), records[i]) << i;
    }
  }
  EXPECT_EQ(records[4]->GetUuid(), "") << "mkswap -U clear";

  // Index 2 stays unknown although it holds ann's folder, because the partition with ann and bob
  // takes the home role.
  struct Role {
    size_t index;
    uint32_t role;
  } roles[] = {{0, kRoleLinuxRoot}, {1, kRoleBoot}, {2, kRoleUnknown}, {3, kRoleHome},
               {4, kRoleSwap},      {5, kRoleSwap}, {6, kRoleEsp}};
  for (const Role& r : roles) EXPECT_EQ(records[r.index]->GetRole(), r.role) << r.index;
  // The mount points follow from the roles; one that no partition plays, such as /var, gives null.
  EXPECT_EQ(mapping->FindByMountPoint("/", u""), records[0]);
  EXPECT_EQ(mapping->FindByMountPoint("/boot", u""), records[1]);
  EXPECT_EQ(mapping->FindByMountPoint("/home", u""), records[3]);
  EXPECT_EQ(mapping->FindByMountPoint("/boot/efi", u""), records[6]);
  EXPECT_FALSE(mapping->FindByMountPoint("/var", u""));
  EXPECT_EQ(mapping->GetSwapPartitions().size(), 2u);

  // BIOS locations from the mapper's repaired number of the only disk.
  GrubLocation second;
  // Partition numbers in a location start at 0, so 1 is the second partition, sda2.
  second.kind = kLocationBios;
  second.disk = 0;
  second.partition = 1;
  EXPECT_EQ(mapping->FindByLocation(second), records[1]);
  EXPECT_TRUE(records[1]->GetLocation().replaced);

  const std::vector<std::string> lines = trace.Texts(29);
  size_t setLabel = 0;
  for (const std::string& line : lines)
    if (line.rfind("Set label '", 0) == 0) {
      ++setLabel;
      // The label itself is not predicted, just its length of 15, so the test checks the total
      // length and the device text. (hd0,4) is the fifth partition, sda5.
      EXPECT_EQ(line.size(), std::string("Set label '").size() + 15 + std::string("' for partition '(hd0,4)'.").size())
          << line;
      EXPECT_NE(line.find("' for partition '(hd0,4)'."), std::string::npos) << line;
    }
  EXPECT_EQ(setLabel, 1u) << "only the swap without UUID and label";
  // Compares the beginning alone, since the UUID that follows is new at each run.
  bool addedDev = false;
  for (const std::string& line : lines)
    if (line.find("Added BR mapping by dev ( (hd0,0) /dev/sda1 ) => ( (hd0,0) /dev/sda1 UUID=") == 0) addedDev = true;
  EXPECT_TRUE(addedDev);

  // The release flags of the root, from the cache the second time.
  OSMetaProvider provider;
  EXPECT_EQ(provider.GetFlags(records[0]), 3u);
  EXPECT_EQ(provider.GetFlags(records[0]), 3u);
  // The boot partition is no root and gets no flags.
  EXPECT_EQ(provider.GetFlags(records[1]), 0u);

  EXPECT_EQ(TestSupport::FileSha256(images[0]), before) << "building a mapping writes nothing";
}

TEST_F(MappingOnImages, RecognitionTableTwoRootsAndTwoBoots) {
  // Two roots and two boot candidates compete here, and the last two partitions separate a home
  // from a folder that merely looks busy.
  OpenImages("gpt",
             {"start=2048, size=8192, type=L\n"      // 1 bin/sh without etc/issue, and grub
              "start=10240, size=8192, type=L\n"     // 2 root, nobody's home in its passwd
              "start=18432, size=8192, type=L\n"     // 3 root, ann's home in its passwd
              "start=26624, size=70000, type=U\n"    // 4 FAT with EFI and grub
              "start=96624, size=8192, type=L\n"     // 5 ann
              "start=104816, size=8192, type=L\n"},  // 6 log and lock without run
             64u << 20);
  // A shell without etc/issue is not enough for a root, so the grub folder decides and the
  // partition counts as boot.
  Ext("ext4", 2048, 8192, MakeTree("r1", {{{"bin/sh", "#!"}, {"grub/x", ""}}}));
  // This root comes first but its passwd has no home under /home. The one in the next partition
  // names ann, which is what makes partition 5 the home.
  Ext("ext4", 10240, 8192, MakeTree("r2", {{{"bin/sh", "#!"}, {"etc/issue", "A\n"}, {"etc/passwd", "root:x:0:0::/root:/bin/sh\n"}}}));
  Ext("ext4", 18432, 8192, MakeTree("r3", {{{"bin/sh", "#!"}, {"etc/issue", "B\n"}, {"etc/passwd", kPasswd}}}));
  Fat32(26624, 70000, "ESPGRUB", {"EFI", "grub"});
  Ext("ext4", 96624, 8192, MakeTree("r5", {{{"ann/", ""}}}));
  // Neither folder is a home in any passwd here, so the role stays unknown.
  Ext("ext4", 104816, 8192, MakeTree("r6", {{{"log/", ""}, {"lock/", ""}}}));
  Open();
  const PartitionCorrespondence correspondence = Identity();
  ASSERT_EQ(correspondence.size(), 6u);
  RestoreLinuxTest::TraceCapture trace;
  // No firmware callback is given; the records still get BIOS locations, as the last lookup shows.
  const auto mapping = CreatePartitionMapping(correspondence, nullptr);
  std::vector<PartitionInfoPtr> records;
  for (size_t i = 0; i < 6; ++i) records.push_back(mapping->FindByDevice("/dev/sda" + std::to_string(i + 1)));
  const uint32_t roles[] = {kRoleBoot, kRoleLinuxRoot, kRoleLinuxRoot, kRoleBoot, kRoleHome, kRoleUnknown};
  for (size_t i = 0; i < 6; ++i) {
    // Fatal, because the record is used on the next line and records[3] again in the expected
    // trace line.
    ASSERT_TRUE(records[i]) << i;
    EXPECT_EQ(records[i]->GetRole(), roles[i]) << i;
  }
  EXPECT_EQ(mapping->FindByMountPoint("/boot", u""), records[0]) << "the first /boot in map order";
  // Partition 2 alone could not lead here, so both roots must have been read.
  EXPECT_EQ(mapping->FindByMountPoint("/home", u""), records[4]) << "found through the later root's passwd";
  // The engine names no disk, so every root stands on the named disk "".
  EXPECT_EQ(mapping->FindRoot(u""), records[1]);
  const std::vector<std::string> lines = trace.Texts(29);
  // The UUID is new at each run and is taken from the record. The count must be exactly 1: the
  // loser is reported, and not more than once.
  const std::string duplicate = "Duplicated Linux BOOT - skipped ( (hd0,3) sda4 -> sda4 " + records[3]->GetUuid() + " )";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), duplicate), 1) << duplicate;
  GrubLocation fourth;
  fourth.kind = kLocationBios;
  fourth.disk = 0;
  fourth.partition = 3;
  EXPECT_EQ(mapping->FindByLocation(fourth), records[3]) << "the skipped /boot is still indexed";
}

TEST_F(MappingOnImages, EmptyCorrespondenceAndUnmountablePartition) {
  // Writes a table and no file system, so the partition can be listed but not mounted.
  OpenImages("dos", {"start=2048, size=8192, type=83\n"});
  Open();
  {
    RestoreLinuxTest::TraceCapture trace;
    // An empty set is no error: the result is a valid mapping without a root, plus one trace line
    // saying so.
    const auto mapping = CreatePartitionMapping({}, nullptr);
    ASSERT_TRUE(mapping);
    EXPECT_FALSE(mapping->FindRoot(u""));
    const std::vector<std::string> lines = trace.Texts(29);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Partition Mapping: no Linux Root in set"), lines.end());
  }
  // Nothing formatted: the partition cannot be mounted and building ends.
  uint32_t code = 0;
  // The code stays 0 if nothing is thrown, and the check after the block then fails.
  try {
    CreatePartitionMapping(Identity(), nullptr);
  } catch (const Common::Error& e) {
    code = e.Code();
  }
  EXPECT_EQ(code, 0x600000u);

  // The release flags of a root that cannot mount: 0, one debug line, and
  // nothing remembered.
  const PartitionCorrespondence one = Identity();
  ASSERT_EQ(one.size(), 1u);
  // The root role is set by hand, because no mapping can be built over this partition to find it.
  const PartitionInfoPtr root = CreatePartitionInfo(one[0].first, GrubLocation(), kRoleLinuxRoot);
  OSMetaProvider provider;
  // Each round has its own capture, so the second must produce the line afresh; a remembered
  // answer would leave it empty.
  for (int call = 0; call < 2; ++call) {
    RestoreLinuxTest::TraceCapture trace;
    EXPECT_EQ(provider.GetFlags(root), 0u);
    const std::vector<std::string> lines = trace.Texts(29);
    ASSERT_EQ(lines.size(), 1u) << call;
    EXPECT_EQ(lines[0], "Failed to obtain bootability restore flags for Linux OS (Failed to mount volume ''.)");
  }
}

namespace {

// Stands on the workspace fixture, whose images can have other sector sizes, and installs the ext
// driver alone because no FAT volume is made here.
class MappingOnLargeSectors : public TestBoot::WorkspaceImagesTest {
 protected:
  MappingOnLargeSectors() {
    FsDrivers::InstallDriverMounter();
    InstallExtfsDriver();
  }
};

}  // namespace

TEST_F(MappingOnLargeSectors, RecordsOfA4096ByteSectorDisk) {
  // The table counts 4096-byte sectors: 1 MiB and 9 MiB in.
  MakeImages({{"dos", "start=256, size=2048, type=83\nstart=2304, size=512, type=82\n", 4096, 32u << 20}});
  const std::filesystem::path tree = dir_ / "root4k";
  std::filesystem::create_directories(tree / "bin");
  std::filesystem::create_directories(tree / "etc");
  std::ofstream(tree / "bin/sh") << "#!";
  std::ofstream(tree / "etc/issue") << "Debian\n";
  // With -b 4096 the size counts blocks of that size: 2048 blocks equal the 2048 large sectors of
  // the first partition. The offset is 256 * 4096, or 1048576 bytes.
  const TestSupport::RunResult made = TestSupport::RunProgram(
      {PlatformTest::SbinTool("mke2fs"), "-q", "-F", "-t", "ext4", "-b", "4096", "-L", "root4k", "-d", tree.string(), "-E",
       "offset=" + std::to_string(256 * 4096), images[0], "2048"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string swap = dir_ / "swap4k.img";
  // The swap partition has 512 sectors of 4096 bytes, which is 2 MiB.
  ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", std::to_string(512 * 4096), swap}).status, 0);
  ASSERT_EQ(TestSupport::RunProgram({PlatformTest::SbinTool("mkswap"), "-q", "-L", "sw4k", swap}).status, 0);
  // With bs=4096 the seek counts large sectors, so 2304 lands at 9437184 bytes, the 9 MiB of the
  // table.
  ASSERT_EQ(TestSupport::RunProgram({"dd", "if=" + swap, "of=" + images[0], "bs=4096", "seek=2304", "conv=notrunc",
                                     "status=none"}).status, 0);
  std::filesystem::remove(swap);
  const std::string before = TestSupport::FileSha256(images[0]);
  Open();
  // Maps each partition to itself, like Identity() of the other fixture, which this one does not
  // derive from.
  PartitionCorrespondence correspondence;
  const boost::shared_ptr<qir::computer_info> computer = Current();
  for (auto disks = computer->get_disks(); disks->is_valid(); disks->next())
    for (auto parts = disks->get()->get_partitions(); parts->is_valid(); parts->next())
      correspondence.emplace_back(parts->get(), parts->get());
  ASSERT_EQ(correspondence.size(), 2u);
  RestoreLinuxTest::TraceCapture trace;
  const auto mapping = CreatePartitionMapping(correspondence, nullptr);
  const PartitionInfoPtr root = mapping->FindByMountPoint("/", u"");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->GetDeviceName(), "sda1");
  // Reading the map with [] gives an empty string if blkid found no UUID, so a miss shows as a
  // mismatch and does not throw.
  EXPECT_EQ(root->GetUuid(), BlkidExport(images[0], 256 * 4096)["UUID"]);
  EXPECT_EQ(root->GetLabel(), u"root4k");
  EXPECT_EQ(BlkidExport(images[0], 256 * 4096)["LABEL"], "root4k");
  const std::list<PartitionInfoPtr> swaps = mapping->GetSwapPartitions();
  ASSERT_EQ(swaps.size(), 1u);
  const auto blkid = BlkidExport(images[0], 2304 * 4096);
  EXPECT_EQ(swaps.front()->GetUuid(), blkid.at("UUID"));
  EXPECT_EQ(swaps.front()->GetLabel(), u"sw4k");
  EXPECT_EQ(blkid.at("LABEL"), "sw4k");
  // The swap has both a UUID and a label, so building has no reason to make one up.
  for (const std::string& line : trace.Texts(29)) EXPECT_EQ(line.rfind("Set label", 0), std::string::npos) << line;
  EXPECT_EQ(TestSupport::FileSha256(images[0]), before);
}

// GRUB and the UEFI hard-drive node count a GPT partition by its entry's
// place in the array, which sgdisk leaves with gaps: entries 128 and 3 here,
// 128 first on the disk.
TEST_F(MappingOnImages, GrubLocationsOfAGptWithGapsInTheArray) {
  OpenImages("gpt", {""}, 64u << 20);
  // End sectors are inclusive: 2048 to 10239 is 8192 sectors, the size formatted below. The
  // alignment of 1 keeps sgdisk from moving the starts.
  Run({"sgdisk", "-a", "1", "-n128:2048:10239", "-t128:8300", "-n3:10240:18431", "-t3:8300", images[0]});
  Ext("ext4", 2048, 8192, MakeTree("g128", {{{"bin/sh", "#!"}, {"etc/issue", "Debian\n"}}}));
  Ext("ext4", 10240, 8192, MakeTree("g3", {{{"grub/grub.cfg", ""}}}));
  Open();
  const PartitionCorrespondence correspondence = Identity();
  ASSERT_EQ(correspondence.size(), 2u);
  const uint32_t numbers[] = {128, 3};
  // The same correspondence is mapped under both firmware kinds, so the numbering is checked in
  // BIOS and in UEFI locations.
  for (const uint32_t firmware : {kFirmwareBios, kFirmwareUefi}) {
    SCOPED_TRACE(firmware);
    boost::shared_ptr<PartitionMapping> mapping;
    try {
      mapping = CreatePartitionMapping(correspondence, [firmware](const qir::computer_info&) { return firmware; });
    } catch (const Common::Error& e) {
      FAIL() << std::hex << e.Code() << " " << Common::ToUtf8(e.Text());
    }
    ASSERT_TRUE(mapping);
    for (size_t i = 0; i < 2; ++i) {
      // Linux names follow the entry as well, so the first partition on the disk is sda128 and not
      // sda1.
      const PartitionInfoPtr record = mapping->FindByDevice("/dev/sda" + std::to_string(numbers[i]));
      ASSERT_TRUE(record) << numbers[i];
      const GrubLocation location = record->GetLocation();
      // The location counts from 0: entry 128 gives 127 and entry 3 gives 2, so BIOS shows
      // (hd0,127) and (hd0,2).
      EXPECT_EQ(location.partition, numbers[i] - 1);
      if (firmware == kFirmwareBios) {
        EXPECT_EQ(location.kind, kLocationBios);
        EXPECT_EQ(FormatGrubDevice(location), "(hd0," + std::to_string(numbers[i] - 1) + ")");
        continue;
      }
      ASSERT_EQ(location.kind, kLocationUefi);
      // Fatal, because the list is dereferenced in the loop below.
      ASSERT_TRUE(location.uefi);
      std::vector<uint32_t> listed;
      for (const UefiLocationParameters& p : *location.uefi) listed.push_back(p.partitionNumber);
      // Both records list both partitions, and sorting keeps the check free of the order in which
      // they are listed. These numbers count from 1, unlike location.partition.
      std::sort(listed.begin(), listed.end());
      EXPECT_EQ(listed, (std::vector<uint32_t>{3, 128}));
    }
  }
}
