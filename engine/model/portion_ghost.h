#pragma once
// The ghost of a portion and the state that carries it from one portion to
// another. A virtual stage records a portion's ghost before an operation
// replaces the portion and gives it to the new portion afterwards, so the
// portion's shared part survives the change.
#include "engine/core/wise_ptr.h"
#include "engine/model/layout.h"

namespace Fdisk {

class PortionImpl::Ghost {
 public:
  explicit Ghost(const WeakObject<PortionImpl>& portion) : portion_(portion) {}
  Ghost(const Ghost&) = delete;
  Ghost& operator=(const Ghost&) = delete;
  virtual ~Ghost() = default;

  // The portion the ghost was made over; it may be gone.
  const WeakObject<PortionImpl>& GetPortion() const noexcept { return portion_; }

 private:
  WeakObject<PortionImpl> portion_;
};

class PortionImpl::GhostState {
 public:
  explicit GhostState(const WiseObject<Ghost>& ghost) : ghost_(ghost) {}
  GhostState(const GhostState&) = delete;
  GhostState& operator=(const GhostState&) = delete;

  const WiseObject<Ghost>& GetGhost() const noexcept { return ghost_; }

 private:
  WiseObject<Ghost> ghost_;
};

}  // namespace Fdisk
