/*
 * Maps each failure code of the Apple map and its driver to the text shown for it; apple_errors.h
 * plugs the function into TableError, which makes Error from it.
 */
#include "engine/schemes/apple/apple_errors.h"

#include "common/message_table.h"
#include "engine/core/base/error.h"

namespace Fdisk {
namespace ApplePT {

const char16_t* ErrorText(uint32_t code) noexcept {
  switch (code) {
    case Codes::kHeaderNotFound: return u"An APM header cannot be found.";
    case Codes::kBlockSizeNotSupported: return u"The specified block size is not supported by APM.";
    case Codes::kEntryCorrupted: return u"The APM entry is corrupted.";
    case Codes::kEntryOverrun: return u"There is an overrun of the APM entry array.";
    case Codes::kEntriesCrossed: return u"The APM entries are crossed.";
    case Codes::kBadVolumeNumber: return u"The number of volumes on the APM disk is invalid.";
    case Codes::kApmInternal: return u"An APM internal error.";
    case Codes::kNoRegion: return u"Not enough region for Dazev2 drivers.";
    case Codes::kNotEmptyDevice: return u"Not empty device.";
    // These last four codes take their wording from the common message table, while the codes
    // above have literals of their own.
    case Codes::kInvalidParameter: return Common::Msg(Fdisk::Messages::kInvalidParameter);
    case Codes::kInternalError: return Common::Msg(Fdisk::Messages::kInternalError);
    case Codes::kDiskNotFound: return Common::Msg(Fdisk::Messages::kDiskNotFound);
    case Codes::kPartitionNotFound: return Common::Msg(Fdisk::Messages::kPartitionNotFound);
    // A code added to Codes needs a case above too: without one it still compiles, and its text is
    // null.
    default: return nullptr;
  }
}

}  // namespace ApplePT
}  // namespace Fdisk
