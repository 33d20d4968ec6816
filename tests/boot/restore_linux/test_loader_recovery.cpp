// The maker's loader carried over a change, on an sfdisk image whose FAT32
// volume holds a loader folder that mmd made upper case ("PELMORA"), the
// image drive 0x80 and the loader installed by the BIOS activation: the
// record names the volume and keeps the folder's stored spelling, looking
// leaves the image as it was, and the recovery from that record points
// sector 0 at the loader again once its record there is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "boot/activation/activator_bios.h"
#include "boot/restore/boot_restore.h"
#include "boot/restore_linux/linux_restore.h"
#include "boot/restore_linux/loader_recovery.h"
#include "boot/workspace/zo2_computers_workspace.h"
#include "common/text.h"
#include "filecopy/posix/posix_dir.h"
#include "tests/boot/activation/fat_activation_image.h"
#include "tests/support/file_digest.h"
#include "tests/support/file_simple_disk.h"

namespace loader_recovery_test {

constexpr uint64_t kFatStart = TestSupport::FatActivationImageTest::kStart;
constexpr uint64_t kFatSectors = TestSupport::FatActivationImageTest::kSectors;

class LoaderRecovery : public TestSupport::FatActivationImageTest {
 protected:
  void BeforeOpen() override {
    const TestSupport::RunResult folder = TestSupport::RunProgram({"mmd", "-i", FatImage(), "::/PELMORA"});
    ASSERT_EQ(folder.status, 0) << folder.err;
  }

  void SetUp() override {
    TestSupport::FatActivationImageTest::SetUp();
    if (HasFatalFailure()) return;
    std::ofstream(files_ + "/qvk.dat", std::ios::binary) << std::string(700, 'Q');
    workspace_ = qir::CreateComputersWorkspace(real_, false);
    computer_ = workspace_->get_current_computer();
    ASSERT_TRUE(computer_);
    qir::ForEachPartitionOf(*computer_, [this](const boost::shared_ptr<qir::partition_info>& partition) {
      (partition->get_start() == kFatStart ? fat_ : bare_) = partition;
    });
    ASSERT_TRUE(fat_);
    ASSERT_TRUE(bare_);
  }

  // The loader installed with its container under `name`; without
  // `withLoader` the area holds the boot file alone, which is no loader.
  void Activate(const std::u16string& name, bool withLoader = true) {
    std::unique_ptr<rio_dir> root(fat_->mount());
    ASSERT_TRUE(root);
    LoaderActivator::ActivatorBios activator;
    activator.SetTargetVolume(fat_, root.get());
    posix_dir source(files_);
    activator.SetBootFile(&source, u"pelmora.sys", 0);
    if (withLoader) activator.AddFile(&source, u"qvk.dat", "qvk.dat", 0);
    activator.SetFinalName(name);
    const Common::Error done = activator.Proceed(*workspace_, computer_, 0);
    ASSERT_EQ(done.Code(), 0u) << Common::ToUtf8(done.Text());
  }

  void WriteSector0(std::vector<uint8_t> sector) {
    TestSupport::FileSimpleDisk disk(images[0], {512, true});
    ASSERT_EQ(disk.IoOp(Fdisk::DiskOp::Write, 0, sector.data(), 1).Code(), 0u);
  }
  // Sector 0 without the loader's location record, as a change of the
  // layout that another tool rewrote sector 0 for leaves it.
  void ForgetActivation() {
    std::vector<uint8_t> stale = Sector0();
    std::fill(stale.begin() + 0x1AA, stale.begin() + 0x1B8, 0);
    WriteSector0(stale);
  }
  std::string Listing() {
    return TestSupport::RunProgram({"mdir", "-a", "-b", "-i", FatImage(), "::/PELMORA"}).out;
  }

  boost::shared_ptr<qir::computers_workspace> workspace_;
  boost::shared_ptr<qir::computer_info> computer_;
  boost::shared_ptr<qir::partition_info> fat_;
  boost::shared_ptr<qir::partition_info> bare_;
};

TEST_F(LoaderRecovery, TheRecordNamesTheVolumeAndTheFolderAsStored) {
  struct Case {
    const char* what;
    const char16_t* container;  // null: no activation
    bool withLoader;
    bool activated;
    bool recorded;
  };
  const Case cases[] = {
      {"no loader", nullptr, false, false, false},
      {"a container of another name", u"qir.bin", true, true, false},
      {"the recovery file", u"wkln.bin", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.container != nullptr) Activate(c.container, c.withLoader);
    if (HasFatalFailure()) return;
    const std::string before = TestSupport::FileSha256(images[0]);
    EXPECT_EQ(RestoreAnywhere::IsLoaderActivated(computer_), c.activated);
    const qir::RecoveryLoaderRecord record = RestoreAnywhere::FindRecoveryLoaderFile(computer_);
    EXPECT_EQ(TestSupport::FileSha256(images[0]), before) << "looking wrote";
    ASSERT_EQ(record.partitionId != nullptr, c.recorded);
    if (!c.recorded) {
      EXPECT_TRUE(record.directoryName.empty());
      EXPECT_TRUE(record.fileName.empty());
      continue;
    }
    EXPECT_TRUE(record.partitionId->equals(*fat_->get_identifier()));
    EXPECT_EQ(Common::ToUtf8(record.directoryName), "PELMORA");
    EXPECT_EQ(Common::ToUtf8(record.fileName), "wkln.bin");
    // The restorer's own passes answer the same.
    RestoreAnywhere::InstallLinuxRestore();
    const boost::shared_ptr<qir::boot_restore_impl> restorer =
        boost::dynamic_pointer_cast<qir::boot_restore_impl>(qir::CreateBootRestore());
    ASSERT_TRUE(restorer);
    ASSERT_TRUE(restorer->Passes().findRecoveryLoaderFile);
    ASSERT_TRUE(restorer->Passes().isLoaderActivated);
    ASSERT_TRUE(restorer->Passes().recoverLoaderActivation);
    EXPECT_TRUE(restorer->Passes().isLoaderActivated(computer_));
    const qir::RecoveryLoaderRecord again = restorer->Passes().findRecoveryLoaderFile(computer_);
    ASSERT_TRUE(again.partitionId);
    EXPECT_TRUE(again.partitionId->equals(*record.partitionId));
    EXPECT_EQ(again.directoryName, record.directoryName);
  }
  EXPECT_EQ(Fsck(kFatStart, kFatSectors), "");
}

// The area's boot file alone is no loader, whatever its container's name.
TEST_F(LoaderRecovery, AnAreaWithoutTheLoaderIsNoActivation) {
  Activate(u"wkln.bin", false);
  if (HasFatalFailure()) return;
  ASSERT_NE(Listing().find("::/PELMORA/wkln.bin\n"), std::string::npos) << Listing();
  const std::string before = TestSupport::FileSha256(images[0]);
  EXPECT_FALSE(RestoreAnywhere::IsLoaderActivated(computer_));
  const qir::RecoveryLoaderRecord record = RestoreAnywhere::FindRecoveryLoaderFile(computer_);
  EXPECT_FALSE(record.partitionId);
  EXPECT_TRUE(record.directoryName.empty());
  EXPECT_EQ(TestSupport::FileSha256(images[0]), before);
}

TEST_F(LoaderRecovery, TheRecoveryOpensTheRecordedFolderAndPointsSectorZeroAtIt) {
  Activate(u"wkln.bin");
  if (HasFatalFailure()) return;
  const std::vector<uint8_t> installed = Sector0();
  const qir::RecoveryLoaderRecord record = RestoreAnywhere::FindRecoveryLoaderFile(computer_);
  ASSERT_TRUE(record.partitionId);
  const std::string listing = Listing();

  // Still active: nothing is opened, so a record naming nothing succeeds.
  qir::RecoveryLoaderRecord nowhere = record;
  nowhere.directoryName = u"NOWHERE";
  EXPECT_EQ(RestoreAnywhere::RecoverLoaderActivation(computer_, fat_, nowhere).Code(), 0u);
  EXPECT_EQ(RestoreAnywhere::RecoverLoaderActivation(computer_, bare_, record).Code(), 0u);
  EXPECT_EQ(Sector0(), installed);

  ForgetActivation();
  if (HasFatalFailure()) return;
  const std::vector<uint8_t> forgotten = Sector0();
  EXPECT_FALSE(RestoreAnywhere::IsLoaderActivated(computer_));
  EXPECT_FALSE(RestoreAnywhere::FindRecoveryLoaderFile(computer_).partitionId);

  qir::RecoveryLoaderRecord noFile = record;
  noFile.fileName = u"gone.bin";
  struct Case {
    const char* what;
    boost::shared_ptr<qir::partition_info> partition;
    qir::RecoveryLoaderRecord record;
    uint32_t code;
  };
  const Case cases[] = {
      {"a partition without a file system", bare_, record, 0x39000E},
      {"no partition", nullptr, record, 0x39000E},
      {"a folder the volume lacks", fat_, nowhere, 0x39000E},
      {"a file the folder lacks", fat_, noFile, 0x390015},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Common::Error refused = RestoreAnywhere::RecoverLoaderActivation(computer_, c.partition, c.record);
    EXPECT_EQ(refused.Code(), c.code) << Common::ToUtf8(refused.Text());
    EXPECT_EQ(Sector0(), forgotten);
    EXPECT_EQ(Listing(), listing);
  }

  const Common::Error done = RestoreAnywhere::RecoverLoaderActivation(computer_, fat_, record);
  ASSERT_EQ(done.Code(), 0u) << Common::ToUtf8(done.Text());
  EXPECT_EQ(Sector0(), installed);
  EXPECT_TRUE(RestoreAnywhere::IsLoaderActivated(computer_));
  const TestSupport::ReadArea area = TestSupport::ReadInstalledArea(images[0], 0, static_cast<uint32_t>(boot_.size()));
  EXPECT_EQ(area.why, "");
  EXPECT_EQ(area.bootFile, boot_);
  EXPECT_EQ(area.files.count("PELMORA.CFG"), 1u);
  EXPECT_NE(Listing().find("::/PELMORA/wkln.bin\n"), std::string::npos) << Listing();
  EXPECT_EQ(Fsck(kFatStart, kFatSectors), "");
}

}  // namespace loader_recovery_test
