#pragma once
// The disk manager of the local machine: the views it hands the host, the
// operations it applies and commits on them, the event that tells the host
// the machine changed, and the lock that keeps a commit apart from every
// other routine.
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/commands/main_observer.h"
#include "common/error.h"
#include "common/thread.h"
#include "component/codecs/context_codec.h"
#include "component/entry/archive_access.h"
#include "component/entry/boot_access.h"
#include "component/entry/file_tree_access.h"
#include "component/entry/loader_area_access.h"
#include "component/entry/network_tree_access.h"
#include "component/entry/virtual_disk_access.h"
#include "component/diskmanager/disk_manager_ex.h"
#include "component/diskmanager/vfs_provider_registry.h"
#include "component/facade/views_cache.h"

namespace EventManagement {
class EventManager;
}

namespace Zoapi {
class Executor;
}

namespace qir {
class computer_info;
class disk_info;
}  // namespace qir

namespace DiskManagementEx {

constexpr uint32_t kDiskManagerId = 187;
constexpr const char* kDiskManagerDescription = "Disk manager local, zo_api 2";
// The service number under which the host offers its event manager.
constexpr uint32_t kEventManagerService = 132;
constexpr const char* kDmxUriPrefix = "avfs:/dmx";

// Takes the operation lock shared without waiting; 0x9500B3 while a
// commit holds it.
class OperationGuard {
 public:
  explicit OperationGuard(Common::SharedMutex& lock);
  ~OperationGuard();
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;

 private:
  Common::SharedMutex& lock_;
};

// The routines' shared step: encodes the context, runs copies of its
// commands against the pair's view and decodes the run copies back.
void ProbeContext(const ContextCodec& codecs, const ViewPair& pair, Context& context);

class DiskManagerLocal : public DiskManagerComponent,
                         public Zoapi::MainObserver,
                         public DiskManagerMounter,
                         public ComponentManagement::FileTreeAccess,
                         public FileManagement::VfsOpener,
                         public ComponentManagement::NetworkTreeAccess,
                         public ComponentManagement::ArchiveAccess,
                         public ComponentManagement::BootAccess,
                         public ComponentManagement::VirtualDiskAccess,
                         public ComponentManagement::LoaderAreaAccess {
 public:
  // The executor reaches the disk manager only through this, so it can hold
  // a weak reference whose lifetime the disk manager controls.
  class ObserverWrapper : public Zoapi::MainObserver {
   public:
    explicit ObserverWrapper(Zoapi::MainObserver* owner) noexcept : owner_(owner) {}
    void OnRefresh() override { owner_->OnRefresh(); }

   private:
    Zoapi::MainObserver* owner_;
  };

  // Commits a view copy and answers the restart it leaves (Zoapi::Commit).
  using Committer = std::function<uint32_t(Zoapi::View& copy, bool volatile* cancelFlag)>;

  // Tests stand their own view maker, provider registry and committer in.
  DiskManagerLocal();
  DiskManagerLocal(ZoapiViewsCache::ViewMaker maker, FileManagement::VfsProviderRegistry& registry,
                   Committer commit = Committer());
  ~DiskManagerLocal() override;
  DiskManagerLocal(const DiskManagerLocal&) = delete;
  DiskManagerLocal& operator=(const DiskManagerLocal&) = delete;

  Common::Error GetView(View& view, ComputerIdentifier compID) override;
  Common::Error Probe(const View& view, boost::shared_ptr<Context>& context) override;
  Common::Error Apply(View& view, boost::shared_ptr<Context>& context) override;
  Common::Error Analyse(const View& view, boost::shared_ptr<Context>& context,
                        boost::shared_ptr<Analysis>& analysis) override;
  Common::Error Refresh(View& view) override;
  Common::Error OptimizeCommands(View& view) override;
  Common::Error IsRebootRequired(const View& view, RebootMode& mode) override;
  Common::Error SetRestoreOptions(const View& view, const RestoreOptions& options) override;
  Common::Error GetAvailableOperations(const View& view, Guid id, const std::vector<uint32_t>& operationsIn,
                                       std::vector<uint32_t>& operationsOut) override;
  Common::Error GetCheckpoints(const View& view, std::list<Checkpoint>& checkpoints) override;
  Common::Error SetCheckpoint(View& view, const std::u16string& description) override;
  Common::Error Perform(View& view) override;
  Common::Error CheckFileSystem(View& view, boost::shared_ptr<CheckFileSystemContext>& context) override;
  Common::Error DefragFileSystem(View& view, boost::shared_ptr<DefragFileSystemContext>& context) override;
  Common::Error Mount(const View& view, const Guid& volume, uint32_t argument,
                      boost::shared_ptr<rio_dir>& root) override;
  Common::Error MountVolume(const std::string& viewId, const std::string& spaceId, bool writable,
                            boost::shared_ptr<rio_dir>& root) override;
  Common::Error InstallLoader(const ComponentManagement::LoaderInstallRequest& request,
                              ComponentManagement::LoaderInstallResult& out) override;
  Common::Error RecoverLoader(const ComponentManagement::LoaderVolumeRef& volume, const std::string& folder,
                              ComponentManagement::LoaderInstallResult& out) override;
  Common::Error RollbackLoader(bool commit) override;
  Common::Error OpenLoaderArea(const std::string& viewId, bool writable, boost::shared_ptr<rio_dir>& dir,
                               uint32_t& copies) override;
  Common::Error HoldDisks(bool exclusive, boost::shared_ptr<void>& hold) override;
  // The VFS of a URI from the registered providers.
  Common::Error OpenVfs(const std::u16string& uri, std::unique_ptr<FileManagement::VFS>& vfs) override;
  Common::Error OpenDriveTree(bool writable, boost::shared_ptr<rio_dir>& root) override;
  Common::Error OpenNetworkDirectory(const std::u16string& where, boost::shared_ptr<rio_dir>& dir) override;
  Common::Error OpenLocalDirectory(const std::string& path, boost::shared_ptr<rio_dir>& root) override;
  Common::Error CopyFiles(i_dir& source, const char16_t* name, rio_dir& target,
                          ComponentManagement::FileCopyProgress* progress, bool& pendingRename) override;
  // Into the executor's archive maps, where the archive commands look.
  Common::Error LendArchiveReader(uint32_t id, BackupImageReader* reader) override;
  Common::Error LendArchiveBuilder(uint32_t id, BackupImageBuilder* builder) override;
  Common::Error QueueArchiveCommands(const std::string& viewId, const std::string& script,
                                     std::string& queuedViewId) override;
  // The machine's firmware boot variables (boot_access_local.cpp).
  Common::Error ReadBootVariables(ComponentManagement::BootVariables& out) override;
  Common::Error DetectBiosLoaders(std::vector<ComponentManagement::BiosLoaderRecord>& out) override;
  Common::Error ActivateBiosLoader(const ComponentManagement::BiosLoaderTarget& target,
                                   ComponentManagement::BiosLoaderRecord& after) override;
  // Loaders on the ESPs (esp_loader_access.cpp).
  Common::Error DetectEspLoaders(std::vector<ComponentManagement::EspLoaderRecord>& out) override;
  Common::Error ActivateEspLoader(const ComponentManagement::EspLoaderTarget& target,
                                  ComponentManagement::EspLoaderRecord& after) override;
  Common::Error AddBootEntry(const ComponentManagement::NewBootEntry& entry, uint16_t& number) override;
  Common::Error RemoveBootEntry(uint16_t number) override;
  Common::Error MoveBootEntryFirst(uint16_t number) override;
  Common::Error SetBootNext(uint16_t number, bool fake) override;
  Common::Error ClearBootNext(bool fake) override;
  // GRUB configuration files (grub_config_access.cpp).
  Common::Error LoadGrubConfig(rio_dir& directory, const std::u16string& name,
                               const std::vector<ComponentManagement::GrubConfigEdit>& edits,
                               ComponentManagement::GrubConfigRecord& out) override;
  Common::Error WriteGrubConfig(rio_dir& directory, const std::u16string& name, const std::string& text) override;
  // New VMDK images (virtual_disk_routines.cpp).
  Common::Error PlanVirtualDisk(const std::string& path, uint64_t sectors, uint32_t flags,
                                std::vector<std::string>& files) override;
  Common::Error CreateVirtualDisk(const std::string& path, uint64_t sectors, uint32_t adapter,
                                  uint32_t flags) override;
  Common::Error CheckVirtualDisk(const std::string& path, uint64_t& sectors) override;
  Common::Error ListVirtualDiskFiles(const std::string& path, std::vector<ImageFile>& files) override;

  uint32_t GetId() const override { return kDiskManagerId; }
  const std::string& GetDescription() const override { return description_; }
  uint64_t GetMajorVersion() const override { return 5; }
  void Initialize(Core::ServiceProvider* services) override;
  void Release() override { eventManager_ = nullptr; }

  // Posts the host event, unless no event manager is known or a commit runs.
  void OnRefresh() override;

  EventManagement::EventManager* GetEventManager() const noexcept { return eventManager_; }
  ZoapiViewsCache& GetViewsCache() noexcept { return views_; }
  bool IsBusy() const noexcept { return busy_.load(); }

 private:
  void Construct();
  // The commit itself, steps that may throw; `rebootMode` is what it left.
  Common::Error CommitView(View& record, uint32_t& rebootMode);
  // After a commit that failed once commands were written: the record names
  // the copy, rebuilt from the disks with what is still queued.
  void KeepWrittenPart(const boost::shared_ptr<Zoapi::View>& copy, View& record);

  std::string description_;
  ContextCodec codecs_;
  EventManagement::EventManager* eventManager_ = nullptr;
  boost::shared_ptr<ObserverWrapper> mainObserver_;
  boost::shared_ptr<Zoapi::Executor> executor_;
  ZoapiViewsCache views_;
  Common::SharedMutex operationLock_;
  std::atomic<bool> busy_{false};
  FileManagement::VfsProviderRegistry& providers_;
  Committer commit_;
  // What our "avfs:/dmx" registration replaced, put back when we go.
  std::unique_ptr<FileManagement::VFSProvider> previousDmx_;
  const FileManagement::VFSProvider* ownDmx_ = nullptr;
  FileManagement::VFSProviderDmx::MounterSlot dmxMounter_;
};

// The computer's disk of a BIOS number; until the machine folder gives the
// disks numbers, the disks in their order from 0x80.
boost::shared_ptr<qir::disk_info> DiskInBiosOrder(const boost::shared_ptr<qir::computer_info>& computer,
                                                  uint32_t number);

}  // namespace DiskManagementEx
