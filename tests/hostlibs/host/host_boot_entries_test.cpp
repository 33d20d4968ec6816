// boot-entries end to end: the host over the real plug-in, a machine folder
// for the firmware's variables and sfdisk images for the partitions. The
// stored records are read back field by field as the kernel lays them out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

#include "tests/hostlibs/host/host_image_test.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The same GUID appears twice in this fixture: as text here, for the variable folder names, and as
// bytes in Put. A change to one needs the same change in the other.
constexpr const char* kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

class HostBootEntriesTest : public TestSupport::HostImageTest {
 protected:
  void SetUp() override {
    HostImageTest::SetUp();
    machine_ = dir_ / "machine";
    std::filesystem::create_directories(Vars());
    // libefivar takes its variable folder from the environment, so the efibootmgr and efivar child
    // processes read the test's machine folder instead of the real firmware. The value ends in a
    // slash because names are appended to it directly. Pointing EFIVARFS_PATH at a path that does
    // not exist keeps the library from choosing efivarfs instead.
    setenv("VARS_PATH", (Vars() + "/").c_str(), 1);
    setenv("EFIVARFS_PATH", "/nonexistent/", 1);
    // The kernel's directory holds these two files; libefivar looks for them.
    std::ofstream(Vars() + "/new_var").put('\0');
    std::ofstream(Vars() + "/del_var").put('\0');
  }
  // efibootmgr -v over the folder: each of its lines must be one of ours,
  // or (for an entry with optional data, which it shows its own way) begin
  // with the part of ours before the optional data.
  // `otherNodes`: entries whose paths hold nodes besides HD and File, which
  // we list by those two alone.
  void MatchesEfibootmgr(const std::string& ours, const std::string& otherNodes = "") {
    const auto theirs = TestSupport::RunProgram({"efibootmgr", "-v"});
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    std::istringstream lines(theirs.out);
    size_t matched = 0;
    for (std::string line; std::getline(lines, line);) {
      if (!otherNodes.empty() && line.rfind(otherNodes, 0) == 0) continue;
      bool found = false;
      std::istringstream mine(ours);
      for (std::string own; std::getline(mine, own);) {
        // Without " optional " in the line, find gives npos and head equals the whole line, so the
        // prefix match below applies only to entries that carry optional data.
        const std::string head = own.substr(0, own.find(" optional "));
        if (line == own || (head != own && line.rfind(head, 0) == 0)) found = true;
      }
      EXPECT_TRUE(found) << "efibootmgr: " << line << "\nours:\n" << ours;
      matched += found;
    }
    // A floor on the matches keeps the check from passing when efibootmgr prints nothing; lines
    // skipped through `otherNodes` do not count towards it.
    EXPECT_GE(matched, 2u);
  }
  std::string Vars() const { return machine_ + "/sys/firmware/efi/vars"; }

  // Writes one variable as a 2084-byte record: the name at 0, the GUID at 1024, an 8-byte data
  // length at 1040, the data at 1048, a status at 2072 and the attributes at 2080. The name must
  // be ASCII of at most 512 characters and the data at most 1024 bytes, or they run into the next
  // field.
  void Put(const std::string& name, const Bytes& data) {
    Bytes r(2084, 0);
    for (size_t i = 0; i < name.size(); ++i) r[2 * i] = static_cast<uint8_t>(name[i]);
    // The first three GUID fields are stored little-endian and the last eight bytes in reading
    // order, so 8be4df61 becomes 61 DF E4 8B while aa0d stays AA 0D.
    const uint8_t guid[16] = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                              0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
    std::copy(guid, guid + 16, r.begin() + 1024);
    // Two bytes of the length are enough for 1024 bytes of data; the other six stay zero from the
    // fill.
    r[1040] = static_cast<uint8_t>(data.size());
    r[1041] = static_cast<uint8_t>(data.size() >> 8);
    std::copy(data.begin(), data.end(), r.begin() + 1048);
    r[2080] = 7;
    const std::string dir = Vars() + "/" + name + "-" + kGlobal;
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/raw_var", std::ios::binary).write(reinterpret_cast<const char*>(r.data()), r.size());
  }
  // The data of a stored variable; {0xEE} when it is missing or malformed.
  Bytes Data(const std::string& name) {
    std::ifstream in(Vars() + "/" + name + "-" + kGlobal + "/raw_var", std::ios::binary);
    const Bytes r((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened reads as empty and so fails this size check too. That is how
    // the tests assert that a variable is gone: they expect {0xEE}.
    if (r.size() != 2084) return Bytes{0xEE};
    const size_t size = r[1040] | r[1041] << 8;
    return Bytes(r.begin() + 1048, r.begin() + 1048 + static_cast<long>(size));
  }
  // Maps each regular file under the machine folder to its sha256sum output, so comparing two maps
  // shows a file that was added, removed or altered. Empty directories do not show.
  std::map<std::string, std::string> Digests() {
    std::map<std::string, std::string> digests;
    for (const auto& e : std::filesystem::recursive_directory_iterator(machine_))
      if (e.is_regular_file()) digests[e.path()] = TestSupport::RunProgram({"sha256sum", e.path()}).out;
    return digests;
  }
  TestSupport::RunResult Boot(std::vector<std::string> args, bool machine = true) {
    args.insert(args.begin(), "boot-entries");
    // Inserted at the front after the command name, so the final order is --machine, the folder,
    // boot-entries, then the caller's arguments.
    if (machine) args.insert(args.begin(), {"--machine", machine_});
    return Host(args);
  }
  void Partition(const std::string& label) {
    // The dos label gets a fixed id so that the signature in a new entry can be compared with a
    // known value. Partition 1 starts at 2048 and spans 8192 sectors, the 0x800 and 0x2000 of the
    // expected listings.
    const std::string script = "label: " + label + "\n" + (label == "dos" ? "label-id: 0x1234abcd\n" : "") +
                               "start=2048, size=8192, type=" + (label == "dos" ? "ef" : "U") + "\n" +
                               "start=10240, size=4096\n";
    ASSERT_EQ(TestSupport::RunProgram({"sfdisk", "--no-tell-kernel", "-q", image_}, script).status, 0);
  }
  std::string machine_;
};

// A Boot#### laid out by hand with a GPT node and a path.
Bytes Entry(const std::string& description, const std::string& path, const Bytes& optional = {}) {
  Bytes nodes(42, 0);
  // Type 4, subtype 1, length 42, partition 1. The start is a little-endian number at byte 8, so
  // an 8 in byte 9 gives 0x800; the size is at byte 16, so 0x20 in byte 17 gives 0x2000.
  nodes[0] = 4, nodes[1] = 1, nodes[2] = 42, nodes[4] = 1, nodes[9] = 8, nodes[17] = 0x20;
  // Bytes 1 to 16 make the GUID's mixed byte order visible: it must be listed as
  // 04030201-0605-0807-090a-0b0c0d0e0f10.
  for (int i = 0; i < 16; ++i) nodes[24 + i] = static_cast<uint8_t>(i + 1);
  nodes[40] = 2, nodes[41] = 2;
  // The File node's length covers its 4-byte header, two bytes per character and a two-byte NUL,
  // hence 2n + 6. Only the low byte is written, here and in the path list length below, which is
  // 2n + 52 in total; paths must therefore stay within 101 characters.
  nodes.insert(nodes.end(), {4, 4, static_cast<uint8_t>(2 * path.size() + 6), 0});
  for (char c : path) nodes.insert(nodes.end(), {static_cast<uint8_t>(c), 0});
  // The first two zeros end the path string; the last four bytes are the node that closes the
  // whole device path.
  nodes.insert(nodes.end(), {0, 0, 0x7F, 0xFF, 4, 0});
  Bytes b = {1, 0, 0, 0, static_cast<uint8_t>(nodes.size()), 0};
  for (char c : description) b.insert(b.end(), {static_cast<uint8_t>(c), 0});
  b.insert(b.end(), {0, 0});
  b.insert(b.end(), nodes.begin(), nodes.end());
  // Optional data has no length field of its own: it is whatever follows the path list, so it must
  // come last.
  b.insert(b.end(), optional.begin(), optional.end());
  return b;
}

TEST_F(HostBootEntriesTest, ListsWhatTheStoreHolds) {
  Partition("gpt");
  Put("BootOrder", {2, 0, 1, 0});
  Put("BootNext", {1, 0});
  Put("Boot0001", Entry("Linux", "\\EFI\\debian\\shimx64.efi", {0xAB, 0xCD}));
  Put("Boot0002", Entry("Windows", "\\EFI\\Microsoft\\Boot\\bootmgfw.efi"));
  // XYZW is not a hexadecimal number, so this variable must not be listed although its name starts
  // with Boot.
  Put("BootXYZW", Entry("skipped", "\\x"));
  const auto digests = Digests();
  const auto run = Boot({});
  ASSERT_EQ(run.status, 0) << run.err;
  // Entries are listed by number, 0001 first, although BootOrder puts 0002 ahead of it.
  EXPECT_EQ(run.out,
            "BootNext: 0001\n"
            "BootOrder: 0002,0001\n"
            "Boot0001* Linux\tHD(1,GPT,04030201-0605-0807-090a-0b0c0d0e0f10,0x800,0x2000)/"
            "File(\\EFI\\debian\\shimx64.efi) optional abcd\n"
            "Boot0002* Windows\tHD(1,GPT,04030201-0605-0807-090a-0b0c0d0e0f10,0x800,0x2000)/"
            "File(\\EFI\\Microsoft\\Boot\\bootmgfw.efi)\n"
            "BIOS vendor Hewlett-Packard: no\n");
  MatchesEfibootmgr(run.out);
  const auto json = Boot({"--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\"boot_order\": [\"0002\",\"0001\"]"), std::string::npos) << json.out;
  EXPECT_EQ(Digests(), digests);  // looking never writes
}

TEST_F(HostBootEntriesTest, AddOnGptAndDosKeepsOthers) {
  for (const std::string label : {"gpt", "dos"}) {
    SCOPED_TRACE(label);
    // Both labels share one machine folder and one image, so each round starts from an emptied
    // store. Cutting the image to zero before growing it again drops the previous partition table.
    std::filesystem::remove_all(Vars());
    std::filesystem::create_directories(Vars());
    std::ofstream(Vars() + "/new_var").put('\0');
    std::ofstream(Vars() + "/del_var").put('\0');
    ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", "0", image_}).status, 0);
    ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", "64M", image_}).status, 0);
    Partition(label);
    // Boot0000 outside BootOrder must survive; a two-instance entry keeps its bytes.
    Put("BootOrder", {1, 0});
    const Bytes zero = Entry("outside", "\\z");
    Put("Boot0000", zero);
    Bytes twoInstances = {1, 0, 0, 0, 24, 0, 'T', 0, 0, 0, 1, 1, 8, 0, 1, 2, 0, 0, 0x7F, 1, 4, 0,
                          4, 4, 8, 0, 'z', 0, 0, 0, 0x7F, 0xFF, 4, 0};
    // Its path list is 24 bytes: an 8-byte node, a 4-byte end of instance, an 8-byte File node and
    // the 4-byte final end. Code that stopped at the first end node would lose the second half.
    Put("Boot0001", twoInstances);
    const auto before = Digests();
    const std::vector<std::string> add = {"--add", "--disk", "0", "--partition", "1", "--loader",
                                          "\\EFI\\corvane\\loader.efi", "--description", "Corvane"};
    const auto dry = Boot(add);
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(Digests(), before);
    auto commit = add;
    commit.push_back("--commit");
    const auto run = Boot(commit);
    ASSERT_EQ(run.status, 0) << run.err;
    // 0000 and 0001 are both taken, so the new entry gets 0002. Choosing a number from BootOrder
    // alone would have overwritten Boot0000.
    EXPECT_EQ(run.out, "Boot0002\n");
    // The new entry goes to the end of the order, and Boot0000 is not pulled into it.
    EXPECT_EQ(Data("BootOrder"), (Bytes{1, 0, 2, 0}));
    EXPECT_EQ(Data("Boot0000"), zero);
    EXPECT_EQ(Data("Boot0001"), twoInstances);
    const auto listed = Boot({});
    ASSERT_EQ(listed.status, 0) << listed.err;
    MatchesEfibootmgr(listed.out, "Boot0001");
    const auto raw = TestSupport::RunProgram({"efivar", "-p", "-n", std::string(kGlobal) + "-BootOrder"});
    EXPECT_NE(raw.out.find("00000000  01 00 02 00"), std::string::npos) << raw.out;

    // The node holds what sfdisk says of the partition.
    const auto dump = TestSupport::RunProgram({"sfdisk", "--json", image_});
    ASSERT_EQ(dump.status, 0);
    const Bytes entry = Data("Boot0002");
    // Four bytes of attributes and two of path list length come first, then the description, then
    // the 42-byte disk node; the size is checked before the fixed offsets below are read.
    ASSERT_GE(entry.size(), 6u + 16 + 42);
    const size_t node = 6 + 16;  // "Corvane" and its NUL
    EXPECT_EQ(entry[node], 4);
    EXPECT_EQ(entry[node + 1], 1);
    EXPECT_EQ(entry[node + 4], 1);  // partition number
    // Compares the low two bytes only, which are enough for 2048 and 8192.
    EXPECT_EQ(entry[node + 8] | entry[node + 9] << 8, 2048);
    EXPECT_EQ(entry[node + 16] | entry[node + 17] << 8, 8192);
    if (label == "dos") {
      std::smatch id;
      ASSERT_TRUE(std::regex_search(dump.out, id, std::regex("\"id\":\\s*\"(0x[0-9a-f]+)\""))) << dump.out;
      EXPECT_EQ(id[1], "0x1234abcd");
      // The disk id is stored little-endian at byte 24 of the node, so 0x1234abcd reads back as cd
      // ab 34 12. Byte 41 tells the signature kinds apart: 1 for a dos id, 2 for a GUID.
      EXPECT_EQ((Bytes(entry.begin() + node + 24, entry.begin() + node + 28)), (Bytes{0xcd, 0xab, 0x34, 0x12}));
      EXPECT_EQ(entry[node + 41], 1);
    } else {
      EXPECT_EQ(entry[node + 41], 2);
      const auto list = Boot({});
      std::smatch found;
      ASSERT_TRUE(std::regex_search(dump.out, found, std::regex("\"uuid\":\\s*\"([0-9A-Fa-f-]{36})\""))) << dump.out;
      std::string uuid = found[1];
      // The host lists GUIDs in lower case, so sfdisk's is folded before the search. The cast to
      // unsigned char is needed because tolower is undefined for negative values.
      for (char& c : uuid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_NE(list.out.find("HD(1,GPT," + uuid + ",0x800,0x2000)/File(\\EFI\\corvane\\loader.efi)"),
                std::string::npos)
          << list.out;
    }
  }
}

TEST_F(HostBootEntriesTest, OtherChangesAndRefusals) {
  Partition("gpt");
  Put("BootOrder", {1, 0, 2, 0});
  Put("Boot0001", Entry("one", "\\1"));
  Put("Boot0002", Entry("two", "\\2", {0x41, 0x42}));
  struct Case {
    // The last argument must be --commit, because the loop drops it to get the dry run.
    std::vector<std::string> args;
    std::map<std::string, Bytes> after;
  } cases[] = {
      {{"--first", "2", "--commit"}, {{"BootOrder", {2, 0, 1, 0}}}},
      {{"--next", "1", "--commit"}, {{"BootNext", {1, 0}}}},
      {{"--clear-next", "--commit"}, {{"BootNext", {0xEE}}}},
      {{"--next", "2", "--fake", "--commit"},
       {{"BootOrder", {2, 0, 1, 0}}, {"Boot0002", Entry("two", "\\2", {0x41, 0x42, 'F', 'a', 'k', 'e', '_', 't', 'a', 'g'})}}},
      {{"--clear-next", "--fake", "--commit"}, {{"BootOrder", {1, 0}}, {"Boot0002", {0xEE}}}},
      {{"--remove", "1", "--commit"}, {{"BootOrder", {0xEE}}, {"Boot0001", {0xEE}}}},
  };
  // The cases build on each other, so their order matters. The boot order goes from 1,2 to 2,1,
  // then to 1 when the tagged entry 2 is deleted, and the last removal leaves no entry, upon which
  // BootOrder itself must disappear rather than stay empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto dry = c.args;
    dry.pop_back();
    const auto before = Digests();
    ASSERT_EQ(Boot(dry).status, 0);
    EXPECT_EQ(Digests(), before);
    const auto run = Boot(c.args);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const auto& item : c.after) EXPECT_EQ(Data(item.first), item.second) << item.first;
  }
  // Without --machine every change is refused naming the flag.
  const auto refused = Boot({"--first", "1", "--commit"}, false);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("--machine"), std::string::npos) << refused.err;
  // A malformed number is a usage error with status 2, while a well-formed number that has no
  // entry fails with status 1 and names the machine folder.
  EXPECT_EQ(Boot({"--remove", "XYZ", "--commit"}).status, 2);
  const auto missing = Boot({"--remove", "7", "--commit"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find(machine_), std::string::npos) << missing.err;
}

}  // namespace
