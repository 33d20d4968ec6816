// The SHA-256 of a whole file, as `sha256sum` prints it (64 lowercase hex
// digits), computed in the test's own process. sha256sum hashes a quarter
// gigabyte in over a second here where libcrypto takes a tenth of that, and
// the tests digest their sparse images before and after every command.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace TestSupport {

inline std::string FileSha256(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + path;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> block(1u << 20);
  off_t at = 0;
  bool failed = false;
  for (;;) {
    const ssize_t n = pread(fd, block.data(), block.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    EVP_DigestUpdate(md.get(), block.data(), static_cast<size_t>(n));
    at += n;
  }
  close(fd);
  if (failed) return "cannot read " + path;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md.get(), digest, &length);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

}  // namespace TestSupport
