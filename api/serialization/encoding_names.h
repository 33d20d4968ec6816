#pragma once
// The converter names of the sector search's text encodings, by the number
// a client names an encoding with.
#include <cstdint>
#include <string>

namespace DiskManagementEx {

// The name of the encoding with that number; empty for a number without one.
std::string GetEncodingName(uint32_t number);

}  // namespace DiskManagementEx
