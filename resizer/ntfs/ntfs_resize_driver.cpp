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

constexpr uint32_t kChunkBytes = 0x400000;

}  // namespace

void NTFSProcessor::CheckResizeSupported() const {}

void NTFSProcessor::Resize(FSProcessor& source) {
  if (source.GetFSType() != kKind) throw ResizeImpossible(COMMON_LINE_TAG);
  NTFSProcessor& s = static_cast<NTFSProcessor&>(source);
  s.LinkDestination(this);
  s.RunResize();
}

void NTFSProcessor::FlushPendingWrites() {
  NTFSProcessor& d = *destination_;
  const uint32_t clusterBytes = d.ClusterBytes();
  Buffer buffer;
  AllocateAlignedBuffer(buffer, std::max(bytesPerRecord_, clusterBytes), sectorSize_);
  for (const AttrListPatch* p = attrListPatches_.First(); p != nullptr; p = p->next.get()) {
    for (uint32_t i = 0; i < p->written; ++i) {
      std::memcpy(buffer.data, p->data.data() + uint64_t{i} * clusterBytes, clusterBytes);
      d.WriteSectors(uint64_t{p->clusters[i]} * d.sectorsPerBlock_, d.sectorsPerBlock_, buffer.data);
    }
  }
  for (const PendingRecordImage* r = pendingRecords_.First(); r != nullptr; r = r->next.get()) {
    std::memcpy(buffer.data, r->image.data(), bytesPerRecord_);
    d.WriteMftRecord(buffer.data, r->number);
  }
}

namespace {

// Which destination clusters are in use, from the plan: the packed indexes
// (below the intersection, its filled holes, after it), the blocks that
// keep their place, and the clusters allocated after planning.
// With larger clusters: everything before the mixed range, the bitmap
// area and the exact blocks; inside the range what the move planner (and
// the allocation after it) marked, one bit per cluster that is not exact;
// after it up to the placement end. Asked in ascending order.
struct GrowingBitmapRule {
  uint32_t mixedStart, mixedEnd, placementEnd, bitmapAreaStart, bitmapAreaEnd, exactBase;
  const Bitmap& exact;
  const Bitmap& mixed;
  mutable uint64_t nextMixedBit = 0;

  bool Used(uint64_t u) const {
    const bool isExact = u >= exactBase && u - exactBase < exact.BitCount() &&
                         exact.Test(static_cast<uint32_t>(u - exactBase));
    if (u >= mixedStart && u < mixedEnd && !isExact) {
      const uint64_t bit = nextMixedBit++;
      if (bit < mixed.BitCount() && mixed.Test(static_cast<uint32_t>(bit))) return true;
    }
    if (isExact || (u >= bitmapAreaStart && u < bitmapAreaEnd)) return true;
    if (u < mixedStart) return true;
    if (u < mixedEnd) return false;
    return u < placementEnd;
  }
};

struct VolumeBitmapRule {
  uint64_t clusters, intersectionStart, intersectionEnd, sourceIntersectionStart, ratio;
  uint64_t packedBelow, filledEnd, tailEnd, allocatedFrom, allocatedEnd, holesFrom, holesEnd;
  const Bitmap& used;
  const GrowingBitmapRule* growing = nullptr;

  bool Used(uint64_t u) const {
    if (u >= clusters) return true;
    if (growing != nullptr) return growing->Used(u);
    const bool allocated = u >= allocatedFrom && u < allocatedEnd && (u < holesFrom || u >= intersectionEnd);
    if (u < intersectionStart) return u < packedBelow || allocated;
    if (u >= intersectionEnd) return u < tailEnd || allocated;
    if (u < filledEnd || (u >= holesFrom && u < holesEnd)) return true;
    const uint64_t c = (u - intersectionStart + sourceIntersectionStart) / ratio;
    return c < used.BitCount() && used.Test(static_cast<uint32_t>(c));
  }
};

}  // namespace

bool NTFSProcessor::OverlapsDestination() const {
  const NTFSProcessor& d = *destination_;
  return drive_ == d.drive_ && d.start_ < start_ + fsSize_ && start_ < d.start_ + d.fsSize_;
}

void NTFSProcessor::HideDestinationUntilDone() {
  if (OverlapsDestination()) return;
  NTFSProcessor& d = *destination_;
  // Until everything else is in place the destination must not read as
  // a volume, neither by its boot sector nor by an older backup.
  Buffer zero;
  AllocateAlignedBuffer(zero, sectorSize_, sectorSize_);
  std::memset(zero.data, 0, sectorSize_);
  const uint64_t before = d.copiedSectors_;
  // The boot sector first and on its own: a backup gone before it would
  // leave an older volume there that the tools refuse.
  d.WriteSectors(0, 1, zero.data);
  d.FlushWrites();
  d.WriteSectors(d.fsSize_ - 1, 1, zero.data);
  d.FlushWrites();
  d.copiedSectors_ = before;
  d.deferBootSector_ = true;
}

void NTFSProcessor::CopyBootSectorToGrownEnd() {
  NTFSProcessor& d = *destination_;
  if (!OverlapsDestination() || d.start_ != start_ || d.fsSize_ <= fsSize_) return;
  // The table grows first: until the boot sector changes, the grown
  // partition ends with a copy of the one it has, in free space of the old
  // layout, on its own before any other write.
  Buffer sector;
  AllocateAlignedBuffer(sector, sectorSize_, sectorSize_);
  ReadSectors(0, 1, sector.data);
  const uint64_t before = d.copiedSectors_;
  d.WriteSectors(d.fsSize_ - 1, 1, sector.data);
  d.FlushWrites();
  d.copiedSectors_ = before;
}

void NTFSProcessor::WriteBootSectors(const uint8_t* sector) {
  NTFSProcessor& d = *destination_;
  // Everything the boot sector names is on stable storage first.
  d.FlushWrites();
  // No boot sector while the backups change: over the new metadata the old
  // boot sector still mounts, and a pair that differs is one the tools
  // refuse. A cut there leaves a usable backup, the old or the new one.
  // Without overlap the boot sector is hidden already.
  const uint64_t before = d.copiedSectors_;
  if (!d.deferBootSector_) {
    Buffer zero;
    AllocateAlignedBuffer(zero, sectorSize_, sectorSize_);
    std::memset(zero.data, 0, sectorSize_);
    d.WriteSectors(0, 1, zero.data);
    d.FlushWrites();
  }
  d.WriteSectors(d.fsSize_ - 1, 1, sector);
  // Shrunk in place, the file system goes before the table: the old
  // partition, the one still named, ends with the backup too.
  if (OverlapsDestination() && d.start_ == start_ && start_ + fsSize_ > d.start_ + d.fsSize_) {
    const uint64_t sourceBefore = copiedSectors_;
    WriteSectors(fsSize_ - 1, 1, sector);
    copiedSectors_ = sourceBefore;
  }
  d.FlushWrites();
  d.WriteSectors(0, 1, sector);
  d.FlushWrites();
  d.copiedSectors_ = before + 2;
}

void NTFSProcessor::HoldBackBootSector(uint8_t* sector) {
  NTFSProcessor& d = *destination_;
  if (!d.deferBootSector_) return;
  // The destination gets its boot sector last: until then it must not
  // look like a volume.
  d.bootImage_.assign(sector, sector + sectorSize_);
  std::memset(sector, 0, sectorSize_);
}

void NTFSProcessor::RunResize() {
  NTFSProcessor& d = *destination_;
  const bool growing = d.sectorsPerBlock_ > sectorsPerBlock_;
  // Checked again here, before the first write: the parameters may have
  // been reckoned before the $MFT was read.
  if (growing && !ntfs::MftCoversMirror(mftRecordCount_, bytesPerRecord_, d.ClusterBytes()))
    throw ResizeImpossible(COMMON_LINE_TAG);
  if (RunPlainGrow()) return;

  // 1. Counters and the LCN order of the MFT.
  BuildBlockCounter(1);
  movedBlocks_ = d.reqBlocks_[0];
  mftRunlist_.Sort();

  // 2. Fix-pass set-up.
  const bool clusterChanged = sectorsPerBlock_ != d.sectorsPerBlock_;
  const bool filtering = keptRecordsOn_ != 0;
  if (clusterChanged || filtering) {
    fixPassRecords_.Reset(mftRecordCount_);
    if (filtering) {
      if (objIdRecord_ != kNone) fixPassRecords_.Set(objIdRecord_, true);
      if (reparseRecord_ != kNone) fixPassRecords_.Set(reparseRecord_, true);
    }
  }

  // 3. Plan, then move.
  CopyBootSectorToGrownEnd();
  if (growing) {
    RunGrowthPhase();
  } else {
    blockRatio_ = sectorsPerBlock_ / d.sectorsPerBlock_;
    clusterGrowth_ = 1;
    BuildBlockCounter(blockRatio_);
    PlanIntersection();
    HideDestinationUntilDone();
    CopyRemappedBlocks();
  }

  // 4. D's $MFT runlist.
  {
    const uint64_t sectors = RecordSectors(mftRecordCount_);
    const uint64_t last = (sectors - 1) / d.sectorsPerBlock_;
    uint64_t block = 0;
    for (uint64_t i = 0; i <= last; ++i) {
      if (i % blockRatio_ == 0) {
        uint32_t remaining = 0;
        const uint32_t lcn = mftRunlist_.LookupVcn(static_cast<uint32_t>(i / blockRatio_ * clusterGrowth_), remaining);
        if (lcn == kNone) throw CorruptFileRecord(COMMON_LINE_TAG);
        block = uint64_t{lcn} * blockRatio_;
      } else {
        ++block;
      }
      d.mftRunlist_.Add(static_cast<uint32_t>(i), RemapBlock(static_cast<uint32_t>(block)), 1);
    }
  }

  // 5. The marked records the data move did not meet.
  {
    const uint32_t end = std::min(rewriteRecords_.BitCount(), mftRecordCount_);
    bool any = false;
    for (uint32_t i = 0; i < (end + 7) / 8 && !any; ++i) any = rewriteRecords_.Bytes()[i] != 0;
    if (any) {
      const uint32_t k = std::max<uint32_t>(1, kChunkBytes / (bytesPerRecord_ + 4));
      Buffer buffer;
      AllocateAlignedBuffer(buffer, k * (bytesPerRecord_ + 4), sectorSize_);
      uint32_t* numbers = reinterpret_cast<uint32_t*>(buffer.data + uint64_t{k} * bytesPerRecord_);
      uint32_t collected = 0;
      for (uint32_t r = 0; r < end; ++r) {
        if (!rewriteRecords_.Test(r)) continue;
        numbers[collected++] = r;
        if (collected == k) {
          RewriteRecordBatch(numbers, collected, buffer.data);
          collected = 0;
        }
      }
      if (collected != 0) RewriteRecordBatch(numbers, collected, buffer.data);
    }
  }

  // 6. Tracked sector positions two to four.
  for (uint32_t i = 1; i < kPlacementWords; ++i) {
    const uint64_t p = placementData_[i];
    const uint64_t offset = p - start_;
    if (p < start_ || offset % sectorsPerBlock_ != 0) continue;
    const uint64_t c = offset / sectorsPerBlock_;
    if (c >= blockCount_ || c >= usedClusters_.BitCount() || !usedClusters_.Test(static_cast<uint32_t>(c))) continue;
    // With larger clusters only a cluster that starts a moved block has a
    // destination cluster of its own; an exact block keeps its sectors.
    if (growing && !IsBlockHead(static_cast<uint32_t>(c))) continue;
    d.placementData_[i] =
        uint64_t{RemapBlock(static_cast<uint32_t>(c * blockRatio_))} * d.sectorsPerBlock_ + d.start_;
  }

  // 7. Free records.
  {
    const uint32_t end = std::min(mftRecordCount_, mftBitmap_.BitCount());
    uint32_t inUse = 0;
    for (uint32_t r = 0; r < end; ++r) inUse += mftBitmap_.Test(r) ? 1 : 0;
    d.freeRecordCount_ = mftRecordCount_ - inUse;
  }

  // 8. Boot sector and its backup: from what the move wrote, or from the
  // image it held back; both are written last.
  Buffer boot;
  AllocateAlignedBuffer(boot, sectorSize_, sectorSize_);
  ComposeBootSector(boot.data);
  // 9. Progress.
  d.UpdateProgress();

  // 10. Kept records to D, then the pending writes.
  ExchangeBitmaps(keptRecords_, d.keptRecords_);
  FlushPendingWrites();

  // 11. Fix pass.
  if (clusterChanged || filtering) {
    auto fix = [&](FileRecord& record) {
      AttrSet set(record);
      if (clusterChanged) {
        d.ReaddressAttrList(set);
        set.EnumAttrs(type::kIndexRoot, [&](uint8_t* root, AttrSet& s) { d.ReaddressIndexBlocks(root, s); });
      }
      if (filtering) {
        d.RebuildRecordIndexes(set);
        // Names into left-out directories, across the file's records;
        // writes the plan could not count.
        const uint64_t before = d.copiedSectors_;
        FileRecord base(d, false);
        base.Load(record.Number());
        AttrSet names(base);
        d.DropDanglingNameEntries(names);
        d.countedSectors_ += d.copiedSectors_ - before;
      }
    };
    for (const PendingRecordImage* r = pendingRecords_.First(); r != nullptr; r = r->next.get()) {
      if (r->number >= fixPassRecords_.BitCount() || !fixPassRecords_.Test(r->number)) continue;
      fixPassRecords_.Set(r->number, false);
      FileRecord record(d, false);
      record.Load(r->number, r->image.data());
      if (record.BaseReference() != 0) continue;
      fix(record);
    }
    const uint32_t end = std::min(fixPassRecords_.BitCount(), mftRecordCount_);
    for (uint32_t n = 0; n < end; ++n) {
      if (!fixPassRecords_.Test(n)) continue;
      FileRecord record(d, false);
      record.Load(n);
      if (record.BaseReference() != 0) continue;
      fix(record);
    }
  }

  // 12. $MFTMirr.
  {
    const uint64_t sectors = RecordSectors(mirrorRecordCount_);
    Buffer mirror;
    AllocateAlignedBuffer(mirror, static_cast<uint32_t>(sectors * sectorSize_), sectorSize_);
    d.ReadRunSectors(mirror.data, d.mftRunlist_, 0, static_cast<uint32_t>(sectors));
    d.WriteSectors(uint64_t{d.mftMirrCluster_} * d.sectorsPerBlock_, static_cast<uint32_t>(sectors), mirror.data);
    d.mirrorRecordCount_ = mirrorRecordCount_;
    d.UpdateProgress();
  }

  // 13. The $MFT bitmap, a fresh $LogFile and the volume bitmap, in one
  // stream after the moved blocks.
  {
    const uint32_t clusterBytes = d.ClusterBytes();
    const uint64_t bitsPerCluster = uint64_t{clusterBytes} * 8;
    const uint32_t m = BitmapClusters(mftRecordCount_, clusterBytes);
    const uint32_t l = d.logFileClusters_;
    const uint32_t v = BitmapClusters(d.blockCount_, clusterBytes);
    const uint64_t total = uint64_t{m} + l + v;
    const uint32_t chunk =
        static_cast<uint32_t>(std::min<uint64_t>(total, std::max<uint32_t>(1, kChunkBytes / (clusterBytes + 4))));
    Buffer buffer;
    AllocateAlignedBuffer(buffer, chunk * (clusterBytes + 4), sectorSize_);
    uint32_t* list = reinterpret_cast<uint32_t*>(buffer.data + uint64_t{chunk} * clusterBytes);

    std::vector<uint32_t> released;
    for (const AttrListPatch* p = attrListPatches_.First(); p != nullptr; p = p->next.get())
      released.insert(released.end(), p->clusters.begin() + p->written, p->clusters.end());
    std::sort(released.begin(), released.end());

    VolumeBitmapRule rule{d.blockCount_, d.intersectionStart_, d.intersectionEnd_, intersectionStart_, blockRatio_,
                          0, 0, 0, 0, 0, 0, 0, usedClusters_};
    {
      const uint64_t packed = total + movedBlocks_;
      rule.packedBelow = std::min<uint64_t>(packed, d.intersectionStart_);
      const uint64_t beyond = packed > d.intersectionStart_ ? packed - d.intersectionStart_ : 0;
      const uint64_t holes = std::min<uint64_t>(holeCount_, beyond);
      rule.filledEnd = d.intersectionStart_;
      if (holes != 0) rule.filledEnd = MapBlock(static_cast<uint32_t>(d.intersectionStart_ + holes - 1)) + 1;
      rule.tailEnd = d.intersectionEnd_ + (beyond > holes ? beyond - holes : 0);
      rule.allocatedFrom = plannedPlacementEnd_;
      rule.allocatedEnd = placementEnd_;
      rule.holesFrom = plannedMixedStart_;
      rule.holesEnd = mixedRangeStart_;
    }
    const GrowingBitmapRule growingRule{mixedRangeStart_, mixedRangeEnd_, placementEnd_,   bitmapAreaStart_,
                                        bitmapAreaEnd_,   exactBase_,      exactBitmap_,    d.usedClusters_};
    if (growing) rule.growing = &growingRule;
    FreeBlockCountCheck check(d.blockCount_, d.freeBlocks_, static_cast<uint32_t>(bitsPerCluster));
    for (uint64_t first = 0; first < total; first += chunk) {
      const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(chunk, total - first));
      std::memset(buffer.data, 0xFF, uint64_t{count} * clusterBytes);
      for (uint32_t k = 0; k < count; ++k) {
        const uint64_t j = first + k;
        list[k] = MapBlock(static_cast<uint32_t>(uint64_t{movedBlocks_} + j));
        uint8_t* bits = buffer.data + uint64_t{k} * clusterBytes;
        if (j < m) {
          const uint64_t base = j * bitsPerCluster;
          for (uint64_t u = 0; u < bitsPerCluster; ++u) {
            const uint64_t bit = base + u;
            if (bit >= mftBitmap_.BitCount() || !mftBitmap_.Test(static_cast<uint32_t>(bit)))
              bits[u >> 3] &= static_cast<uint8_t>(~(1u << (u & 7)));
          }
        } else if (j >= uint64_t{m} + l) {
          const uint64_t base = (j - m - l) * bitsPerCluster;
          for (uint64_t u = 0; u < bitsPerCluster; ++u)
            if (!rule.Used(base + u)) bits[u >> 3] &= static_cast<uint8_t>(~(1u << (u & 7)));
          const uint64_t end = base + bitsPerCluster;
          for (auto at = std::lower_bound(released.begin(), released.end(), base); at != released.end() && *at < end;
               ++at) {
            const uint64_t u = *at - base;
            bits[u >> 3] &= static_cast<uint8_t>(~(1u << (u & 7)));
          }
          check.AddBitmap(bits);
        }
      }
      d.WriteSectorRuns(list, count, buffer.data);
    }
    // 14. The used sectors follow from the bitmap just written.
    check.Verify();
  }

  // 15. Every planned sector was written (the boot sectors counted ahead).
  d.copiedSectors_ += 2;
  d.CheckCopiedSectors();
  d.copiedSectors_ -= 2;

  FinishDestination(boot.data);
}

void NTFSProcessor::ComposeBootSector(uint8_t* b) {
  NTFSProcessor& d = *destination_;
  if (d.deferBootSector_) {
    if (d.bootImage_.size() != sectorSize_) ThrowInternal(COMMON_LINE_TAG, "Internal error: boot sector not copied");
    std::memcpy(b, d.bootImage_.data(), sectorSize_);
  } else {
    d.ReadSectors(0, 1, b);
  }
  const uint32_t indexSectors = SectorsPerRecord(SizeByte(b, boot::kIndexRecordSize));
  b[boot::kSectorsPerCluster] = static_cast<uint8_t>(d.sectorsPerBlock_);
  PutLE32(b + boot::kSectorsPerTrack, d.GetDriveGeometry());
  PutLE32(b + boot::kHiddenSectors, d.hiddenSectors_);
  // Up to the backup boot sector, as the volume's other writers leave it:
  // a later clone copies that far and finds the backup at its end.
  PutLE64(b + boot::kTotalSectors, d.fsSize_ - 1);
  PutLE64(b + boot::kMftCluster, d.mftCluster_);
  PutLE64(b + boot::kMftMirrCluster, d.mftMirrCluster_);
  b[boot::kMftRecordSize] = static_cast<uint8_t>(d.EncodeMftRecordSize(bytesPerRecord_));
  b[boot::kIndexRecordSize] = static_cast<uint8_t>(d.EncodeIndexRecordSize(indexSectors));
  std::memcpy(b + boot::kSerialNumber, d.volumeId_, 8);
}

void NTFSProcessor::FinishDestination(const uint8_t* boot) {
  NTFSProcessor& d = *destination_;
  // The label.
  const uint32_t sourceBytes = LabelByteLength(label_);
  const uint32_t destinationBytes = LabelByteLength(d.label_);
  if (sourceBytes != destinationBytes || std::memcmp(label_, d.label_, sourceBytes) != 0) {
    if (!d.SetVolumeName(d.label_)) std::copy(std::begin(label_), std::end(label_), std::begin(d.label_));
  }

  // The dirty flag.
  if (d.markDirty_ != 0) d.MarkVolumeDirty();

  // Success only once every write is on stable storage.
  WriteBootSectors(boot);
  ClearPendingWrites();
}

}  // namespace resizer
