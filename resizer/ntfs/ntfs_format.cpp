#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

void NTFSProcessor::Format() { throw FormatImpossible(COMMON_LINE_TAG); }

}  // namespace resizer
