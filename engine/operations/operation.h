#pragma once
// The face every engine operation shows its callers, and the base its
// implementations share. A stage's factories are the only creators: each
// binds the caller's parameters to the stage and builds the operation's
// real variant on the real stage and its virtual variant on a virtual one.
//
// An operation is built, probed any number of times and executed on one
// thread: its observer is registered with the master for the constructing
// thread and taken back on the destroying one.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/core/engine_keys.h"

namespace Fdisk {

class Object;
class StageImpl;

namespace Operations {

class Observer;
class OpenedObjects;
using OpenState = OpenedObjects;

}  // namespace Operations

namespace Operations {

// Stage kinds of an operation: which stage built it.
constexpr uint32_t kRealStageKind = 0;
constexpr uint32_t kVirtualStageKind = 1;

// The operation's observer, kept in its own parameters; the bag never owns it.
inline const NamedVars::VarKey<Observer*>& kObserverVar = EngineKeys::Observer;
// True: the run changes nothing the operating-system records depend on.
inline const NamedVars::VarKey<bool>& kIsInternalOperationVar = EngineKeys::IsInternalOperation;

// The cancel flag is written from any thread while the work polls it; both
// sides go through these so neither tears or caches it.
bool IsCancelRaised(const bool volatile* flag) noexcept;
void RaiseCancel(bool volatile* flag) noexcept;

// The saved state of open operations: a text and the place reading is at.
struct StateText {
  std::string text;
  uint32_t mark = 0;
};

// Each object the operation dealt with, paired with what stands for it now.
using ObjectMap = std::map<WiseObject<Object>, WiseObject<Object>>;

class Operation {
 public:
  virtual ~Operation() = default;
  // Runs the operation; failures come back as the result.
  virtual Common::Error Execute() = 0;
  // Checks the parameters without running; the bag comes back completed
  // and without the engine's internal variables.
  virtual Common::Error Probe(NamedVars::VarContainer& parameters) = 0;
  virtual uint64_t GetEstimate() = 0;
  // May come from any thread; the work notices it when it next polls.
  virtual void Cancel() = 0;
  virtual void SaveState(StateText& state) = 0;
  virtual void LoadState(StateText& state) = 0;
  virtual ObjectMap GetReplacedObjects() { return ObjectMap(); }
  virtual ObjectMap GetCopiedObjects() { return ObjectMap(); }
};

class ModifyOperation : public virtual Operation {
 public:
  ~ModifyOperation() override = default;
  // Handles of the objects the run made.
  virtual std::list<ObjectHandle> GetNewHandles() { return std::list<ObjectHandle>(); }
  // The same objects in the order a replay of the run makes them again.
  virtual std::list<ObjectHandle> GetNewHandlesOrder() { return GetNewHandles(); }
};

// The operations that bring computers and archives into a stage.
class OpenOperation : public virtual Operation {
 public:
  ~OpenOperation() override = default;
  // Everything the run brought into the stage.
  virtual std::list<WiseObject<Object>> GetOpenedObjects() const = 0;
};

class OperationImpl : public virtual Operation {
 public:
  // Keeps its own copy of the parameters and a weak reference to the stage.
  // A non-null observer is stored under "Observer" and registered with the
  // master for the constructing thread; a null one erases "Observer". A
  // "Source" that is not a bag throws 0x100802.
  OperationImpl(const WiseObject<StageImpl>& stage, const NamedVars::VarContainer& parameters,
                uint32_t stageKind, Observer* observer);
  OperationImpl(const OperationImpl&) = delete;
  OperationImpl& operator=(const OperationImpl&) = delete;
  // Takes the observer back from the master for the destroying thread.
  ~OperationImpl() override;

  // Logs, checks, runs, refreshes the computer's operating systems unless
  // the run is internal, releases the stage's device handles, and answers
  // the translated result. Exceptions other than errors pass through after
  // the failed text is logged.
  Common::Error Execute() override;
  // Resolves the handles of `parameters` on the stage and checks them; an
  // expired stage throws 0x100C01, a failed check answers 0x103038.
  Common::Error Probe(NamedVars::VarContainer& parameters) override;
  // Throws 0x100401: only operations that measure themselves answer.
  uint64_t GetEstimate() override;
  void Cancel() override;
  void SaveState(StateText&) override {}
  void LoadState(StateText&) override {}

  uint32_t GetStageKind() const noexcept { return stageKind_; }
  bool IsVirtual() const noexcept { return stageKind_ == kVirtualStageKind; }

  NamedVars::VarContainer& GetParameters() noexcept { return parameters_; }
  const NamedVars::VarContainer& GetParameters() const noexcept { return parameters_; }
  NamedVars::VarContainer& GetSourceParameters() noexcept { return sourceParameters_; }
  const NamedVars::VarContainer& GetSourceParameters() const noexcept { return sourceParameters_; }

  // A strong reference to the stage that built the operation; an expired
  // one throws BadWeakPtr 0x100C01, an empty one gives an empty reference.
  WiseObject<StageImpl> GetStage() const;
  // The caller's "CancelFlag" when the parameters carry one, else the
  // operation's own.
  bool volatile* GetCancelFlag();
  // One debug line; an empty text writes nothing.
  static void LogText(const std::u16string& text);

  // May complete the bag; the default accepts it.
  virtual Common::Error CheckParameters(NamedVars::VarContainer&) { return Common::Error(); }
  // The stage's model generation the running check answers for: the
  // probe's, or a run's from before the run's own change began. False when
  // no check runs or another change was under way then.
  bool CheckedGeneration(uint64_t& generation) const noexcept {
    generation = checkedGeneration_;
    return checkSettled_;
  }
  virtual Common::Error Run() = 0;
  virtual std::u16string GetStartedText() = 0;
  virtual std::u16string GetCompletedText() = 0;
  virtual std::u16string GetFailedText();

 private:
  void UpdateOperatingSystems();
  void ReleaseResources();

  // Set around each check (see CheckedGeneration).
  void NoteCheckedState(const StageImpl& stage) noexcept;
  uint64_t checkedGeneration_ = 0;
  bool checkSettled_ = false;

  uint32_t stageKind_;
  bool volatile ownCancel_ = false;
  NamedVars::VarContainer parameters_;
  NamedVars::VarContainer sourceParameters_;
  WeakObject<StageImpl> stage_;
  // What was handed to the master, so exactly that is taken back.
  Observer* registered_;
};

// Cancel, read and I/O errors of the resizer anywhere in the chain become
// the engine's: 0x103030, 0x10040A, 0x10040B (in that precedence), with
// the whole chain inside; anything else passes unchanged.
Common::Error TranslateOperationError(const Common::Error& error);

// Drops the engine's internal variables (ids, requests, alignment
// factories, the cancel flag) from the bag, and "PortionHandle" when the
// portion it names is free space.
void RemoveInternalParameters(StageImpl& stage, NamedVars::VarContainer& parameters);

// The base of the operations that open computers and archives, and of the
// detection of operating systems. Its state text lists the ids of what it
// opened: "strid-set: [ N ] [ id; ... ] ".
class OpenOperationImpl : public OperationImpl, public virtual OpenOperation {
 public:
  OpenOperationImpl(const WiseObject<StageImpl>& stage, const NamedVars::VarContainer& parameters,
                    uint32_t stageKind, Observer* observer);
  ~OpenOperationImpl() override;

  void SaveState(StateText& state) override;
  // An empty text, or one read to its end, changes nothing. A token out of
  // place throws 0x100C05, a count that is not decimal 0x100C04, an id given
  // twice 0x101C04; the open state is replaced only after a full read.
  void LoadState(StateText& state) override;
  std::list<WiseObject<Object>> GetOpenedObjects() const override { return opened_; }

  std::list<WiseObject<Object>>* GetOpenedObjectsList() noexcept { return &opened_; }
  // Built from the stage on first use.
  OpenState& GetOpenState();
  std::list<ObjectHandle> GetOpenedHandles();

 private:
  std::list<WiseObject<Object>> opened_;
  std::unique_ptr<OpenState> openState_;
};

}  // namespace Operations
}  // namespace Fdisk
