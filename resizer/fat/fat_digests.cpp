#include "common/line_tag.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/framework/errors.h"

namespace resizer {

void FATProcessor::GetIncremetalHash(Bitmap& hashBitmap, uint8_t** buffer, Bitmap& hashBitmap2) {
  FSProcessor::GetIncremetalHash(hashBitmap, buffer, hashBitmap2);
}

void FATProcessor::GetMetadataBitmap(Bitmap& bitmap) { bitmap.Reset(0); }

void FATProcessor::CollectFileInfo(void*, void*, uint32_t) {}

void FATProcessor::TakeUsedInodeBitmap(Bitmap& bitmap) { bitmap.Reset(0); }

}  // namespace resizer
