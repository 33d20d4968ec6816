#include "component/facade/record_errors.h"

#include <limits>

#include "common/error.h"
#include "common/message_table.h"

namespace DiskManagementEx {

void ThrowRecordError(uint64_t lineTag, uint32_t code, uint32_t message) {
  throw Common::Error(lineTag, code, Common::Msg(message));
}

uint64_t SaturatingBytes(uint64_t count, uint64_t unit) noexcept {
  if (unit == 0) return 0;
  if (count > std::numeric_limits<uint64_t>::max() / unit) return std::numeric_limits<uint64_t>::max();
  return count * unit;
}

}  // namespace DiskManagementEx
