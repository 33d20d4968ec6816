#include "engine/core/base/wise_ptr.h"

#include "common/message_table.h"

namespace Fdisk {
namespace Detail {

uint64_t WeakConversionTag() noexcept { return COMMON_LINE_TAG; }
uint64_t WiseFromThisTag() noexcept { return COMMON_LINE_TAG; }
uint64_t LockOrThrowTag() noexcept { return COMMON_LINE_TAG; }

void ThrowLockFailed(uint64_t siteTag) {
  const char16_t* text = Common::Msg(Messages::kWeakPtrExpired);
  Common::Error outer(siteTag, Codes::kWeakPtrExpired, text);
  outer.SetReason(Common::Error(LockOrThrowTag(), Codes::kWeakPtrExpired, text));
  throw outer;
}

void ThrowSelfMismatch() {
  throw Error(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
}

}  // namespace Detail
}  // namespace Fdisk
