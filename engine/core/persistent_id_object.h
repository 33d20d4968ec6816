#pragma once
// The persistent identifier of an engine object: its text in the table of
// every computer and archive of the object's stage, built anew for a
// question asked alone and shared by the questions of a batch
// (engine/core/external_identifier.h).
#include "engine/core/base/object_bases.h"

namespace Fdisk {

class ComputerImpl;
class StageImpl;

// The stage of the computer the model object belongs to; null for none.
const StageImpl* StageOf(const ComputerImpl* computer) noexcept;

class PersistentIDObjectImpl : public HandledObjectImpl, public virtual PersistentIDObject {
 public:
  explicit PersistentIDObjectImpl(const StageImpl* stage) noexcept : stage_(stage) {}
  // Takes over another object's handle (a copy on another stage).
  PersistentIDObjectImpl(const ObjectHandle& handle, const StageImpl* stage) noexcept
      : HandledObjectImpl(handle), stage_(stage) {}
  ~PersistentIDObjectImpl() override = default;

  // The empty text when the stage's table lacks the object; the table's
  // errors pass through, and an object of no stage is an internal error.
  PersistentID GetPersistentID() const override;
  // The same text, for an object that is a device
  // (MakeDeviceExternalIdentifier).
  PersistentID GetDevicePersistentID() const;

 private:
  const StageImpl* stage_;  // not owned
};

}  // namespace Fdisk
