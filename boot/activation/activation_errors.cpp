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
    case Codes::kTargetFileNotDefined: std::snprintf(text, sizeof text, "Target file not defined"); break;
    case Codes::kInvalidSource: std::snprintf(text, sizeof text, "Invalid source file"); break;
    case Codes::kFileSector: std::snprintf(text, sizeof text, "Get file sector error"); break;
    case Codes::kFileTooLarge:
      std::snprintf(text, sizeof text, "File size %" PRId64 " is too large", number);
      break;
    case Codes::kFileSystemOverflow: std::snprintf(text, sizeof text, "File system overflow"); break;
    case Codes::kMbrWrite: std::snprintf(text, sizeof text, "MBR write error"); break;
    case Codes::kActivateSector: std::snprintf(text, sizeof text, "Activate sector error"); break;
    case Codes::kFileError: std::snprintf(text, sizeof text, "File error"); break;
    case Codes::kUnknownFileError: std::snprintf(text, sizeof text, "Unknown file error"); break;
    case Codes::kPartitionWithoutOwner: std::snprintf(text, sizeof text, "Partition have not owner"); break;
    case Codes::kDiskWithoutBiosNumber: std::snprintf(text, sizeof text, "Disk have not bios number"); break;
    case Codes::kRamdiskNotDefined: std::snprintf(text, sizeof text, "Ramdisk not defined"); break;
    case Codes::kRamdiskAppend: std::snprintf(text, sizeof text, "Unable to append to ramdisk"); break;
    case Codes::kPendingOperations:
      std::snprintf(text, sizeof text, "Pending operations exists. Activation impossible.");
      break;
    case Codes::kRecoverActivation: std::snprintf(text, sizeof text, "Recover activation error"); break;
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

void ThrowNamedActivationError(uint64_t lineTag, uint32_t code, const std::string& first, const std::string& second,
                               const Common::Error& reason) {
  std::string text;
  switch (code) {
    case Codes::kDecompressFolder: text = "Unable to decompress " + first + " folder"; break;
    case Codes::kDecryptFile: text = "Unable to decrypt " + first + " file in " + second + " folder"; break;
    case Codes::kOpenSource: text = "Unable to open " + first + " file in " + second + " folder"; break;
    case Codes::kModifyDirectory: text = "Unable to modify the directory " + first; break;
    case Codes::kCopyFile: text = "Unable to copy " + first + " to " + second; break;
    default: break;
  }
  Common::Error error(lineTag, code, text.c_str());
  if (reason.Failed()) error.SetReason(reason);
  throw error;
}

void ThrowFileError(uint64_t lineTag, file_object& file) {
  const Common::Error pending = file.TakeError();
  if (!pending.Failed()) ThrowActivationError(lineTag, Codes::kUnknownFileError);
  ThrowActivationError(lineTag, Codes::kFileError, 0, pending);
}

}  // namespace LoaderActivator
