// The BIOS activation over the engine's real stage on an sfdisk image with a
// FAT32 volume, the image drive 0x80: a step after the loader area is
// written fails on purpose, and sector 0 then names a container that
// exists whole (the old one, or the new one once the old is deleted), as
// the reader written from the record formats finds it; Rollback brings
// sector 0 back byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boot/activation/activation_errors.h"
#include "boot/activation/activator_bios.h"
#include "boot/activation/cpio_ramdisk_builder.h"
#include "boot/workspace/zo2_computers_workspace.h"
#include "common/endian.h"
#include "common/text.h"
#include "filecopy/posix/posix_dir.h"
#include "mount/unixtree/memory_file.h"
#include "tests/boot/activation/cpio_ramdisk_check.h"
#include "tests/boot/activation/fat_activation_image.h"
#include "tests/boot/activation/disks_in_order.h"
#include "tests/boot/activation/install_area_reader.h"
#include "tests/boot/activation/stand_in_boot_file.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/support/partition_table_checker.h"
#include "tests/support/file_simple_disk.h"

namespace activation_failures_test {

using Step = LoaderActivator::ActivatorBios::Step;

constexpr uint64_t kStart = TestSupport::FatActivationImageTest::kStart;
constexpr uint64_t kSectors = TestSupport::FatActivationImageTest::kSectors;

class ActivationFailures : public TestSupport::FatActivationImageTest {
 protected:
  // One activation; `fail` throws at that step.
  Common::Error Activate(LoaderActivator::ActivatorBios& activator, Step fail, bool failing = true) {
    const boost::shared_ptr<qir::computers_workspace> workspace = qir::CreateComputersWorkspace(real_, false);
    posix_dir source(files_);
    activator.SetBootFile(&source, u"pelmora.sys", 0);
    activator.SetStepHook([fail, failing](Step step) {
      if (failing && step == fail) throw Common::Error(0, 0x40003, "injected");
    });
    return activator.Proceed(*workspace, workspace->get_current_computer(), 0);
  }

  std::string Folder() { return TestSupport::RunProgram({"mdir", "-a", "-b", "-i", FatImage(), "::/pelmora"}).out; }
  // Sector 0 leads to a whole area whose boot file is the stand-in.
  std::string Whole() {
    const TestSupport::ReadArea area = TestSupport::ReadInstalledArea(images[0], 0, static_cast<uint32_t>(boot_.size()));
    if (!area.why.empty()) return area.why;
    if (area.bootFile != boot_) return "the boot file does not read back";
    if (area.files.count("PELMORA.CFG") == 0) return "no pelmora.cfg";
    return "";
  }
};

TEST_F(ActivationFailures, AFailedFirstActivationLeavesSectorZeroAsItWas) {
  const std::vector<uint8_t> before = Sector0();
  for (const Step step : {Step::kActivate, Step::kHeader, Step::kDeleteEarlier, Step::kAfterDelete, Step::kRename}) {
    SCOPED_TRACE(static_cast<int>(step));
    LoaderActivator::ActivatorBios activator;
    activator.SetFinalName(u"qir.bin");
    const Common::Error failed = Activate(activator, step);
    EXPECT_EQ(failed.Code(), 0x40003u);
    EXPECT_EQ(Sector0(), before);
    EXPECT_EQ(Folder(), "");
    EXPECT_EQ(activator.Rollback().Code(), 0u);
    EXPECT_EQ(Sector0(), before);
    EXPECT_EQ(Fsck(kStart, kSectors), "");
  }
}

TEST_F(ActivationFailures, OverAnEarlierLoaderSectorZeroNamesAWholeContainer) {
  struct Case {
    Step step;
    const char* folder;  // what the loader folder holds after the failure
    bool newSector;      // sector 0 names the new container
  };
  const Case cases[] = {{Step::kHeader, "x0000001.bin", false},
                        {Step::kDeleteEarlier, "x0000001.bin", false},
                        {Step::kAfterDelete, "x0000002.bin", true},
                        {Step::kRename, "x0000002.bin", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    if (Folder().find("x0000001.bin") == std::string::npos) {
      LoaderActivator::ActivatorBios first;
      ASSERT_EQ(Activate(first, Step::kActivate, false).Code(), 0u);
    }
    ASSERT_EQ(Folder(), "::/pelmora/x0000001.bin\n");
    const std::vector<uint8_t> installed = Sector0();
    LoaderActivator::ActivatorBios activator;
    const Common::Error failed = Activate(activator, c.step);
    EXPECT_EQ(failed.Code(), 0x40003u);
    EXPECT_EQ(Folder(), std::string("::/pelmora/") + c.folder + "\n");
    EXPECT_EQ(Sector0() != installed, c.newSector);
    EXPECT_EQ(Whole(), "");
    EXPECT_EQ(Fsck(kStart, kSectors), "");
    // A failed activation leaves Rollback nothing to write back.
    const std::vector<uint8_t> now = Sector0();
    EXPECT_EQ(activator.Rollback().Code(), 0u);
    EXPECT_EQ(Sector0(), now);
    if (c.newSector) {
      // The next case starts from x0000001.bin again: the first free name.
      LoaderActivator::ActivatorBios reset;
      ASSERT_EQ(Activate(reset, Step::kActivate, false).Code(), 0u);
    }
  }
}

TEST_F(ActivationFailures, RollbackBringsSectorZeroBack) {
  const std::vector<uint8_t> before = Sector0();
  LoaderActivator::ActivatorBios activator;
  ASSERT_EQ(Activate(activator, Step::kActivate, false).Code(), 0u);
  EXPECT_NE(Sector0(), before);
  EXPECT_EQ(Whole(), "");
  EXPECT_EQ(activator.Rollback().Code(), 0u);
  EXPECT_EQ(Sector0(), before);
  EXPECT_EQ(Folder(), "");
  EXPECT_EQ(Fsck(kStart, kSectors), "");
}

}  // namespace activation_failures_test

namespace activation_failures_test {

// Recovery from the container of an installed loader, its header changed
// field by field: what is refused leaves the caller the container and
// sector 0 unchanged; what is accepted rebuilds one copy sector 0 names.
TEST_F(ActivationFailures, RecoveryChecksTheHeaderAgainstTheVolume) {
  {
    LoaderActivator::ActivatorBios activator;
    ASSERT_EQ(Activate(activator, Step::kActivate, false).Code(), 0u);
  }
  const boost::shared_ptr<qir::computers_workspace> workspace = qir::CreateComputersWorkspace(real_, false);
  const boost::shared_ptr<qir::computer_info> computer = workspace->get_current_computer();
  boost::shared_ptr<qir::partition_info> partition;
  for (auto it = computer->get_disks(); it && it->is_valid(); it->next())
    partition = it->get()->find_partition_by_start(kStart);
  ASSERT_TRUE(partition);
  const std::unique_ptr<rio_dir> root(partition->mount());
  ASSERT_TRUE(root);
  std::unique_ptr<rio_dir> folder(root->OpenDirectory(u"pelmora"));
  ASSERT_TRUE(folder);
  std::unique_ptr<rio_file> real(folder->OpenFileReadWrite(u"x0000001.bin", false));
  ASSERT_TRUE(real);
  LoaderActivator::ActivatorHeader original;
  real->Seek(0);
  original.Read(*real);
  ASSERT_TRUE(original.IsValid());
  real.reset();
  // The installed area, overwritten in sector 0 by a stale record: the
  // accepted cases must point it back.
  const std::vector<uint8_t> installed = Sector0();

  struct Case {
    const char* what;
    std::function<void(LoaderActivator::ActivatorHeader&)> change;
    bool reseal;
    uint32_t shortFile;  // a container of that many bytes instead
    uint32_t code;
    uint32_t cause;
  };
  auto field = [](size_t at, uint32_t value) {
    return [at, value](LoaderActivator::ActivatorHeader& h) { Common::PutLE32(h.bytes.data() + at, value); };
  };
  const Case cases[] = {
      {"byte 8 changed", [](LoaderActivator::ActivatorHeader& h) { ++h.bytes[8]; }, false, 0, 0x5F0023, 0},
      {"a 36-byte container", nullptr, false, 36, 0x5F0014, 0x40002},
      {"written with 4096-byte sectors", field(9, 4096), true, 0, 0x5F0023, 0},
      {"another block size", field(13, 8192), true, 0, 0x5F0023, 0},
      {"a boot file past the container", field(29, 0x7FFFFFFF), true, 0, 0x5F0023, 0},
      {"two copies recorded", [](LoaderActivator::ActivatorHeader& h) { h.bytes[33] = 1; }, true, 0, 0, 0},
      {"the header as written", nullptr, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoaderActivator::ActivatorHeader header = original;
    if (c.change) c.change(header);
    if (c.reseal) {
      uint8_t sum = 0;
      for (size_t k = 0; k < header.bytes.size(); ++k)
        if (k != 8) sum = static_cast<uint8_t>(sum + header.bytes[k]);
      header.bytes[8] = static_cast<uint8_t>(0x100 - sum);
    }
    std::unique_ptr<rio_file> container;
    if (c.shortFile != 0) {
      container.reset(CreateMemoryFile());
      uint32_t done = 0;
      container->Write(header.bytes.data(), c.shortFile, done);
    } else {
      container.reset(folder->OpenFileReadWrite(u"x0000001.bin", false));
      ASSERT_TRUE(container);
      container->Seek(0);
      uint32_t done = 0;
      container->Write(header.bytes.data(), LoaderActivator::ActivatorHeader::kBytes, done);
      ASSERT_FALSE(container->HasError());
    }
    // A stale sector 0 record: the one before any activation.
    TestSupport::FileSimpleDisk disk(images[0], {512, true});
    std::vector<uint8_t> stale(installed);
    std::fill(stale.begin() + 0x1AA, stale.begin() + 0x1B8, 0);
    disk.IoOp(Fdisk::DiskOp::Write, 0, stale.data(), 1);
    const Common::Error done =
        LoaderActivator::RecoverActivation(computer, *folder, container, partition, LoaderActivator::DiskByBiosNumber);
    EXPECT_EQ(done.Code(), c.code) << Common::ToUtf8(done.Text());
    if (c.cause != 0) EXPECT_EQ(done.Reason().Code(), c.cause);
    if (c.code != 0) {
      EXPECT_TRUE(container) << "the caller keeps a refused container";
      EXPECT_EQ(Sector0(), stale);
      continue;
    }
    EXPECT_FALSE(container);
    const TestSupport::ReadArea area =
        TestSupport::ReadInstalledArea(images[0], 0, static_cast<uint32_t>(boot_.size()));
    EXPECT_EQ(area.why, "");
    EXPECT_EQ(area.bootFile, boot_);
    EXPECT_EQ(area.files.count("PELMORA.CFG"), 1u);
    EXPECT_EQ(Sector0(), installed);
  }
  folder.reset();
  EXPECT_EQ(Fsck(kStart, kSectors), "");
}

}  // namespace activation_failures_test

namespace activation_failures_test {

// An earlier loader's saved copy shorter than a sector is no copy: the
// current sector 0 is kept instead, whole.
TEST_F(ActivationFailures, AShortSavedCopyCountsAsMissing) {
  {
    LoaderActivator::ActivatorBios first;
    ASSERT_EQ(Activate(first, Step::kActivate, false).Code(), 0u);
  }
  {
    const boost::shared_ptr<qir::computers_workspace> workspace = qir::CreateComputersWorkspace(real_, false);
    std::unique_ptr<LoaderActivator::LoaderDirImpl> dir(LoaderActivator::CreateLoaderDir(
        workspace->get_current_computer(), LoaderActivator::DiskByBiosNumber, true));
    std::unique_ptr<rio_file> copy(dir->OpenFileReadWrite(u"prev_mbr.dat", false));
    ASSERT_TRUE(copy) << Common::ToUtf8(dir->LastError().Text());
    copy->SetSize(100);
    ASSERT_FALSE(copy->HasError()) << Common::ToUtf8(copy->LastError().Text());
  }
  const std::vector<uint8_t> current = Sector0();
  LoaderActivator::ActivatorBios again;
  ASSERT_EQ(Activate(again, Step::kActivate, false).Code(), 0u);
  const TestSupport::ReadArea area = TestSupport::ReadInstalledArea(images[0], 0, static_cast<uint32_t>(boot_.size()));
  ASSERT_EQ(area.why, "");
  EXPECT_EQ(area.files.at("PREV_MBR.DAT"), current);
  EXPECT_EQ(area.files.at("ORIG_MBR.DAT").size(), 512u);
}

}  // namespace activation_failures_test

namespace activation_failures_test {

// The loader record names the volume's disk by the number the placement
// reached it by: the machine's BIOS number, or the disk's place in order
// from 0x80 when it has none. Recovery puts right a record that names
// another drive than that.
TEST_F(ActivationFailures, TheRecordNamesTheDiskByTheNumberThePlacementReachedItBy) {
  // The images in order from 0x80, as the host numbers disks without one.
  const LoaderActivator::BiosDiskLookup inOrder = TestSupport::DiskInOrder;
  struct Case {
    const char* what;
    bool numbered;    // the machine gives the image BIOS number 0x80
    bool byOrder;     // the placement's lookup is the order, not the number
    bool staleDrive;  // sector 0 then names drive 0 and recovery runs
  };
  const Case cases[] = {
      {"numbered, reached by number", true, false, false},
      {"numbered, reached in order", true, true, false},
      {"without a number, reached in order", false, true, false},
      {"without a number, a record naming drive 0 recovered", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The machine tells the disk by what sector 0 holds now.
    const std::unique_ptr<Fdisk::BiosDriveTable> bios = TestSupport::FirstBiosDriveTable(images[0], dir_.Path());
    ASSERT_TRUE(bios);
    {
      const TestSupport::BiosDriveOverride drives(c.numbered ? bios.get() : nullptr);
      Open();
    }
    if (HasFatalFailure()) return;
    const LoaderActivator::BiosDiskLookup lookup = c.byOrder ? inOrder : LoaderActivator::DiskByBiosNumber;
    const boost::shared_ptr<qir::computers_workspace> workspace = qir::CreateComputersWorkspace(real_, false);
    const boost::shared_ptr<qir::computer_info> computer = workspace->get_current_computer();
    const boost::shared_ptr<qir::disk_info> disk = inOrder(computer, 0x80);
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->get_bios_number(), c.numbered ? 0x80u : 0u);
    {
      LoaderActivator::ActivatorBios activator;
      activator.SetBiosLookup(lookup);
      const Common::Error done = Activate(activator, Step::kActivate, false);
      ASSERT_EQ(done.Code(), 0u) << Common::ToUtf8(done.Text());
    }
    if (c.staleDrive) {
      // Drive 0 in place of 0x80, the record's sum kept.
      std::vector<uint8_t> stale = Sector0();
      ASSERT_EQ(stale[0x1B2], 0x80);
      stale[0x1B2] = 0;
      stale[0x1B5] = static_cast<uint8_t>(stale[0x1B5] + 0x80);
      TestSupport::FileSimpleDisk(images[0], {512, true}).IoOp(Fdisk::DiskOp::Write, 0, stale.data(), 1);
      const boost::shared_ptr<qir::partition_info> partition = disk->find_partition_by_start(kStart);
      ASSERT_TRUE(partition);
      const std::unique_ptr<rio_dir> root(partition->mount());
      ASSERT_TRUE(root);
      std::unique_ptr<rio_dir> folder(root->OpenDirectory(u"pelmora"));
      ASSERT_TRUE(folder);
      const std::string listed = Folder();
      const std::string name = listed.substr(listed.rfind('/') + 1, 12);
      std::u16string wide;
      Common::Utf8ToUtf16(wide, name);
      std::unique_ptr<rio_file> container(folder->OpenFileReadWrite(wide.c_str(), false));
      ASSERT_TRUE(container) << listed;
      const Common::Error done = LoaderActivator::RecoverActivation(computer, *folder, container, partition, lookup);
      ASSERT_EQ(done.Code(), 0u) << Common::ToUtf8(done.Text());
    }
    EXPECT_EQ(Sector0()[0x1B2], 0x80);
    EXPECT_EQ(Whole(), "");
    // The engine's own reader reaches the area through the drive the record names.
    std::unique_ptr<LoaderActivator::LoaderDirImpl> area(LoaderActivator::CreateLoaderDir(computer, lookup, false));
    std::unique_ptr<rio_dir> opened(area->OpenDirectory(u"."));
    EXPECT_TRUE(opened) << Common::ToUtf8(area->LastError().Text());
  }
  EXPECT_EQ(Fsck(kStart, kSectors), "");
}

}  // namespace activation_failures_test

namespace activation_failures_test {

// A builder that fails with `code`.
class RefusingBuilder : public LoaderActivator::RamdiskBuilder {
 public:
  explicit RefusingBuilder(uint32_t code) : code_(code) {}
  Common::Error Append(o_file&, si_file&, const std::vector<std::pair<si_file*, std::string>>&) override {
    return Common::Error(0, code_);
  }

 private:
  uint32_t code_;
};

// The queued ramdisk files go through the builder before the container is
// made: every refusal leaves the image as it was; a merge puts the rebuilt
// ramdisk in the area as ramdisk.dat, which the area reader and cpio take
// apart again.
TEST_F(ActivationFailures, RamdiskFilesAreMergedBeforeTheContainerIsMadeOrNothingIsWritten) {
  const std::string ramdisk = std::string(70001, 'r') + "end of ramdisk";
  const std::string netConf = "dhcp\n", memory = "from memory";
  CpioCheck::WriteLocal(files_ + "/initrd.img", ramdisk);
  CpioCheck::WriteLocal(files_ + "/net.conf", netConf);
  enum class Builder { kNone, kCpio, kRefusing };
  constexpr uint32_t kRefused = 0x12345;
  struct Row {
    const char* name;
    Builder builder;
    bool withRamdisk;
    std::vector<std::pair<std::u16string, std::u16string>> queued;  // name in files, path
    bool queueMemoryFile;                                            // at /etc/memory
    uint32_t code;                                                   // 0: success
    uint32_t reason;
    std::string listed;  // cpio -t of the appended archive
  };
  const Row rows[] = {
      {"nothing queued, no builder", Builder::kNone, true, {}, false, 0, 0, ""},
      {"queued without a builder", Builder::kNone, true, {{u"net.conf", u"/etc/net.conf"}}, false, 0x5F0033, 0, ""},
      {"queued without a ramdisk", Builder::kCpio, false, {{u"net.conf", u"/etc/net.conf"}}, false, 0x5F0018, 0, ""},
      {"the builder fails", Builder::kRefusing, true, {{u"net.conf", u"/etc/net.conf"}}, false, 0x5F0019, kRefused,
       ""},
      {"a queued file is missing", Builder::kCpio, true, {{u"missing.conf", u"/etc/x"}}, false, 0x5F0005, 0, ""},
      {"a path the builder refuses", Builder::kCpio, true, {{u"net.conf", u"/etc/../x"}}, false, 0x5F0019,
       LoaderActivator::Codes::kInvalidSource, ""},
      {"two named files, one without a path, and an open one", Builder::kCpio, true,
       {{u"net.conf", u"/etc/net.conf"}, {u"net.conf", u""}}, true, 0, 0,
       "etc\netc/net.conf\netc/config\netc/memory\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string before = TableCheck::ImageState(images[0]);
    LoaderActivator::ActivatorBios activator;
    posix_dir folder(files_);
    if (row.withRamdisk) activator.SetRamdisk(&folder, u"initrd.img", 0);
    if (row.builder == Builder::kCpio)
      activator.SetRamdiskBuilder(std::unique_ptr<LoaderActivator::RamdiskBuilder>(new LoaderActivator::CpioRamdiskBuilder()));
    if (row.builder == Builder::kRefusing)
      activator.SetRamdiskBuilder(std::unique_ptr<LoaderActivator::RamdiskBuilder>(new RefusingBuilder(kRefused)));
    for (const auto& queued : row.queued) activator.AddRamdiskFile(&folder, queued.first, queued.second);
    if (row.queueMemoryFile) {
      std::unique_ptr<Common::MemoryFile> file(CreateMemoryFile());
      uint32_t put = 0;
      file->Write(memory.data(), static_cast<uint32_t>(memory.size()), put);
      activator.AddRamdiskFile(std::unique_ptr<si_file>(file.release()), u"/etc/memory");
    }
    const Common::Error done = Activate(activator, Step::kActivate, false);
    if (row.code != 0) {
      EXPECT_EQ(done.Code(), row.code) << Common::ToUtf8(done.Text());
      if (row.reason != 0) {
        EXPECT_EQ(done.Reason().Code(), row.reason);
      }
      EXPECT_EQ(TableCheck::ImageState(images[0]), before);
      continue;
    }
    ASSERT_FALSE(done.Failed()) << Common::ToUtf8(done.Text());
    EXPECT_EQ(Whole(), "");
    const TestSupport::ReadArea area = TestSupport::ReadInstalledArea(images[0], 0, static_cast<uint32_t>(boot_.size()));
    ASSERT_EQ(area.files.count("RAMDISK.DAT"), 1u);
    const std::string placed(area.files.at("RAMDISK.DAT").begin(), area.files.at("RAMDISK.DAT").end());
    if (row.listed.empty()) {
      EXPECT_EQ(placed, ramdisk);
    } else {
      const CpioCheck::Parts parts = CpioCheck::TakeApart(dir_.Path(), ramdisk, placed, false, false);
      ASSERT_EQ(parts.why, "");
      EXPECT_EQ(parts.listed, row.listed);
      EXPECT_EQ(parts.unpacked, (std::map<std::string, std::string>{
                                    {"etc/net.conf", netConf}, {"etc/config", netConf}, {"etc/memory", memory}}));
    }
    EXPECT_EQ(CpioCheck::ReadLocal(files_ + "/initrd.img"), ramdisk);
    EXPECT_EQ(Fsck(kStart, kSectors), "");
    // The next row starts from the volume without a loader.
    EXPECT_EQ(activator.Rollback().Code(), 0u);
    EXPECT_EQ(Folder(), "");
  }
}

}  // namespace activation_failures_test
