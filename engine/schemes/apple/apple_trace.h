#pragma once
// The Apple driver's debug lines: printf-style, level 1, component 31.
namespace Fdisk {
namespace ApplePT {

void AppleTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ApplePT
}  // namespace Fdisk
