// The processor's view of $LogFile: its first pages read through the
// record's runs and judged as the NTFS driver judges them.
#include <algorithm>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_logfile.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {

using namespace ntfs;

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
