// A grow in place that keeps the start and the cluster size. Nothing moves:
// the clusters of the old volume keep their place and their bits, the log
// is left as it lies when it has nothing to replay, and $Bitmap grows where
// it is when the clusters behind it are free (else it goes to the first
// free run that holds it, as ntfsresize places it). The writes, in order:
// the old boot sector at the new end, $Bitmap's changed sectors (into
// clusters the old volume has free, or over its bitmap's own bytes past its
// last cluster), a barrier, the $Bitmap and $BadClus records, then the boot
// sectors behind their barriers.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_parameters.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {

using namespace ntfs;

namespace {

constexpr char16_t kBadStreamName[] = u"$Bad";

struct PlainRun {
  uint32_t lcn;
  uint32_t length;
};

bool BitOf(const uint8_t* bytes, uint64_t bit) { return ((bytes[bit >> 3] >> (bit & 7)) & 1) != 0; }

void PutBit(uint8_t* bytes, uint64_t bit, bool value) {
  const uint8_t mask = static_cast<uint8_t>(1u << (bit & 7));
  if (value)
    bytes[bit >> 3] |= mask;
  else
    bytes[bit >> 3] &= static_cast<uint8_t>(~mask);
}

// The runs of a checked non-resident attribute; false when one is sparse.
bool AllocatedRuns(uint32_t clusters, const uint8_t* attribute, std::vector<PlainRun>& runs, uint64_t& total) {
  RunlistReader reader(clusters, attribute);
  uint32_t lcn = 0;
  uint32_t length = 0;
  total = 0;
  while (reader.Next(lcn, length)) {
    if (lcn == kNone) return false;
    runs.push_back({lcn, length});
    total += length;
  }
  return true;
}

// Re-encodes the attribute's mapping pairs; false when they do not fit.
template <class AddRuns>
bool ReplaceMappingPairs(FileRecord& record, uint8_t*& attribute, uint32_t limit, AddRuns&& add) {
  RunlistEncoder encoder(limit);
  add(encoder);
  const uint32_t encoded = encoder.Flush();
  const uint32_t pairs = GetLE16(attribute + attr::kMappingPairsOffset);
  try {
    attribute = record.ResizeAttr(attribute, pairs + encoded, false);
  } catch (const NTFSProcessor::FullCopyingRequired&) {
    return false;
  }
  std::memset(attribute + pairs, 0, GetLE32(attribute + attr::kLength) - pairs);
  std::memcpy(attribute + pairs, encoder.Data(), encoded);
  return true;
}

}  // namespace

bool NTFSProcessor::RunPlainGrow() {
  NTFSProcessor& d = *destination_;
  if (d.drive_ != drive_ || d.start_ != start_ || d.sectorsPerBlock_ != sectorsPerBlock_ || d.fsSize_ < fsSize_ ||
      d.blockCount_ < blockCount_ || !mftLoaded_ || keptRecordsOn_ != 0 || middleBackup_ != 0 ||
      d.logFileClusters_ != logFileClusters_ || d.mftRecordCount_ != mftRecordCount_ ||
      d.bytesPerRecord_ != bytesPerRecord_)
    return false;
  // A log with work left in it is not ours to keep: the full plan decides.
  if (!IsLogFileClean()) return false;

  const uint32_t spc = sectorsPerBlock_;
  const uint32_t clusterBytes = ClusterBytes();
  const uint32_t oldClusters = blockCount_;
  const uint32_t newClusters = d.blockCount_;

  // Everything is read and decided before the first write.
  FileRecord bitmapRecord(*this, false);
  bitmapRecord.Load(record::kBitmap);
  if (bitmapRecord.FindAttr(type::kAttributeList, 0, nullptr, 0) != nullptr) return false;
  uint8_t* data = bitmapRecord.FindAttr(type::kData, 0, nullptr, 0);
  if (data == nullptr || !IsNonResident(data) || GetLE64(data + attr::kLowestVcn) != 0) return false;
  std::vector<PlainRun> oldRuns;
  uint64_t oldAllocated = 0;
  if (!AllocatedRuns(oldClusters, data, oldRuns, oldAllocated) || oldAllocated == 0 ||
      GetLE64(data + attr::kHighestVcn) + 1 != oldAllocated)
    return false;
  const uint64_t oldBytes = GetLE64(data + attr::kDataSize);
  if (oldBytes * 8 < oldClusters || oldBytes > oldAllocated * clusterBytes) return false;
  const uint64_t newBytes = ((uint64_t{newClusters} + 63) >> 6) << 3;
  const uint64_t needed = (newBytes + clusterBytes - 1) / clusterBytes;
  const uint64_t keptClusters = std::max(needed, oldAllocated);
  if (keptClusters * clusterBytes > 0xFFFFFFFFull) return false;

  FileRecord badRecord(*this, false);
  badRecord.Load(record::kBadClus);
  if (badRecord.FindAttr(type::kAttributeList, 0, nullptr, 0) != nullptr) return false;
  uint8_t* bad = badRecord.FindAttr(type::kData, 0, kBadStreamName, 4);
  if (bad == nullptr || !IsNonResident(bad) || GetLE64(bad + attr::kLowestVcn) != 0 ||
      GetLE64(bad + attr::kHighestVcn) + 1 != oldClusters)
    return false;

  // The bitmap as it lies, every allocated cluster of it.
  StoredRunlist oldList;
  {
    uint32_t vcn = 0;
    for (const PlainRun& run : oldRuns) {
      oldList.Add(vcn, run.lcn, run.length);
      vcn += run.length;
    }
  }
  const uint32_t oldSectors = static_cast<uint32_t>(oldAllocated * spc);
  Buffer old;
  AllocateAlignedBuffer(old, static_cast<uint32_t>(oldAllocated * clusterBytes), sectorSize_);
  ReadRunSectors(old.data, oldList, 0, oldSectors);

  // Clusters the new bitmap may take: free in the old volume, or past the
  // sector that holds the old backup boot sector.
  const uint64_t oldTailEnd = (fsSize_ - 1) / spc + 1;
  auto usable = [&](uint64_t c) {
    if (c >= newClusters) return false;
    if (c < oldClusters) return !BitOf(old.data, c);
    return c >= oldTailEnd;
  };
  std::vector<PlainRun> newRuns = oldRuns;
  bool moved = false;
  if (needed > oldAllocated) {
    const uint64_t extra = needed - oldAllocated;
    const uint64_t behind = uint64_t{oldRuns.back().lcn} + oldRuns.back().length;
    bool extend = true;
    for (uint64_t c = behind; c < behind + extra && extend; ++c) extend = usable(c);
    if (extend) {
      newRuns.back().length += static_cast<uint32_t>(extra);
    } else {
      uint64_t found = kNone;
      uint64_t length = 0;
      for (uint64_t c = 0; c < newClusters && found == kNone; ++c) {
        length = usable(c) ? length + 1 : 0;
        if (length == needed) found = c + 1 - needed;
      }
      if (found == kNone) return false;
      newRuns.assign(1, PlainRun{static_cast<uint32_t>(found), static_cast<uint32_t>(needed)});
      moved = true;
    }
  }

  // The new bitmap: the old clusters' bits, the added clusters free, the
  // bits past the last cluster set; then the bitmap's own clusters.
  Buffer fresh;
  AllocateAlignedBuffer(fresh, static_cast<uint32_t>(keptClusters * clusterBytes), sectorSize_);
  const uint64_t freshBits = keptClusters * clusterBytes * 8;
  std::memcpy(fresh.data, old.data, oldClusters / 8);
  // Whole bytes by memset: a bitmap of a large volume has billions of bits.
  const uint64_t clearFrom = (uint64_t{oldClusters} + 7) / 8;
  const uint64_t setFrom = (uint64_t{newClusters} + 7) / 8;
  if (setFrom > clearFrom) std::memset(fresh.data + clearFrom, 0, setFrom - clearFrom);
  std::memset(fresh.data + setFrom, 0xFF, freshBits / 8 - setFrom);
  for (uint64_t c = oldClusters & ~7u; c < std::min<uint64_t>(clearFrom * 8, freshBits); ++c)
    PutBit(fresh.data, c, c < oldClusters ? BitOf(old.data, c) : c >= newClusters);
  for (uint64_t c = std::max<uint64_t>(newClusters & ~7u, clearFrom * 8); c < setFrom * 8; ++c)
    PutBit(fresh.data, c, c >= newClusters);
  if (moved)
    for (const PlainRun& run : oldRuns)
      for (uint32_t k = 0; k < run.length; ++k) PutBit(fresh.data, uint64_t{run.lcn} + k, false);
  for (const PlainRun& run : newRuns)
    for (uint32_t k = 0; k < run.length; ++k) PutBit(fresh.data, uint64_t{run.lcn} + k, true);
  uint64_t freeClusters = 0;
  for (uint64_t i = 0; i < newClusters / 8; ++i)
    freeClusters += 8 - static_cast<uint32_t>(__builtin_popcount(fresh.data[i]));
  for (uint64_t c = newClusters & ~7u; c < newClusters; ++c) freeClusters += BitOf(fresh.data, c) ? 0 : 1;

  // The two records, in memory.
  PutLE64(data + attr::kAllocatedSize, keptClusters * clusterBytes);
  PutLE64(data + attr::kDataSize, newBytes);
  PutLE64(data + attr::kInitializedSize, newBytes);
  PutLE64(data + attr::kHighestVcn, keptClusters - 1);
  if (!ReplaceMappingPairs(bitmapRecord, data, bytesPerRecord_, [&](RunlistEncoder& encoder) {
        for (const PlainRun& run : newRuns) encoder.Add(run.lcn, run.length);
      }))
    return false;
  for (uint8_t* a = bitmapRecord.FirstAttribute(); GetLE32(a) != attr::kEnd; a = NextAttribute(a)) {
    if (GetLE32(a + attr::kType) != type::kFileName || IsNonResident(a) || a[attr::kNameLength] != 0) continue;
    if (AttributeValueLength(a) < fn::kName) throw CorruptFileRecord(COMMON_LINE_TAG);
    uint8_t* v = a + GetLE16(a + attr::kValueOffset);
    PutLE64(v + fn::kAllocatedSize, keptClusters * clusterBytes);
    PutLE64(v + fn::kDataSize, newBytes);
  }
  std::vector<PlainRun> badRuns;
  {
    RunlistReader reader(oldClusters, bad);
    uint32_t lcn = 0;
    uint32_t length = 0;
    while (reader.Next(lcn, length)) badRuns.push_back({lcn, length});
  }
  if (newClusters > oldClusters) badRuns.push_back({kNone, newClusters - oldClusters});
  PutLE64(bad + attr::kAllocatedSize, uint64_t{newClusters} * clusterBytes);
  PutLE64(bad + attr::kDataSize, uint64_t{newClusters} * clusterBytes);
  PutLE64(bad + attr::kHighestVcn, uint64_t{newClusters} - 1);
  if (!ReplaceMappingPairs(badRecord, bad, bytesPerRecord_, [&](RunlistEncoder& encoder) {
        for (const PlainRun& run : badRuns) encoder.Add(run.lcn, run.length);
      }))
    return false;

  // The destination is the source, larger.
  {
    uint32_t vcn = 0;
    for (uint32_t i = 0; i < mftRunlist_.Count(); ++i) {
      const uint32_t length = mftRunlist_.RunLength(i);
      const uint32_t lcn = mftRunlist_.RunAt(i).lcn;
      if (lcn != kNone) d.mftRunlist_.Add(vcn, lcn, length);
      vcn += length;
    }
  }
  d.mftCluster_ = mftCluster_;
  d.mftMirrCluster_ = mftMirrCluster_;
  d.mirrorRecordCount_ = mirrorRecordCount_;
  d.freeBlocks_ = static_cast<uint32_t>(freeClusters);
  {
    const uint32_t end = std::min(mftRecordCount_, mftBitmap_.BitCount());
    uint32_t inUse = 0;
    for (uint32_t r = 0; r < end; ++r) inUse += mftBitmap_.Test(r) ? 1 : 0;
    d.freeRecordCount_ = mftRecordCount_ - inUse;
  }
  for (uint32_t i = 1; i < kPlacementWords; ++i) d.placementData_[i] = placementData_[i];

  // Which sectors of the bitmap change: all of them where it moves, else
  // those that differ from the bytes on disk and those it grows into.
  const uint64_t freshSectors = keptClusters * spc;
  std::vector<uint8_t> changed(freshSectors, 0);
  uint64_t writes = 2 + RecordSectors(2);
  for (uint64_t k = 0; k < freshSectors; ++k) {
    changed[k] = moved || k >= oldSectors ||
                 std::memcmp(fresh.data + k * sectorSize_, old.data + k * sectorSize_, sectorSize_) != 0;
    writes += changed[k];
  }
  d.progress_.Begin(writes, d.sectorSize_);

  CopyBootSectorToGrownEnd();
  StoredRunlist freshList;
  {
    uint32_t vcn = 0;
    for (const PlainRun& run : newRuns) {
      freshList.Add(vcn, run.lcn, run.length);
      vcn += run.length;
    }
  }
  for (uint64_t k = 0; k < freshSectors;) {
    if (changed[k] == 0) {
      ++k;
      continue;
    }
    uint64_t end = k;
    while (end < freshSectors && changed[end] != 0) ++end;
    d.WriteRunSectors(fresh.data + k * sectorSize_, freshList, k, static_cast<uint32_t>(end - k));
    k = end;
  }
  d.UpdateProgress();
  // The records name the new clusters only once their bytes are there.
  d.FlushWrites();
  const uint64_t before = copiedSectors_;
  bitmapRecord.Save();
  badRecord.Save();
  d.copiedSectors_ += copiedSectors_ - before;
  d.UpdateProgress();

  Buffer boot;
  AllocateAlignedBuffer(boot, sectorSize_, sectorSize_);
  ComposeBootSector(boot.data);
  FinishDestination(boot.data);
  return true;
}

}  // namespace resizer
