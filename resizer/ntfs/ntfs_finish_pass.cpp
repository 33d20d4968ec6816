// Fixing a volume copied sector for sector for its new place: the boot
// sector and its backup, and for a filtered copy the removal of every file
// the filter left out.
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {

void NTFSProcessor::FinishPass(const OperationParameters&) {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: finish pass not ready");
}

}  // namespace resizer
