/*
 * Checks Common's text conversions against two kinds of reference. The TextTool cases mostly feed
 * the same input to iconv, uconv or python3 through ToolOutput and compare the answers, while the
 * Text cases mostly hold expected units and bytes in tables. Because the converters exchange raw
 * UTF-16LE, ToLeBytes and FromLeBytes translate between those bytes and std::u16string. Results
 * are often compared as Hex dumps, so that a mismatch shows the exact units instead of unprintable
 * text. Many cases preload the output with "stale", which proves that a conversion replaces old
 * content rather than appending to it.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "tests/support/process.h"

namespace {

using TestSupport::ToolOutput;

// Writes the low byte first to fit the UTF-16LE name given to the tools: U+20AC becomes AC 20. No
// byte order mark is added, and a surrogate is written as two bytes like any other unit.
std::string ToLeBytes(const std::u16string& s) {
  std::string out;
  for (char16_t u : s) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// Inverse of ToLeBytes. The loop needs a full pair of bytes, so a trailing odd byte is dropped
// instead of being read past the end, and empty input gives an empty text.
std::u16string FromLeBytes(const std::string& b) {
  std::u16string out;
  // Both bytes pass through uint8_t first. Where char is signed, a low byte E9 would otherwise
  // widen to FFE9 and the OR would overwrite the high half.
  for (size_t i = 0; i + 1 < b.size(); i += 2)
    out.push_back(static_cast<char16_t>(static_cast<uint8_t>(b[i]) |
                                        (static_cast<uint8_t>(b[i + 1]) << 8)));
  return out;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  // Two digits, a space and the terminator fill the four bytes exactly. The loop variable is
  // unsigned char so that a byte such as E9 prints as "E9 " and not as a sign-extended number.
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

std::string Hex(const std::u16string& units) {
  std::string out;
  // Four digits, a space and the terminator: six bytes, enough for the largest unit, FFFF.
  char buf[6];
  for (char16_t u : units) {
    std::snprintf(buf, sizeof buf, "%04X ", static_cast<unsigned>(u));
    out += buf;
  }
  return out;
}

// Texts without surrogates: both directions must agree with iconv.
const std::u16string kBmpTexts[] = {
    u"plain ASCII 0123 ~!@#$%^&*()",
    u"\u0001\u007F",
    u"Gr\u00FC\u00DFe, caf\u00E9, \u00C5ngstr\u00F6m, \u00BF\u00A1\u00FF",
    u"\u65E5\u672C\u8A9E\u306E\u30C6\u30AD\u30B9\u30C8 \uD55C\uAD6D\uC5B4 \u4E2D\u6587",
    u"\u0080\u07FF\u0800\u0FFF\u1000\uD7FF\uE000\uFFFD\uFFFE\uFFFF",
    u"\u0391\u03B2\u03B3 \u0436\u0443\u043A \u05E9\u05DC\u05D5\u05DD \u20AC\u2264\u2603",
};

}  // namespace

TEST(TextTool, Utf16ToUtf8MatchesIconv) {
  for (const std::u16string& text : kBmpTexts) {
    // The reference is computed by iconv on each run, so adding a text to kBmpTexts needs no
    // expected bytes beside it. New entries must stay free of surrogates, because Utf16ToUtf8
    // encodes those unit by unit.
    const std::string expected =
        ToolOutput({"iconv", "-f", "UTF-16LE", "-t", "UTF-8"}, ToLeBytes(text));
    std::string ours;
    EXPECT_TRUE(Common::Utf16ToUtf8(ours, text));
    EXPECT_EQ(Hex(ours), Hex(expected)) << "text " << Hex(text);
  }
}

TEST(TextTool, Utf8ToUtf16MatchesIconv) {
  // The UTF-8 inputs come from iconv and not from Utf16ToUtf8, so a mistake in one direction
  // cannot hide a matching mistake in the other.
  std::vector<std::string> inputs;
  for (const std::u16string& text : kBmpTexts)
    inputs.push_back(ToolOutput({"iconv", "-f", "UTF-16LE", "-t", "UTF-8"}, ToLeBytes(text)));
  // Four-byte sequences decode to surrogate pairs, as iconv gives them.
  inputs.push_back("smile \xF0\x9F\x98\x80, first \xF0\x90\x80\x80, last \xF4\x8F\xBF\xBF");
  // U+1D11E, U+40001 and U+FFFFF add the lead bytes F1 and F3 to the F0 and F4 covered above.
  inputs.push_back("\xF0\x9D\x84\x9E\xF1\x80\x80\x81\xF3\xBF\xBF\xBF");
  for (const std::string& utf8 : inputs) {
    const std::u16string expected =
        FromLeBytes(ToolOutput({"iconv", "-f", "UTF-8", "-t", "UTF-16LE"}, utf8));
    std::u16string ours;
    EXPECT_TRUE(Common::Utf8ToUtf16(ours, utf8)) << Hex(utf8);
    EXPECT_EQ(Hex(ours), Hex(expected)) << "input " << Hex(utf8);
  }
}

// Surrogates get the ordinary three-byte pattern. D83D splits into the bit groups 1101, 100000 and
// 111101, which gives ED A0 BD, and the call still reports success for a lone half such as DFFF.
TEST(Text, Utf16ToUtf8EncodesUnitsOneByOne) {
  struct Case {
    std::u16string text;
    std::string bytes;
  } cases[] = {
      {u"\u00E9", "\xC3\xA9"},
      {u"\u20AC", "\xE2\x82\xAC"},
      // A pair goes out as two three-byte units, not as one four-byte sequence.
      {std::u16string{0xD83D, 0xDC00}, "\xED\xA0\xBD\xED\xB0\x80"},
      {std::u16string{0xDFFF}, "\xED\xBF\xBF"},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    EXPECT_TRUE(Common::Utf16ToUtf8(out, c.text));
    EXPECT_EQ(Hex(out), Hex(c.bytes));
  }
}

// The limit counts UTF-16 units, and a NUL inside the limit ends the text earlier: five units of
// "ab\0cd" give just "ab". A limit of zero is a successful conversion to an empty text, and it
// must clear what the previous call left in the output.
TEST(Text, Utf16ToUtf8StopsAtLimitOrNul) {
  std::string out;
  EXPECT_TRUE(Common::Utf16ToUtf8(out, u"abcdef", 3));
  EXPECT_EQ(out, "abc");
  EXPECT_TRUE(Common::Utf16ToUtf8(out, u"ab\0cd", 5));
  EXPECT_EQ(out, "ab");
  EXPECT_TRUE(Common::Utf16ToUtf8(out, u"\u00E9\u00E9"));
  EXPECT_EQ(out, "\xC3\xA9\xC3\xA9");
  EXPECT_TRUE(Common::Utf16ToUtf8(out, u"xyz", 0));
  EXPECT_EQ(out, "");
}

// A malformed sequence costs one '?' for each byte that cannot be used, and decoding resumes at
// the very next byte. C3 28 therefore gives '?' and then '(', because 28 is no continuation byte
// but is valid by itself. The call returns false, yet the rest of the text is still decoded.
TEST(Text, Utf8ToUtf16ReplacesMalformedSequences) {
  struct Case {
    std::string bytes;
    std::u16string units;
    bool ok;
  } cases[] = {
      {"\xC3\x28", u"?(", false},
      {"\xE0\x80\x80", u"???", false},    // overlong three-byte form
      {"\xE0\xA0\x80", u"\u0800", true},  // smallest valid three-byte form
      {"\xC0\x80", u"??", false},
      {"\xC1\xBF", u"??", false},
      {"\x80", u"?", false},
      {"a\xBF" "b", u"a?b", false},
      {"\xE2\x82", u"??", false},  // cut short by the end of the text
      {"\xE2\x82" "a", u"??a", false},
      {"\xF0\x8F\xBF\xBF", u"????", false},  // overlong four-byte form
      {"\xF4\x90\x80\x80", u"????", false},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", u"????", false},
      {"\xF0\x9F\x98", u"???", false},
      {"\xF8\x88\x80\x80\x80", u"?????", false},
      {"\xFE\xFF", u"??", false},
      // Encoded surrogates are taken as units, so the form written above
      // reads back unchanged.
      {"\xED\xA0\xBD\xED\xB0\x80", std::u16string{0xD83D, 0xDC00}, true},
      {"\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}, true},
      {"\xF0\x90\x80\x80", std::u16string{0xD800, 0xDC00}, true},
      {"\xF4\x8F\xBF\xBF", std::u16string{0xDBFF, 0xDFFF}, true},
      {"x\xF3\xA0\x80\x81y", std::u16string{u'x', 0xDB40, 0xDC01, u'y'}, true},
  };
  for (const Case& c : cases) {
    std::u16string out = u"stale";
    EXPECT_EQ(Common::Utf8ToUtf16(out, c.bytes), c.ok) << Hex(c.bytes);
    // Checked for the failing cases as well: a false return still comes with a complete output
    // that has the replacements in it.
    EXPECT_EQ(Hex(out), Hex(c.units)) << Hex(c.bytes);
  }
}

// Here the limit counts bytes, not characters or units, so it can fall inside a sequence.
TEST(Text, Utf8ToUtf16HonoursTheByteLimit) {
  std::u16string out = u"stale";
  EXPECT_TRUE(Common::Utf8ToUtf16(out, "abc", 0));
  EXPECT_EQ(out, u"");
  EXPECT_TRUE(Common::Utf8ToUtf16(out, "abcdef", 3));
  EXPECT_EQ(out, u"abc");
  EXPECT_TRUE(Common::Utf8ToUtf16(out, "ab\0cd", 5));
  EXPECT_EQ(out, u"ab");
  // A sequence that the limit cuts is not read past the limit.
  EXPECT_FALSE(Common::Utf8ToUtf16(out, "\xC3\xA9", 1));
  EXPECT_EQ(out, u"?");
  // Three of the four bytes are visible. The sequence is incomplete, and each visible byte is
  // replaced separately, giving three question marks.
  EXPECT_FALSE(Common::Utf8ToUtf16(out, "\xF0\x9F\x98\x80", 3));
  EXPECT_EQ(out, u"???");
  // The limit falls exactly behind a complete sequence, so this succeeds and the 'z' stays out.
  EXPECT_TRUE(Common::Utf8ToUtf16(out, "\xC3\xA9z", 2));
  EXPECT_EQ(out, u"\u00E9");
  // A null pointer counts as an empty text. The output still holds the previous result at this
  // point and has to be emptied.
  EXPECT_TRUE(Common::Utf8ToUtf16(out, nullptr));
  EXPECT_EQ(out, u"");
}

TEST(Text, ConvenienceFormsRoundTrip) {
  const std::u16string text = u"Volume \u00E9\u4E2D";
  EXPECT_EQ(Common::ToUtf16(Common::ToUtf8(text)), text);
  // These forms return the text itself and no success flag, so a caller sees malformed input only
  // as the '?' in the result.
  EXPECT_EQ(Common::ToUtf16("bad \xFF"), u"bad ?");
}

// Each byte becomes the unit of the same value without any decoding: E9 gives U+00E9 and 80 gives
// U+0080, where a sign extension would give FFE9 and FF80. The caller owns the returned array,
// hence the unique_ptr of array type, which releases it with delete[].
TEST(Text, AsciiToWideZeroExtendsBytes) {
  // The literal is split because a hex escape takes as many hex digits as follow, and 'a' is one
  // of them.
  std::unique_ptr<char16_t[]> wide(Common::AsciiToWide("\xE9" "a\x80"));
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(std::u16string(wide.get()), std::u16string(u"\u00E9a\u0080"));
  // An empty text still yields an array holding just the terminator. Null comes back only for a
  // null argument.
  std::unique_ptr<char16_t[]> empty(Common::AsciiToWide(""));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], 0);
  EXPECT_EQ(Common::AsciiToWide(nullptr), nullptr);
}

// A mapping may change the length: U+00DF becomes the two letters SS in upper case, so the text
// grows from six units to seven. Characters without case, such as digits and brackets, pass
// unchanged.
TEST(Text, CaseMappingIsFull) {
  struct Case {
    std::u16string text;
    std::u16string upper;
    std::u16string lower;
  } cases[] = {
      {u"stra\u00DFe", u"STRASSE", u"stra\u00DFe"},
      {u"\u00C0\u00E9\u00CE", u"\u00C0\u00C9\u00CE", u"\u00E0\u00E9\u00EE"},
      {u"Disk 1 [C:]", u"DISK 1 [C:]", u"disk 1 [c:]"},
      {u"\u0436\u0423\u041A", u"\u0416\u0423\u041A", u"\u0436\u0443\u043A"},
      {u"", u"", u""},
  };
  for (const Case& c : cases) {
    std::u16string s = c.text;
    EXPECT_TRUE(Common::ToUpper(s));
    EXPECT_EQ(Hex(s), Hex(c.upper));
    // The functions change their argument in place, so the lower-case check has to start again
    // from the original. Lowering "STRASSE" would never bring U+00DF back.
    s = c.text;
    EXPECT_TRUE(Common::ToLower(s));
    EXPECT_EQ(Hex(s), Hex(c.lower));
  }
}

TEST(Text, GetEnvironmentWDecodesUtf8) {
  // The last argument lets setenv replace an existing value, which the second setenv below depends
  // on.
  setenv("CORVANE_TEXT_TEST", "caf\xC3\xA9 \xE4\xB8\xAD", 1);
  EXPECT_EQ(Common::GetEnvironmentW(u"CORVANE_TEXT_TEST"), u"caf\u00E9 \u4E2D");
  // A value that is not UTF-8 reads as absent rather than half-decoded.
  setenv("CORVANE_TEXT_TEST", "caf\xE9", 1);
  EXPECT_EQ(Common::GetEnvironmentW(u"CORVANE_TEXT_TEST"), u"");
  // An unset variable, an undecodable value and a null name all read as the empty string, so a
  // caller cannot tell them apart by the result.
  unsetenv("CORVANE_TEXT_TEST");
  EXPECT_EQ(Common::GetEnvironmentW(u"CORVANE_TEXT_TEST"), u"");
  EXPECT_EQ(Common::GetEnvironmentW(nullptr), u"");
}

// The process code page is windows-850, the name the message table carries.
TEST(TextTool, UnicodeToOemMatchesUconv) {
  const std::u16string texts[] = {
      u"C:\\Program Files\\Setup",
      u"Gr\u00FC\u00DFe caf\u00E9 \u00C6\u00D8\u00C5 \u00E6\u00F8\u00E5 \u00BD\u00BC\u00A7",
      u"\u2500\u2502\u250C\u2510\u2514\u2518\u2588\u2591\u00A0",
      // Not in the code page: replaced, and the rest still converted.
      u"price \u20AC 5, \u4E2D\u6587, \u0436, \u2264",
      u"\u0131\u0192\u00D7\u00FF",
  };
  for (const std::u16string& text : texts) {
    // The substitute callback makes uconv write the code page's substitution byte for a character
    // it cannot hold and carry on, which is the behaviour expected of UnicodeToOem. The hex
    // comparison then covers both the replaced characters and the text after them.
    const std::string expected = ToolOutput(
        {"uconv", "--to-callback", "substitute", "-f", "UTF-16LE", "-t", "windows-850"},
        ToLeBytes(text));
    std::string ours = "stale";
    EXPECT_TRUE(Common::UnicodeToOem(ours, text.c_str(), static_cast<uint32_t>(text.size())));
    EXPECT_EQ(Hex(ours), Hex(expected)) << "text " << Hex(text);
  }
}

TEST(TextTool, OemToUnicodeMatchesUconv) {
  std::string everyByte;
  // Starts at 1 because a NUL ends the input of OemToUnicode, and the 255 other byte values would
  // then never be converted.
  for (int b = 1; b < 256; ++b) everyByte.push_back(static_cast<char>(b));
  const std::string inputs[] = {everyByte, "C:\\Windows", "\x82\x81\xE1 \xB0\xB1\xB2\xDB"};
  for (const std::string& bytes : inputs) {
    const std::u16string expected =
        FromLeBytes(ToolOutput({"uconv", "-f", "windows-850", "-t", "UTF-16LE"}, bytes));
    std::u16string ours = u"stale";
    EXPECT_TRUE(Common::OemToUnicode(ours, bytes.c_str(), static_cast<uint32_t>(bytes.size())));
    EXPECT_EQ(Hex(ours), Hex(expected)) << "bytes " << Hex(bytes);
  }
}

// Shown to people and used for local names: pairs joined, lone halves kept
// as Utf16ToUtf8 writes them, the rest unchanged.
TEST(Text, Utf8JoiningPairs) {
  const struct {
    std::u16string text;
    std::string utf8;
  } cases[] = {
      {u"", ""},
      {u"a\u00E9\u65E5", "a\xC3\xA9\xE6\x97\xA5"},
      {u"\U0001F600 smile", "\xF0\x9F\x98\x80 smile"},
      {u"x\U0010FFFF\U00010000", "x\xF4\x8F\xBF\xBF\xF0\x90\x80\x80"},
      {std::u16string(u"\xD83D" "a"), "\xED\xA0\xBD" "a"},
      {std::u16string(u"\xDE00\xD83D"), "\xED\xB8\x80\xED\xA0\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(Common::ToUtf8JoiningPairs(c.text)), Hex(c.utf8)) << Hex(c.text);
}

// Only a text the code page holds converts exactly; ICU's substitution byte
// for the rest is no answer.
TEST(Text, ExactCodePageConversion) {
  struct Case {
    std::u16string text;
    bool held;
    std::string bytes;
  };
  const Case cases[] = {
      {u"ABC", true, "ABC"},
      {u"caf\u00E9", true, "caf\x82"},
      {u"", true, ""},
      {u"\u65E5\u672C", false, ""},
      {u"A\xD83D\xDE00", false, ""},
      {u"\xD83D", false, ""},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(Common::UnicodeToOemExactly(out, c.text.c_str(), static_cast<uint32_t>(c.text.size())), c.held);
    // A refused text leaves the output empty, neither "stale" nor partly converted: the 'A' in
    // front of the surrogate pair is dropped too.
    EXPECT_EQ(out, c.bytes);
  }
  std::string out;
  // A NUL within the given length ends the text here as well, and what stands before it counts as
  // the whole text.
  EXPECT_TRUE(Common::UnicodeToOemExactly(out, u"ab\0cd", 5));
  EXPECT_EQ(out, "ab");
}

TEST(Text, CodePageLimitsAndEmptyInput) {
  std::string narrow = "stale";
  EXPECT_TRUE(Common::UnicodeToOem(narrow, u""));
  EXPECT_EQ(narrow, "");
  // Set again because the call before has emptied it; without this an untouched output would pass
  // as a converted one.
  narrow = "stale";
  EXPECT_TRUE(Common::UnicodeToOem(narrow, u"abc", 0));
  EXPECT_EQ(narrow, "");
  EXPECT_TRUE(Common::UnicodeToOem(narrow, nullptr));
  EXPECT_EQ(narrow, "");
  // The limit counts input units: U+00E9 and 'a' are two units and become the two bytes 82 61.
  EXPECT_TRUE(Common::UnicodeToOem(narrow, u"\u00E9abc", 2));
  EXPECT_EQ(narrow, "\x82" "a");
  EXPECT_TRUE(Common::UnicodeToOem(narrow, u"ab\0cd", 5));
  EXPECT_EQ(narrow, "ab");

  std::u16string wide = u"stale";
  EXPECT_TRUE(Common::OemToUnicode(wide, ""));
  EXPECT_EQ(wide, u"");
  wide = u"stale";
  EXPECT_TRUE(Common::OemToUnicode(wide, "abc", 0));
  EXPECT_EQ(wide, u"");
  // In this direction the limit counts code page bytes, so 82 and 'b' are converted and "cd" is
  // left out.
  EXPECT_TRUE(Common::OemToUnicode(wide, "\x82" "bcd", 2));
  EXPECT_EQ(wide, u"\u00E9b");
  // The input ends at the first NUL within the limit.
  EXPECT_TRUE(Common::OemToUnicode(wide, "ab\0cd", 5));
  EXPECT_EQ(wide, u"ab");
}

// Quoted texts as the listings print them: exact bytes for the escapes, and
// python's json reads each back to the text it was made from.
TEST(TextTool, JsonStringEscapesAndPythonReadsItBack) {
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"", "\"\""},
      {"/dev/sda1", "\"/dev/sda1\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\boot\\", "\"C:\\\\boot\\\\\""},
      {std::string("a\x01" "b\n\t\x1f", 6), "\"a\\u0001b\\u000a\\u0009\\u001f\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"tilde~ del\x7f", "\"tilde~ del\x7f\""},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\""},
  };
  for (const auto& c : cases) {
    const std::string quoted = Common::JsonString(c.text);
    EXPECT_EQ(quoted, c.quoted) << Hex(c.text);
    // The tool parses the quoted text and writes it back as UTF-8 bytes, so equality shows that
    // the quoting is valid JSON and loses nothing.
    const std::string read = ToolOutput(
        {"python3", "-c", "import json,sys; sys.stdout.buffer.write(json.loads(sys.stdin.read()).encode())"}, quoted);
    EXPECT_EQ(Hex(read), Hex(c.text)) << quoted;
  }
}

// The quoting skips plain runs a word at a time: a byte that needs an
// escape, or one next to the classes that do, at every place of texts
// around the word size, quotes as a byte-at-a-time escape does.
TEST(TextTool, JsonStringEscapesAtEveryPlaceOfAWord) {
  // Plain reference for the expected result. snprintf returns 6 for every control byte, a
  // backslash, 'u' and four digits, so no such byte reaches the last branch.
  const auto byteAtATime = [](const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
      const unsigned char u = static_cast<unsigned char>(c);
      char escaped[8];
      if (c == '"' || c == '\\')
        out += std::string("\\") + c;
      else if (u < 0x20 && std::snprintf(escaped, sizeof escaped, "\\u%04x", u) == 6)
        out += escaped;
      else
        out += c;
    }
    return out + "\"";
  };
  // Holds the edges of each class: 1f and 20 around the control limit, and the neighbours of the
  // quote and the backslash. The values a2 and dc are those two characters with the top bit set,
  // which arithmetic on whole words could mistake for them.
  const unsigned char bytes[] = {0x00, 0x01, 0x0a, 0x1f, 0x20, 0x21, '"', 0x23, 0x5b, '\\', 0x5d,
                                 0x7f, 0x80, 0xa2, 0xdc, 0xe0, 0xff};
  // Lengths up to 26 give three full eight-byte words and a remainder of two, so each byte is
  // tried in the word steps and in the tail.
  for (size_t length = 1; length <= 26; ++length)
    for (size_t at = 0; at < length; ++at)
      for (const unsigned char b : bytes) {
        std::string text(length, 'a');
        text[at] = static_cast<char>(b);
        // A second one a word later, where the first word's escape ends.
        if (at + 8 < length) text[at + 8] = static_cast<char>(b);
        ASSERT_EQ(Common::JsonString(text), byteAtATime(text)) << Hex(text);
        // The appending form must keep what the string already holds and add the same quoted text
        // behind it.
        std::string appended = "x";
        Common::AppendJsonString(appended, text);
        ASSERT_EQ(appended, "x" + byteAtATime(text)) << Hex(text);
      }
}

// Short texts compare as std::string does, for every length around the
// eight-byte steps and a difference at every place.
TEST(Text, SameShortTextAgreesWithStringEquality) {
  // Lengths 0 to 25 run from no eight-byte step at all to three steps and one byte left over.
  for (size_t length = 0; length <= 25; ++length) {
    std::string base;
    for (size_t i = 0; i < length; ++i) base += static_cast<char>('a' + i % 26);
    EXPECT_TRUE(Common::SameShortText(base, std::string(base))) << length;
    EXPECT_FALSE(Common::SameShortText(base, base + "x")) << length;
    for (size_t at = 0; at < length; ++at) {
      std::string other = base;
      // Flipping bit 20 turns 'a' into 'A', so exactly one byte differs and the place of the
      // difference moves through the whole text.
      other[at] = static_cast<char>(other[at] ^ 0x20);
      EXPECT_EQ(Common::SameShortText(base, other), base == other) << length << " at " << at;
    }
  }
  // The length 3 is given explicitly because the constructor would otherwise stop at the NUL. The
  // pair below differs only behind that NUL, so a comparison that ended there would wrongly call
  // the texts equal.
  EXPECT_TRUE(Common::SameShortText(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(Common::SameShortText(std::string("a\0b", 3), std::string("a\0c", 3)));
}
