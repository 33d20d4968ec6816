#pragma once
// What create, copy and format ask before they change anything: questions
// answered on clones, never on the model.
#include <cstdint>
#include <list>
#include <set>
#include <string>

#include "engine/core/analysis_values.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/core/object_refs.h"
#include "engine/model/location.h"
#include "engine/schemes/ps_aligner_range.h"
#include "engine/schemes/ps_portion.h"
#include "resizer/partition_information.h"

namespace Fdisk {

class PortionImpl;

namespace PS {
class Driver;
}  // namespace PS

namespace AnalyzeParameters {

struct ClusterSizeInfo {
  uint32_t sectorsPerCluster = 0;
  uint64_t minSize = 0;  // sectors
  uint64_t maxSize = 0;  // sectors
  uint32_t reserved = 0;
};

// What one file-system kind allows a new volume.
struct FileSystemInfo {
  uint32_t fsType = 0;
  std::list<ClusterSizeInfo> clusterSizes;  // ascending
  uint32_t maxLabelLength = 0;
  std::u16string forbiddenLabelChars;
};

// Sizes in sectors with both ends included; the trailing word is always 0.
struct SizeRange : OrvCommon::Range<unsigned long long, OrvCommon::InclusivePoint, OrvCommon::InclusivePoint> {
  using Range::Range;
  uint32_t reserved = 0;
};

// Whether a free space takes a primary or a logical partition; all true
// where the choice does not apply (outside MBR).
struct PrimaryLogicalRestrictions {
  bool anyKind = true;
  bool primaryPossible = true;
  bool logicalPossible = true;
};

}  // namespace AnalyzeParameters

namespace Operations {

struct LabelRestrictions {
  uint32_t maxLabelLength = 0;
  // Empty when the kind forbids none.
  std::u16string forbiddenLabelChars;
};

LabelRestrictions GetLabelRestrictions(uint32_t fsType);

// Every cluster size up to 64 KiB the format calculation accepts for the
// kind, with its size range; `sectorSize` is at least 512.
AnalyzeParameters::FileSystemInfo GetFileSystemInfo(uint32_t sectorSize, uint32_t fsType);
// One record per kind a new volume may take (all but ReFS and exFAT).
std::list<AnalyzeParameters::FileSystemInfo> GetFileSystemInfoList(uint32_t sectorSize);
// The same at the portion's sector size.
AnalyzeParameters::FileSystemInfo GetFileSystemInfo(const PortionImpl& portion, uint32_t fsType);
std::list<AnalyzeParameters::FileSystemInfo> GetFileSystemInfoList(const PortionImpl& portion);
// Answers "AnalysisFileSystemRestrictions" for a volume that exists, after
// reading its file system to the checked level; a read-only answer keeps
// its value.
void AnalyzeExistingVolume(const std::set<AnalyzeRequest>& request, const PortionImpl& portion,
                           NamedVars::VarContainer& result);

struct FormatParameters;
// The format parameters a planned or made file system records.
FormatParameters PlannedFormatParameters(const resizer::PartitionInformation& info);

using DeviceSectorRanges = std::set<DeviceSectorRange>;

// Driver copies: every change below runs on a private clone of the driver
// that owns the portion, so the model and the disks never change.
WiseObject<PS::Driver> CloneOwningDriver(const PortionImpl& portion);
// The one extent; any other count throws 0x10047F.
Platform::DiskRange GetSingleExtent(const PortionImpl& portion);
Platform::DiskRange GetSingleExtent(const PS::Portion& portion);
// Absent: 0x10047F.
PS::Portion GetDriverPortion(const PS::Driver& driver, uint32_t id);
// The free portion that takes the deleted one's place on the copy. A free
// portion throws 0x10047F; the driver's refusal is thrown.
PS::Portion DeleteOnDriverCopy(const PortionImpl& portion, PS::Driver& copy, uint32_t id,
                               const NamedVars::VarContainer& parameters);
// The new portion the copy makes in the free portion `id`; an allocated one
// throws 0x10047F, the driver's refusal is thrown.
PS::Portion CreateOnDriverCopy(const PortionImpl& portion, PS::Driver& copy, uint32_t id,
                               const NamedVars::VarContainer& parameters);
// A copy without the requested place ("Start", "Size", "OpRequest2") and
// with the dynamic-volume requests' sizes cleared.
NamedVars::VarContainer MakePlanningParameters(const NamedVars::VarContainer& parameters);

// Where a volume made in the free space (or anew in a volume's place) lies;
// each range carries the portion's sector size as its second extra word.
DeviceSectorRanges GetPlacement(const PortionImpl& portion, const NamedVars::VarContainer& parameters);
// The size a volume of `size` sectors really gets there once aligned.
uint64_t GetCreatedSize(const PortionImpl& portion, uint64_t size, const NamedVars::VarContainer& parameters);
AnalyzeParameters::SizeRange GetCreatedSizeRange(const PortionImpl& portion, uint64_t lower, uint64_t upper,
                                                 const NamedVars::VarContainer& parameters);
// False when the MBR table has no slot or no room for that kind, or the kind
// belongs on the other side of the extended partition; any other refusal is
// thrown.
bool CanCreatePartition(const PortionImpl& portion, const NamedVars::VarContainer& parameters, bool primary);
AnalyzeParameters::PrimaryLogicalRestrictions GetPrimaryLogicalRestrictions(
    const PortionImpl& portion, const NamedVars::VarContainer& parameters);
// "AnalysisPrimaryLogicalRestrictions", "AnalysisPlacement" and, on MBR, the
// "PrimaryFlag" of the kind the placement was planned for.
NamedVars::VarContainer AnalyzeCreate(const PortionImpl& portion, const NamedVars::VarContainer& parameters);
// Lowers each option's maximum to the largest partition the driver really
// makes at the free portion without passing the file system's limit.
void FitFileSystemInfoList(std::list<AnalyzeParameters::FileSystemInfo>& list, const PortionImpl& portion,
                           const AnalyzeParameters::SizeRange& range, const NamedVars::VarContainer& parameters);
// [0, 2^64 - 1] without "FSType"; otherwise the format calculation's range
// for the kind and "BlockSize".
AnalyzeParameters::SizeRange GetFileSystemSizeRange(uint32_t sectorSize, const NamedVars::VarContainer& parameters);

// The partition made for the bag on the driver with the free portions right
// before and after it on its disk (flags clear where there is none).
struct PortionNeighbourhood {
  PS::Portion created{0u};
  bool hasBefore = false;
  PS::Portion before{0u};
  bool hasAfter = false;
  PS::Portion after{0u};
};
PortionNeighbourhood GetPortionNeighbourhood(PS::Driver& driver, const NamedVars::VarContainer& parameters);

uint64_t GetTotalLength(const DeviceSectorRanges& ranges);
uint64_t GetLdmVolumeMaxSize(const DeviceSectorRanges& ranges, LdmVolType layout);
// [1, maximum] for the bag's "VolumeType"; without it the total length.
AnalyzeParameters::SizeRange GetLdmVolumeSizeRange(const DeviceSectorRanges& ranges,
                                                   const NamedVars::VarContainer& parameters);
DeviceSectorRanges ToDeviceSectorRanges(const std::set<Platform::DiskRange>& extents);
// The ranges of `ranges` whose device occurs in `devices`.
DeviceSectorRanges FilterRangesByDevice(const DeviceSectorRanges& ranges, const DeviceSectorRanges& devices);
DeviceSectorRanges IntersectWithPortion(const DeviceSectorRanges& ranges, const PortionImpl& portion);
// From the larger start to the smaller end; disjoint ranges give [0, 0].
AnalyzeParameters::SizeRange IntersectSizeRanges(const AnalyzeParameters::SizeRange& a,
                                                 const AnalyzeParameters::SizeRange& b);

}  // namespace Operations
}  // namespace Fdisk
