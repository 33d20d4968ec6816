#pragma once
// What every resize algorithm shares: the request bag beside the
// algorithm's own, the target it names (maybe another portion, even on
// another computer), the restart check, the neighbour test, the creation
// bag of a copy and the stored result. Also the case interface through
// which the resize and split algorithms try alternative ways in order.
#include <cstdint>

#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/operations/algorithm_base.h"

namespace Fdisk {

class ComputerImpl;
class PortionImpl;
class StageImpl;

namespace Operations {

// One way of doing an owner's job. Run tests the case's own condition on
// the owner and, when it holds, does the whole job and marks itself done;
// the owner stops at the first case done. A case keeps nothing else.
template <class T>
class Case {
 public:
  Case() = default;
  Case(const Case&) = delete;
  Case& operator=(const Case&) = delete;
  virtual ~Case() = default;
  virtual void Run(T& owner) = 0;
  bool IsDone() const noexcept { return done_; }

 protected:
  void SetDone() noexcept { done_ = true; }

 private:
  bool done_ = false;
};

// Throws a bag's refusal to set a read-only variable (0x100801).
void ThrowIfFailed(const Common::Error& set);
// Sets a variable of a bag the algorithm builds; a read-only one throws.
template <class T>
void SetOrThrow(NamedVars::VarContainer& bag, const NamedVars::VarKey<T>& key,
                const typename NamedVars::Detail::Identity<T>::type& value) {
  ThrowIfFailed(bag.Set(key, value));
}

class ResizeBase : public virtual Base {
 public:
  // Carries out the change the two bags describe; errors are thrown. The
  // schemes' algorithms override it; this form refuses with 0x100401.
  virtual void Resize();
  // The resize bag with the algorithm's computer, the file-system kind and
  // the label, for a portion made like this one.
  virtual NamedVars::VarContainer PrepareCreateParameters();
  virtual const NamedVars::VarContainer& GetResizeParameters() const = 0;
  // Around the copy a relocating case makes; the stage forms do nothing.
  virtual void BeforeCopyDelete() = 0;
  virtual void OnCopyDeleteFailed() = 0;
  // What the last Resize gave, the first handle being the resulting portion.
  virtual AlgorithmResult GetResult() const { return result_; }
  void SetResult(const AlgorithmResult& result) { result_ = result; }

  // The resize bag's "ComputerHandle"/"PortionHandle", else the
  // algorithm's own; another type throws 0x100802.
  ObjectHandle GetTargetComputerHandle() const;
  ObjectHandle GetTargetPortionHandle() const;
  WiseObject<ComputerImpl> GetTargetComputer() const;
  // Empty when the target computer holds no such portion.
  WiseObject<PortionImpl> GetTargetPortion() const;
  bool IsOtherTarget() const;
  // Marks the computer as needing a restart when the online system does
  // not let the portion change under it.
  void CheckRebootRequired();
  // 0: the portion itself, free space, or another group or computer; 1:
  // the partition after the portion (one free region may lie between); 2:
  // the one before. Any other partition of the group throws 0x101C09; a
  // portion outside a partition table 0x100C06.
  uint32_t GetNeighbourRelation() const;

 private:
  AlgorithmResult result_;
};

class ResizeBaseParams {
 public:
  explicit ResizeBaseParams(const NamedVars::VarContainer& parameters) : resizeParameters_(parameters) {}

 protected:
  NamedVars::VarContainer resizeParameters_;
};

// The request gets "SetLetter": the volume's drive letter on the real
// stage (left alone without a live volume), 0 on a virtual one.
class ResizeBaseReal : public virtual ResizeBase, public BaseReal, public ResizeBaseParams {
 public:
  ResizeBaseReal(StageImpl* stage, const NamedVars::VarContainer& parameters,
                 const NamedVars::VarContainer& resizeParameters);
  const NamedVars::VarContainer& GetResizeParameters() const override { return resizeParameters_; }
  void BeforeCopyDelete() override {}
  void OnCopyDeleteFailed() override {}
};

class ResizeBaseVirtual : public virtual ResizeBase, public BaseVirtual, public ResizeBaseParams {
 public:
  ResizeBaseVirtual(StageImpl* stage, const NamedVars::VarContainer& parameters,
                    const NamedVars::VarContainer& resizeParameters);
  const NamedVars::VarContainer& GetResizeParameters() const override { return resizeParameters_; }
  void BeforeCopyDelete() override {}
  void OnCopyDeleteFailed() override {}
};

}  // namespace Operations
}  // namespace Fdisk
