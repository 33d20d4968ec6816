#pragma once
// Enters the Reiser4 processor (kind 1) into the factory table.

namespace resizer {

void RegisterReiser4Processor();

}  // namespace resizer
