// The state of $LogFile as its first restart page tells it: a log never
// used (all 0xFF, as a fresh format leaves it) or one whose restart area
// has no client or says the volume is clean has nothing to replay.
#include <algorithm>
#include <cstring>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_logfile.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {

using namespace ntfs;

namespace {

constexpr uint32_t kFirstPage = 4096;
constexpr uint32_t kLargestPage = 65536;

bool AllOnes(const uint8_t* bytes, uint32_t length) {
  return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0xFF; });
}

}  // namespace

namespace ntfs {

bool IsLogClean(uint64_t size, uint32_t sectorSize, const LogStartReader& read) {
  if (size < kFirstPage) return false;
  const uint32_t first = std::max(kFirstPage, sectorSize);
  Buffer page;
  AllocateAlignedBuffer(page, kLargestPage, sectorSize);
  read(page.data, first);
  if (AllOnes(page.data, kFirstPage)) return true;
  if (GetLE32(page.data + rstr::kMagic) != rstr::kMagicValue) return false;
  const uint32_t pageSize = GetLE32(page.data + rstr::kSystemPageSize);
  if (pageSize < kFixupBlock || pageSize > kLargestPage || (pageSize & (pageSize - 1)) != 0 || pageSize > size)
    return false;
  if (pageSize > first) read(page.data, std::max(sectorSize, pageSize));
  if (!NTFSProcessor::ApplyFixups(page.data, rstr::kSmallestUsaOffset, pageSize)) return false;
  const uint32_t area = GetLE16(page.data + rstr::kRestartAreaOffset);
  if (area + rstr::kAreaFlags + 2 > pageSize) return false;
  const uint16_t clients = GetLE16(page.data + area + rstr::kClientInUseList);
  const uint16_t flags = GetLE16(page.data + area + rstr::kAreaFlags);
  return clients == rstr::kNoClient || (flags & rstr::kCleanFlag) != 0;
}

}  // namespace ntfs

bool NTFSProcessor::IsLogFileClean() {
  try {
    FileRecord record(*this, false);
    record.Load(record::kLogFile);
    AttrSet set(record);
    StoredRunlist runs;
    const uint64_t size = LoadRunlist(runs, set, type::kData, nullptr, 0, &ThrowCorruptFileRecordRoutine);
    return ntfs::IsLogClean(size, sectorSize_, [&](uint8_t* out, uint32_t bytes) {
      ReadRunSectors(out, runs, 0, std::max<uint32_t>(1, bytes / sectorSize_));
    });
  } catch (const Canceled&) {
    throw;
  } catch (const NotEnoughMemory&) {
    throw;
  } catch (const Common::Error&) {
    // An unreadable log may still hold transactions.
    return false;
  }
}

}  // namespace resizer
