#include "common/line_tag.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/framework/errors.h"

namespace resizer {

void FATProcessor::SetFileFilter(Bitmap& filter) {
  filterBitmap_.Assign(filter);
  filterActive_ = 1;
}

bool FATProcessor::FilterEntry(const uint8_t*, uint32_t, uint32_t, PendingDirectory*, bool, int32_t, uint64_t) {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: file filtering not supported");
}

}  // namespace resizer
