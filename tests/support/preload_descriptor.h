#pragma once
// For libraries preloaded into a program under test: whether a descriptor
// is open on the file an environment variable names.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace TestSupport {

inline bool DescriptorOpenOn(int fd, const char* variable) {
  const char* named = getenv(variable);
  if (named == nullptr) return false;
  char wanted[PATH_MAX];
  if (realpath(named, wanted) == nullptr) return false;
  char link[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
  if (n <= 0) return false;
  link[n] = '\0';
  return std::string(link) == wanted;
}

}  // namespace TestSupport
