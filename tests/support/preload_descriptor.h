#pragma once
// For libraries preloaded into a program under test: whether a descriptor
// is open on the file an environment variable names.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace TestSupport {

// The file a descriptor is open on, "" when unknown.
inline std::string DescriptorPath(int fd) {
  char link[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
  if (n <= 0) return "";
  link[n] = '\0';
  return link;
}

// Whether a descriptor is open on a file whose name ends in `suffix`.
inline bool DescriptorNamed(int fd, const std::string& suffix) {
  const std::string path = DescriptorPath(fd);
  return path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

inline bool DescriptorOpenOn(int fd, const char* variable) {
  const char* named = getenv(variable);
  if (named == nullptr) return false;
  char wanted[PATH_MAX];
  if (realpath(named, wanted) == nullptr) return false;
  return DescriptorPath(fd) == wanted;
}

}  // namespace TestSupport
