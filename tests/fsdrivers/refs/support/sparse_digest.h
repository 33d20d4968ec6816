#pragma once
// SHA-256 of an image file that reads only its data extents: a hole that
// gets written becomes data and changes the digest, and a 512 MiB image of
// a few hundred KiB of data hashes at once.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace RefsTestImage {

inline std::string SparseDigest(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  const off_t end = lseek(fd, 0, SEEK_END);
  EVP_DigestUpdate(ctx.get(), &end, sizeof end);
  std::vector<uint8_t> buffer(1 << 16);
  off_t at = 0;
  while (at < end) {
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = end;
    EVP_DigestUpdate(ctx.get(), &data, sizeof data);
    for (off_t p = data; p < hole;) {
      const ssize_t got = pread(fd, buffer.data(), std::min<off_t>(buffer.size(), hole - p), p);
      if (got <= 0) {
        close(fd);
        throw std::runtime_error("cannot read " + path);
      }
      EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(got));
      p += got;
    }
    at = hole;
  }
  close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &length);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(hex[out[i] >> 4]);
    text.push_back(hex[out[i] & 15]);
  }
  return text;
}

}  // namespace RefsTestImage
