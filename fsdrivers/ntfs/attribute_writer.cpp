#include "fsdrivers/ntfs/attribute_writer.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/lznt1.h"
#include "fsdrivers/ntfs/ntfs_errors.h"
#include "fsdrivers/ntfs/update_sequence.h"
#include "fsdrivers/ntfs/volume.h"

namespace ntfs {

namespace {

constexpr uint32_t kNameOffsetNonResident = 0x40;

uint32_t Align8(uint64_t n) { return static_cast<uint32_t>((n + 7) & ~uint64_t{7}); }

// A whole non-resident header: name at `nameOffset` after the fixed
// fields, runs after it.
std::vector<uint8_t> HeaderAt(const uint8_t* old, const std::vector<DataRun>& runs, uint32_t nameOffset,
                              uint64_t allocated, uint64_t size, uint64_t initialized) {
  const uint8_t nameLength = AttrNameLength(old);
  const uint32_t pairsOffset = Align8(nameOffset + 2u * nameLength);
  const uint32_t pairs = MappingPairsSize(runs);
  const uint32_t length = Align8(uint64_t{pairsOffset} + pairs);
  std::vector<uint8_t> h(length, 0);
  Common::PutLE32(h.data() + layout::attr::kType, AttrType(old));
  Common::PutLE32(h.data() + layout::attr::kLength, length);
  h[layout::attr::kNonResident] = 1;
  h[layout::attr::kNameLength] = nameLength;
  Common::PutLE16(h.data() + layout::attr::kNameOffset, static_cast<uint16_t>(nameOffset));
  Common::PutLE16(h.data() + layout::attr::kFlags, AttrFlags(old));
  Common::PutLE16(h.data() + layout::attr::kInstance, AttrInstance(old));
  Common::PutLE64(h.data() + layout::attr::kLowestVcn, 0);
  const uint64_t end = runs.empty() ? 0 : runs.back().End();
  // An empty list ends before VCN 0.
  Common::PutLE64(h.data() + layout::attr::kHighestVcn, end - 1);
  Common::PutLE16(h.data() + layout::attr::kMappingPairsOffset, static_cast<uint16_t>(pairsOffset));
  Common::PutLE64(h.data() + layout::attr::kAllocatedSize, allocated);
  Common::PutLE64(h.data() + layout::attr::kDataSize, size);
  Common::PutLE64(h.data() + layout::attr::kInitializedSize, initialized);
  std::memcpy(h.data() + nameOffset, old + AttrNameOffset(old), 2u * nameLength);
  EncodeMappingPairs(h.data() + pairsOffset, runs);
  return h;
}

std::vector<uint8_t> NonResidentHeader(const uint8_t* old, const std::vector<DataRun>& runs, uint64_t allocated,
                                       uint64_t size, uint64_t initialized) {
  return HeaderAt(old, runs, kNameOffsetNonResident, allocated, size, initialized);
}

}  // namespace

void ResizeAttributeInRecord(std::vector<uint8_t>& record, uint32_t offset, uint32_t newLength) {
  const uint32_t size = static_cast<uint32_t>(record.size());
  uint8_t* r = record.data();
  CheckAttributeHeader(r, offset);
  const uint32_t old = AttrLength(r + offset);
  const uint32_t inUse = RecordBytesInUse(r);
  if (newLength < kResidentHeaderSize || newLength % 8 != 0) Throw(COMMON_LINE_TAG, kErrInvalidUsage);
  if (newLength > old && newLength - old > size - inUse) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
  const uint32_t tail = inUse - (offset + old);
  std::memmove(r + offset + newLength, r + offset + old, tail);
  const uint32_t newInUse = inUse - old + newLength;
  // Bytes a record stops using are zeros, not what they held.
  if (newInUse < inUse) std::memset(r + newInUse, 0, inUse - newInUse);
  if (newLength > old) std::memset(r + offset + old, 0, newLength - old);
  Common::PutLE32(r + offset + layout::attr::kLength, newLength);
  Common::PutLE32(r + layout::frh::kBytesInUse, newInUse);
}

std::vector<uint8_t> MakeNonResident(const uint8_t* header, ClusterSource& volume, Bitmap& clusters) {
  return MakeNonResident(header, AttrValue(header), AttrValueLength(header), volume, clusters);
}

std::vector<uint8_t> MakeNonResident(const uint8_t* header, const uint8_t* value, uint32_t size,
                                     ClusterSource& volume, Bitmap& clusters) {
  return MakeNonResident(header, value, size, size, volume, clusters);
}

std::vector<uint8_t> MakeNonResident(const uint8_t* header, const uint8_t* value, uint32_t size, uint32_t least,
                                     ClusterSource& volume, Bitmap& clusters) {
  if (AttrNonResident(header) || least > size) Throw(COMMON_LINE_TAG, kErrInvalidUsage);
  const uint32_t clusterSize = volume.Geometry().clusterSize;
  uint32_t count = static_cast<uint32_t>((uint64_t{size} + clusterSize - 1) / clusterSize);
  uint32_t got = 0;
  std::vector<Extent> extents;
  if (count > 0) {
    extents = clusters.Allocate(count, &got, false, true);
    // Short of clusters the value ends where they do, if `least` fits.
    if (got < count && uint64_t{got} * clusterSize >= least && uint64_t{got} * clusterSize > 0) {
      count = got;
      size = static_cast<uint32_t>(uint64_t{got} * clusterSize);
    }
    if (got < count) {
      clusters.FreeExtents(extents);
      Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
    }
  }
  const RunList runs = RunList::FromExtents(extents, 0);
  // A run the value fills goes out from it; the one it ends in, padded
  // with zeros to its last cluster.
  std::vector<uint8_t> padded;
  uint64_t from = 0;
  for (const DataRun& run : runs) {
    const uint64_t bytes = uint64_t{run.length} * clusterSize;
    if (from + bytes <= size) {
      volume.WriteClusters(run.lcn, run.length, value + from);
    } else {
      padded.assign(static_cast<size_t>(bytes), 0);
      // An empty value has no bytes to copy (and may have no buffer).
      if (from < size) std::memcpy(padded.data(), value + from, static_cast<size_t>(size - from));
      volume.WriteClusters(run.lcn, run.length, padded.data());
    }
    from += bytes;
  }
  return NonResidentHeader(header, runs.Runs(), uint64_t{count} * clusterSize, size, size);
}

void TruncateStoredForm(Mft& mft, Bitmap& clusters, uint64_t record, uint32_t type, const std::u16string& name) {
  std::vector<uint8_t> copy(*mft.Record(record));
  const uint32_t size = static_cast<uint32_t>(copy.size());
  if (FindAttributeInRecord(copy.data(), size, kAttrAttributeList, u"", 0)) {
    // Its pieces may lie in other records: they go with the list entries.
    AttributeWriter(mft, clusters, record, type, name).EmptyStoredForm();
    return;
  }
  const uint8_t* header = FindAttributeInRecord(copy.data(), size, type, name, 0);
  if (!header) Throw(COMMON_LINE_TAG, Common::kErrFileNotFound);
  if (!AttrNonResident(header) || (AttrFlags(header) & kAttrFlagEncrypted)) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
  AttributeValue value(header, mft.Volume());
  value.Finish();
  const uint32_t offset = static_cast<uint32_t>(header - copy.data());
  std::vector<uint8_t> h = NonResidentHeader(header, {}, 0, 0, 0);
  Common::PutLE16(h.data() + layout::attr::kFlags,
                  static_cast<uint16_t>(AttrFlags(header) & ~(kAttrFlagCompressionMask | kAttrFlagSparse)));
  h[layout::attr::kCompressionUnit] = AttrCompressionUnit(header);
  ResizeAttributeInRecord(copy, offset, static_cast<uint32_t>(h.size()));
  std::memcpy(copy.data() + offset, h.data(), h.size());
  mft.WriteRecord(record, copy);
  // Once no record names them the clusters are free; holes hold none.
  RunList runs = value.Runs();
  runs.ReleaseClusters(clusters);
  mft.Volume().Flush();
}

AttributeWriter::AttributeWriter(Mft& mft, Bitmap& clusters, uint64_t record, uint32_t type,
                                 const std::u16string& name)
    : mft_(mft), clusters_(clusters), record_(record), type_(type), name_(name) {
  Load();
  // What the file holds now must not come back to it as free.
  mft_.HoldRecordClusters(record_);
}

void AttributeWriter::Load() {
  pieceRecord_ = record_;
  RecordBytes bytes = mft_.Record(record_);
  const uint8_t* header = FindAttributeInRecord(bytes->data(), static_cast<uint32_t>(bytes->size()), type_, name_, 0);
  FileRecord file(mft_, record_);
  if (!header && file.HasAttributeList()) {
    // A value whose one piece lies in an extension record changes there.
    const AttributeList::Position p = file.List().Find(type_, name_, 0);
    if (!p.end && RecordNumberOf(file.List().At(p).FileReference()) != record_) {
      pieceRecord_ = RecordNumberOf(file.List().At(p).FileReference());
      bytes = mft_.Record(pieceRecord_);
      header = FindAttributeInRecord(bytes->data(), static_cast<uint32_t>(bytes->size()), type_, name_, 0);
    }
  }
  if (!header) {
    // Listed in another record: the driver's record code moves those.
    if (file.HasAttributeList() && file.GetAttribute(type_, name_)) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
    Throw(COMMON_LINE_TAG, Common::kErrFileNotFound);
  }
  value_ = file.HasAttributeList() ? file.GetAttribute(type_, name_)
                                   : std::make_unique<AttributeValue>(header, mft_.Volume());
  if (!value_) NTFS_CORRUPTED();
  basePieceEnd_ = 0;
  multiPiece_ = false;
  sparse_ = false;
  compressed_ = false;
  encrypted_ = false;
  if (!value_->Resident()) {
    // Encrypted bytes are never rewritten here, only their allocation.
    encrypted_ = (value_->Flags() & kAttrFlagEncrypted) != 0;
    compressed_ = value_->Compressed();
    if (encrypted_ && (compressed_ || (value_->Flags() & (kAttrFlagCompressionMask | kAttrFlagSparse))))
      Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
    unitShift_ = AttrCompressionUnit(header);
    if (!compressed_ && (value_->Flags() & kAttrFlagCompressionMask)) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
    value_->Finish();
    basePieceEnd_ = AttrHighestVcn(header) + 1;
    multiPiece_ = basePieceEnd_ != value_->NextVcn();
    sparse_ = (value_->Flags() & kAttrFlagSparse) != 0;
  }
}

std::vector<uint8_t> AttributeWriter::RecordCopy(uint32_t* offset) {
  std::vector<uint8_t> record(*mft_.Record(pieceRecord_));
  const uint8_t* header = FindAttributeInRecord(record.data(), static_cast<uint32_t>(record.size()), type_, name_, 0);
  if (!header) NTFS_CORRUPTED();
  *offset = static_cast<uint32_t>(header - record.data());
  return record;
}

uint64_t AttributeWriter::SetSize(uint64_t size) {
  // A compressed value changes size only through its writes or by being
  // emptied into a plain one.
  if (compressed_) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
  if (value_->Resident()) return SetResidentSize(size);
  if (sparse_) {
    SetSparseSize(size);
    return size;
  }
  return SetNonResidentSize(size);
}

uint64_t AttributeWriter::SetResidentSize(uint64_t size) {
  uint32_t offset = 0;
  std::vector<uint8_t> record = RecordCopy(&offset);
  const uint8_t* header = record.data() + offset;
  const uint32_t valueOffset = AttrValueOffset(header);
  const uint32_t old = AttrValueLength(header);
  const uint64_t length = Align8(uint64_t{valueOffset} + size);
  const uint32_t free = RecordBytesAllocated(record.data()) - RecordBytesInUse(record.data());
  // Too big for the record's free bytes: the value leaves the record.
  if (size > 0xFFFFFFFFu || (length > AttrLength(header) && length - AttrLength(header) > free)) {
    MakeNonResident();
    return SetNonResidentSize(size);
  }
  ResizeAttributeInRecord(record, offset, static_cast<uint32_t>(length));
  uint8_t* h = record.data() + offset;
  if (size > old) std::memset(h + valueOffset + old, 0, static_cast<size_t>(size - old));
  Common::PutLE32(h + layout::attr::kValueLength, static_cast<uint32_t>(size));
  mft_.WriteRecord(pieceRecord_, record);
  Load();
  return size;
}

void AttributeWriter::MakeNonResident() { MoveOut(0, nullptr, 0); }

uint32_t AttributeWriter::MoveOut(uint64_t at, const uint8_t* in, uint32_t count) {
  if (!value_->Resident()) return 0;
  if (value_->Flags() & kAttrFlagEncrypted) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
  uint32_t offset = 0;
  std::vector<uint8_t> record = RecordCopy(&offset);
  const uint8_t* header = record.data() + offset;
  // The value as the write leaves it goes out whole, so the record moves
  // from the old value to the new one in one write.
  // A first write into an empty value is the value: no copy of it.
  const bool alone = count > 0 && at == 0 && AttrValueLength(header) == 0;
  if (count > 0 && !alone) {
    // A value past what the volume's clusters can hold is refused before it
    // is built in memory.
    const uint64_t need = shortGrowth_ ? std::max<uint64_t>(AttrValueLength(header), at + 1) : at + count;
    const uint32_t clusterSize = mft_.Volume().Geometry().clusterSize;
    if ((need + clusterSize - 1) / clusterSize > clusters_.Covered()) Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
  }
  std::vector<uint8_t> whole;
  if (!alone) whole.assign(AttrValue(header), AttrValue(header) + AttrValueLength(header));
  if (count > 0 && !alone) {
    if (at + count > 0xFFFFFFFFu) Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
    if (whole.size() < at + count) whole.resize(static_cast<size_t>(at + count), 0);
    std::memcpy(whole.data() + at, in, count);
  }
  const uint8_t* value = alone ? in : whole.data();
  const uint32_t size = alone ? count : static_cast<uint32_t>(whole.size());
  // Short growth keeps the old value and at least the write's first byte.
  const uint32_t least = count > 0 && shortGrowth_
                             ? static_cast<uint32_t>(std::max<uint64_t>(AttrValueLength(header), at + 1))
                             : size;
  const std::vector<uint8_t> form = ntfs::MakeNonResident(header, value, size, least, mft_.Volume(), clusters_);
  const uint64_t reached = Common::GetLE64(form.data() + layout::attr::kDataSize);
  if (count > 0 && reached < at + count) count = static_cast<uint32_t>(reached - at);
  try {
    ResizeAttributeInRecord(record, offset, static_cast<uint32_t>(form.size()));
    std::memcpy(record.data() + offset, form.data(), form.size());
    // The value and the clusters' bits land before the record names them.
    mft_.Volume().Flush();
  } catch (...) {
    RunList runs;
    runs.Decode(form.data() + AttrMappingPairsOffset(form.data()), AttrMappingPairsLength(form.data()), 0,
                AttrHighestVcn(form.data()), 0);
    runs.ReleaseClusters(clusters_);
    throw;
  }
  mft_.WriteRecord(pieceRecord_, record);
  Load();
  return count;
}

void AttributeWriter::StoreNonResident(std::vector<uint8_t>& record, uint32_t offset,
                                       const std::vector<DataRun>& runs, uint64_t allocated, uint64_t size,
                                       uint64_t initialized) {
  const std::vector<uint8_t> h = NonResidentHeader(record.data() + offset, runs, allocated, size, initialized);
  ResizeAttributeInRecord(record, offset, static_cast<uint32_t>(h.size()));
  std::memcpy(record.data() + offset, h.data(), h.size());
  mft_.WriteRecord(pieceRecord_, record);
}

std::vector<Extent> AttributeWriter::AddClusters(RunList& runs, uint64_t have, uint64_t want) {
  if (want - have > 0xFFFFFFFFu) Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
  const uint32_t count = static_cast<uint32_t>(want - have);
  uint32_t got = 0;
  std::vector<Extent> extents;
  if (unit_ > 1 && have % unit_ == 0 && count % unit_ == 0) extents = clusters_.AllocateUnits(count, unit_, &got);
  // Without whole stretches enough, any free clusters do.
  if (got == 0) extents = clusters_.Allocate(count, &got, false, true);
  // Short growth keeps what came; none at all is a full disk either way.
  if (got < count && (!shortGrowth_ || got == 0)) {
    clusters_.FreeExtents(extents);
    Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
  }
  const RunList added = RunList::FromExtents(extents, have);
  runs.AppendRange(added.begin(), added.end());
  return extents;
}

namespace {

// Where an attribute of `type` goes in a checked record: before the first
// one of a higher type, else at the end marker.
uint32_t InsertionOffset(const std::vector<uint8_t>& record, uint32_t type) {
  AttributeWalker walk(record.data(), static_cast<uint32_t>(record.size()));
  uint32_t end = RecordFirstAttribute(record.data());
  for (const uint8_t* a = walk.Next(); a; a = walk.Next()) {
    if (AttrType(a) > type) return static_cast<uint32_t>(a - record.data());
    end = static_cast<uint32_t>(a - record.data()) + AttrLength(a);
  }
  return end;
}

void InsertAttribute(std::vector<uint8_t>& record, uint32_t offset, const std::vector<uint8_t>& attribute) {
  uint8_t* r = record.data();
  const uint32_t inUse = RecordBytesInUse(r);
  const uint32_t length = static_cast<uint32_t>(attribute.size());
  if (length > RecordBytesAllocated(r) - inUse) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
  std::memmove(r + offset + length, r + offset, inUse - offset);
  std::memcpy(r + offset, attribute.data(), length);
  Common::PutLE32(r + layout::frh::kBytesInUse, inUse + length);
}

uint16_t TakeInstance(std::vector<uint8_t>& record) {
  const uint16_t instance = Common::GetLE16(record.data() + layout::frh::kNextInstance);
  Common::PutLE16(record.data() + layout::frh::kNextInstance, static_cast<uint16_t>(instance + 1));
  return instance;
}

// A resident $ATTRIBUTE_LIST holding `value`.
std::vector<uint8_t> ListAttribute(const std::vector<uint8_t>& value, uint16_t instance) {
  std::vector<uint8_t> a(Align8(uint64_t{kResidentHeaderSize} + value.size()), 0);
  Common::PutLE32(a.data() + layout::attr::kType, kAttrAttributeList);
  Common::PutLE32(a.data() + layout::attr::kLength, static_cast<uint32_t>(a.size()));
  Common::PutLE16(a.data() + layout::attr::kNameOffset, static_cast<uint16_t>(kResidentHeaderSize));
  Common::PutLE16(a.data() + layout::attr::kInstance, instance);
  Common::PutLE32(a.data() + layout::attr::kValueLength, static_cast<uint32_t>(value.size()));
  Common::PutLE16(a.data() + layout::attr::kValueOffset, static_cast<uint16_t>(kResidentHeaderSize));
  if (!value.empty()) std::memcpy(a.data() + kResidentHeaderSize, value.data(), value.size());
  return a;
}

}  // namespace

void StoreListInClusters(std::vector<uint8_t>& base, uint32_t at, const std::vector<uint8_t>& value,
                         ClusterSource& volume, Bitmap& clusters, RunList* fresh, RunList* old) {
  const uint8_t* header = base.data() + at;
  RunList oldRuns;
  if (AttrNonResident(header))
    oldRuns.Decode(header + AttrMappingPairsOffset(header), AttrMappingPairsLength(header), AttrLowestVcn(header),
                   AttrHighestVcn(header), 0);
  const std::vector<uint8_t> shape = ListAttribute({}, AttrInstance(header));
  const std::vector<uint8_t> form =
      MakeNonResident(shape.data(), value.data(), static_cast<uint32_t>(value.size()), volume, clusters);
  RunList taken;
  taken.Decode(form.data() + AttrMappingPairsOffset(form.data()), AttrMappingPairsLength(form.data()), 0,
               AttrHighestVcn(form.data()), 0);
  const uint32_t length = AttrLength(header);
  if (form.size() > length && form.size() - length > RecordBytesAllocated(base.data()) - RecordBytesInUse(base.data())) {
    taken.ReleaseClusters(clusters);
    Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
  }
  ResizeAttributeInRecord(base, at, static_cast<uint32_t>(form.size()));
  std::memcpy(base.data() + at, form.data(), form.size());
  *fresh = std::move(taken);
  *old = std::move(oldRuns);
}

namespace {

// Adjacent runs of one kind joined (holes with holes, clusters that follow
// on), VCNs kept: the form a piece's runs are compared and encoded in.
std::vector<DataRun> Joined(const std::vector<DataRun>& runs) {
  std::vector<DataRun> out;
  for (const DataRun& run : runs) {
    if (run.length == 0) continue;
    if (!out.empty()) {
      DataRun& last = out.back();
      const bool alike = last.Sparse() ? run.Sparse() : (!run.Sparse() && run.lcn == last.lcn + last.length);
      if (alike && uint64_t{last.length} + run.length <= 0xFFFFFFFFu) {
        last.length += run.length;
        continue;
      }
    }
    out.push_back(run);
  }
  return out;
}

// The runs of [from, to), cut at both ends; `runs` joined and in VCN order.
std::vector<DataRun> Slice(const std::vector<DataRun>& runs, uint64_t from, uint64_t to) {
  std::vector<DataRun> out;
  auto it = std::upper_bound(runs.begin(), runs.end(), from,
                             [](uint64_t vcn, const DataRun& run) { return vcn < run.End(); });
  for (; it != runs.end() && it->vcn < to; ++it) {
    const uint64_t lo = std::max(from, it->vcn), hi = std::min(to, it->End());
    out.push_back({it->Sparse() ? kSparseLcn : it->lcn + (lo - it->vcn), lo, static_cast<uint32_t>(hi - lo)});
  }
  return out;
}

bool SameRuns(const std::vector<DataRun>& a, const std::vector<DataRun>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const DataRun& x, const DataRun& y) {
           return x.vcn == y.vcn && x.length == y.length && x.lcn == y.lcn;
         });
}

// A piece of a sparse or compressed value in the header form such values
// keep in every piece: flags, unit and the bytes-held field after the
// sizes (all zeros but in the first piece).
std::vector<uint8_t> StoredFormPiece(const uint8_t* old, const std::vector<DataRun>& runs, uint64_t lowest,
                                     uint64_t end, uint16_t instance, uint64_t allocated, uint64_t size,
                                     uint64_t initialized, uint64_t held) {
  std::vector<uint8_t> h = HeaderAt(old, runs, kCompressedHeaderSize, allocated, size, initialized);
  Common::PutLE16(h.data() + layout::attr::kInstance, instance);
  Common::PutLE64(h.data() + layout::attr::kLowestVcn, lowest);
  Common::PutLE64(h.data() + layout::attr::kHighestVcn, end - 1);
  h[layout::attr::kCompressionUnit] = AttrCompressionUnit(old);
  Common::PutLE64(h.data() + layout::attr::kCompressedSize, held);
  return h;
}

uint32_t AttributeCount(const std::vector<uint8_t>& record) {
  AttributeWalker walk(record.data(), static_cast<uint32_t>(record.size()));
  uint32_t count = 0;
  while (walk.Next()) ++count;
  return count;
}

}  // namespace

void AttributeWriter::StoreRuns(std::vector<uint8_t>& record, uint32_t offset, const std::vector<DataRun>& runs,
                                uint64_t allocated, uint64_t size, uint64_t initialized) {
  const uint8_t* header = record.data() + offset;
  if (!multiPiece_) {
    const uint32_t free = RecordBytesAllocated(record.data()) - RecordBytesInUse(record.data());
    const uint32_t most =
        GetMaxAttributeLength(static_cast<uint32_t>(record.size()), mft_.Volume().Geometry().sectorSize);
    const uint32_t rebuilt = Align8(uint64_t{0x40} + 2u * AttrNameLength(header) + MappingPairsSize(runs));
    if ((rebuilt <= AttrLength(header) || rebuilt - AttrLength(header) <= free) && rebuilt <= most) {
      if (!rehearsal_) StoreNonResident(record, offset, runs, allocated, size, initialized);
      return;
    }
  }
  try {
    StorePieces(record, offset, Joined(runs), allocated, size, initialized, 0, true);
  } catch (...) {
    // The table's view of its own data goes back to what is stored.
    if (record_ == 0) {
      try {
        mft_.ReloadData();
      } catch (const Common::Error&) {
      }
    }
    throw;
  }
}

uint64_t AttributeWriter::SetNonResidentSize(uint64_t size) {
  const uint32_t clusterSize = mft_.Volume().Geometry().clusterSize;
  const uint64_t have = value_->AllocatedSize() / clusterSize;
  uint64_t want = (size + clusterSize - 1) / clusterSize;
  uint32_t offset = 0;
  std::vector<uint8_t> record = RecordCopy(&offset);
  RunList runs = value_->Runs();
  if (want > have) {
    const std::vector<Extent> extents = AddClusters(runs, have, want);
    // Stopped short: the value ends where its clusters do.
    if (runs.EndVcn() < want) {
      want = runs.EndVcn();
      size = std::min(size, want * clusterSize);
    }
    try {
      // The bits are on disk before the record names their clusters.
      mft_.Volume().Flush();
    } catch (...) {
      clusters_.FreeExtents(extents);
      throw;
    }
    // The new bytes lie past the initialized size and read as zeros.
    try {
      StoreRuns(record, offset, runs.Runs(), want * clusterSize, size, std::min(value_->InitializedSize(), size));
    } catch (const Common::Error& e) {
      // Refused before the record was written: the bits go back.
      if (e.Code() == Common::kErrDiskFull || e.Code() == Common::kErrNotSupported) clusters_.FreeExtents(extents);
      throw;
    }
    Load();
    return size;
  }
  if (multiPiece_) {
    ShrinkPieces(size);
    return size;
  }
  RunList tail = runs.SplitAt(want);
  StoreNonResident(record, offset, runs.Runs(), want * clusterSize, size, std::min(value_->InitializedSize(), size));
  Load();
  // Only once no record names them are the clusters free.
  tail.ReleaseClusters(clusters_);
  mft_.Volume().Flush();
  return size;
}

// Writes through a run list; every byte must lie in a stored run.
void WriteThroughRuns(ClusterSource& volume, const RunList& runs, uint64_t offset, const uint8_t* in, uint64_t count) {
  const uint32_t clusterSize = volume.Geometry().clusterSize;
  while (count > 0) {
    const uint64_t vcn = offset / clusterSize;
    const uint32_t within = static_cast<uint32_t>(offset % clusterSize);
    auto run = runs.FindRun(vcn);
    if (run == runs.end() || run->Sparse()) NTFS_CORRUPTED();
    const uint64_t runBytes = (run->End() - vcn) * clusterSize - within;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({count, runBytes, 1u << 20}));
    volume.WriteBytes((run->lcn + (vcn - run->vcn)) * clusterSize + within, in, n);
    offset += n;
    if (in) in += n;
    count -= n;
  }
}

void ZeroThroughRuns(ClusterSource& volume, const RunList& runs, uint64_t offset, uint64_t count) {
  const std::vector<uint8_t> zeros(1u << 20, 0);
  while (count > 0) {
    const uint64_t n = std::min<uint64_t>(count, zeros.size());
    WriteThroughRuns(volume, runs, offset, zeros.data(), n);
    offset += n;
    count -= n;
  }
}

uint32_t AttributeWriter::Write(uint64_t offset, const uint8_t* in, uint32_t count) {
  if (count == 0) return 0;
  if (encrypted_) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
  uint64_t end = offset + count;
  if (value_->Resident()) {
    uint32_t at = 0;
    std::vector<uint8_t> record = RecordCopy(&at);
    const uint8_t* header = record.data() + at;
    const uint32_t valueOffset = AttrValueOffset(header);
    const uint64_t size = std::max<uint64_t>(end, AttrValueLength(header));
    const uint64_t length = Align8(uint64_t{valueOffset} + size);
    const uint32_t free = RecordBytesAllocated(record.data()) - RecordBytesInUse(record.data());
    if (size <= 0xFFFFFFFFu && (length <= AttrLength(header) || length - AttrLength(header) <= free)) {
      // One record write carries both the new length and the bytes.
      const uint32_t old = AttrValueLength(header);
      ResizeAttributeInRecord(record, at, static_cast<uint32_t>(length));
      uint8_t* h = record.data() + at;
      if (offset > old) std::memset(h + valueOffset + old, 0, static_cast<size_t>(offset - old));
      std::memcpy(h + valueOffset + offset, in, count);
      Common::PutLE32(h + layout::attr::kValueLength, static_cast<uint32_t>(size));
      mft_.WriteRecord(pieceRecord_, record);
      Load();
      return count;
    }
    return MoveOut(offset, in, count);
  }
  if (compressed_) return WriteCompressed(offset, in, count);
  if (sparse_) return WriteSparse(offset, in, count);
  ClusterSource& volume = mft_.Volume();
  const uint32_t clusterSize = volume.Geometry().clusterSize;
  const uint64_t initialized = value_->InitializedSize();
  RunList runs = value_->Runs();
  std::vector<Extent> extents;
  const uint64_t have = value_->AllocatedSize() / clusterSize;
  uint64_t want = (end + clusterSize - 1) / clusterSize;
  if (want > have) extents = AddClusters(runs, have, want);
  if (runs.EndVcn() < want) {
    // Short of clusters: the bytes that fit are written, none past them.
    want = runs.EndVcn();
    if (want * clusterSize <= offset) {
      clusters_.FreeExtents(extents);
      Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
    }
    end = want * clusterSize;
    count = static_cast<uint32_t>(end - offset);
  }
  const bool recordChanges = end > initialized || want > have;
  const uint64_t size = std::max(end, value_->Size());
  try {
    // A record that cannot take the runs refuses before any byte lands.
    if (recordChanges)
      Rehearse([&] {
        uint32_t at = 0;
        std::vector<uint8_t> record = RecordCopy(&at);
        StoreRuns(record, at, runs.Runs(), std::max(want, have) * clusterSize, size, std::max(end, initialized));
      });
    // Data, zeros up to it and new bits land before the record counts
    // them; until then a reader sees the old value.
    if (offset > initialized) ZeroThroughRuns(volume, runs, initialized, offset - initialized);
    WriteThroughRuns(volume, runs, offset, in, count);
    volume.Flush();
  } catch (...) {
    clusters_.FreeExtents(extents);
    throw;
  }
  // A record write that fails may still have landed: its clusters stay
  // marked rather than freed under a file that may name them.
  if (recordChanges) {
    uint32_t at = 0;
    std::vector<uint8_t> record = RecordCopy(&at);
    try {
      StoreRuns(record, at, runs.Runs(), std::max(want, have) * clusterSize, size, std::max(end, initialized));
    } catch (const Common::Error& e) {
      if (e.Code() == Common::kErrDiskFull || e.Code() == Common::kErrNotSupported) clusters_.FreeExtents(extents);
      throw;
    }
  }
  Load();
  return count;
}

namespace {

// Holes of up to a run's length each, from vcn to end.
void AppendHole(std::vector<DataRun>& runs, uint64_t vcn, uint64_t end) {
  while (vcn < end) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(end - vcn, 0xFFFFFFFFu));
    runs.push_back({kSparseLcn, vcn, n});
    vcn += n;
  }
}

// Zeros over the stored runs of [offset, offset + count); holes read as
// zeros already.
void ZeroStored(ClusterSource& volume, const RunList& runs, uint64_t offset, uint64_t count) {
  const uint32_t clusterSize = volume.Geometry().clusterSize;
  const uint64_t end = offset + count;
  for (const DataRun& run : runs) {
    const uint64_t from = std::max(offset, run.vcn * clusterSize);
    const uint64_t to = std::min(end, run.End() * clusterSize);
    if (run.Sparse() || from >= to) continue;
    ZeroThroughRuns(volume, runs, from, to - from);
  }
}

}  // namespace

void AttributeWriter::StoreSparse(const std::vector<DataRun>& given, uint64_t allocated, uint64_t size,
                                  uint64_t initialized) {
  const std::vector<DataRun> runs = Joined(given);
  uint32_t offset = 0;
  std::vector<uint8_t> record = RecordCopy(&offset);
  const uint8_t* old = record.data() + offset;
  const uint32_t clusterSize = mft_.Volume().Geometry().clusterSize;
  uint64_t held = 0;
  for (const DataRun& run : runs)
    if (!run.Sparse()) held += run.length;
  held *= clusterSize;
  const uint32_t recordSize = static_cast<uint32_t>(record.size());
  const bool listed = FindAttributeInRecord(record.data(), recordSize, kAttrAttributeList, u"", 0) != nullptr;
  // A first piece away from the base record with more after it is stored
  // with them.
  if (!listed && !(multiPiece_ && pieceRecord_ != record_)) {
    const std::vector<uint8_t> h =
        StoredFormPiece(old, runs, 0, runs.empty() ? 0 : runs.back().End(), AttrInstance(old), allocated, size,
                        initialized, held);
    const uint32_t free = RecordBytesAllocated(record.data()) - RecordBytesInUse(record.data());
    const uint32_t most = GetMaxAttributeLength(recordSize, mft_.Volume().Geometry().sectorSize);
    if ((h.size() <= AttrLength(old) || h.size() - AttrLength(old) <= free) && h.size() <= most) {
      if (rehearsal_) return;
      ResizeAttributeInRecord(record, offset, static_cast<uint32_t>(h.size()));
      std::memcpy(record.data() + offset, h.data(), h.size());
      mft_.WriteRecord(pieceRecord_, record);
      return;
    }
  }
  StorePieces(record, offset, runs, allocated, size, initialized, held, false);
}

std::vector<AttributeWriter::Piece> AttributeWriter::PiecesOf(const AttributeList& list, uint64_t first) const {
  std::vector<Piece> pieces;
  for (AttributeList::Position p = list.First(); !p.end; p = list.Next(p)) {
    const AttributeListEntry& e = list.At(p);
    if (e.Type() == type_ && e.NameEquals(name_)) pieces.push_back({e.LowestVcn(), 0, e.FileReference(), e.AttributeId()});
  }
  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.lowest < b.lowest; });
  if (pieces.empty() || pieces[0].lowest != 0 || RecordNumberOf(pieces[0].reference) != first) NTFS_CORRUPTED();
  for (size_t i = 0; i < pieces.size(); ++i)
    pieces[i].end = i + 1 < pieces.size() ? pieces[i + 1].lowest : value_->NextVcn();
  return pieces;
}

void AttributeWriter::AddPieceRecord(const std::vector<uint8_t>& piece, uint64_t lowest, uint64_t baseReference,
                                     std::vector<uint64_t>& made, AttributeList& list) {
  const Mft::RecordShape shape = [&](std::vector<uint8_t>& r) {
    Common::PutLE64(r.data() + layout::frh::kBaseReference, baseReference);
    Common::PutLE16(r.data() + layout::frh::kNextInstance, 1);
    InsertAttribute(r, RecordFirstAttribute(r.data()), piece);
  };
  uint64_t reference = 0;
  std::vector<uint8_t> ext;
  if (record_ == 0) {
    // The table's own pieces lie where the pieces before them map.
    const VolumeGeometry& g = mft_.Volume().Geometry();
    ext = *mft_.CreateTableRecord(&reference, shape, lowest * g.clusterSize / g.recordSize);
    made.push_back(RecordNumberOf(reference));
  } else {
    const uint64_t extension = mft_.NewRecord();
    made.push_back(extension);
    ext = *mft_.InitNewRecord(extension, shape);
    reference = extension | uint64_t{RecordSequence(ext.data())} << 48;
  }
  list.Add(AttributeList::MakeEntry(ext.data() + RecordFirstAttribute(ext.data()), reference));
}

void AttributeWriter::Forget(const std::vector<uint64_t>& made, RunList& listFresh) noexcept {
  for (uint64_t e : made) {
    try {
      mft_.FreeRecord(e);
    } catch (const Common::Error&) {
      // Left in use it is a lost record only.
    }
  }
  try {
    listFresh.ReleaseClusters(clusters_);
  } catch (const Common::Error&) {
    // Left taken they are lost clusters only.
  }
}

void AttributeWriter::StorePieces(std::vector<uint8_t>& record, uint32_t offset, const std::vector<DataRun>& runs,
                                  uint64_t allocated, uint64_t size, uint64_t initialized, uint64_t held, bool plain) {
  if (pieceRecord_ != record_) {
    StorePiecesAway(runs, allocated, size, initialized, held, plain);
    return;
  }
  const uint32_t recordSize = static_cast<uint32_t>(record.size());
  const uint8_t* header = record.data() + offset;
  const uint64_t baseReference = record_ | uint64_t{RecordSequence(record.data())} << 48;
  AttributeList list;
  bool hadList = false;
  {
    FileRecord file(mft_, record_);
    hadList = file.HasAttributeList();
    if (hadList) {
      list = file.List();
    } else {
      AttributeWalker walk(record.data(), recordSize);
      for (const uint8_t* a = walk.Next(); a; a = walk.Next()) list.Add(AttributeList::MakeEntry(a, baseReference));
    }
  }
  const uint8_t* oldList = FindAttributeInRecord(record.data(), recordSize, kAttrAttributeList, u"", 0);
  const uint32_t oldListLength = oldList ? AttrLength(oldList) : 0;
  // A list in clusters is rewritten into fresh ones; only its header
  // stays here, mostly one run long.
  bool listInClusters = oldList && AttrNonResident(oldList);
  const uint64_t clustersListLength = std::max<uint64_t>(listInClusters ? oldListLength : 0, kListInClustersHeaderLength);

  // The stream's pieces as they stand, by lowest VCN.
  const std::vector<Piece> pieces = PiecesOf(list, record_);
  const std::vector<DataRun> before = Joined(value_->Runs().Runs());
  const uint64_t newEnd = runs.empty() ? 0 : runs.back().End();

  // Each later piece stays, is rewritten where it lies (its record holds
  // more, its VCNs stay) or goes, its VCNs laid out in pieces of new
  // records; the last one left takes the growth. Nothing is written until
  // every piece has its place.
  size_t last = 0;
  for (size_t i = 1; i < pieces.size(); ++i)
    if (pieces[i].lowest < newEnd) last = i;
  const uint64_t baseTo = last == 0 ? newEnd : pieces[1].lowest;
  std::vector<std::pair<uint64_t, uint64_t>> fresh;  // VCN ranges for new pieces
  std::vector<size_t> gone, inPlace;
  const uint32_t most = std::min(
      GetMaxAttributeLength(recordSize, mft_.Volume().Geometry().sectorSize),
      recordSize - ((0x30u + 2u * (recordSize / kUpdateStretch + 1) + 7) & ~7u) - 8u);
  const uint16_t entry = static_cast<uint16_t>(Align8(uint64_t{kListEntryHeaderSize} + 2u * AttrNameLength(header)));
  const uint32_t pairsOffset =
      Align8((plain ? kNameOffsetNonResident : kCompressedHeaderSize) + 2u * AttrNameLength(header));
  // A piece in the header form of its value.
  const auto pieceHeader = [&](const std::vector<DataRun>& r, uint64_t lowest, uint64_t end, uint16_t instance,
                               uint64_t allocatedBytes, uint64_t sizeBytes, uint64_t initializedBytes) {
    if (!plain)
      return StoredFormPiece(header, r, lowest, end, instance, allocatedBytes, sizeBytes, initializedBytes,
                             lowest == 0 ? held : 0);
    std::vector<uint8_t> h = NonResidentHeader(header, r, allocatedBytes, sizeBytes, initializedBytes);
    Common::PutLE64(h.data() + layout::attr::kLowestVcn, lowest);
    Common::PutLE64(h.data() + layout::attr::kHighestVcn, end - 1);
    Common::PutLE16(h.data() + layout::attr::kInstance, instance);
    return h;
  };
  for (size_t i = 1; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (i > last) {
      // A record holding more than the piece is the driver's to move.
      if (RecordNumberOf(p.reference) == record_ || AttributeCount(*mft_.Record(RecordNumberOf(p.reference))) != 1)
        Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
      gone.push_back(i);
      continue;
    }
    const uint64_t to = i == last ? newEnd : p.end;
    const std::vector<DataRun> now = Slice(runs, p.lowest, to);
    if (to == p.end && SameRuns(now, Slice(before, p.lowest, p.end))) continue;
    const RecordBytes holder = mft_.Record(RecordNumberOf(p.reference));
    if (RecordNumberOf(p.reference) == record_) NTFS_CORRUPTED();
    if (AttributeCount(*holder) == 1) {
      gone.push_back(i);
      fresh.emplace_back(p.lowest, to);
      continue;
    }
    const uint8_t* at = FindAttributeInRecord(holder->data(), recordSize, type_, name_, p.lowest);
    const uint32_t length = Align8(uint64_t{pairsOffset} + MappingPairsSize(now));
    const uint32_t room = RecordBytesAllocated(holder->data()) - RecordBytesInUse(holder->data()) +
                          (at ? AttrLength(at) : 0);
    // Another record's attributes are not moved here.
    if (!at || to != p.end || length > room || length > most) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
    inPlace.push_back(i);
  }
  for (size_t i : gone) {
    const Piece& p = pieces[i];
    const AttributeList::Position at = list.Find(type_, name_, p.lowest, true, p.reference, p.id);
    if (at.end || !list.Erase(at)) NTFS_CORRUPTED();
  }

  // Encoded bytes of each run after the one before it, and as a piece's
  // first stored run; a piece's length follows from sums of them.
  const std::vector<DataRun> own = Slice(runs, 0, baseTo);
  const auto sizes = [](const std::vector<DataRun>& r, std::vector<uint32_t>& after, std::vector<uint32_t>& alone) {
    after.resize(r.size());
    alone.resize(r.size());
    uint64_t previous = 0;
    for (size_t i = 0; i < r.size(); ++i) {
      after[i] = EncodeMappingPair(r[i], previous, nullptr);
      alone[i] = EncodeMappingPair(r[i], 0, nullptr);
      if (!r[i].Sparse()) previous = r[i].lcn;
    }
  };
  // Runs [from, to) of r in pieces of one new record each.
  const auto chunk = [&](const std::vector<DataRun>& r, size_t from) {
    std::vector<uint32_t> after, alone;
    sizes(r, after, alone);
    std::vector<std::pair<size_t, size_t>> out;
    uint64_t length = 0;
    bool stored = false;
    for (size_t i = from; i < r.size(); ++i) {
      const uint32_t add = stored ? after[i] : alone[i];
      if (out.empty() || Align8(length + add) > most) {
        out.emplace_back(i, i + 1);
        length = pairsOffset + 1 + alone[i];
        stored = !r[i].Sparse();
        if (Align8(length) > most) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
      } else {
        length += add;
        stored = stored || !r[i].Sparse();
        out.back().second = i + 1;
      }
    }
    return out;
  };
  size_t freshPieces = 0;
  std::vector<std::pair<std::vector<DataRun>, std::vector<std::pair<size_t, size_t>>>> layouts;
  for (const auto& range : fresh) {
    std::vector<DataRun> r = Slice(runs, range.first, range.second);
    std::vector<std::pair<size_t, size_t>> c = chunk(r, 0);
    freshPieces += c.size();
    layouts.emplace_back(std::move(r), std::move(c));
  }
  // The longest prefix of the base piece the record keeps, then shorter
  // ones until the list fits beside it.
  std::vector<uint32_t> after, alone;
  sizes(own, after, alone);
  const uint32_t inUse = RecordBytesInUse(record.data());
  const uint32_t allocatedBytes = RecordBytesAllocated(record.data());
  const uint64_t others = uint64_t{inUse} - AttrLength(header) - oldListLength;
  std::vector<uint64_t> ownLength(own.size() + 1);
  ownLength[0] = pairsOffset + 1;
  for (size_t i = 0; i < own.size(); ++i) ownLength[i + 1] = ownLength[i] + after[i];
  size_t k = own.size();
  while (k > 1 && (Align8(ownLength[k]) > most || others + Align8(ownLength[k]) > allocatedBytes)) --k;
  std::vector<std::pair<size_t, size_t>> spill;
  bool needList = true;
  const size_t longest = k;
  for (;;) {
    if ((k == 0 && !own.empty()) || Align8(ownLength[k]) > most) {
      // Even the shortest base piece leaves no room for the list as it
      // is: it goes to clusters.
      if (listInClusters || !needList) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
      listInClusters = true;
      k = longest;
      continue;
    }
    spill = chunk(own, k);
    needList = hadList || freshPieces + spill.size() > 0 || pieces.size() > 1;
    const uint64_t resident =
        Align8(uint64_t{kResidentHeaderSize} + list.GetSize() + uint64_t{entry} * (freshPieces + spill.size()));
    const uint64_t kept = others + Align8(ownLength[k]);
    if (!needList || kept + (listInClusters ? clustersListLength : resident) <= allocatedBytes) break;
    --k;
  }
  if (!own.empty() && k < own.size()) {
    layouts.emplace_back(own, spill);
  }

  if (rehearsal_) return;
  // New records first: until the base record names them they are lost
  // records, never pieces of the file.
  std::vector<uint64_t> made;
  RunList listFresh, listOld;
  const auto forget = [&]() noexcept { Forget(made, listFresh); };
  try {
    for (const auto& layout : layouts) {
      for (const std::pair<size_t, size_t>& c : layout.second) {
        const std::vector<DataRun> part(layout.first.begin() + static_cast<std::ptrdiff_t>(c.first),
                                        layout.first.begin() + static_cast<std::ptrdiff_t>(c.second));
        const std::vector<uint8_t> piece = pieceHeader(part, part.front().vcn, part.back().End(), 0, 0, 0, 0);
        AddPieceRecord(piece, part.front().vcn, baseReference, made, list);
      }
    }
  } catch (...) {
    forget();
    throw;
  }
  // Pieces in records that hold more keep their VCNs and their entry; the
  // base record still names the same range either way.
  for (size_t i : inPlace) {
    const Piece& p = pieces[i];
    std::vector<uint8_t> holder(*mft_.Record(RecordNumberOf(p.reference)));
    const uint8_t* at = FindAttributeInRecord(holder.data(), recordSize, type_, name_, p.lowest);
    if (!at) NTFS_CORRUPTED();
    const std::vector<uint8_t> piece =
        pieceHeader(Slice(runs, p.lowest, p.end), p.lowest, p.end, AttrInstance(at), 0, 0, 0);
    const uint32_t where = static_cast<uint32_t>(at - holder.data());
    ResizeAttributeInRecord(holder, where, static_cast<uint32_t>(piece.size()));
    std::memcpy(holder.data() + where, piece.data(), piece.size());
    mft_.WriteRecord(RecordNumberOf(p.reference), holder);
  }
  // The base record: its piece cut to what it keeps, then the list.
  const std::vector<DataRun> kept(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(std::min(k, own.size())));
  std::vector<uint8_t> basePiece = pieceHeader(kept, 0, kept.empty() ? 0 : kept.back().End(), AttrInstance(header),
                                               allocated, size, initialized);
  if (plainForm_) {
    // Emptied into a plain value: the plain header, the unit byte kept.
    Common::PutLE16(basePiece.data() + layout::attr::kFlags,
                    static_cast<uint16_t>(AttrFlags(header) & ~(kAttrFlagCompressionMask | kAttrFlagSparse)));
    basePiece[layout::attr::kCompressionUnit] = AttrCompressionUnit(header);
  }
  ResizeAttributeInRecord(record, offset, static_cast<uint32_t>(basePiece.size()));
  std::memcpy(record.data() + offset, basePiece.data(), basePiece.size());
  if (needList) {
    std::vector<uint8_t> value(list.GetSize());
    list.Serialize(value.data(), mft_.Upcase());
    uint8_t* listed =
        const_cast<uint8_t*>(FindAttributeInRecord(record.data(), recordSize, kAttrAttributeList, u"", 0));
    if (listInClusters) {
      if (!listed) {
        InsertAttribute(record, InsertionOffset(record, kAttrAttributeList), ListAttribute({}, TakeInstance(record)));
        listed = const_cast<uint8_t*>(FindAttributeInRecord(record.data(), recordSize, kAttrAttributeList, u"", 0));
      }
      try {
        StoreListInClusters(record, static_cast<uint32_t>(listed - record.data()), value, mft_.Volume(), clusters_,
                            &listFresh, &listOld);
      } catch (...) {
        forget();
        throw;
      }
    } else if (listed) {
      const std::vector<uint8_t> grown = ListAttribute(value, AttrInstance(listed));
      const uint32_t at = static_cast<uint32_t>(listed - record.data());
      ResizeAttributeInRecord(record, at, static_cast<uint32_t>(grown.size()));
      std::memcpy(record.data() + at, grown.data(), grown.size());
    } else {
      const std::vector<uint8_t> first = ListAttribute(value, TakeInstance(record));
      InsertAttribute(record, InsertionOffset(record, kAttrAttributeList), first);
    }
  }
  // The new records and list clusters are down before the base record
  // names them.
  if (!made.empty() || listInClusters) mft_.Volume().Flush();
  mft_.WriteRecord(record_, record);
  // Records no list names go free; a failure leaves a lost record only.
  for (size_t i : gone) {
    try {
      mft_.FreeRecord(RecordNumberOf(pieces[i].reference));
    } catch (const Common::Error&) {
    }
  }
  if (!listOld.empty()) {
    // The old list's clusters only once no record names them.
    mft_.Volume().Flush();
    listOld.ReleaseClusters(clusters_);
  }
  mft_.Volume().Flush();
}

void AttributeWriter::StorePiecesAway(const std::vector<DataRun>& runs, uint64_t allocated, uint64_t size,
                                      uint64_t initialized, uint64_t held, bool plain) {
  std::vector<uint8_t> base(*mft_.Record(record_));
  const uint32_t recordSize = static_cast<uint32_t>(base.size());
  std::vector<uint8_t> first(*mft_.Record(pieceRecord_));
  const uint8_t* header = FindAttributeInRecord(first.data(), recordSize, type_, name_, 0);
  if (!header) NTFS_CORRUPTED();
  const std::vector<uint8_t> shape(header, header + AttrLength(header));
  header = shape.data();
  const uint64_t baseReference = record_ | uint64_t{RecordSequence(base.data())} << 48;
  AttributeList list;
  {
    FileRecord file(mft_, record_);
    list = file.List();
  }
  const std::vector<Piece> pieces = PiecesOf(list, pieceRecord_);
  const std::vector<DataRun> before = Joined(value_->Runs().Runs());
  const uint64_t newEnd = runs.empty() ? 0 : runs.back().End();
  size_t last = 0;
  for (size_t i = 1; i < pieces.size(); ++i)
    if (pieces[i].lowest < newEnd) last = i;
  // The first piece always goes (its sizes change); a later one stays
  // while its runs do, else it goes and its VCNs are laid out anew.
  std::vector<size_t> gone{0};
  std::vector<std::pair<uint64_t, uint64_t>> fresh{{0, last == 0 ? newEnd : pieces[1].lowest}};
  for (size_t i = 1; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (RecordNumberOf(p.reference) == record_) NTFS_CORRUPTED();
    const bool stays = i <= last && !(i == last && newEnd != p.end) &&
                       SameRuns(Slice(runs, p.lowest, p.end), Slice(before, p.lowest, p.end));
    if (stays) continue;
    if (AttributeCount(*mft_.Record(RecordNumberOf(p.reference))) != 1) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
    gone.push_back(i);
    if (i <= last) fresh.emplace_back(p.lowest, i == last ? newEnd : p.end);
  }
  for (size_t i : gone) {
    const Piece& p = pieces[i];
    const AttributeList::Position at = list.Find(type_, name_, p.lowest, true, p.reference, p.id);
    if (at.end || !list.Erase(at)) NTFS_CORRUPTED();
  }
  const uint32_t most = std::min(
      GetMaxAttributeLength(recordSize, mft_.Volume().Geometry().sectorSize),
      recordSize - ((0x30u + 2u * (recordSize / kUpdateStretch + 1) + 7) & ~7u) - 8u);
  const uint32_t pairsOffset =
      Align8((plain ? kNameOffsetNonResident : kCompressedHeaderSize) + 2u * AttrNameLength(header));
  // Each range in pieces as long as a record takes; the first range has
  // at least its (maybe empty) first piece.
  std::vector<std::vector<DataRun>> parts;
  for (size_t f = 0; f < fresh.size(); ++f) {
    const std::vector<DataRun> r = Slice(runs, fresh[f].first, fresh[f].second);
    if (f == 0 && r.empty()) parts.emplace_back();
    uint64_t length = 0;
    uint64_t previous = 0;
    bool open = false;
    for (const DataRun& run : r) {
      const uint32_t add = EncodeMappingPair(run, open ? previous : 0, nullptr);
      if (!open || Align8(length + add) > most) {
        parts.emplace_back();
        length = pairsOffset + 1 + EncodeMappingPair(run, 0, nullptr);
        if (Align8(length) > most) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
        open = true;
      } else {
        length += add;
      }
      if (!run.Sparse()) previous = run.lcn;
      parts.back().push_back(run);
    }
  }
  if (rehearsal_) return;
  std::vector<uint64_t> made;
  RunList listFresh, listOld;
  const auto forget = [&]() noexcept { Forget(made, listFresh); };
  try {
    for (size_t n = 0; n < parts.size(); ++n) {
      const std::vector<DataRun>& part = parts[n];
      const uint64_t lowest = n == 0 ? 0 : part.front().vcn;
      const uint64_t end = part.empty() ? 0 : part.back().End();
      std::vector<uint8_t> piece;
      if (!plain) {
        piece = StoredFormPiece(header, part, lowest, end, 0, lowest == 0 ? allocated : 0, lowest == 0 ? size : 0,
                                lowest == 0 ? initialized : 0, lowest == 0 ? held : 0);
      } else {
        piece = NonResidentHeader(header, part, lowest == 0 ? allocated : 0, lowest == 0 ? size : 0,
                                  lowest == 0 ? initialized : 0);
        Common::PutLE64(piece.data() + layout::attr::kLowestVcn, lowest);
        Common::PutLE64(piece.data() + layout::attr::kHighestVcn, end - 1);
        Common::PutLE16(piece.data() + layout::attr::kInstance, 0);
      }
      if (lowest == 0 && plainForm_) {
        Common::PutLE16(piece.data() + layout::attr::kFlags,
                        static_cast<uint16_t>(AttrFlags(header) & ~(kAttrFlagCompressionMask | kAttrFlagSparse)));
        piece[layout::attr::kCompressionUnit] = AttrCompressionUnit(header);
      }
      AddPieceRecord(piece, lowest, baseReference, made, list);
    }
    // The base record keeps its attributes; only its list changes.
    std::vector<uint8_t> value(list.GetSize());
    list.Serialize(value.data(), mft_.Upcase());
    uint8_t* listed = const_cast<uint8_t*>(FindAttributeInRecord(base.data(), recordSize, kAttrAttributeList, u"", 0));
    if (!listed) NTFS_CORRUPTED();
    const uint32_t at = static_cast<uint32_t>(listed - base.data());
    const std::vector<uint8_t> resident = ListAttribute(value, AttrInstance(listed));
    const uint32_t free = RecordBytesAllocated(base.data()) - RecordBytesInUse(base.data());
    if (!AttrNonResident(listed) && (resident.size() <= AttrLength(listed) || resident.size() - AttrLength(listed) <= free)) {
      ResizeAttributeInRecord(base, at, static_cast<uint32_t>(resident.size()));
      std::memcpy(base.data() + at, resident.data(), resident.size());
    } else {
      StoreListInClusters(base, at, value, mft_.Volume(), clusters_, &listFresh, &listOld);
    }
    // The new records and list clusters are down before the base record
    // names them.
    mft_.Volume().Flush();
  } catch (...) {
    forget();
    throw;
  }
  mft_.WriteRecord(record_, base);
  for (size_t i : gone) {
    try {
      if (i == 0 && AttributeCount(first) != 1) {
        // The record keeps its other attributes; until this write the
        // piece it held is one no list names.
        const uint8_t* at = FindAttributeInRecord(first.data(), recordSize, type_, name_, 0);
        if (!at) NTFS_CORRUPTED();
        const uint32_t from = static_cast<uint32_t>(at - first.data());
        const uint32_t length = AttrLength(at);
        const uint32_t inUse = RecordBytesInUse(first.data());
        std::memmove(first.data() + from, first.data() + from + length, inUse - from - length);
        std::memset(first.data() + inUse - length, 0, length);
        Common::PutLE32(first.data() + layout::frh::kBytesInUse, inUse - length);
        mft_.WriteRecord(pieceRecord_, first);
        continue;
      }
      mft_.FreeRecord(RecordNumberOf(pieces[i].reference));
    } catch (const Common::Error&) {
      // Left as it was it holds a piece no list names only.
    }
  }
  mft_.Volume().Flush();
  listOld.ReleaseClusters(clusters_);
  mft_.Volume().Flush();
}

void AttributeWriter::Rehearse(const std::function<void()>& store) {
  rehearsal_ = true;
  try {
    store();
  } catch (...) {
    rehearsal_ = false;
    throw;
  }
  rehearsal_ = false;
}

void AttributeWriter::MakeSparse() {
  if (sparse_) return;
  if (value_->Size() != 0 || compressed_ || encrypted_ || multiPiece_ ||
      (value_->Flags() & (kAttrFlagCompressionMask | kAttrFlagEncrypted)) != 0)
    Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
  if (!value_->Resident() && value_->AllocatedSize() != 0) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
  uint32_t offset = 0;
  std::vector<uint8_t> record = RecordCopy(&offset);
  const uint8_t* old = record.data() + offset;
  // The fields a header of either form shares, with the sparse flag.
  std::vector<uint8_t> flagged(old, old + AttrLength(old));
  Common::PutLE16(flagged.data() + layout::attr::kFlags, static_cast<uint16_t>(AttrFlags(old) | kAttrFlagSparse));
  std::vector<uint8_t> h = StoredFormPiece(flagged.data(), {}, 0, 0, AttrInstance(old), 0, 0, 0, 0);
  // Sparse alone: no compression unit.
  h[layout::attr::kCompressionUnit] = 0;
  const uint32_t free = RecordBytesAllocated(record.data()) - RecordBytesInUse(record.data());
  const uint32_t most = GetMaxAttributeLength(static_cast<uint32_t>(record.size()), mft_.Volume().Geometry().sectorSize);
  if ((h.size() > AttrLength(old) && h.size() - AttrLength(old) > free) || h.size() > most)
    Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
  ResizeAttributeInRecord(record, offset, static_cast<uint32_t>(h.size()));
  std::memcpy(record.data() + offset, h.data(), h.size());
  mft_.WriteRecord(pieceRecord_, record);
  Load();
}

void AttributeWriter::EmptyStoredForm() {
  if (value_->Resident() || encrypted_) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
  RunList runs = value_->Runs();
  uint32_t offset = 0;
  std::vector<uint8_t> record = RecordCopy(&offset);
  plainForm_ = true;
  try {
    StorePieces(record, offset, {}, 0, 0, 0, 0, true);
  } catch (...) {
    plainForm_ = false;
    throw;
  }
  plainForm_ = false;
  Load();
  // Once no record names them the clusters are free; holes hold none.
  runs.ReleaseClusters(clusters_);
  mft_.Volume().Flush();
}

uint32_t AttributeWriter::WriteSparse(uint64_t offset, const uint8_t* in, uint32_t count) {
  ClusterSource& volume = mft_.Volume();
  const uint32_t clusterSize = volume.Geometry().clusterSize;
  uint64_t end = offset + count;
  const uint64_t first = offset / clusterSize;
  const uint64_t last = (end + clusterSize - 1) / clusterSize;
  const uint64_t had = value_->AllocatedSize() / clusterSize;
  uint64_t have = had;
  std::vector<DataRun> runs = value_->Runs().Runs();
  // Past the end the value grows by a hole first.
  if (last > have) {
    AppendHole(runs, have, last);
    have = last;
  }
  // Holes met by [first, last) are split around clusters taken for them;
  // short of clusters the write stops where they do.
  std::vector<DataRun> split;
  std::vector<Extent> fresh;
  std::vector<std::pair<uint64_t, uint64_t>> freshVcns;
  uint64_t stop = last;
  try {
    for (const DataRun& run : runs) {
      const uint64_t from = std::max(first, run.vcn), to = std::min(stop, run.End());
      if (!run.Sparse() || from >= to) {
        split.push_back(run);
        continue;
      }
      if (from > run.vcn) AppendHole(split, run.vcn, from);
      uint32_t got = 0;
      const std::vector<Extent> taken = clusters_.Allocate(static_cast<uint32_t>(to - from), &got, false, true);
      fresh.insert(fresh.end(), taken.begin(), taken.end());
      if (got < to - from && (!shortGrowth_ || uint64_t{from + got} * clusterSize <= offset))
        Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
      const RunList made = RunList::FromExtents(taken, from);
      split.insert(split.end(), made.begin(), made.end());
      freshVcns.emplace_back(from, from + got);
      if (got < to - from) stop = from + got;
      if (from + got < run.End()) AppendHole(split, from + got, run.End());
    }
    if (stop < last) {
      // The bytes that fit; a hole grown past them goes again.
      end = std::min(end, stop * clusterSize);
      count = static_cast<uint32_t>(end - offset);
      const uint64_t keep = std::max(had, (std::max(end, value_->Size()) + clusterSize - 1) / clusterSize);
      if (keep < have) {
        RunList all;
        for (const DataRun& run : split) all.Append(run);
        all.SplitAt(keep);
        split = all.Runs();
        have = keep;
      }
    }
    RunList list;
    for (const DataRun& run : split) list.Append(run);
    // Fresh clusters hold zeros around the bytes written, and stored bytes
    // between the initialized size and the write are zeros too.
    for (const auto& v : freshVcns) {
      const uint64_t from = v.first * clusterSize, to = v.second * clusterSize;
      if (offset > from) ZeroThroughRuns(volume, list, from, std::min(offset, to) - from);
      if (end < to) ZeroThroughRuns(volume, list, std::max(end, from), to - std::max(end, from));
    }
    // A record that cannot take the runs refuses before any byte lands,
    // stored bytes rewritten in place included.
    Rehearse([&] {
      StoreSparse(split, have * clusterSize, std::max(end, value_->Size()), std::max(end, value_->InitializedSize()));
    });
    const uint64_t initialized = value_->InitializedSize();
    if (offset > initialized) ZeroStored(volume, list, initialized, offset - initialized);
    WriteThroughRuns(volume, list, offset, in, count);
    volume.Flush();
  } catch (...) {
    clusters_.FreeExtents(fresh);
    throw;
  }
  try {
    StoreSparse(split, have * clusterSize, std::max(end, value_->Size()), std::max(end, value_->InitializedSize()));
  } catch (const Common::Error& e) {
    // Refused before the record was written (no room): the bits go back;
    // a record write that may have landed keeps them.
    if (e.Code() == Common::kErrNotSupported || e.Code() == Common::kErrDiskFull) clusters_.FreeExtents(fresh);
    throw;
  }
  Load();
  return count;
}

void AttributeWriter::SetSparseSize(uint64_t size) {
  const uint32_t clusterSize = mft_.Volume().Geometry().clusterSize;
  const uint64_t have = value_->AllocatedSize() / clusterSize;
  const uint64_t want = (size + clusterSize - 1) / clusterSize;
  RunList runs = value_->Runs();
  if (want >= have) {
    // Growth is a hole: no cluster taken.
    std::vector<DataRun> grown = runs.Runs();
    AppendHole(grown, have, want);
    StoreSparse(grown, want * clusterSize, size, std::min(value_->InitializedSize(), size));
    Load();
    return;
  }
  RunList tail = runs.SplitAt(want);
  StoreSparse(runs.Runs(), want * clusterSize, size, std::min(value_->InitializedSize(), size));
  Load();
  // Only once no record names them are the clusters free.
  tail.ReleaseClusters(clusters_);
  mft_.Volume().Flush();
}

void AttributeWriter::ShrinkPieces(uint64_t size) {
  const uint32_t clusterSize = mft_.Volume().Geometry().clusterSize;
  const uint64_t want = (size + clusterSize - 1) / clusterSize;
  if (pieceRecord_ != record_) {
    // The first piece lies in an extension record: the pieces from the
    // one holding the new end on are laid out again, the rest go.
    uint64_t end = value_->NextVcn();
    {
      FileRecord file(mft_, record_);
      const AttributeList& all = file.List();
      for (AttributeList::Position p = all.First(); !p.end; p = all.Next(p)) {
        const AttributeListEntry& e = all.At(p);
        if (e.Type() == type_ && e.NameEquals(name_) && e.LowestVcn() >= std::max<uint64_t>(want, 1))
          end = std::min(end, e.LowestVcn());
      }
    }
    RunList runs = value_->Runs();
    RunList freed = runs.SplitAt(end);
    StorePiecesAway(Joined(runs.Runs()), end * clusterSize, size, std::min(value_->InitializedSize(), size), 0,
                    true);
    Load();
    freed.ReleaseClusters(clusters_);
    mft_.Volume().Flush();
    return;
  }
  AttributeList list;
  {
    FileRecord file(mft_, record_);
    list = file.List();
  }
  // The allocation ends where a piece starts: pieces past it go whole,
  // and the one holding the new end keeps its runs.
  uint64_t end = value_->NextVcn();
  std::vector<std::pair<uint64_t, uint64_t>> dropped;  // lowest VCN, record
  for (AttributeList::Position p = list.First(); !p.end; p = list.Next(p)) {
    const AttributeListEntry& e = list.At(p);
    if (e.Type() != type_ || !e.NameEquals(name_) || e.LowestVcn() == 0) continue;
    if (e.LowestVcn() >= std::max<uint64_t>(want, 1)) {
      dropped.emplace_back(e.LowestVcn(), RecordNumberOf(e.FileReference()));
      end = std::min(end, e.LowestVcn());
    }
  }
  // A record holding more than the piece would keep an attribute no list
  // names: the driver's record code moves those.
  for (const auto& d : dropped) {
    if (d.second == record_) NTFS_CORRUPTED();
    const RecordBytes bytes = mft_.Record(d.second);
    AttributeWalker walk(bytes->data(), static_cast<uint32_t>(bytes->size()));
    uint32_t count = 0;
    while (walk.Next()) ++count;
    if (count != 1) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
  }
  for (const auto& d : dropped) {
    const AttributeList::Position p = list.Find(type_, name_, d.first);
    if (p.end || !list.Erase(p)) NTFS_CORRUPTED();
  }
  uint32_t offset = 0;
  std::vector<uint8_t> record = RecordCopy(&offset);
  const uint8_t* header = record.data() + offset;
  std::vector<DataRun> own;
  RunList freed;
  for (const DataRun& run : value_->Runs()) {
    if (run.vcn < basePieceEnd_) own.push_back(run);
    if (run.vcn >= end) freed.Append(run);
  }
  std::vector<uint8_t> h = NonResidentHeader(header, own, end * clusterSize, size,
                                             std::min(value_->InitializedSize(), size));
  Common::PutLE64(h.data() + layout::attr::kHighestVcn, basePieceEnd_ - 1);
  ResizeAttributeInRecord(record, offset, static_cast<uint32_t>(h.size()));
  std::memcpy(record.data() + offset, h.data(), h.size());
  RunList listOld;
  if (!dropped.empty()) {
    std::vector<uint8_t> value(list.GetSize());
    list.Serialize(value.data(), mft_.Upcase());
    uint8_t* listed =
        const_cast<uint8_t*>(FindAttributeInRecord(record.data(), static_cast<uint32_t>(record.size()),
                                                   kAttrAttributeList, u"", 0));
    if (!listed) NTFS_CORRUPTED();
    const uint32_t at = static_cast<uint32_t>(listed - record.data());
    if (AttrNonResident(listed)) {
      // Rewritten into fresh clusters, down before the record names them.
      RunList fresh;
      StoreListInClusters(record, at, value, mft_.Volume(), clusters_, &fresh, &listOld);
      try {
        mft_.Volume().Flush();
      } catch (...) {
        fresh.ReleaseClusters(clusters_);
        throw;
      }
    } else {
      const std::vector<uint8_t> shorter = ListAttribute(value, AttrInstance(listed));
      ResizeAttributeInRecord(record, at, static_cast<uint32_t>(shorter.size()));
      std::memcpy(record.data() + at, shorter.data(), shorter.size());
    }
  }
  mft_.WriteRecord(record_, record);
  Load();
  // Records no list names, then clusters no record names, go free.
  for (const auto& d : dropped) mft_.FreeRecord(d.second);
  if (!listOld.empty()) mft_.Volume().Flush();
  listOld.ReleaseClusters(clusters_);
  freed.ReleaseClusters(clusters_);
  mft_.Volume().Flush();
}

uint32_t AttributeWriter::WriteCompressed(uint64_t offset, const uint8_t* in, uint32_t count) {
  ClusterSource& volume = mft_.Volume();
  const uint32_t clusterSize = volume.Geometry().clusterSize;
  const uint64_t unitClusters = uint64_t{1} << unitShift_;
  const uint64_t unitBytes = unitClusters * clusterSize;
  const uint64_t have = value_->NextVcn();
  if (have % unitClusters != 0) NTFS_CORRUPTED();
  uint64_t end = offset + count;
  // Units between the initialized size and the write read as zeros now
  // and are rewritten so they still do once the size covers them.
  const uint64_t from = std::min(offset, value_->InitializedSize()) / unitBytes;
  uint64_t to = (end + unitBytes - 1) / unitBytes;
  std::vector<DataRun> all = value_->Runs().Runs();
  if (to * unitClusters > have) AppendHole(all, have, to * unitClusters);
  RunList before;
  for (const DataRun& run : all) before.Append(run);
  RunList middle = before.SplitAt(from * unitClusters);
  RunList after = middle.SplitAt(to * unitClusters);
  // Every unit the write touches is built anew in fresh clusters: until the
  // record names them, the old unit stays whole.
  std::vector<DataRun> made;
  std::vector<Extent> fresh;
  std::vector<uint8_t> unit(static_cast<size_t>(unitBytes));
  try {
    for (uint64_t k = from; k < to; ++k) {
      const uint64_t at = k * unitBytes;
      std::fill(unit.begin(), unit.end(), 0);
      if (at < value_->Size()) value_->Read(volume, at, unit.data(), static_cast<uint32_t>(unitBytes));
      const uint64_t lo = std::max(offset, at), hi = std::min(end, at + unitBytes);
      if (lo < hi) std::memcpy(unit.data() + (lo - at), in + (lo - offset), static_cast<size_t>(hi - lo));
      const uint64_t vcn = k * unitClusters;
      if (std::all_of(unit.begin(), unit.end(), [](uint8_t b) { return b == 0; })) {
        AppendHole(made, vcn, vcn + unitClusters);
        continue;
      }
      std::vector<uint8_t> packed = CompressLznt1(unit.data(), static_cast<uint32_t>(unitBytes));
      uint64_t stored = (packed.size() + clusterSize - 1) / clusterSize;
      const uint8_t* bytes = packed.data();
      if (stored >= unitClusters) {
        stored = unitClusters;
        bytes = unit.data();
      } else {
        packed.resize(static_cast<size_t>(stored * clusterSize), 0);
      }
      uint32_t got = 0;
      const std::vector<Extent> taken = clusters_.Allocate(static_cast<uint32_t>(stored), &got, false, true);
      fresh.insert(fresh.end(), taken.begin(), taken.end());
      if (got < stored) {
        // Short of clusters the write ends before this unit, when some of
        // it went into the units before.
        if (!shortGrowth_ || at <= offset) Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
        clusters_.FreeExtents(taken);
        fresh.resize(fresh.size() - taken.size());
        to = k;
        end = at;
        count = static_cast<uint32_t>(end - offset);
        break;
      }
      const RunList placed = RunList::FromExtents(taken, vcn);
      WriteThroughRuns(volume, placed, vcn * clusterSize, bytes, stored * clusterSize);
      made.insert(made.end(), placed.begin(), placed.end());
      AppendHole(made, vcn + stored, vcn + unitClusters);
    }
    // Unit data and bits land before the record names them.
    volume.Flush();
  } catch (...) {
    clusters_.FreeExtents(fresh);
    throw;
  }
  RunList joined = before;
  for (const DataRun& run : made) joined.Append(run);
  // Units the write did not reach keep their runs (a hole grown past
  // the value's end goes again).
  RunList kept = middle.SplitAt(to * unitClusters);
  for (const DataRun& run : kept) joined.Append(run);
  for (const DataRun& run : after) joined.Append(run);
  const uint64_t size = std::max(end, value_->Size());
  const uint64_t units = std::max(have, to * unitClusters);
  if (joined.EndVcn() > units) joined.SplitAt(units);
  try {
    // Stored bytes count up to the units rebuilt, no further than before.
    const uint64_t initialized = std::max(value_->InitializedSize(), std::min(size, to * unitBytes));
    StoreSparse(joined.Runs(), units * clusterSize, size, initialized);
  } catch (const Common::Error& e) {
    if (e.Code() == Common::kErrNotSupported || e.Code() == Common::kErrDiskFull) clusters_.FreeExtents(fresh);
    throw;
  }
  Load();
  // The units' old clusters once no record names them.
  middle.ReleaseClusters(clusters_);
  volume.Flush();
  return count;
}

}  // namespace ntfs
