// The check of a volume that stays in use while it is read through a
// snapshot: the snapshot asks for the blocks it is about to give up (MFT
// records, MFT-bitmap and cluster-bitmap clusters) in any order, each is
// read once, and every fact is kept so that it is compared with its
// counterpart whichever of the two comes second.
#include "resizer/ntfs/ntfs_snapshot_check.h"

#include <algorithm>
#include <cstring>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {

using namespace ntfs;

namespace {

constexpr uint32_t kReleasedClusters = 0x08;
constexpr uint32_t kUnrecodableCompression = 0x20;
constexpr char16_t kBad[] = u"$Bad";

// Record states.
constexpr uint32_t kUnknownOrFree = 0;
constexpr uint32_t kOrdinaryFile = 1;
constexpr uint32_t kCountedFile = 2;
constexpr uint32_t kInUse = 3;

// The first clear bit at or after `from`, or the bit count.
uint32_t NextClear(const Bitmap& bitmap, uint32_t from) {
  const uint32_t bits = bitmap.BitCount();
  const uint8_t* bytes = bitmap.Bytes();
  while (from < bits) {
    if ((from & 7) == 0 && from + 8 <= bits && bytes[from >> 3] == 0xFF) {
      from += 8;
      continue;
    }
    if (!bitmap.Test(from)) return from;
    ++from;
  }
  return bits;
}

// Consecutive clear bits from `first`, at most `most`.
uint32_t ClearRun(const Bitmap& bitmap, uint32_t first, uint32_t most) {
  uint32_t n = 0;
  while (n < most && first + n < bitmap.BitCount() && !bitmap.Test(first + n)) ++n;
  return n;
}

}  // namespace

void NTFSProcessor::ReadControlStructuresChecked() {
  LoadMft();
  const uint32_t records = mftRecordCount_;
  const uint32_t spc = sectorsPerBlock_;
  const uint32_t clusterBits = ClusterBytes() * 8;
  const bool sectorPerRecord = sectorSize_ <= bytesPerRecord_;
  const uint32_t unitsPerCluster = std::max<uint32_t>(1, spc / sectorsPerRecord_);
  const uint32_t unitSectors = sectorPerRecord ? spc / unitsPerCluster : 1;

  // The blocks the snapshot must keep until they are read.
  const uint64_t units = uint64_t{blockCount_} * unitsPerCluster;
  if (units > 0xFFFFFFFFull) ThrowInternal(COMMON_LINE_TAG, "Internal error: too many blocks for snapshot check");
  StoredRunlist mftBitmapRuns;
  StoredRunlist volumeBitmapRuns;
  processedBlocks_.Reset(static_cast<uint32_t>(units));
  mftRunlist_.MarkRuns(processedBlocks_, unitsPerCluster);
  {
    FileRecord record(*this, false);
    record.Load(record::kMft);
    LoadBitmapRunlist(mftBitmapRuns, record, type::kBitmap, records, &ThrowCorruptMftBitmap);
    mftBitmapRuns.MarkRuns(processedBlocks_, unitsPerCluster);
    record.Load(record::kBitmap);
    LoadBitmapRunlist(volumeBitmapRuns, record, type::kData, blockCount_, &ThrowCorruptBlockBitmap);
    volumeBitmapRuns.MarkRuns(processedBlocks_, unitsPerCluster);
  }
  PrepareTrackedRead(true, 0, unitSectors, processedBlocks_);

  const uint32_t mftBitmapClusters = (records - 1) / clusterBits + 1;
  const uint32_t volumeBitmapClusters = (blockCount_ - 1) / clusterBits + 1;
  const uint32_t bitmapBase = records;
  const uint32_t volumeBase = records + mftBitmapClusters;
  processedBlocks_.Reset(volumeBase + volumeBitmapClusters);
  mftRunlist_.Sort();
  usedClusters_.Reset(blockCount_);
  recordStates_.Reset(records, kInUse);
  directories_ = 0;
  files_ = 0;
  freeBlocks_ = 0;
  badBlocks_ = 0;
  freeRecordCount_ = 0;
  extraNameCount_ = 0;
  usefulInformation_ = 0;
  logFileClusters_ = 0;
  for (uint32_t& r : reqBlocks_) r = 0;

  const uint32_t batchClusters = std::max<uint32_t>(1, kBatchBytes / ClusterBytes());
  const uint32_t recordsPerSector = sectorPerRecord ? 1 : sectorSize_ / bytesPerRecord_;
  const uint32_t batchRecords = std::max<uint32_t>(
      recordsPerSector, batchClusters * ClusterBytes() / bytesPerRecord_ / recordsPerSector * recordsPerSector);
  Buffer buffer;
  AllocateAlignedBuffer(buffer,
                        std::max(batchClusters * ClusterBytes(), (batchRecords + recordsPerSector) * bytesPerRecord_),
                        sectorSize_);

  // Clusters [vcn, vcn + count) of one of the bitmaps: `onBit` sees each
  // bit that describes one of `limit` things.
  auto bitmapClustersRead = [&](const StoredRunlist& runs, uint32_t processedBase, uint32_t vcn, uint32_t count,
                                uint32_t limit, auto&& onBit) {
    processedBlocks_.SetRange(processedBase + vcn, processedBase + vcn + count, true);
    uint32_t left = 0;
    const uint32_t lcn = runs.LookupVcn(vcn, left);
    ReadSectors(uint64_t{lcn} * spc, count * spc, buffer.data);
    const uint64_t first = uint64_t{vcn} * clusterBits;
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(limit, first + uint64_t{count} * clusterBits));
    for (uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(first, limit)); n < end; ++n) {
      const uint32_t bit = n - static_cast<uint32_t>(first);
      onBit(n, ((buffer.data[bit >> 3] >> (bit & 7)) & 1) != 0);
    }
  };
  auto mftBitmapClustersRead = [&](uint32_t vcn, uint32_t count) {
    bitmapClustersRead(mftBitmapRuns, bitmapBase, vcn, count, records, [&](uint32_t n, bool inUse) {
      if (processedBlocks_.Test(n)) {
        if (inUse != (recordStates_.Get(n) != kUnknownOrFree)) throw CorruptMFTBitmap(COMMON_LINE_TAG);
      } else {
        recordStates_.Set(n, inUse ? kInUse : kUnknownOrFree);
      }
    });
  };
  auto volumeBitmapClustersRead = [&](uint32_t vcn, uint32_t count) {
    bitmapClustersRead(volumeBitmapRuns, volumeBase, vcn, count, blockCount_, [&](uint32_t c, bool used) {
      if (used) return;
      if (usedClusters_.Test(c)) throw CorruptBlockBitmap(COMMON_LINE_TAG);
      usedClusters_.Set(c, true);
      ++freeBlocks_;
    });
  };
  // Records [first, first + count) in one read.
  auto recordsRead = [&](uint32_t first, uint32_t count) {
    if (count == 1) {
      ReadMftRecord(buffer.data, first);
      CheckRecordsForSnapshot(first, false, buffer.data, 1);
      return;
    }
    // A sector larger than a record may start with records before `first`.
    const uint32_t skipped = sectorPerRecord ? 0 : first % recordsPerSector;
    const uint64_t virtualSector = sectorPerRecord ? uint64_t{first} * sectorsPerRecord_ : first / recordsPerSector;
    const uint32_t sectors = sectorPerRecord ? count * sectorsPerRecord_ : (skipped + count - 1) / recordsPerSector + 1;
    ReadRunSectors(buffer.data, mftRunlist_, virtualSector, sectors);
    CheckRecordsForSnapshot(first, false, buffer.data + size_t{skipped} * bytesPerRecord_, count);
  };

  uint32_t scan = 0;
  for (;;) {
    const uint64_t s = GetPendingSector();
    if (s != ~0ull) {
      const uint32_t cluster = static_cast<uint32_t>(std::min<uint64_t>(s / spc, kNone));
      uint32_t vcn = mftRunlist_.LookupLcn(cluster);
      if (vcn != kNone) {
        const uint64_t virtualSector = uint64_t{vcn} * spc + s % spc;
        const uint64_t record = sectorPerRecord ? virtualSector / sectorsPerRecord_ : virtualSector * recordsPerSector;
        if (record < records && !processedBlocks_.Test(static_cast<uint32_t>(record))) {
          recordsRead(static_cast<uint32_t>(record), 1);
          continue;
        }
      } else if ((vcn = mftBitmapRuns.LookupLcn(cluster)) != kNone && vcn < mftBitmapClusters) {
        if (processedBlocks_.Test(bitmapBase + vcn))
          ThrowInternal(COMMON_LINE_TAG, "Internal error: MFT bitmap block already processed");
        mftBitmapClustersRead(vcn, 1);
        continue;
      } else if ((vcn = volumeBitmapRuns.LookupLcn(cluster)) != kNone && vcn < volumeBitmapClusters) {
        if (processedBlocks_.Test(volumeBase + vcn))
          ThrowInternal(COMMON_LINE_TAG, "Internal error: block bitmap block already processed");
        volumeBitmapClustersRead(vcn, 1);
        continue;
      }
      // A sector the check does not need (or no longer): the snapshot may
      // let it go.
      ReadSectors(s, 1, nullptr);
      continue;
    }
    scan = NextClear(processedBlocks_, scan);
    if (scan >= processedBlocks_.BitCount()) break;
    if (scan < bitmapBase) {
      uint64_t left = 0;
      const uint64_t virtualSector = sectorPerRecord ? uint64_t{scan} * sectorsPerRecord_ : scan / recordsPerSector;
      MapVirtualSector(mftRunlist_, virtualSector, left);
      const uint64_t inRun =
          sectorPerRecord ? left / sectorsPerRecord_ : left * recordsPerSector - scan % recordsPerSector;
      const uint32_t most = static_cast<uint32_t>(std::min<uint64_t>({inRun, batchRecords, bitmapBase - scan}));
      recordsRead(scan, ClearRun(processedBlocks_, scan, std::max<uint32_t>(1, most)));
    } else {
      const bool mft = scan < volumeBase;
      const uint32_t vcn = scan - (mft ? bitmapBase : volumeBase);
      const uint32_t areaEnd = mft ? mftBitmapClusters : volumeBitmapClusters;
      uint32_t left = 0;
      (mft ? mftBitmapRuns : volumeBitmapRuns).LookupVcn(vcn, left);
      const uint32_t most = std::max<uint32_t>(1, std::min({left, batchClusters, areaEnd - vcn}));
      const uint32_t count = ClearRun(processedBlocks_, scan, most);
      if (mft)
        mftBitmapClustersRead(vcn, count);
      else
        volumeBitmapClustersRead(vcn, count);
    }
  }

  // Some volumes keep the boot sector's copy in the middle cluster.
  const uint32_t middle = blockCount_ / 2;
  if (!usedClusters_.Test(middle)) {
    middleBackup_ = 1;
    usedClusters_.Set(middle, true);
  }
  if (CountBitsInRange(usedClusters_.Bytes(), 0, blockCount_) != blockCount_) auxiliaryWord_ |= kReleasedClusters;
}

void NTFSProcessor::CheckRecordsForSnapshot(uint64_t reference, bool lookup, const uint8_t* images, uint32_t count) {
  const uint32_t first = RecordNumberOf(reference);
  const uint32_t records = mftRecordCount_;
  const uint32_t clusterBits = ClusterBytes() * 8;
  if (uint64_t{first} + count > records) {
    if (lookup) throw InvalidFileReference(COMMON_LINE_TAG);
    ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid record number for snapshot check");
  }
  for (uint32_t r = first; r < first + count; ++r)
    if (processedBlocks_.Test(r)) {
      if (lookup) throw InvalidFileReference(COMMON_LINE_TAG);
      ThrowInternal(COMMON_LINE_TAG, "Internal error: file record already processed");
    }
  if (lookup && count != 1) ThrowInternal(COMMON_LINE_TAG, "Internal error: inconsistent check parameters");

  Buffer own;
  FileRecord record(*this, false);
  for (uint32_t r = first; r < first + count; ++r) {
    if (processedBlocks_.Test(r)) continue;
    processedBlocks_.Set(r, true);
    const uint8_t* image = nullptr;
    if (images != nullptr) {
      image = images + size_t{r - first} * bytesPerRecord_;
    } else {
      if (own.data == nullptr) AllocateAlignedBuffer(own, std::max(bytesPerRecord_, sectorSize_), sectorSize_);
      ReadMftRecord(own.data, r);
      image = own.data;
    }
    if (!lookup && recordStates_.Get(r) == kUnknownOrFree &&
        !(GetLE32(image + frh::kMagic) == frh::kMagicValue && (GetLE16(image + frh::kFlags) & frh::kInUse) != 0)) {
      ++freeRecordCount_;
      continue;
    }
    record.Load(r, image);
    if (lookup) {
      record.CheckReference(reference);
      if (record.BaseReference() != 0) throw InvalidFileReference(COMMON_LINE_TAG);
    }
    if (processedBlocks_.Test(records + r / clusterBits)) {
      if (recordStates_.Get(r) == kUnknownOrFree) throw CorruptMFTBitmap(COMMON_LINE_TAG);
    } else {
      recordStates_.Set(r, kInUse);
    }

    const uint64_t baseReference = record.BaseReference();
    const uint32_t base = baseReference != 0 ? RecordNumberOf(baseReference) : r;
    if (baseReference == 0) {
      if ((record.Flags() & frh::kDirectory) != 0) {
        if (r == record::kRoot || r >= kSystemRecords) ++directories_;
      } else if (r >= kSystemRecords) {
        recordStates_.Set(r, kOrdinaryFile);
      }
    } else {
      if (base >= records) throw InvalidFileReference(COMMON_LINE_TAG);
      if (!processedBlocks_.Test(base)) {
        const bool inGroup = images != nullptr && base >= first && base < first + count;
        CheckRecordsForSnapshot(baseReference, true,
                                inGroup ? images + size_t{base - first} * bytesPerRecord_ : nullptr, 1);
      }
      // The base check read into its own record; this one stays loaded.
    }

    const uint32_t state = recordStates_.Get(r);
    const uint32_t namesBefore = extraNameCount_;
    for (uint8_t* a = record.FirstAttribute(); GetLE32(a) != attr::kEnd; a = NextAttribute(a)) {
      const uint32_t t = GetLE32(a + attr::kType);
      if (t == type::kData && state != kInUse) AddDataSize(a);
      if (t == type::kIndexRoot) CheckIndexRoot(a);
      if (t == type::kFileName) NoteFileName(a, base);
      if (!IsNonResident(a)) continue;
      const uint64_t lowest = GetLE64(a + attr::kLowestVcn);
      if (lowest == 0 && GetCompressionUnit(a) == 0) auxiliaryWord_ |= kUnrecodableCompression;
      CountingRunlist runs(blockCount_, a);
      const uint32_t mapped = MarkNamedClusters(runs, a, usedClusters_);
      const bool unnamed = a[attr::kNameLength] == 0;
      const uint8_t* name = a + GetLE16(a + attr::kNameOffset);
      if (base == record::kLogFile && t == type::kData && unnamed) {
        logFileClusters_ += mapped;
        continue;
      }
      if ((base == record::kBitmap && t == type::kData && unnamed) ||
          (base == record::kMft && t == type::kBitmap && unnamed))
        continue;
      if (base == record::kBadClus && t == type::kData && a[attr::kNameLength] == 4 && NameEquals(name, 4, kBad)) {
        badBlocks_ += mapped;
        continue;
      }
      for (uint32_t k = 0; k < kScales; ++k) reqBlocks_[k] += runs.ReqBlocks(k);
    }
    if (state == kInUse) {
      extraNameCount_ = namesBefore;
    } else if (state == kOrdinaryFile && extraNameCount_ > namesBefore) {
      recordStates_.Set(r, kCountedFile);
      --extraNameCount_;
      ++files_;
    }
  }
}

}  // namespace resizer
