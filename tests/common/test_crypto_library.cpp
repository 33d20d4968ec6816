// The calls opened from libcrypto by name give what libcrypto's own give.
#include <gtest/gtest.h>

#include <openssl/blowfish.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/crypto_library.h"

namespace {

using namespace Common::Crypto;

// Writes the high half of a byte first and in lower case, so 0x0a becomes "0a" and the result is
// twice `size` characters long. The expected digests below are spelled the same way.
std::string Hex(const unsigned char* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// The digest of `text` by `type`, fed in pieces of `piece` bytes (0: in one).
std::string DigestHex(const EVP_MD* type, const std::string& text, size_t piece) {
  EVP_MD_CTX* context = MdCtxNew();
  EXPECT_NE(context, nullptr);
  EXPECT_EQ(DigestInitEx(context, type, nullptr), 1);
  // One more than the text's length puts the whole text in one piece and keeps the step above 0,
  // without which the loop would not advance. For an empty text the loop body does not run, so the
  // digest comes from init and final alone.
  if (piece == 0) piece = text.size() + 1;
  for (size_t at = 0; at < text.size(); at += piece)
    EXPECT_EQ(DigestUpdate(context, text.data() + at, std::min(piece, text.size() - at)), 1);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(DigestFinalEx(context, digest, &size), 1);
  MdCtxFree(context);
  return Hex(digest, size);
}

TEST(CryptoLibrary, OpensByTheSonameTheBuildFound) {
  EXPECT_FALSE(Common::CryptoLibraryFailure().Failed());
  // rfind with start position 0 can match only at the very front, so this is a prefix test; the
  // version number behind the prefix is left open.
  EXPECT_EQ(std::string(Common::CryptoLibraryName()).rfind("libcrypto.so.", 0), 0u);
  EXPECT_NO_THROW(Common::RequireCryptoLibrary(1, 0x70001, "Internal error: MD5 failed"));
}

TEST(CryptoLibrary, DigestKnownVectors) {
  const std::string digits = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
  const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const EVP_MD* (*const md5)() = Md5;
  const EVP_MD* (*const sha256)() = Sha256;
  // Splitting must not alter a digest. The 80 digits outgrow MD5's 64-byte block: pieces of 7 end
  // with one of 3 bytes, and a piece of 64 fills a block exactly and leaves 16. The 56 letters of
  // `two` fit in one SHA-256 block but their padding does not, so a second block is needed.
  const struct {
    const EVP_MD* (*type)();
    std::string text;
    size_t piece;
    const char* digest;
  } cases[] = {
      {md5, "", 0, "d41d8cd98f00b204e9800998ecf8427e"},
      {md5, "abc", 0, "900150983cd24fb0d6963f7d28e17f72"},
      {md5, "abc", 1, "900150983cd24fb0d6963f7d28e17f72"},
      {md5, digits, 0, "57edf4a22be3c955ac49da2e2107b67a"},
      {md5, digits, 7, "57edf4a22be3c955ac49da2e2107b67a"},
      {md5, digits, 64, "57edf4a22be3c955ac49da2e2107b67a"},
      {sha256, "", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {sha256, "abc", 0, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {sha256, two, 0, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {sha256, two, 5, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DigestHex(c.type(), c.text, c.piece), c.digest) << c.text.size() << "/" << c.piece;
}

TEST(CryptoLibrary, ContextIsReusedAfterInit) {
  EVP_MD_CTX* context = MdCtxNew();
  ASSERT_NE(context, nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  for (int round = 0; round < 2; ++round) {
    // Init must drop what the first round left behind; otherwise the second digest would cover
    // more than the three bytes "abc".
    ASSERT_EQ(DigestInitEx(context, Md5(), nullptr), 1);
    ASSERT_EQ(DigestUpdate(context, "abc", 3), 1);
    ASSERT_EQ(DigestFinalEx(context, digest, &size), 1);
    EXPECT_EQ(Hex(digest, size), "900150983cd24fb0d6963f7d28e17f72");
  }
  MdCtxFree(context);
  MdCtxFree(nullptr);
}

// Blowfish CFB64 over the classic test key, vector and text (29 bytes, with
// the text's NUL).
TEST(CryptoLibrary, BlowfishCfb64KnownVector) {
  const unsigned char key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                 0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};
  const unsigned char iv[8] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  const char plain[] = "7654321 Now is the time for ";
  const unsigned char expected[29] = {0xE7, 0x32, 0x14, 0xA2, 0x82, 0x21, 0x39, 0xCA, 0xF2, 0x6E,
                                      0xCF, 0x6D, 0x2E, 0xB9, 0xE7, 0x6E, 0x3D, 0xA3, 0xDE, 0x04,
                                      0xD1, 0x51, 0x72, 0x00, 0x51, 0x9D, 0x57, 0xA6, 0xC3};
  BF_KEY schedule;
  BfSetKey(&schedule, sizeof key, key);
  // In one call, and in pieces that carry the position in the block over.
  for (size_t piece : {sizeof plain, size_t{3}, size_t{8}}) {
    // The cipher keeps its running state in `vector` and `used`, so each piece size starts from a
    // fresh copy of `iv` and position 0. With pieces of 3, `used` goes 3, 6, 1: the third piece
    // crosses the 8-byte block.
    unsigned char vector[8];
    std::memcpy(vector, iv, sizeof vector);
    int used = 0;
    unsigned char cipher[sizeof plain];
    for (size_t at = 0; at < sizeof plain; at += piece) {
      const size_t n = std::min(piece, sizeof plain - at);
      BfCfb64Encrypt(reinterpret_cast<const unsigned char*>(plain) + at, cipher + at, static_cast<long>(n), &schedule,
                     vector, &used, BF_ENCRYPT);
    }
    EXPECT_EQ(Hex(cipher, sizeof cipher), Hex(expected, sizeof expected)) << piece;

    // Decryption must start from the state encryption started from, not from where it ended. It
    // uses the same schedule and takes the ciphertext in one call, whatever the piece size was.
    std::memcpy(vector, iv, sizeof vector);
    used = 0;
    unsigned char back[sizeof plain];
    BfCfb64Encrypt(cipher, back, sizeof cipher, &schedule, vector, &used, BF_DECRYPT);
    EXPECT_EQ(std::memcmp(back, plain, sizeof plain), 0) << piece;
  }
}

TEST(CryptoLibrary, CleanseAndCompare) {
  std::vector<uint8_t> a = {1, 2, 3, 4, 5};
  const std::vector<uint8_t> same = a;
  std::vector<uint8_t> other = a;
  other[4] = 6;
  EXPECT_EQ(MemoryCompare(a.data(), same.data(), a.size()), 0);
  EXPECT_NE(MemoryCompare(a.data(), other.data(), a.size()), 0);
  // The vectors differ only at index 4, so a compare of four bytes must find them equal.
  EXPECT_EQ(MemoryCompare(a.data(), other.data(), 4), 0);
  Cleanse(a.data(), a.size());
  EXPECT_EQ(a, std::vector<uint8_t>(5, 0));
}

}  // namespace
