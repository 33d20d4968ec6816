/*
 * Gives the wrapping layer its longer bodies: it puts a wrapper around an object, splits one
 * disk's sector transfers among its partitions, and filters a run of disks by container. A call on
 * a wrapper goes to the wrapped object first, and the workspace object it yields then passes
 * through the creator. The partitioned transfer instead looks up the partition holding the current
 * sector and sends it the longest run it can take, or moves one sector on the bare disk. A
 * transfer that stops halfway is not rolled back.
 */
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

// The sector is counted the way the named device counts: from the partition's start with a
// partition's name, from the disk's start with a disk's. Any op but a write takes the read text,
// which is enough because the caller lets only those two codes get this far.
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
  // No place, or several, gives no single start to count from.
  if (places.size() != 1) return false;
  const boost::shared_ptr<disk_info> holder = places.front()->get_disk();
  const boost::shared_ptr<disk_identifier> own = disk.get_identifier();
  const boost::shared_ptr<disk_identifier> theirs = holder ? holder->get_identifier() : nullptr;
  // A place without a disk, or a disk without an identifier, counts as no match. Identifiers are
  // compared rather than pointers because the model hands out every object anew, so two pointers
  // to the same disk may differ.
  return own && theirs && own->equals(*theirs) && places.front()->get_start() == partition.get_start();
}

}  // namespace

Common::Error PartitionedIODiskInfo::transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const {
  // Other codes go to the wrapped disk whole, since the splitting below is meant for plain reads
  // and writes.
  if (op != SectorOps::kRead && op != SectorOps::kWrite) return Wrapped().transfer_sectors(op, first, buffer, count);
  const uint64_t sectorSize = Wrapped().get_sector_size();
  uint8_t* position = static_cast<uint8_t*>(buffer);
  uint64_t sector = first;
  uint64_t remaining = count;
  // With a partition at 2048 of 1000 sectors, a request for 20 sectors from 2040 moves 8 singly on
  // the disk, then 12 in one run at relative 0, since min(1000, 12) is 12. A count of zero returns
  // success without moving anything.
  while (remaining != 0) {
    const boost::shared_ptr<partition_info> partition = Wrapped().find_partition_containing(sector);
    if (partition && CountsFromItsStart(*partition, Wrapped())) {
      const uint64_t relative = sector - partition->get_start();
      // The partition found has to contain the sector: relative is then below its size and the run
      // is at least 1, which keeps the loop moving. Cutting at the partition's end forces a new
      // lookup for what follows it.
      const uint64_t run = std::min(partition->get_size() - relative, remaining);
      const Common::Error error = partition->transfer_sectors(op, relative, position, run);
      // The number reported is where the failing run began, not necessarily the sector that
      // failed.
      if (error.Failed()) return TransferFailure(op, partition->get_display_name(), relative, error);
      sector += run;
      remaining -= run;
      position += run * sectorSize;
      continue;
    }
    // One sector only, because a partition may begin at the very next one.
    const Common::Error error = Wrapped().transfer_sectors(op, sector, position, 1);
    if (error.Failed()) return TransferFailure(op, Wrapped().get_display_name(), sector, error);
    ++sector;
    --remaining;
    position += sectorSize;
  }
  return Common::Error();
}

// In each overload null comes back as null, so a wrapper can pass on a lookup that found nothing
// without testing it.
boost::shared_ptr<volume_location> WrapperObjectCreator::Wrap(const boost::shared_ptr<volume_location>& object) {
  return object ? boost::shared_ptr<volume_location>(new VolumeLocationWrapper(this, object)) : object;
}
boost::shared_ptr<partition_info> WrapperObjectCreator::Wrap(const boost::shared_ptr<partition_info>& object) {
  return object ? boost::shared_ptr<partition_info>(new PartitionInfoWrapper(this, object)) : object;
}
boost::shared_ptr<partition_iterator> WrapperObjectCreator::Wrap(const boost::shared_ptr<partition_iterator>& object) {
  return object ? boost::shared_ptr<partition_iterator>(new PartitionIteratorWrapper(this, object)) : object;
}
boost::shared_ptr<disk_info> WrapperObjectCreator::Wrap(const boost::shared_ptr<disk_info>& object) {
  return object ? boost::shared_ptr<disk_info>(new DiskInfoWrapper(this, object)) : object;
}
boost::shared_ptr<disk_iterator> WrapperObjectCreator::Wrap(const boost::shared_ptr<disk_iterator>& object) {
  return object ? boost::shared_ptr<disk_iterator>(new DiskIteratorWrapper(this, object)) : object;
}
boost::shared_ptr<computer_info> WrapperObjectCreator::Wrap(const boost::shared_ptr<computer_info>& object) {
  return object ? boost::shared_ptr<computer_info>(new ComputerInfoWrapper(this, object)) : object;
}
boost::shared_ptr<computer_iterator> WrapperObjectCreator::Wrap(const boost::shared_ptr<computer_iterator>& object) {
  return object ? boost::shared_ptr<computer_iterator>(new ComputerIteratorWrapper(this, object)) : object;
}
boost::shared_ptr<computers_workspace> WrapperObjectCreator::Wrap(
    const boost::shared_ptr<computers_workspace>& object) {
  return object ? boost::shared_ptr<computers_workspace>(new ComputersWorkspaceWrapper(this, object)) : object;
}

boost::shared_ptr<computer_info> ComputersWorkspaceWrapper::get_current_computer() const {
  return creator_->Wrap(wrapped_->get_current_computer());
}
boost::shared_ptr<computer_iterator> ComputersWorkspaceWrapper::get_computers() const {
  return creator_->Wrap(wrapped_->get_computers());
}

boost::shared_ptr<disk_iterator> ComputerInfoWrapper::get_disks() const {
  return get_disks_filtered(boost::shared_ptr<disk_identifier>());
}
boost::shared_ptr<disk_iterator> ComputerInfoWrapper::get_disks_filtered(
    const boost::shared_ptr<disk_identifier>& filter) const {
  return creator_->Wrap(wrapped_->get_disks_filtered(filter));
}
Common::Error ComputerInfoWrapper::find_partition(const partition_identifier& id,
                                                  boost::shared_ptr<partition_info>& out) const {
  const Common::Error error = wrapped_->find_partition(id, out);
  // Done whatever the error says; an empty result stays empty with the default creator.
  out = creator_->Wrap(out);
  return error;
}
Common::Error ComputerInfoWrapper::find_partition_by_letter(const boost::shared_ptr<disk_identifier>& filter,
                                                            char letter, uint32_t kind,
                                                            boost::shared_ptr<partition_info>& out) const {
  const Common::Error error = wrapped_->find_partition_by_letter(filter, letter, kind, out);
  out = creator_->Wrap(out);
  return error;
}
Common::Error ComputerInfoWrapper::lookup_partition_and_disk(uint32_t key, boost::shared_ptr<partition_info>& partition,
                                                             boost::shared_ptr<disk_info>& disk) const {
  boost::shared_ptr<partition_info> foundPartition;
  boost::shared_ptr<disk_info> foundDisk;
  const Common::Error error = wrapped_->lookup_partition_and_disk(key, foundPartition, foundDisk);
  if (error.Code() != 0) return error;
  partition = creator_->Wrap(foundPartition);
  disk = creator_->Wrap(foundDisk);
  return Common::Error();
}
boost::shared_ptr<volume_location> ComputerInfoWrapper::get_volume_location(const partition_identifier& id) const {
  return creator_->Wrap(wrapped_->get_volume_location(id));
}

std::list<boost::shared_ptr<volume_location>> PartitionInfoWrapper::get_volume_locations() const {
  std::list<boost::shared_ptr<volume_location>> places = wrapped_->get_volume_locations();
  // The list is this call's own copy, so replacing its entries leaves the wrapped partition's
  // answer alone; count and order are kept.
  for (boost::shared_ptr<volume_location>& place : places) place = creator_->Wrap(place);
  return places;
}

boost::shared_ptr<disk_info> CreatePartitionedIODiskInfo(const boost::shared_ptr<disk_info>& disk) {
  return boost::shared_ptr<disk_info>(new PartitionedIODiskInfo(disk));
}

DiskSliceIterator::DiskSliceIterator(const boost::shared_ptr<disk_iterator>& inner,
                                     const boost::shared_ptr<disk_identifier>& filter)
    : inner_(inner), filter_(filter) {
  // Settles on the first match at once, so is_valid and get can be used before any call of next.
  Skip();
}

void DiskSliceIterator::next() {
  inner_->next();
  Skip();
}

void DiskSliceIterator::Skip() {
  // With containers A, B, A and filter A, the constructor stops on the first disk, next passes
  // over B to the third, and another next reaches the end. A null disk is passed over when there
  // is a filter and let through when there is none.
  while (inner_->is_valid()) {
    const boost::shared_ptr<disk_info> disk = inner_->get();
    if (!filter_ || (disk && IsChildOf(*filter_, *disk))) return;
    inner_->next();
  }
}

}  // namespace qir
