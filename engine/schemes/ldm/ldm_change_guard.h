#pragma once
// A step of a running change of the group's records that, when it throws,
// takes the change back before the exception goes on.
#include "engine/schemes/ldm/ldm_dg_access.h"

namespace Fdisk {
namespace Ldm {

template <class F>
auto RollingBack(LdmDgAccess& group, F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (...) {
    group.RollbackChanges();
    throw;
  }
}

}  // namespace Ldm
}  // namespace Fdisk
