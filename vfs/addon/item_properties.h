#pragma once
// What an item shows the host about itself, read from its directory and
// that directory's self-iterator: a first value under a name stays.
#include <string>

#include "common/file.h"
#include "vfs/addon/addon.h"

namespace FileManagement {
namespace Addon {

// The low byte of each code unit; null gives null. The caller frees it
// (delete[]).
char* WideToNarrowDup(const char16_t* text);

// Fills `properties` (emptied first) for the directory; raises the
// self-iterator's error, the end of entries included.
void FillItemProperties(VFS& vfs, i_dir& dir, PropertyMap& properties);

}  // namespace Addon
}  // namespace FileManagement
