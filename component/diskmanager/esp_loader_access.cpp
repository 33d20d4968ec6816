// The loaders in the folders of the local computer's EFI system
// partitions, found and re-activated for the host through the boot access.
#include <functional>
#include <memory>
#include <vector>

#include "boot/grub/grub_files.h"
#include "boot/grub/grub_layout.h"
#include "boot/grub/grub_uefi_loaders.h"
#include "boot/grub/uefi_loader_detection.h"
#include "boot/workspace/workspace_lookups.h"
#include "boot/workspace/workspace_model.h"
#include "boot/workspace/zo2_computers_workspace.h"
#include "common/adler32.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "common/text.h"
#include "component/diskmanager/disk_manager_local.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/platform/disk_locks.h"

namespace DiskManagementEx {
namespace {

using ComponentManagement::EspLoaderRecord;
using ComponentManagement::EspLoaderTarget;

constexpr uint32_t kEspLoaderNotFound = 0x390007;
constexpr uint32_t kEspDirectoryKind = 128;

struct EspDisk {
  boost::shared_ptr<qir::disk_info> info;
  uint32_t sum = 0;
};

std::vector<EspDisk> EspDisks() {
  std::vector<EspDisk> disks;
  const Fdisk::WiseObject<Fdisk::Stage> stage = Fdisk::GetMaster()->GetRealStage();
  const boost::shared_ptr<qir::computers_workspace> workspace = qir::CreateComputersWorkspace(stage, false);
  const boost::shared_ptr<qir::computer_info> computer = workspace ? workspace->get_current_computer() : nullptr;
  const boost::shared_ptr<qir::disk_iterator> all = computer ? computer->get_disks() : nullptr;
  for (; all && all->is_valid(); all->next()) {
    EspDisk disk;
    disk.info = all->get();
    if (!disk.info || disk.info->get_sector_size() != 512) continue;
    std::vector<uint8_t> sector(512, 0);
    if (disk.info->transfer_sectors(2, 0, sector.data(), 1).Code() != 0) continue;
    disk.sum = Common::Adler32(sector.data(), 512);
    disks.push_back(disk);
  }
  return disks;
}

bool IsEspCandidate(const qir::partition_info& partition) {
  const uint32_t fs = partition.get_fs_type();
  return (fs == qir::FsTypes::kFat16 || fs == qir::FsTypes::kFat32) && partition.is_primary();
}

const char* KindName(Grub::ConfigType type) {
  switch (type) {
    case Grub::kGrub2:
      return "GRUB 2";
    case Grub::kElilo:
      return "ELILO";
    default:
      return "GRUB legacy";
  }
}

uint32_t SumOfDisk(const std::vector<EspDisk>& disks, const boost::shared_ptr<qir::disk_info>& disk) {
  for (const EspDisk& d : disks)
    if (disk && qir::IsSameDisk(*d.info, *disk)) return d.sum;
  return 0;
}

void DescribeLoader(const qir::GrubLoader& loader, const std::vector<EspDisk>& disks, EspLoaderRecord& out) {
  out.kind = KindName(loader.GetType());
  out.activated = loader.IsActivated();
  const boost::shared_ptr<qir::partition_info> volume = loader.GetPartition();
  if (!out.activated || !volume) return;
  const boost::shared_ptr<qir::disk_info> on = volume->get_disk();
  out.volumeDiskSum = SumOfDisk(disks, on);
  out.volumeDiskSectors = on ? on->get_size() : 0;
  out.volumeStart = volume->get_start();
  out.configPath = loader.GetConfigPath();
}

// The loader file a folder's loader runs from, by the table.
std::string LoaderFileOf(const boost::shared_ptr<qir::partition_info>& esp, i_dir& folder) {
  std::u16string directory, loader, config;
  qir::UefiLoaderKind kind = qir::UefiLoaderKind::Grub2;
  if (!qir::FindUefiLoaderFiles(esp, folder, directory, loader, config, kind)) return std::string();
  return Common::ToUtf8(directory + loader);
}

using FolderVisit = std::function<bool(const std::string& name, rio_dir& folder)>;

// Each folder of the ESP's "EFI" in directory order until a visit answers
// true.
void WalkEfiFolders(const boost::shared_ptr<qir::partition_info>& esp, const FolderVisit& visit) {
  qir::OwnedDirHandle handle(esp);
  rio_dir* root = handle.Root();
  if (root == nullptr) return;
  std::unique_ptr<rio_dir> efi(root->OpenDirectory(u"EFI"));
  root->TakeError();
  if (!efi) return;
  std::vector<std::u16string> names;
  {
    std::unique_ptr<i_dir::iterator> entries(efi->CreateIterator());
    for (; entries && !entries->LastError().Failed(); entries->Next())
      if (entries->GetFileType() == kEspDirectoryKind && entries->GetName() != nullptr) {
        const std::u16string name = entries->GetName();
        if (name != u"." && name != u"..") names.push_back(name);
      }
  }
  for (const std::u16string& name : names) {
    std::unique_ptr<rio_dir> folder(efi->OpenDirectory(name.c_str()));
    efi->TakeError();
    if (folder && visit("EFI/" + Common::ToUtf8(name) + "/", *folder)) return;
  }
}

boost::shared_ptr<qir::GrubLayout> EspLayout(const boost::shared_ptr<qir::partition_info>& esp) {
  return qir::CreateRegularGrubLayout(esp->get_disk(), esp->get_writable_simple_disk());
}

}  // namespace

Common::Error DiskManagerLocal::DetectEspLoaders(std::vector<EspLoaderRecord>& out) {
  out.clear();
  try {
    const std::vector<EspDisk> disks = EspDisks();
    for (const EspDisk& disk : disks) {
      const boost::shared_ptr<qir::partition_iterator> partitions = disk.info->get_partitions();
      for (; partitions && partitions->is_valid(); partitions->next()) {
        const boost::shared_ptr<qir::partition_info> esp = partitions->get();
        if (!esp || !IsEspCandidate(*esp)) continue;
        WalkEfiFolders(esp, [&](const std::string& name, rio_dir& folder) {
          EspLoaderRecord record;
          record.diskSum = disk.sum;
          record.diskSectors = disk.info->get_size();
          record.espStart = esp->get_start();
          record.directory = name;
          record.path = LoaderFileOf(esp, folder);
          if (record.path.empty()) return false;
          Common::Error failure;
          const boost::shared_ptr<qir::GrubLoader> loader =
              qir::DetectUefiGrubLoader(EspLayout(esp), esp, folder, &failure);
          if (loader)
            DescribeLoader(*loader, disks, record);
          else
            record.failure = failure;
          out.push_back(record);
          return false;
        });
      }
    }
    return Common::Error();
  } catch (const Common::Error& failure) {
    return failure;
  }
}

Common::Error DiskManagerLocal::ActivateEspLoader(const EspLoaderTarget& target, EspLoaderRecord& after) {
  try {
    // As a commit: every disk held exclusively until after the last barrier.
    const Fdisk::Platform::DiskWriteLocks locks;
    const std::vector<EspDisk> disks = EspDisks();
    const EspDisk* espDisk = nullptr;
    const EspDisk* targetDisk = nullptr;
    for (const EspDisk& d : disks) {
      if (d.sum == target.espDiskSum && d.info->get_size() == target.espDiskSectors) espDisk = &d;
      if (d.sum == target.targetDiskSum && d.info->get_size() == target.targetDiskSectors) targetDisk = &d;
    }
    if (!espDisk || !targetDisk) return Common::Error(COMMON_LINE_TAG, kEspLoaderNotFound, u"The disk is not found.");
    const boost::shared_ptr<qir::partition_info> esp = espDisk->info->find_partition_by_start(target.espStart);
    const boost::shared_ptr<qir::partition_info> partition =
        targetDisk->info->find_partition_by_start(target.partitionStart);
    if (!esp || !partition) return Common::Error(COMMON_LINE_TAG, kEspLoaderNotFound, u"The partition is not found.");
    boost::shared_ptr<qir::GrubActivator> activator;
    std::string directory;
    WalkEfiFolders(esp, [&](const std::string& name, rio_dir& folder) {
      if (!target.directory.empty() && name != target.directory && name != target.directory + "/") return false;
      activator = qir::DetectUefiGrubActivator(EspLayout(esp), esp, folder);
      if (activator) directory = name;
      return activator != nullptr;
    });
    if (!activator)
      return Common::Error(COMMON_LINE_TAG, kEspLoaderNotFound, u"No loader is found on the EFI system partition.");
    // GRUB 2 is pointed at the target; the others are repaired on their ESP.
    const Common::Error done = activator->Activate(activator->GetType() == Grub::kGrub2 ? partition : esp);
    if (done.Code() != 0) return done;
    after = EspLoaderRecord();
    after.diskSum = espDisk->sum;
    after.diskSectors = espDisk->info->get_size();
    after.espStart = esp->get_start();
    after.directory = directory;
    WalkEfiFolders(esp, [&](const std::string& name, rio_dir& folder) {
      if (name != directory) return false;
      after.path = LoaderFileOf(esp, folder);
      Common::Error failure;
      const boost::shared_ptr<qir::GrubLoader> loader = qir::DetectUefiGrubLoader(EspLayout(esp), esp, folder, &failure);
      if (loader) DescribeLoader(*loader, disks, after);
      return true;
    });
    return Common::Error();
  } catch (const Common::Error& failure) {
    return failure;
  }
}

}  // namespace DiskManagementEx
