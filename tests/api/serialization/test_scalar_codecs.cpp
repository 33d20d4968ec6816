// The texts of single values: numbers, truth values, characters, strings,
// GUIDs and the small records, with the escaping of brackets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "api/serialization/scalar_codecs.h"
#include "codec_testing.h"
#include "engine/core/base/named_vars.h"
#include "tests/support/error_testing.h"

namespace {

using namespace Zoapi::Serialization::Detail;
using CodecTesting::GuidOf;
using CodecTesting::ReadBack;
using CodecTesting::Written;
using TestSupport::CodeOf;

// Pins how single values are written as text and read back. Values are written with brackets
// escaped, because records put each field in brackets, and the escaping is checked first against
// tables and then against a simple reference built from four replacements. The later tests take
// one kind of value at a time and also cover the texts that are refused, most of them with this
// conversion error. Several reads pass a second argument that differs from the expected result, so
// a target left untouched is noticed.
constexpr uint32_t kConversion = 0x100C04;

TEST(Escaping, KeepsBracketsOutOfValueTexts) {
  struct Case {
    std::string value;
    std::string escaped;
    std::string readBack;
  };
  // An opening bracket becomes "<:" and a closing one ":>". A marker already in the value gets its
  // first character doubled, which is how unescaping tells it from a bracket.
  const Case cases[] = {
      {"f(x):>", "f<:x:>::>", "f(x):>"},
      {"<:", "<<:", "<:"},
      {":>", "::>", ":>"},
      {"(()) plain", "<:<::>:> plain", "(()) plain"},
      // Escaping cannot tell every text apart.
      {":)", "::>", ":>"},
      {"<(", "<<:", "<:"},
      {"<)", "<:>", "(>"},
      {"(>", "<:>", "(>"},
  };
  for (const Case& c : cases) {
    // Both calls change the string in place, so the second works on the result of the first.
    std::string text = c.value;
    EscapeText(text);
    EXPECT_EQ(text, c.escaped) << c.value;
    UnescapeText(text);
    EXPECT_EQ(text, c.readBack) << c.value;
  }
}

// The answers of each direction on its own, malformed texts included: an
// unescaping is given what no escaping makes, and keeps its answers.
TEST(Escaping, EachDirectionAnswersEveryMarkerAndMalformedText) {
  struct Case {
    std::string text;
    std::string escaped;
    std::string unescaped;
  };
  const Case cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"(a(b)c)", "<:a<:b:>c:>", "(a(b)c)"},
      {"<:", "<<:", "("},
      {":>", "::>", ")"},
      {"<:>", "<<::>", "(>"},
      {":<:", ":<<:", ":("},
      {"<<:", "<<<:", "<:"},
      {"::>", ":::>", ":>"},
      {"<<<:", "<<<<:", "<<:"},
      {":::>", "::::>", "::>"},
      {"(<:)", "<:<<::>", "(()"},
      {"):>(", ":>::><:", "))("},
      {"<:(:>", "<<:<:::>", "(()"},
      {"<::>", "<<:::>", "()"},
      {"<:<:", "<<:<<:", "(("},
      {":>:>", "::>::>", "))"},
      {"<<::>>", "<<<:::>>", "<:>>"},
      {"a<:b:>c", "a<<:b::>c", "a(b)c"},
      {":>)", "::>:>", "))"},
      {"<<:<:", "<<<:<<:", "<:("},
      {"<:::>", "<<::::>", "(:>"},
      {":<:>", ":<<::>", ":(>"},
      {"::>>", ":::>>", ":>>"},
      {"<", "<", "<"},
      {":", ":", ":"},
      {">", ">", ">"},
      {"><", "><", "><"},
      {"(:", "<::", "(:"},
  };
  // Both directions start from the same text, not from each other's result. For "(<:)" escaping
  // gives "<:<<::>", while unescaping reads the marker as a bracket and gives "(()".
  for (const Case& c : cases) {
    std::string escaped = c.text;
    EscapeText(escaped);
    EXPECT_EQ(escaped, c.escaped) << c.text;
    std::string unescaped = c.text;
    UnescapeText(unescaped);
    EXPECT_EQ(unescaped, c.unescaped) << c.text;
  }
}

// The in-place replacement the codecs made before they built a new text,
// kept here as the answer every short text must still get.
void ReplacedInPlace(std::string& text, const std::string& from, const std::string& to, int guard) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos;) {
    // Looks at the text as already rewritten. In "<::>" the first marker has become "(" by the
    // time ":>" is searched for; in "<:::>" a colon is still left before it, so that match is
    // skipped.
    if (guard >= 0 && at > 0 && text[at - 1] == static_cast<char>(guard)) {
      at += from.size();
      continue;
    }
    text.replace(at, from.size(), to);
    // Continues behind the inserted text. Replacing "<:" by "<<:" would otherwise find the same
    // marker again without end.
    at += to.size();
  }
}

// Each direction as those replacements one after another.
std::string ReplacedEscape(std::string text) {
  ReplacedInPlace(text, "<:", "<<:", -1);
  ReplacedInPlace(text, ":>", "::>", -1);
  ReplacedInPlace(text, "(", "<:", -1);
  ReplacedInPlace(text, ")", ":>", -1);
  return text;
}

// Single markers become brackets first, with the guards protecting doubled ones, and only then are
// doubled markers shortened. If "<<:" were shortened first, the "<:" it leaves would be read as
// "(".
std::string ReplacedUnescape(std::string text) {
  ReplacedInPlace(text, "<:", "(", '<');
  ReplacedInPlace(text, ":>", ")", ':');
  ReplacedInPlace(text, "<<:", "<:", -1);
  ReplacedInPlace(text, "::>", ":>", -1);
  return text;
}

TEST(Escaping, EveryShortTextOfTheMarkerCharactersKeepsItsAnswers) {
  const std::string alphabet = "<:>()a";
  std::vector<std::string> texts{""};
  // Each pass appends every alphabet character to the texts of the previous length, which lie
  // between begin and end. The end is taken before the vector grows. Six characters and lengths 0
  // to 6 give 55987 texts.
  for (size_t begin = 0, length = 1; length <= 6; ++length) {
    const size_t end = texts.size();
    for (size_t i = begin; i < end; ++i)
      for (char c : alphabet) texts.push_back(texts[i] + c);
    begin = end;
  }
  for (const std::string& text : texts) {
    std::string escaped = text;
    EscapeText(escaped);
    ASSERT_EQ(escaped, ReplacedEscape(text)) << text;
    std::string unescaped = text;
    UnescapeText(unescaped);
    ASSERT_EQ(unescaped, ReplacedUnescape(text)) << text;
  }
}

// Seeded long texts, most of them identifier-like runs with brackets, colons
// and angles scattered through them, some dense with marker characters:
// the escaping, and a text value written bare or raw, give what the four
// replacements one after another give, and read back through unescaping as
// that escaping does.
TEST(Escaping, SeededLongTextsEscapeAsTheFourReplacementsDo) {
  // The fixed seed repeats the same sequence on each run, so a failing round can be reproduced.
  std::mt19937 random(54);
  const std::string dense = "<:>()", sparse = "abcdefghijklmnopqrstuvwxyz0123456789-_. {}";
  for (int round = 0; round < 400; ++round) {
    // Every fourth round stays below 12 characters and may be empty; the others reach up to 2999.
    const size_t length = random() % (round % 4 == 0 ? 12 : 3000);
    // On average one character in denseEvery is a marker character. Every third round uses 1 or 2,
    // so all or about half of the text is; the others range from 1 to 40.
    const unsigned denseEvery = 1 + random() % (round % 3 == 0 ? 2 : 40);
    std::string text;
    for (size_t i = 0; i < length; ++i)
      text += random() % denseEvery == 0 ? dense[random() % dense.size()] : sparse[random() % sparse.size()];
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(length) + " characters");
    const std::string expected = ReplacedEscape(text);
    std::string escaped = text;
    EscapeText(escaped);
    ASSERT_EQ(escaped, expected);
    // Separate writers keep the two outputs apart. Both ways of writing must escape, and the bare
    // one must also count as exactly one written value.
    TextWriter bare(0), raw(0);
    WriteScalarText(bare, text);
    WriteRawText(raw, text);
    EXPECT_EQ(bare.GetText(), expected);
    EXPECT_EQ(bare.GetCount(), 1u);
    EXPECT_EQ(raw.GetText(), expected);
    std::string unescaped = escaped;
    UnescapeText(unescaped);
    // Compared with the reference and not with the original text, since escaping can merge texts:
    // ":)" comes back as ":>".
    ASSERT_EQ(unescaped, ReplacedUnescape(escaped));
  }
}

// Long input with a replacement at nearly every step, to show that results stay right at sizes the
// exhaustive test does not reach. No bracket here follows a '<' or ':' and so the whole text
// survives the round trip.
TEST(Escaping, LongValuesOfManyEscapedPairs) {
  constexpr size_t kPairs = 80000;
  std::string brackets, markers;
  for (size_t i = 0; i < kPairs; ++i) {
    brackets += "(x)";
    markers += "<:y:>";
  }
  std::string text = brackets + markers;
  EscapeText(text);
  std::string expected;
  for (size_t i = 0; i < kPairs; ++i) expected += "<:x:>";
  for (size_t i = 0; i < kPairs; ++i) expected += "<<:y::>";
  ASSERT_EQ(text, expected);
  UnescapeText(text);
  EXPECT_EQ(text, brackets + markers);

  // A run of opening markers reads as a run of brackets.
  std::string run;
  // Each "<:" after the first follows a ':' and not a '<', so none of them counts as doubled.
  for (size_t i = 0; i < kPairs; ++i) run += "<:";
  UnescapeText(run);
  EXPECT_EQ(run, std::string(kPairs, '('));
}

// Covers the upper limits and a negative number. The unsigned char is written as the number 255,
// not as a character.
TEST(NumberCodecs, WriteDecimalText) {
  EXPECT_EQ(Written(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Written(uint64_t(0)), "0");
  EXPECT_EQ(Written(Fdisk::ULong32(4294967295u)), "4294967295");
  EXPECT_EQ(Written(uint32_t(512)), "512");
  EXPECT_EQ(Written(int32_t(-7)), "-7");
  EXPECT_EQ(Written(static_cast<unsigned char>(255)), "255");
}

// Reading stops at the first space, tab or carriage return and ignores what follows, even if it is
// no number. A bad character inside the token is an error, and so is a minus sign for an unsigned
// type.
TEST(NumberCodecs, ReadTheTokenBeforeTheFirstBlank) {
  for (const std::string text : {"12 34", "12\tx", "12\r\n"}) {
    EXPECT_EQ(ReadBack<uint64_t>(text), 12u) << text;
    EXPECT_EQ(ReadBack<Fdisk::ULong32>(text).value, 12u) << text;
    EXPECT_EQ(ReadBack<uint32_t>(text), 12u) << text;
    EXPECT_EQ(ReadBack<int32_t>(text), 12) << text;
    EXPECT_EQ(ReadBack<unsigned char>(text), 12) << text;
  }
  // A leading blank leaves an empty token, which is 0.
  EXPECT_EQ(ReadBack<uint64_t>(" 12", 9), 0u);
  // An empty text counts as an empty token and gives 0, replacing the 9.
  EXPECT_EQ(ReadBack<int32_t>("", 9), 0);
  EXPECT_EQ(CodeOf([] { ReadBack<uint64_t>("12x"); }), kConversion);
  EXPECT_EQ(CodeOf([] { ReadBack<Fdisk::ULong32>("12x"); }), kConversion);
  EXPECT_EQ(CodeOf([] { ReadBack<uint32_t>("-1"); }), kConversion);
  EXPECT_EQ(CodeOf([] { ReadBack<int32_t>("12x"); }), kConversion);
}

// Values wrap modulo the width of the type: 2 to the power 64 reads as 0, and 4294967297 as 1 in
// 32 bits. Signed reading wraps as well, so 4294967295 becomes -1. A sign without digits is 0.
TEST(NumberCodecs, WrapWithoutOverflowChecks) {
  EXPECT_EQ(ReadBack<uint64_t>("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ReadBack<uint64_t>("18446744073709551616"), 0u);
  EXPECT_EQ(ReadBack<Fdisk::ULong32>("4294967296").value, 0u);
  EXPECT_EQ(ReadBack<uint32_t>("4294967297"), 1u);
  EXPECT_EQ(ReadBack<int32_t>("-5"), -5);
  EXPECT_EQ(ReadBack<int32_t>("+5"), 5);
  EXPECT_EQ(ReadBack<int32_t>("-", 9), 0);
  EXPECT_EQ(ReadBack<int32_t>("4294967295"), -1);
}

// Unlike the wider types, a byte refuses values above 255, and it refuses a plus sign that int32_t
// accepts. Leading zeros do no harm, and an empty text is still 0.
TEST(NumberCodecs, ByteChecksItsRange) {
  EXPECT_EQ(ReadBack<unsigned char>("255"), 255);
  EXPECT_EQ(ReadBack<unsigned char>("0255"), 255);
  EXPECT_EQ(ReadBack<unsigned char>("", 9), 0);
  for (const char* text : {"256", "+1", "99999999999999999999999"})
    EXPECT_EQ(CodeOf([&] { ReadBack<unsigned char>(text); }), kConversion) << text;
}

TEST(BoolCodec, ReadsTheFixedFormsAndRefusesTheRest) {
  EXPECT_EQ(Written(true), "true");
  EXPECT_EQ(Written(false), "false");
  // The starting value is the opposite of the expected one. A word matches by its beginning, so
  // "trueish" is true, but "1" must stand alone: "10" is refused below.
  for (const char* text : {"true", "trueish", "1", "true more"}) EXPECT_TRUE(ReadBack<bool>(text, false)) << text;
  for (const char* text : {"false", "0", "falsehood"}) EXPECT_FALSE(ReadBack<bool>(text, true)) << text;
  // The forms with no defined value fail like every other bad text.
  for (const char* text : {"10", "falsy", "trve", "tru e", "fals", "yes", "", " true", "t", "True"})
    EXPECT_EQ(CodeOf([&] { ReadBack<bool>(text); }), kConversion) << '"' << text << '"';
}

// The form keeps the decimal point when no digits follow it, and drops trailing zeros. Infinity is
// padded on the left with blanks.
TEST(DoubleCodec, WritesTheEngineForm) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {1.0, "1.e+00"},
      {0.5, "5.e-01"},
      {0.1, "1.e-01"},
      {-2.25, "-2.25e+00"},
      {123456789.0, "1.23456789e+08"},
      {0.0, "0.e+00"},
      {0.1 + 0.2, "3.e-01"},
      {std::numeric_limits<double>::infinity(), "            inf"},
      {-std::numeric_limits<double>::infinity(), "           -inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(Written(c.value), c.text) << c.value;
}

TEST(DoubleCodec, ReadsWholeTokensOnly) {
  EXPECT_EQ(ReadBack<double>("1.e+00"), 1.0);
  EXPECT_EQ(ReadBack<double>("1e5"), 1e5);
  EXPECT_EQ(ReadBack<double>("-2.25e+00"), -2.25);
  // 15 digits after the point: not the value written.
  EXPECT_EQ(ReadBack<double>(Written(0.1 + 0.2)), 0.3);
  // 0.1 + 0.2 is slightly more than 0.3, and the difference lies beyond the digits written, so
  // this round trip loses it.
  EXPECT_NE(ReadBack<double>(Written(0.1 + 0.2)), 0.1 + 0.2);
  // The written form of infinity begins with blanks, so the token before the first blank is empty
  // and reads as 0.
  EXPECT_EQ(ReadBack<double>(Written(std::numeric_limits<double>::infinity()), 9.0), 0.0);
  EXPECT_EQ(ReadBack<double>("", 9.0), 0.0);
  EXPECT_EQ(CodeOf([] { ReadBack<double>("1.5x"); }), kConversion);
  EXPECT_EQ(CodeOf([] { ReadBack<double>("1,5"); }), kConversion);
}

// The zero character is written as the word None and read back from it. A space is written as
// itself but cannot be read back, because it leaves an empty token. Apart from None, a token must
// unescape to exactly one character, so "<:" is accepted and "CD" is not.
TEST(CharCodec, WritesOneCharacterOrNone) {
  EXPECT_EQ(Written('C'), "C");
  EXPECT_EQ(Written('('), "<:");
  EXPECT_EQ(Written('\0'), "None");
  EXPECT_EQ(Written(' '), " ");
  EXPECT_EQ(ReadBack<char>("<:"), '(');
  EXPECT_EQ(ReadBack<char>("None", 'x'), '\0');
  EXPECT_EQ(ReadBack<char>("D rest"), 'D');
  for (const char* text : {" ", "Nx", "", "CD"})
    EXPECT_EQ(CodeOf([&] { ReadBack<char>(text); }), kConversion) << '"' << text << '"';
}

// Each 16-bit unit becomes its low byte as a raw character, then its high byte as two hex digits.
// "A" is 0x0041, hence "A00".
TEST(StringCodecs, WideTextIsEncodedPerUnit) {
  EXPECT_EQ(Written(std::u16string(u"A")), "A00");
  EXPECT_EQ(Written(std::u16string(u"AB")), "A00B00");
  // The literal is split because a hex escape would otherwise take the digits "04" as its own. The
  // bracket's low byte is escaped like any other text.
  EXPECT_EQ(Written(std::u16string(u"\u0416(")), std::string("\x16") + "04<:00");
  EXPECT_EQ(Written(std::u16string(u"C:\\")), "C00:00\\00");
  // A last unit without both digits is dropped, and a bad hex digit ends the text without an
  // error.
  EXPECT_EQ(ReadBack<std::u16string>("A00B"), u"A");
  EXPECT_EQ(ReadBack<std::u16string>("A0G"), u"");
  // Hex digits may be in either case: 'a' is 0x61 and "0A" the high byte, which gives 0x0A61.
  EXPECT_EQ(ReadBack<std::u16string>("a0Ab0c"), u"\u0A61\u0C62");
  // Mixes brackets, a blank, a high byte other than zero, and a unit whose low byte is zero.
  const std::u16string odd = u"(x)\u00FF\u1234 \u0100";
  EXPECT_EQ(ReadBack<std::u16string>(Written(odd)), odd);
}

TEST(StringCodecs, NarrowTextIsTakenWhole) {
  EXPECT_EQ(Written(std::string("f(x):>")), "f<:x:>::>");
  EXPECT_EQ(ReadBack<std::string>("f<:x:>::>"), "f(x):>");
  EXPECT_EQ(Written(std::string("<:")), "<<:");
  EXPECT_EQ(ReadBack<std::string>("<<:"), "<:");
  // Blanks and brackets stay: no token is taken.
  EXPECT_EQ(ReadBack<std::string>(" a b (c) "), " a b (c) ");
}

// Malformed or shortened text raises no error: it replaces the target with a default GUID. Symbols
// share the same text form.
TEST(GuidCodec, WritesUpperCaseAndReadsAnyCase) {
  const Common::Guid guid = GuidOf("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  EXPECT_EQ(Written(guid), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  EXPECT_EQ(ReadBack<Common::Guid>("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"), guid);
  EXPECT_EQ(ReadBack<Common::Guid>("xyz", guid), Common::Guid());
  EXPECT_EQ(ReadBack<Common::Guid>("0F1E2D3C-4B5A", guid), Common::Guid());
  const Zoapi::Symbol symbol(guid);
  EXPECT_EQ(Written(symbol), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  EXPECT_EQ(ReadBack<Zoapi::Symbol>(Written(symbol)), symbol);
}

TEST(AppleTypeCodec, KeepsAtMost32Characters) {
  EXPECT_EQ(Written(Fdisk::ApplePT::ApplePartitionType("Apple_HFS")), "Apple_HFS");
  // A name that fills the field leaves no room for a terminator, so the checks on such names pass
  // the length 32 explicitly.
  const std::string full(32, 'x');
  Fdisk::ApplePT::ApplePartitionType wide(full.c_str());
  EXPECT_EQ(Written(wide), full);
  const Fdisk::ApplePT::ApplePartitionType cut = ReadBack<Fdisk::ApplePT::ApplePartitionType>(full + "yyyy");
  EXPECT_EQ(std::string(cut.name, 32), full);
  // Reads a short name over a full one. The zero in the last place shows that the old characters
  // were cleared.
  const Fdisk::ApplePT::ApplePartitionType shorter =
      ReadBack<Fdisk::ApplePT::ApplePartitionType>("Apple_Free", wide);
  EXPECT_EQ(std::string(shorter.name), "Apple_Free");
  EXPECT_EQ(shorter.name[31], '\0');
}

// Each field is written on a new line, indented and in brackets. A single-field record also reads
// from its bare value, as the "9" shows.
TEST(RecordCodecs, EveryFieldIsAWrappedElement) {
  EXPECT_EQ(Written(Fdisk::Gpt::Attributes(1)), "\r\n    (1)");
  EXPECT_EQ(ReadBack<Fdisk::Gpt::Attributes>("\r\n    (1)").value, 1u);
  EXPECT_EQ(ReadBack<Fdisk::Gpt::Attributes>("9").value, 9u);

  EXPECT_EQ(Written(Fdisk::MountPoint(u"C:\\")), "\r\n    (C00:00\\00)");
  const Fdisk::CopyFileQuery query{u"A", u"B"};
  EXPECT_EQ(Written(query), "\r\n    (A00)\r\n    (B00)");
  EXPECT_EQ(ReadBack<Fdisk::CopyFileQuery>(Written(query)), query);
  // An empty field keeps its pair of brackets, so the second path does not move into the first
  // place.
  const Fdisk::CopyFileQuery emptyFirst{u"", u"B"};
  EXPECT_EQ(Written(emptyFirst), "\r\n    ()\r\n    (B00)");
  EXPECT_EQ(ReadBack<Fdisk::CopyFileQuery>(Written(emptyFirst)), emptyFirst);

  Zoapi::LdmOpRequest request;
  // The fields hold different values, so two of them swapped in writing or reading would show.
  request.device = Zoapi::Symbol(GuidOf("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"));
  request.first = 2048;
  request.second = 7;
  request.third = 4096;
  request.fourth = 8192;
  EXPECT_EQ(Written(request),
            "\r\n    (0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0)\r\n    (2048)\r\n    (7)\r\n    (4096)\r\n    (8192)");
  EXPECT_EQ(ReadBack<Zoapi::LdmOpRequest>(Written(request)), request);
}

// Only the drive letter of a root changes case; "/mnt" stays as it is. The last text decodes to
// "1:\", a root without a letter, and is refused.
TEST(RecordCodecs, MountPointRootsNameTheirLetterInUpperCase) {
  EXPECT_EQ(ReadBack<Fdisk::MountPoint>("\r\n    (c00:00\\00)").GetText(), u"C:\\");
  EXPECT_EQ(ReadBack<Fdisk::MountPoint>("c00:00\\00").GetText(), u"C:\\");
  EXPECT_EQ(ReadBack<Fdisk::MountPoint>("/00m00n00t00").GetText(), u"/mnt");
  EXPECT_EQ(CodeOf([] { ReadBack<Fdisk::MountPoint>("100:00\\00"); }), 0x100404u);
}

TEST(RecordCodecs, MountPointPathsEndAtTheirFirstNulAsTheirWrittenFormDoes) {
  // A NUL unit is a raw zero byte and "00".
  const std::string nul = std::string(1, '\0') + "00";
  struct Case {
    std::string text;
    std::u16string path;
    bool refused;
  };
  const Case cases[] = {
      {"c00:00\\00" + nul + "x00", u"C:\\", false},
      {"/00m00" + nul + "n00t00", u"/m", false},
      {nul + "C00:00\\00", u"", false},
      // Once cut, a root whose first unit is no letter: refused as it is read,
      // not only when its written form is read back.
      {"C15:00\\00" + nul + "00", u"", true},
  };
  // The path is cut at the first NUL before the root check. "C15" decodes to the unit 0x1543,
  // whose low byte looks like a drive letter although the unit is none, so what remains is
  // refused.
  for (const Case& c : cases) {
    // Prints the raw zero bytes in escaped form, so the failing case can be recognised.
    SCOPED_TRACE(testing::PrintToString(c.text));
    if (c.refused) {
      EXPECT_EQ(CodeOf([&] { ReadBack<Fdisk::MountPoint>(c.text); }), 0x100404u);
      continue;
    }
    const Fdisk::MountPoint read = ReadBack<Fdisk::MountPoint>(c.text);
    EXPECT_EQ(read.GetText(), c.path);
    // An accepted path is already in its final form: writing and reading it again changes nothing.
    EXPECT_EQ(ReadBack<Fdisk::MountPoint>(Written(read)), read);
  }
}

}  // namespace
