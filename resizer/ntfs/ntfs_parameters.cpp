/*
 * Works out the geometry of an NTFS destination before anything is written. The free functions do
 * plain arithmetic on clusters, and CalculateParameters feeds them from member fields and stores
 * the results back. It first fills record counts, cluster size and required clusters, from a
 * source volume or from a planned format, and only then calls SizeVolume, which needs all of them.
 * SizeVolume splits the clusters between content, bitmaps, log and free space. Misfits leave as
 * exceptions, by which time some fields of the destination may already have changed.
 */
#include "resizer/ntfs/ntfs_parameters.h"

#include <algorithm>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_format.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {
namespace ntfs {

// Rounds up by dividing bits - 1 and adding one, which cannot overflow but needs the zero case
// handled first. With 4096-byte clusters, one cluster holds 32768 bits: 32768 gives 1 and 32769
// gives 2.
uint32_t BitmapClusters(uint64_t bits, uint32_t clusterBytes) {
  if (bits == 0) return 0;
  return static_cast<uint32_t>((bits - 1) / (8ull * clusterBytes) + 1);
}

uint32_t MinimumLogClusters(uint32_t sectorsPerCluster, uint32_t sectorSize) {
  // Rounds 2 MiB up to whole clusters, dividing in two steps so that the product is not formed.
  // For 8 sectors of 512 bytes: 2097151 / 8 / 512 = 511, plus 1 is 512.
  return 0x1FFFFFu / sectorsPerCluster / sectorSize + 1;
}

// Counts halvings, so a value that is not a power of two rounds down, and both 0 and 1 give 0.
uint32_t Log2(uint32_t power) {
  uint32_t bits = 0;
  while (power > 1) {
    power >>= 1;
    ++bits;
  }
  return bits;
}

// Entry i of either array is the need at clusters 2^i times the volume's own size, so changing the
// cluster size is a shift along the array.
void RescaleRequiredClusters(const uint32_t (&source)[kClusterScales], uint32_t sourceSectorsPerCluster,
                             uint32_t destinationSectorsPerCluster, bool unrecodableCompression,
                             uint32_t (&destination)[kClusterScales]) {
  if (destinationSectorsPerCluster > sourceSectorsPerCluster) {
    // Compressed data laid out for the old unit cannot follow a larger one.
    if (unrecodableCompression) throw ResizeImpossible(COMMON_LINE_TAG);
    const uint32_t shift = Log2(destinationSectorsPerCluster / sourceSectorsPerCluster);
    // From 8 to 32 sectors the shift is 2: destination[0] takes source[2], and destination[5]
    // takes source[7]. The last two entries keep what the caller had in them.
    for (uint32_t i = 0; i + shift < kClusterScales; ++i) destination[i] = source[i + shift];
  } else if (destinationSectorsPerCluster < sourceSectorsPerCluster) {
    const uint32_t shift = Log2(sourceSectorsPerCluster / destinationSectorsPerCluster);
    // The shift by the full amount is the largest one below, so this one check covers the whole
    // loop.
    if (source[0] > (kMaxClusters >> shift)) throw ResizeImpossible(COMMON_LINE_TAG);
    // There is no measured need below the source's cluster size, so it is derived: an old cluster
    // splits into 2^(shift - k) smaller ones. From 8 to 2 sectors, 100 clusters become 400, then
    // 200, and the source's own entries follow from index 2.
    for (uint32_t k = 0; k < shift; ++k) destination[k] = source[0] << (shift - k);
    for (uint32_t i = 0; i + shift < kClusterScales; ++i) destination[shift + i] = source[i];
  } else {
    std::copy(std::begin(source), std::end(source), std::begin(destination));
  }
}

bool MftCoversMirror(uint64_t records, uint32_t recordBytes, uint32_t clusterBytes) {
  if (recordBytes == 0) return false;
  // With 1024-byte records, 4096-byte clusters ask for 4 records and 65536-byte clusters for 64.
  const uint64_t mirror = std::max<uint64_t>(4, clusterBytes / recordBytes);
  return records >= mirror;
}

VolumeSize SizeVolume(const VolumeSizing& sizing) {
  const uint32_t spc = sizing.sectorsPerCluster;
  const uint32_t bps = sizing.sectorSize;
  const uint32_t clusterBytes = spc * bps;
  // Past this check at least one whole cluster fits beside the last sector, so the subtractions
  // below cannot wrap.
  if (sizing.sectors <= spc) throw FormatImpossible(COMMON_LINE_TAG);

  VolumeSize size;
  size.sectors = sizing.sectors;
  const uint32_t logMin = MinimumLogClusters(spc, bps);
  size.logClusters = logMin;

  // The last sector stays out of the cluster area: it holds the boot
  // sector's copy.
  const uint64_t clusters = (sizing.sectors - 1) / spc;
  if (clusters > kMaxClusters) {
    size.clusters = kMaxClusters;
    // With a drive the size stays that of the placement even though the clusters are capped;
    // without one it is cut to the capped clusters plus the last sector.
    if (!sizing.hasDrive) size.sectors = uint64_t{spc} * kMaxClusters + 1;
  } else {
    size.clusters = static_cast<uint32_t>(clusters);
  }
  size.bitmapClusters = BitmapClusters(size.clusters, clusterBytes);

  // Summed in 64 bits with the log at its minimum; the range check that follows makes the later
  // narrowing to 32 bits lossless.
  const uint64_t needed = uint64_t{sizing.requiredClusters} + BitmapClusters(sizing.mftRecords, clusterBytes) + logMin;
  if (needed > 0xFFFFFFFFull) throw ResizeImpossible(COMMON_LINE_TAG);
  if (needed > size.clusters - size.bitmapClusters) {
    if (sizing.format) throw FormatImpossible(COMMON_LINE_TAG);
    throw ResizeImpossible(COMMON_LINE_TAG);
  }

  if (sizing.minimize) {
    // The bitmap covers itself: grow it until it describes the clusters
    // it makes.
    uint64_t bitmap = 1;
    uint64_t total = 0;
    for (;;) {
      // With 4096-byte clusters and 32768 needed, a bitmap of 1 makes 32769 clusters, which take
      // 2; the next pass makes 32770, still 2, and stops. The fit check above keeps the total
      // within the clusters available.
      total = bitmap + needed;
      const uint64_t again = BitmapClusters(total, clusterBytes);
      if (again == bitmap) break;
      bitmap = again;
    }
    size.clusters = static_cast<uint32_t>(total);
    size.bitmapClusters = static_cast<uint32_t>(bitmap);
    size.freeClusters = 0;
    size.sectors = uint64_t{spc} * total + 1;
    return size;
  }

  const uint32_t t = size.clusters - 1;
  const uint32_t free0 = size.clusters - static_cast<uint32_t>(needed) - size.bitmapClusters;
  // The log takes about 1 % of the volume, at most 64 MiB, growing beyond
  // its minimum by at most half a percent, in whole 16 KiB steps.
  uint32_t target = std::min(t / 100 + 1, 0x4000000u / spc / bps);
  target = std::max(target, logMin);
  const uint32_t granule = 0x3FFFu / spc / bps + 1;
  // With 1000001 clusters of 4096 bytes, the target is 10001, the minimum 512 and the granule 4.
  // The extra is min(5001, 9489) = 5001, rounded up to 5004, for a log of 5516.
  uint64_t extra = std::min(t / 200 + 1, target - logMin);
  // Capping by the free clusters before rounding down keeps whole granules without overdrawing:
  // with 10 free, the extra is 8 and 2 stay free.
  extra = std::min<uint64_t>(extra + granule - 1, free0) / granule * granule;
  size.logClusters = logMin + static_cast<uint32_t>(extra);
  size.freeClusters = free0 - static_cast<uint32_t>(extra);
  return size;
}

}  // namespace ntfs
}  // namespace resizer

namespace resizer {

namespace {

// An in-place copy over the source's own sectors cannot step around bad
// clusters.
bool Overlaps(const FSProcessor& a, const FSProcessor& b) {
  // Both ranges are half-open, so volumes that merely touch do not overlap.
  return a.StartSector() < b.StartSector() + b.FileSystemSize() &&
         b.StartSector() < a.StartSector() + a.FileSystemSize();
}

}  // namespace

// Runs on the destination; a null source means a format.
void NTFSProcessor::CalculateParameters(const OperationParameters& parameters, FSProcessor* source) {
  if (source != nullptr) {
    // Must precede the cast, which is unchecked.
    if (source->GetFSType() != kKind) throw ResizeImpossible(COMMON_LINE_TAG);
    NTFSProcessor& s = static_cast<NTFSProcessor&>(*source);
    if (s.sectorSize_ != sectorSize_) throw SectorSizeMismatch(COMMON_LINE_TAG);
    if (s.badBlocks_ != 0 && drive_ != nullptr && drive_ == s.drive_ && Overlaps(s, *this))
      throw BadBlocks(COMMON_LINE_TAG);
    // Nothing replays the log: work still in it would be lost with the
    // fresh log the copy gets. (A source whose MFT was never read cannot
    // be copied at all.)
    if (s.mftLoaded_ && !s.IsLogFileClean()) throw ResizeImpossible(COMMON_LINE_TAG);
    sectorsPerRecord_ = s.sectorsPerRecord_;
    bytesPerRecord_ = s.bytesPerRecord_;
    mftRecordCount_ = s.mftRecordCount_;
    freeRecordCount_ = s.freeRecordCount_;
    extraNameCount_ = s.extraNameCount_;
    objIdRecord_ = s.objIdRecord_;
    reparseRecord_ = s.reparseRecord_;
    // Only the bit that marks compression as unrecodable for the rescaling below is carried over.
    auxiliaryWord_ = s.auxiliaryWord_ & 0x20;
    if (parameters.BlockSize != 0) {
      if (!IsValidClusterFactor(parameters.BlockSize)) throw ResizeImpossible(COMMON_LINE_TAG);
      sectorsPerBlock_ = parameters.BlockSize;
      // The copy keeps the record count: an $MFT shorter than one larger
      // cluster would leave a volume the tools cannot open.
      if (s.mftLoaded_ && sectorsPerBlock_ > s.sectorsPerBlock_ &&
          !ntfs::MftCoversMirror(mftRecordCount_, bytesPerRecord_, sectorsPerBlock_ * sectorSize_))
        throw ResizeImpossible(COMMON_LINE_TAG);
    } else {
      sectorsPerBlock_ = s.sectorsPerBlock_;
    }
    ntfs::RescaleRequiredClusters(s.reqBlocks_, s.sectorsPerBlock_, sectorsPerBlock_, (s.auxiliaryWord_ & 0x20) != 0,
                                  reqBlocks_);
    // Converts through sectors and rounds up: 2 clusters of 8 sectors become 1 of 32.
    bootFileClusters_ = static_cast<uint32_t>(
        (uint64_t{s.sectorsPerBlock_} * s.bootFileClusters_ + sectorsPerBlock_ - 1) / sectorsPerBlock_);
    std::copy(std::begin(s.indexRewrite_), std::end(s.indexRewrite_), std::begin(indexRewrite_));
    std::copy(std::begin(s.label_), std::end(s.label_), std::begin(label_));
    fittingDisabled_ = (parameters.DisableFitting != 0 || start_ == 0) ? 1 : 0;
    if (parameters.NewSerialNumber == 0)
      std::copy(std::begin(s.volumeId_), std::end(s.volumeId_), std::begin(volumeId_));
  } else {
    ntfs::FormatRequest request;
    request.sectorSize = sectorSize_;
    request.sectors = fsSize_;
    request.sectorsPerCluster = parameters.BlockSize;
    request.minimumSectorsPerCluster = parameters.MinimumBlockSize;
    request.mftRecords = parameters.MftRecordCount;
    request.minimalVolume = parameters.MinimalVolume != 0;
    const ntfs::FormatLayout layout = ntfs::PlanFormatLayout(request);
    minimumSectorsPerCluster_ = parameters.MinimumBlockSize;
    requestedMftRecords_ = parameters.MftRecordCount;
    minimalVolume_ = parameters.MinimalVolume;
    sectorsPerBlock_ = layout.sectorsPerCluster;
    sectorsPerRecord_ = layout.sectorsPerRecord;
    bytesPerRecord_ = layout.RecordBytes();
    indexBlockSectors_ = layout.indexBlockSectors;
    sectorsPerIndexBlock_ = layout.indexBlockSectors;
    mftRecordCount_ = layout.mftRecords;
    freeRecordCount_ = layout.mftRecords - ntfs::kSystemRecords;
    firstRunRecords_ = layout.firstRunRecords;
    mirrorRecordCount_ = layout.mirrorRecords;
    bootFileClusters_ = layout.bootClusters;
    mftCluster_ = layout.mftCluster;
    mftMirrCluster_ = layout.mirrCluster;
    std::copy(std::begin(layout.required), std::end(layout.required), std::begin(reqBlocks_));
  }

  ntfs::VolumeSizing sizing;
  sizing.sectorSize = sectorSize_;
  sizing.sectorsPerCluster = sectorsPerBlock_;
  sizing.sectors = fsSize_;
  sizing.hasDrive = drive_ != nullptr;
  sizing.format = source == nullptr;
  sizing.minimize = parameters.MinimizeSize != 0;
  sizing.mftRecords = mftRecordCount_;
  sizing.requiredClusters = reqBlocks_[0];
  const ntfs::VolumeSize size = ntfs::SizeVolume(sizing);
  fsSize_ = size.sectors;
  blockCount_ = size.clusters;
  freeBlocks_ = size.freeClusters;
  logFileClusters_ = size.logClusters;
  if (source != nullptr && !sizing.minimize) {
    // A grow keeps the log's size: a larger one costs writes and free clusters.
    const NTFSProcessor& s = static_cast<const NTFSProcessor&>(*source);
    // Log and free clusters trade one for one, so their sum is the most the log can take while the
    // other shares stay put.
    const uint64_t room = uint64_t{size.logClusters} + size.freeClusters;
    // Log lengths compare as cluster counts only at equal cluster size. RunPlainGrow depends on
    // this branch, since it declines when the two log sizes differ.
    if (s.mftLoaded_ && s.sectorsPerBlock_ == sectorsPerBlock_ && blockCount_ >= s.blockCount_ &&
        s.logFileClusters_ >= ntfs::MinimumLogClusters(sectorsPerBlock_, sectorSize_) &&
        s.logFileClusters_ <= room) {
      freeBlocks_ = static_cast<uint32_t>(room - s.logFileClusters_);
      logFileClusters_ = s.logFileClusters_;
    }
  }

  hiddenSectors_ = static_cast<uint32_t>(start_) - parameters.ExtPartitionStart;
  // Comes after the source's label was copied, so that a given label wins.
  if (parameters.LabelGiven != 0)
    std::copy(std::begin(parameters.VolumeLabel), std::end(parameters.VolumeLabel), std::begin(label_));
  markDirty_ = parameters.MarkDirty;
}

}  // namespace resizer
