#pragma once
// States that an operation takes of an object and later puts back on an
// object, without knowing which stage it works on. For portions the state is
// the portion's ghost on a virtual stage and nothing on the real stage,
// where the devices themselves keep what matters; the factory of a stage
// hides that difference.
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class PortionImpl;
class StageImpl;

template <class T>
class AbstractState {
 public:
  virtual ~AbstractState() = default;
  // Puts the state back on `target`.
  virtual void Restore(T& target) = 0;
};

template <class T>
class AbstractStateFactory {
 public:
  virtual ~AbstractStateFactory() = default;
  // A new state of `source`.
  virtual WiseObject<AbstractState<T>> CreateState(const T& source) = 0;
};

// The state with nothing in it.
template <class T>
class NullState : public AbstractState<T> {
 public:
  void Restore(T&) override {}
};

class PortionImplGhostStateFactory : public AbstractStateFactory<PortionImpl> {
 public:
  class Impl;

  // The factory that fits the stage: the real stage's records nothing, a
  // virtual stage's records the portion's ghost.
  static WiseObject<PortionImplGhostStateFactory> Create(const StageImpl& stage);
};

class PortionImplGhostStateFactoryReal : public PortionImplGhostStateFactory {
 public:
  // A null state; the portion is not looked at.
  WiseObject<AbstractState<PortionImpl>> CreateState(const PortionImpl& source) override;
};

class PortionImplGhostStateFactoryVirtual : public PortionImplGhostStateFactory {
 public:
  class Impl;

  // A state holding the portion's ghost, which the portion makes first when
  // it has none; the errors of making it pass on.
  WiseObject<AbstractState<PortionImpl>> CreateState(const PortionImpl& source) override;
};

}  // namespace Fdisk
