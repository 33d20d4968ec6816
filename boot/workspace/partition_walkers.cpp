#include "boot/workspace/partition_walkers.h"

#include "common/line_tag.h"
#include "common/message_table.h"

namespace qir {

namespace {

// The scheme and file-system numbers the finders ask for.
constexpr uint32_t kMbrScheme = 2;
constexpr uint32_t kNtfs = 10;
constexpr uint32_t kFirstBiosDisk = 0x80;
constexpr uint32_t kEspNotFoundMessage = 4585;

Common::Error EspNotFound(uint64_t lineTag) {
  return Common::Error(lineTag, WalkCodes::kNotFound, Common::Msg(kEspNotFoundMessage));
}

Guid ParseBiosBootType() {
  Guid guid;
  if (!Guid::FromString(guid, "21686148-6449-6E6F-744E-656564454649")) guid = Guid();
  return guid;
}

const Guid kBiosBootType = ParseBiosBootType();

// One shared code across the levels, so a stop at a partition ends the
// walk over its disk, its computer and the workspace.
Common::Error WalkDisk(const boost::shared_ptr<disk_info>& disk, PartitionVisitor& visitor, uint32_t& code) {
  if (!disk) return Common::Error(COMMON_LINE_TAG, WalkCodes::kNoObject);
  const boost::shared_ptr<partition_iterator> partitions = disk->get_partitions();
  if (!partitions) return Common::Error(COMMON_LINE_TAG, WalkCodes::kNoObject);
  for (; partitions->is_valid() && code != kVisitStop; partitions->next()) {
    const boost::shared_ptr<partition_info> partition = partitions->get();
    if (!partition) return Common::Error(COMMON_LINE_TAG, WalkCodes::kNoObject);
    code = visitor.Visit(partition);
  }
  return Common::Error();
}

Common::Error WalkComputer(const boost::shared_ptr<computer_info>& computer, PartitionVisitor& visitor,
                          uint32_t& code) {
  if (!computer) return Common::Error(COMMON_LINE_TAG, WalkCodes::kNoObject);
  const boost::shared_ptr<disk_iterator> disks = computer->get_disks();
  if (!disks) return Common::Error(COMMON_LINE_TAG, WalkCodes::kNoObject);
  for (; disks->is_valid() && code != kVisitStop; disks->next()) {
    Common::Error walked = WalkDisk(disks->get(), visitor, code);
    if (walked.Failed()) return walked;
  }
  return Common::Error();
}

}  // namespace

const Guid& BiosBootPartitionType() { return kBiosBootType; }

Common::Error ForEachPartition(const boost::shared_ptr<computers_workspace>& workspace, PartitionVisitor& visitor) {
  if (!workspace) return Common::Error(COMMON_LINE_TAG, WalkCodes::kNoObject);
  const boost::shared_ptr<computer_iterator> computers = workspace->get_computers();
  if (!computers) return Common::Error(COMMON_LINE_TAG, WalkCodes::kNoObject);
  uint32_t code = kVisitContinue;
  for (; computers->is_valid() && code != kVisitStop; computers->next()) {
    Common::Error walked = WalkComputer(computers->get(), visitor, code);
    if (walked.Failed()) return walked;
  }
  return Common::Error();
}

Common::Error ForEachPartition(const boost::shared_ptr<computer_info>& computer, PartitionVisitor& visitor) {
  uint32_t code = kVisitContinue;
  return WalkComputer(computer, visitor, code);
}

Common::Error ForEachPartition(const boost::shared_ptr<disk_info>& disk, PartitionVisitor& visitor) {
  uint32_t code = kVisitContinue;
  return WalkDisk(disk, visitor, code);
}

FindBiosBootPartitionFunctor::FindBiosBootPartitionFunctor() : PartitionVisitor(EspNotFound(COMMON_LINE_TAG)) {}

uint32_t FindBiosBootPartitionFunctor::Visit(const boost::shared_ptr<partition_info>& partition) {
  if (partition->get_type_guid() != kBiosBootType) return kVisitContinue;
  result_ = Common::Error();
  return OnPartitionFound(partition);
}

FindActiveFatOrNtfsPartition::FindActiveFatOrNtfsPartition(bool firstBiosDiskOnly)
    : PartitionVisitor(Common::Error(COMMON_LINE_TAG, WalkCodes::kNotFound)), firstBiosDiskOnly_(firstBiosDiskOnly) {}

uint32_t FindActiveFatOrNtfsPartition::Visit(const boost::shared_ptr<partition_info>& partition) {
  if (!partition->is_active()) return kVisitContinue;
  const uint32_t fs = partition->get_fs_type();
  if (fs != FsTypes::kFat16 && fs != FsTypes::kFat32 && fs != kNtfs) return kVisitContinue;
  const boost::shared_ptr<disk_info> disk = partition->get_disk();
  if (!disk || disk->get_scheme_type() != kMbrScheme) return kVisitContinue;
  if (firstBiosDiskOnly_ && disk->get_bios_number() != kFirstBiosDisk) return kVisitContinue;
  result_ = Common::Error();
  return OnPartitionFound(partition);
}

FindEfiSystemPartitionFunctor::FindEfiSystemPartitionFunctor() : PartitionVisitor(EspNotFound(COMMON_LINE_TAG)) {}

uint32_t FindEfiSystemPartitionFunctor::Visit(const boost::shared_ptr<partition_info>& partition) {
  const uint32_t fs = partition->get_fs_type();
  if (!partition->is_primary() || (fs != FsTypes::kFat16 && fs != FsTypes::kFat32)) return kVisitContinue;
  result_ = Common::Error();
  return OnPartitionFound(partition);
}

}  // namespace qir
