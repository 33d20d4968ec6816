#pragma once
// Raw bytes of the image files the data-moving tests lay out: what a test
// reads back and the patterns it leaves where a copy must or must not go.
#include <cstdint>
#include <fstream>
#include <random>
#include <string>

namespace DataMovingTesting {

inline std::string ReadBytes(const std::string& path, uint64_t offset, uint64_t size) {
  std::string bytes(size, '\0');
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  file.read(&bytes[0], static_cast<std::streamsize>(size));
  return bytes;
}

// Bytes from the seed, none of them 0, so that a zeroed byte shows.
inline void WritePattern(const std::string& path, uint64_t offset, uint64_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& b : bytes) b = static_cast<char>(random() | 1);
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace DataMovingTesting
