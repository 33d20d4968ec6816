#pragma once
// What an item shows the host about itself, read from its directory and
// that directory's self-iterator: a first value under a name stays.
#include <string>
#include <utility>
#include <vector>

#include "common/file.h"
#include "vfs/addon/addon.h"

namespace FileManagement {
namespace Addon {

// The low byte of each code unit; null gives null. The caller frees it
// (delete[]).
char* WideToNarrowDup(const char16_t* text);

// Fills `properties` (emptied first) for the directory; raises the
// self-iterator's error, the end of entries included.
// `vfsProperties`, when given, are the VFS's own, named as the map names
// them, read once for many items.
// With `only`, just those names are filled, in nodes the map already has
// where it can, and the others are taken out.
using NamedProperties = std::vector<std::pair<std::string, PropertyValue>>;
void FillItemProperties(VFS& vfs, i_dir& dir, PropertyMap& properties,
                        const NamedProperties* vfsProperties = nullptr,
                        const std::vector<std::string>* only = nullptr);
// Whether the names asked for need the item's own directory (its URI, its
// path, a drive's label), not only its entry's description of kind `kind`.
bool NeedsOwnDirectory(const std::vector<std::string>& only, uint32_t kind);
// Fills the names asked for, none of which needs the item's own directory
// (NeedsOwnDirectory), from a listing's entry; raises the entry's error,
// which it takes, with the map emptied.
void FillEntryProperties(i_dir::iterator& entry, char16_t separator, PropertyMap& properties,
                         const NamedProperties& vfsProperties, const std::vector<std::string>& only);
// The VFS's own properties as items show them.
NamedProperties VfsPropertiesOf(VFS& vfs);

}  // namespace Addon
}  // namespace FileManagement
