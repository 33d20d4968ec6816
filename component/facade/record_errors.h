#pragma once
// The component errors the record loaders and the name tables raise:
// Common::Error records with a message-table text.
#include <cstdint>

#include "common/line_tag.h"

namespace DiskManagementEx {

namespace RecordCodes {
constexpr uint32_t kNoFileSystem = 0x95001A;
constexpr uint32_t kZeroSectorSize = 0x950024;
constexpr uint32_t kNoTableEntry = 0x950035;
constexpr uint32_t kCannotLoadDiskGroup = 0x950038;
}  // namespace RecordCodes

namespace RecordMessages {
constexpr uint32_t kCannotLoadDiskGroup = 1322;
constexpr uint32_t kZeroSectorSize = 1393;
constexpr uint32_t kNoTableEntry = 1411;
constexpr uint32_t kNoFileSystem = 1417;
constexpr uint32_t kNoneFileSystem = 1428;
constexpr uint32_t kFreeSpace = 1495;
}  // namespace RecordMessages

// Throws Common::Error with the code and the message table's text.
[[noreturn]] void ThrowRecordError(uint64_t lineTag, uint32_t code, uint32_t message);

// count x unit, all 64 bits set when the product does not fit; 0 for unit 0.
uint64_t SaturatingBytes(uint64_t count, uint64_t unit) noexcept;

}  // namespace DiskManagementEx
