/*
 * Builds the API-side machine in memory with the model fixture's helpers and hands it out as one
 * view. The system, disks and volumes are made first, then tied together by a group and a local
 * computer, which the view receives last. The requested sector size reaches the first disk alone.
 */
#include "tests/component/codecs/reshape_view_rig.h"

#include "api/model/operating_system.h"
#include "api/view/view.h"
#include "component/mount_point.h"
#include "tests/api/model/model_fixture.h"

namespace CodecTesting {

using namespace ApiTest;

boost::shared_ptr<Zoapi::View> MakeReshapeView(uint32_t sectorSize) {
  Zoapi::OperatingSystem::Info info;
  Zoapi::OperatingSystem::MountPoints points;
  points.insert(Fdisk::MountPoint('E'));
  // Mount points are keyed by volume symbol, so the letter belongs to whichever space is built
  // with this same symbol.
  info.volumeMountPoints[Sym(kLetteredVolume)] = Zoapi::OperatingSystem::MountInfo(points, u"");
  const auto system = Zoapi::CreateOperatingSystem(17, Sym(kSystem), info, {});
  const auto disk = MakeFixed(Sym(kDisk), DiskBag(1000000, sectorSize));
  const auto other = MakeFixed(Sym(kSecondDisk), DiskBag(1000000));
  const auto labelled = MakeSpace(Kind::MbrVolume, Sym(kLabelledVolume), {Piece(Sym(kDisk), 63, 10000)});
  const auto lettered = MakeSpace(Kind::MbrVolume, Sym(kLetteredVolume), {Piece(Sym(kDisk), 20000, 10000)});
  const boost::shared_ptr<Zoapi::View> view(new Zoapi::View(0, Zoapi::StoredCommandList()));
  view->SetLocalComputer(MakeLocal(Sym(kComputer), {disk, other},
                                   {MakeGroup(Sym(kGroup), {labelled, lettered}, {disk})}, {{system}, {}}));
  return view;
}

}  // namespace CodecTesting
