#pragma once
// Three properties of API volumes as one-word value classes rather than
// bare numbers: the MBR entry kind, the MBR partition type id and the type
// of a dynamic volume.
#include <cstdint>

#include "engine/model/location.h"

namespace Zoapi {

// 0 a primary partition, anything else a logical one.
class MbrEntryKind {
 public:
  explicit MbrEntryKind(uint32_t value) noexcept : value_(value) {}
  // A flag: any non-zero integer is logical (1).
  explicit MbrEntryKind(int flag) noexcept : value_(flag != 0 ? 1u : 0u) {}

  bool IsPrimary() const noexcept { return value_ == 0; }
  friend bool operator==(const MbrEntryKind& a, const MbrEntryKind& b) noexcept { return a.value_ == b.value_; }

 private:
  uint32_t value_;
};

class MbrPartitionType {
 public:
  explicit MbrPartitionType(uint32_t value) noexcept : value_(value) {}

  uint32_t GetValue() const noexcept { return value_; }
  friend bool operator==(const MbrPartitionType& a, const MbrPartitionType& b) noexcept {
    return a.value_ == b.value_;
  }

 private:
  uint32_t value_;
};

// Holds an Fdisk::LdmVolType: SimpleRestricted 1 ... Raid01 8.
class LdmVolumeType {
 public:
  explicit LdmVolumeType(uint32_t value) noexcept : value_(value) {}
  explicit LdmVolumeType(Fdisk::LdmVolType type) noexcept : value_(static_cast<uint32_t>(type)) {}

  uint32_t GetValue() const noexcept { return value_; }
  friend bool operator==(const LdmVolumeType& a, const LdmVolumeType& b) noexcept { return a.value_ == b.value_; }

 private:
  uint32_t value_;
};

}  // namespace Zoapi
