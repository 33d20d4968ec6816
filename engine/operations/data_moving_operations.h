#pragma once
// The operations that move data: copy (two forms), move, copy of the zero
// track, disk copy, resize, merge, split and copy of bootability.
//
// Each operation X is the interface X its callers see and the implementation
// XImpl a stage builds. An XImpl becomes buildable once it has its two
// constructors (real stage, parameters, observer) and (virtual stage,
// parameters, observer); until then the stage's factory refuses it with
// "The code is not implemented." after binding the parameters.
#include "engine/operations/operation.h"

namespace Fdisk {
namespace Operations {

class Copy : public virtual ModifyOperation {
 public:
  // The object the run made or opened; empty before a successful run.
  virtual ObjectHandle GetResult() { return ObjectHandle(); }
};
class CopyImpl : public Copy, public OperationImpl {};

class Copy2 : public virtual ModifyOperation {};
class Copy2Impl : public Copy2, public OperationImpl {};

class Move : public virtual ModifyOperation {
 public:
  // The object the run made or opened; empty before a successful run.
  virtual ObjectHandle GetResult() { return ObjectHandle(); }
  virtual ObjectHandle GetSecondResult() { return ObjectHandle(); }
};
class MoveImpl : public Move, public OperationImpl {};

class CopyZeroTrack : public virtual ModifyOperation {};
class CopyZeroTrackImpl : public CopyZeroTrack, public OperationImpl {};

class CopyDisk : public virtual ModifyOperation {};
class CopyDiskImpl : public CopyDisk, public OperationImpl {};

class Resize : public virtual ModifyOperation {};
class ResizeImpl : public Resize, public OperationImpl {};

class Merge : public virtual ModifyOperation {};
class MergeImpl : public Merge, public OperationImpl {};

class Split : public virtual ModifyOperation {
 public:
  // The object the run made or opened; empty before a successful run.
  virtual ObjectHandle GetResult() { return ObjectHandle(); }
};
class SplitImpl : public Split, public OperationImpl {};

class CopyBootability : public virtual ModifyOperation {};
class CopyBootabilityImpl : public CopyBootability, public OperationImpl {};

}  // namespace Operations
}  // namespace Fdisk
