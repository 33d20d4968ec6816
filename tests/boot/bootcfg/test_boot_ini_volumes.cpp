// boot.ini edited through the engine's drivers on FAT16, FAT32 and NTFS
// partitions of sfdisk layouts: mkfs.fat and mtools (boot.ini read-only,
// hidden and system) or mkntfs and ntfscp made them; after every edit the
// partition is cut out with dd and mtype or ntfscat must give the whole
// expected text, mattrib the attributes of before, fsck.fat -n or
// ntfsfix -n a clean volume. Power cuts over each edit leave boot.ini as one
// of the texts the edit's steps write.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "boot/bootcfg/boot_ini_parser.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fsdrivers/framework/mount_handler.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "tests/boot/bootcfg/boot_ini_test_support.h"
#include "tests/fakes/fake_memory_tree.h"
#include "tests/fsdrivers/fat/fat_test_support.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"

namespace BootIniVolumeTest {

using BootIniTest::EntryAt;
using BootIniTest::Mounted;
using BootIniTest::Replaced;

using BootIniTest::kEdgeText;
using BootIniTest::kText;
// The loader's version text lies near its end.
const std::string kNtldr = std::string(3000, '\x90') + "NTLDR is missing" + '\0' + "OS Loader V5.1" + '\0';

// In 512-byte sectors, so 1 MiB; the partition table, both dd directions and the mount all take it
// from here.
constexpr uint64_t kStart = 2048;

enum class Kind { kFat16, kFat32, kNtfs };

// One volume to test. The size is in MiB, from which LayoutDisk derives sectors and KiB, and the
// type is the partition type as sfdisk reads it, in hex.
struct KindRow {
  Kind kind;
  const char* name;
  uint64_t mib;
  const char* type;
};
// With one sector per cluster the size decides the FAT kind: 16 MiB has 32768 sectors, within
// FAT16's limit, and 40 MiB has 81920, which leaves more than the 65525 clusters FAT32 needs.
// Shrinking the FAT32 row to 32 MiB would fall below that.
const KindRow kKinds[] = {
    {Kind::kFat16, "FAT16", 16, "6"},
    {Kind::kFat32, "FAT32", 40, "c"},
    {Kind::kNtfs, "NTFS", 16, "7"},
};

// A failed ASSERT leaves only this function, so the caller runs on; Open finds the failure through
// ASSERT_NO_FATAL_FAILURE around Make.
void Run(const std::vector<std::string>& argv) {
  const TestSupport::RunResult r = TestSupport::RunProgram(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.out << r.err;
}

// A disk image with one partition at 1 MiB holding the volume.
class LayoutDisk {
 public:
  // Only records paths and sizes. The work is in Make because ASSERT macros cannot be used in a
  // constructor, and Image names no file until Make has run.
  LayoutDisk(const KindRow& row, const std::string& folder, const std::string& text = kText)
      : row_(row), folder_(folder), text_(text) {
    disk_ = folder + "/disk.img";
    // One MiB is 2048 sectors, so 16 MiB becomes 32768.
    sectors_ = row.mib << 11;
  }
  void Make() {
    const std::string part = folder_ + "/part.img";
    std::ofstream(folder_ + "/boot.ini", std::ios::binary) << text_;
    // The loader file is there for GetLoaderKind; its text says V5.1, which the first test expects
    // as kind 2.
    std::ofstream(folder_ + "/ntldr", std::ios::binary) << kNtldr;
    if (row_.kind == Kind::kNtfs) {
      Run({"truncate", "-s", std::to_string(row_.mib) + "M", part});
      Run({"mkntfs", "-F", "-Q", part});
      Run({"ntfscp", "-f", part, folder_ + "/boot.ini", "boot.ini"});
      Run({"ntfscp", "-f", part, folder_ + "/ntldr", "ntldr"});
    } else {
      // The size here is in KiB: 16 << 10 is 16384.
      FatTest::MakeFat(part, {"-F", row_.kind == Kind::kFat16 ? "16" : "32", "-s", "1"}, row_.mib << 10);
      ASSERT_EQ(FatTest::Mtools("mcopy", part, {folder_ + "/boot.ini", folder_ + "/ntldr", "::/"}).status, 0);
      ASSERT_EQ(FatTest::Mtools("mattrib", part, {"+r", "+h", "+s", "::/boot.ini"}).status, 0);
    }
    // Two MiB more than the volume: one in front for the partition table and one behind.
    Run({"truncate", "-s", std::to_string(row_.mib + 2) + "M", disk_});
    const TestSupport::RunResult r = TestSupport::RunProgram(
        {"sfdisk", "-q", disk_},
        "label: dos\nstart=" + std::to_string(kStart) + ", size=" + std::to_string(sectors_) + ", type=" + row_.type +
            "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // Without notrunc dd would cut the image off behind the volume. Skipped zero blocks do no
    // harm, as the new image reads as zeros there.
    Run({"dd", "if=" + part, "of=" + disk_, "bs=512", "seek=" + std::to_string(kStart), "conv=notrunc,sparse",
         "status=none"});
    std::filesystem::remove(part);
    // mattrib knows only FAT, so on NTFS the attributes stay empty and Check leaves them out.
    if (IsNtfs()) return;
    attributes_ = Attributes();
    // Makes sure the flags really are set; otherwise Check would compare against a baseline that
    // had nothing to lose.
    for (const char flag : {'R', 'H', 'S'}) ASSERT_NE(attributes_.find(flag), std::string::npos) << attributes_;
  }
  bool IsNtfs() const { return row_.kind == Kind::kNtfs; }
  const std::string& Image() const { return disk_; }
  uint64_t Sectors() const { return sectors_; }

  // The partition cut out of `image` for the real tools.
  std::string CutOut(const std::string& image) const {
    // Every call overwrites the same file, so a returned path is good only until the next cut. The
    // tools work on this copy and never on the disk image itself.
    const std::string part = folder_ + "/check.img";
    std::filesystem::remove(part);
    TestSupport::RunProgram({"dd", "if=" + image, "of=" + part, "bs=512", "skip=" + std::to_string(kStart),
                             "count=" + std::to_string(sectors_), "conv=sparse", "status=none"});
    return part;
  }
  // boot.ini as the real tool reads it; "missing" when it finds none.
  std::string ToolText(const std::string& image) const {
    const std::string part = CutOut(image);
    const TestSupport::RunResult r = IsNtfs() ? TestSupport::RunProgram({"ntfscat", part, "boot.ini"})
                                              : FatTest::Mtools("mtype", part, {"::/boot.ini"});
    return r.status == 0 ? r.out : "missing";
  }
  std::string Attributes() const {
    // The output names the file as ::/boot.ini after its flags, so what stands before the first
    // colon is the flags alone. A flag gained shows up as much as one lost.
    const std::string out = FatTest::Mtools("mattrib", CutOut(disk_), {"::/boot.ini"}).out;
    return out.substr(0, out.find(':'));
  }
  // "" when the checker finds the volume clean.
  std::string Verdict() const {
    const std::string part = CutOut(disk_);
    if (IsNtfs()) return NtfsTest::NtfsfixVerdict(part);
    const FatTest::FsckView fsck = FatTest::Fsck(part);
    // Both the exit status and the list of complaints must be clear; otherwise the checker's whole
    // output becomes the failure message.
    return fsck.status == 0 && FatTest::FsckComplaints(fsck).empty() ? "" : fsck.out;
  }
  // Runs while the parser and the mount are still open, so an edit has to have reached the image
  // file by the time it returns. The checks are EXPECTs, so one mismatch does not hide the others.
  void Check(const std::string& expected, const char* step) const {
    SCOPED_TRACE(step);
    EXPECT_EQ(ToolText(disk_), expected);
    if (!IsNtfs()) EXPECT_EQ(Attributes(), attributes_);
    EXPECT_EQ(Verdict(), "");
    // The edit must also have left the partition table in order.
    EXPECT_EQ(TestSupport::RunProgram({"sfdisk", "--verify", disk_}).status, 0);
  }

 private:
  KindRow row_;
  std::string folder_, text_, disk_, attributes_;
  uint64_t sectors_ = 0;
};

// Each test makes its layout with `text` and opens a parser on it.
class BootIniVolumes : public ::testing::TestWithParam<KindRow> {
 protected:
  // Call it inside ASSERT_NO_FATAL_FAILURE: a failure in here returns early and leaves the parser
  // null.
  void Open(const std::string& text, bool writable) {
    disk_.reset(new LayoutDisk(GetParam(), dir_.Path(), text));
    ASSERT_NO_FATAL_FAILURE(disk_->Make());
    // Taken before the device is opened, so that anything mounting writes would show in the
    // comparison.
    before_ = TestSupport::ToolOutput({"sha256sum", disk_->Image()});
    device_.reset(new TestSupport::FileSimpleDisk(disk_->Image(), 512, writable));
    // The mount holds a bare pointer to the device, which therefore has to outlive it.
    mounted_.reset(new Mounted(device_.get(), kStart, disk_->Sectors()));
    ASSERT_NE(mounted_->Root(), nullptr);
    parser_ = qir::CreateBootIniParser(mounted_->Root());
    ASSERT_TRUE(parser_);
  }
  // Goes from user to used: parser, mount, device. A second call finds empty pointers and does
  // nothing, so a test may close early and TearDown still runs.
  void Close() {
    parser_.reset();
    mounted_.reset();
    device_.reset();
  }
  void TearDown() override { Close(); }

  // Declared first and so destroyed last, after everything that uses files in the folder.
  TestSupport::TempDir dir_{"corvane-bootini-volume"};
  std::unique_ptr<LayoutDisk> disk_;
  std::string before_;  // the image's sha256 when made
  std::unique_ptr<TestSupport::FileSimpleDisk> device_;
  std::unique_ptr<Mounted> mounted_;
  boost::shared_ptr<qir::nt_boot_parser> parser_;
};

// The edits build on each other: `text` carries the expected file from step to step, so a step
// moved or left out changes what all later ones must give.
TEST_P(BootIniVolumes, EntriesAndEveryEditAsTheRealToolsReadThem) {
  ASSERT_NO_FATAL_FAILURE(Open(kText, true));
  qir::nt_boot_parser* parser = parser_.get();
  const LayoutDisk& disk = *disk_;
  EXPECT_EQ(parser->GetLoaderKind(), 2u);

  const struct {
    std::string key;
    std::u16string name, systemRoot, bootSectorFile;
    bool windows, bootSector;
  } expected[] = {
      {"multi(0)disk(0)rdisk(0)partition(1)\\windows", u"Windows XP Professional", u"WINDOWS", u"", true, false},
      {"c:\\cmdcons\\bootsect.dat", u"Recovery Console", u"c:\\cmdcons\\bootsect.dat", u"c:\\cmdcons\\bootsect.dat",
       false, true},
      {"c:\\", u"MS-DOS", u"c:\\", u"c:\\bootsect.dos", false, true},
  };
  // The entries outlive the iterator and are used again for the edits below.
  std::vector<std::unique_ptr<qir::nt_boot_entry>> entries;
  {
    std::unique_ptr<qir::nt_boot_iterator> it(parser->CreateIterator());
    ASSERT_TRUE(it);
    for (; it->IsValid(); it->Next()) entries.emplace_back(it->CreateEntry());
  }
  ASSERT_EQ(entries.size(), 3u);
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(expected[i].key);
    EXPECT_EQ(entries[i]->GetKey(), expected[i].key);
    EXPECT_TRUE(entries[i]->GetName() == expected[i].name);
    EXPECT_TRUE(entries[i]->GetSystemRoot() == expected[i].systemRoot);
    EXPECT_TRUE(entries[i]->GetBootSectorFile() == expected[i].bootSectorFile);
    EXPECT_EQ(entries[i]->IsWindowsEntry(), expected[i].windows);
    EXPECT_EQ(entries[i]->IsBootSectorEntry(), expected[i].bootSector);
  }
  qir::BootDeviceInfo info;
  entries[0]->GetDevice(qir::kOsDevice, info);
  // rdisk(0) reads as BIOS drive 128, and partition(1) as partition number 1.
  EXPECT_TRUE(info.hasBiosDrive && info.biosDrive == 128 && info.hasPartitionNumber && info.partitionNumber == 1);
  disk.Check(kText, "opened");

  std::string text = kText;
  // The flags GetDevice set stay on, so both values are written: 129 - 128 gives rdisk(1), and 2
  // gives partition(2).
  info.biosDrive = 129;
  info.partitionNumber = 2;
  EXPECT_FALSE(entries[0]->SetDevice(qir::kOsDevice, info).Failed());
  const std::string moved = "multi(0)disk(0)rdisk(1)partition(2)\\windows";
  // The needle reaches into the options, which ties it to the entry line and shows that they
  // follow the name unchanged.
  text = Replaced(text, "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Windows XP Professional\" /noexecute",
                  moved + "=\"Windows XP Professional\" /noexecute");
  // The moved entry was the default, so the default line has to follow it to the new path.
  text = Replaced(text, "default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS", "default=" + moved);
  disk.Check(text, "SetDevice");

  EXPECT_TRUE(parser->SetDefault(*entries[2]));
  text = Replaced(text, "default=" + moved, "default=c:\\");
  disk.Check(text, "SetDefault");

  EXPECT_TRUE(parser->SetDefaultSavingOld(*entries[0]));
  // The entry object made before the move writes its new path here, and the old default, c:\, goes
  // into a line of its own below.
  text = Replaced(text, "default=c:\\\r\n", "default=" + moved + "\r\nquorveldefault=c:\\\r\n");
  disk.Check(text, "SetDefaultSavingOld");

  EXPECT_TRUE(parser->SetTimeoutSavingOld(0));
  text = Replaced(text, "timeout=30\r\n", "timeout=0\r\nquorveltimeout=30\r\n");
  disk.Check(text, "SetTimeoutSavingOld");

  EXPECT_TRUE(parser->RestoreDefault());
  // What comes back is the default at the time of saving, c:\, and not the one the file started
  // with. The saved line disappears.
  text = Replaced(text, "default=" + moved + "\r\nquorveldefault=c:\\\r\n", "default=c:\\\r\n");
  disk.Check(text, "RestoreDefault");

  EXPECT_TRUE(parser->RestoreTimeout());
  text = Replaced(text, "timeout=0\r\nquorveltimeout=30\r\n", "timeout=30\r\n");
  disk.Check(text, "RestoreTimeout");

  EXPECT_TRUE(parser->SetTimeout(7));
  text = Replaced(text, "timeout=30", "timeout=7");
  disk.Check(text, "SetTimeout");
  // The parser's own copy of the text must have kept step with the file through all the edits.
  EXPECT_EQ(static_cast<qir::bootini_parser_impl&>(*parser).Text(), text);
}

// The scanner's edge cases read off a volume as off memory, and an edit
// keeps every other byte, the last line's lone CR included.
TEST_P(BootIniVolumes, TheEdgeCaseFileReadsAsInMemory) {
  ASSERT_NO_FATAL_FAILURE(Open(kEdgeText, true));
  qir::nt_boot_parser* parser = parser_.get();
  const LayoutDisk& disk = *disk_;
  // The same text in a memory tree, read by the same parser code, gives the expected entries, so a
  // difference points to the way through the volume.
  auto tree = std::make_shared<Fakes::PagedMemoryTree>();
  tree->AddFile(u"boot.ini", kEdgeText);
  Fakes::PagedDirectory memory(tree, u"");
  boost::shared_ptr<qir::nt_boot_parser> inMemory = qir::CreateBootIniParser(&memory);
  ASSERT_TRUE(inMemory);
  const std::vector<BootIniTest::EntryView> seen = BootIniTest::Walk(*parser),
                                            expected = BootIniTest::Walk(*inMemory);
  // A fixed count, because two walks that both came back empty would agree as well.
  ASSERT_EQ(seen.size(), 5u);
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(expected[i].key);
    EXPECT_EQ(seen[i].key, expected[i].key);
    EXPECT_TRUE(seen[i].name == expected[i].name);
    EXPECT_TRUE(seen[i].systemRoot == expected[i].systemRoot);
    EXPECT_TRUE(seen[i].bootSectorFile == expected[i].bootSectorFile);
    EXPECT_EQ(seen[i].device.biosDrive, expected[i].device.biosDrive);
    EXPECT_EQ(seen[i].device.diskSignature, expected[i].device.diskSignature);
  }
  // The entry whose key is c:\cmdcons\bootsect.dat, as the new default line below shows.
  std::unique_ptr<qir::nt_boot_entry> console = EntryAt(*parser, 4);
  ASSERT_TRUE(console);
  EXPECT_TRUE(parser->SetDefault(*console));
  disk.Check(Replaced(kEdgeText, "default=multi(0)disk(0)rdisk(1)partition(2)\\WINDOWS",
                      "default=c:\\cmdcons\\bootsect.dat"),
             "SetDefault");
}

// A volume mounted read-only: every edit fails and says so, and the image
// stays byte for byte what it was.
TEST_P(BootIniVolumes, AReadOnlyVolumeRefusesEveryEdit) {
  ASSERT_NO_FATAL_FAILURE(Open(kText, false));
  std::unique_ptr<qir::nt_boot_entry> xp = EntryAt(*parser_, 0);
  ASSERT_TRUE(xp);
  qir::BootDeviceInfo info;
  // Only the partition is asked to change, from 1 to 3, so the edit has something to write and
  // cannot succeed by doing nothing.
  info.hasPartitionNumber = true;
  info.partitionNumber = 3;
  EXPECT_EQ(xp->SetDevice(qir::kOsDevice, info).Code(), qir::kErrBootIniDevice);
  // This entry is the default already, yet the call has to report failure.
  EXPECT_FALSE(parser_->SetDefault(*xp));
  EXPECT_FALSE(parser_->SetTimeout(1));
  EXPECT_FALSE(parser_->SetTimeoutSavingOld(1));
  // The refused edits must not stay behind in the parser's memory either.
  EXPECT_EQ(static_cast<qir::bootini_parser_impl&>(*parser_).Text(), kText);
  // The entry goes before the parser it came from; Close then ends the mount, so the hash also
  // covers what unmounting might write.
  xp.reset();
  Close();
  EXPECT_EQ(TestSupport::ToolOutput({"sha256sum", disk_->Image()}), before_);
}

// The row's name becomes the end of the test's name, as in FAT16, so it may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, BootIniVolumes, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<KindRow>& info) { return std::string(info.param.name); });

// The digit after "OS Loader V" decides: 3 gives kind 1, 4 and 5 give kind 2, and 6 gives kind 3.
// Letter case does not matter, and the text may stand thousands of bytes into the file. With no
// digit after it, no such text or no loader file, the answer is 3 as well.
TEST(BootIniLoaderKind, FromTheNtLoadersVersionText) {
  const struct {
    const char* what;
    std::string ntldr;  // empty: no loader
    uint32_t kind;
  } cases[] = {
      {"version 3", std::string(100, 'x') + "OS Loader V3.51", 1},
      {"version 4, lower case", "os loader v4.00 ", 2},
      {"version 5 at the end", std::string(5000, '\0') + "OS Loader V5.2" + '\0', 2},
      {"version 6", "OS Loader V6.0", 3},
      {"the text is the last bytes", "OS Loader V", 3},
      {"no version text", "NTLDR", 3},
      {"no loader", "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tree = std::make_shared<Fakes::PagedMemoryTree>();
    tree->AddFile(u"boot.ini", kText);
    // An empty string leaves the file out altogether instead of adding one of zero length.
    if (!c.ntldr.empty()) tree->AddFile(u"ntldr", c.ntldr);
    Fakes::PagedDirectory root(tree, u"");
    boost::shared_ptr<qir::nt_boot_parser> parser = qir::CreateBootIniParser(&root);
    ASSERT_TRUE(parser);
    EXPECT_EQ(parser->GetLoaderKind(), c.kind);
  }
}

}  // namespace BootIniVolumeTest
