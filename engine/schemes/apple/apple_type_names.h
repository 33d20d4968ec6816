#pragma once
// The Apple partition type names this system knows, exactly as they stand
// in an entry's 32-byte type field, and the value type that carries a type
// name in a request bag. The one table the map, the driver and the creation
// defaults share.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Fdisk {
namespace ApplePT {

constexpr size_t kTypeNameSize = 32;

inline constexpr char kApplePartitionTypeNames[16][kTypeNameSize] = {
    "Apple_partition_map", "Apple_Bootstrap", "Apple_Driver",      "Apple_Driver43",
    "Apple_MFS",           "Apple_HFS",       "Apple_Unix_SVR2",   "Apple_PRODOS",
    "Apple_Free",          "Apple_scratch",   "Apple_Driver_ATA",  "Apple_Driver_ATAPI",
    "Apple_Driver43_CD",   "Apple_FWDriver",  "Apple_Void",        "Apple_Patches"};

// The names with a behaviour of their own.
inline constexpr const char* kPartitionMapType = kApplePartitionTypeNames[0];
inline constexpr const char* kHfsType = kApplePartitionTypeNames[5];
inline constexpr const char* kFreeType = kApplePartitionTypeNames[8];

// Type names compare and copy over 32 bytes at most; a full-width name has
// no NUL.
inline bool SameTypeName(const char* a, const char* b) { return std::strncmp(a, b, kTypeNameSize) == 0; }
inline void CopyTypeName(char (&out)[kTypeNameSize], const char* text) {
  const char* from = text != nullptr ? text : "";
  const size_t length = strnlen(from, kTypeNameSize);
  std::memcpy(out, from, length);
  std::memset(out + length, 0, kTypeNameSize - length);
}

// A type name as a bag value.
struct ApplePartitionType {
  ApplePartitionType() : name{} {}
  explicit ApplePartitionType(const char* text) : name{} { CopyTypeName(name, text); }
  ApplePartitionType(const ApplePartitionType& other) : name{} { CopyTypeName(name, other.name); }
  ApplePartitionType& operator=(const ApplePartitionType& other) {
    if (this != &other) CopyTypeName(name, other.name);
    return *this;
  }
  bool operator==(const ApplePartitionType& other) const { return SameTypeName(name, other.name); }

  char name[kTypeNameSize];
};

}  // namespace ApplePT
}  // namespace Fdisk
