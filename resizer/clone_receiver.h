#pragma once
// The receiving side of a clone stream, as the engine calls it: built from
// the stream's header record, it describes the volumes the stream carries,
// takes a target for each and writes the data records onto them. The
// resizer's receiver installs its factory; until it does, creating a
// receiver fails as not implemented. Errors are returned, never thrown.
#include <cstdint>
#include <functional>
#include <memory>

#include "common/error.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "resizer/operation_parameters.h"
#include "resizer/partition_information.h"

namespace resizer {

// The longest record, length field included, that a clone stream may carry:
// the transmitter never emits more, and a reader refuses a length above it
// before allocating anything.
constexpr uint32_t kMaxCloneRecordBytes = 0x4000000;

class CloneReceiver {
 public:
  virtual ~CloneReceiver() = default;
  // The description of volume `index` of the stream and the size, in
  // sectors, it needs on its target.
  virtual Common::Error GetImageInformation(uint32_t index, PartitionInformation& information,
                                            uint64_t& requiredSize) = 0;
  // Where volume `index` goes.
  virtual Common::Error SetTarget(uint32_t index, const PartitionInformation& information,
                                  const OperationParameters& target) = 0;
  // One data record, length field included.
  virtual Common::Error Receive(const uint8_t* record, uint32_t length) = 0;
  // After the last record.
  virtual Common::Error Finish(bool& finished) = 0;
};

using CloneReceiverFactory =
    std::function<Common::Error(const uint8_t* header, uint32_t length, std::unique_ptr<CloneReceiver>& receiver)>;

// The installed factory, or empty. Installed once at start-up (or by a
// test) before any stream is read.
inline CloneReceiverFactory& InstalledCloneReceiverFactory() {
  static CloneReceiverFactory factory;
  return factory;
}

// A new receiver from the header record (length field included); on failure
// `receiver` is left empty.
inline Common::Error CreateCloneReceiver(const uint8_t* header, uint32_t length,
                                         std::unique_ptr<CloneReceiver>& receiver) {
  receiver.reset();
  const CloneReceiverFactory& factory = InstalledCloneReceiverFactory();
  // "The code is not implemented."
  if (!factory) return Common::Error(COMMON_LINE_TAG, 0x100401, Common::Msg(2412));
  return factory(header, length, receiver);
}

}  // namespace resizer
