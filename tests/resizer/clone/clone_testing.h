#pragma once
// Containers written byte by byte, independent of the writer under test,
// and the text of a thrown error, for the clone stream's tables.
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"

namespace CloneTesting {

using Bytes = std::vector<uint8_t>;

struct RawRecord {
  uint16_t id;
  Bytes value;
};

// The records exactly as given: no sorting, no trimming.
inline Bytes Container(const std::vector<RawRecord>& records) {
  Bytes out;
  for (const RawRecord& record : records) {
    out.push_back(static_cast<uint8_t>(record.id & 0xFF));
    out.push_back(static_cast<uint8_t>(record.id >> 8));
    const size_t n = record.value.size();
    if (n <= 127) {
      out.push_back(static_cast<uint8_t>(n));
    } else {
      out.push_back(static_cast<uint8_t>((n >> 8) | 0x80));
      out.push_back(static_cast<uint8_t>(n & 0xFF));
    }
    out.insert(out.end(), record.value.begin(), record.value.end());
  }
  return out;
}

// The text of what `call` throws, empty when it throws nothing.
template <class F>
std::string ThrownText(F&& call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return Common::ToUtf8(error.Text());
  }
  return std::string();
}

inline std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

}  // namespace CloneTesting
