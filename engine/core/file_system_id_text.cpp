#include "engine/core/file_system_id_text.h"

#include "common/guid.h"
#include "engine/core/file_system_kinds.h"

namespace Fdisk {

namespace {

constexpr uint32_t kGuidBytes = 16;
const char kUpperHex[] = "0123456789ABCDEF";

}  // namespace

std::string FileSystemIdBytesText(const uint8_t* bytes, uint32_t length) {
  if (length == kGuidBytes) return Common::GuidTemplate<true>::FromBytes(bytes).ToString();
  if (length > kGuidBytes) length = kGuidBytes;
  std::string text;
  text.reserve(2 * length);
  for (uint32_t i = 0; i < length; ++i) {
    text.push_back(kUpperHex[bytes[i] >> 4]);
    text.push_back(kUpperHex[bytes[i] & 0x0F]);
  }
  return text;
}

std::string GetFileSystemIdText(const PortionFileSystem& fileSystem) {
  // The identifier is the serial number of the kinds that have one; other
  // implementations of the interface may answer a serial for any kind.
  if (SerialNumberLength(fileSystem.GetType()) == 0) return std::string();
  return fileSystem.GetSerialNumber();
}

}  // namespace Fdisk
