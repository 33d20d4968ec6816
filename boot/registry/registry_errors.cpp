#include "boot/registry/registry_errors.h"

#include "common/message_table.h"
#include "common/trace.h"

namespace Common {
namespace HiveErrors {

namespace {

uint32_t MessageIndex(uint32_t code) {
  switch (code) {
    case kKeyNodeNotFound: return 7757;
    case kInconsistent: return 7758;
    case kBaseBlockNotSaved: return 7759;
    case kBaseBlockNotRead: return 7760;
    default: return 0;
  }
}

}  // namespace

Error Make(uint64_t lineTag, uint32_t code) noexcept {
  const uint32_t index = MessageIndex(code);
  if (index == 0) return Error(lineTag, code);
  return Error(lineTag, code, Msg(index));
}

void Trace(int32_t level, uint64_t lineTag, uint32_t code) noexcept { TraceError(level, Make(lineTag, code)); }

}  // namespace HiveErrors
}  // namespace Common
