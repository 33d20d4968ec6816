#include "component/codecs/codec_checks.h"

#include "component/facade/facade_errors.h"
#include "component/facade/record_errors.h"

namespace DiskManagementEx {

void RefuseWipe(const Optional<uint32_t>& wipePassCount, uint64_t lineTag) {
  if (wipePassCount.IsInit && wipePassCount.Value != 0) ThrowRecordError(lineTag, Codes::kNotSupported, Messages::kNotSupported);
}

}  // namespace DiskManagementEx
