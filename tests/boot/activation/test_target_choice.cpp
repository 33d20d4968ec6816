// The loader's volume chosen on sfdisk images read by the engine: on an
// ordinary machine the first large volume of any kind when no Windows one
// is there; run from the maker's Linux media (a probe root whose
// /bin/quorvel links busybox), a Linux volume with a boot folder first,
// then any Linux one. The media answer is kept per process, so each row
// runs in a child of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "boot/activation/loader_placement.h"
#include "boot/workspace/zo2_computer_info.h"
#include "engine/core/property_keys.h"
#include "engine/platform/disk_properties.h"
#include "fsdrivers/extfs/extfs_driver.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fsdrivers/framework/driver_mounter.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/support/process.h"

namespace target_choice_test {
namespace {

using TestSupport::RunProgram;

constexpr uint64_t kSectors = 1000000;
constexpr uint64_t kFirst = 2048;
constexpr uint64_t kSecond = 1004000;
constexpr uint64_t kTotal = 2010000;

struct Row {
  const char* name;
  bool linuxMedia;
  bool bootOnSecond;
  const char* firstKind;  // "ext4" or "vfat"
  uint64_t chosen;        // the chosen volume's first sector
};

class TargetChoice : public ComputerTests::DirectedFixture {
 protected:
  void MakeVolume(const std::string& image, uint64_t start, const std::string& kind, bool boot) {
    const std::string part = dir / "part.img";
    std::remove(part.c_str());
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kSectors * 512), part}).status, 0);
    TestSupport::RunResult made;
    if (kind == "vfat") {
      made = RunProgram({"mkfs.fat", "-F", "32", part});
    } else {
      const std::string tree = dir / "tree";
      std::filesystem::remove_all(tree);
      std::filesystem::create_directories(tree);
      if (boot) std::filesystem::create_directories(tree + "/boot");
      std::ofstream(tree + "/etc.txt") << "a file beside\n";
      made = RunProgram({"mkfs.ext4", "-q", "-F", "-m", "0", "-O", "^metadata_csum", "-d", tree, part});
    }
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(RunProgram({"dd", "if=" + part, "of=" + image, "bs=1M", "oflag=seek_bytes",
                          "seek=" + std::to_string(start * 512), "conv=notrunc,sparse", "status=none"})
                  .status,
              0);
    std::remove(part.c_str());
  }
  // The maker's Linux media as the probes see it.
  std::string MakeMediaRoot() {
    const std::string root = dir / "media";
    std::filesystem::create_directories(root + "/proc");
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::create_directories(root + "/etc");
    std::ofstream(root + "/proc/cmdline") << "quiet\n";
    std::ofstream(root + "/bin/busybox") << "#!busybox\n";
    std::ofstream(root + "/etc/media_for_linux");
    std::filesystem::create_symlink("busybox", root + "/bin/quorvel");
    return root;
  }
  // The first sector of the volume the search picks; 0 for none.
  uint64_t Choose(const std::string& image) {
    InstallFATDriver();
    InstallExtfsDriver();
    FsDrivers::InstallDriverMounter();
    const Fdisk::WiseObject<Fdisk::SimpleDisk> device(new TestSupport::FileSimpleDisk(image, 512, false));
    ComputerTests::ImageDisk& disk = Over(image, device);
    Fdisk::NamedVars::VarContainer& bag = disk.disk->GetProperties();
    (void)bag.Set(Fdisk::DiskKeys::kSize, kTotal);
    (void)bag.Set(Fdisk::DiskKeys::kSectorSize, uint32_t(512));
    (void)bag.Set(Fdisk::DiskKeys::kBiosNumber, int32_t(0x80));
    LoaderActivator::LoaderPlacement placement(0);
    placement.computer.reset(new qir::zo2_computer_info(Fdisk::WeakObject<Fdisk::ComputerImpl>(computer), true, 0));
    std::unique_ptr<rio_dir> root;
    boost::shared_ptr<qir::partition_info> partition;
    const Common::Error chosen = LoaderActivator::ChooseTargetVolume(placement, root, partition);
    if (chosen.Failed() || !partition || !root) return 0;
    return partition->get_start();
  }
};

TEST_F(TargetChoice, LinuxMediaPreferABootFolderThenAnyLinuxVolume) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<Row> rows = {
      {"an ordinary machine takes the first volume", false, true, "ext4", kFirst},
      {"the media take the Linux volume with a boot folder", true, true, "ext4", kSecond},
      {"the media take the first Linux volume when none has a boot folder", true, false, "ext4", kFirst},
      {"the media pass over a FAT volume for a Linux one", true, false, "vfat", kSecond},
      {"an ordinary machine takes the FAT volume first", false, false, "vfat", kFirst},
  };
  const std::string media = MakeMediaRoot();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string image = dir / "disk.img";
    std::remove(image.c_str());
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kTotal * 512), image}).status, 0);
    const std::string table = "label: dos\nstart=" + std::to_string(kFirst) + ", size=" + std::to_string(kSectors) +
                              ", type=" + (std::string(row.firstKind) == "vfat" ? "c" : "83") + "\nstart=" +
                              std::to_string(kSecond) + ", size=" + std::to_string(kSectors) + ", type=83\n";
    ASSERT_EQ(RunProgram({"sfdisk", "-q", "--no-reread", image}, table).status, 0);
    MakeVolume(image, kFirst, row.firstKind, false);
    MakeVolume(image, kSecond, "ext4", row.bootOnSecond);
    if (HasFatalFailure()) return;
    const std::string before = TestSupport::ToolOutput({"sha256sum", image});
    // The exit status names the volume: 1 the first, 2 the second.
    const int expected = row.chosen == kFirst ? 1 : 2;
    EXPECT_EXIT(
        {
          if (row.linuxMedia) setenv("CORVANE_PROBE_ROOT", media.c_str(), 1);
          else unsetenv("CORVANE_PROBE_ROOT");
          const uint64_t start = Choose(image);
          // The child ran the test afresh in a folder of its own, which
          // no destructor removes past _Exit.
          images.clear();
          computer = Fdisk::WiseObject<Fakes::LayoutComputer>();
          std::error_code ignored;
          std::filesystem::remove_all(dir.Path(), ignored);
          std::_Exit(start == kFirst ? 1 : start == kSecond ? 2 : 3);
        },
        testing::ExitedWithCode(expected), "");
    // Looking writes nothing.
    EXPECT_EQ(TestSupport::ToolOutput({"sha256sum", image}), before);
  }
}

}  // namespace
}  // namespace target_choice_test
