#pragma once
// The text conversions of the engine's log streams and error-chain lines.
#include <string>

namespace Fdisk {

// UTF-16 to UTF-8; never fails.
std::string ToUtf8String(const std::u16string& text);
// UTF-8 to UTF-16; text that is not valid UTF-8 becomes one unit per byte,
// so a log line never loses what a device or a peer handed us.
std::u16string ToUtf16String(const std::string& text);

}  // namespace Fdisk
