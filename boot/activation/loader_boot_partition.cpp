#include "boot/activation/loader_boot_partition.h"

#include "boot/activation/activation_errors.h"
#include "boot/workspace/workspace_lookups.h"
#include "common/file.h"
#include "common/line_tag.h"

namespace LoaderActivator {

namespace {
constexpr uint32_t kFirstBiosDisk = 0x80;
}  // namespace

boost::shared_ptr<qir::disk_info> DiskByBiosNumber(const boost::shared_ptr<qir::computer_info>& computer,
                                                   uint32_t number) {
  boost::shared_ptr<qir::disk_info> disk;
  const Common::Error found = qir::FindDiskByBiosNumber(qir::DiskScope{computer, nullptr}, number, disk);
  return found.Failed() ? boost::shared_ptr<qir::disk_info>() : disk;
}

boost::shared_ptr<qir::disk_info> FindBiosBootDisk(const boost::shared_ptr<qir::computer_info>& computer,
                                                   const BiosDiskLookup& lookup) {
  const boost::shared_ptr<qir::disk_info> disk = computer ? lookup(computer, kFirstBiosDisk) : nullptr;
  if (!disk) ThrowActivationError(COMMON_LINE_TAG, Codes::kBiosDiskNotFound, kFirstBiosDisk);
  return disk;
}

boost::shared_ptr<qir::partition_info> FindLoaderBootPartition(const boost::shared_ptr<qir::computer_info>& computer,
                                                               uint32_t& firstSector, uint32_t& offset,
                                                               const BiosDiskLookup& lookup) {
  const boost::shared_ptr<qir::disk_info> bootDisk = FindBiosBootDisk(computer, lookup);
  const boost::shared_ptr<Fdisk::SimpleDisk> sectors = bootDisk->get_simple_disk();
  if (!sectors) ThrowActivationError(COMMON_LINE_TAG, Codes::kNotPelmora);
  LoaderMbrImage image;
  image.SetDevice(sectors.get());
  image.Read();
  image.CheckLoaderRecord(false);
  const boost::shared_ptr<qir::disk_info> disk = lookup(computer, image.GetBootDiskBiosNumber());
  if (!disk) ThrowActivationError(COMMON_LINE_TAG, Codes::kBiosDiskNotFound, image.GetBootDiskBiosNumber());
  const uint32_t lba = image.GetBootSectorLba();
  const boost::shared_ptr<qir::partition_info> partition = disk->find_partition_containing(lba);
  const boost::shared_ptr<qir::volume_location> volume = disk->get_volume_location_at(lba);
  if (!partition || !volume) ThrowActivationError(COMMON_LINE_TAG, Codes::kBootPartitionNotFound);
  firstSector = static_cast<uint32_t>(volume->get_start());
  offset = lba - firstSector;
  return partition;
}

PartitionWindow::PartitionWindow(const boost::shared_ptr<Fdisk::SimpleDisk>& disk, uint64_t first, uint64_t count,
                                 bool writable)
    : disk_(disk), first_(first), count_(count), writable_(writable) {
  SetGeometry(disk->GetSectorSize(), count == 0 ? 0 : count - 1, *disk->GetMaxLocus());
}

Common::Error PartitionWindow::IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  if ((op == Fdisk::DiskOp::Read || op == Fdisk::DiskOp::Write) && (first > count_ || count > count_ - first))
    return Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  if (op == Fdisk::DiskOp::Write && !writable_) return Common::FileError(COMMON_LINE_TAG, Common::kErrReadOnly);
  const bool moves = op == Fdisk::DiskOp::Read || op == Fdisk::DiskOp::Write;
  return disk_->IoOp(op, moves ? first_ + first : first, buffer, count);
}

Fdisk::SectorOrigin PartitionWindow::GetOrigin() const noexcept {
  return disk_->GetOrigin().Shifted(first_, GetSectorSize());
}

LoaderDirImpl* CreateLoaderDir(const boost::shared_ptr<qir::computer_info>& computer, const BiosDiskLookup& lookup,
                               bool writable) {
  uint32_t firstSector = 0;
  uint32_t offset = 0;
  try {
    const boost::shared_ptr<qir::partition_info> partition =
        FindLoaderBootPartition(computer, firstSector, offset, lookup);
    const boost::shared_ptr<qir::disk_info> disk = partition->get_disk();
    const boost::shared_ptr<Fdisk::SimpleDisk> sectors = disk ? disk->get_simple_disk() : nullptr;
    if (!sectors) ThrowActivationError(COMMON_LINE_TAG, Codes::kBootPartitionNotFound);
    const boost::shared_ptr<Fdisk::SimpleDisk> window(
        new PartitionWindow(sectors, firstSector, partition->get_start() + partition->get_size() - firstSector, writable));
    return OpenLoaderDirAt(window, firstSector, offset);
  } catch (const Common::Error& error) {
    return new LoaderDirImpl(error, LoaderBootSector(), LoaderAreaMap(), LoaderAreaMap());
  }
}

}  // namespace LoaderActivator
