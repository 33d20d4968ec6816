#include "boot/osobjects/registry_access.h"

#include "boot/osobjects/windows_identity.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"

namespace Fdisk {
namespace WinRegistry {

KeyPtr OnlineAccessProvider::OpenHive(const std::u16string&) {
  Error::Throw(COMMON_LINE_TAG, kNotSupportedCode, Common::Msg(kNotSupportedMessage));
}

}  // namespace WinRegistry
}  // namespace Fdisk
