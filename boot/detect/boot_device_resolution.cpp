/*
 * Finds the partition that a boot entry's device stands for. FillBootDeviceQuery flattens the
 * entry into flags and values; FindSystemPartition then narrows the disks with FindCandidateDisks
 * and picks a partition with FindSystemPartitionOnDisks, leaving out systems already known.
 * ResolveBootEntryDevice uses the same query but settles on a single disk, looks for no kernels
 * and ignores the known systems. The two routes rank the identifying marks in different orders, so
 * a change to one does not carry over to the other.
 */
#include "boot/detect/boot_device_resolution.h"

#include <memory>

#include "boot/bootcfg/wimboot_resolver.h"
#include "boot/detect/boot_code_probes.h"
#include "boot/detect/os_iterators.h"
#include "boot/workspace/workspace_lookups.h"

namespace qir {
namespace {

constexpr uint32_t kFirstBiosDrive = 0x80;
constexpr uint32_t kGptNumberingScheme = 8;
constexpr uint32_t kNtfsMbrType = 0x07;
// Numbers 1 to 4 are always probed: primary slots may be empty.
constexpr uint32_t kAlwaysProbed = 4;

// The computer may come out null, so callers test scope.computer before searching.
DiskScope ScopeOf(const BootDeviceQuery& query, const disk_info& disk) {
  return DiskScope{disk.get_computer(), query.filter};
}

// Partition and system root must both match, so a second installation in another folder of the
// same partition is not taken as known. List entries without a partition are skipped.
bool IsKnown(const BootDeviceQuery& query, const partition_info& candidate) {
  for (const KnownSystem& known : query.knownSystems) {
    if (known.partition && IsSamePartition(*known.partition, candidate) &&
        EqualsNoCase(known.systemRoot, query.systemRoot)) {
      return true;
    }
  }
  return false;
}

// The first NTFS partition holding a kernel newer than the 5.x family
// under the system root. A WIMBoot kernel is a pointer into an archive
// elsewhere: the resolver reads it.
boost::shared_ptr<partition_info> LocateOnDisk(const BootDeviceQuery& query, const disk_info& disk) {
  // With partitions 1, 3, 5 and 6 the gaps at 2 and 4 are passed over and the missing 7 ends the
  // search. Above 4 the first gap is the end, so numbers behind it are not reached.
  for (uint32_t number = 1;; ++number) {
    const boost::shared_ptr<partition_info> partition = disk.find_partition_by_number(0, number);
    if (!partition) {
      if (number > kAlwaysProbed) return {};
      continue;
    }
    if (partition->get_partition_type() != kNtfsMbrType) continue;
    // Goes out of scope at the end of each round, which dismounts this partition before the next
    // one is mounted, and also on return.
    const std::unique_ptr<rio_dir, void (*)(rio_dir*)> root(CreateWimbootResolver(partition), &UnmountRoot);
    if (root.get() == nullptr) continue;
    uint16_t major = 0;
    uint16_t minor = 0;
    // A 6.1 kernel matches and a 5.1 kernel does not.
    if (GetNtKernelVersion(root.get(), query.systemRoot, major, minor) && major > 5) return partition;
  }
}

// A GPT partition without a hybrid MBR entry has no MBR number: on its
// disk the NT loader's partition(N) counts the table's entries, so the
// entry's place answers (an installation moved onto such a disk keeps its
// boot.ini as it was).
boost::shared_ptr<partition_info> FindPartitionByLoaderNumber(const disk_info& disk, uint32_t scheme,
                                                              uint32_t number) {
  // The direct lookup comes first, and the fallback applies only to GPT disks. There, an entry
  // with no number of its own in the scheme but third in the table answers to 3. Entries that have
  // a number are skipped, since the direct lookup covers those. A number of 0 gets no fallback.
  boost::shared_ptr<partition_info> found = disk.find_partition_by_number(scheme, number);
  if (found || number == 0 || disk.get_scheme_type() != kGptNumberingScheme) return found;
  const boost::shared_ptr<partition_iterator> partitions = disk.get_partitions();
  for (; partitions && partitions->is_valid(); partitions->next()) {
    const boost::shared_ptr<partition_info> partition = partitions->get();
    if (partition && partition->get_number(scheme) == 0 && partition->get_linux_number() == number) return partition;
  }
  return {};
}

}  // namespace

void AddKnownSystem(const boost::shared_ptr<partition_info>& partition, const std::u16string& systemRoot,
                    KnownSystemList& list) {
  list.push_back(KnownSystem{partition, systemRoot});
}

void FillBootDeviceQuery(BootDeviceQuery& query, const nt_boot_entry& entry, uint32_t numberingScheme,
                         uint32_t deviceIndex) {
  // The query may have been used before. Its filter and known systems come from the caller and are
  // left alone.
  query.isBootDevice = query.mustLocate = false;
  query.hasBiosDrive = query.hasDiskSignature = query.hasPartitionStart = query.hasPartitionNumber = false;
  query.biosDrive = query.diskSignature = query.partitionNumber = query.numberingScheme = 0;
  query.partitionStart = 0;

  BcdDeviceKind kind;
  entry.GetDeviceKind(deviceIndex, kind);
  query.isBootDevice = kind.isBootDevice;
  query.mustLocate = kind.mustLocate;

  BootDeviceInfo info;
  entry.GetDevice(deviceIndex, info);
  // The GUIDs count only as a pair: with just one of them present the entry has to be found by
  // another mark.
  if (info.hasDiskId && info.hasPartitionId) {
    query.hasGuidPair = true;
    query.diskGuid = info.diskId;
    query.partitionGuid = info.partitionId;
  }
  query.hasBiosDrive = info.hasBiosDrive;
  query.biosDrive = info.biosDrive;
  query.hasDiskSignature = info.hasDiskSignature;
  query.diskSignature = info.diskSignature;
  query.hasPartitionStart = info.hasPartitionStart;
  query.partitionStart = info.partitionStart;
  // The scheme is stored together with the number, which means nothing without it.
  if (info.hasPartitionNumber) {
    query.hasPartitionNumber = true;
    query.partitionNumber = info.partitionNumber;
    query.numberingScheme = numberingScheme;
  }
  query.systemRoot = entry.GetSystemRoot();
}

bool CompareByBiosNumber(const boost::shared_ptr<disk_info>& a, const boost::shared_ptr<disk_info>& b) {
  return a->get_bios_number() < b->get_bios_number();
}

// Chooses the disks to search, in the order they should be tried. The boot device needs just the
// boot disk, and mustLocate takes the disks that have a BIOS number, lowest first. Otherwise a
// GUID pair comes before a BIOS drive, and that before a disk signature. An empty list means there
// is nothing to search.
std::list<boost::shared_ptr<disk_info>> FindCandidateDisks(const BootDeviceQuery& query,
                                                           const boost::shared_ptr<disk_info>& bootDisk) {
  std::list<boost::shared_ptr<disk_info>> disks;
  if (!bootDisk) return disks;
  const DiskScope scope = ScopeOf(query, *bootDisk);
  if (!scope.computer) return disks;
  if (query.isBootDevice) {
    disks.push_back(bootDisk);
    return disks;
  }
  if (query.mustLocate || query.hasDiskSignature) {
    const boost::shared_ptr<disk_iterator> all = scope.computer->get_disks_filtered(scope.filter);
    for (; all && all->is_valid(); all->next()) {
      const boost::shared_ptr<disk_info> disk = all->get();
      if (!disk) continue;
      // Several disks may carry the same signature, as after cloning; they are all kept, and the
      // partition search goes through them in turn.
      if (query.mustLocate ? disk->get_bios_number() != 0 : disk->get_nt_signature() == query.diskSignature)
        disks.push_back(disk);
    }
    // Stable: equal numbers keep their enumeration order.
    if (query.mustLocate) disks.sort(CompareByBiosNumber);
    if (query.mustLocate) return disks;
  }
  boost::shared_ptr<disk_info> found;
  if (query.hasGuidPair) {
    FindDiskByGptSignature(scope, query.diskGuid, found);
  } else if (query.hasBiosDrive) {
    // Drive 0x80 stands for the boot disk itself, whatever BIOS number that disk has now.
    if (query.biosDrive == kFirstBiosDrive) {
      found = bootDisk;
    } else {
      FindDiskByBiosNumber(scope, query.biosDrive, found);
    }
  } else {
    return disks;  // by signature, or nothing to go by
  }
  // Drops the disks collected by signature even if nothing was found here: a GUID pair or BIOS
  // drive that matches no disk does not fall back on the signature.
  disks.clear();
  if (found) disks.push_back(found);
  return disks;
}

// Goes through the disks until one yields a candidate. The marks are tried by rank, and only the
// first one present is used: an entry with a partition start that matches nothing is not looked up
// by number.
boost::shared_ptr<partition_info> FindSystemPartitionOnDisks(const BootDeviceQuery& query,
                                                             const std::list<boost::shared_ptr<disk_info>>& disks) {
  for (const boost::shared_ptr<disk_info>& disk : disks) {
    const DiskScope scope = ScopeOf(query, *disk);
    if (!scope.computer) return {};
    boost::shared_ptr<partition_info> candidate;
    if (query.mustLocate) {
      // Without a system root there is no kernel path to look for.
      if (query.systemRoot.empty()) return {};
      candidate = LocateOnDisk(query, *disk);
    } else if (query.hasGuidPair) {
      // Searches the whole scope and not just this disk, so the partition may be found on another
      // one.
      FindPartitionByGuid(scope, query.partitionGuid, candidate);
    } else if (query.hasPartitionStart) {
      candidate = FindPartitionByStartIn512(*disk, query.partitionStart);
    } else if (query.hasPartitionNumber) {
      candidate = FindPartitionByLoaderNumber(*disk, query.numberingScheme, query.partitionNumber);
    }
    // The first candidate ends the search even if it is already known; the result is then null and
    // later disks are not tried.
    if (candidate) return IsKnown(query, *candidate) ? boost::shared_ptr<partition_info>() : candidate;
  }
  return {};
}

boost::shared_ptr<partition_info> FindSystemPartition(const BootDeviceQuery& query,
                                                      const boost::shared_ptr<disk_info>& bootDisk,
                                                      const boost::shared_ptr<partition_info>& bootPartition) {
  // The boot partition is handed back as given, without a check against the known systems.
  if (query.isBootDevice) return bootPartition;
  return FindSystemPartitionOnDisks(query, FindCandidateDisks(query, bootDisk));
}

// Works out a device without searching for an installation. An empty result means that the disk or
// the partition was not found, or that the entry gave nothing to go by.
ResolvedBootDevice ResolveBootEntryDevice(const nt_boot_entry& entry, const boost::shared_ptr<disk_info>& disk,
                                          uint32_t numberingScheme, uint32_t deviceIndex, const DiskFilter& filter) {
  ResolvedBootDevice result;
  BootDeviceQuery query;
  query.filter = filter;
  FillBootDeviceQuery(query, entry, numberingScheme, deviceIndex);
  // For these two kinds only the flags are returned and the partition stays null;
  // FindSystemPartition is the route that turns them into one.
  if (query.isBootDevice || query.mustLocate) {
    result.isBootDevice = query.isBootDevice;
    result.mustLocate = query.mustLocate;
    return result;
  }
  if (!disk) return result;
  const DiskScope scope = ScopeOf(query, *disk);
  if (!scope.computer) return result;
  boost::shared_ptr<disk_info> found;
  // Here the BIOS drive goes first, then the signature, then the GUID pair. A drive number that
  // matches no disk ends in an empty result, even if the entry has a signature as well.
  if (query.hasBiosDrive) {
    if (query.biosDrive == kFirstBiosDrive) {
      found = disk;
    } else {
      FindDiskByBiosNumber(scope, query.biosDrive, found);
    }
  } else if (query.hasDiskSignature) {
    FindDiskByNtSignature(scope, query.diskSignature, found);
  } else if (query.hasGuidPair) {
    FindDiskByGptSignature(scope, query.diskGuid, found);
  }
  if (!found) return result;
  // A start is preferred to a number, and both to the GUID. The number is looked up directly,
  // without the table order that FindPartitionByLoaderNumber falls back on.
  if (query.hasPartitionStart) {
    result.partition = FindPartitionByStartIn512(*found, query.partitionStart);
  } else if (query.hasPartitionNumber) {
    result.partition = found->find_partition_by_number(numberingScheme, query.partitionNumber);
  } else if (query.hasGuidPair) {
    FindPartitionByGuid(scope, query.partitionGuid, result.partition);
  }
  return result;
}

}  // namespace qir
