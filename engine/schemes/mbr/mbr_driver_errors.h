#pragma once
// The records the MBR driver answers with, each with its text.
#include <cstdint>

#include "common/error.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/schemes/mbr/mbr_errors.h"
#include "engine/schemes/ps_driver_codes.h"

namespace Fdisk {
namespace PS {
namespace MbrDriverErrors {

constexpr uint32_t kUnknownError = 0x100408;
constexpr uint32_t kInvalidPointer = 0x100C06;
constexpr uint32_t kMsgInvalidPointer = 2419;

// Why no partition is made and no table stored over a disk's sector 0 (the
// reason inside 0x10840D when storing).
constexpr uint32_t kMsgFileSystemBootSector = 5894;
inline Common::Error FileSystemBootSectorError(uint64_t tag) {
  return Common::Error(tag, Fdisk::Codes::kInvalidParameter, Common::Msg(kMsgFileSystemBootSector));
}

inline Common::Error Make(uint64_t tag, uint32_t code) {
  switch (code) {
    case Fdisk::Codes::kPartitionNotFound: return Common::Error(tag, code, Common::Msg(Messages::kPartitionNotFound));
    case Fdisk::Codes::kDiskNotFound: return Common::Error(tag, code, Common::Msg(Messages::kDiskNotFound));
    case Fdisk::Codes::kInvalidParameter: return Common::Error(tag, code, Common::Msg(Messages::kInvalidParameter));
    case Fdisk::Codes::kInternalError: return Common::Error(tag, code, Common::Msg(Messages::kInternalError));
    case PS::Codes::kNotEmptyDevice: return Common::Error(tag, code, kNotEmptyDeviceText);
    case kInvalidPointer: return Common::Error(tag, code, Common::Msg(kMsgInvalidPointer));
    case kUnknownError: return Common::Error(tag, code, u"An unknown error.");
    default: return Mbr::MakeError(tag, code);
  }
}

// Thrown as Fdisk::Error.
[[noreturn]] inline void Throw(uint64_t tag, uint32_t code) { Fdisk::Error::Throw(Make(tag, code)); }
// Thrown as Fdisk::Mbr::Error, which callers can tell apart.
[[noreturn]] inline void ThrowMbr(uint64_t tag, uint32_t code) { throw Mbr::Error(Make(tag, code)); }

}  // namespace MbrDriverErrors
}  // namespace PS
}  // namespace Fdisk
