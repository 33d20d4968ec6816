#pragma once
// Enters the ReFS processor (kind 11) into the factory table.

namespace resizer {

void RegisterReFSProcessor();

}  // namespace resizer
