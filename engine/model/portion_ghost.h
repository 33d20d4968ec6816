#pragma once
// The portion's I/O provider as ghost states see it, and the state that
// carries it from one portion to another. A virtual stage records a
// portion's provider before an operation replaces the portion and gives it
// to the new portion afterwards, so the provider (and what it hands out)
// survives the change.
#include "engine/core/base/wise_ptr.h"
#include "engine/fs/io_provider.h"
#include "engine/model/portion.h"

namespace Fdisk {

class PortionImpl::Ghost : public FS::IOProvider {
 public:
  explicit Ghost(const WeakObject<PortionImpl>& portion) : portion_(portion) {}
  ~Ghost() override = default;

  // The portion the provider was made over; it may be gone.
  const WeakObject<PortionImpl>& GetPortion() const noexcept { return portion_; }
  // A device over the portion's sectors for the access type, holding the
  // portion in that type while it lives.
  virtual WiseObject<SimpleDisk> OpenWithAccess(PortionAccessType::ID access) = 0;

 private:
  WeakObject<PortionImpl> portion_;
};

class PortionImpl::GhostState {
 public:
  explicit GhostState(const WiseObject<Ghost>& ghost) : ghost_(ghost) {}
  GhostState(const GhostState&) = delete;
  GhostState& operator=(const GhostState&) = delete;

  const WiseObject<Ghost>& GetGhost() const noexcept { return ghost_; }
  const WiseObject<Ghost>& GetIOProvider() const noexcept { return ghost_; }

 private:
  WiseObject<Ghost> ghost_;
};

}  // namespace Fdisk
