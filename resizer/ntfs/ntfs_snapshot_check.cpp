#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

void NTFSProcessor::ReadControlStructuresChecked() { FSProcessor::ReadControlStructuresChecked(); }

void NTFSProcessor::CheckRecordsForSnapshot(uint64_t, bool, const uint8_t*, uint32_t) {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: not built yet");
}

}  // namespace resizer
