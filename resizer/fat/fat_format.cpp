#include "resizer/fat/fat_format.h"

#include "common/line_tag.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/fat/fat32_processor.h"
#include "resizer/framework/errors.h"

namespace resizer {

namespace fat {

const uint8_t* BootTemplate(bool, uint32_t) { return nullptr; }

}  // namespace fat

void FATProcessor::Format() { throw FormatImpossible(COMMON_LINE_TAG); }

void FATProcessor::PrepareControlStructures() {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: FAT format not available");
}

void FAT16Processor::PrepareControlStructures() { FATProcessor::PrepareControlStructures(); }
void FAT32Processor::PrepareControlStructures() { FATProcessor::PrepareControlStructures(); }

void FAT16Processor::WriteControlStructures() {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: FAT format not available");
}
void FAT32Processor::WriteControlStructures() {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: FAT format not available");
}

void FAT16Processor::WriteBootCode(uint8_t*, uint32_t) {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: unknown OS for FAT16");
}
void FAT32Processor::WriteBootCode(uint8_t*, uint32_t) {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: unknown OS for FAT32");
}

}  // namespace resizer
