// The GRUB legacy and GRUB 2 installations of the local computer's BIOS
// disks, found and re-activated for the host through the boot access.
#include <cstring>
#include <vector>

#include "boot/grub/grub2_core_activator.h"
#include "boot/grub/grub2_core_image.h"
#include "boot/grub/grub2_embedded_loader.h"
#include "boot/grub/grub_layout.h"
#include "boot/grub/grub_legacy_activators.h"
#include "boot/grub/grub_legacy_loaders.h"
#include "boot/workspace/workspace_lookups.h"
#include "boot/workspace/workspace_model.h"
#include "boot/workspace/zo2_computers_workspace.h"
#include "common/adler32.h"
#include "common/endian.h"
#include "common/line_tag.h"
#include "component/diskmanager/disk_manager_local.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/platform/disk_locks.h"

namespace DiskManagementEx {
namespace {

using ComponentManagement::BiosLoaderRecord;
using ComponentManagement::BiosLoaderTarget;

constexpr uint32_t kNoSuchDisk = 0x390007;

struct BiosDisk {
  boost::shared_ptr<qir::disk_info> info;
  uint32_t sum = 0;
  std::vector<uint8_t> sector0;
};

std::vector<BiosDisk> BiosDisks() {
  std::vector<BiosDisk> disks;
  const Fdisk::WiseObject<Fdisk::Stage> stage = Fdisk::GetMaster()->GetRealStage();
  const boost::shared_ptr<qir::computers_workspace> workspace = qir::CreateComputersWorkspace(stage, false);
  const boost::shared_ptr<qir::computer_info> computer = workspace ? workspace->get_current_computer() : nullptr;
  const boost::shared_ptr<qir::disk_iterator> all = computer ? computer->get_disks() : nullptr;
  for (; all && all->is_valid(); all->next()) {
    BiosDisk disk;
    disk.info = all->get();
    if (!disk.info || disk.info->get_sector_size() != 512) continue;
    disk.sector0.assign(512, 0);
    if (disk.info->transfer_sectors(2, 0, disk.sector0.data(), 1).Code() != 0) continue;
    disk.sum = Common::Adler32(disk.sector0.data(), 512);
    disks.push_back(disk);
  }
  return disks;
}

uint32_t SumOf(const std::vector<BiosDisk>& disks, const boost::shared_ptr<qir::disk_info>& disk) {
  for (const BiosDisk& d : disks)
    if (disk && qir::IsSameDisk(*d.info, *disk)) return d.sum;
  return 0;
}

// What the loader's class is, by the stage 1 pointer and what it names.
std::string KindOf(const BiosDisk& disk) {
  const uint8_t* mbr = disk.sector0.data();
  const uint32_t first = Common::GetLE32(mbr + qir::kStage1Sector);
  const qir::SectorRange gap = qir::GetTrackZeroGap(disk.info);
  const bool trackZero = first >= gap.first && uint64_t(first) + 1 <= gap.first + gap.count;
  std::vector<uint8_t> sector(1024, 0);
  if (disk.info->transfer_sectors(2, first, sector.data(), 2).Code() != 0) return "stage 2 file";
  const qir::GrubStageKind kind = qir::GetStageKind(sector.data());
  if (trackZero) {
    if (kind == qir::GrubStageKind::kStage1_5) return "stage 1.5 in track 0";
    if (kind == qir::GrubStageKind::kStage2) return "embedded stage 2";
    return "custom stage";
  }
  if (kind == qir::GrubStageKind::kStage1_5) return "stage 1.5 in a boot area";
  return "stage 2 file";
}

void Describe(const BiosDisk& disk, const qir::GrubLoader& loader, const std::vector<BiosDisk>& disks, BiosLoaderRecord& out) {
  out.kind = KindOf(disk);
  out.activated = loader.IsActivated();
  const boost::shared_ptr<qir::partition_info> volume = loader.GetPartition();
  if (out.activated && volume) {
    const boost::shared_ptr<qir::disk_info> on = volume->get_disk();
    out.volumeDiskSum = SumOf(disks, on);
    out.volumeDiskSectors = on ? on->get_size() : 0;
    out.volumeStart = volume->get_start();
    out.configPath = loader.GetConfigPath();
  }
}

// A GPT disk's BIOS boot partition, where GRUB 2 embeds its core.
boost::shared_ptr<qir::partition_info> BiosBootPartitionOf(const BiosDisk& disk) {
  const qir::SectorRange place = qir::Grub2::GetCorePlacement(disk.info);
  const boost::shared_ptr<qir::partition_info> found =
      place.count != 0 ? disk.info->find_partition_by_start(place.first) : nullptr;
  return found && found->get_size() == place.count ? found : nullptr;
}

boost::shared_ptr<qir::GrubLayout> LayoutOf(const BiosDisk& disk) {
  const boost::shared_ptr<qir::partition_info> biosBoot = BiosBootPartitionOf(disk);
  if (biosBoot) return qir::CreateBiosGptGrubLayout(disk.info, disk.info->get_simple_disk(), biosBoot);
  return qir::CreateRegularGrubLayout(disk.info, disk.info->get_simple_disk());
}

std::string Grub2KindOf(const BiosDisk& disk) {
  const uint64_t kernel = Common::GetLE64(disk.sector0.data() + qir::kGrub2KernelSector);
  const boost::shared_ptr<qir::partition_info> biosBoot = BiosBootPartitionOf(disk);
  if (biosBoot && kernel >= biosBoot->get_start() && kernel < biosBoot->get_start() + biosBoot->get_size())
    return "core image in the BIOS boot partition";
  return "core image in track 0";
}

void DescribeGrub2(const BiosDisk& disk, const qir::GrubLoader& loader, const std::vector<BiosDisk>& disks,
                   BiosLoaderRecord& out) {
  Describe(disk, loader, disks, out);
  out.grub2 = true;
  out.kind = Grub2KindOf(disk);
  const auto* embedded = dynamic_cast<const qir::Grub2::EmbeddedGrubLoader*>(&loader);
  if (embedded) out.prefix = embedded->Prefix();
}

}  // namespace

Common::Error DiskManagerLocal::DetectBiosLoaders(std::vector<BiosLoaderRecord>& out) {
  out.clear();
  try {
    const std::vector<BiosDisk> disks = BiosDisks();
    for (const BiosDisk& disk : disks) {
      const bool legacy = qir::IsGrubStage1(disk.sector0.data());
      const bool grub2 = !legacy && qir::IsGrub2BootSector(disk.sector0.data());
      if (!legacy && !grub2) continue;
      BiosLoaderRecord record;
      record.diskSum = disk.sum;
      record.diskSectors = disk.info->get_size();
      record.biosNumber = disk.info->get_bios_number();
      record.grub2 = grub2;
      try {
        if (legacy) {
          const boost::shared_ptr<qir::GrubLoader> loader =
              qir::CreateGrubLegacyLoader(disk.sector0.data(), LayoutOf(disk));
          if (loader) Describe(disk, *loader, disks, record);
        } else {
          const boost::shared_ptr<qir::GrubLoader> loader =
              qir::Grub2::DetectEmbeddedGrubLoader(disk.sector0.data(), LayoutOf(disk));
          if (loader) DescribeGrub2(disk, *loader, disks, record);
        }
      } catch (const Common::Error& failure) {
        record.failure = failure;
      }
      out.push_back(record);
    }
    return Common::Error();
  } catch (const Common::Error& failure) {
    return failure;
  }
}

Common::Error DiskManagerLocal::ActivateBiosLoader(const BiosLoaderTarget& target, BiosLoaderRecord& after) {
  try {
    // As a commit: every disk held exclusively from before the stages are
    // read until after the last barrier.
    const Fdisk::Platform::DiskWriteLocks locks;
    const std::vector<BiosDisk> disks = BiosDisks();
    const BiosDisk* loaderDisk = nullptr;
    const BiosDisk* targetDisk = nullptr;
    for (const BiosDisk& d : disks) {
      if (d.sum == target.loaderDiskSum && d.info->get_size() == target.loaderDiskSectors) loaderDisk = &d;
      if (d.sum == target.targetDiskSum && d.info->get_size() == target.targetDiskSectors) targetDisk = &d;
    }
    if (!loaderDisk || !targetDisk) return Common::Error(COMMON_LINE_TAG, kNoSuchDisk, u"The disk is not found.");
    const boost::shared_ptr<qir::partition_info> partition =
        targetDisk->info->find_partition_by_start(target.partitionStart);
    if (!partition) return Common::Error(COMMON_LINE_TAG, kNoSuchDisk, u"The partition is not found.");
    const uint8_t* before = loaderDisk->sector0.data();
    const bool grub2 = !qir::IsGrubStage1(before) && qir::IsGrub2BootSector(before);
    const boost::shared_ptr<qir::GrubActivator> activator =
        grub2 ? qir::Grub2::CreateEmbeddedGrubActivator(before, LayoutOf(*loaderDisk))
              : qir::CreateGrubLegacyActivator(before, LayoutOf(*loaderDisk));
    const Common::Error done = activator->Activate(partition);
    if (done.Code() != 0) return done;
    std::vector<uint8_t> sector0(512, 0);
    after = BiosLoaderRecord();
    after.diskSectors = loaderDisk->info->get_size();
    after.biosNumber = loaderDisk->info->get_bios_number();
    if (loaderDisk->info->transfer_sectors(2, 0, sector0.data(), 1).Code() == 0)
      after.diskSum = Common::Adler32(sector0.data(), 512);
    BiosDisk now = *loaderDisk;
    now.sector0 = sector0;
    if (grub2) {
      const auto* delegated = dynamic_cast<const qir::DelegatedGrubActivator*>(activator.get());
      DescribeGrub2(now, delegated ? *delegated->Loader() : *activator, disks, after);
    } else {
      Describe(now, *activator, disks, after);
    }
    return Common::Error();
  } catch (const Common::Error& failure) {
    return failure;
  }
}

}  // namespace DiskManagementEx
