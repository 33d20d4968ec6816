#include "boot/detect/os_iterators.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "boot/detect/detection_trace.h"
#include "boot/detect/partition_file_utils.h"
#include "boot/detect/stored_os_information.h"
#include "boot/restore/boot_stores.h"
#include "boot/restore_linux/linux_restore.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"

namespace qir {
namespace {

constexpr int32_t kSkippedTraceLevel = 3;


// Records built from a stored description.
class MetaInfoOsIteratorImpl : public OsIteratorImpl {};

bool SameDetectedPartition(const boost::shared_ptr<partition_info>& a, const boost::shared_ptr<partition_info>& b) {
  if (!a || !b) return !a && !b;
  const boost::shared_ptr<partition_identifier> x = a->get_identifier();
  const boost::shared_ptr<partition_identifier> y = b->get_identifier();
  if (!x || !y) return !x && !y;
  return x->equals(*y);
}

// The stored description's records, where the computer offers one that
// reads without error.
boost::shared_ptr<os_iterator> FromStoredDescription(const boost::shared_ptr<computer_info>& computer,
                                                      const DiskFilter& filter) {
  const StoredOsInfoSource* source = computer ? GetStoredOsInfoSource(*computer) : nullptr;
  if (source == nullptr) return boost::shared_ptr<os_iterator>();
  std::string description;
  if (source->Read(filter, description).Failed()) return boost::shared_ptr<os_iterator>();
  std::list<OsSerializedInfo> records;
  const Common::Error read = OsInfoReader(records, computer, filter, description);
  boost::shared_ptr<MetaInfoOsIteratorImpl> iterator(new MetaInfoOsIteratorImpl());
  for (const OsSerializedInfo& record : records) iterator->Append(boost::shared_ptr<os_info>(new os_info_impl(record)));
  iterator->Rewind();
  if (read.Failed()) return boost::shared_ptr<os_iterator>();
  return iterator;
}

boost::shared_ptr<os_iterator> MakeOsIterator(const boost::shared_ptr<computer_info>& computer,
                                              const DiskFilter& filter) {
  if (filter && computer) {
    boost::shared_ptr<os_iterator> stored = FromStoredDescription(computer, filter);
    if (stored) return stored;
  }
  return boost::shared_ptr<os_iterator>(new DetectOsIteratorImpl(computer, filter));
}

}  // namespace

DiskFacts FactsOfDisk(const disk_info& disk) {
  DiskFacts facts;
  const boost::shared_ptr<computer_info> computer = disk.get_computer();
  facts.hasComputer = computer != nullptr;
  facts.computerHidesBiosNumbers = computer && computer->reserved_value() != 0;
  facts.biosNumber = disk.get_bios_number();
  facts.guid = disk.get_gpt_signature();
  facts.ntSignature = disk.get_nt_signature();
  return facts;
}

void InstallOsDetection() noexcept {
  SetOsIteratorMakerIfNone(&MakeOsIterator);
  InstallBootStoreFixup();
  RestoreAnywhere::InstallLinuxRestore();
}


void TraceDetectFailure(const Common::Error& cause) {
  Common::Error error(COMMON_LINE_TAG, OsCodes::kDetectFailed, Common::Msg(OsMessages::kDetectFailed));
  error.SetReason(cause);
  Common::TraceError(kSkippedTraceLevel, error);
}

DetectOsIteratorImpl::DetectOsIteratorImpl(const boost::shared_ptr<computer_info>& computer, const DiskFilter& filter)
    : computer_(computer), filter_(filter), partitions_(CreatePartitionSet()) {
  if (!computer_) {
    Rewind();
    return;
  }
  LogScope scope("Operating systems detect %s",
                 DescribeComputer(ComputerKind{computer_->is_current(), false}).c_str());
  // The set knows every disk before any detector runs.
  const boost::shared_ptr<disk_iterator> known = computer_->get_disks_filtered(filter_);
  if (known) partitions_->AddDisks(*known);
  const boost::shared_ptr<disk_iterator> disks = computer_->get_disks_filtered(filter_);
  for (; disks && disks->is_valid(); disks->next()) {
    const boost::shared_ptr<disk_info> disk = disks->get();
    if (!disk) continue;
    DetectEfiSystems(disk);
    DetectBiosSystems(disk);
    DetectPartitions(disk);
  }
  Rewind();
}

void DetectOsIteratorImpl::DetectPartitions(const boost::shared_ptr<disk_info>& disk) {
  LogScope scope("Detect partitions %s", DescribeDisk(FactsOfDisk(*disk)).c_str());
  const boost::shared_ptr<partition_iterator> partitions = disk->get_partitions();
  for (; partitions && partitions->is_valid(); partitions->next()) {
    const boost::shared_ptr<partition_info> partition = partitions->get();
    if (partition) DetectPartition(disk, partition);
  }
}

void DetectOsIteratorImpl::DetectPartition(const boost::shared_ptr<disk_info>& disk,
                                           const boost::shared_ptr<partition_info>& partition) {
  LogScope scope("Detect partition %s", DescribePartition(*partition).c_str());
  // One partition that cannot be examined leaves the others to be found.
  RunSkippable([&] {
    switch (ReadBootLoaderCode(*partition)) {
      case kLoaderNtldr:
        DetectNtldrPartition(disk, partition);
        break;
      case kLoaderBootmgr:
        DetectBootmgrPartition(disk, partition);
        break;
      case kLoaderDos:
        DetectWin9x(partition);
        break;
      default:
        DetectPartitionGrub(disk, partition, boost::shared_ptr<partition_info>());
        DetectEsx(disk, partition);
        break;
    }
  });
}

void DetectOsIteratorImpl::AddOs(const boost::shared_ptr<os_info>& record) {
  if (!record) return;
  for (const boost::shared_ptr<os_info>& known : Records())
    if (IsSameOs(*record, *known)) return;
  Append(record);
  DebugTrace("New OS added - %s", NarrowText(record->GetName()).c_str());
}

bool IsSameOs(const os_info& a, const os_info& b) {
  return SameDetectedPartition(a.GetBootPartition(), b.GetBootPartition()) &&
         SameDetectedPartition(a.GetSystemPartition(), b.GetSystemPartition()) && a.GetSystemRoot() == b.GetSystemRoot();
}

BootLoaderCode ReadBootLoaderCode(const partition_info& partition) {
  const uint32_t sectorSize = partition.get_sector_size();
  if (sectorSize == 0) {
    DebugTrace("sectorSize is zero!");
    return kLoaderMakers;
  }
  // A sector smaller than a boot sector leaves the rest of the 512 bytes
  // zero rather than read past it.
  std::vector<uint8_t> buffer(std::max<uint32_t>(sectorSize, kBootSectorBytes), 0);
  if (partition.transfer_sectors(SectorOps::kRead, 0, buffer.data(), 1).Failed()) {
    DebugTrace("Bootsector read error!");
    return kLoaderMakers;
  }
  return ClassifyBootSector(partition, buffer.data());
}

BootLoaderCode ClassifyBootSector(const partition_info& partition, const uint8_t* sector) {
  const std::string bytes(reinterpret_cast<const char*>(sector), kBootSectorBytes);
  switch (partition.get_fs_type()) {
    case FsTypes::kFat16:
      return ProbeFat16BootCode(bytes);
    case FsTypes::kFat32:
      return ProbeFat32BootCode(bytes);
    case kFsTypeNtfs:
      return ProbeNtfsBootCode(bytes);
    default:
      return ProbeOtherBootCode(bytes);
  }
}

}  // namespace qir
