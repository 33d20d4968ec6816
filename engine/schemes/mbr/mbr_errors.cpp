/*
 * Supplies the texts for failures of the MBR tables and the records that carry a device's error as
 * their reason. The header's Error type takes ErrorText as its template argument, so records made
 * through it get their text here; MakeIoError adds the reason to such a record and ThrowIoError
 * throws it.
 */
#include "engine/schemes/mbr/mbr_errors.h"

#include "common/message_table.h"

namespace Fdisk {
namespace Mbr {

namespace {

// Texts the message table holds are taken from it, the others are ours.
constexpr uint32_t kMsgNoSpace = 2762;
constexpr uint32_t kMsgSlotsInUse = 2768;
constexpr uint32_t kMsgCannotHide = 1023;
constexpr uint32_t kMsgDiskGone = 2430;
constexpr uint32_t kMsgPrimaryInExtended = 5892;
constexpr uint32_t kMsgExtendedOverPrimary = 5893;

}  // namespace

// A new code needs a case here, or its records find no text. The pointers are to literals or
// message-table texts, so callers do not free them.
const char16_t* ErrorText(uint32_t code) noexcept {
  switch (code) {
    case Codes::kTableCorrupted: return u"The MBR table is corrupted.";
    case Codes::kMbrNotFound: return u"The MBR driver cannot be found.";
    case Codes::kTableReadFailed: return u"The MBR driver failed to read the MBR table.";
    case Codes::kMbrReadFailed: return u"The MBR driver failed to read the MBR.";
    case Codes::kVolumeNotFound: return u"The MBR volume cannot be found on the disk.";
    case Codes::kSlotsInUse: return Common::Msg(kMsgSlotsInUse);
    case Codes::kTypeNotSupported: return u"The MBR is not supported by the current operating system.";
    case Codes::kCannotHide: return Common::Msg(kMsgCannotHide);
    case Codes::kMbrWriteFailed: return u"The MBR driver failed to write the MBR.";
    case Codes::kTableWriteFailed: return u"The MBR driver failed to write the MBR table.";
    case Codes::kNoSpace: return Common::Msg(kMsgNoSpace);
    case Codes::kDiskGone: return Common::Msg(kMsgDiskGone);
    case Codes::kPrimaryInExtended: return Common::Msg(kMsgPrimaryInExtended);
    case Codes::kExtendedOverPrimary: return Common::Msg(kMsgExtendedOverPrimary);
    default: return nullptr;
  }
}

Common::Error MakeIoError(uint64_t lineTag, uint32_t code, const Common::Error& inner) noexcept {
  Common::Error error = MakeError(lineTag, code);
  // An empty `inner` is not attached, so the record then has no reason at all.
  if (!inner.Empty()) error.SetReason(inner);
  return error;
}

void ThrowIoError(uint64_t lineTag, uint32_t code, const Common::Error& inner) {
  // A handler for Mbr::Error does not catch this; one for Common::Error does.
  throw MakeIoError(lineTag, code, inner);
}

}  // namespace Mbr
}  // namespace Fdisk
