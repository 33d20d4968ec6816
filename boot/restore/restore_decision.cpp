#include "boot/restore/restore_decision.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "boot/detect/os_iterators.h"
#include "boot/restore/bios_restore.h"
#include "boot/restore/boot_stores.h"
#include "boot/restore/esp_fixer_base.h"
#include "boot/restore/uefi_restore.h"
#include "boot/workspace/partition_walkers.h"
#include "common/endian.h"
#include "common/line_tag.h"
#include "engine/platform/disk_properties.h"

namespace qir {

namespace {

constexpr uint8_t kEspMbrType = 0xEF;
constexpr uint32_t kNoBiosNumber = 256;

Common::Error Run(const std::function<Common::Error(boot_restore_impl&, const boost::shared_ptr<partition_info>&)>& repair,
                  boot_restore_impl& restorer, const boost::shared_ptr<partition_info>& partition) {
  return repair ? repair(restorer, partition) : Common::Error();
}

uint32_t SchemeOf(const partition_info& partition) {
  const boost::shared_ptr<disk_info> disk = partition.get_disk();
  return disk ? disk->get_scheme_type() : 0;
}

Common::Error IoError(uint64_t lineTag, const Common::Error& reason) {
  Common::Error error(lineTag, DecisionCodes::kBootSectorIo);
  error.SetReason(reason);
  return error;
}

// Every primary FAT partition of the restored one's disk, handed to the
// UEFI repair until it answers that it is done.
class EspFinder : public FindEfiSystemPartitionFunctor {
 public:
  EspFinder(boot_restore_impl& restorer, const SchemeRepairs& repairs, boost::shared_ptr<partition_info> restored)
      : restorer_(restorer), repairs_(repairs), restored_(std::move(restored)) {}
  uint32_t OnPartitionFound(const boost::shared_ptr<partition_info>& esp) override {
    const bool done = repairs_.espFound && repairs_.espFound(restorer_, esp, restored_);
    return done ? kVisitStop : kVisitContinue;
  }

 private:
  boot_restore_impl& restorer_;
  const SchemeRepairs& repairs_;
  boost::shared_ptr<partition_info> restored_;
};

struct AlignedFree {
  void operator()(uint8_t* p) const { std::free(p); }
};

}  // namespace

Common::Error RestoreBootabilityOfPartition(boot_restore_impl& restorer, const SchemeRepairs& repairs,
                                            const boost::shared_ptr<partition_info>& partition) {
  const boost::shared_ptr<partition_info> old = restorer.FindSourcePartition(partition);
  const uint32_t now = SchemeOf(*partition);
  if (old) {
    const uint32_t before = SchemeOf(*old);
    if (before == kMbrDiskScheme && now == kGptDiskScheme) return Run(repairs.uefi, restorer, partition);
    if (before == kGptDiskScheme && now == kMbrDiskScheme) return Run(repairs.bios, restorer, partition);
    if (before == kGptDiskScheme && now == kGptDiskScheme) return RestoreEspOfGptPartition(restorer, repairs, partition);
  }
  const boost::shared_ptr<disk_info> disk = partition->get_disk();
  if (disk && IsRestoreTarget(*disk)) return FixBootSectorGeometry(*partition);
  return Common::Error();
}

Common::Error RestoreEspOfGptPartition(boot_restore_impl& restorer, const SchemeRepairs& repairs,
                                       const boost::shared_ptr<partition_info>& partition) {
  if (partition->is_primary() && partition->get_partition_type() == kEspMbrType) {
    if (Run(repairs.esp, restorer, partition).Failed())
      return Common::Error(COMMON_LINE_TAG, DecisionCodes::kEspNotRepaired);
    return Common::Error();
  }
  EspFinder finder(restorer, repairs, partition);
  const Common::Error walked = ForEachPartition(partition->get_disk(), finder);
  if (walked.Failed()) return walked;
  return finder.GetResult();
}

Common::Error FixBootSectorGeometry(const partition_info& partition) {
  const uint32_t fs = partition.get_fs_type();
  if (fs != FsTypes::kFat16 && fs != FsTypes::kFat32 && fs != kFsTypeNtfs) return Common::Error();
  uint32_t best = kNoBiosNumber;
  uint64_t start = 0;
  uint32_t sectorSize = 0;
  Fdisk::AdvancedLocus geometry{};
  for (const boost::shared_ptr<volume_location>& location : partition.get_volume_locations()) {
    const boost::shared_ptr<disk_info> disk = location ? location->get_disk() : nullptr;
    if (!disk || disk->get_bios_number() >= best) continue;
    best = disk->get_bios_number();
    start = location->get_start();
    sectorSize = disk->get_sector_size();
    geometry = Fdisk::AdvancedLocus{};
    disk->get_geometry(geometry);
  }
  if (sectorSize == 0 || start == 0) return Common::Error();
  std::unique_ptr<uint8_t, AlignedFree> sector(static_cast<uint8_t*>(std::aligned_alloc(sectorSize, sectorSize)));
  if (!sector) return IoError(COMMON_LINE_TAG, Common::Error::NoMemoryError());
  const Common::Error read = partition.transfer_sectors(SectorOps::kRead, 0, sector.get(), 1);
  if (read.Failed()) return IoError(COMMON_LINE_TAG, read);
  uint8_t* bytes = sector.get();
  if (Common::GetLE32(bytes + 0x1C) == start && Common::GetLE16(bytes + 0x18) == geometry.sectorsPerTrack)
    return Common::Error();
  const auto patch = [&](uint8_t* at) {
    Common::PutLE32(at + 0x1C, static_cast<uint32_t>(start));
    Common::PutLE16(at + 0x18, geometry.sectorsPerTrack);
    Common::PutLE16(at + 0x1A, static_cast<uint16_t>(geometry.maxHead + 1u));
  };
  // NTFS keeps a copy of its boot sector behind the volume's last sector;
  // it gets the same fields, or the volume's own check finds them apart.
  const uint64_t copyAt = fs == kFsTypeNtfs ? Common::GetLE64(bytes + 0x28) : 0;
  patch(bytes);
  const Common::Error written = partition.transfer_sectors(SectorOps::kWrite, 0, sector.get(), 1);
  if (written.Failed()) return IoError(COMMON_LINE_TAG, written);
  if (copyAt == 0) return Common::Error();
  const Common::Error copyRead = partition.transfer_sectors(SectorOps::kRead, copyAt, sector.get(), 1);
  if (copyRead.Failed()) return IoError(COMMON_LINE_TAG, copyRead);
  if (std::memcmp(bytes + 3, "NTFS    ", 8) != 0) return Common::Error();
  patch(bytes);
  const Common::Error copyWritten = partition.transfer_sectors(SectorOps::kWrite, copyAt, sector.get(), 1);
  if (copyWritten.Failed()) return IoError(COMMON_LINE_TAG, copyWritten);
  return Common::Error();
}

void RestoreBootabilityOfTrackedPartition(boot_restore_impl& restorer, const SchemeRepairs& repairs,
                                          const boost::shared_ptr<partition_info>& partition) {
  if (!partition || !restorer.IsPartitionTracked(partition)) return;
  (void)RestoreBootabilityOfPartition(restorer, repairs, partition);
}

SchemeRepairs WindowsSchemeRepairs() {
  SchemeRepairs repairs;
  repairs.uefi = &RestoreUefiBootability;
  repairs.bios = &RestoreBiosBootability;
  repairs.esp = [](boot_restore_impl& restorer, const boost::shared_ptr<partition_info>& esp) {
    return RunWindowsEspRepair(&restorer, esp);
  };
  // Every ESP of the disk is repaired: the walk never ends early.
  repairs.espFound = [](boot_restore_impl& restorer, const boost::shared_ptr<partition_info>& esp,
                        const boost::shared_ptr<partition_info>& restored) {
    (void)RestoreUefiBootabilityOfPartition(restorer, esp, restored);
    return false;
  };
  return repairs;
}

namespace {

void RestoreWithWindowsRepairs(boot_restore_impl& restorer, const boost::shared_ptr<partition_info>& partition) {
  static const SchemeRepairs repairs = WindowsSchemeRepairs();
  RestoreBootabilityOfTrackedPartition(restorer, repairs, partition);
}

}  // namespace

void InstallPartitionRestorePass() noexcept { SetPartitionRestorePass(&RestoreWithWindowsRepairs); }

}  // namespace qir
