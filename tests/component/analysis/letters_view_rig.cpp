#include "tests/component/analysis/letters_view_rig.h"

#include "api/model/operating_system.h"
#include "api/view/view.h"
#include "component/mount_point.h"
#include "tests/api/model/model_fixture.h"

namespace AnalysisTest {

using namespace ApiTest;

namespace {

boost::shared_ptr<Zoapi::OperatingSystem> SystemWithFree(uint32_t symbol,
                                                         const Zoapi::OperatingSystem::MountPoints& free) {
  Zoapi::OperatingSystem::Info info;
  info.freeLetters = free;
  return Zoapi::CreateOperatingSystem(17, Sym(symbol), info, {});
}

}  // namespace

boost::shared_ptr<Zoapi::View> MakeLettersView(bool online) {
  const auto running = SystemWithFree(
      kOnline, {Fdisk::MountPoint('E'), Fdisk::MountPoint('C'), Fdisk::MountPoint(std::u16string(u"C:\\mnt\\"))});
  const auto other = SystemWithFree(kOther, {Fdisk::MountPoint('Z')});
  Zoapi::OperatingSystemRecord systems{{running, other}, {}};
  if (online) systems.active = running;
  const auto disk = MakeFixed(Sym(1), DiskBag(10000));
  const boost::shared_ptr<Zoapi::View> view(new Zoapi::View(0, Zoapi::StoredCommandList()));
  view->SetLocalComputer(
      MakeLocal(Sym(40), {disk},
                {MakeGroup(Sym(20), {MakeSpace(Kind::MbrFree, Sym(10), {Piece(Sym(1), 63, 100)})}, {disk})}, systems));
  return view;
}

}  // namespace AnalysisTest
