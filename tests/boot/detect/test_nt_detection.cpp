// Windows NT-family detection from an NT loader's boot.ini over FAT images
// (mkfs.fat and mcopy): the boot partition holds "ntldr" and boot.ini, the
// entry's partition a kernel written as a PE file; only a kernel the type
// table knows gives a record, and each system is reported once.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "boot/detect/os_iterators.h"
#include "boot/detect/partition_file_utils.h"
#include "common/text.h"
#include "tests/boot/detect/detection_test_support.h"
#include "tests/boot/detect/fake_detection_workspace.h"
#include "tests/boot/workspace/pe_image.h"
#include "tests/boot/bootcfg/bcd_test_support.h"
#include "tests/boot/registry/hive_test_support.h"
#include "tests/support/process.h"

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// The version is packed with the major number in the high 16 bits and the minor in the low 16, so
// 5.1 becomes 0x00050001. The string is built from the byte range and not from a C string, because
// a PE file holds zero bytes that would cut it short.
std::string Kernel(uint16_t major, uint16_t minor) {
  TestPe::PeShape shape;
  shape.versionMs = (static_cast<uint32_t>(major) << 16) | minor;
  const std::vector<uint8_t> bytes = TestPe::MakePe(shape);
  return std::string(bytes.begin(), bytes.end());
}

// The version is given as text such as "5.1", which makes "OS Loader V5.1". The case of a loader
// without a version calls LoaderFile directly with an empty text instead.
std::string Ntldr(const std::string& version) { return DetectTest::LoaderFile(4096, "OS Loader V" + version); }

// The default line names partition(2) whatever the entries say, and the case whose only entry
// names partition(7) still expects nothing, so the entries decide what is found. Each entry must
// bring its own line end.
std::string BootIni(const std::string& entries) {
  return "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS\r\n"
         "[operating systems]\r\n" + entries;
}

// Both lines name the same partition and directory and differ only in text and switches. Cases
// that find a system expect one record, carrying the first line's text.
const std::string kXpEntries =
    "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"Microsoft Windows XP Professional\" /fastdetect\r\n"
    "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"XP debug\" /fastdetect /debug\r\n";

// A FAT volume holding WINDOWS\system32 and, unless major is 0, a kernel
// of that version in it.
std::unique_ptr<DetectTest::FatVolume> SystemVolume(uint16_t major, uint16_t minor) {
  std::unique_ptr<DetectTest::FatVolume> system(new DetectTest::FatVolume(Files(), false));
  system->MakeDirectory("WINDOWS");
  system->MakeDirectory("WINDOWS/system32");
  // With major 0 the directories are still made, so the kernel is the one thing missing from the
  // volume.
  if (major != 0) {
    TestSupport::TempDir scratch("corvane-nt-kernel");
    const std::string local = scratch / "ntoskrnl.exe";
    // The stream is a temporary that closes at the end of this statement, so the whole kernel is
    // on disk before mcopy reads it. The scratch directory has to live until the copy is done.
    std::ofstream(local, std::ios::binary) << Kernel(major, minor);
    const TestSupport::RunResult r = FatTest::Mtools("mcopy", system->Image(), {local, "::/WINDOWS/system32/ntoskrnl.exe"});
    // An ASSERT can't be used here, since it returns without a value and this function returns the
    // volume. A failed copy is reported and the caller goes on with a volume that has no kernel.
    EXPECT_EQ(r.status, 0) << r.err;
  }
  return system;
}

TEST(NtDetection, BootIniEntriesOverFatImages) {
  // The type follows the kernel's version and the name follows boot.ini, so a 5.2 kernel under an
  // XP entry is expected as type 21 with the XP text. The loader's version need not agree with the
  // kernel's: a 5.1 loader leads to a 10.0 kernel of type 26.
  const struct {
    const char* what;
    Files boot;
    uint16_t major, minor;  // 0: no kernel
    uint32_t osType;        // 0: nothing found
    const char* name;
    // A text the trace must hold; when it is empty the trace is not searched.
    const char* traced;
  } cases[] = {
      {"XP: a normal and a debug entry give one system",
       {{"ntldr", Ntldr("5.1")}, {"boot.ini", BootIni(kXpEntries)}}, 5, 1, 20, "Microsoft Windows XP Professional",
       "System partition not defined!"},
      {"Server 2003", {{"ntldr", Ntldr("5.2")}, {"boot.ini", BootIni(kXpEntries)}}, 5, 2, 21,
       "Microsoft Windows XP Professional", ""},
      {"a 5.3 kernel gives nothing", {{"ntldr", Ntldr("5.1")}, {"boot.ini", BootIni(kXpEntries)}}, 5, 3, 0, "", ""},
      {"a 10.0 kernel is the newest type", {{"ntldr", Ntldr("5.1")}, {"boot.ini", BootIni(kXpEntries)}}, 10, 0, 26,
       "Microsoft Windows XP Professional", ""},
      {"NT 3 loader", {{"ntldr", Ntldr("3.51")}, {"boot.ini", BootIni(kXpEntries)}}, 3, 51, 17,
       "Microsoft Windows XP Professional", ""},
      {"a loader without a version text is not read",
       {{"ntldr", DetectTest::LoaderFile(4096, "")}, {"boot.ini", BootIni(kXpEntries)}}, 5, 1, 0, "", ""},
      {"no kernel under the root", {{"ntldr", Ntldr("5.1")}, {"boot.ini", BootIni(kXpEntries)}}, 0, 0, 0, "", ""},
      {"no ntldr", {{"boot.ini", BootIni(kXpEntries)}}, 5, 1, 0, "", "ntldr is absent or empty"},
      {"no boot.ini", {{"ntldr", Ntldr("5.1")}}, 5, 1, 0, "", "boot.ini is absent or empty"},
      {"a partition the disk does not have",
       {{"ntldr", Ntldr("5.1")},
        {"boot.ini", BootIni("multi(0)disk(0)rdisk(0)partition(7)\\WINDOWS=\"gone\"\r\n")}},
       5, 1, 0, "", "System partition not defined!"},
      {"a percent sign is traced as it stands",
       {{"ntldr", Ntldr("5.1")},
        {"boot.ini", BootIni("multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"100%s %n\" /fastdetect\r\n")}},
       5, 1, 20, "100%s %n", "\"100%s %n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DetectTest::FatVolume boot(c.boot, false);
    const std::unique_ptr<DetectTest::FatVolume> system = SystemVolume(c.major, c.minor);
    // The checksums are taken before detection and compared at the end of the case, so a change
    // made to an image file shows even if the workspace's own write counter missed it.
    const std::string bootSum = TestSupport::FileSha256(boot.Image());
    const std::string systemSum = TestSupport::FileSha256(system->Image());
    FakeDetect::PartitionSpec first;
    first.fsType = 13;
    first.image = boot.Image();
    FakeDetect::PartitionSpec second;
    // The number must be 2, because partition(2) in the boot.ini entries has to lead to this
    // volume. It is the workspace's second partition, so the checks below reach it as At(1).
    second.number = 2;
    second.fsType = 13;
    second.image = system->Image();
    FakeDetect::Workspace ws({{2, {first, second}}});
    // The capture has to exist before detection runs, or the messages checked below would be lost.
    DetectTest::TraceCapture trace;
    qir::DetectOsIteratorImpl it(ws.computer, qir::DiskFilter());
    it.DetectNtldrPartition(ws.At(0)->get_disk(), ws.At(0));
    // Detection gathers the records first; the iterator is then set to the start and walked like
    // any other.
    it.Rewind();
    std::vector<boost::shared_ptr<qir::os_info>> found;
    for (; it.IsValid(); it.Next()) found.push_back(it.Current());

    // This has to be an ASSERT, as found[0] is read next and an empty vector has no such element.
    // A failure leaves the whole test, so the later cases don't run.
    ASSERT_EQ(found.size(), c.osType == 0 ? 0u : 1u);
    if (c.osType != 0) {
      EXPECT_EQ(found[0]->GetOsType(), c.osType);
      EXPECT_EQ(Common::ToUtf8(found[0]->GetName()), c.name);
      // Raw pointers are compared, so the record must hold the workspace's own partition objects
      // and not equal copies. The boot partition is the one with ntldr, the system partition the
      // one with the kernel.
      EXPECT_EQ(found[0]->GetBootPartition().get(), ws.At(0).get());
      EXPECT_EQ(found[0]->GetSystemPartition().get(), ws.At(1).get());
      // The boot.ini family keys its entries in lower case.
      EXPECT_TRUE(qir::EqualsNoCase(found[0]->GetSystemRoot(), u"WINDOWS"));
    }
    if (*c.traced != 0) EXPECT_TRUE(trace.Has(c.traced)) << c.traced;
    EXPECT_TRUE(trace.Skipped().empty());
    EXPECT_EQ(ws.Writes(), 0u);
    EXPECT_EQ(TestSupport::FileSha256(boot.Image()), bootSum);
    EXPECT_EQ(TestSupport::FileSha256(system->Image()), systemSum);
  }
}

// Objects of the store refer to each other by these texts. The boot manager's object names this
// one twice, once alone and once in its ordered list.
constexpr char kLoader[] = "{11111111-1111-4111-8111-111111111111}";
constexpr char kLegacy[] = "{466f5a88-0af2-4f76-9038-095b170dc21c}";
constexpr uint32_t kFakeSignature = 0x12345678;  // every disk of the fake

// A store whose loader names a partition by signature and start.
std::string StoreText(uint64_t start512, bool withLegacy) {
  using BcdTest::Bnr;
  using BcdTest::Sz;
  // The same device bytes go into both device values of the loader object, so the loader and its
  // Windows directory lie on one partition. The signature and start have to match the fake's disk
  // for the partition to be found.
  const BcdTest::Bytes device = BcdTest::MbrPartition(6, kFakeSignature, start512);
  std::vector<std::string> order{kLoader};
  // The identifier is added to the list under the same condition as its object further down, so
  // the list never names an object the store lacks.
  if (withLegacy) order.push_back(kLegacy);
  std::vector<BcdTest::Object> objects{
      {BcdTest::kBootManager, 0x10100002, {{0x23000003, Sz(kLoader)}, {0x24000001, BcdTest::Msz(order)}}},
      {kLoader, 0x10200003,
       {{0x12000004, Sz("Windows 7")},
        {0x12000002, Sz("\\Windows\\system32\\winload.exe")},
        {0x22000002, Sz("\\Windows")},
        {0x11000001, Bnr(device)},
        {0x21000001, Bnr(device)}}}};
  // This object has a text and a path but no device. The test expects its boot.ini to be read from
  // the root that holds the store.
  if (withLegacy) objects.push_back({kLegacy, 0x10300006, {{0x12000004, Sz("Earlier Windows")}, {0x12000002, Sz("\\ntldr")}}});
  return BcdTest::RegText(objects);
}

TEST(NtDetection, BootManagerStoresOverFatImages) {
  // The fake numbers its partitions' starts 2048 sectors apart: partition 2
  // starts at 4096; partition 3 holds an XP reached through boot.ini.
  const std::string xpIni =
      BootIni("multi(0)disk(0)rdisk(0)partition(3)\\WINDOWS=\"Microsoft Windows XP\" /fastdetect\r\n");
  // Partition 3 starts at 6144, so a start of 6144 + 1 lies inside it and yet must find nothing:
  // the start has to match exactly.
  const struct {
    const char* what;
    std::string store;  // empty: no Boot\BCD; "junk": not a hive
    bool bootmgr;
    // The order counts, since the whole list is compared: the loader's own system comes before the
    // one reached through boot.ini.
    std::vector<std::pair<std::string, uint32_t>> found;  // name, type
    const char* traced;
  } cases[] = {
      {"7: the loader names partition 2 by signature and start", StoreText(4096, false), true, {{"Windows 7", 23}},
       ""},
      {"a start nothing has", StoreText(6144 + 1, false), true, {}, "System partition not defined!"},
      {"the legacy loader's entry leads to boot.ini of the same root", StoreText(4096, true), true,
       {{"Windows 7", 23}, {"Microsoft Windows XP", 20}}, ""},
      {"no bootmgr: the NT loader is tried", StoreText(4096, false), false, {{"Microsoft Windows XP", 20}},
       "Bootmgr is absent. Try to detect ntldr"},
      {"a store that is not a hive gives nothing and throws nothing", "junk", true, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::TempDir scratch("corvane-nt-bcd");
    // Every case has ntldr and a boot.ini that leads to XP. A case with bootmgr that doesn't
    // expect XP therefore also shows that the NT loader was not tried on the side.
    Files bootFiles{{"ntldr", Ntldr("5.1")}, {"boot.ini", xpIni}};
    if (c.bootmgr) bootFiles.push_back({"bootmgr", "loader"});
    DetectTest::FatVolume boot(bootFiles, false);
    boot.MakeDirectory("Boot");
    const std::string hive = scratch / "BCD";
    if (c.store == "junk") {
      std::ofstream(hive, std::ios::binary) << std::string(8192, 'j');
    } else {
      // A base hive is written first, because the store is registry text that Merge puts into an
      // existing hive file.
      HiveTest::WriteFile(hive, HiveTest::SmallestHive(3));
      HiveTest::Merge(hive, c.store, scratch);
    }
    // The store is copied even when bootmgr is left out, so that case turns on the missing loader
    // and not on a missing store.
    ASSERT_EQ(FatTest::Mtools("mcopy", boot.Image(), {hive, "::/Boot/BCD"}).status, 0);
    // The kernel versions give the types expected above: 6.1 gives 23 and 5.1 gives 20.
    const std::unique_ptr<DetectTest::FatVolume> seven = SystemVolume(6, 1);
    const std::unique_ptr<DetectTest::FatVolume> xp = SystemVolume(5, 1);
    std::vector<std::string> sums;
    for (const std::string& image : {boot.Image(), seven->Image(), xp->Image()})
      sums.push_back(TestSupport::FileSha256(image));

    std::vector<FakeDetect::PartitionSpec> specs(3);
    // The order must be that of the checksums above, since both are read with the same index at
    // the end. It also makes partition 2 the Windows 7 volume and partition 3 the XP one.
    const std::string images[] = {boot.Image(), seven->Image(), xp->Image()};
    for (uint32_t i = 0; i < 3; ++i) {
      specs[i].number = i + 1;
      specs[i].fsType = 13;
      specs[i].image = images[i];
    }
    FakeDetect::Workspace ws({{2, specs}});
    DetectTest::TraceCapture trace;
    qir::DetectOsIteratorImpl it(ws.computer, qir::DiskFilter());
    it.DetectBootmgrPartition(ws.At(0)->get_disk(), ws.At(0));
    it.Rewind();
    std::vector<std::pair<std::string, uint32_t>> found;
    for (; it.IsValid(); it.Next()) {
      found.emplace_back(Common::ToUtf8(it.Current()->GetName()), it.Current()->GetOsType());
      EXPECT_EQ(it.Current()->GetBootPartition().get(), ws.At(0).get());
      // The record was just appended, so found.back() is the current one. Type 23 must lie on the
      // second partition, the other system on the third.
      EXPECT_EQ(it.Current()->GetSystemPartition().get(), ws.At(found.back().second == 23 ? 1 : 2).get());
    }
    EXPECT_EQ(found, c.found);
    if (*c.traced != 0) EXPECT_TRUE(trace.Has(c.traced)) << c.traced;
    EXPECT_EQ(ws.Writes(), 0u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(TestSupport::FileSha256(images[i]), sums[i]);
  }
}

TEST(NtDetection, AnEfiSystemPartitionsStoreNamesItsSystem) {
  // The store of EFI\Microsoft\Boot; without "Microsoft" nothing is read.
  for (const bool withMicrosoft : {true, false}) {
    SCOPED_TRACE(withMicrosoft ? "EFI\\Microsoft\\Boot\\BCD" : "no EFI\\Microsoft");
    TestSupport::TempDir scratch("corvane-nt-esp");
    DetectTest::FatVolume esp(Files(), false);
    esp.MakeDirectory("EFI");
    esp.MakeDirectory("EFI/Boot");
    // EFI and EFI/Boot exist in both rounds, so the directory handed to the detector can be opened
    // either way and only the Microsoft branch differs.
    if (withMicrosoft) {
      esp.MakeDirectory("EFI/Microsoft");
      esp.MakeDirectory("EFI/Microsoft/Boot");
      const std::string hive = scratch / "BCD";
      HiveTest::WriteFile(hive, HiveTest::SmallestHive(3));
      HiveTest::Merge(hive, StoreText(4096, false), scratch);
      ASSERT_EQ(FatTest::Mtools("mcopy", esp.Image(), {hive, "::/EFI/Microsoft/Boot/BCD"}).status, 0);
      const std::string manager = scratch / "bootmgfw.efi";
      std::ofstream(manager) << "loader";
      ASSERT_EQ(FatTest::Mtools("mcopy", esp.Image(), {manager, "::/EFI/Microsoft/Boot/bootmgfw.efi"}).status, 0);
    }
    const std::unique_ptr<DetectTest::FatVolume> ten = SystemVolume(10, 0);
    const std::string espSum = TestSupport::FileSha256(esp.Image());
    std::vector<FakeDetect::PartitionSpec> specs(2);
    specs[0].fsType = 13;
    specs[0].image = esp.Image();
    specs[1].number = 2;
    specs[1].fsType = 13;
    specs[1].image = ten->Image();
    FakeDetect::Workspace ws({{2, specs}});
    DetectTest::TraceCapture trace;
    qir::DetectOsIteratorImpl it(ws.computer, qir::DiskFilter());
    {
      // The inner block ends the mount before the results are read. The directory is declared
      // after the root it was opened from, so it is released first.
      const qir::MountedRoot root(*ws.At(0));
      ASSERT_NE(root.get(), nullptr);
      std::unique_ptr<ri_dir> efi(qir::OpenChildDirectory(*root.get(), u"EFI"));
      ASSERT_TRUE(efi);
      it.DetectUefiWindows(ws.At(0)->get_disk(), ws.At(0), *efi);
    }
    it.Rewind();
    std::vector<boost::shared_ptr<qir::os_info>> found;
    for (; it.IsValid(); it.Next()) found.push_back(it.Current());
    ASSERT_EQ(found.size(), withMicrosoft ? 1u : 0u);
    if (withMicrosoft) {
      // The store's text says "Windows 7" while the kernel is 10.0, so this shows that the type
      // comes from the kernel and the name from the store.
      EXPECT_EQ(found[0]->GetOsType(), 26u);
      EXPECT_EQ(Common::ToUtf8(found[0]->GetName()), "Windows 7");
      EXPECT_EQ(found[0]->GetBootPartition().get(), ws.At(0).get());
      EXPECT_EQ(found[0]->GetSystemPartition().get(), ws.At(1).get());
    }
    EXPECT_EQ(ws.Writes(), 0u);
    EXPECT_EQ(TestSupport::FileSha256(esp.Image()), espSum);
  }
}

}  // namespace
