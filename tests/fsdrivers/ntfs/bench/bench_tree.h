#pragma once
// The tree the NTFS benchmarks apply: `files` files of `kib` KiB each in
// folders of 1,000, written under a fresh folder of TMPDIR, with the list
// of their volume paths, one a line.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace NtfsBench {

inline uint64_t Setting(const char* name, uint64_t fallback) {
  const char* v = getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// A new folder of TMPDIR named after `prefix`.
inline std::filesystem::path MakeTempFolder(const std::string& prefix) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  if (!mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp");
  return pattern;
}

// Writes the tree under `src` and its paths into `list`.
inline void WriteTree(const std::filesystem::path& src, const std::filesystem::path& list, uint64_t files,
                      uint64_t kib) {
  std::vector<char> data(kib * 1024);
  std::ofstream paths(list.string());
  for (uint64_t i = 0; i < files; ++i) {
    const std::string folder = "folder " + std::to_string(i / 1000);
    std::filesystem::create_directories(src / folder);
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((i * 131 + k * 7) >> 3);
    const std::string name = "file number " + std::to_string(i) + ".bin";
    std::ofstream(src / folder / name, std::ios::binary).write(data.data(), data.size());
    paths << "/" << folder << "/" << name << "\n";
  }
}

}  // namespace NtfsBench
