#include "engine/schemes/detail/signature_counts.h"

#include "common/endian.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/random.h"
#include "engine/core/base/error.h"

namespace Fdisk {
namespace PS {
namespace Detail {

uint32_t SignatureCounts::Issue() {
  for (;;) {
    uint8_t bytes[4] = {};
    if (!Common::GetRandomBytes(bytes, 4))
      Fdisk::Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kInternalError, Common::Msg(Messages::kInternalError));
    const uint32_t value = Common::GetLE32(bytes);
    if (value == 0 || UseOf(value) != 0) continue;
    counts_[value] = 1;
    return value;
  }
}

void SignatureCounts::Release(uint32_t signature) {
  const auto it = counts_.find(signature);
  if (it != counts_.end() && it->second > 0) --it->second;
}

}  // namespace Detail
}  // namespace PS
}  // namespace Fdisk
