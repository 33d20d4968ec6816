#pragma once
// UTF-8 text into the big-endian UTF-16 units of an HFS Plus name.
#include <cstdint>

namespace resizer {
namespace hfsplus {

// Until the terminating zero byte or `capacity` units (the rest is cut);
// ":" becomes "/". Only one- to three-byte sequences make a name unit;
// anything else is refused. Returns the units written.
uint32_t ConvertName(const char* text, uint8_t* output, uint32_t capacity);

}  // namespace hfsplus
}  // namespace resizer
