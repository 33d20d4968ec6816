#pragma once
// Parameter reads and writes the volume codecs share: the operating-system
// tag, the file system by its code, the label, the cluster size in sectors,
// and the sector size of a space as the host's view record gives it.
#include <cstdint>
#include <string>

#include "common/line_tag.h"
#include "component/facade/facade_utils.h"
#include "component/optional.h"
#include "component/packets/disk_layout.h"
#include "engine/core/base/named_vars.h"

namespace DiskManagementEx {

// 0x950001 (reason: a bare 0x950001) when the value is not set.
template <class T>
void RequireValue(const Optional<T>& value, uint64_t callerTag) {
  if (!value.IsInit) ThrowInvalidParameters(callerTag);
}

// "VmTagOperatingSystemSymbol", only for a set identifier.
void SetOperatingSystemTag(Fdisk::NamedVars::VarContainer& bag, const Optional<Guid>& system);
// Not set when the tag is absent; a tag of another type is 0x100802.
Optional<Guid> ReadOperatingSystemTag(const Fdisk::NamedVars::VarContainer& bag);

// "FSType" of the file-system row with that code (none: 0x950035).
void SetFileSystemParameter(Fdisk::NamedVars::VarContainer& bag, const Optional<std::u16string>& code);
// The code of the row of "FSType" (none: 0x950035); not set when absent.
Optional<std::u16string> ReadFileSystemParameter(const Fdisk::NamedVars::VarContainer& bag);

void SetVolumeLabelParameter(Fdisk::NamedVars::VarContainer& bag, const Optional<std::u16string>& label);
Optional<std::u16string> ReadVolumeLabelParameter(const Fdisk::NamedVars::VarContainer& bag);

// "BlockSize" in sectors, cut to 32 bits; 0 for a sector size of 0.
void SetBlockSizeParameter(Fdisk::NamedVars::VarContainer& bag, const Optional<uint64_t>& bytes, uint64_t sectorSize);
// "BlockSize" back in bytes; not set when absent.
Optional<uint64_t> ReadBlockSizeParameter(const Fdisk::NamedVars::VarContainer& bag, uint64_t sectorSize);

// The sector size of the first disk of the group holding the space; a
// space, group or disk the record lacks is 0x950001.
uint32_t GetSpaceSectorSize(const Computer& computer, Guid spaceId);

}  // namespace DiskManagementEx
