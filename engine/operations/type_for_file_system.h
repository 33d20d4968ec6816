#pragma once
// The partition type a copy takes on a table of another scheme than its
// source's: the one its file system asks for there.
#include <cstdint>

#include "engine/core/base/named_vars.h"
#include "engine/model/portion.h"

namespace Fdisk {
namespace Operations {

// The scheme kind of the driver that owns the portion (MBR 2, GPT 8, ...).
// A portion an archive built from its record alone has no driver: its
// location's kind tells the scheme. 0 for any other portion no driver owns.
uint32_t SchemeKindOf(const PortionImpl& portion);

// Where `into` names no type for a new partition of `targetKind`, the one
// `fsType` asks for there: the driver's default would call every kind of
// data one type (an ext2 in a dos entry of type 0x07, which Windows offers
// to format). The FAT types in their LBA form, which an entry anywhere on
// the disk can take.
void FitTypeToFileSystem(uint32_t targetKind, uint32_t fsType, uint64_t sectors, NamedVars::VarContainer& into);

}  // namespace Operations
}  // namespace Fdisk
