#pragma once
// The volume operations: create, delete, show, hide, wipe, format, relabel,
// system-restore switch, drive letter, mount path, check, change of type,
// and the change of mirrors, RAID-5 columns and the active flag.
//
// Each operation X is the interface X its callers see and the implementation
// XImpl a stage builds. An XImpl becomes buildable once it has its two
// constructors (real stage, parameters, observer) and (virtual stage,
// parameters, observer); until then the stage's factory refuses it with
// "The code is not implemented." after binding the parameters.
#include "engine/operations/operation.h"

namespace Fdisk {
namespace Operations {

class Create : public virtual ModifyOperation {
 public:
  // The object the run made or opened; empty before a successful run.
  virtual ObjectHandle GetResult() { return ObjectHandle(); }
};
class CreateImpl : public Create, public OperationImpl {};

class Delete : public virtual ModifyOperation {
 public:
  // The object the run made or opened; empty before a successful run.
  virtual ObjectHandle GetResult() { return ObjectHandle(); }
};
class DeleteImpl : public Delete, public OperationImpl {};

class Show : public virtual ModifyOperation {};
class ShowImpl : public Show, public OperationImpl {};

class Hide : public virtual ModifyOperation {};
class HideImpl : public Hide, public OperationImpl {};

class Wipe : public virtual ModifyOperation {};
class WipeImpl : public Wipe, public OperationImpl {};

class Format : public virtual ModifyOperation {};
class FormatImpl : public Format, public OperationImpl {};

class SetVolumeLabel : public virtual ModifyOperation {};
class SetVolumeLabelImpl : public SetVolumeLabel, public OperationImpl {};

class SystemRestore : public virtual ModifyOperation {
 public:
  virtual bool GetResultFlag() { return false; }
};
class SystemRestoreImpl : public SystemRestore, public OperationImpl {};

class SetVolumeLetter : public virtual ModifyOperation {};
class SetVolumeLetterImpl : public SetVolumeLetter, public OperationImpl {};

class SetVolumePath : public virtual ModifyOperation {};
class SetVolumePathImpl : public SetVolumePath, public OperationImpl {};

class CheckVolume : public virtual ModifyOperation {};
class CheckVolumeImpl : public CheckVolume, public OperationImpl {};

class ChangeType : public virtual ModifyOperation {};
class ChangeTypeImpl : public ChangeType, public OperationImpl {};

class Change : public virtual ModifyOperation {};
class ChangeImpl : public Change, public OperationImpl {};

}  // namespace Operations
}  // namespace Fdisk
