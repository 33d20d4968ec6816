/*
 * Checks base64 coding in narrow and wide strings, base64 text held in an XML tag, and files that
 * live in memory. Encoded output is compared with what the base64 tool prints for the same bytes,
 * and that text is then decoded back to the input. The tag tests feed a file that counts its reads
 * through SetBase64Text and get the bytes back through OpenBase64Text. The last tests pin down
 * positions, short reads and recorded errors of the memory files.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/serialization/base64.h"
#include "common/serialization/memory_file.h"
#include "common/serialization/xml_tag.h"
#include "tests/support/process.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A linear congruential generator whose unsigned arithmetic wraps at 32 bits. The same length and
// seed give the same bytes, so a failure can be repeated. Bits 16 to 23 are taken because the low
// bits of such a generator have short cycles.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

// Counts reads, hands out what it holds.
class CountingFile : public i_file {
 public:
  explicit CountingFile(std::vector<uint8_t> data) : data_(std::move(data)) {}
  // Hands out the smaller of what is asked and what is left, so a count below the request marks
  // the end and later reads give 0. The position never passes the size, which keeps the
  // subtraction from wrapping.
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    ++reads;
    size_t left = data_.size() - at_;
    count = static_cast<uint32_t>(std::min<size_t>(size, left));
    // An empty vector may have a null data pointer, so nothing is copied when the count is 0.
    if (count) std::memcpy(buffer, data_.data() + at_, count);
    at_ += count;
  }
  int reads = 0;

 private:
  std::vector<uint8_t> data_;
  size_t at_ = 0;
};

std::u16string Widen(const std::string& s) { return xml_parser::WidenText(s); }

const std::u16string kNotSupported = u"The operation is not supported.";

}  // namespace

TEST(Base64, EncodingEqualsTheBase64Tool) {
  TestSupport::TempDir dir("corvane-b64");
  // Covers every remainder modulo 3 and the bytes that need the last two letters of the alphabet.
  // The single NUL is built with an explicit length because a plain literal would end at it. 1535,
  // 1536 and 1537 lie on both sides of a whole number of three-byte groups: 1536 bytes make 512
  // groups, or 2048 characters, with no padding.
  std::vector<std::vector<uint8_t>> inputs = {
      Bytes(""),       Bytes("f"),      Bytes("fo"),        Bytes("foo"),
      Bytes("foob"),   Bytes("fooba"),  Bytes("foobar"),    Bytes(std::string("\0", 1)),
      Bytes("\xFF\xFE"), Bytes("\xFB\xFF\xBF"), Pattern(57, 1), Pattern(58, 2),
      Pattern(1535, 3), Pattern(1536, 4), Pattern(1537, 5), Pattern(4096, 6),
  };
  // Every byte value once; 256 leaves a remainder of 1, so this input also ends in two padding
  // characters.
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  inputs.push_back(all);
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::vector<uint8_t>& in = inputs[i];
    std::string path = dir / ("in" + std::to_string(i));
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the tool reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(in.data()), in.size());
    // -w0 turns off the tool's line wrapping, which would otherwise put newlines into the expected
    // text.
    std::string want = TestSupport::ToolOutput({"base64", "-w0", path});
    std::string got = Base64EncodeString(in.data(), in.size());
    EXPECT_EQ(got, want) << "input " << i << " of " << in.size() << " bytes";
    EXPECT_EQ(got.size(), Base64EncodedLength(in.size()));
    EXPECT_EQ(Base64EncodeWideString(in.data(), in.size()), Widen(want));

    std::vector<uint8_t> back;
    ASSERT_TRUE(Base64DecodeString(want, back));
    EXPECT_EQ(back, in);
    // Emptied so that the wide decoder cannot pass on bytes left by the narrow one.
    back.clear();
    ASSERT_TRUE(Base64DecodeWideString(Widen(want), back));
    EXPECT_EQ(back, in);
  }
}

TEST(Base64, DecodingSkipsWhitespaceAndChecksPadding) {
  // `bytes` is null for refused texts and is read only when `valid` is true. Whitespace may stand
  // anywhere, even between two padding characters, but it does not replace a missing one: \"Zg=\"
  // stays invalid with a blank after it.
  struct Case {
    const char* text;
    bool valid;
    const char* bytes;
  } cases[] = {
      {"", true, ""},
      {" \t\r\n", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {" Z g\t=\r\n= ", true, "f"},
      {"Zg== \r\n\t", true, "f"},
      {"Zm9v\nYmFy", true, "foobar"},
      {"Zg=", false, nullptr},
      {"Zg= x", false, nullptr},
      {"Zg", false, nullptr},
      {"Zm9", false, nullptr},
      {"Z===", false, nullptr},
      {"====", false, nullptr},
      {"Zm9v=", false, nullptr},
      {"Zg==x", false, nullptr},
      {"Zm8==", false, nullptr},
      {"Zm8=Zm8=", false, nullptr},
      {"Zg==Zg==", false, nullptr},
      {"Zm9v!", false, nullptr},
      {"Zm9v-_", false, nullptr},
      {"Zm\v9v", false, nullptr},
      {"Zm9v\xC3\xA9", false, nullptr},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    std::vector<uint8_t> out;
    EXPECT_EQ(Base64DecodeString(text, out), c.valid) << text;
    if (c.valid) {
      EXPECT_EQ(out, Bytes(c.bytes)) << text;
    }
    out.clear();
    EXPECT_EQ(Base64DecodeWideString(Widen(text), out), c.valid) << text;
    if (c.valid) {
      EXPECT_EQ(out, Bytes(c.bytes)) << text;
    }
  }
  // A unit above 127 is refused even when its low byte is an alphabet letter.
  std::vector<uint8_t> out;
  // 0x0141 ends in 0x41, the letter A, and 0x0176 ends in 0x76, the letter v. A decoder that cut
  // units down to bytes would see \"Zm9v\" in the second text and accept it as \"foo\".
  EXPECT_FALSE(Base64DecodeWideString(std::u16string(u"Zm9v") + char16_t(0x0141), out));
  EXPECT_FALSE(Base64DecodeWideString(std::u16string(u"Zm9") + char16_t(0x0176), out));
}

// The eight bytes past the capacity are a guard zone. The letter A decodes to zero bits, so a
// stray write would show against the 0xCC fill. The decoder's result is not looked at, only where
// it wrote.
TEST(Base64, InvalidInputNeverWritesPastTheCapacity) {
  const char* texts[] = {"AAAAAA=", "AAAAAAA", "AAAAA", "AAAAAA=x", "AAAAAAA==", "AA", "AAAAAAAAA="};
  for (const char* t : texts) {
    std::string s = t;
    size_t cap = Base64DecodedCapacity(s.size());
    std::vector<uint8_t> buf(cap + 8, 0xCC);
    Base64Decode(buf.data(), s.data(), s.data() + s.size());
    for (size_t i = cap; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xCC) << s;
  }
}

TEST(Base64Text, SetReadsInChunksUntilAShortRead) {
  xml_parser::tag t("bin");
  t.texts[0] = u"old";
  // Adding a child gives the tag a second text, the one after the child, which SetBase64Text must
  // leave alone.
  t.AppendChild(std::unique_ptr<xml_parser::tag>(new xml_parser::tag("c")));
  t.texts[1] = u"kept";

  std::vector<uint8_t> exact = Pattern(1536, 7);
  CountingFile f(exact);
  xml_parser::SetBase64Text(t, f);
  // A source of exactly 1536 bytes fills the first chunk, so a second read that returns nothing is
  // needed to find the end.
  EXPECT_EQ(f.reads, 2);
  EXPECT_EQ(t.texts[0], Base64EncodeWideString(exact.data(), exact.size()));
  EXPECT_EQ(t.texts[1], u"kept");

  std::vector<uint8_t> longer = Pattern(5000, 8);
  CountingFile g(longer);
  xml_parser::SetBase64Text(t, g);
  // Three full chunks take 4608 of the 5000 bytes and the fourth read returns the remaining 392,
  // which is short and ends the loop.
  EXPECT_EQ(g.reads, 4);
  EXPECT_EQ(t.texts[0], Base64EncodeWideString(longer.data(), longer.size()));

  CountingFile empty({});
  xml_parser::SetBase64Text(t, empty);
  EXPECT_EQ(empty.reads, 1);
  // An empty source also replaces the text, so the earlier content does not survive.
  EXPECT_TRUE(t.texts[0].empty());
}

TEST(Base64Text, OpenDecodesIntoAMemoryFile) {
  xml_parser::tag t("bin");
  // A tag without text opens as a file of size 0; null is kept for text that does not decode, as
  // with \"Zg=\" further down.
  std::unique_ptr<ri_file> f = xml_parser::OpenBase64Text(t);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetSize(), 0u);

  std::vector<uint8_t> data = Pattern(4000, 9);
  CountingFile src(data);
  xml_parser::SetBase64Text(t, src);
  f = xml_parser::OpenBase64Text(t);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetSize(), data.size());
  // Ten bytes larger than the data, so the count has to come from the file's end and not from the
  // buffer size.
  std::vector<uint8_t> back(data.size() + 10);
  uint32_t got = 0;
  f->Read(back.data(), static_cast<uint32_t>(back.size()), got);
  EXPECT_EQ(got, data.size());
  back.resize(got);
  EXPECT_EQ(back, data);
  EXPECT_FALSE(f->HasError());

  t.texts[0] = u"Zg=";
  EXPECT_EQ(xml_parser::OpenBase64Text(t), nullptr);
  t.texts[0] = u"Zm9v\r\nYmFy\r\n";
  f = xml_parser::OpenBase64Text(t);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetSize(), 6u);
}

TEST(MemoryFiles, ReadOnlyViewsReadWithinTheirSize) {
  const char data[] = "0123456789";
  buf_ifile<char> f(data, 10);
  char buf[16];
  uint32_t got = 99;
  // Seeking to the end or beyond it is allowed and records no error; the next read just returns 0
  // bytes.
  f.Seek(7);
  f.Read(buf, 10, got);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::string(buf, 3), "789");
  f.Seek(10);
  f.Read(buf, 10, got);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(f.SeekEnd(0), 10u);
  f.Read(buf, 10, got);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(f.SeekEnd(5), 15u);
  f.Read(buf, 10, got);
  EXPECT_EQ(got, 0u);

  f.Seek(4);
  EXPECT_EQ(f.Tell(0), 4u);
  EXPECT_EQ(f.Tell(0), 4u);
  // Tell moves by its argument and returns the new position: from 4, an offset of -2 gives 2. The
  // read of two bytes then returns \"23\" and leaves the position at 4 again.
  EXPECT_EQ(f.Tell(-2), 2u);
  f.Read(buf, 2, got);
  EXPECT_EQ(std::string(buf, got), "23");
  EXPECT_EQ(f.GetSize(), 10u);
  EXPECT_EQ(f.Tell(0), 4u);  // the size leaves the position alone
  f.Rewind();
  EXPECT_EQ(f.Tell(0), 0u);

  // A position before the start reads nothing.
  f.Tell(-5);
  f.Read(buf, 4, got);
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(f.HasError());

  // The views read regardless of a recorded error.
  f.Seek(0);
  f.SetError(Common::Error(COMMON_LINE_TAG, Common::kErrFileRead));
  f.Read(buf, 3, got);
  EXPECT_EQ(got, 3u);

  const unsigned char bytes[] = {1, 2, 3};
  buf_ifile<unsigned char> u(bytes, 3);
  unsigned char ub[4];
  u.Read(ub, 0, got);
  EXPECT_EQ(got, 0u);
  u.Read(ub, 4, got);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(ub[2], 3);

  // This constructor takes the array over through a unique_ptr, whereas the views above are built
  // on arrays that belong to the test.
  std::unique_ptr<char[]> owned(new char[2]{'x', 'y'});
  buf_ifile<char> o(std::move(owned), 2);
  o.Read(buf, 5, got);
  EXPECT_EQ(std::string(buf, got), "xy");
}

TEST(MemoryFiles, MemoryFileOwnsItsBytesAndChecksErrors) {
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[10]);
  for (int i = 0; i < 10; ++i) bytes[i] = static_cast<uint8_t>('a' + i);
  MemoryFile f(std::move(bytes), 10);
  EXPECT_EQ(f.GetSize(), 10u);
  uint8_t buf[16];
  uint32_t got = 99;
  // A read of 0 bytes must still set the count, which starts at 99 to show it.
  f.Read(buf, 0, got);
  EXPECT_EQ(got, 0u);
  f.Seek(7);
  f.Read(buf, 10, got);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(buf[0], 'h');
  f.Read(buf, 10, got);
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(f.HasError());
  EXPECT_EQ(f.SeekEnd(0), 10u);
  EXPECT_EQ(f.Tell(-2), 8u);
  EXPECT_EQ(f.Tell(0), 8u);
  f.Rewind();
  EXPECT_EQ(f.Tell(0), 0u);

  f.LockShared(0, 1, false);
  ASSERT_TRUE(f.HasError());
  EXPECT_EQ(f.LastError().Code(), Common::kErrNotSupported);
  EXPECT_EQ(f.LastError().Text(), kNotSupported);
  // The line tag identifies where an error was raised. Unlock and Control fail too, so an
  // unchanged tag shows that the first error is kept and later ones do not replace it.
  uint64_t firstTag = f.LastError().LineTag();
  f.Unlock(0, 1);
  f.Control(nullptr);
  EXPECT_EQ(f.LastError().LineTag(), firstTag);
  // Once an error is recorded, reads give nothing.
  f.Read(buf, 4, got);
  EXPECT_EQ(got, 0u);
  // Taking the error clears it, and reads work again. The views tested above differ: they go on
  // reading while an error is recorded.
  f.TakeError();
  f.Read(buf, 4, got);
  EXPECT_EQ(got, 4u);

  buf_ifile<char> v("x", 1);
  v.Control(nullptr);
  EXPECT_EQ(v.LastError().Code(), Common::kErrNotSupported);
}

TEST(MemoryFiles, OutputFileCollectsWrites) {
  buf_ofile<unsigned char> out;
  uint32_t got = 0;
  out.Write("abc", 3, got);
  EXPECT_EQ(got, 3u);
  out.Write("", 0, got);
  EXPECT_EQ(got, 0u);
  out.Write("de", 2, got);
  out.Flush();
  EXPECT_FALSE(out.HasError());
  std::vector<unsigned char> want = {'a', 'b', 'c', 'd', 'e'};
  // Data leaves the collected bytes in place, so Take can still return them all; keep this order.
  EXPECT_EQ(out.Data(), want);
  EXPECT_EQ(out.Take(), want);
}
