#pragma once
// Targets of junctions and symbolic links, from their reparse data.
#include <cstdint>
#include <string>

namespace ntfs {

constexpr uint32_t kTagMountPoint = 0xA0000003;
constexpr uint32_t kTagSymbolicLink = 0xA000000C;
constexpr uint32_t kMaxReparseBytes = 16384;

// The target as the tree shows it: "\??\C:\data" as C:\data, "\??\D:" as
// D:\, other absolute targets behind "\\?\", relative links as stored.
// 0x4000D (and `target` empty) for a name outside the data, 0x40007 for
// another tag or an absolute target not starting "\??\".
void ParseLinkTarget(const uint8_t* data, uint32_t size, std::u16string& target);

}  // namespace ntfs
