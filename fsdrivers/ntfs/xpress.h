#pragma once
// Decompressor of one LZ77+Huffman (XPRESS Huffman) chunk, the format of
// WOF-compressed files and of WIM resources.
#include <cstdint>
#include <memory>

namespace ntfs {

class WofDecompressor {
 public:
  explicit WofDecompressor(uint32_t chunkSize) : chunkSize_(chunkSize) {}
  virtual ~WofDecompressor() = default;
  // One chunk that must yield exactly outSize bytes; false for malformed
  // input, never more than outSize bytes written. Never throws for bad data.
  virtual bool Decompress(const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t outSize) = 0;
  uint32_t ChunkSize() const { return chunkSize_; }

 private:
  uint32_t chunkSize_;
};

std::unique_ptr<WofDecompressor> CreateWofDecompressor(uint32_t chunkSize);

}  // namespace ntfs
