#pragma once
// The observer of an operation: the handlers of the interaction questions
// (a device or volume that cannot be locked, a device I/O error) that the
// engine raises while the operation runs, and its progress and events. The
// operation registers it with the master for its thread, so those
// questions reach it.
#include <cstdint>

#include "engine/core/base/named_vars.h"
#include "engine/core/base/progress_observer.h"
#include "engine/core/master.h"

namespace Fdisk {
namespace Operations {

// Progress, and the events of a run (a backup's commit phases and the
// like) with their data and a bag for the answer.
class ProgressObserver : public Fdisk::ProgressObserver {
 public:
  ~ProgressObserver() override = default;
  virtual uint32_t OnEvent(uint32_t event, const NamedVars::VarContainer& data, NamedVars::VarContainer& reply) = 0;
};

class Observer : public CallbacksBundle, public ProgressObserver {
 public:
  ~Observer() override = default;
};

}  // namespace Operations
}  // namespace Fdisk
