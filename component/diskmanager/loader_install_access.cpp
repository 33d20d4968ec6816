// The maker's loader installed on the local computer's BIOS disks, or
// pointed at again after its volume moved, for the host.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "boot/activation/activator_bios.h"
#include "boot/activation/activator_uefi.h"
#include "boot/activation/cpio_ramdisk_builder.h"
#include "boot/activation/loader_boot_partition.h"
#include "boot/activation/loader_container.h"
#include "boot/loader_location.h"
#include "boot/workspace/zo2_computers_workspace.h"
#include "common/adler32.h"
#include "common/line_tag.h"
#include "common/text.h"
#include "component/diskmanager/disk_manager_local.h"
#include "engine/core/master.h"
#include "engine/platform/disk_locks.h"

namespace DiskManagementEx {

namespace {

using ComponentManagement::LoaderInstallRequest;
using ComponentManagement::LoaderInstallResult;
using ComponentManagement::LoaderVolumeRef;

constexpr uint32_t kNotFound = 0x5F0001;

// The partition a reference names; null when no disk or partition fits.
boost::shared_ptr<qir::partition_info> FindVolume(const boost::shared_ptr<qir::computer_info>& computer,
                                                  const LoaderVolumeRef& ref) {
  for (boost::shared_ptr<qir::disk_iterator> it = computer->get_disks(); it && it->is_valid(); it->next()) {
    const boost::shared_ptr<qir::disk_info> disk = it->get();
    if (!disk || disk->get_size() != ref.diskSectors) continue;
    std::vector<uint8_t> sector(std::max<uint32_t>(disk->get_sector_size(), 512), 0);
    if (disk->transfer_sectors(2, 0, sector.data(), 1).Failed()) continue;
    if (Common::Adler32(sector.data(), 512) != ref.diskSum) continue;
    return disk->find_partition_by_start(ref.partitionStart);
  }
  return boost::shared_ptr<qir::partition_info>();
}

std::u16string Wide(const std::string& text) {
  std::u16string wide;
  Common::Utf8ToUtf16(wide, text);
  return wide;
}

// The folder and the leaf of a local path.
std::pair<std::string, std::string> Split(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The disks themselves, as a commit writes them.
boost::shared_ptr<qir::computers_workspace> RealWorkspace() {
  return qir::CreateComputersWorkspace(Fdisk::GetMaster()->GetRealStage(), false);
}

Common::Error NoVolume() { return Common::Error(COMMON_LINE_TAG, kNotFound, "Target location not defined"); }

// What both activators take alike: the loader's volume and folder, the
// boot file, kernel, ramdisk and further files. `root` keeps the volume.
template <class ActivatorKind>
Common::Error SetUpFiles(ActivatorKind& activator, const boost::shared_ptr<qir::computer_info>& computer,
                         rio_dir& files, const char16_t* bootName, const LoaderInstallRequest& request,
                         std::unique_ptr<rio_dir>& root) {
  if (request.target.given) {
    const boost::shared_ptr<qir::partition_info> partition = FindVolume(computer, request.target);
    if (!partition) return NoVolume();
    root.reset(partition->mount());
    if (!root) return NoVolume();
    activator.SetTargetVolume(partition, root.get());
  }
  if (!request.folder.empty()) activator.SetFolderName(request.folder);
  activator.SetBootFile(&files, bootName, 0);
  if (!request.kernel.empty()) activator.SetKernel(&files, Wide(request.kernel), std::string(), 0);
  if (!request.ramdisk.empty()) activator.SetRamdisk(&files, Wide(request.ramdisk), 0);
  if (!request.ramdiskFiles.empty()) {
    activator.SetRamdiskBuilder(
        std::unique_ptr<LoaderActivator::RamdiskBuilder>(new LoaderActivator::CpioRamdiskBuilder()));
    for (const auto& file : request.ramdiskFiles) activator.AddRamdiskFile(&files, Wide(file.first), Wide(file.second));
  }
  for (const std::string& name : request.add) activator.AddFile(&files, Wide(name), name.c_str(), 0);
  return Common::Error();
}

// The same request on a machine that boots through UEFI: pelmora.efi goes
// on the ESP, the kernel, ramdisk and further files into the loader folder;
// the --config file is the menu template.
Common::Error InstallUefiLoader(const boost::shared_ptr<qir::computers_workspace>& workspace,
                                const boost::shared_ptr<qir::computer_info>& computer, rio_dir& files,
                                rio_dir* configFolder, const LoaderInstallRequest& request,
                                LoaderInstallResult& out) {
  if (!request.echo.empty() || request.bootActive || request.boot.given)
    return Common::Error(COMMON_LINE_TAG, kNotFound, "--echo and the boot target apply on BIOS machines only");
  LoaderActivator::ActivatorUefi activator;
  std::unique_ptr<rio_dir> root;
  const Common::Error set = SetUpFiles(activator, computer, files, u"pelmora.efi", request, root);
  if (set.Failed()) return set;
  for (const std::string& name : request.run) activator.AddFile(&files, Wide(name), name.c_str(), 0);
  if (configFolder != nullptr) activator.SetConfigFile(configFolder, Wide(Split(request.configFile).second));
  if (!request.finalName.empty()) activator.SetFinalName(Wide(request.finalName));
  const Common::Error done = activator.Proceed(*workspace, computer, request.flags);
  if (done.Failed()) return done;
  const std::u16string& path = activator.BootFilePath();
  const size_t slash = path.rfind(u'\\');
  out.folderPath = Common::ToUtf8(path.substr(0, slash == std::u16string::npos ? 0 : slash));
  out.container = Common::ToUtf8(slash == std::u16string::npos ? path : path.substr(slash + 1));
  return Common::Error();
}

}  // namespace

Common::Error DiskManagerLocal::InstallLoader(const LoaderInstallRequest& request, LoaderInstallResult& out) {
  try {
    // As a commit: every disk held from before the stages are read until
    // after the last barrier.
    const Fdisk::Platform::DiskWriteLocks locks;
    OperationGuard lock(operationLock_);
    const boost::shared_ptr<qir::computers_workspace> workspace = RealWorkspace();
    const boost::shared_ptr<qir::computer_info> computer = workspace->get_current_computer();
    boost::shared_ptr<rio_dir> files;
    const Common::Error opened = OpenLocalDirectory(request.filesFolder, files);
    if (opened.Failed()) return opened;
    if (LoaderActivator::MachineBootsThroughUefi()) {
      boost::shared_ptr<rio_dir> configFolder;
      if (!request.configFile.empty()) {
        const Common::Error found = OpenLocalDirectory(Split(request.configFile).first, configFolder);
        if (found.Failed()) return found;
      }
      return InstallUefiLoader(workspace, computer, *files, configFolder.get(), request, out);
    }
    LoaderActivator::ActivatorBios activator;
    activator.SetBiosLookup(DiskInBiosOrder);
    std::unique_ptr<rio_dir> root;
    // The further files go after the programs, as the script lists them.
    for (const std::string& name : request.run) activator.AddRunFile(files.get(), Wide(name), nullptr, std::string(), 0);
    const Common::Error set = SetUpFiles(activator, computer, *files, u"pelmora.sys", request, root);
    if (set.Failed()) return set;
    for (const std::string& text : request.echo) activator.AddEcho(text);
    std::unique_ptr<rio_dir> configFolder;
    if (!request.configFile.empty()) {
      const std::pair<std::string, std::string> where = Split(request.configFile);
      boost::shared_ptr<rio_dir> folder;
      const Common::Error found = OpenLocalDirectory(where.first, folder);
      if (found.Failed()) return found;
      activator.SetConfigFile(folder.get(), Wide(where.second));
    }
    if (!request.finalName.empty()) activator.SetFinalName(Wide(request.finalName));
    if (request.bootActive) activator.SetBootActive();
    if (request.boot.given) {
      const boost::shared_ptr<qir::partition_info> partition = FindVolume(computer, request.boot);
      if (!partition) return NoVolume();
      activator.SetBootPartition(partition);
    }
    const Common::Error done = activator.Proceed(*workspace, computer, request.flags);
    if (done.Failed()) return done;
    out.folderPath = activator.Placement().DirectoryPath();
    out.container = Common::ToUtf8(activator.Placement().containerName);
    return Common::Error();
  } catch (const Common::Error& failure) {
    return failure;
  }
}

Common::Error DiskManagerLocal::RecoverLoader(const LoaderVolumeRef& volume, const std::string& folder,
                                              LoaderInstallResult& out) {
  try {
    const Fdisk::Platform::DiskWriteLocks locks;
    OperationGuard lock(operationLock_);
    const boost::shared_ptr<qir::computers_workspace> workspace = RealWorkspace();
    const boost::shared_ptr<qir::computer_info> computer = workspace->get_current_computer();
    const boost::shared_ptr<qir::partition_info> partition = FindVolume(computer, volume);
    if (!partition) return NoVolume();
    std::unique_ptr<rio_dir> root(partition->mount());
    if (!root) return NoVolume();
    const std::u16string name = Wide(folder.empty() ? std::string("pelmora") : folder);
    std::unique_ptr<rio_dir> loaderFolder(root->OpenDirectory(name.c_str()));
    if (!loaderFolder) return root->TakeError();
    // The container is the folder's file that holds a valid activator header.
    std::unique_ptr<rio_file> container;
    std::unique_ptr<i_dir::iterator> it(loaderFolder->CreateIterator());
    for (; it && !it->HasError(); it->Next()) {
      if (it->GetFileType() != EntryKinds::kRegular) continue;
      std::unique_ptr<rio_file> file(loaderFolder->OpenFileReadWrite(it->GetName(), false));
      if (!file) {
        loaderFolder->TakeError();
        continue;
      }
      if (LoaderActivator::IsActivatorHeaderFile(*file)) {
        out.container = Common::ToUtf8(it->GetName());
        container = std::move(file);
        break;
      }
    }
    it.reset();
    loaderFolder->TakeError();
    if (!container) return Common::Error(COMMON_LINE_TAG, 0x5F0002, "Target file not defined");
    const Common::Error done =
        LoaderActivator::RecoverActivation(computer, *loaderFolder, container, partition, DiskInBiosOrder);
    if (done.Failed()) return done;
    uint32_t request[2] = {ControlCode('D', 'M', 'N', 'T'), 0};
    loaderFolder->Control(request);
    if (loaderFolder->HasError()) return loaderFolder->TakeError();
    out.folderPath = Common::ToUtf8(loaderFolder->GetPath());
    return Common::Error();
  } catch (const Common::Error& failure) {
    return failure;
  }
}

Common::Error DiskManagerLocal::RollbackLoader(bool commit) {
  try {
    const std::unique_ptr<Fdisk::Platform::DiskWriteLocks> locks(commit ? new Fdisk::Platform::DiskWriteLocks() : nullptr);
    OperationGuard lock(operationLock_);
    const boost::shared_ptr<qir::computers_workspace> workspace = RealWorkspace();
    return LoaderActivator::RollBackSectorZero(workspace->get_current_computer(), DiskInBiosOrder, commit);
  } catch (const Common::Error& failure) {
    return failure;
  }
}

}  // namespace DiskManagementEx
