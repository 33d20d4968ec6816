/*
 * Works out the layout of a FAT volume that is created, resized or copied: cluster size, cluster
 * count, FAT length and first data sector. The free functions compute from their arguments, while
 * the processor methods feed them fields such as sectorsPerBlock_ and blockCount_ and store the
 * results back. CalculateParameters drives the sequence: source checks, root directory size,
 * cluster size, cluster count, FAT sectors, alignment, and last an attempt to keep the source's
 * layout. The order matters because the helpers read whatever the fields hold at the moment of the
 * call.
 */
#include "resizer/fat/fat_parameters.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/fat/fat32_processor.h"
#include "resizer/fat/fat_structures.h"
#include "resizer/framework/errors.h"

namespace resizer {
namespace fat {

namespace {

// Rounds up; b must not be 0, and a + b - 1 must stay within 64 bits.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

// Two entries are added because a FAT starts with two that belong to no cluster. The result jumps
// where the entry width changes: with 512-byte sectors 4085 clusters need 12261 half-bytes, so 12
// sectors, but 4086 need 16352, so 16. FitClusterCount has to cope with that jump.
uint32_t Fat16TableSectors(uint32_t clusters, uint32_t sectorSize) {
  // Half-bytes per entry, rounded up to whole sectors.
  const uint64_t halfBytes = (static_cast<uint64_t>(clusters) + 2) * (clusters <= kMaxFat12Clusters ? 3 : 4);
  return static_cast<uint32_t>(CeilDiv(halfBytes, 2ull * sectorSize));
}

// A sector holds sectorSize / 4 entries, so with 512 bytes 65536 clusters plus the two leading
// entries need 513 sectors, not 512.
uint32_t Fat32TableSectors(uint32_t clusters, uint32_t sectorSize) {
  return static_cast<uint32_t>(CeilDiv(static_cast<uint64_t>(clusters) + 2, sectorSize / 4));
}

// Finds the largest n for which n clusters and the FATs describing n clusters fit together in the
// area behind the front sectors. The two depend on each other, so n is estimated first and then
// corrected.
uint32_t FitClusterCount(const FitInput& in) {
  if (in.frontSectors >= in.totalSectors) return 0;
  const uint64_t c = in.sectorsPerCluster;
  const uint64_t f = in.fatCount;
  const uint64_t area = in.totalSectors - in.frontSectors;
  auto fats = [&](uint64_t n) {
    // The table function takes 32 bits, so a larger count is clamped instead of being cut to its
    // low bits.
    return f * in.tableSectors(static_cast<uint32_t>(std::min<uint64_t>(n, 0xFFFFFFFFu)), in.sectorSize);
  };
  // Two estimates from above, then step down until the FATs fit the slack.
  uint64_t n = area / c;
  // Guards the unsigned subtraction on the next line, which would wrap if the FATs alone filled
  // the area.
  if (area <= fats(n)) return 0;
  n = (area - fats(n)) / c;
  if (area <= fats(n)) return 0;
  // The first estimate ignores the FATs and is too high, which makes the second at most the true
  // count; FATs sized for the second are then no larger than needed, so this third value is never
  // below the answer. The loop therefore has to go down only.
  n = (area - fats(n)) / c;
  uint64_t slack = area - n * c;
  while (n != 0 && fats(n) > slack) {
    // Smallest number of clusters whose space would cover the missing FAT sectors if the FATs did
    // not shrink.
    uint64_t d = std::min(CeilDiv(fats(n) - slack, c), n);
    if (d > 1) {
      // Dropping d clusters can shrink the FATs too, so the full step may go too far. With one
      // sector per cluster, two FATs, 512-byte sectors and an area of 4115, n is 4091, the slack
      // 24 and the FATs 32. A step of 8 would end at 4083, yet at 4085 the FATs need just 24
      // sectors, and steps of one stop there.
      const uint64_t smaller = fats(n - d);
      d = smaller <= slack ? 1 : std::min(CeilDiv(smaller - slack, c), n);
    }
    n -= d;
    slack += d * c;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(n, 0xFFFFFFFFu));
}

// Runs the fit with 12 or 16-bit tables and then forces the count into the planned ranges. The
// fixed root directory counts as front space, so rootSectors must be final before the call.
ClusterPlan PlanFat16Clusters(uint64_t totalSectors, uint32_t reserved, uint32_t rootSectors,
                              uint32_t sectorsPerCluster, uint32_t fatCount, uint32_t sectorSize, uint32_t required) {
  ClusterPlan plan;
  // At least one cluster is demanded even for empty contents, so a plan with 0 clusters fails the
  // callers' comparison with the minimum.
  plan.minimum = required == 0 ? 1 : required;
  FitInput in;
  in.totalSectors = std::min<uint64_t>(totalSectors, 0xFFFFFFFFu);
  in.frontSectors = static_cast<uint64_t>(reserved) + rootSectors;
  in.sectorsPerCluster = sectorsPerCluster;
  in.fatCount = fatCount;
  in.sectorSize = sectorSize;
  in.tableSectors = &Fat16TableSectors;
  plan.clusters = FitClusterCount(in);
  // 4085 clusters reads as FAT16 elsewhere; one fewer is FAT12 everywhere.
  if (plan.clusters == kMaxFat12Clusters) plan.clusters = kMaxPlannedFat12Clusters;
  // The space could hold more clusters than the type may have. The count is capped and the size
  // marked unacceptable, so ChooseSectorsPerCluster does not prefer it to a larger cluster size
  // that already holds the contents.
  if (plan.clusters > kMaxPlannedFat16Clusters) {
    plan.clusters = kMaxPlannedFat16Clusters;
    plan.acceptable = false;
  }
  return plan;
}

ClusterPlan PlanFat32Clusters(uint64_t totalSectors, uint32_t reserved, uint32_t sectorsPerCluster,
                              uint32_t fatCount, uint32_t sectorSize, uint32_t required, bool allowSmall) {
  ClusterPlan plan;
  // Unless small volumes are allowed, the contents' need is raised to 65536 clusters, so a cluster
  // size giving fewer is passed over.
  plan.minimum = std::max(required, allowSmall ? 1u : kMinFat32Clusters);
  FitInput in;
  in.totalSectors = std::min<uint64_t>(totalSectors, 0xFFFFFFFFu);
  in.frontSectors = reserved;
  in.sectorsPerCluster = sectorsPerCluster;
  in.fatCount = fatCount;
  in.sectorSize = sectorSize;
  in.tableSectors = &Fat32TableSectors;
  plan.clusters = FitClusterCount(in);
  if (plan.clusters == 0) {
    plan.acceptable = sectorsPerCluster > 7;
  } else if (plan.clusters > kMaxFat32Clusters) {
    plan.clusters = kMaxFat32Clusters;
    plan.acceptable = false;
  } else {
    // Small clusters are accepted up to 2097152 of them; beyond that 64 sectors per cluster are
    // wanted. With 512-byte sectors, 8-sector clusters are thus acceptable up to about 8 GiB of
    // data area, 16-sector ones up to about 16 GiB.
    plan.acceptable =
        sectorsPerCluster >= 8 && (plan.clusters <= kFat32FewClustersLimit || sectorsPerCluster >= 64);
  }
  return plan;
}

// A power of two has a single bit set, so clearing the lowest bit leaves 0; the separate test
// keeps 0 itself out.
bool IsClusterSize(uint32_t spc) { return spc != 0 && spc <= 128 && (spc & (spc - 1)) == 0; }

// Tries the sizes from the largest down and asks the callback what each gives. For a FAT32 volume
// of 4000000 sectors with no contents and no 64K clusters, 64 gives under 65536 clusters and is
// skipped, 32 is taken as the first that fits, 16 and then 8 replace it, and 4, 2 and 1 are not
// acceptable, so the result is 8.
uint32_t ChooseSectorsPerCluster(const ClusterSizeRequest& request,
                                 const std::function<ClusterTrial(uint32_t)>& trial) {
  const uint32_t preferred = IsClusterSize(request.alignment) ? request.alignment : 1;
  uint32_t best = 1;
  uint64_t bestSize = 0xFFFFFFFFu;
  for (uint32_t spc = request.enable64K ? 128 : 64; spc != 0; spc >>= 1) {
    const ClusterTrial t = trial(spc);
    // Such a size cannot hold the contents and must not win, not even when minimizing.
    if (t.clusters < t.minimum) continue;
    if (request.minimizeSize) {
      const uint64_t size = static_cast<uint64_t>(t.minimumTableSectors) * request.fatCount +
                            static_cast<uint64_t>(t.minimum) * spc;
      // Equality counts, so of two cluster sizes with the same total the smaller cluster wins.
      if (size <= bestSize) {
        best = spc;
        bestSize = size;
      }
    } else if (best == 1) {
      best = spc;
    } else if (t.acceptable && preferred <= spc) {
      best = spc;
    }
  }
  return best;
}

// Returns how far to move the first data sector up to the next boundary, or 0 when it is there
// already or the move exceeds the maximum; it never moves part of the way. With 512-byte sectors,
// 8-sector clusters and a first data sector of 2083, the rest is 3 and the shift 5, but a maximum
// of 4 gives 0.
uint32_t AlignmentShift(const AlignmentInput& in) {
  uint32_t a = in.alignment;
  // An alignment that does not divide the cluster size would hold for some clusters and not for
  // others, so it is dropped.
  if (a == 0 || in.sectorsPerCluster % a != 0) a = 1;
  // Clusters of 4096 bytes or more start on a 4096-byte boundary.
  const uint32_t perPage = 4096 / in.sectorSize;
  if (a < perPage && in.sectorsPerCluster >= perPage) a = perPage;
  const uint32_t rest = in.firstDataSector % a;
  if (rest == 0) return 0;
  const uint32_t shift = a - rest;
  return shift > in.maximum ? 0 : shift;
}

}  // namespace fat
}  // namespace resizer


namespace resizer {

namespace {

// Turns a cluster size into its index in requiredClusters_: 1 gives 0, 8 gives 3 and 128 gives 7.
uint32_t Log2(uint32_t powerOfTwo) {
  uint32_t k = 0;
  while ((1u << k) < powerOfTwo) ++k;
  return k;
}

// A serial number for a volume that gets a new one: the time of day in the
// form other formatters use, mixed with where the volume lies.
uint32_t NewSerialNumber(uint64_t start) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const uint32_t low = static_cast<uint32_t>((local.tm_mon + 1) << 8 | local.tm_mday) +
                       static_cast<uint32_t>(local.tm_sec << 8 | (now & 0xFF));
  const uint32_t high = static_cast<uint32_t>(local.tm_hour << 8 | local.tm_min) +
                        static_cast<uint32_t>(local.tm_year + 1900);
  // The multiplier is odd, so two volumes made in the same second get different numbers when the
  // low 32 bits of their start sectors differ.
  return (high << 16 | (low & 0xFFFF)) ^ static_cast<uint32_t>(start * 2654435761u);
}

}  // namespace

// A resize or copy of one volume that asks for no cluster size keeps the
// source's, as long as that size still holds the contents and spans the new
// size; otherwise (another FAT type, a merge, a size the old clusters cannot
// reach) one is chosen as for a new volume.
bool FATProcessor::KeepsSourceClusters(const OperationParameters& parameters, FATProcessor* from,
                                       FSProcessor* source) {
  // A merged source fails here because the volume it wraps is not the source object itself.
  if (from == nullptr || static_cast<FSProcessor*>(from) != source || from->GetFSType() != GetFSType()) return false;
  const uint32_t spc = from->sectorsPerBlock_;
  if (!fat::IsClusterSize(spc) || (spc == 128 && parameters.Enable64KClusters == 0)) return false;
  // The trial writes sectorsPerBlock_, blockCount_ and minimumClusters_ and leaves them changed
  // even when the answer is false; the caller sets them again on either path.
  sectorsPerBlock_ = spc;
  CalculateClusterCount(parameters);
  const uint32_t most = GetFSType() == 14 ? fat::kMaxFat32Clusters : fat::kMaxPlannedFat16Clusters;
  // The planners cap the count at this limit, so reaching it means the old clusters may not span
  // the space. A FAT16 volume with 4-sector clusters grown to 409600 sectors would need about
  // 102000 clusters, is capped at 65518, and so gets a new cluster size.
  return blockCount_ >= minimumClusters_ && blockCount_ < most;
}

// Fills the layout fields from the parameters and, if there is a source, from its volume. Drive,
// start, sector size and wanted size must be set beforehand; fsSize_ comes in as the space
// available and goes out as the size really used. Impossible requests end in an exception, with
// the fields partly changed.
void FATProcessor::CalculateParameters(const OperationParameters& parameters, FSProcessor* source) {
  if ((sectorSize_ & (sectorSize_ - 1)) != 0 || sectorSize_ < 512 || sectorSize_ > 4096)
    throw FormatImpossible(COMMON_LINE_TAG);
  // The planners work with 32-bit sector counts, so space beyond that is left out.
  if (fsSize_ > 0xFFFFFFFFull) fsSize_ = 0xFFFFFFFFull;

  FATProcessor* from = nullptr;
  if (source != nullptr) {
    otherFSType_ = source->GetFSType();
    if (otherFSType_ != 13 && otherFSType_ != 14) throw ResizeImpossible(COMMON_LINE_TAG);
    if (source->SectorSize() != sectorSize_) throw SectorSizeMismatch(COMMON_LINE_TAG);
    // A merged source is no single volume: its needs come from its own
    // table, the rest from the volume it wraps first.
    auto* read = dynamic_cast<FATSourceProcessor*>(source);
    if (read == nullptr) throw ResizeImpossible(COMMON_LINE_TAG);
    from = read->GetFATProcessor();
    if (from == nullptr) throw ResizeImpossible(COMMON_LINE_TAG);
    // The table has one entry per power-of-two cluster size and must be in place before the first
    // cluster count, which looks up the contents' need there.
    std::memcpy(requiredClusters_, read->RequiredClusterTable(), sizeof requiredClusters_);
    usedRootEntries_ = from->usedRootEntries_;
  }

  reservedSectors_ = parameters.ReservedSectors;
  if (reservedSectors_ == 0) {
    if (GetFSType() == 14)
      reservedSectors_ = 32;
    else
      reservedSectors_ = from != nullptr && from->GetFSType() == 13 ? from->reservedSectors_ : 1;
  }
  // An explicit count wins, then the source's, then 2.
  const uint32_t fats = parameters.FATCount != 0 ? parameters.FATCount : from != nullptr ? from->fatCount_ : 2;
  if (fats >= 128) throw FormatImpossible(COMMON_LINE_TAG);
  fatCount_ = static_cast<uint8_t>(fats);

  // Must come after usedRootEntries_ is taken from the source and before the cluster counts, since
  // a FAT12/16 root takes its sectors from the cluster space.
  CalculateRootDirectorySize(parameters);

  const bool enable64K = parameters.Enable64KClusters != 0;
  if (parameters.BlockSize != 0) {
    if (!fat::IsClusterSize(parameters.BlockSize) || (parameters.BlockSize == 128 && !enable64K))
      throw FormatImpossible(COMMON_LINE_TAG);
    sectorsPerBlock_ = parameters.BlockSize;
  } else if (KeepsSourceClusters(parameters, from, source)) {
    sectorsPerBlock_ = from->sectorsPerBlock_;
  } else {
    fat::ClusterSizeRequest request;
    request.enable64K = enable64K;
    request.minimizeSize = parameters.MinimizeSize != 0;
    request.alignment = 0;
    request.fatCount = fatCount_;
    // The callback works through the fields: it sets the size, plans the count, then puts the
    // minimum into blockCount_ so that CalculateFATSectors returns the FAT length for exactly that
    // many clusters.
    sectorsPerBlock_ = fat::ChooseSectorsPerCluster(request, [&](uint32_t spc) {
      sectorsPerBlock_ = spc;
      fat::ClusterTrial trial;
      trial.acceptable = CalculateClusterCount(parameters);
      trial.clusters = blockCount_;
      trial.minimum = minimumClusters_;
      blockCount_ = minimumClusters_;
      trial.minimumTableSectors = CalculateFATSectors();
      return trial;
    });
  }

  // Plans again because the trials left the values of the last size tried, not of the chosen one.
  CalculateClusterCount(parameters);
  if (blockCount_ < minimumClusters_) {
    if (source != nullptr) throw ResizeImpossible(COMMON_LINE_TAG);
    throw FormatImpossible(COMMON_LINE_TAG);
  }
  if (parameters.MinimizeSize != 0) blockCount_ = minimumClusters_;
  if (source != nullptr) {
    auto* stream = dynamic_cast<FATSourceProcessor*>(source);
    if (stream == nullptr) throw ResizeImpossible(COMMON_LINE_TAG);
    stream->SetDestination(*this);
  }

  sectorsPerFat_ = CalculateFATSectors();
  firstDataSector_ = GetFirstDataSector();
  AlignDataArea(parameters, source);
  // The alignment may give up the cluster that made 4086, and a minimal
  // size may be 4085; other readers take 4085 clusters as 16-bit entries.
  if (GetFSType() == 13 && blockCount_ == fat::kMaxFat12Clusters) {
    // The contents need 4085 clusters themselves, so the count cannot be lowered by one.
    if (minimumClusters_ > fat::kMaxPlannedFat12Clusters) {
      if (source != nullptr) throw ResizeImpossible(COMMON_LINE_TAG);
      throw FormatImpossible(COMMON_LINE_TAG);
    }
    blockCount_ = fat::kMaxPlannedFat12Clusters;
    sectorsPerFat_ = CalculateFATSectors();
    firstDataSector_ = GetFirstDataSector();
  }

  // Has to follow the alignment, because it compares the aligned data start with the source's.
  KeepSourceLayout(parameters, from);
  // The size shrinks to the end of the last cluster, dropping sectors too few to form another one.
  fsSize_ = static_cast<uint64_t>(blockCount_) * sectorsPerBlock_ + firstDataSector_;
  hiddenSectors_ = static_cast<uint32_t>(start_) - parameters.ExtPartitionStart;
  requiredClusterCount_ = GetRequiredClusterCount();
  freeBlocks_ = blockCount_ > requiredClusterCount_ ? blockCount_ - requiredClusterCount_ : 0;

  if (from != nullptr) {
    // The new reserved area, FATs and root must not land on a bad cluster.
    auto* stream = dynamic_cast<FATSourceProcessor*>(source);
    // The flags describe the source's drive, so they say something about the new front area just
    // when both volumes are on that drive.
    if (source->Drive() == drive_ && (stream->GetSectorFlags(start_, firstDataSector_) & kFlagBad) != 0)
      throw BadBlocks(COMMON_LINE_TAG);
    std::memcpy(label_, from->label_, sizeof label_);
    std::memcpy(labelBytes_, from->labelBytes_, sizeof labelBytes_);
    bootCodeKind_ = from->bootCodeKind_;
    std::memcpy(loaderName_, from->loaderName_, sizeof loaderName_);
    files_ = from->files_;
    directories_ = from->directories_;
    usefulInformation_ = from->usefulInformation_;
    if (parameters.NewSerialNumber == 0)
      std::memcpy(volumeId_, from->volumeId_, 4);
    else
      Common::PutLE32(volumeId_, NewSerialNumber(start_));
    labelPresent_ = parameters.LabelGiven;
  } else {
    Common::PutLE32(volumeId_, NewSerialNumber(start_));
    labelPresent_ = 1;
  }
  if (parameters.LabelGiven != 0) {
    SetLabelText(parameters.VolumeLabel);
    if (from != nullptr) {
      // The new label also goes into the source's processor, so this call changes more than its
      // own object.
      std::memcpy(from->label_, label_, sizeof label_);
      std::memcpy(from->labelBytes_, labelBytes_, sizeof labelBytes_);
    }
  }
  dirtyFlags_ = parameters.MarkDirty;
}

// A volume moved, copied or shifted into as much room keeps its layout, and
// with it its size: the fewest FAT sectors that hold the clusters may leave
// sectors over after the last one that a reader would count as clusters
// the FATs cannot hold, so the volume would lose them. Only where the
// source's layout fits and has as many clusters as planned, and its data
// area keeps its place within a cluster of the disk.
void FATProcessor::KeepSourceLayout(const OperationParameters& parameters, const FATProcessor* from) {
  // Takes over reserved sectors, FAT length and cluster count together or not at all. Every early
  // return leaves the planned layout untouched.
  if (from == nullptr || from->GetFSType() != GetFSType() || parameters.MinimizeSize != 0) return;
  if (GetFSType() == 13 && from->blockCount_ == fat::kMaxFat12Clusters) return;
  if (from->sectorsPerBlock_ != sectorsPerBlock_ || from->fatCount_ != fatCount_ || from->blockCount_ < blockCount_)
    return;
  if (parameters.ReservedSectors != 0 && parameters.ReservedSectors != from->reservedSectors_) return;
  const uint64_t end = from->firstDataSector_ + static_cast<uint64_t>(from->blockCount_) * sectorsPerBlock_;
  // Here fsSize_ is still the space available. The second test compares positions within a
  // cluster, so the alignment just chosen is not lost by going back to the old data start.
  if (end > fsSize_ || (start_ + firstDataSector_) % sectorsPerBlock_ !=
                           (start_ + from->firstDataSector_) % sectorsPerBlock_)
    return;
  // Kept for the way back, as the check below can run only with the source's values in the fields.
  const uint32_t reserved = reservedSectors_, perFat = sectorsPerFat_, clusters = blockCount_;
  reservedSectors_ = from->reservedSectors_;
  sectorsPerFat_ = from->sectorsPerFat_;
  blockCount_ = from->blockCount_;
  // A FAT16 root of another size, or FATs too small for the clusters: the
  // planned layout stays.
  if (GetFirstDataSector() != from->firstDataSector_ || CalculateFATSectors() > sectorsPerFat_) {
    reservedSectors_ = reserved;
    sectorsPerFat_ = perFat;
    blockCount_ = clusters;
    return;
  }
  firstDataSector_ = from->firstDataSector_;
}

// Moves the data area by less than a cluster so that clusters start on an
// aligned sector.
void FATProcessor::AlignDataArea(const OperationParameters& parameters, FSProcessor* source) {
  // Shifting would add sectors, against the request for the smallest size.
  if (parameters.MinimizeSize != 0) return;
  const uint64_t used = static_cast<uint64_t>(firstDataSector_) + static_cast<uint64_t>(blockCount_) * sectorsPerBlock_;
  // Sectors behind the last cluster, which a shift can use up without costing a cluster.
  const uint32_t slack = fsSize_ > used ? static_cast<uint32_t>(fsSize_ - used) : 0;
  const uint32_t room = GetAlignmentRoom();
  uint32_t maximum = std::min(room, slack);
  uint32_t freed = 0;
  if (blockCount_ > minimumClusters_) {
    const uint32_t now = sectorsPerFat_;
    // CalculateFATSectors reads blockCount_, so the count is lowered for one call to see what
    // giving up a cluster would save in the FATs.
    --blockCount_;
    const uint32_t fewer = CalculateFATSectors();
    ++blockCount_;
    freed = static_cast<uint32_t>((static_cast<uint64_t>(now - fewer) * fatCount_) % sectorsPerBlock_);
    // The saved FAT sectors pull the data start back, so the front area must grow by that much
    // more to reach the same shift, which lowers the maximum.
    if (room > freed) maximum = std::max(maximum, room - freed);
  }
  maximum = std::min(maximum, sectorsPerBlock_ - 1);
  fat::AlignmentInput in;
  in.firstDataSector = firstDataSector_;
  in.sectorsPerCluster = sectorsPerBlock_;
  in.sectorSize = sectorSize_;
  in.alignment = 0;
  in.maximum = maximum;
  uint32_t shift = fat::AlignmentShift(in);
  auto* stream = dynamic_cast<FATSourceProcessor*>(source);
  if (parameters.DisableFitting == 0 && drive_ != nullptr && stream != nullptr && source->Drive() == drive_)
    shift = ChooseDataShift(*stream, shift, maximum);
  if (shift == 0) return;
  // Beyond the slack one cluster is given up; this can happen only if the branch above raised the
  // maximum, so the minimum still holds. With 8-sector clusters, 2 freed sectors and a shift of 5,
  // the front grows by 7 and the data start moves by 5. With a shift of 7 it grows by 1 and the
  // start moves back by 1, the same position modulo 8.
  if (shift > slack) {
    --blockCount_;
    shift = (freed + shift) % sectorsPerBlock_;
  }
  AddAlignmentSectors(shift);
  sectorsPerFat_ = CalculateFATSectors();
  firstDataSector_ = GetFirstDataSector();
}

// Looks for a shift that puts new clusters exactly onto source clusters, so that their data can
// stay in place. Returns the plain alignment shift when no candidate gains anything.
uint32_t FATProcessor::ChooseDataShift(FATSourceProcessor& source, uint32_t shift, uint32_t maximum) {
  const uint32_t m = std::min(source.SectorsPerBlock(), sectorsPerBlock_);
  if (m == 0) return shift;
  uint32_t remainders[8] = {};
  const uint32_t n = std::min<uint32_t>(source.GetDataStartRemainder(remainders, m), 8);
  const uint32_t own = static_cast<uint32_t>((start_ + firstDataSector_) % m);
  std::vector<uint32_t> base;
  // The shift that brings the data start to the source's remainder: with m 8, own 3 and a
  // remainder of 1 it is 6, since 3 + 6 leaves 1.
  for (uint32_t i = 0; i < n; ++i) base.push_back((remainders[i] + m - own) % m);
  std::sort(base.begin(), base.end());
  if (base.empty() || base[0] > maximum) return shift;
  base.erase(std::unique(base.begin(), base.end()), base.end());
  while (!base.empty() && base.back() > maximum) base.pop_back();
  std::vector<uint32_t> candidates = base;
  // If new clusters are larger than m, several shifts share a remainder: base 6 with m 8 and a
  // maximum of 31 gives 6, 14, 22 and 30.
  for (uint64_t step = m; step <= maximum; step += m)
    for (const uint32_t b : base)
      if (b + step <= maximum) candidates.push_back(static_cast<uint32_t>(b + step));
  std::sort(candidates.begin(), candidates.end());
  source.InvertFAT();
  const uint64_t first = start_ + firstDataSector_;
  auto flagsAt = [&](uint32_t candidate, uint64_t cluster) {
    return source.GetSectorFlags(first + candidate + cluster * sectorsPerBlock_, sectorsPerBlock_);
  };
  if (candidates.size() == 1) {
    if (candidates[0] == shift) return shift;
    for (uint32_t i = 0; i < blockCount_; ++i)
      if ((flagsAt(candidates[0], i) & kFlagExact) != 0) return candidates[0];
    return shift;
  }
  // Clusters that hold data under the first candidate are the only ones
  // another candidate can map exactly.
  Bitmap marked;
  marked.Reset(blockCount_);
  bool any = false;
  uint32_t bestCount = 0;
  for (uint32_t i = 0; i < blockCount_; ++i) {
    const uint32_t flags = flagsAt(candidates[0], i);
    if ((flags & (kFlagData | kFlagExact)) == 0) continue;
    if ((flags & kFlagExact) != 0) ++bestCount;
    // Later candidates shift further, by less than a cluster, so their cluster i - 1 can reach
    // into what is cluster i here. Both are marked.
    if (i > 0) marked.Set(i - 1, true);
    marked.Set(i, true);
    any = true;
  }
  // For the same reason the last cluster under a larger shift can reach past the end seen by the
  // first candidate.
  if (blockCount_ != 0 && (flagsAt(candidates[0], blockCount_) & (kFlagData | kFlagExact)) != 0) {
    marked.Set(blockCount_ - 1, true);
    any = true;
  }
  if (!any) return shift;
  uint32_t best = bestCount > 0 ? candidates[0] : shift;
  for (size_t k = 1; k < candidates.size(); ++k) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < blockCount_; ++i)
      if (marked.Test(i) && (flagsAt(candidates[k], i) & kFlagExact) != 0) ++count;
    // A tie keeps the earlier candidate, which is the smaller shift.
    if (count > bestCount) {
      bestCount = count;
      best = candidates[k];
    }
  }
  return best;
}

void FAT32Processor::CalculateParameters(const OperationParameters& parameters, FSProcessor* source) {
  FATProcessor::CalculateParameters(parameters, source);
  // Clusters count from 0 here, so a new volume's root goes into the first one. With a source,
  // PlanAndCopy chooses the place.
  if (source == nullptr) rootStart_ = 0;
}

// An unset size gives 16384 bytes of root, 32 sectors of 512, or more if the used entries need it.
// An explicit size that is too small is raised, or refused when fitting is disabled.
void FAT16Processor::CalculateRootDirectorySize(const OperationParameters& parameters) {
  const uint32_t perSector = sectorSize_ / fat::kEntryBytes;
  const uint32_t maximum = 2097120 / sectorSize_;
  const uint32_t needed = (usedRootEntries_ + perSector - 1) / perSector;
  rootSectors_ = parameters.RootSize;
  if (rootSectors_ > maximum) throw FormatImpossible(COMMON_LINE_TAG);
  if (needed > maximum) throw ResizeImpossible(COMMON_LINE_TAG);
  if (rootSectors_ == 0) {
    rootSectors_ = std::max(needed, 16384 / sectorSize_);
  } else if (rootSectors_ < needed) {
    if (parameters.DisableFitting != 0) throw ResizeImpossible(COMMON_LINE_TAG);
    rootSectors_ = needed;
  }
}

// The fixed root lies outside the clusters, so its share is taken off the table entry. With
// 512-byte sectors and 8 per cluster, 128 entries fill a cluster; 200 used entries count as 2, and
// a table entry of 1000 gives 998.
uint32_t FAT16Processor::GetRequiredClusterCount() {
  const uint32_t entry = requiredClusters_[Log2(sectorsPerBlock_)];
  const uint32_t perCluster = sectorSize_ / fat::kEntryBytes * sectorsPerBlock_;
  const uint32_t rootShare = (usedRootEntries_ + perCluster - 1) / perCluster;
  return entry > rootShare ? entry - rootShare : 0;
}

// The FAT32 root lives in ordinary clusters, so nothing is taken off.
uint32_t FAT32Processor::GetRequiredClusterCount() { return requiredClusters_[Log2(sectorsPerBlock_)]; }

uint32_t FAT16Processor::GetAlignmentRoom() {
  const uint32_t maximum = 2097120 / sectorSize_;
  return maximum > rootSectors_ ? maximum - rootSectors_ : 0;
}

uint32_t FAT32Processor::GetAlignmentRoom() { return reservedSectors_ < 65535 ? 65535 - reservedSectors_ : 0; }

// Alignment sectors become extra root directory space here, while FAT32 adds them to the reserved
// area.
void FAT16Processor::AddAlignmentSectors(uint32_t sectors) { rootSectors_ += sectors; }

void FAT32Processor::AddAlignmentSectors(uint32_t sectors) { reservedSectors_ += sectors; }

bool FAT16Processor::CalculateClusterCount(const OperationParameters&) {
  const fat::ClusterPlan plan = fat::PlanFat16Clusters(fsSize_, reservedSectors_, rootSectors_, sectorsPerBlock_,
                                                       fatCount_, sectorSize_, GetRequiredClusterCount());
  blockCount_ = plan.clusters;
  minimumClusters_ = plan.minimum;
  return plan.acceptable;
}

// Overwrites blockCount_ and minimumClusters_ on each call; a return of false means a poor cluster
// size, not a failure.
bool FAT32Processor::CalculateClusterCount(const OperationParameters& parameters) {
  const fat::ClusterPlan plan = fat::PlanFat32Clusters(fsSize_, reservedSectors_, sectorsPerBlock_, fatCount_,
                                                       sectorSize_, GetRequiredClusterCount(),
                                                       parameters.AllowSmallFAT32 != 0);
  blockCount_ = plan.clusters;
  minimumClusters_ = plan.minimum;
  return plan.acceptable;
}

}  // namespace resizer
