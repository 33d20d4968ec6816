/*
 * Unpacks one chunk made of a 256-byte table of code lengths followed by a bit stream of literals
 * and back-references. Decompress rebuilds the code from the table, then decodes symbols and
 * writes a literal or copies earlier output until outSize bytes exist. Bits and whole length bytes
 * come from one input position, so the order of reads matters. The code tables are a member
 * rewritten by each call that builds them, so one instance cannot decode two chunks at once.
 */
#include "fsdrivers/ntfs/xpress.h"

#include <cstring>

#include "common/endian.h"

namespace ntfs {

namespace {

constexpr uint32_t kSymbols = 512;
constexpr uint32_t kTableBytes = 256;
constexpr uint32_t kMaxCodeLength = 15;
// Codes up to this length decode in one table step, longer ones bit by bit.
constexpr uint32_t kFastBits = 10;

// Bits are taken from the most significant end of a 32-bit buffer that is
// refilled 16 bits at a time once 15 or fewer remain.
class BitReader {
 public:
  BitReader(const uint8_t* in, uint32_t size) : in_(in), size_(size) {}

  bool Start() {
    // The table and the two 16-bit words that fill the buffer take 260 bytes.
    if (size_ < kTableBytes + 4) return false;
    bits_ = (static_cast<uint32_t>(Common::GetLE16(in_ + kTableBytes)) << 16) | Common::GetLE16(in_ + kTableBytes + 2);
    valid_ = 32;
    pos_ = kTableBytes + 4;
    return true;
  }

  // Zero is set apart because shifting a 32-bit value by 32 is undefined.
  uint32_t Peek(uint32_t n) const { return n == 0 ? 0 : bits_ >> (32 - n); }
  uint32_t Valid() const { return valid_; }

  bool Skip(uint32_t n) {
    if (n > valid_) return false;
    bits_ = n == 32 ? 0 : bits_ << n;
    valid_ -= n;
    Refill();
    return true;
  }

  bool Take(uint32_t n, uint32_t* value) {
    if (n >= 16 || n > valid_) return false;
    *value = Peek(n);
    return Skip(n);
  }

  bool Byte(uint32_t* value) {
    if (pos_ >= size_) return false;
    *value = in_[pos_++];
    return true;
  }

  bool Word(uint32_t* value) {
    if (size_ - pos_ < 2 || pos_ > size_) return false;
    *value = Common::GetLE16(in_ + pos_);
    pos_ += 2;
    return true;
  }

 private:
  void Refill() {
    // While input lasts, this leaves at least 16 bits, which is why Take can serve up to 15
    // without a loop.
    if (valid_ > 15 || pos_ >= size_) return;
    if (size_ - pos_ >= 2) {
      // With 10 bits left the new word is shifted by 6 and lands directly below them.
      bits_ |= static_cast<uint32_t>(Common::GetLE16(in_ + pos_)) << (16 - valid_);
      valid_ += 16;
      pos_ += 2;
    } else {
      bits_ |= static_cast<uint32_t>(in_[pos_]) << (24 - valid_);
      valid_ += 8;
      pos_ += 1;
    }
  }

  const uint8_t* in_;
  uint32_t size_;
  uint32_t bits_ = 0;
  uint32_t valid_ = 0;
  uint32_t pos_ = 0;
};

// Canonical code: symbols ordered by (length, value), codes counted up.
class Code {
 public:
  bool Build(const uint8_t* table) {
    uint16_t counts[kMaxCodeLength + 1] = {};
    uint8_t lengths[kSymbols];
    for (uint32_t i = 0; i < kTableBytes; ++i) {
      // Two symbols share a byte, the even one in the low half; length 0 means the symbol has no
      // code.
      lengths[2 * i] = table[i] & 0x0F;
      lengths[2 * i + 1] = table[i] >> 4;
    }
    for (uint32_t s = 0; s < kSymbols; ++s) ++counts[lengths[s]];
    counts[0] = 0;
    // Every node needs two children or none: the code must be complete.
    uint32_t kraft = 0;
    // Two codes of length 1 give 2 * 16384 = 32768, a complete code; a lone one gives 16384 and is
    // refused.
    for (uint32_t l = 1; l <= kMaxCodeLength; ++l) kraft += uint32_t{counts[l]} << (kMaxCodeLength - l);
    if (kraft != (1u << kMaxCodeLength)) return false;
    uint16_t offsets[kMaxCodeLength + 2] = {};
    for (uint32_t l = 1; l <= kMaxCodeLength; ++l) offsets[l + 1] = static_cast<uint16_t>(offsets[l] + counts[l]);
    for (uint32_t s = 0; s < kSymbols; ++s)
      if (lengths[s]) sorted_[offsets[lengths[s]]++] = static_cast<uint16_t>(s);
    std::memcpy(counts_, counts, sizeof counts_);
    // The short codes go into a table indexed by the next kFastBits bits.
    std::memset(fast_, 0, sizeof fast_);
    uint32_t code = 0, index = 0;
    for (uint32_t l = 1; l <= kMaxCodeLength; ++l) {
      for (uint32_t k = 0; k < counts[l]; ++k, ++code, ++index) {
        if (l > kFastBits) continue;
        // A 3-bit code 5 fills entries 640 to 767, all the 10-bit values that begin with 101.
        const uint32_t first = code << (kFastBits - l);
        const uint32_t span = 1u << (kFastBits - l);
        for (uint32_t j = 0; j < span; ++j) fast_[first + j] = static_cast<uint16_t>((sorted_[index] << 4) | l);
      }
      code <<= 1;
    }
    return true;
  }

  bool Decode(BitReader& bits, uint32_t* symbol) const {
    if (bits.Valid() >= kFastBits) {
      const uint16_t hit = fast_[bits.Peek(kFastBits)];
      // A zero entry means the code is longer than kFastBits, as a stored length is at least 1.
      // Nothing was consumed, so the walk below starts from the first bit.
      if (hit != 0) {
        *symbol = hit >> 4;
        return bits.Skip(hit & 0x0F);
      }
    }
    uint32_t code = 0, first = 0, index = 0;
    for (uint32_t l = 1; l <= kMaxCodeLength; ++l) {
      uint32_t bit;
      if (!bits.Take(1, &bit)) return false;
      code |= bit;
      // With one code of length 1, one of length 2 and two of length 3, the bits 110 reach code 6
      // with first 6 and index 2, which picks sorted_[2].
      const uint32_t count = counts_[l];
      if (code - first < count) {
        *symbol = sorted_[index + code - first];
        return true;
      }
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return false;
  }

 private:
  uint16_t counts_[kMaxCodeLength + 1];
  uint16_t sorted_[kSymbols];
  uint16_t fast_[1u << kFastBits];
};

class Decompressor : public WofDecompressor {
 public:
  using WofDecompressor::WofDecompressor;

  bool Decompress(const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t outSize) override {
    if (outSize == 0) return true;
    if (inSize < kTableBytes || !code_.Build(in)) return false;
    BitReader bits(in, inSize);
    if (!bits.Start()) return false;
    uint32_t produced = 0;
    while (produced < outSize) {
      uint32_t symbol;
      if (!code_.Decode(bits, &symbol)) return false;
      if (symbol < 256) {
        out[produced++] = static_cast<uint8_t>(symbol);
        continue;
      }
      uint32_t length = symbol & 15;
      // Symbol 309 is 256 + 53: length 5, raised to 8 below, and 3 offset bits for distances 8 to
      // 15.
      const uint32_t offsetBits = (symbol - 256) >> 4;
      if (length == 15) {
        uint32_t b;
        // The length byte must be read before the offset bits, because Take may refill and move
        // pos_ past it.
        if (!bits.Byte(&b)) return false;
        if (b == 255) {
          if (!bits.Word(&length)) return false;
        } else {
          length = b + 15;
        }
      }
      length += 3;
      uint32_t low;
      if (!bits.Take(offsetBits, &low)) return false;
      const uint32_t offset = (1u << offsetBits) + low;
      // Keeps the copy from reading before `out` or writing past its end.
      if (offset > produced || length > outSize - produced) return false;
      // Byte by byte: the source may overlap what is being written.
      uint8_t* to = out + produced;
      const uint8_t* from = to - offset;
      for (uint32_t i = 0; i < length; ++i) to[i] = from[i];
      produced += length;
    }
    return true;
  }

 private:
  Code code_;
};

}  // namespace

std::unique_ptr<WofDecompressor> CreateWofDecompressor(uint32_t chunkSize) {
  return std::make_unique<Decompressor>(chunkSize);
}

}  // namespace ntfs
