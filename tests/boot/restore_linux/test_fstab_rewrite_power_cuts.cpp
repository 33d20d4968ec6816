// Power cuts over the fstab rewrite of a restored root on ext4, on a device
// that caches writes: at every cut the fstab reads whole, old or new, and
// e2fsck finds only what a cut may leave.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "boot/restore_linux/fstab_rewrite.h"
#include "common/file.h"
#include "fsdrivers/extfs/extfs_driver.h"
#include "tests/boot/restore_linux/config_folder.h"
#include "tests/boot/restore_linux/stub_partition_info.h"
#include "tests/fsdrivers/extfs/extfs_write_support.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/volume_root.h"

namespace RestoreAnywhere {
namespace {

// Rewrites this fstab twice with one stub mapping: first in a plain folder, to learn the expected
// new text, then on an ext4 image behind the power-cut harness. The harness calls run to mount,
// rewrite and flush, verify to judge the uncut result, and the reader to describe the image a cut
// leaves. The texts can be compared byte for byte because both rewrites happen in one process and
// get the same mapping and disk name.
const char kOldFstab[] =
    "# /etc/fstab\n/dev/sda2 / ext4 defaults 1 1\nUUID=old-boot /boot ext2 defaults 1 2\n"
    "proc /proc proc defaults 0 0\n/dev/disk/by-id/ata-X-part9 /data ext4 defaults 0 2\n";

// Gives the rewrite a partition for the root role and one for the UUID old-boot. Nothing is
// registered for the by-id line.
struct StubMapping {
  PartitionMappingImpl mapping{nullptr};
  StubMapping() {
    mapping.SetRolePartition(kRoleLinuxRoot, RestoreLinuxTest::Stub({"sdb4", u"", "1111aaaa-2222-4333-8444-555566667777",
                                                                     kRoleLinuxRoot, u"B"}));
    mapping.IndexUuid("old-boot", RestoreLinuxTest::Stub({"sdb2", u"", "8888bbbb-2222-4333-8444-555566667777",
                                                          kRoleBoot, u"B"}));
  }
};

// The exit status is not looked at: an fstab that debugfs cannot read gives a text that is neither
// old nor new, and the reader reports it as other.
std::string FstabOn(const std::string& image) {
  return TestSupport::RunProgram({"debugfs", "-R", "cat /etc/fstab", image}).out;
}

TEST(FstabRewritePowerCuts, EveryCutLeavesTheFstabOldOrNew) {
  StubMapping stubs;
  std::string fresh;
  {
    RestoreLinuxTest::ConfigFolder folder;
    std::filesystem::create_directories(folder.PathOf("etc"));
    folder.Write("etc/fstab", kOldFstab);
    ASSERT_FALSE(RewriteFstab(folder.Dir(), stubs.mapping, u"B").Failed());
    fresh = folder.Read("etc/fstab");
  }
  // Were the two texts equal, a cut could not be told to have left the old or the new one.
  ASSERT_NE(fresh, kOldFstab);

  TestSupport::TempDir dir("linux-fstab-power");
  const std::string src = dir / "src";
  std::filesystem::create_directories(src + "/etc");
  std::ofstream(src + "/etc/fstab", std::ios::binary) << kOldFstab;
  const std::string image = dir / "root.img";
  ExtfsTest::Make(image, 4ull << 20, {"mke2fs", "-t", "ext4", "-b", "1024", "-O", "^metadata_csum", "-d", src});
  if (HasFatalFailure()) return;
  // 4 MiB in sectors of 512 bytes makes 8192.
  const uint64_t sectors = std::filesystem::file_size(image) / 512;
  InstallExtfsDriver();

  // Static and raised before each mount, so that no two mounts of this test share a key.
  static uint32_t cacheKey = 0x46500000;
  TestSupport::PowerCutEdit cut;
  cut.name = "fstab rewrite over ext4";
  cut.image = image;
  cut.writeCache = true;
  cut.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    std::unique_ptr<rio_dir> root = TestSupport::MountVolumeRoot(device.get(), sectors, ++cacheKey);
    if (!root) return "not mounted";
    const Common::Error result = RewriteFstab(*root, stubs.mapping, u"B");
    if (result.Failed()) return "rewrite failed " + std::to_string(result.Code());
    // The device caches writes, so the rewrite is flushed before run reports success with an empty
    // string.
    return TestSupport::FlushVolume(*root) ? "" : "flush failed";
  };
  cut.verify = [&](const std::string& img) -> std::string {
    const std::string text = FstabOn(img);
    return text == fresh ? "" : "uncut run left: " + text;
  };
  const TestSupport::PowerCutReader tools{"tools", [&](const std::string& img) {
    TestSupport::PartitionSet seen;
    const std::string fsck = ExtfsTest::CutLeftovers(img);
    // Every acceptable result gives the same fixed words, while a real complaint brings its own
    // text into the set.
    seen.insert(fsck.empty() ? "checker: what a cut may leave" : "checker: " + fsck);
    const std::string text = FstabOn(img);
    seen.insert(text == kOldFstab ? "fstab: old" : text == fresh ? "fstab: new" : "fstab: other " + text);
    return seen;
  }};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(cut, {tools});
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  // A run with hardly any writes would offer too few places to cut.
  EXPECT_GT(report.writes, 2u) << report.Writes();
  EXPECT_TRUE(report.misreadCuts.empty()) << report.Windows();
}

}  // namespace
}  // namespace RestoreAnywhere
