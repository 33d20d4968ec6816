#pragma once
// The two whole operations of the framework: the online status of a disk
// and the evacuation of a disk.
//
// Each operation X is the interface X its callers see and the implementation
// XImpl a stage builds. An XImpl becomes buildable once it has its two
// constructors (real stage, parameters, observer) and (virtual stage,
// parameters, observer); until then the stage's factory refuses it with
// "The code is not implemented." after binding the parameters.
#include "engine/operations/operation.h"

namespace Fdisk {

class StageReal;
class StageVirtual;

namespace Operations {

class ChangeDiskOnlineStatus : public virtual ModifyOperation {};
// Records a disk's wanted status with an operating system; on the real
// stage the disk is then asked to switch.
class ChangeDiskOnlineStatusImpl : public ChangeDiskOnlineStatus, public OperationImpl {
 public:
  ChangeDiskOnlineStatusImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  ChangeDiskOnlineStatusImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  // Either stage kind: what the two above share, and how tests build it.
  ChangeDiskOnlineStatusImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                             uint32_t stageKind);
  uint64_t GetEstimate() override { return 0; }
  Common::Error CheckParameters(NamedVars::VarContainer& parameters) override;
  Common::Error Run() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;

 private:
  Observer* observer_;  // not owned
};

class Evacuate : public virtual ModifyOperation {};
// Moves the part of a dynamic volume that lies in a range of one disk to
// free space of the volume's group on another disk. Both stages run the
// same body; the computer's scheme driver carries the move out.
class EvacuateImpl : public Evacuate, public OperationImpl {
 public:
  EvacuateImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  EvacuateImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  EvacuateImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
               uint32_t stageKind);
  Common::Error CheckParameters(NamedVars::VarContainer& parameters) override;
  Common::Error Run() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;

 private:
  Observer* observer_;  // not owned
};

}  // namespace Operations
}  // namespace Fdisk
