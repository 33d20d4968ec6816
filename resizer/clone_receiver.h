#pragma once
// The receiving side of a clone stream, as the engine calls it: built from
// the stream's image header, it describes the images the stream carries,
// takes a target for each and writes the packets onto them. The resizer's
// receiver installs its factory at start-up; until it does, creating a
// receiver fails as not implemented. Errors are returned, never thrown.
#include <cstdint>
#include <functional>
#include <memory>

#include "common/error.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "resizer/operation_parameters.h"
#include "resizer/partition_information.h"
#include "resizer/volume_description.h"

class MulticastImageReceiver {
 public:
  virtual ~MulticastImageReceiver() = default;
  // Images the stream's header announces.
  virtual uint32_t GetImageCount() = 0;
  // The description of image `index` and the size, in sectors, it needs on
  // its target. The description is the caller's own copy, extent list
  // included.
  virtual Common::Error GetImageInfo(uint32_t index, resizer::PartitionInformation& information,
                                     resizer::VolumeDescription& description, uint64_t& requiredSize) = 0;
  // Where image `index` goes (drive, sector size, start and size are read).
  virtual Common::Error SetTarget(uint32_t index, resizer::PartitionInformation& target,
                                  const resizer::OperationParameters& parameters) = 0;
  virtual uint64_t QueryValue64() = 0;
  virtual uint32_t QueryValue32() = 0;
  // One packet, length field included.
  virtual Common::Error ReceivePacket(const uint8_t* packet, uint32_t length) = 0;
  // After the last packet: finishes every target.
  virtual Common::Error Commit(const volatile bool* cancel) = 0;
};

namespace resizer {

// The longest packet, length field included, that a clone stream may carry:
// the transmitter never emits more, and a reader refuses a length above it
// before allocating anything.
constexpr uint32_t kMaxCloneRecordBytes = 0x4000000;

using CloneReceiverFactory = std::function<Common::Error(const uint8_t* header, uint32_t length,
                                                         std::unique_ptr<MulticastImageReceiver>& receiver)>;

// The installed factory, or empty. Installed once at start-up (or by a
// test) before any stream is read.
inline CloneReceiverFactory& InstalledCloneReceiverFactory() {
  static CloneReceiverFactory factory;
  return factory;
}

// A new receiver from the image header (length field included); on failure
// `receiver` is left empty.
inline Common::Error CreateCloneReceiver(const uint8_t* header, uint32_t length,
                                         std::unique_ptr<MulticastImageReceiver>& receiver) {
  receiver.reset();
  const CloneReceiverFactory& factory = InstalledCloneReceiverFactory();
  // "The code is not implemented."
  if (!factory) return Common::Error(COMMON_LINE_TAG, 0x100401, Common::Msg(2412));
  return factory(header, length, receiver);
}

}  // namespace resizer
