// GRUB device strings, Linux md and device-mapper names and UEFI hard-drive
// texts read into locations, and the device.map reader.
#include <gtest/gtest.h>

#include "boot/restore_linux/grub_locations.h"
#include "tests/boot/restore_linux/restore_linux_test_support.h"

using namespace RestoreAnywhere;
using RestoreLinuxTest::TextFile;
using RestoreLinuxTest::TraceCapture;

namespace {

// Feeds small texts to the parsers of GRUB locations and compares the resulting fields, the traced
// debug lines and, for UEFI, the text written back. A location parser is created from an optional
// device.map, which it takes over, and then answers any number of Parse calls. Parse works on the
// text and that map alone, while ParseWithUefi also looks the parsed disk up in a table of UEFI
// parameters. The md, device-mapper and UEFI hard-drive readers are free functions and are tested
// directly.
constexpr uint32_t kComponent = 29;
// Stands in a field the text gives no number for. It differs from kLocationNoDisk, which marks a
// known partition on an unnamed disk, as in (,2).
constexpr uint32_t N = kLocationNoNumber;

struct ParseCase {
  const char* text;
  bool ok;
  uint32_t kind, disk, partition;
  const char* vg;
  const char* lv;
  const char* trace;  // the debug line, or null for none
};

// Partition numbers come out as written: (hd0,0) gives 0 and (hd0,msdos1) gives 1, so shifting
// GRUB 2 numbers is left to the caller. In LVM names a doubled dash is a literal one and a single
// dash separates, so my--vg-my--lv gives my-vg and my-lv. A device path with a partition still
// parses without a map and keeps just the partition, while one without a partition is refused.
const ParseCase kParseCases[] = {
    {"(hd0,0)", true, 0, 0, 0, "", "", nullptr},
    {"hd0,0", true, 0, 0, 0, "", "", nullptr},
    {"(hd0,msdos1)", true, 0, 0, 1, "", "", nullptr},
    {"(hd0,gpt1)", true, 0, 0, 1, "", "", nullptr},
    {"(hd1)", true, 0, 1, N, "", "", nullptr},
    {"(,2)", true, 0, kLocationNoDisk, 2, "", "", nullptr},
    {"(md/0)", true, 1, 0, 0, "", "", nullptr},
    {"(md0)", false, N, N, N, "", "", nullptr},
    {"(lvm/vg0-root)", true, 3, N, N, "vg0", "root", nullptr},
    {"(lvm/my--vg-my--lv)", true, 3, N, N, "my-vg", "my-lv", nullptr},
    {"(/dev/sda,1)", true, 0, kLocationNoDisk, 1, "", "", "No device.map use (,1) instead (/dev/sda,1)."},
    {"(/dev/sda)", false, N, N, N, "", "", nullptr},
    {"(cd)", false, N, N, N, "", "", "Unsupported grub root entry ((cd))."},
    {"", false, N, N, N, "", "", "Unsupported grub root entry ()."},
    {"(hdx,1)", false, N, N, N, "", "", "Unsupported grub root entry ((hdx,1))."},
    {"(hd0,msdosx)", false, N, N, N, "", "", "Unsupported grub root entry ((hd0,msdosx))."},
};

// Replaced must stay false for each parsed text; a parser only reads and never renumbers a disk.
void ExpectLocation(const GrubLocation& got, uint32_t kind, uint32_t disk, uint32_t partition,
                    const std::string& context) {
  EXPECT_EQ(got.kind, kind) << context;
  EXPECT_EQ(got.disk, disk) << context;
  EXPECT_EQ(got.partition, partition) << context;
  EXPECT_FALSE(got.replaced) << context;
}

// Uses EXPECT because a gtest ASSERT cannot stand in a function that returns a value.
UefiLocationParameters Esp() {
  UefiLocationParameters p;
  EXPECT_TRUE(ParseUefiHd("HD(1,800,FA000,C12A7328-F81F-11D2-BA4B-00A0C93EC93B)", p));
  return p;
}

}  // namespace

TEST(GrubLocations, ParseTableWithoutDeviceMap) {
  std::unique_ptr<i_file> none;
  // A null file means that there is no device map.
  const auto parser = CreateGrubLocationParser(none);
  for (const ParseCase& c : kParseCases) {
    TraceCapture capture;
    GrubLocation got;
    EXPECT_EQ(parser->Parse(c.text, got), c.ok) << c.text;
    // Checked for refused texts as well: they must leave the location empty, not half filled.
    ExpectLocation(got, c.kind, c.disk, c.partition, c.text);
    EXPECT_EQ(got.vg, c.vg) << c.text;
    EXPECT_EQ(got.lv, c.lv) << c.text;
    EXPECT_FALSE(got.uefi) << c.text;
    const std::vector<std::string> lines = capture.Texts(kComponent);
    if (c.trace) {
      EXPECT_EQ(lines, std::vector<std::string>{c.trace}) << c.text;
    } else {
      EXPECT_TRUE(lines.empty()) << c.text << ": " << (lines.empty() ? "" : lines[0]);
    }
  }
}

TEST(GrubLocations, DeviceMapTranslatesPathsAndFallsBack) {
  // When two lines name /dev/sda, the first wins, giving hd0. Tabs, CRLF ends and a last line
  // without a newline are all read. If the path is not in the map, the result is the one without a
  // map, with the debug line.
  struct Case {
    const char* map;
    const char* text;
    uint32_t disk;
    bool traced;
  } cases[] = {
      {"(hd0)   /dev/sda\n", "(/dev/sda,1)", 0, false},
      {"(hd0) /dev/sda\n(hd1) /dev/sda\n", "(/dev/sda,3)", 0, false},
      {"(hd1)\t/dev/sdb\r\n(hd0) /dev/sda", "(/dev/sda,2)", 0, false},
      {"(hd1) /dev/sdb\n", "(/dev/sda,1)", kLocationNoDisk, true},
      // A commented-out mapping is no mapping, also before the real line.
      {"# (hd3) /dev/sda\n  #(hd4) /dev/sda\n(hd1) /dev/sda\n", "(/dev/sda,1)", 1, false},
      {"# (hd3) /dev/sda\n", "(/dev/sda,1)", kLocationNoDisk, true},
      // Lines without a device after ')' give nothing.
      {"(hd0)\n(hd2) \t \n(hd5\n/dev/sda (hd6)\n", "(/dev/sda,1)", kLocationNoDisk, true},
      {"", "(/dev/sda,1)", kLocationNoDisk, true},
  };
  for (const Case& c : cases) {
    std::unique_ptr<i_file> file = TextFile(c.map);
    const auto parser = CreateGrubLocationParser(file);
    EXPECT_FALSE(file) << "the parser takes the file";
    // Starts after the parser exists, so only what Parse itself traces is counted.
    TraceCapture capture;
    GrubLocation got;
    ASSERT_TRUE(parser->Parse(c.text, got)) << c.map;
    // Character 10 is the digit after the comma in (/dev/sda,3), so each text here needs a path of
    // exactly this length.
    ExpectLocation(got, 0, c.disk, static_cast<uint32_t>(c.text[10] - '0'), c.map);
    EXPECT_EQ(capture.Texts(kComponent).size(), c.traced ? 1u : 0u) << c.map;
  }
}

TEST(GrubLocations, DeviceMapLinesOfAnyLength) {
  // Both the long path and the 9000 leading blanks must survive in one line, so the reader may not
  // cut lines at a fixed size.
  const std::string longPath = "/dev/" + std::string(10000, 'x');
  std::string text = "(hd7) " + longPath + "\n" + std::string(9000, ' ') + "(hd8) /dev/sdb\n";
  std::unique_ptr<i_file> file = TextFile(text);
  const auto map = ReadDeviceMap(*file);
  ASSERT_EQ(map.size(), 2u);
  // The map leads from device path to GRUB name, with the parentheses removed.
  EXPECT_EQ(map.at(longPath), "hd7");
  EXPECT_EQ(map.at("/dev/sdb"), "hd8");
  // Bytes from 0x80 up stay as they are.
  file = TextFile("(hd\xC3\xA9) /dev/\xFF\x80\n");
  EXPECT_EQ(ReadDeviceMap(*file).at("/dev/\xFF\x80"), "hd\xC3\xA9");
}

TEST(GrubLocations, ParseWithUefiMapsKnownDisks) {
  std::unique_ptr<i_file> none;
  const auto parser = CreateGrubLocationParser(none);
  const UefiLocationParameters esp = Esp();
  GrubLocation got;
  // The key is the disk number of the parsed text: hd0 finds entry 0 and becomes a UEFI location.
  // With an empty table the same text stays a BIOS location.
  ASSERT_TRUE(parser->ParseWithUefi("(hd0,1)", got, UefiByDisk{{0, esp}}));
  ExpectLocation(got, kLocationUefi, 0, 1, "mapped");
  ASSERT_TRUE(got.uefi);
  EXPECT_EQ(*got.uefi, UefiParameterSet{esp});
  GrubLocation plain;
  ASSERT_TRUE(parser->ParseWithUefi("(hd0,1)", plain, UefiByDisk{}));
  ExpectLocation(plain, kLocationBios, 0, 1, "unmapped");
  GrubLocation md;
  ASSERT_TRUE(parser->ParseWithUefi("(md/0)", md, UefiByDisk{{0, esp}}));
  EXPECT_EQ(md.kind, kLocationUefi) << "the disk is looked up whatever kind was parsed";
  GrubLocation bad;
  EXPECT_FALSE(parser->ParseWithUefi("(cd)", bad, UefiByDisk{{0, esp}}));
  EXPECT_EQ(bad.kind, kLocationNone);
}

TEST(GrubLocations, LinuxNames) {
  // Blanks before or after the number are skipped, but md1 2 is refused because digits follow the
  // blank. GRUB's own spelling md/0 is no Linux name here.
  struct MdCase {
    const char* name;
    bool ok;
    uint32_t disk;
  } mdCases[] = {{"md0", true, 0},   {"md127", true, 127}, {"md 12", true, 12}, {"md12 ", true, 12},
                 {"md1 2", false, 0}, {"md/0", false, 0},   {"md", false, 0},    {"mdx", false, 0},
                 {"sda1", false, 0}};
  for (const MdCase& c : mdCases) {
    GrubLocation got;
    EXPECT_EQ(ParseMdName(c.name, got), c.ok) << c.name;
    if (c.ok) ExpectLocation(got, kLocationMd, c.disk, 0, c.name);
    else EXPECT_EQ(got.kind, kLocationNone) << c.name;
  }
  // A name without a dash, such as cryptroot, serves as group and volume alike, and anything after
  // a second single dash is dropped. /dev/md/0 is read as group md and volume 0, so this reader
  // does not tell md arrays from LVM. A plain /dev/sda1 has no second part and is refused, and so
  // is an empty half.
  struct MapperCase {
    const char* name;
    bool ok;
    const char* vg;
    const char* lv;
  } mapperCases[] = {
      {"/dev/mapper/vg0-root", true, "vg0", "root"},
      {"mapper/vg0-root", true, "vg0", "root"},
      {"vg0-root", true, "vg0", "root"},
      {"vg0-root-extra", true, "vg0", "root"},
      {"my--vg-my--lv", true, "my-vg", "my-lv"},
      {"cryptroot", true, "cryptroot", "cryptroot"},
      {"/dev/vg0/root", true, "vg0", "root"},
      {"/dev/md/0", true, "md", "0"},
      {"vg0-", false, "", ""},
      {"-root", false, "", ""},
      {"/dev/sda1", false, "", ""},
      {"/dev/md0", false, "", ""},
      {"/mapper/x", false, "", ""},
      {"/vg0-root", false, "", ""},
      {"vg0/", false, "", ""},
      {"a//b", false, "", ""},
      {"", false, "", ""},
  };
  for (const MapperCase& c : mapperCases) {
    GrubLocation got;
    EXPECT_EQ(ParseMapperName(c.name, got), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(got.kind, kLocationNone) << c.name;
      continue;
    }
    ExpectLocation(got, kLocationLvm, N, N, c.name);
    EXPECT_EQ(got.vg, c.vg) << c.name;
    EXPECT_EQ(got.lv, c.lv) << c.name;
  }
  std::string vg, lv;
  EXPECT_EQ(SplitMapperName("vg0-", vg, lv).Code(), 0x4000Eu);
  EXPECT_EQ(SplitMapperName("-root", vg, lv).Code(), 0x4000Eu);
  EXPECT_FALSE(SplitMapperName("cryptroot", vg, lv).Failed());
}

TEST(GrubLocations, UefiHdTexts) {
  const UefiLocationParameters esp = Esp();
  // The numbers are hexadecimal without a prefix: 800 is sector 2048.
  EXPECT_EQ(esp.partitionNumber, 1u);
  EXPECT_EQ(esp.start, 0x800u);
  EXPECT_EQ(esp.length, 0xFA000u);
  EXPECT_EQ(esp.signature.ToString(), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  const std::string written = FormatUefiHd(esp);
  // The writer pads the partition number to 8 digits and start and length to 16; the reader takes
  // both forms.
  EXPECT_EQ(written, "HD(00000001,0000000000000800,00000000000FA000,C12A7328-F81F-11D2-BA4B-00A0C93EC93B)");
  UefiLocationParameters back;
  ASSERT_TRUE(ParseUefiHd(written, back));
  EXPECT_EQ(back, esp);
  UefiLocationParameters lower;
  ASSERT_TRUE(ParseUefiHd("hd(1,800,FA000,c12a7328-f81f-11d2-ba4b-00a0c93ec93b)trailing", lower));
  EXPECT_EQ(lower, esp);
  // The prefix is HD or hd, not Hd, and has to come first. A comma behind the closing parenthesis
  // spoils the text, although other trailing characters are accepted.
  const char* bad[] = {
      "Hd(1,800,FA000,C12A7328-F81F-11D2-BA4B-00A0C93EC93B)",
      "HD(1,800,C12A7328-F81F-11D2-BA4B-00A0C93EC93B)",
      "HD(1,800,FA000,C12A7328-F81F-11D2-BA4B-00A0C93EC93B),",
      "HD(1,800,FA000,C12A7328-F81F-11D2-BA4B-00A0C93EC93B) x,y",
      "HD(1,,FA000,C12A7328-F81F-11D2-BA4B-00A0C93EC93B)",
      "HD(,800,FA000,C12A7328-F81F-11D2-BA4B-00A0C93EC93B)",
      "HD(1,800,FA000,C12A7328-F81F-11D2-BA4B)",
      "HD(1,0x800,FA000,C12A7328-F81F-11D2-BA4B-00A0C93EC93B)",
      "HD(1,800,FA000,C12A7328-F81F-11D2-BA4B-00A0C93EC93B",
      "HD()",
      " HD(1,800,FA000,C12A7328-F81F-11D2-BA4B-00A0C93EC93B)",
  };
  for (const char* text : bad) {
    UefiLocationParameters out;
    // A marker value: a refused text must leave the caller's parameters untouched.
    out.start = 77;
    EXPECT_FALSE(ParseUefiHd(text, out)) << text;
    EXPECT_EQ(out.start, 77u) << text;
  }
}

TEST(GrubLocations, UefiParameterOrderAndSets) {
  const UefiLocationParameters a = Esp();
  UefiLocationParameters laterStart = a;
  laterStart.start += 1;
  UefiLocationParameters laterByte = a;
  laterByte.signature.data4[7] = static_cast<uint8_t>(a.signature.data4[7] + 1);
  // Checked in both directions, as std::set needs a strict order.
  EXPECT_TRUE(a < laterStart && !(laterStart < a));
  EXPECT_TRUE(a < laterByte && !(laterByte < a));
  UefiLocationParameters highByte = a;
  highByte.signature.data4[0] = 0xFF;  // unsigned bytes
  EXPECT_TRUE(a < highByte);

  UefiLocationParameters b = a, c = a;
  b.partitionNumber = 2;
  c.partitionNumber = 3;
  using Set = UefiParameterSet;
  const UefiParameterSetPtr ab(new Set{a, b}), bc(new Set{b, c}), onlyA(new Set{a}), onlyC(new Set{c}),
      empty(new Set{});
  EXPECT_TRUE(UefiSetsIntersect(ab, ab));
  // Two empty or two null sets count as meeting, though they share no element; an empty one and a
  // filled one do not.
  EXPECT_TRUE(UefiSetsIntersect(empty, empty));
  EXPECT_TRUE(UefiSetsIntersect(UefiParameterSetPtr(), UefiParameterSetPtr()));
  EXPECT_TRUE(UefiSetsIntersect(ab, bc));
  EXPECT_FALSE(UefiSetsIntersect(onlyA, onlyC));
  EXPECT_FALSE(UefiSetsIntersect(empty, onlyA));

  UefiLocationParameters first;
  EXPECT_FALSE(FirstUefiLocation(empty, first));
  EXPECT_FALSE(FirstUefiLocation(UefiParameterSetPtr(), first));
  ASSERT_TRUE(FirstUefiLocation(bc, first));
  // First means smallest in the set's order: b has partition 2 and c has 3.
  EXPECT_EQ(first, b);
  std::string text = "kept";
  EXPECT_FALSE(FormatFirstUefiLocation(empty, text));
  // The output text is written on success only.
  EXPECT_EQ(text, "kept");
  ASSERT_TRUE(FormatFirstUefiLocation(ab, text));
  EXPECT_EQ(text, FormatUefiHd(a));
}
