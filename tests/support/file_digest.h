// The SHA-256 of a whole file, as `sha256sum` prints it (64 lowercase hex
// digits), computed in the test's own process. sha256sum hashes a quarter
// gigabyte in over a second here where libcrypto takes a tenth of that, and
// the tests digest their sparse images before and after every command.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace TestSupport {

// The SHA-256 of bytes [offset, offset + length) of the file, as far as
// the file reaches.
inline std::string FileRangeSha256(const std::string& path, uint64_t offset, uint64_t length) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + path;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  // A buffer no larger than what there is to read: a fresh megabyte for
  // every small file is most of digesting a tree of them.
  struct stat st {};
  const uint64_t size = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
  const uint64_t there = size > offset ? std::min(length, size - offset) : 0;
  std::vector<unsigned char> block(static_cast<size_t>(std::max<uint64_t>(4096, std::min<uint64_t>(there, 1u << 20))));
  off_t at = static_cast<off_t>(offset);
  uint64_t left = length;
  bool failed = false;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    const ssize_t n = pread(fd, block.data(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    EVP_DigestUpdate(md.get(), block.data(), static_cast<size_t>(n));
    at += n;
    left -= static_cast<uint64_t>(n);
  }
  close(fd);
  if (failed) return "cannot read " + path;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  EVP_DigestFinal_ex(md.get(), digest, &digestLength);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < digestLength; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

inline std::string FileSha256(const std::string& path) { return FileRangeSha256(path, 0, UINT64_MAX); }

// Every entry of a folder, by name: its size and SHA-256; empty for a folder
// that is not there.
inline std::map<std::string, std::string> FolderFiles(const std::string& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string path = it->path().string();
    std::error_code sized;
    const uintmax_t size = std::filesystem::file_size(it->path(), sized);
    files[it->path().filename().string()] = (sized ? std::string("?") : std::to_string(size)) + " " + FileSha256(path);
  }
  return files;
}

}  // namespace TestSupport
