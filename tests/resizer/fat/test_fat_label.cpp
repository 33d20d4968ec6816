// Labels and the dirty flag: the label text's conversion to its 11 bytes,
// the dirty byte set alone, a root with no room left, and the label read
// back with mlabel and fatlabel after it is written.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "resizer/fat/fat16_processor.h"
#include "resizer/fat/fat32_processor.h"
#include "resizer/framework/errors.h"
#include "tests/resizer/fat/fat_test_support.h"

namespace {

using namespace FatTestSupport;

// The explicit length matters: the label field has no terminator, and its padding spaces must take
// part in the comparison.
std::string Bytes(const uint8_t* bytes) { return std::string(reinterpret_cast<const char*>(bytes), 11); }

// The character the OEM code page maps to 0xE5, the deleted-entry mark.
std::u16string DeletedMarkCharacter() {
  // Derived through the converter instead of being written as a literal, so the tests follow
  // whatever character the OEM code page assigns to this byte.
  std::u16string text;
  EXPECT_TRUE(Common::OemToUnicode(text, "\xE5", 1));
  return text;
}

// Checks the stored bytes and the text read back side by side, since they differ: the bytes are
// padded with spaces to 11, and Label() drops that padding. Eleven spaces and an empty text
// therefore end up the same. A first byte of 0xE5 is stored as 'x', as a directory entry starting
// with 0xE5 would count as deleted; in the long case the mark and twelve letters are cut to 'x'
// and ten letters.
TEST(FatLabel, TheTextBecomesElevenBytes) {
  struct Case {
    const char* name;
    std::u16string text;
    std::string bytes;
    std::u16string label;
  };
  const std::u16string mark = DeletedMarkCharacter();
  const std::vector<Case> cases = {
      {"short", u"Data", "Data       ", u"Data"},
      {"eleven", u"ABCDEFGHIJK", "ABCDEFGHIJK", u"ABCDEFGHIJK"},
      {"twelve_cut_to_eleven", u"ABCDEFGHIJKL", "ABCDEFGHIJK", u"ABCDEFGHIJK"},
      {"lower_case_kept", u"my disk", "my disk    ", u"my disk"},
      {"first_converts_to_0xE5", mark + u"abc", "xabc       ", u"xabc"},
      {"first_converts_to_0xE5_long", mark + u"ABCDEFGHIJKL", "xABCDEFGHIJ", u"xABCDEFGHIJ"},
      {"eleven_spaces", u"           ", "           ", u""},
      {"empty", u"", "           ", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resizer::FAT16Processor p;
    p.SetLabelText(c.text.c_str());
    EXPECT_EQ(Bytes(p.LabelBytes()), c.bytes);
    EXPECT_EQ(std::u16string(p.Label()), c.label);
  }
}

// A character the code page lacks would land as the converter's
// substitution byte: such a text stores nothing, the label found stays.
TEST(FatLabel, ATextTheCodePageCannotHoldLeavesTheLabel) {
  // The second text ends in a surrogate pair, two UTF-16 units for one character. The third mixes
  // a character that converts with one that does not: a single failure rejects the whole text, and
  // no converted part is kept.
  for (const std::u16string& text : {std::u16string(u"\u65E5\u672C"), std::u16string(u"A\xD83D\xDE00"),
                                     std::u16string(u"caf\u00E9\u03A9")}) {
    resizer::FAT16Processor p;
    // A known label goes in first, so that keeping it can be told from clearing it.
    p.SetLabelText(u"OLD");
    p.SetLabelText(text.c_str());
    EXPECT_EQ(Bytes(p.LabelBytes()), "OLD        ");
    EXPECT_EQ(std::u16string(p.Label()), u"OLD");
  }
  resizer::FAT16Processor p;
  // The counterpart to the loop: a character outside ASCII is accepted when the code page has it.
  // Here it becomes the single byte 0x82, so four characters take four bytes and seven spaces
  // follow.
  p.SetLabelText(u"caf\u00E9");
  EXPECT_EQ(Bytes(p.LabelBytes()), "caf\x82       ");
}

// The bytes of `after` that differ from `before`, as offsets.
std::vector<uint64_t> Differences(const std::string& before, const std::string& after) {
  // cmp -l prints a line per differing byte: its position, counted from 1, and both values in
  // octal. The values are read as strings only to step over them, and the position is lowered by
  // one to give an offset. The exit status is not checked because cmp answers 1 whenever the files
  // differ.
  const TestSupport::RunResult r = TestSupport::RunProgram({"cmp", "-l", before, after});
  std::vector<uint64_t> offsets;
  std::istringstream in(r.out);
  uint64_t offset = 0;
  std::string a;
  std::string b;
  while (in >> offset >> a >> b) offsets.push_back(offset - 1);
  return offsets;
}

// Compares the whole image with a copy taken before the call, so a stray write anywhere shows up
// as an extra offset. The dirty byte lies at 37 on FAT12 and FAT16 and at 65 on FAT32. With a
// backup boot sector at sector 6, the same byte changes there too, at 6 * 512 + 65 = 3137.
// LabelGiven is left unset, and the volume named KEEP shows that an existing label is not
// rewritten.
TEST(FatLabel, TheDirtyFlagAloneSetsOneBit) {
  const TestSupport::TempDir dir("corvane-fat-dirty");
  struct Case {
    const char* name;
    uint64_t bytes;
    std::vector<std::string> options;
    uint32_t kind;
    std::vector<uint64_t> changed;
  };
  const std::vector<Case> cases = {
      {"fat12", 2 * kMiB, {"-F", "12"}, 13, {37}},
      {"fat16", 16 * kMiB, {"-F", "16", "-n", "KEEP"}, 13, {37}},
      {"fat32_with_backup", 64 * kMiB, {"-F", "32", "-s", "1"}, 14, {65, 6 * 512 + 65}},
      {"fat32_no_backup", 64 * kMiB, {"-F", "32", "-s", "1", "-R", "4", "-b", "0"}, 14, {65}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = MakeImage(dir.Path(), c.name, c.bytes, c.options);
    const std::string copy = image + ".before";
    TestSupport::ToolOutput({"cp", "--sparse=always", image, copy});
    Opened o = Open(image, c.kind, 512, true);
    o->ReadSuperblock();
    resizer::OperationParameters parameters;
    parameters.MarkDirty = 1;
    o->SetLabel(parameters);
    EXPECT_EQ(Differences(copy, image), c.changed);
    // The offsets tell where bytes changed but not how, so bit 0 is read back from each.
    for (const uint64_t offset : c.changed) EXPECT_EQ(ReadBytes(image, offset, 1)[0] & 1, 1);
    const FsckSummary fsck = Fsck(image);
    EXPECT_NE(fsck.output.find("Dirty bit is set"), std::string::npos) << fsck.output;
  }
}

TEST(FatLabel, NothingAskedWritesNothing) {
  const TestSupport::TempDir dir("corvane-fat-nolabel");
  const std::string image = MakeImage(dir.Path(), "plain", 16 * kMiB, {"-F", "16"});
  const std::string before = Sha256(image);
  Opened o = Open(image, 13, 512, true);
  o->ReadSuperblock();
  // Default parameters ask for neither a label nor the dirty flag. The image is opened with the
  // same arguments as in the tests that do write, so the absence of writes is SetLabel's own
  // doing.
  o->SetLabel(resizer::OperationParameters());
  EXPECT_EQ(Writes(*o.disk), 0u);
  EXPECT_EQ(Sha256(image), before);
}

// A fixed root with every slot in use has no room for a label entry: the
// volume must be copied to a larger root first.
TEST(FatLabel, AFullFixedRootRequiresAResize) {
  const TestSupport::TempDir dir("corvane-fat-fullroot");
  struct Case {
    const char* name;
    uint32_t files;
    uint32_t code;
  };
  // 16 slots in one sector: 15 files and the label slot fit, 16 do not.
  const std::vector<Case> cases = {{"full", 16, 0x70008}, {"one_slot_left", 15, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = MakeImage(dir.Path(), c.name, 16 * kMiB, {"-F", "16", "-r", "16", "-a"});
    // The names fit the 8.3 form in upper case, so each file takes exactly one root slot and no
    // long-name entries upset the count.
    for (uint32_t i = 0; i < c.files; ++i) AddFile(image, dir.Path(), "::/F" + std::to_string(i) + ".TXT", 10, i);
    const std::string before = Sha256(image);
    Opened o = Open(image, 13, 512, true);
    o->ReadSuperblock();
    resizer::OperationParameters parameters;
    parameters.LabelGiven = 1;
    parameters.VolumeLabel[0] = u'L';
    parameters.MarkDirty = 1;
    bool required = false;
    uint32_t code = 0;
    // The flag separates a request for a resize from any other Common::Error, which leaves only
    // its code behind.
    try {
      o->SetLabel(parameters);
    } catch (const resizer::ResizeRequired& e) {
      required = true;
      code = e.Code();
    } catch (const Common::Error& e) {
      code = e.Code();
    }
    // MarkDirty is set as well, so the refusal has to come before the dirty byte is written, not
    // just before the label entry; otherwise the volume would be left changed by a call that
    // failed.
    if (c.code != 0) {
      EXPECT_TRUE(required);
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(Writes(*o.disk), 0u);
      EXPECT_EQ(Sha256(image), before);
    } else {
      EXPECT_FALSE(required);
    }
  }
}

// Labels written and read back by the tools.
TEST(FatLabel, WrittenLabelsReadBackWithTheTools) {
  // Each label is checked in three places: through the external tools, in the processor's own
  // Label(), and in the raw boot sector. The cases cover a root without a label and one whose
  // label is replaced or, with eleven spaces, removed.
  const TestSupport::TempDir dir("corvane-fat-setlabel");
  struct Case {
    const char* name;
    uint64_t bytes;
    std::vector<std::string> options;
    uint32_t kind;
    std::u16string text;
    std::string shown;
  };
  // The 4096-byte case needs its 300 MiB: with one sector per cluster that is at most 76800
  // clusters, which leaves room above the 65524 that FAT16 can reach.
  const std::vector<Case> cases = {
      {"fat12_new", 2 * kMiB, {"-F", "12"}, 13, u"FIRST", "FIRST"},
      {"fat16_replace", 16 * kMiB, {"-F", "16", "-n", "OLD"}, 13, u"Lower Kept", "Lower Kept"},
      {"fat16_twelve_cut", 16 * kMiB, {"-F", "16"}, 13, u"ABCDEFGHIJKL", "ABCDEFGHIJK"},
      {"fat32_4096", 300 * kMiB, {"-F", "32", "-S", "4096", "-s", "1", "-n", "OLD"}, 14, u"NEW32", "NEW32"},
      {"fat16_first_converts_to_0xE5", 16 * kMiB, {"-F", "16", "-n", "OLD"}, 13, DeletedMarkCharacter() + u"abc",
       "xabc"},
      {"fat32_lower_case_twelve_cut", 64 * kMiB, {"-F", "32", "-s", "1"}, 14, u"lower casexy", "lower casex"},
      {"fat16_eleven_spaces", 16 * kMiB, {"-F", "16", "-n", "OLD"}, 13, u"           ", ""},
      {"fat32_eleven_spaces", 64 * kMiB, {"-F", "32", "-s", "1", "-n", "OLD"}, 14, u"           ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sector size is recognised by position: a case with "-S" anywhere but third in its
    // options would be opened with 512-byte sectors.
    const uint32_t sectorSize = c.options.size() > 2 && c.options[2] == "-S" ? 4096 : 512;
    const std::string image = MakeImage(dir.Path(), c.name, c.bytes, c.options);
    // Written before the label changes, so that reading it back at the end shows the root entry
    // and the file's data survived.
    AddFile(image, dir.Path(), "::/KEEP.TXT", 3000, 9);
    Opened o = Open(image, c.kind, sectorSize, true);
    o->ReadSuperblock();
    resizer::OperationParameters parameters;
    parameters.LabelGiven = 1;
    // Copies no terminating zero, so the end of the text depends on what the parameters hold
    // behind it. The longest text here has twelve units, one more than a label keeps.
    std::copy(c.text.begin(), c.text.end(), parameters.VolumeLabel);
    try {
      o->SetLabel(parameters);
    } catch (const Common::Error& e) {
      // FAIL returns from the whole test, so the cases after a throwing one do not run.
      FAIL() << TextOf(e);
    }
    EXPECT_EQ(Trimmed(TestSupport::ToolOutput({"fatlabel", image})), c.shown);
    // The expected strings begin with a space because mlabel's message does, and Trimmed has to
    // leave it there.
    EXPECT_EQ(Trimmed(TestSupport::ToolOutput({"mlabel", "-s", "-i", image, "::"})),
              c.shown.empty() ? " Volume has no label" : " Volume label is " + c.shown);
    EXPECT_EQ(Common::ToUtf8(std::u16string(o->Label())), c.shown);
    // The boot sector's copy: the label padded, or the no-label mark.
    const std::vector<uint8_t> boot = ReadBytes(image, c.kind == 14 ? 71 : 43, 11);
    // A removed label leaves "NO NAME" and four spaces in the boot sector, while the tools and
    // Label() report none.
    std::string padded = c.shown.empty() ? "NO NAME" : c.shown;
    padded.resize(11, ' ');
    EXPECT_EQ(std::string(boot.begin(), boot.end()), padded);
    const FsckSummary fsck = Fsck(image);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    EXPECT_EQ(TestSupport::ToolOutput({"mtype", "-i", image, "::/KEEP.TXT"}).size(), 3000u);
  }
}

}  // namespace
