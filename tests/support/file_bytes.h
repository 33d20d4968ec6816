// A whole file's bytes in one read. Building a string from stream
// iterators costs several calls a byte in the unoptimised test sources,
// and under the sanitizers most of a test that reads images back.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace TestSupport {

// Of a regular file; "" when it cannot be opened.
inline std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  if (!in.seekg(0, std::ios::end)) return bytes;
  const std::streamoff size = in.tellg();
  if (size < 0) return bytes;
  bytes.resize(static_cast<size_t>(size));
  in.seekg(0);
  in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// The same as bytes.
inline std::vector<uint8_t> FileByteVector(const std::string& path) {
  const std::string text = FileBytes(path);
  std::vector<uint8_t> bytes(text.size());
  if (!text.empty()) std::memcpy(bytes.data(), text.data(), text.size());
  return bytes;
}

// `size` bytes from `offset`, NUL bytes where the file ends before them.
inline std::string FileRangeBytes(const std::string& path, uint64_t offset, size_t size) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string data(size, '\0');
  in.read(&data[0], static_cast<std::streamsize>(size));
  return data;
}

}  // namespace TestSupport
