#include "component/diskmanager/disk_manager_local.h"
#include "mount/drivetree/volume_provider.h"

#include <memory>

#include "api/view/commit.h"
#include "api/view/executor.h"
#include "boot/activation/activator_uefi.h"
#include "common/guid.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "component/diskmanager/detail/routine_frame.h"
#include "component/facade/facade_errors.h"
#include "hostlibs/dravenel/component_host.h"
#include "mount/network/share_routing.h"
#include "mount/network/smb_tree.h"
#include "resizer/framework/processor_factory.h"

namespace DiskManagementEx {

namespace {

constexpr const char* kEventManagerInterface = "PN15EventManagement12EventManagerE";
constexpr uint32_t kEventFirst = 1;
constexpr uint32_t kEventSecond = 12;

}  // namespace

OperationGuard::OperationGuard(Common::SharedMutex& lock) : lock_(lock) {
  if (!lock_.TryLockShared())
    throw Common::Error(COMMON_LINE_TAG, Codes::kBusy, Common::Msg(Messages::kBusy));
}

OperationGuard::~OperationGuard() { lock_.UnlockShared(); }

DiskManagerLocal::DiskManagerLocal()
    : description_(kDiskManagerDescription),
      providers_(FileManagement::VfsProviderRegistry::Instance()),
      commit_(&Zoapi::Commit) {
  Construct();
}

DiskManagerLocal::DiskManagerLocal(ZoapiViewsCache::ViewMaker maker, FileManagement::VfsProviderRegistry& registry,
                                   Committer commit)
    : description_(kDiskManagerDescription),
      views_(std::move(maker), ZoapiViewsCache::kDefaultCapacity),
      providers_(registry),
      commit_(commit ? std::move(commit) : Committer(&Zoapi::Commit)) {
  Construct();
}

void DiskManagerLocal::Construct() {
  // A machine with a UEFI variable store gets the UEFI activator, the others the BIOS one.
  LoaderActivator::InstallActivatorMaker();
  RegisterInterface<ComponentManagement::FileTreeAccess>();
  RegisterInterface<FileManagement::VfsOpener>();
  RegisterInterface<ComponentManagement::NetworkTreeAccess>();
  RegisterInterface<ComponentManagement::ArchiveAccess>();
  RegisterInterface<ComponentManagement::BootAccess>();
  RegisterInterface<ComponentManagement::VirtualDiskAccess>();
  RegisterInterface<ComponentManagement::LoaderAreaAccess>();
  // Off the boot media the drive tree is the drive letters.
  Mount::RegisterDriveLetterTree();
  executor_ = Zoapi::Executor::GetInstance();
  mainObserver_.reset(new ObserverWrapper(static_cast<Zoapi::MainObserver*>(this)));
  executor_->AddMainObserver(boost::weak_ptr<Zoapi::MainObserver>(mainObserver_));
  try {
    (void)Common::AttachHostTraceSinks();
    FileManagement::VFSProviderDmx* own = nullptr;
    previousDmx_ = FileManagement::RegisterDmxProvider(providers_, static_cast<DiskManagerMounter*>(this), &own);
    ownDmx_ = own;
    dmxMounter_ = own->GetMounterSlot();
  } catch (...) {
    executor_->RemoveMainObserver(boost::weak_ptr<Zoapi::MainObserver>(mainObserver_));
    throw;
  }
}

DiskManagerLocal::~DiskManagerLocal() {
  executor_->RemoveMainObserver(boost::weak_ptr<Zoapi::MainObserver>(mainObserver_));
  // A later disk manager replaces our provider and puts it back when it
  // goes; whatever keeps ours no longer reaches this object. Ours is taken
  // out only while it is the registered one, giving back what it replaced.
  if (dmxMounter_) dmxMounter_->store(nullptr);
  if (ownDmx_) (void)providers_.ReplaceIfCurrent(u"avfs:/dmx", ownDmx_, previousDmx_.release(), 1);
}

Common::Error DiskManagerLocal::OpenVfs(const std::u16string& uri, std::unique_ptr<FileManagement::VFS>& vfs) {
  try {
    vfs = FileManagement::CreateVfsForUri(providers_, uri);
    return Common::Error();
  } catch (const Common::Error& caught) {
    return caught;
  }
}

void DiskManagerLocal::Initialize(Core::ServiceProvider* services) {
  if (services) {
    Common::DynamicCaster* service = services->GetService(kEventManagerService);
    eventManager_ = service ? static_cast<EventManagement::EventManager*>(service->Cast(kEventManagerInterface))
                            : nullptr;
  }
  resizer::RegisterProcessors();
}

void DiskManagerLocal::OnRefresh() {
  EventManagement::EventManager* manager = eventManager_;
  if (!manager || busy_.load()) return;
  std::shared_ptr<EventManagement::Event> event = std::make_shared<EventManagement::Event>();
  Common::Guid::Generate(event->Id, 0);
  event->First = kEventFirst;
  event->Second = kEventSecond;
  (void)manager->Post(event);
}

Common::Error DiskManagerLocal::SetRestoreOptions(const View&, const RestoreOptions&) {
  return Common::Error(COMMON_LINE_TAG, Codes::kNotSupported, Common::Msg(Messages::kNotSupported));
}

Common::Error DiskManagerLocal::SetCheckpoint(View&, const std::u16string&) { return Common::Error(); }

Common::Error DiskManagerLocal::OpenNetworkDirectory(const std::u16string& where, boost::shared_ptr<rio_dir>& dir) {
  Common::Error error;
  rio_dir* opened = SMBHandler::IsTreePath(where) ? SMBHandler::OpenTreePath(where, error)
                                                   : SmbNfs::OpenNetworkPath(where, error);
  if (!opened) return error.Failed() ? error : Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound);
  dir.reset(opened);
  return Common::NoError;
}

Common::Error DiskManagerLocal::LendArchiveReader(uint32_t id, BackupImageReader* reader) {
  executor_->SetArchiveReader(id, reader);
  return Common::NoError;
}

Common::Error DiskManagerLocal::LendArchiveBuilder(uint32_t id, BackupImageBuilder* builder) {
  executor_->SetArchiveBuilder(id, builder);
  return Common::NoError;
}

}  // namespace DiskManagementEx
