/*
 * Gives the not-ready code its own text and leaves every other code to Mount::MountError.
 */
#include "mount/unixtree/tree_errors.h"

#include "mount/drivetree/mount_errors.h"

namespace UnixTreeErrors {

Common::Error Make(uint64_t lineTag, uint32_t code) noexcept {
  if (code == kErrNotReady) return Common::Error(lineTag, code, u"The drive is not ready.");
  return Mount::MountError(lineTag, code);
}

}  // namespace UnixTreeErrors
