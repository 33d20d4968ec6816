#pragma once
// Object references the codecs read back from a command's bag.
#include "api/commands/command_data_holder.h"
#include "component/optional.h"
#include "component/packets/packet_vocabulary.h"

namespace DiskManagementEx {
namespace CodecDetail {

// The symbol's bytes when the bag holds the key (another type: 0x100802);
// unset with zero bytes when it does not.
inline Optional<Guid> ReadOptionalSymbol(const Fdisk::NamedVars::VarContainer& bag,
                                         const Fdisk::NamedVars::VarKey<Zoapi::Symbol>& key) {
  if (!bag.Has(key)) return Optional<Guid>();
  return Optional<Guid>(bag.Get(key).GetGuid());
}

}  // namespace CodecDetail
}  // namespace DiskManagementEx
