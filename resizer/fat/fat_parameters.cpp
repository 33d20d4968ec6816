#include "common/line_tag.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/fat/fat32_processor.h"
#include "resizer/framework/errors.h"

namespace resizer {

void FATProcessor::CalculateParameters(const OperationParameters&, FSProcessor*) {
  throw FormatImpossible(COMMON_LINE_TAG);
}

void FAT32Processor::CalculateParameters(const OperationParameters& parameters, FSProcessor* source) {
  FATProcessor::CalculateParameters(parameters, source);
}

void FAT16Processor::CalculateRootDirectorySize(const OperationParameters&) {
  throw FormatImpossible(COMMON_LINE_TAG);
}

uint32_t FAT16Processor::GetRequiredClusterCount() { return 0; }
uint32_t FAT32Processor::GetRequiredClusterCount() { return 0; }
uint32_t FAT16Processor::GetAlignmentRoom() { return 0; }
uint32_t FAT32Processor::GetAlignmentRoom() { return 0; }
void FAT16Processor::AddAlignmentSectors(uint32_t) {}
void FAT32Processor::AddAlignmentSectors(uint32_t) {}
bool FAT16Processor::CalculateClusterCount(const OperationParameters&) { return false; }
bool FAT32Processor::CalculateClusterCount(const OperationParameters&) { return false; }

}  // namespace resizer
