#pragma once
// The parameter tags the volume codecs share: objects by symbol, the letter,
// label and sector size of a command's bag, the nested "Source" bag and the
// dynamic-disk request list, each in the form the commands carry them.
#include <cstdint>
#include <list>
#include <string>

#include "common/error.h"
#include "component/codecs/context_codec.h"
#include "component/facade/facade_utils.h"
#include "component/packets/volume_contexts.h"
#include "engine/core/base/named_vars.h"

namespace DiskManagementEx {

using Bag = Fdisk::NamedVars::VarContainer;

// 0x950001 (with a bare 0x950001 reason) unless the value is present.
template <class T>
void RequireValue(const Optional<T>& value, uint64_t callerTag) {
  if (!value.IsInit) ThrowInvalidParameters(callerTag);
}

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

void SetComputerTag(Bag& bag, const Guid& computer);
// Stored only when present; read back as absent when the bag lacks it.
void SetPortionTag(Bag& bag, const Optional<Guid>& portion);
Optional<Guid> ReadPortionTag(const Bag& bag);
void SetOperatingSystemTag(Bag& bag, const Optional<Guid>& system);
Optional<Guid> ReadOperatingSystemTag(const Bag& bag);
void SetVolumeLabelParameter(Bag& bag, const Optional<std::u16string>& label);
Optional<std::u16string> ReadVolumeLabelParameter(const Bag& bag);

// The letter's drive root, or an empty set for the letter 0.
void SetLetterParameter(Bag& bag, const Optional<uint8_t>& letter);
// The first drive root of the set; absent without one.
Optional<uint8_t> ReadLetterParameter(const Bag& bag);

void SetSourceParameters(Bag& bag, const Bag& source);
// A copy of "Source": absent is 0x100803, another type 0x100802.
Bag GetSourceParameters(const Bag& bag);

// "DiskSectorSize", 0 when absent.
uint32_t ReadDiskSectorSize(const Bag& bag);
// "Size" sectors in bytes; absent when the bag has no size.
Optional<uint64_t> ReadScaledSize(const Bag& bag, uint64_t sectorSize);

// "VmTagPortionSymbol" of the volume, "VmTagComputerSymbol" of the view
// record's computer (0x950001 without one) and, when given,
// "VmTagOperatingSystemSymbol": the bag of a command on one volume.
Bag VolumeCommandTags(const ViewPair& pair, const Optional<Guid>& volume, const Optional<Guid>& system);

// "PlexIndex"; absent leaves `index` as it is.
void SetPlexIndexParameter(Bag& bag, uint32_t index);
void ReadPlexIndexParameter(const Bag& bag, uint32_t& index);

// One request per listed disk, sizes in sectors of the first listed disk
// (0 for an absent size); the position is the plex index of mirror layouts.
// Nothing is stored for an absent list; a first disk the record lacks is
// 0x950001.
void SetLdmOpRequestListTag(Bag& bag, const Computer& computer,
                            const Optional<std::list<PreferableDiskSpace>>& spaces, const std::u16string& volumeType);
// Absent (and empty) without the list; sizes of 0 sectors read as absent.
Optional<std::list<PreferableDiskSpace>> ReadLdmOpRequestListTag(const Bag& bag, const Computer& computer);

}  // namespace DiskManagementEx
