/*
 * Builds the error records of the dynamic-disk database: a code is turned into a message text, and
 * line tag, code and text go into one Common::Error. A device failure takes the same path and then
 * carries the device's own error as its reason.
 */
#include "engine/schemes/ldm/ldm_errors.h"

#include "common/message_table.h"

namespace Fdisk {
namespace Ldm {

const char16_t* ErrorText(uint32_t code) noexcept {
  switch (code) {
    case Codes::kInternal: return Common::Msg(Messages::kInternal);
    case Codes::kCorrupted: return Common::Msg(Messages::kCorrupted);
    case Codes::kIoFailed: return Common::Msg(Messages::kIoFailed);
    case Codes::kVersionMismatch: return Common::Msg(Messages::kVersionMismatch);
    case Codes::kBadSectorSize: return Common::Msg(Messages::kBadSectorSize);
    case Codes::kDiskGone: return Common::Msg(Messages::kDiskGone);
    default: return nullptr;
  }
}

Common::Error MakeError(uint64_t lineTag, uint32_t code) noexcept {
  const char16_t* text = ErrorText(code);
  // A null text is not a failure: the record then carries the code alone, so a code without a case
  // in ErrorText still reaches the caller.
  if (text == nullptr) return Common::Error(lineTag, code);
  return Common::Error(lineTag, code, text);
}

Common::Error MakeError(uint64_t lineTag, uint32_t code, uint32_t message) noexcept {
  return Common::Error(lineTag, code, Common::Msg(message));
}

Common::Error IoError(uint64_t lineTag, const Common::Error& device) noexcept {
  Common::Error error = MakeError(lineTag, Codes::kIoFailed);
  error.SetReason(device);
  return error;
}

void ThrowInternal(uint64_t lineTag) {
  Fdisk::Error::Throw(lineTag, Fdisk::Codes::kInternalError, Common::Msg(Fdisk::Messages::kInternalError));
}

void Trace(const char*, ...) noexcept {}

}  // namespace Ldm
}  // namespace Fdisk
