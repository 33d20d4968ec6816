#pragma once
// A line of the old system's device meta file (etc/Quorvel/fstab_devices.meta):
// a device path, ':', then blank-separated NAME="value" attributes, of
// which only UUID is used.
#include <string>

namespace RestoreAnywhere {

// False for every line that is not such a device line with a quoted,
// non-empty UUID after its first ':'.
inline bool ParseDeviceMetaLine(const std::string& line, std::string& path, std::string& uuid) {
  if (line.compare(0, 5, "/dev/") != 0) return false;
  const size_t colon = line.find(':');
  const size_t key = line.find("UUID=");
  if (colon == std::string::npos || key == std::string::npos || key < colon) return false;
  const size_t open = key + 5;
  if (open + 1 >= line.size() || line[open] != '"') return false;
  const size_t close = line.find('"', open + 1);
  if (close == std::string::npos || close == open + 1) return false;
  path = line.substr(0, colon);
  uuid = line.substr(open + 1, close - open - 1);
  return true;
}

}  // namespace RestoreAnywhere
