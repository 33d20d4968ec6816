/*
 * Turns the descriptions an engine backup makes into calls on the host's archive builder, for a
 * single disk image. The Add methods note what was described, translate the engine's devices and
 * order numbers into the archive's disk number and pass the record on with the image's descriptor.
 * They return no error, so a refusal is kept in failure_ until Commit, which then stops before the
 * builder writes. A disk must be described before the groups and partitions over it, unless
 * SetImpliedDisk gave a record that ImplyDisk can add at first need.
 */
#include "hostlibs/host/archive_builder_loan.h"

#include <utility>

#include "common/file.h"
#include "common/line_tag.h"
#include "resizer/resizer_callback.h"

namespace Host {

EngineArchiveBuilder::EngineArchiveBuilder(Host::BackupImageBuilder& builder, std::string output, int fd,
                                           ArchiveDiskPlace disk, Placer placer)
    : builder_(builder), output_(std::move(output)), fd_(fd), disk_(std::move(disk)), placer_(std::move(placer)) {}

Common::Error EngineArchiveBuilder::Unsupported() {
  return Common::Error(COMMON_LINE_TAG, Common::kErrNotSupported, u"The operation is not supported.");
}

void EngineArchiveBuilder::AddDisk(uint32_t, Fdisk::SimpleDisk* disk, const Common::DiskRecord& record,
                                   const Common::SectorExtent* extents, uint32_t extentCount, bool) {
  described_.push_back("disk");
  if (disk == nullptr) return Refuse("a disk without its sector device");
  // The archive numbers its disks from 0 in the order they come; a disk
  // described again keeps its number.
  const auto known = byDevice_.find(disk);
  const uint32_t number = known != byDevice_.end() ? known->second : static_cast<uint32_t>(byDevice_.size());
  // The first device gets number 0. A second one would get 1 and is refused, as is any device
  // described once the implied disk has taken 0.
  if (number != 0 || impliedAdded_) return Refuse("a second disk: the archive holds the one image it reads");
  byDevice_[disk] = number;
  byOrder_[record.orderNumber] = number;
  sectorSizes_[number] = record.sectorSize;
  Common::DiskRecord stored = record;
  stored.orderNumber = number;
  builder_.AddDisk(stored, disk_, std::vector<SectorExtent>(extents, extents + extentCount), fd_);
}

bool EngineArchiveBuilder::ImplyDisk(uint32_t& number) {
  if (impliedAdded_) {
    number = 0;
    return true;
  }
  // A described disk already holds number 0, and a sector size of 0 means that no implied record
  // was set; either way there is nothing to imply.
  if (!byDevice_.empty() || implied_.sectorSize == 0) return false;
  impliedAdded_ = true;
  number = 0;
  Common::DiskRecord stored = implied_;
  stored.orderNumber = 0;
  stored.partial = true;
  sectorSizes_[0] = stored.sectorSize;
  builder_.AddDisk(stored, disk_, std::vector<SectorExtent>(), fd_);
  return true;
}

void EngineArchiveBuilder::AddGroup(const Common::GroupRecord& record) {
  described_.push_back("group");
  Common::GroupRecord stored = record;
  // The engine's order numbers are rewritten in the copy: a group over the engine's disk 3, stored
  // here as 0, is passed on as a group over 0.
  for (uint32_t& order : stored.diskOrderNumbers) {
    const auto found = byOrder_.find(order);
    uint32_t number = 0;
    if (found != byOrder_.end()) {
      number = found->second;
    } else if (!ImplyDisk(number)) {
      return Refuse("a group over a disk the backup did not describe");
    } else {
      byOrder_[order] = number;
    }
    order = number;
  }
  builder_.AddGroup(stored);
}

void EngineArchiveBuilder::AddPartition(uint32_t, const resizer::PartitionInformation& information,
                                        const Common::PartitionRecord& parameters, uint8_t) {
  described_.push_back("partition");
  const auto disk = byDevice_.find(information.Drive);
  uint32_t number = 0;
  if (disk != byDevice_.end()) {
    number = disk->second;
  } else if (information.Drive == nullptr || !ImplyDisk(number) ||
             (impliedDevice_ != nullptr && impliedDevice_ != information.Drive)) {
    return Refuse("a partition at sector " + std::to_string(information.Start) + " on no disk described before it");
  } else {
    // Ties the implied disk to the device of its first partition; a later partition read through
    // another device is refused.
    impliedDevice_ = information.Drive;
  }
  ArchiveVolumePlace place;
  std::string why;
  // The placer finds the partition by its start sector and fills in the place; the disk number is
  // added afterwards, as only this class knows it.
  if (!placer_(information.Start, place, why)) return Refuse(why);
  place.diskOrderNumber = number;
  builder_.AddPartition(parameters, place, sectorSizes_[number], fd_);
}

void EngineArchiveBuilder::AddPartition(uint32_t portionId, BackupPartitionReader*,
                                        const resizer::PartitionInformation& information,
                                        const Common::PartitionRecord& parameters, uint8_t flag) {
  AddPartition(portionId, information, parameters, flag);
}

Common::Error EngineArchiveBuilder::Commit(const volatile bool* cancel, CommitCallback*, ResizerCallback* progress) {
  if (!failure_.empty()) return Common::Error(COMMON_LINE_TAG, Common::kErrFileWrite, failure_.c_str());
  if (cancel != nullptr && *cancel) return Common::Error(COMMON_LINE_TAG, Common::kErrCanceled, u"Canceled.");
  std::string why;
  // The check runs after the refusals and the cancel flag but before the builder writes, so
  // turning the backup down here leaves no archive.
  if (check_ && !check_(described_, why)) return Common::Error(COMMON_LINE_TAG, Common::kErrFileWrite, why.c_str());
  ArchiveProgress report;
  if (progress != nullptr)
    report = [progress](uint64_t done, uint64_t total) {
      // 512 of 2048 gives 25. An empty archive has a total of 0 and is reported as 100, which
      // avoids a division by zero.
      const uint32_t percent = total == 0 ? 100 : static_cast<uint32_t>(done * 100 / total);
      progress->Progress(percent, 100, done, 0);
    };
  if (!builder_.Commit(output_, why, report)) return Common::Error(COMMON_LINE_TAG, Common::kErrFileWrite, why.c_str());
  return Common::Error();
}

}  // namespace Host
