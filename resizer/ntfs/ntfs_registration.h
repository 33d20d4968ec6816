#pragma once
// Enters the NTFS processor (kind 10) into the factory table.

namespace resizer {

void RegisterNTFSProcessor();

}  // namespace resizer
