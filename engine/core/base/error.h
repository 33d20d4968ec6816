#pragma once
// The engine's exception kinds. Each is the error handle itself (one reference
// to a Common::Error record); the derived classes only select catch clauses.
#include <cstdint>

#include "common/error.h"

namespace Fdisk {

class Error : public Common::Error {
 public:
  Error() noexcept = default;
  Error(uint64_t lineTag, uint32_t code, const char16_t* text) noexcept
      : Common::Error(lineTag, code, text) {}
  explicit Error(const Common::Error& error) noexcept : Common::Error(error) {}

  // Throws an Fdisk::Error holding `error` (one more reference to its record).
  [[noreturn]] static void Throw(const Common::Error& error);
  [[noreturn]] static void Throw(uint64_t lineTag, uint32_t code, const char16_t* text);
};

// A weak-to-strong conversion found the object gone.
class BadWeakPtr : public Error {
 public:
  BadWeakPtr() noexcept = default;
  BadWeakPtr(uint64_t lineTag, uint32_t code, const char16_t* text) noexcept
      : Error(lineTag, code, text) {}
  explicit BadWeakPtr(const Common::Error& error) noexcept : Error(error) {}

  [[noreturn]] static void Throw(const Common::Error& error);
  // Code 0x100C01 with the expiry text and the given tag.
  [[noreturn]] static void ThrowExpired(uint64_t lineTag);
};

// Engine error codes used across the core.
namespace Codes {
constexpr uint32_t kNotImplemented = 0x100401;
constexpr uint32_t kInvalidParameter = 0x100404;
constexpr uint32_t kInternalError = 0x10047F;
constexpr uint32_t kWeakPtrExpired = 0x100C01;
// "Not found" codes, one per kind of object looked up.
constexpr uint32_t kObjectNotFound = 0x101C01;
constexpr uint32_t kStageNotFound = 0x101C02;
constexpr uint32_t kVariableNotFound = 0x101C03;
constexpr uint32_t kIdNotFound = 0x101C04;
constexpr uint32_t kComputerNotFound = 0x101C05;
constexpr uint32_t kDiskNotFound = 0x101C06;
constexpr uint32_t kDeviceNotFound = 0x101C07;
constexpr uint32_t kPartitionNotFound = 0x101C09;
constexpr uint32_t kLayerNotFound = 0x101C0B;
constexpr uint32_t kArchiveNotFound = 0x101C0E;
constexpr uint32_t kOperatingSystemNotFound = 0x101C0F;
}  // namespace Codes

// Message-table indexes of the texts above.
namespace Messages {
constexpr uint32_t kInternalError = 2409;
constexpr uint32_t kInvalidParameter = 2410;
constexpr uint32_t kNotImplemented = 2412;
constexpr uint32_t kWeakPtrExpired = 2433;
constexpr uint32_t kObjectNotFound = 2391;            // "The object cannot be found."
constexpr uint32_t kStageNotFound = 2396;             // "Object 'Stage' cannot be found."
constexpr uint32_t kVariableNotFound = 2397;          // "Object 'Variable' cannot be found."
constexpr uint32_t kIdNotFound = 2390;                // "Object 'ID' cannot be found."
constexpr uint32_t kComputerNotFound = 2383;          // "Object 'Computer' cannot be found."
constexpr uint32_t kDiskNotFound = 2385;              // "Object 'Disk' cannot be found."
constexpr uint32_t kDeviceNotFound = 2384;            // "Object 'Device' cannot be found."
constexpr uint32_t kPartitionNotFound = 2394;         // "Object 'Partition' cannot be found."
constexpr uint32_t kArchiveNotFound = 2382;           // "Object 'Archive' cannot be found."
constexpr uint32_t kOperatingSystemNotFound = 2392;   // "Object 'OperatingSystem' cannot be found."
}  // namespace Messages

// The layer text has no message-table entry.
inline constexpr char16_t kLayerNotFoundText[] = u"Object 'Layer' cannot be found.";

}  // namespace Fdisk
