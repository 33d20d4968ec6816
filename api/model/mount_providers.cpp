#include "api/model/mount_providers.h"

#include "api/commandbase/simple_disk.h"
#include "api/commands/object_tracking.h"
#include "api/model/computer.h"
#include "api/model/disk_space.h"
#include "api/view/api_error.h"
#include "api/view/view.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/handle_lookups.h"
#include "engine/core/stage.h"
#include "engine/fs/mounter.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion.h"

namespace Zoapi {
namespace {

[[noreturn]] void ThrowExpired(uint64_t lineTag) { ThrowError(lineTag, Codes::kWeakPtrExpired, Messages::kWeakPtrExpired); }

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// The engine portion of the volume in the state right after its load.
Fdisk::WiseObject<Fdisk::Portion> BackSearch(const VolumeMountProvider& provider) {
  const boost::shared_ptr<Volume> volume = provider.GetOwner();
  if (!volume) ThrowExpired(COMMON_LINE_TAG);
  const boost::shared_ptr<const View> view = static_cast<const Volume&>(*volume).GetView();
  if (!view) ThrowExpired(COMMON_LINE_TAG);
  const StoredCommandList commands = view->GetStoredCommandList();
  const ObjectTracking::NodePtr origin = ObjectTracking::FindOriginMountNode(commands, volume->GetSymbol());
  const ObjectTracking::ModelState state = origin->GetState();

  const boost::shared_ptr<Computer> computer = volume->GetComputer();
  if (!computer || !state.stage) ThrowExpired(COMMON_LINE_TAG);
  Fdisk::WiseObject<Fdisk::Computer> engineComputer =
      Fdisk::FindComputerByHandle(*state.stage, state.mapping.FindObject(computer->GetSymbol())).Lock();
  Fdisk::ComputerImpl* computerImpl = dynamic_cast<Fdisk::ComputerImpl*>(engineComputer.get());
  if (computerImpl == nullptr) ThrowExpired(COMMON_LINE_TAG);
  // The load node's own symbol names the volume in the state after the load.
  Fdisk::WiseObject<Fdisk::Portion> portion =
      Fdisk::FindPortionByHandle(*computerImpl, state.mapping.FindObject(origin->GetSymbol())).Lock();
  if (!portion) ThrowExpired(COMMON_LINE_TAG);
  return portion;
}

}  // namespace

void CheckClientPath(const std::u16string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    if (path.compare(start, end - start, u"..") == 0)
      Fdisk::Error::Throw(COMMON_LINE_TAG, Fdisk::Mount::Codes::kInvalidDirectoryPath,
                          Common::Msg(Fdisk::Mount::Messages::kInvalidDirectoryPath));
    start = end + 1;
  }
}

boost::shared_ptr<rio_dir> BackSearchVolumeMountProvider::Mount(uint32_t mode, uint32_t argument) {
  const Fdisk::WiseObject<Fdisk::Portion> portion = BackSearch(*this);
  return boost::shared_ptr<rio_dir>(Fdisk::Mount::GetMounter()->Mount(portion, mode, argument != 0).release());
}

boost::shared_ptr<rio_dir> BackSearchVolumeMountProvider::OpenDirectory(const std::u16string& path, uint32_t mode,
                                                                         uint32_t argument) {
  CheckClientPath(path);
  const boost::shared_ptr<rio_dir> root = Mount(mode, argument);
  if (!root) return boost::shared_ptr<rio_dir>();
  return boost::shared_ptr<rio_dir>(root->OpenDirectory(path.c_str()));
}

boost::shared_ptr<SimpleDisk> BackSearchVolumeMountProvider::GetSimpleDisk(uint32_t mode) {
  const Fdisk::WiseObject<Fdisk::Portion> portion = BackSearch(*this);
  // The device's access modes: 0 reads only, 1 may write; no other gives
  // sector access.
  if (mode > static_cast<uint32_t>(Fdisk::IOAccessMode::ID::Locked)) ThrowExpired(COMMON_LINE_TAG);
  const Fdisk::WiseObject<Fdisk::SimpleDisk> disk = portion->Open(mode != 0);
  if (!disk) ThrowExpired(COMMON_LINE_TAG);
  return boost::shared_ptr<SimpleDisk>(new SimpleDisk(disk));
}

boost::shared_ptr<rio_dir> OSMountProvider::OpenDirectory(const std::u16string& path, uint32_t mode,
                                                           uint32_t argument) {
  Fdisk::WeakObject<Fdisk::OperatingSystem> weak(system_);
  const Fdisk::WiseObject<Fdisk::OperatingSystem> system = weak.Lock();
  if (!system) ThrowExpired(COMMON_LINE_TAG);
  CheckClientPath(path);
  return boost::shared_ptr<rio_dir>(Fdisk::Mount::GetMounter()->OpenDirectory(system, path, mode, argument != 0).release());
}

}  // namespace Zoapi
