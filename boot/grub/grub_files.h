#pragma once
// GRUB's files and raw stage sectors on a partition: a handle that mounts a
// partition once, paths followed the way GRUB's own lookup follows them
// (symbolic links included), the configuration and stage files under the
// usual folders, runs of sectors read and written, and the small numeric
// lookups the stage code needs.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "boot/workspace/workspace_model.h"
#include "common/error.h"

class i_dir;
class rio_dir;
class rio_file;

namespace qir {

constexpr uint32_t kGrubErrorCode = 0x390007;
constexpr uint32_t kGrubReadOp = 2;
constexpr uint32_t kGrubWriteOp = 3;
// Stage 1's drive byte for the drive the BIOS booted from.
constexpr uint8_t kGrubBootedDrive = 0xFF;
// Stage data larger than this many sectors is refused before any buffer is
// sized for it.
constexpr uint64_t kGrubStageSectorLimit = 0x10000;

// A partition and the root directory mounting it gives; the root goes when
// the handle goes.
class OwnedDirHandle {
 public:
  explicit OwnedDirHandle(const boost::shared_ptr<partition_info>& partition) : partition_(partition) {}
  ~OwnedDirHandle() { Release(); }
  OwnedDirHandle(const OwnedDirHandle&) = delete;
  OwnedDirHandle& operator=(const OwnedDirHandle&) = delete;
  const boost::shared_ptr<partition_info>& Partition() const { return partition_; }
  // Throws the 4663 error when the partition does not mount; a root once
  // set is kept.
  void Mount();
  // Mounts when not yet mounted; null when mounting fails.
  rio_dir* Root();
  void Release();

 private:
  boost::shared_ptr<partition_info> partition_;
  rio_dir* root_ = nullptr;
};

struct SectorRun {
  uint64_t first;
  uint64_t count;
};

struct SectorRange {
  uint64_t first;
  uint64_t count;
};

// The caller owns what these return; null when nothing was found.
rio_file* OpenPathOnPartition(OwnedDirHandle& handle, const std::string& path);
rio_file* ResolvePath(i_dir* root, i_dir* start, const std::u16string& path);
bool FindGrubConfigName(i_dir& directory, std::u16string& name);
rio_file* OpenGrubConfig(OwnedDirHandle& handle, std::string& path);
rio_file* FindGrubFile(OwnedDirHandle& handle, const std::string& name, std::string& path);

void ReadSectorRuns(const boost::shared_ptr<disk_info>& disk, const std::vector<SectorRun>& runs,
                    std::vector<uint8_t>& image);
void WriteSectorRuns(const boost::shared_ptr<disk_info>& disk, const std::vector<SectorRun>& runs,
                     const std::vector<uint8_t>& image);

// Sectors 1 up to, not including, sectors per track; a disk without
// geometry wraps the count.
SectorRange GetTrackZeroGap(const boost::shared_ptr<disk_info>& disk);
// The sectors of track 0 a stage may really take: the gap, never reaching
// the first partition or a GPT's header and entries; empty without geometry.
SectorRange GetTrackZeroPlacement(const boost::shared_ptr<disk_info>& disk);
uint32_t GetSectorSize(const boost::shared_ptr<disk_info>& disk);
uint32_t GetGrubPartitionNumber(const boost::shared_ptr<partition_info>& partition);
uint64_t GetFileDiskSector(const boost::shared_ptr<partition_info>& partition, rio_file& file, uint64_t offset);

}  // namespace qir
