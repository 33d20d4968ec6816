#pragma once
// The component's own error codes (facility 0x95) raised by the facade, the
// message-table entries of their texts and of the facade's other texts, and
// the trace component it writes under.
#include <cstdint>

namespace DiskManagementEx {

constexpr uint32_t kFacadeTraceComponent = 187;
constexpr int32_t kFacadeDebugLevel = 1;

namespace Codes {
constexpr uint32_t kInvalidParameters = 0x950001;
constexpr uint32_t kObjectNotFound = 0x950002;
constexpr uint32_t kViewNotSerialized = 0x950010;
constexpr uint32_t kNoFileSystem = 0x95001A;
constexpr uint32_t kZeroSectorSize = 0x950024;
constexpr uint32_t kNotSupported = 0x950031;
constexpr uint32_t kUnknownOperationCode = 0x950034;
constexpr uint32_t kNoTableEntry = 0x950035;
constexpr uint32_t kCannotLoadDiskGroup = 0x950038;
constexpr uint32_t kBusy = 0x9500B3;
}  // namespace Codes

namespace Messages {
constexpr uint32_t kBusy = 1318;
constexpr uint32_t kCannotLoadDiskGroup = 1322;
constexpr uint32_t kViewNotSerialized = 1371;
constexpr uint32_t kObjectNotFound = 1385;
constexpr uint32_t kZeroSectorSize = 1393;
constexpr uint32_t kNotSupported = 1399;
constexpr uint32_t kInvalidParameters = 1400;
constexpr uint32_t kUnknownOperationCode = 1403;
constexpr uint32_t kNoTableEntry = 1411;
constexpr uint32_t kNoFileSystem = 1417;
constexpr uint32_t kNoneFileSystem = 1428;
constexpr uint32_t kCreatingView = 1443;
constexpr uint32_t kSerializingView = 1477;
constexpr uint32_t kLocalVolume = 1483;
constexpr uint32_t kMergedVolume = 1484;
constexpr uint32_t kFreeSpace = 1495;
}  // namespace Messages

}  // namespace DiskManagementEx
