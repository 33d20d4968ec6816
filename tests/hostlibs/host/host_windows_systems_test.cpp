// Offline Windows installations on images made at test time (XP on NTFS
// through boot.ini, 7 with a System Reserved partition and a BCD, the same
// on 4096-byte sectors, 10 on UEFI with an ESP on GPT) through
// `corvane-inspect --os --json` and `view`, one image at a time and all
// three together; partition numbers and starts against `sfdisk --json`,
// nothing written by looking; and a move of the 7's system partition
// committed with its boot stores rewritten.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/guid.h"
#include "tests/boot/detect/windows_images.h"
#include "tests/boot/registry/hive_test_support.h"
#include "tests/boot/restore/restore_test_support.h"
#include "tests/boot/restore/store_test_support.h"
#include "tests/boot/uefi/uefi_machine.h"
#include "tests/support/process.h"

namespace WindowsSystemsTest {

using boost::property_tree::ptree;

// Runs the inspector and the host on generated Windows disks and compares what they print with
// what other tools read from the same images. The first two tests take their images from Rows()
// and hash them before and after, while the last builds its own 7 and a folder of firmware
// variables, does a dry run, commits, and reads every store back. There the partition table is
// read first, since the start found in it gives the values expected in the BCD, the firmware entry
// and the SYSTEM hive. Builders report through a string: empty means ready, a text starting with
// "ntfs-3g cannot mount" skips the test, and anything else fails it. Text that is not JSON is
// recorded as a failure and gives an empty tree, so later lookups in it fail too.
ptree Json(const std::string& text) {
  ptree tree;
  std::istringstream in(text);
  try {
    boost::property_tree::read_json(in, tree);
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what() << ": " << text;
  }
  return tree;
}

// Keeps the 64 hex digits and drops the file name that sha256sum prints after them.
std::string Sha256(const std::string& file) { return TestSupport::RunProgram({"sha256sum", file}).out.substr(0, 64); }

using WinImages::SfdiskStart;

// One installation to build and what both programs should say about it. Partition numbers count
// from 1.
struct Row {
  const char* what;
  // Takes the scratch directory and the image's path; returns "" once the image is ready,
  // otherwise the reason it is not.
  std::function<std::string(const TestSupport::TempDir&, const std::string&)> make;
  uint32_t sectorSize;
  int type;
  const char* name;
  int boot;
  int system;
};

// The order matters: ThreeImagesTogether picks rows 0, 1 and 3 by index, and the image files are
// named after a row's position.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows{
      {"XP through boot.ini on NTFS", WinImages::MakeXp, 512, 20, "Microsoft Windows XP Professional", 1, 1},
      {"7 with System Reserved and a BCD",
       [](const TestSupport::TempDir& d, const std::string& i) { return WinImages::Make7(d, i, 512); }, 512, 23,
       "Windows 7", 1, 2},
      {"7 on 4096-byte sectors",
       [](const TestSupport::TempDir& d, const std::string& i) { return WinImages::Make7(d, i, 4096); }, 4096, 23,
       "Windows 7", 1, 2},
      {"10 on UEFI", WinImages::Make10, 512, 26, "Windows 10", 1, 3},
  };
  return rows;
}

class HostWindowsSystems : public ::testing::Test {
 protected:
  // The programs take a path alone as 512-byte sectors; another size follows a colon, as in
  // disk-2.img:4096.
  std::string Argument(const std::string& image, uint32_t sectorSize) {
    return sectorSize == 512 ? image : image + ":" + std::to_string(sectorSize);
  }
  // Images come before the command's words, and their order sets the disk numbers: the first is
  // disk 0, the second disk 1.
  TestSupport::RunResult Host(const std::vector<std::string>& images, std::vector<std::string> args) {
    std::vector<std::string> argv{CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN};
    for (const std::string& image : images) argv.insert(argv.end(), {"--image", image});
    argv.insert(argv.end(), args.begin(), args.end());
    return TestSupport::RunProgram(argv);
  }
  TestSupport::TempDir dir_{"corvane-host-windows"};
};

TEST_F(HostWindowsSystems, EachImageThroughInspectAndView) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.what);
    // The row's address less the start of the vector is its index, giving disk-0.img to
    // disk-3.img. This works because the loop holds references into Rows(), not copies.
    const std::string image = dir_ / (std::string("disk-") + std::to_string(&row - Rows().data()) + ".img");
    const std::string why = row.make(dir_, image);
    // rfind from position 0 tests for a prefix. The skip leaves the whole test, so the rows after
    // this one are not run either.
    if (why.rfind("ntfs-3g cannot mount", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    // A fatal assertion inside a builder returns only from the function it is in, so it has to be
    // asked for again here.
    ASSERT_FALSE(HasFatalFailure());
    const std::string before = Sha256(image);
    const std::string argument = Argument(image, row.sectorSize);

    const TestSupport::RunResult records = TestSupport::RunProgram({CORVANE_TEST_INSPECT, "--os", "--json", argument});
    ASSERT_EQ(records.status, 0) << records.err;
    const ptree found = Json(records.out);
    ASSERT_EQ(found.size(), 1u) << records.out;
    const ptree& os = found.begin()->second;
    EXPECT_EQ(os.get<int>("type"), row.type) << records.out;
    EXPECT_EQ(os.get<std::string>("name"), row.name);
    // The records number the partitions of an MBR only.
    if (row.type != 26) {
      EXPECT_EQ(os.get<int>("boot.partition"), row.boot);
      EXPECT_EQ(os.get<int>("system.partition"), row.system);
    }
    // The expected starts come from sfdisk reading the same image, so the rows need only partition
    // numbers. This holds for the GPT disk as well, whose numbers the inspector does not give.
    EXPECT_EQ(os.get<uint64_t>("boot.start"), SfdiskStart(image, row.boot));
    EXPECT_EQ(os.get<uint64_t>("system.start"), SfdiskStart(image, row.system));

    const TestSupport::RunResult json = Host({argument}, {"view", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const ptree tree = Json(json.out);
    // The running host's own system, then the offline one.
    ASSERT_EQ(tree.get_child("systems").size(), 2u) << json.out;
    const ptree& listed = std::next(tree.get_child("systems").begin())->second;
    EXPECT_EQ(listed.get<std::string>("type"), "windows") << json.out;
    EXPECT_EQ(listed.get<std::string>("running"), "false");
    // The root keeps the case of the installation: XP's directory is in capitals, the later ones
    // are not.
    const std::string root = row.type == 20 ? "\\WINDOWS" : "\\Windows";
    EXPECT_EQ(listed.get<std::string>("root"), root);
    EXPECT_EQ(listed.get<int>("systemdisk"), 0);
    EXPECT_EQ(listed.get<int>("systempartition"), row.system);
    EXPECT_EQ(listed.get<int>("bootdisk"), 0);
    EXPECT_EQ(listed.get<int>("bootpartition"), row.boot);
    const TestSupport::RunResult text = Host({argument}, {"view"});
    ASSERT_EQ(text.status, 0) << text.err;
    // Systems count from 0 in the text, and 0 is the running host's, so the image's system is
    // number 1.
    EXPECT_NE(text.out.find("\nsystem 1: "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(" (windows, offline), id "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("system: disk 0 partition " + std::to_string(row.system) + " " +
                            root + ", boot: disk 0 partition " +
                            std::to_string(row.boot) + "\n"),
              std::string::npos)
        << text.out;
    // The one comparison covers all three runs above: inspect, view as JSON and view as text.
    EXPECT_EQ(Sha256(image), before);
  }
}

TEST_F(HostWindowsSystems, ThreeImagesTogether) {
  std::vector<std::string> images, sums;
  // Row 2 is left out: its 4096-byte sectors need the size after the path, and the images here are
  // passed as bare paths.
  for (const size_t at : {size_t{0}, size_t{1}, size_t{3}}) {
    const std::string image = dir_ / ("three-" + std::to_string(at) + ".img");
    const std::string why = Rows()[at].make(dir_, image);
    if (why.rfind("ntfs-3g cannot mount", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "") << Rows()[at].what;
    images.push_back(image);
    sums.push_back(Sha256(image));
  }
  const TestSupport::RunResult json = Host(images, {"view", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const ptree tree = Json(json.out);
  // The host's own system and one for each of the three images.
  ASSERT_EQ(tree.get_child("systems").size(), 4u) << json.out;
  std::vector<std::string> names;
  std::vector<std::string> ids;
  bool first = true;
  for (const auto& entry : tree.get_child("systems")) {
    const ptree& s = entry.second;
    // The running system must come first; it is checked and passed over, so only offline systems
    // reach the ids below.
    if (first) {
      EXPECT_EQ(s.get<std::string>("running"), "true");
      first = false;
      continue;
    }
    EXPECT_EQ(s.get<std::string>("type"), "windows") << json.out;
    EXPECT_EQ(s.get<std::string>("running"), "false");
    // ptree keeps a JSON null as the text "null", so this asks that each system was matched to a
    // disk and a partition.
    EXPECT_NE(s.get<std::string>("systemdisk"), "null");
    EXPECT_NE(s.get<std::string>("bootpartition"), "null");
    EXPECT_EQ(s.get<std::string>("root").substr(0, 1), "\\");
    ids.push_back(s.get<std::string>("id"));
  }
  // Three systems, each its own.
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_NE(ids[0], ids[2]);
  const TestSupport::RunResult text = Host(images, {"view"});
  ASSERT_EQ(text.status, 0) << text.err;
  for (const char* line : {"\nsystem 1: ", "\nsystem 2: ", "\nsystem 3: "})
    EXPECT_NE(text.out.find(line), std::string::npos) << text.out;
  // The list has to stop at 3; a fourth offline system would mean that one image was counted
  // twice.
  EXPECT_EQ(text.out.find("\nsystem 4: "), std::string::npos) << text.out;
  for (size_t i = 0; i < images.size(); ++i) EXPECT_EQ(Sha256(images[i]), sums[i]) << images[i];
}

// A 7 whose System Reserved partition holds bootmgr, a BCD (the boot
// manager and a loader naming partition 2 by signature and byte offset) and
// a boot.ini beside an NT 5 loader. Its Windows partition moves within the
// disk, onto a second dos image, onto a gpt image, or is resized from its
// start: after the commit every device names the new place, read by the
// test's own decoder from hivexget's bytes against sfdisk and sgdisk, and
// boot.ini's partition(N) follows. A dry run changes no image.
const char kSevenBootIni[] =
    "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS\r\n"
    "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"Windows\" /fastdetect\r\n";

std::string MakeSevenWithBootIni(const TestSupport::TempDir& dir, const std::string& image) {
  // Of the 80 MiB the two partitions take 1 to 25 and 25 to 45 MiB (51200 sectors are 25 MiB,
  // 40960 are 20), which leaves 35 MiB at the end for the move within the disk.
  WinImages::Builder b(dir, image, 80 * WinImages::kMiB, 512);
  b.Table("label: dos\nlabel-id: 0x0A0B0C0D\nstart=2048, size=49152, type=7, bootable\n"
          "start=51200, size=40960, type=7\n");
  // Table gives no result to test, so a failed assertion in it is noticed here; the non-empty text
  // then fails the caller's check.
  if (::testing::Test::HasFatalFailure()) return "sfdisk";
  const std::string store = WinImages::BcdStore(
      dir, WinImages::LoaderStore(WinImages::kLoader7, "Windows 7", WinImages::Device7(), false));
  // The offset and size repeat partition 1 of the table in bytes: sector 2048 is 1 MiB and 49152
  // sectors are 24 MiB.
  std::string why = b.Put({1 * WinImages::kMiB, 24 * WinImages::kMiB, true, "System Reserved", "BOOTMGR",
                           {{"bootmgr", "loader"},
                            {"Boot/BCD", store},
                            {"ntldr", std::string(2000, 'x') + "OS Loader V5.1" + std::string(2000, 'x')},
                            {"boot.ini", kSevenBootIni}}});
  if (!why.empty()) return why;
  // SYSTEM, whose MountedDevices names C: by the disk's signature and the
  // Windows partition's offset (and no volume instances), and SOFTWARE.
  const std::string hive = dir / "seven-system";
  HiveTest::WriteFile(hive, HiveTest::SmallestHive(3));
  // The value's name is escaped twice, once for C++ and once for the registry text, and ends up as
  // \DosDevices\C:. Its data is the disk's signature with the byte offset 51200 * 512 = 26214400,
  // which must match the table above for the letter to belong to the Windows partition.
  HiveTest::Merge(hive,
                  "[\\Select]\n\"Current\"=dword:00000001\n\n[\\ControlSet001]\n\n[\\MountedDevices]\n"
                  "\"\\\\DosDevices\\\\C:\"=hex:" +
                      RestoreTest::HexBytes(RestoreTest::NtRecord(0x0A0B0C0D, 51200 * 512)) + "\n",
                  dir);
  // The merged hive is taken into memory and its file deleted; SOFTWARE gets a hive with nothing
  // merged into it. Building the strings from iterators keeps the zero bytes that a C string would
  // stop at.
  const HiveTest::Bytes system = HiveTest::ReadFile(hive);
  const HiveTest::Bytes software = HiveTest::SmallestHive(3);
  std::remove(hive.c_str());
  // The offset has to be where the table puts partition 2, sector 51200, or the file system would
  // lie outside its partition.
  return b.Put({WinImages::k7SystemMiB * WinImages::kMiB, 20 * WinImages::kMiB, true, "", "",
                {{"Windows/System32/ntoskrnl.exe", WinImages::Kernel(6, 1)},
                 {"Windows/System32/config/SYSTEM", std::string(system.begin(), system.end())},
                 {"Windows/System32/config/SOFTWARE", std::string(software.begin(), software.end())}}});
}

// The number (1-4) of the MBR slot whose partition starts at `start`, as
// the node counts it; 0 when none does.
int MbrSlotAt(const std::string& image, uint64_t start) {
  std::ifstream in(image, std::ios::binary);
  // Starts as zeros, so a file that is missing or shorter than a sector reads as empty slots and
  // gives 0.
  std::vector<uint8_t> mbr(512, 0);
  in.read(reinterpret_cast<char*>(mbr.data()), 512);
  for (int i = 0; i < 4; ++i) {
    // Four entries of 16 bytes from offset 446, with the type at byte 4 and the little-endian
    // start at byte 8; slot 2, for instance, begins at 462.
    const uint8_t* e = &mbr[0x1BE + 16 * i];
    // The top byte is widened first: as an int, a value of 0x80 or more shifted by 24 would not
    // fit.
    const uint32_t first = e[8] | e[9] << 8 | e[10] << 16 | uint32_t(e[11]) << 24;
    // Type 0 marks an unused slot, whose start field means nothing.
    if (e[4] != 0 && first == start) return i + 1;
  }
  return 0;
}

// Lower case and without 0x, the form in which efibootdump prints numbers after its own prefix.
// Sixteen digits and the ending zero fit in the 24 bytes.
std::string ToHex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

// Returns what follows the label up to the end of its line. When the label is missing, the result
// is a message with the tool's whole output, which then shows up in the failed comparison.
std::string SgdiskField(const std::string& image, const std::string& option, const std::string& label) {
  const TestSupport::RunResult r = TestSupport::RunProgram({PlatformTest::SbinTool("sgdisk"), option, image});
  const size_t at = r.out.find(label);
  if (at == std::string::npos) return "no " + label + " in " + r.out;
  const size_t from = at + label.size();
  return r.out.substr(from, r.out.find('\n', from) - from);
}

// A machine folder whose Boot0001 names the 7's Windows partition (MBR
// form: the disk's signature, its number, start and length) and its
// kernel, laid out by hand from the load option's format.
constexpr char kKernelPath[] = "\\Windows\\System32\\ntoskrnl.exe";

// Writes one variable in the layout of sysfs's efi/vars: a directory named after the variable and
// its vendor GUID, holding a raw_var record that DumpBoot0001 later takes apart.
void PutVariable(const std::string& vars, const std::string& name, const std::vector<uint8_t>& data) {
  const std::string dir = vars + "/" + name + "-" + UefiTest::kGlobal;
  std::filesystem::create_directories(dir);
  const UefiTest::Bytes r = UefiTest::Machine::Record(name, data);
  std::ofstream(dir + "/raw_var", std::ios::binary).write(reinterpret_cast<const char*>(r.data()), r.size());
}

std::vector<uint8_t> WindowsLoadOption() {
  std::vector<uint8_t> b;
  // Appends the low n bytes of v, lowest first: le(51200, 8) gives 00 C8 and six zeros.
  const auto le = [&b](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // Each character becomes its byte and a zero, which is right for ASCII only; the ending zero
  // takes two bytes as well.
  const auto utf16 = [&b](const std::string& text) {
    for (char c : text) b.insert(b.end(), {static_cast<uint8_t>(c), 0});
    b.insert(b.end(), {0, 0});
  };
  const std::string path = kKernelPath;
  // A 4-byte node header, then the 30 characters of the path and its ending zero at two bytes
  // each: 4 + 62 = 66.
  const uint16_t fileLength = static_cast<uint16_t>(4 + 2 * (path.size() + 1));
  le(1, 4);                       // active
  // Covers the device path nodes alone, not the description: 42 for the partition, 66 for the file
  // and 4 for the end node, 112 in all.
  le(42 + fileLength + 4, 2);     // the path list's length
  utf16("Windows");
  // The node's 42 bytes are the header (4), partition number (4), start (8), length (8), signature
  // field (16) and two format bytes. Number, start and length must repeat partition 2 of
  // MakeSevenWithBootIni's table, or the entry would not name the partition being moved.
  b.insert(b.end(), {0x04, 0x01, 42, 0});
  le(2, 4);                       // partition number
  le(51200, 8);                   // start
  le(40960, 8);                   // length
  // The signature field is 16 bytes wide; an MBR signature fills the first four and the two calls
  // below write the twelve zeros.
  le(0x0A0B0C0D, 4);
  le(0, 8);
  le(0, 4);
  b.insert(b.end(), {0x01, 0x01});  // MBR form, MBR signature
  b.insert(b.end(), {0x04, 0x04});
  le(fileLength, 2);
  utf16(path);
  b.insert(b.end(), {0x7F, 0xFF, 0x04, 0x00});
  return b;
}

// Joins each file's path with its hash, so an added, removed or renamed file shows as well as a
// changed one. The paths are sorted because directory iteration has no fixed order. Empty
// directories do not count.
std::string MachineDigest(const std::string& machine) {
  std::string all;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(machine))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const std::string& f : files) all += f + Sha256(f);
  return all;
}

// efibootdump's line for the machine folder's Boot0001.
std::string DumpBoot0001(const std::string& vars, const std::string& dir) {
  std::ifstream in(vars + "/Boot0001-" + UefiTest::kGlobal + "/raw_var", std::ios::binary);
  const std::vector<uint8_t> r((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The record is a fixed structure: 1024 bytes of name, 16 of GUID, the data's length at 1040 and
  // the data itself from 1048. The length's two low bytes are enough, since the data area holds
  // 1024 bytes. A record of another size gives a text that matches none of the expected parts.
  if (r.size() != 2084) return "no record";
  const size_t size = r[1040] | r[1041] << 8;
  const std::string file = dir + "/Boot0001.bin";
  // Only the load option itself is written out, without the record around it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(r.data() + 1048), static_cast<std::streamsize>(size));
  return TestSupport::RunProgram({"efibootdump", "-f", file}).out;
}

TEST_F(HostWindowsSystems, AMovedSevensStoresNameTheNewPlace) {
  // Hides the outer Row inside this test; these rows describe a command and its target rather than
  // an installation.
  struct Row {
    const char* what;
    const char* second;  // "" none, else the second image's table
    // A final "LAST" is replaced by the number of disk 0's last free area once the image exists.
    std::vector<std::string> command;
  };
  const std::vector<Row> rows{
      {"move within the disk", "", {"move-volume", "--disk", "0", "--partition", "2", "--to-disk", "0", "--free", "LAST"}},
      {"move onto a second dos image", "label: dos\nlabel-id: 0x0BADF00D\n",
       {"move-volume", "--disk", "0", "--partition", "2", "--to-disk", "1", "--free", "0"}},
      {"move onto a gpt image with an ESP",
       "label: gpt\nlabel-id: 0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0\n"
       "start=2048, size=20480, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n",
       {"move-volume", "--disk", "0", "--partition", "2", "--to-disk", "1", "--free", "0"}},
      {"resize moving the start", "", {"resize-volume", "--disk", "0", "--partition", "2", "--start", "55296"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Every row builds the image afresh under the same name, because the commit of the row before
    // has changed it.
    const std::string image = dir_ / "seven.img";
    const std::string why = MakeSevenWithBootIni(dir_, image);
    if (why.rfind("ntfs-3g cannot mount", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    std::vector<std::string> images{image};
    const std::string second = dir_ / "second.img";
    const bool onSecond = row.second[0] != '\0';
    // Decides below which forms to expect: GUIDs instead of signature and offset, and the loader's
    // .efi path.
    const bool gpt = std::string(row.second).find("gpt") != std::string::npos;
    if (onSecond) {
      PlatformTest::MakeSparse(second, 96 * WinImages::kMiB);
      const TestSupport::RunResult table =
          TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", second}, row.second);
      ASSERT_EQ(table.status, 0) << table.err;
      images.push_back(second);
    }
    std::vector<std::string> command = row.command;
    if (command.back() == "LAST") {
      const TestSupport::RunResult json = Host(images, {"view", "--json"});
      ASSERT_EQ(json.status, 0) << json.err;
      const ptree doc = Json(json.out);
      const ptree& free = doc.get_child("disks").begin()->second.get_child("free");
      ASSERT_GE(free.size(), 1u) << json.out;
      // Free areas count from 0, so the last is the size less one; the check above keeps an empty
      // list from wrapping round to a huge number.
      command.back() = std::to_string(free.size() - 1);
    }
    const std::string machine = dir_ / "machine";
    const std::string vars = machine + "/sys/firmware/efi/vars";
    // Removes what the row before left, so each command starts from the same two variables.
    std::filesystem::remove_all(machine);
    std::filesystem::create_directories(vars);
    PutVariable(vars, "Boot0001", WindowsLoadOption());
    // BootOrder is a list of 16-bit little-endian numbers, so the bytes 1, 0 name Boot0001.
    PutVariable(vars, "BootOrder", {1, 0});
    // The option goes in front of the command's words; Host then puts the images before both.
    command.insert(command.begin(), {"--machine", machine});
    std::vector<std::string> sums;
    for (const std::string& i : images) sums.push_back(Sha256(i));
    const std::string machineBefore = MachineDigest(machine);
    // The same command line is run twice, first without --commit. Images and firmware variables
    // must both still have their old sums when the real run starts.
    const TestSupport::RunResult dry = Host(images, command);
    EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
    for (size_t i = 0; i < images.size(); ++i) EXPECT_EQ(Sha256(images[i]), sums[i]) << images[i];
    EXPECT_EQ(MachineDigest(machine), machineBefore);
    command.push_back("--commit");
    const TestSupport::RunResult moved = Host(images, command);
    ASSERT_EQ(moved.status, 0) << moved.out << moved.err;

    // Where the Windows partition is now, as the tables say.
    const std::string target = onSecond ? second : image;
    // The number expected after the move: 2 on the first disk, where the partition keeps it; 1 on
    // the empty dos disk; 2 on the GPT disk, whose ESP is already number 1.
    const int number = onSecond ? (gpt ? 2 : 1) : 2;
    const uint64_t start = WinImages::SfdiskStart(target, number);
    std::string device;
    char text[64];
    if (gpt) {
      // The disk's and the moved partition's GUIDs as sgdisk reads them
      // from the table written.
      device = "gpt " + SgdiskField(target, "-p", "Disk identifier (GUID): ") + " " +
               SgdiskField(target, "-i" + std::to_string(number), "Partition unique GUID: ");
    } else {
      // The wording of DecodeDevice's result, with the offset in bytes: a start at sector 55296
      // gives "mbr 0A0B0C0D at 28311552".
      std::snprintf(text, sizeof text, "mbr %s at %llu", onSecond ? "0BADF00D" : "0A0B0C0D",
                    static_cast<unsigned long long>(start * 512));
      device = text;
    }
    // The System Reserved volume, copied out for ntfscat.
    const std::string volume = dir_ / "reserved.vol";
    // System Reserved stays where it was made, 24 MiB from 1 MiB on, so it is read from the first
    // image even when Windows has gone to the second.
    const TestSupport::RunResult dd = TestSupport::RunProgram(
        {"dd", "if=" + image, "of=" + volume, "bs=1M", "skip=1", "count=24", "status=none"});
    ASSERT_EQ(dd.status, 0) << dd.err;
    const std::string bcd = dir_ / "BCD.out";
    std::ofstream(bcd, std::ios::binary) << TestSupport::RunProgram({"ntfscat", volume, "Boot/BCD"}).out;
    const std::string key = std::string("\\Objects\\") + WinImages::kLoader7 + "\\Elements\\";
    // The loader names its partition in two elements, and both have to follow the move.
    for (const char* element : {"11000001", "21000001"}) {
      const TestSupport::RunResult value = TestSupport::RunProgram({"hivexget", bcd, key + element, "Element"});
      EXPECT_EQ(value.status, 0) << value.err;
      const std::string decoded = StoreTest::DecodeDevice(std::vector<uint8_t>(value.out.begin(), value.out.end()));
      EXPECT_EQ(decoded, device) << element;
    }
    const TestSupport::RunResult path = TestSupport::RunProgram({"hivexget", bcd, key + "12000002", "Element"});
    // hivexget ends a string with a newline, which is cut off before comparing.
    const std::string loader = path.out.substr(0, path.out.find('\n'));
    // On the GPT disk the loader's path must change along with the device, to the .efi file; in
    // the other rows it stays as it was.
    EXPECT_EQ(loader, gpt ? "\\Windows\\system32\\winload.efi" : "\\Windows\\system32\\winload.exe");
    // boot.ini: the partition number follows, in the entry and the
    // default; a rewritten line takes the entry's key in lower case.
    const std::string ini = TestSupport::RunProgram({"ntfscat", volume, "boot.ini"}).out;
    std::string want = kSevenBootIni;
    // boot.ini is expected unchanged when the number stays 2, and also on the GPT target. Only the
    // move to the second dos disk, to number 1, rewrites its two places. Each match is 20
    // characters long, and the lower-case text put in its place is not matched again.
    if (!gpt && number != 2)
      for (size_t at = want.find("partition(2)\\WINDOWS"); at != std::string::npos;
           at = want.find("partition(2)\\WINDOWS", at + 1))
        want.replace(at, 20, "partition(" + std::to_string(number) + ")\\windows");
    EXPECT_EQ(ini, want);
    // The firmware's entry names the partition's new place and still the
    // kernel on it.
    char node[96];
    // On GPT the partition's GUID stands between the number and the start, so only the beginning
    // is matched here and the start is looked for on its own below.
    if (gpt)
      std::snprintf(node, sizeof node, "HD(%d,GPT,", number);
    else
      std::snprintf(node, sizeof node, "HD(%d,MBR,0x%x,0x%llx,", MbrSlotAt(target, start),
                    onSecond ? 0x0BADF00Du : 0x0A0B0C0Du, static_cast<unsigned long long>(start));
    const std::string entry = DumpBoot0001(vars, dir_.Path());
    // The entry's description comes right before the partition node in efibootdump's line, so this
    // also checks that the name "Windows" was kept.
    EXPECT_NE(entry.find(std::string("Windows ") + node), std::string::npos) << entry;
    if (gpt) EXPECT_NE(entry.find(",0x" + ToHex(start) + ","), std::string::npos) << entry;
    EXPECT_NE(entry.find("/File(\\Windows\\System32\\ntoskrnl.exe)"), std::string::npos) << entry;
    // SYSTEM on the moved partition: C: names the new place, by the
    // partition GUID on a GPT disk, else by signature and offset.
    const std::string windows = dir_ / "windows.vol";
    // Copies the 40960 sectors of the original partition from its new start, which the table gave,
    // into a file that ntfscat can open.
    const TestSupport::RunResult copied = TestSupport::RunProgram(
        {"dd", "if=" + target, "of=" + windows, "bs=512", "skip=" + std::to_string(start), "count=40960",
         "status=none"});
    ASSERT_EQ(copied.status, 0) << copied.err;
    const std::string hive = dir_ / "SYSTEM.out";
    std::ofstream(hive, std::ios::binary)
        << TestSupport::RunProgram({"ntfscat", windows, "Windows/System32/config/SYSTEM"}).out;
    const TestSupport::RunResult letter =
        TestSupport::RunProgram({"hivexget", hive, "\\MountedDevices", "\\DosDevices\\C:"});
    EXPECT_EQ(letter.status, 0) << letter.err;
    // The same kind of record that MakeSevenWithBootIni put in, now with the target disk's
    // signature and the new byte offset.
    std::string record = RestoreTest::NtRecord(onSecond ? 0x0BADF00Du : 0x0A0B0C0Du, start * 512);
    if (gpt) {
      Common::Guid unique;
      EXPECT_TRUE(Common::Guid::FromString(
          unique, SgdiskField(target, "-i" + std::to_string(number), "Partition unique GUID: ").c_str()));
      char bytes[16];
      unique.ToBytes(reinterpret_cast<uint8_t*>(bytes));
      // On GPT the record is the 8 characters DMIO:ID: and the partition GUID's 16 bytes, 24 in
      // all. The length is given explicitly because a GUID may contain zero bytes.
      record = "DMIO:ID:" + std::string(bytes, sizeof bytes);
    }
    // Compared as hex so that a mismatch in binary data can be read in the test's output.
    EXPECT_EQ(RestoreTest::HexBytes(letter.out), RestoreTest::HexBytes(record));
    std::filesystem::remove_all(machine);
    // Clears the row's files so that the next one cannot read a volume or hive left by this one.
    // Removing the second image when the row made none simply does nothing.
    for (const std::string& file : {image, second, volume, bcd, windows, hive}) std::remove(file.c_str());
  }
}

}  // namespace WindowsSystemsTest
