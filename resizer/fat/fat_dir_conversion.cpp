#include "common/line_tag.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/framework/errors.h"

namespace resizer {

void FATProcessor::ConvertDirectory(const uint8_t*, uint32_t, uint8_t*, uint32_t, const NumberArray*, uint32_t,
                                    bool) {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: FAT directory conversion not available");
}

}  // namespace resizer
