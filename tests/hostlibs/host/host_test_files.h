#pragma once
// What a test wrote to a temporary FILE, read back from its start.
#include <cstdio>
#include <string>

namespace HostTest {

inline std::string Contents(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buffer[256];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
  return out;
}

}  // namespace HostTest
