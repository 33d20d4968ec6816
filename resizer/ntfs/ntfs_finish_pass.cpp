// Fixing a volume copied sector for sector for its new place: the boot
// sector and its backup, and for a filtered copy the removal of every file
// the filter left out: records freed, bitmaps rebuilt from what stays, the
// log emptied, index entries and names of left-out directories dropped.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {

using namespace ntfs;

namespace {

// The name NTFS gives to a directory's index of file names.
const char16_t kI30[] = u"$I30";
constexpr uint32_t kChunkBytes = 4u << 20;

// Compares without regard to case for the letters a to z, so "$OBJID" matches "$ObjId". The caller
// must have checked that the value holds the whole name.
bool AsciiNameIs(const uint8_t* value, const char* text) {
  const uint32_t units = value[fn::kNameLength];
  if (units != std::strlen(text)) return false;
  for (uint32_t i = 0; i < units; ++i) {
    uint16_t c = GetLE16(value + fn::kName + 2 * i);
    char t = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<uint16_t>(c - 0x20);
    if (t >= 'a' && t <= 'z') t = static_cast<char>(t - 0x20);
    if (c != static_cast<uint8_t>(t)) return false;
  }
  return true;
}

[[noreturn]] void ThrowCorruptRunListRoutine() { throw CorruptRunList(COMMON_LINE_TAG); }

uint32_t TypeOf(const uint8_t* a) { return GetLE32(a + attr::kType); }

// Takes the attribute out of its record; the later ones move down.
void RemoveAttribute(FileRecord& record, uint8_t* a) {
  uint8_t* b = record.Data();
  const uint32_t inUse = GetLE32(b + frh::kBytesInUse);
  const uint32_t length = GetLE32(a + attr::kLength);
  const uint32_t offset = static_cast<uint32_t>(a - b);
  // The moved part includes the end marker: with 400 bytes in use, offset 104 and length 80, 216
  // bytes move. Afterwards `a` points at the attribute that followed.
  std::memmove(a, a + length, inUse - offset - length);
  std::memset(b + inUse - length, 0, length);
  PutLE32(b + frh::kBytesInUse, inUse - length);
}

}  // namespace

void NTFSProcessor::FinishPass(const OperationParameters& parameters) {
  // Emptying the log loses whatever it still has to replay: refuse such a
  // volume before anything is written.
  if (keptRecordsOn_ != 0) {
    LoadMft();
    if (!IsLogFileClean()) throw ResizeImpossible(COMMON_LINE_TAG);
    // A record goes with its base. A system record naming an ordinary
    // record as its base would go with that file and take the volume
    // with it: refused here, with the bitmap's own checks, before any write.
    LoadMftBitmap();
    for (uint32_t r = 0; r < kSystemRecords; ++r) {
      FileRecord record(*this, false);
      // Load throws on a system record that is damaged or not in use, which also stops the pass
      // before its first write.
      record.Load(r);
      const uint64_t base = record.BaseReference();
      if (base != 0 && RecordNumberOf(base) >= kSystemRecords) throw CorruptFileRecord(COMMON_LINE_TAG);
    }
  }
  Buffer sector;
  AllocateAlignedBuffer(sector, sectorSize_, sectorSize_);
  ReadSectors(0, 1, sector.data);
  PutLE64(sector.data + boot::kTotalSectors, static_cast<uint64_t>(sectorsPerBlock_) * blockCount_);
  if (parameters.DoNotFixGeometry == 0) {
    PutLE32(sector.data + boot::kSectorsPerTrack, GetDriveGeometry());
    // Counted from the start of the extended partition: a volume at sector 10240 inside one that
    // starts at 8192 gets 2048.
    PutLE32(sector.data + boot::kHiddenSectors, static_cast<uint32_t>(start_ - parameters.ExtPartitionStart));
  }
  WriteSectors(0, 1, sector.data);
  // The backup lies either at the start of the middle cluster or in the last sector. With 1001
  // clusters of 8 sectors the middle one is 500, at sector 4000. ApplyFileFilterToVolume reserves
  // that same cluster.
  const uint64_t backup = middleBackup_ != 0 ? static_cast<uint64_t>(blockCount_ / 2) * sectorsPerBlock_ : fsSize_ - 1;
  WriteSectors(backup, 1, sector.data);
  if (keptRecordsOn_ != 0 || parameters.MarkDirty != 0) {
    LoadMft();
    if (keptRecordsOn_ != 0) ApplyFileFilterToVolume();
    if (parameters.MarkDirty != 0) MarkVolumeDirty();
  }
  FlushWrites();
}

// Removes the names first from the base record, then from extension records, and finally brings
// the link count and the attribute list into line. Changed extension records are saved on the way,
// the base record once at the end. A result of 0 means that nothing was changed or saved.
uint32_t NTFSProcessor::DropNamesOfExcludedParents(AttrSet& set) {
  FileRecord& base = set.Base();
  uint32_t dropped = 0;
  uint32_t links = 0;
  // Names to drop from the list: the record holding each and its instance.
  std::vector<std::pair<uint32_t, uint16_t>> listed;
  auto excludedParent = [&](const uint8_t* a) {
    // A nonresident name or one too short to be read is left in place.
    if (IsNonResident(a) || AttributeValueLength(a) < fn::kName) return false;
    const uint8_t* v = AttributeValue(a);
    return !IsRecordKept(RecordNumberOf(GetLE64(v + fn::kParent)));
  };
  auto dropFrom = [&](FileRecord& record) {
    bool changed = false;
    uint8_t* a = record.FirstAttribute();
    while (TypeOf(a) != attr::kEnd) {
      if (TypeOf(a) == type::kFileName && excludedParent(a)) {
        if (AttributeValue(a)[fn::kNameSpace] != fn::kDosNameSpace) ++links;
        // Noted before the removal, because afterwards `a` is already the next attribute.
        listed.emplace_back(record.Number(), GetLE16(a + attr::kInstance));
        RemoveAttribute(record, a);
        ++dropped;
        changed = true;
        // Goes on without a step, since the following attribute has moved to this place.
        continue;
      }
      a = NextAttribute(a);
    }
    return changed;
  };
  // A resident attribute list survives this unmoved: its type sorts before file names, and a
  // removal shifts just what comes after it.
  dropFrom(base);
  if (set.ListLength() != 0) {
    // The names held in extension records, each record once.
    std::vector<uint32_t> others;
    const uint8_t* list = set.ListData();
    for (uint32_t offset = 0; offset + ale::kSmallest <= set.ListLength();) {
      const uint8_t* e = list + offset;
      const uint32_t length = GetLE16(e + ale::kLength);
      const uint32_t holder = RecordNumberOf(GetLE64(e + ale::kReference));
      if (GetLE32(e + ale::kType) == type::kFileName && holder != base.Number()) others.push_back(holder);
      if (length == 0) break;
      offset += length;
    }
    // One extension record can hold several names and so appear several times; without this it
    // would be loaded again for each.
    std::sort(others.begin(), others.end());
    others.erase(std::unique(others.begin(), others.end()), others.end());
    for (uint32_t number : others) {
      FileRecord extension(*this, false);
      extension.Load(number);
      // The list may point at a record that belongs to another file; its names must not be
      // touched.
      if (RecordNumberOf(extension.BaseReference()) != base.Number()) throw CorruptAttributeList(COMMON_LINE_TAG);
      if (dropFrom(extension)) extension.Save();
    }
  }
  if (dropped == 0) return 0;
  uint8_t* header = base.Data();
  const uint16_t count = GetLE16(header + frh::kLinkCount);
  // A count below the number of dropped links becomes 0 instead of wrapping to a large value.
  PutLE16(header + frh::kLinkCount, static_cast<uint16_t>(count > links ? count - links : 0));
  if (set.ListLength() != 0) {
    // The list without the dropped names' entries.
    std::vector<uint8_t> fresh;
    // Built as a separate copy, because a resident list lies inside the base record that is being
    // changed.
    const uint8_t* list = set.ListData();
    std::sort(listed.begin(), listed.end());
    for (uint32_t offset = 0; offset + ale::kSmallest <= set.ListLength();) {
      const uint8_t* e = list + offset;
      const uint32_t length = GetLE16(e + ale::kLength);
      if (length == 0 || offset + length > set.ListLength()) break;
      // Instances are unique just within one record, so the holder's number is part of the key.
      const std::pair<uint32_t, uint16_t> id(RecordNumberOf(GetLE64(e + ale::kReference)), GetLE16(e + ale::kInstance));
      if (GetLE32(e + ale::kType) != type::kFileName || !std::binary_search(listed.begin(), listed.end(), id))
        fresh.insert(fresh.end(), e, e + length);
      offset += length;
    }
    ReplaceAttributeList(set, fresh);
  }
  base.Save();
  return dropped;
}

// The order matters: the log is overwritten, then the records in use are walked, which frees
// left-out ones and collects the clusters of the rest, and both bitmaps are written from that
// result. The indexes noted on the way are rebuilt last.
void NTFSProcessor::ApplyFileFilterToVolume() {
  // A chunk size in sectors, 8192 for sectors of 512 bytes. It is at least one record and one
  // cluster, so that the divisions by those sizes below do not give 0.
  const uint32_t C = std::max({kChunkBytes / sectorSize_, sectorsPerRecord_, sectorsPerBlock_});
  fixPassRecords_.Reset(mftRecordCount_);

  {
    FileRecord log(*this, false);
    log.Load(record::kLogFile);
    AttrSet set(log);
    StoredRunlist runs;
    LoadRunlist(runs, set, type::kData, nullptr, 0, &ThrowCorruptRunListRoutine);
    const uint32_t clusters = runs.EndVcn();
    const uint32_t chunk = std::max<uint32_t>(1, C / sectorsPerBlock_);
    Buffer ones;
    AllocateAlignedBuffer(ones, static_cast<size_t>(std::min(chunk, std::max<uint32_t>(clusters, 1))) * ClusterBytes(),
                          sectorSize_);
    std::memset(ones.data, 0xFF, ones.capacity);
    // One buffer of 0xFF serves all writes: with chunks of 1024 clusters, a log of 2500 is written
    // as 1024, 1024 and 452.
    for (uint32_t c = 0; c < clusters; c += chunk) {
      const uint32_t n = std::min(chunk, clusters - c);
      WriteRunSectors(ones.data, runs, static_cast<uint64_t>(c) * sectorsPerBlock_, n * sectorsPerBlock_);
    }
  }

  // The old bitmap decides which records are visited, while the two new ones start empty and fill
  // up during the walk.
  LoadMftBitmap();
  rewriteRecords_.Reset(mftRecordCount_);
  usedClusters_.Reset(blockCount_);
  // Reserved before the walk, so that a file whose runs claim the backup's cluster is refused as
  // an overlap.
  if (middleBackup_ != 0) usedClusters_.Set(blockCount_ / 2, true);

  const bool smallRecords = bytesPerRecord_ < sectorSize_;
  const uint32_t perChunk = smallRecords ? (sectorSize_ / bytesPerRecord_) * C : C / sectorsPerRecord_;
  Buffer buffer;
  // The spare sector is for small records that start in mid-sector. With four records to a sector
  // and C at 1024, the 4096 records from 1 to 4096 touch 1025 sectors.
  AllocateAlignedBuffer(buffer, static_cast<size_t>(C + 1) * sectorSize_, sectorSize_);
  // Records whose names were dropped through their base record: the
  // chunk's copy of them is stale.
  std::vector<uint32_t> touched;
  const uint32_t bits = std::min(mftBitmap_.BitCount(), mftRecordCount_);
  auto inUse = [&](uint32_t r) { return r < mftBitmap_.BitCount() && mftBitmap_.Test(r); };
  uint32_t a = 0;
  for (;;) {
    while (a < bits && !mftBitmap_.Test(a)) ++a;
    if (a >= bits) break;
    // Gathers neighbouring records in use up to the chunk limit; a free record ends the group.
    uint32_t end = a + 1;
    while (end < bits && end - a < perChunk && mftBitmap_.Test(end)) ++end;
    uint64_t firstSector;
    uint32_t sectors;
    if (smallRecords) {
      const uint64_t firstByte = static_cast<uint64_t>(a) * bytesPerRecord_;
      const uint64_t endByte = static_cast<uint64_t>(end) * bytesPerRecord_;
      firstSector = firstByte / sectorSize_;
      sectors = static_cast<uint32_t>((endByte + sectorSize_ - 1) / sectorSize_ - firstSector);
    } else {
      firstSector = static_cast<uint64_t>(a) * sectorsPerRecord_;
      sectors = (end - a) * sectorsPerRecord_;
    }
    ReadRunSectors(buffer.data, mftRunlist_, firstSector, sectors);
    for (uint32_t i = a; i < end; ++i) {
      const uint8_t* image = buffer.data + (static_cast<uint64_t>(i) * bytesPerRecord_ - firstSector * sectorSize_);
      FileRecord record(*this, false);
      if (std::binary_search(touched.begin(), touched.end(), i))
        record.Load(i);
      else
        record.Load(i, image);
      const uint64_t baseReference = record.BaseReference();
      // An extension record shares the fate of its base, so the filter is asked about `b` and not
      // about `i`.
      const uint32_t b = baseReference != 0 ? RecordNumberOf(baseReference) : i;
      if (!inUse(b)) throw InvalidFileReference(COMMON_LINE_TAG);
      if (!IsRecordKept(b)) {
        uint8_t* h = record.Data();
        const uint16_t sequence = GetLE16(h + frh::kSequence);
        // The new sequence number makes remaining references to the freed record fail their check.
        // 0xFFFF goes to 1, leaving out 0.
        PutLE16(h + frh::kSequence, static_cast<uint16_t>(sequence == 0xFFFF ? 1 : sequence + 1));
        PutLE16(h + frh::kFlags, static_cast<uint16_t>(GetLE16(h + frh::kFlags) & ~frh::kInUse));
        record.Save();
        continue;
      }
      // Left-out records have gone by now, so this map ends up with the kept ones and their
      // extension records.
      rewriteRecords_.Set(i, true);
      for (uint8_t* at = record.FirstAttribute(); TypeOf(at) != attr::kEnd; at = NextAttribute(at)) {
        if (IsNonResident(at)) {
          RunlistReader runs(blockCount_, at);
          uint32_t lcn = 0;
          uint32_t length = 0;
          uint64_t sum = 0;
          while (runs.Next(lcn, length)) {
            sum += length;
            // A hole counts towards the length of the piece but occupies no clusters.
            if (lcn == kNone) continue;
            for (uint64_t c = lcn; c < static_cast<uint64_t>(lcn) + length; ++c) {
              // A cluster that is already marked belongs to two runs, and the volume is refused.
              if (c < blockCount_ && usedClusters_.Test(static_cast<uint32_t>(c))) throw CorruptRunList(COMMON_LINE_TAG);
              usedClusters_.Set(static_cast<uint32_t>(c), true);
            }
          }
          const uint64_t first = GetLE64(at + attr::kLowestVcn);
          const uint64_t last = GetLE64(at + attr::kHighestVcn);
          // The runs must cover the piece exactly: VCNs 0 to 9 need a sum of 10. An empty
          // attribute has all bits set in its highest VCN, so last + 1 wraps to 0 and agrees with
          // a sum of 0.
          if (last + 1 < first || sum != last + 1 - first) throw CorruptFileRecord(COMMON_LINE_TAG);
          continue;
        }
        if (TypeOf(at) != type::kFileName || at[attr::kNameLength] != 0) continue;
        const uint32_t valueLength = AttributeValueLength(at);
        const uint8_t* v = AttributeValue(at);
        // The fixed part is tested first, because the name's length is read from it for the second
        // test.
        if (valueLength < fn::kName || valueLength < fn::kName + 2u * v[fn::kNameLength])
          throw CorruptFileRecord(COMMON_LINE_TAG);
        const uint32_t parent = RecordNumberOf(GetLE64(v + fn::kParent));
        if (parent >= mftRecordCount_) throw InvalidFileReference(COMMON_LINE_TAG);
        // These two files are recognized by parent and name. The base record is noted, since the
        // name itself may sit in an extension record.
        if (parent == record::kExtend) {
          if (AsciiNameIs(v, "$ObjId")) {
            objIdRecord_ = b;
            fixPassRecords_.Set(b, true);
          } else if (AsciiNameIs(v, "$Reparse")) {
            reparseRecord_ = b;
            fixPassRecords_.Set(b, true);
          }
        }
      }
      // Names are dropped from the base record for the whole file at once; system records keep
      // theirs.
      if (i == b && i >= kSystemRecords) {
        AttrSet set(record);
        const uint32_t listLength = set.ListLength();
        // Collected before the names are dropped, because that can replace the list being read
        // here.
        std::vector<uint32_t> holders;
        for (uint32_t offset = 0; offset + ale::kSmallest <= listLength;) {
          const uint8_t* e = set.ListData() + offset;
          const uint32_t holder = RecordNumberOf(GetLE64(e + ale::kReference));
          // Later holders in this chunk are the ones with a stale copy in the buffer: earlier ones
          // are done, and those from `end` on are read afterwards.
          if (GetLE32(e + ale::kType) == type::kFileName && holder > i && holder < end) holders.push_back(holder);
          const uint32_t length = GetLE16(e + ale::kLength);
          if (length == 0) break;
          offset += length;
        }
        if (DropNamesOfExcludedParents(set) != 0)
          for (uint32_t h : holders) touched.insert(std::upper_bound(touched.begin(), touched.end(), h), h);
      }
      // Looked up after the names are dropped, since a removal moves the attributes behind it.
      uint8_t* root = record.FindAttr(type::kIndexRoot, 0, kI30, 4);
      if (root != nullptr && PruneIndexRoot(record, root)) record.Save();
    }
    a = end;
  }

  {
    // Writing the map of kept records as the MFT's bitmap marks all other records free.
    FileRecord mft(*this, false);
    mft.Load(record::kMft);
    AttrSet set(mft);
    WriteBitmapAttribute(rewriteRecords_, 0, set, type::kBitmap, nullptr, 0, &ThrowCorruptMftBitmap);
  }
  {
    // Clusters reached just from left-out files are not in this map and so become free space.
    FileRecord bitmap(*this, false);
    bitmap.Load(record::kBitmap);
    AttrSet set(bitmap);
    WriteBitmapAttribute(usedClusters_, 0xFF, set, type::kData, nullptr, 0, &ThrowCorruptBlockBitmap);
  }

  // Each record is loaded afresh, and the rebuild starts after the left-out records are freed and
  // both bitmaps written.
  for (uint32_t r = 0; r < fixPassRecords_.BitCount(); ++r) {
    if (!fixPassRecords_.Test(r)) continue;
    FileRecord record(*this, false);
    record.Load(r);
    AttrSet set(record);
    RebuildRecordIndexes(set);
  }
}

}  // namespace resizer
