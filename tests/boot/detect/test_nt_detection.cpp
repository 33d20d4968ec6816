// Windows NT-family detection from an NT loader's boot.ini over FAT images
// (mkfs.fat and mcopy): the boot partition holds "ntldr" and boot.ini, the
// entry's partition a kernel written as a PE file; only a kernel the type
// table knows gives a record, and each system is reported once.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "boot/detect/os_iterators.h"
#include "common/text.h"
#include "tests/boot/detect/detection_test_support.h"
#include "tests/boot/detect/fake_detection_workspace.h"
#include "tests/boot/workspace/pe_image.h"
#include "tests/support/process.h"

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

std::string Kernel(uint16_t major, uint16_t minor) {
  TestPe::PeShape shape;
  shape.versionMs = (static_cast<uint32_t>(major) << 16) | minor;
  const std::vector<uint8_t> bytes = TestPe::MakePe(shape);
  return std::string(bytes.begin(), bytes.end());
}

std::string Ntldr(const std::string& version) { return DetectTest::LoaderFile(4096, "OS Loader V" + version); }

std::string BootIni(const std::string& entries) {
  return "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS\r\n"
         "[operating systems]\r\n" + entries;
}

const std::string kXpEntries =
    "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"Microsoft Windows XP Professional\" /fastdetect\r\n"
    "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"XP debug\" /fastdetect /debug\r\n";

TEST(NtDetection, BootIniEntriesOverFatImages) {
  const struct {
    const char* what;
    Files boot;
    uint16_t major, minor;  // 0: no kernel
    uint32_t osType;        // 0: nothing found
    const char* name;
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
    Files systemFiles;
    DetectTest::FatVolume system(systemFiles, false);
    system.MakeDirectory("WINDOWS");
    system.MakeDirectory("WINDOWS/system32");
    if (c.major != 0) {
      TestSupport::TempDir scratch("corvane-nt-kernel");
      const std::string local = scratch / "ntoskrnl.exe";
      std::ofstream(local, std::ios::binary) << Kernel(c.major, c.minor);
      const TestSupport::RunResult r =
          FatTest::Mtools("mcopy", system.Image(), {local, "::/WINDOWS/system32/ntoskrnl.exe"});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string bootSum = TestSupport::FileSha256(boot.Image());
    const std::string systemSum = TestSupport::FileSha256(system.Image());
    FakeDetect::PartitionSpec first;
    first.fsType = 13;
    first.image = boot.Image();
    FakeDetect::PartitionSpec second;
    second.number = 2;
    second.fsType = 13;
    second.image = system.Image();
    FakeDetect::Workspace ws({{2, {first, second}}});
    DetectTest::TraceCapture trace;
    qir::DetectOsIteratorImpl it(ws.computer, qir::DiskFilter());
    it.DetectNtldrPartition(ws.At(0)->get_disk(), ws.At(0));
    it.Rewind();
    std::vector<boost::shared_ptr<qir::os_info>> found;
    for (; it.IsValid(); it.Next()) found.push_back(it.Current());

    ASSERT_EQ(found.size(), c.osType == 0 ? 0u : 1u);
    if (c.osType != 0) {
      EXPECT_EQ(found[0]->GetOsType(), c.osType);
      EXPECT_EQ(Common::ToUtf8(found[0]->GetName()), c.name);
      EXPECT_EQ(found[0]->GetBootPartition().get(), ws.At(0).get());
      EXPECT_EQ(found[0]->GetSystemPartition().get(), ws.At(1).get());
      // The boot.ini family keys its entries in lower case.
      EXPECT_TRUE(qir::EqualsNoCase(found[0]->GetSystemRoot(), u"WINDOWS"));
    }
    if (*c.traced != 0) EXPECT_TRUE(trace.Has(c.traced)) << c.traced;
    EXPECT_TRUE(trace.Skipped().empty());
    EXPECT_EQ(ws.Writes(), 0u);
    EXPECT_EQ(TestSupport::FileSha256(boot.Image()), bootSum);
    EXPECT_EQ(TestSupport::FileSha256(system.Image()), systemSum);
  }
}

}  // namespace
