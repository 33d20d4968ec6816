#pragma once
// Replaced by the resizer's own planner (resizer::ResizePlanner of the resizer
// framework).
#include <cstdint>
#include <optional>

#include "common/error.h"
#include "resizer/resize_planner.h"

namespace Fakes {

// Answers with a scripted error or a scripted planned size and keeps what it
// was asked.
class FakeResizePlanner : public resizer::ResizePlanner {
 public:
  // Error to answer with; empty plans the size below.
  Common::Error answer;
  // Size the plan leaves in the destination; unset leaves the destination's
  // size as it came.
  std::optional<uint64_t> plannedSize;

  mutable int calls = 0;
  mutable resizer::PartitionInformation lastDestination;
  mutable resizer::PartitionInformation lastSource;
  mutable resizer::OperationParameters lastParameters;

  void CalculateResize(Common::Error& error, resizer::PartitionInformation& destination,
                       const resizer::PartitionInformation& source,
                       const resizer::OperationParameters& parameters) const override {
    ++calls;
    lastDestination = destination;
    lastSource = source;
    lastParameters = parameters;
    if (answer.Failed()) {
      error = answer;
      return;
    }
    error = Common::Error();
    if (plannedSize) destination.size = *plannedSize;
  }
};

}  // namespace Fakes
