#pragma once
// The sector editor's codes (facility 0x16F) and their texts, in one place.
#include <cstdint>

#include "common/error.h"

namespace DiskManagementEx {
namespace SectoriaCodes {

constexpr uint32_t kReadFailed = 0x16F0001;
constexpr uint32_t kWriteFailed = 0x16F0002;
constexpr uint32_t kLockFailed = 0x16F0003;
constexpr uint32_t kWriteProtected = 0x16F0004;
constexpr uint32_t kUnsupportedObject = 0x16F0005;
constexpr uint32_t kObjectNotFound = 0x16F0006;
constexpr uint32_t kInvalidParameters = 0x16F0007;
constexpr uint32_t kFillFailed = 0x16F0008;
constexpr uint32_t kSearchFailed = 0x16F0009;
constexpr uint32_t kInvalidSearchParameter = 0x16F000B;
constexpr uint32_t kCopyFailed = 0x16F000C;

// Engine codes the routines look for in a caught chain.
constexpr uint32_t kEngineAccessDenied = 0x100409;
constexpr uint32_t kEngineWriteProtected = 0x100407;
constexpr uint32_t kEngineReadError = 0x10040A;
constexpr uint32_t kEngineWriteError = 0x10040B;

}  // namespace SectoriaCodes

// The text of one of the codes above ("" for any other).
const char16_t* SectoriaText(uint32_t code) noexcept;
// A record of one of the codes above with its text.
Common::Error SectoriaError(uint64_t lineTag, uint32_t code);

}  // namespace DiskManagementEx
