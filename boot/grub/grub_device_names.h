#pragma once
// GRUB's device names, (hd0,1) and the forms around it, both ways, and the
// searches that find the volume a GRUB reference points to: by a volume
// location, by a disk sector, or by a file on a disk's volumes.
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/workspace/workspace_lookups.h"
#include "boot/workspace/workspace_model.h"
#include "common/error.h"

namespace qir {

constexpr uint64_t kGrubCurrentDisk = 0xFFFF;
constexpr uint64_t kGrubNoPartition = 0xFFFE;

std::string StripGrubDevice(const std::string& text);
std::string GetGrubDevice(const std::string& text);
bool IsSameGrubDisk(const std::string& a, const std::string& b);
// The outputs are written only when the text parses.
bool ParseGrubDevice(const std::string& text, uint64_t& disk, uint64_t& partition);
std::string MakeGrubDevice(uint32_t disk, uint32_t partition);

class VolumePredicate {
 public:
  virtual ~VolumePredicate() = default;
  virtual bool Matches(const boost::shared_ptr<partition_info>& volume) const = 0;
};

Common::Error FindVolume(const DiskScope& scope, const VolumePredicate& predicate,
                         boost::shared_ptr<partition_info>& out);
Common::Error FindVolumeByLocation(const DiskScope& scope, const boost::shared_ptr<volume_location>& location,
                                   boost::shared_ptr<partition_info>& out);
Common::Error FindVolumeByDiskSector(const boost::shared_ptr<disk_info>& disk, uint64_t sector,
                                     boost::shared_ptr<partition_info>& out);
Common::Error FindVolumeByDiskAndFile(const boost::shared_ptr<disk_info>& disk, const std::string& file,
                                      boost::shared_ptr<partition_info>& out);
Common::Error ResolveVolume(const boost::shared_ptr<partition_info>& partition,
                            boost::shared_ptr<partition_info>& out);
Common::Error SelectBiosMemberPartition(const boost::shared_ptr<partition_info>& volume,
                                        boost::shared_ptr<partition_info>& out);

struct VolumeExtent {
  uint64_t start;
  uint64_t size;
};
VolumeExtent GetSingleLocationExtent(const boost::shared_ptr<partition_info>& volume);
bool IsOwnLocation(const boost::shared_ptr<partition_info>& partition,
                   const boost::shared_ptr<volume_location>& location);

}  // namespace qir
