/*
 * Checks that credential text is stored as Base64 over Blowfish-CFB64 of an 11-unit salt followed
 * by the value in UTF-16LE, and that it reads back. Expected results come from a separate Python
 * cipher, from records built byte by byte, and from round trips. Key, vector and salt are read
 * from environment variables, which the whole process shares, so a Settings object at the top of a
 * test or loop pass starts it from the defaults. The Oracle needs the system Python with its
 * cryptography module, and tests using it assert that before anything else.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/endian.h"
#include "common/serialization/base64.h"
#include "common/serialization/bxml_reader.h"
#include "common/serialization/credentials.h"
#include "common/serialization/serializer.h"
#include "common/serialization/xml_packet_writer.h"
#include "common/text.h"
#include "tests/support/error_testing.h"
#include "tests/support/process.h"

namespace {

using TestSupport::CodeOf;

// Seventeen bytes: the closing NUL is part of the key. A 16-byte key gives Blowfish a different
// schedule, so dropping the last 00 would make the oracle disagree.
const char kDefaultKeyHex[] = "3342374531443035413246386336316500";  // "3B7E1D05A2F8c61e" and NUL
const char kDefaultIvHex[] = "4334413146303845";                    // "C4A1F08E"
// Eleven units, so 22 bytes precede the value in a record. The decoder skips by this length, which
// is why replacement salts in the tests below also have eleven characters.
const char16_t kDefaultSalt[] = u"7E2A09F5B13";

// An independent Blowfish-CFB64: python3-cryptography takes the whole
// 17-byte key (openssl enc would cut it to 16 bytes).
const char kOracle[] = R"PY(
import base64, sys, warnings
warnings.simplefilter("ignore")
from cryptography.hazmat.primitives.ciphers import Cipher, modes
try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import Blowfish
mode, key, iv, data = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]), sys.argv[4]
cipher = Cipher(Blowfish(key), modes.CFB(iv))
if mode == "dec":
    d = cipher.decryptor()
    print((d.update(base64.b64decode(data, validate=True)) + d.finalize()).hex())
else:
    e = cipher.encryptor()
    print(base64.b64encode(e.update(bytes.fromhex(data)) + e.finalize()).decode())
)PY";

// The system python: a pyenv shim earlier in PATH may lack the module.
const char kPython[] = "/usr/bin/python3";

class Oracle {
 public:
  // script_ is built before this body runs, and the temporary stream closes at the end of the
  // statement, so the script is fully written before Run can start it.
  Oracle() { std::ofstream(script_ / "oracle.py") << kOracle; }
  bool Usable() { return TestSupport::RunProgram({kPython, "-c", "import cryptography"}).status == 0; }
  // For "dec", data is Base64 and the answer is hex; for "enc" it is the reverse. Python's print
  // adds a line end, which is trimmed so that callers can compare the answer exactly.
  std::string Run(const std::string& mode, const std::string& keyHex, const std::string& ivHex,
                  const std::string& data) {
    std::string out = TestSupport::RunProgram({kPython, script_ / "oracle.py", mode, keyHex, ivHex, data}).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

 private:
  TestSupport::TempDir script_{"corvane-cred"};
};

// Writes the low byte of each unit first: 'p' (0x0070) gives "7000". A character beyond the BMP is
// two units, so U+1F600 (D83D DE00) gives "3dd800de".
std::string Utf16LeHex(const std::u16string& text) {
  std::string out;
  char buffer[8];
  for (char16_t u : text) {
    std::snprintf(buffer, sizeof buffer, "%02x%02x", u & 0xFF, u >> 8);
    out += buffer;
  }
  return out;
}

// Keeps just the low byte of each unit, so it suits ASCII such as Base64 text; a unit above 0xFF
// would lose its high half.
std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t u : s) out.push_back(static_cast<char>(u));
  return out;
}

std::u16string Widen(const std::string& s) {
  std::u16string out;
  // The cast to uint8_t prevents sign extension where char is signed: byte 0xE9 becomes 0x00E9,
  // not 0xFFE9.
  for (char c : s) out.push_back(static_cast<uint8_t>(c));
  return out;
}

// Restores the credential settings when the test ends.
class Settings {
 public:
  // Clearing at the start keeps values inherited from the caller's environment from changing the
  // expected texts.
  Settings() { Clear(); }
  ~Settings() { Clear(); }
  void Set(const char* name, const char* value) { setenv(name, value, 1); }
  // Static so that a test can go back to the defaults halfway through, between encoding and
  // decoding.
  static void Clear() {
    unsetenv("CORVANE_CREDENTIAL_KEY");
    unsetenv("CORVANE_CREDENTIAL_IV");
    unsetenv("CORVANE_CREDENTIAL_SALT");
  }
};

// The stored form of raw plain bytes, enciphered with the current settings.
std::u16string StoredFromPlain(const std::vector<uint8_t>& plain) {
  // No salt is added here. The caller supplies the whole plain content, which lets tests build
  // records the normal encoder would not, such as an odd byte count or a short salt.
  const std::vector<uint8_t> c = BlowfishCfb64(plain.data(), plain.size(), true);
  return Base64EncodeWideString(c.data(), c.size());
}

std::vector<uint8_t> Utf16Le(const std::u16string& text) {
  std::vector<uint8_t> out(text.size() * 2);
  for (size_t i = 0; i < text.size(); ++i) Common::PutLE16(&out[2 * i], text[i]);
  return out;
}

}  // namespace

TEST(Credentials, RecordsDecipherWithAnIndependentBlowfish) {
  Settings settings;
  Oracle oracle;
  ASSERT_TRUE(oracle.Usable()) << "/usr/bin/python3 needs python3-cryptography (apt-get install python3-cryptography)";

  // Covers no value, one unit, non-ASCII with a surrogate pair, and a long run: 11 + 100 units
  // make 222 bytes, that is 27 cipher blocks and 6 bytes over.
  const std::u16string values[] = {u"", u"a", u"p\u00E4ssw\u00F6rd \U0001F600", std::u16string(100, u'z')};
  for (const std::u16string& value : values) {
    const std::u16string stored = EncodeCredentialText(value);
    EXPECT_EQ(oracle.Run("dec", kDefaultKeyHex, kDefaultIvHex, Narrow(stored)),
              Utf16LeHex(kDefaultSalt + value));
  }
  // And the other way round: a record made by the oracle reads here.
  const std::string made = oracle.Run("enc", kDefaultKeyHex, kDefaultIvHex, Utf16LeHex(u"7E3R21O4Q56qtxlan"));
  std::u16string value;
  ASSERT_TRUE(DecodeCredentialText(Widen(made), value));
  EXPECT_EQ(value, u"secret");

  // The settings change key, vector and salt.
  settings.Set("CORVANE_CREDENTIAL_KEY", "00112233445566778899");
  settings.Set("CORVANE_CREDENTIAL_IV", "a020f1eb99921658");
  settings.Set("CORVANE_CREDENTIAL_SALT", "saltysaltyX");
  const std::u16string stored = EncodeCredentialText(u"pw");
  EXPECT_EQ(oracle.Run("dec", "00112233445566778899", "a020f1eb99921658", Narrow(stored)),
            Utf16LeHex(u"saltysaltyXpw"));
}

TEST(Credentials, SaveAndLoad) {
  Settings settings;
  // Sizes follow from the salt. An empty value is 22 bytes, padded by Base64 to 8 groups or 32
  // characters; "administrator" is 11 + 13 units, 48 bytes, 64 characters; the 9-unit password is
  // 40 bytes, 56 characters.
  const struct {
    LoginCredentials in;
    size_t userChars;
    size_t passwordChars;
  } cases[] = {
      {{u"", u""}, 32, 32},
      {{u"u", u""}, 32, 32},                                   // 24 bytes enciphered
      {{u"administrator", u"p@ss w\u00F6rd"}, 64, 56},         // 48 and 40 bytes
  };
  for (const auto& c : cases) {
    std::unique_ptr<Serialization::Serializer> s;
    Serialization::CreateXMLPacketSerializer(s, xml_parser::ByteOrderMark);
    // This copy shows that Save enciphers what it writes and leaves the caller's fields in plain
    // form.
    const LoginCredentials before = c.in;
    LoginCredentials::Save(*s, c.in);
    EXPECT_EQ(c.in.userName, before.userName);
    EXPECT_EQ(c.in.password, before.password);
    const std::vector<uint8_t> doc = s->TakeDocument();
    const std::string text(doc.begin(), doc.end());
    EXPECT_EQ(text.find("administrator"), std::string::npos);

    // Reads the fields as ordinary strings to see the stored text itself. Load then gets its own
    // deserializer over the same bytes, so it starts from the beginning.
    Serialization::XMLPacketDeserializer raw(doc.data(), doc.size(), 0);
    std::u16string storedUser;
    std::u16string storedPassword;
    raw.Read("UserName", storedUser);
    raw.Read("Password", storedPassword);
    EXPECT_EQ(storedUser.size(), c.userChars);
    EXPECT_EQ(storedPassword.size(), c.passwordChars);

    Serialization::XMLPacketDeserializer d(doc.data(), doc.size(), 0);
    // Old contents make sure that Load overwrites both fields, even when the stored value is
    // empty.
    LoginCredentials out{u"old user", u"old password"};
    LoginCredentials::Load(d, out);
    EXPECT_EQ(out.userName, c.in.userName);
    EXPECT_EQ(out.password, c.in.password);
  }
}

TEST(Credentials, BadRecordsAreFailuresNotEmptyValues) {
  Settings settings;
  std::vector<uint8_t> oddBytes = Utf16Le(u"7E2A09F5B13pw");
  // 13 units and this byte make 27 bytes, which Base64 encodes as 36 characters without padding.
  // The text is therefore well formed, and the odd count alone must cause the refusal.
  oddBytes.push_back(0x41);
  const struct {
    std::u16string stored;
    const char* what;
  } refused[] = {
      {u"@@@@", "not Base64"},
      {u"QUJD=", "bad padding"},
      {EncodeCredentialText(u"x").substr(0, 30), "cut inside a group"},
      {u"    ", "no bytes at all"},
      {StoredFromPlain(oddBytes), "odd byte count"},
      {StoredFromPlain(Utf16Le(u"7E2A09F5B1")), "fewer units than the salt"},
      {u"\u0141" + EncodeCredentialText(u"x").substr(1), "unit above 127"},
  };
  for (const auto& c : refused) {
    // A refusal must also empty the output, so a caller that overlooks the result does not go on
    // with an earlier value.
    std::u16string value = u"left over";
    EXPECT_FALSE(DecodeCredentialText(c.stored, value)) << c.what;
    EXPECT_TRUE(value.empty()) << c.what;
  }

  // Empty stored text is a valid empty value, unlike the four spaces above, which are text that
  // yields no bytes.
  std::u16string value = u"x";
  EXPECT_TRUE(DecodeCredentialText(u"", value));
  EXPECT_TRUE(value.empty());
  value = u"x";
  EXPECT_TRUE(DecodeCredentialText(StoredFromPlain(Utf16Le(kDefaultSalt)), value)) << "exactly the salt";
  EXPECT_TRUE(value.empty());

  // Load refuses the record and keeps both fields.
  std::unique_ptr<Serialization::Serializer> s;
  Serialization::CreateXMLPacketSerializer(s, xml_parser::ByteOrderMark);
  // The good record comes first on purpose: if Load assigned the user name before deciphering the
  // password, the check for "keep" below would fail.
  s->Write("UserName", EncodeCredentialText(u"user"));
  s->Write("Password", std::u16string(u"@@@@"));
  const std::vector<uint8_t> doc = s->TakeDocument();
  Serialization::XMLPacketDeserializer d(doc.data(), doc.size(), 0);
  LoginCredentials creds{u"keep", u"these"};
  try {
    LoginCredentials::Load(d, creds);
    FAIL() << "a bad record loaded";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), Serialization::kErrNoData);
    EXPECT_EQ(Common::ToUtf8(e.Text()), "SERIALIZER_ERROR_NO_DATA");
  }
  EXPECT_EQ(creds.userName, u"keep");
  EXPECT_EQ(creds.password, u"these");
}

TEST(Credentials, TheSaltIsSkippedNotCompared) {
  Settings settings;
  settings.Set("CORVANE_CREDENTIAL_SALT", "ABCDEFGHIJK");
  const std::u16string stored = EncodeCredentialText(u"value");
  // Key and vector were at their defaults all along, so this changes the salt alone. The decoder
  // drops the first eleven units whatever they hold.
  Settings::Clear();
  std::u16string value;
  ASSERT_TRUE(DecodeCredentialText(stored, value));
  EXPECT_EQ(value, u"value");
}

TEST(Credentials, MalformedSettingsFailEveryUse) {
  const struct {
    const char* name;
    const char* value;
  } cases[] = {
      {"CORVANE_CREDENTIAL_KEY", "3B1R5F52H8F4m33k"},  // not hexadecimal
      {"CORVANE_CREDENTIAL_KEY", "001122"},            // 3 bytes
      {"CORVANE_CREDENTIAL_KEY", "0"},
      {"CORVANE_CREDENTIAL_IV", "00112233"},
      {"CORVANE_CREDENTIAL_IV", "gg11223344556677"},
      {"CORVANE_CREDENTIAL_SALT", "short"},
  };
  for (const auto& c : cases) {
    // Made anew for each case; otherwise a bad key from one pass would still be set and could
    // cause the failure expected of the next.
    Settings settings;
    settings.Set(c.name, c.value);
    try {
      EncodeCredentialText(u"pw");
      FAIL() << c.name << "=" << c.value;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), Serialization::kErrNoData);
      EXPECT_EQ(e.Reason().Code(), 1u);
      const std::string why = Common::ToUtf8(e.Reason().Text());
      // The outer error is the general no-data one, so the reason has to name the variable at
      // fault.
      EXPECT_NE(why.find(c.name), std::string::npos) << why;
    }
  }
}

TEST(Credentials, CipherKeepsLengthAndInverts) {
  Settings settings;
  EXPECT_TRUE(BlowfishCfb64(nullptr, 0, true).empty());
  // Lengths 1, 5, 9 up to 41 are never a multiple of the 8-byte block, so each ends in a partial
  // block. CFB works as a stream and adds no padding.
  for (size_t n = 1; n <= 41; n += 4) {
    std::vector<uint8_t> plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 37 + 1);
    const std::vector<uint8_t> c = BlowfishCfb64(plain.data(), n, true);
    ASSERT_EQ(c.size(), n);
    EXPECT_NE(c, plain);
    EXPECT_EQ(BlowfishCfb64(c.data(), n, false), plain);
  }
  EXPECT_EQ(CodeOf([] { EncodeCredentialText(u"x"); }), 0u);
}

// The key schedule is kept between uses: a changed key must take effect at
// once, a key set back must give the first key's texts again, and uses from
// several threads must not mix schedules.
TEST(Credentials, AChangedKeyTakesEffectAtTheNextUse) {
  Settings settings;
  Oracle oracle;
  ASSERT_TRUE(oracle.Usable()) << "/usr/bin/python3 needs python3-cryptography (apt-get install python3-cryptography)";
  const std::u16string first = EncodeCredentialText(u"pw");
  // The second key differs from the first in its last byte alone, and "00112233" is a prefix of
  // the first, so a kept schedule must be matched on the full key and its length. The default
  // returns twice, each time after another key.
  const struct {
    const char* key;  // nullptr: the default
  } steps[] = {{"00112233445566778899"}, {"0011223344556677889A"}, {nullptr}, {"00112233"}, {nullptr}};
  for (const auto& step : steps) {
    if (step.key == nullptr)
      unsetenv("CORVANE_CREDENTIAL_KEY");
    else
      settings.Set("CORVANE_CREDENTIAL_KEY", step.key);
    const std::string keyHex = step.key == nullptr ? kDefaultKeyHex : step.key;
    const std::u16string stored = EncodeCredentialText(u"pw");
    EXPECT_EQ(oracle.Run("dec", keyHex, kDefaultIvHex, Narrow(stored)), Utf16LeHex(std::u16string(kDefaultSalt) + u"pw"))
        << keyHex;
    std::u16string value;
    ASSERT_TRUE(DecodeCredentialText(stored, value));
    EXPECT_EQ(value, u"pw");
    // Nothing random enters a record, so equal settings and an equal value give identical text.
    if (step.key == nullptr) EXPECT_EQ(stored, first);
  }
}

// An empty value's text is the cipher's own under every mix of settings,
// the defaults' included, and reads back as empty; with any setting given
// it is enciphered afresh.
TEST(Credentials, AnEmptyValueIsStoredAsTheCipherStoresIt) {
  const struct {
    const char* key;  // nullptr: not set
    const char* iv;
    const char* salt;
  } cases[] = {
      {nullptr, nullptr, nullptr},
      {"00112233445566778899", nullptr, nullptr},
      {nullptr, "a020f1eb99921658", nullptr},
      {nullptr, nullptr, "saltysaltyX"},
      {"00112233445566778899", "a020f1eb99921658", "saltysaltyX"},
  };
  // Carries the text made with no settings out of the first loop, for the second to read under a
  // foreign key or vector.
  std::u16string atDefaults;
  for (const auto& c : cases) {
    Settings settings;
    if (c.key) settings.Set("CORVANE_CREDENTIAL_KEY", c.key);
    if (c.iv) settings.Set("CORVANE_CREDENTIAL_IV", c.iv);
    if (c.salt) settings.Set("CORVANE_CREDENTIAL_SALT", c.salt);
    const std::u16string salt = c.salt ? Widen(c.salt) : std::u16string(kDefaultSalt);
    const std::u16string stored = EncodeCredentialText(u"");
    EXPECT_EQ(stored, StoredFromPlain(Utf16Le(salt))) << (c.key ? c.key : "-") << (c.iv ? c.iv : "-") << (c.salt ? c.salt : "-");
    std::u16string value = u"old";
    ASSERT_TRUE(DecodeCredentialText(stored, value));
    EXPECT_EQ(value, u"");
      if (!c.key && !c.iv && !c.salt) atDefaults = stored;
  }
  // Every text of a salt's length reads as an empty value, under any key
  // and vector: the defaults' text too.
  for (const char* name : {"CORVANE_CREDENTIAL_KEY", "CORVANE_CREDENTIAL_IV"}) {
    Settings settings;
    // Picks a value to fit the variable: the key's name ends in 'Y', the vector's in 'V'.
    // Deciphering keeps the 22 bytes' length, and all of them are skipped as salt, so the wrong
    // key or vector still leaves an empty value.
    settings.Set(name, std::string(name).back() == 'Y' ? "00112233445566778899" : "a020f1eb99921658");
    std::u16string value = u"old";
    ASSERT_TRUE(DecodeCredentialText(atDefaults, value)) << name;
    EXPECT_EQ(value, u"") << name;
  }
}

TEST(Credentials, ThreadsCipheringAtOnceGetTheSameTexts) {
  Settings settings;
  // Made before the threads start, and the environment is not changed while they run, so any
  // difference must come from the ciphering itself.
  const std::u16string expected = EncodeCredentialText(u"secret");
  std::vector<std::thread> threads;
  // One int per thread: separate elements can be written without a lock, which the packed bits of
  // vector<bool> would not allow.
  std::vector<int> wrong(4, 0);
  for (size_t t = 0; t < wrong.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::u16string value;
        if (EncodeCredentialText(u"secret") != expected || !DecodeCredentialText(expected, value) || value != u"secret")
          ++wrong[t];
      }
    });
  // Joining first makes the counts complete and visible to this thread before they are checked.
  for (std::thread& thread : threads) thread.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}
