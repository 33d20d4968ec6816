#include "boot/restore/bios_restore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "boot/bootcfg/bcd_store.h"
#include "boot/detect/os_iterators.h"
#include "boot/detect/partition_file_utils.h"
#include "boot/restore/boot_stores.h"
#include "boot/restore/esp_fixer_base.h"
#include "boot/restore/windows_boot_files.h"
#include "boot/workspace/file_version.h"
#include "boot/workspace/partition_walkers.h"
#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "filecopy/tree_copy.h"

namespace qir {

namespace {

using namespace BiosRestoreCodes;

struct AlignedFree {
  void operator()(uint8_t* p) const { std::free(p); }
};
using Sectors = std::unique_ptr<uint8_t, AlignedFree>;
// The device's barrier over the writes before it.
constexpr uint32_t kFlushSectors = 4;

Sectors AllocateSectors(uint32_t sectorSize, uint32_t count) {
  Sectors buffer(static_cast<uint8_t*>(std::aligned_alloc(sectorSize, size_t{sectorSize} * count)));
  if (!buffer) throw Common::Error::NoMemoryError();
  return buffer;
}

// The MBR failure as the restorer's caller sees it: the disk is unusable
// because its boot code could not be read or written.
Common::Error MbrFailure(uint64_t tag, const Common::Error& io) {
  return RepairError(tag, kPartitionUnusable, RepairError(tag, kBootCode, io));
}

class ActivePartitionRepair : public FindActiveFatOrNtfsPartition {
 public:
  ActivePartitionRepair(bool firstBiosDiskOnly, boot_restore_impl& restorer,
                        boost::shared_ptr<partition_info> systemPartition)
      : FindActiveFatOrNtfsPartition(firstBiosDiskOnly), restorer_(restorer), systemPartition_(std::move(systemPartition)) {}
  uint32_t OnPartitionFound(const boost::shared_ptr<partition_info>& active) override {
    (void)RestoreBiosBootabilityOfPartition(restorer_, active, systemPartition_);
    return kVisitStop;
  }

 private:
  boot_restore_impl& restorer_;
  boost::shared_ptr<partition_info> systemPartition_;
};

// The NTFS boot code over the volume's first sectors, keeping the old boot
// sector's OEM name and parameter block.
Common::Error WriteNtfsBootCode(const partition_info& active) {
  const boost::shared_ptr<disk_info> disk = active.get_disk();
  const uint32_t sectorSize = disk ? SectorSizeOf(*disk) : 512;
  Sectors old = AllocateSectors(sectorSize, 1);
  const Common::Error read = active.transfer_sectors(SectorOps::kRead, 0, old.get(), 1);
  if (read.Failed()) return RepairError(COMMON_LINE_TAG, kBootCode, read);
  const std::vector<uint8_t> code = BiosRepairNtfsBootCode();
  const uint32_t count = static_cast<uint32_t>((code.size() + sectorSize - 1) / sectorSize);
  if (uint64_t{count} * sectorSize > std::max(kNtfsBootAreaBytes, sectorSize)) return RepairError(COMMON_LINE_TAG, kBootCode);
  Sectors fresh = AllocateSectors(sectorSize, count);
  std::memset(fresh.get(), 0, size_t{sectorSize} * count);
  std::memcpy(fresh.get(), code.data(), code.size());
  std::memcpy(fresh.get() + kKeptParameterFirst, old.get() + kKeptParameterFirst,
              kKeptParameterEnd - kKeptParameterFirst);
  const Common::Error written = active.transfer_sectors(SectorOps::kWrite, 0, fresh.get(), count);
  if (written.Failed()) return RepairError(COMMON_LINE_TAG, kBootCode, written);
  // The copy of the boot sector behind the volume's last sector follows,
  // or the volume's own check finds the two apart.
  const uint64_t copyAt = Common::GetLE64(old.get() + 0x28);
  if (copyAt != 0) {
    const Common::Error copyRead = active.transfer_sectors(SectorOps::kRead, copyAt, old.get(), 1);
    if (copyRead.Failed()) return RepairError(COMMON_LINE_TAG, kBootCode, copyRead);
    if (std::memcmp(old.get() + 3, "NTFS    ", 8) == 0) {
      const Common::Error copied = active.transfer_sectors(SectorOps::kWrite, copyAt, fresh.get(), 1);
      if (copied.Failed()) return RepairError(COMMON_LINE_TAG, kBootCode, copied);
    }
  }
  const Common::Error flushed = active.transfer_sectors(kFlushSectors, 0, nullptr, 0);
  if (flushed.Failed()) return RepairError(COMMON_LINE_TAG, kBootCode, flushed);
  return Common::Error();
}

}  // namespace

Common::Error RestoreBiosBootability(boot_restore_impl& restorer,
                                     const boost::shared_ptr<partition_info>& systemPartition) {
  const boost::shared_ptr<disk_info> disk = systemPartition ? systemPartition->get_disk() : nullptr;
  if (!disk) return RepairError(COMMON_LINE_TAG, kPartitionUnusable);
  const uint32_t sectorSize = SectorSizeOf(*disk);
  Sectors sector = AllocateSectors(sectorSize, 1);
  const Common::Error read = disk->transfer_sectors(SectorOps::kRead, 0, sector.get(), 1);
  if (read.Failed()) return MbrFailure(COMMON_LINE_TAG, read);
  uint8_t* bytes = sector.get();
  if (std::all_of(bytes, bytes + kMbrCodeBytes, [](uint8_t b) { return b == 0; })) {
    const std::vector<uint8_t> code = BiosRepairMbrCode();
    std::memcpy(bytes, code.data(), kMbrCodeBytes);
    const Common::Error written = disk->transfer_sectors(SectorOps::kWrite, 0, bytes, 1);
    if (written.Failed()) return MbrFailure(COMMON_LINE_TAG, written);
    const Common::Error flushed = disk->transfer_sectors(kFlushSectors, 0, nullptr, 0);
    if (flushed.Failed()) return MbrFailure(COMMON_LINE_TAG, flushed);
  }
  ActivePartitionRepair walk(false, restorer, systemPartition);
  if (ForEachPartition(disk, walk).Failed()) {
    ActivePartitionRepair firstDisk(true, restorer, systemPartition);
    const Common::Error walked = ForEachPartition(disk->get_computer(), firstDisk);
    if (walked.Failed()) return RepairError(COMMON_LINE_TAG, kPartitionUnusable, walked);
  }
  return Common::Error();
}

Common::Error RestoreBiosBootabilityOfPartition(boot_restore_impl& restorer,
                                                const boost::shared_ptr<partition_info>& activePartition,
                                                const boost::shared_ptr<partition_info>& systemPartition) {
  const EspRoot root(activePartition ? activePartition->mount() : nullptr);
  if (!root) return RepairError(COMMON_LINE_TAG, kPartitionUnusable);
  // Only on NTFS is the store fixed; a copied one is fixed before it takes
  // its name, so that it never names the installation's devices.
  const bool ntfs = activePartition->get_fs_type() == kFsTypeNtfs;
  bool copyFixed = false;
  Common::Error fixed;
  StoreCopyFix fix;
  if (ntfs) {
    fix = [&](const boost::shared_ptr<nt_boot_parser>& copy) {
      copyFixed = true;
      fixed = FixBootStoreForOs(restorer, copy, systemPartition, activePartition);
      return fixed;
    };
  }
  const Common::Error installed = InstallBiosBootFiles(restorer, *root, systemPartition, fix);
  if (installed.Failed()) return installed;
  if (!ntfs) return RepairError(COMMON_LINE_TAG, kBootCode);
  const Common::Error code = WriteNtfsBootCode(*activePartition);
  if (code.Failed()) return code;
  if (copyFixed) return fixed;
  const boost::shared_ptr<nt_boot_parser> store = OpenBcdParser(root.get(), kBcdBios, false);
  if (!store) return RepairError(COMMON_LINE_TAG, kStoreMissing);
  return FixBootStoreForOs(restorer, store, systemPartition, activePartition);
}

Common::Error InstallBiosBootFiles(boot_restore_impl& restorer, rio_dir& root,
                                   const boost::shared_ptr<partition_info>& systemPartition, const StoreCopyFix& fix) {
  WindowsBootFiles files;
  if (!FindWindowsBootFilesDirectory(restorer, systemPartition, kBiosBootFiles, files))
    return RepairError(COMMON_LINE_TAG, kDirectoryMissing);
  i_dir& pcat = *files.directory;
  int32_t order = 0;
  if (CompareFileVersions(&root, u"bootmgr", &pcat, u"bootmgr", order) && order >= 0) return Common::Error();
  const std::unique_ptr<rio_dir> boot = OpenOrCreateDirectory(root, u"Boot");
  if (!boot) return RepairError(COMMON_LINE_TAG, kDirectoryMissing);
  if (const std::unique_ptr<ri_file> manager = OpenExistingFile(pcat, u"bootmgr")) {
    if (InstallEspFile(*manager, root, u"bootmgr").Failed()) return RepairError(COMMON_LINE_TAG, kFilesNotInstalled);
  }
  const boost::shared_ptr<partition_info> source = restorer.FindSourcePartitionAfter(systemPartition);
  if (!source) return RepairError(COMMON_LINE_TAG, kPartitionUnusable);
  boost::shared_ptr<os_info> system;
  if (!FindWindowsOsOnPartition(restorer, source, system)) return RepairError(COMMON_LINE_TAG, kNoWindows);
  {
    const boost::shared_ptr<partition_info> bootPartition = system->GetBootPartition();
    const EspRoot sourceRoot(bootPartition ? bootPartition->mount() : nullptr);
    const std::unique_ptr<ri_dir> sourceBoot = sourceRoot ? OpenDirectoryBelow(*sourceRoot, u"EFI\\Microsoft\\Boot") : nullptr;
    const std::unique_ptr<ri_file> store = sourceBoot ? OpenExistingFile(*sourceBoot, u"BCD") : nullptr;
    if (!store) return RepairError(COMMON_LINE_TAG, kStoreMissing);
    const Common::Error copied =
        fix ? InstallFixedStore(*store, *boot, u"BCD", fix) : InstallEspFile(*store, *boot, u"BCD");
    if (copied.Failed()) return RepairError(COMMON_LINE_TAG, kFilesNotInstalled);
  }
  bool pendingRename = false;
  if (Fdisk::Files::CopyDirectoryContents(&pcat, boot.get(), pendingRename, nullptr, 0).Failed())
    return RepairError(COMMON_LINE_TAG, kFilesNotInstalled);
  return Common::Error();
}

}  // namespace qir
