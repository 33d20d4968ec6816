/*
 * Hands out a portion's I/O provider and takes one in under one mutex, so that two portions can
 * come to share the same provider.
 */
#include "engine/model/portion_ghost.h"

#include <mutex>

namespace Fdisk {

WiseObject<PortionImpl::GhostState> PortionImpl::GetGhostState() const {
  std::lock_guard<std::mutex> guard(ghostMutex_);
  if (!ghost_) {
    const WiseObject<const PortionImpl> self = WiseFromThis();
    ghost_ = MakeWise<Ghost>(WeakObject<PortionImpl>(ConstPointerCast<PortionImpl>(self)));
  }
  return MakeWise<GhostState>(ghost_);
}

void PortionImpl::SetGhostState(const GhostState& state) {
  std::lock_guard<std::mutex> guard(ghostMutex_);
  // The provider still names the portion it was made over.
  ghost_ = state.GetGhost();
}

WiseObject<PortionImpl::Ghost> PortionImpl::PeekGhost() const {
  std::lock_guard<std::mutex> guard(ghostMutex_);
  return ghost_;
}

}  // namespace Fdisk
