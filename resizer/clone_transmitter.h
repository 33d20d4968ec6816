#pragma once
// The sending side of a clone stream: an image builder whose commit writes
// the images into an output file, at whose other end a clone receiver
// rebuilds them. The resizer's transmitter installs its factory; until it
// does, creating one fails as not implemented. Errors are returned.
#include <functional>
#include <memory>
#include <utility>

#include "common/error.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "resizer/backup_image_builder.h"
#include "resizer/framework/errors.h"

namespace resizer {

class CloneTransmitter : public BackupImageBuilder {
 public:
  // A transmitter that owns `output`; on failure `transmitter` is left
  // empty.
  static Common::Error Create(std::unique_ptr<o_file> output, std::unique_ptr<CloneTransmitter>& transmitter);
};

using CloneTransmitterFactory =
    std::function<Common::Error(std::unique_ptr<o_file> output, std::unique_ptr<CloneTransmitter>& transmitter)>;

// The installed factory, or empty. Installed once at start-up (or by a
// test) before any clone runs.
inline CloneTransmitterFactory& InstalledCloneTransmitterFactory() {
  static CloneTransmitterFactory factory;
  return factory;
}

inline Common::Error CloneTransmitter::Create(std::unique_ptr<o_file> output,
                                              std::unique_ptr<CloneTransmitter>& transmitter) {
  transmitter.reset();
  if (!output) return Common::Error::ErrorA(COMMON_LINE_TAG, kInternalErrorCode, "Internal error: no clone handler");
  const CloneTransmitterFactory& factory = InstalledCloneTransmitterFactory();
  // "The code is not implemented."
  if (!factory) return Common::Error(COMMON_LINE_TAG, 0x100401, Common::Msg(2412));
  return factory(std::move(output), transmitter);
}

}  // namespace resizer
