#pragma once
// The objects the plug-in registers whose own subsystems have not landed
// yet: each answers as its component does towards the host (id, texts,
// versions, interface names) and refuses every routine with 0x950031 "This
// action is not supported.". The disk manager's local object, the sector
// editor's local object and the file-management add-on replace them.
#include <cstdint>
#include <string>

#include "component/diskmanager/disk_manager_ex.h"
#include "component/entry/interface_map.h"
#include "component/sectoria/sectoria_manager.h"

namespace DiskManagementEx {

constexpr uint32_t kErrNotSupported = 0x950031;

class DiskManagerStandIn : public DiskManagerComponent, public DiskManagerMounter {
 public:
  Common::Error GetView(View&, ComputerIdentifier) override;
  Common::Error Probe(const View&, boost::shared_ptr<Context>&) override;
  Common::Error Apply(View&, boost::shared_ptr<Context>&) override;
  Common::Error Analyse(const View&, boost::shared_ptr<Context>&, boost::shared_ptr<Analysis>&) override;
  Common::Error Refresh(View&) override;
  Common::Error OptimizeCommands(View&) override;
  Common::Error IsRebootRequired(const View&, RebootMode&) override;
  Common::Error SetRestoreOptions(const View&, const RestoreOptions&) override;
  Common::Error GetAvailableOperations(const View&, Guid, const std::vector<uint32_t>&,
                                       std::vector<uint32_t>&) override;
  Common::Error GetCheckpoints(const View&, std::list<Checkpoint>&) override;
  Common::Error SetCheckpoint(View&, const std::u16string&) override;
  Common::Error Perform(View&) override;
  Common::Error CheckFileSystem(View&, boost::shared_ptr<CheckFileSystemContext>&) override;
  Common::Error DefragFileSystem(View&, boost::shared_ptr<DefragFileSystemContext>&) override;
  Common::Error Mount(const View&, const Guid&, uint32_t, boost::shared_ptr<rio_dir>&) override;

  uint32_t GetId() const override { return 187; }
  const std::string& GetDescription() const override { return description_; }
  uint64_t GetMajorVersion() const override { return 5; }

 private:
  std::string description_ = "Disk manager local, zo_api 2";
};

class SectoriaManagerStandIn : public SectoriaManagerComponent {
 public:
  Common::Error Read(const View&, const Guid&, std::vector<uint8_t>&, uint64_t, uint64_t) override;
  Common::Error Write(const View&, const Guid&, const std::vector<uint8_t>&, uint64_t) override;
  Common::Error Copy(const View&, const Guid&, uint64_t, uint64_t, const Guid&, uint64_t) override;
  Common::Error Fill(const View&, const Guid&, const FillPattern&, uint64_t, uint64_t) override;
  Common::Error Search(const View&, const Guid&, const SearchRequest&, uint64_t, uint64_t, SearchResult&) override;

  uint32_t GetId() const override { return 367; }
  const std::string& GetDescription() const override { return description_; }
  uint64_t GetMajorVersion() const override { return GetMinorVersion(); }

 private:
  std::string description_ = "Sectoria Manager 2";
};

}  // namespace DiskManagementEx

namespace FileManagement {
namespace Addon {

class VfsAddon {
 public:
  virtual ~VfsAddon() = default;
};

class VfsAddonStandIn : public VfsAddon, public Core::AddonImpl {};

}  // namespace Addon
}  // namespace FileManagement
