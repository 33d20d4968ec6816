#pragma once
// Turns the device a Windows boot entry names (BIOS drive and partition
// number, MBR signature and start, GPT GUIDs, the boot device itself or a
// device to locate) into a partition of the computer being examined.
#include <cstdint>
#include <list>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/bootcfg/boot_entries.h"
#include "boot/qir/os_detection.h"
#include "common/guid.h"

namespace qir {

// A Windows system accepted so far: an entry naming it again gives nothing.
struct KnownSystem {
  boost::shared_ptr<partition_info> partition;
  std::u16string systemRoot;
};
using KnownSystemList = std::list<KnownSystem>;

void AddKnownSystem(const boost::shared_ptr<partition_info>& partition, const std::u16string& systemRoot,
                    KnownSystemList& list);

// What the search for one entry's partition needs.
struct BootDeviceQuery {
  BootDeviceQuery() = default;
  explicit BootDeviceQuery(const KnownSystemList& known) : knownSystems(known) {}

  KnownSystemList knownSystems;
  bool isBootDevice = false;
  bool mustLocate = false;
  bool hasBiosDrive = false;
  uint32_t biosDrive = 0;
  bool hasDiskSignature = false;
  uint32_t diskSignature = 0;
  bool hasPartitionStart = false;
  uint64_t partitionStart = 0;  // 512-byte units, whatever the disk's sector
  bool hasPartitionNumber = false;
  uint32_t partitionNumber = 0;
  uint32_t numberingScheme = 0;
  bool hasGuidPair = false;
  Common::Guid diskGuid;
  Common::Guid partitionGuid;
  std::u16string systemRoot;
  // The disks the lookups range over: only those of this container when set.
  DiskFilter filter;
};

void FillBootDeviceQuery(BootDeviceQuery& query, const nt_boot_entry& entry, uint32_t numberingScheme,
                         uint32_t deviceIndex);
// Empty when the entry's partition is not found or is already known.
boost::shared_ptr<partition_info> FindSystemPartition(const BootDeviceQuery& query,
                                                      const boost::shared_ptr<disk_info>& bootDisk,
                                                      const boost::shared_ptr<partition_info>& bootPartition);
std::list<boost::shared_ptr<disk_info>> FindCandidateDisks(const BootDeviceQuery& query,
                                                           const boost::shared_ptr<disk_info>& bootDisk);
boost::shared_ptr<partition_info> FindSystemPartitionOnDisks(const BootDeviceQuery& query,
                                                             const std::list<boost::shared_ptr<disk_info>>& disks);

struct ResolvedBootDevice {
  boost::shared_ptr<partition_info> partition;
  bool isBootDevice = false;
  bool mustLocate = false;
};
ResolvedBootDevice ResolveBootEntryDevice(const nt_boot_entry& entry, const boost::shared_ptr<disk_info>& disk,
                                          uint32_t numberingScheme, uint32_t deviceIndex,
                                          const DiskFilter& filter = DiskFilter());

bool CompareByBiosNumber(const boost::shared_ptr<disk_info>& a, const boost::shared_ptr<disk_info>& b);

}  // namespace qir
