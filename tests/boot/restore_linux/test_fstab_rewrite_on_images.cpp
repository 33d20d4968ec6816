// The fstab rewrite over a restored disk: the source disk's file systems
// copied with dd to other starts and partition numbers of a second disk,
// once keeping their UUIDs and once with new ones; the rewritten fstab,
// cut out of the image and read with debugfs, names what blkid reads on
// the new partitions (findmnt the reader), e2fsck finds the root clean, and
// a second rewrite in the process writes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "boot/restore_linux/fstab_rewrite.h"
#include "boot/restore_linux/mapping_builder.h"
#include "boot/workspace/zo2_computers_workspace.h"
#include "common/file.h"
#include "fsdrivers/extfs/extfs_driver.h"
#include "fsdrivers/framework/driver_mounter.h"
#include "tests/boot/restore_linux/restore_linux_test_support.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/support/file_digest.h"
#include "tests/support/process.h"

using namespace RestoreAnywhere;

namespace {

struct Volume {
  const char* name;
  uint64_t oldStart;
  uint64_t newStart;
  uint64_t sectors;
};
// Old table: boot 1, root 2, swap 3, home 4; new table: swap 1, boot 2,
// home 3, root 4.
const Volume kBoot{"boot", 2048, 8192, 8192};
const Volume kRoot{"root", 10240, 28672, 24576};
const Volume kSwap{"swap", 34816, 2048, 4096};
const Volume kHome{"home", 38912, 18432, 8192};

class FstabRewriteOnImages : public ResizeTesting::ResizeImageTest, public ::testing::WithParamInterface<bool> {
 protected:
  FstabRewriteOnImages() {
    FsDrivers::InstallDriverMounter();
    InstallExtfsDriver();
  }
  std::string Run(const std::vector<std::string>& argv) {
    const TestSupport::RunResult r = TestSupport::RunProgram(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
    return r.out;
  }
  std::string Blkid(const std::string& image, uint64_t start, const char* tag) {
    const TestSupport::RunResult r = TestSupport::RunProgram({PlatformTest::SbinTool("blkid"), "-p", "-O",
                                                              std::to_string(start * 512), "-s", tag, "-o", "value",
                                                              image});
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  std::string FileOf(const Volume& v) const { return dir_ / (std::string(v.name) + ".img"); }
  void Ext(const Volume& v, const char* type, const std::map<std::string, std::string>& files,
           const std::string& label = "") {
    const std::filesystem::path tree = dir_ / (std::string(v.name) + "-tree");
    for (const auto& f : files) {
      std::filesystem::create_directories((tree / f.first).parent_path());
      if (f.first.back() != '/') std::ofstream(tree / f.first, std::ios::binary) << f.second;
    }
    std::filesystem::create_directories(tree);
    std::vector<std::string> argv = {PlatformTest::SbinTool("mke2fs"), "-q", "-F", "-t", type, "-d", tree.string()};
    if (std::string(type) == "ext4") argv.insert(argv.end(), {"-O", "^metadata_csum"});
    if (!label.empty()) argv.insert(argv.end(), {"-L", label});
    argv.insert(argv.end(), {FileOf(v), std::to_string(v.sectors / 2)});
    Run({"truncate", "-s", std::to_string(v.sectors * 512), FileOf(v)});
    Run(argv);
    std::filesystem::remove_all(tree);
  }
  void Place(const Volume& v, size_t disk, uint64_t start) {
    Run({"dd", "if=" + FileOf(v), "of=" + images.at(disk), "bs=512", "seek=" + std::to_string(start), "conv=notrunc",
         "status=none"});
  }
  // New partition -> old, disk 1 against disk 0, by start.
  PartitionCorrespondence Pairs() {
    std::map<uint64_t, boost::shared_ptr<qir::partition_info>> byStart[2];
    const auto computer = qir::CreateComputersWorkspace(real_, false)->get_current_computer();
    size_t disk = 0;
    for (auto disks = computer->get_disks(); disks->is_valid(); disks->next(), ++disk)
      for (auto parts = disks->get()->get_partitions(); parts->is_valid(); parts->next())
        byStart[disk][parts->get()->get_start()] = parts->get();
    PartitionCorrespondence pairs;
    for (const Volume& v : {kBoot, kRoot, kSwap, kHome})
      pairs.emplace_back(byStart[1][v.newStart], byStart[0][v.oldStart]);
    return pairs;
  }
  // One rewrite as the restore makes it, the computer closed after.
  Common::Error Rewrite() {
    Open();
    const PartitionCorrespondence pairs = Pairs();
    for (const auto& p : pairs)
      if (!p.first || !p.second) return Common::Error::ErrorA(COMMON_LINE_TAG, 1, "partition not found");
    Common::Error result;
    {
      const boost::shared_ptr<PartitionMapping> mapping =
          CreatePartitionMapping(pairs, [](const qir::computer_info&) { return kFirmwareBios; });
      const PartitionInfoPtr root = mapping->FindRoot(u"");
      if (!root) return Common::Error::ErrorA(COMMON_LINE_TAG, 2, "no root");
      rio_dir* dir = dynamic_cast<rio_dir*>(root->GetRoot());
      if (!dir) return Common::Error::ErrorA(COMMON_LINE_TAG, 3, "root not writable");
      result = RewriteFstab(*dir, *mapping, root->GetDiskName());
    }
    CloseLocalComputer();
    return result;
  }
  std::string CutRoot() {
    const std::string cut = dir_ / "root-cut.img";
    Run({"dd", "if=" + images.at(1), "of=" + cut, "bs=512", "skip=" + std::to_string(kRoot.newStart),
         "count=" + std::to_string(kRoot.sectors), "status=none"});
    return cut;
  }
};

TEST_P(FstabRewriteOnImages, NamesTheNewPartitionsAsBlkidReadsThem) {
  const bool newUuids = GetParam();
  OpenImages("dos",
             {"start=2048, size=8192, type=83\nstart=10240, size=24576, type=83\n"
              "start=34816, size=4096, type=82\nstart=38912, size=8192, type=83\n",
              "start=2048, size=4096, type=82\nstart=8192, size=8192, type=83\n"
              "start=18432, size=8192, type=83\nstart=28672, size=24576, type=83\n"},
             64u << 20);
  Ext(kBoot, "ext2", {{"grub/menu.lst", "default 0\n"}});
  Ext(kHome, "ext2", {{"ann/", ""}, {"bob/", ""}}, "homes");
  const std::string oldBoot = Run({PlatformTest::SbinTool("blkid"), "-s", "UUID", "-o", "value", FileOf(kBoot)});
  const std::string fstab = "/dev/sda2 / ext4 defaults 1 1\n"
                            "UUID=" + oldBoot.substr(0, oldBoot.find('\n')) + " /boot ext2 defaults 1 2\n"
                            "LABEL=homes /home ext2 defaults 1 2\n"
                            "/dev/sda3 swap swap defaults 0 0\n"
                            "proc /proc proc defaults 0 0\n"
                            "host:/export /mnt/nfs nfs defaults 0 0\n"
                            "/srv/home /home2 none bind 0 0\n"
                            "/dev/disk/by-id/ata-QEMU_HARDDISK_QM1-part9 /data ext4 defaults 0 2\n";
  Ext(kRoot, "ext4",
      {{"bin/sh", "#!"}, {"etc/issue", "Debian\n"}, {"etc/fstab", fstab},
       {"etc/passwd", "root:x:0:0::/root:/bin/sh\nann:x:1000:1000::/home/ann:/bin/sh\n"}});
  Run({"truncate", "-s", std::to_string(kSwap.sectors * 512), FileOf(kSwap)});
  Run({PlatformTest::SbinTool("mkswap"), "-q", FileOf(kSwap)});
  for (const Volume& v : {kBoot, kRoot, kSwap, kHome}) Place(v, 0, v.oldStart);
  if (newUuids) {
    for (const Volume& v : {kBoot, kRoot, kHome}) Run({PlatformTest::SbinTool("tune2fs"), "-U", "random", FileOf(v)});
    Run({PlatformTest::SbinTool("mkswap"), "-q", "-U", "0f1e2d3c-4b5a-4697-8877-665544332211", FileOf(kSwap)});
  }
  for (const Volume& v : {kBoot, kRoot, kSwap, kHome}) {
    Place(v, 1, v.newStart);
    std::filesystem::remove(FileOf(v));
  }
  if (HasFailure()) return;

  RestoreLinuxTest::TraceCapture trace;
  const Common::Error result = Rewrite();
  ASSERT_FALSE(result.Failed()) << std::hex << result.Code() << " " << Common::ToUtf8(result.Text());

  const std::string cut = CutRoot();
  const TestSupport::RunResult fsck = TestSupport::RunProgram({PlatformTest::SbinTool("e2fsck"), "-fn", cut});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  const std::string text = Run({PlatformTest::SbinTool("debugfs"), "-R", "cat /etc/fstab", cut});
  const std::string tab = dir_ / "fstab";
  std::ofstream(tab, std::ios::binary) << text;
  EXPECT_NE(text.find("# Bootability restore: Change id = " + FstabRunId()), std::string::npos) << text;
  const std::string listed = Run({"findmnt", "--tab-file", tab, "-rn", "-o", "SOURCE,TARGET,PASSNO"});
  const std::string image = images.at(1);
  const std::string want = "UUID=" + Blkid(image, kRoot.newStart, "UUID") + " / 1\n" +
                           "UUID=" + Blkid(image, kBoot.newStart, "UUID") + " /boot 2\n" +
                           "UUID=" + Blkid(image, kHome.newStart, "UUID") + " /home 2\n" +
                           "UUID=" + Blkid(image, kSwap.newStart, "UUID") + " swap 0\n" +
                           "proc /proc 0\n"
                           "host:/export /mnt/nfs 0\n"
                           "/srv/home /home2 0\n"
                           "/dev/disk/by-id/ata-QEMU_HARDDISK_QM1-part9 /data 0\n";
  EXPECT_EQ(listed, want);
  if (newUuids) EXPECT_EQ(Blkid(image, kSwap.newStart, "UUID"), "0f1e2d3c-4b5a-4697-8877-665544332211");
  const TestSupport::RunResult verify = TestSupport::RunProgram({"findmnt", "--verify", "--tab-file", tab});
  EXPECT_NE((verify.out + verify.err).find("0 parse errors"), std::string::npos) << verify.out << verify.err;

  // Again in the same process: nothing written.
  const std::string before = TestSupport::FileSha256(image);
  ASSERT_FALSE(Rewrite().Failed());
  EXPECT_EQ(TestSupport::FileSha256(image), before);
}

INSTANTIATE_TEST_SUITE_P(Uuids, FstabRewriteOnImages, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "New" : "Kept"; });

}  // namespace
