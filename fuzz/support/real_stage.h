#pragma once
// The master's real stage for the targets that load computers into it. The
// master's own computer is the machine's: the device table is told to serve
// no disks, so it never reads one.
#include <cstdlib>

#include "engine/core/base/wise_ptr.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"

namespace FuzzSupport {

inline Fdisk::StageImpl& RealStage() {
  static Fdisk::Master* master = [] {
    setenv("HALLORN_MANIFEST", "", 1);
    return Fdisk::GetMaster();
  }();
  static Fdisk::WiseObject<Fdisk::StageImpl> stage =
      Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master->GetRealStage());
  if (!stage) std::abort();
  return *stage;
}

}  // namespace FuzzSupport
