#include <string>

#include "boot/detect/esx_detection.h"
#include "boot/detect/os_iterators.h"

namespace qir {
namespace {

const char kSafeboot[] = "safeboot.c32";

bool IsBlankByte(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool FindSyslinuxDefault(const std::string& line, std::string& value) {
  size_t first = 0;
  while (first < line.size() && IsBlankByte(line[first])) ++first;
  static const char kKeyword[] = "default";
  const size_t keyword = line.find(kKeyword);
  if (keyword == std::string::npos || keyword != first) return false;
  size_t position = keyword + sizeof(kKeyword) - 1;
  while (position < line.size() && IsBlankByte(line[position])) ++position;
  if (position >= line.size()) return false;
  value = line.substr(position);
  return true;
}

bool SyslinuxStartsSafeboot(const uint8_t* buffer, uint32_t size) {
  uint32_t position = 0;
  std::string line;
  std::string value;
  while (ReadTextLine(buffer, size, position, line)) {
    // Only the first line that sets a default counts.
    if (FindSyslinuxDefault(line, value)) return value == kSafeboot;
  }
  return false;
}

}  // namespace qir
