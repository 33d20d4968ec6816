#include "component/packets/component_info.h"

#include "common/line_tag.h"

namespace DiskManagementEx {

namespace {

const Core::RoutineVersion kDiskManagerRoutines[] = {
    {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1},
};
// Only the shared routines 1-5 carry a version; the editor's own ones do not.
const Core::RoutineVersion kSectoriaManagerRoutines[] = {
    {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},
};

struct ComponentTraits187 {
  static constexpr const Core::RoutineVersion* Table() { return kDiskManagerRoutines; }
  static constexpr uint32_t kEntries = sizeof kDiskManagerRoutines / sizeof kDiskManagerRoutines[0];
  static constexpr uint32_t kFlag = 1;
};
struct ComponentTraits367 {
  static constexpr const Core::RoutineVersion* Table() { return kSectoriaManagerRoutines; }
  static constexpr uint32_t kEntries = sizeof kSectoriaManagerRoutines / sizeof kSectoriaManagerRoutines[0];
  static constexpr uint32_t kFlag = 0;
};

template <uint32_t Id, class Traits>
class ComponentInfoImpl : public Core::ComponentInfo {
 public:
  uint32_t GetComponentId() const override { return Id; }
  uint32_t GetAuxiliaryValue() const override { return 0; }
  Common::Error GetRoutineVersion(uint32_t routine, Core::RoutineVersion& version) const override {
    // Routine 0 wraps around and fails with the numbers past the table.
    const uint32_t index = routine - 1;
    if (index >= Traits::kEntries) return Common::Error(COMMON_LINE_TAG, kErrUnknownRoutine);
    version = Traits::Table()[index];
    return Common::Error();
  }
  uint64_t GetComponentVersion() const override { return 5; }
  uint64_t GetMinimumComponentVersion() const override { return 1; }
  uint32_t GetFlag() const override { return Traits::kFlag; }
};

}  // namespace

const Core::ComponentInfo& GetDiskManagerComponentInfo() {
  static const ComponentInfoImpl<kDiskManagerComponentId, ComponentTraits187> info;
  return info;
}

const Core::ComponentInfo& GetSectoriaManagerComponentInfo() {
  static const ComponentInfoImpl<kSectoriaManagerComponentId, ComponentTraits367> info;
  return info;
}

}  // namespace DiskManagementEx
