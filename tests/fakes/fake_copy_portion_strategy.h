#pragma once
// Replaced by the restore operation's own copy strategy.
//
// RecordingCopyStrategy keeps every Copy it is given (source, target and
// placement, each portion by handle) and then runs the test's hook, which
// may make the partition the restore would.
#include <functional>
#include <vector>

#include "engine/model/portion.h"
#include "engine/operations/copy_portions.h"

namespace Fakes {

class RecordingCopyStrategy : public Fdisk::Operations::Algorithms::CopyPortionStrategy {
 public:
  struct Call {
    Fdisk::ObjectHandle source;
    Fdisk::ObjectHandle target;
    Fdisk::Operations::Algorithms::Placement placement;
  };

  void Copy(const Fdisk::WiseObject<Fdisk::PortionImpl>& source, const Fdisk::WiseObject<Fdisk::PortionImpl>& target,
            const Fdisk::Operations::Algorithms::Placement& placement) override {
    calls.push_back(Call{source->GetHandle(), target->GetHandle(), placement});
    if (onCopy) onCopy(source, target, placement);
  }

  std::vector<Call> calls;
  std::function<void(const Fdisk::WiseObject<Fdisk::PortionImpl>&, const Fdisk::WiseObject<Fdisk::PortionImpl>&,
                     const Fdisk::Operations::Algorithms::Placement&)>
      onCopy;
};

}  // namespace Fakes
