#pragma once
// Sizes and starts as a user writes them, the way sfdisk reads them, and
// sizes as sfdisk -l shows them.
//
// A plain number counts sectors. A number with a unit counts bytes: K, M,
// G, T, P (with or without "iB") are powers of 1024, so "1M" and "1MiB"
// are the same 1048576 bytes; KB, MB, GB, TB, PB are powers of 1000. A
// size may open with "+". Bytes that are not a whole number of sectors are
// rounded down to one.
#include <cstdint>
#include <string>

namespace Host {

// False with the reason (naming the text) when it does not read, is zero
// where `allowZero` is false, or overflows.
bool ParseSectors(const std::string& text, uint64_t sectorSize, bool allowPlus, bool allowZero, uint64_t& sectors,
                  std::string& why);

// "512B", "16M", "1.5G": one decimal at most, binary units.
std::string HumanSize(uint64_t bytes);

}  // namespace Host
