/*
 * Builds one ready-made view: a local computer with one disk, one group, one MBR volume of a
 * single piece, and one operating system. The function's two arguments change only what that
 * system says about the volume. The system, disk and volume are created first, because the
 * computer is put together from them and then handed to the view, whose stored command list is
 * empty.
 */
#include "tests/component/facade/merge_view_rig.h"

#include <boost/make_shared.hpp>

#include "api/model/operating_system.h"
#include "api/view/view.h"
#include "component/mount_point.h"
#include "tests/api/model/model_fixture.h"

namespace FacadeTest {

using namespace ApiTest;

boost::shared_ptr<Zoapi::View> MakeMergeView(char letter, bool systemKnowsVolume) {
  Zoapi::OperatingSystem::Info info;
  if (systemKnowsVolume) {
    Zoapi::OperatingSystem::MountPoints points;
    // Letter 0 still leaves an entry for the volume, just with an empty set of mount points. That
    // is a different case from systemKnowsVolume being false, where the map has no entry for the
    // volume at all.
    if (letter != 0) points.insert(Fdisk::MountPoint(letter));
    info.volumeMountPoints[Sym(kVolume)] = Zoapi::OperatingSystem::MountInfo(points, u"");
  }
  const auto system = Zoapi::CreateOperatingSystem(17, Sym(kSystem), info, {});
  const auto disk = MakeFixed(Sym(1), DiskBag(10000));
  const auto volume = MakeSpace(Kind::MbrVolume, Sym(kVolume), {Piece(Sym(1), 63, 100)});
  const boost::shared_ptr<Zoapi::View> view(new Zoapi::View(0, Zoapi::StoredCommandList()));
  view->SetLocalComputer(MakeLocal(Sym(40), {disk}, {MakeGroup(Sym(20), {volume}, {disk})}, {{system}, {}}));
  return view;
}

}  // namespace FacadeTest
