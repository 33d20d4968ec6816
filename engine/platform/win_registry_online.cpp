/*
 * Refuses by throwing before any argument is looked at, so no return statement is needed and
 * callers never receive a null key.
 */
#include "engine/platform/win_registry_online.h"

#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/platform/sector_io_codes.h"

namespace Fdisk {
namespace WinRegistry {

std::unique_ptr<Key> OpenOnlineKey(uint32_t, const std::u16string&, uint32_t) {
  Error::Throw(COMMON_LINE_TAG, SectorIo::Codes::kNotSupported, Common::Msg(SectorIo::Messages::kNotSupported));
}

}  // namespace WinRegistry
}  // namespace Fdisk
