// libFuzzer target of the XPRESS Huffman chunk decoder: the first two
// bytes give the output size (up to 64 KiB), the rest is the chunk. The
// output buffer is exactly that size with guard bytes after it that must
// stay untouched, and two runs agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fsdrivers/ntfs/xpress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t outSize = static_cast<uint32_t>(data[0] | (data[1] << 8));
  auto d = ntfs::CreateWofDecompressor(16384);
  std::vector<uint8_t> a(outSize + 64, 0x11), b(outSize + 64, 0x22);
  const bool okA = d->Decompress(data + 2, static_cast<uint32_t>(size - 2), a.data(), outSize);
  const bool okB = d->Decompress(data + 2, static_cast<uint32_t>(size - 2), b.data(), outSize);
  if (okA != okB) std::abort();
  for (uint32_t i = outSize; i < a.size(); ++i)
    if (a[i] != 0x11 || b[i] != 0x22) std::abort();
  if (okA && std::memcmp(a.data(), b.data(), outSize) != 0) std::abort();
  return 0;
}
