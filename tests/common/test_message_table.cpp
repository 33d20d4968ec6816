#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "common/file.h"
#include "common/message_table.h"
#include "common/text.h"
#include "tests/support/memory_si_file.h"

namespace {

std::vector<uint8_t> g_table;

si_file* OpenTestTable(const char*) { return new TestSupport::MemorySiFile(g_table); }

// A table of `count` entries all pointing at one text.
std::vector<uint8_t> MakeTable(uint32_t count, const std::u16string& text) {
  std::vector<uint8_t> block((text.size() + 1) * 2, 0);
  for (size_t i = 0; i < text.size(); ++i) Common::PutLE16(&block[2 * i], text[i]);
  std::vector<uint8_t> out(8 + 4 * static_cast<size_t>(count));
  Common::PutLE32(&out[0], count);
  Common::PutLE32(&out[4], static_cast<uint32_t>(block.size()));
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

void LoadOrDie(std::vector<uint8_t> table) {
  g_table = std::move(table);
  Common::MessageTableOpener = OpenTestTable;
  Common::LoadMessageTableOrAbort();
  std::exit(0);
}

}  // namespace

TEST(MessageTable, KnownEntriesStandAtTheirIndex) {
  struct Case {
    uint32_t index;
    const char16_t* text;
  } cases[] = {
      {3455, u"The end of the file has been reached."},
      {2409, u"An internal error."},
      {2433, u"The Weak pointer has expired."},
      {3346, u"Bytes"},
      {3347, u"GB"},
      {3348, u"KB"},
      {3349, u"MB"},
      {3350, u"TB"},
      {3450, u"The disk is full."},
      {3445, u"The file is corrupted."},
  };
  for (const Case& c : cases) {
    ASSERT_NE(Common::Msg(c.index), nullptr) << c.index;
    EXPECT_EQ(std::u16string(Common::Msg(c.index)), c.text) << c.index;
  }
  EXPECT_STREQ(Common::NarrowMsg(Common::kCodePageMessage), "windows-850");
  EXPECT_STREQ(Common::NarrowMsg(1580), "cp437");
  EXPECT_STREQ(Common::NarrowMsg(1587), "cp850");
  EXPECT_STREQ(Common::NarrowMsg(1603), "windows-1257");
  EXPECT_EQ(std::u16string(Common::Msg(1075)).substr(0, 20), u"Creating new volume\n");
  EXPECT_EQ(std::u16string(Common::Msg(2285)), u" for portion ");
  for (uint32_t i = 0; i < Common::kMessageCount; ++i)
    ASSERT_TRUE(Common::IsMessageText(Common::Msg(i))) << i;
}

TEST(MessageTable, AGoodTableLoadsThroughTheOpener) {
  auto saved = Common::MessageTableOpener;
  g_table = MakeTable(4, u"hello");
  Common::MessageTableOpener = OpenTestTable;
  const char16_t* table[4] = {};
  uint8_t* block = nullptr;
  EXPECT_TRUE(Common::LoadMessageTable("x", table, 4, &block));
  EXPECT_EQ(std::u16string(table[3]), u"hello");
  delete[] block;
  EXPECT_FALSE(Common::LoadMessageTable("x", table, 5, &block)) << "another entry count";
  Common::MessageTableOpener = saved;
}

// Records the largest read asked of it.
class ReadRecordingFile : public TestSupport::MemorySiFile {
 public:
  using MemorySiFile::MemorySiFile;
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    largestRead = std::max(largestRead, size);
    MemorySiFile::Read(buffer, size, count);
  }
  static uint32_t largestRead;
};
uint32_t ReadRecordingFile::largestRead = 0;

TEST(MessageTable, ABlockLargerThanTheFileIsRefusedBeforeItIsRead) {
  auto saved = Common::MessageTableOpener;
  for (const uint32_t claimed : {0xFFFFFFF0u, 13u}) {
    g_table = MakeTable(4, u"hello");  // a block of 12 bytes
    Common::PutLE32(&g_table[4], claimed);
    Common::MessageTableOpener = [](const char*) -> si_file* { return new ReadRecordingFile(g_table); };
    ReadRecordingFile::largestRead = 0;
    const char16_t* table[4] = {};
    uint8_t* block = nullptr;
    EXPECT_FALSE(Common::LoadMessageTable("x", table, 4, &block)) << claimed;
    EXPECT_EQ(block, nullptr);
    EXPECT_LE(ReadRecordingFile::largestRead, g_table.size()) << claimed;
  }
  Common::MessageTableOpener = saved;
}

using MessageTableDeathTest = ::testing::Test;

TEST_F(MessageTableDeathTest, DamagedTablesEndTheLoad) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<uint8_t> good = MakeTable(Common::kMessageCount, u"text");
  // The good table loads and the child exits normally.
  EXPECT_EXIT(LoadOrDie(good), ::testing::ExitedWithCode(0), "");

  EXPECT_DEATH(LoadOrDie(MakeTable(Common::kMessageCount - 1, u"text")), "") << "6390 entries";

  std::vector<uint8_t> cut(good.begin(), good.end() - 3);
  EXPECT_DEATH(LoadOrDie(cut), "") << "cut inside the text block";

  std::vector<uint8_t> pastBlock = good;
  Common::PutLE32(&pastBlock[8 + 4 * 17], 100);
  EXPECT_DEATH(LoadOrDie(pastBlock), "") << "offset past the block";

  std::vector<uint8_t> odd = good;
  Common::PutLE32(&odd[8 + 4 * 5], 1);
  EXPECT_DEATH(LoadOrDie(odd), "") << "UTF-16 entry at an odd offset";

  std::vector<uint8_t> unterminated = good;
  unterminated[unterminated.size() - 1] = 'x';
  unterminated[unterminated.size() - 2] = 'x';
  EXPECT_DEATH(LoadOrDie(unterminated), "") << "last entry runs past the block";

  EXPECT_DEATH(LoadOrDie({1, 2, 3}), "") << "short header";
}

TEST(ResourceStore, UnknownItemGivesNull) {
  EXPECT_EQ(Common::OpenResourceFile("no-such-item.bin"), nullptr);
  std::unique_ptr<si_file> f(Common::OpenResourceFile("resource.xml"));
  ASSERT_NE(f, nullptr);
  uint64_t size = f->GetSize();
  EXPECT_GT(size, 0u);
  std::string text(size, '\0');
  uint32_t got = 0;
  f->Read(&text[0], static_cast<uint32_t>(size), got);
  EXPECT_EQ(got, size);
  EXPECT_NE(text.find("CorvaneEx.msg"), std::string::npos);
  f->Control(nullptr);
  EXPECT_EQ(f->LastError().Code(), Common::kErrNotSupported);
  // After a failure nothing happens and the count stays as the caller set it.
  got = 77;
  f->Read(&text[0], 1, got);
  EXPECT_EQ(got, 77u);
}

// Every line of the source table reads back, byte-exact, from the table the
// module carries.
TEST(MessageTable, EverySourceEntryReadsBack) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/common/messages/messages.tsv", std::ios::binary);
  ASSERT_TRUE(in.good());
  std::string line;
  size_t checked = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    uint32_t index = static_cast<uint32_t>(std::stoul(line.substr(0, tab)));
    std::string text;
    for (size_t i = tab + 1; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        char e = line[++i];
        c = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == '0' ? '\0' : e;
      }
      text.push_back(c);
    }
    ASSERT_LT(index, Common::kMessageCount);
    if (Common::IsNarrowMessage(index)) {
      std::string first = text.substr(0, text.find('\0'));
      EXPECT_STREQ(Common::NarrowMsg(index), first.c_str()) << index;
    } else {
      std::u16string wide;
      ASSERT_TRUE(Common::Utf8ToUtf16(wide, text)) << index;
      EXPECT_EQ(std::u16string(Common::Msg(index)), wide) << index;
    }
    ++checked;
  }
  EXPECT_GT(checked, 500u);
}

// Where an entry's text must end: a UTF-16 entry at a 16-bit 0 on an even
// offset at or after its start, an 8-bit entry at a 0 byte; a pair of zeros
// straddling two units is no terminator, and a text that ends only in an
// earlier entry's terminator does not fit. The 8-bit entries sit among the
// UTF-16 ones, so an entry of each run is checked.
TEST(MessageTable, EachEntryMustEndInsideTheBlock) {
  constexpr uint32_t kCount = Common::kLastCodePageName + 2;
  const struct {
    std::vector<uint8_t> block;
    uint32_t wideAt;    // entry 5
    uint32_t narrowAt;  // the code-page entry
    uint32_t othersAt;
    bool fits;
    int64_t tailAt = -1;   // the last entry (UTF-16, after the code-page names); -1: as the others
    int64_t namesAt = -1;  // the code-page names; -1: as the code-page entry
  } cases[] = {
      {{0x61, 0, 0, 0, 0x62, 0, 0x63, 0}, 0, 0, 0, true},
      {{0x61, 0, 0, 0, 0x62, 0, 0x63, 0}, 2, 0, 0, true},    // an empty text
      {{0x61, 0, 0, 0, 0x62, 0, 0x63, 0}, 4, 0, 0, false},   // "bc" runs to the end
      {{0x61, 0, 0, 0x62}, 0, 0, 0, false},                  // zeros at 1 and 2 are no unit
      {{0x61, 0, 0, 0x62, 0, 0}, 0, 0, 0, true},
      {{0x61, 0, 0, 0, 0}, 0, 4, 0, true},                   // an odd-sized block
      {{0x61, 0, 0, 0, 0x62, 0x63, 0x64, 0x65}, 0, 3, 0, true},
      {{0x61, 0, 0, 0, 0x62, 0x63, 0x64, 0x65}, 0, 5, 0, false},  // 8-bit text unterminated
      {{0x61, 0, 0, 0, 0x62, 0x63, 0x64, 0x65}, 0, 1, 0, true},
      {{0x61, 0, 0, 0, 0x62, 0x63, 0, 0x65}, 0, 4, 6, false},     // others: "e" past the last zero pair
      {{0x61, 0, 0, 0, 0x62, 0, 0x63, 0}, 1, 0, 0, false},        // a UTF-16 text on an odd byte
      {{0x61, 0, 0, 0, 0x62, 0x63, 0, 0x65}, 0, 4, 0, false, 6},  // the last one past the last zero pair
      {{0x61, 0, 0, 0, 0x62, 0x63, 0, 0x65}, 0, 4, 0, true, 2},
      {{0x61, 0, 0, 0, 0x62, 0x63, 0x64, 0x65}, 0, 3, 0, false, -1, 5},  // a name unterminated
      {{0x61, 0, 0, 0, 0x62, 0x63, 0, 0x65}, 0, 4, 0, true, -1, 5},      // a name on an odd byte
      {{0x61, 0, 0, 0}, 0, 0, 0, false, 4},                              // at the block's end
  };
  auto saved = Common::MessageTableOpener;
  for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
    const auto& k = cases[c];
    g_table.assign(8 + 4 * static_cast<size_t>(kCount), 0);
    Common::PutLE32(&g_table[0], kCount);
    Common::PutLE32(&g_table[4], static_cast<uint32_t>(k.block.size()));
    for (uint32_t i = 0; i < kCount; ++i)
      Common::PutLE32(&g_table[8 + 4 * i], i == 5                          ? k.wideAt
                                           : i == Common::kCodePageMessage ? k.narrowAt
                                           : Common::IsNarrowMessage(i)
                                               ? static_cast<uint32_t>(k.namesAt < 0 ? k.narrowAt : k.namesAt)
                                           : i == kCount - 1 ? static_cast<uint32_t>(k.tailAt < 0 ? k.othersAt : k.tailAt)
                                                             : k.othersAt);
    g_table.insert(g_table.end(), k.block.begin(), k.block.end());
    Common::MessageTableOpener = OpenTestTable;
    std::vector<const char16_t*> table(kCount);
    uint8_t* block = nullptr;
    EXPECT_EQ(Common::LoadMessageTable("x", table.data(), kCount, &block), k.fits) << "case " << c;
    // A table that does not fit leaves the entries as they were.
    if (!k.fits)
      EXPECT_EQ(std::count(table.begin(), table.end(), nullptr), static_cast<std::ptrdiff_t>(kCount)) << "case " << c;
    else if (block != nullptr)
      for (uint32_t i : {5u, Common::kCodePageMessage, Common::kLastCodePageName, kCount - 1})
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(table[i]), block + Common::GetLE32(&g_table[8 + 4 * i]))
            << "case " << c << " entry " << i;
    delete[] block;
  }
  Common::MessageTableOpener = saved;
}
