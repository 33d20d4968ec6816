#pragma once
// Enters the Linux swap (kind 16) and XFS (kind 9) processors into the
// factory table.

namespace resizer {

void RegisterLinuxSwapProcessor();
void RegisterXFSProcessor();

}  // namespace resizer
