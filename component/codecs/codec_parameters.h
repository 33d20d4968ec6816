#pragma once
// What the split, merge, mirror, copy and move codecs share beyond the
// volume parameter codec: their failure wrapping, the tags of a command on
// one volume, the plex index and the strict read of "Source".
#include <cstdint>

#include "common/error.h"
#include "component/codecs/context_codec.h"
#include "component/codecs/volume_parameter_codec.h"

namespace DiskManagementEx {

// A new error of `code` and message whose reason is `caught`.
[[noreturn]] void ThrowWrapped(uint64_t lineTag, uint32_t code, uint32_t message, const Common::Error& caught);

// Runs `body`; any Common::Error it raises comes out wrapped as above.
template <class Body>
auto WrapFailures(uint64_t lineTag, uint32_t code, uint32_t message, Body body) -> decltype(body()) {
  try {
    return body();
  } catch (const Common::Error& caught) {
    ThrowWrapped(lineTag, code, message, caught);
  }
}

// "VmTagPortionSymbol" of the volume, "VmTagComputerSymbol" of the view
// record's computer (0x950001 without one) and, when given,
// "VmTagOperatingSystemSymbol": the bag of a command on one volume.
Bag VolumeCommandTags(const ViewPair& pair, const Optional<Guid>& volume, const Optional<Guid>& system);

// "PlexIndex"; absent leaves `index` as it is.
void WritePlexIndex(Bag& bag, uint32_t index);
void ReadPlexIndex(const Bag& bag, uint32_t& index);

// A copy of "Source": absent is 0x100803, another type 0x100802.
Bag GetSourceParameters(const Bag& bag);

}  // namespace DiskManagementEx
