#include "boot/workspace/workspace_wrappers.h"

#include <algorithm>

#include "boot/workspace/workspace_lookups.h"
#include "common/format_message.h"
#include "common/line_tag.h"
#include "common/message_table.h"

namespace qir {
namespace {

constexpr uint32_t kReadFailedMessage = 4608;
constexpr uint32_t kWriteFailedMessage = 4611;

Common::Error TransferFailure(uint32_t op, const std::u16string& device, uint64_t sector, const Common::Error& cause) {
  Fdisk::FormatMessage message(Common::Msg(op == SectorOps::kWrite ? kWriteFailedMessage : kReadFailedMessage));
  message << device << sector;
  Common::Error error(COMMON_LINE_TAG, kSectorTransferFailed, message.c_str());
  error.SetReason(cause);
  return error;
}

// The partition counts its sectors from its start on this disk only when
// it is a single place, here.
bool CountsFromItsStart(const partition_info& partition, const disk_info& disk) {
  if (!partition.is_volume_member()) return true;
  const std::list<boost::shared_ptr<volume_location>> places = partition.get_volume_locations();
  if (places.size() != 1) return false;
  const boost::shared_ptr<disk_info> holder = places.front()->get_disk();
  const boost::shared_ptr<disk_identifier> own = disk.get_identifier();
  const boost::shared_ptr<disk_identifier> theirs = holder ? holder->get_identifier() : nullptr;
  return own && theirs && own->equals(*theirs) && places.front()->get_start() == partition.get_start();
}

}  // namespace

Common::Error PartitionedIODiskInfo::transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const {
  if (op != SectorOps::kRead && op != SectorOps::kWrite) return Wrapped().transfer_sectors(op, first, buffer, count);
  const uint64_t sectorSize = Wrapped().get_sector_size();
  uint8_t* position = static_cast<uint8_t*>(buffer);
  uint64_t sector = first;
  uint64_t remaining = count;
  while (remaining != 0) {
    const boost::shared_ptr<partition_info> partition = Wrapped().find_partition_containing(sector);
    if (partition && CountsFromItsStart(*partition, Wrapped())) {
      const uint64_t relative = sector - partition->get_start();
      const uint64_t run = std::min(partition->get_size() - relative, remaining);
      const Common::Error error = partition->transfer_sectors(op, relative, position, run);
      if (error.Failed()) return TransferFailure(op, partition->get_display_name(), relative, error);
      sector += run;
      remaining -= run;
      position += run * sectorSize;
      continue;
    }
    const Common::Error error = Wrapped().transfer_sectors(op, sector, position, 1);
    if (error.Failed()) return TransferFailure(op, Wrapped().get_display_name(), sector, error);
    ++sector;
    --remaining;
    position += sectorSize;
  }
  return Common::Error();
}

boost::shared_ptr<disk_info> CreatePartitionedIODiskInfo(const boost::shared_ptr<disk_info>& disk) {
  return boost::shared_ptr<disk_info>(new PartitionedIODiskInfo(disk));
}

DiskSliceIterator::DiskSliceIterator(const boost::shared_ptr<disk_iterator>& inner,
                                     const boost::shared_ptr<disk_identifier>& filter)
    : inner_(inner), filter_(filter) {
  Skip();
}

void DiskSliceIterator::next() {
  inner_->next();
  Skip();
}

void DiskSliceIterator::Skip() {
  while (inner_->is_valid()) {
    const boost::shared_ptr<disk_info> disk = inner_->get();
    if (!filter_ || (disk && IsChildOf(*filter_, *disk))) return;
    inner_->next();
  }
}

}  // namespace qir
