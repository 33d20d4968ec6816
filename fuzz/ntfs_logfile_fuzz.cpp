// libFuzzer target of the log reset's restart-page treatment: the first
// byte picks the page size (512 to 65536), the rest is the page. Nothing
// outside the page is touched (the buffer is exactly its size), a refused
// page is left byte for byte, a treated one changes only the current LSN
// and client LSNs, the walk ends, and every failure is a Common::Error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "fsdrivers/ntfs/ntfs_logfile_reset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t pageSize = 512u << (data[0] % 8);
  std::vector<uint8_t> page(pageSize, 0);
  std::memcpy(page.data(), data + 1, std::min<size_t>(size - 1, pageSize));
  const std::vector<uint8_t> before = page;
  bool changed = false;
  try {
    changed = ntfs::ResetRestartPage(page.data(), pageSize);
  } catch (const Common::Error&) {
    if (page != before) std::abort();
    return 0;
  }
  if (!changed && page != before) std::abort();
  if (changed) {
    // Only zeros go into client records; the area's first eight bytes may
    // take a smaller LSN.
    const uint32_t area = Common::GetLE16(before.data() + 0x18);
    for (uint32_t i = 0; i < pageSize; ++i) {
      if (page[i] == before[i]) continue;
      if (i >= area && i < area + 8) continue;
      if (page[i] != 0) std::abort();
    }
  }
  return 0;
}
