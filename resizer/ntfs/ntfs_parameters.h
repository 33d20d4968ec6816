#pragma once
// The arithmetic that sizes an NTFS destination before anything is written:
// the cluster count that fits the placement, the clusters the cluster bitmap
// and the log take, what stays free, and the rescaling of the clusters a
// volume's content needs when the cluster size changes. Plain values in and
// out, so planning and the real copy compute exactly the same.
#include <cstdint>

#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {
namespace ntfs {

constexpr uint32_t kClusterScales = 8;

// Clusters of a bitmap of `bits` bits; 0 for no bits.
uint32_t BitmapClusters(uint64_t bits, uint32_t clusterBytes);
// The smallest log: 2 MiB in clusters, at least one.
uint32_t MinimumLogClusters(uint32_t sectorsPerCluster, uint32_t sectorSize);
// The exponent of a power of two.
uint32_t Log2(uint32_t power);

// The required clusters of a source measured in its clusters, moved to a
// destination cluster size; a growth of a volume whose compressed data
// cannot be recoded, or a shrink whose counts would pass the 32-bit
// cluster limit, is a ResizeImpossible.
void RescaleRequiredClusters(const uint32_t (&source)[kClusterScales], uint32_t sourceSectorsPerCluster,
                             uint32_t destinationSectorsPerCluster, bool unrecodableCompression,
                             uint32_t (&destination)[kClusterScales]);

// Whether an $MFT of `records` records of `recordBytes` still reads at
// clusters of `clusterBytes`: readers take the records the mirror holds,
// four or a cluster's worth when more fit, from the $MFT's data and refuse
// a shorter one.
bool MftCoversMirror(uint64_t records, uint32_t recordBytes, uint32_t clusterBytes);

struct VolumeSizing {
  uint32_t sectorSize = 0;
  uint32_t sectorsPerCluster = 0;
  uint64_t sectors = 0;  // the destination's file-system size
  bool hasDrive = false;
  bool format = false;  // no source: a misfit is FormatImpossible
  bool minimize = false;
  uint32_t mftRecords = 0;
  uint32_t requiredClusters = 0;  // at the destination's own cluster size
};

struct VolumeSize {
  uint64_t sectors = 0;  // the file-system size, cut or minimized
  uint32_t clusters = 0;
  uint32_t bitmapClusters = 0;
  uint32_t logClusters = 0;
  uint32_t freeClusters = 0;
};

// Sizes the destination; the refusals are FormatImpossible for a placement
// not above one cluster or, in a format, content that does not fit, and
// ResizeImpossible for an overflowing or (with a source) misfitting content.
VolumeSize SizeVolume(const VolumeSizing& sizing);

}  // namespace ntfs
}  // namespace resizer
