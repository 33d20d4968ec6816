#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace Host {

// The largest ramdisk list read; a bigger file is refused, not read on.
constexpr size_t kRamdiskListMaxBytes = 1u << 20;

// The (name, path) lines of a ramdisk list held in `data`: a name of the
// files folder, a tab and its path inside the ramdisk (no tab: an empty
// path); CR LF and blank lines are taken. False with `why` naming `file`
// and the line when one does not hold; `out` then holds the lines before.
bool ParseRamdiskList(const char* data, size_t size, const std::string& file,
                      std::vector<std::pair<std::string, std::string>>& out, std::string& why);

// The same read from the local file `file`.
bool ReadRamdiskList(const std::string& file, std::vector<std::pair<std::string, std::string>>& out,
                     std::string& why);

}  // namespace Host
