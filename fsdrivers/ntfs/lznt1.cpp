/*
 * Compresses a buffer into LZNT1 chunks with a greedy search for earlier matches. CompressLznt1
 * cuts the input into pieces and hands each to CompressChunk, whose match tables start empty, so
 * no back-reference reaches outside its own chunk. The caller then keeps either that result or the
 * raw bytes and writes the header in front.
 */
#include "fsdrivers/ntfs/lznt1.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"

namespace ntfs {

namespace {

constexpr uint32_t kHashBits = 12;
constexpr uint32_t kNoPosition = 0xFFFFFFFFu;
// Candidates looked at per position: keeps the work linear in the input.
constexpr uint32_t kChainSteps = 24;
constexpr uint32_t kMinMatch = 3;

// Reads three bytes, so callers must have that many left. Collisions do no harm, since candidates
// are compared byte by byte.
uint32_t Hash3(const uint8_t* p) {
  return ((uint32_t{p[0]} << 8) ^ (uint32_t{p[1]} << 4) ^ p[2]) & ((1u << kHashBits) - 1);
}

// Bits of a back-reference given to its length at position p of a chunk:
// the offset takes as many as reaching p needs, at least four.
uint32_t LengthBits(uint32_t p) {
  // Positions up to 16 give 12 length bits, 17 gives 11, and anything above 2048 gives 4. A
  // decoder derives the same split from its output position, so it must not change.
  uint32_t bits = 12;
  while (bits > 4 && (1u << (16 - bits)) < p) --bits;
  return bits;
}

// The chunk's compressed data (no header) into out; its size.
uint32_t CompressChunk(const uint8_t* in, uint32_t n, std::vector<uint8_t>& out) {
  std::vector<uint32_t> head(1u << kHashBits, kNoPosition);
  std::vector<uint32_t> previous(n, kNoPosition);
  const size_t start = out.size();
  uint32_t p = 0;
  while (p < n) {
    const size_t flagAt = out.size();
    out.push_back(0);
    uint8_t flags = 0;
    for (int bit = 0; bit < 8 && p < n; ++bit) {
      const uint32_t lengthBits = LengthBits(p);
      const uint32_t maxOffset = std::min<uint32_t>(p, 1u << (16 - lengthBits));
      const uint32_t maxLength = std::min<uint32_t>((1u << lengthBits) - 1 + kMinMatch, n - p);
      uint32_t bestLength = 0, bestOffset = 0;
      if (maxLength >= kMinMatch) {
        uint32_t candidate = head[Hash3(in + p)];
        for (uint32_t step = 0; step < kChainSteps && candidate != kNoPosition; ++step) {
          const uint32_t offset = p - candidate;
          // The chain runs from newest to oldest, so every later candidate would be farther still.
          if (offset > maxOffset) break;
          // The match may run past p into the bytes being matched; a decoder copying byte by byte
          // has produced them by then.
          uint32_t length = 0;
          while (length < maxLength && in[candidate + length] == in[p + length]) ++length;
          if (length > bestLength) {
            bestLength = length;
            bestOffset = offset;
            if (length == maxLength) break;
          }
          candidate = previous[candidate];
        }
        // A run of one byte repeated matches at offset 1 however long.
        if (p > 0 && bestLength < maxLength && in[p - 1] == in[p]) {
          uint32_t length = 0;
          while (length < maxLength && in[p + length] == in[p - 1]) ++length;
          if (length > bestLength) {
            bestLength = length;
            bestOffset = 1;
          }
        }
      }
      const uint32_t take = bestLength >= kMinMatch ? bestLength : 1;
      if (take == 1) {
        out.push_back(in[p]);
      } else {
        flags |= static_cast<uint8_t>(1u << bit);
        // Offset and length are stored less their minimums: at p = 20 with 11 length bits, offset
        // 3 and length 10 give (2 << 11) | 7 = 0x1007.
        const uint16_t token =
            static_cast<uint16_t>(((bestOffset - 1) << lengthBits) | (bestLength - kMinMatch));
        out.push_back(static_cast<uint8_t>(token & 0xFF));
        out.push_back(static_cast<uint8_t>(token >> 8));
      }
      // Positions inside a match are entered too, so later matches can start there; the last two
      // have too few bytes to hash.
      for (uint32_t i = 0; i < take; ++i, ++p) {
        if (p + kMinMatch > n) continue;
        const uint32_t h = Hash3(in + p);
        previous[p] = head[h];
        head[h] = p;
      }
    }
    out[flagAt] = flags;
  }
  return static_cast<uint32_t>(out.size() - start);
}

}  // namespace

std::vector<uint8_t> CompressLznt1(const uint8_t* input, uint32_t size) {
  std::vector<uint8_t> out;
  out.reserve(size_t{size} + size / kLznt1ChunkBytes * 2 + 2);
  std::vector<uint8_t> chunk;
  for (uint32_t at = 0; at < size; at += kLznt1ChunkBytes) {
    const uint32_t n = std::min(kLznt1ChunkBytes, size - at);
    chunk.clear();
    const uint32_t packed = CompressChunk(input + at, n, chunk);
    // A full chunk of literals packs to 4096 + 512 = 4608 bytes and is stored, while 100 literals
    // pack to 113 and stay compressed. The 4096 limit keeps packed - 1 within the header's 12 size
    // bits.
    const bool store = packed > kLznt1ChunkBytes || (n == kLznt1ChunkBytes && packed >= n);
    const size_t headerAt = out.size();
    out.resize(headerAt + 2);
    if (store) {
      // A stored chunk is always a whole chunk: a short one is padded.
      Common::PutLE16(out.data() + headerAt, static_cast<uint16_t>(0x3000 | (kLznt1ChunkBytes - 1)));
      out.insert(out.end(), input + at, input + at + n);
      out.resize(out.size() + (kLznt1ChunkBytes - n), 0);
    } else {
      Common::PutLE16(out.data() + headerAt, static_cast<uint16_t>(0xB000 | (packed - 1)));
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
  }
  return out;
}

}  // namespace ntfs
