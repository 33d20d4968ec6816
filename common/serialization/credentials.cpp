#include "common/serialization/credentials.h"

#include <openssl/blowfish.h>
#if defined(OPENSSL_NO_BF) || defined(OPENSSL_NO_DEPRECATED_3_0)
#error "the credential cipher needs libcrypto's Blowfish calls (BF_set_key, BF_cfb64_encrypt)"
#endif

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "common/crypto_library.h"
#include "common/endian.h"
#include "common/serialization/base64.h"
#include "common/text.h"

namespace {

const char kKeyVariable[] = "CORVANE_CREDENTIAL_KEY";
const char kIvVariable[] = "CORVANE_CREDENTIAL_IV";
const char kSaltVariable[] = "CORVANE_CREDENTIAL_SALT";

// Records written before these became settings used this key, with its NUL.
const uint8_t kDefaultKey[17] = {'3', 'B', '7', 'E', '1', 'D', '0', '5', 'A',
                                 '2', 'F', '8', 'c', '6', '1', 'e', 0};
const uint8_t kDefaultIv[8] = {'C', '4', 'A', '1', 'F', '0', '8', 'E'};
const char16_t kDefaultSalt[] = u"7E2A09F5B13";
constexpr size_t kSaltUnits = 11;
constexpr size_t kMinKeyBytes = 4;
constexpr size_t kMaxKeyBytes = 56;
constexpr size_t kIvBytes = 8;

// Code of the inner record that names why the cipher could not be set up.
constexpr uint32_t kSetUpFailed = 1;

// `why`, when given, is the reason of the inner record.
[[noreturn]] void ThrowSetUpFailure(uint64_t lineTag, const char* cause,
                                    const Common::Error& why = Common::Error()) {
  Common::Error outer = Serialization::SerializerError(lineTag, Serialization::kErrNoData);
  Common::Error inner = Common::Error::ErrorA(lineTag, kSetUpFailed, cause);
  if (why.Failed()) inner.SetReason(why);
  outer.SetReason(inner);
  throw outer;
}

// Wipes key material and plain text before the memory is given back.
struct Wiped {
  std::vector<uint8_t> bytes;
  ~Wiped() {
    if (!bytes.empty()) Common::Crypto::Cleanse(bytes.data(), bytes.size());
  }
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHex(const char* text, std::vector<uint8_t>& out) {
  out.clear();
  for (const char* p = text; *p; p += 2) {
    const int high = HexValue(p[0]);
    const int low = p[1] ? HexValue(p[1]) : -1;
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return true;
}

void ReadKey(std::vector<uint8_t>& key) {
  const char* text = std::getenv(kKeyVariable);
  if (text == nullptr) {
    key.assign(kDefaultKey, kDefaultKey + sizeof kDefaultKey);
    return;
  }
  if (!ParseHex(text, key) || key.size() < kMinKeyBytes || key.size() > kMaxKeyBytes)
    ThrowSetUpFailure(COMMON_LINE_TAG, "CORVANE_CREDENTIAL_KEY must hold 4 to 56 bytes as hexadecimal digits.");
}

void ReadIv(std::vector<uint8_t>& iv) {
  const char* text = std::getenv(kIvVariable);
  if (text == nullptr) {
    iv.assign(kDefaultIv, kDefaultIv + sizeof kDefaultIv);
    return;
  }
  if (!ParseHex(text, iv) || iv.size() != kIvBytes)
    ThrowSetUpFailure(COMMON_LINE_TAG, "CORVANE_CREDENTIAL_IV must hold 8 bytes as hexadecimal digits.");
}

std::u16string ReadSalt() {
  const char* text = std::getenv(kSaltVariable);
  if (text == nullptr) return kDefaultSalt;
  std::u16string salt;
  if (!Common::Utf8ToUtf16(salt, text) || salt.size() != kSaltUnits)
    ThrowSetUpFailure(COMMON_LINE_TAG, "CORVANE_CREDENTIAL_SALT must hold 11 characters.");
  return salt;
}

// The key schedule is set up once per key and kept for the process: every
// packet enciphers two fields, and the setup costs far more than the
// ciphering. The low-level calls need neither a provider nor libcrypto's
// configuration to be loaded. Schedule and key are wiped when the key
// changes and at exit.
class KeySchedule {
 public:
  KeySchedule() = default;
  ~KeySchedule() { Forget(); }
  KeySchedule(const KeySchedule&) = delete;
  KeySchedule& operator=(const KeySchedule&) = delete;

  void Run(const uint8_t* input, uint8_t* output, size_t length, bool encrypt, const std::vector<uint8_t>& key,
           const std::vector<uint8_t>& iv) {
    unsigned char vector[kIvBytes];
    std::copy(iv.begin(), iv.end(), vector);
    int used = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready_ || key_.bytes.size() != key.size() ||
        Common::Crypto::MemoryCompare(key_.bytes.data(), key.data(), key.size()) != 0) {
      Forget();
      key_.bytes = key;
      Common::Crypto::BfSetKey(&schedule_, static_cast<int>(key.size()), key.data());
      ready_ = true;
    }
    Common::Crypto::BfCfb64Encrypt(input, output, static_cast<long>(length), &schedule_, vector, &used,
                                   encrypt ? BF_ENCRYPT : BF_DECRYPT);
    Common::Crypto::Cleanse(vector, sizeof vector);
  }

 private:
  void Forget() {
    Common::Crypto::Cleanse(&schedule_, sizeof schedule_);
    if (!key_.bytes.empty()) Common::Crypto::Cleanse(key_.bytes.data(), key_.bytes.size());
    key_.bytes.clear();
    ready_ = false;
  }

  std::mutex mutex_;
  BF_KEY schedule_{};
  Wiped key_;
  bool ready_ = false;
};

std::vector<uint8_t> RunCipher(const uint8_t* input, size_t length, bool encrypt,
                               const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv) {
  std::vector<uint8_t> output;
  if (length == 0) return output;
  if (length > static_cast<size_t>(LONG_MAX) || length > static_cast<size_t>(INT_MAX))
    ThrowSetUpFailure(COMMON_LINE_TAG, "The credential text is too long.");
  const Common::Error missing = Common::CryptoLibraryFailure();
  if (missing.Failed())
    ThrowSetUpFailure(COMMON_LINE_TAG, "The credential cipher's library cannot be loaded.", missing);
  static KeySchedule schedule;
  output.resize(length);
  schedule.Run(input, output.data(), length, encrypt, key, iv);
  return output;
}

}  // namespace

std::vector<uint8_t> BlowfishCfb64(const uint8_t* input, size_t length, bool encrypt) {
  if (length == 0) return std::vector<uint8_t>();
  Wiped key;
  std::vector<uint8_t> iv;
  ReadKey(key.bytes);
  ReadIv(iv);
  return RunCipher(input, length, encrypt, key.bytes, iv);
}

namespace {

// What an empty value is stored as under the default key, vector and salt.
// Nearly every packet carries empty credentials, and this spares such a
// process loading the cipher's library only to write the same text again;
// the credential tests check it against an independent cipher.
const char16_t kEmptyAtDefaults[] = u"PH3ecCOIRq0iNwUi4VRf5ZE+Rhm8Tw==";

}  // namespace

std::u16string EncodeCredentialText(const std::u16string& value) {
  if (value.empty() && std::getenv(kKeyVariable) == nullptr && std::getenv(kIvVariable) == nullptr &&
      std::getenv(kSaltVariable) == nullptr)
    return kEmptyAtDefaults;
  const std::u16string salt = ReadSalt();
  Wiped plain;
  plain.bytes.resize(2 * (salt.size() + value.size()));
  size_t offset = 0;
  for (char16_t u : salt) {
    Common::PutLE16(&plain.bytes[offset], u);
    offset += 2;
  }
  for (char16_t u : value) {
    Common::PutLE16(&plain.bytes[offset], u);
    offset += 2;
  }
  const std::vector<uint8_t> cipherText = BlowfishCfb64(plain.bytes.data(), plain.bytes.size(), true);
  return Base64EncodeWideString(cipherText.data(), cipherText.size());
}

bool DecodeCredentialText(const std::u16string& stored, std::u16string& value) {
  value.clear();
  if (stored.empty()) return true;
  const size_t saltUnits = ReadSalt().size();
  // It deciphers to a salt's length under any key and vector, and the salt
  // is skipped.
  if (stored == kEmptyAtDefaults) return true;
  // Units above 127 are refused, not narrowed into Base64 characters.
  std::vector<uint8_t> cipherText;
  if (!Base64DecodeWideString(stored, cipherText)) return false;
  Wiped plain;
  plain.bytes = BlowfishCfb64(cipherText.data(), cipherText.size(), false);
  if (plain.bytes.size() % 2 != 0) return false;
  const size_t units = plain.bytes.size() / 2;
  if (units < saltUnits) return false;
  // The salt is skipped, not compared: records written with another salt of
  // the same length still read.
  std::u16string result;
  result.reserve(units - saltUnits);
  for (size_t i = saltUnits; i < units; ++i) result.push_back(Common::GetLE16(&plain.bytes[2 * i]));
  value.swap(result);
  return true;
}

void LoginCredentials::Save(Serialization::Serializer& serializer, const LoginCredentials& credentials) {
  serializer.Write(Serialization::ElementInfo("UserName"), EncodeCredentialText(credentials.userName));
  serializer.Write(Serialization::ElementInfo("Password"), EncodeCredentialText(credentials.password));
}

void LoginCredentials::Load(Serialization::Deserializer& deserializer, LoginCredentials& credentials) {
  std::u16string storedUser;
  std::u16string storedPassword;
  deserializer.Read(Serialization::ElementInfo("UserName"), storedUser);
  deserializer.Read(Serialization::ElementInfo("Password"), storedPassword);
  std::u16string user;
  std::u16string password;
  if (!DecodeCredentialText(storedUser, user) || !DecodeCredentialText(storedPassword, password))
    Serialization::ThrowSerializerError(COMMON_LINE_TAG, Serialization::kErrNoData);
  credentials.userName.swap(user);
  credentials.password.swap(password);
}
