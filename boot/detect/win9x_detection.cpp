#include "boot/detect/win9x_detection.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "boot/detect/detection_trace.h"
#include "boot/detect/os_iterators.h"
#include "boot/detect/partition_file_utils.h"
#include "common/file.h"

namespace qir {
namespace {

constexpr uint64_t kLeastLoaderBytes = 100000;
constexpr uint32_t kOsTypeWin95 = 5;
constexpr uint32_t kOsTypeWin95Osr2 = 8;
constexpr uint32_t kOsTypeWin98 = 9;
constexpr uint32_t kOsTypeWinMe = 11;
constexpr size_t kDriveBytes = 3;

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

void DetectOsIteratorImpl::DetectWin9x(const boost::shared_ptr<partition_info>& partition) {
  LogScope scope("DetectWin9x");
  const MountedRoot root(*partition);
  if (root.get() == nullptr) {
    DebugTrace("Root folder not mounted!");
    return;
  }
  const char16_t* loader = u"winboot.sys";
  uint64_t loaderSize = GetFileSize(*root.get(), loader);
  if (loaderSize == 0) {
    loader = u"io.sys";
    loaderSize = GetFileSize(*root.get(), loader);
  }
  if (loaderSize == 0) {
    DebugTrace("io.sys is absent or empty");
    return;
  }
  DebugTrace("io.sys size is %llu", static_cast<unsigned long long>(loaderSize));
  if (loaderSize < kLeastLoaderBytes) return;

  const char16_t* configuration = nullptr;
  for (const char16_t* name : {u"winboot.ini", u"msdos.w40", u"msdos.sys"}) {
    if (GetFileSize(*root.get(), name) != 0) {
      configuration = name;
      break;
    }
  }
  if (configuration == nullptr) {
    DebugTrace("msdos.sys is absent");
    return;
  }
  std::unique_ptr<uint8_t[]> text;
  const uint32_t size = ReadSmallFile(*root.get(), configuration, text);
  std::string windowsDirectory;
  if (!FindWin9xWindowsDirectory(text.get(), size, windowsDirectory)) {
    DebugTrace("windir is absent");
    return;
  }
  DebugTrace("windir is %s", windowsDirectory.c_str());

  const uint32_t osType = GetWin9xOsType(*root.get(), loader);
  const boost::shared_ptr<os_info_impl> record(new os_info_impl(osType));
  record->SetBootPartition(partition);
  boost::shared_ptr<partition_info> system;
  // The lookup's own error is not needed: no partition is the answer.
  computer_info& computer = *Computer();
  computer.find_partition_by_letter(Filter(), windowsDirectory[0], OsTypeLetterClass(osType), system);
  if (!system) {
    DebugTrace("System partition not defined");
    return;
  }
  record->SetSystemPartition(system);
  record->SetSystemRoot(WidenText(windowsDirectory.size() > kDriveBytes ? windowsDirectory.substr(kDriveBytes) : ""));
  AddOs(record);
}

}  // namespace qir
