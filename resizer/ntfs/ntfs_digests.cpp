#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

void NTFSProcessor::GetIncremetalHash(Bitmap& hashBitmap, uint8_t** buffer, Bitmap& hashBitmap2) {
  FSProcessor::GetIncremetalHash(hashBitmap, buffer, hashBitmap2);
}

}  // namespace resizer
