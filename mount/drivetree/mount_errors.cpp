/*
 * Picks the text for a mount error code and leaves unlisted codes to the common file errors.
 */
#include "mount/drivetree/mount_errors.h"

#include <errno.h>

#include "common/file.h"
#include "common/message_table.h"

namespace Mount {

Common::Error MountError(uint64_t lineTag, uint32_t code) noexcept {
  switch (code) {
    case kErrDeviceBusy: return Common::Error(lineTag, code, u"The device is busy.");
    case kErrUnmount: return Common::Error(lineTag, code, u"Error occurred while unmounting.");
    case kErrInvalidUsage: return Common::Error(lineTag, code, Common::Msg(3467));
    default: return Common::FileError(lineTag, code);
  }
}

Common::Error MountErrnoError(uint64_t lineTag, uint32_t code) noexcept {
  // Read before anything else, because building the error may itself change errno.
  const int err = errno;
  Common::Error error = MountError(lineTag, code);
  error.SetSystemReason(err);
  return error;
}

}  // namespace Mount
