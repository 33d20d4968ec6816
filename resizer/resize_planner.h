#pragma once
// The resizer's planner as the engine calls it: plans a new file system, or
// a copy or resize of one file system onto another placement, without
// writing anything. The file-system processors install their planner; until
// they do, every plan fails as not implemented.
#include <cstdint>

#include "common/error.h"
#include "common/line_tag.h"
#include "common/message_table.h"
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
  // Plans a new file system of the parameters' kind within the
  // destination's partition size (the smallest one with the minimum flag):
  // the planned size, sectors per cluster and cluster count.
  virtual void CalculateFormat(Common::Error& error, PartitionInformation& destination,
                               const OperationParameters& parameters) const {
    // "The code is not implemented."
    error = Common::Error(COMMON_LINE_TAG, 0x100401, Common::Msg(2412));
  }
};

// The installed planner, or null. Not synchronised: installed once at
// start-up (or by a test) before anything plans.
inline const ResizePlanner*& InstalledResizePlanner() noexcept {
  static const ResizePlanner* planner = nullptr;
  return planner;
}

inline Common::Error CalculateFormat(PartitionInformation& destination, const OperationParameters& parameters) {
  const ResizePlanner* planner = InstalledResizePlanner();
  if (planner == nullptr) return Common::Error(COMMON_LINE_TAG, 0x100401, Common::Msg(2412));
  Common::Error error;
  planner->CalculateFormat(error, destination, parameters);
  return error;
}

inline Common::Error CalculateResize(PartitionInformation& destination, const PartitionInformation& source,
                                     const OperationParameters& parameters) {
  const ResizePlanner* planner = InstalledResizePlanner();
  if (planner == nullptr) return Common::Error(COMMON_LINE_TAG, 0x100401, Common::Msg(2412));
  Common::Error error;
  planner->CalculateResize(error, destination, source, parameters);
  return error;
}

}  // namespace resizer
