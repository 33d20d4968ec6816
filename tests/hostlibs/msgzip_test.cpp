// The message packer: layout of the message file inside the zip it writes,
// checked with the real unzip and iconv, and its refusals of bad tables.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/hostlibs/hostlibs_support.h"

namespace HostlibsTest {
namespace {

constexpr uint32_t kCount = 7900;
constexpr uint32_t kNarrowEntry = 1161;
constexpr size_t kTextBlock = 8 + 4 * kCount;

RunResult Pack(const std::string& tsv, const std::string& zip) {
  return RunProgram({CORVANE_TEST_MSGZIP, tsv, zip});
}

// Indexes and their texts as they appear in the source table (escaped).
const char kTable[] =
    "# index<TAB>text\n"
    "0\tThe object cannot be found.\n"
    "5\tThe object cannot be found.\n"
    "3\t\n"
    "7\tGr\xC3\xBC\xC3\x9F" "e\\tTab\\nLine\\r\\\\end\n"
    "9\tsmile \xF0\x9F\x98\x80 and \xE2\x82\xAC\n"
    "1161\twindows-850\\0ibm-850\\0\n"
    "1162\tafter the narrow one\n"
    "#!narrow 1580-1582 1600\n"
    "# a note between entries\n"
    "1580\tcp437\n"
    "1581\tcp850\n"
    "1582\tcp850\n"
    "1600\twindows-1252\n"
    "20\tcp437\n"
    "7899\tlast\n";

class MsgZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "messages.tsv", std::string(kTable));
    RunResult r = Pack(dir_ / "messages.tsv", dir_ / "out.zip");
    ASSERT_EQ(r.status, 0) << r.err;
    RunResult x = RunProgram({"unzip", "-p", dir_ / "out.zip", "CorvaneEx.msg"});
    ASSERT_EQ(x.status, 0) << x.err;
    msg_.assign(x.out.begin(), x.out.end());
    ASSERT_GE(msg_.size(), kTextBlock);
  }

  uint32_t Offset(uint32_t index) const { return LE32(msg_, 8 + 4 * index); }

  // Raw UTF-16LE bytes of an entry, without the terminator.
  std::string Utf16Bytes(uint32_t index) const {
    std::string out;
    for (size_t p = kTextBlock + Offset(index); p + 1 < msg_.size(); p += 2) {
      if (msg_[p] == 0 && msg_[p + 1] == 0) return out;
      out.push_back(static_cast<char>(msg_[p]));
      out.push_back(static_cast<char>(msg_[p + 1]));
    }
    ADD_FAILURE() << "entry " << index << " has no terminator";
    return out;
  }

  // The entry decoded by iconv.
  std::string Utf8(uint32_t index) const {
    RunResult r = RunProgram({"iconv", "-f", "UTF-16LE", "-t", "UTF-8"}, Utf16Bytes(index));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  TempDir dir_;
  Bytes msg_;
};

TEST_F(MsgZipTest, HeaderAndOffsetTable) {
  EXPECT_EQ(LE32(msg_, 0), kCount);
  EXPECT_EQ(LE32(msg_, 4), msg_.size() - kTextBlock);
  const uint32_t textSize = LE32(msg_, 4);
  for (uint32_t i = 0; i < kCount; ++i) {
    ASSERT_LT(Offset(i), textSize) << "entry " << i;
    ASSERT_EQ(Offset(i) % 2, 0u) << "entry " << i;
  }
}

TEST_F(MsgZipTest, TextsAreUtf16LittleEndian) {
  struct Case {
    uint32_t index;
    std::string text;
  } cases[] = {
      {0, "The object cannot be found."},
      {7, "Gr\xC3\xBC\xC3\x9F" "e\tTab\nLine\r\\end"},
      {9, "smile \xF0\x9F\x98\x80 and \xE2\x82\xAC"},
      {1162, "after the narrow one"},
      {7899, "last"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8(c.index), c.text) << "entry " << c.index;
  // The supplementary character travels as a surrogate pair.
  const std::string smile = Utf16Bytes(9).substr(12, 4);
  EXPECT_EQ(smile, std::string("\x3D\xD8\x00\xDE", 4));
}

TEST_F(MsgZipTest, NarrowEntryKeepsItsRawBytes) {
  const size_t at = kTextBlock + Offset(kNarrowEntry);
  const std::string expected("windows-850\0ibm-850\0\0", 21);
  ASSERT_LE(at + expected.size(), msg_.size());
  EXPECT_EQ(std::string(msg_.begin() + at, msg_.begin() + at + expected.size()), expected);
  // The next text still starts on an even offset, after the padding byte.
  EXPECT_EQ(Offset(1162), Offset(kNarrowEntry) + 22);
}

TEST_F(MsgZipTest, DirectiveMakesFurtherEntriesNarrow) {
  struct Case {
    uint32_t index;
    std::string bytes;  // with terminator
  } cases[] = {
      {1580, std::string("cp437\0", 6)},
      {1581, std::string("cp850\0", 6)},
      {1600, std::string("windows-1252\0", 13)},
  };
  for (const Case& c : cases) {
    const size_t at = kTextBlock + Offset(c.index);
    ASSERT_LE(at + c.bytes.size(), msg_.size());
    EXPECT_EQ(std::string(msg_.begin() + at, msg_.begin() + at + c.bytes.size()), c.bytes)
        << "entry " << c.index;
  }
  EXPECT_EQ(Offset(1581), Offset(1582));
  // The same text in an ordinary entry stays UTF-16 and apart.
  EXPECT_EQ(Utf8(20), "cp437");
  EXPECT_NE(Offset(20), Offset(1580));
  // Entries the directive does not name are UTF-16 as usual.
  EXPECT_EQ(Utf8(1162), "after the narrow one");
}

TEST_F(MsgZipTest, IdenticalAndEmptyTextsShareOneOffset) {
  EXPECT_EQ(Offset(0), Offset(5));
  const uint32_t empty = Offset(1);
  EXPECT_EQ(Utf16Bytes(1), "");
  for (uint32_t i : {2u, 3u, 4u, 6u, 1160u, 6389u}) EXPECT_EQ(Offset(i), empty) << "entry " << i;
  EXPECT_NE(Offset(0), empty);
}

TEST_F(MsgZipTest, ArchiveIsARealDeflatedZip) {
  RunResult t = RunProgram({"unzip", "-t", dir_ / "out.zip"});
  EXPECT_EQ(t.status, 0) << t.out << t.err;
  EXPECT_NE(t.out.find("No errors detected"), std::string::npos) << t.out;

  RunResult l = RunProgram({"unzip", "-l", dir_ / "out.zip"});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_NE(l.out.find("CorvaneEx.msg"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("resource.xml"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("2 files"), std::string::npos) << l.out;

  RunResult v = RunProgram({"zipinfo", "-v", dir_ / "out.zip"});
  ASSERT_EQ(v.status, 0) << v.err;
  size_t deflated = 0;
  std::istringstream lines(v.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("compression method:") != std::string::npos &&
        line.find("deflated") != std::string::npos) {
      ++deflated;
    }
  }
  EXPECT_EQ(deflated, 2u) << v.out;

  RunResult x = RunProgram({"unzip", "-p", dir_ / "out.zip", "resource.xml"});
  ASSERT_EQ(x.status, 0);
  EXPECT_EQ(x.out.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u) << x.out;
  EXPECT_NE(x.out.find("<item name=\"CorvaneEx.msg\"/>"), std::string::npos) << x.out;
}

TEST_F(MsgZipTest, OutputIsReproducible) {
  ASSERT_EQ(Pack(dir_ / "messages.tsv", dir_ / "again.zip").status, 0);
  EXPECT_EQ(ReadFile(dir_ / "out.zip"), ReadFile(dir_ / "again.zip"));
}

TEST(MsgZipErrors, BadTablesAreRefusedAndWriteNothing) {
  struct Case {
    const char* what;
    std::string table;
    std::string message;
  } cases[] = {
      {"index past the end", "7900\tx\n", ":1: index 7900 is out of range"},
      {"huge index", "99999999999999999999\tx\n", ":1: index 99999999999999999999 is out of range"},
      {"duplicate", "1\ta\n2\tb\n1\tc\n", ":3: duplicate index 1 (first listed on line 1)"},
      {"not a number", "#\nx1\tx\n", ":2: index 'x1' is not a decimal number"},
      {"signed", "-1\tx\n", "is not a decimal number"},
      {"no tab", "12 text\n", ":1: no tab between index and text"},
      {"no index", "\ttext\n", ":1: missing index"},
      {"bad byte", "1\t\xC3\x28\n", ":1: invalid UTF-8"},
      {"overlong", "1\t\xC0\xAF\n", ":1: invalid UTF-8"},
      {"surrogate", "1\t\xED\xA0\x80\n", ":1: invalid UTF-8"},
      {"cut sequence", "1\tok\n2\t\xE2\x82", ":2: invalid UTF-8"},
      {"unknown escape", "1\ta\\qb\n", ":1: unknown escape \\q"},
      {"lone backslash", "1\tend\\\n", ":1: backslash at the end of the text"},
      {"CRLF file", "1\ta\r\n", ":1: raw carriage return"},
      {"NUL in a wide text", "2\ta\\0b\n", "entry 2 holds \\0"},
      {"unknown directive", "#!wide 3\n", ":1: unknown directive '#!wide'"},
      {"directive glued to its list", "#!narrow5\n", ":1: unknown directive"},
      {"empty narrow list", "1\ta\n#!narrow\n", ":2: #!narrow lists no entries"},
      {"narrow index out of range", "#!narrow 1161 7900\n", ":1: bad narrow entry '7900'"},
      {"reversed range", "#!narrow 20-10\n", ":1: bad narrow entry '20-10'"},
      {"open range", "#!narrow 20-\n", ":1: bad narrow entry '20-'"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "m.tsv", c.table);
    RunResult r = Pack(dir / "m.tsv", dir / "out.zip");
    EXPECT_NE(r.status, 0) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    EXPECT_FALSE(FileExists(dir / "out.zip")) << c.what;
    EXPECT_FALSE(FileExists(dir / "out.zip.tmp")) << c.what;
  }
}

TEST(MsgZipErrors, MissingSourceAndUsage) {
  TempDir dir;
  RunResult missing = Pack(dir / "absent.tsv", dir / "out.zip");
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;
  EXPECT_FALSE(FileExists(dir / "out.zip"));

  RunResult usage = RunProgram({CORVANE_TEST_MSGZIP});
  EXPECT_NE(usage.status, 0);
  EXPECT_NE(usage.err.find("usage"), std::string::npos);
}

TEST(MsgZipErrors, FailedRunKeepsThePreviousArchive) {
  TempDir dir;
  WriteFile(dir / "good.tsv", std::string("1\tone\n"));
  WriteFile(dir / "bad.tsv", std::string("1\tone\n1\ttwo\n"));
  ASSERT_EQ(Pack(dir / "good.tsv", dir / "out.zip").status, 0);
  const Bytes before = ReadFile(dir / "out.zip");
  EXPECT_NE(Pack(dir / "bad.tsv", dir / "out.zip").status, 0);
  EXPECT_EQ(ReadFile(dir / "out.zip"), before);
}

}  // namespace
}  // namespace HostlibsTest
