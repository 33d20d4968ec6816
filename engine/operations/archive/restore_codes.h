#pragma once
// The answers the restore's parts give alike.
#include <cstdint>

namespace Fdisk {
namespace Operations {
namespace RestoreCodes {

constexpr uint32_t kFailed = 0x10301E;
constexpr char16_t kFailedText[] = u"Failed to recover.";
constexpr uint32_t kNotEnoughSpace = 0x103003;
constexpr char16_t kNotEnoughSpaceText[] = u"Not enough space to carry out the operation.";
constexpr uint32_t kGroupNotFound = 0x101C08;
constexpr uint32_t kGroupNotFoundMessage = 2389;  // "Object 'Group' cannot be found."
constexpr uint32_t kNotSupported = 0x100C07;
constexpr char16_t kNotSupportedText[] = u"The operation is not supported.";
// Sent once before the first write, with empty containers.
constexpr uint32_t kStartsEvent = 11;

}  // namespace RestoreCodes
}  // namespace Operations
}  // namespace Fdisk
