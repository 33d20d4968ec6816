// The reading of a volume before any copy: the used-cluster bitmap checked
// against every run, the MFT bitmap against every record, every directory
// index as a tree, and the counts a copy at each cluster size needs.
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
constexpr char16_t kObjId[] = u"$ObjId";
constexpr char16_t kReparse[] = u"$Reparse";

uint32_t SetBits(const Bitmap& bitmap, uint32_t end) {
  return CountBitsInRange(bitmap.Bytes(), 0, std::min(end, bitmap.BitCount()));
}

uint32_t Log2(uint32_t v) {
  uint32_t log = 0;
  while (v > 1) {
    v >>= 1;
    ++log;
  }
  return log;
}

}  // namespace

uint32_t NTFSProcessor::UsedBelowClusterCount() const { return SetBits(usedClusters_, blockCount_); }

bool NTFSProcessor::GetAllocationMap(Bitmap& used, uint64_t& firstSector) {
  // $Bitmap as it is on the disk: every cluster a record names is marked
  // there (a full read refuses a volume where one is not), the boot file's
  // and the metadata files' among them; the MFT zone counts as free, which
  // nothing reads. What lies past the last cluster (the backup boot sector)
  // is outside the map.
  used.Reset(0);
  firstSector = 0;
  LoadMft();
  {
    // A volume marked dirty may have its log replayed, which can write
    // clusters the map still shows free: none counts as free then.
    FileRecord volume(*this, false);
    volume.Load(record::kVolume);
    const uint8_t* a = volume.FindAttr(type::kVolumeInformation, 0, nullptr, 0);
    if (a == nullptr || IsNonResident(a) || AttributeValueLength(a) < vi::kSmallest) return false;
    if ((a[GetLE16(a + attr::kValueOffset) + vi::kFlags] & vi::kDirty) != 0) return false;
  }
  FileRecord record(*this, false);
  record.Load(record::kBitmap);
  AttrSet set(record);
  LoadAttributeBitmap(used, blockCount_, false, set, type::kData, nullptr, 0, &ThrowCorruptBlockBitmap);
  return true;
}

void NTFSProcessor::ReadControlStructures(uint32_t mode, const PartitionInformation* known) {
  const bool bitmapOnly = (mode & 1) != 0;
  LoadMft();
  {
    FileRecord record(*this, false);
    record.Load(record::kBitmap);
    AttrSet set(record);
    LoadAttributeBitmap(usedClusters_, blockCount_, false, set, type::kData, nullptr, 0, &ThrowCorruptBlockBitmap);
  }
  const uint32_t used = UsedBelowClusterCount();
  freeBlocks_ = blockCount_ - used;
  dataAreaEnd_ = static_cast<uint64_t>(sectorsPerBlock_) *
                 (used + CountBitsInRange(usedClusters_.Bytes(), used, usedClusters_.BitCount()));

  bool fastPath = false;
  if (bitmapOnly) {
    for (uint32_t& r : reqBlocks_) r = used;
  } else {
    LoadMftBitmap();
    rewriteRecords_.Assign(mftBitmap_);
    if (known != nullptr && (known->AuxiliaryValue & kReleasedClusters) == 0 && keptRecordsOn_ == 0) {
      fastPath = true;
      directories_ = static_cast<uint32_t>(known->DirectoriesCount);
      files_ = static_cast<uint32_t>(known->FilesCount);
      extraNameCount_ = static_cast<uint32_t>(known->HardLinkCount);
      usefulInformation_ = known->UsefulInformation;
      badBlocks_ = static_cast<uint32_t>(known->BadBlockCount);
      freeRecordCount_ = static_cast<uint32_t>(known->FreeInodeCount);
      if (known->PrivatePart[pinfo::kMiddleBackup] != 0) {
        const uint32_t middle = blockCount_ / 2;
        if (!usedClusters_.Test(middle))
          ThrowInternal(COMMON_LINE_TAG, "Internal error: backup boot sector is not marked as used");
        usedClusters_.Set(middle, false);
        middleBackup_ = 1;
      }
    } else {
      FullScan(known);
    }
  }

  // What the writer rebuilds rather than copies: the MFT bitmap, the log,
  // the cluster bitmap (counted only in bitmap-only mode) and the bad
  // clusters (always left out).
  struct Excluded {
    uint32_t record;
    uint32_t type;
    const char16_t* name;
    uint32_t nameLength;
    bool countersOnly;
    uint32_t* clusters;
  };
  const Excluded excluded[] = {
      {record::kMft, type::kBitmap, nullptr, 0, bitmapOnly, nullptr},
      {record::kLogFile, type::kData, nullptr, 0, bitmapOnly, &logFileClusters_},
      {record::kBitmap, type::kData, nullptr, 0, bitmapOnly, nullptr},
      {record::kBadClus, type::kData, kBad, 4, false, &badBlocks_},
  };
  FileRecord record(*this, false);
  for (const Excluded& e : excluded) {
    record.Load(e.record);
    AttrSet set(record);
    const uint32_t removed = ExcludeAttribute(set, e.countersOnly, e.type, e.name, e.nameLength);
    if (e.clusters != nullptr) *e.clusters = removed;
  }

  if (known != nullptr && (fastPath || !bitmapOnly)) {
    if (fastPath)
      for (uint32_t k = 0; k < kScales; ++k)
        reqBlocks_[k] = static_cast<uint32_t>(GetLE64(known->PrivatePart + pinfo::kReqBlocks + 8 * k));
    for (uint32_t j = 0; j < kIndexLevels; ++j)
      indexRewrite_[j] = GetLE64(known->PrivatePart + pinfo::kIndexRewrite + 8 * j);
  }
  if (!bitmapOnly && reqBlocks_[0] != UsedBelowClusterCount())
    ThrowInternal(COMMON_LINE_TAG, "Internal error: ReqBlocks miscalculated");
}

void NTFSProcessor::FullScan(const PartitionInformation* known) {
  previousInformation_ = known != nullptr ? 1 : 0;
  pendingIndex_.clear();
  pendingIndex_.reserve(2 * kPendingIndexCapacity);
  directories_ = 0;
  files_ = 0;
  usefulInformation_ = 0;
  extraNameCount_ = 0;
  freeRecordCount_ = 0;
  for (uint32_t& r : reqBlocks_) r = 0;
  sectorsPerIndexBlock_ = 4095 / sectorSize_ + 1;

  Bitmap referenced;
  referenced.Reset(blockCount_);
  const uint32_t batch = std::max<uint32_t>(1, std::min(mftRecordCount_, kBatchBytes / bytesPerRecord_));
  const uint32_t perSector = sectorSize_ > bytesPerRecord_ ? sectorSize_ / bytesPerRecord_ : 1;
  Buffer buffer;
  AllocateAlignedBuffer(buffer, std::max(batch * bytesPerRecord_, sectorSize_), sectorSize_);
  FileRecord record(*this, false);
  for (uint32_t first = 0; first < mftRecordCount_; first += batch) {
    const uint32_t count = std::min(batch, mftRecordCount_ - first);
    uint64_t virtualSector = 0;
    uint32_t sectors = 0;
    if (sectorSize_ <= bytesPerRecord_) {
      virtualSector = static_cast<uint64_t>(first) * sectorsPerRecord_;
      sectors = count * sectorsPerRecord_;
    } else {
      virtualSector = first / perSector;
      sectors = (count + perSector - 1) / perSector;
    }
    ReadRunSectors(buffer.data, mftRunlist_, virtualSector, sectors);
    for (uint32_t i = 0; i < count; ++i)
      ScanRecord(first + i, buffer.data + static_cast<size_t>(i) * bytesPerRecord_, record, referenced);
  }
  CompareBitmaps(referenced);
  CheckPendingIndexBlocks();
  pendingIndex_.clear();
  pendingIndex_.shrink_to_fit();
}

void NTFSProcessor::ScanRecord(uint32_t r, const uint8_t* image, FileRecord& record, Bitmap& referenced) {
  if (!mftBitmap_.Test(r)) {
    if (GetLE32(image + frh::kMagic) == frh::kMagicValue && (GetLE16(image + frh::kFlags) & frh::kInUse) != 0)
      throw CorruptMFTBitmap(COMMON_LINE_TAG);
    ++freeRecordCount_;
    return;
  }
  record.Load(r, image);
  const uint64_t baseReference = record.BaseReference();
  const uint32_t base = baseReference != 0 ? RecordNumberOf(baseReference) : r;
  if (keptRecordsOn_ != 0 && (base >= keptRecords_.BitCount() || !keptRecords_.Test(base))) {
    mftBitmap_.Set(r, false);
    return;
  }
  if (baseReference != 0) {
    if (base >= mftBitmap_.BitCount() || !mftBitmap_.Test(base)) throw InvalidFileReference(COMMON_LINE_TAG);
  } else {
    AttrSet set(record);
    indexRewrite_[6] += set.ListReaddressingSize();
    const uint32_t namesBefore = extraNameCount_;
    set.EnumAttrs(type::kFileName, [&](const uint8_t* a, AttrSet&) { NoteFileName(a, r); });
    const bool directory = (record.Flags() & frh::kDirectory) != 0;
    if (directory) {
      if (r == record::kRoot || r >= kSystemRecords) ++directories_;
      extraNameCount_ = namesBefore;
    } else if (r >= kSystemRecords && extraNameCount_ > namesBefore) {
      ++files_;
      --extraNameCount_;
      set.EnumAttrs(type::kData, [&](const uint8_t* a, AttrSet&) { AddDataSize(a); });
    } else {
      extraNameCount_ = namesBefore;
    }
    set.EnumAttrs(type::kIndexRoot, [&](const uint8_t* a, AttrSet& s) { CheckDirectoryIndex(a, s); });
    if (keptRecordsOn_ != 0) EstimateRecordIndexes(set);
    // The set's walks may have read other records into their own buffer;
    // this record's image is untouched.
  }
  if (!NeedsRewrite(record)) {
    rewriteRecords_.Set(r, false);
    return;
  }
  for (uint8_t* a = record.FirstAttribute(); GetLE32(a) != attr::kEnd; a = NextAttribute(a)) {
    if (!IsNonResident(a)) continue;
    const uint64_t lowest = GetLE64(a + attr::kLowestVcn);
    if (lowest == 0 && GetCompressionUnit(a) == 0) auxiliaryWord_ |= kUnrecodableCompression;
    CountingRunlist runs(blockCount_, a);
    uint32_t lcn = 0;
    uint32_t length = 0;
    uint64_t total = 0;
    while (runs.Next(lcn, length)) {
      total += length;
      if (lcn == kNone) continue;
      if (CountBitsInRange(referenced.Bytes(), lcn, lcn + length) != 0) throw CorruptRunList(COMMON_LINE_TAG);
      referenced.SetRange(lcn, lcn + length, true);
    }
    if (total != GetLE64(a + attr::kHighestVcn) + 1 - lowest) throw CorruptRunList(COMMON_LINE_TAG);
    for (uint32_t k = 0; k < kScales; ++k) reqBlocks_[k] += runs.ReqBlocks(k);
  }
}

void NTFSProcessor::CompareBitmaps(const Bitmap& referenced) {
  const uint8_t* u = usedClusters_.Bytes();
  const uint8_t* f = referenced.Bytes();
  const uint32_t whole = blockCount_ / 8;
  const uint32_t middle = blockCount_ / 2;
  auto compare = [&](uint32_t c) {
    const bool marked = usedClusters_.Test(c);
    const bool named = referenced.Test(c);
    if (named && !marked) throw CorruptBlockBitmap(COMMON_LINE_TAG);
    if (marked && !named) {
      usedClusters_.Set(c, false);
      if (keptRecordsOn_ == 0) {
        if (c == middle)
          middleBackup_ = 1;
        else
          auxiliaryWord_ |= kReleasedClusters;
      }
    }
  };
  for (uint32_t byte = 0; byte < whole; ++byte)
    if (u[byte] != f[byte])
      for (uint32_t c = byte * 8; c < byte * 8 + 8; ++c) compare(c);
  for (uint32_t c = whole * 8; c < blockCount_; ++c) compare(c);
}

uint32_t NTFSProcessor::ExcludeAttribute(AttrSet& set, bool countersOnly, uint32_t type, const char16_t* name,
                                         uint32_t nameLength) {
  const uint32_t before = reqBlocks_[0];
  uint64_t vcn = 0;
  for (;;) {
    const uint8_t* piece = set.FindAttr(type, vcn, name, nameLength);
    if (piece == nullptr) break;
    if (!IsNonResident(piece)) throw CorruptFileRecord(COMMON_LINE_TAG);
    const uint64_t start = vcn;
    CountingRunlist runs(blockCount_, piece);
    uint32_t lcn = 0;
    uint32_t length = 0;
    while (runs.Next(lcn, length)) {
      if (lcn != kNone && !countersOnly) usedClusters_.SetRange(lcn, lcn + length, false);
      vcn += length;
    }
    for (uint32_t k = 0; k < kScales; ++k) reqBlocks_[k] -= runs.ReqBlocks(k);
    if (vcn == start) break;
  }
  return before - reqBlocks_[0];
}

void NTFSProcessor::NoteFileName(const uint8_t* a, uint32_t base) {
  if (GetLE32(a + attr::kType) != type::kFileName) ThrowInternal(COMMON_LINE_TAG, "Internal error: not filename attribute");
  if (IsNonResident(a)) throw CorruptFileRecord(COMMON_LINE_TAG);
  const uint8_t* v = AttributeValue(a);
  const uint32_t length = AttributeValueLength(a);
  if (length < fn::kName || length < fn::kName + 2u * v[fn::kNameLength]) throw CorruptFileRecord(COMMON_LINE_TAG);
  const uint32_t parent = RecordNumberOf(GetLE64(v + fn::kParent));
  if (parent >= mftRecordCount_) throw InvalidFileReference(COMMON_LINE_TAG);
  if ((parent == record::kRoot || parent >= kSystemRecords) && v[fn::kNameSpace] != fn::kDosNameSpace) ++extraNameCount_;
  if (parent == record::kExtend) {
    const uint32_t units = v[fn::kNameLength];
    if (units == 6 && NameEquals(v + fn::kName, 6, kObjId)) objIdRecord_ = base;
    if (units == 8 && NameEquals(v + fn::kName, 8, kReparse)) reparseRecord_ = base;
  }
}

void NTFSProcessor::AddDataSize(const uint8_t* a) {
  if (GetLE32(a + attr::kType) != type::kData) ThrowInternal(COMMON_LINE_TAG, "Internal error: not data attribute");
  if (!IsNonResident(a))
    usefulInformation_ += AttributeValueLength(a);
  else if (GetLE64(a + attr::kLowestVcn) == 0)
    usefulInformation_ += GetLE64(a + attr::kDataSize);
}

bool NTFSProcessor::NeedsRewrite(FileRecord& record) {
  const uint64_t baseReference = record.BaseReference();
  const uint32_t base = baseReference != 0 ? RecordNumberOf(baseReference) : record.Number();
  uint8_t* a = record.FirstAttribute();
  if (GetLE32(a) == attr::kEnd) return false;
  if (IsNonResident(a)) return true;
  for (; GetLE32(a) != attr::kEnd; a = NextAttribute(a)) {
    const uint32_t t = GetLE32(a);
    const bool unnamed = a[attr::kNameLength] == 0;
    if (t == type::kIndexRoot || (t == type::kAttributeList && unnamed) ||
        (t == type::kFileName && unnamed && (base == record::kLogFile || base == record::kBitmap)) || IsNonResident(a) ||
        IsNameOfDroppedParent(a))
      return true;
  }
  return false;
}

void NTFSProcessor::AddPendingIndexBlock(uint64_t vcn, uint64_t sector) {
  pendingIndex_.push_back(vcn);
  pendingIndex_.push_back(sector);
  if (pendingIndex_.size() >= 2 * kPendingIndexCapacity) CheckPendingIndexBlocks();
}

void NTFSProcessor::CheckDirectoryIndex(const uint8_t* root, AttrSet& set) {
  const uint32_t rootChildren = CheckIndexRoot(root);
  if (rootChildren == 0 || previousInformation_ != 0) return;
  const uint8_t* v = AttributeValue(root);
  const uint32_t blockBytes = GetLE32(v + ir::kBlockSize);
  const uint32_t s = blockBytes / sectorSize_;
  const uint32_t f = v[ir::kBlockStep];
  // The root may lie in an extension record that the loads below replace.
  std::vector<uint64_t> rootChildVcns;
  {
    const uint8_t* header = v + ir::kHeader;
    const uint8_t* e = header + GetLE32(header + ih::kEntriesOffset);
    for (;;) {
      const uint32_t flags = GetLE32(e + ie::kFlags);
      const uint32_t length = GetLE16(e + ie::kLength);
      if ((flags & ie::kHasChild) != 0) rootChildVcns.push_back(GetLE64(e + length - 8));
      if ((flags & ie::kLast) != 0) break;
      e += length;
    }
  }
  const uint32_t nameLength = root[attr::kNameLength];
  std::vector<char16_t> name(nameLength + 1);
  const uint8_t* rawName = root + GetLE16(root + attr::kNameOffset);
  for (uint32_t i = 0; i < nameLength; ++i) name[i] = static_cast<char16_t>(GetLE16(rawName + 2 * i));

  StoredRunlist runs;
  const uint64_t size = LoadRunlist(runs, set, type::kIndexAllocation, name.data(), nameLength, &ThrowCorruptIndex);
  if (size == 0 || size % blockBytes != 0 || size / blockBytes > 0xFFFFFFFFull) throw CorruptIndex(COMMON_LINE_TAG);
  const uint32_t n = static_cast<uint32_t>(size / blockBytes);
  Bitmap inUse;
  LoadAttributeBitmap(inUse, n, true, set, type::kBitmap, name.data(), nameLength, &ThrowCorruptIndex);
  Bitmap referencedBlocks;
  referencedBlocks.Reset(n);
  auto reference = [&](uint64_t childVcn) {
    const uint64_t block = childVcn / f;
    if (block >= n || !inUse.Test(static_cast<uint32_t>(block)) || referencedBlocks.Test(static_cast<uint32_t>(block)))
      throw CorruptIndex(COMMON_LINE_TAG);
    referencedBlocks.Set(static_cast<uint32_t>(block), true);
  };
  for (uint64_t c : rootChildVcns) reference(c);
  const uint32_t used = SetBits(inUse, n);
  int64_t unreferenced = static_cast<int64_t>(used) - static_cast<int64_t>(rootChildVcns.size());
  const int32_t level = std::min<int32_t>(static_cast<int32_t>(Log2(s)) - (sectorSize_ == 512 ? 1 : 0), 6);
  const uint32_t batch = std::max<uint32_t>(1, std::min(used, kBatchBytes / blockBytes));
  auto estimate = [&]() {
    if (level >= 0) indexRewrite_[level] += s;
  };

  Buffer buffer;
  const uint32_t bits = std::min(n, inUse.BitCount());
  uint32_t b = 0;
  for (;;) {
    while (b < bits && !inUse.Test(b)) ++b;
    if (b >= bits) break;
    uint32_t runEnd = b + 1;
    while (runEnd < bits && inUse.Test(runEnd)) ++runEnd;
    while (b < runEnd) {
      uint64_t left = 0;
      uint64_t sector = MapVirtualSector(runs, static_cast<uint64_t>(b) * s, left);
      if (s == sectorsPerIndexBlock_ && unreferenced == 0 && left >= s) {
        while (b < runEnd && left >= s) {
          if (b != 0) estimate();
          AddPendingIndexBlock(static_cast<uint64_t>(b) * f, sector);
          sector += s;
          left -= s;
          ++b;
        }
        continue;
      }
      const uint32_t fit = static_cast<uint32_t>(std::min<uint64_t>(left / s, batch));
      const uint32_t count = std::max<uint32_t>(1, std::min(runEnd - b, fit));
      if (buffer.data == nullptr) AllocateAlignedBuffer(buffer, batch * blockBytes, sectorSize_);
      ReadRunSectors(buffer.data, runs, static_cast<uint64_t>(b) * s, count * s);
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t* block = buffer.data + static_cast<size_t>(i) * blockBytes;
        const uint64_t vcn = static_cast<uint64_t>(b + i) * f;
        CheckIndexBlock(block, vcn, blockBytes, f);
        const uint32_t c = CheckIndexHeader(block + indx::kHeader, blockBytes - indx::kHeader, f);
        unreferenced -= c;
        if (c != 0 || vcn != 0) estimate();
        if (c != 0) {
          const uint8_t* header = block + indx::kHeader;
          const uint8_t* e = header + GetLE32(header + ih::kEntriesOffset);
          for (;;) {
            const uint32_t flags = GetLE32(e + ie::kFlags);
            const uint32_t length = GetLE16(e + ie::kLength);
            if ((flags & ie::kHasChild) != 0) reference(GetLE64(e + length - 8));
            if ((flags & ie::kLast) != 0) break;
            e += length;
          }
        }
      }
      b += count;
    }
  }
  if (unreferenced != 0) throw CorruptIndex(COMMON_LINE_TAG);
}

void NTFSProcessor::CheckPendingIndexBlocks() {
  const size_t count = pendingIndex_.size() / 2;
  if (count == 0) return;
  struct Pending {
    uint64_t vcn;
    uint64_t sector;
  };
  std::vector<Pending> blocks(count);
  for (size_t i = 0; i < count; ++i) blocks[i] = {pendingIndex_[2 * i], pendingIndex_[2 * i + 1]};
  pendingIndex_.clear();
  std::sort(blocks.begin(), blocks.end(), [](const Pending& a, const Pending& b) { return a.sector < b.sector; });
  const uint32_t s = sectorsPerIndexBlock_;
  const uint32_t blockBytes = s * sectorSize_;
  const uint32_t f = IndexBlockUnits(blockBytes);
  const uint32_t most = static_cast<uint32_t>(std::max<size_t>(1, std::min<size_t>(count, kBatchBytes / blockBytes)));
  Buffer buffer;
  AllocateAlignedBuffer(buffer, most * blockBytes, sectorSize_);
  for (size_t i = 0; i < count;) {
    size_t j = i + 1;
    while (j < count && j - i < most && blocks[j].sector == blocks[j - 1].sector + s) ++j;
    ReadSectors(blocks[i].sector, static_cast<uint32_t>((j - i) * s), buffer.data);
    for (size_t k = i; k < j; ++k) {
      uint8_t* block = buffer.data + (k - i) * blockBytes;
      if ((block[indx::kHeaderFlags] & ih::kLargeIndex) != 0) throw CorruptIndex(COMMON_LINE_TAG);
      CheckIndexBlock(block, blocks[k].vcn, blockBytes, f);
      CheckIndexHeader(block + indx::kHeader, blockBytes - indx::kHeader, f);
    }
    i = j;
  }
}

}  // namespace resizer
