#pragma once
// A small tree of files to fill a test volume with, and their digests.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/file_digest.h"

namespace TestSupport {

// A few files of pseudo-random bytes in `tree`, some in a folder; their
// digests by path.
inline std::map<std::string, std::string> WriteTree(const std::string& tree) {
  std::filesystem::create_directories(tree + "/sub");
  uint32_t state = 0x9E3779B9u;
  std::map<std::string, std::string> digests;
  const std::vector<std::pair<std::string, size_t>> files{
      {"one.bin", 3000}, {"two.bin", 45000}, {"sub/three.bin", 120000}, {"sub/four.txt", 700}, {"five.bin", 260000}};
  for (const auto& f : files) {
    std::string bytes(f.second, '\0');
    for (char& c : bytes) {
      state = state * 1664525u + 1013904223u;
      c = static_cast<char>(state >> 24);
    }
    const std::string path = tree + "/" + f.first;
    std::ofstream(path, std::ios::binary) << bytes;
    digests[f.first] = TestSupport::FileSha256(path);
  }
  return digests;
}

}  // namespace TestSupport
