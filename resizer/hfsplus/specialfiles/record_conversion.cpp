// The records that describe forks, rewritten for the destination: the
// extents overflow file's records (gathered, deleted, inserted, the special
// files' destination extents, the bad block file), and the catalog and
// attributes walks that convert every fork through the handler of its
// extent class.
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/relocation/volume_manipulator.h"
#include "resizer/hfsplus/specialfiles/special_file_with_btree.h"

namespace resizer {
namespace hfsplus {

namespace {

// The key takes 12 bytes with its own length field. The eight extents follow it directly, which is
// why CollectExtents reads them at this offset.
constexpr uint32_t kExtentKeyBytes = 12;
constexpr uint32_t kExtentLeafRecordBytes = kExtentKeyBytes + kExtentRecordBytes;
// The fixed part of a file record: 88 bytes of file information, then the data fork at 88 and the
// resource fork at 168, each 80 bytes long, which ends at 248.
constexpr uint32_t kCatalogFileRecordBytes = 248;
constexpr int16_t kCatalogFileRecord = 2;

[[noreturn]] void ThrowExtentCorrupted() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Extent is corrupted"); }
[[noreturn]] void ThrowCatalogCorrupted() {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: Catalog file is corrupted");
}
[[noreturn]] void ThrowAttributesCorrupted() {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: Attributes file is corrupted");
}

// The stored key length leaves out its own two bytes, so a stored 10 means 12 bytes in the node.
uint32_t KeySizeOf(const uint8_t* key) { return Common::GetBE16(key) + 2u; }
// The kind is the signed byte at offset 8 of the node descriptor, hence the cast before it is
// compared with kLeafNode.
int8_t KindOf(NodeBlock& node) { return static_cast<int8_t>(node.GetNodeDescriptor()[8]); }

// A leaf record's data after its key and pad, and its size.
uint8_t* DataOf(NodeBlock& node, uint16_t i) {
  uint8_t* record = node.GetRecord(i);
  return record + DataOffsetAfterKey(Common::GetBE16(record));
}
// Gives 0 when the key reaches to the record's end or past it, so a comparison with a minimum size
// also rejects such records. Check this size before reading through DataOf.
uint32_t DataSizeOf(NodeBlock& node, uint16_t i) {
  const uint32_t offset = DataOffsetAfterKey(Common::GetBE16(node.GetRecord(i)));
  const uint32_t size = node.GetRecordSize(i);
  return size > offset ? size - offset : 0;
}

// The start block at offset 8 of the key is left out of the comparison on purpose: every overflow
// record of the fork matches, whichever part of the fork it describes.
bool MatchesExtentKey(const uint8_t* key, uint32_t fileID, uint8_t forkType) {
  return Common::GetBE32(key + 4) == fileID && key[2] == forkType;
}

bool Inside(const BlockArea& extent, const BlockArea& area) {
  return !area.IsEmpty() && extent.begin >= area.begin && extent.end <= area.end;
}

// Calls visit(start block, record) for each eight-extent record of the list
// from record `first` on, the start block summed on the way: asking the list
// for each record's start would walk it again every time.
template <class Visit>
void ForEachRecord(ExtentsDescriptorArray& list, uint32_t first, Visit visit) {
  // The sum is the record's position within the fork, counted in fork blocks, not a place on the
  // volume. If the first eight extents have 4 blocks each, record 1 is visited with start 32.
  uint32_t start = 0;
  for (uint32_t n = 0; n < list.RecordCount(); ++n) {
    const uint8_t* record = list.GetExtentRecord(n);
    uint32_t next = start;
    for (uint32_t i = 0; i < kExtentsPerRecord; ++i) next += Common::GetBE32(record + 8 * i + 4);
    // Skipped records still add to the sum. Callers pass 1 when the first eight extents live in
    // the fork data itself, and the starts of the later records must still include those blocks.
    if (n >= first) visit(start, record);
    start = next;
  }
}

}  // namespace

// ---- classification ----

uint32_t ClassifyExtents(const HFSPlusRawVolumeManipulator& manipulator, ExtentsDescriptorArray& list) {
  // With no extents there is no type 0 to return at the end, so an empty list is answered here.
  if (list.ExtentCount() == 0) return kRelocateClass;
  const VolumeScheme& scheme = manipulator.Scheme();
  const BlockArea overlap = scheme.areas[1].area[0];
  const BlockArea shifted = scheme.areas[2].area[0];
  const bool noOverlap = manipulator.NoOverlap();
  const BlockArea span = manipulator.FlaggedSpan(0);
  // If blocks are flagged at the front of the volume, nothing up to the end of that span can be
  // kept, so the keepable range begins one block after it.
  const uint64_t lower = span.IsEmpty() ? manipulator.FirstUsableBlock() : span.end + 1ull;
  const uint64_t total = manipulator.DestinationTotalBlocks();
  const uint64_t first = manipulator.FirstUsableBlock();
  // The range ends as many blocks before the volume's end as it starts after its beginning. With
  // 1000 blocks and a first usable block of 2 the limit is 998: an extent at 990 is kept with 8
  // blocks but relocated with 9.
  const uint64_t limit = total > first ? total - first : 0;
  for (uint32_t i = 0; i < list.ExtentCount(); ++i) {
    const uint8_t* d = list.GetExtent(i);
    const uint32_t s = Common::GetBE32(d);
    const uint32_t c = Common::GetBE32(d + 4);
    // A zero count would make the end block s + c - 1 fall before the start, and every area test
    // below would then work on a reversed range.
    if (c == 0) ThrowExtentCorrupted();
    const BlockArea extent(s, s + c - 1);
    uint32_t cls = kRelocateClass;
    // Without an overlap area an extent is either kept or relocated. With one, the area it lies in
    // decides, and an extent outside both areas keeps the default, relocation.
    if (noOverlap) {
      if (s >= lower && s + static_cast<uint64_t>(c) <= limit) cls = kKeepClass;
    } else if (Inside(extent, overlap)) {
      cls = kTranslateClass;
    } else if (Inside(extent, shifted)) {
      cls = kMapOverlapClass;
    } else if (!overlap.IsEmpty() && !Intersect(extent, overlap).IsEmpty()) {
      cls = kPartlyOverlapClass;
    }
    list.SetType(i, cls);
  }
  // An extent reaching out of the overlap area is cut at its bounds; the
  // pieces are relocated with the rest of the fork.
  bool split = false;
  // Cuts each marked extent in place and keeps the order of the fork's blocks. With overlap
  // 100-199, the extent 90-209 becomes 90-99, 100-199 and 200-209: the first piece replaces the
  // extent and the other two are put in behind it.
  for (uint32_t i = 0; i < list.ExtentCount(); ++i) {
    if (list.GetType(i) != kPartlyOverlapClass) continue;
    const uint8_t* d = list.GetExtent(i);
    const uint32_t s = Common::GetBE32(d);
    const uint32_t e = s + Common::GetBE32(d + 4) - 1;
    BlockArea parts[3];
    uint32_t n = 0;
    if (s < overlap.begin) parts[n++] = BlockArea(s, overlap.begin - 1);
    const BlockArea inside = Intersect(BlockArea(s, e), overlap);
    if (!inside.IsEmpty()) parts[n++] = inside;
    if (e > overlap.end) parts[n++] = BlockArea(overlap.end + 1, e);
    list.SetExtent(i, parts[0].begin, parts[0].Size());
    for (uint32_t k = 1; k < n; ++k) {
      uint8_t descriptor[kExtentDescriptorBytes];
      Common::PutBE32(descriptor, parts[k].begin);
      Common::PutBE32(descriptor + 4, parts[k].Size());
      // Inserting goes before an extent; past the last one it appends.
      if (i + k < list.ExtentCount())
        list.InsertExtent(i + k, descriptor);
      else
        list.LoadExtents(descriptor, 1);
    }
    // Steps over the pieces just made, so that the loop's own increment lands on the next original
    // extent.
    i += n - 1;
    split = true;
  }
  // A fork is handled by one handler as a whole, so one differing extent or one cut sends all of
  // it to relocation. For this reason kPartlyOverlapClass is never returned.
  bool mixed = split;
  for (uint32_t i = 1; i < list.ExtentCount() && !mixed; ++i) mixed = list.GetType(i) != list.GetType(0);
  if (mixed) list.SetTypeForAll(kRelocateClass);
  return list.GetType(0);
}

// ---- extents overflow records ----

RecordPosition ExtentsOverflowFile::FindFirstExtentRecord(uint32_t fileID, uint8_t forkType) {
  // Searches with start block 0, which sorts ahead of the fork's other overflow records. Callers
  // must test both fields of the result, since a node can come back with no valid index.
  const RecordPosition none;
  if (!HasTree()) return none;
  const ExtentsOverflowFileKey key(forkType, fileID, 0);
  RecordPosition p = FindRecordPosition(key.Bytes(), kExtentKeyBytes, 1);
  if (p.IsEmpty() || p.node == RecordPosition::kNone) return none;
  if (p.index >= 0xFFFF) return RecordPosition(p.node, RecordPosition::kNone);
  NodeBlock& node = GetNode(p.node);
  if (p.index >= node.GetRecordsCount()) return none;
  // The search may land on a record of another fork or file when this one has none, so a hit
  // counts only if its key matches.
  if (!MatchesExtentKey(node.GetRecord(static_cast<uint16_t>(p.index)), fileID, forkType)) return none;
  return p;
}

// Appends the extents of all the fork's overflow records to what the list already holds, in key
// order, following the leaf chain across nodes. The extents overflow file can have no such records
// itself, so its ID returns at once.
void ExtentsOverflowFile::CollectExtents(uint32_t fileID, uint8_t forkType, ExtentsDescriptorArray& list) {
  if (fileID == kExtentsFileID) return;
  const RecordPosition p = FindFirstExtentRecord(fileID, forkType);
  if (p.node == RecordPosition::kNone || p.index >= 0xFFFF) return;
  uint32_t node = p.node;
  uint32_t i = p.index;
  for (uint32_t steps = 0;; ++steps) {
    // A chain without loops cannot be longer than the tree has nodes. This bound ends the walk if
    // forward links form a cycle.
    if (steps > NodeCount()) ThrowInternal(COMMON_LINE_TAG, "Internal error: BTree node descriptor is corrupted");
    NodeBlock& n = GetNode(node);
    const uint32_t count = n.GetRecordsCount();
    for (; i < count; ++i) {
      const uint8_t* record = n.GetRecord(static_cast<uint16_t>(i));
      if (!MatchesExtentKey(record, fileID, forkType)) return;
      if (n.GetRecordSize(static_cast<uint16_t>(i)) < kExtentLeafRecordBytes) throw InvalidFileSystem(COMMON_LINE_TAG);
      list.LoadExtents(record + kExtentKeyBytes, kExtentsPerRecord);
    }
    const uint32_t next = n.GetForwardLink();
    if (next == 0 || next >= NodeCount()) return;
    // The fork goes on in the next leaf only if that leaf's first record matches, since the
    // records of one fork are neighbours in key order.
    NodeBlock& m = GetNode(next);
    if (KindOf(m) != kLeafNode || m.GetRecordsCount() == 0 || !MatchesExtentKey(m.GetRecord(0), fileID, forkType))
      return;
    node = next;
    i = 0;
  }
}

void ExtentsOverflowFile::DeleteExtentRecords(uint32_t fileID, uint8_t forkType) {
  if (fileID == kExtentsFileID) return;
  // Found again after every removal: a removal may free the node it
  // emptied and move the next record to another node's front.
  const uint64_t bound = static_cast<uint64_t>(LeafRecords()) + 1;
  for (uint64_t removed = 0;; ++removed) {
    const RecordPosition p = FindFirstExtentRecord(fileID, forkType);
    if (p.node == RecordPosition::kNone || p.index >= 0xFFFF) return;
    if (removed > bound) ThrowInternal(COMMON_LINE_TAG, "Internal error: BTree node descriptor is corrupted");
    // The key is copied out first because it lies in the very node that the removal changes.
    const KeyCopy key(GetNode(p.node).GetRecord(static_cast<uint16_t>(p.index)));
    RemoveRecordAt(key.bytes, key.size, p);
  }
}

// The startBlock argument goes into the key and is the fork block at which the record's first
// extent begins, as ForEachRecord supplies it. The extents are copied to a local buffer before the
// tree is touched.
void ExtentsOverflowFile::InsertExtentRecord(uint32_t fileID, uint8_t forkType, uint32_t startBlock,
                                             const uint8_t* record) {
  if (fileID == kExtentsFileID) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid file ID");
  uint8_t data[kExtentRecordBytes];
  std::memcpy(data, record, sizeof data);
  const ExtentsOverflowFileKey key(forkType, fileID, startBlock);
  InsertRecord(key.Bytes(), kExtentKeyBytes, data, kExtentRecordBytes, 1);
}

void ExtentsOverflowFile::LoadOverflowExtents(SpecialFile& file) {
  if (file.fileID == kExtentsFileID || !ForkHasOverflowExtents(file.forkData)) return;
  const uint32_t total = ForkTotalBlocks(file.forkData);
  // Equal totals mean the list is already complete, either from the fork data alone or from an
  // earlier call, so a second call does not append the same extents twice.
  if (total == file.currentExtents.TotalBlocks()) return;
  if (total < file.currentExtents.TotalBlocks())
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Special file of the volume is corrupted");
  CollectExtents(file.fileID, kDataForkType, file.currentExtents);
}

// Writes a special file's new place into its fork data: the first eight extents at offset 16 and
// the rest as overflow records. An empty destination list leaves everything as it was.
void ExtentsOverflowFile::UpdateDestinationForkData(SpecialFile& file) {
  ExtentsDescriptorArray& d = file.destinationExtents;
  if (d.ExtentCount() == 0) return;
  file.UpdateClumpSize();
  std::memcpy(file.forkData + 16, d.GetExtentRecord(0), kExtentRecordBytes);
  if (d.ExtentCount() <= kExtentsPerRecord) return;
  // The extents overflow file has nowhere to describe a ninth extent of its own, so it must fit in
  // eight.
  if (file.fileID == kExtentsFileID)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Destination volume is too low");
  // The old records go before the new ones come, because a new record may have the same start
  // block and therefore the same key.
  DeleteExtentRecords(file.fileID, kDataForkType);
  ForEachRecord(d, 1, [&](uint32_t start, const uint8_t* record) {
    InsertExtentRecord(file.fileID, kDataForkType, start, record);
  });
}

// Bad blocks cannot be moved, so no data is copied: the ranges are only cut to what remains on the
// destination and renumbered. All old records are deleted after they have been gathered and then
// built again from the reduced list.
void ExtentsOverflowFile::ConvertBadBlockFile() {
  ExtentsDescriptorArray list;
  list.SetNumbering(ExtentNumbering::SourceVolume);
  CollectExtents(kBadBlockFileID, kDataForkType, list);
  if (list.ExtentCount() == 0) return;
  DeleteExtentRecords(kBadBlockFileID, kDataForkType);
  const uint32_t first = manipulator->FirstUsableBlock();
  const uint32_t total = manipulator->DestinationTotalBlocks();
  // The same number of blocks is left out at both ends: 1000 blocks with a first usable block of 2
  // give 2 to 997. If the two margins use up the volume, the range is empty and no bad block is
  // kept.
  const BlockArea usable = total > 2ull * first ? BlockArea(first, total - 1 - first) : BlockArea();
  const bool noOverlap = manipulator->NoOverlap();
  // Runs from the back so that removing an extent does not shift the ones still to be examined.
  for (uint32_t i = list.ExtentCount(); i > 0; --i) {
    const uint8_t* d = list.GetExtent(i - 1);
    const uint32_t s = Common::GetBE32(d);
    const uint32_t c = Common::GetBE32(d + 4);
    BlockArea kept;
    if (c != 0) {
      const BlockArea extent(s, s + c - 1);
      kept = noOverlap ? (usable.IsEmpty() ? BlockArea() : Intersect(extent, usable))
                       : manipulator->DestinationAreaOf(extent);
    }
    if (kept.IsEmpty()) {
      list.RemoveExtent(i - 1);
      continue;
    }
    list.SetExtent(i - 1, kept.begin, kept.Size());
    // Marks the bad blocks in the Destination map as well, under their new numbers.
    allocationFile->SetBlocks(ConverterBitmap::Destination, kept.begin, kept.Size(), true);
  }
  list.SetNumbering(ExtentNumbering::DestinationVolume);
  // Starts at record 0 because this file has no fork data to hold its first eight extents. The key
  // starts are summed again from 0, since cut or dropped extents have shortened the list.
  ForEachRecord(list, 0, [&](uint32_t start, const uint8_t* record) {
    InsertExtentRecord(kBadBlockFileID, kDataForkType, start, record);
  });
}

void ExtentsOverflowFile::ConvertForkRecords() {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: Not implemented");
}

bool ExtentsOverflowFile::ConvertFork(uint32_t, uint8_t, uint8_t*) {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: Not implemented");
}

// ---- catalog ----

SpecialFile* CatalogFile::JournalFileOf(uint32_t id) {
  if (journalFiles == nullptr || !context->JournalKnown()) return nullptr;
  if (id == context->journalInfoBlockID) return &journalFiles->infoBlockFile;
  if (id == context->journalFileID) return &journalFiles->journalFile;
  return nullptr;
}

// The place comes from the special file's own destination extents, whatever the catalog record
// says, and no data is copied here. The result is always true, so the catalog record is rewritten.
bool CatalogFile::TakeJournalPlace(SpecialFile& file, ExtentsDescriptorArray& newList) {
  allocationFile->PlaceOnDestination(file);
  newList = file.destinationExtents;
  return true;
}

// This and the three overrides below test for the journal files first, so those two files take
// their planned place whichever class their old extents fall into. All other files go on to the
// general handler.
bool CatalogFile::KeepExtents(uint32_t id, ExtentsDescriptorArray& oldList, ExtentsDescriptorArray& newList) {
  if (SpecialFile* journal = JournalFileOf(id)) return TakeJournalPlace(*journal, newList);
  return SpecialFileWithBTree::KeepExtents(id, oldList, newList);
}

bool CatalogFile::TranslateExtents(uint32_t id, ExtentsDescriptorArray& oldList, ExtentsDescriptorArray& newList) {
  if (SpecialFile* journal = JournalFileOf(id)) return TakeJournalPlace(*journal, newList);
  return SpecialFileWithBTree::TranslateExtents(id, oldList, newList);
}

bool CatalogFile::MapOverlapExtents(uint32_t id, ExtentsDescriptorArray& oldList, ExtentsDescriptorArray& newList) {
  if (SpecialFile* journal = JournalFileOf(id)) return TakeJournalPlace(*journal, newList);
  return SpecialFileWithBTree::MapOverlapExtents(id, oldList, newList);
}

bool CatalogFile::RelocateExtents(uint32_t id, ExtentsDescriptorArray& oldList, ExtentsDescriptorArray& newList) {
  if (SpecialFile* journal = JournalFileOf(id)) return TakeJournalPlace(*journal, newList);
  return SpecialFileWithBTree::RelocateExtents(id, oldList, newList);
}

// Converts one 80-byte fork in place and returns whether it changed. An empty first descriptor
// means a fork without blocks. The two extent lists are members reused for each fork, so they are
// cleared before use.
bool CatalogFile::ConvertFork(uint32_t id, uint8_t forkType, uint8_t* fork) {
  if (Common::GetBE32(fork + 16) == 0 && Common::GetBE32(fork + 20) == 0) return false;
  oldExtents.Clear();
  newExtents.Clear();
  oldExtents.SetNumbering(ExtentNumbering::SourceVolume);
  newExtents.SetNumbering(ExtentNumbering::DestinationVolume);
  oldExtents.LoadExtents(fork + 16, kExtentsPerRecord);
  extentsOverflowFile->CollectExtents(id, forkType, oldExtents);
  // Taken before classification, because ClassifyExtents may cut extents and raise the count past
  // eight although the tree holds no record for this fork.
  const bool hadRecords = oldExtents.ExtentCount() > kExtentsPerRecord;
  const uint32_t cls = ClassifyExtents(*manipulator, oldExtents);
  // For an unchanged fork both the fork data and its overflow records are still right, so neither
  // is touched.
  if (!HandleExtents(cls, id, oldExtents, newExtents)) return false;
  if (newExtents.ExtentCount() == 0) ThrowExtentCorrupted();
  std::memcpy(fork + 16, newExtents.GetExtentRecord(0), kExtentRecordBytes);
  // A journal file may get a different number of blocks at its new place, so its sizes are set
  // again from the new list. For example, 2048 blocks of 8 sectors of 512 bytes give a logical
  // size of 8388608.
  if (JournalFileOf(id) != nullptr) {
    const uint32_t side = newExtents.Numbering() == ExtentNumbering::DestinationVolume ? 1 : 0;
    const uint64_t blockBytes =
        static_cast<uint64_t>(manipulator->SectorSize(side)) * manipulator->SourceSectorsPerBlock();
    SetForkTotalBlocks(fork, newExtents.TotalBlocks());
    SetForkLogicalSize(fork, newExtents.TotalBlocks() * blockBytes);
  }
  // Old records are removed even if the new list fits in eight extents, as they would otherwise
  // still describe the old blocks. Removing them before the insertion also keeps equal keys from
  // meeting.
  if (hadRecords) extentsOverflowFile->DeleteExtentRecords(id, forkType);
  ForEachRecord(newExtents, 1, [&](uint32_t start, const uint8_t* record) {
    extentsOverflowFile->InsertExtentRecord(id, forkType, start, record);
  });
  return true;
}

// Walks the leaf chain from the first leaf and converts both forks of every file record. Record
// count and record sizes in the catalog stay the same, so the count can be read once per node.
void CatalogFile::ConvertForkRecords() {
  if (ForkTotalBlocks(forkData) == 0 || !HasTree()) return;
  if (FirstLeafNode() == 0 || LastLeafNode() == 0) return;
  uint32_t node = FirstLeafNode();
  for (uint32_t steps = 0; node != 0; ++steps) {
    if (steps > NodeCount() || node >= NodeCount()) ThrowCatalogCorrupted();
    if (KindOf(GetNode(node)) != kLeafNode) ThrowCatalogCorrupted();
    bool dirty = false;
    const uint32_t count = GetNode(node).GetRecordsCount();
    for (uint32_t i = 0; i < count; ++i) {
      const uint16_t r = static_cast<uint16_t>(i);
      NodeBlock& n = GetNode(node);
      const uint32_t size = DataSizeOf(n, r);
      // Folder and thread records have no forks and are passed over. The size is tested first so
      // that the two-byte type can be read.
      if (size < 2 || static_cast<int16_t>(Common::GetBE16(DataOf(n, r))) != kCatalogFileRecord) continue;
      if (size < kCatalogFileRecordBytes) ThrowCatalogCorrupted();
      const uint32_t id = Common::GetBE32(DataOf(n, r) + 8);
      // The fork data is rewritten in place in the node; the conversion
      // works in the extents overflow tree and never lends this node's
      // buffer away, but the record is looked up again all the same.
      const bool data = ConvertFork(id, kDataForkType, DataOf(GetNode(node), r) + 88);
      const bool resource = ConvertFork(id, kResourceForkType, DataOf(GetNode(node), r) + 168);
      // Both conversions have already run when their results are joined, so a changed data fork
      // does not cause the resource fork to be skipped.
      dirty = dirty || data || resource;
    }
    if (dirty) {
      // Nodes in which no fork changed are neither marked nor committed.
      GetNode(node).SetModified(true);
      Commit();
    }
    node = GetNode(node).GetForwardLink();
  }
}

// ---- attributes ----

bool SameAttribute(const uint8_t* a, const uint8_t* b) {
  const uint32_t sizeA = KeySizeOf(a);
  const uint32_t sizeB = KeySizeOf(b);
  if (sizeA < kAttrKeyFixedBytes || sizeB < kAttrKeyFixedBytes) return false;
  const uint32_t lengthA = Common::GetBE16(a + 12);
  const uint32_t lengthB = Common::GetBE16(b + 12);
  if (Common::GetBE32(a + 4) != Common::GetBE32(b + 4) || lengthA != lengthB) return false;
  // The name has two bytes per character and must lie within the key's stated size. This test
  // comes before memcmp, so a false name length cannot make it read beyond the key.
  if (kAttrKeyFixedBytes + 2 * lengthA > sizeA || kAttrKeyFixedBytes + 2 * lengthB > sizeB) return false;
  return std::memcmp(a + kAttrKeyFixedBytes, b + kAttrKeyFixedBytes, 2 * lengthA) == 0;
}

namespace {

// A record too short to hold a type gives 0, which callers treat as a record without a fork.
uint32_t AttrType(NodeBlock& node, uint16_t i) {
  return DataSizeOf(node, i) < 4 ? 0 : Common::GetBE32(DataOf(node, i));
}

// The offset of the eight descriptors in an attribute record of this type.
uint32_t DescriptorsOffset(uint32_t type) { return type == kAttrForkData ? 8 + 16 : 8; }

// The type of record r when a fork begins there: a fork record, or an
// extents record that follows no fork of its file and name (those belong to
// the fork before them). 0 otherwise. The key of the last fork begun is
// kept in `last`.
uint32_t ForkHeadAt(NodeBlock& n, uint16_t r, uint8_t* last, bool& haveLast) {
  const uint32_t type = AttrType(n, r);
  if (type != kAttrForkData && type != kAttrExtents) return 0;
  if (type == kAttrExtents && haveLast && SameAttribute(n.GetRecord(r), last)) return 0;
  // Checked once here, so that callers may read the eight descriptors of a fork head without
  // another size test.
  if (DataSizeOf(n, r) < (type == kAttrForkData ? kAttrForkDataBytes : kAttrExtentsBytes))
    ThrowAttributesCorrupted();
  const uint32_t size = KeySizeOf(n.GetRecord(r));
  // The key must fit the caller's buffer, into which it is copied next.
  if (size > kKeyBufferBytes) ThrowNoFreeSpace();
  std::memcpy(last, n.GetRecord(r), size);
  haveLast = true;
  return type;
}

}  // namespace

AttributesFile::AttributesFile(HFSPlusRawVolumeManipulator& volume, VolumeBitmapConverter& allocation,
                               ExtentsOverflowFileInterface& extentsFile, uint8_t* fork, uint16_t nodeSize,
                               SpecialFilesContext& shared)
    : SpecialFileWithBTree(kAttributesFileID, volume, allocation, fork, shared, nodeSize, 268, 88),
      extentsOverflowFile(&extentsFile) {
  continuation_.SetNumbering(ExtentNumbering::SourceVolume);
  if (ForkTotalBlocks(forkData) == 0 || !HasTree()) return;
  // The file's own overflow extents are added before the node map is read, because parts of the
  // tree may lie beyond its first eight extents.
  extentsFile.LoadOverflowExtents(*this);
  ReadMap();
  // The destination's attributes file was planned from the source's
  // nodes. A fork whose new extents pass eight continues in new records:
  // when the nodes they may take are not free, refuse now, before any
  // write, rather than fail half way through the conversion.
  const uint32_t need = WorstCaseExtraNodes();
  // One node more than the worst case must be free: a need of 4 is refused with 4 free nodes and
  // accepted with 5.
  if (need != 0 && static_cast<uint64_t>(need) + 1 > FreeNodes()) throw ResizeImpossible(COMMON_LINE_TAG);
}

// Collects the extents records that follow a fork's head, across leaves if needed, and returns how
// many there were. The index may equal the node's record count, in which case the search simply
// goes on in the next leaf.
uint32_t AttributesFile::GatherContinuation(uint32_t node, uint32_t index, const uint8_t* headKey,
                                            ExtentsDescriptorArray& list) {
  uint32_t gathered = 0;
  for (uint32_t steps = 0;; ++steps) {
    if (steps > NodeCount()) ThrowAttributesCorrupted();
    NodeBlock& n = GetNode(node);
    const uint32_t count = n.GetRecordsCount();
    for (; index < count; ++index) {
      const uint16_t r = static_cast<uint16_t>(index);
      if (!SameAttribute(n.GetRecord(r), headKey) || AttrType(n, r) != kAttrExtents) return gathered;
      if (DataSizeOf(n, r) < kAttrExtentsBytes) ThrowAttributesCorrupted();
      list.LoadExtents(DataOf(n, r) + 8, kExtentsPerRecord);
      ++gathered;
    }
    const uint32_t next = n.GetForwardLink();
    if (next == 0 || next >= NodeCount() || KindOf(GetNode(next)) != kLeafNode) return gathered;
    node = next;
    index = 0;
  }
}

void AttributesFile::DeleteContinuation(const uint8_t* headKey) {
  const KeyCopy head(headKey);
  KeyCopy after(headKey);
  // Raising the start block by one makes the search begin behind the head, which must stay. With a
  // head at 0 the search key is 1, and a continuation record at 40 is found.
  Common::PutBE32(after.bytes + 8, Common::GetBE32(head.bytes + 8) + 1);
  const uint64_t bound = static_cast<uint64_t>(LeafRecords()) + 1;
  for (uint64_t removed = 0;; ++removed) {
    const RecordPosition p = FindRecordPosition(after.bytes, after.size, 1);
    if (p.IsEmpty() || p.node == RecordPosition::kNone) return;
    NodeBlock& n = GetNode(p.node);
    if (p.index >= n.GetRecordsCount()) return;
    const uint16_t r = static_cast<uint16_t>(p.index);
    // Reaching another attribute or another type of record means that no continuation is left.
    // This is the normal end of the loop.
    if (!SameAttribute(n.GetRecord(r), head.bytes) || AttrType(n, r) != kAttrExtents) return;
    if (removed > bound) ThrowAttributesCorrupted();
    // Copied because the removal changes the node that holds the key.
    const KeyCopy key(n.GetRecord(r));
    RemoveRecordAt(key.bytes, key.size, p);
  }
}

void AttributesFile::InsertContinuation(const uint8_t* headKey, uint32_t headStart, ExtentsDescriptorArray& list) {
  // Record 0 is left out, as the head holds the first eight extents. The key start counts from the
  // head's own start: a head at 100 whose eight extents cover 40 blocks is continued at 140.
  ForEachRecord(list, 1, [&](uint32_t start, const uint8_t* record) {
    KeyCopy key(headKey);
    Common::PutBE32(key.bytes + 8, headStart + start);
    // Zeroed first, so the four bytes between the type and the descriptors are written as zeros.
    uint8_t data[kAttrExtentsBytes] = {};
    Common::PutBE32(data, kAttrExtents);
    std::memcpy(data + 8, record, kExtentRecordBytes);
    InsertRecord(key.bytes, key.size, data, kAttrExtentsBytes, 1);
  });
}

// Makes the same walk as the conversion but writes nothing. It finds the fork heads with the same
// ForkHeadAt, so both agree on where forks begin; the two must be kept in step.
uint32_t AttributesFile::WorstCaseExtraNodes() {
  if (!HasTree() || FirstLeafNode() == 0 || LastLeafNode() == 0) return 0;
  ExtentsDescriptorArray scratch;
  uint8_t lastHead[kKeyBufferBytes] = {};
  bool haveHead = false;
  uint64_t records = 0;
  uint32_t node = FirstLeafNode();
  for (uint32_t steps = 0; node != 0; ++steps) {
    if (steps > NodeCount() || node >= NodeCount()) ThrowAttributesCorrupted();
    if (KindOf(GetNode(node)) != kLeafNode) ThrowAttributesCorrupted();
    const uint32_t count = GetNode(node).GetRecordsCount();
    for (uint32_t i = 0; i < count; ++i) {
      NodeBlock& n = GetNode(node);
      const uint16_t r = static_cast<uint16_t>(i);
      const uint32_t type = ForkHeadAt(n, r, lastHead, haveHead);
      if (type == 0) continue;
      const KeyCopy head(n.GetRecord(r));
      scratch.Clear();
      scratch.SetNumbering(ExtentNumbering::SourceVolume);
      scratch.LoadExtents(DataOf(n, r) + DescriptorsOffset(type), kExtentsPerRecord);
      GatherContinuation(node, i + 1, head.bytes, scratch);
      if (scratch.ExtentCount() == 0) continue;
      const uint32_t cls = ClassifyExtents(*manipulator, scratch);
      // Kept forks retain their records, so they can need no new ones.
      if (cls == kKeepClass) continue;
      // Kept in number by the other classes; a relocated fork may come
      // back in as many extents as it has blocks.
      const uint64_t extents = cls == kRelocateClass ? scratch.TotalBlocks() : scratch.ExtentCount();
      // Rounds up to whole records and takes off the head. A relocated fork of 20 blocks may end
      // in 20 extents, that is 3 records, of which 2 are extra. Continuation records that exist
      // already are not deducted, so the estimate stays on the high side.
      if (extents > kExtentsPerRecord) records += (extents + kExtentsPerRecord - 1) / kExtentsPerRecord - 1;
    }
    node = GetNode(node).GetForwardLink();
  }
  if (records == 0) return 0;
  // Each record inserted may push a node's tail into a new node at every
  // level and grow the tree a level; one map node on top.
  const uint64_t nodes = records * (TreeDepth() + 2ull) + 1;
  // The sum is kept in 64 bits and capped here; the cap is still far more than a tree could have
  // free. For scale, 2 records in a tree of depth 2 give 2 * 4 + 1 = 9 nodes.
  return nodes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(nodes);
}

// Expects continuation_ to hold the fork's further extents already. Only the first eight new
// extents are written to the fork; the caller reads the rest from newExtents, so that list must
// not be cleared in between.
bool AttributesFile::ConvertFork(uint32_t id, uint8_t, uint8_t* fork) {
  if (Common::GetBE32(fork + 16) == 0 && Common::GetBE32(fork + 20) == 0) return false;
  oldExtents.Clear();
  newExtents.Clear();
  oldExtents.SetNumbering(ExtentNumbering::SourceVolume);
  newExtents.SetNumbering(ExtentNumbering::DestinationVolume);
  oldExtents.LoadExtents(fork + 16, kExtentsPerRecord);
  // The fork's further extents, from the extents records the walk found
  // after its record; newExtents keeps all of the new ones for the walk to
  // continue past eight.
  oldExtents.AppendArray(continuation_);
  const uint32_t cls = ClassifyExtents(*manipulator, oldExtents);
  if (!HandleExtents(cls, id, oldExtents, newExtents)) return false;
  if (newExtents.ExtentCount() == 0) ThrowExtentCorrupted();
  std::memcpy(fork + 16, newExtents.GetExtentRecord(0), kExtentRecordBytes);
  return true;
}

// Converts each attribute fork together with its continuation records. Unlike the catalog walk,
// this one inserts and removes records in the very tree it is walking, so positions and node
// references must be fetched again after each change.
void AttributesFile::ConvertForkRecords() {
  if (ForkTotalBlocks(forkData) == 0 || !HasTree()) return;
  if (FirstLeafNode() == 0 || LastLeafNode() == 0) return;
  uint8_t lastHead[kKeyBufferBytes] = {};
  bool haveHead = false;
  uint32_t node = FirstLeafNode();
  // Records inserted add nodes to the chain; each node is still met once.
  for (uint64_t steps = 0; node != 0; ++steps) {
    // NodeCount is read again on each step, so the bound grows with the nodes that insertions add,
    // yet a cycle in the links is still caught.
    if (steps > 2ull * NodeCount() + 2 || node >= NodeCount()) ThrowAttributesCorrupted();
    if (KindOf(GetNode(node)) != kLeafNode) ThrowAttributesCorrupted();
    bool dirty = false;
    // The record count is asked for on each pass, because the loop may go on in another node after
    // a rewrite.
    for (uint32_t i = 0; i < GetNode(node).GetRecordsCount(); ++i) {
      NodeBlock& n = GetNode(node);
      const uint16_t r = static_cast<uint16_t>(i);
      const uint32_t type = ForkHeadAt(n, r, lastHead, haveHead);
      if (type == 0) continue;
      // A copy is needed because the head's key is used again after records around it have been
      // deleted and inserted.
      const KeyCopy head(n.GetRecord(r));
      const uint32_t id = Common::GetBE32(head.bytes + 4);
      const uint32_t headStart = Common::GetBE32(head.bytes + 8);
      continuation_.Clear();
      continuation_.SetNumbering(ExtentNumbering::SourceVolume);
      // Begins right after the head. The number of records found decides below whether there is
      // anything to delete.
      const uint32_t further = GatherContinuation(node, i + 1, head.bytes, continuation_);
      bool changed = false;
      if (type == kAttrForkData) {
        changed = ConvertFork(id, kDataForkType, DataOf(GetNode(node), r) + 8);
      } else {
        // An extents record with no fork record before it: a fork of its
        // own for the conversion.
        uint8_t scratch[80] = {};
        const uint8_t* descriptors = DataOf(GetNode(node), r) + 8;
        std::memcpy(scratch + 16, descriptors, kExtentRecordBytes);
        uint32_t total = 0;
        for (uint32_t k = 0; k < kExtentsPerRecord; ++k) {
          const uint32_t c = Common::GetBE32(scratch + 16 + 8 * k + 4);
          // The first zero count ends the used descriptors, so later slots do not add to the
          // total.
          if (c == 0) break;
          total += c;
        }
        const uint32_t side = alternateExtents.Numbering() == ExtentNumbering::DestinationVolume ? 1 : 0;
        // The temporary fork gets matching sizes as well, so that it has the same form as a stored
        // one. Only its extents are copied back into the record.
        SetForkTotalBlocks(scratch, total);
        SetForkLogicalSize(scratch, static_cast<uint64_t>(total) * manipulator->SectorSize(side) *
                                        manipulator->SourceSectorsPerBlock());
        changed = ConvertFork(id, kDataForkType, scratch);
        if (changed) std::memcpy(DataOf(GetNode(node), r) + 8, scratch + 16, kExtentRecordBytes);
      }
      continuation_.Clear();
      // An unchanged fork leaves its continuation records valid, so nothing more is done for it.
      if (!changed) continue;
      GetNode(node).SetModified(true);
      dirty = true;
      // With no old continuation and at most eight new extents, rewriting the head was enough, and
      // the tree keeps its shape.
      if (further == 0 && newExtents.ExtentCount() <= kExtentsPerRecord) continue;
      // The fork's extents records written anew: never cut, continued
      // past eight in records of the same file and name.
      DeleteContinuation(head.bytes);
      InsertContinuation(head.bytes, headStart, newExtents);
      // The tree changed around the fork's record: go on after it.
      const RecordPosition p = FindRecordPosition(head.bytes, head.size, 1);
      // The head was never removed, so the search has to find exactly its key again.
      if (p.IsEmpty() || p.node >= NodeCount()) ThrowAttributesCorrupted();
      NodeBlock& at = GetNode(p.node);
      if (p.index >= at.GetRecordsCount() ||
          CompareAttributeKeys(at.GetRecord(static_cast<uint16_t>(p.index)), head.bytes) != 0)
        ThrowAttributesCorrupted();
      // The insertions may have moved the head to another node. The changes are committed before
      // the walk goes on there.
      if (p.node != node) {
        Commit();
        node = p.node;
      }
      // The loop's increment now leads to the record after the head. The new continuation records
      // met there are not converted a second time, because ForkHeadAt still has this head as the
      // last one.
      i = p.index;
    }
    if (dirty) Commit();
    manipulator->ReportProgress();
    node = GetNode(node).GetForwardLink();
  }
}

}  // namespace hfsplus
}  // namespace resizer
