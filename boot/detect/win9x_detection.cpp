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
constexpr size_t kDriveBytes = 3;

}  // namespace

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
