/*
 * Changes a file's attributes when they may not fit its base record, working on records in memory
 * until Commit writes them. Room is made step by step: a large value goes to clusters, a large
 * attribute already in clusters goes to an extension record, and failing both the tail of the base
 * record moves out, with the attribute list kept in step. Clusters and records taken on the way
 * are noted and given back if the object dies uncommitted. After Commit, objects open on the file
 * have to read it again, as InsertSpreading arranges.
 */
#include "fsdrivers/ntfs/record_placement.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/ntfs/attribute_writer.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "fsdrivers/ntfs/ntfs_errors.h"
#include "fsdrivers/ntfs/ntfs_file.h"
#include "fsdrivers/ntfs/ntfs_file_names.h"
#include "fsdrivers/ntfs/upcase.h"
#include "fsdrivers/ntfs/volume.h"

namespace ntfs {

namespace {

constexpr uint32_t kMustStayResident = 0x40;
// Each round of making room moves or shrinks something; a record that
// still does not fit after this many gives up.
constexpr int kMaxRounds = 16;

// Attributes the format keeps in their record whatever a volume's
// definitions say: a directory's root among them.
bool StaysResident(uint32_t type) {
  return type == kAttrStandardInformation || type == kAttrFileName || type == kAttrIndexRoot;
}

// Rounds up to a multiple of 8: 26 becomes 32, and 32 stays.
uint32_t Align8(uint64_t n) { return static_cast<uint32_t>((n + 7) & ~uint64_t{7}); }

uint32_t ListEntryLength(const uint8_t* header) {
  return Align8(uint64_t{kListEntryHeaderSize} + 2u * AttrNameLength(header));
}

// Offsets of a record's attributes in order; the end marker not included.
std::vector<uint32_t> Offsets(const std::vector<uint8_t>& record) {
  std::vector<uint32_t> out;
  AttributeWalker walk(record.data(), static_cast<uint32_t>(record.size()));
  for (const uint8_t* a = walk.Next(); a; a = walk.Next()) out.push_back(static_cast<uint32_t>(a - record.data()));
  return out;
}

bool HasAttributes(const std::vector<uint8_t>& record) {
  AttributeWalker walk(record.data(), static_cast<uint32_t>(record.size()));
  return walk.Next() != nullptr;
}

// Sets the write class for a scope and puts the former one back on the way out, also when an error
// unwinds, so scopes for records and data can nest.
class ClassScope {
 public:
  ClassScope(NTFSDriver& ntfs, uint32_t c) : ntfs_(ntfs), saved_(ntfs.CurrentWriteClass()) { ntfs.SetWriteClass(c); }
  ~ClassScope() { ntfs_.SetWriteClass(saved_); }

 private:
  NTFSDriver& ntfs_;
  uint32_t saved_;
};

}  // namespace

// A nonzero base reference marks an extension record, which is refused here. The file's own
// reference puts the sequence above 48 bits of record number: record 100 with sequence 3 gives
// 0x0003000000000064. With held set, moving attributes or rewriting the list ends in kErrFileLock.
FileRecords::FileRecords(NTFSDriver& ntfs, uint64_t base, bool held)
    : ntfs_(ntfs), number_(base), held_(held), base_(*ntfs.Table().Record(base)) {
  CheckRecordHeader(base_.data(), static_cast<uint32_t>(base_.size()));
  if (!(RecordFlags(base_.data()) & kRecordInUse) || RecordBaseReference(base_.data()) != 0) NTFS_CORRUPTED();
  baseReference_ = base | uint64_t{RecordSequence(base_.data())} << 48;
  const uint8_t* list = FindAttributeInRecord(base_.data(), static_cast<uint32_t>(base_.size()), kAttrAttributeList, u"", 0);
  if (list) {
    hasList_ = true;
    if (AttrNonResident(list)) {
      // Read through the record layer; rewritten into fresh clusters.
      listResident_ = false;
      list_ = FileRecord(ntfs.Table(), base).List();
    } else {
      list_.Parse(AttrValue(list), AttrValueLength(list));
    }
  }
}

FileRecords::~FileRecords() {
  if (!committed_) Abandon();
}

// Gives back the records NewExtension made and the clusters taken for values and lists. The base
// record has not been written at this point, so nothing on disk leads to them from there.
void FileRecords::Abandon() noexcept {
  // A look or a change that took nothing gives nothing back.
  if (made_.empty() && taken_.empty()) return;
  ClassScope records(ntfs_, kClassRecords);
  for (uint64_t n : made_) {
    try {
      ntfs_.Table().FreeRecord(n);
    } catch (const Common::Error&) {
      // Left in use it is only a lost record.
    }
  }
  for (RunList& runs : taken_) runs.ReleaseClusters(ntfs_.Table().Clusters());
  try {
    ntfs_.Table().Volume().Flush();
  } catch (const Common::Error&) {
  }
  made_.clear();
  taken_.clear();
}

// An extension is read at its first use and kept, so later calls see the edits made so far. It has
// to be in use and point back to this base; a damaged list could otherwise lead into another
// file's record.
std::vector<uint8_t>& FileRecords::Bytes(uint64_t record) {
  if (record == number_) return base_;
  auto it = extensions_.find(record);
  if (it == extensions_.end()) {
    std::vector<uint8_t> bytes = *ntfs_.Table().Record(record);
    CheckRecordHeader(bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (RecordNumberOf(RecordBaseReference(bytes.data())) != number_ || !(RecordFlags(bytes.data()) & kRecordInUse))
      NTFS_CORRUPTED();
    it = extensions_.emplace(record, Extension{std::move(bytes), false}).first;
  }
  return it->second.bytes;
}

const uint8_t* FileRecords::At(const Place& at) { return Bytes(at.record).data() + at.offset; }

// Each record is searched once, so two names in one extension do not come out twice. A Place is an
// offset: removing or resizing an attribute shifts those behind it.
std::vector<FileRecords::Place> FileRecords::FileNames() {
  std::vector<uint64_t> records{number_};
  if (hasList_)
    for (AttributeList::Position p = list_.First(); !p.end; p = list_.Next(p)) {
      const uint64_t n = RecordNumberOf(list_.At(p).FileReference());
      if (list_.At(p).Type() == kAttrFileName && std::find(records.begin(), records.end(), n) == records.end())
        records.push_back(n);
    }
  std::vector<Place> out;
  for (uint64_t n : records) {
    const std::vector<uint8_t>& r = Bytes(n);
    for (uint32_t at : Offsets(r))
      if (AttrType(r.data() + at) == kAttrFileName && !AttrNonResident(r.data() + at)) out.push_back({n, at});
  }
  return out;
}

// The list exists only in memory after this; StoreList puts the attribute into the record at
// Commit. The list has no entry for itself.
void FileRecords::BuildList() {
  for (uint32_t at : Offsets(base_)) {
    const uint8_t* a = base_.data() + at;
    if (AttrType(a) != kAttrAttributeList) list_.Add(AttributeList::MakeEntry(a, baseReference_));
  }
  hasList_ = true;
  listChanged_ = true;
}

uint32_t FileRecords::ListLength() const {
  const uint8_t* a = FindAttributeInRecord(base_.data(), static_cast<uint32_t>(base_.size()), kAttrAttributeList, u"", 0);
  return a ? AttrLength(a) : 0;
}

// What the list will take once stored. With a 24-byte header, a resident list of 200 bytes and an
// extra entry of 32 come to 256. A list not stored yet counts in full, so Commit finds room for
// it.
uint32_t FileRecords::ListLengthWith(uint32_t extraEntry) const {
  if (!hasList_) return 0;
  // A list in clusters keeps only its header here, one run of fresh
  // clusters mostly.
  if (!listResident_) return std::max(ListLength(), kListInClustersHeaderLength);
  return Align8(uint64_t{kResidentHeaderSize} + list_.GetSize() + extraEntry);
}

// Swaps the list's present length for its coming one. With 900 bytes in use, a list attribute of
// 104 and a new 120-byte attribute whose entry takes 32, that is 900 - 104 + 120 + 136 = 1052, too
// much for a 1024-byte record.
bool FileRecords::Fits(const std::vector<uint8_t>& attribute) const {
  const uint64_t after = uint64_t{RecordBytesInUse(base_.data())} - ListLength() + attribute.size() +
                         ListLengthWith(ListEntryLength(attribute.data()));
  return after <= RecordBytesAllocated(base_.data());
}

// A new attribute goes behind those of its own type. Without a higher type it goes where the
// 8-byte end marker begins.
uint32_t FileRecords::PositionFor(const std::vector<uint8_t>& attribute) const {
  for (uint32_t at : Offsets(base_))
    if (AttrType(base_.data() + at) > AttrType(attribute.data())) return at;
  return RecordBytesInUse(base_.data()) - 8;
}

// Changes memory only; Commit has to follow. MakeRoom takes one step a call, so fit and position
// are worked out anew each round.
void FileRecords::Insert(std::vector<uint8_t> attribute) {
  // A list an open object reads from its own copy is not rewritten here.
  if (hasList_ && held_) Throw(COMMON_LINE_TAG, Common::kErrFileLock);
  for (int round = 0; !Fits(attribute); ++round) {
    if (round == kMaxRounds) Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
    // Readers holding their own view of the records would miss a move.
    if (held_) Throw(COMMON_LINE_TAG, Common::kErrFileLock);
    MakeRoom(PositionFor(attribute), static_cast<uint32_t>(attribute.size()));
  }
  // Read before the insertion, which gives the new attribute this number. Type and name alone
  // could find another one, such as a second $FILE_NAME.
  const uint16_t instance = Common::GetLE16(base_.data() + layout::frh::kNextInstance);
  const uint32_t type = AttrType(attribute.data());
  const std::u16string name = AttrName(attribute.data());
  InsertAttribute(base_, std::move(attribute));
  if (hasList_) {
    const uint8_t* placed =
        FindAttributeInRecord(base_.data(), static_cast<uint32_t>(base_.size()), type, name, 0, instance);
    if (!placed) NTFS_CORRUPTED();
    list_.Add(AttributeList::MakeEntry(placed, baseReference_));
    listChanged_ = true;
  }
}

// The callable gives the offset where the bytes will go; 0 ends the work without an error. Unlike
// in Fits, no new list entry is counted.
template <class Position>
void FileRecords::MakeRoomUntilFits(uint32_t bytes, Position at) {
  for (int round = 0;; ++round) {
    const uint32_t position = at();
    if (position == 0) return;
    const uint64_t after = uint64_t{RecordBytesInUse(base_.data())} - ListLength() + ListLengthWith(0) + bytes;
    if (after <= RecordBytesAllocated(base_.data())) return;
    if (round == kMaxRounds) Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
    if (held_) Throw(COMMON_LINE_TAG, Common::kErrFileLock);
    MakeRoom(position, bytes);
  }
}

void FileRecords::MakeRoomFor(uint32_t bytes) {
  MakeRoomUntilFits(bytes, [this] { return RecordBytesInUse(base_.data()) - 8; });
}

// Returns quietly when the attribute is not, or no longer, in the base record, so the caller has
// to look it up again afterwards.
void FileRecords::MakeRoomBeside(uint32_t type, const std::u16string& name, uint32_t bytes) {
  // Found again each round: what moved before it or changed form shifts it.
  MakeRoomUntilFits(bytes, [&] {
    const uint8_t* a = FindAttributeInRecord(base_.data(), static_cast<uint32_t>(base_.size()), type, name, 0);
    return a ? static_cast<uint32_t>(a - base_.data()) : 0u;
  });
}

// Takes one step. Of the three largest attributes, those of at least 5/16 of the record (320 bytes
// of 1024) are tried in turn: a list or a value that may leave goes to clusters, an attribute
// already in clusters moves whole to an extension. If none gives way, Split moves the tail.
void FileRecords::MakeRoom(uint32_t position, uint32_t bytes) {
  reshaped_ = true;
  // The system files keep their own layouts: the table finds its first
  // records without a list.
  if (number_ < kFirstUserRecord) Throw(COMMON_LINE_TAG, number_ == 0 ? Common::kErrFileCorrupted : Common::kErrNotSupported);
  const uint32_t recordSize = static_cast<uint32_t>(base_.size());
  std::vector<uint32_t> largest = Offsets(base_);
  // The largest first; of equal lengths the one met first.
  std::stable_sort(largest.begin(), largest.end(), [&](uint32_t a, uint32_t b) {
    return AttrLength(base_.data() + a) > AttrLength(base_.data() + b);
  });
  if (largest.size() > 3) largest.resize(3);
  // A step that succeeds returns at once, because these offsets are stale after it. A refused
  // MakeNonResidentAt leaves the record as it was, so the loop can go on.
  for (uint32_t at : largest) {
    const uint8_t* a = base_.data() + at;
    if (AttrLength(a) < recordSize * 5 / 16) continue;
    if (AttrType(a) == kAttrAttributeList) {
      // The list stays in the base record; one this long goes to clusters
      // (rewritten into fresh ones when the change commits).
      if (AttrNonResident(a) || held_) continue;
      if (MakeNonResidentAt(at)) {
        listResident_ = false;
        return;
      }
      continue;
    }
    if (!AttrNonResident(a)) {
      const AttrDefinition* d = ntfs_.Definitions().Find(AttrType(a));
      if (!d || (d->flags & kMustStayResident) || StaysResident(AttrType(a))) continue;
      if (MakeNonResidentAt(at)) return;
      continue;
    }
    MoveOut(at);
    return;
  }
  Split(position, bytes);
}

// Puts the value into clusters before touching the record, then decodes the runs from the new
// header so that they can be given back. False means the record is unchanged.
bool FileRecords::MakeNonResidentAt(uint32_t offset) {
  std::vector<uint8_t> form;
  {
    ClassScope data(ntfs_, kClassData);
    form = MakeNonResident(base_.data() + offset, ntfs_.Table().Volume(), ntfs_.Table().Clusters());
  }
  RunList runs;
  runs.Decode(form.data() + AttrMappingPairsOffset(form.data()), AttrMappingPairsLength(form.data()), 0,
              AttrHighestVcn(form.data()), 0);
  const uint32_t old = AttrLength(base_.data() + offset);
  const uint32_t free = RecordBytesAllocated(base_.data()) - RecordBytesInUse(base_.data());
  if (form.size() > old && form.size() - old > free) {
    // A form longer than the record can take: the value stays resident.
    runs.ReleaseClusters(ntfs_.Table().Clusters());
    return false;
  }
  // Noted before the record is edited, so that an error later in the change still returns the
  // clusters.
  taken_.push_back(std::move(runs));
  ResizeAttributeInRecord(base_, offset, static_cast<uint32_t>(form.size()));
  // Same type, name and instance: a list entry stays as it is.
  std::memcpy(base_.data() + offset, form.data(), form.size());
  return true;
}

// The order counts: the list entry is looked up by the attribute's old instance, the copy is made,
// the entry is replaced by one built from the copy, and only then does the original leave the base
// record.
void FileRecords::MoveOut(uint32_t offset) {
  if (!hasList_) BuildList();
  const uint8_t* a = base_.data() + offset;
  const AttributeList::Position p = list_.FindById(AttrType(a), baseReference_, AttrInstance(a));
  if (p.end) NTFS_CORRUPTED();
  const uint64_t ext = NewExtension(offset, 1);
  list_.Erase(p);
  const std::vector<uint8_t>& e = Bytes(ext);
  list_.Add(AttributeList::MakeEntry(e.data() + RecordFirstAttribute(e.data()),
                                     ext | uint64_t{RecordSequence(e.data())} << 48));
  listChanged_ = true;
  RemoveAttributeAt(base_, offset);
}

void FileRecords::Split(uint32_t position, uint32_t bytes) {
  const std::vector<uint32_t> offsets = Offsets(base_);
  if (offsets.empty()) NTFS_CORRUPTED();
  uint64_t listBytes = 0;
  uint32_t listAt = 0;
  if (!hasList_) {
    BuildList();
    // The new list is not in the record yet, so its space is counted behind the first attribute.
    // With a list already stored listAt stays 0, which matches no attribute.
    listBytes = list_.GetSize() + 24;
    listAt = offsets[0] + AttrLength(base_.data() + offsets[0]);
  }
  const uint64_t inUse = RecordBytesInUse(base_.data());
  // Aims at about half of the coming total. With 900 bytes in use, 100 new ones and a list already
  // stored, it is min(892, 1048 / 2) = 524. The first bound keeps the target from lying past the
  // last attribute's end.
  const uint64_t target = std::min(inUse + listBytes - 8, (inUse + bytes + 48 + listBytes) / 2);
  uint64_t end = RecordFirstAttribute(base_.data());
  size_t from = offsets.size();
  for (size_t i = 0; i < offsets.size(); ++i) {
    const uint8_t* a = base_.data() + offsets[i];
    if (offsets[i] == listAt) end += listBytes;
    if (offsets[i] == position) end += bytes;
    end += AttrLength(a);
    // The first attribute and types up to the attribute list stay in the base record. The
    // attribute that reaches the target is itself the first to move.
    if (i > 0 && AttrType(a) > kAttrAttributeList && end >= target) {
      from = i;
      break;
    }
  }
  if (from == offsets.size()) Throw(COMMON_LINE_TAG, Common::kErrNoMemory);
  const uint64_t ext = NewExtension(offsets[from], static_cast<uint32_t>(offsets.size() - from));
  const std::vector<uint8_t>& e = Bytes(ext);
  const uint64_t extReference = ext | uint64_t{RecordSequence(e.data())} << 48;
  const std::vector<uint32_t> copies = Offsets(e);
  // The copies stand in the order of the originals, so copy i - from belongs to offset i. The
  // originals are cut only after this loop, which still reads their types and instances.
  for (size_t i = from; i < offsets.size(); ++i) {
    const uint8_t* a = base_.data() + offsets[i];
    const AttributeList::Position p = list_.FindById(AttrType(a), baseReference_, AttrInstance(a));
    if (p.end) NTFS_CORRUPTED();
    list_.Erase(p);
    list_.Add(AttributeList::MakeEntry(e.data() + copies[i - from], extReference));
  }
  listChanged_ = true;
  // The end marker where the first moved attribute began.
  const uint32_t cut = offsets[from];
  // The end marker takes 8 bytes, so a cut at 0x1A0 leaves 0x1A8 in use.
  std::memset(base_.data() + cut, 0, inUse - cut);
  Common::PutLE32(base_.data() + cut, kAttrEnd);
  Common::PutLE32(base_.data() + layout::frh::kBytesInUse, cut + 8);
}

// Copies count attributes in a row into a new record and leaves the base as it is; MoveOut and
// Split then update the list and cut the originals.
uint64_t FileRecords::NewExtension(uint32_t offset, uint32_t count) {
  Mft& mft = ntfs_.Table();
  uint32_t length = 0;
  for (uint32_t i = 0, at = offset; i < count; ++i) {
    length += AttrLength(base_.data() + at);
    at += AttrLength(base_.data() + at);
  }
  const std::vector<uint8_t> copied(base_.begin() + offset, base_.begin() + offset + length);
  ClassScope records(ntfs_, kClassRecords);
  const uint64_t n = mft.NewRecord();
  // Noted first, so that a failure while the record is filled still frees it.
  made_.push_back(n);
  const Mft::RecordShape shape = [&](std::vector<uint8_t>& r) {
    Common::PutLE64(r.data() + layout::frh::kBaseReference, baseReference_);
    const uint32_t first = RecordFirstAttribute(r.data());
    const uint32_t inUse = RecordBytesInUse(r.data());
    if (uint64_t{inUse} + length > r.size()) Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
    std::memmove(r.data() + first + length, r.data() + first, inUse - first);
    std::memcpy(r.data() + first, copied.data(), length);
    // Instances are numbered afresh from 0 to be unique in this record, which is why list entries
    // are made from these copies and not from the originals.
    uint16_t instance = 0;
    for (uint32_t at = first; at < first + length; at += AttrLength(r.data() + at))
      Common::PutLE16(r.data() + at + layout::attr::kInstance, instance++);
    Common::PutLE16(r.data() + layout::frh::kNextInstance, instance);
    Common::PutLE32(r.data() + layout::frh::kBytesInUse, inUse + length);
  };
  std::vector<uint8_t> bytes = *mft.InitNewRecord(n, shape);
  extensions_[n] = Extension{std::move(bytes), false};
  return n;
}

// Meant for edits that keep the attribute's length. The base record needs no mark, as Commit
// writes it in any case; an unmarked extension would be skipped.
uint8_t* FileRecords::Edit(const Place& at) {
  std::vector<uint8_t>& r = Bytes(at.record);
  CheckAttributeHeader(r.data(), at.offset);
  if (at.record != number_) extensions_[at.record].changed = true;
  return r.data() + at.offset;
}

std::vector<uint8_t>& FileRecords::Change(uint64_t record) {
  std::vector<uint8_t>& r = Bytes(record);
  if (record != number_) extensions_[record].changed = true;
  return r;
}

// The list entry goes first, while the attribute can still give its type and instance. An
// extension left empty is freed by Commit.
void FileRecords::Remove(const Place& at) {
  std::vector<uint8_t>& r = Bytes(at.record);
  CheckAttributeHeader(r.data(), at.offset);
  const uint8_t* a = r.data() + at.offset;
  if (hasList_) {
    const uint64_t reference = at.record | uint64_t{RecordSequence(r.data())} << 48;
    const AttributeList::Position p = list_.FindById(AttrType(a), reference, AttrInstance(a));
    if (!p.end) {
      list_.Erase(p);
      listChanged_ = true;
    }
  }
  RemoveAttributeAt(r, at.offset);
  if (at.record != number_) extensions_[at.record].changed = true;
}

void FileRecords::StoreList() {
  std::vector<uint8_t> value(list_.GetSize());
  list_.Serialize(value.data(), ntfs_.Upcase());
  const uint8_t* old = FindAttributeInRecord(base_.data(), static_cast<uint32_t>(base_.size()), kAttrAttributeList, u"", 0);
  if (old && AttrNonResident(old)) {
    StoreListInClusters(static_cast<uint32_t>(old - base_.data()), value);
    return;
  }
  std::vector<uint8_t> attribute = ResidentAttribute(kAttrAttributeList, u"", value, false);
  // A resident list keeps its place and instance. Growing from 104 to 136 bytes needs 32 free ones
  // in the record.
  if (old) {
    const uint32_t at = static_cast<uint32_t>(old - base_.data());
    Common::PutLE16(attribute.data() + layout::attr::kInstance, AttrInstance(old));
    if (attribute.size() > AttrLength(old) &&
        attribute.size() - AttrLength(old) > RecordBytesAllocated(base_.data()) - RecordBytesInUse(base_.data()))
      Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
    ResizeAttributeInRecord(base_, at, static_cast<uint32_t>(attribute.size()));
    std::memcpy(base_.data() + at, attribute.data(), attribute.size());
  } else {
    InsertAttribute(base_, std::move(attribute));
  }
}

// The base record on disk names the old clusters until Commit writes it, so they wait in
// released_, while the fresh ones stand in taken_ for Abandon.
void FileRecords::StoreListInClusters(uint32_t at, const std::vector<uint8_t>& value) {
  RunList fresh, old;
  {
    ClassScope data(ntfs_, kClassData);
    ntfs::StoreListInClusters(base_, at, value, ntfs_.Table().Volume(), ntfs_.Table().Clusters(), &fresh, &old);
  }
  taken_.push_back(std::move(fresh));
  released_.push_back(std::move(old));
}

void FileRecords::Commit() {
  Mft& mft = ntfs_.Table();
  ClassScope records(ntfs_, kClassRecords);
  // A list changed under a held object, by Remove for one, stops here before Commit writes
  // anything.
  if (listChanged_ && held_) Throw(COMMON_LINE_TAG, Common::kErrFileLock);
  if (listChanged_) StoreList();
  // Cluster data, their bits and the new records are down before the base
  // record names them.
  mft.Volume().Flush();
  // A base record write that fails may still have landed: from here what
  // it names stays taken (at worst leaked), never given back under it.
  committed_ = true;
  made_.clear();
  taken_.clear();
  mft.WriteRecord(number_, base_);
  mft.Volume().Flush();
  // Only losses remain: a cut from here on leaves unlisted bytes.
  for (auto& [n, e] : extensions_) {
    if (!e.changed) continue;
    if (HasAttributes(e.bytes))
      mft.WriteRecord(n, e.bytes);
    else
      mft.FreeRecord(n);
  }
  mft.Volume().Flush();
  // Open objects of the file read its list and values again.
  if (listChanged_ || reshaped_) ntfs_.RecordsReshaped(number_);
  // Clusters the records no longer name go last.
  if (released_.empty()) return;
  {
    // Released before the flush above, these clusters could be taken again while the base record
    // on disk still named them.
    ClassScope bits(ntfs_, kClassData);
    for (RunList& runs : released_) runs.ReleaseClusters(mft.Clusters());
    released_.clear();
  }
  mft.Volume().Flush();
}

// An open NTFSFile also reloads its data; for other kinds of object the list is enough here.
void Reread(NTFSFileObject& file) {
  file.Record().ReloadList();
  if (auto* open = dynamic_cast<NTFSFile*>(&file)) open->ReloadData();
}

// The block ends the FileRecords before the rereading. If Insert throws, its destructor gives back
// what was taken and Reread is skipped.
void InsertSpreading(NTFSFileObject& file, std::vector<uint8_t> attribute, bool held) {
  NTFSDriver* driver = file.Driver();
  {
    FileRecords records(*driver, file.Record().Number(), held);
    records.Insert(std::move(attribute));
    records.Commit();
  }
  Reread(file);
}

}  // namespace ntfs
