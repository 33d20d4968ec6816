#pragma once
// Carrying knowledge about dynamic volumes from the groups that existed
// before a group was rebuilt (disks migrated from one dynamic group into
// another, a new primary group) to the rebuilt group, whose portions are new
// objects with new handles. A volume is the same volume when its GUID is.
#include <cstdint>
#include <map>

#include "common/guid.h"
#include "engine/core/base/object_bases.h"

namespace Fdisk {

class PortionGroupImpl;

class LdmVolumeMatcher {
 public:
  // Source portion handle to target portion handle.
  using ResultMap = std::map<ObjectHandle, ObjectHandle>;

  // The caller owns `result`, which outlives the matcher.
  explicit LdmVolumeMatcher(ResultMap* result) : result_(result) {}

  // Remembers the dynamic volumes of a source group by GUID; a later volume
  // with a GUID already learnt replaces the earlier one. Free spaces and
  // portions of other schemes take no part.
  void LearnGroup(const PortionGroupImpl& group);
  // Pairs each learnt source volume with the target group's volume of the
  // same GUID. A source claimed by a second target volume is an internal
  // error (0x10047F), as is a volume without GUID; a member portion that is
  // gone fails with 0x100C01.
  void MatchGroup(const PortionGroupImpl& group);

 private:
  struct GuidLess {
    bool operator()(const Common::Guid& a, const Common::Guid& b) const noexcept;
  };

  ResultMap* result_;
  std::map<Common::Guid, ObjectHandle, GuidLess> learnt_;
};

}  // namespace Fdisk
