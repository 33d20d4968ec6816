/*
 * Decides how the records marked in rewriteRecords_ reach the destination layout. CheckFileRecords
 * picks the records and CheckFileRecord tries RewriteRecord on a loaded copy; a mark that stays
 * set means the record can be converted in place. When the trial raises FullCopyingRequired,
 * RebuildFile joins the converted attributes of the whole file in a chain, LayOutFile spreads them
 * over records under a new attribute list, and WriteFileRecords queues the images in
 * pendingRecords_. Rebuilt records lose their marks, and queuedRecords_ holds the queued numbers
 * so that a leftover record of a rebuilt file is noticed.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_format.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {

using namespace ntfs;

namespace {

// Header size of the list attribute that LayOutFile builds. The attribute has no name, so its name
// offset and its value offset both take this value.
constexpr uint32_t kListValueOffset = attr::kResidentHeader;
// LayOutFile raises its search for free records to this number, so that search hands out no lower
// record.
constexpr uint32_t kFirstFreeExtension = 24;
// Extension records up to this number keep their sequence number in a rebuild, and the MFT takes
// this very record as its first extension when it has none.
constexpr uint32_t kLastReserved = 15;

// Names are UTF-16, so a four-character name adds 8 bytes before the sum is rounded up to a
// multiple of 8. LayOutFile sizes the list with this function and then fills it in the same steps,
// so both walks have to agree.
uint32_t EntryLength(const AttrNode& node) {
  return (ale::kSmallest + 2u * node.Data()[attr::kNameLength] + 7u) & ~7u;
}

// Skips 0 on the wrap: 0xFFFF is followed by 1.
uint16_t NextSequence(uint16_t sequence) { return static_cast<uint16_t>(sequence == 0xFFFF ? 1 : sequence + 1); }

// Numbers past the end of the bitmap are ignored, so callers need no range check of their own.
void Unmark(Bitmap& bitmap, uint32_t number) {
  if (number < bitmap.BitCount()) bitmap.Set(number, false);
}

// A number the bitmap does not cover counts as not marked, which makes CheckFileRecord reject such
// a base.
bool Marked(const Bitmap& bitmap, uint32_t number) { return number < bitmap.BitCount() && bitmap.Test(number); }

// First fit over the free space of the records, the leftmost record that
// holds a length found through a tree of maxima.
class FirstFit {
 public:
  // The leaves start at index size_, a power of two, and an inner node i holds the larger of nodes
  // 2i and 2i + 1, so tree_[1] is the largest free space. Leaves past the given records stay 0.
  // Space {10, 40, 30} gives size_ 4, leaves 10, 40, 30, 0, inner nodes 40 and 30, and root 40.
  explicit FirstFit(const std::vector<uint32_t>& space) {
    while (size_ < space.size()) size_ *= 2;
    tree_.assign(2 * size_, 0);
    for (size_t i = 0; i < space.size(); ++i) tree_[size_ + i] = space[i];
    // Runs from the last inner node down to the root, as each maximum needs its two children
    // first.
    for (size_t i = size_ - 1; i >= 1; --i) tree_[i] = std::max(tree_[2 * i], tree_[2 * i + 1]);
  }
  // The record that takes `length`, its space lowered; kNone when none.
  uint32_t Take(uint32_t length) {
    if (tree_[1] < length) return kNone;
    // The left child is preferred, and the parent's maximum guarantees that one of the two fits.
    // With {10, 40, 30}, Take(25) goes to node 2 and then leaf 5, returns 1 and leaves 15 there; a
    // second Take(25) finds only 15 on the left and returns 2.
    size_t i = 1;
    while (i < size_) i = tree_[2 * i] >= length ? 2 * i : 2 * i + 1;
    tree_[i] -= length;
    const uint32_t index = static_cast<uint32_t>(i - size_);
    // The path up to the root is recomputed so that the next Take sees the lowered space. With a
    // single record the leaf is the root and nothing is left to update.
    for (i /= 2; i >= 1; i /= 2) tree_[i] = std::max(tree_[2 * i], tree_[2 * i + 1]);
    return index;
  }

 private:
  size_t size_ = 1;
  std::vector<uint32_t> tree_;
};

// Attributes of a record other than its unnamed list.
uint32_t CountOwnAttributes(FileRecord& record) {
  // RebuildFile compares this count with the attributes it found through list entries, which
  // reveals an attribute that no entry names.
  uint32_t n = 0;
  for (uint8_t* a = record.FirstAttribute(); GetLE32(a) != attr::kEnd; a = NextAttribute(a))
    if (!(GetLE32(a) == type::kAttributeList && a[attr::kNameLength] == 0)) ++n;
  return n;
}

}  // namespace

uint64_t NTFSProcessor::MakeRecordReference(const FileRecord& record) {
  return MakeFileReference(record.Number(), record.SequenceNumber());
}

// Takes an image whose fixups are already in place; WriteFileRecords calls PrepareFixups before it
// hands over a blank record. The image is moved into the node, and the node into the queue.
void NTFSProcessor::QueueProtectedImage(uint32_t number, std::vector<uint8_t> image) {
  // With the queue empty, no earlier image is waiting any more, so the numbers noted for them are
  // forgotten before this one is added.
  if (pendingRecords_.Empty()) queuedRecords_.clear();
  auto node = std::make_unique<PendingRecordImage>();
  node->number = number;
  node->image = std::move(image);
  pendingRecords_.Append(std::move(node));
  queuedRecords_.insert(number);
}

void NTFSProcessor::QueueRecordImage(FileRecord& record) {
  std::vector<uint8_t> image(bytesPerRecord_, 0);
  record.Save(image.data());
  QueueProtectedImage(record.Number(), std::move(image));
}

// Chooses records in one of two ways. The full walk visits every marked record; it is taken
// outside system mode, when the cluster size changes, or when only some records are kept.
// Otherwise just the marked records of the files in kSystemFiles are checked. A non-null limit
// narrows the marks in the second way, and in both it loses its own mark for a record that needs
// no rewrite.
void NTFSProcessor::CheckFileRecords(bool systemMode, Bitmap* limit) {
  FileRecord record(*this, false);
  if (!systemMode || sectorsPerBlock_ != destination_->sectorsPerBlock_ || keptRecordsOn_ != 0) {
    const uint32_t end = std::min(mftRecordCount_, rewriteRecords_.BitCount());
    for (uint32_t r = 0; r < end; ++r) {
      if (!rewriteRecords_.Test(r)) continue;
      // When only some records are kept, a marked record that is not in use is skipped;
      // CheckFileRecord would throw for a base record that the MFT bitmap shows as free.
      if (keptRecordsOn_ != 0 && !Marked(mftBitmap_, r)) continue;
      record.Load(r);
      CheckFileRecord(record, limit);
    }
    return;
  }
  // All marks are dropped first and set again below only for records that belong to one of the
  // system files and are marked in limit, so no other file keeps a mark.
  if (limit != nullptr) rewriteRecords_.SetRange(0, rewriteRecords_.BitCount(), false);
  static constexpr uint32_t kSystemFiles[] = {record::kMft, record::kLogFile, record::kBitmap, record::kBadClus};
  FileRecord other(*this, false);
  for (uint32_t system : kSystemFiles) {
    record.Load(system);
    std::vector<uint64_t> references;
    {
      // The set is built over record, so it is confined to this block and gone before record is
      // loaded again.
      AttrSet set(record);
      references = CollectFileRecords(set);
    }
    if (limit != nullptr)
      for (uint64_t reference : references) {
        const uint32_t number = RecordNumberOf(reference);
        if (Marked(*limit, number) && number < rewriteRecords_.BitCount()) rewriteRecords_.Set(number, true);
      }
    // Taken while record still holds the base as loaded, since checking it can change it in
    // memory.
    const uint64_t systemReference = MakeRecordReference(record);
    for (uint64_t reference : references) {
      const uint32_t number = RecordNumberOf(reference);
      if (!Marked(rewriteRecords_, number)) continue;
      if (number == system) {
        record.Load(system);
        CheckFileRecord(record, limit);
        continue;
      }
      // An extension record has to pass CheckReference and name this very base, number and
      // sequence alike; otherwise the list and the record disagree about the owner.
      other.Load(number);
      other.CheckReference(reference);
      if (other.BaseReference() != systemReference) throw InvalidFileReference(COMMON_LINE_TAG);
      CheckFileRecord(other, limit);
    }
  }
}

// Tries the conversion without saving the record and leaves the outcome in the bitmaps: the mark
// stays when RewriteRecord reports a change, and goes when nothing changes or the file was
// rebuilt. The record may be an extension; its base then decides whether the file is in use and
// which file a rebuild covers.
void NTFSProcessor::CheckFileRecord(FileRecord& record, Bitmap* limit) {
  const uint64_t baseReference = record.BaseReference();
  const uint32_t base = baseReference != 0 ? RecordNumberOf(baseReference) : record.Number();
  if (!Marked(mftBitmap_, base)) throw InvalidFileReference(COMMON_LINE_TAG);
  if (pendingRecords_.Empty()) queuedRecords_.clear();
  // A rebuild unmarks the records that the file's list names, so a record still marked while its
  // base sits in the queue is one the list does not name.
  if (queuedRecords_.count(base) != 0) throw CorruptAttributeList(COMMON_LINE_TAG);
  const uint32_t number = record.Number();
  if (!NeedsRewrite(record)) {
    Unmark(rewriteRecords_, number);
    if (limit != nullptr) Unmark(*limit, number);
    return;
  }
  // Noted before the trial, which may change the sequence number in the record.
  const uint64_t rebuilt = baseReference != 0 ? baseReference : MakeRecordReference(record);
  try {
    // With a null second argument RewriteRecord limits its runlists to the size of a record and
    // raises FullCopyingRequired where an extent would have to be removed.
    if (!RewriteRecord(record, nullptr)) Unmark(rewriteRecords_, number);
    return;
  } catch (const FullCopyingRequired&) {
    // These three files are not rebuilt; for them the exception goes on to the caller.
    if (base == record::kMftMirr || base == record::kLogFile || base == record::kVolume) throw;
  }
  // The rebuild reads every record of the file afresh from the source.
  RebuildFile(rebuilt);
  // RebuildFile clears the mark of each record it goes through, so a mark still set shows that the
  // base's list does not name this record.
  if (Marked(rewriteRecords_, number)) throw CorruptAttributeList(COMMON_LINE_TAG);
}

// Reads all records of a file, converts them with no limit on the runlist size and joins their
// attributes in one chain. The chain goes into the base record alone if it fits, and to LayOutFile
// if not. The reference must lead to a base record, not to an extension.
void NTFSProcessor::RebuildFile(uint64_t baseReference) {
  const uint32_t baseNumber = RecordNumberOf(baseReference);
  FileRecord base(*this, true);
  base.Load(baseNumber);
  base.CheckReference(baseReference);
  if (base.BaseReference() != 0) throw InvalidFileReference(COMMON_LINE_TAG);
  const uint32_t firstAttribute = GetLE16(base.Data() + frh::kFirstAttribute);
  // Bytes for attributes in one record: 8 are held back for the end marker, and the rest is
  // rounded down to a multiple of 8. A 1024-byte record whose attributes start at 56 has 1024 - 8
  // - 56 = 960.
  const uint32_t room = (bytesPerRecord_ - 8 - firstAttribute) & ~7u;
  NTFSProcessor& d = *destination_;

  AttrChain chain;
  std::vector<uint64_t> references;
  std::vector<uint8_t> oldList;  // a non-resident list after the rewrite
  uint32_t removed = 0;
  const uint8_t* listAttribute = base.FindAttr(type::kAttributeList, 0, nullptr, 0);
  if (listAttribute == nullptr) {
    Unmark(rewriteRecords_, baseNumber);
    RewriteRecord(base, &removed);
    references.push_back(baseReference);
    AttrLink* tail = &chain.head;
    for (uint8_t* a = base.FirstAttribute(); GetLE32(a) != attr::kEnd; a = NextAttribute(a)) {
      AppendAttributeCopy(*tail, a);
      tail = &(*tail)->next;
    }
  } else {
    // Noted now because the rewrite below can shift attributes, after which listAttribute may
    // point elsewhere.
    const bool nonResident = IsNonResident(listAttribute);
    std::vector<uint8_t> list;
    std::unique_ptr<AttrSet> set;
    if (!nonResident) {
      // A resident list is converted by RewriteRecord together with its record, so the set is
      // built afterwards and shows the new start VCNs.
      RewriteRecord(base, &removed);
      set = std::make_unique<AttrSet>(base);
    } else {
      // A non-resident list is reached through its old runlist, so the set has to exist before
      // RewriteRecord replaces the runs with destination clusters.
      set = std::make_unique<AttrSet>(base);
      indexRewrite_[kIndexLevels - 1] -= set->ListReaddressingSize();
      d.indexRewrite_[kIndexLevels - 1] -= set->ListReaddressingSize();
      RewriteRecord(base, &removed);
      // Searched again since the rewrite can shift the attribute. The copy keeps the converted
      // runlist for MakeAttrlistPatch.
      const uint8_t* again = base.FindAttr(type::kAttributeList, 0, nullptr, 0);
      if (again == nullptr) ThrowInternal(COMMON_LINE_TAG, "Internal error: attribute list lost after update");
      oldList.assign(again, again + GetLE32(again + attr::kLength));
    }
    list.assign(set->ListData(), set->ListData() + set->ListLength());
    references = CollectFileRecords(*set);
    set.reset();
    // Brings the base to index 0 and keeps the order of the others: with base 5, {40, 5, 61}
    // becomes {5, 40, 61}. LayOutFile and WriteFileRecords take index 0 as the base.
    const auto at = std::find_if(references.begin(), references.end(),
                                 [&](uint64_t r) { return RecordNumberOf(r) == baseNumber; });
    if (at == references.end()) throw InvalidFileReference(COMMON_LINE_TAG);
    std::rotate(references.begin(), at, at + 1);
    if (nonResident)
      for (uint32_t offset = 0; offset + ale::kSmallest <= list.size(); offset += GetLE16(&list[offset + ale::kLength])) {
        uint8_t* e = &list[offset];
        const uint64_t vcn = GetLE64(e + ale::kStartVcn);
        // RewriteRecord does not convert the entries of a non-resident list, so it happens here,
        // rounded up. With ratio 1 and growth 4, VCN 6 becomes (6 + 3) / 4 = 2; with ratio 8 and
        // growth 1 it becomes 48. FindListedAttr below needs the new values, as the records hold
        // converted extents by then.
        if (vcn != 0) PutLE64(e + ale::kStartVcn, (vcn * blockRatio_ + clusterGrowth_ - 1) / clusterGrowth_);
      }

    // One slot per entry, so the chain keeps the list's order whatever
    // the order the records are read in.
    std::vector<uint32_t> entries;
    for (uint32_t offset = 0; offset + ale::kSmallest <= list.size(); offset += GetLE16(&list[offset + ale::kLength]))
      entries.push_back(offset);
    std::vector<AttrLink> slots(entries.size());
    uint32_t droppedNames = 0;
    for (size_t k = 0; k < references.size(); ++k) {
      const uint32_t number = RecordNumberOf(references[k]);
      if (number >= rewriteRecords_.BitCount()) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid bitmap index");
      rewriteRecords_.Set(number, false);
      std::unique_ptr<FileRecord> extension;
      FileRecord* record = &base;
      // The base was rewritten above, so its count of removed extents comes from there; an
      // extension gets its own count below.
      uint32_t removedHere = removed;
      if (k != 0) {
        extension = std::make_unique<FileRecord>(*this, true);
        record = extension.get();
        record->Load(number);
        record->CheckReference(references[k]);
        if (record->BaseReference() != baseReference) throw InvalidFileReference(COMMON_LINE_TAG);
        RewriteRecord(*record, &removedHere);
        // An extension above the reserved range gets a new sequence number, so references to its
        // former content no longer match. Entries are matched by record number alone below, so the
        // change does not disturb them.
        if (number > kLastReserved)
          references[k] = MakeFileReference(number, NextSequence(static_cast<uint16_t>(references[k] >> 48)));
      }
      uint32_t found = 0;
      uint32_t placeholders = 0;
      for (size_t i = 0; i < entries.size(); ++i) {
        const uint8_t* e = &list[entries[i]];
        const uint32_t entryType = GetLE32(e + ale::kType);
        if (entryType == type::kAttributeList && e[ale::kNameLength] == 0) continue;
        if (RecordNumberOf(GetLE64(e + ale::kReference)) != number) continue;
        const uint8_t* a = record->FindListedAttr(e);
        if (a != nullptr) {
          AppendAttributeCopy(slots[i], a);
          ++found;
        } else if (keptRecordsOn_ != 0 && entryType == type::kFileName) {
          // A name into a directory the copy leaves out, dropped with its
          // record's rewrite; the base's own names lowered the count there.
          if (k != 0) ++droppedNames;
        } else {
          ++placeholders;
        }
      }
      // Checks both directions: the attributes in the record must all have been reached through
      // entries, and entries without an attribute must be explained by removed extents. Five
      // entries of which one extent vanished give found 4 and placeholders 1, and the record must
      // then hold 4 attributes.
      if (CountOwnAttributes(*record) != found || placeholders != removedHere)
        throw CorruptAttributeList(COMMON_LINE_TAG);
    }
    if (nonResident && droppedNames != 0) LowerLinkCount(base, droppedNames);
    // Slots of vanished extents and dropped names are empty and leave no gap in the chain.
    AttrLink* tail = &chain.head;
    for (AttrLink& slot : slots)
      if (slot) {
        *tail = std::move(slot);
        tail = &(*tail)->next;
      }
  }
  // Fixed before new references are added; WriteFileRecords blanks the records between the new
  // count and this one.
  const uint32_t oldCount = static_cast<uint32_t>(references.size());

  // A resident attribute cannot be continued in another record, so only non-resident ones are
  // handed over for splitting.
  for (AttrLink* link = &chain.head; *link != nullptr; link = &(*link)->next)
    if ((*link)->NonResident()) SplitAttribute(link, room, kNoCut);

  uint64_t total = 0;
  for (const AttrNode* n = chain.head.get(); n != nullptr; n = n->next.get()) total += n->Length();
  const uint8_t* old = oldList.empty() ? nullptr : oldList.data();
  // Everything fits in the base record, so no list is built and the instances simply count up from
  // 0.
  if (total <= room) {
    uint16_t instance = 0;
    for (AttrNode* n = chain.head.get(); n != nullptr; n = n->next.get()) {
      PutLE16(n->Data() + attr::kInstance, instance++);
      n->recordIndex = 0;
    }
    if (old != nullptr) MakeAttrlistPatch(nullptr, old);
    WriteFileRecords(references, oldCount, 1, chain, base.Data());
    return;
  }
  if (baseNumber != record::kMft) {
    LayOutFile(references, oldCount, chain, old, room, 0, base.Data());
    return;
  }

  if (references.size() == 1) {
    // The last reserved record becomes the MFT's first extension record,
    // unless something in it moves with the plan.
    std::vector<uint8_t> raw(bytesPerRecord_);
    ReadMftRecord(raw.data(), kLastReserved);
    // Stands when the record has no valid magic: the sequence number then equals the record
    // number. A 0 read from the record becomes 1 below.
    uint16_t sequence = static_cast<uint16_t>(kLastReserved);
    if (GetLE32(raw.data() + frh::kMagic) == frh::kMagicValue) {
      sequence = GetLE16(raw.data() + frh::kSequence);
      if ((GetLE16(raw.data() + frh::kFlags) & frh::kInUse) != 0) {
        FileRecord reserved(*this, false);
        reserved.Load(kLastReserved);
        if (NeedsRewrite(reserved)) throw FullCopyingRequired(COMMON_LINE_TAG);
      }
    }
    // The record now belongs to the MFT, so it is no longer converted in place and counts as in
    // use.
    Unmark(rewriteRecords_, kLastReserved);
    if (kLastReserved < mftBitmap_.BitCount()) mftBitmap_.Set(kLastReserved, true);
    references.push_back(MakeFileReference(kLastReserved, sequence != 0 ? sequence : 1));
  }
  AttrLink* data = nullptr;
  for (AttrLink* link = &chain.head; *link != nullptr; link = &(*link)->next) {
    const AttrNode& n = **link;
    // The walk relies on ascending types: those up to 0x7F are passed over and a type above the
    // data type ends it. Only an unnamed, non-resident extent that starts at VCN 0 is accepted.
    if (n.Type() <= 0x7F) continue;
    if (n.Type() != type::kData) break;
    if (n.Data()[attr::kNameLength] != 0) continue;
    if (n.NonResident() && GetLE64(n.Data() + attr::kLowestVcn) == 0) data = link;
    break;
  }
  if (data == nullptr) ThrowInternal(COMMON_LINE_TAG, "Internal error: strange MFT data attribute");
  // The extension records lie in the MFT itself, so the extent kept in the base has to cover the
  // first of them, or the rest of the MFT could not be found.
  const uint64_t records = std::max<uint64_t>(kSystemRecords, uint64_t{RecordNumberOf(references[1])} + 1);
  // Sectors rounded up to destination clusters: 32 sectors at 8 per cluster give (32 - 1) / 8 + 1
  // = 4.
  const uint64_t cut = (RecordSectors(records) - 1) / d.sectorsPerBlock_ + 1;
  // A copy of the link goes into the split, so data still stands at the first piece for the count
  // below.
  AttrLink* position = data;
  SplitAttribute(position, room, cut);
  uint32_t pieces = 0;
  for (const AttrNode* n = data->get(); n != nullptr && n->Type() == type::kData && n->NonResident() &&
                                        n->Data()[attr::kNameLength] == 0;
       n = n->next.get())
    ++pieces;
  LayOutFile(references, oldCount, chain, old, room, pieces, base.Data());
}

// Places the chain on records and fills in the list that describes it. A node's recordIndex is an
// index into freeSpace and, after sorting, into references, with 0 for the base. The list is built
// first without references, because the placement needs its length and the records are known only
// after the placement. An mftPieces of 0 means the file is not the MFT.
void NTFSProcessor::LayOutFile(std::vector<uint64_t>& references, uint32_t oldCount, AttrChain& chain,
                               const uint8_t* oldList, uint32_t room, uint32_t mftPieces, const uint8_t* baseHeader) {
  // The new list, before the first attribute above the list's type.
  AttrLink* listLink = &chain.head;
  while (*listLink != nullptr && (*listLink)->Type() <= type::kAttributeList) listLink = &(*listLink)->next;
  // Both sums are taken before the list node joins the chain, so the list holds no entry for
  // itself.
  uint32_t entriesLength = 0;
  uint32_t nodes = 0;
  for (const AttrNode* n = chain.head.get(); n != nullptr; n = n->next.get()) {
    entriesLength += EntryLength(*n);
    ++nodes;
  }
  {
    auto node = std::make_unique<AttrNode>();
    node->bytes.assign(kListValueOffset + entriesLength, 0);
    uint8_t* a = node->Data();
    PutLE32(a + attr::kType, type::kAttributeList);
    PutLE32(a + attr::kLength, kListValueOffset + entriesLength);
    PutLE16(a + attr::kNameOffset, static_cast<uint16_t>(kListValueOffset));
    PutLE32(a + attr::kValueLength, entriesLength);
    PutLE16(a + attr::kValueOffset, static_cast<uint16_t>(kListValueOffset));
    uint8_t* e = a + kListValueOffset;
    for (const AttrNode* n = chain.head.get(); n != nullptr; n = n->next.get()) {
      const uint8_t* b = n->Data();
      const uint32_t length = EntryLength(*n);
      PutLE32(e + ale::kType, n->Type());
      PutLE16(e + ale::kLength, static_cast<uint16_t>(length));
      e[ale::kNameLength] = b[attr::kNameLength];
      e[ale::kNameOffset] = static_cast<uint8_t>(ale::kSmallest);
      // The buffer starts as zeros, so the entry of a resident attribute keeps start VCN 0.
      if (n->NonResident()) PutLE64(e + ale::kStartVcn, GetLE64(b + attr::kLowestVcn));
      std::memcpy(e + ale::kSmallest, b + GetLE16(b + attr::kNameOffset), 2u * b[attr::kNameLength]);
      e += length;
    }
    node->next = std::move(*listLink);
    *listLink = std::move(node);
  }
  // Stays at the first entry until the references are filled in, and moves to the place
  // MakeAttrlistPatch returns if the list leaves the record.
  uint8_t* entries = (*listLink)->Data() + kListValueOffset;
  const bool isMft = mftPieces != 0;
  bool tookOver = false;

  std::vector<uint32_t> freeSpace;
  uint32_t needed = 1;
  for (;;) {
    // Each attempt starts from empty records. At worst the nodes take a record each, hence as many
    // records as nodes.
    freeSpace.assign(nodes, room);
    for (AttrNode* n = chain.head.get(); n != nullptr; n = n->next.get()) n->recordIndex = AttrNode::kUnplaced;
    bool overflow = false;
    bool firstData = true;
    for (AttrNode* n = chain.head.get(); n != nullptr && !overflow; n = n->next.get()) {
      // Besides the types up to the list, the base has to hold the first piece of the MFT's data,
      // through which the other records are reached.
      const bool mftData = isMft && firstData && n->Type() == type::kData && n->Data()[attr::kNameLength] == 0;
      if (n->Type() > type::kAttributeList && !mftData) continue;
      if (mftData) firstData = false;
      if (n->Length() > freeSpace[0]) {
        overflow = true;
        break;
      }
      freeSpace[0] -= n->Length();
      n->recordIndex = 0;
    }
    if (!overflow) break;
    // After the first overflow the list is handed to MakeAttrlistPatch and the placement starts
    // over. A list that is already non-resident leaves nothing to shorten, so the next overflow is
    // an error.
    if ((*listLink)->NonResident())
      ThrowInternal(COMMON_LINE_TAG, "Internal error: attribute list runlist overflowed");
    entries = MakeAttrlistPatch(listLink, oldList);
    tookOver = true;
  }
  if (isMft) {
    AttrNode* n = chain.head.get();
    while (n != nullptr && !(n->Type() == type::kData && n->Data()[attr::kNameLength] == 0)) n = n->next.get();
    // Piece k goes to record index k. As the references are sorted by number below, later pieces
    // sit in higher records.
    for (uint32_t k = 1; k < mftPieces; ++k) {
      n = n->next.get();
      if (k >= nodes || n->recordIndex != AttrNode::kUnplaced || n->Length() > freeSpace[k])
        ThrowInternal(COMMON_LINE_TAG, "Internal error: failed to split mft data");
      freeSpace[k] -= n->Length();
      n->recordIndex = k;
    }
    needed = mftPieces;
  }
  // The nodes placed so far have lowered freeSpace, so the rest fills the gaps. An unused record
  // has the full room and the leftmost fit wins, so the indexes in use have no holes and needed is
  // the highest plus one.
  FirstFit fit(freeSpace);
  for (AttrNode* n = chain.head.get(); n != nullptr; n = n->next.get()) {
    if (n->recordIndex != AttrNode::kUnplaced) continue;
    const uint32_t k = fit.Take(n->Length());
    if (k == kNone) ThrowInternal(COMMON_LINE_TAG, "Internal error: attribute larger than a record");
    n->recordIndex = k;
    needed = std::max(needed, k + 1);
  }

  const uint32_t end = std::min(mftRecordCount_, mftBitmap_.BitCount());
  // A reference to the member, so the next file goes on searching where this one stopped.
  uint32_t& next = nextFreeRecord_;
  next = std::max(next, kFirstFreeExtension);
  std::vector<uint8_t> image(bytesPerRecord_);
  while (references.size() < needed) {
    while (next < end && mftBitmap_.Test(next)) ++next;
    if (next >= end) throw FullCopyingRequired(COMMON_LINE_TAG);
    mftBitmap_.Set(next, true);
    ReadMftRecord(image.data(), next);
    // A record with a valid magic continues its old sequence; otherwise the low 16 bits of its
    // number serve. For record 65536 these are 0, which the test below turns into 1.
    uint16_t sequence = static_cast<uint16_t>(next);
    if (GetLE32(image.data() + frh::kMagic) == frh::kMagicValue)
      sequence = NextSequence(GetLE16(image.data() + frh::kSequence));
    if (sequence == 0) sequence = 1;
    references.push_back(MakeFileReference(next, sequence));
  }
  // The base stays first. Sorting has to precede the loop that turns each recordIndex into a
  // reference. It also leaves the highest numbers at the end, and those are given up when fewer
  // records are needed than before.
  std::sort(references.begin() + 1, references.end(),
            [](uint64_t a, uint64_t b) { return RecordNumberOf(a) < RecordNumberOf(b); });

  // Instances count from 0 within each record. The list node gets one too, but it has no entry, so
  // entries does not advance for it.
  std::vector<uint16_t> instances(needed, 0);
  const AttrNode* listNode = listLink->get();
  for (AttrNode* n = chain.head.get(); n != nullptr; n = n->next.get()) {
    const uint16_t instance = instances[n->recordIndex]++;
    PutLE16(n->Data() + attr::kInstance, instance);
    if (n == listNode) continue;
    PutLE64(entries + ale::kReference, references[n->recordIndex]);
    PutLE16(entries + ale::kInstance, instance);
    entries += GetLE16(entries + ale::kLength);
  }
  // The old list is passed on here only if the placement loop has not done so already.
  if (oldList != nullptr && !tookOver) MakeAttrlistPatch(nullptr, oldList);
  WriteFileRecords(references, oldCount, needed, chain, baseHeader);
}

// Builds the records for indexes 0 to newCount - 1, then blanks those from newCount to oldCount -
// 1. Needs recordIndex and the instance number set in each node, and puts the images in the queue
// with the base first.
void NTFSProcessor::WriteFileRecords(std::vector<uint64_t>& references, uint32_t oldCount, uint32_t newCount,
                                     AttrChain& chain, const uint8_t* baseHeader) {
  FileRecord record(*this, true);
  for (uint32_t k = 0; k < newCount; ++k) {
    const uint32_t number = RecordNumberOf(references[k]);
    record.Init(number, baseHeader);
    uint8_t* b = record.Data();
    PutLE16(b + frh::kSequence, static_cast<uint16_t>(references[k] >> 48));
    if (k != 0) {
      PutLE64(b + frh::kBaseReference, references[0]);
      PutLE16(b + frh::kLinkCount, 0);
    }
    uint32_t nextInstance = 1;
    for (const AttrNode* n = chain.head.get(); n != nullptr; n = n->next.get()) {
      if (n->recordIndex != k) continue;
      b = record.Data();
      // Inserts before the 8 bytes of the end marker. The bytes in use are read again for each
      // node, as every insert raises them.
      uint8_t* at = record.ResizeAttr(b + GetLE32(b + frh::kBytesInUse) - 8, n->Length(), true);
      std::memcpy(at, n->Data(), n->Length());
      // Instances ascend within a record, so the last one plus one is unused.
      nextInstance = static_cast<uint32_t>(GetLE16(n->Data() + attr::kInstance)) + 1;
    }
    PutLE16(record.Data() + frh::kNextInstance, static_cast<uint16_t>(nextInstance));
    QueueRecordImage(record);
  }
  if (oldCount <= newCount) return;
  FormatVolume volume;
  volume.layout.sectorSize = sectorSize_;
  volume.layout.sectorsPerCluster = sectorsPerBlock_;
  volume.layout.sectorsPerRecord = bytesPerRecord_ / sectorSize_;
  volume.time = formatTime_;
  for (uint32_t k = newCount; k < oldCount; ++k) {
    const uint32_t number = RecordNumberOf(references[k]);
    if (number < record::kExtend)
      ThrowInternal(COMMON_LINE_TAG, "Internal error: standard record is extension record");
    std::vector<uint8_t> image(bytesPerRecord_, 0);
    BuildSystemRecord(volume, number, image.data());
    // Carries over the sequence number now in references, which RebuildFile raised for records
    // above the reserved range.
    PutLE16(image.data() + frh::kSequence, static_cast<uint16_t>(references[k] >> 48));
    if ((GetLE16(image.data() + frh::kFlags) & frh::kInUse) == 0) {
      Unmark(mftBitmap_, number);
      // A freed record can serve a later file, so the search is moved back to it; LayOutFile still
      // does not start below kFirstFreeExtension.
      nextFreeRecord_ = std::min(nextFreeRecord_, number);
    }
    PrepareFixups(image.data());
    QueueProtectedImage(number, std::move(image));
  }
}

}  // namespace resizer
