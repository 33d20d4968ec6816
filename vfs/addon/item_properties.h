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
// What a listing asks of entry after entry, worked out once for one list of
// names: the values are read from each entry into the map's nodes, which
// stay when the map already holds these names. None of them may need the
// item's own directory (NeedsOwnDirectory: its URI, its path, a drive's
// label); the rest equals what FillItemProperties fills.
class EntryFillPlan {
 public:
  EntryFillPlan(const std::vector<std::string>& names, const NamedProperties& vfsProperties);
  bool Fits(const std::vector<std::string>& names) const;
  // As NeedsOwnDirectory answers for these names.
  bool NeedsOwnDirectory(uint32_t kind) const;
  // Raises the entry's error, which it takes, with the map emptied.
  void Fill(i_dir::iterator& entry, char16_t separator, PropertyMap& properties) const;

 private:
  // Empties the map and puts a node under each name.
  void Reshape(PropertyMap& properties) const;
  struct Slot {
    int known;  // the entry's property, or -1 for the VFS's value
    PropertyValue vfsValue;
  };
  std::vector<std::string> names_;
  // By name, as the map orders them.
  std::vector<std::string> keys_;
  std::vector<Slot> slots_;
  bool needsDirectory_ = false;
  bool wantsVolumeLabel_ = false;
  bool wantsName_ = false;
  bool wantsStat_ = false;
};

// The VFS's own properties as items show them.
NamedProperties VfsPropertiesOf(VFS& vfs);

}  // namespace Addon
}  // namespace FileManagement
