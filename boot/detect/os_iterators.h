#pragma once
// The iterators over detected systems and the detection run that fills
// them: every disk of the computer in order, three passes a disk (EFI
// system partitions, BIOS loaders, each partition), the records collected
// once each. The whole run happens while the iterator is built.
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/detect/boot_code_probes.h"
#include "boot/detect/boot_device_resolution.h"
#include "boot/detect/os_information.h"
#include "boot/qir/os_detection.h"
#include "boot/workspace/partition_set.h"
#include "common/error.h"

class i_dir;
class ri_dir;

namespace qir {

constexpr uint32_t kFsTypeNtfs = 10;

class GrubLoader;

class OsIteratorImpl : public os_iterator {
 public:
  boost::shared_ptr<os_info> Current() const override { return *position_; }
  bool IsValid() const override { return position_ != records_.end(); }
  void Next() override { ++position_; }

  void Append(const boost::shared_ptr<os_info>& record) { records_.push_back(record); }
  void Rewind() { position_ = records_.begin(); }

 protected:
  const std::list<boost::shared_ptr<os_info>>& Records() const { return records_; }

 private:
  std::list<boost::shared_ptr<os_info>> records_;
  std::list<boost::shared_ptr<os_info>>::const_iterator position_ = records_.end();
};


class DetectOsIteratorImpl : public OsIteratorImpl {
 public:
  DetectOsIteratorImpl(const boost::shared_ptr<computer_info>& computer, const DiskFilter& filter);

  void DetectEfiSystems(const boost::shared_ptr<disk_info>& disk);
  void DetectBiosSystems(const boost::shared_ptr<disk_info>& disk);
  void DetectPartitions(const boost::shared_ptr<disk_info>& disk);
  void DetectPartition(const boost::shared_ptr<disk_info>& disk, const boost::shared_ptr<partition_info>& partition);

  void DetectEsp(const boost::shared_ptr<partition_info>& esp);
  void ScanEfiDirectory(const boost::shared_ptr<disk_info>& disk, const boost::shared_ptr<partition_info>& esp,
                        i_dir& efi);
  void DetectUefiLinux(const boost::shared_ptr<disk_info>& disk, const boost::shared_ptr<partition_info>& esp,
                       i_dir& directory);
  void DetectMbrBiosGrub(const boost::shared_ptr<disk_info>& disk);
  void DetectGptBiosSystems(const boost::shared_ptr<disk_info>& disk);
  void DetectBiosGrub(const boost::shared_ptr<disk_info>& disk, const boost::shared_ptr<partition_info>& biosBoot);
  void DetectPartitionGrub(const boost::shared_ptr<disk_info>& disk, const boost::shared_ptr<partition_info>& partition,
                           const boost::shared_ptr<partition_info>& biosBoot);
  Common::Error DetectEsx(const boost::shared_ptr<disk_info>& disk, const boost::shared_ptr<partition_info>& partition);

  void DetectWin9x(const boost::shared_ptr<partition_info>& partition);

  // The NT family: the loader's menu (boot.ini or a BCD store) names the
  // systems; each entry's partition must hold a kernel to count.
  void DetectNtldrPartition(const boost::shared_ptr<disk_info>& disk,
                            const boost::shared_ptr<partition_info>& partition);
  void DetectBootmgrPartition(const boost::shared_ptr<disk_info>& disk,
                              const boost::shared_ptr<partition_info>& partition);
  void DetectUefiWindows(const boost::shared_ptr<disk_info>& disk, const boost::shared_ptr<partition_info>& esp,
                         i_dir& efi);
  void DetectNtldr(const boost::shared_ptr<disk_info>& disk, const boost::shared_ptr<partition_info>& boot,
                   i_dir& directory);
  void DetectBootmgr(const boost::shared_ptr<disk_info>& disk, const boost::shared_ptr<partition_info>& boot,
                     i_dir& root);
  void DetectFromBootConfiguration(const boost::shared_ptr<disk_info>& disk,
                                   const boost::shared_ptr<partition_info>& boot, nt_boot_parser& parser,
                                   i_dir& directory);
  const KnownSystemList& KnownSystems() const { return knownSystems_; }

  // Drops a record equal to one already collected.
  void AddOs(const boost::shared_ptr<os_info>& record);

  const boost::shared_ptr<computer_info>& Computer() const { return computer_; }
  const DiskFilter& Filter() const { return filter_; }
  const boost::shared_ptr<PartitionSet>& Partitions() const { return partitions_; }

 private:
  boost::shared_ptr<computer_info> computer_;
  DiskFilter filter_;
  // The disks whose partitions the loader detectors resolve roots in.
  boost::shared_ptr<PartitionSet> partitions_;
  KnownSystemList knownSystems_;

  void DetectWindowsEntry(const boost::shared_ptr<disk_info>& disk, const boost::shared_ptr<partition_info>& boot,
                          const nt_boot_entry& entry, uint32_t loaderKind);
  // Adds what the loader's menu starts: copies of type `osType`, or the
  // records unchanged when it is 0.
  void AddGrubSystems(const boost::shared_ptr<GrubLoader>& loader, uint32_t osType);
  void DetectBootSectorEntry(const boost::shared_ptr<partition_info>& boot, const nt_boot_entry& entry,
                             uint32_t loaderKind);
};

// Traces 0x390008 "Failed to detect OS." at level 3 with the cause.
void TraceDetectFailure(const Common::Error& cause);

// Runs one detector call that the run can skip: a Common::Error it throws
// is traced and the run goes on.
template <class Call>
void RunSkippable(Call&& call) {
  try {
    call();
  } catch (const Common::Error& error) {
    TraceDetectFailure(error);
  }
}

struct DiskFacts;
// What the disk's trace line tells of it.
DiskFacts FactsOfDisk(const disk_info& disk);

bool IsSameOs(const os_info& a, const os_info& b);
BootLoaderCode ReadBootLoaderCode(const partition_info& partition);
// `sector` holds at least 512 bytes.
BootLoaderCode ClassifyBootSector(const partition_info& partition, const uint8_t* sector);
// 0 when absent.
uint64_t GetFileSize(i_dir& directory, const char16_t* name);
// The whole file, when it has 1 to 1,000,000 bytes and reads whole; 0 and
// no buffer otherwise.
uint32_t ReadSmallFile(i_dir& directory, const char16_t* name, std::unique_ptr<uint8_t[]>& buffer);
// The line from `position` to LF (without it and a CR before it).
bool ReadTextLine(const uint8_t* buffer, uint32_t size, uint32_t& position, std::string& line);

// The root of a mounted partition, unmounted when it goes.
class MountedRoot {
 public:
  explicit MountedRoot(const partition_info& partition);
  ~MountedRoot();
  MountedRoot(const MountedRoot&) = delete;
  MountedRoot& operator=(const MountedRoot&) = delete;
  rio_dir* get() const { return root_; }

 private:
  rio_dir* root_;
};

}  // namespace qir
