#pragma once
// The face every engine operation shows its callers, and the base its
// implementations share. A stage's factories are the only creators: each
// binds the caller's parameters to the stage and builds the operation's
// real variant on the real stage and its virtual variant on a virtual one.
#include <cstdint>

#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class StageImpl;

namespace Operations {

class Observer;

// Stage kinds of an operation: which stage built it.
constexpr uint32_t kRealStageKind = 0;
constexpr uint32_t kVirtualStageKind = 1;

// The operation's observer, kept in its own parameters; the bag never owns it.
extern const NamedVars::VarKey<Observer*> kObserverVar;

class Operation {
 public:
  virtual ~Operation() = default;
};

class ModifyOperation : public virtual Operation {
 public:
  ~ModifyOperation() override = default;
};

// The operations that bring computers and archives into a stage.
class OpenOperation : public virtual Operation {
 public:
  ~OpenOperation() override = default;
};

class OperationImpl : public virtual Operation {
 public:
  // Keeps its own copy of the parameters and a weak reference to the stage.
  // A non-null observer is stored under "Observer" and registered with the
  // master for the constructing thread; a null one erases "Observer".
  OperationImpl(const WiseObject<StageImpl>& stage, const NamedVars::VarContainer& parameters,
                uint32_t stageKind, Observer* observer);
  OperationImpl(const OperationImpl&) = delete;
  OperationImpl& operator=(const OperationImpl&) = delete;
  // Takes the observer back from the master.
  ~OperationImpl() override;

  uint32_t GetStageKind() const noexcept { return stageKind_; }
  bool IsVirtual() const noexcept { return stageKind_ == kVirtualStageKind; }

  NamedVars::VarContainer& GetParameters() noexcept { return parameters_; }
  const NamedVars::VarContainer& GetParameters() const noexcept { return parameters_; }

  // A strong reference to the stage that built the operation; an expired
  // one throws BadWeakPtr 0x100C01, an empty one gives an empty reference.
  WiseObject<StageImpl> GetStage() const;

 private:
  uint32_t stageKind_;
  NamedVars::VarContainer parameters_;
  WeakObject<StageImpl> stage_;
  // What was handed to the master, so exactly that is taken back.
  Observer* registered_;
};

// The base of the operations that open computers and archives, and of the
// detection of operating systems.
class OpenOperationImpl : public OperationImpl, public virtual OpenOperation {
 public:
  OpenOperationImpl(const WiseObject<StageImpl>& stage, const NamedVars::VarContainer& parameters,
                    uint32_t stageKind, Observer* observer)
      : OperationImpl(stage, parameters, stageKind, observer) {}
  ~OpenOperationImpl() override = default;
};

}  // namespace Operations
}  // namespace Fdisk
