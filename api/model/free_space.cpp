/*
 * Carries out create, copy and move into a free space as commands on the space's view, and adds up
 * the sizes of its pieces. Create and copy take the result symbol from the applied command and
 * look it up among the view's spaces; move returns nothing. The overloads for basic free spaces
 * follow the same path but wrap the parameters and look for a basic volume.
 */
#include "api/model/free_space.h"

#include "api/commands/command_builders.h"
#include "api/commands/commands.h"
#include "api/model/kind_tests.h"
#include "api/view/api_error.h"
#include "api/view/view.h"
#include "common/line_tag.h"

namespace Zoapi {
namespace Detail {
namespace {

boost::shared_ptr<View> ViewOf(DiskSpace& space) {
  const boost::shared_ptr<View> view = space.GetView();
  if (!view) ThrowError(COMMON_LINE_TAG, Codes::kWeakPtrExpired, Messages::kWeakPtrExpired);
  return view;
}

// The result symbol of an applied Create or Copy: the command that ran is
// of the class that was built.
template <class Command>
Symbol ResultOf(const CommandPtr& applied) {
  // The static_cast below checks nothing at run time, so a null command or one of another class
  // has to be stopped here.
  if (!applied || applied->GetName() != Command::CommandName())
    ThrowError(COMMON_LINE_TAG, Codes::kInternalError, Messages::kInternalError);
  return static_cast<const Command&>(*applied).GetResultSymbol();
}

// A basic free space always places the volume at its own first sector: the
// builder takes the start from the free space.
BasicVolumeCreationParams AtTheStart(const VolumeCreationParams& params) { return BasicVolumeCreationParams(params); }

template <class Command, class Space, class Find>
boost::shared_ptr<Volume> ApplyAndFind(Space& space, const CommandPtr& command, Find find) {
  const Symbol made = ResultOf<Command>(ViewOf(space)->ApplyCommand(command));
  // Enumerated only after the command has run, since a list taken earlier could not be relied on
  // to hold the new volume.
  return find(ViewOf(space)->EnumerateDiskSpaces(), made);
}

boost::shared_ptr<Volume> AnyVolume(const Enumerator<boost::shared_ptr<DiskSpace>>& spaces, Symbol symbol) {
  return FindVolume(spaces, symbol);
}

boost::shared_ptr<Volume> BasicOne(const Enumerator<boost::shared_ptr<DiskSpace>>& spaces, Symbol symbol) {
  return FindBasicVolume(spaces, symbol);
}

}  // namespace

uint64_t SizeOfPieces(const DeviceSpaceList& pieces) {
  uint64_t size = 0;
  for (const boost::shared_ptr<DeviceSpace>& piece : pieces) size += piece->GetSize();
  return size;
}

// With 100 sectors on a 512-byte device and 100 on a 4096-byte one this gives 51200 + 409600 =
// 460800, while SizeOfPieces gives 200. An empty list gives 0 in both.
uint64_t BytesOfPieces(const DeviceSpaceList& pieces) {
  uint64_t bytes = 0;
  for (const boost::shared_ptr<DeviceSpace>& piece : pieces) bytes += piece->GetSize() * piece->GetDevice()->GetSectorSize();
  return bytes;
}

boost::shared_ptr<Volume> CreateVolumeIn(FreeSpace& space, const VolumeCreationParams& params) {
  return ApplyAndFind<Commands::Create>(space, Commands::MakeCreate(space, params), AnyVolume);
}

// The command is applied to the view of the target space; the source is only passed to the
// builder.
boost::shared_ptr<Volume> CopyVolumeTo(FreeSpace& space, Volume& source, const VolumeCreationParams& params) {
  return ApplyAndFind<Commands::Copy>(space, Commands::MakeCopy(source, space, params), AnyVolume);
}

void MoveVolumeTo(FreeSpace& space, Volume& source, const VolumeCreationParams& params) {
  ViewOf(space)->ApplyCommand(Commands::MakeMove(source, space, params));
}

// Basic kinds land here because BasicFreeSpace is the nearer base than FreeSpace. The wrapped
// parameters leave start unset.
boost::shared_ptr<Volume> CreateVolumeIn(BasicFreeSpace& space, const VolumeCreationParams& params) {
  return ApplyAndFind<Commands::Create>(space, Commands::MakeCreate(space, AtTheStart(params)), BasicOne);
}

boost::shared_ptr<Volume> CopyVolumeTo(BasicFreeSpace& space, Volume& source, const VolumeCreationParams& params) {
  return ApplyAndFind<Commands::Copy>(space, Commands::MakeCopy(source, space, AtTheStart(params)), BasicOne);
}

void MoveVolumeTo(BasicFreeSpace& space, Volume& source, const VolumeCreationParams& params) {
  ViewOf(space)->ApplyCommand(Commands::MakeMove(source, space, AtTheStart(params)));
}

}  // namespace Detail
}  // namespace Zoapi
