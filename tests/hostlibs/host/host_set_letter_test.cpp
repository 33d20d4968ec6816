// Drive letters of an offline Windows XP end to end: its SYSTEM hive on the
// FAT system partition gives C: to that partition (by disk signature and
// offset) and D: to a GPT partition of a second disk (by its GUID). `view`
// lists both and the free letters; `set-letter` moves D: to E: and takes it
// away again, read back with hivexget from the hive mtools copies out; the
// plan alone and bad letters change no byte.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/boot/registry/hive_test_support.h"
#include "tests/boot/workspace/pe_image.h"
#include "tests/hostlibs/host/host_image_test.h"
#include "tests/support/process.h"

namespace {

// Serves both as the partition's GUID in the second disk's table and in the hive's records, which
// is what ties D: to that partition.
constexpr char kGuid[] = "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9";
// The GUID's bytes as the record holds them: the first three fields
// little-endian.
const char kGuidHex[] = "3d,2c,1b,0a,5f,4e,71,40,82,93,a4,b5,c6,d7,e8,f9";
// First sector of the system partition on image_, in 512-byte units: 2048 + 40960. It must match
// the start given to sfdisk in MakeXp.
constexpr uint64_t kSystemStart = 43008;

// Gives lower-case pairs joined by commas, the form of a hex value in registry text: "DM" becomes
// "44,4d". Empty input gives an empty string.
std::string HexOf(const std::string& bytes) {
  std::string out;
  char hex[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Without the unsigned cast a byte above 7f would be sign-extended and print as "fff".
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(bytes[i]));
    out += (i ? "," : "") + std::string(hex);
  }
  return out;
}

// A 12-byte record, the disk signature and then the partition's byte offset, both little-endian.
// 0x12345678 with offset 22020096 (0x1500000) gives 78,56,34,12,00,00,50,01,00,00,00,00.
std::string SignatureHex(uint32_t signature, uint64_t offset) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>(signature >> (8 * i));
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>(offset >> (8 * i));
  return HexOf(bytes);
}

// The 24-byte record for a GPT partition: eight ASCII characters, then the 16 bytes of the GUID.
std::string DmioHex() { return HexOf("DMIO:ID:") + "," + kGuidHex; }

class HostSetLetter : public TestSupport::HostImageTest {
 protected:
  void SetUp() override {
    TestSupport::HostImageTest::SetUp();
    second_ = dir_ / "second.img";
    ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", std::to_string(32u << 20), second_}).status, 0);
    // The uuid field sets the partition's own GUID; left to sfdisk it would be random and the D:
    // record would match nothing.
    ASSERT_EQ(TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", second_},
                                      std::string("label: gpt\nstart=2048, size=20480, uuid=") + kGuid + "\n")
                  .status,
              0);
    MakeXp();
  }

  // `start` counts 512-byte sectors, while mtools wants a byte offset after "@@": 43008 becomes
  // @@22020096.
  void Mtools(const std::string& tool, uint64_t start, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"env", "MTOOLS_SKIP_CHECK=1", tool, "-i", image_ + "@@" + std::to_string(start * 512)};
    argv.insert(argv.end(), args.begin(), args.end());
    const TestSupport::RunResult r = TestSupport::RunProgram(argv);
    ASSERT_EQ(r.status, 0) << tool << ": " << r.err;
  }

  // The XP of the view tests (boot.ini on partition 1 naming partition 2),
  // with a SYSTEM hive whose MountedDevices gives C: and D:.
  void MakeXp() {
    // The label-id is the disk signature that the C: record holds, so the two must stay the same.
    ASSERT_EQ(TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", image_},
                                      "label: dos\nlabel-id: 0x12345678\n"
                                      "start=2048, size=40960, type=6, bootable\nstart=43008, size=40960, type=6\n")
                  .status,
              0);
    // mkfs.fat takes the offset in sectors but the size in 1024-byte blocks: 20480 blocks are the
    // 40960 sectors of each partition.
    for (const uint64_t start : {uint64_t(2048), kSystemStart})
      ASSERT_EQ(
          TestSupport::RunProgram({"mkfs.fat", "-F", "16", "--offset", std::to_string(start), image_, "20480"}).status,
          0);
    // One scratch file is refilled for each copy. Each stream is a temporary that closes at the
    // end of its statement, so mcopy finds the contents complete.
    const std::string local = dir_ / "file";
    std::ofstream(local, std::ios::binary) << std::string(2000, 'x') << "OS Loader V5.1" << std::string(2000, 'x');
    Mtools("mcopy", 2048, {local, "::/ntldr"});
    // Partitions count from 1 in these paths, so partition(2) is the one at kSystemStart.
    std::ofstream(local, std::ios::binary | std::ios::trunc)
        << "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS\r\n"
           "[operating systems]\r\n"
           "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"Microsoft Windows XP Professional\" /fastdetect\r\n";
    Mtools("mcopy", 2048, {local, "::/boot.ini"});
    // Parents come before children, since mmd makes one directory at a time.
    Mtools("mmd", kSystemStart, {"::/WINDOWS", "::/WINDOWS/system32", "::/WINDOWS/system32/config"});
    TestPe::PeShape kernel;
    // The high word is the major version and the low word the minor: 5.1, Windows XP.
    kernel.versionMs = 0x00050001;
    const std::vector<uint8_t> pe = TestPe::MakePe(kernel);
    std::ofstream(local, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(pe.data()), static_cast<std::streamsize>(pe.size()));
    Mtools("mcopy", kSystemStart, {local, "::/WINDOWS/system32/ntoskrnl.exe"});
    {
      // Opening for both reading and writing keeps the image's contents; writing alone would
      // truncate it. The block closes the stream, so the bytes are in the file before the next
      // mtools run.
      std::fstream f(image_, std::ios::binary | std::ios::in | std::ios::out);
      // Byte 0x180 of the first partition's boot sector. This has to follow mkfs.fat, which writes
      // that sector anew.
      f.seekp(2048 * 512 + 0x180);
      f << "NTLDR      ";
    }
    const std::string hive = dir_ / "SYSTEM";
    HiveTest::WriteFile(hive, HiveTest::SmallestHive(3));
    // The doubled backslashes left after C++ unescaping are registry-text escapes, so the value
    // name is \DosDevices\C: with single ones. Current=1 selects ControlSet001. D: and the Volume
    // name carry the same record, as both stand for one partition.
    HiveTest::Merge(hive,
                    "[\\Select]\n\"Current\"=dword:00000001\n\n[\\ControlSet001]\n\n[\\MountedDevices]\n"
                    "\"\\\\DosDevices\\\\C:\"=hex:" + SignatureHex(0x12345678, kSystemStart * 512) + "\n"
                    "\"\\\\DosDevices\\\\D:\"=hex:" + DmioHex() + "\n"
                    "\"\\\\??\\\\Volume{" + kGuid + "}\"=hex:" + DmioHex() + "\n",
                    dir_);
    Mtools("mcopy", kSystemStart, {hive, "::/WINDOWS/system32/config/SYSTEM"});
  }

  // The order of the images sets their numbers: image_ is disk 0, second_ is disk 1.
  TestSupport::RunResult Run(std::vector<std::string> args) {
    args.insert(args.begin(),
                {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image_, "--image", second_});
    return TestSupport::RunProgram(args);
  }
  // Keeps just the 64 hex digits of each sum, so comparing two results covers every byte of both
  // images.
  std::string Sums() {
    return TestSupport::RunProgram({"sha256sum", image_}).out.substr(0, 64) +
           TestSupport::RunProgram({"sha256sum", second_}).out.substr(0, 64);
  }
  // The drive-letter values of the hive on the image, as hivexget reads
  // them: name to hex bytes.
  std::map<std::string, std::string> HiveLetters() {
    const std::string out = dir_ / "SYSTEM.out";
    // An earlier copy is removed first, because mcopy asks before it overwrites a file.
    std::remove(out.c_str());
    Mtools("mcopy", kSystemStart, {"::/WINDOWS/system32/config/SYSTEM", out});
    const TestSupport::RunResult got = TestSupport::RunProgram({"hivexget", out, "\\MountedDevices"});
    EXPECT_EQ(got.status, 0) << got.err;
    std::map<std::string, std::string> letters;
    std::istringstream in(got.out);
    std::string line;
    while (std::getline(in, line)) {
      const std::string prefix = "\"\\\\DosDevices\\\\";
      if (line.rfind(prefix, 0) != 0) continue;
      // The name has a colon of its own after the letter, so the search for the one before the
      // data starts at the equals sign.
      const size_t colon = line.find(':', line.find('='));
      letters[line.substr(prefix.size(), 2)] = line.substr(colon + 1);
    }
    return letters;
  }
  boost::property_tree::ptree ViewJson() {
    const TestSupport::RunResult json = Run({"view", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    boost::property_tree::ptree tree;
    std::istringstream in(json.out);
    EXPECT_NO_THROW(boost::property_tree::read_json(in, tree)) << json.out;
    return tree;
  }
  // The offline XP's record in the view.
  boost::property_tree::ptree Xp() {
    // Kept in a variable because get_child returns a reference into the tree; a temporary would be
    // gone before the loop ran.
    const boost::property_tree::ptree tree = ViewJson();
    for (const auto& system : tree.get_child("systems"))
      if (system.second.get<std::string>("type") == "windows") return system.second;
    ADD_FAILURE() << "no Windows system in the view";
    return boost::property_tree::ptree();
  }
  // One string per letter, as "D 1 1": letter, disk counted from 0, partition counted from 1.
  static std::vector<std::string> LettersOf(const boost::property_tree::ptree& system) {
    std::vector<std::string> out;
    for (const auto& held : system.get_child("letters"))
      out.push_back(held.second.get<std::string>("letter") + " " + held.second.get<std::string>("disk") + " " +
                    held.second.get<std::string>("partition"));
    return out;
  }

  std::string second_;
};

TEST_F(HostSetLetter, ViewListsTheLettersAndSetLetterMovesAndRemovesOne) {
  const std::string before = Sums();
  boost::property_tree::ptree xp = Xp();
  // Ids are new in every run; the view's number names the system.
  const std::string id = xp.get<std::string>("system");
  EXPECT_EQ(LettersOf(xp), (std::vector<std::string>{"C 0 2", "D 1 1"}));
  // C to Z are 24 letters, less the two held.
  ASSERT_EQ(xp.get_child("freeletters").size(), 22u);
  EXPECT_EQ(xp.get_child("freeletters").begin()->second.get_value<std::string>(), "E");
  const TestSupport::RunResult text = Run({"view"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("\nletters: C: disk 0 partition 2, D: disk 1 partition 1\nfree letters: E:, F:, G:"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(Sums(), before);

  // The plan alone says what would change and writes nothing.
  const TestSupport::RunResult planned =
      Run({"set-letter", "--disk", "1", "--partition", "1", "--letter", "e", "--os", id});
  ASSERT_EQ(planned.status, 0) << planned.err;
  // The letter was given in lower case; the answer shows it in upper case and names the letter it
  // replaces.
  EXPECT_EQ(planned.out, "set-letter: will give partition 1 of disk 1 the letter E: (it has D:) in system " + id + "\n");
  EXPECT_EQ(Sums(), before);

  const TestSupport::RunResult moved =
      Run({"set-letter", "--disk", "1", "--partition", "1", "--letter", "E", "--os", id, "--commit"});
  ASSERT_EQ(moved.status, 0) << moved.err;
  std::map<std::string, std::string> letters = HiveLetters();
  EXPECT_EQ(letters.count("D:"), 0u);
  // The move keeps the record byte for byte under the new name, and C: stays as it was.
  EXPECT_EQ(letters["E:"], DmioHex());
  EXPECT_EQ(letters["C:"], SignatureHex(0x12345678, kSystemStart * 512));
  EXPECT_EQ(LettersOf(Xp()), (std::vector<std::string>{"C 0 2", "E 1 1"}));

  const TestSupport::RunResult removed =
      Run({"set-letter", "--disk", "1", "--partition", "1", "--no-letter", "--os", id, "--commit"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  letters = HiveLetters();
  EXPECT_EQ(letters.count("E:"), 0u);
  // Only C: is left. The Volume value does not count here, as HiveLetters passes over it.
  EXPECT_EQ(letters.size(), 1u);
  EXPECT_EQ(LettersOf(Xp()), (std::vector<std::string>{"C 0 2"}));
}

// corvane-inspect lists, for the XP record, the paths its hive's records
// give: C: for the system partition by signature and offset, D: for the
// GPT partition by its GUID, where sfdisk places them.
TEST_F(HostSetLetter, InspectListsThePathsTheHiveGivesThePartitions) {
  const std::string before = Sums();
  const TestSupport::RunResult records =
      TestSupport::RunProgram({CORVANE_TEST_INSPECT, "--os", "--json", image_, second_});
  ASSERT_EQ(records.status, 0) << records.err;
  boost::property_tree::ptree found;
  std::istringstream in(records.out);
  ASSERT_NO_THROW(boost::property_tree::read_json(in, found)) << records.out;
  // One system across both images: the second disk adds a mount to the XP record, not a record of
  // its own.
  ASSERT_EQ(found.size(), 1u) << records.out;
  std::map<std::string, std::string> mounts;
  for (const auto& mount : found.begin()->second.get_child("mounts"))
    mounts[mount.second.get<std::string>("path")] =
        mount.second.get<std::string>("image") + " " + mount.second.get<std::string>("start");
  // Where sfdisk puts the partitions the records name.
  const auto startOf = [](const std::string& image, size_t index) {
    const TestSupport::RunResult listed = TestSupport::RunProgram({"sfdisk", "--json", image});
    boost::property_tree::ptree tree;
    std::istringstream json(listed.out);
    boost::property_tree::read_json(json, tree);
    return std::next(tree.get_child("partitiontable.partitions").begin(), static_cast<long>(index))
        ->second.get<std::string>("start");
  };
  const std::map<std::string, std::string> letters = HiveLetters();
  ASSERT_EQ(letters.count("C:"), 1u);
  ASSERT_EQ(letters.count("D:"), 1u);
  // The whole maps are compared, so a missing path and an extra one both fail.
  EXPECT_EQ(mounts, (std::map<std::string, std::string>{{"C:\\", image_ + " " + startOf(image_, 1)},
                                                        {"D:\\", second_ + " " + startOf(second_, 0)}}))
      << records.out;
  EXPECT_EQ(Sums(), before);
}

TEST_F(HostSetLetter, BadLettersAreRefusedNamingTheImage) {
  const std::string id = Xp().get<std::string>("system");
  const std::string before = Sums();
  struct Case {
    std::vector<std::string> args;
    std::string why;
  };
  // The first two are no drive letters at all; C is held by the system partition on the other
  // disk, and D by the target partition itself.
  for (const Case& c :
       {Case{{"--letter", "1"}, "a drive letter is one letter from C to Z"},
        Case{{"--letter", "CC"}, "a drive letter is one letter from C to Z"},
        Case{{"--letter", "C"}, ""},
        Case{{"--letter", "D"}, "has the letter D: already"}}) {
    // --commit is given, so the images stay unchanged because the request is refused and not
    // because it is only a plan.
    std::vector<std::string> args{"set-letter", "--disk", "1", "--partition", "1", "--os", id, "--commit"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const TestSupport::RunResult run = Run(args);
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
    // The message names the image of the partition asked for, not image_, which holds the hive.
    EXPECT_NE(run.err.find(second_), std::string::npos) << run.err;
  }
  EXPECT_EQ(Sums(), before);
}

}  // namespace
