#pragma once
// The observer of an operation: the handlers of the interaction questions
// (a device or volume that cannot be locked, a device I/O error) that the
// engine raises while the operation runs. The operation registers it with
// the master for its thread, so those questions reach it.
#include "engine/core/master.h"

namespace Fdisk {
namespace Operations {

class Observer : public CallbacksBundle {
 public:
  ~Observer() override = default;
};

}  // namespace Operations
}  // namespace Fdisk
