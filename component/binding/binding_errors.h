#pragma once
// Codes of the routine binding (facility 0xAD) and of the sector editor's
// refusals that the binding answers for it, with their message-table entries.
#include <cstdint>

namespace Binding {

namespace Codes {
constexpr uint32_t kUnknownComponentMethod = 0xAD000B;
constexpr uint32_t kUnhandledRoutineException = 0xAD000F;
constexpr uint32_t kRoutineSerializeFailed = 0xAD0010;

// The sector editor's own codes for a request it cannot act on.
constexpr uint32_t kSectorWriteFailed = 0x16F0002;
constexpr uint32_t kSectorInvalidParameters = 0x16F0007;
constexpr uint32_t kSectorFillFailed = 0x16F0008;
constexpr uint32_t kSectorCopyFailed = 0x16F000C;
}  // namespace Codes

namespace Messages {
constexpr uint32_t kRoutineSerializeFailed = 1752;
constexpr uint32_t kUnhandledRoutineException = 1753;
constexpr uint32_t kSectorWriteFailed = 1387;
constexpr uint32_t kInvalidParameters = 1400;
}  // namespace Messages

// Texts the message table does not hold.
constexpr const char* kUnknownComponentMethodText = "ERROR_UNKNOWN_COMPONENT_METHOD";
constexpr const char* kSectorFillFailedText = "Failed to fill the disk space with the specified pattern.";
constexpr const char* kSectorCopyFailedText = "Failed to perform the copy.";

}  // namespace Binding
