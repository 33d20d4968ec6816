#pragma once
// Enters the HFS+ (kind 7) and HFSX (kind 8) processors into the factory
// table.

namespace resizer {

void RegisterHFSPlusProcessor();
void RegisterHFSXProcessor();

}  // namespace resizer
