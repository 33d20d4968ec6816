#include "boot/workspace/zo2_computer_info.h"

#include "boot/workspace/zo2_disk_info.h"
#include "boot/workspace/zo2_identifiers.h"
#include "boot/workspace/zo2_partition_info.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/model/computer.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"

namespace qir {

zo2_computer_info::zo2_computer_info(const Fdisk::WeakObject<Fdisk::ComputerImpl>& computer, bool isCurrent,
                                     uint32_t writesAllowed)
    : computer_(computer.Lock()), isCurrent_(isCurrent), writesAllowed_(writesAllowed) {
  if (!computer_) Fdisk::BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
}

boost::shared_ptr<disk_iterator> zo2_computer_info::get_disks_filtered(const boost::shared_ptr<disk_identifier>&) const {
  return boost::shared_ptr<disk_iterator>(new zo2_disk_iterator(computer_, isCurrent_, writesAllowed_));
}

Common::Error zo2_computer_info::find_partition(const partition_identifier& id,
                                                boost::shared_ptr<partition_info>& out) const {
  out.reset();
  const zo2_partition_identifier* engine = dynamic_cast<const zo2_partition_identifier*>(&id);
  // Only an engine handle names a portion of this computer; the portion is
  // found by its handle, not by walking every group.
  const Fdisk::WiseObject<Fdisk::PortionImpl> portion =
      engine != nullptr ? FindPortionByHandle(*computer_, engine->GetHandle()) : Fdisk::WiseObject<Fdisk::PortionImpl>();
  if (!portion || portion->IsFree())
    return Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kPartitionNotFound,
                         Common::Msg(Fdisk::Messages::kPartitionNotFound));
  // The partition's disk is the device of its first extent.
  Fdisk::ObjectHandle device;
  bool first = true;
  portion->GetLocation()->ForEachCommonData([&](const Fdisk::LocationCommonData& extent) {
    if (first) device = extent.device;
    first = false;
  });
  out.reset(new zo2_partition_info(computer_, device, portion->GetHandle(), isCurrent_, writesAllowed_));
  return Common::Error();
}

boost::shared_ptr<volume_location> zo2_computer_info::get_volume_location(const partition_identifier& id) const {
  boost::shared_ptr<partition_info> partition;
  if (find_partition(id, partition).Code() != 0 || !partition) return boost::shared_ptr<volume_location>();
  return boost::shared_ptr<volume_location>(
      new zo2_volume_location(partition->get_disk(), partition->get_start(), partition->get_size()));
}

boost::shared_ptr<computer_identifier> zo2_computer_info::get_identifier() const {
  return boost::shared_ptr<computer_identifier>(new zo2_computer_identifier(computer_->GetHandle()));
}

}  // namespace qir
