// The Windows 9x loader's version and its INI-style configuration.
#include <algorithm>
#include <cstring>
#include <memory>

#include "boot/detect/os_iterators.h"
#include "boot/detect/partition_file_utils.h"
#include "boot/detect/win9x_detection.h"

namespace qir {
namespace {

constexpr uint32_t kOsTypeWin95 = 5;
constexpr uint32_t kOsTypeWin95Osr2 = 8;
constexpr uint32_t kOsTypeWin98 = 9;
constexpr uint32_t kOsTypeWinMe = 11;

bool IsIniBlank(char c) { return c == ' ' || c == '\t'; }

size_t SkipIniBlanks(const std::string& line, size_t at) {
  while (at < line.size() && IsIniBlank(line[at])) ++at;
  return at;
}

std::string TrimIniRight(std::string text) {
  while (!text.empty() && IsIniBlank(text.back())) text.pop_back();
  return text;
}

bool LoaderContains(const uint8_t* bytes, uint32_t size, const char* pattern) {
  const size_t m = std::strlen(pattern);
  const uint8_t* end = bytes + size;
  return std::search(bytes, end, pattern, pattern + m) != end;
}

}  // namespace

bool FindWin9xWindowsDirectory(const uint8_t* text, uint32_t size, std::string& windowsDirectory) {
  windowsDirectory.clear();
  bool inPaths = false;
  uint32_t position = 0;
  std::string line;
  while (ReadTextLine(text, size, position, line)) {
    const size_t first = SkipIniBlanks(line, 0);
    if (first < line.size() && line[first] == '[') {
      if (inPaths) break;
      const size_t nameStart = SkipIniBlanks(line, first + 1);
      const size_t close = line.find(']', nameStart);
      const std::string name =
          TrimIniRight(line.substr(std::min(nameStart, line.size()), close == std::string::npos ? std::string::npos
                                                                                             : close - nameStart));
      inPaths = EqualNoCaseA(name.c_str(), "Paths");
      continue;
    }
    if (!inPaths || first >= line.size()) continue;
    size_t keyEnd = first;
    while (keyEnd < line.size() && !IsIniBlank(line[keyEnd]) && line[keyEnd] != '=') ++keyEnd;
    const std::string key = line.substr(first, keyEnd - first);
    size_t value = SkipIniBlanks(line, keyEnd);
    if (value < line.size() && line[value] == '=') value = SkipIniBlanks(line, value + 1);
    if (!EqualNoCaseA(key.c_str(), "WinDir")) continue;
    windowsDirectory = TrimIniRight(line.substr(value));
    break;
  }
  return !windowsDirectory.empty();
}

uint32_t GetWin9xOsType(i_dir& root, const char16_t* loaderName) {
  std::unique_ptr<uint8_t[]> bytes;
  const uint32_t size = ReadSmallFile(root, loaderName, bytes);
  if (size == 0) return kOsTypeWin95;
  if (LoaderContains(bytes.get(), size, "MSCM")) return kOsTypeWinMe;
  if (LoaderContains(bytes.get(), size, "Windows 98")) return kOsTypeWin98;
  if (LoaderContains(bytes.get(), size, "FAT32")) return kOsTypeWin95Osr2;
  return kOsTypeWin95;
}

}  // namespace qir
