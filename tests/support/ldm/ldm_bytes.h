#pragma once
// Byte-level helpers for a dynamic-disk database as the tests write it: the
// record body stream over 128-byte blocks and the numbers inside it. Written
// for the test side only; nothing here is shared with the engine's reader.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/endian.h"

namespace LdmTest {

constexpr size_t kBlockBytes = 128;
constexpr size_t kBlockHeader = 16;

// Lays a record body out from byte 0x18 of its first block; every later
// block takes body bytes from 0x10 on.
class BodyWriter {
 public:
  void Byte(uint8_t b) { body_.push_back(b); }
  void Bytes(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    body_.insert(body_.end(), b, b + n);
  }
  // Shortest of 0, 1, 2, 3, 4 or 8 bytes, behind its length byte.
  void Var(uint64_t v) {
    size_t n = 0;
    if (v == 0) n = 0;
    else if (v < (1ull << 8)) n = 1;
    else if (v < (1ull << 16)) n = 2;
    else if (v < (1ull << 24)) n = 3;
    else if (v < (1ull << 32)) n = 4;
    else n = 8;
    Byte(static_cast<uint8_t>(n));
    for (size_t i = n; i > 0; --i) Byte(static_cast<uint8_t>(v >> (8 * (i - 1))));
  }
  void Text(const std::string& s) {
    if (s.size() > 255) throw std::invalid_argument("counted text longer than 255");
    Byte(static_cast<uint8_t>(s.size()));
    Bytes(s.data(), s.size());
  }
  void Fixed32(uint32_t v) {
    uint8_t b[4];
    Common::PutBE32(b, v);
    Bytes(b, 4);
  }
  void Fixed64(uint64_t v) {
    uint8_t b[8];
    Common::PutBE64(b, v);
    Bytes(b, 8);
  }
  // Fixed-size raw field, the text zero-padded.
  void Raw(const std::string& s, size_t n) {
    std::string padded = s.substr(0, n);
    padded.resize(n, '\0');
    Bytes(padded.data(), n);
  }
  const std::vector<uint8_t>& Body() const { return body_; }

 private:
  std::vector<uint8_t> body_;
};

// The fragments of one record: block headers 0x00-0x0F left zero (the area
// writer stamps them), record header in the first block. A body that ends
// on a block's last byte gets one further empty fragment, as the format
// counts fragments from the position after the last body byte.
inline std::vector<std::vector<uint8_t>> Fragments(uint8_t flags, uint8_t revision, uint8_t kind,
                                                   const std::vector<uint8_t>& body) {
  constexpr size_t kFirst = kBlockBytes - 0x18;    // 104
  constexpr size_t kLater = kBlockBytes - kBlockHeader;  // 112
  size_t count = 1;
  if (body.size() >= kFirst) count += (body.size() - kFirst) / kLater + 1;
  std::vector<std::vector<uint8_t>> blocks(count, std::vector<uint8_t>(kBlockBytes, 0));
  size_t at = 0;
  for (size_t k = 0; k < count && at < body.size(); ++k) {
    const size_t from = k == 0 ? 0x18 : kBlockHeader;
    const size_t n = std::min(kBlockBytes - from, body.size() - at);
    std::memcpy(blocks[k].data() + from, body.data() + at, n);
    at += n;
  }
  blocks[0][0x12] = flags;
  blocks[0][0x13] = static_cast<uint8_t>((revision << 4) | (kind & 0x0F));
  Common::PutBE32(blocks[0].data() + 0x14, static_cast<uint32_t>(body.size()));
  return blocks;
}

// Low 16 bits of the byte sum of a 512-byte block without its bytes 0x0A
// and 0x0B, stored big-endian at 0x0A.
inline void StampChecksum(uint8_t* block) {
  uint32_t sum = 0;
  for (size_t i = 0; i < 512; ++i)
    if (i != 0x0A && i != 0x0B) sum += block[i];
  Common::PutBE16(block + 0x0A, static_cast<uint16_t>(sum));
}

// Text "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" to its 16 bytes in text order.
inline std::vector<uint8_t> GuidTextBytes(const std::string& text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  if (out.size() != 16) throw std::invalid_argument("not a GUID text: " + text);
  return out;
}

// The stored form of a disk GUID: its first three groups byte-reversed.
inline std::vector<uint8_t> GuidTextWindowsBytes(const std::string& text) {
  std::vector<uint8_t> b = GuidTextBytes(text);
  std::swap(b[0], b[3]);
  std::swap(b[1], b[2]);
  std::swap(b[4], b[5]);
  std::swap(b[6], b[7]);
  return b;
}

}  // namespace LdmTest
