/*
 * Checks number parsing and formatting, GUID conversion between bytes and text, and two sources of
 * random bytes in the common library. Expected values come from literal tables or from python3 run
 * as a child process, whose output is split into lines and matched by index. Random draws have no
 * expected value, so those tests look at guard bytes behind the buffer, repeated pieces across
 * refills, threads and a fork, and the spread of byte values. The last two tests fork a child,
 * install a seccomp filter there so that chosen system calls fail, and hand the verdict back as an
 * exit code, which leaves the test process itself unfiltered.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/guid.h"
#include "common/number.h"
#include "common/random.h"
#include "common/text.h"
#include "tests/support/process.h"

namespace {

// A final newline adds no empty entry, so n python print calls give n lines; empty text gives an
// empty vector.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string HexBytes(const uint8_t* b, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[b[i] >> 4]);
    s.push_back(digits[b[i] & 15]);
  }
  return s;
}

// The text python's uuid module gives for each 16-byte value, read as the
// little-endian (bytes_le) or the big-endian (bytes) form.
std::vector<std::string> PythonUuidTexts(const std::vector<std::vector<uint8_t>>& values,
                                         bool littleEndian) {
  // One python process handles the whole batch. With -c, sys.argv[0] is "-c" itself, so the values
  // start at argv[1]. The upper() matches the uppercase digits that ToString writes.
  std::vector<std::string> argv = {
      "python3", "-c",
      std::string("import sys, uuid\n"
                  "for h in sys.argv[1:]:\n"
                  "    print(str(uuid.UUID(") +
          (littleEndian ? "bytes_le" : "bytes") + "=bytes.fromhex(h))).upper())\n"};
  for (const auto& v : values) argv.push_back(HexBytes(v.data(), v.size()));
  return Lines(TestSupport::ToolOutput(argv));
}

// Lets the tables keep narrow text, which failure messages can print directly.
std::u16string W(const char* s) { return Common::ToUtf16(s); }

}  // namespace

// With radix 10 a text may carry either an 0x prefix or an h suffix and is then read as hex, but
// "0x10h" with both fails. With radix 16 neither mark is accepted: "0xff" stops at the x with 0,
// and "ffh" fails after reading 255.
TEST(ParseUInt64, Table) {
  // A sentinel that no row produces by parsing. It separates "output left alone" (empty text,
  // radix 10) from "output set to 0" (blanks only, or empty text with radix 16).
  constexpr uint64_t kUntouched = 0xDEADBEEFu;
  struct Case {
    const char* text;
    uint32_t radix;
    bool ok;
    // Checked on failure too, where the output holds what was read before the offending character:
    // "12ab" leaves 12. On overflow it holds the value before the digit that did not fit, so
    // 18446744073709551616 leaves 1844674407370955161.
    uint64_t value;
  } cases[] = {
      {"42", 10, true, 42},
      {"  42  ", 10, true, 42},
      {"\t7\t", 10, true, 7},
      {" 7 ", 10, true, 7},
      {"7 8", 10, false, 7},
      {"0", 10, true, 0},
      {"0x1F", 10, true, 31},
      {"0X1f", 10, true, 31},
      {"00x10", 10, true, 16},
      {"1fh", 10, true, 31},
      {"1FH ", 10, true, 31},
      {"12h", 10, true, 18},
      {"12ab", 10, false, 12},
      {"0x", 10, false, 0},
      {"0x10h", 10, false, 16},
      {"1x10", 10, false, 1},
      {"0x1x", 10, false, 1},
      {"h", 10, false, 0},
      {"12 h", 10, false, 0x12},
      {"-1", 10, false, 0},
      {"+1", 10, false, 0},
      {"18446744073709551615", 10, true, UINT64_MAX},
      {"18446744073709551616", 10, false, 1844674407370955161u},
      {"0xFFFFFFFFFFFFFFFF", 10, true, UINT64_MAX},
      {"0x10000000000000000", 10, false, 0x1000000000000000u},
      {"FFFFFFFFFFFFFFFFh", 10, true, UINT64_MAX},
      {"ff", 16, true, 255},
      {"0xff", 16, false, 0},
      {"10", 16, true, 16},
      {"ffh", 16, false, 255},
      {"777", 8, true, 0777},
      {"8", 8, false, 0},
      {"zz", 36, true, 35 * 36 + 35},
      {"12", 0x10A, true, 12},  // only the low 8 bits name the radix
      {"", 10, false, kUntouched},
      {"   ", 10, false, 0},
      {"", 16, false, 0},
  };
  for (const Case& c : cases) {
    uint64_t out = kUntouched;
    EXPECT_EQ(Common::ParseUInt64(out, W(c.text), c.radix), c.ok)
        << '"' << c.text << "\" radix " << c.radix;
    EXPECT_EQ(out, c.value) << '"' << c.text << "\" radix " << c.radix;
  }
  uint64_t out = kUntouched;
  // The cast selects the char16_t form; a bare nullptr would fit the char overload equally well.
  // Null text fails without touching the output.
  EXPECT_FALSE(Common::ParseUInt64(out, static_cast<const char16_t*>(nullptr), 10));
  EXPECT_EQ(out, kUntouched);
}

TEST(NumberText, DecimalWriters) {
  struct Case {
    uint64_t value;
    int width;  // 16, 32 or 64
    const char16_t* text;
  } cases[] = {
      {0, 16, u"0"},           {65535, 16, u"65535"},
      {7, 32, u"7"},           {4294967295u, 32, u"4294967295"},
      {1000000, 64, u"1000000"}, {UINT64_MAX, 64, u"18446744073709551615"},
  };
  for (const Case& c : cases) {
    // Runs each value without and with the terminator flag, because the returned count must be the
    // same in both cases.
    for (uint32_t flags : {0u, Common::kFormatTerminate}) {
      char16_t buffer[24];
      // The '#' filling shows exactly which cells were written. The longest case needs 20 digits,
      // a NUL and one guard cell, which fit in 24.
      std::fill(std::begin(buffer), std::end(buffer), u'#');
      uint32_t n = 0;
      if (c.width == 16) n = Common::FormatUInt16(buffer, static_cast<uint16_t>(c.value), flags);
      if (c.width == 32) n = Common::FormatUInt32(buffer, static_cast<uint32_t>(c.value), flags);
      if (c.width == 64) n = Common::FormatUInt64(buffer, c.value, flags);
      const std::u16string expected(c.text);
      // The count leaves out the terminator. This is an ASSERT because n indexes the buffer just
      // below.
      ASSERT_EQ(n, expected.size());
      EXPECT_EQ(std::u16string(buffer, n), expected);
      // Without the flag the cell after the digits must still hold the filling; with it, exactly
      // one NUL is written and the cell after that stays as it was.
      EXPECT_EQ(buffer[n], flags ? u'\0' : u'#');
      EXPECT_EQ(buffer[n + 1], u'#');
    }
  }
  EXPECT_EQ(Common::DecimalText(90210), u"90210");
}

// The FormatHex writers pad to the full width of their type, so 1 as 32 bits gives "00000001",
// while HexText drops leading zeros.
TEST(NumberText, HexWriters) {
  char16_t buffer[20];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  Common::FormatHex8W(buffer, 0x0A, 0);
  // Reading three characters takes in the cell behind the two digits, which proves that no
  // terminator was written.
  EXPECT_EQ(std::u16string(buffer, 3), u"0A#");
  Common::FormatHex16W(buffer, 0xBEEF, Common::kFormatTerminate);
  // This string constructor reads up to a NUL, so it works only because the call above asked for
  // the terminator.
  EXPECT_EQ(std::u16string(buffer), u"BEEF");
  Common::FormatHex32W(buffer, 1, Common::kFormatTerminate);
  EXPECT_EQ(std::u16string(buffer), u"00000001");
  // Earlier calls left digits and NULs in the buffer; without a refill the '#' expected at index
  // 16 would not be reliable.
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  Common::FormatHex64W(buffer, 0x0123456789ABCDEFull, 0);
  EXPECT_EQ(std::u16string(buffer, 17), u"0123456789ABCDEF#");
  Common::FormatHex64W(buffer, 0xFEDCBA9800000001ull, Common::kFormatTerminate);
  EXPECT_EQ(std::u16string(buffer), u"FEDCBA9800000001");
  EXPECT_EQ(Common::HexText(0), u"0");
  // Needs nine digits, so a writer that kept only the low 32 bits would answer "1".
  EXPECT_EQ(Common::HexText(0x100000001ull), u"100000001");
}

TEST(Guid, KnownValue) {
  // The first three fields are stored little-endian: 78 56 34 12 reads as 0x12345678 and BC 9A as
  // 0x9ABC. The last eight bytes appear in the text in stored order.
  const uint8_t bytes[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0x4E,
                             0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0xA7, 0xB8};
  const Common::Guid g = Common::Guid::FromBytes(bytes);
  EXPECT_EQ(g.data1, 0x12345678u);
  EXPECT_EQ(g.data2, 0x9ABCu);
  EXPECT_EQ(g.data3, 0x4EF0u);
  EXPECT_EQ(g.ToString(), "12345678-9ABC-4EF0-A1B2-C3D4E5F6A7B8");

  Common::Guid parsed;
  ASSERT_TRUE(Common::Guid::FromString(parsed, "12345678-9ABC-4EF0-A1B2-C3D4E5F6A7B8"));
  uint8_t back[16];
  parsed.ToBytes(back);
  EXPECT_EQ(HexBytes(back, 16), HexBytes(bytes, 16));
  // Lowercase input parses to the same value, though output is uppercase.
  ASSERT_TRUE(Common::Guid::FromString(parsed, "12345678-9abc-4ef0-a1b2-c3d4e5f6a7b8"));
  EXPECT_EQ(parsed, g);

  char text[Common::Guid::kTextBufferSize];
  // Compares addresses: Format returns the buffer it was given. The characters are compared
  // separately by EXPECT_STREQ.
  EXPECT_EQ(Common::Guid::Format(text, g), text);
  EXPECT_STREQ(text, "12345678-9ABC-4EF0-A1B2-C3D4E5F6A7B8");
  // A null buffer is answered with null.
  EXPECT_EQ(Common::Guid::Format(nullptr, g), nullptr);
}

TEST(Guid, TextMatchesPythonUuid) {
  // Fixed values come first: all bits clear, all bits set, and one whose small, distinct fields
  // reveal a swapped byte. Random values are added below.
  std::vector<std::vector<uint8_t>> values = {
      std::vector<uint8_t>(16, 0x00),
      std::vector<uint8_t>(16, 0xFF),
      {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B},
      {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44, 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7},
      {0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B},
  };
  for (int i = 0; i < 16; ++i) {
    std::vector<uint8_t> v(16);
    Common::GetRandomBytes(v.data(), 16);
    values.push_back(v);
  }
  for (bool little : {true, false}) {
    const std::vector<std::string> expected = PythonUuidTexts(values, little);
    // Guards the indexing below, since a python run that fails would return fewer lines.
    ASSERT_EQ(expected.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      std::string ours;
      std::vector<uint8_t> back(16);
      if (little) {
        const Common::Guid g = Common::Guid::FromBytes(values[i].data());
        ours = g.ToString();
        Common::Guid parsed;
        // Parses python's text rather than ours, so a mistake shared by ToString and FromString
        // cannot cancel itself out.
        ASSERT_TRUE(Common::Guid::FromString(parsed, expected[i].c_str()));
        parsed.ToBytes(back.data());
      } else {
        using BigGuid = Common::GuidTemplate<false>;
        // In this form the bytes stand in the same order as the digits of the text, matching
        // python's bytes= argument.
        const BigGuid g = BigGuid::FromBytes(values[i].data());
        ours = g.ToString();
        BigGuid parsed;
        ASSERT_TRUE(BigGuid::FromString(parsed, expected[i].c_str()));
        parsed.ToBytes(back.data());
      }
      EXPECT_EQ(ours, expected[i]);
      EXPECT_EQ(back, values[i]) << expected[i];
    }
  }
}

TEST(Guid, FromStringRejectsIncompleteText) {
  // Covers missing groups, a last group of ten digits instead of twelve, a wrong or absent
  // separator, surrounding braces, a non-hex character and a leading minus sign.
  const char* bad[] = {
      "",
      "12345678",
      "12345678-9ABC-4EF0-A1B2",
      "12345678-9ABC-4EF0-A1B2-C3D4E5F6A7",
      "12345678 9ABC-4EF0-A1B2-C3D4E5F6A7B8",
      "12345678-9ABC-4EF0-A1B2C3D4E5F6A7B8",
      "{12345678-9ABC-4EF0-A1B2-C3D4E5F6A7B8}",
      "1234567G-9ABC-4EF0-A1B2-C3D4E5F6A7B8",
      "12345678-XABC-4EF0-A1B2-C3D4E5F6A7B8",
      "-12345678-9ABC-4EF0-A1B2-C3D4E5F6A7B8",
  };
  for (const char* text : bad) {
    Common::Guid g;
    EXPECT_FALSE(Common::Guid::FromString(g, text)) << text;
  }
  Common::Guid g;
  EXPECT_FALSE(Common::Guid::FromString(g, nullptr));
  // Fields may be shorter than their full width.
  ASSERT_TRUE(Common::Guid::FromString(g, "1-2-3-0405-060708090A0B"));
  // Short leading fields are taken as numbers and zero-extended on output, so "1" comes back as
  // "00000001".
  EXPECT_EQ(g.ToString(), "00000001-0002-0003-0405-060708090A0B");
}

TEST(Guid, GenerateMakesVersion4) {
  Common::Guid untouched;
  // A recognisable value, so that a write during the refused call below would show.
  untouched.data1 = 0x11111111;
  Common::Guid copy = untouched;
  // Generate refuses a second argument of 1, and a refusal must leave the output as it was.
  EXPECT_FALSE(Common::Guid::Generate(copy, 1));
  EXPECT_EQ(copy, untouched);

  std::set<std::string> seen;
  std::vector<std::string> sample;
  for (int i = 0; i < 2000; ++i) {
    Common::Guid g;
    ASSERT_TRUE(Common::Guid::Generate(g));
    const std::string text = g.ToString();
    ASSERT_EQ(text.size(), 36u);
    // Index 14 is the first digit of the third group, which holds the version. Index 19 starts the
    // fourth group, whose top two bits are 10 for the RFC 4122 variant, leaving 8, 9, A or B.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
    seen.insert(text);
    // Eight texts are enough for python's cross-check and keep its argument list short.
    if (i < 8) sample.push_back(text);
  }
  EXPECT_EQ(seen.size(), 2000u);

  std::vector<std::string> argv = {"python3", "-c",
                                   "import sys, uuid\n"
                                   "for t in sys.argv[1:]:\n"
                                   "    u = uuid.UUID(t)\n"
                                   "    print(u.version, u.variant == uuid.RFC_4122)\n"};
  argv.insert(argv.end(), sample.begin(), sample.end());
  for (const std::string& line : Lines(TestSupport::ToolOutput(argv))) EXPECT_EQ(line, "4 True");
}

// Identifier bytes come from a pool refilled a few thousand bytes at a time:
// draws of every length, straddling many refills, fill exactly their
// buffer, never repeat a 16-byte piece and leave no zeroed run; GUIDs drawn
// after them still differ; and a forked child draws none of what its parent
// draws next.
TEST(RandomBytes, IdentifierBytesNeverRepeatAcrossRefillsOrAFork) {
  // Holds raw 16-byte pieces and, further down, 36-character GUID texts. The lengths differ, so
  // the two kinds cannot collide with each other.
  std::set<std::string> seen;
  const auto draw = [&](uint32_t length) {
    // Eight guard bytes follow the requested length and must keep 0xA5.
    std::vector<uint8_t> buffer(length + 8, 0xA5);
    Common::GetIdentifierBytes(buffer.data(), length);
    for (uint32_t i = length; i < length + 8; ++i) EXPECT_EQ(buffer[i], 0xA5) << "written past " << length;
    // Only whole 16-byte pieces are recorded, since a short tail could repeat by chance. A draw of
    // 17 adds one piece and a draw of 4095 adds 255.
    for (uint32_t at = 0; at + 16 <= length; at += 16) {
      const std::string piece(reinterpret_cast<const char*>(buffer.data()) + at, 16);
      EXPECT_NE(piece, std::string(16, '\0')) << "a zeroed run in a draw of " << length;
      EXPECT_TRUE(seen.insert(piece).second) << "a repeated piece in a draw of " << length;
    }
  };
  // One round asks for 20605 bytes in total. The odd lengths shift later draws off 16-byte
  // boundaries, so refills fall at varying places inside a draw.
  for (int round = 0; round < 3; ++round)
    for (uint32_t length : {16u, 1u, 17u, 4095u, 16u, 4096u, 4097u, 8200u, 48u, 3u, 16u}) draw(length);
  // A null buffer is allowed when the length is zero.
  Common::GetIdentifierBytes(nullptr, 0);
  for (int i = 0; i < 600; ++i) {
    Common::Guid g;
    ASSERT_TRUE(Common::Guid::Generate(g));
    EXPECT_TRUE(seen.insert(g.ToString()).second) << "GUID " << i << " repeats";
  }

  // The child must draw before the parent does. Both start from the same memory at the fork, so a
  // child using an inherited pool would return the very bytes the parent draws next.
  const std::string theirs = TestSupport::OutputOfForkedChild([] {
    std::string ids(8 * 16, '\0');
    Common::GetIdentifierBytes(&ids[0], static_cast<uint32_t>(ids.size()));
    return ids;
  });
  uint8_t mine[8 * 16];
  Common::GetIdentifierBytes(mine, sizeof mine);
  // Adding the parent's next bytes to the earlier ones lets one lookup per piece cover both past
  // and future draws.
  for (int i = 0; i < 8; ++i) seen.insert(std::string(reinterpret_cast<const char*>(mine) + 16 * i, 16));
  ASSERT_EQ(theirs.size(), 8u * 16);
  const char* const bytes = theirs.data();
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(seen.count(std::string(bytes + 16 * i, 16)), 0u) << "the child drew piece " << i << " again";
}

TEST(RandomBytes, FillsWholeBuffers) {
  for (uint32_t length : {1u, 3u, 16u, 17u, 255u, 4096u}) {
    std::vector<uint8_t> a(length + 8, 0xA5);
    std::vector<uint8_t> b(length + 8, 0xA5);
    ASSERT_TRUE(Common::GetRandomBytes(a.data(), length));
    ASSERT_TRUE(Common::GetRandomBytes(b.data(), length));
    for (uint32_t i = length; i < length + 8; ++i) EXPECT_EQ(a[i], 0xA5) << "written past the end";
    // Short draws may agree by chance, a single byte once in 256 times, so only lengths of 16 and
    // up are compared.
    if (length >= 16) {
      EXPECT_NE(a, b) << "two draws of " << length << " bytes agree";
    }
  }
  EXPECT_TRUE(Common::GetRandomBytes(nullptr, 0));

  // A large draw uses every byte value; a buffer left partly unfilled would not.
  std::vector<uint8_t> big(1u << 20, 0);
  ASSERT_TRUE(Common::GetRandomBytes(big.data(), static_cast<uint32_t>(big.size())));
  std::vector<uint32_t> counts(256, 0);
  for (uint8_t byte : big) ++counts[byte];
  for (int v = 0; v < 256; ++v) {
    // 1048576 bytes over 256 values average 4096 each, with a standard deviation of about 64. The
    // limits lie some 17 deviations away, so chance will not trip them.
    EXPECT_GT(counts[v], 3000u) << "byte value " << v;
    EXPECT_LT(counts[v], 5200u) << "byte value " << v;
  }
}

TEST(RandomBytes, ThreadsDrawAtOnce) {
  std::vector<std::vector<uint8_t>> results(8, std::vector<uint8_t>(64, 0));
  std::vector<std::thread> threads;
  // Each thread writes only its own vector, and results is not resized while they run, so the
  // random source is all they share.
  for (auto& r : results)
    threads.emplace_back([&r] {
      for (int i = 0; i < 100; ++i) Common::GetRandomBytes(r.data(), static_cast<uint32_t>(r.size()));
    });
  for (auto& t : threads) t.join();
  // A set drops equal entries, so a smaller size means that two threads ended with the same 64
  // bytes.
  std::set<std::vector<uint8_t>> distinct(results.begin(), results.end());
  EXPECT_EQ(distinct.size(), results.size());
}

namespace {

#if defined(__x86_64__)
// The architecture value that seccomp reports to a filter for system calls made by this build.
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
// Zero marks an architecture without an entry here; DenySyscalls then refuses and the tests that
// need it are skipped.
constexpr uint32_t kAuditArch = 0;
#endif

// Must stay clear of the verdicts the bodies return, 0 to 4, and of the 100 and up used for death
// by signal.
constexpr int kChildSkipped = 77;

// Makes the named system calls fail with the paired errno in this process.
bool DenySyscalls(const std::vector<std::pair<long, int>>& calls) {
  if (kAuditArch == 0) return false;
  std::vector<sock_filter> prog;
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  // Jump offsets count instructions to skip. A matching architecture skips the ALLOW that follows;
  // any other one runs into it, because the numbers compared below belong to this architecture
  // only.
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (const auto& call : calls) {
    // On a match, execution falls into the errno return; otherwise it skips that one instruction
    // and tries the next pair.
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call.first), 0, 1));
    // The errno travels in the low 16 bits of the return value, hence the mask.
    prog.push_back(BPF_STMT(BPF_RET | BPF_K,
                            SECCOMP_RET_ERRNO | (static_cast<uint32_t>(call.second) & 0xFFFF)));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  // The kernel lets an unprivileged process install a filter only after this flag is set.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  // An installed filter cannot be removed, so this may be called only in a process that is about
  // to end.
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

// Runs `body` in a child with the calls denied; answers its exit code.
template <typename Body>
int InChildWithout(const std::vector<std::pair<long, int>>& calls, Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The child leaves through _exit on every normal path, so it neither runs the remaining tests
    // nor flushes output buffers copied from the parent.
    if (!DenySyscalls(calls)) _exit(kChildSkipped);
    // A C library that draws without the system call cannot be tested this way.
    char probe[4];
    // Confirms that the library wrapper really reaches the filtered call before any verdict is
    // given.
    if (getrandom(probe, sizeof probe, 0) >= 0 || errno != ENOSYS) _exit(kChildSkipped);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by signal maps to 100 plus its number, for example 106 for SIGABRT, so a crash is not
  // taken for a verdict.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// ENOSYS is what a kernel without the call answers, and it is the errno the probe in
// InChildWithout checks for.
std::vector<std::pair<long, int>> NoGetrandom() { return {{SYS_getrandom, ENOSYS}}; }

}  // namespace

TEST(RandomBytes, FallsBackToTheDevice) {
  // Verdicts: 0 for two differing draws, 1 for a throw, 2 for equal draws. Both buffers start
  // zeroed, so a call that filled nothing ends in 2.
  const int rc = InChildWithout(NoGetrandom(), [] {
    uint8_t a[64] = {};
    uint8_t b[64] = {};
    try {
      Common::GetRandomBytes(a, sizeof a);
      Common::GetRandomBytes(b, sizeof b);
    } catch (const Common::Error&) {
      return 1;
    }
    return std::memcmp(a, b, sizeof a) != 0 ? 0 : 2;
  });
  if (rc == kChildSkipped) GTEST_SKIP() << "cannot filter system calls here";
  EXPECT_EQ(rc, 0);
}

TEST(RandomBytes, ThrowsWhenNoSourceAnswers) {
  auto calls = NoGetrandom();
  // The C library may open files through either call, so both are denied; SYS_open is not defined
  // on every architecture.
  calls.push_back({SYS_openat, EACCES});
#ifdef SYS_open
  calls.push_back({SYS_open, EACCES});
#endif
  // Also a device opened earlier in this process must not be read.
  calls.push_back({SYS_read, EIO});
  const int rc = InChildWithout(calls, [] {
    uint8_t buffer[32];
    std::memset(buffer, 0, sizeof buffer);
    try {
      Common::GetRandomBytes(buffer, sizeof buffer);
    } catch (const Common::Error& e) {
      if (e.Code() != Common::kRandomSourceFailedCode) return 3;
      // Either errno is right: EACCES when opening the device was refused, EIO when a descriptor
      // opened before the fork was read.
      const uint64_t reason = e.Reason().GetNumberParam("code");
      return reason == EACCES || reason == EIO ? 0 : 4;
    }
    return 1;  // answered with bytes no source delivered
  });
  if (rc == kChildSkipped) GTEST_SKIP() << "cannot filter system calls here";
  EXPECT_EQ(rc, 0);
}
