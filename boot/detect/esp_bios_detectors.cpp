// The passes that look at a disk as a whole: the EFI system partitions
// with the loaders in the subdirectories of their "EFI", and GRUB for BIOS
// start (the regular layout on MBR disks, the BIOS boot partition's on GPT
// disks, then each partition's boot area); the systems a loader found
// there starts come from its menu.
#include <functional>
#include <memory>

#include "boot/detect/detection_trace.h"
#include "boot/detect/grub_os_enumerator.h"
#include "boot/detect/os_iterators.h"
#include "boot/detect/partition_file_utils.h"
#include "common/file.h"
#include "common/guid.h"
#include "common/line_tag.h"

namespace qir {
namespace {

constexpr uint32_t kBiosPassMbr = 2;
constexpr uint32_t kBiosPassGpt = 8;
constexpr uint32_t kEfiSubdirectoryKind = 128;
constexpr uint32_t kWalkStop = 1;

using PartitionVisit = std::function<uint32_t(const boost::shared_ptr<partition_info>&)>;

// Each partition of the disk in order until a visit answers 1.
void WalkPartitions(const boost::shared_ptr<disk_info>& disk, const PartitionVisit& visit) {
  const boost::shared_ptr<partition_iterator> partitions = disk ? disk->get_partitions() : nullptr;
  for (; partitions && partitions->is_valid(); partitions->next()) {
    const boost::shared_ptr<partition_info> partition = partitions->get();
    if (partition && visit(partition) == kWalkStop) return;
  }
}

bool IsEfiSystemCandidate(const partition_info& partition) {
  const uint32_t fs = partition.get_fs_type();
  return (fs == FsTypes::kFat16 || fs == FsTypes::kFat32) && partition.is_primary();
}

const Guid& BiosBootType() {
  static const Guid type = [] {
    Guid guid;
    if (!Guid::FromString(guid, "21686148-6449-6E6F-744E-656564454649")) guid = Guid();
    return guid;
  }();
  return type;
}

boost::shared_ptr<GrubLayout> MakeLayout(const boost::shared_ptr<disk_info>& disk,
                                         const boost::shared_ptr<Fdisk::SimpleDisk>& sectors,
                                         const boost::shared_ptr<partition_info>& biosBoot) {
  return biosBoot ? CreateBiosGptGrubLayout(disk, sectors, biosBoot) : CreateRegularGrubLayout(disk, sectors);
}

}  // namespace

void DetectOsIteratorImpl::DetectEfiSystems(const boost::shared_ptr<disk_info>& disk) {
  WalkPartitions(disk, [&](const boost::shared_ptr<partition_info>& partition) -> uint32_t {
    // One EFI system partition that cannot be read leaves the others.
    RunSkippable([&] {
      if (IsEfiSystemCandidate(*partition)) DetectEsp(partition);
    });
    return 0;
  });
}

void DetectOsIteratorImpl::DetectEsp(const boost::shared_ptr<partition_info>& esp) {
  const MountedRoot root(*esp);
  if (root.get() == nullptr) {
    DebugTrace("EFI system partition not mounted!");
    return;
  }
  std::unique_ptr<ri_dir> efi(OpenChildDirectory(*root.get(), u"EFI"));
  if (!efi) {
    DebugTrace("EFI dir is absent");
    return;
  }
  const boost::shared_ptr<disk_info> disk = esp->get_disk();
  DetectUefiWindows(disk, esp, *efi);
  ScanEfiDirectory(disk, esp, *efi);
}

void DetectOsIteratorImpl::ScanEfiDirectory(const boost::shared_ptr<disk_info>& disk,
                                            const boost::shared_ptr<partition_info>& esp, i_dir& efi) {
  std::unique_ptr<i_dir::iterator> entries(efi.CreateIterator());
  if (!entries) return;
  for (; !entries->LastError().Failed(); entries->Next()) {
    if (entries->GetFileType() != kEfiSubdirectoryKind) continue;
    std::unique_ptr<ri_dir> directory(efi.OpenDirectoryAt(entries.get()));
    if (directory) DetectUefiLinux(disk, esp, *directory);
  }
}

void DetectOsIteratorImpl::DetectUefiLinux(const boost::shared_ptr<disk_info>& disk,
                                           const boost::shared_ptr<partition_info>& esp, i_dir& directory) {
  const boost::shared_ptr<GrubLayout> layout = CreateRegularGrubLayout(disk, esp->get_writable_simple_disk());
  const boost::shared_ptr<GrubLoader> loader = DetectUefiGrubLoader(*layout, esp, directory, nullptr);
  if (loader) AddGrubSystems(loader, kOsTypeUefiGrub);
}

void DetectOsIteratorImpl::AddGrubSystems(const boost::shared_ptr<GrubLoader>& loader, uint32_t osType) {
  const std::unique_ptr<os_iterator> systems = CreateGrubOsEnumerator(loader, partitions_)->Enumerate();
  for (; systems->IsValid(); systems->Next()) {
    const boost::shared_ptr<os_info> record = systems->Current();
    if (osType == 0) {
      AddOs(record);
      continue;
    }
    boost::shared_ptr<os_info_impl> copy(new os_info_impl(*record));
    copy->SetOsType(osType);
    AddOs(copy);
  }
}

void DetectOsIteratorImpl::DetectBiosSystems(const boost::shared_ptr<disk_info>& disk) {
  LogScope scope("Detect OSes in Bios %s", DescribeDisk(FactsOfDisk(*disk)).c_str());
  switch (disk->get_scheme_type()) {
    case kBiosPassMbr:
      DetectMbrBiosGrub(disk);
      break;
    case kBiosPassGpt:
      DetectGptBiosSystems(disk);
      break;
    default:
      break;
  }
}

void DetectOsIteratorImpl::DetectMbrBiosGrub(const boost::shared_ptr<disk_info>& disk) {
  DetectBiosGrub(disk, boost::shared_ptr<partition_info>());
}

void DetectOsIteratorImpl::DetectGptBiosSystems(const boost::shared_ptr<disk_info>& disk) {
  WalkPartitions(disk, [&](const boost::shared_ptr<partition_info>& biosBoot) -> uint32_t {
    if (!(biosBoot->get_type_guid() == BiosBootType())) return 0;
    const boost::shared_ptr<disk_info> holder = biosBoot->get_disk();
    DetectBiosGrub(holder, biosBoot);
    WalkPartitions(holder, [&](const boost::shared_ptr<partition_info>& partition) -> uint32_t {
      DetectPartitionGrub(holder, partition, biosBoot);
      return 0;
    });
    // Only the first BIOS boot partition of the disk is used.
    return kWalkStop;
  });
}

void DetectOsIteratorImpl::DetectBiosGrub(const boost::shared_ptr<disk_info>& disk,
                                          const boost::shared_ptr<partition_info>& biosBoot) {
  RunSkippable([&] {
    const boost::shared_ptr<Fdisk::SimpleDisk> sectors = disk ? disk->get_simple_disk() : nullptr;
    if (!sectors) throw Common::Error(COMMON_LINE_TAG, OsCodes::kNoSectorAccess);
    const boost::shared_ptr<GrubLoader> loader = DetectGrubLoader(*MakeLayout(disk, sectors, biosBoot), nullptr);
    if (loader) AddGrubSystems(loader, kOsTypeBiosGrub);
  });
}

void DetectOsIteratorImpl::DetectPartitionGrub(const boost::shared_ptr<disk_info>&,
                                               const boost::shared_ptr<partition_info>& partition,
                                               const boost::shared_ptr<partition_info>& biosBoot) {
  RunSkippable([&] {
    // The partition's helper answers only its computer.
    const boost::shared_ptr<disk_info> holder = partition->get_disk();
    const boost::shared_ptr<computer_info> computer = holder ? holder->get_computer() : nullptr;
    // The partitions of offline computers are not examined for GRUB.
    if (!computer || computer->is_offline()) return;
    const boost::shared_ptr<Fdisk::SimpleDisk> sectors = partition->get_writable_simple_disk();
    if (!sectors) throw Common::Error(COMMON_LINE_TAG, OsCodes::kNoSectorAccess);
    const boost::shared_ptr<GrubLoader> loader = DetectGrubLoader(*MakeLayout(holder, sectors, biosBoot), nullptr);
    if (loader) AddGrubSystems(loader, 0);
  });
}

}  // namespace qir
