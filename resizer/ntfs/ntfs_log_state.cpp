// The state of $LogFile as its first restart page tells it: a log never
// used (all 0xFF, as a fresh format leaves it) or one whose restart area
// has no client or says the volume is clean has nothing to replay.
#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "resizer/framework/containers.h"
#include "resizer/ntfs/ntfs_logfile.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {
namespace ntfs {

namespace {

constexpr uint32_t kFirstPage = 4096;
constexpr uint32_t kLargestPage = 65536;

bool AllOnes(const uint8_t* bytes, uint32_t length) {
  return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0xFF; });
}

}  // namespace

bool RestoreUpdateSequence(uint8_t* buffer, uint32_t smallestOffset, uint32_t size) {
  const uint32_t n = size / kFixupBlock;
  const uint32_t offset = Common::GetLE16(buffer + frh::kUsaOffset);
  const uint32_t count = Common::GetLE16(buffer + frh::kUsaCount);
  if (n == 0 || count != n + 1 || offset < smallestOffset || offset + 2 * n + 4 > kFixupBlock) return false;
  const uint16_t usn = Common::GetLE16(buffer + offset);
  if (usn == 0) return false;
  for (uint32_t i = 1; i <= n; ++i) {
    uint8_t* last = buffer + i * kFixupBlock - 2;
    if (Common::GetLE16(last) != usn) return false;
    std::memcpy(last, buffer + offset + 2 * i, 2);
  }
  return true;
}

bool IsLogClean(uint64_t size, uint32_t sectorSize, const LogStartReader& read) {
  if (size < kFirstPage) return false;
  const uint32_t first = std::max(kFirstPage, sectorSize);
  Buffer page;
  AllocateAlignedBuffer(page, kLargestPage, sectorSize);
  read(page.data, first);
  if (AllOnes(page.data, kFirstPage)) return true;
  if (Common::GetLE32(page.data + rstr::kMagic) != rstr::kMagicValue) return false;
  const uint32_t pageSize = Common::GetLE32(page.data + rstr::kSystemPageSize);
  if (pageSize < kFixupBlock || pageSize > kLargestPage || (pageSize & (pageSize - 1)) != 0 || pageSize > size)
    return false;
  if (pageSize > first) read(page.data, std::max(sectorSize, pageSize));
  if (!RestoreUpdateSequence(page.data, rstr::kSmallestUsaOffset, pageSize)) return false;
  const uint32_t area = Common::GetLE16(page.data + rstr::kRestartAreaOffset);
  if (area + rstr::kAreaFlags + 2 > pageSize) return false;
  const uint16_t clients = Common::GetLE16(page.data + area + rstr::kClientInUseList);
  const uint16_t flags = Common::GetLE16(page.data + area + rstr::kAreaFlags);
  return clients == rstr::kNoClient || (flags & rstr::kCleanFlag) != 0;
}

}  // namespace ntfs
}  // namespace resizer
