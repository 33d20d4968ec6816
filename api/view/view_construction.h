#pragma once
// Turning the engine model of one stage into a view: the walk over its
// computers (and the archives its stored commands opened), the binding of
// device spaces to their devices and the owner links.
#include <boost/shared_ptr.hpp>
#include <list>

#include "api/model/computer.h"
#include "api/view/view.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {
class StageImpl;
}  // namespace Fdisk

namespace Zoapi {

class ViewBuildContext;
class ViewBuilderBase;

// The computers and archives of one stage as a view shows them.
struct StageObjects {
  // Empty when the view shows no local computer.
  boost::shared_ptr<LocalComputer> local;
  std::list<boost::shared_ptr<ForeignComputer>> foreign;
  std::list<boost::shared_ptr<Archive>> archives;
};

// A new view from the builder over the stage of the list's last record,
// filled with the computers and archives the view's commands ask for and
// owned by the executor. Nothing is caught: a failed build leaves no view.
boost::shared_ptr<View> ConstructView(uint32_t real, const StoredCommandList& commands, ViewBuilderBase& builder);

// A view shows the local computer when its commands load it, and on the
// real stage (`real` 1) always.
bool WantsLocalComputer(const CommandList& commands, uint32_t real);
// The result symbols of the commands that opened archives, in order.
std::list<Symbol> OpenedArchives(const CommandList& commands);
// Debug entries: a header naming the view, then each command's name and
// text.
void LogStoredCommands(const Common::Guid& viewId, const CommandList& commands);

// Walks the stage: the local computer when `localWanted` (gone: none on the
// real stage (`real` 1), 0x360002 on a virtual one), the foreign computers
// in handle order (one gone: 0x360002), and one archive per symbol of
// `openedArchives`, in order, with its computers in handle order (a
// symbol neither mapping knows: 0x360258; an archive the stage no longer
// holds: 0x3600CE; one gone: BadWeakPtr 0x100C01). The computers and
// archives are owned by `view`.
StageObjects BuildStageObjects(ViewBuildContext& context, const Fdisk::WiseObject<Fdisk::StageImpl>& stage,
                               uint32_t real, bool localWanted, const std::list<Symbol>& openedArchives,
                               ViewBuilderBase& builder, const boost::shared_ptr<View>& view);

// Links every device space of the computer's disk spaces to the computer's
// disk of the space's device symbol; a symbol without a disk: 0x3600CC. A
// group kept whole whose pieces' disks are still the computer's disks of
// their symbols is linked already and left as it is.
void BindDeviceSpaces(const boost::shared_ptr<Computer>& computer);

// Sets the owner of every object of the list, in order.
template <class List, class Owner>
void SetOwners(const List& objects, const boost::shared_ptr<Owner>& owner) {
  for (const auto& object : objects) object->SetOwner(owner);
}

}  // namespace Zoapi
