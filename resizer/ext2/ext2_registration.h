#pragma once
// Enters the ext4 (kind 4), ext3 (kind 5) and ext2 (kind 6) processors into
// the factory table.

namespace resizer {

void RegisterExt3Processor();
void RegisterExt2Processor();
void RegisterExt4Processor();

}  // namespace resizer
