/*
 * Checks how error records are built, shared and changed, and how a chain of them is written to
 * bytes and read back. An Error is a handle on a record: copies share it, and SetReason links
 * another record behind it, so a chain runs from the outermost error to its cause. The chain tests
 * pass serialized bytes to ParseErrorChain, whole or damaged. An entry that cannot be read
 * completely is dropped, while the entries before it stay.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/message_table.h"

using Common::Error;

namespace {

std::vector<uint8_t> Serialize(const Error& e) {
  uint32_t len = 0;
  uint8_t* data = Common::SerializeErrorChain(e, len);
  std::vector<uint8_t> out(data, data + len);
  delete[] data;
  return out;
}

}  // namespace

TEST(ErrorRecord, CodeZeroIsTheEmptyError) {
  Error plain(COMMON_LINE_TAG, 0);
  Error wide(COMMON_LINE_TAG, 0, u"ignored");
  Error narrow(COMMON_LINE_TAG, 0, "ignored");
  for (const Error* e : {&plain, &wide, &narrow}) {
    EXPECT_TRUE(e->Empty());
    EXPECT_EQ(e->Code(), 0u);
  }
  EXPECT_TRUE(Common::MakeReturnCodeError(1, 0, u"x").Empty());
}

TEST(ErrorRecord, KindsAnswerTextAndParameters) {
  Error w(7, 0x40011, u"wide text");
  EXPECT_EQ(w.Text(), u"wide text");
  // The code splits into halves of 16 bits: 0x40011 is facility 4 and number 0x11.
  EXPECT_EQ(w.Facility(), 4);
  EXPECT_EQ(w.CodeNumber(), 0x11);
  EXPECT_STREQ(w.GetStringParam("$module"), "CorvaneEx_glx_163");
  EXPECT_STREQ(w.GetParamNames(), "$module");
  // `$module` is held as a narrow string, so asking for it as a wide one gives null, not a
  // conversion.
  EXPECT_EQ(w.GetWideStringParam("$module"), nullptr);

  // Narrow text is widened byte by byte: the byte 0xE9 becomes the unit U+00E9, with no UTF-8
  // decoding.
  Error a(7, 0x40011, "\xE9t\xE9");
  EXPECT_EQ(a.Text(), std::u16string(u"\u00E9t\u00E9"));

  Error sys = Common::MakeSystemError(9, ENOENT);
  EXPECT_EQ(sys.Code(), 0xFFF1u);
  EXPECT_EQ(sys.GetNumberParam("code"), static_cast<uint64_t>(ENOENT));
  EXPECT_STREQ(sys.GetParamNames(), "code,$module");
  std::u16string expected;
  for (const char* p = std::strerror(ENOENT); *p; ++p) expected.push_back(static_cast<unsigned char>(*p));
  EXPECT_EQ(sys.Text(), expected);

  Error rc = Common::MakeReturnCodeError(1, 0x950001, u"rc");
  EXPECT_EQ(rc.GetNumberParam("IsReturnCode"), 1u);
  EXPECT_STREQ(rc.GetParamNames(), "IsReturnCode,$module");

  Error lookup = Common::MakeSymbolLookupError(1, 23, u"t", u"libx.so", "sym", "why");
  EXPECT_EQ(std::u16string(lookup.GetWideStringParam("token")), u"libx.so");
  EXPECT_STREQ(lookup.GetStringParam("subtoken"), "sym");
  EXPECT_STREQ(lookup.GetStringParam("dltoken"), "why");
  EXPECT_STREQ(lookup.GetStringParam("$module"), "CorvaneEx_glx_163");
}

TEST(ErrorRecord, MessageTableTextsAreKeptByAddress) {
  const char16_t* text = Common::Msg(3455);
  ASSERT_NE(text, nullptr);
  ASSERT_TRUE(Common::IsMessageText(text));
  Error byAddress(1, 0x40002, text);
  EXPECT_EQ(byAddress.Record()->size, Common::kTextRecordHeaderSize);
  EXPECT_EQ(byAddress.Record()->text, reinterpret_cast<uintptr_t>(text));

  // The characters are the same but their address is not in the table, so the text must be stored
  // in the record with its terminator. For the 37 characters of message 3455 that adds (37 + 1) *
  // 2 = 76 bytes to the header.
  std::u16string local(text);
  Error copied(1, 0x40002, local.c_str());
  EXPECT_EQ(copied.Record()->size, Common::kTextRecordHeaderSize + (local.size() + 1) * 2);
  EXPECT_EQ(copied.Text(), byAddress.Text());
}

TEST(ErrorRecord, SetReasonRules) {
  Error inner(2, 0x20002, u"inner");

  Error empty;
  // An empty error has nothing to hang a reason on, so it takes over the inner record itself and
  // the pointers are equal.
  empty.SetReason(inner);
  EXPECT_EQ(empty.Record(), inner.Record());

  Error outer(1, 0x10001, u"outer");
  Error copy = outer;
  outer.SetReason(inner);
  EXPECT_EQ(outer.Reason().Code(), 0x20002u);
  EXPECT_TRUE(copy.Reason().Empty()) << "a shared record is copied before it changes";
  EXPECT_NE(copy.Record(), outer.Record());
  EXPECT_EQ(copy.Text(), outer.Text());

  Error unshared(1, 0x10001);
  Common::ErrorRecord* before = unshared.Record();
  unshared.SetReason(inner);
  unshared.SetReason(Error(3, 0x30003));
  EXPECT_EQ(unshared.Record(), before) << "an unshared record changes in place";
  EXPECT_EQ(unshared.Reason().Code(), 0x30003u) << "the reason is replaced, not appended";

  // The out-of-memory record is static, so SetReason must work on a copy; a reason written into
  // the static one would show up in later NoMemoryError results.
  Error oom = Error::NoMemoryError();
  oom.SetReason(inner);
  EXPECT_EQ(oom.Code(), 0xFFF2u);
  EXPECT_EQ(oom.Reason().Code(), 0x20002u);
  EXPECT_TRUE(Error::NoMemoryError().Reason().Empty()) << "the static record keeps no reason";
}

TEST(ErrorRecord, SelfAssignmentAndLongChains) {
  Error e(1, 5, u"x");
  const Error& alias = e;
  // Assigns the error to itself. Nothing else holds its record, so releasing the old record before
  // taking the new one would free the text read below.
  e = alias;
  EXPECT_EQ(e.Text(), u"x");

  // Releasing a very long chain must not recurse.
  Error chain;
  for (int i = 0; i < 200000; ++i) {
    Error next(static_cast<uint64_t>(i), 0x10000u + (i & 0xFF));
    // The new error takes the chain so far as its reason. Once `next` goes out of scope, `chain`
    // alone holds the head, so assigning an empty error after the loop sets off the release of
    // 200000 records. One nested call per record could exhaust the stack.
    next.SetReason(chain);
    chain = next;
  }
  chain = Error();
  SUCCEED();
}

TEST(ErrorRecord, ErrnoErrorCarriesTheSystemReason) {
  // errno must be set right before the call, since ErrnoError takes the system reason from it; 21
  // is the outer error's own code.
  errno = EACCES;
  Error e = Common::ErrnoError(COMMON_LINE_TAG, 21);
  EXPECT_EQ(e.Code(), 21u);
  EXPECT_EQ(e.Reason().Code(), 0xFFF1u);
  EXPECT_EQ(e.Reason().GetNumberParam("code"), static_cast<uint64_t>(EACCES));
}

TEST(ErrorChain, SerializedFormOfASystemRecord) {
  Error sys = Common::MakeSystemError(0x1122334455667788ull, 2);
  std::vector<uint8_t> bytes = Serialize(sys);
  // The leading 1 is the version, then come the code 0xFFF1 in four bytes and the line tag in
  // eight, both lowest byte first. The text and its closing 0 follow.
  std::vector<uint8_t> expected = {0x01, 0xF1, 0xFF, 0x00, 0x00, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  std::string text = std::strerror(2);
  expected.insert(expected.end(), text.begin(), text.end());
  expected.push_back(0);
  for (char c : std::string("code")) expected.push_back(c);
  // The 0 ends the name "code"; the type letter 'N' announces a number of eight bytes, lowest
  // first, here 2.
  expected.insert(expected.end(), {0, 'N', 2, 0, 0, 0, 0, 0, 0, 0});
  for (char c : std::string("$module")) expected.push_back(c);
  expected.insert(expected.end(), {0, 'A'});
  for (char c : std::string("CorvaneEx_glx_163")) expected.push_back(c);
  // The first 0 ends the value, the second closes the parameter list.
  expected.insert(expected.end(), {0, 0});
  EXPECT_EQ(bytes, expected);
}

TEST(ErrorChain, RoundTrip) {
  Error outer = Common::MakeLibraryLoadError(0xAB00000001ull, 1, u"Cannot load \u20AC", u"libzz.so", "no such file");
  outer.SetReason(Common::MakeSystemError(0xCD00000002ull, ENOENT));
  std::vector<uint8_t> bytes = Serialize(outer);
  Error back = Common::ParseErrorChain(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ASSERT_EQ(back.Code(), 1u);
  EXPECT_EQ(back.LineTag(), 0xAB00000001ull);
  EXPECT_EQ(back.Text(), u"Cannot load \u20AC");
  EXPECT_STREQ(back.GetParamNames(), "token,dltoken,$module");
  EXPECT_EQ(std::u16string(back.GetWideStringParam("token")), u"libzz.so");
  EXPECT_STREQ(back.GetStringParam("dltoken"), "no such file");
  EXPECT_STREQ(back.GetStringParam("$module"), "CorvaneEx_glx_163");
  EXPECT_EQ(back.GetStringParam("token"), nullptr) << "values answer only for their own type";
  Error reason = back.Reason();
  EXPECT_EQ(reason.Code(), 0xFFF1u);
  EXPECT_EQ(reason.GetNumberParam("code"), static_cast<uint64_t>(ENOENT));
  EXPECT_EQ(reason.LineTag(), 0xCD00000002ull);
  EXPECT_TRUE(reason.Reason().Empty());
  // Copies of parsed records are self-contained.
  Error clone = back;
  clone.SetReason(Error());
  EXPECT_STREQ(clone.GetStringParam("dltoken"), "no such file");
  EXPECT_EQ(Serialize(Common::ParseErrorChain(bytes.data(), static_cast<uint32_t>(bytes.size()))), bytes);
}

TEST(ErrorChain, BadInputGivesWhatWasComplete) {
  Error outer(1, 0x10001, u"first");
  outer.SetReason(Error(2, 0x20002, u"second"));
  std::vector<uint8_t> bytes = Serialize(outer);

  // Version, code and tag take 1 + 4 + 8 = 13 bytes, so 12 end inside the first entry.
  EXPECT_TRUE(Common::ParseErrorChain(bytes.data(), 12).Empty());
  std::vector<uint8_t> v2 = bytes;
  v2[0] = 0x02;
  EXPECT_TRUE(Common::ParseErrorChain(v2.data(), static_cast<uint32_t>(v2.size())).Empty());
  EXPECT_TRUE(Common::ParseErrorChain(nullptr, 100).Empty());

  // Cut inside the second entry: only the first record comes back.
  for (uint32_t cut = static_cast<uint32_t>(bytes.size()) - 1; cut > bytes.size() - 20; --cut) {
    // The last 19 bytes are the second entry's `$module` value of 17 characters, its 0 and the 0
    // that closes the list. The cuts take off 1 to 19 of them, so even a missing final 0 drops the
    // entry.
    Error e = Common::ParseErrorChain(bytes.data(), cut);
    ASSERT_EQ(e.Code(), 0x10001u) << "cut at " << cut;
    EXPECT_TRUE(e.Reason().Empty()) << "cut at " << cut;
  }
  // An unknown parameter type ends the parse at that entry.
  std::vector<uint8_t> bad = bytes;
  auto it = std::search(bad.begin() + 1, bad.end(), std::begin("$module"), std::end("$module") - 1);
  ASSERT_NE(it, bad.end());
  *(it + 8) = 'Q';
  // The changed byte stands 8 behind the start of the first `$module`, past seven characters and a
  // 0, which is where the type is. That entry is the outermost one, so nothing is left to return.
  EXPECT_TRUE(Common::ParseErrorChain(bad.data(), static_cast<uint32_t>(bad.size())).Empty());
}

namespace {

// One serialized entry by hand: its code, tag and text, then `params` as
// (name, 'A' value) pairs.
std::vector<uint8_t> Entry(uint32_t code, const std::string& text,
                           const std::vector<std::pair<std::string, std::string>>& params) {
  std::vector<uint8_t> out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(code >> (8 * i)));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(i + 1));
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  for (const auto& p : params) {
    out.insert(out.end(), p.first.begin(), p.first.end());
    out.insert(out.end(), {0, 'A'});
    out.insert(out.end(), p.second.begin(), p.second.end());
    out.push_back(0);
  }
  out.push_back(0);
  return out;
}

}  // namespace

// A parsed record keeps its names as one comma-joined list; a name with a
// comma in it would list a parameter the record holds no value for, and
// writing the record back read outside it.
TEST(ErrorChain, AParameterNameWithACommaEndsTheParseAtItsEntry) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> params;
  };
  // In the second case the parameter before the bad name is well formed, yet it is not kept
  // either: the entry is dropped as a whole.
  const std::vector<Case> cases = {
      {"alone", {{"x,y", "v"}}},
      {"after a good one", {{"a", "1"}, {"x,y", "v"}}},
      {"leading", {{",x", "v"}}},
      {"trailing", {{"x,", "v"}}},
      {"only a comma", {{",", "v"}}},
  };
  const std::vector<uint8_t> good = Entry(0x10001, "outer", {{"kept", "yes"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool first : {true, false}) {
      SCOPED_TRACE(first ? "outermost entry" : "reason entry");
      std::vector<uint8_t> bytes = {0x01};
      // With the good entry in front, the bad one becomes its reason, and the good one must come
      // back without a reason. Alone, the bad entry is the outermost and the parse yields an empty
      // error.
      if (!first) bytes.insert(bytes.end(), good.begin(), good.end());
      const std::vector<uint8_t> hostile = Entry(0x20002, "inner", c.params);
      bytes.insert(bytes.end(), hostile.begin(), hostile.end());

      const Error back = Common::ParseErrorChain(bytes.data(), static_cast<uint32_t>(bytes.size()));
      if (first) {
        EXPECT_TRUE(back.Empty());
        continue;
      }
      ASSERT_EQ(back.Code(), 0x10001u);
      EXPECT_STREQ(back.GetStringParam("kept"), "yes");
      EXPECT_TRUE(back.Reason().Empty());
      // What was kept writes back to the good entry alone, and reads again the same.
      std::vector<uint8_t> expected = {0x01};
      expected.insert(expected.end(), good.begin(), good.end());
      const std::vector<uint8_t> written = Serialize(back);
      EXPECT_EQ(written, expected);
      EXPECT_EQ(Serialize(Common::ParseErrorChain(written.data(), static_cast<uint32_t>(written.size()))), written);
    }
  }
}
