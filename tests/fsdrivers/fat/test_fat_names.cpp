// Short and long names: the short names made here are the ones mshortname
// reports for the same files added in the same order, long names read back
// as mdir lists them, broken long-name pieces fall back to the short name,
// and the basis-name rules hold over a table of awkward names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/text.h"
#include "common/mutex.h"
#include "fsdrivers/fat/fat_directory.h"
#include "fsdrivers/fat/fat_names.h"
#include "tests/fsdrivers/fat/fat_test_support.h"
#include "tests/support/scratch_disk.h"

namespace {

using FatTest::CodeOf;

using FatEntry::Table;

class VectorTable : public Table {
 public:
  explicit VectorTable(std::vector<std::vector<uint8_t>> entries) : entries_(std::move(entries)) {}
  uint32_t Count() const override { return static_cast<uint32_t>(entries_.size()); }
  const uint8_t* At(uint32_t index) const override { return entries_[index].data(); }
  bool Visible(uint32_t index) const override { return FatEntry::VisibleByDefault(entries_[index].data()); }
  std::vector<std::vector<uint8_t>>& Entries() { return entries_; }

 private:
  std::vector<std::vector<uint8_t>> entries_;
};

std::vector<uint8_t> ShortEntry(const char* name11) {
  std::vector<uint8_t> e(32, 0);
  std::memcpy(e.data(), name11, 11);
  e[11] = FatEntry::kArchive;
  return e;
}

std::string Bytes11(const uint8_t* name) { return std::string(reinterpret_cast<const char*>(name), 11); }

// The 11 bytes of an mshortname answer such as "::/LONGFI~1.TXT".
std::string FromMshortname(std::string out) {
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  const size_t slash = out.rfind('/');
  if (slash != std::string::npos) out = out.substr(slash + 1);
  // A full eight-byte name comes without its dot.
  if (out.find('.') == std::string::npos && out.size() > 8) out.insert(8, ".");
  std::string name(11, ' ');
  const size_t dot = out.find('.');
  const std::string base = out.substr(0, dot);
  name.replace(0, std::min<size_t>(base.size(), 8), base.substr(0, 8));
  if (dot != std::string::npos) {
    const std::string ext = out.substr(dot + 1);
    name.replace(8, std::min<size_t>(ext.size(), 3), ext.substr(0, 3));
  }
  return name;
}

TEST(FatNames, ShortAndLongNamesAgreeWithMtools) {
  TestSupport::TempDir dir("fat-names");
  const std::string image = dir / "names.img";
  FatTest::MakeFat(image, {"-F", "16", "-s", "1"}, 8000);
  FatTest::Layout layout = FatTest::ReadLayout(image, 512);
  // Added in this order; the numeric tails come from the ones before.
  const std::vector<std::string> names = {
      "readme.txt",      "Long File Name.txt", "a.b.c",         "name+plus.txt",  "ABCDEFGHIJ.TXT",
      "abcdefghij1.txt", "abcdefghij2.txt",    "Mixed.Case",    "MIXED.CASE.too", "x.verylongext",
      "same name",       "Another Name.x",         "ab",            "zz.longer",      "a name with a very long tail "
                                                                                  "that takes several pieces.data",
      "Ünïcödé.txt",     "ñandú grande.txt", "Tilde~1.txt",     "UPPER",              "lower",         "e.txt",          "double..dot"};
  std::vector<std::string> added;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    SCOPED_TRACE(name);
    const VectorTable before(FatTest::RootEntries(image, layout, 16));
    const FatEntry::Candidate ours = FatEntry::GenerateShortName(before, Common::ToUtf16(name), 0xFFFFFFFF);
    const std::string local = dir / ("f" + std::to_string(i));
    FatTest::WriteFile(local, FatTest::Pattern(i, 3));
    const TestSupport::RunResult copy = FatTest::Mtools("mcopy", image, {"-D", "o", local, "::" + name});
    ASSERT_EQ(copy.status, 0) << copy.err;
    const TestSupport::RunResult sn = FatTest::Mtools("mshortname", image, {"::" + name});
    ASSERT_EQ(sn.status, 0) << sn.err;
    const FatEntry::Candidate basis = FatEntry::BasisName(Common::ToUtf16(name));
    if (!basis.exact && basis.sixLength <= basis.shortLength) {
      // Name parts of one or two characters take the hexadecimal form here
      // where mtools counts on: the same shape, unique in the directory.
      const std::string got = Bytes11(ours.name);
      EXPECT_EQ(got[basis.shortLength], '~') << got;
      for (uint32_t k = basis.shortLength + 1; k < basis.shortLength + 5; ++k)
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(got[k]))) << got;
      for (uint32_t k = 0; k < before.Count(); ++k)
        if (before.Visible(k)) EXPECT_NE(Bytes11(before.At(k)), got);
    } else {
      EXPECT_EQ(Bytes11(ours.name), FromMshortname(sn.out));
    }
    added.push_back(name);
  }
  // Every long name mtools wrote reads back whole, with its checksum right,
  // and mdir lists it on its short entry's line.
  const VectorTable root(FatTest::RootEntries(image, layout, 16));
  const TestSupport::RunResult listing = FatTest::Mtools("mdir", image, {"-/", "-a", "::"});
  ASSERT_EQ(listing.status, 0) << listing.err;
  std::vector<std::string> longNames;
  for (uint32_t i = 0; i < root.Count(); ++i) {
    if (!root.Visible(i)) continue;
    std::u16string name;
    if (FatEntry::ReadLongName(root, i, name) == 0) continue;
    longNames.push_back(Common::ToUtf8(name));
    EXPECT_NE(listing.out.find(Common::ToUtf8(name)), std::string::npos) << Common::ToUtf8(name);
  }
  for (const std::string& name : added) {
    SCOPED_TRACE(name);
    // mtools drops trailing spaces and dots from the names it stores.
    std::string stored = name;
    while (!stored.empty() && (stored.back() == ' ' || stored.back() == '.')) stored.pop_back();
    if (std::find(longNames.begin(), longNames.end(), stored) != longNames.end()) continue;
    // No long name: an 8.3 name whose case the entry's case flags carry.
    uint8_t exact[11];
    ASSERT_TRUE(FatEntry::ExactShortName(Common::ToUtf16(name), exact));
    bool shown = false;
    for (uint32_t i = 0; i < root.Count(); ++i)
      if (root.Visible(i) && std::memcmp(root.At(i), exact, 11) == 0)
        shown = FatEntry::DisplayShortName(root.At(i)) == Common::ToUtf16(name);
    EXPECT_TRUE(shown);
  }
}

// Pieces that do not belong together show the short name only.
TEST(FatNames, BrokenLongNamePiecesAreIgnored) {
  const char* shortName = "LONGNA~1TXT";
  const std::u16string name = u"a long name that needs three pieces";
  auto build = [&](const std::u16string& text) {
    const std::vector<uint8_t> bytes = FatEntry::BuildLongNameEntries(text, reinterpret_cast<const uint8_t*>(shortName));
    std::vector<std::vector<uint8_t>> entries;
    for (size_t at = 0; at < bytes.size(); at += 32) entries.emplace_back(bytes.begin() + at, bytes.begin() + at + 32);
    entries.back()[11] = FatEntry::kArchive;
    return entries;
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<std::vector<uint8_t>>&)> damage;
  };
  const Case cases[] = {
      {"wrong checksum", [](std::vector<std::vector<uint8_t>>& e) { e[1][13] ^= 1; }},
      {"gap in the ordinals", [](std::vector<std::vector<uint8_t>>& e) { e[1][0] = 3; }},
      {"no last mark", [](std::vector<std::vector<uint8_t>>& e) { e[0][0] = 3; }},
      {"cluster field set", [](std::vector<std::vector<uint8_t>>& e) { e[2][26] = 1; }},
      {"not a long-name entry", [](std::vector<std::vector<uint8_t>>& e) { e[1][11] = 0x20; }},
  };
  {
    VectorTable intact(build(name));
    std::u16string read;
    EXPECT_EQ(FatEntry::ReadLongName(intact, 3, read), 3u);
    EXPECT_EQ(read, name);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = build(name);
    c.damage(entries);
    VectorTable table(entries);
    std::u16string read = u"x";
    EXPECT_EQ(FatEntry::ReadLongName(table, 3, read), 0u);
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(FatEntry::DisplayShortName(table.At(3)), u"LONGNA~1.TXT");
  }
  // 21 pieces: more than are ever read.
  std::u16string longest(21 * 13, u'q');
  auto entries = build(longest.substr(0, 255));
  VectorTable ok(entries);
  std::u16string read;
  EXPECT_EQ(FatEntry::ReadLongName(ok, 20, read), 20u);
  EXPECT_EQ(read.size(), 255u);
  std::vector<std::vector<uint8_t>> tooMany;
  for (uint32_t i = 21; i >= 1; --i) {
    std::vector<uint8_t> piece(32, 0);
    piece[0] = static_cast<uint8_t>(i | (i == 21 ? 0x40 : 0));
    piece[11] = FatEntry::kLongName;
    piece[13] = FatEntry::Checksum(reinterpret_cast<const uint8_t*>(shortName));
    tooMany.push_back(piece);
  }
  tooMany.push_back(ShortEntry(shortName));
  VectorTable over(tooMany);
  EXPECT_EQ(FatEntry::ReadLongName(over, 21, read), 0u);
  EXPECT_EQ(CodeOf([&] { FatEntry::BuildLongNameEntries(std::u16string(256, u'a'), reinterpret_cast<const uint8_t*>(shortName)); }),
            Common::kErrFileCreate);
}

TEST(FatNames, PiecesArePaddedAfterOneNul) {
  const char* shortName = "ABCDEFGHTXT";
  for (size_t length : {1u, 12u, 13u, 14u, 26u, 27u, 255u}) {
    SCOPED_TRACE(length);
    std::u16string name;
    for (size_t i = 0; i < length; ++i) name.push_back(static_cast<char16_t>(u'a' + i % 26));
    const std::vector<uint8_t> bytes = FatEntry::BuildLongNameEntries(name, reinterpret_cast<const uint8_t*>(shortName));
    const size_t pieces = (length + 12) / 13;
    ASSERT_EQ(bytes.size(), (pieces + 1) * 32);
    // The first piece sits last; its characters after the name: one NUL, then 0xFFFF.
    const uint8_t* last = bytes.data();
    const uint32_t offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    const size_t used = length - (pieces - 1) * 13;
    for (size_t k = used; k < 13; ++k)
      EXPECT_EQ(Common::GetLE16(last + offsets[k]), k == used ? 0u : 0xFFFFu) << k;
    EXPECT_EQ(last[0], static_cast<uint8_t>(pieces | 0x40));
    std::vector<std::vector<uint8_t>> entries;
    for (size_t at = 0; at < bytes.size(); at += 32) entries.emplace_back(bytes.begin() + at, bytes.begin() + at + 32);
    VectorTable table(entries);
    std::u16string read;
    EXPECT_EQ(FatEntry::ReadLongName(table, static_cast<uint32_t>(pieces), read), pieces);
    EXPECT_EQ(read, name);
  }
}

TEST(FatNames, BasisNameRules) {
  struct Case {
    std::u16string name;
    const char* basis;  // 11 bytes
    bool exact;
    bool needsLong;
  };
  const Case cases[] = {
      {u"README.TXT", "README  TXT", true, false}, {u"readme.txt", "README  TXT", true, true},
      {u"a.b.c", "AB      C  ", false, true},      {u"...txt", "TXT        ", false, true},
      {u"a+b.t", "A_B     T  ", false, true},      {u"[x];=,", "_X____     ", false, true},
      {u"  .x", "X          ", false, true},       {u"longername.text", "LONGERNATEX", false, true},
      {u"a b.c d", "AB      CD ", false, true},    {u"NOEXT", "NOEXT      ", true, false},
      // Outside the code page (windows-850): "_", never ICU's substitute 0x7F.
      {u"\u65E5\u672C\u8A9E", "___        ", false, true},
      {u"\U0001F600.txt", "__      TXT", false, true},
      {u"caf\u00E9", "CAF\x90       ", true, true},  // in the page, and upper-cased: still its long name
      {u"\u00C9.TXT", "\x90       TXT", true, true},
      {u"a\x7F" "b", "A_B        ", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Common::ToUtf8(c.name));
    const FatEntry::Candidate got = FatEntry::BasisName(c.name);
    EXPECT_EQ(Bytes11(got.name), c.basis);
    EXPECT_EQ(got.exact, c.exact);
    EXPECT_EQ(got.needsLongName, c.needsLong);
  }
  for (const std::u16string& bad : {std::u16string(u"a?b"), std::u16string(u"a*"), std::u16string(u"x:y"),
                                    std::u16string(u"t\x01"), std::u16string(u"q\"")}) {
    EXPECT_EQ(CodeOf([&] { FatEntry::BasisName(bad); }), Common::kErrFileCreate) << Common::ToUtf8(bad);
  }
  // Case flags follow the parts' case.
  EXPECT_EQ(FatEntry::CaseFlagsFromLongName(u"readme.txt"), FatEntry::kLowerName | FatEntry::kLowerExtension);
  EXPECT_EQ(FatEntry::CaseFlagsFromLongName(u"README.txt"), FatEntry::kLowerExtension);
  EXPECT_EQ(FatEntry::CaseFlagsFromLongName(u"readme"), FatEntry::kLowerName);
  std::vector<uint8_t> e = ShortEntry("README  TXT");
  e[12] = FatEntry::kLowerName;
  EXPECT_EQ(FatEntry::DisplayShortName(e.data()), u"readme.TXT");
  e[12] = FatEntry::kLowerExtension;
  EXPECT_EQ(FatEntry::DisplayShortName(e.data()), u"README.txt");
}

TEST(FatNames, ExactShortNamesAndTheE5Escape) {
  uint8_t out[11];
  // What the code page lacks makes no exact short name.
  EXPECT_FALSE(FatEntry::ExactShortName(u"\u65E5\u672C", out));
  EXPECT_FALSE(FatEntry::ExactShortName(u"A\u20AC.TXT", out));
  ASSERT_TRUE(FatEntry::ExactShortName(u"readme.txt", out));
  EXPECT_EQ(Bytes11(out), "README  TXT");
  ASSERT_TRUE(FatEntry::ExactShortName(u"dir.", out));
  EXPECT_EQ(Bytes11(out), "DIR        ");
  for (const std::u16string& no : {std::u16string(u""), std::u16string(u"toolongname"), std::u16string(u"a.b.c"),
                                   std::u16string(u"x.abcd"), std::u16string(u".txt"), std::u16string(u"ab .c")}) {
    EXPECT_FALSE(FatEntry::ExactShortName(no, out)) << Common::ToUtf8(no);
  }
  // A first byte 0xE5 is stored as 0x05 and shown as itself.
  std::u16string e5;
  ASSERT_TRUE(Common::OemToUnicode(e5, "\xE5", 1));
  ASSERT_TRUE(FatEntry::ExactShortName(e5 + u"X", out));
  EXPECT_EQ(out[0], 0x05);
  std::vector<uint8_t> entry(32, 0);
  std::memcpy(entry.data(), out, 11);
  std::u16string upperE5 = e5 + u"X";
  Common::ToUpper(upperE5);
  EXPECT_EQ(FatEntry::DisplayShortName(entry.data()), upperE5);
  // A made name starting with 0xE5 counts against the 0x05 stored.
  const std::u16string longE5 = upperE5 + u" long name.txt";
  std::vector<std::vector<uint8_t>> none;
  const FatEntry::Candidate first = FatEntry::GenerateShortName(VectorTable(none), longE5, 0xFFFFFFFF);
  ASSERT_EQ(first.name[0], 0x05) << "the OEM code page keeps this character's upper case at 0xE5";
  std::vector<std::vector<uint8_t>> held{ShortEntry(reinterpret_cast<const char*>(first.name))};
  const FatEntry::Candidate second = FatEntry::GenerateShortName(VectorTable(held), longE5, 0xFFFFFFFF);
  EXPECT_EQ(second.name[0], 0x05);
  EXPECT_NE(Bytes11(second.name), Bytes11(first.name));
}

// The numeric tail goes to 9; then the hexadecimal form, unique as well.
TEST(FatNames, NumericTailThenHexadecimalForm) {
  std::vector<std::vector<uint8_t>> entries;
  VectorTable empty(entries);
  EXPECT_EQ(Bytes11(FatEntry::GenerateShortName(empty, u"Longer Name.txt", 0xFFFFFFFF).name), "LONGER~1TXT");
  for (char d = '1'; d <= '9'; ++d) {
    std::string n = "LONGER~ TXT";
    n[7] = d;
    entries.push_back(ShortEntry(n.c_str()));
    VectorTable table(entries);
    const FatEntry::Candidate c = FatEntry::GenerateShortName(table, u"Longer Name.txt", 0xFFFFFFFF);
    std::string expected = "LONGER~ TXT";
    expected[7] = d == '9' ? '?' : static_cast<char>(d + 1);
    if (d != '9') EXPECT_EQ(Bytes11(c.name), expected);
  }
  std::srand(7);
  VectorTable full(entries);
  const FatEntry::Candidate hex = FatEntry::GenerateShortName(full, u"Longer Name.txt", 0xFFFFFFFF);
  const std::string h = Bytes11(hex.name);
  EXPECT_EQ(h.substr(0, 3), "LO~");
  EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(h[3])) && std::isxdigit(static_cast<unsigned char>(h[6])));
  EXPECT_EQ(h[7], '1');
  EXPECT_EQ(h.substr(8), "TXT");
  // The entry being renamed does not count against itself.
  std::vector<std::vector<uint8_t>> one{ShortEntry("LONGER~1TXT")};
  VectorTable self(one);
  EXPECT_EQ(Bytes11(FatEntry::GenerateShortName(self, u"Longer Name.txt", 0).name), "LONGER~1TXT");
  EXPECT_EQ(Bytes11(FatEntry::GenerateShortName(self, u"Longer Name.txt", 0xFFFFFFFF).name), "LONGER~2TXT");
  // Two-character names go to the hexadecimal form at once.
  const std::string two = Bytes11(FatEntry::GenerateShortName(empty, u"a+", 0xFFFFFFFF).name);
  EXPECT_EQ(two.substr(0, 3), "A_~");
  EXPECT_EQ(two[7], '1');
}

// Names made in a directory through its short-name index are the ones a
// walk over every entry gives for the same entries and the same random
// numbers: tails ~1 to ~9, a freed tail taken again, then the hexadecimal
// form; mshortname reads back each one stored.
TEST(FatNames, IndexedShortNamesMatchAWalkOverTheEntriesAndMshortname) {
  TestSupport::TempDir dir("fat-index");
  const std::string image = dir / "index.img";
  FatTest::MakeFat(image, {"-F", "32", "-S", "512", "-s", "1"}, 40000);
  struct Step {
    const char* name;
    const char* expected;  // null: the hexadecimal form
    bool remove = false;   // the entry made by this name's earlier step goes
  };
  const Step steps[] = {
      {"Long File Name 1.txt", "LONGFI~1TXT"}, {"Long File Name 2.txt", "LONGFI~2TXT"},
      {"Long File Name 3.txt", "LONGFI~3TXT"}, {"Long File Name 4.txt", "LONGFI~4TXT"},
      {"Long File Name 5.txt", "LONGFI~5TXT"}, {"Long File Name 6.txt", "LONGFI~6TXT"},
      {"Long File Name 7.txt", "LONGFI~7TXT"}, {"Long File Name 8.txt", "LONGFI~8TXT"},
      {"Long File Name 9.txt", "LONGFI~9TXT"}, {"Long File Name 4.txt", nullptr, true},
      {"Long File Name 10.txt", "LONGFI~4TXT"}, {"Long File Name 11.txt", nullptr},
      {"Long File Name 12.txt", nullptr},      {"Long File Name 13.txt", nullptr},
      {"a+", nullptr},                         {"a=", nullptr},
      {"README.TXT", "README  TXT"},           {"readme file.txt", "README~1TXT"},
  };
  std::vector<std::pair<std::string, std::string>> made;
  {
    TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
    FatTest::DriverPtr driver = FatTest::OpenDriver(disk, image, 512);
    Common::MutexGuard lock(driver->ObjectMutex());
    auto* root = dynamic_cast<FATDriver::FATDirectory*>(driver->GetDirectoryObject(u"/"));
    ASSERT_NE(root, nullptr);
    std::map<std::string, uint32_t> where;
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
      const Step& step = steps[i];
      SCOPED_TRACE(step.name);
      if (step.remove) {
        root->DeleteEntry(where.at(step.name));
        made.erase(std::find_if(made.begin(), made.end(), [&](const auto& m) { return m.first == step.name; }));
        continue;
      }
      std::vector<std::vector<uint8_t>> copy;
      for (uint32_t k = 0; k < root->Count() && root->At(k)[0] != FatEntry::kEnd; ++k)
        copy.emplace_back(root->At(k), root->At(k) + 32);
      const VectorTable walked(copy);
      std::srand(static_cast<unsigned>(100 + i));
      const std::string before = Bytes11(FatEntry::GenerateShortName(walked, Common::ToUtf16(step.name), 0xFFFFFFFF).name);
      std::srand(static_cast<unsigned>(100 + i));
      const uint32_t index = root->CreateEntry(Common::ToUtf16(step.name), FATDriver::FATDirectory::kNoIndex);
      const std::string after = Bytes11(root->At(index));
      EXPECT_EQ(after, before);
      if (step.expected) {
        EXPECT_EQ(after, step.expected);
      } else {
        // Both kinds keep two characters before the tilde.
        EXPECT_EQ(after[2], '~') << after;
        for (uint32_t k = 3; k < 7; ++k) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(after[k]))) << after;
      }
      for (const auto& m : made) EXPECT_NE(m.second, after) << m.first;
      where[step.name] = index;
      made.emplace_back(step.name, after);
    }
    driver->FlushAll();
  }
  for (const auto& m : made) {
    SCOPED_TRACE(m.first);
    const TestSupport::RunResult sn = FatTest::Mtools("mshortname", image, {"::/" + m.first});
    ASSERT_EQ(sn.status, 0) << sn.err;
    EXPECT_EQ(FromMshortname(sn.out), m.second);
  }
}

// After a seeded run of creates and deletes with names of many lengths, in
// a directory of 512-byte clusters, each new set of entries lands at the
// first place where enough free slots (deleted ones, or any from the end
// marker on) lie together in one cluster; fsck.fat finds nothing wrong and
// mdir lists every name left.
TEST(FatNames, EntriesTakeTheFirstRoomInOneClusterAfterRandomEdits) {
  TestSupport::TempDir dir("fat-room");
  const std::string image = dir / "room.img";
  FatTest::MakeFat(image, {"-F", "32", "-S", "512", "-s", "1"}, 40000);
  constexpr uint32_t kPerCluster = 512 / 32;
  std::map<uint32_t, std::string> live;  // short entry index -> name
  {
    TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
    FatTest::DriverPtr driver = FatTest::OpenDriver(disk, image, 512);
    Common::MutexGuard lock(driver->ObjectMutex());
    auto* root = dynamic_cast<FATDriver::FATDirectory*>(driver->GetDirectoryObject(u"/"));
    ASSERT_NE(root, nullptr);
    std::mt19937 rng(79);
    for (uint32_t step = 0; step < 400; ++step) {
      if (!live.empty() && rng() % 100 < 35) {
        auto it = live.begin();
        std::advance(it, rng() % live.size());
        root->DeleteEntry(it->first);
        live.erase(it);
        continue;
      }
      std::string name = "n" + std::to_string(step) + "-";
      const uint32_t filler = rng() % 60;
      for (uint32_t k = 0; k < filler; ++k) name.push_back(static_cast<char>('a' + rng() % 26));
      const uint32_t count = 1 + static_cast<uint32_t>((name.size() + 12) / 13);
      // Free as the format has it, from the bytes alone.
      std::vector<bool> free;
      bool ended = false;
      for (uint32_t k = 0; k < root->Count(); ++k) {
        ended = ended || root->At(k)[0] == FatEntry::kEnd;
        free.push_back(ended || root->At(k)[0] == FatEntry::kDeleted);
      }
      uint32_t expected = 0;
      for (;; ++expected) {
        if (expected % kPerCluster + count > kPerCluster) continue;
        bool fits = true;
        for (uint32_t k = expected; k < expected + count && fits; ++k) fits = k >= free.size() || free[k];
        if (fits) break;
      }
      SCOPED_TRACE(name);
      const uint32_t index = root->CreateEntry(Common::ToUtf16(name), FATDriver::FATDirectory::kNoIndex);
      std::u16string back;
      ASSERT_EQ(FatEntry::ReadLongName(*root, index, back) + 1, count);
      EXPECT_EQ(Common::ToUtf8(back), name);
      ASSERT_EQ(index + 1 - count, expected) << "step " << step;
      live[index] = name;
    }
    driver->FlushAll();
  }
  const FatTest::FsckView v = FatTest::Fsck(image);
  EXPECT_EQ(v.status, 0) << v.out;
  EXPECT_EQ(FatTest::FsckComplaints(v), "");
  const TestSupport::RunResult listing = FatTest::Mtools("mdir", image, {"-a", "::"});
  ASSERT_EQ(listing.status, 0) << listing.err;
  for (const auto& l : live) EXPECT_NE(listing.out.find(" " + l.second + "\n"), std::string::npos) << l.second;
}

}  // namespace
