// boot.ini replaced through the FAT driver on images mkfs.fat made and
// mtools filled: mtype reads the new text, mattrib the old attributes,
// fsck.fat finds nothing; and every state a cut can leave between the
// steps reads back as the old or the new text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "boot/bootcfg/boot_ini_file.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "tests/fsdrivers/fat/fat_tree_support.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"

namespace {

const std::string kOldText =
    "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
    "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Windows XP\" /fastdetect\r\n";
const std::string kNewText =
    "[boot loader]\r\ntimeout=5\r\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS\r\n"
    "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"Windows XP\" /fastdetect\r\n";

class BootIniOnFat : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "fat.img";
    FatTest::MakeFat(image_, {"-F", "16"}, 16384);
  }
  void Put(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / "local", std::ios::binary) << text;
    ASSERT_EQ(FatTest::Mtools("mcopy", image_, {"-o", dir_ / "local", "::/" + name}).status, 0);
  }
  std::string Type(const std::string& name) { return FatTree::Mtool("mtype", image_, {"::/" + name}).out; }
  bool Present(const std::string& name) { return FatTree::Mtool("mtype", image_, {"::/" + name}).status == 0; }
  // mattrib's flags column for the file.
  std::string Attributes(const std::string& name) {
    const std::string out = FatTest::Mtools("mattrib", image_, {"::/" + name}).out;
    return out.substr(0, out.find(':'));
  }
  void ExpectClean() {
    const FatTest::FsckView fsck = FatTest::Fsck(image_);
    EXPECT_EQ(fsck.status, 0) << fsck.out;
    EXPECT_EQ(FatTest::FsckComplaints(fsck), "") << fsck.out;
  }

  TestSupport::TempDir dir_{"corvane-bootini"};
  std::string image_;
};

TEST_F(BootIniOnFat, ReplacingKeepsTheAttributesAndLeavesNothingBeside) {
  Put("boot.ini", kOldText);
  ASSERT_EQ(FatTest::Mtools("mattrib", image_, {"+r", "+h", "+s", "::/boot.ini"}).status, 0);
  // Stale leftovers of an earlier cut go first.
  Put("boot.new", "half");
  Put("boot.old", kOldText);
  const std::string attributes = Attributes("boot.ini");
  ASSERT_NE(attributes.find('R'), std::string::npos) << attributes;
  {
    FatTree::Mounted m(image_, 512, true);
    ASSERT_NE(m.Root(), nullptr);
    std::string text;
    ASSERT_TRUE(qir::ReadBootIni(*m.Root(), text));
    EXPECT_EQ(text, kOldText);
    EXPECT_TRUE(qir::WriteBootIni(*m.Root(), kNewText));
    ASSERT_TRUE(qir::ReadBootIni(*m.Root(), text));
    EXPECT_EQ(text, kNewText);
    EXPECT_TRUE(qir::WriteBootIni(*m.Root(), ""));
    EXPECT_TRUE(qir::WriteBootIni(*m.Root(), kNewText));
  }
  EXPECT_EQ(Type("boot.ini"), kNewText);
  EXPECT_EQ(Attributes("boot.ini"), attributes);
  EXPECT_FALSE(Present("boot.new"));
  EXPECT_FALSE(Present("boot.old"));
  ExpectClean();
}

// The states between the steps, as the files on the volume show them.
TEST_F(BootIniOnFat, EveryStateBetweenTheStepsReadsOldOrNew) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    bool readable;
    std::string text;
  } cases[] = {
      {"before the write", {{"boot.ini", kOldText}}, true, kOldText},
      {"a partial new file beside", {{"boot.ini", kOldText}, {"boot.new", "[boot lo"}}, true, kOldText},
      {"the new file flushed", {{"boot.ini", kOldText}, {"boot.new", kNewText}}, true, kOldText},
      {"the old file stepped aside", {{"boot.old", kOldText}, {"boot.new", kNewText}}, true, kNewText},
      {"the new file in place", {{"boot.ini", kNewText}, {"boot.old", kOldText}}, true, kNewText},
      {"only the old file aside", {{"boot.old", kOldText}}, true, kOldText},
      {"nothing", {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(TestSupport::RunProgram({"rm", "-f", image_}).status, 0);
    FatTest::MakeFat(image_, {"-F", "16"}, 16384);
    for (const auto& f : c.files) Put(f.first, f.second);
    {
      FatTree::Mounted m(image_, 512, true);
      ASSERT_NE(m.Root(), nullptr);
      std::string text = "untouched";
      EXPECT_EQ(qir::ReadBootIni(*m.Root(), text), c.readable);
      EXPECT_EQ(text, c.readable ? c.text : "untouched");
    }
    if (c.readable) {
      EXPECT_EQ(Type("boot.ini"), c.text);
      // Once a read finished the replacement, nothing is left beside.
      if (c.files.front().first != "boot.ini") {
        EXPECT_FALSE(Present("boot.new"));
        EXPECT_FALSE(Present("boot.old"));
      }
    }
    ExpectClean();
  }
}

TEST_F(BootIniOnFat, NoBootIniNoWrite) {
  FatTree::Mounted m(image_, 512, true);
  ASSERT_NE(m.Root(), nullptr);
  EXPECT_FALSE(qir::WriteBootIni(*m.Root(), kNewText));
  std::string text;
  EXPECT_FALSE(qir::ReadBootIni(*m.Root(), text));
  m.Close();
  EXPECT_FALSE(Present("boot.ini"));
  EXPECT_FALSE(Present("boot.new"));
}

}  // namespace

namespace {

// Every cut of a replacement on a device that caches writes until a flush:
// read back through our reader (on a copy, as it finishes a half-done
// replacement) and by mtype after it, boot.ini is the old or the new text,
// and fsck.fat finds at most what a cut may leave.
TEST(BootIniPowerCuts, EveryCutReadsTheOldOrTheNewText) {
  TestSupport::TempDir dir("corvane-bootini-cuts");
  const std::string base = dir / "base.img";
  FatTest::MakeFat(base, {"-F", "12", "-S", "512", "-s", "1"}, 1000);
  std::ofstream(dir / "local", std::ios::binary) << kOldText;
  ASSERT_EQ(FatTest::Mtools("mcopy", base, {dir / "local", "::/boot.ini"}).status, 0);
  ASSERT_EQ(FatTest::Mtools("mattrib", base, {"+r", "+h", "+s", "::/boot.ini"}).status, 0);
  const std::string image = dir / "cut.img";
  std::filesystem::copy_file(base, image, std::filesystem::copy_options::overwrite_existing);

  TestSupport::PowerCutEdit edit;
  edit.name = "boot.ini replaced";
  edit.image = image;
  edit.writeCache = true;
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    return FatTree::WithRootOnDevice(device.get(), image, [](rio_dir& root) {
      return qir::WriteBootIni(root, kNewText) ? std::string() : std::string("the write failed");
    });
  };
  auto name = [](const std::string& text) {
    return text == kOldText ? std::string("old") : text == kNewText ? std::string("new") : "other: " + text;
  };
  auto read = [&](const std::string& img) {
    TestSupport::PartitionSet seen;
    const std::string fsck = FatTest::FsckAfterCut(img);
    seen.insert(fsck.empty() ? "fsck sound" : "fsck: " + fsck);
    const std::string copy = dir / "read.img";
    std::filesystem::copy_file(img, copy, std::filesystem::copy_options::overwrite_existing);
    {
      FatTree::Mounted m(copy, 512, true);
      std::string text;
      if (m.Root() == nullptr) {
        seen.insert("no volume");
      } else if (!qir::ReadBootIni(*m.Root(), text)) {
        seen.insert("no boot.ini");
      } else {
        seen.insert("ours: " + name(text));
      }
    }
    const TestSupport::RunResult typed = FatTree::Mtool("mtype", copy, {"::/boot.ini"});
    seen.insert(typed.status == 0 ? "mtype: " + name(typed.out) : "mtype: none");
    return seen;
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {{"ours and mtools", read}}, true);
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_GT(report.writes, 2u) << report.Writes();
}

}  // namespace

namespace {

// The volume of an NTFS image mounted through the probe's NTFS row.
class NtfsMounted {
 public:
  explicit NtfsMounted(const std::string& image) : disk_(image, 512, true) {
    ntfs::InstallNTFSDriver();
    FileSystemMountHandler* h = OpenFileSystemHandler(&disk_, 0, FatTest::FileBytes(image) / 512,
                                                      FatTest::NextCacheKey(), nullptr, nullptr, 0);
    if (!h) return;
    h->AddRef();
    root_.reset(h->OpenRoot());
    ReleaseFileSystemHandler(h);
  }
  rio_dir* Root() const { return root_.get(); }
  void Close() { root_.reset(); }

 private:
  TestSupport::FileSimpleDisk disk_;
  std::unique_ptr<rio_dir> root_;
};

// mkntfs's volume with boot.ini put by ntfscp: replaced through our driver,
// ntfscat reads the new text, ntfsfix finds nothing, and a half-done
// replacement ntfscp lays out is finished by the next read.
TEST(BootIniOnNtfs, ReplacedAndRecoveredAsNtfscatReadsIt) {
  TestSupport::TempDir dir("corvane-bootini-ntfs");
  const std::string image = dir / "ntfs.img";
  ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", "16M", image}).status, 0);
  ASSERT_EQ(TestSupport::RunProgram({"mkntfs", "-F", "-Q", image}).status, 0);
  std::ofstream(dir / "old", std::ios::binary) << kOldText;
  std::ofstream(dir / "new", std::ios::binary) << kNewText;
  auto put = [&](const std::string& local, const std::string& name) {
    const TestSupport::RunResult r = TestSupport::RunProgram({"ntfscp", "-f", image, dir / local, name});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  auto cat = [&](const std::string& name) {
    const TestSupport::RunResult r = TestSupport::RunProgram({"ntfscat", image, name});
    return r.status == 0 ? r.out : std::string("missing");
  };
  put("old", "boot.ini");
  {
    NtfsMounted m(image);
    ASSERT_NE(m.Root(), nullptr);
    std::string text;
    ASSERT_TRUE(qir::ReadBootIni(*m.Root(), text));
    EXPECT_EQ(text, kOldText);
    EXPECT_TRUE(qir::WriteBootIni(*m.Root(), kNewText));
  }
  EXPECT_EQ(cat("boot.ini"), kNewText);
  EXPECT_EQ(cat("boot.new"), "missing");
  EXPECT_EQ(cat("boot.old"), "missing");
  EXPECT_EQ(NtfsTest::NtfsfixVerdict(image), "");

  // The old file stepped aside, the new one flushed beside it.
  {
    NtfsMounted m(image);
    ASSERT_NE(m.Root(), nullptr);
    m.Root()->Rename(u"boot.ini", u"boot.new");
    ASSERT_FALSE(m.Root()->TakeError().Failed());
  }
  put("old", "boot.old");
  {
    NtfsMounted m(image);
    ASSERT_NE(m.Root(), nullptr);
    std::string text;
    ASSERT_TRUE(qir::ReadBootIni(*m.Root(), text));
    EXPECT_EQ(text, kNewText);
  }
  EXPECT_EQ(cat("boot.ini"), kNewText);
  EXPECT_EQ(cat("boot.old"), "missing");
  EXPECT_EQ(NtfsTest::NtfsfixVerdict(image), "");
}

}  // namespace
