#include "boot/activation/activation_errors.h"

#include <cinttypes>
#include <cstdio>

namespace LoaderActivator {

Common::Error ActivationError(uint64_t lineTag, uint32_t code, int64_t number, const Common::Error& reason) {
  char text[96];
  switch (code) {
    case Codes::kBiosDiskNotFound:
      std::snprintf(text, sizeof text, "Disk with BIOS number %d not found", static_cast<int>(number));
      break;
    case Codes::kTargetNotDefined: std::snprintf(text, sizeof text, "Target location not defined"); break;
    case Codes::kPartitionLimits: std::snprintf(text, sizeof text, "Partition limits error"); break;
    case Codes::kMbrRead: std::snprintf(text, sizeof text, "MBR read error"); break;
    case Codes::kInvalidBootSector: std::snprintf(text, sizeof text, "Invalid bootsector code"); break;
    case Codes::kNotPelmora: std::snprintf(text, sizeof text, "MBR is not Pelmora"); break;
    case Codes::kBootPartitionNotFound: std::snprintf(text, sizeof text, "Pelmora boot partition not found"); break;
    case Codes::kReadSector:
      std::snprintf(text, sizeof text, "Read %" PRId64 " sector error on partition", number);
      break;
    case Codes::kWriteSector:
      std::snprintf(text, sizeof text, "Write %" PRId64 " sector error on partition", number);
      break;
    default: text[0] = '\0'; break;
  }
  Common::Error error(lineTag, code, text);
  if (reason.Failed()) error.SetReason(reason);
  return error;
}

void ThrowActivationError(uint64_t lineTag, uint32_t code, int64_t number, const Common::Error& reason) {
  throw ActivationError(lineTag, code, number, reason);
}

}  // namespace LoaderActivator
