#pragma once
// Replaced by the resizer's own planner (resizer::ResizePlanner of the resizer
// framework).
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/error.h"
#include "resizer/resize_planner.h"

namespace Fakes {

// Answers with a scripted error or a scripted plan and keeps what it was
// asked.
class FakeResizePlanner : public resizer::ResizePlanner {
 public:
  // Error to answer a resize with; empty plans the size below.
  Common::Error answer;
  // Size the plan leaves in the destination; unset leaves the destination's
  // size as it came.
  std::optional<uint64_t> plannedSize;
  // Error to answer a format plan with; empty runs formatPlan.
  Common::Error formatAnswer;
  // Fills the destination of a format plan; unset leaves it as it came.
  std::function<void(resizer::PartitionInformation&, const resizer::OperationParameters&)> formatPlan;

  mutable int calls = 0;
  mutable resizer::PartitionInformation lastDestination;
  mutable resizer::PartitionInformation lastSource;
  mutable resizer::OperationParameters lastParameters;
  // Every format plan asked for, destination as it came.
  struct FormatCall {
    resizer::PartitionInformation destination;
    resizer::OperationParameters parameters;
  };
  mutable std::vector<FormatCall> formatCalls;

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

  void CalculateFormat(Common::Error& error, resizer::PartitionInformation& destination,
                       const resizer::OperationParameters& parameters) const override {
    formatCalls.push_back(FormatCall{destination, parameters});
    if (formatAnswer.Failed()) {
      error = formatAnswer;
      return;
    }
    error = Common::Error();
    if (formatPlan) formatPlan(destination, parameters);
  }
};

// Installs the planner as the resizer's for as long as it lives.
class ScopedResizePlanner {
 public:
  explicit ScopedResizePlanner(const resizer::ResizePlanner& planner) {
    resizer::InstalledResizePlanner() = &planner;
  }
  ~ScopedResizePlanner() { resizer::InstalledResizePlanner() = nullptr; }
  ScopedResizePlanner(const ScopedResizePlanner&) = delete;
  ScopedResizePlanner& operator=(const ScopedResizePlanner&) = delete;
};

}  // namespace Fakes
