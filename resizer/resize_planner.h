#pragma once
// The resizer's planner as the engine calls it: plans a copy or resize of one
// file system onto another placement without writing anything.
#include <cstdint>

#include "common/error.h"
#include "resizer/operation_parameters.h"
#include "resizer/partition_information.h"

namespace resizer {

// The file-system processor cannot resize this file system.
constexpr uint32_t ResizeImpossible = 0x70008;

class ResizePlanner {
 public:
  virtual ~ResizePlanner() = default;

  // Plans the source's file system onto the destination's placement. On
  // success `error` is left empty and `destination` holds the planned values,
  // its size among them; a processor that cannot resize answers
  // ResizeImpossible, other failures pass through as they are.
  virtual void CalculateResize(Common::Error& error, PartitionInformation& destination,
                               const PartitionInformation& source,
                               const OperationParameters& parameters) const = 0;
};

}  // namespace resizer
