// boot-loaders and activate-loader end to end over GRUB 2: boot.img's code
// in sector 0 and a core.img made by grub-mkimage in track 0, GRUB's files
// on two ext2 partitions (mke2fs -d), the core naming partition 1. The
// listing names kind, volume, configuration and prefix as made; after
// activate-loader --commit onto partition 2, xz reads the new prefix in the
// core, sfdisk and e2fsck agree, and the listing follows. Without --commit,
// and on a refusal, the image stays as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "tests/boot/grub/grub2_core_fixture.h"
#include "tests/hostlibs/host/host_image_test.h"

namespace HostGrub2Test {

namespace fs = std::filesystem;

// A test makes its core with Core, skips when that comes back empty, lays out the disk through
// Install or by hand, then compares what Host reports with what outside tools read from the same
// image. core_ must be set before Install, which puts it in track 0 and on partition 1.
class HostGrub2 : public TestSupport::HostImageTest {
 protected:
  // The ASSERT leaves only this helper: a failed command marks the test as failed, but the caller
  // goes on with its next line.
  void Run(const std::vector<std::string>& argv) {
    const TestSupport::RunResult r = TestSupport::RunProgram(argv);
    ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.out << r.err;
  }
  // An empty result means no core could be made. The reason is kept in skip_ because GTEST_SKIP
  // returns from the function it stands in, so the test body has to call it.
  std::string Core(const std::string& prefix) {
    std::string why;
    const std::string core = Grub2Test::MakeCore(dir_.Path(), prefix, why);
    if (core.empty()) skip_ = why;
    return core;
  }
  void Ext2(uint64_t start, const std::string& name, const std::string& core) {
    const fs::path tree = fs::path(dir_.Path()) / name;
    fs::create_directories(tree / "boot/grub/i386-pc");
    // The temporary streams close at the end of their statements, so both files are complete
    // before mke2fs reads the tree.
    std::ofstream(tree / "boot/grub/grub.cfg") << "echo hello\n";
    std::ofstream(tree / "boot/grub/i386-pc/core.img", std::ios::binary) << core;
    // 8192 blocks of 1024 bytes are 8 MiB, the 16384 sectors of one partition. The offset is in
    // bytes: start 2048 gives 1048576.
    Run({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-d", tree.string(), "-E",
         "offset=" + std::to_string(start * 512), image_, "8192"});
    fs::remove_all(tree);
  }
  // Partition 1 and 2 with GRUB's folder, the core naming partition 1 in
  // track 0; `second` is partition 2's core.img.
  void Install(const std::string& second) {
    // Partition 1 covers sectors 2048 to 18431 and partition 2 follows at 18432, which leaves
    // sectors 1 to 2047 free for the core.
    const TestSupport::RunResult table = TestSupport::RunProgram(
        {"sfdisk", "-q", "--no-reread", image_},
        std::string("label: dos\nstart=2048, size=16384, type=83\nstart=18432, size=16384, type=83\n"));
    ASSERT_EQ(table.status, 0) << table.err;
    Ext2(2048, "a", core_);
    Ext2(18432, "b", second);
    Grub2Test::Install(image_, core_);
  }
  // Cuts the partition's 16384 sectors into a file of its own and checks that with -n, which
  // changes nothing. A clean result is the empty string, so a failed EXPECT_EQ prints e2fsck's own
  // words.
  std::string E2fsck(uint64_t start) {
    const std::string cut = dir_ / "cut.img";
    Run({"dd", "if=" + image_, "of=" + cut, "bs=512", "skip=" + std::to_string(start), "count=16384", "status=none"});
    const TestSupport::RunResult r = TestSupport::RunProgram({"e2fsck", "-fn", cut});
    fs::remove(cut);
    return r.status == 0 ? "" : r.out + r.err;
  }

  // With the machine folder's BIOS order naming the image 0x80.
  TestSupport::RunResult Activate() {
    // The result is returned unchecked, as one test expects success and another a refusal. A
    // second call finds the folder already there, which create_directories accepts.
    const std::string machine = dir_ / "machine";
    fs::create_directories(machine);
    return Host({"--machine", machine, "--bios-order", "0", "activate-loader", "--disk", "0", "--partition", "2",
                 "--commit"});
  }

  // Why Core gave nothing; read only when its result is empty.
  std::string skip_;
  std::string core_;
};

TEST_F(HostGrub2, ListsAndReactivatesOntoTheSecondPartition) {
  core_ = Core("(hd0,msdos1)/boot/grub");
  if (core_.empty()) GTEST_SKIP() << skip_;
  Install(core_);
  TestSupport::RunResult listed = Host({"boot-loaders"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "disk 0: GRUB 2, core image in track 0, prefix (hd0,msdos1)/boot/grub, volume disk 0 "
                        "partition 1, configuration boot/grub/grub.cfg\n");
  listed = Host({"boot-loaders", "--json"});
  EXPECT_EQ(listed.out, "[{\"disk\": 0, \"kind\": \"core image in track 0\", \"activated\": true, \"volume\": "
                        "{\"disk\": 0, \"partition\": 1}, \"config\": \"boot/grub/grub.cfg\", \"prefix\": "
                        "\"(hd0,msdos1)/boot/grub\"}]\n");

  // Sector 0 holds the partition table beside the boot code, so the table is kept here to show
  // later that activation left it alone.
  const std::string table = TestSupport::RunProgram({"sfdisk", "--json", image_}).out;
  const std::string before = Sha256();
  // No BIOS order is given and the dry run still succeeds; the same call with --commit is refused
  // in ADiskWithoutBiosNumberIsRefused.
  const TestSupport::RunResult dry = Host({"activate-loader", "--disk", "0", "--partition", "2"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "activate-loader: will activate GRUB 2 of disk 0 onto disk 0 partition 2\n");
  EXPECT_EQ(Sha256(), before);

  const TestSupport::RunResult done = Activate();
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_EQ(done.out, "activate-loader: activated GRUB 2 of disk 0 onto disk 0 partition 2\n");
  // The new prefix names partition 2 but no drive; GRUB fills in the drive it was booted from.
  EXPECT_EQ(Grub2Test::PrefixOnDisk(image_), "(,2)/boot/grub");
  EXPECT_EQ(TestSupport::RunProgram({"sfdisk", "--json", image_}).out, table);
  // Both file systems are checked, the one the loader left as well as the one it now uses.
  EXPECT_EQ(E2fsck(2048), "");
  EXPECT_EQ(E2fsck(18432), "");
  listed = Host({"boot-loaders"});
  EXPECT_EQ(listed.out, "disk 0: GRUB 2, core image in track 0, prefix (,2)/boot/grub, volume disk 0 partition 2, "
                        "configuration boot/grub/grub.cfg\n");
  // Once more onto the same partition: nothing changes.
  const std::string activated = Sha256();
  ASSERT_EQ(Activate().status, 0);
  EXPECT_EQ(Sha256(), activated);
}

TEST_F(HostGrub2, AnImageThatCannotTakeThePrefixIsRefusedNamingTheImage) {
  core_ = Core("(hd0,msdos1)/boot/grub");
  if (core_.empty()) GTEST_SKIP() << skip_;
  // This core is built with a prefix that has no device part. The prefix to be stored,
  // (,2)/boot/grub, is 14 characters long against the 10 of /boot/grub, while the 22 of the usual
  // core leave room for it.
  const std::string bare = Core("/boot/grub");
  // Only partition 2 gets the bare core. Track 0 still holds the good one, so the refusal comes
  // from the image on the target partition.
  Install(bare);
  const std::string before = Sha256();
  const TestSupport::RunResult refused = Activate();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find(image_ + ": Failed to activate GRUB 2 loader."), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("The size of the stage data is too large."), std::string::npos) << refused.err;
  EXPECT_EQ(Sha256(), before);
}

// On GPT the core lies in the BIOS boot partition, and goes back there.
TEST_F(HostGrub2, GptCoreInTheBiosBootPartition) {
  // The BIOS boot partition takes number 1, so the file systems are partitions 2 and 3 and the
  // core names gpt2.
  core_ = Core("(hd0,gpt2)/boot/grub");
  if (core_.empty()) GTEST_SKIP() << skip_;
  // The GPT entries end at sector 33, so the BIOS boot partition starts right behind them: 34 +
  // 2014 = 2048, where the first ext2 begins.
  const TestSupport::RunResult table = TestSupport::RunProgram(
      {"sfdisk", "-q", "--no-reread", image_},
      std::string("label: gpt\nfirst-lba: 34\nstart=34, size=2014, type=21686148-6449-6E6F-744E-656564454649\n"
                  "start=2048, size=16384, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"
                  "start=18432, size=16384, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"));
  ASSERT_EQ(table.status, 0) << table.err;
  Ext2(2048, "a", core_);
  Ext2(18432, "b", core_);
  std::string placed = core_;
  // The core's first sector records where the rest of the core lies. With the core at 34 the rest
  // starts at 35. Only this copy is changed; the files on the partitions keep the core as made.
  Common::PutLE64(&placed[500], 35);
  Grub2Test::Install(image_, placed, 34);
  std::string mbr = GrubCheck::ReadFile(image_, 0, 512);
  // The boot code in sector 0 must load the core from 34 as well. The sector is read back after
  // Install and only this field is replaced, so the rest of it, the protective table included,
  // stays.
  Common::PutLE64(&mbr[0x5C], 34);
  GrubCheck::WriteFileAt(image_, 0, mbr);
  TestSupport::RunResult listed = Host({"boot-loaders"});
  EXPECT_EQ(listed.out, "disk 0: GRUB 2, core image in the BIOS boot partition, prefix (hd0,gpt2)/boot/grub, volume "
                        "disk 0 partition 2, configuration boot/grub/grub.cfg\n")
      << listed.err;
  const std::string machine = dir_ / "machine";
  fs::create_directories(machine);
  // Activate always aims at partition 2, so the call is written out here for partition 3.
  const TestSupport::RunResult done = Host({"--machine", machine, "--bios-order", "0", "activate-loader", "--disk",
                                            "0", "--partition", "3", "--commit"});
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_EQ(Grub2Test::PrefixOnDisk(image_), "(,3)/boot/grub");
  // The core lies directly behind the GPT entries, so a write that strayed below sector 34 would
  // show up here as a damaged table.
  const TestSupport::RunResult verify = TestSupport::RunProgram({"sgdisk", "-v", image_});
  EXPECT_NE(verify.out.find("No problems found"), std::string::npos) << verify.out << verify.err;
  listed = Host({"boot-loaders"});
  EXPECT_EQ(listed.out, "disk 0: GRUB 2, core image in the BIOS boot partition, prefix (,3)/boot/grub, volume disk 0 "
                        "partition 3, configuration boot/grub/grub.cfg\n");
}

// Without a BIOS order the disk has no BIOS number: sector 0 would name
// the floppy, so nothing is written.
TEST_F(HostGrub2, ADiskWithoutBiosNumberIsRefused) {
  core_ = Core("(hd0,msdos1)/boot/grub");
  if (core_.empty()) GTEST_SKIP() << skip_;
  Install(core_);
  const std::string before = Sha256();
  // This is Activate's call without --machine and --bios-order, so the missing BIOS number is the
  // one difference from the run that succeeds.
  const TestSupport::RunResult refused = Host({"activate-loader", "--disk", "0", "--partition", "2", "--commit"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(image_ + ": Failed to activate GRUB 2 loader."), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("Invalid boot disk for GRUB2."), std::string::npos) << refused.err;
  EXPECT_EQ(Sha256(), before);
}

}  // namespace HostGrub2Test
