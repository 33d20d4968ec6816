// Windows 9x detection over FAT images that mkfs.fat made and mcopy
// filled, behind a fake computer that gives drive letters (the engine's
// partitions of a Linux host have none); and the INI walk as a table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/detect/os_iterators.h"
#include "boot/detect/win9x_detection.h"
#include "tests/boot/detect/detection_test_support.h"
#include "tests/boot/detect/fake_detection_workspace.h"
#include "tests/support/process.h"

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

TEST(Win9xIni, TheWindowsDirectoryOfThePathsSection) {
  // A null in the last field means that no directory is found. The search ends for good at the
  // second header, and also at an empty WinDir value, even when a usable one follows. The binary
  // text is built with an explicit length because it contains zero bytes, at which a plain C
  // string would end.
  const struct {
    const char* what;
    std::string text;
    const char* found;
  } cases[] = {
      {"plain", "[Paths]\r\nWinDir=C:\\WINDOWS\r\n", "C:\\WINDOWS"},
      {"header in any case with blanks", "[ paths ]\nwindir=D:\\WIN98\n", "D:\\WIN98"},
      {"blanks around the equals sign", "[Paths]\n\t WinDir \t=\t E:\\W  \t\n", "E:\\W"},
      {"no equals sign", "[Paths]\nWinDir   C:\\WINDOWS\n", "C:\\WINDOWS"},
      {"header without a closing bracket", "[Paths\nWinDir=C:\\X\n", "C:\\X"},
      {"other keys first", "[Paths]\nWinBootDir=C:\\B\nUninstallDir=C:\\\nWinDir=C:\\W\n", "C:\\W"},
      {"last line without LF", "[Paths]\nWinDir=C:\\LAST", "C:\\LAST"},
      {"before any header", "WinDir=C:\\WINDOWS\n[Paths]\n", nullptr},
      {"under another section", "[Options]\nWinDir=C:\\WINDOWS\n", nullptr},
      {"a second header ends the search", "[Paths]\nHostWinBootDrv=C\n[Options]\n[Paths]\nWinDir=C:\\W\n",
       nullptr},
      {"an empty value", "[Paths]\nWinDir=\nWinDir=C:\\W\n", nullptr},
      {"a key that only begins so", "[Paths]\nWinDirs=C:\\W\n", nullptr},
      {"not a text file", std::string("\xEB\x3C\x90MSDOS5.0\0\0[Pat", 16), nullptr},
      {"nothing", "", nullptr},
  };
  for (const auto& c : cases) {
    // The result starts with a text that no case expects, so a failed call has to clear it and may
    // not just leave it alone.
    std::string dir = "unchanged";
    const bool found = qir::FindWin9xWindowsDirectory(reinterpret_cast<const uint8_t*>(c.text.data()),
                                                      static_cast<uint32_t>(c.text.size()), dir);
    EXPECT_EQ(found, c.found != nullptr) << c.what;
    EXPECT_EQ(dir, c.found != nullptr ? c.found : "") << c.what;
  }
}

// The size is chosen to pass both limits the cases below test: a loader of 99,999 bytes gives no
// system, and one of 1,000,001 bytes is not searched for its marker. At 120,000 bytes the marker
// decides the type.
std::string Big(const std::string& marker) { return DetectTest::LoaderFile(120000, marker); }

TEST(Win9xDetection, EdgeCasesOverFatImages) {
  const std::string paths98 = "[Paths]\r\nWinDir=C:\\WINDOWS\r\n";
  // The marker in the loader gives the type: "MSCM" 11 even beside the others, "Windows 98" 9,
  // "FAT32" 8, and none of them 5. A winboot.sys replaces io.sys even if it is too small and
  // io.sys is not, and winboot.ini or msdos.w40 is taken before msdos.sys.
  const struct {
    const char* what;
    Files files;
    uint32_t osType;  // 0: nothing found
    const char* root;
    // The drive letter the detection has to look up, or 0 when it must stop before asking for one.
    char letterAsked;
    const char* traced;
  } cases[] = {
      {"Windows 98", {{"io.sys", Big("Windows 98")}, {"msdos.sys", paths98}}, 9, "WINDOWS", 'C', "windir is C:\\WINDOWS"},
      {"Millennium Edition wins over the other texts",
       {{"io.sys", Big("FAT32 Windows 98 MSCM")}, {"msdos.sys", paths98}}, 11, "WINDOWS", 'C', "io.sys size is 120000"},
      {"95 OSR2", {{"io.sys", Big("FAT32")}, {"msdos.sys", paths98}}, 8, "WINDOWS", 'C', "New OS added"},
      {"95 when the loader names nothing", {{"io.sys", Big("")}, {"msdos.sys", paths98}}, 5, "WINDOWS", 'C',
       "New OS added - Windows 95"},
      {"a loader above 1,000,000 bytes is not read",
       {{"io.sys", DetectTest::LoaderFile(1000001, "Windows 98")}, {"msdos.sys", paths98}}, 5, "WINDOWS", 'C', ""},
      {"lower-case paths header with blanks names drive D",
       {{"io.sys", Big("Windows 98")}, {"msdos.sys", "[ paths ]\nwindir=D:\\WIN98\n"}}, 9, "WIN98", 'D', ""},
      {"winboot.sys is the loader once it has a size",
       {{"winboot.sys", DetectTest::LoaderFile(50000, "")}, {"io.sys", Big("Windows 98")}, {"msdos.sys", paths98}},
       0, "", 0, "io.sys size is 50000"},
      {"winboot.sys large enough types the system",
       {{"winboot.sys", Big("MSCM")}, {"io.sys", Big("")}, {"msdos.sys", paths98}}, 11, "WINDOWS", 'C', ""},
      {"a small loader gives nothing", {{"io.sys", DetectTest::LoaderFile(99999, "")}, {"msdos.sys", paths98}}, 0, "",
       0, "io.sys size is 99999"},
      {"no loader", {{"msdos.sys", paths98}}, 0, "", 0, "io.sys is absent or empty"},
      {"no configuration", {{"io.sys", Big("")}}, 0, "", 0, "msdos.sys is absent"},
      {"winboot.ini comes first",
       {{"io.sys", Big("")}, {"winboot.ini", "[Paths]\nWinDir=C:\\FIRST\n"}, {"msdos.sys", paths98}}, 5, "FIRST", 'C',
       ""},
      {"msdos.w40 before msdos.sys",
       {{"io.sys", Big("")}, {"msdos.w40", "[Paths]\nWinDir=C:\\W40\n"}, {"msdos.sys", paths98}}, 5, "W40", 'C', ""},
      {"an MS-DOS msdos.sys", {{"io.sys", Big("")}, {"msdos.sys", std::string(400, '\x90')}}, 0, "", 0,
       "windir is absent"},
      {"a letter no partition has", {{"io.sys", Big("")}, {"msdos.sys", "[Paths]\nWinDir=Q:\\WINDOWS\n"}}, 0, "",
       'Q', "System partition not defined"},
      {"a directory of the drive alone", {{"io.sys", Big("")}, {"msdos.sys", "[Paths]\nWinDir=C:\n"}}, 5, "", 'C', ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DetectTest::FatVolume volume(c.files);
    const std::string before = TestSupport::FileSha256(volume.Image());
    // Only this partition has an image. The letters C and D go to the two others, so the system
    // partition can come out right only through the letter lookup and not by reusing the boot
    // partition.
    FakeDetect::PartitionSpec boot;
    boot.fsType = 13;
    boot.image = volume.Image();
    boot.primary = false;
    FakeDetect::PartitionSpec other;
    other.number = 2;
    FakeDetect::PartitionSpec third;
    third.number = 3;
    FakeDetect::Workspace ws({{2, {boot, other, third}}});
    ws.computer->letters['C'] = ws.At(1);
    ws.computer->letters['D'] = ws.At(2);
    // Set up before the iterator, so that lines traced while it is built are caught as well as
    // those from moving it.
    DetectTest::TraceCapture trace;
    qir::DetectOsIteratorImpl it(ws.computer, qir::DiskFilter());
    std::vector<boost::shared_ptr<qir::os_info>> found;
    for (; it.IsValid(); it.Next()) found.push_back(it.Current());

    EXPECT_EQ(found.size(), c.osType == 0 ? 0u : 1u);
    // The size is tested again because the failed expectation above does not end the test, and
    // found[0] must not be touched when nothing was found.
    if (c.osType != 0 && found.size() == 1) {
      EXPECT_EQ(found[0]->GetOsType(), c.osType);
      EXPECT_EQ(found[0]->GetName(), qir::OsTypeDisplayName(c.osType));
      EXPECT_EQ(found[0]->GetBootPartition().get(), ws.At(0).get());
      EXPECT_EQ(found[0]->GetSystemPartition().get(), ws.At(c.letterAsked == 'D' ? 2 : 1).get());
      // The root comes without drive and leading backslash: "C:\WINDOWS" gives "WINDOWS", and "C:"
      // alone gives an empty root, which is still a system.
      EXPECT_EQ(Common::ToUtf8(found[0]->GetSystemRoot()), c.root);
    }
    if (c.letterAsked != 0) {
      ASSERT_EQ(ws.computer->lettersAsked.size(), 1u);
      EXPECT_EQ(ws.computer->lettersAsked[0].first, c.letterAsked);
      // Windows 95 assigns letters as DOS does, the later ones as 95 OSR2.
      EXPECT_EQ(ws.computer->lettersAsked[0].second, c.osType == 5 || c.osType == 0 ? 2u : 3u);
    } else {
      EXPECT_TRUE(ws.computer->lettersAsked.empty());
    }
    // An empty text means the row makes no claim about the trace.
    if (*c.traced != 0) EXPECT_TRUE(trace.Has(c.traced)) << c.traced;
    // The boot partition mounted once, by this check alone.
    EXPECT_EQ(ws.counters.mounts, 1u);
    EXPECT_EQ(ws.Writes(), 0u);
    EXPECT_EQ(TestSupport::FileSha256(volume.Image()), before);
  }
}

}  // namespace
