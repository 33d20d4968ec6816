#pragma once
// Enters the ReiserFS processor (kind 2) into the factory table.

namespace resizer {

void RegisterReiserFSProcessor();

}  // namespace resizer
