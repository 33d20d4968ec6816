#pragma once
// The host's description objects of the two components: fixed ids, versions
// and a version pair per routine number.
#include <cstdint>

#include "common/error.h"

namespace Core {

struct RoutineVersion {
  uint32_t first = 0;
  uint32_t second = 0;
};

class ComponentInfo {
 public:
  virtual uint32_t GetComponentId() const = 0;
  virtual uint32_t GetAuxiliaryValue() const = 0;
  // A null error, or 0xB9000C for a routine number outside the table (the
  // out value then keeps what it held).
  virtual Common::Error GetRoutineVersion(uint32_t routine, RoutineVersion& version) const = 0;
  virtual uint64_t GetComponentVersion() const = 0;
  virtual uint64_t GetMinimumComponentVersion() const = 0;
  virtual uint32_t GetFlag() const = 0;
  virtual ~ComponentInfo() {}
};

}  // namespace Core

namespace DiskManagementEx {

constexpr uint32_t kDiskManagerComponentId = 187;
constexpr uint32_t kSectoriaManagerComponentId = 367;
constexpr uint32_t kErrUnknownRoutine = 0xB9000C;

// Process-wide, made on first use; the host does not own them.
const Core::ComponentInfo& GetDiskManagerComponentInfo();
const Core::ComponentInfo& GetSectoriaManagerComponentInfo();

}  // namespace DiskManagementEx
