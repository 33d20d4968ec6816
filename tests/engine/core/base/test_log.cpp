// Log streams and the error-chain text.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/trace.h"
#include "engine/core/base/log.h"

namespace {

// --- A record kind whose code, number parameter "code", text and tag the
// test chooses freely.

struct TestRecord {
  // This must stay the first member: the kind functions receive a pointer to the header, and
  // AsTest casts it back to the whole record, which works only while both share one address.
  Common::ErrorRecord header;
  // Owned by the record: TestClone gives each copy its own string and TestDestroy deletes it.
  std::u16string* text;
  uint64_t number;
};
static_assert(std::is_standard_layout<TestRecord>::value, "the header leads the record");

TestRecord* AsTest(Common::ErrorRecord* rec) { return reinterpret_cast<TestRecord*>(rec); }
const TestRecord* AsTest(const Common::ErrorRecord* rec) {
  return reinterpret_cast<const TestRecord*>(rec);
}

// The string goes first, because its pointer can no longer be read once the record is deleted. The
// reason link is not touched here.
void TestDestroy(Common::ErrorRecord* rec) {
  delete AsTest(rec)->text;
  delete AsTest(rec);
}
// The member-wise copy also copies the text pointer, so it is replaced at once; otherwise two
// records would delete one string. The clone starts with a single reference and no reason, since
// it has taken no reference to the source's reason.
Common::ErrorRecord* TestClone(const Common::ErrorRecord* rec) {
  TestRecord* copy = new TestRecord(*AsTest(rec));
  copy->text = new std::u16string(*AsTest(rec)->text);
  copy->header.refs = 1;
  copy->header.reason = nullptr;
  return &copy->header;
}
void TestText(std::u16string& out, const Common::ErrorRecord* rec) { out = *AsTest(rec)->text; }
// Only the name "code" yields the stored number; another name gives 0, the same as a stored 0.
uint64_t TestNumber(const Common::ErrorRecord* rec, const char* name) {
  return std::strcmp(name, "code") == 0 ? AsTest(rec)->number : 0;
}
const char* TestString(const Common::ErrorRecord*, const char*) { return nullptr; }
const char16_t* TestWide(const Common::ErrorRecord*, const char*) { return nullptr; }
const char* TestNames(const Common::ErrorRecord*) { return "code"; }
// The initializers are positional, so their order has to match the members of Common::ErrorKind.
const Common::ErrorKind kTestKind = {TestDestroy, TestClone,  TestText, TestNumber,
                                     TestString,  TestWide,   TestNames};

// Builds a heap record with one reference and hands that reference to the returned Error. Adopt
// adds none of its own, which is why an error and one copy of it count 2 in
// LeavesTheErrorUnchanged.
Common::Error MakeRecord(uint32_t code, uint64_t number, const std::u16string& text,
                         uint64_t lineTag) {
  TestRecord* rec = new TestRecord;
  rec->header.refs = 1;
  rec->header.code = code;
  rec->header.reason = nullptr;
  rec->header.kind = &kTestKind;
  rec->header.lineTag = lineTag;
  // The size covers the whole TestRecord, not just the header.
  rec->header.size = sizeof(TestRecord);
  rec->header.text = 0;
  rec->text = new std::u16string(text);
  rec->number = number;
  return Common::Error::Adopt(&rec->header);
}

// --- A trace sink that records what reaches it.

struct Entry {
  int32_t level;
  uint32_t component;
  uint32_t subId;
  std::u16string text;
  uint32_t extra1;
  uint32_t extra2;
  bool extended;
};
// Filled by the two sink callbacks and read by the LogStreams tests; SetUp empties it so that
// index 0 is the test's own first entry.
std::vector<Entry> gEntries;

// The text is copied into the entry, so it stays readable after the callback returns. The pointer
// must not be null, as a string is built from it.
void SinkTrace(int32_t level, uint32_t component, uint32_t subId, const char16_t* text) {
  gEntries.push_back({level, component, subId, text, 0, 0, false});
}
void SinkTraceEx(int32_t level, uint32_t component, uint32_t subId, const char16_t* text,
                 uint32_t extra1, uint32_t extra2) {
  // The last member records which callback delivered the line, so a test can tell this path from
  // SinkTrace.
  gEntries.push_back({level, component, subId, text, extra1, extra2, true});
}
void SinkTraceError(int32_t, const Common::Error*) {}

class LogStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    gEntries.clear();
    Common::AddTraceSink(SinkTrace, SinkTraceEx, SinkTraceError);
  }
  // The sink is identified by its first callback alone; the other two are not passed again.
  void TearDown() override { Common::RemoveTraceSink(SinkTrace); }
};

// --- Error-chain text.

TEST(ErrorChainText, EmptyErrors) {
  EXPECT_EQ(Fdisk::Log::ErrorToString(Common::NoError), "(no error)\n");
  EXPECT_EQ(Fdisk::Log::ErrorToString(Common::Error()), "(no error)\n");
  // A record whose code is 0 counts as no error, even though it carries a text, a number and a
  // tag.
  EXPECT_EQ(Fdisk::Log::ErrorToString(MakeRecord(0, 5, u"ignored", 0x10)), "(no error)\n");
  std::string out = "prefix: ";
  Fdisk::Log::FormatErrorChain(out, Common::NoError);
  EXPECT_EQ(out, "prefix: (no error)\n");
}

TEST(ErrorChainText, ThreeRecordsByteForByte) {
  // The chain is built from the innermost record outwards, so each reason is complete before it is
  // attached.
  Common::Error inner = MakeRecord(0xFFF1, 5, u"Input/output error", 0x1);
  Common::Error middle = MakeRecord(0x70011, 0x8001, u"Internal error: r\u00e9sum\u00e9", 0xABCDEF0012345678ull);
  middle.SetReason(inner);
  Common::Error outer = MakeRecord(0x100801, 0, u"", 0);
  outer.SetReason(middle);

  // The outermost record comes first and the dashes stand only between records. The tag is
  // upper-case hex without prefix or padding. Number 0x8001 has bit 15 set, so it prints as
  // 0xFFFF8001. In the literal, the escape \xA9 ends because 's' is not a hex digit; a letter from
  // a to f there would be swallowed into it.
  const std::string expected =
      "\n"
      "ERROR:    0x00100801:0x0000\n"
      "TEXT:     \n"
      "LINE TAG: 0\n"
      "---------\n"
      "ERROR:    0x00070011:0xFFFF8001\n"
      "TEXT:     Internal error: r\xC3\xA9sum\xC3\xA9\n"
      "LINE TAG: ABCDEF0012345678\n"
      "---------\n"
      "ERROR:    0x0000FFF1:0x0005\n"
      "TEXT:     Input/output error\n"
      "LINE TAG: 1\n";
  EXPECT_EQ(Fdisk::Log::ErrorToString(outer), expected);

  // Appending adds to what the string holds.
  std::string out = "Can't unlock volume: ";
  Fdisk::Log::FormatErrorChain(out, outer);
  EXPECT_EQ(out, "Can't unlock volume: " + expected);
}

TEST(ErrorChainText, CodeAndNumberFields) {
  // The number is cut to its low 16 bits, sign-extended to 32 bits and printed with at least four
  // digits. So 0x7FFF stays 0x7FFF, 0x8000 becomes 0xFFFF8000, and 0x12345 loses its leading 1 and
  // prints as 0x2345.
  struct Case {
    uint32_t code;
    uint64_t number;
    const char* line;
  } cases[] = {
      {0x70011, 5, "ERROR:    0x00070011:0x0005"},
      {0x1, 0x7FFF, "ERROR:    0x00000001:0x7FFF"},
      {0x1, 0x8000, "ERROR:    0x00000001:0xFFFF8000"},
      {0x1, 0xFFFF, "ERROR:    0x00000001:0xFFFFFFFF"},
      {0x1, 0x12345, "ERROR:    0x00000001:0x2345"},        // only the low 16 bits
      {0x1, 0xFFFFFFFFFFFF0042ull, "ERROR:    0x00000001:0x0042"},
      {0xFFFFFFFFu, 0, "ERROR:    0xFFFFFFFF:0x0000"},
  };
  for (const Case& c : cases) {
    const std::string text = Fdisk::Log::ErrorToString(MakeRecord(c.code, c.number, u"t", 0x2A));
    EXPECT_EQ(text, std::string("\n") + c.line + "\nTEXT:     t\nLINE TAG: 2A\n") << c.line;
  }
  // Records of the common runtime: a system error carries errno as "code".
  const std::string system = Fdisk::Log::ErrorToString(Common::MakeSystemError(0x77, 2));
  // The 29 characters are the leading line break plus the complete ERROR line with its own line
  // break; the text and tag that follow are not compared.
  EXPECT_EQ(system.substr(0, 29), "\nERROR:    0x0000FFF1:0x0002\n");
  // An error built from tag, code and text alone has no number to show, so the field prints as
  // 0x0000.
  const std::string plain =
      Fdisk::Log::ErrorToString(Common::Error(0xFFFFFFFFFFFFFFFFull, 0x100404, u"An invalid parameter."));
  EXPECT_EQ(plain,
            "\nERROR:    0x00100404:0x0000\nTEXT:     An invalid parameter.\n"
            "LINE TAG: FFFFFFFFFFFFFFFF\n");
}

TEST(ErrorChainText, ReasonOfCodeZeroEndsTheChain) {
  Common::Error outer = MakeRecord(0x10, 0, u"outer", 0x3);
  Common::Error zero = MakeRecord(0, 0, u"zero", 0x4);
  zero.SetReason(MakeRecord(0x20, 0, u"hidden", 0x5));
  outer.SetReason(zero);
  // The walk stops at the zero record: neither that record, nor a separator for it, nor the record
  // with code 0x20 behind it appears.
  EXPECT_EQ(Fdisk::Log::ErrorToString(outer),
            "\nERROR:    0x00000010:0x0000\nTEXT:     outer\nLINE TAG: 3\n");
}

TEST(ErrorChainText, LeavesTheErrorUnchanged) {
  Common::Error outer = MakeRecord(0x10, 0, u"outer", 0x3);
  outer.SetReason(MakeRecord(0x20, 0, u"inner", 0x4));
  Common::Error copy = outer;
  const std::string first = Fdisk::Log::ErrorToString(outer);
  EXPECT_EQ(Fdisk::Log::ErrorToString(outer), first);
  EXPECT_EQ(outer.Record(), copy.Record());
  // One reference is held by outer and one by copy. A higher count would mean that formatting kept
  // a reference it had taken.
  EXPECT_EQ(outer.Record()->refs, 2u);
  EXPECT_EQ(outer.Reason().Record()->refs, 2u);  // the chain's and this temporary's
}

// With 200001 linked records, a walk that used one stack frame per link could exhaust the stack.
// The same holds for releasing the chain when the test ends.
TEST(ErrorChainText, LongChainNeedsNoRecursion) {
  Common::Error chain = MakeRecord(0x1, 0, u"", 0);
  for (int i = 0; i < 200000; ++i) {
    Common::Error link = MakeRecord(0x1, 0, u"", 0);
    link.SetReason(chain);
    // After this assignment chain holds the newest record, and each record keeps the one before it
    // alive through its reason.
    chain = link;
  }
  const std::string text = Fdisk::Log::ErrorToString(chain);
  // Each record gives 52 characters, counting the line break before ERROR. The 200000 separators
  // add only their nine dashes, because the line break after the dashes is already counted as the
  // start of the next record.
  EXPECT_EQ(text.size(), 200001u * std::string("\nERROR:    0x00000001:0x0000\nTEXT:     \nLINE TAG: 0\n").size() +
                             200000u * 9u);
}

// --- Streams.

TEST_F(LogStreams, WarningDeliveredDebugDropped) {
  { Fdisk::Log::Dbg::Out(Fdisk::Log::kEngineComponent) << "debug line"; }
  // The check comes after the block because a stream delivers its text when it is destroyed.
  EXPECT_TRUE(gEntries.empty());
  { Fdisk::Log::Wrn::Out(16) << "warning " << std::string("line"); }
  // Two insertions still make one entry, since the stream collects fragments until it is flushed
  // or destroyed.
  ASSERT_EQ(gEntries.size(), 1u);
  EXPECT_TRUE(gEntries[0].extended);
  EXPECT_EQ(gEntries[0].level, 3);
  EXPECT_EQ(gEntries[0].component, 16u);
  EXPECT_EQ(gEntries[0].subId, 0u);
  EXPECT_EQ(gEntries[0].extra1, 0u);
  EXPECT_EQ(gEntries[0].extra2, 0u);
  EXPECT_EQ(gEntries[0].text, u"warning line");  // no line end added
}

TEST_F(LogStreams, LevelsAndComponents) {
  // Both streams live until the end of the test body, so they are destroyed while the sink is
  // still registered; TearDown runs later.
  Fdisk::Log::Wrn::Out warning;
  Fdisk::Log::Dbg::Out debug(54);
  EXPECT_EQ(warning.GetLevel(), 3);
  EXPECT_EQ(warning.GetComponent(), 16u);
  EXPECT_EQ(debug.GetLevel(), 1);
  EXPECT_EQ(debug.GetComponent(), 54u);
}

TEST_F(LogStreams, EmptyStreamEmitsOneEmptyEntry) {
  { Fdisk::Log::Wrn::Out stream(16); }
  ASSERT_EQ(gEntries.size(), 1u);
  EXPECT_EQ(gEntries[0].text, u"");
}

TEST_F(LogStreams, WideAndErrorFragments) {
  {
    Fdisk::Log::Wrn::Out stream(16);
    stream.AppendWide(u"Volume \u00e9\u4e2d: ");
    // The stream holds its text as UTF-8: U+00E9 becomes C3 A9 and U+4E2D becomes E4 B8 AD. The
    // sink gets UTF-16 again, as the entry check below shows.
    EXPECT_EQ(stream.GetText(), "Volume \xC3\xA9\xE4\xB8\xAD: ");
    stream.AppendError(Common::NoError);
  }
  ASSERT_EQ(gEntries.size(), 1u);
  EXPECT_EQ(gEntries[0].text, u"Volume \u00e9\u4e2d: (no error)\n");

  // Without this the entry of the next stream would be at index 1 and the count would be 2.
  gEntries.clear();
  Common::Error error = MakeRecord(0x101801, 0, u"Failed to lock the object.", 0x99);
  { Fdisk::Log::Wrn::Out(16) << "Can't unlock volume: " << error; }
  ASSERT_EQ(gEntries.size(), 1u);
  // The chain text opens with a line break, so the caller's prefix keeps a line to itself.
  EXPECT_EQ(gEntries[0].text,
            u"Can't unlock volume: \nERROR:    0x00101801:0x0000\n"
            u"TEXT:     Failed to lock the object.\nLINE TAG: 99\n");
}

TEST_F(LogStreams, BytesThatAreNotUtf8AreWidened) {
  { Fdisk::Log::Wrn::Out(16) << "bad \xFF\xC3 end"; }
  ASSERT_EQ(gEntries.size(), 1u);
  // FF cannot occur in UTF-8, and C3 followed by a space is an incomplete sequence. Each of these
  // bytes becomes the code unit of the same value, so none is lost.
  EXPECT_EQ(gEntries[0].text, u"bad \u00ff\u00c3 end");
}

TEST_F(LogStreams, FlushEmptiesAndEachFlushIsOneEntry) {
  {
    Fdisk::Log::Wrn::Out stream(16);
    stream << "first";
    stream.Flush();
    // The buffer must be empty after a flush; otherwise the destructor would deliver "firstsecond"
    // as the second entry.
    EXPECT_EQ(stream.GetText(), "");
    stream << "second";
  }
  ASSERT_EQ(gEntries.size(), 2u);
  EXPECT_EQ(gEntries[0].text, u"first");
  EXPECT_EQ(gEntries[1].text, u"second");
}

// Unwinding destroys the stream before the handler is entered, so the text is delivered even
// though the block is left by a throw. An exception escaping that destructor would end the
// program.
TEST_F(LogStreams, FlushesWhileAnExceptionPropagates) {
  try {
    Fdisk::Log::Wrn::Out stream(16);
    stream << "before the throw";
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  ASSERT_EQ(gEntries.size(), 1u);
  EXPECT_EQ(gEntries[0].text, u"before the throw");
}

}  // namespace
