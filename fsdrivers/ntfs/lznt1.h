#pragma once
// The compressing side of the LZNT1 format that compressed NTFS values use:
// 4096-byte chunks, each a 16-bit header and then either the bytes as they
// are or groups of a flag byte and eight literals or back-references.
#include <cstdint>
#include <vector>

namespace ntfs {

constexpr uint32_t kLznt1ChunkBytes = 4096;

// The chunks of `size` input bytes, without an end mark (the zeros that
// follow in the unit's last cluster end the stream). A full chunk that
// does not shrink is stored as it is; a short last chunk stays compressed
// unless that would pass a full chunk's room.
std::vector<uint8_t> CompressLznt1(const uint8_t* input, uint32_t size);

}  // namespace ntfs
