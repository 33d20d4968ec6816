#pragma once
// The activation's own error family: fixed English texts, one raising
// routine per code, the failing step's record as reason when it has one.
#include <cstdint>

#include <string>

#include "common/error.h"
#include "common/file.h"

namespace LoaderActivator {

// The activation's traces go out under this component.
constexpr uint32_t kTraceFacility = 0x5F;

namespace Codes {
constexpr uint32_t kBiosDiskNotFound = 0x5F0000;
constexpr uint32_t kTargetNotDefined = 0x5F0001;
constexpr uint32_t kTargetFileNotDefined = 0x5F0002;
constexpr uint32_t kDecompressFolder = 0x5F0003;
constexpr uint32_t kDecryptFile = 0x5F0004;
constexpr uint32_t kOpenSource = 0x5F0005;
constexpr uint32_t kInvalidSource = 0x5F0006;
constexpr uint32_t kFileSector = 0x5F000B;
constexpr uint32_t kPartitionLimits = 0x5F000C;
constexpr uint32_t kFileTooLarge = 0x5F000D;
constexpr uint32_t kFileSystemOverflow = 0x5F000E;
constexpr uint32_t kMbrRead = 0x5F000F;
constexpr uint32_t kMbrWrite = 0x5F0010;
constexpr uint32_t kInvalidBootSector = 0x5F0012;
constexpr uint32_t kActivateSector = 0x5F0013;
constexpr uint32_t kFileError = 0x5F0014;
constexpr uint32_t kUnknownFileError = 0x5F0015;
constexpr uint32_t kPartitionWithoutOwner = 0x5F0016;
constexpr uint32_t kDiskWithoutBiosNumber = 0x5F0017;
constexpr uint32_t kRamdiskNotDefined = 0x5F0018;
constexpr uint32_t kRamdiskAppend = 0x5F0019;
constexpr uint32_t kNotPelmora = 0x5F001A;
constexpr uint32_t kBootPartitionNotFound = 0x5F001B;
constexpr uint32_t kReadSector = 0x5F001C;
constexpr uint32_t kWriteSector = 0x5F001D;
constexpr uint32_t kPendingOperations = 0x5F0022;
constexpr uint32_t kRecoverActivation = 0x5F0023;
constexpr uint32_t kModifyDirectory = 0x5F0024;
constexpr uint32_t kCopyFile = 0x5F0025;
constexpr uint32_t kNoRamdiskBuilder = 0x5F0033;
}  // namespace Codes

// The record of `code` with its text; `number` fills the texts that name a
// drive or a sector.
Common::Error ActivationError(uint64_t lineTag, uint32_t code, int64_t number = 0,
                              const Common::Error& reason = Common::Error());
[[noreturn]] void ThrowActivationError(uint64_t lineTag, uint32_t code, int64_t number = 0,
                                       const Common::Error& reason = Common::Error());
// The texts that name a file and a folder (UTF-8): `first` is the file or
// the folder the text names first.
[[noreturn]] void ThrowNamedActivationError(uint64_t lineTag, uint32_t code, const std::string& first,
                                            const std::string& second = std::string(),
                                            const Common::Error& reason = Common::Error());
// "File error" with the file's pending error as reason, or "Unknown file
// error" when it holds none; the error is taken out of the file.
[[noreturn]] void ThrowFileError(uint64_t lineTag, file_object& file);

}  // namespace LoaderActivator
