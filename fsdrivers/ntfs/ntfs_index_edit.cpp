#include "fsdrivers/ntfs/ntfs_index_edit.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/ntfs/attribute_writer.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_errors.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "fsdrivers/ntfs/ntfs_file_names.h"
#include "fsdrivers/ntfs/record_placement.h"
#include "fsdrivers/ntfs/update_sequence.h"
#include "fsdrivers/ntfs/volume.h"

namespace ntfs {

namespace {

using Common::GetLE16;
using Common::GetLE32;
using Common::GetLE64;
using Common::PutLE16;
using Common::PutLE32;
using Common::PutLE64;
using Entry = std::vector<uint8_t>;

constexpr uint32_t kIndxMagic = 0x58444E49;  // "INDX"
constexpr uint32_t kNodeHeaderAt = 0x18;
constexpr uint32_t kNodeVcnAt = 0x10;
constexpr uint32_t kArrayAt = 0x28;
constexpr uint32_t kNodeHasChildren = 1;
// Deeper than any index a volume can hold; a longer walk is a loop.
constexpr uint32_t kMaxDepth = 64;

bool HasChild(const Entry& e) { return (EntryFlags(e.data()) & kEntryHasChild) != 0; }
bool IsEnd(const Entry& e) { return IsEndEntry(e.data()); }
uint64_t ChildOf(const Entry& e) { return EntryChild(e.data()); }

Entry WithChild(Entry e, uint64_t vcn) {
  if (!HasChild(e)) {
    e.resize(e.size() + 8);
    PutLE16(e.data() + 8, static_cast<uint16_t>(e.size()));
    PutLE16(e.data() + 12, static_cast<uint16_t>(EntryFlags(e.data()) | kEntryHasChild));
  }
  PutLE64(e.data() + e.size() - 8, vcn);
  return e;
}

Entry WithoutChild(Entry e) {
  if (HasChild(e)) {
    e.resize(e.size() - 8);
    PutLE16(e.data() + 8, static_cast<uint16_t>(e.size()));
    PutLE16(e.data() + 12, static_cast<uint16_t>(EntryFlags(e.data()) & ~kEntryHasChild));
  }
  return e;
}

Entry EndEntry() {
  Entry e(kEntryHeader, 0);
  PutLE16(e.data() + 8, kEntryHeader);
  PutLE16(e.data() + 12, kEntryEnd);
  return e;
}

uint32_t Align8(uint32_t n) { return (n + 7) & ~7u; }

// A buffer over several clusters that straddled two runs would land in two
// writes, and a cut between them tears it: the allocation grows in whole
// buffers while the volume has the stretches for them.
void KeepBuffersWhole(AttributeWriter& writer, uint32_t buffer, uint32_t cluster) {
  if (buffer > cluster) writer.KeepUnitsWhole(buffer / cluster);
}

uint32_t AttributeOffset(const std::vector<uint8_t>& record, uint32_t type, const std::u16string& name) {
  const uint8_t* a =
      FindAttributeInRecord(record.data(), static_cast<uint32_t>(record.size()), type, name, 0);
  return a ? static_cast<uint32_t>(a - record.data()) : 0;
}

}  // namespace

IndexEditBase::IndexEditBase(Mft& mft, uint64_t record, const std::u16string& name)
    : mft_(mft), record_(record), rootRecord_(IndexRootRecord(mft, record, name)), name_(name) {
  const std::vector<uint8_t> r = *mft_.Record(rootRecord_);
  const uint32_t at = AttributeOffset(r, kAttrIndexRoot, name_);
  if (at == 0 || AttrNonResident(r.data() + at) || AttrValueLength(r.data() + at) < kIndexRootMinimum)
    NTFS_CORRUPTED();
  const uint8_t* v = r.data() + at + AttrValueOffset(r.data() + at);
  rootHead_.assign(v, v + 16);
  bufferSize_ = GetLE32(v + 8);
  const uint32_t cluster = mft_.Volume().Geometry().clusterSize;
  if (bufferSize_ < 512 || bufferSize_ > 65536 || (bufferSize_ & (bufferSize_ - 1)) != 0) NTFS_CORRUPTED();
  vcnUnit_ = bufferSize_ >= cluster ? cluster : 512;
}

IndexEditBase::Node IndexEditBase::Load(uint64_t vcn) {
  std::vector<uint8_t> bytes;
  uint32_t h;
  Node node;
  node.vcn = vcn;
  if (vcn == kRootVcn) {
    const std::vector<uint8_t> r = *mft_.Record(rootRecord_);
    const uint32_t at = AttributeOffset(r, kAttrIndexRoot, name_);
    if (at == 0) NTFS_CORRUPTED();
    const uint8_t* v = r.data() + at + AttrValueOffset(r.data() + at);
    const uint32_t size = AttrValueLength(r.data() + at);
    if (AttrValueOffset(r.data() + at) + uint64_t{size} > AttrLength(r.data() + at) || size < kIndexRootMinimum)
      NTFS_CORRUPTED();
    bytes.assign(v, v + size);
    h = 16;
  } else {
    FileRecord file(mft_, record_);
    auto allocation = file.GetAttribute(kAttrIndexAllocation, name_);
    if (!allocation) NTFS_CORRUPTED();
    const uint64_t offset = vcn * vcnUnit_;
    if (vcn > allocation->Size() / vcnUnit_ || offset + bufferSize_ > allocation->Size()) NTFS_CORRUPTED();
    bytes.resize(bufferSize_);
    if (allocation->Read(mft_.Volume(), offset, bytes.data(), bufferSize_) != bufferSize_) NTFS_CORRUPTED();
    if (GetLE32(bytes.data()) != kIndxMagic) NTFS_CORRUPTED();
    RemoveFixups(bytes.data(), kIndexArrayMinimum, bufferSize_);
    if (GetLE64(bytes.data() + kNodeVcnAt) != vcn) NTFS_CORRUPTED();
    h = kNodeHeaderAt;
  }
  const uint32_t first = GetLE32(bytes.data() + h), inUse = GetLE32(bytes.data() + h + 4);
  const uint32_t allocated = GetLE32(bytes.data() + h + 8);
  node.flags = bytes[h + 12];
  if (first < 16 || first > inUse || inUse > allocated || uint64_t{h} + allocated > bytes.size()) NTFS_CORRUPTED();
  const uint32_t end = h + inUse;
  for (uint32_t p = h + first;;) {
    if (p + kEntryHeader > end) NTFS_CORRUPTED();
    const uint32_t length = EntryLength(bytes.data() + p);
    if (length < kEntryHeader || length % 8 != 0 || length > end - p) NTFS_CORRUPTED();
    Entry e(bytes.begin() + p, bytes.begin() + p + length);
    const bool child = HasChild(e);
    if (child != ((node.flags & kNodeHasChildren) != 0)) NTFS_CORRUPTED();
    if (child && length < kEntryHeader + 8) NTFS_CORRUPTED();
    if (!IsEnd(e) && kEntryHeader + uint32_t{EntryKeyLength(e.data())} + (child ? 8u : 0u) > length) NTFS_CORRUPTED();
    node.entries.push_back(std::move(e));
    if (IsEnd(node.entries.back())) break;
    p += length;
  }
  return node;
}

uint32_t IndexEditBase::NodeBytes(const Node& node) const {
  uint32_t n = 0;
  for (const Entry& e : node.entries) n += static_cast<uint32_t>(e.size());
  return n;
}

void IndexEditBase::StoreRoot(const Node& node) {
  std::vector<uint8_t> r = *mft_.Record(rootRecord_);
  PlaceRoot(r, node);
  mft_.WriteRecord(rootRecord_, r);
  mft_.Volume().Flush();
}

void IndexEditBase::PlaceRoot(std::vector<uint8_t>& r, const Node& node) {
  std::vector<uint8_t> value(rootHead_);
  value.resize(32, 0);
  const uint32_t used = 16 + NodeBytes(node);
  PutLE32(value.data() + 16, 16);
  PutLE32(value.data() + 20, used);
  PutLE32(value.data() + 24, used);
  value[28] = static_cast<uint8_t>(node.flags);
  for (const Entry& e : node.entries) value.insert(value.end(), e.begin(), e.end());
  const uint32_t at = AttributeOffset(r, kAttrIndexRoot, name_);
  if (at == 0) NTFS_CORRUPTED();
  const uint32_t valueOffset = AttrValueOffset(r.data() + at);
  ResizeAttributeInRecord(r, at, Align8(valueOffset + static_cast<uint32_t>(value.size())));
  PutLE32(r.data() + at + layout::attr::kValueLength, static_cast<uint32_t>(value.size()));
  std::memcpy(r.data() + at + valueOffset, value.data(), value.size());
}

void IndexEditBase::Store(const Node& node) {
  if (node.vcn == kRootVcn) return StoreRoot(node);
  const std::vector<uint8_t> b = BufferBytes(node);
  AttributeWriter writer(mft_, mft_.Clusters(), record_, kAttrIndexAllocation, name_);
  KeepBuffersWhole(writer, bufferSize_, mft_.Volume().Geometry().clusterSize);
  writer.Write(node.vcn * vcnUnit_, b.data(), bufferSize_);
}

void IndexEditBase::StoreFresh(const Node& node) {
  bool inside = false;
  if (driver_ && driver_->Batching()) {
    FileRecord file(mft_, record_);
    auto allocation = file.GetAttribute(kAttrIndexAllocation, name_);
    inside = allocation && node.vcn * vcnUnit_ + bufferSize_ <= allocation->Size();
  }
  // In a batch a buffer already allocated may be marked in use on disk
  // (grown ahead): it lands after the records its entries name and before
  // the node naming it. Else it goes straight to the device, unmarked
  // until the write that marks it lands.
  WriteClassScope scope(mft_.Volume(), inside ? kClassIndexFresh : mft_.Volume().WriteClass() | kClassThrough);
  Store(node);
}

std::vector<uint8_t> IndexEditBase::BufferBytes(const Node& node) const {
  std::vector<uint8_t> b(bufferSize_, 0);
  PutLE32(b.data(), kIndxMagic);
  const uint32_t count = bufferSize_ / kUpdateStretch + 1;
  PutLE16(b.data() + 4, kArrayAt);
  PutLE16(b.data() + 6, static_cast<uint16_t>(count));
  PutLE64(b.data() + kNodeVcnAt, node.vcn);
  const uint32_t first = Align8(kArrayAt + 2 * count) - kNodeHeaderAt;
  const uint32_t allocated = bufferSize_ - kNodeHeaderAt;
  const uint32_t used = first + NodeBytes(node);
  if (used > allocated) NTFS_CORRUPTED();
  PutLE32(b.data() + kNodeHeaderAt, first);
  PutLE32(b.data() + kNodeHeaderAt + 4, used);
  PutLE32(b.data() + kNodeHeaderAt + 8, allocated);
  b[kNodeHeaderAt + 12] = static_cast<uint8_t>(node.flags);
  uint32_t p = kNodeHeaderAt + first;
  for (const Entry& e : node.entries) {
    std::memcpy(b.data() + p, e.data(), e.size());
    p += static_cast<uint32_t>(e.size());
  }
  // A fresh sequence number per write, so a torn one shows.
  PutLE16(b.data() + kArrayAt, static_cast<uint16_t>(node.vcn * 7 + used));
  ApplyFixups(b.data(), bufferSize_);
  return b;
}

void IndexEditBase::CreateAllocation(const Node& first) {
  Mft& mft = mft_;
  ClusterSource& volume = mft.Volume();
  const uint32_t cluster = volume.Geometry().clusterSize;
  const uint32_t count = (bufferSize_ + cluster - 1) / cluster;
  uint32_t got = 0;
  std::vector<Extent> extents;
  if (count > 1) extents = mft.Clusters().AllocateUnits(count, count, &got);
  if (got == 0) extents = mft.Clusters().Allocate(count, &got, false, true);
  if (got < count) {
    mft.Clusters().FreeExtents(extents);
    Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
  }
  const RunList runs = RunList::FromExtents(extents, 0);
  std::vector<uint8_t> r;
  try {
    // The bits, then the buffer, land before the record names them.
    volume.Flush();
    std::vector<uint8_t> data = BufferBytes(first);
    data.resize(size_t{count} * cluster, 0);
    const uint8_t* at = data.data();
    WriteClassScope fresh(volume, volume.WriteClass() | kClassThrough);
    for (const DataRun& run : runs) {
      volume.WriteClusters(run.lcn, run.length, at);
      at += uint64_t{run.length} * cluster;
    }
    volume.Flush();
    const uint32_t nameBytes = static_cast<uint32_t>(2 * name_.size());
    const uint32_t pairsAt = Align8(kNonResidentHeaderSize + nameBytes);
    std::vector<uint8_t> a(Align8(uint64_t{pairsAt} + MappingPairsSize(runs.Runs())), 0);
    PutLE32(a.data(), kAttrIndexAllocation);
    PutLE32(a.data() + 4, static_cast<uint32_t>(a.size()));
    a[8] = 1;
    a[9] = static_cast<uint8_t>(name_.size());
    PutLE16(a.data() + 0x0A, kNonResidentHeaderSize);
    PutLE64(a.data() + layout::attr::kHighestVcn, count - 1);
    PutLE16(a.data() + layout::attr::kMappingPairsOffset, static_cast<uint16_t>(pairsAt));
    PutLE64(a.data() + layout::attr::kAllocatedSize, uint64_t{count} * cluster);
    PutLE64(a.data() + layout::attr::kDataSize, bufferSize_);
    PutLE64(a.data() + layout::attr::kInitializedSize, bufferSize_);
    for (size_t i = 0; i < name_.size(); ++i) PutLE16(a.data() + kNonResidentHeaderSize + 2 * i, name_[i]);
    EncodeMappingPairs(a.data() + pairsAt, runs.Runs());
    std::vector<uint8_t> b(Align8(kResidentHeaderSize + nameBytes) + 8, 0);
    PutLE32(b.data(), kAttrBitmap);
    PutLE32(b.data() + 4, static_cast<uint32_t>(b.size()));
    b[9] = static_cast<uint8_t>(name_.size());
    PutLE16(b.data() + 0x0A, kResidentHeaderSize);
    PutLE32(b.data() + layout::attr::kValueLength, 8);
    PutLE16(b.data() + layout::attr::kValueOffset, static_cast<uint16_t>(Align8(kResidentHeaderSize + nameBytes)));
    for (size_t i = 0; i < name_.size(); ++i) PutLE16(b.data() + kResidentHeaderSize + 2 * i, name_[i]);
    b[b.size() - 8] = 1;
    // The root shrinks to one end entry naming the buffer, so the new
    // attributes fit beside it.
    const Node top{kRootVcn, kNodeHasChildren, {WithChild(EndEntry(), first.vcn)}};
    if (driver_) {
      PlaceAllocation(std::move(a), std::move(b), top);
      return;
    }
    if (rootRecord_ != record_) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
    r = *mft.Record(record_);
    PlaceRoot(r, top);
    InsertAttribute(r, std::move(a));
    InsertAttribute(r, std::move(b));
  } catch (const Common::Error& e) {
    // A base record write that may have landed keeps the clusters taken.
    if (!landed_) mft.Clusters().FreeExtents(extents);
    landed_ = false;
    // No room even so: the tree cannot grow out of this record.
    if (e.Code() == Common::kErrNotSupported) Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
    throw;
  }
  // From here a failure may have landed the record: the clusters stay.
  mft.WriteRecord(record_, r);
  volume.Flush();
}

void IndexEditBase::PlaceAllocation(std::vector<uint8_t> allocation, std::vector<uint8_t> bitmap, const Node& root) {
  FileRecords records(*driver_, record_);
  // The root shrinks first, so a split of the base record moves it short.
  PlaceRoot(records.Change(rootRecord_), root);
  records.Insert(std::move(allocation));
  records.Insert(std::move(bitmap));
  try {
    records.Commit();
  } catch (...) {
    landed_ = records.Committed();
    throw;
  }
  // A split may have taken the root to a new extension record.
  rootRecord_ = IndexRootRecord(mft_, record_, name_);
}

uint64_t IndexEditBase::AllocateNode() {
  FileRecord file(mft_, record_);
  auto allocation = file.GetAttribute(kAttrIndexAllocation, name_);
  auto bitmap = file.GetAttribute(kAttrBitmap, name_);
  if (!allocation || !bitmap) NTFS_CORRUPTED();
  const uint64_t buffers = allocation->Size() / bufferSize_;
  std::vector<uint8_t> bits(static_cast<size_t>(bitmap->Size()));
  if (bitmap->Size() > 1u << 20 ||
      bitmap->Read(mft_.Volume(), 0, bits.data(), static_cast<uint32_t>(bits.size())) != bits.size())
    NTFS_CORRUPTED();
  uint64_t i = 0;
  if (driver_ && driver_->Batching()) {
    // A buffer grown ahead has its bit and its bytes on the way already.
    while (driver_->TakeReservedIndexBuffer(record_, name_, &i))
      if (i < buffers && i / 8 < bits.size() && (bits[i / 8] >> (i % 8) & 1)) return i * bufferSize_ / vcnUnit_;
    i = 0;
  }
  while (i < buffers && i / 8 < bits.size() && (bits[i / 8] >> (i % 8) & 1)) ++i;
  if (i == buffers && driver_ && driver_->Batching() && GrowAhead(buffers, bits, &i))
    return i * bufferSize_ / vcnUnit_;
  if (i / 8 >= bits.size() && driver_) RoomForBitmap(Align8(static_cast<uint32_t>(i / 8 + 1)));
  AttributeWriter writer(mft_, mft_.Clusters(), record_, kAttrBitmap, name_);
  if (i / 8 >= bits.size()) {
    writer.SetSize(Align8(static_cast<uint32_t>(i / 8 + 1)));
    bits.resize(static_cast<size_t>(Align8(static_cast<uint32_t>(i / 8 + 1))), 0);
  }
  // The bit is on disk before any node names the buffer.
  const uint8_t byte = static_cast<uint8_t>(bits[i / 8] | 1u << (i % 8));
  WriteClassScope scope(mft_.Volume(), writer.Value().Resident() ? mft_.Volume().WriteClass() : kClassNewBits);
  writer.Write(i / 8, &byte, 1);
  return i * bufferSize_ / vcnUnit_;
}

bool IndexEditBase::GrowAhead(uint64_t buffers, std::vector<uint8_t>& bits, uint64_t* taken) {
  ClusterSource& volume = mft_.Volume();
  const uint64_t cluster = volume.Geometry().clusterSize;
  // As many again as the index has, within bounds, up to a cluster's end:
  // a directory growing by many names grows its allocation a few times.
  uint64_t ahead = std::min<uint64_t>(std::max<uint64_t>(buffers, 4), 64);
  // Names the batch still expects here grow it once: leaves left half full
  // by splits and an eighth more for the nodes above them, up to 16 MiB.
  const uint64_t expected = driver_->ExpectedEntryBytes(record_);
  if (expected > 0) {
    const uint32_t first = Align8(kArrayAt + 2 * (bufferSize_ / kUpdateStretch + 1)) - kNodeHeaderAt;
    const uint64_t usable = bufferSize_ - kNodeHeaderAt - first;
    const uint64_t wanted = std::min<uint64_t>((17 * expected / 8 + usable - 1) / usable, (16u << 20) / bufferSize_);
    ahead = std::max(ahead, wanted);
  }
  const uint64_t end = ((buffers + ahead) * bufferSize_ + cluster - 1) / cluster * cluster / bufferSize_;
  const uint64_t count = end - buffers;
  if (count < 2 || count * bufferSize_ > 0xFFFFFFFFu || (end + 7) / 8 > 1u << 20) return false;
  std::vector<uint8_t> empty;
  empty.reserve(static_cast<size_t>(count * bufferSize_));
  for (uint64_t k = buffers; k < end; ++k) {
    const std::vector<uint8_t> b = BufferBytes(Node{k * bufferSize_ / vcnUnit_, 0, {EndEntry()}});
    empty.insert(empty.end(), b.begin(), b.end());
  }
  try {
    // Empty buffers, free until their bits are set below: straight to the
    // device as file data, so they land before the record that maps them
    // (which waits on nothing else) and a split taking one caches it
    // without syncing them out first.
    WriteClassScope data(volume, kClassData | kClassThrough | kClassAhead);
    AttributeWriter allocation(mft_, mft_.Clusters(), record_, kAttrIndexAllocation, name_);
    KeepBuffersWhole(allocation, bufferSize_, static_cast<uint32_t>(cluster));
    allocation.Write(buffers * bufferSize_, empty.data(), static_cast<uint32_t>(empty.size()));
  } catch (const Common::Error& e) {
    // A full volume still gets the one buffer the split needs.
    if (e.Code() == Common::kErrDiskFull) return false;
    throw;
  }
  const uint32_t size = std::max(Align8(static_cast<uint32_t>((end + 7) / 8)), static_cast<uint32_t>(bits.size()));
  if (size > bits.size()) RoomForBitmap(size);
  AttributeWriter bitmap(mft_, mft_.Clusters(), record_, kAttrBitmap, name_);
  const uint64_t from = buffers / 8;
  bits.resize(size, 0);
  for (uint64_t k = buffers; k < end; ++k) bits[k / 8] = static_cast<uint8_t>(bits[k / 8] | 1u << (k % 8));
  {
    // Taken now, named later: a cut in between leaks whole empty buffers.
    // In the record they land with its growth above.
    WriteClassScope scope(volume, (bitmap.Value().Resident() ? kClassData : kClassNewBits) | kClassAhead);
    if (size > bitmap.Size()) bitmap.SetSize(size);
    bitmap.Write(from, bits.data() + from, static_cast<uint32_t>((end - 1) / 8 + 1 - from));
  }
  driver_->ReserveIndexBuffers(record_, name_, buffers + 1, count - 1);
  *taken = buffers;
  return true;
}

void IndexEditBase::RoomForBitmap(uint32_t size) {
  FileRecords records(*driver_, record_);
  const std::vector<uint8_t>& base = records.Base();
  const uint8_t* b = FindAttributeInRecord(base.data(), static_cast<uint32_t>(base.size()), kAttrBitmap, name_, 0);
  // In clusters, or in an extension record of its own: it grows there.
  if (!b || AttrNonResident(b)) return;
  const uint32_t length = AttrLength(b);
  const uint32_t grown = Align8(AttrValueOffset(b) + size);
  // Room for its non-resident form too, should the value leave the record.
  const uint32_t moved = Align8(kNonResidentHeaderSize + 2u * AttrNameLength(b)) + 24;
  const uint32_t want = std::max(grown, moved);
  if (want <= length || want - length <= RecordBytesAllocated(base.data()) - RecordBytesInUse(base.data())) return;
  // Made as for any attribute of a full record (others move out first);
  // that change lands whole before the bitmap grows.
  records.MakeRoomFor(want - length);
  records.Commit();
  rootRecord_ = IndexRootRecord(mft_, record_, name_);
}

bool IndexEditBase::RoomForRoot(const Node& root) {
  // The system files keep their layouts, and room is made in the base
  // record only: a root elsewhere moves down as before.
  if (!driver_ || record_ < kFirstUserRecord || rootRecord_ != record_) return false;
  const std::vector<uint8_t> r = *mft_.Record(record_);
  const uint32_t at = AttributeOffset(r, kAttrIndexRoot, name_);
  if (at == 0) NTFS_CORRUPTED();
  const uint32_t length = AttrLength(r.data() + at);
  // A large root moves its entries down: they would crowd out the rest.
  if (length >= r.size() * 5 / 16) return false;
  const uint32_t grown = Align8(AttrValueOffset(r.data() + at) + 32 + NodeBytes(root));
  if (grown <= length) return false;
  {
    FileRecords records(*driver_, record_);
    // The moves land whole before the root grows into the room.
    records.MakeRoomBeside(kAttrIndexRoot, name_, grown - length);
    records.Commit();
  }
  // A split may have taken the root along to an extension record.
  rootRecord_ = IndexRootRecord(mft_, record_, name_);
  return true;
}

void IndexEditBase::FreeNode(uint64_t vcn) {
  const uint64_t i = vcn * vcnUnit_ / bufferSize_;
  AttributeWriter writer(mft_, mft_.Clusters(), record_, kAttrBitmap, name_);
  if (i / 8 >= writer.Size()) NTFS_CORRUPTED();
  uint8_t byte = 0;
  if (writer.Value().Read(mft_.Volume(), i / 8, &byte, 1) != 1) NTFS_CORRUPTED();
  byte = static_cast<uint8_t>(byte & ~(1u << (i % 8)));
  WriteClassScope scope(mft_.Volume(), writer.Value().Resident() ? mft_.Volume().WriteClass() : kClassFreedBits);
  writer.Write(i / 8, &byte, 1);
}

bool IndexEditBase::Descend(const uint8_t* key, uint32_t length, std::vector<Step>& path, Node& node, size_t& at) {
  path.clear();
  node = Load(kRootVcn);
  std::set<uint64_t> entered;
  for (;;) {
    size_t i = 0;
    for (; i < node.entries.size(); ++i) {
      const Entry& e = node.entries[i];
      if (IsEnd(e)) break;
      const int c = Compare(key, length, EntryKey(e.data()), EntryKeyLength(e.data()));
      if (c == 0) {
        at = i;
        return true;
      }
      if (c < 0) break;
    }
    if (!HasChild(node.entries[i])) {
      at = i;
      return false;
    }
    const uint64_t child = ChildOf(node.entries[i]);
    if (path.size() >= kMaxDepth || !entered.insert(child).second) NTFS_CORRUPTED();
    path.push_back({std::move(node), i});
    node = Load(child);
  }
}

void IndexEditBase::Insert(const std::vector<uint8_t>& entry) {
  if (entry.size() < kEntryHeader || entry.size() % 8 != 0 || EntryLength(entry.data()) != entry.size() ||
      kEntryHeader + uint32_t{EntryKeyLength(entry.data())} > entry.size())
    Throw(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  std::vector<Step> path;
  Node node;
  size_t at = 0;
  if (Descend(EntryKey(entry.data()), EntryKeyLength(entry.data()), path, node, at))
    Throw(COMMON_LINE_TAG, Common::kErrFileExists);
  Entry e(entry);
  PutLE16(e.data() + 12, 0);
  InsertInto(path, std::move(node), at, std::move(e));
}

void IndexEditBase::InsertInto(std::vector<Step>& path, Node node, size_t at, std::vector<uint8_t> entry) {
  if (node.vcn == kRootVcn) {
    node.entries.insert(node.entries.begin() + static_cast<std::ptrdiff_t>(at), entry);
    for (bool roomMade = false;; roomMade = true) {
      try {
        StoreRoot(node);
        return;
      } catch (const Common::Error& e) {
        if (e.Code() != Common::kErrNotSupported) throw;
      }
      // Room is made once; a root still short of it moves down.
      if (roomMade || !RoomForRoot(node)) break;
    }
    node.entries.erase(node.entries.begin() + static_cast<std::ptrdiff_t>(at));
    PushDown(node);
    // The root now holds one end entry naming the buffer the entries went to.
    Node root = Load(kRootVcn);
    path.push_back({std::move(root), 0});
    return InsertInto(path, std::move(node), at, std::move(entry));
  }
  node.entries.insert(node.entries.begin() + static_cast<std::ptrdiff_t>(at), entry);
  const uint32_t count = bufferSize_ / kUpdateStretch + 1;
  const uint32_t first = Align8(kArrayAt + 2 * count) - kNodeHeaderAt;
  const uint32_t allocated = bufferSize_ - kNodeHeaderAt;
  if (first + NodeBytes(node) <= allocated) return Store(node);
  // Split at half: the median goes up with the smaller keys below it.
  size_t m = 0;
  for (uint32_t sum = first; m < node.entries.size(); ++m) {
    sum += static_cast<uint32_t>(node.entries[m].size());
    if (sum >= allocated / 2) break;
  }
  if (m >= node.entries.size()) NTFS_CORRUPTED();
  if (IsEnd(node.entries[m])) {
    if (m == 0) NTFS_CORRUPTED();
    --m;
  }
  if (path.empty()) NTFS_CORRUPTED();
  const Entry median = node.entries[m];
  Node left{node.vcn, node.flags, {}};
  left.entries.assign(node.entries.begin(), node.entries.begin() + static_cast<std::ptrdiff_t>(m));
  left.entries.push_back(HasChild(median) ? WithChild(EndEntry(), ChildOf(median)) : EndEntry());
  Node right{0, node.flags, {}};
  right.entries.assign(node.entries.begin() + static_cast<std::ptrdiff_t>(m) + 1, node.entries.end());
  right.vcn = AllocateNode();
  try {
    // The new buffer lands before anything names it.
    StoreFresh(right);
  } catch (...) {
    FreeNode(right.vcn);
    throw;
  }
  Step up = std::move(path.back());
  path.pop_back();
  up.node.entries[up.index] = WithChild(up.node.entries[up.index], right.vcn);
  // The parent gains the median and names the new buffer; only then does
  // the old node give up what moved.
  InsertInto(path, std::move(up.node), up.index, WithChild(median, node.vcn));
  WriteClassScope losing(mft_.Volume(), kClassIndexLosing);
  Store(left);
}

void IndexEditBase::PushDown(Node& root) {
  const Node kept = root;
  bool allocated = false;
  {
    FileRecord file(mft_, record_);
    allocated = file.GetAttribute(kAttrIndexAllocation, name_) != nullptr;
  }
  if (!allocated) {
    // The first buffer, its allocation and the root naming it come in one
    // record write after the buffer landed: no state in between shows the
    // directory without its entries.
    Node moved{0, kept.flags, kept.entries};
    CreateAllocation(moved);
    root = std::move(moved);
    return;
  }
  const uint64_t vcn = AllocateNode();
  Node moved{vcn, kept.flags, kept.entries};
  try {
    StoreFresh(moved);
    Node top{kRootVcn, kNodeHasChildren, {WithChild(EndEntry(), vcn)}};
    StoreRoot(top);
  } catch (...) {
    // The kept copy goes back before the buffer is given up.
    try {
      StoreRoot(kept);
    } catch (const Common::Error&) {
    }
    FreeNode(vcn);
    throw;
  }
  root = std::move(moved);
}

void IndexEditBase::Delete(const uint8_t* key, uint32_t length) {
  std::vector<Step> path;
  Node node;
  size_t at = 0;
  if (!Descend(key, length, path, node, at)) Throw(COMMON_LINE_TAG, Common::kErrFileNotFound);
  const Entry e = node.entries[at];
  if (!HasChild(e)) {
    node.entries.erase(node.entries.begin() + static_cast<std::ptrdiff_t>(at));
    if (node.vcn != kRootVcn && node.entries.size() == 1) return Collapse(path, std::move(node));
    return Store(node);
  }
  // The in-order predecessor takes the entry's place.
  Node leaf = Load(ChildOf(e));
  std::set<uint64_t> entered{leaf.vcn};
  while (leaf.flags & kNodeHasChildren) {
    const uint64_t child = ChildOf(leaf.entries.back());
    if (entered.size() >= kMaxDepth || !entered.insert(child).second) NTFS_CORRUPTED();
    leaf = Load(child);
  }
  if (leaf.entries.size() < 2) NTFS_CORRUPTED();
  const Entry predecessor = leaf.entries[leaf.entries.size() - 2];
  node.entries.erase(node.entries.begin() + static_cast<std::ptrdiff_t>(at));
  InsertInto(path, std::move(node), at, WithChild(predecessor, ChildOf(e)));
  // Now the leaf gives its copy up; the one above keeps its child.
  std::vector<Step> leafPath;
  Node holder;
  size_t where = 0;
  const uint8_t* k = EntryKey(predecessor.data());
  const uint32_t kl = EntryKeyLength(predecessor.data());
  if (!Descend(k, kl, leafPath, holder, where)) NTFS_CORRUPTED();
  // The descent stops at the moved copy; go below it, always rightmost.
  leafPath.push_back({holder, where});
  Node n = Load(ChildOf(holder.entries[where]));
  while (n.flags & kNodeHasChildren) {
    if (leafPath.size() >= kMaxDepth) NTFS_CORRUPTED();
    const size_t last = n.entries.size() - 1;
    const uint64_t child = ChildOf(n.entries[last]);
    leafPath.push_back({std::move(n), last});
    n = Load(child);
  }
  if (n.entries.size() < 2 || Compare(k, kl, EntryKey(n.entries[n.entries.size() - 2].data()),
                                      EntryKeyLength(n.entries[n.entries.size() - 2].data())) != 0)
    NTFS_CORRUPTED();
  n.entries.erase(n.entries.end() - 2);
  if (n.entries.size() == 1) return Collapse(leafPath, std::move(n));
  Store(n);
}

void IndexEditBase::Collapse(std::vector<Step>& path, Node node) {
  std::vector<uint64_t> freed{node.vcn};
  for (;;) {
    if (path.empty()) NTFS_CORRUPTED();
    Step up = std::move(path.back());
    path.pop_back();
    Node& parent = up.node;
    const Entry pointer = parent.entries[up.index];
    Entry moved;
    if (!IsEnd(pointer)) {
      // This entry lost its subtree and goes back in as a leaf entry.
      moved = WithoutChild(pointer);
      parent.entries.erase(parent.entries.begin() + static_cast<std::ptrdiff_t>(up.index));
    } else if (parent.entries.size() > 1) {
      // The last entry's subtree hangs under the end entry instead.
      const Entry last = parent.entries[parent.entries.size() - 2];
      parent.entries.back() = WithChild(parent.entries.back(), ChildOf(last));
      moved = WithoutChild(last);
      parent.entries.erase(parent.entries.end() - 2);
    } else if (parent.vcn == kRootVcn) {
      ResetRoot();
      for (uint64_t vcn : freed) FreeNode(vcn);
      return;
    } else {
      freed.push_back(parent.vcn);
      continue;
    }
    Store(parent);
    for (uint64_t vcn : freed) FreeNode(vcn);
    return Insert(moved);
  }
}

void IndexEditBase::ResetRoot() {
  Node empty{kRootVcn, 0, {EndEntry()}};
  StoreRoot(empty);
}

void IndexEditBase::Walk(uint64_t vcn, std::vector<std::vector<uint8_t>>& out, uint32_t depth) {
  if (depth > kMaxDepth) NTFS_CORRUPTED();
  const Node node = Load(vcn);
  for (const Entry& e : node.entries) {
    if (HasChild(e)) Walk(ChildOf(e), out, depth + 1);
    if (!IsEnd(e)) out.push_back(WithoutChild(e));
  }
}

std::vector<std::vector<uint8_t>> IndexEditBase::Entries() {
  std::vector<std::vector<uint8_t>> out;
  Walk(kRootVcn, out, 0);
  return out;
}

}  // namespace ntfs
