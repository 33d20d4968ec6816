#include "boot/osobjects/windows_identity.h"

#include <cstdio>

#include "boot/osobjects/registry_functions.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"

namespace Fdisk {
namespace WinRegistry {

KeyPtr GetCurrentControlSet(const KeyPtr& systemRoot) {
  const Data current = GetData(OpenValue(OpenKey(systemRoot, u"Select"), u"Current"));
  const uint32_t* number = boost::get<uint32_t>(&current);
  if (number == nullptr)
    Error::Throw(COMMON_LINE_TAG, kInvalidValueTypeCode, Common::Msg(kInvalidValueTypeMessage));
  char name[32];
  std::snprintf(name, sizeof name, "ControlSet%03u", static_cast<unsigned>(*number));
  return OpenKey(systemRoot, Widen(name));
}

}  // namespace WinRegistry
}  // namespace Fdisk
