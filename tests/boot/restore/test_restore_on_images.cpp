// A Windows system moved, or resized from its start, through corvane_host on
// images made at test time: after the commit its SYSTEM hive's MountedDevices
// record and volume instances name the new place (hivexget and hivexml read
// them), bootstat.dat is marked (ntfscat), and view shows C: on the moved
// partition. Without --commit nothing changes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/guid.h"
#include "tests/boot/detect/windows_images.h"
#include "tests/boot/registry/hive_test_support.h"
#include "tests/boot/restore/restore_test_support.h"
#include "tests/boot/restore/store_test_support.h"
#include "tests/support/process.h"

namespace RestoreOnImages {

using WinImages::kMiB;

constexpr uint32_t kSignature = 0x12345678;
constexpr char kClassGuid[] = "{71A27CDD-812A-11D0-BEC7-08002BE2092F}";
constexpr char kLdmInstance[] = "1&3735c57b&0&LDM#{0a0b0c0d-1111-4222-8333-444455556666}";

std::string Hex(uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%llX", static_cast<unsigned long long>(value));
  return buffer;
}

using RestoreTest::HexBytes;
using RestoreTest::NtRecord;

std::string BasicInstance(uint32_t signature, uint64_t offset, uint64_t length) {
  return "Signature" + Hex(signature) + "Offset" + Hex(offset) + "Length" + Hex(length);
}

// SYSTEM with one basic instance for the Windows partition (bytes), one
// dynamic one, the class model "0000", and MountedDevices with C: and a
// 24-byte GUID record of no partition here, then `mounted`'s lines; the
// Select key `select` names the current control set; `letter` is C:'s
// record when not empty.
BcdTest::Bytes SystemHive(const TestSupport::TempDir& dir, uint64_t startBytes, uint64_t lengthBytes,
                          const std::string& select = "[\\Select]\n\"Current\"=dword:00000001\n\n",
                          const std::string& mounted = "", const std::string& letter = "") {
  const std::string path = dir / "system-hive";
  HiveTest::WriteFile(path, HiveTest::SmallestHive());
  const std::string dmio = std::string("DMIO:ID:") + std::string(16, '\x5A');
  std::ostringstream reg;
  reg << select;
  // hivexregedit makes no parent key of its own.
  for (const char* parent : {"ControlSet001", "ControlSet001\\Enum", "ControlSet001\\Enum\\STORAGE",
                             "ControlSet001\\Enum\\STORAGE\\Volume", "ControlSet001\\Control",
                             "ControlSet001\\Control\\Class"})
    reg << "[\\" << parent << "]\n\n";
  reg << "[\\ControlSet001\\Control\\Class\\" << kClassGuid << "]\n\n"
      << "[\\ControlSet001\\Enum\\STORAGE\\Volume\\" << BasicInstance(kSignature, startBytes, lengthBytes)
      << "]\n\"Class\"=\"Volume\"\n\"Driver\"=\"" << kClassGuid << "\\\\0000\"\n\n"
      << "[\\ControlSet001\\Enum\\STORAGE\\Volume\\" << kLdmInstance << "]\n\"Class\"=\"Volume\"\n\n"
      << "[\\ControlSet001\\Control\\Class\\" << kClassGuid << "\\0000]\n\"DriverDesc\"=\"Generic volume\"\n\n"
      << "[\\MountedDevices]\n\"\\\\DosDevices\\\\C:\"=hex:" << HexBytes(letter.empty() ? NtRecord(kSignature, startBytes) : letter) << "\n"
      << "\"\\\\??\\\\Volume{0a0b0c0d-1111-4222-8333-444455556666}\"=hex:" << HexBytes(dmio) << "\n"
      << mounted;
  HiveTest::Merge(path, reg.str(), dir);
  BcdTest::Bytes bytes = HiveTest::ReadFile(path);
  std::remove(path.c_str());
  return bytes;
}

std::string AsText(const BcdTest::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct Image {
  std::string path;
  uint32_t sectorSize;
  uint64_t startBytes;   // the Windows partition
  uint64_t lengthBytes;
};

// An XP on an NTFS at 1 MiB (40 MiB) of a 128 MiB dos disk, its SYSTEM
// hive `system` or SystemHive's, `more` files beside; "" once made.
std::string MakeXpWithHives(const TestSupport::TempDir& dir, const Image& image,
                            const BcdTest::Bytes* systemBytes = nullptr, const std::string& bootIni = "",
                            const WinImages::Files& more = {}) {
  WinImages::Builder b(dir, image.path, 128 * kMiB, image.sectorSize);
  const uint64_t sectors = kMiB / image.sectorSize;
  if (image.sectorSize == 512)
    b.Table("label: dos\nlabel-id: 0x12345678\nstart=2048, size=81920, type=7, bootable\n");
  else
    b.MbrTable(kSignature, {{sectors, 40 * sectors, 7, true}});
  if (::testing::Test::HasFatalFailure()) return "sfdisk";
  const std::string system =
      AsText(systemBytes != nullptr ? *systemBytes : SystemHive(dir, image.startBytes, image.lengthBytes));
  const std::string software = AsText(HiveTest::SmallestHive());
  WinImages::Files files{{"ntldr", std::string(2000, 'x') + "OS Loader V5.1" + std::string(2000, 'x')},
                         {"boot.ini", bootIni.empty() ? WinImages::XpBootIni() : bootIni},
                         {"WINDOWS/system32/ntoskrnl.exe", WinImages::Kernel(5, 1)},
                         {"WINDOWS/system32/config/system", system},
                         {"WINDOWS/system32/config/software", software},
                         {"WINDOWS/bootstat.dat", std::string(4096, '\0')}};
  files.insert(files.end(), more.begin(), more.end());
  return b.Put({1 * kMiB, 40 * kMiB, true, "", "NTLDR", files});
}

class RestoreOnImages : public ::testing::Test {
 protected:
  // With `verbose` the engine's trace goes to stderr.
  TestSupport::RunResult Host(const std::vector<std::string>& images, const std::vector<std::string>& args,
                              bool verbose = false) {
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    const char* lib = std::getenv("CORVANE_LIB_DIR");
    std::vector<std::string> argv{std::string(bin) + "/corvane_host", "--lib", std::string(lib) + "/libCorvaneEx.so"};
    if (verbose) argv.insert(argv.begin() + 1, "-v");
    for (const std::string& image : images) argv.insert(argv.end(), {"--image", image});
    argv.insert(argv.end(), args.begin(), args.end());
    return TestSupport::RunProgram(argv);
  }
  void SetUp() override {
    if (std::getenv("CORVANE_BIN_DIR") == nullptr || std::getenv("CORVANE_LIB_DIR") == nullptr)
      GTEST_SKIP() << "CORVANE_BIN_DIR and CORVANE_LIB_DIR name the host and the plug-in";
  }
  // The Windows volume of the image extracted, to read its files.
  std::string Volume(const Image& image, uint64_t startBytes, uint64_t lengthBytes) {
    const std::string file = dir_ / "volume-out";
    const TestSupport::RunResult dd = TestSupport::RunProgram(
        {"dd", "if=" + image.path, "of=" + file, "bs=64K", "skip=" + std::to_string(startBytes),
         "count=" + std::to_string(lengthBytes), "iflag=skip_bytes,count_bytes", "status=none"});
    EXPECT_EQ(dd.status, 0) << dd.err;
    return file;
  }
  std::string NtfsCat(const std::string& volume, const std::string& path) {
    const TestSupport::RunResult cat = TestSupport::RunProgram({"ntfscat", volume, path});
    EXPECT_EQ(cat.status, 0) << cat.err;
    return cat.out;
  }
  TestSupport::TempDir dir_{"corvane-restore-images"};
};

std::string Sha256(const std::string& file) { return TestSupport::RunProgram({"sha256sum", file}).out.substr(0, 64); }

// The disk signature and the first used entry's start and size (in the
// disk's sectors) of an image's MBR.
struct MbrView {
  uint32_t signature = 0;
  uint64_t start = 0, size = 0;
};
MbrView ReadMbr(const std::string& image) {
  std::ifstream in(image, std::ios::binary);
  std::vector<uint8_t> mbr(512, 0);
  in.read(reinterpret_cast<char*>(mbr.data()), 512);
  MbrView view;
  view.signature = Common::GetLE32(&mbr[0x1B8]);
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = &mbr[0x1BE + 16 * i];
    if (e[4] == 0) continue;
    view.start = Common::GetLE32(e + 8);
    view.size = Common::GetLE32(e + 12);
    break;
  }
  return view;
}

// Entry `number` of a GPT image as sgdisk reads it: first sector, size and
// the unique GUID's 16 bytes in their stored order.
struct GptEntryView {
  uint64_t start = 0, size = 0;
  std::string unique;
};
GptEntryView ReadGptEntry(const std::string& image, int number) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"sgdisk", "-i", std::to_string(number), image});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto field = [&r](const std::string& label) {
    const size_t at = r.out.find(label);
    if (at == std::string::npos) return std::string();
    const size_t from = at + label.size();
    return r.out.substr(from, r.out.find_first_of(" \n", from) - from);
  };
  GptEntryView view;
  const std::string first = field("First sector: ");
  const std::string last = field("Last sector: ");
  if (first.empty() || last.empty()) return view;
  view.start = std::stoull(first);
  view.size = std::stoull(last) - view.start + 1;
  Common::Guid guid;
  if (!Common::Guid::FromString(guid, field("Partition unique GUID: ").c_str())) return view;
  char bytes[16];
  guid.ToBytes(reinterpret_cast<uint8_t*>(bytes));
  view.unique.assign(bytes, sizeof bytes);
  return view;
}

// The subkey names of a key as hivexregedit exports them, one level down.
// The whole hive as hivexregedit exports it.
std::string Export(const std::string& hive) {
  return TestSupport::RunProgram({"hivexregedit", "--export", hive, "\\"}).out;
}

std::set<std::string> SubKeys(const std::string& hive, const std::string& key) {
  const TestSupport::RunResult run = TestSupport::RunProgram({"hivexregedit", "--export", hive, key});
  EXPECT_EQ(run.status, 0) << run.err;
  std::set<std::string> names;
  std::istringstream lines(run.out);
  const std::string prefix = "[" + key + "\\";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) != 0 || line.back() != ']') continue;
    const std::string name = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    if (name.find('\\') == std::string::npos) names.insert(name);
  }
  return names;
}

std::string Utf16(const std::string& ascii) {
  std::string bytes;
  for (char c : ascii) bytes += std::string{c, '\0'};
  return bytes;
}

TEST_F(RestoreOnImages, MovedXpFindsItsVolumeAgain) {
  struct Row {
    const char* what;
    uint32_t sectorSize;
    const char* second;  // "" none, else the second disk's table
    std::vector<std::string> command;  // before --commit
  };
  const std::vector<Row> rows{
      {"move within the disk", 512, "",
       {"move-volume", "--disk", "0", "--partition", "1", "--to-disk", "0", "--free", "1"}},
      {"move within a 4096-byte disk", 4096, "",
       {"move-volume", "--disk", "0", "--partition", "1", "--to-disk", "0", "--free", "1"}},
      {"move onto a second dos disk", 512, "label: dos\nlabel-id: 0x0BADF00D\n",
       {"move-volume", "--disk", "0", "--partition", "1", "--to-disk", "1", "--free", "0"}},
      {"resize moving the start", 512, "",
       {"resize-volume", "--disk", "0", "--partition", "1", "--start", "4096"}},
      {"move onto a gpt disk", 512, "label: gpt\nlabel-id: 0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0\n",
       {"move-volume", "--disk", "0", "--partition", "1", "--to-disk", "1", "--free", "0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Image image{dir_ / "xp.img", row.sectorSize, 1 * kMiB, 40 * kMiB};
    const std::string why = MakeXpWithHives(dir_, image);
    if (why.rfind("ntfs-3g cannot mount", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    std::vector<std::string> arguments{
        row.sectorSize == 512 ? image.path : image.path + ":" + std::to_string(row.sectorSize)};
    const std::string second = dir_ / "second.img";
    const bool secondDisk = row.second[0] != '\0';
    const bool gpt = std::string(row.second).find("gpt") != std::string::npos;
    if (secondDisk) {
      PlatformTest::MakeSparse(second, 128 * kMiB);
      const TestSupport::RunResult table =
          TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", second}, row.second);
      ASSERT_EQ(table.status, 0) << table.err;
      arguments.push_back(second);
    }
    const std::string target = secondDisk ? second : image.path;
    const std::string before = Sha256(image.path);
    const std::string targetBefore = Sha256(target);
    const TestSupport::RunResult dry = Host(arguments, row.command, true);
    EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
    // A dry run does not even try to write a hive.
    EXPECT_EQ(dry.err.find("Cannot flush registry data"), std::string::npos) << dry.err;
    EXPECT_EQ(Sha256(image.path), before);
    EXPECT_EQ(Sha256(target), targetBefore);
    std::vector<std::string> commit = row.command;
    commit.push_back("--commit");
    const TestSupport::RunResult moved = Host(arguments, commit);
    ASSERT_EQ(moved.status, 0) << moved.out << moved.err;

    MbrView now = ReadMbr(target);
    std::string record;
    if (gpt) {
      // The moved partition is the table's first entry; C: names it by the
      // partition GUID sgdisk reads there.
      const GptEntryView entry = ReadGptEntry(target, 1);
      now.start = entry.start;
      now.size = entry.size;
      record = HexBytes("DMIO:ID:" + entry.unique);
    }
    ASSERT_NE(now.start, 0u);
    if (!gpt) record = HexBytes(NtRecord(now.signature, now.start * row.sectorSize));
    const uint64_t startBytes = now.start * row.sectorSize;
    const uint64_t lengthBytes = now.size * row.sectorSize;
    EXPECT_EQ(lengthBytes, image.lengthBytes);
    const std::string volume = Volume({target, row.sectorSize, 0, 0}, startBytes, lengthBytes);
    const std::string hive = dir_ / "system.out";
    std::ofstream(hive, std::ios::binary) << NtfsCat(volume, "WINDOWS/system32/config/system");
    const TestSupport::RunResult letter =
        TestSupport::RunProgram({"hivexget", hive, "\\MountedDevices", "\\DosDevices\\C:"});
    EXPECT_EQ(letter.status, 0) << letter.err;
    EXPECT_EQ(HexBytes(letter.out), record);
    // The old instances stay; the moved partition gets its own, with the
    // next class instance. A GPT disk has no NT signature to name one by:
    // nothing is added there.
    const std::string moved_instance = BasicInstance(now.signature, startBytes, lengthBytes);
    std::set<std::string> instances{kLdmInstance, BasicInstance(kSignature, image.startBytes, image.lengthBytes)};
    if (!gpt) instances.insert(moved_instance);
    EXPECT_EQ(SubKeys(hive, "\\ControlSet001\\Enum\\STORAGE\\Volume"), instances);
    EXPECT_EQ(SubKeys(hive, std::string("\\ControlSet001\\Control\\Class\\") + kClassGuid),
              (gpt ? std::set<std::string>{"0000"} : std::set<std::string>{"0000", "0001"}));
    if (!gpt) {
      const TestSupport::RunResult driver = TestSupport::RunProgram(
          {"hivexget", hive, "\\ControlSet001\\Enum\\STORAGE\\Volume\\" + moved_instance, "Driver"});
      EXPECT_EQ(driver.out, std::string(kClassGuid) + "\\0001\n");
      const TestSupport::RunResult copied = TestSupport::RunProgram(
          {"hivexget", hive, std::string("\\ControlSet001\\Control\\Class\\") + kClassGuid + "\\0001",
           "DriverDesc"});
      EXPECT_EQ(copied.out, "Generic volume\n");
    }
    const std::string status = NtfsCat(volume, "WINDOWS/bootstat.dat");
    ASSERT_EQ(status.size(), 4096u);
    EXPECT_EQ(HexBytes(status.substr(10, 2)), "01,01");
    EXPECT_EQ(status.substr(0, 10), std::string(10, '\0'));

    // view names C: on the moved partition.
    const TestSupport::RunResult view = Host(arguments, {"view", "--json"});
    ASSERT_EQ(view.status, 0) << view.err;
    const std::string disk = secondDisk ? "1" : "0";
    EXPECT_NE(view.out.find("{\"letter\": \"C\", \"disk\": " + disk), std::string::npos) << view.out;
    for (const std::string& file : {image.path, second, volume, hive}) std::remove(file.c_str());
  }
}

// A SYSTEM hive the restore cannot trust is left byte for byte as it was,
// and the move itself still goes through: no Select key, a Select naming a
// control set that is not there, a hive cut inside its bin, a boot.ini
// that names no partition here or is no text at all. In a sound hive,
// MountedDevices values of another type or length keep their bytes.
TEST_F(RestoreOnImages, AHiveTheRestoreCannotTrustIsLeftAsItWas) {
  const Image image{dir_ / "xp-hostile.img", 512, 1 * kMiB, 40 * kMiB};
  const std::string oddValues =
      "\"\\\\DosDevices\\\\D:\"=\"not a record\"\n"
      "\"\\\\DosDevices\\\\E:\"=hex:78,56,34,12,00,00,10,00,00,00,00,00,01\n";
  const std::string noSelect;
  const std::string missingSet = "[\\Select]\n\"Current\"=dword:00000002\n\n";
  struct Row {
    const char* what;
    BcdTest::Bytes hive;
    bool kept;  // the whole hive keeps its bytes
    std::string bootIni = "";  // "" the usual one
  };
  const BcdTest::Bytes sound = SystemHive(dir_, image.startBytes, image.lengthBytes);
  std::string farPartition = WinImages::XpBootIni();
  for (size_t at = farPartition.find("partition(1)"); at != std::string::npos; at = farPartition.find("partition(1)"))
    farPartition.replace(at, 12, "partition(9)");
  std::string garbage(3000, '\0');
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  BcdTest::Bytes cut = SystemHive(dir_, image.startBytes, image.lengthBytes);
  ASSERT_GT(cut.size(), 4096u + 1000u);
  cut.resize(4096 + 1000);
  const std::vector<Row> rows{
      {"no Select key", SystemHive(dir_, image.startBytes, image.lengthBytes, noSelect), true},
      {"a missing control set", SystemHive(dir_, image.startBytes, image.lengthBytes, missingSet), true},
      {"a hive cut inside its bin", cut, true},
      {"a boot.ini naming partition 9", sound, true, farPartition},
      {"a boot.ini of no text", sound, true, garbage},
      {"values of another type or length",
       SystemHive(dir_, image.startBytes, image.lengthBytes, "[\\Select]\n\"Current\"=dword:00000001\n\n",
                  oddValues),
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string why = MakeXpWithHives(dir_, image, &row.hive, row.bootIni);
    if (why.rfind("ntfs-3g cannot mount", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    const std::vector<std::string> arguments{image.path};
    const std::string original = dir_ / "system.in";
    std::ofstream(original, std::ios::binary) << AsText(row.hive);
    const TestSupport::RunResult moved =
        Host(arguments, {"move-volume", "--disk", "0", "--partition", "1", "--to-disk", "0", "--free", "1",
                         "--commit"});
    ASSERT_EQ(moved.status, 0) << moved.out << moved.err;
    const MbrView now = ReadMbr(image.path);
    ASSERT_NE(now.start, 0u);
    EXPECT_NE(now.start * 512, image.startBytes) << "the volume did not move";
    const std::string volume = Volume({image.path, 512, 0, 0}, now.start * 512, now.size * 512);
    const std::string hive = dir_ / "system.out";
    std::ofstream(hive, std::ios::binary) << NtfsCat(volume, "WINDOWS/system32/config/system");
    if (row.kept) {
      EXPECT_EQ(Sha256(hive), Sha256(original));
      // A system its loader does not name is not found: nothing of it marked.
      if (!row.bootIni.empty())
        EXPECT_TRUE(NtfsCat(volume, "WINDOWS/bootstat.dat") == std::string(4096, '\0'));
    } else {
      const TestSupport::RunResult letter =
          TestSupport::RunProgram({"hivexget", hive, "\\MountedDevices", "\\DosDevices\\C:"});
      EXPECT_EQ(HexBytes(letter.out), HexBytes(NtRecord(now.signature, now.start * 512))) << "the hive was not edited";
      const TestSupport::RunResult text =
          TestSupport::RunProgram({"hivexget", hive, "\\MountedDevices", "\\DosDevices\\D:"});
      EXPECT_EQ(text.out, "not a record\n");
      const TestSupport::RunResult odd =
          TestSupport::RunProgram({"hivexget", hive, "\\MountedDevices", "\\DosDevices\\E:"});
      EXPECT_EQ(HexBytes(odd.out), "78,56,34,12,00,00,10,00,00,00,00,00,01");
    }
    for (const std::string& file : {image.path, volume, hive, original}) std::remove(file.c_str());
  }
}

// A copy of the whole disk is a new system beside the old one: the copy's
// hives and bootstat.dat are the source's as they were, and the source's
// hive keeps every value's bytes; on 4096-byte sectors and onto a disk
// that held a gpt table too.
TEST_F(RestoreOnImages, ACopiedDiskKeepsItsHivesAsTheSourceHadThem) {
  struct Row {
    const char* what;
    uint32_t sectorSize;
    const char* table;  // the copy's table before the run (512-byte sectors)
  };
  for (const Row& row : {Row{"dos", 512, "label: dos\nlabel-id: 0x0BADF00D\n"},
                         Row{"4096-byte sectors", 4096, ""},
                         Row{"onto a gpt disk", 512, "label: gpt\nlabel-id: 0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0\n"}}) {
    SCOPED_TRACE(row.what);
    const Image image{dir_ / "xp-source.img", row.sectorSize, 1 * kMiB, 40 * kMiB};
    const BcdTest::Bytes system = SystemHive(dir_, image.startBytes, image.lengthBytes);
    const std::string why = MakeXpWithHives(dir_, image, &system);
    if (why.rfind("ntfs-3g cannot mount", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    const std::string original = dir_ / "source-system";
    std::ofstream(original, std::ios::binary) << AsText(system);
    const std::string copy = dir_ / "xp-copy.img";
    PlatformTest::MakeSparse(copy, 128 * kMiB);
    if (row.sectorSize == 512) {
      const TestSupport::RunResult table =
          TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", copy}, row.table);
      ASSERT_EQ(table.status, 0) << table.err;
    } else {
      // sfdisk writes 512-byte tables only: an empty dos table by hand.
      std::vector<uint8_t> mbr(512, 0);
      Common::PutLE32(&mbr[0x1B8], 0x0BADF00D);
      mbr[510] = 0x55;
      mbr[511] = 0xAA;
      std::fstream(copy, std::ios::in | std::ios::out | std::ios::binary)
          .write(reinterpret_cast<const char*>(mbr.data()), 512);
    }
    const std::string suffix = row.sectorSize == 512 ? "" : ":" + std::to_string(row.sectorSize);
    const TestSupport::RunResult copied =
        Host({image.path + suffix, copy + suffix}, {"copy-disk", "--disk", "0", "--to-disk", "1", "--commit"});
    ASSERT_EQ(copied.status, 0) << copied.out << copied.err;
    struct Side {
      const char* what;
      std::string disk;
      bool copyOfIt;  // else the source: its values kept, its files may be rewritten
    };
    for (const Side& side : {Side{"the copy", copy, true}, Side{"the source", image.path, false}}) {
      SCOPED_TRACE(side.what);
      const MbrView now = ReadMbr(side.disk);
      ASSERT_NE(now.start, 0u);
      const std::string volume =
          Volume({side.disk, row.sectorSize, 0, 0}, now.start * row.sectorSize, now.size * row.sectorSize);
      const std::string hive = dir_ / "copied-system";
      std::ofstream(hive, std::ios::binary) << NtfsCat(volume, "WINDOWS/system32/config/system");
      EXPECT_EQ(Export(hive), Export(original));
      if (side.copyOfIt) {
        EXPECT_EQ(Sha256(hive), Sha256(original));
        EXPECT_TRUE(NtfsCat(volume, "WINDOWS/system32/config/software") == AsText(HiveTest::SmallestHive()));
        EXPECT_TRUE(NtfsCat(volume, "WINDOWS/bootstat.dat") == std::string(4096, '\0'));
      }
      for (const std::string& file : {volume, hive}) std::remove(file.c_str());
    }
    for (const std::string& file : {image.path, copy, original}) std::remove(file.c_str());
  }
}

// A data volume lying before the Windows one merged into it: the Windows
// volume now starts where the data volume did, and its system finds it
// there, on a dos disk of 512- or 4096-byte sectors and on a gpt disk
// (C: by the partition GUID sgdisk reads, no instance to add).
TEST_F(RestoreOnImages, AVolumeMergedIntoWindowsFromBeforeItIsFoundAtItsNewStart) {
  struct Row {
    const char* what;
    uint32_t sectorSize;
    bool gpt;
  };
  for (const Row& row : {Row{"dos", 512, false}, Row{"dos of 4096-byte sectors", 4096, false},
                         Row{"gpt", 512, true}}) {
    SCOPED_TRACE(row.what);
    const std::string path = dir_ / "xp-merge.img";
    const uint64_t xpStart = 10 * kMiB;
    const uint64_t mib = kMiB / row.sectorSize;
    WinImages::Builder b(dir_, path, 128 * kMiB, row.sectorSize);
    if (row.gpt)
      b.Table("label: gpt\nlabel-id: 0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0\n"
              "start=2048, size=16384, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"
              "start=20480, size=81920, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n");
    else if (row.sectorSize == 512)
      b.Table("label: dos\nlabel-id: 0x12345678\nstart=2048, size=16384, type=7\n"
              "start=20480, size=81920, type=7, bootable\n");
    else
      b.MbrTable(kSignature, {{mib, 8 * mib, 7, false}, {10 * mib, 40 * mib, 7, true}});
    if (HasFatalFailure()) return;
    std::string why = b.Put({1 * kMiB, 8 * kMiB, true, "DATA", "", {{"data.txt", "kept"}}});
    if (why.rfind("ntfs-3g cannot mount", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    // On a gpt disk C: names the Windows partition by its GUID.
    const std::string byGuid = row.gpt ? "DMIO:ID:" + ReadGptEntry(path, 2).unique : std::string();
    std::string bootIni = WinImages::XpBootIni();
    for (size_t at = bootIni.find("partition(1)"); at != std::string::npos; at = bootIni.find("partition(1)", at))
      bootIni.replace(at, 12, "partition(2)");
    why = b.Put({xpStart, 40 * kMiB, true, "", "NTLDR",
                 {{"ntldr", std::string(2000, 'x') + "OS Loader V5.1" + std::string(2000, 'x')},
                  {"boot.ini", bootIni},
                  {"WINDOWS/system32/ntoskrnl.exe", WinImages::Kernel(5, 1)},
                  {"WINDOWS/system32/config/system",
                   AsText(SystemHive(dir_, xpStart, 40 * kMiB, "[\\Select]\n\"Current\"=dword:00000001\n\n", "",
                                     byGuid))},
                  {"WINDOWS/system32/config/software", AsText(HiveTest::SmallestHive())},
                  {"WINDOWS/bootstat.dat", std::string(4096, '\0')}}});
    ASSERT_EQ(why, "");
    const std::vector<std::string> arguments{row.sectorSize == 512 ? path
                                                                   : path + ":" + std::to_string(row.sectorSize)};
    const TestSupport::RunResult merged =
        Host(arguments, {"merge-volumes", "--disk", "0", "--partition", "1", "--into", "2", "--commit"});
    ASSERT_EQ(merged.status, 0) << merged.out << merged.err;
    MbrView now;
    std::string record;
    if (row.gpt) {
      // The survivor keeps its entry, wherever the table lists it.
      GptEntryView entry = ReadGptEntry(path, 2);
      if (entry.start == 0) entry = ReadGptEntry(path, 1);
      now.start = entry.start;
      now.size = entry.size;
      record = HexBytes("DMIO:ID:" + entry.unique);
    } else {
      now = ReadMbr(path);
      record = HexBytes(NtRecord(now.signature, now.start * row.sectorSize));
    }
    const uint64_t startBytes = now.start * row.sectorSize;
    const uint64_t lengthBytes = now.size * row.sectorSize;
    ASSERT_EQ(startBytes, 1 * kMiB) << "the Windows volume did not take the space before it";
    const std::string volume = Volume({path, row.sectorSize, 0, 0}, startBytes, lengthBytes);
    const std::string hive = dir_ / "merged-system";
    std::ofstream(hive, std::ios::binary) << NtfsCat(volume, "WINDOWS/system32/config/system");
    const TestSupport::RunResult letter =
        TestSupport::RunProgram({"hivexget", hive, "\\MountedDevices", "\\DosDevices\\C:"});
    EXPECT_EQ(HexBytes(letter.out), record);
    std::set<std::string> instances{kLdmInstance, BasicInstance(kSignature, xpStart, 40 * kMiB)};
    if (!row.gpt) instances.insert(BasicInstance(now.signature, startBytes, lengthBytes));
    EXPECT_EQ(SubKeys(hive, "\\ControlSet001\\Enum\\STORAGE\\Volume"), instances);
    const std::string status = NtfsCat(volume, "WINDOWS/bootstat.dat");
    ASSERT_EQ(status.size(), 4096u);
    EXPECT_EQ(HexBytes(status.substr(10, 2)), "01,01");
    const TestSupport::RunResult view = Host(arguments, {"view", "--json"});
    ASSERT_EQ(view.status, 0) << view.err;
    EXPECT_NE(view.out.find("{\"letter\": \"C\", \"disk\": 0"), std::string::npos) << view.out;
    for (const std::string& file : {path, volume, hive}) std::remove(file.c_str());
  }
}

// A BCD beside bootmgr on the XP's volume that the fix-up cannot read or
// use: devices whose length runs past their element, devices of an unknown
// type, a root key whose subkey list lies outside the hive, a store 0
// bytes long. The volume moves within its disk: the move goes through, the
// store keeps its bytes, and the SYSTEM hive and bootstat.dat are still
// edited. Where the fix-up meets the fault (a device it cannot place, a
// store it cannot read) the trace says why the store was left; a device
// too short and a key list it cannot reach read as no device and no
// entry. A sound store follows the move, so the rows go through the pass.
TEST_F(RestoreOnImages, AHostileBcdIsLeftAndTracedWhileTheHivesAreStillEdited) {
  const Image image{dir_ / "xp-bcd.img", 512, 1 * kMiB, 40 * kMiB};
  const auto store = [this](const BcdTest::Bytes& device) {
    return WinImages::BcdStore(dir_, WinImages::LoaderStore(WinImages::kLoader7, "Windows", device, false));
  };
  const BcdTest::Bytes device = BcdTest::MbrPartition(6, kSignature, image.startBytes / 512);
  BcdTest::Bytes longer = device;
  Common::PutLE32(&longer[24], 200);
  std::string outside = store(device);
  {
    // The root key's subkey list, 0x1C bytes into its nk record.
    const uint32_t root = Common::GetLE32(reinterpret_cast<const uint8_t*>(outside.data()) + 0x24);
    ASSERT_LT(0x1000 + root + 4 + 0x1C + 4, outside.size());
    ASSERT_EQ(outside.substr(0x1000 + root + 4, 2), "nk");
    Common::PutLE32(reinterpret_cast<uint8_t*>(&outside[0x1000 + root + 4 + 0x1C]), 0x7FFFFFF0u);
  }
  const struct {
    const char* what;
    std::string store;
    bool sound;
    bool traced;
  } rows[] = {
      {"a sound store", store(device), true, false},
      {"device lengths past their element", store(longer), false, false},
      {"devices of an unknown type", store(BcdTest::Device(9, 0, 88)), false, true},
      {"a subkey list outside the hive", outside, false, false},
      {"a store 0 bytes long", std::string(), false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string why =
        MakeXpWithHives(dir_, image, nullptr, "", {{"bootmgr", "loader"}, {"Boot/BCD", row.store}});
    if (why.rfind("ntfs-3g cannot mount", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    const TestSupport::RunResult moved =
        Host({image.path}, {"move-volume", "--disk", "0", "--partition", "1", "--to-disk", "0", "--free", "1",
                            "--commit"}, true);
    ASSERT_EQ(moved.status, 0) << moved.out << moved.err;
    const MbrView now = ReadMbr(image.path);
    ASSERT_NE(now.start * 512, image.startBytes) << "the volume did not move";
    const std::string volume = Volume({image.path, 512, 0, 0}, now.start * 512, now.size * 512);
    const std::string bcd = NtfsCat(volume, "Boot/BCD");
    if (row.sound) {
      const std::string bcdFile = dir_ / "bcd.out";
      std::ofstream(bcdFile, std::ios::binary) << bcd;
      const std::string key = std::string("\\Objects\\") + WinImages::kLoader7 + "\\Elements\\";
      for (const char* element : {"11000001", "21000001"}) {
        const TestSupport::RunResult value = TestSupport::RunProgram({"hivexget", bcdFile, key + element, "Element"});
        EXPECT_EQ(StoreTest::DecodeDevice(BcdTest::Bytes(value.out.begin(), value.out.end())),
                  "mbr 12345678 at " + std::to_string(now.start * 512)) << element;
      }
      std::remove(bcdFile.c_str());
    } else {
      if (row.traced) EXPECT_NE(moved.err.find("Boot store left unchanged"), std::string::npos) << moved.err;
      EXPECT_TRUE(bcd == row.store) << bcd.size() << " bytes, were " << row.store.size();
    }
    const std::string hive = dir_ / "system.out";
    std::ofstream(hive, std::ios::binary) << NtfsCat(volume, "WINDOWS/system32/config/system");
    const TestSupport::RunResult letter =
        TestSupport::RunProgram({"hivexget", hive, "\\MountedDevices", "\\DosDevices\\C:"});
    EXPECT_EQ(HexBytes(letter.out), HexBytes(NtRecord(now.signature, now.start * 512)));
    const std::string stat = NtfsCat(volume, "WINDOWS/bootstat.dat");
    ASSERT_EQ(stat.size(), 4096u);
    EXPECT_EQ(HexBytes(stat.substr(10, 2)), "01,01");
    for (const std::string& file : {image.path, volume, hive}) std::remove(file.c_str());
  }
}

}  // namespace RestoreOnImages
