#include "api/commands/command_builders.h"

#include <set>

#include "api/commands/command_data_holder.h"
#include "api/commands/commands.h"
#include "api/model/computer.h"
#include "api/model/disk_group.h"
#include "api/view/api_error.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "component/mount_point.h"
#include "engine/core/base/error.h"
#include "engine/core/parameter_keys.h"
#include "engine/operations/copy_values.h"

namespace Zoapi {
namespace Commands {
namespace {

using Fdisk::NamedVars::VarContainer;

// The bags are new, so no store meets a read-only variable.
template <class T>
void Put(VarContainer& bag, const Fdisk::NamedVars::VarKey<T>& key, const T& value) {
  (void)bag.Set(key, value);
}

[[noreturn]] void ThrowInvalidParameter(uint64_t lineTag) {
  Fdisk::Error::Throw(lineTag, Fdisk::Codes::kInvalidParameter, Common::Msg(Fdisk::Messages::kInvalidParameter));
}

Symbol ComputerSymbolOf(const DiskSpace& space) {
  const boost::shared_ptr<Computer> computer = space.GetComputer();
  if (!computer) ThrowError(COMMON_LINE_TAG, Codes::kWeakPtrExpired, Messages::kWeakPtrExpired);
  return computer->GetSymbol();
}

Symbol GroupSymbolOf(const DiskSpace& space) {
  const boost::shared_ptr<DiskGroup> group = space.GetGroup();
  if (!group) ThrowError(COMMON_LINE_TAG, Codes::kWeakPtrExpired, Messages::kWeakPtrExpired);
  return group->GetSymbol();
}

// The root of a drive letter; 0x100404 outside A to Z.
Fdisk::MountPoint LetterRoot(char letter) {
  const char upper = (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
  if (upper < 'A' || upper > 'Z') ThrowInvalidParameter(COMMON_LINE_TAG);
  return Fdisk::MountPoint(std::u16string{static_cast<char16_t>(upper), u':', u'\\'});
}

template <class Command>
CommandPtr MakeFrom(const VarContainer& bag) {
  return CommandPtr(new Command(bag));
}

}  // namespace

VarContainer BuildCreateParameters(const FreeSpace& space, const VolumeCreationParams& params) {
  VarContainer bag;
  Put(bag, VmTagComputerSymbol, ComputerSymbolOf(space));
  Put(bag, VmTagGroupSymbol, GroupSymbolOf(space));
  if (params.size.IsInit) Put(bag, Fdisk::OperationKeys::Size, params.size.Value);
  if (params.fileSystemType.IsInit) Put(bag, Fdisk::FsKeys::FSType, params.fileSystemType.Value);
  return bag;
}

VarContainer BuildCreateParameters(const BasicFreeSpace& space, const BasicVolumeCreationParams& params) {
  VarContainer bag = BuildCreateParameters(static_cast<const FreeSpace&>(space),
                                           static_cast<const VolumeCreationParams&>(params));
  const uint64_t first = space.GetStart();
  const uint64_t start = params.start.IsInit ? params.start.Value : first;
  uint64_t size = params.size.Value;
  if (!params.size.IsInit) {
    // Everything from the start to the end of the free space; a start
    // outside it has no such size.
    const uint64_t length = space.GetSize();
    if (start < first || start - first >= length) ThrowInvalidParameter(COMMON_LINE_TAG);
    size = length - (start - first);
  }
  Put(bag, Fdisk::MbrKeys::Start, start);
  Put(bag, Fdisk::OperationKeys::Size, size);
  return bag;
}

VarContainer BuildSourceParameters(const Volume& volume) {
  VarContainer bag;
  Put(bag, VmTagPortionSymbol, volume.GetSymbol());
  Put(bag, VmTagComputerSymbol, ComputerSymbolOf(volume));
  return bag;
}

VarContainer BuildCopyParameters(const Volume& source, const FreeSpace& space, const VolumeCreationParams& params) {
  VarContainer bag = BuildCreateParameters(space, params);
  Put(bag, Fdisk::OperationKeys::Source, BuildSourceParameters(source));
  return bag;
}

VarContainer BuildCopyParameters(const Volume& source, const BasicFreeSpace& space,
                                 const BasicVolumeCreationParams& params) {
  VarContainer bag = BuildCreateParameters(space, params);
  Put(bag, Fdisk::OperationKeys::Source, BuildSourceParameters(source));
  return bag;
}

CommandPtr MakeCreate(const FreeSpace& space, const VolumeCreationParams& params) {
  return MakeFrom<Create>(BuildCreateParameters(space, params));
}

CommandPtr MakeCreate(const BasicFreeSpace& space, const BasicVolumeCreationParams& params) {
  return MakeFrom<Create>(BuildCreateParameters(space, params));
}

CommandPtr MakeCopy(const Volume& source, const FreeSpace& space, const VolumeCreationParams& params) {
  return MakeFrom<Copy>(BuildCopyParameters(source, space, params));
}

CommandPtr MakeCopy(const Volume& source, const BasicFreeSpace& space, const BasicVolumeCreationParams& params) {
  return MakeFrom<Copy>(BuildCopyParameters(source, space, params));
}

CommandPtr MakeMove(const Volume& source, const FreeSpace& space, const VolumeCreationParams& params) {
  return MakeFrom<Move>(BuildCopyParameters(source, space, params));
}

CommandPtr MakeMove(const Volume& source, const BasicFreeSpace& space, const BasicVolumeCreationParams& params) {
  return MakeFrom<Move>(BuildCopyParameters(source, space, params));
}

CommandPtr MakeLoadLocalComputer() { return MakeFrom<LoadLocalComputer>(VarContainer()); }

CommandPtr MakeSplit(const Volume& volume, const SplitOptions& options) {
  VarContainer bag;
  Put(bag, VmTagComputerSymbol, ComputerSymbolOf(volume));
  if (options.letter.IsInit) {
    std::set<Fdisk::MountPoint> points;
    if (options.letter.Value != 0) points.insert(LetterRoot(options.letter.Value));
    Put(bag, Fdisk::OperationKeys::SetMountPoints, points);
  }
  if (options.operatingSystem.IsInit) Put(bag, VmTagOperatingSystemSymbol, options.operatingSystem.Value);
  if (options.label.IsInit) Put(bag, Fdisk::FsKeys::VolumeLabel, options.label.Value);
  Put(bag, Fdisk::OperationKeys::DiskSectorSize, options.sectorSize);
  Put(bag, Fdisk::OperationKeys::Size, options.size);

  VarContainer source;
  Put(source, VmTagPortionSymbol, volume.GetSymbol());
  Put(source, VmTagComputerSymbol, ComputerSymbolOf(volume));
  std::list<Fdisk::CopyFileQuery> queries;
  for (const std::u16string& path : options.paths) queries.push_back(Fdisk::CopyFileQuery{path, std::u16string()});
  Put(source, Fdisk::OperationKeys::CopyFileQueryList, queries);
  Put(bag, Fdisk::OperationKeys::Source, source);
  return MakeFrom<Split>(bag);
}

}  // namespace Commands
}  // namespace Zoapi
