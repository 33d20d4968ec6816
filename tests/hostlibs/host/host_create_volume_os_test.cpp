// Offline Windows systems end to end: a disk holding one (an NT loader's
// boot.ini on a FAT boot partition, the kernel and the registry hives that
// hivexregedit fills on a FAT system partition) beside an empty dos disk.
// view shows the version the hives tell; create-volume --os places the new
// partition on the empty disk where the named system's alignment puts it,
// as sfdisk reads the table; an id the view lacks is refused; configure-os
// records a dynamic group's GUID in the SYSTEM hive (hivexget), and on an
// unreadable SYSTEM hive fails naming the image; convert-disk to a dynamic
// disk starts the boot driver. Nothing is written but
// what a commit asks for.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/boot/registry/hive_test_support.h"
#include "tests/boot/workspace/pe_image.h"
#include "tests/hostlibs/host/host_image_test.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/ldm/ldmtool_view.h"
#include "tests/support/process.h"

namespace CreateVolumeOsTests {

using TestSupport::RunProgram;
using TestSupport::RunResult;

constexpr uint64_t kPartitionSectors = 32768;  // 16 MiB, a FAT16
constexpr uint64_t kBootStart = 2048;
constexpr uint64_t kSystemStart = kBootStart + kPartitionSectors;
// Sparse: from 4 GiB on Vista and later keep to 1 MiB, below it to 64 KiB.
constexpr uint64_t kLargeDiskBytes = 8ull << 30;
constexpr uint64_t kSmallDiskBytes = 32ull << 20;

// A FAT16 image holding `files` (path in the volume, content); folders are
// made on the way.
void MakeFat(const std::string& image, const TestSupport::TempDir& dir,
             const std::vector<std::pair<std::string, std::string>>& files) {
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kPartitionSectors * 512), image}).status, 0);
  ASSERT_EQ(RunProgram({"mkfs.fat", "-F", "16", image}).status, 0);
  std::vector<std::string> made;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i].first;
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string folder = path.substr(0, slash);
      if (std::find(made.begin(), made.end(), folder) != made.end()) continue;
      made.push_back(folder);
      const RunResult r = RunProgram({"mmd", "-i", image, "::/" + folder});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string local = dir / ("file" + std::to_string(i));
    std::ofstream(local, std::ios::binary) << files[i].second;
    const RunResult r = RunProgram({"mcopy", "-i", image, local, "::/" + path});
    ASSERT_EQ(r.status, 0) << path << ": " << r.err;
  }
}

std::string Kernel(uint16_t major, uint16_t minor) {
  TestPe::PeShape shape;
  shape.versionMs = (static_cast<uint32_t>(major) << 16) | minor;
  const std::vector<uint8_t> bytes = TestPe::MakePe(shape);
  return std::string(bytes.begin(), bytes.end());
}

// An NT loader carries its version text inside.
std::string Ntldr() {
  std::string bytes(4096, 'x');
  const std::string marker = "OS Loader V5.1";
  bytes.replace(2048, marker.size(), marker);
  return bytes;
}

std::string BootIni(const std::string& name) {
  return "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS\r\n"
         "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"" +
         name + "\" /fastdetect\r\n";
}

// What the registry hives of a system say; the values as a .reg text
// writes them ("\"6.1\"", or "dword:00000006" for a wrong type).
struct Identity {
  std::string currentVersion;
  std::string build;
  std::string servicePack;  // CSDVersion; empty: none
  std::string productName;
  std::string productType;  // WinNT, ServerNT, LanmanNT
  std::string architecture;  // x86, AMD64
};

struct SystemCase {
  const char* what;
  uint16_t major, minor;
  const Identity* identity;  // null: no hives
  uint64_t emptyBytes;  // the empty disk's size
  uint64_t start;       // where the new partition starts on it
};

const Identity kSeven{"\"6.1\"", "7601", "Service Pack 1", "Windows 7 Professional", "WinNT", "AMD64"};

class HostCreateVolumeOs : public TestSupport::HostImageTest {
 protected:
  // Disk 0: the Windows disk; disk 1 (image_): an empty dos table.
  void MakeDisks(const SystemCase& c) {
    windows_ = dir_ / "windows.img";
    ASSERT_EQ(RunProgram({"truncate", "-s", "0", windows_}).status, 0);
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(64ull << 20), windows_}).status, 0);
    const RunResult table = RunProgram(
        {"sfdisk", "-q", windows_},
        "label: dos\nstart=" + std::to_string(kBootStart) + ", size=" + std::to_string(kPartitionSectors) +
            ", type=6, bootable\nstart=" + std::to_string(kSystemStart) +
            ", size=" + std::to_string(kPartitionSectors) + ", type=6\n");
    ASSERT_EQ(table.status, 0) << table.err;
    const std::string boot = dir_ / "boot.img";
    const std::string system = dir_ / "system.img";
    MakeFat(boot, dir_, {{"ntldr", Ntldr()}, {"boot.ini", BootIni(c.what)}});
    {
      // The boot code names the loader it starts.
      std::fstream sector(boot, std::ios::binary | std::ios::in | std::ios::out);
      sector.seekp(0x1C0);
      sector << "NTLDR      ";
    }
    std::vector<std::pair<std::string, std::string>> files = {
        {"WINDOWS/system32/ntoskrnl.exe", Kernel(c.major, c.minor)}};
    if (c.identity) {
      const Identity& i = *c.identity;
      // hivexregedit makes no parent on the way: each key is named first.
      files.push_back({"WINDOWS/system32/config/SOFTWARE",
                       Hive("[\\Microsoft]\n\n[\\Microsoft\\Windows NT]\n\n"
                            "[\\Microsoft\\Windows NT\\CurrentVersion]\n\"CurrentVersion\"=" +
                            i.currentVersion + "\n\"CurrentBuildNumber\"=\"" + i.build + "\"\n\"ProductName\"=\"" +
                            i.productName + "\"\n" +
                            (i.servicePack.empty() ? "" : "\"CSDVersion\"=\"" + i.servicePack + "\"\n") + "\n")});
      files.push_back({"WINDOWS/system32/config/SYSTEM",
                       Hive("[\\Select]\n\"Current\"=dword:00000001\n\n[\\ControlSet001]\n\n"
                            "[\\ControlSet001\\Control]\n\n"
                            "[\\ControlSet001\\Control\\ProductOptions]\n\"ProductType\"=\"" +
                            i.productType + "\"\n\"ProductSuite\"=hex(7):00,00\n\n"
                            "[\\ControlSet001\\Control\\Session Manager]\n\n"
                            "[\\ControlSet001\\Control\\Session Manager\\Environment]\n"
                            "\"PROCESSOR_ARCHITECTURE\"=\"" + i.architecture + "\"\n\n"
                            "[\\ControlSet001\\Services]\n\n[\\ControlSet001\\Services\\volmgrx]\n\n"
                            "[\\ControlSet001\\Services\\dmboot]\n\"Start\"=dword:00000004\n\n")});
    }
    MakeFat(system, dir_, files);
    for (const auto& [part, start] : {std::make_pair(boot, kBootStart), std::make_pair(system, kSystemStart)}) {
      const RunResult copied = RunProgram({"dd", "if=" + part, "of=" + windows_, "bs=512",
                                           "seek=" + std::to_string(start), "conv=notrunc,sparse", "status=none"});
      ASSERT_EQ(copied.status, 0) << copied.err;
    }
    ASSERT_EQ(RunProgram({"truncate", "-s", "0", image_}).status, 0);
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(c.emptyBytes), image_}).status, 0);
    ASSERT_EQ(RunProgram({"sfdisk", "-q", image_}, "label: dos\n").status, 0);
  }

  // A hive filled by hivexregedit from a .reg text.
  std::string Hive(const std::string& regText) {
    const std::string hive = dir_ / ("hive" + std::to_string(hives_++));
    HiveTest::WriteFile(hive, HiveTest::SmallestHive(3));
    HiveTest::Merge(hive, regText, dir_);
    const HiveTest::Bytes bytes = HiveTest::ReadFile(hive);
    return std::string(bytes.begin(), bytes.end());
  }

  RunResult HostOver(std::vector<std::string> args) {
    std::vector<std::string> argv = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", windows_,
                                     "--image", image_};
    for (const std::string& more : moreImages_) argv.insert(argv.end(), {"--image", more});
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  }

  // The number `view` gives the system whose line holds `state`: the
  // offline Windows ("offline"), the host's own ("running").
  std::string SystemNumber(const std::string& state) {
    const RunResult view = HostOver({"view"});
    EXPECT_EQ(view.status, 0) << view.err;
    std::smatch m;
    if (!std::regex_search(view.out, m, std::regex("system ([0-9]+): [^\\n]*" + state + "[,)]"))) {
      ADD_FAILURE() << "no " << state << " system in:\n" << view.out;
      return std::string();
    }
    return m[1];
  }

  std::string windows_;
  std::vector<std::string> moreImages_;  // after the two
  int hives_ = 0;
};

// The first partition's start as sfdisk reads the empty disk's table.
uint64_t FirstStart(const std::string& image) {
  const RunResult dump = RunProgram({"sfdisk", "--json", image});
  EXPECT_EQ(dump.status, 0) << dump.err;
  boost::property_tree::ptree tree;
  std::istringstream in(dump.out);
  boost::property_tree::read_json(in, tree);
  const auto& partitions = tree.get_child("partitiontable.partitions");
  EXPECT_EQ(partitions.size(), 1u) << dump.out;
  return partitions.begin()->second.get<uint64_t>("start");
}

TEST_F(HostCreateVolumeOs, TheNamedWindowsAlignmentPlacesThePartition) {
  const SystemCase cases[] = {
      // Before Vista: the first track's end.
      {"Microsoft Windows XP Professional", 5, 1, nullptr, kLargeDiskBytes, 63},
      // Vista and later, once the registry tells the version: 1 MiB, or
      // 64 KiB on a disk below 4 GiB.
      {"Windows 7 Professional", 6, 1, &kSeven, kLargeDiskBytes, 2048},
      {"Windows 7 Professional", 6, 1, &kSeven, kSmallDiskBytes, 128},
  };
  for (const SystemCase& c : cases) {
    SCOPED_TRACE(c.what);
    MakeDisks(c);
    const std::string id = SystemNumber("offline");
    ASSERT_FALSE(id.empty());
    const std::string windowsSum = TestSupport::FileSha256(windows_);
    const RunResult done = HostOver({"create-volume", "--disk", "1", "--free", "0", "--os", id, "--commit"});
    ASSERT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_EQ(FirstStart(image_), c.start);
    EXPECT_EQ(TestSupport::FileSha256(windows_), windowsSum);
  }
}

// The running system, named or not, is no Windows: the new partition goes
// on the 1 MiB boundary where sfdisk would put it.
TEST_F(HostCreateVolumeOs, TheNamedSystemsAlignmentPlacesThePartition) {
  MakeDisks(SystemCase{"Microsoft Windows XP Professional", 5, 1, nullptr, kSmallDiskBytes, 63});
  const std::string empty = dir_ / "empty.img";
  ASSERT_EQ(RunProgram({"cp", "--sparse=always", image_, empty}).status, 0);
  const std::string running = SystemNumber("running");
  ASSERT_FALSE(running.empty());
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "--os names the running system" : "no --os");
    ASSERT_EQ(RunProgram({"cp", "--sparse=always", empty, image_}).status, 0);
    std::vector<std::string> args = {"create-volume", "--disk", "1", "--free", "0"};
    if (named) args.insert(args.end(), {"--os", running});
    const std::string windowsSum = TestSupport::FileSha256(windows_);
    const std::string before = Sha256();
    const RunResult dry = HostOver(args);
    ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_NE(dry.out.find("start=2048 "), std::string::npos) << dry.out;
    EXPECT_EQ(Sha256(), before);
    args.push_back("--commit");
    const RunResult done = HostOver(args);
    ASSERT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_EQ(FirstStart(image_), 2048u);
    const RunResult verified = RunProgram({"sfdisk", "--verify", image_});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_EQ(TestSupport::FileSha256(windows_), windowsSum);
  }
}

// What view says of an offline Windows whose hives tell its identity, as
// text and as JSON; a hive whose version is of the wrong type leaves the
// version unknown and the system listed.
TEST_F(HostCreateVolumeOs, ViewShowsTheVersionTheHivesTell) {
  const Identity xp{"\"5.1\"", "2600", "Service Pack 3", "Microsoft Windows XP", "WinNT", "x86"};
  const Identity server{"\"6.1\"", "7601", "", "Windows Server 2008 R2", "ServerNT", "AMD64"};
  const Identity unnamed{"\"6.1\"", "7601", "", "", "WinNT", "x86"};
  const Identity wrongType{"dword:00000006", "7601", "", "Windows 7", "WinNT", "AMD64"};
  struct Case {
    const char* what;
    uint16_t major, minor;
    const Identity* identity;
    std::string name;
    std::string line;  // the version line; empty: none
  };
  const Case cases[] = {
      {"XP", 5, 1, &xp, "Microsoft Windows XP SP3", "version: 5.1.2600, service pack 3, x86, workstation"},
      {"7", 6, 1, &kSeven, "Windows 7 Professional x64 SP1", "version: 6.1.7601, service pack 1, x86_64, workstation"},
      {"a server", 6, 1, &server, "Windows Server 2008 R2 x64", "version: 6.1.7601, x86_64, server"},
      {"no product name", 6, 1, &unnamed, "Microsoft Windows", "version: 6.1.7601, x86, workstation"},
      {"a version of the wrong type", 6, 1, &wrongType, "Microsoft Windows", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeDisks(SystemCase{c.what, c.major, c.minor, c.identity, kSmallDiskBytes, 0});
    const std::string windowsSum = TestSupport::FileSha256(windows_);
    const RunResult view = HostOver({"view"});
    ASSERT_EQ(view.status, 0) << view.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(view.out, m, std::regex("system [0-9]+: ([^\\n]*) \\([^\\n]*offline\\), id [^\\n]*\\n"
                                                          "[^\\n]*\\n((version: [^\\n]*)\\n)?")))
        << view.out;
    EXPECT_EQ(m[1], c.name) << view.out;
    EXPECT_EQ(m[3], c.line) << view.out;
    const RunResult json = HostOver({"view", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    boost::property_tree::ptree tree;
    std::istringstream in(json.out);
    ASSERT_NO_THROW(boost::property_tree::read_json(in, tree)) << json.out;
    bool seen = false;
    for (const auto& entry : tree.get_child("systems")) {
      const boost::property_tree::ptree& s = entry.second;
      if (s.get<std::string>("running") == "true") continue;
      seen = true;
      EXPECT_EQ(s.get<std::string>("name"), c.name);
      EXPECT_EQ(s.get<std::string>("type"), "windows");
      if (c.line.empty()) {
        EXPECT_EQ(s.get<std::string>("version"), "null");
        continue;
      }
      EXPECT_EQ(s.get<int>("version.major"), c.major);
      EXPECT_EQ(s.get<int>("version.minor"), c.minor);
      EXPECT_EQ(s.get<int>("version.build"), std::stoi(c.identity->build));
      EXPECT_EQ(s.get<std::string>("platform"), c.identity->architecture == "AMD64" ? "x86_64" : "x86") << json.out;
      EXPECT_EQ(s.get<std::string>("product"), c.identity->productType == "ServerNT" ? "server" : "workstation");
    }
    EXPECT_TRUE(seen) << json.out;
    EXPECT_EQ(TestSupport::FileSha256(windows_), windowsSum);
  }
}

TEST_F(HostCreateVolumeOs, AnIdTheViewLacksIsRefusedAndNothingIsWritten) {
  MakeDisks(SystemCase{"Microsoft Windows XP Professional", 5, 1, nullptr, kSmallDiskBytes, 63});
  const std::string before = Sha256();
  const RunResult refused =
      HostOver({"create-volume", "--disk", "1", "--free", "0", "--os", "no-such-system", "--commit"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("the view lists no operating system no-such-system"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find(image_ + ": the view lists"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find(image_ + ": " + image_), std::string::npos) << "the image is named once: " << refused.err;
  EXPECT_TRUE(refused.out.empty()) << refused.out;
  EXPECT_EQ(Sha256(), before);
  const RunResult empty = HostOver({"create-volume", "--disk", "1", "--free", "0", "--os"});
  EXPECT_NE(empty.status, 0);
  EXPECT_EQ(Sha256(), before);
}

}  // namespace CreateVolumeOsTests

namespace CreateVolumeOsTests {

// configure-os for an offline Windows whose SYSTEM hive is no hive: the dry
// run queues it, the commit is refused with the reason naming the image;
// no disk changes.
TEST_F(HostCreateVolumeOs, ConfigureOsRefusesASystemWhoseRegistryCannotBeRead) {
  MakeDisks(SystemCase{"Windows 7 Professional", 6, 1, &kSeven, kSmallDiskBytes, 0});
  const std::string junk = dir_ / "junk";
  std::ofstream(junk, std::ios::binary) << std::string(8192, 'j');
  const RunResult spoiled = RunProgram({"mcopy", "-o", "-i", windows_ + "@@" + std::to_string(kSystemStart * 512),
                                        junk, "::/WINDOWS/system32/config/SYSTEM"});
  ASSERT_EQ(spoiled.status, 0) << spoiled.err;
  const std::string number = SystemNumber("offline");
  ASSERT_FALSE(number.empty());
  const std::string windowsSum = TestSupport::FileSha256(windows_);
  const std::string emptySum = Sha256();
  const RunResult dry = HostOver({"configure-os", "--os", number, "--clear-primary-group"});
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_NE(dry.err.find("nothing was written"), std::string::npos) << dry.err;
  const RunResult refused = HostOver({"configure-os", "--os", number, "--clear-primary-group", "--commit"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find(windows_ + ": "), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("registry"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out.find("done"), std::string::npos) << refused.out;
  EXPECT_EQ(TestSupport::FileSha256(windows_), windowsSum);
  EXPECT_EQ(Sha256(), emptySum);
}

// configure-os --primary-group for an offline 7 beside a dynamic group:
// without --commit nothing changes; the commit records the group's GUID as
// the SYSTEM hive's volmgrx PrimaryPackId, as hivexget reads it.
TEST_F(HostCreateVolumeOs, ConfigureOsRecordsThePrimaryGroupInTheSystemHive) {
  MakeDisks(SystemCase{"Windows 7 Professional", 6, 1, &kSeven, kSmallDiskBytes, 0});
  LdmTest::Scenario scenario;
  for (const LdmTest::Scenario& s : LdmTest::AllScenarios())
    if (s.name == "mbr512") scenario = s;
  ASSERT_FALSE(scenario.disks.empty());
  LdmTest::Generate(scenario, dir_.Path());
  for (const auto& d : scenario.disks) moreImages_.push_back(d.image);
  const std::string number = SystemNumber("offline");
  ASSERT_FALSE(number.empty());
  const std::string before = TestSupport::FileSha256(windows_);
  const RunResult dry = HostOver({"configure-os", "--os", number, "--primary-group", "0"});
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_EQ(TestSupport::FileSha256(windows_), before);
  const RunResult done = HostOver({"configure-os", "--os", number, "--primary-group", "0", "--commit"});
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("configure-os: done"), std::string::npos) << done.out;
  const std::string hive = dir_ / "SYSTEM.out";
  const RunResult copied = RunProgram({"mcopy", "-n", "-i", windows_ + "@@" + std::to_string(kSystemStart * 512),
                                       "::/WINDOWS/system32/config/SYSTEM", hive});
  ASSERT_EQ(copied.status, 0) << copied.err;
  const RunResult packId = RunProgram({"hivexget", hive, "\\ControlSet001\\Services\\volmgrx", "PrimaryPackId"});
  ASSERT_EQ(packId.status, 0) << packId.err;
  std::string guid = scenario.groups.at(0).guid;
  ASSERT_EQ(guid.size(), 36u);
  for (char& ch : guid) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string read = packId.out;
  for (char& ch : read) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(read.find(guid), std::string::npos) << packId.out << " vs " << guid;
  // The system partition's FAT stays sound after the hive's rewrite.
  const std::string part = dir_ / "system.out";
  ASSERT_EQ(RunProgram({"dd", "if=" + windows_, "of=" + part, "bs=512", "skip=" + std::to_string(kSystemStart),
                        "count=" + std::to_string(kPartitionSectors), "status=none"})
                .status,
            0);
  const RunResult checked = RunProgram({"fsck.fat", "-n", part});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

// convert-disk of an offline XP's disk to a dynamic disk: the SYSTEM hive
// names the new group under dmio and starts dmboot at boot (0), as hivexget
// reads them; ldmtool lists that group, the disk and a volume where each
// partition was; the disk converts back to a table sfdisk accepts, and
// dmboot is switched off again (4).
TEST_F(HostCreateVolumeOs, ConvertDiskToDynamicStartsTheBootDriverInTheSystemHive) {
  const Identity xp{"\"5.1\"", "2600", "Service Pack 3", "Microsoft Windows XP", "WinNT", "x86"};
  MakeDisks(SystemCase{"Microsoft Windows XP Professional", 5, 1, &xp, kSmallDiskBytes, 0});
  const std::string hive = dir_ / "SYSTEM.out";
  // The hive out of whichever partition sfdisk lists holds it: a convert
  // back to a basic disk places the partitions anew.
  const auto value = [&](const std::string& key, const std::string& name) {
    std::remove(hive.c_str());
    const RunResult dump = RunProgram({"sfdisk", "--json", windows_});
    boost::property_tree::ptree tree;
    std::istringstream in(dump.out);
    if (dump.status == 0) boost::property_tree::read_json(in, tree);
    bool copied = false;
    for (const auto& entry : tree.get_child("partitiontable.partitions", boost::property_tree::ptree()))
      copied = copied || RunProgram({"mcopy", "-n", "-i",
                                     windows_ + "@@" + std::to_string(entry.second.get<uint64_t>("start") * 512),
                                     "::/WINDOWS/system32/config/SYSTEM", hive})
                                 .status == 0;
    EXPECT_TRUE(copied) << dump.out;
    const RunResult got = RunProgram({"hivexget", hive, key, name});
    return got.status == 0 ? got.out : "<none: " + got.err + ">";
  };
  const std::string dmboot = "\\ControlSet001\\Services\\dmboot";
  ASSERT_EQ(value(dmboot, "Start"), "4\n");
  const RunResult dynamic = HostOver({"convert-disk", "--disk", "0", "--to", "ldm", "--commit"});
  ASSERT_EQ(dynamic.status, 0) << dynamic.out << dynamic.err;
  EXPECT_EQ(value(dmboot, "Start"), "0\n");
  // The table keeps the system's partition, where boot.ini's partition(2)
  // names it, and a later process finds the system on its dynamic volume.
  {
    const RunResult dump = RunProgram({"sfdisk", "--json", windows_});
    ASSERT_EQ(dump.status, 0) << dump.err;
    boost::property_tree::ptree tree;
    std::istringstream in(dump.out);
    boost::property_tree::read_json(in, tree);
    std::string second;
    int slot = 0;
    for (const auto& p : tree.get_child("partitiontable.partitions"))
      if (++slot == 2)
        second = p.second.get<std::string>("start") + "+" + p.second.get<std::string>("size") + ":" +
                 p.second.get<std::string>("type");
    EXPECT_EQ(second, std::to_string(kSystemStart) + "+" + std::to_string(kPartitionSectors) + ":42") << dump.out;
  }
  const RunResult listed = HostOver({"view"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("Microsoft Windows XP SP3 (windows, offline)"), std::string::npos) << listed.out;
  const std::string dmio = "\\ControlSet001\\Services\\dmio\\Boot Info\\Primary Disk Group";
  const std::string groupName = value(dmio, "Name");
  EXPECT_NE(groupName.find("Dg0"), std::string::npos);
  const bool haveLdmtool = RunProgram({"sh", "-c", "command -v ldmtool"}).status == 0;
  if (haveLdmtool) {
    LdmTest::Scenario scenario;
    LdmTest::Disk disk;
    disk.image = windows_;
    scenario.disks.push_back(disk);
    const LdmTest::LdmtoolView reader(scenario);
    ASSERT_EQ("", reader.Skip());
    const LdmTest::ReaderScan scan = reader.ScanNamed();
    ASSERT_EQ(0, scan.status) << scan.err;
    ASSERT_EQ(1u, scan.groups.size());
    const LdmTest::ReaderGroup group = reader.Group(scan.groups.front());
    // The group the hive names is the one on the disk.
    EXPECT_EQ(group.name + "\n", groupName);
    EXPECT_EQ(group.guid + "\n", value(dmio, "ID"));
    ASSERT_EQ(1u, group.disks.size());
    std::vector<std::pair<uint64_t, uint64_t>> volumes;
    for (const LdmTest::ReaderVolume& volume : group.volumes) {
      EXPECT_EQ("simple", volume.type) << volume.name;
      ASSERT_EQ(1u, volume.partitions.size()) << volume.name;
      const LdmTest::ReaderPartition& part = group.partitions.at(volume.partitions.front());
      volumes.emplace_back(group.disks.front().dataStart + part.start, part.size);
    }
    std::sort(volumes.begin(), volumes.end());
    EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{kBootStart, kPartitionSectors},
                                                           {kSystemStart, kPartitionSectors}}),
              volumes);
  }
  const RunResult basic = HostOver({"convert-disk", "--disk", "0", "--to", "dos", "--commit"});
  ASSERT_EQ(basic.status, 0) << basic.out << basic.err;
  const RunResult verified = RunProgram({"sfdisk", "--verify", windows_});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  // The XP on the dynamic volume is found again: back on a basic disk it
  // no longer starts the boot driver.
  EXPECT_EQ(value(dmboot, "Start"), "4\n");
  if (!haveLdmtool) GTEST_SKIP() << "ldmtool is not installed: the dynamic disk's group was not read back";
}

}  // namespace CreateVolumeOsTests
