/*
 * Converts file records, attribute lists and index blocks from the source's cluster layout to the
 * destination's. RewriteRecord runs on the source side and edits a record in memory: it encodes
 * runlists anew, scales VCNs, gives some system files their new places and sizes, and drops what
 * the copy leaves out. What it cannot settle inside one record it marks in fixPassRecords_. The
 * later methods work on data already written: they cut name entries from lists, or read lists and
 * index blocks through the new runlists, scale their VCNs by factors taken from source_ and write
 * them back in place.
 */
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

// The caller passes the line tag, so the error points to the check that failed.
class InternalCorruptIndex : public Common::Error {
 public:
  explicit InternalCorruptIndex(uint64_t lineTag)
      : Common::Error(Common::Error::ErrorA(lineTag, kInternalErrorCode, "Internal error: index corrupted")) {}
};

class CorruptAttributeListRunlist : public Common::Error {
 public:
  explicit CorruptAttributeListRunlist(uint64_t lineTag)
      : Common::Error(
            Common::Error::ErrorA(lineTag, kInternalErrorCode, "Internal error: attribute list runlist corrupted")) {}
};

// Plain functions, since LoadRunlist and LoadAttributeBitmap take the address of a function for
// the failure case.
[[noreturn]] void ThrowInternalCorruptIndex() { throw InternalCorruptIndex(COMMON_LINE_TAG); }
[[noreturn]] void ThrowListRunlist() { throw CorruptAttributeListRunlist(COMMON_LINE_TAG); }

// Copies the name out of the record, so it stays usable if the attribute moves; an unnamed
// attribute gives an empty string.
std::u16string AttributeName(const uint8_t* a) {
  std::u16string name;
  const uint8_t* n = a + GetLE16(a + attr::kNameOffset);
  for (uint32_t i = 0; i < a[attr::kNameLength]; ++i) name.push_back(static_cast<char16_t>(GetLE16(n + 2 * i)));
  return name;
}

// The lengths are compared first, so NameEquals gets a length that fits both names.
bool NameIs(const uint8_t* a, const char16_t* name, uint32_t length) {
  return a[attr::kNameLength] == length && NTFSProcessor::NameEquals(a + GetLE16(a + attr::kNameOffset), length, name);
}

// The entries of an index node from its header; `op` sees each entry.
template <class Op>
void ForEachNodeEntry(uint8_t* header, Op&& op) {
  // The offset counts from the node header, not from the start of the block. The walk ends at the
  // entry flagged last, so the header must have passed CheckIndexRoot or CheckIndexHeader
  // beforehand.
  uint8_t* e = header + GetLE32(header + ih::kEntriesOffset);
  for (;;) {
    // Read before op runs, so a change made by op does not affect where the walk ends. op gets the
    // last entry too, which may carry a child.
    const uint32_t flags = GetLE32(e + ie::kFlags);
    op(e);
    if ((flags & ie::kLast) != 0) return;
    e += GetLE16(e + ie::kLength);
  }
}

// The child's VCN takes the last 8 bytes of an entry, offset 16 in an entry of 24 bytes. It is
// there only if the entry is flagged kHasChild.
uint64_t ChildVcn(const uint8_t* e) { return GetLE64(e + GetLE16(e + ie::kLength) - 8); }
void SetChildVcn(uint8_t* e, uint64_t vcn) { PutLE64(e + GetLE16(e + ie::kLength) - 8, vcn); }

constexpr char16_t kBad[] = u"$Bad";
constexpr char16_t kI30[] = u"$I30";

}  // namespace

// True for a resident file name whose parent directory is not in keptRecords_; a parent number
// beyond the bitmap counts as not kept. A value too short to hold a name gives false, as does a
// copy that keeps all records.
bool NTFSProcessor::IsNameOfDroppedParent(const uint8_t* a) const {
  if (keptRecordsOn_ == 0 || GetLE32(a + attr::kType) != type::kFileName || IsNonResident(a)) return false;
  if (AttributeValueLength(a) < fn::kName) return false;
  const uint32_t parent = RecordNumberOf(GetLE64(AttributeValue(a) + fn::kParent));
  return parent >= keptRecords_.BitCount() || !keptRecords_.Test(parent);
}

// Edits the record in memory and reports whether anything changed; saving is up to the caller.
// removed selects the mode. With null the runlists are limited to the size of a record, and an
// extent that would vanish raises FullCopyingRequired. With a pointer that limit is off and the
// vanished extents are counted, for RebuildFile to compare with the list. Dropped names are not in
// that count.
bool NTFSProcessor::RewriteRecord(FileRecord& record, uint32_t* removed) {
  const NTFSProcessor& d = *destination_;
  if (removed != nullptr) *removed = 0;
  uint8_t* b = record.Data();
  const uint64_t baseReference = record.BaseReference();
  const uint32_t base = baseReference != 0 ? RecordNumberOf(baseReference) : record.Number();

  // A record of a file that is not kept is only marked free: its sequence goes up, with 0 skipped,
  // and its in-use flag goes, while the attributes stay as they are. The base decides, so
  // extension records follow their file.
  if (keptRecordsOn_ != 0 && (base >= keptRecords_.BitCount() || !keptRecords_.Test(base))) {
    const uint16_t sequence = GetLE16(b + frh::kSequence);
    PutLE16(b + frh::kSequence, static_cast<uint16_t>(sequence == 0xFFFF ? 1 : sequence + 1));
    PutLE16(b + frh::kFlags, static_cast<uint16_t>(GetLE16(b + frh::kFlags) & ~frh::kInUse));
    return true;
  }

  const uint32_t clusterBytes = d.ClusterBytes();
  uint64_t systemBytes = 0;
  uint64_t systemLastVcn = 0;
  uint64_t systemAllocated = 0;
  uint64_t systemFirst = 0;
  const uint32_t mftBitmapClusters = BitmapClusters(mftRecordCount_, clusterBytes);
  if (base == record::kMft || base == record::kBitmap) {
    const uint64_t bits = base == record::kMft ? mftRecordCount_ : d.blockCount_;
    // Bitmaps are rounded up to whole 8-byte words. 100000 bits give (100063 >> 6) << 3 = 12504
    // bytes; with clusters of 4096 bytes the last VCN is 3 and 16384 bytes are allocated.
    systemBytes = ((bits + 63) >> 6) << 3;
    systemLastVcn = (systemBytes - 1) / clusterBytes;
    systemAllocated = (systemLastVcn + 1) * clusterBytes;
    // From movedBlocks_ on, the MFT bitmap, the log file and the volume bitmap follow one another.
    // With movedBlocks_ 1000, 4 clusters of MFT bitmap and a log of 2000 clusters, the log starts
    // at 1004 and the volume bitmap at 3004.
    systemFirst = base == record::kMft ? movedBlocks_ : uint64_t{movedBlocks_} + d.logFileClusters_ + mftBitmapClusters;
  } else if (base == record::kLogFile) {
    systemLastVcn = uint64_t{d.logFileClusters_} - 1;
    systemBytes = systemAllocated = uint64_t{d.logFileClusters_} * clusterBytes;
    systemFirst = uint64_t{movedBlocks_} + mftBitmapClusters;
  }

  // A source VCN becomes VCN * r / g: r above 1 means smaller destination clusters, g above 1
  // larger ones.
  const uint32_t r = blockRatio_;
  const uint32_t g = clusterGrowth_;
  const bool clusterChanged = sectorsPerBlock_ != d.sectorsPerBlock_;
  bool changed = false;
  // Counts the names dropped from a base record, DOS names left out, and is taken off the link
  // count after the loop.
  uint32_t droppedNames = 0;

  // Looked up before the loop, which may shift or remove attributes.
  const bool hasList = baseReference == 0 && record.FindAttr(type::kAttributeList, 0, nullptr, 0) != nullptr;
  uint8_t* a = record.FirstAttribute();
  while (GetLE32(a) != attr::kEnd) {
    const uint32_t t = GetLE32(a + attr::kType);
    const bool unnamed = a[attr::kNameLength] == 0;
    if (IsNonResident(a)) {
      RunlistEncoder encoder(removed == nullptr ? bytesPerRecord_ : RunlistEncoder::kNoLimit);
      const uint64_t lowest = GetLE64(a + attr::kLowestVcn);
      bool vanish = false;
      if (unnamed && ((t == type::kBitmap && base == record::kMft) ||
                      (t == type::kData && (base == record::kLogFile || base == record::kBitmap)))) {
        // The first extent is rewritten to describe the whole attribute, so a later extent has
        // nothing left to map.
        if (lowest != 0) {
          vanish = true;
        } else {
          PutLE64(a + attr::kDataSize, systemBytes);
          PutLE64(a + attr::kInitializedSize, systemBytes);
          PutLE64(a + attr::kAllocatedSize, systemAllocated);
          PutLE64(a + attr::kHighestVcn, systemLastVcn);
          // Clusters are mapped one at a time, as neighbours need not stay together after
          // MapBlock.
          for (uint64_t k = 0; k <= systemLastVcn; ++k) encoder.Add(MapBlock(static_cast<uint32_t>(systemFirst + k)), 1);
          changed = true;
        }
      } else if (base == record::kBadClus && t == type::kData && NameIs(a, kBad, 4)) {
        if (lowest != 0) {
          vanish = true;
        } else {
          // One hole, written as kNone, spans the whole destination volume; no byte of it counts
          // as initialized.
          encoder.Add(kNone, d.blockCount_);
          PutLE64(a + attr::kAllocatedSize, uint64_t{d.blockCount_} * clusterBytes);
          PutLE64(a + attr::kDataSize, uint64_t{d.blockCount_} * clusterBytes);
          PutLE64(a + attr::kInitializedSize, 0);
          PutLE64(a + attr::kHighestVcn, uint64_t{d.blockCount_} - 1);
          changed = true;
        }
      } else if (g > 1) {
        // An extent inside a destination cluster its neighbour already
        // covers has nothing of its own left.
        if (ConvertExtentForGrowth(record, a, encoder)) {
          changed = true;
        } else {
          vanish = true;
        }
      } else {
        // The entries of a non-resident list lie in clusters and not in this record, so the record
        // is marked for the later pass.
        if (r > 1 && t == type::kAttributeList && unnamed && baseReference == 0 &&
            record.Number() < fixPassRecords_.BitCount())
          fixPassRecords_.Set(record.Number(), true);
        if (r > 1) {
          // The end is scaled as an exclusive bound: with r 8, VCNs 0 to 3 become 0 to (3 + 1) * 8
          // - 1 = 31, and an extent that started at 4 starts at 32, without a gap.
          PutLE64(a + attr::kLowestVcn, lowest * r);
          PutLE64(a + attr::kHighestVcn, (GetLE64(a + attr::kHighestVcn) + 1) * r - 1);
          // The unit is a power of two in clusters, so adding log2 of r keeps its size in bytes: 4
          // with r 8 becomes 7, that is 16 old or 128 new clusters. 0 means not compressed and
          // stays 0.
          if (a[attr::kCompressionUnit] != 0)
            a[attr::kCompressionUnit] = static_cast<uint8_t>(a[attr::kCompressionUnit] + ntfs::Log2(r));
          changed = true;
        }
        // The old runs are read while the new ones gather in the encoder, so the runlist in the
        // record is overwritten only after its last run has been read.
        RunlistReader runs(blockCount_, a);
        uint32_t lcn = 0;
        uint32_t length = 0;
        while (runs.Next(lcn, length)) {
          const uint64_t blocks = uint64_t{length} * r;
          if (lcn == kNone) {
            // A hole is passed on as one run, so its scaled length has to fit in 32 bits.
            if (blocks > 0xFFFFFFFFull) throw FullCopyingRequired(COMMON_LINE_TAG);
            encoder.Add(kNone, static_cast<uint32_t>(blocks));
            continue;
          }
          const uint64_t first = uint64_t{lcn} * r;
          // Each destination cluster is remapped by itself, since a run breaks up when only some
          // of its clusters move. If none moves, changed is left alone and CheckFileRecord can
          // drop the record's mark.
          for (uint64_t k = 0; k < blocks; ++k) {
            const uint32_t block = static_cast<uint32_t>(first + k);
            const uint32_t to = RemapBlock(block);
            if (to != block) changed = true;
            encoder.Add(to, 1);
          }
        }
      }
      if (vanish) {
        if (removed == nullptr) throw FullCopyingRequired(COMMON_LINE_TAG);
        ++*removed;
        // A length of 0 removes the attribute, and the returned pointer stands at the one after
        // it, so the loop goes on without NextAttribute.
        a = record.ResizeAttr(a, 0, false);
        changed = true;
        continue;
      }
      const uint32_t encoded = encoder.Flush();
      const uint32_t pairs = GetLE16(a + attr::kMappingPairsOffset);
      // The returned pointer replaces a, since resizing can move the attribute. The bytes from the
      // runlist on are then zeroed up to the attribute's full length, so nothing of a longer old
      // runlist remains behind the new one.
      a = record.ResizeAttr(a, pairs + encoded, false);
      std::memset(a + pairs, 0, GetLE32(a + attr::kLength) - pairs);
      std::memcpy(a + pairs, encoder.Data(), encoded);
      a = NextAttribute(a);
      continue;
    }

    // Resident attributes.
    if (t == type::kFileName && IsNameOfDroppedParent(a)) {
      // The name would point into a directory the copy leaves out. A file
      // with an attribute list loses the list entry and the link in the
      // fix pass, once all its records are written.
      if (baseReference == 0 && AttributeValue(a)[fn::kNameSpace] != fn::kDosNameSpace) ++droppedNames;
      if ((baseReference != 0 || hasList) && base < fixPassRecords_.BitCount()) fixPassRecords_.Set(base, true);
      a = record.ResizeAttr(a, 0, false);
      changed = true;
      continue;
    }
    if (t == type::kFileName && unnamed && (base == record::kLogFile || base == record::kBitmap)) {
      if (AttributeValueLength(a) < fn::kName) throw CorruptFileRecord(COMMON_LINE_TAG);
      uint8_t* v = a + GetLE16(a + attr::kValueOffset);
      // The file name holds its own copy of the sizes, which is brought in line with the data
      // attribute.
      PutLE64(v + fn::kAllocatedSize, systemAllocated);
      PutLE64(v + fn::kDataSize, systemBytes);
      changed = true;
    } else if (t == type::kAttributeList && unnamed) {
      if (clusterChanged) {
        uint8_t* v = a + GetLE16(a + attr::kValueOffset);
        const uint32_t length = AttributeValueLength(a);
        uint32_t offset = 0;
        while (offset + ale::kSmallest <= length) {
          uint8_t* e = v + offset;
          const uint32_t entryLength = GetLE16(e + ale::kLength);
          // Checked before the entry is changed: a length below the smallest entry could stall the
          // walk, and one beyond the rest would lead it out of the value.
          if (entryLength < ale::kSmallest || entryLength > length - offset) throw CorruptAttributeList(COMMON_LINE_TAG);
          const uint64_t vcn = GetLE64(e + ale::kStartVcn);
          // Rounded up, as RebuildFile does for a non-resident list: with r 1 and g 4, start VCN 5
          // becomes (5 + 3) / 4 = 2.
          if (vcn != 0) PutLE64(e + ale::kStartVcn, (vcn * r + g - 1) / g);
          offset += entryLength;
        }
        changed = true;
      }
    } else if (t == type::kIndexRoot) {
      // Pruning comes before the block step changes, while the child VCNs still count in the old
      // units.
      if (keptRecordsOn_ != 0 && NameIs(a, kI30, 4) && PruneIndexRoot(record, a)) changed = true;
      if (clusterChanged) {
        CheckIndexRoot(a);
        uint8_t* v = a + GetLE16(a + attr::kValueOffset);
        const uint32_t blockBytes = GetLE32(v + ir::kBlockSize);
        const uint32_t units = d.IndexBlockUnits(blockBytes);
        // Child VCNs count in these units. With old 1 and units 8, child 3 becomes 3 / 1 * 8 = 24;
        // the other way round, 24 becomes 24 / 8 * 1 = 3. Block 0 has VCN 0 in both and needs no
        // change.
        const uint32_t old = v[ir::kBlockStep];
        const bool large = (GetLE32(v + ir::kHeader + ih::kFlags) & ih::kLargeIndex) != 0;
        if (large && old != units) {
          bool anyChild = false;
          ForEachNodeEntry(v + ir::kHeader, [&](uint8_t* e) {
            if ((GetLE32(e + ie::kFlags) & ie::kHasChild) == 0) return;
            const uint64_t child = ChildVcn(e);
            if (child == 0) return;
            anyChild = true;
            SetChildVcn(e, child / old * units);
          });
          // Tells whether the index blocks need the later pass. A root with a child other than
          // block 0 does. Otherwise it depends on whether another block is in use, and if the
          // allocation or a resident bitmap is not in this record, the question stays open and the
          // pass is requested.
          bool mark = anyChild;
          if (!anyChild) {
            const std::u16string name = AttributeName(a);
            const uint32_t nameLength = static_cast<uint32_t>(name.size());
            const uint8_t* allocation = record.FindAttr(type::kIndexAllocation, 0, name.data(), nameLength);
            if (allocation == nullptr) {
              mark = true;
            } else {
              if (!IsNonResident(allocation) || GetLE16(allocation + attr::kFlags) != 0)
                ThrowInternal(COMMON_LINE_TAG, "Internal error: index allocation corrupted");
              const uint64_t size = GetLE64(allocation + attr::kDataSize);
              if (size == 0 || size % blockBytes != 0)
                ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid index allocation size");
              const uint64_t blocks = size / blockBytes;
              // An only block sits at VCN 0 in any unit, so it needs no later pass.
              if (blocks >= 2) {
                const uint8_t* bitmap = record.FindAttr(type::kBitmap, 0, name.data(), nameLength);
                if (bitmap == nullptr || IsNonResident(bitmap)) {
                  mark = true;
                } else {
                  if (AttributeValueLength(bitmap) < (blocks + 7) / 8)
                    ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid index bitmap size");
                  const uint8_t* bits = AttributeValue(bitmap);
                  if ((bits[0] & 1) == 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: index bitmap corrupted");
                  // Starts at block 1, since block 0 keeps VCN 0; one higher block in use is
                  // enough to decide.
                  for (uint64_t i = 1; i < blocks && !mark; ++i) mark = ((bits[i >> 3] >> (i & 7)) & 1) != 0;
                }
              }
            }
          }
          if (mark && record.Number() < fixPassRecords_.BitCount()) fixPassRecords_.Set(record.Number(), true);
        }
        // Stored last, as the children above are converted with the old step.
        v[ir::kBlockStep] = static_cast<uint8_t>(units);
        changed = true;
      }
    }
    a = NextAttribute(a);
  }
  if (droppedNames != 0 && baseReference == 0) LowerLinkCount(record, droppedNames);
  return changed;
}

// Stops at 0: 1 link and 2 names give 0, not 65535. Changes only the record in memory.
void NTFSProcessor::LowerLinkCount(FileRecord& record, uint32_t names) {
  uint8_t* b = record.Data();
  const uint16_t links = GetLE16(b + frh::kLinkCount);
  PutLE16(b + frh::kLinkCount, static_cast<uint16_t>(links > names ? links - names : 0));
}

// Puts a list of the same or a smaller length in place of the present one. The resident branch
// copies before it resizes, so fresh must not be longer than the old value, which holds for a list
// that only lost entries. The base is not saved here; DropDanglingNameEntries does that
// afterwards.
void NTFSProcessor::ReplaceAttributeList(AttrSet& set, const std::vector<uint8_t>& fresh) {
  FileRecord& base = set.Base();
  uint8_t* a = base.FindAttr(type::kAttributeList, 0, nullptr, 0);
  if (a == nullptr) throw CorruptAttributeList(COMMON_LINE_TAG);
  const uint32_t size = static_cast<uint32_t>(fresh.size());
  if (!IsNonResident(a)) {
    const uint32_t valueOffset = GetLE16(a + attr::kValueOffset);
    std::memcpy(a + valueOffset, fresh.data(), size);
    PutLE32(a + attr::kValueLength, size);
    base.ResizeAttr(a, valueOffset + size, false);
  } else {
    StoredRunlist runs;
    LoadRunlist(runs, set, type::kAttributeList, nullptr, 0, &ThrowCorruptAttributeList);
    // The list stays in the clusters it has, so they must be able to hold it in full.
    if (uint64_t{runs.EndVcn()} * ClusterBytes() < size) throw CorruptAttributeList(COMMON_LINE_TAG);
    // 1300 bytes in sectors of 512 take 3 sectors; the rest of the last one is zero from the
    // memset.
    const uint32_t sectors = (size + sectorSize_ - 1) / sectorSize_;
    Buffer out;
    AllocateAlignedBuffer(out, std::max<uint32_t>(1, sectors) * sectorSize_, sectorSize_);
    std::memset(out.data, 0, out.capacity);
    std::memcpy(out.data, fresh.data(), size);
    if (sectors != 0) WriteRunSectors(out.data, runs, 0, sectors);
    // Looked up again after the runlist was loaded. Only the data and initialized sizes change;
    // the runs and the allocated size stay.
    a = base.FindAttr(type::kAttributeList, 0, nullptr, 0);
    PutLE64(a + attr::kDataSize, size);
    PutLE64(a + attr::kInitializedSize, size);
  }
}

// Looks up each file name entry in the record it points to and drops it if the name is gone, so
// the records must already hold their final names. Returns the number of names dropped from
// extension records, which is 0 when only entries for the base went.
uint32_t NTFSProcessor::DropDanglingNameEntries(AttrSet& set) {
  if (set.ListLength() == 0) return 0;
  FileRecord& base = set.Base();
  FileRecord holder(*this, false);
  std::vector<uint8_t> fresh;
  uint32_t dropped = 0;
  uint32_t removed = 0;
  const uint8_t* list = set.ListData();
  for (uint32_t offset = 0; offset + ale::kSmallest <= set.ListLength();) {
    const uint8_t* e = list + offset;
    const uint32_t length = GetLE16(e + ale::kLength);
    if (length == 0 || offset + length > set.ListLength()) break;
    bool keep = true;
    if (GetLE32(e + ale::kType) == type::kFileName) {
      const uint32_t number = RecordNumberOf(GetLE64(e + ale::kReference));
      FileRecord* r = &base;
      // The base is already in memory and may carry changes, so only other records are loaded.
      if (number != base.Number()) {
        holder.Load(number);
        r = &holder;
      }
      keep = r->FindListedAttr(e) != nullptr;
    }
    if (keep) {
      fresh.insert(fresh.end(), e, e + length);
    } else {
      ++removed;
      // The base's own names were counted off when they were dropped.
      if (RecordNumberOf(GetLE64(e + ale::kReference)) != base.Number()) ++dropped;
    }
    offset += length;
  }
  // Without a removed entry neither the list nor the base is written.
  if (removed == 0) return 0;
  LowerLinkCount(base, dropped);
  ReplaceAttributeList(set, fresh);
  base.Save();
  return dropped;
}

// Converts the start VCNs of a list that lies in clusters and writes the list back. The values are
// scaled in the set's own copy, so a second call on the same list would scale them twice.
void NTFSProcessor::ReaddressAttrList(AttrSet& set) {
  if (set.ListReaddressingSize() == 0) return;
  const NTFSProcessor& s = *source_;
  const uint32_t r = s.blockRatio_;
  const uint32_t g = s.clusterGrowth_;
  uint8_t* list = const_cast<uint8_t*>(set.ListData());
  const uint32_t length = set.ListLength();
  uint32_t offset = 0;
  while (offset + ale::kSmallest <= length) {
    uint8_t* e = list + offset;
    const uint32_t entryLength = GetLE16(e + ale::kLength);
    // An entry length of 0 would keep the loop at the same offset.
    if (entryLength == 0) break;
    const uint64_t vcn = GetLE64(e + ale::kStartVcn);
    if (vcn != 0) PutLE64(e + ale::kStartVcn, (vcn * r + g - 1) / g);
    offset += entryLength;
  }
  StoredRunlist runs;
  const uint64_t size = LoadRunlist(runs, set, type::kAttributeList, nullptr, 0, &ThrowListRunlist);
  // The length of the loaded list and the size found with the runlist must agree before the
  // clusters are overwritten.
  if (size != length) throw CorruptAttributeListRunlist(COMMON_LINE_TAG);
  WriteRunSectors(list, runs, 0, static_cast<uint32_t>((uint64_t{length} + sectorSize_ - 1) / sectorSize_));
}

// Renumbers the blocks of one index, both their own VCNs and those of their children, from the
// source's units to the destination's. Each block is read, checked against the old numbering and
// written back to the same place. A repeated run would stop at that check, since renumbered blocks
// no longer carry the old VCNs.
void NTFSProcessor::ReaddressIndexBlocks(uint8_t* root, AttrSet& set) {
  const NTFSProcessor& old = *source_;
  if (CheckIndexRoot(root) == 0 &&
      (GetLE32(AttributeValue(root) + ir::kHeader + ih::kFlags) & ih::kLargeIndex) == 0)
    return;
  const uint8_t* v = AttributeValue(root);
  const uint32_t blockBytes = GetLE32(v + ir::kBlockSize);
  // The root already has the new step from RewriteRecord, while the blocks still count in the old
  // units; equal steps leave nothing to do.
  const uint32_t units = v[ir::kBlockStep];
  const uint32_t oldUnits = old.IndexBlockUnits(blockBytes);
  if (units == oldUnits) return;
  const std::u16string name = AttributeName(root);
  const uint32_t nameLength = static_cast<uint32_t>(name.size());

  const uint8_t* allocation = set.FindAttr(type::kIndexAllocation, 0, name.data(), nameLength);
  if (allocation == nullptr || !IsNonResident(allocation) || GetLE16(allocation + attr::kFlags) != 0)
    throw InternalCorruptIndex(COMMON_LINE_TAG);
  StoredRunlist runs;
  const uint64_t size =
      LoadRunlist(runs, set, type::kIndexAllocation, name.data(), nameLength, &ThrowInternalCorruptIndex);
  if (size == 0 || size % blockBytes != 0 || size / blockBytes > 0xFFFFFFFFull)
    throw InternalCorruptIndex(COMMON_LINE_TAG);
  const uint32_t blocks = static_cast<uint32_t>(size / blockBytes);
  // A single block is at VCN 0 in both units, and there is no second block it could point to.
  if (blocks == 1) return;
  Bitmap inUse;
  LoadAttributeBitmap(inUse, blocks, true, set, type::kBitmap, name.data(), nameLength, &ThrowInternalCorruptIndex);

  Buffer buffer;
  AllocateAlignedBuffer(buffer, blockBytes, sectorSize_);
  const uint32_t sectorsPerBlock = blockBytes / sectorSize_;
  // Integer division leaves one of the two at 0 unless the sizes are equal. A block of 8 sectors
  // with one-sector clusters gives 8 clusters per block and 0 blocks per cluster; with clusters of
  // 128 sectors it is 0 and 16.
  const uint32_t clustersPerBlock = sectorsPerBlock / sectorsPerBlock_;
  const uint32_t blocksPerCluster = sectorsPerBlock_ / sectorsPerBlock;
  std::vector<uint32_t> clusters(std::max<uint32_t>(1, clustersPerBlock));
  uint8_t* block = buffer.data;
  for (uint32_t i = 0; i < blocks && i < inUse.BitCount(); ++i) {
    if (!inUse.Test(i)) continue;
    uint64_t sector = 0;
    uint32_t remaining = 0;
    if (blocksPerCluster > 0) {
      // With 16 blocks of 8 sectors per cluster, block 18 lies in VCN 1 as block 2 there, 16
      // sectors into the cluster.
      const uint32_t lcn = runs.LookupVcn(i / blocksPerCluster, remaining);
      if (lcn == kNone) throw InternalCorruptIndex(COMMON_LINE_TAG);
      sector = uint64_t{lcn} * sectorsPerBlock_ + uint64_t{i % blocksPerCluster} * sectorsPerBlock;
      ReadSectors(sector, sectorsPerBlock, block);
    } else {
      for (uint32_t j = 0; j < clustersPerBlock; ++j) {
        // A block over several clusters may be scattered, so each cluster is looked up; the array
        // serves the write below as well.
        clusters[j] = runs.LookupVcn(i * clustersPerBlock + j, remaining);
        if (clusters[j] == kNone) throw InternalCorruptIndex(COMMON_LINE_TAG);
      }
      ReadSectorRuns(clusters.data(), clustersPerBlock, block);
    }
    const uint32_t usaOffset = GetLE16(block + indx::kUsaOffset);
    const uint32_t usaCount = GetLE16(block + indx::kUsaCount);
    // The stored VCN must match the block's position in old units, and the entries must start
    // behind the update sequence array, before the fixups are undone.
    if (GetLE32(block + indx::kMagic) != indx::kMagicValue || GetLE64(block + indx::kVcn) != uint64_t{i} * oldUnits ||
        uint64_t{GetLE32(block + indx::kHeader + ih::kEntriesOffset)} + 24 < uint64_t{usaOffset} + 2 * usaCount ||
        !ApplyFixups(block, indx::kSmallestUsaOffset, blockBytes))
      throw InternalCorruptIndex(COMMON_LINE_TAG);
    uint32_t children = 0;
    try {
      children = CheckIndexHeader(block + indx::kHeader, blockBytes - indx::kHeader, oldUnits);
    } catch (const CorruptIndex&) {
      throw InternalCorruptIndex(COMMON_LINE_TAG);
    }
    // Block 0 keeps VCN 0, so without children nothing in it changes and the write is saved.
    if (i == 0 && children == 0) continue;
    PutLE64(block + indx::kVcn, uint64_t{i} * units);
    uint32_t seen = 0;
    ForEachNodeEntry(block + indx::kHeader, [&](uint8_t* e) {
      // children comes from CheckIndexHeader; in a leaf it is 0, so no entry is touched and only
      // the block's own VCN changes.
      if (seen >= children) return;
      ++seen;
      const uint64_t child = ChildVcn(e) / oldUnits;
      // A child has to be a block the index bitmap shows as in use, or its new number would lead
      // nowhere.
      if (child >= inUse.BitCount() || !inUse.Test(static_cast<uint32_t>(child)))
        throw InternalCorruptIndex(COMMON_LINE_TAG);
      SetChildVcn(e, child * units);
    });
    // ApplyFixups took the protection out of the sectors, so it is put back before the block is
    // written.
    PrepareFixups(block);
    if (blocksPerCluster > 0)
      WriteSectors(sector, sectorsPerBlock, block);
    else
      WriteSectorRuns(clusters.data(), clustersPerBlock, block);
  }
  if (blocksPerCluster > 0) UpdateProgress();
}

}  // namespace resizer
