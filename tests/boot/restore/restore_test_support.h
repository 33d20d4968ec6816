#pragma once
// Bytes of MountedDevices records as the tests write and compare them.
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/endian.h"

namespace RestoreTest {

// "aa,bb,..." as .reg files and comparisons want them.
inline std::string HexBytes(const std::string& bytes) {
  std::string text;
  char two[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(bytes[i]));
    text += (i ? "," : "") + std::string(two);
  }
  return text;
}

// The 12-byte record of a disk signature and a byte offset.
inline std::string NtRecord(uint32_t signature, uint64_t offset) {
  std::string bytes(12, '\0');
  Common::PutLE32(&bytes[0], signature);
  Common::PutLE64(&bytes[4], offset);
  return bytes;
}

}  // namespace RestoreTest
