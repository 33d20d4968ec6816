#pragma once
// Codes and message-table indexes of the sector-I/O layer, and the records
// its devices answer. Devices return these records from IoOp; only their
// constructors throw.
#include <cstdint>

#include "common/error.h"
#include "common/message_table.h"

namespace Fdisk {
namespace SectorIo {

namespace Codes {
constexpr uint32_t kNotImplemented = 0x100401;
constexpr uint32_t kReadOnly = 0x100402;
constexpr uint32_t kOffline = 0x100403;
constexpr uint32_t kInvalidParameter = 0x100404;
constexpr uint32_t kOutOfMemory = 0x100405;
// A sector of a disk that has been removed; carries no text.
constexpr uint32_t kDiskRemoved = 0x100406;
constexpr uint32_t kWeakPtrExpired = 0x100C01;
constexpr uint32_t kDiskGone = 0x100C02;
constexpr uint32_t kNotSupported = 0x100C07;
constexpr uint32_t kDiskNotFound = 0x101C0C;
constexpr uint32_t kInvalidIo = 0x102001;
}  // namespace Codes

namespace Messages {
// "The code is not implemented."
constexpr uint32_t kNotImplemented = 2412;
// "An invalid parameter."
constexpr uint32_t kInvalidParameter = 2410;
// "An invalid I/O operation."
constexpr uint32_t kInvalidIo = 2411;
// "Out of memory."
constexpr uint32_t kOutOfMemory = 2414;
// "The operation is not supported."
constexpr uint32_t kNotSupported = 2427;
// "I/O object 'SimpleDisk' no longer exists."
constexpr uint32_t kDiskGone = 2430;
// "I/O object 'SimpleDisk' is offline."
constexpr uint32_t kOffline = 2431;
// "I/O object 'SimpleDisk' is read-only."
constexpr uint32_t kReadOnly = 2432;
// "I/O object 'SimpleDisk' cannot be found."
constexpr uint32_t kDiskNotFound = 2395;
// "The Weak pointer has expired."
constexpr uint32_t kWeakPtrExpired = 2433;
}  // namespace Messages

inline Common::Error MakeError(uint64_t lineTag, uint32_t code, uint32_t message) {
  return Common::Error(lineTag, code, Common::Msg(message));
}

}  // namespace SectorIo
}  // namespace Fdisk
