/*
 * Pins how the XML packet serializer and deserializer behave: how values turn into text and back,
 * how element versions are inherited, and which error codes misuse raises. Documents come either
 * from a Serializer through TakeDocument or from literal XML, and reach a Deserializer through the
 * two ReaderOver helpers. Reads have to follow document order, because the reader moves forward
 * element by element and a read that meets the wrong name still moves past it. The trace checks
 * share g_tracedCodes, so they clear it and keep their sink registered just for the code under
 * test.
 */
#include <gtest/gtest.h>

#include <locale.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/guid.h"
#include "common/serialization/bxml_reader.h"
#include "common/serialization/serializer.h"
#include "common/serialization/xml_packet_writer.h"
#include "common/text.h"
#include "common/trace.h"
#include "tests/support/error_testing.h"
#include "tests/support/german_locale.h"
#include "tests/support/process.h"

using namespace Serialization;

namespace {

using TestSupport::CodeOf;

// Converts the error text to UTF-8 so that it compares directly with plain string literals.
std::string NarrowOf(const Common::Error& e) { return Common::ToUtf8(e.Text()); }

// Bytes that do not parse cause no failure here: a deserializer still comes back and its later
// calls throw, which DeserializerErrors relies on. The version is the one reported at the root and
// inherited by elements without their own.
std::unique_ptr<Deserializer> ReaderOver(const std::vector<uint8_t>& bytes, uint64_t version = 0) {
  std::unique_ptr<Deserializer> d;
  CreateXMLPacketDeserializer(d, bytes.data(), bytes.size(), version);
  return d;
}

// Callers pass temporary strings that are gone before the first read, so the tests need a
// deserializer that has taken all it needs by the time it is created.
std::unique_ptr<Deserializer> ReaderOver(const std::string& text, uint64_t version = 0) {
  std::unique_ptr<Deserializer> d;
  CreateXMLPacketDeserializer(d, text.data(), text.size(), version);
  return d;
}

}  // namespace

TEST(SerializerCore, ErrorCodesCarryTheirConstantNames) {
  const struct {
    uint32_t code;
    const char* name;
  } cases[] = {
      {0x9C0001, "SERIALIZER_ERROR_META_INFO_INCONSISTENT_DURING_SERIALIZE"},
      {0x9C0002, "SERIALIZER_ERROR_META_INFO_INCONSISTENT_DURING_DESERIALIZE"},
      {0x9C0003, "SERIALIZER_ERROR_NO_META_INFO"},
      {0x9C0004, "SERIALIZER_ERROR_NO_DATA"},
      {0x9C0007, "SERIALIZER_ERROR_NO_MEMORY"},
      {0x9C0008, "SERIALIZER_ERROR_INVALID_ENUM_VALUE"},
  };
  for (const auto& c : cases) {
    // The thrown error has to carry three things: the code, the constant's name as its text, and
    // the line tag handed in.
    try {
      ThrowSerializerError(COMMON_LINE_TAG, c.code);
      // FAIL returns from the test, so the first code that does not throw ends the loop.
      FAIL() << "no throw";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), c.code);
      EXPECT_EQ(NarrowOf(e), c.name);
      EXPECT_NE(e.LineTag(), 0u);
    }
  }
  // This code falls in the gap between 4 and 7 in the table; a code without a name yields null,
  // not an empty string.
  EXPECT_EQ(SerializerErrorName(0x9C0005), nullptr);
}

// Equality covers the name, which is case-sensitive, and both references. The version stays out of
// it, so descriptors that differ just in version still match.
TEST(SerializerCore, DescriptorEqualityIgnoresVersionButNotReferences) {
  EXPECT_EQ(ElementInfo("A", 1), ElementInfo("A", 2));
  EXPECT_NE(ElementInfo("A"), ElementInfo("a"));
  ElementInfo withRef("A");
  withRef.firstRef = std::make_shared<int>(1);
  EXPECT_NE(withRef, ElementInfo("A"));
  ElementInfo sameRef("A", 9);
  // Both sides now hold the same object in the same slot, so they are equal although the versions
  // are 0 and 9.
  sameRef.firstRef = withRef.firstRef;
  EXPECT_EQ(withRef, sameRef);
  ElementInfo second("A");
  // The same object in the other slot does not count as a match; the slots are compared one by
  // one.
  second.secondRef = withRef.firstRef;
  EXPECT_NE(second, withRef);
  ElementInfo plain("Name");
  EXPECT_EQ(plain.version, 0u);
  EXPECT_FALSE(plain.firstRef);
  EXPECT_FALSE(plain.secondRef);
}

TEST(SerializerCore, ValueTexts) {
  EXPECT_EQ(ValueToText(true), u"1");
  EXPECT_EQ(ValueToText(false), u"0");
  EXPECT_EQ(ValueToText(static_cast<uint8_t>(255)), u"255");
  EXPECT_EQ(ValueToText(static_cast<int16_t>(-1)), u"-1");
  EXPECT_EQ(ValueToText(static_cast<uint16_t>(65535)), u"65535");
  EXPECT_EQ(ValueToText(static_cast<uint32_t>(4294967295u)), u"4294967295");
  EXPECT_EQ(ValueToText(static_cast<int32_t>(INT32_MIN)), u"-2147483648");
  EXPECT_EQ(ValueToText(static_cast<uint64_t>(UINT64_MAX)), u"18446744073709551615");
  EXPECT_EQ(ValueToText(static_cast<int64_t>(INT64_MIN)), u"-9223372036854775808");
  // Doubles are written with six decimals, as printf's %f does, so 0.1 gains five trailing zeros.
  EXPECT_EQ(ValueToText(0.1), u"0.100000");
  EXPECT_EQ(ValueToText(-2.5), u"-2.500000");
  // The string is five bytes long with a NUL in the middle; the text stops at the NUL.
  EXPECT_EQ(ValueToText(std::string("ab\0cd", 5)), u"ab");
  // A narrow string is widened byte by byte, not decoded as UTF-8: the single byte E9 becomes
  // U+00E9.
  EXPECT_EQ(ValueToText(std::string("\xE9")), u"\u00E9");
  EXPECT_EQ(ValueToText(std::vector<uint8_t>()), u"");
  // Byte vectors are written as Base64; three bytes give exactly four characters, so no padding
  // appears.
  EXPECT_EQ(ValueToText(std::vector<uint8_t>{'f', 'o', 'o'}), u"Zm9v");
  Common::Guid g;
  ASSERT_TRUE(Common::Guid::FromString(g, "12345678-9abc-4ef0-a1b2-c3d4e5f6a7b8"));
  // Parsing takes lower-case digits, while writing gives upper case.
  EXPECT_EQ(ValueToText(g), u"12345678-9ABC-4EF0-A1B2-C3D4E5F6A7B8");
  // Every digit count, each side of a power of ten, as printf writes them.
  for (uint64_t power = 1; power <= 10000000000000000000ull; power *= 10) {
    // Covers the places where the digit count changes: power 1 gives 0, 1 and 2, power 10 gives 9,
    // 10 and 11.
    for (const uint64_t u : {power - 1, power, power + 1}) {
      char expected[32];
      std::snprintf(expected, sizeof expected, "%llu", static_cast<unsigned long long>(u));
      EXPECT_EQ(ValueToText(u), xml_parser::WidenText(expected));
      // The modulus keeps the value inside int64_t, so neither the cast nor the negation can
      // overflow. For the largest u, 10000000000000000001, it leaves 776627963145224194.
      const int64_t v = -static_cast<int64_t>(u % 9223372036854775807ull);
      std::snprintf(expected, sizeof expected, "%lli", static_cast<long long>(v));
      EXPECT_EQ(ValueToText(v), xml_parser::WidenText(expected));
    }
    // The loop condition cannot end the loop by itself: ten times 10^19 wraps around to a value
    // below the limit. 10^19 is the first power above UINT64_MAX / 10, so the loop leaves after
    // testing it.
    if (power > UINT64_MAX / 10) break;
  }
}

TEST(SerializerCore, DoublesUseTheCFormWhateverTheLocale) {
  const TestSupport::GermanNumbers german;
  if (!german.Active()) GTEST_SKIP() << german.Why();
  std::string check;
  std::u16string text;
  double back = 0;
  {
    // The German number format applies just inside these braces, so results are stored in outer
    // variables and compared once it is gone.
    const TestSupport::GermanNumbers::Scope scope(german);
    check = scope.Printed(1.5);
    text = ValueToText(1.5);
    TextToValue(u"2.25", back);
  }
  // Checks the premise first. Had printf not written a comma here, the two checks below would pass
  // without showing anything.
  ASSERT_EQ(check, "1,500000") << "the locale does not use a decimal comma";
  EXPECT_EQ(text, u"1.500000");
  EXPECT_EQ(back, 2.25);
}

TEST(SerializerCore, NumbersReadBackOrAreRefused) {
  // Texts that read, per target type.
  uint8_t u8 = 1;
  TextToValue(u"255", u8);
  EXPECT_EQ(u8, 255);
  TextToValue(u"", u8);
  EXPECT_EQ(u8, 0) << "an empty text reads as 0";
  int16_t i16 = 0;
  TextToValue(u"-32768", i16);
  EXPECT_EQ(i16, INT16_MIN);
  // Blanks around a number are accepted, although a text of nothing but blanks is refused in the
  // table below.
  TextToValue(u" 12 ", i16);
  EXPECT_EQ(i16, 12);
  int64_t i64 = 0;
  TextToValue(u"-9223372036854775808", i64);
  EXPECT_EQ(i64, INT64_MIN);
  uint64_t u64 = 0;
  TextToValue(u"18446744073709551615", u64);
  EXPECT_EQ(u64, UINT64_MAX);
  bool b = false;
  // A bool is read as a number, so 2 is true as well, and an empty text gives 0 and thus false.
  TextToValue(u"2", b);
  EXPECT_TRUE(b);
  TextToValue(u"", b);
  EXPECT_FALSE(b);

  // Texts that are not a number of the target type.
  const struct {
    std::u16string text;
    // Each reader declares a target of its own type, which lets one table mix integers, doubles,
    // GUIDs, byte vectors and errors.
    std::function<void(const std::u16string&)> read;
    const char* what;
  } refused[] = {
      {u"300", [](const std::u16string& t) { uint8_t v = 7; TextToValue(t, v); }, "300 into a byte"},
      {u"256", [](const std::u16string& t) { uint8_t v; TextToValue(t, v); }, "256 into a byte"},
      {u"-1", [](const std::u16string& t) { uint8_t v; TextToValue(t, v); }, "negative into unsigned"},
      {u"65536", [](const std::u16string& t) { uint16_t v; TextToValue(t, v); }, "65536 into u16"},
      {u"4294967296", [](const std::u16string& t) { uint32_t v; TextToValue(t, v); }, "2^32 into u32"},
      {u"18446744073709551616", [](const std::u16string& t) { uint64_t v; TextToValue(t, v); }, "2^64"},
      {u"32768", [](const std::u16string& t) { int16_t v; TextToValue(t, v); }, "32768 into i16"},
      {u"-2147483649", [](const std::u16string& t) { int32_t v; TextToValue(t, v); }, "below i32"},
      {u"abc", [](const std::u16string& t) { int32_t v; TextToValue(t, v); }, "letters"},
      {u"12abc", [](const std::u16string& t) { uint32_t v; TextToValue(t, v); }, "trailing letters"},
      {u"1.5", [](const std::u16string& t) { int64_t v; TextToValue(t, v); }, "fraction into integer"},
      {u"0x10", [](const std::u16string& t) { uint32_t v; TextToValue(t, v); }, "hexadecimal"},
      {u"-", [](const std::u16string& t) { int32_t v; TextToValue(t, v); }, "sign alone"},
      {u" ", [](const std::u16string& t) { uint32_t v; TextToValue(t, v); }, "blank"},
      {u"\u0131", [](const std::u16string& t) { uint32_t v; TextToValue(t, v); }, "unit narrowing to a digit"},
      {std::u16string(u"1\0", 2), [](const std::u16string& t) { uint32_t v; TextToValue(t, v); }, "embedded NUL"},
      {u"x", [](const std::u16string& t) { bool v; TextToValue(t, v); }, "bool letters"},
      {u"1.5x", [](const std::u16string& t) { double v; TextToValue(t, v); }, "double with letters"},
      {u"1e999", [](const std::u16string& t) { double v; TextToValue(t, v); }, "double overflow"},
      {u"abc", [](const std::u16string& t) { double v; TextToValue(t, v); }, "double letters"},
      {u"12345678-9ABC-4EF0-A1B2", [](const std::u16string& t) { Common::Guid v; TextToValue(t, v); },
       "short GUID"},
      {u"12345678-9ABC-4EF0-A1B2-C3D4E5F6A7B8X",
       [](const std::u16string& t) { Common::Guid v; TextToValue(t, v); }, "GUID with a tail"},
      {u"not-a-guid", [](const std::u16string& t) { Common::Guid v; TextToValue(t, v); }, "GUID letters"},
      {u"Zm9", [](const std::u16string& t) { std::vector<uint8_t> v; TextToValue(t, v); }, "bad Base64"},
      {u"@@@@", [](const std::u16string& t) { Common::Error v; TextToValue(t, v); }, "bad Base64 error"},
  };
  // Whatever the target type, a refusal has the same code. The case U+0131 has 0x31, the digit 1,
  // as its low byte, so a reader that just cut units down to bytes would wrongly take it. The NUL
  // case gives its length explicitly, because the literal would otherwise end before the NUL.
  for (const auto& c : refused)
    EXPECT_EQ(CodeOf([&] { c.read(c.text); }), kErrNoData) << c.what;

  // A refused text leaves the value as it was.
  uint8_t kept = 9;
  // 300 does not fit a byte, and the target must be written after the range check, not before it.
  EXPECT_EQ(CodeOf([&] { TextToValue(u"300", kept); }), kErrNoData);
  EXPECT_EQ(kept, 9);
  double d = 4.0;
  // Doubles and GUIDs differ from the integers and bool above, where an empty text stores 0.
  TextToValue(u"", d);
  EXPECT_EQ(d, 4.0) << "an empty text leaves a double";
  TextToValue(u"0.100000", d);
  EXPECT_EQ(d, 0.1);
  Common::Guid g;
  // A nonzero start value tells an untouched GUID apart from one that was cleared.
  g.data1 = 5;
  TextToValue(u"", g);
  EXPECT_EQ(g.data1, 5u) << "an empty text leaves a GUID";
  TextToValue(u"00000001-0002-0003-0405-060708090A0B", g);
  EXPECT_EQ(g.data1, 1u);
  // The last index of data4 holds the final byte of the text, 0B.
  EXPECT_EQ(g.data4[7], 0x0B);
}

TEST(SerializerCore, EveryKindRoundTripsThroughAPacket) {
  Common::Guid guid;
  ASSERT_TRUE(Common::Guid::Generate(guid));
  Common::Error error = Common::Error::ErrorA(0x1234500000077ull, 0x9C0004, "outer");
  // The attached reason makes this an error within an error, and the inner one has to survive the
  // packet too.
  error.SetReason(Common::MakeSystemError(0x22ull, 2));
  const std::vector<uint8_t> bytes = {0, 1, 2, 0xFF, 0x80};

  std::unique_ptr<Serializer> s;
  CreateXMLPacketSerializer(s, xml_parser::ByteOrderMark);
  {
    // The guard must go out of scope, and so close Record, before TakeDocument is called.
    SerializerElementGuard record(*s, ElementInfo("Record", 4));
    s->Write("Bool", true);
    s->Write("U8", static_cast<uint8_t>(200));
    s->Write("Guid", guid);
    s->Write("Error", error);
    // Mixes markup characters, quotes, a double space and a character outside the 16-bit range,
    // all of which must come back unchanged.
    s->Write("Wide", std::u16string(u"a <b> & \"c\"  \u00E9\U0001F600"));
    s->Write("U32", static_cast<uint32_t>(4294967295u));
    s->Write("Double", 0.1);
    s->Write("U64", static_cast<uint64_t>(UINT64_MAX));
    s->Write("I32", static_cast<int32_t>(-7));
    s->Write("I64", static_cast<int64_t>(INT64_MIN));
    s->Write("Narrow", std::string("plain text"));
    s->Write("I16", static_cast<int16_t>(-1));
    s->Write("U16", static_cast<uint16_t>(65535));
    s->Write("Bytes", bytes);
    s->Write("Empty", std::vector<uint8_t>());
  }
  const std::vector<uint8_t> doc = s->TakeDocument();
  ASSERT_FALSE(doc.empty());

  // The root version 1 differs from Record's 4, so the check below shows that the element's own
  // version wins.
  auto d = ReaderOver(doc, 1);
  DeserializerElementGuard record(*d, "Record");
  EXPECT_EQ(d->GetVersion(), 4u);
  bool b = false;
  uint8_t u8 = 0;
  Common::Guid g;
  Common::Error e;
  std::u16string w;
  uint32_t u32 = 0;
  double dbl = 0;
  uint64_t u64 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  std::string n;
  int16_t i16 = 0;
  uint16_t u16 = 0;
  std::vector<uint8_t> v;
  // Starts with one element, so reading the empty value has to clear the vector for the last check
  // to hold.
  std::vector<uint8_t> empty = {1};
  // The reads repeat the order of the writes exactly; swapping two of them would fail with a name
  // mismatch.
  d->Read("Bool", b);
  d->Read("U8", u8);
  d->Read("Guid", g);
  d->Read("Error", e);
  d->Read("Wide", w);
  d->Read("U32", u32);
  d->Read("Double", dbl);
  d->Read("U64", u64);
  d->Read("I32", i32);
  d->Read("I64", i64);
  d->Read("Narrow", n);
  d->Read("I16", i16);
  d->Read("U16", u16);
  d->Read("Bytes", v);
  d->Read("Empty", empty);
  EXPECT_TRUE(b);
  EXPECT_EQ(u8, 200);
  EXPECT_EQ(g, guid);
  EXPECT_EQ(e.Code(), 0x9C0004u);
  EXPECT_EQ(e.LineTag(), 0x1234500000077ull);
  EXPECT_EQ(NarrowOf(e), "outer");
  EXPECT_EQ(e.Reason().Code(), Common::kSystemErrorCode);
  EXPECT_EQ(w, u"a <b> & \"c\"  \u00E9\U0001F600");
  EXPECT_EQ(u32, 4294967295u);
  EXPECT_EQ(dbl, 0.1);
  EXPECT_EQ(u64, UINT64_MAX);
  EXPECT_EQ(i32, -7);
  EXPECT_EQ(i64, INT64_MIN);
  EXPECT_EQ(n, "plain text");
  EXPECT_EQ(i16, -1);
  EXPECT_EQ(u16, 65535);
  EXPECT_EQ(v, bytes);
  EXPECT_TRUE(empty.empty());
  // An empty name means that no element is left in Record, so the fifteen reads used up everything
  // written.
  EXPECT_EQ(d->PeekElement().name, "");
}

TEST(SerializerCore, VersionsAreInheritedUnlessAnElementCarriesItsOwn) {
  std::unique_ptr<Serializer> s;
  CreateXMLPacketSerializer(s, xml_parser::ByteOrderMark);
  s->SetVersion(77);
  EXPECT_EQ(s->GetVersion(), 77u);
  {
    SerializerElementGuard a(*s, ElementInfo("A", 3));
    {
      // Locals are destroyed in reverse order, so C ends before B, as nesting requires.
      SerializerElementGuard b(*s, ElementInfo("B"));
      SerializerElementGuard c(*s, ElementInfo("C", 9));
      EXPECT_EQ(s->CurrentElement().name, "C");
    }
    s->BeginElement("Z");
    s->EndElement("Z");
  }
  const std::vector<uint8_t> doc = s->TakeDocument();
  const std::string text(doc.begin(), doc.end());
  EXPECT_NE(text.find("<A version=\"3\">"), std::string::npos) << text;
  EXPECT_EQ(text.find("77"), std::string::npos) << "the serializer's own version is not stored";

  // The reader starts out inside the root element, so the first one to begin is A. Version 5 is
  // used nowhere in the document and can come just from this argument.
  auto d = ReaderOver(doc, 5);
  EXPECT_EQ(d->GetVersion(), 5u) << "the root has the version given at construction";
  d->BeginElement("A");
  EXPECT_EQ(d->GetVersion(), 3u);
  // B carries no version and takes 3 from A, whereas C below brings its own 9, which ends with C.
  d->BeginElement("B");
  EXPECT_EQ(d->GetVersion(), 3u);
  d->BeginElement("C");
  EXPECT_EQ(d->GetVersion(), 9u);
  d->EndElement("C");
  d->EndElement("B");
  EXPECT_EQ(d->GetVersion(), 3u);
  d->BeginElement("Z");
  EXPECT_EQ(d->GetVersion(), 3u);
  d->EndElement("Z");
  d->EndElement("A");
  EXPECT_EQ(d->GetVersion(), 5u);

  // "version" 0 (or text that reads as 0) inherits.
  auto z = ReaderOver(std::string("<R><A version=\"0\"><B version=\"x\" /></A></R>"), 6);
  // Neither A nor B offers a usable number, so both keep the 6 given for the root.
  z->BeginElement("A");
  EXPECT_EQ(z->GetVersion(), 6u);
  z->BeginElement("B");
  EXPECT_EQ(z->GetVersion(), 6u);
}

TEST(SerializerCore, DeserializerErrors) {
  // Bytes that do not parse.
  for (const std::string& junk : {std::string(), std::string("hello"), std::string("BXML\x03\x01", 6),
                                  std::string("<a>unclosed")}) {
    // With no tree there is no open element, and the code depends on the call: reads report
    // missing data, begin and end report missing meta info, and GetVersion reports an
    // inconsistency. PeekElement does not throw and gives an empty name.
    auto d = ReaderOver(junk);
    uint32_t v = 0;
    EXPECT_EQ(CodeOf([&] { d->Read("A", v); }), kErrNoData);
    EXPECT_EQ(CodeOf([&] { d->Read("", v); }), kErrNoData) << "no open element comes first";
    EXPECT_EQ(CodeOf([&] { d->BeginElement("A"); }), kErrNoMetaInfo);
    EXPECT_EQ(CodeOf([&] { d->EndElement("A"); }), kErrNoMetaInfo);
    EXPECT_EQ(d->PeekElement().name, "");
    EXPECT_EQ(CodeOf([&] { d->GetVersion(); }), kErrMetaInfoInconsistentDuringDeserialize);
  }

  auto d = ReaderOver(std::string("<R><A>1</A><B>2</B><C>3</C></R>"));
  EXPECT_EQ(d->PeekElement().name, "A");
  uint32_t v = 0;
  // The next element is A, so asking for B fails and uses up A.
  EXPECT_EQ(CodeOf([&] { d->Read("B", v); }), kErrMetaInfoInconsistentDuringDeserialize);
  EXPECT_EQ(d->PeekElement().name, "B") << "a failed read leaves the reader after the element it tried";
  d->Read("B", v);
  EXPECT_EQ(v, 2u);
  // Ending an element other than the open one.
  d->BeginElement("C");
  // The failed end leaves C open, which is why ending C further down still works.
  EXPECT_EQ(CodeOf([&] { d->EndElement("B"); }), kErrMetaInfoInconsistentDuringDeserialize);
  ElementInfo withRef("C");
  // A matching name is not enough: the reference has to match what the open element was begun
  // with.
  withRef.firstRef = std::make_shared<int>(0);
  EXPECT_EQ(CodeOf([&] { d->EndElement(withRef); }), kErrMetaInfoInconsistentDuringDeserialize);
  d->EndElement("C");
  EXPECT_EQ(CodeOf([&] { d->BeginElement("D"); }), kErrMetaInfoInconsistentDuringDeserialize)
      << "out of elements";
  // Ending the root leaves no open element.
  EXPECT_EQ(CodeOf([&] { d->EndElement("R"); }), kErrMetaInfoInconsistentDuringDeserialize);
  // Ending the root threw and still closed it, so these codes are the same as for a document that
  // never parsed.
  EXPECT_EQ(CodeOf([&] { d->Read("A", v); }), kErrNoData);
  EXPECT_EQ(CodeOf([&] { d->BeginElement("A"); }), kErrNoMetaInfo);

  // A value that does not read closes its element and leaves the value alone.
  auto bad = ReaderOver(std::string("<R><A>300</A><B>4</B></R>"));
  // 300 is too large for a byte. The start value 1 must survive, and B must be the next element
  // afterwards.
  uint8_t byte = 1;
  EXPECT_EQ(CodeOf([&] { bad->Read("A", byte); }), kErrNoData);
  EXPECT_EQ(byte, 1);
  bad->Read("B", byte);
  EXPECT_EQ(byte, 4);
}

TEST(SerializerCore, EmptyNamesDoNothing) {
  std::unique_ptr<Serializer> s;
  CreateXMLPacketSerializer(s, 0);
  // An empty name opens nothing, so A below lands directly in the root.
  s->BeginElement("");
  s->EndElement("");
  s->Write("A", static_cast<uint32_t>(1));
  EXPECT_EQ(s->CurrentElement().name, "XML_SERIALIZER");
  auto doc = s->TakeDocument();
  EXPECT_EQ(std::string(doc.begin(), doc.end()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<XML_SERIALIZER><A>1</A></XML_SERIALIZER>\r\n");

  auto d = ReaderOver(doc);
  // The reader treats an empty name the same way, which keeps both sides in step.
  d->BeginElement("");
  d->EndElement("");
  d->BeginElement("A");
  uint32_t v = 0;
  d->Read("", v);  // the open element's own text
  EXPECT_EQ(v, 1u);
  d->EndElement("A");
}

namespace {

// Lives at namespace scope because trace sinks are plain function pointers and cannot carry state
// of their own.
std::vector<uint32_t> g_tracedCodes;
// Discards ordinary trace lines, and its address is also the key by which RemoveTraceSink finds
// the registration.
void IgnoreTrace(int32_t, uint32_t, uint32_t, const char16_t*) {}
void RecordTracedError(int32_t level, const Common::Error* error) {
  // Keeps just level 4 entries that carry an error, so other tracing cannot disturb the expected
  // count.
  if (level == 4 && error) g_tracedCodes.push_back(error->Code());
}

}  // namespace

TEST(SerializerCore, GuardsTraceAFailedImplicitEndAndPassAnExplicitOne) {
  auto d = ReaderOver(std::string("<R><A><B /></A></R>"));
  g_tracedCodes.clear();
  Common::AddTraceSink(&IgnoreTrace, nullptr, &RecordTracedError);
  {
    DeserializerElementGuard a(*d, "A");
    // Ends A by hand, after which the guard's destructor tries again and fails. The destructor
    // traces that error instead of throwing it.
    d->EndElement("A");  // the guard's own end now meets the root
  }
  // The sink is removed before the asserts, since a failing ASSERT leaves the test and would leave
  // the sink registered.
  Common::RemoveTraceSink(&IgnoreTrace);
  ASSERT_EQ(g_tracedCodes.size(), 1u);
  EXPECT_EQ(g_tracedCodes[0], kErrMetaInfoInconsistentDuringDeserialize);

  auto again = ReaderOver(std::string("<R><A><B /></A></R>"));
  DeserializerElementGuard a(*again, "A");
  again->EndElement("A");
  // Called directly, End hands the same error to the caller.
  EXPECT_EQ(CodeOf([&] { a.End(); }), kErrMetaInfoInconsistentDuringDeserialize);

  // The writer: ending the root fails; a guard swallows, the explicit call passes it on.
  std::unique_ptr<Serializer> s;
  CreateXMLPacketSerializer(s, 2);
  g_tracedCodes.clear();
  Common::AddTraceSink(&IgnoreTrace, nullptr, &RecordTracedError);
  {
    SerializerElementGuard g(*s, "X");
    s->EndElement("X");
    // This error reaches CodeOf and is not traced. The single code recorded below comes from the
    // guard, whose X is already closed.
    EXPECT_EQ(CodeOf([&] { s->EndElement("XML_SERIALIZER"); }), kErrMetaInfoInconsistentDuringSerialize);
  }
  Common::RemoveTraceSink(&IgnoreTrace);
  EXPECT_EQ(g_tracedCodes, std::vector<uint32_t>{kErrMetaInfoInconsistentDuringSerialize});
  std::unique_ptr<Serializer> t;
  CreateXMLPacketSerializer(t, 2);
  EXPECT_EQ(CodeOf([&] { t->EndElement("XML_SERIALIZER"); }), kErrMetaInfoInconsistentDuringSerialize);
  // Once the root has ended nothing more can begin, yet the document can still be taken.
  EXPECT_EQ(CodeOf([&] { t->BeginElement("Late"); }), kErrMetaInfoInconsistentDuringSerialize);
  EXPECT_FALSE(t->TakeDocument().empty());
}

TEST(SerializerCore, ThreadLocalKeys) {
  const uint32_t key = Common::ThreadLocalKeyCreate(nullptr);
  ASSERT_NE(key, Common::kInvalidThreadLocalKey);
  // A key that was never set reads as null.
  EXPECT_EQ(Common::ThreadLocalKeyGet(key), nullptr);
  int value = 0;
  ASSERT_TRUE(Common::ThreadLocalKeySet(key, &value));
  EXPECT_EQ(Common::ThreadLocalKeyGet(key), &value);
  EXPECT_TRUE(Common::ThreadLocalKeyDelete(key));

  // The platform runs out of keys long before 100000.
  std::vector<uint32_t> keys;
  uint32_t k = 0;
  // Stops at the first refusal or at the cap. Since k keeps the last result, the check below can
  // tell the two apart.
  while (keys.size() < 100000 && (k = Common::ThreadLocalKeyCreate(nullptr)) != Common::kInvalidThreadLocalKey)
    keys.push_back(k);
  EXPECT_EQ(k, Common::kInvalidThreadLocalKey);
  // Gives the keys back, or later code in this process that needs one would find none left.
  for (uint32_t each : keys) Common::ThreadLocalKeyDelete(each);
}
