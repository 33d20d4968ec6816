/*
 * Prepares and inspects files with plain POSIX calls, so that a test can check the directory
 * classes against something other than themselves, and turns names and error parameters into
 * strings that compare easily. A failed open fails no test by itself: it shows only in what is
 * read back.
 */
#pragma once
// Small helpers of the local tree's tests: owning pointers, file contents,
// the error's path parameter.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "common/file.h"
#include "filecopy/posix/posix_dir.h"
#include "tests/support/process.h"

namespace PosixTest {

using TestSupport::RunProgram;
using TestSupport::RunResult;

inline std::string ReadAll(const std::string& path) {
  std::string out;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The marker tells a file that cannot be opened from an empty one, which gives "".
  if (fd < 0) return "<none>";
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fd);
  return out;
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
  }
  close(fd);
}

inline bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink still exists.
  return lstat(path.c_str(), &st) == 0;
}

inline std::string PathParam(const Common::Error& e) {
  const char* p = e.GetStringParam("path");
  return p ? p : "";
}

inline std::u16string Wide(const std::string& s) {
  std::u16string out;
  // Without the unsigned step a byte such as 0xE9 could be sign-extended to 0xFFE9.
  for (char c : s) out += static_cast<char16_t>(static_cast<unsigned char>(c));
  return out;
}

inline std::string Narrow(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) out += static_cast<char>(*s & 0xFF);
  return out;
}

}  // namespace PosixTest
