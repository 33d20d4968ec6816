#include "engine/schemes/gpt/gpt_errors.h"

#include "common/message_table.h"

namespace Fdisk {
namespace Gpt {

const char16_t* ErrorText(uint32_t code) noexcept {
  switch (code) {
    case Codes::kHeaderNotFound: return u"The GPT driver failed to find the header.";
    case Codes::kArrayOverrun: return u"The GPT entry array is overrun.";
    case Codes::kNoRegion: return u"Not enough region for Dazev2 drivers.";
    case Codes::kPartitionNotFound: return Common::Msg(Messages::kPartitionNotFound);
    default: return nullptr;
  }
}

}  // namespace Gpt
}  // namespace Fdisk
