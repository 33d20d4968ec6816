// Device meta lines over fuzzed text. Invariants: a line read gives a path
// below /dev without ':' that the line starts with, and a non-empty UUID
// without '"'; the line written back from them reads the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "boot/restore_linux/fstab_meta.h"

using namespace RestoreAnywhere;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  std::string path, uuid;
  if (!ParseDeviceMetaLine(line, path, uuid)) return 0;
  if (path.compare(0, 5, "/dev/") != 0 || path.find(':') != std::string::npos) std::abort();
  if (line.compare(0, path.size(), path) != 0 || line[path.size()] != ':') std::abort();
  if (uuid.empty() || uuid.find('"') != std::string::npos) std::abort();
  std::string againPath, againUuid;
  if (!ParseDeviceMetaLine(path + ": TYPE=\"ext4\" UUID=\"" + uuid + "\"", againPath, againUuid)) std::abort();
  if (againPath != path || againUuid != uuid) std::abort();
  return 0;
}
