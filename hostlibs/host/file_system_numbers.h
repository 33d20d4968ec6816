#pragma once
// The plug-in's numbers of its file-system kinds, for the identifiers the
// archive records carry ("FS_EXT4FS"): what the host lends the engine of a
// volume's kind.
#include <cstdint>
#include <string>

namespace Host {

// 4 for "FS_EXT4FS"; 0 for FS_NONE and for an identifier it does not know.
uint32_t EngineKindNumber(const std::string& identifier);

}  // namespace Host
