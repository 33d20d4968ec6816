#include "fsdrivers/ntfs/ntfs_errors.h"

#include "common/message_table.h"

namespace ntfs {

namespace {
constexpr uint32_t kAccessDeniedText = 7756;
}  // namespace

Common::Error MakeError(uint64_t lineTag, uint32_t code) noexcept {
  // The runtime's own list lacks these two; their texts are in the table.
  if (code == kErrInvalidUsage) return Common::Error(lineTag, code, Common::Msg(3467));
  if (code == kErrAccessDenied) return Common::Error(lineTag, code, Common::Msg(kAccessDeniedText));
  if (code == kErrUnsupportedFileType) return Common::Error(lineTag, code, Common::Msg(3525));
  if (code == kErrDecipher) return Common::Error(lineTag, code, Common::Msg(3447));
  return Common::FileError(lineTag, code);
}

void Throw(uint64_t lineTag, uint32_t code) { throw MakeError(lineTag, code); }

void NeedsCheck(uint64_t lineTag) {
  throw Common::Error(lineTag, Common::kErrFileCorrupted, Common::Msg(kMsgNeedsCheck));
}

}  // namespace ntfs
