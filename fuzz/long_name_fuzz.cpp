// libFuzzer target of the FAT long-name check over directory entries: an
// answer is a count of long-name entries that lie, with their short entry,
// inside what was given, and that form the chain the check promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "resizer/framework/codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t available = static_cast<uint32_t>(size / 32);
  if (available == 0) return 0;
  // Exactly the whole entries, so a read beyond them is caught.
  std::vector<uint8_t> entries(data, data + available * 32);
  const std::vector<uint8_t> before = entries;
  const uint32_t n = resizer::CheckLongNameEntries(entries.data(), available);
  if (entries != before) std::abort();
  if (n == 0) return 0;
  if (n > 20 || n >= available) std::abort();
  if ((entries[0] & 0x40) == 0 || (entries[0] & 0xBF) != n) std::abort();
  for (uint32_t k = 1; k < n; ++k)
    if (entries[k * 32] != n - k || entries[k * 32 + 11] != 0x0F) std::abort();
  const uint8_t first = entries[n * 32];
  if (first == 0 || first == 0xE5 || (entries[n * 32 + 11] & 0x08) != 0) std::abort();
  return 0;
}
