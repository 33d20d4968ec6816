// Locating and checking the MFT, and the loaders of runlists and bitmap
// attributes the scans stand on.
#include <algorithm>
#include <cstring>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {

using namespace ntfs;

namespace {

// Sectors that hold `records` records from the start of their stream.
uint64_t SectorsOfRecords(uint64_t records, uint32_t sectorSize, uint32_t recordBytes, uint32_t sectorsPerRecord) {
  if (sectorSize <= recordBytes) return records * sectorsPerRecord;
  const uint32_t perSector = sectorSize / recordBytes;
  // Rounds up: with 4 records to a sector, 5 records need (5 + 3) / 4 = 2 sectors.
  return (records + perSector - 1) / perSector;
}

// The unnamed $DATA of a system record: present, non-resident, plain.
const uint8_t* SystemData(FileRecord& record) {
  const uint8_t* a = record.FindAttr(type::kData, 0, nullptr, 0);
  // Non-zero flags mark compressed, encrypted or sparse data, whose runs can't be read as the
  // plain bytes of the stream.
  if (a == nullptr || !IsNonResident(a) || GetLE16(a + attr::kFlags) != 0) throw CorruptFileRecord(COMMON_LINE_TAG);
  return a;
}

// Bits past the count say nothing: a reader of whole bytes or words sees
// none of them (the rest of the storage is clear already).
void ClearTail(Bitmap& bitmap) {
  const uint32_t bits = bitmap.BitCount();
  // For 13 bits the last byte is byte 1, and the mask (1 << 5) - 1 = 0x1F keeps its five valid
  // bits.
  if (bits % 8 != 0) bitmap.Bytes()[bits / 8] &= static_cast<uint8_t>((1u << (bits % 8)) - 1);
}

}  // namespace

// The MFT's runs are described by the MFT itself, so loading starts from a runlist just long
// enough for record 0 and extends it from that record's $DATA. The mirror, the boot file and the
// volume name follow, since they need records beyond the first.
void NTFSProcessor::LoadMft() {
  if (mftLoaded_) return;
  // The clusters that cover one record, at least one: 2 sectors per record and 8 per cluster would
  // otherwise give 0.
  const uint32_t k = std::max<uint32_t>(1, sectorsPerRecord_ / sectorsPerBlock_);
  mftRunlist_ = StoredRunlist();
  mftRunlist_.Add(0, mftCluster_, k);
  mftRecordCount_ = 1;

  FileRecord record(*this, false);
  record.Load(record::kMft);
  if (record.BaseReference() != 0) throw CorruptFileRecord(COMMON_LINE_TAG);
  const uint8_t* data = SystemData(record);
  const uint64_t size = GetLE64(data + attr::kDataSize);
  if (size % bytesPerRecord_ != 0 || size / bytesPerRecord_ < kSystemRecords ||
      size / bytesPerRecord_ > 0xFFFFFFFFull)
    throw CorruptFileRecord(COMMON_LINE_TAG);
  const uint32_t count = static_cast<uint32_t>(size / bytesPerRecord_);

  AttrSet set(record);
  // The first piece of $DATA must be the one in record 0 itself. If the set finds another, the
  // runs that lead to it could not have been known yet.
  if (set.FindAttr(type::kData, 0, nullptr, 0) != data) throw CorruptAttributeList(COMMON_LINE_TAG);
  // The full count is set before the runlist is complete, because looking up later pieces can
  // require extension records. Such a record is reachable only if the runs added so far already
  // cover it.
  mftRecordCount_ = count;

  uint64_t e = 0;
  bool first = true;
  const uint8_t* piece = data;
  while (piece != nullptr) {
    if (!IsNonResident(piece)) throw CorruptFileRecord(COMMON_LINE_TAG);
    const uint64_t before = e;
    RunlistReader runs(blockCount_, piece);
    uint32_t lcn = 0;
    uint32_t length = 0;
    while (runs.Next(lcn, length)) {
      // The MFT can't have holes, as each of its records must have a place on disk.
      if (lcn == kNone) throw CorruptRunList(COMMON_LINE_TAG);
      if (first) {
        first = false;
        // The first run must confirm the assumption record 0 was read under: same start cluster,
        // and long enough for the whole record.
        if (lcn != mftCluster_ || length < k) throw CorruptFileRecord(COMMON_LINE_TAG);
        const uint64_t records = static_cast<uint64_t>(length) * ClusterBytes() / bytesPerRecord_;
        firstRunRecords_ = static_cast<uint32_t>(std::min<uint64_t>(kSystemRecords, records));
        // The first k clusters are already in the runlist, so only the rest is added. With k = 1,
        // a run of 64 clusters at 1000 adds VCN 1 at cluster 1001 with length 63.
        e = k;
        lcn += k;
        length -= k;
        if (length == 0) continue;
      }
      if (e + length > 0xFFFFFFFFull) throw CorruptRunList(COMMON_LINE_TAG);
      mftRunlist_.Add(static_cast<uint32_t>(e), lcn, length);
      e += length;
    }
    // A piece without runs would be found again at the same VCN, and the loop would not end. The
    // check below then decides whether the clusters gathered suffice.
    if (e == before) break;
    piece = set.FindAttr(type::kData, e, nullptr, 0);
  }
  const uint64_t needed = SectorsOfRecords(count, sectorSize_, bytesPerRecord_, sectorsPerRecord_);
  // Both divisions round up: 101 records of 2 sectors are 202 sectors, or 26 clusters of 8.
  // Without this, a record number below the count could have no mapping.
  if (e < (needed + sectorsPerBlock_ - 1) / sectorsPerBlock_) throw CorruptFileRecord(COMMON_LINE_TAG);

  record.Load(record::kMftMirr);
  const uint8_t* mirror = SystemData(record);
  const uint64_t mirrorSize = GetLE64(mirror + attr::kDataSize);
  if (mirrorSize % bytesPerRecord_ != 0 || mirrorSize / bytesPerRecord_ == 0 || mirrorSize / bytesPerRecord_ > count)
    throw CorruptFileRecord(COMMON_LINE_TAG);
  const uint32_t mirrorRecords = static_cast<uint32_t>(mirrorSize / bytesPerRecord_);
  {
    RunlistReader runs(blockCount_, mirror);
    uint32_t lcn = 0;
    uint32_t length = 0;
    const uint64_t sectors = SectorsOfRecords(mirrorRecords, sectorSize_, bytesPerRecord_, sectorsPerRecord_);
    // The whole mirror must lie in its first run, because WriteMftRecord adds a plain sector
    // offset to the mirror's first cluster. Nine sectors at 8 per cluster need a length of at
    // least 2, as (9 - 1) / 8 = 1 is refused.
    if (!runs.Next(lcn, length) || lcn != mftMirrCluster_ || length <= (sectors - 1) / sectorsPerBlock_)
      throw CorruptFileRecord(COMMON_LINE_TAG);
  }
  // From here on WriteMftRecord copies records below this number to the mirror as well.
  mirrorRecordCount_ = mirrorRecords;
  {
    // A mirror that disagrees with the MFT is a volume the other readers
    // refuse to mount: an interrupted write of the first records.
    const uint64_t sectors = SectorsOfRecords(mirrorRecords, sectorSize_, bytesPerRecord_, sectorsPerRecord_);
    // The limit of 1 GiB keeps the byte count below within 32 bits and bounds the two buffers.
    if (sectors * sectorSize_ > 0x40000000ull) throw CorruptFileRecord(COMMON_LINE_TAG);
    const uint32_t bytes = static_cast<uint32_t>(sectors * sectorSize_);
    Buffer mirrorImage;
    Buffer mftImage;
    AllocateAlignedBuffer(mirrorImage, bytes, sectorSize_);
    AllocateAlignedBuffer(mftImage, bytes, sectorSize_);
    ReadSectors(static_cast<uint64_t>(mftMirrCluster_) * sectorsPerBlock_, static_cast<uint32_t>(sectors),
                mirrorImage.data);
    // Both images are compared as stored, with their update sequences in place, so a differing
    // sequence number alone counts as a mismatch.
    ReadRunSectors(mftImage.data, mftRunlist_, 0, static_cast<uint32_t>(sectors));
    for (uint32_t r = 0; r < mirrorRecords; ++r) {
      const uint8_t* m = mftImage.data + static_cast<uint64_t>(r) * bytesPerRecord_;
      const uint8_t* c = mirrorImage.data + static_cast<uint64_t>(r) * bytesPerRecord_;
      // The MFT's copy decides which records matter: one that is unused or has no valid magic
      // there may differ in the mirror.
      if (GetLE32(m + frh::kMagic) != frh::kMagicValue || (GetLE16(m + frh::kFlags) & frh::kInUse) == 0) continue;
      // Bytes after the used part may differ. The clamp keeps a damaged length field from carrying
      // the comparison past the record.
      const uint32_t inUse = std::min(GetLE32(m + frh::kBytesInUse), bytesPerRecord_);
      if (std::memcmp(m, c, inUse) != 0) throw CorruptFileRecord(COMMON_LINE_TAG);
    }
  }

  record.Load(record::kBoot);
  const uint8_t* bootData = SystemData(record);
  const uint64_t bootSize = GetLE64(bootData + attr::kDataSize);
  {
    RunlistReader runs(blockCount_, bootData);
    uint32_t lcn = 0;
    uint32_t length = 0;
    if (bootSize < sectorSize_ || !runs.Next(lcn, length) || lcn != 0) throw CorruptFileRecord(COMMON_LINE_TAG);
    const uint64_t clusters = (std::min<uint64_t>(bootSize, 0x80000000ull) + ClusterBytes() - 1) / ClusterBytes();
    // Counts the clusters at the start of the volume that the boot file fills, rounded up and
    // limited to its first run: 8192 bytes in 4096-byte clusters give 2.
    bootFileClusters_ = static_cast<uint32_t>(std::min<uint64_t>(length, clusters));
  }

  record.Load(record::kVolume);
  TakeVolumeName(record);
  // Set last, so that after any exception the next call starts again from record 0.
  mftLoaded_ = true;
}

void NTFSProcessor::TakeVolumeName(FileRecord& volume) {
  const uint8_t* name = volume.FindAttr(type::kVolumeName, 0, nullptr, 0);
  // A missing, non-resident or empty name leaves label_ as it was.
  if (name != nullptr && !IsNonResident(name) && AttributeValueLength(name) >= 2) {
    // Limits the name to 32 units and drops an odd last byte: a 7-byte value gives 6 bytes, three
    // units.
    const uint32_t bytes = std::min<uint32_t>(64, AttributeValueLength(name) & ~1u);
    std::memset(label_, 0, sizeof label_);
    const uint8_t* value = AttributeValue(name);
    for (uint32_t i = 0; i < bytes / 2; ++i) label_[i] = static_cast<char16_t>(GetLE16(value + 2 * i));
  }
}

void NTFSProcessor::ReadVolumeName() {
  // Only record 0's first run is trusted here, and only when it holds
  // $Volume; the MFT state is put back as it was, for LoadMft to check.
  StoredRunlist keptRunlist = std::move(mftRunlist_);
  const uint32_t keptCount = mftRecordCount_;
  // The kept runlist is moved back, so restore can serve only once per call; the cancel path
  // leaves by its throw before reaching the second call.
  const auto restore = [&] {
    mftRunlist_ = std::move(keptRunlist);
    mftRecordCount_ = keptCount;
  };
  const uint32_t k = std::max<uint32_t>(1, sectorsPerRecord_ / sectorsPerBlock_);
  try {
    mftRunlist_ = StoredRunlist();
    mftRunlist_.Add(0, mftCluster_, k);
    mftRecordCount_ = 1;
    FileRecord record(*this, false);
    record.Load(record::kMft);
    const uint8_t* data = record.FindAttr(type::kData, 0, nullptr, 0);
    uint32_t lcn = 0;
    uint32_t length = 0;
    // The run has to start the stream, begin at mftCluster_ and reach past $Volume's record, and
    // the data size must include that record too. If any of this fails, the label is left alone
    // and no error is raised.
    if (record.BaseReference() == 0 && data != nullptr && IsNonResident(data) &&
        GetLE64(data + attr::kLowestVcn) == 0 && RunlistReader(blockCount_, data).Next(lcn, length) &&
        lcn == mftCluster_ && length >= k &&
        static_cast<uint64_t>(length) * ClusterBytes() / bytesPerRecord_ > record::kVolume &&
        GetLE64(data + attr::kDataSize) / bytesPerRecord_ > record::kVolume) {
      mftRunlist_ = StoredRunlist();
      mftRunlist_.Add(0, mftCluster_, length);
      // ReadMftRecord accepts numbers below the count, so this is the smallest value that admits
      // $Volume.
      mftRecordCount_ = record::kVolume + 1;
      record.Load(record::kVolume);
      if (record.BaseReference() == 0) TakeVolumeName(record);
    }
  } catch (const Canceled&) {
    restore();
    throw;
  } catch (const Common::Error&) {
    // A fault here is the full read's to report.
  }
  restore();
}

void NTFSProcessor::LoadMftBitmap() {
  FileRecord record(*this, false);
  record.Load(record::kMft);
  AttrSet set(record);
  // The bitmap is sized by mftRecordCount_, so LoadMft must have run first.
  LoadAttributeBitmap(mftBitmap_, mftRecordCount_, false, set, type::kBitmap, nullptr, 0, &ThrowCorruptMftBitmap);
  // System records are in use on every NTFS volume; a clear bit among them means the bitmap can't
  // be relied on for the others either.
  for (uint32_t r = 0; r < kSystemRecords; ++r)
    if (!mftBitmap_.Test(r)) throw CorruptMFTBitmap(COMMON_LINE_TAG);
}

// Fills the bitmap from a resident value, where allowed, or from the attribute's runs. The error
// routine must throw: the code after each call to it relies on the failed condition not holding.
void NTFSProcessor::LoadAttributeBitmap(Bitmap& bitmap, uint32_t bits, bool residentAllowed, AttrSet& set,
                                        uint32_t type, const char16_t* name, uint32_t nameLength,
                                        ErrorRoutine error) {
  // The sum is formed in 64 bits, because bits + 7 could wrap for counts near the 32-bit limit.
  const uint32_t bytes = static_cast<uint32_t>((static_cast<uint64_t>(bits) + 7) / 8);
  if (residentAllowed) {
    const uint8_t* a = set.FindAttr(type, 0, name, nameLength);
    if (a != nullptr && !IsNonResident(a)) {
      if (AttributeValueLength(a) < bytes) error();
      bitmap.Reset(bits);
      if (bytes != 0) std::memcpy(bitmap.Bytes(), AttributeValue(a), bytes);
      ClearTail(bitmap);
      return;
    }
  }
  StoredRunlist runs;
  const uint64_t size = LoadRunlist(runs, set, type, name, nameLength, error);
  if (size < bytes) error();
  // Must come before the sector count, where bits - 1 would wrap.
  if (bits == 0) {
    bitmap.Reset(0);
    return;
  }
  // With 512-byte sectors, 4096 bits fit one sector (4095 / 8 / 512 + 1 = 1) and 4097 bits need
  // two.
  const uint32_t sectors = (bits - 1) / 8 / sectorSize_ + 1;
  // Disk reads deliver whole sectors, while only `bytes` bytes belong in the bitmap, hence the
  // separate buffer.
  Buffer staging;
  AllocateAlignedBuffer(staging, sectors * sectorSize_, sectorSize_);
  ReadRunSectors(staging.data, runs, 0, sectors);
  bitmap.Reset(bits);
  std::memcpy(bitmap.Bytes(), staging.data, bytes);
  ClearTail(bitmap);
}

void NTFSProcessor::LoadBitmapRunlist(StoredRunlist& runlist, FileRecord& record, uint32_t type, uint32_t bits,
                                      ErrorRoutine error) {
  if (bits == 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: zero count in LoadBitmapRunlist");
  AttrSet set(record);
  const uint64_t size = LoadRunlist(runlist, set, type, nullptr, 0, error);
  // The byte with the last bit must exist: 17 bits have it at index 2, so a size of 2 fails and 3
  // passes.
  if (size <= (bits - 1) / 8) error();
  runlist.Sort();
}

// Gathers the runs of all pieces of a non-resident attribute and returns its data size in bytes.
// VCNs are counted from 0 as runs are added, so the caller passes an empty runlist.
uint64_t NTFSProcessor::LoadRunlist(StoredRunlist& runlist, AttrSet& set, uint32_t type, const char16_t* name,
                                    uint32_t nameLength, ErrorRoutine error) {
  const uint8_t* piece = set.FindAttr(type, 0, name, nameLength);
  if (piece == nullptr || !IsNonResident(piece) || GetLE16(piece + attr::kFlags) != 0) error();
  const uint64_t size = GetLE64(piece + attr::kDataSize);
  uint64_t vcn = 0;
  while (piece != nullptr) {
    if (!IsNonResident(piece)) error();
    const uint64_t before = vcn;
    RunlistReader runs(blockCount_, piece);
    uint32_t lcn = 0;
    uint32_t length = 0;
    while (runs.Next(lcn, length)) {
      if (lcn == kNone || vcn + length > 0xFFFFFFFFull) error();
      runlist.Add(static_cast<uint32_t>(vcn), lcn, length);
      vcn += length;
    }
    if (vcn == before) break;
    // The next piece is looked up by the VCN at which this one ended. A gap between pieces
    // therefore ends the loop, and the size check below finds what is missing.
    piece = set.FindAttr(type, vcn, name, nameLength);
  }
  if (size != 0) {
    // The cluster with the last byte must be mapped: 8193 bytes in 4096-byte clusters have their
    // last byte in VCN 2.
    const uint64_t last = (size - 1) / ClusterBytes();
    if (last > 0xFFFFFFFFull || last >= runlist.EndVcn()) error();
  }
  return size;
}

// Returns the base record and the records its attribute list names, once each and in order of
// record number. It tests them against mftBitmap_, so LoadMftBitmap has to come first.
std::vector<uint64_t> NTFSProcessor::CollectFileRecords(AttrSet& set) {
  FileRecord& base = set.Base();
  std::vector<uint64_t> references;
  references.push_back(MakeFileReference(base.Number(), base.SequenceNumber()));
  const uint8_t* list = set.ListData();
  for (uint32_t offset = 0; offset < set.ListLength(); offset += GetLE16(list + offset + ale::kLength))
    references.push_back(GetLE64(list + offset + ale::kReference));
  // Called only for its exception: once it passes, cutting a reference to 32 bits below loses no
  // part of the record number.
  for (uint64_t r : references) RecordNumberOf(r);
  // Sorting by number alone puts references to one record side by side even when their sequence
  // numbers differ, which the next loop needs to find conflicts.
  std::sort(references.begin(), references.end(),
            [](uint64_t a, uint64_t b) { return static_cast<uint32_t>(a) < static_cast<uint32_t>(b); });
  std::vector<uint64_t> unique;
  for (uint64_t r : references) {
    if (!unique.empty() && static_cast<uint32_t>(unique.back()) == static_cast<uint32_t>(r)) {
      // One record under two sequence numbers is a contradiction: 0x0001000000000018 and
      // 0x0002000000000018 both name record 0x18.
      if (unique.back() != r) throw InvalidFileReference(COMMON_LINE_TAG);
      continue;
    }
    unique.push_back(r);
  }
  for (uint64_t r : unique) {
    const uint32_t number = static_cast<uint32_t>(r);
    if (number >= mftBitmap_.BitCount() || !mftBitmap_.Test(number)) throw InvalidFileReference(COMMON_LINE_TAG);
  }
  return unique;
}

}  // namespace resizer
