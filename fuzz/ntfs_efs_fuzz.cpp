// libFuzzer target of the "$EFS" value checks: every value ends in
// "corrupted" or "access denied", and no list entry is read outside it
// (the input is copied to a buffer of exactly its size).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/error.h"
#include "fsdrivers/ntfs/ntfs_efs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 20) return 0;
  const std::vector<uint8_t> value(data, data + size);
  try {
    ntfs::CheckEfsValue(value.data(), static_cast<uint32_t>(value.size()));
    std::abort();
  } catch (const Common::Error& e) {
    if (e.Code() != 0x4000D && e.Code() != 0x40014) std::abort();
  }
  return 0;
}
