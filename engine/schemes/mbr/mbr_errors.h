#pragma once
// Failures of the MBR tables. The layout failures are thrown as
// Fdisk::Mbr::Error so callers can tell them from other engine errors; the
// I/O failures travel as plain records with the device's error inside.
#include <cstdint>

#include "common/error.h"
#include "engine/core/base/error.h"
#include "engine/schemes/table_error.h"

namespace Fdisk {
namespace Mbr {

namespace Codes {
constexpr uint32_t kTableCorrupted = 0x108401;
constexpr uint32_t kMbrNotFound = 0x108402;
constexpr uint32_t kTableReadFailed = 0x108403;
constexpr uint32_t kMbrReadFailed = 0x108407;
constexpr uint32_t kVolumeNotFound = 0x108408;
constexpr uint32_t kSlotsInUse = 0x10840A;
constexpr uint32_t kTypeNotSupported = 0x10840B;
constexpr uint32_t kCannotHide = 0x10840C;
constexpr uint32_t kMbrWriteFailed = 0x10840D;
constexpr uint32_t kTableWriteFailed = 0x10840E;
constexpr uint32_t kNoSpace = 0x10840F;
// A primary entry asked for on sectors of the extended partition.
constexpr uint32_t kPrimaryInExtended = 0x108410;
// A logical entry whose extended partition would have to take in a primary.
constexpr uint32_t kExtendedOverPrimary = 0x108411;
constexpr uint32_t kDiskGone = 0x100C02;
}  // namespace Codes

// The text of one of the codes above; null for any other code.
const char16_t* ErrorText(uint32_t code) noexcept;

using Error = TableError<&ErrorText>;

// A record of `code` with its text and no reason.
inline Common::Error MakeError(uint64_t lineTag, uint32_t code) noexcept { return Error::Make(lineTag, code); }
// A record of `code` with its text and `inner` (the device's error) as reason.
Common::Error MakeIoError(uint64_t lineTag, uint32_t code, const Common::Error& inner) noexcept;
// Throws MakeIoError(...) as a plain Common::Error.
[[noreturn]] void ThrowIoError(uint64_t lineTag, uint32_t code, const Common::Error& inner);

}  // namespace Mbr
}  // namespace Fdisk
