#pragma once
// Enters the FAT12/16 (kind 13) and FAT32 (kind 14) processors into the
// factory table.

namespace resizer {

void RegisterFAT16Processor();
void RegisterFAT32Processor();

}  // namespace resizer
