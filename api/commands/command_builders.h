#pragma once
// Builders of the commands the model objects and the facade apply: the
// volume commands of a free space (create, copy, move), the split of a
// volume and the local computer's load. A builder only fills the bag and
// makes the command; applying it is the caller's business. Objects are
// named by symbol under the value tags, sizes and starts in sectors.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <list>
#include <string>

#include "api/commandbase/command_base.h"
#include "api/model/free_space.h"
#include "component/optional.h"
#include "engine/core/base/named_vars.h"

namespace Zoapi {
namespace Commands {

struct SplitOptions {
  uint32_t sectorSize = 0;
  // Sectors of the new volume.
  uint64_t size = 0;
  // Files and folders that move to the new volume.
  std::list<std::u16string> paths;
  DiskManagementEx::Optional<Symbol> operatingSystem;
  // 0 sets an empty set of mount points.
  DiskManagementEx::Optional<char> letter;
  DiskManagementEx::Optional<std::u16string> label;
};

// A free space, volume, group or computer already gone gives 0x360002.
Fdisk::NamedVars::VarContainer BuildCreateParameters(const FreeSpace& space, const VolumeCreationParams& params);
// Always carries "Start" and "Size": an absent start is the free space's
// own, an absent size reaches to its end. A start given outside the free
// space without a size is refused with 0x100404; a given size passes
// unchecked.
Fdisk::NamedVars::VarContainer BuildCreateParameters(const BasicFreeSpace& space,
                                                     const BasicVolumeCreationParams& params);
Fdisk::NamedVars::VarContainer BuildSourceParameters(const Volume& volume);
Fdisk::NamedVars::VarContainer BuildCopyParameters(const Volume& source, const FreeSpace& space,
                                                   const VolumeCreationParams& params);
Fdisk::NamedVars::VarContainer BuildCopyParameters(const Volume& source, const BasicFreeSpace& space,
                                                   const BasicVolumeCreationParams& params);

CommandPtr MakeCreate(const FreeSpace& space, const VolumeCreationParams& params);
CommandPtr MakeCreate(const BasicFreeSpace& space, const BasicVolumeCreationParams& params);
CommandPtr MakeCopy(const Volume& source, const FreeSpace& space, const VolumeCreationParams& params);
CommandPtr MakeCopy(const Volume& source, const BasicFreeSpace& space, const BasicVolumeCreationParams& params);
CommandPtr MakeMove(const Volume& source, const FreeSpace& space, const VolumeCreationParams& params);
CommandPtr MakeMove(const Volume& source, const BasicFreeSpace& space, const BasicVolumeCreationParams& params);
CommandPtr MakeLoadLocalComputer();
// A letter other than 0 outside A to Z is refused with 0x100404.
CommandPtr MakeSplit(const Volume& volume, const SplitOptions& options);

}  // namespace Commands
}  // namespace Zoapi
