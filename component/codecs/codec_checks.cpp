#include "component/codecs/codec_checks.h"

#include "component/facade/record_errors.h"

namespace DiskManagementEx {

namespace {
constexpr uint32_t kNotSupported = 0x950031;
constexpr uint32_t kNotSupportedMessage = 1399;
}  // namespace

void RefuseWipe(const Optional<uint32_t>& wipePassCount, uint64_t lineTag) {
  if (wipePassCount.IsInit && wipePassCount.Value != 0) ThrowRecordError(lineTag, kNotSupported, kNotSupportedMessage);
}

}  // namespace DiskManagementEx
