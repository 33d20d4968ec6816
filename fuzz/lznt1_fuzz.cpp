// libFuzzer target of the LZNT1 decompressor: the first two bytes give the
// output size, the rest is the compressed input. The output buffer is
// exactly that size (the sanitizer catches a byte beyond it), and two runs
// over differently filled buffers agree, so every output byte is written.
// The checked form writes exactly the same bytes, whatever it says of the
// stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "resizer/framework/codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t outputSize = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8;
  const uint8_t* input = data + 2;
  const uint32_t inputSize = static_cast<uint32_t>(size - 2);
  std::unique_ptr<uint8_t[]> a(new uint8_t[outputSize == 0 ? 1 : outputSize]);
  std::unique_ptr<uint8_t[]> b(new uint8_t[outputSize == 0 ? 1 : outputSize]);
  std::memset(a.get(), 0x00, outputSize);
  std::memset(b.get(), 0xFF, outputSize);
  resizer::DecompressLznt1(a.get(), outputSize, input, inputSize);
  resizer::DecompressLznt1(b.get(), outputSize, input, inputSize);
  if (std::memcmp(a.get(), b.get(), outputSize) != 0) std::abort();
  std::memset(b.get(), 0x5A, outputSize);
  const bool wellFormed = resizer::DecompressLznt1Checked(b.get(), outputSize, input, inputSize);
  if (std::memcmp(a.get(), b.get(), outputSize) != 0) std::abort();
  // Same stream, same verdict.
  std::memset(b.get(), 0xA5, outputSize);
  if (resizer::DecompressLznt1Checked(b.get(), outputSize, input, inputSize) != wellFormed) std::abort();
  return 0;
}
