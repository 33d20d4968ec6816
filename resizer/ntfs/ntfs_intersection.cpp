#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

void NTFSProcessor::PlanIntersection() { ThrowInternal(COMMON_LINE_TAG, "Internal error: intersection"); }

}  // namespace resizer
