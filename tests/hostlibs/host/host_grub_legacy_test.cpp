// boot-loaders and activate-loader end to end: GRUB legacy from Debian's
// stages (stage1 over the MBR, stage2 as a file of an ext2 made by
// mke2fs -d) is listed with its kind, volume and configuration; after
// move-volume moved its partition, activate-loader --commit with the
// machine folder's BIOS order points stage 1 at the moved stage2, as
// debugfs maps it, and e2fsck and sfdisk agree. Without --commit the
// image and the machine folder stay as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "tests/boot/grub/grub_stage_checker.h"
#include "tests/hostlibs/host/host_image_test.h"
#include "tests/support/file_digest.h"
#include "tests/support/held_lock.h"
#include "tests/support/sanitizer.h"

namespace {

namespace fs = std::filesystem;

class HostGrubLegacy : public TestSupport::HostImageTest {
 protected:
  static void SetUpTestSuite() { GrubCheck::SuiteStages::SetUp(); }
  static void TearDownTestSuite() { GrubCheck::SuiteStages::TearDown(); }
  void SetUp() override {
    if (!GrubCheck::SuiteStages::Skip().empty()) GTEST_SKIP() << GrubCheck::SuiteStages::Skip();
    HostImageTest::SetUp();
    machine_ = dir_ / "machine";
    fs::create_directories(machine_);
  }
  void Run(const std::vector<std::string>& argv) {
    const TestSupport::RunResult r = TestSupport::RunProgram(argv);
    ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.out << r.err;
  }
  static std::string Stage(const std::string& name) {
    return GrubCheck::SuiteStages::Read(name);
  }
  uint64_t Stage2Sector(uint64_t start, uint64_t size) {
    const std::string cut = dir_ / "cut.img";
    Run({"dd", "if=" + image_, "of=" + cut, "bs=512", "skip=" + std::to_string(start),
         "count=" + std::to_string(size), "status=none"});
    const TestSupport::RunResult r =
        TestSupport::RunProgram({"debugfs", "-R", "bmap /boot/grub/stage2 0", cut});
    const TestSupport::RunResult checked = TestSupport::RunProgram({"e2fsck", "-fn", cut});
    EXPECT_EQ(checked.status, 0) << checked.out;
    fs::remove(cut);
    return start + std::stoull(r.out) * 2;
  }
  std::string MachineDigest() {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(machine_))
      all += entry.path().string() + (entry.is_regular_file() ? TestSupport::FileSha256(entry.path()) : "") + "\n";
    return all;
  }

  std::string machine_;
};


TEST_F(HostGrubLegacy, ListsAndReactivatesAfterTheMove) {
  const TestSupport::RunResult table = TestSupport::RunProgram(
      {"sfdisk", "-q", "--no-reread", image_}, std::string("label: dos\nstart=2048, size=16384, type=83\n"));
  ASSERT_EQ(table.status, 0) << table.err;
  const fs::path tree = fs::path(dir_.Path()) / "tree";
  fs::create_directories(tree / "boot/grub");
  for (const char* stage : {"stage1", "stage2", "e2fs_stage1_5"})
    std::ofstream(tree / "boot/grub" / stage, std::ios::binary) << Stage(stage);
  std::ofstream(tree / "boot/grub/menu.lst") << "title Debian\nroot (hd0,0)\nkernel /vmlinuz\n";
  Run({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-d", tree.string(), "-E", "offset=1048576", image_, "8192"});
  GrubCheck::InstallStage1(image_, Stage("stage1"), uint32_t(Stage2Sector(2048, 16384)), 0x800);

  TestSupport::RunResult listed = Host({"boot-loaders"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "disk 0: GRUB legacy, stage 2 file, volume disk 0 partition 1, configuration "
                        "boot/grub/menu.lst\n");
  listed = Host({"boot-loaders", "--json"});
  EXPECT_EQ(listed.out, "[{\"disk\": 0, \"kind\": \"stage 2 file\", \"activated\": true, \"volume\": {\"disk\": 0, "
                        "\"partition\": 1}, \"config\": \"boot/grub/menu.lst\"}]\n");

  const TestSupport::RunResult moved =
      Host({"move-volume", "--disk", "0", "--partition", "1", "--to-disk", "0", "--free", "1", "--commit"});
  ASSERT_EQ(moved.status, 0) << moved.out << moved.err;
  const std::string json = TestSupport::RunProgram({"sfdisk", "--json", image_}).out;
  const size_t at = json.find("\"start\":");
  ASSERT_NE(at, std::string::npos);
  const uint64_t start = std::stoull(json.substr(at + 8));
  ASSERT_NE(start, 2048u) << json;
  // The table slot, and so the number view shows, may change with the move.
  const size_t node = json.find(image_, json.find("\"node\""));
  ASSERT_NE(node, std::string::npos);
  const std::string number = json.substr(node + image_.size(), json.find('"', node) - node - image_.size());
  const std::string volume = "volume disk 0 partition " + number;
  // Stage 1 still names the old place: the loader no longer reads.
  listed = Host({"boot-loaders"});
  EXPECT_NE(listed.out.find("disk 0: GRUB legacy that does not read"), std::string::npos) << listed.out;

  // Without --commit nothing is written, the machine folder included.
  const std::string image = Sha256(), folder = MachineDigest();
  const TestSupport::RunResult dry =
      Host({"--machine", machine_, "--bios-order", "0", "activate-loader", "--disk", "0", "--partition", number});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "activate-loader: will activate GRUB legacy of disk 0 onto disk 0 partition " + number + "\n");
  EXPECT_EQ(Sha256(), image);
  EXPECT_EQ(MachineDigest(), folder);

  // Traced where strace runs: each machine file is written under a name of
  // its own, made durable, renamed over, and the rename made durable
  // through its folder.
  const std::string traced = dir_ / "trace";
  const bool tracing = TestSupport::RunProgram({"sh", "-c", "strace -o /dev/null true"}).status == 0;
  std::vector<std::string> run = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image_,
                                  "--machine", machine_, "--bios-order", "0", "activate-loader", "--disk", "0",
                                  "--partition", number, "--commit"};
  if (tracing) {
    const std::vector<std::string> strace = {"strace", "-f", "-y", "-o", traced, "-e", "trace=fsync,rename"};
    run.insert(run.begin(), strace.begin(), strace.end());
    const std::vector<std::string> before = TestSupport::BeforeTracing();
    run.insert(run.begin(), before.begin(), before.end());
  }
  const TestSupport::RunResult done = TestSupport::RunProgram(run);
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  if (tracing) {
    std::ifstream in(traced);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (const std::string& file : {machine_ + "/proc/cmdline", machine_ + "/dev/mem"}) {
      SCOPED_TRACE(file);
      const std::string folder = file.substr(0, file.rfind('/'));
      size_t synced = lines.size(), renamed = lines.size(), folderSynced = lines.size();
      for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (synced == lines.size() && l.find("fsync(") != std::string::npos && l.find("<" + file + ".new-") != std::string::npos)
          synced = i;
        if (renamed == lines.size() && l.find("rename(\"" + file + ".new-") != std::string::npos &&
            l.find("\"" + file + "\")") != std::string::npos)
          renamed = i;
        if (renamed < i && folderSynced == lines.size() && l.find("fsync(") != std::string::npos &&
            l.find("<" + folder + ">") != std::string::npos)
          folderSynced = i;
      }
      EXPECT_LT(synced, renamed) << "the new file is not made durable before its rename";
      EXPECT_LT(renamed, lines.size()) << "no rename over the file";
      EXPECT_LT(folderSynced, lines.size()) << "the rename is not made durable through the folder";
    }
  }
  EXPECT_NE(GrubCheck::ReadFile(machine_ + "/proc/cmdline").find("MBRCRCS="), std::string::npos);
  // A machine file that already holds what the order gives is not written
  // again: the same file (inode), not a new one renamed over it.
  const auto inodes = [&] {
    std::vector<ino_t> out;
    for (const std::string& file : {machine_ + "/proc/cmdline", machine_ + "/dev/mem"}) {
      struct stat info {};
      out.push_back(::stat(file.c_str(), &info) == 0 ? info.st_ino : 0);
    }
    return out;
  };
  const auto activate = [&] {
    const TestSupport::RunResult again = Host({"--machine", machine_, "--bios-order", "0", "activate-loader", "--disk",
                                               "0", "--partition", number, "--commit"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
  };
  // The first run read sector 0 before it activated: the next one's sums
  // differ, then they hold.
  activate();
  const std::vector<ino_t> held = inodes();
  const std::string machineBefore = MachineDigest();
  activate();
  EXPECT_NE(held[0], 0u);
  EXPECT_NE(held[1], 0u);
  EXPECT_EQ(inodes(), held);
  EXPECT_EQ(MachineDigest(), machineBefore);
  const std::string mbr = GrubCheck::ReadFile(image_, 0, 512);
  EXPECT_EQ(GrubCheck::ReadStage1(mbr).sector, Stage2Sector(start, 16384));
  EXPECT_EQ(GrubCheck::ReadStage1(mbr).drive, 0xFF);
  EXPECT_EQ(TestSupport::RunProgram({"sfdisk", "--json", image_}).out, json);
  listed = Host({"boot-loaders"});
  EXPECT_EQ(listed.out, "disk 0: GRUB legacy, stage 2 file, " + volume + ", configuration boot/grub/menu.lst\n");

  // Another program reading the disk: the activation holds it as a commit
  // does, so it is refused and writes nothing.
  const auto heldElsewhere = [&](bool held) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (TestSupport::LockedElsewhere(image_) != held && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    return TestSupport::LockedElsewhere(image_) == held;
  };
  const std::string activated = Sha256();
  {
    const TestSupport::HeldLock held(image_, false);
    ASSERT_TRUE(heldElsewhere(true));
    const TestSupport::RunResult busy =
        TestSupport::RunProgram({"env", "CORVANE_DISK_LOCK_SECONDS=0", CORVANE_TEST_HOST, "--lib",
                                 CORVANE_TEST_REAL_PLUGIN, "--image", image_, "activate-loader", "--disk", "0",
                                 "--partition", number, "--commit"});
    EXPECT_EQ(busy.status, 1) << busy.out;
    EXPECT_NE(busy.err.find("is in use by another program"), std::string::npos) << busy.err;
  }
  EXPECT_EQ(Sha256(), activated);
}

TEST_F(HostGrubLegacy, ADiskWithoutGrubShowsNoneAndRefusesActivation) {
  const TestSupport::RunResult table = TestSupport::RunProgram(
      {"sfdisk", "-q", "--no-reread", image_}, std::string("label: dos\nstart=2048, size=16384, type=83\n"));
  ASSERT_EQ(table.status, 0) << table.err;
  const TestSupport::RunResult listed = Host({"boot-loaders"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "disk 0: none\n");
  const std::string before = Sha256();
  const TestSupport::RunResult refused = Host({"activate-loader", "--disk", "0", "--partition", "1", "--commit"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find(image_ + ": disk 0 holds no GRUB"), std::string::npos) << refused.err;
  EXPECT_EQ(Sha256(), before);
}

}  // namespace
