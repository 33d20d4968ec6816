#include "fsdrivers/ntfs/mft.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "common/endian.h"

#include "fsdrivers/ntfs/attribute_object.h"
#include "fsdrivers/ntfs/attribute_writer.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/ntfs_errors.h"
#include "fsdrivers/ntfs/upcase.h"
#include "fsdrivers/ntfs/update_sequence.h"
#include "fsdrivers/ntfs/volume.h"

namespace ntfs {

namespace {

constexpr size_t kCachedRecords = 4096;

void CheckRecord(std::vector<uint8_t>& bytes) {
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  RemoveFixups(bytes.data(), kRecordArrayMinimum, size);
  CheckRecordHeader(bytes.data(), size);
}

uint16_t NextSequence(uint16_t s) { return s == 0xFFFF || s == 0 ? 1 : static_cast<uint16_t>(s + 1); }

// An empty base record in use, the layout mkntfs gives its own: the
// update sequence array after the record number, attributes after it.
std::vector<uint8_t> EmptyRecord(uint32_t size, uint64_t n, uint16_t sequence) {
  std::vector<uint8_t> r(size, 0);
  const uint32_t count = size / kUpdateStretch + 1;
  const uint32_t usa = 0x30;
  const uint32_t first = (usa + 2 * count + 7) & ~7u;
  std::memcpy(r.data(), "FILE", 4);
  Common::PutLE16(r.data() + layout::frh::kUsaOffset, static_cast<uint16_t>(usa));
  Common::PutLE16(r.data() + layout::frh::kUsaCount, static_cast<uint16_t>(count));
  Common::PutLE16(r.data() + layout::frh::kSequence, sequence);
  Common::PutLE16(r.data() + layout::frh::kFirstAttribute, static_cast<uint16_t>(first));
  Common::PutLE16(r.data() + layout::frh::kFlags, kRecordInUse);
  Common::PutLE32(r.data() + layout::frh::kBytesInUse, first + 8);
  Common::PutLE32(r.data() + layout::frh::kBytesAllocated, size);
  Common::PutLE32(r.data() + layout::frh::kRecordNumber, static_cast<uint32_t>(n));
  Common::PutLE16(r.data() + usa, 1);
  Common::PutLE32(r.data() + first, kAttrEnd);
  return r;
}

}  // namespace

Mft::Mft(ClusterSource& volume) : volume_(volume), recordSize_(volume.Geometry().recordSize) {
  // Further pieces of $MFT's data lie in records its first piece maps.
  ReloadData();
  if (data_->Size() < uint64_t{recordSize_} * 16) NTFS_CORRUPTED();
}

std::vector<uint8_t> Mft::ReadFirstRecord() {
  const VolumeGeometry& g = volume_.Geometry();
  const uint64_t clusters = (recordSize_ + g.clusterSize - 1) / g.clusterSize;
  // A record longer than a cluster may not run past the volume's end.
  if (g.mftLcn >= g.clusterCount || clusters > g.clusterCount - g.mftLcn) NTFS_CORRUPTED();
  std::vector<uint8_t> raw(clusters * g.clusterSize);
  volume_.ReadClusters(g.mftLcn, clusters, raw.data());
  raw.resize(recordSize_);
  CheckRecord(raw);
  return raw;
}

std::vector<uint8_t> Mft::ReadRecord(uint64_t n) {
  std::vector<uint8_t> bytes(recordSize_);
  if (n >= data_->Size() / recordSize_) NTFS_CORRUPTED();
  if (data_->Read(volume_, n * recordSize_, bytes.data(), recordSize_) != recordSize_)
    Throw(COMMON_LINE_TAG, Common::kErrFileRead);
  CheckRecord(bytes);
  return bytes;
}

RecordBytes Mft::Record(uint64_t n) {
  auto it = records_.find(n);
  if (it != records_.end()) return it->second;
  if (records_.size() >= kCachedRecords) Trim();
  RecordBytes bytes = std::make_shared<const std::vector<uint8_t>>(ReadRecord(n));
  records_.emplace(n, bytes);
  return bytes;
}

void Mft::Trim() {
  for (auto it = records_.begin(); it != records_.end();) it = it->first == 0 ? std::next(it) : records_.erase(it);
}

void Mft::WriteRecord(uint64_t n, const std::vector<uint8_t>& record) {
  if (record.size() != recordSize_ || n >= RecordCount()) Throw(COMMON_LINE_TAG, kErrInvalidUsage);
  CheckRecordHeader(record.data(), recordSize_);
  AttributeWalker walk(record.data(), recordSize_);
  while (walk.Next()) {
  }
  std::vector<uint8_t> disk(record);
  ApplyFixups(disk.data(), recordSize_);
  // The cached copy carries the sequence number now on disk.
  auto cached = std::make_shared<std::vector<uint8_t>>(record);
  const uint16_t usa = Common::GetLE16(record.data() + layout::frh::kUsaOffset);
  Common::PutLE16(cached->data() + usa, Common::GetLE16(disk.data() + usa));
  // Until the write is known to have landed the cache holds nothing of n.
  if (n != 0) records_.erase(n);
  {
    // A record lands by what it is; a root changing with its index in the
    // index's class.
    const uint32_t asked = volume_.WriteClass() & ~uint32_t{kClassThrough | kClassAhead};
    uint32_t own = kClassRecords;
    if (!(RecordFlags(record.data()) & kRecordInUse))
      own = kClassReleased;
    else if (RecordBaseReference(record.data()) != 0 || n == 0)
      own = kClassExtensions;  // the table's own record before records in its new slots
    const bool index = asked == kClassIndex || asked == kClassIndexLosing;
    const uint32_t lands = index && own != kClassReleased ? asked : own;
    WriteClassScope scope(volume_, lands | (volume_.WriteClass() & kClassAhead));
    data_->WriteInPlace(volume_, n * recordSize_, disk.data(), recordSize_);
    // Readers refuse a volume whose mirror differs from the table: its
    // copy lands in the same step as the record, not behind a later one.
    if (n < MirroredRecords()) {
      const RecordBytes one = Record(1);
      const uint8_t* header = FindAttributeInRecord(one->data(), recordSize_, kAttrData, u"", 0);
      if (!header) NTFS_CORRUPTED();
      AttributeValue mirror(header, volume_);
      mirror.Finish();
      mirror.WriteInPlace(volume_, n * recordSize_, disk.data(), recordSize_);
    }
  }
  volume_.Flush();
  records_[n] = cached;
}

uint64_t Mft::MirroredRecords() {
  if (mirrored_ != 0) return mirrored_;
  const RecordBytes one = Record(1);
  const uint8_t* header = FindAttributeInRecord(one->data(), recordSize_, kAttrData, u"", 0);
  if (!header) NTFS_CORRUPTED();
  AttributeValue mirror(header, volume_);
  mirrored_ = std::min(mirror.Size() / recordSize_, RecordCount());
  if (mirrored_ == 0) NTFS_CORRUPTED();
  return mirrored_;
}

FileRecordAllocator& Mft::Records() {
  if (!allocator_) {
    bitmapStorage_ = std::make_unique<AttributeBitmapStorage>(*this, 0, kAttrBitmap, u"", true);
    allocator_ = std::make_unique<FileRecordAllocator>(*bitmapStorage_);
  }
  return *allocator_;
}

Bitmap& Mft::Clusters() {
  if (!clusters_) {
    clusterStorage_ = std::make_unique<AttributeBitmapStorage>(*this, 6, kAttrData, u"");
    auto clusters = std::make_unique<ClusterAllocator>(*clusterStorage_);
    clusters->SetLimit(volume_.Geometry().clusterCount);
    clusterAllocator_ = clusters.get();
    clusters_ = std::move(clusters);
    // The table, its mirror, the log, the root, the bitmap, the boot area
    // and the other files every change may write.
    for (uint64_t n = 0; n < kSystemFiles; ++n) HoldRecordClusters(n);
  }
  return *clusters_;
}

void Mft::HoldRecordClusters(uint64_t n) {
  // Opening the bitmap holds the system files first.
  Clusters();
  if (!heldRecords_.insert(n).second) return;
  try {
    FileRecord file(*this, n);
    for (const AttributeInfo& stream : file.Streams()) {
      const std::unique_ptr<AttributeValue> value = file.GetAttribute(stream.type, stream.name);
      if (!value || value->Resident()) continue;
      for (const DataRun& run : value->Runs())
        if (!run.Sparse()) clusterAllocator_->Hold(run.lcn, run.lcn + run.length);
    }
  } catch (const Common::Error&) {
    // A record that does not read holds nothing; its own readers fail on it.
  }
}

void Mft::ReloadData() {
  records_.erase(0);
  std::vector<uint8_t> raw = ReadFirstRecord();
  records_.emplace(0, std::make_shared<const std::vector<uint8_t>>(raw));
  const uint8_t* header = FindAttributeInRecord(raw.data(), recordSize_, kAttrData, u"", 0);
  if (!header || !AttrNonResident(header)) NTFS_CORRUPTED();
  data_ = std::make_unique<AttributeValue>(header, volume_);
  if (FindAttributeInRecord(raw.data(), recordSize_, kAttrAttributeList, u"", 0)) {
    FileRecord self(*this, 0);
    data_ = self.GetAttribute(kAttrData, u"");
    if (!data_) NTFS_CORRUPTED();
  } else {
    data_->Finish();
  }
}

const UpcaseTable& Mft::Upcase() {
  if (!upcase_) {
    auto table = std::make_shared<UpcaseTable>();
    FileRecord file(*this, 10);
    table->Load(file, volume_);
    upcase_ = std::move(table);
  }
  return *upcase_;
}

uint64_t Mft::NewRecord() {
  FileRecordAllocator& records = Records();
  // The table's own next extension record is set aside before any file
  // can take it.
  records.EnsureSpare();
  uint32_t got = 0;
  const std::vector<Extent> found = records.Allocate(1, &got, true, true);
  if (got == 0 || found.empty()) Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
  const uint64_t n = found.front().first;
  // A bit past the table's records needs the table grown to it first.
  if (n >= RecordCount()) {
    try {
      GrowTo(n + 1);
    } catch (...) {
      records.Free(n, 1);
      throw;
    }
  }
  volume_.Flush();
  return n;
}

void Mft::GrowTo(uint64_t records) {
  const uint64_t size = records * recordSize_;
  if (size <= data_->Size()) return;
  if (size > data_->AllocatedSize()) {
    // New clusters, whole ones formatted as free records: the slots and
    // bits land first, then record 0 with the new runs and size.
    const uint32_t clusterSize = volume_.Geometry().clusterSize;
    const uint64_t perCluster = std::max<uint64_t>(1, clusterSize / recordSize_);
    uint64_t target = (size + clusterSize - 1) / clusterSize * clusterSize / recordSize_;
    // Grown ahead, up to 16 records or 4 clusters more, inside what the
    // bitmap already covers (it grows 64 bits at a time): a cluster at a
    // time, file data taking the clusters between, gave the table a run per
    // cluster until its records could hold no more.
    // Many changes in a row grow it further, within a 64th of the free
    // clusters, the record bitmap first grown (with zeros) to cover it.
    const uint64_t room = Clusters().GetFreeCount() / 64 * (clusterSize / std::min(clusterSize, recordSize_)) /
                          std::max<uint64_t>(1, recordSize_ / clusterSize);
    const uint64_t ahead = std::max<uint64_t>({16, 4 * perCluster, std::min(growthAhead_, room)});
    const uint64_t bitmapBytes = (target + ahead + 63) / 64 * 8;
    if (ahead > 4 * perCluster && Records().Covered() / 8 < bitmapBytes) {
      const uint64_t from = Records().Covered() / 8;
      const std::vector<uint8_t> zeros(static_cast<size_t>(bitmapBytes - from), 0);
      bitmapStorage_->WriteAt(from, zeros.data(), static_cast<uint32_t>(zeros.size()));
    }
    const uint64_t covered = std::min(Records().Covered(), target + ahead) / perCluster * perCluster;
    if (covered > target) target = covered;
    std::vector<uint8_t> slots;
    slots.reserve(static_cast<size_t>((target - RecordCount()) * recordSize_));
    for (uint64_t n = RecordCount(); n < std::max(target, records); ++n) {
      std::vector<uint8_t> slot = EmptyRecord(recordSize_, n, 1);
      Common::PutLE16(slot.data() + layout::frh::kFlags, 0);
      ApplyFixups(slot.data(), recordSize_);
      slots.insert(slots.end(), slot.begin(), slot.end());
    }
    if (slots.size() > 0xFFFFFFFFu) Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
    AttributeWriter writer(*this, Clusters(), 0, kAttrData, u"");
    // A record over several clusters that straddled two runs would land in
    // two writes, and a cut between them tears a record rewritten later.
    if (recordSize_ > clusterSize) writer.KeepUnitsWhole(recordSize_ / clusterSize);
    try {
      // The slots lie past what record 0 names: nothing reads them yet.
      WriteClassScope scope(volume_, kClassThrough);
      writer.Write(RecordCount() * recordSize_, slots.data(), static_cast<uint32_t>(slots.size()));
    } catch (...) {
      ReloadData();
      throw;
    }
    data_ = std::make_unique<AttributeValue>(writer.Value());
    return;
  }
  // The new slots hold free records on disk before record 0 claims them.
  for (uint64_t n = RecordCount(); n < records; ++n) {
    std::vector<uint8_t> slot = EmptyRecord(recordSize_, n, 1);
    Common::PutLE16(slot.data() + layout::frh::kFlags, 0);
    ApplyFixups(slot.data(), recordSize_);
    WriteClassScope scope(volume_, kClassThrough);
    data_->WriteInPlace(volume_, n * recordSize_, slot.data(), recordSize_);
  }
  volume_.Flush();
  std::vector<uint8_t> zero(*Record(0));
  uint8_t* header = const_cast<uint8_t*>(FindAttributeInRecord(zero.data(), recordSize_, kAttrData, u"", 0));
  if (!header) NTFS_CORRUPTED();
  Common::PutLE64(header + layout::attr::kDataSize, size);
  Common::PutLE64(header + layout::attr::kInitializedSize, size);
  // Writes [RecordCount(), records) are allowed from here on.
  auto grown = std::make_unique<AttributeValue>(*data_);
  grown->SetSizes(size, size);
  std::swap(data_, grown);
  try {
    WriteRecord(0, zero);
  } catch (...) {
    std::swap(data_, grown);
    throw;
  }
}

RecordBytes Mft::InitNewRecord(uint64_t n) { return InitNewRecord(n, {}); }

RecordBytes Mft::InitNewRecord(uint64_t n, const RecordShape& shape) {
  uint16_t sequence = 1;
  try {
    if (n >= RecordCount()) Throw(COMMON_LINE_TAG, kErrInvalidUsage);
    std::vector<uint8_t> old(recordSize_);
    if (data_->Read(volume_, n * recordSize_, old.data(), recordSize_) != recordSize_)
      Throw(COMMON_LINE_TAG, Common::kErrFileRead);
    bool readable = false;
    try {
      CheckRecord(old);
      readable = true;
    } catch (const Common::Error&) {
      // A slot never formatted or torn holds no file to keep.
    }
    if (readable) {
      // A file holds it already: its bit stays, and so does the file.
      if (RecordFlags(old.data()) & kRecordInUse) NTFS_NEEDS_CHECK();
      if (RecordSequence(old.data()) != 0) sequence = RecordSequence(old.data());
    }
  } catch (const Common::Error& e) {
    const bool inUse = e.Code() == Common::kErrFileCorrupted && n < RecordCount();
    if (!inUse && n >= FileRecordAllocator::kReservedRecords) ReleaseBit(n);
    throw;
  }
  // A failed record write may still have landed an in-use record: its bit
  // stays set rather than clear under it.
  std::vector<uint8_t> fresh = EmptyRecord(recordSize_, n, sequence);
  if (shape) shape(fresh);
  WriteRecord(n, fresh);
  return Record(n);
}

void Mft::ReleaseBit(uint64_t n) {
  Records().Free(n, 1);
  try {
    volume_.Flush();
  } catch (const Common::Error&) {
    // A bit left set only loses the record until a check finds it.
  }
}

RecordBytes Mft::CreateRecord(uint64_t* fileReference, bool forMft, const RecordShape& shape) {
  uint64_t n = 0;
  if (forMft) {
    n = Records().TakeSpare();
    if (n >= RecordCount()) {
      try {
        GrowTo(n + 1);
      } catch (...) {
        ReleaseBit(n);
        throw;
      }
    }
    volume_.Flush();
  } else {
    n = NewRecord();
  }
  const RecordBytes made = InitNewRecord(n, shape);
  *fileReference = n | uint64_t{RecordSequence(made->data())} << 48;
  return made;
}

RecordBytes Mft::CreateTableRecord(uint64_t* fileReference, const RecordShape& shape, uint64_t below) {
  FileRecordAllocator& records = Records();
  // Records 16-23 first, then those below the limit, a window of bits at
  // a time.
  const uint64_t end = std::min({below, RecordCount(), bitmapStorage_->Size() * 8});
  std::vector<uint8_t> window;
  uint64_t windowStart = 0;
  for (uint64_t n = FileRecordAllocator::kSystemRecords; n < std::max(end, FileRecordAllocator::kReservedRecords);
       ++n) {
    if (n >= RecordCount() || n / 8 >= bitmapStorage_->Size()) break;
    if (n >= FileRecordAllocator::kReservedRecords && records.IsReserved(n)) continue;
    if (window.empty() || n / 8 < windowStart || n / 8 >= windowStart + window.size()) {
      windowStart = n / 8;
      window.resize(static_cast<size_t>(std::min<uint64_t>(Bitmap::kWindowBytes, bitmapStorage_->Size() - windowStart)));
      bitmapStorage_->ReadAt(windowStart, window.data(), static_cast<uint32_t>(window.size()));
    }
    if ((window[static_cast<size_t>(n / 8 - windowStart)] >> (n % 8)) & 1) continue;
    records.SetBit(n);
    window[static_cast<size_t>(n / 8 - windowStart)] |= static_cast<uint8_t>(1u << (n % 8));
    volume_.Flush();
    try {
      const RecordBytes made = InitNewRecord(n, shape);
      *fileReference = n | uint64_t{RecordSequence(made->data())} << 48;
      return made;
    } catch (const Common::Error& e) {
      // A slot in use under a clear bit keeps the bit now set; any other
      // failure gives it back.
      if (e.Code() != Common::kErrFileCorrupted) {
        ReleaseBit(n);
        throw;
      }
    }
  }
  Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
}

void Mft::FreeRecord(uint64_t n) {
  if (n < FileRecordAllocator::kSystemRecords) Throw(COMMON_LINE_TAG, kErrInvalidUsage);
  const RecordBytes held = Record(n);
  if (RecordFlags(held->data()) & kRecordInUse) {
    std::vector<uint8_t> record(*held);
    Common::PutLE16(record.data() + layout::frh::kFlags,
                    static_cast<uint16_t>(RecordFlags(record.data()) & ~kRecordInUse));
    // A reference kept to the old file no longer matches the slot.
    Common::PutLE16(record.data() + layout::frh::kSequence, NextSequence(RecordSequence(record.data())));
    WriteRecord(n, record);
  }
  Records().Free(n, 1);
  volume_.Flush();
}

AttributeBitmapStorage::AttributeBitmapStorage(Mft& mft, uint64_t record, uint32_t type, const std::u16string& name,
                                               bool growing)
    : mft_(mft), record_(record), type_(type), name_(name), growing_(growing) {
  Load();
}

void AttributeBitmapStorage::Load() {
  const RecordBytes bytes = mft_.Record(record_);
  const uint8_t* header =
      FindAttributeInRecord(bytes->data(), static_cast<uint32_t>(bytes->size()), type_, name_, 0);
  if (!header) NTFS_CORRUPTED();
  value_ = std::make_unique<AttributeValue>(header, mft_.Volume());
  // A bitmap in several pieces would need them all joined; these are one.
  if (!value_->Resident() && value_->NextVcn() * mft_.Volume().Geometry().clusterSize != value_->AllocatedSize())
    Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
  value_->Finish();
}

void AttributeBitmapStorage::ReadAt(uint64_t offset, uint8_t* out, uint32_t count) {
  const uint32_t n = value_->Read(mft_.Volume(), offset, out, count);
  std::memset(out + n, 0, count - n);
}

void AttributeBitmapStorage::WriteAt(uint64_t offset, const uint8_t* in, uint32_t count) {
  if (count == 0) return;
  const uint64_t end = offset + count;
  if (value_->Resident()) {
    // A resident bitmap is rewritten with its record and does not grow here.
    if (end > value_->Size()) return;
    std::vector<uint8_t> record(*mft_.Record(record_));
    uint8_t* header = const_cast<uint8_t*>(
        FindAttributeInRecord(record.data(), static_cast<uint32_t>(record.size()), type_, name_, 0));
    if (!header) NTFS_CORRUPTED();
    std::memcpy(header + AttrValueOffset(header) + offset, in, count);
    mft_.WriteRecord(record_, record);
    Load();
    return;
  }
  if (end > value_->AllocatedSize() && growing_) {
    // New clusters, read as zeros past the initialized size; the writer
    // lands their bits before the record names them.
    AttributeWriter writer(mft_, mft_.Clusters(), record_, type_, name_);
    writer.SetSize(end);
    Load();
  }
  if (end > value_->InitializedSize()) {
    // No clusters to grow into: the caller sees the size unchanged.
    if (end > value_->AllocatedSize()) return;
    // The new bytes are zeros on disk before the record claims them.
    const uint64_t from = value_->InitializedSize();
    const std::vector<uint8_t> zeros(static_cast<size_t>(end - from), 0);
    {
      WriteClassScope scope(mft_.Volume(), kClassNewBits);
      value_->WriteInPlace(mft_.Volume(), from, zeros.data(), static_cast<uint32_t>(zeros.size()));
    }
    mft_.Volume().Flush();
    std::vector<uint8_t> record(*mft_.Record(record_));
    uint8_t* header = const_cast<uint8_t*>(
        FindAttributeInRecord(record.data(), static_cast<uint32_t>(record.size()), type_, name_, 0));
    if (!header) NTFS_CORRUPTED();
    Common::PutLE64(header + layout::attr::kDataSize, std::max(end, value_->Size()));
    Common::PutLE64(header + layout::attr::kInitializedSize, end);
    mft_.WriteRecord(record_, record);
    Load();
  }
  // Bits set land before what takes them is named, cleared ones after it
  // lets them go: a write doing both lands their union first.
  std::vector<uint8_t> old(count);
  ReadAt(offset, old.data(), count);
  bool sets = false, clears = false;
  for (uint32_t i = 0; i < count; ++i) {
    sets = sets || (in[i] & ~old[i]) != 0;
    clears = clears || (old[i] & ~in[i]) != 0;
  }
  if (sets && clears) {
    for (uint32_t i = 0; i < count; ++i) old[i] |= in[i];
    WriteClassScope scope(mft_.Volume(), kClassNewBits);
    value_->WriteInPlace(mft_.Volume(), offset, old.data(), count);
  }
  WriteClassScope scope(mft_.Volume(), clears ? kClassFreedBits : kClassNewBits);
  value_->WriteInPlace(mft_.Volume(), offset, in, count);
}

FileRecord::FileRecord(Mft& mft, uint64_t n) : mft_(mft), number_(n) {
  const RecordBytes held = mft_.Record(n);
  const std::vector<uint8_t>& base = *held;
  if (!(RecordFlags(base.data()) & kRecordInUse) || RecordBaseReference(base.data()) != 0)
    Throw(COMMON_LINE_TAG, Common::kErrFileNotFound);
  const uint8_t* header =
      FindAttributeInRecord(base.data(), static_cast<uint32_t>(base.size()), kAttrAttributeList, u"", 0);
  if (!header) return;
  // The list itself is read from the base record's piece only, so it cannot
  // lead back into itself.
  AttributeValue value(header, mft_.Volume());
  value.Finish();
  if (value.Size() == 0 || value.Size() > kMaxAttributeListBytes) NTFS_CORRUPTED();
  std::vector<uint8_t> bytes(static_cast<size_t>(value.Size()));
  if (value.Read(mft_.Volume(), 0, bytes.data(), static_cast<uint32_t>(bytes.size())) != bytes.size())
    Throw(COMMON_LINE_TAG, Common::kErrFileRead);
  list_.Parse(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

RecordBytes FileRecord::RecordOf(uint64_t fileReference) {
  const uint64_t n = RecordNumberOf(fileReference);
  if (n == number_) return Base();
  RecordBytes bytes = mft_.Record(n);
  // An extension record must name this file as its base.
  if (RecordNumberOf(RecordBaseReference(bytes->data())) != number_ || !(RecordFlags(bytes->data()) & kRecordInUse))
    NTFS_CORRUPTED();
  return bytes;
}

const uint8_t* FileRecord::FindPiece(uint32_t type, const std::u16string& name, uint64_t lowestVcn) {
  // The list itself always lives in the base record.
  if (list_.Empty() || (type == kAttrAttributeList && list_.Find(type, name, lowestVcn).end)) {
    held_ = Base();
    return FindAttributeInRecord(held_->data(), static_cast<uint32_t>(held_->size()), type, name, lowestVcn);
  }
  const AttributeList::Position p = list_.Find(type, name, lowestVcn);
  if (p.end) return nullptr;
  const AttributeListEntry& e = list_.At(p);
  held_ = RecordOf(e.FileReference());
  const uint8_t* header = FindAttributeInRecord(held_->data(), static_cast<uint32_t>(held_->size()), type, name,
                                                lowestVcn, e.AttributeId());
  // A list entry whose attribute is not where it says is a broken file.
  if (!header) NTFS_CORRUPTED();
  return header;
}

std::unique_ptr<AttributeValue> FileRecord::GetAttribute(uint32_t type, const std::u16string& name) {
  const uint8_t* header = FindPiece(type, name, 0);
  if (!header) return nullptr;
  auto value = std::make_unique<AttributeValue>(header, mft_.Volume());
  if (value->Resident()) return value;
  const uint64_t clusters = value->AllocatedSize() / mft_.Volume().Geometry().clusterSize;
  // Each piece starts where the runs so far end, so the walk only moves on.
  while (value->NextVcn() < clusters) {
    const uint8_t* piece = FindPiece(type, name, value->NextVcn());
    if (!piece) break;
    value->AddPiece(piece);
  }
  value->Finish();
  return value;
}

AttributeValue* FileRecord::OpenAttribute(uint32_t type, const std::u16string& name) {
  const auto key = std::make_pair(type, name);
  auto it = open_.find(key);
  if (it != open_.end()) {
    ++it->second.references;
    return it->second.value.get();
  }
  std::unique_ptr<AttributeValue> value = GetAttribute(type, name);
  if (!value) return nullptr;
  AttributeValue* raw = value.get();
  open_.emplace(key, Held{1, std::move(value)});
  return raw;
}

void FileRecord::ReleaseAttribute(AttributeValue* value) {
  if (!value) return;
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->second.value.get() != value) continue;
    if (--it->second.references == 0) open_.erase(it);
    return;
  }
}

FileRecord::FileRecord(FileRecord&&) noexcept = default;
FileRecord::~FileRecord() = default;

uint64_t FileRecord::GetFileReference() const {
  return number_ | uint64_t{RecordSequence(Base()->data())} << 48;
}

Attribute* FileRecord::OpenObject(uint32_t type, const std::u16string& name, const AttrDefTable* definitions) {
  const auto key = std::make_pair(type, name);
  auto it = objects_.find(key);
  if (it != objects_.end()) {
    ++it->second.references;
    return it->second.object.get();
  }
  std::unique_ptr<Attribute> object =
      Attribute::Create(AttributeContext{mft_, mft_.Clusters(), definitions}, number_, type, name);
  if (!object) return nullptr;
  Attribute* raw = object.get();
  objects_.emplace(key, HeldObject{1, std::move(object)});
  return raw;
}

void FileRecord::ReleaseObject(Attribute* attribute) {
  if (!attribute) return;
  auto it = objects_.find(std::make_pair(attribute->Type(), attribute->Name()));
  if (it == objects_.end() || it->second.object.get() != attribute) return;
  if (--it->second.references == 0) objects_.erase(it);
}

std::vector<AttributeInfo> FileRecord::Streams() {
  std::vector<AttributeInfo> streams;
  const RecordBytes held = Base();
  const std::vector<uint8_t>& base = *held;
  if (list_.Empty()) {
    AttributeWalker walk(base.data(), static_cast<uint32_t>(base.size()));
    for (const uint8_t* a = walk.Next(); a; a = walk.Next()) {
      if (AttrNonResident(a) && AttrLowestVcn(a) != 0) continue;
      streams.push_back({AttrType(a), AttrName(a), number_, AttrInstance(a)});
    }
    return streams;
  }
  // The list names the attributes it places, not itself.
  if (list_.Find(kAttrAttributeList, u"", 0).end) {
    const uint8_t* own =
        FindAttributeInRecord(base.data(), static_cast<uint32_t>(base.size()), kAttrAttributeList, u"", 0);
    if (own) streams.push_back({kAttrAttributeList, u"", number_, AttrInstance(own)});
  }
  for (AttributeList::Position p = list_.First(); !p.end; p = list_.Next(p)) {
    const AttributeListEntry& e = list_.At(p);
    if (e.LowestVcn() != 0) continue;
    streams.push_back({e.Type(), e.Name(), RecordNumberOf(e.FileReference()), e.AttributeId()});
  }
  return streams;
}

}  // namespace ntfs

namespace ntfs {

RecordCache::~RecordCache() = default;

FileRecord& RecordCache::Get(uint64_t n) {
  auto it = records_.find(n);
  if (it != records_.end()) {
    ++it->second.references;
    return *it->second.record;
  }
  auto made = std::make_unique<FileRecord>(mft_, n);
  FileRecord& record = *made;
  records_.emplace(n, Entry{1, false, std::move(made)});
  return record;
}

FileRecord& RecordCache::OpenByReference(uint64_t fileReference) {
  FileRecord& record = Get(RecordNumberOf(fileReference));
  if (record.GetFileReference() != fileReference) {
    Release(record);
    NTFS_CORRUPTED();
  }
  return record;
}

FileRecord& RecordCache::CreateRecord(uint64_t* fileReference) {
  mft_.CreateRecord(fileReference);
  return Get(RecordNumberOf(*fileReference));
}

void RecordCache::Release(FileRecord& record) {
  auto it = records_.find(record.Number());
  if (it == records_.end() || it->second.record.get() != &record) return;
  if (--it->second.references > 0) return;
  const bool deleted = it->second.deleted;
  const uint64_t n = it->first;
  records_.erase(it);
  if (deleted) Free(n);
}

void RecordCache::DeleteRecord(uint64_t n) {
  if (n < FileRecordAllocator::kSystemRecords) return;
  auto it = records_.find(n);
  if (it != records_.end()) {
    it->second.deleted = true;
    return;
  }
  Free(n);
}

void RecordCache::Free(uint64_t n) {
  std::set<uint64_t> extensions;
  try {
    FileRecord file(mft_, n);
    const AttributeList& list = file.List();
    for (AttributeList::Position p = list.First(); !p.end; p = list.Next(p)) {
      const uint64_t e = RecordNumberOf(list.At(p).FileReference());
      if (e != n) extensions.insert(e);
    }
  } catch (const Common::Error& e) {
    // A record no longer in use or not a base record names no extensions.
    if (e.Code() != Common::kErrFileNotFound) throw;
  }
  // The base goes first: extensions left behind are lost records, never
  // free ones a file still names.
  mft_.FreeRecord(n);
  for (uint64_t e : extensions) {
    const RecordBytes bytes = mft_.Record(e);
    if (RecordNumberOf(RecordBaseReference(bytes->data())) == n) mft_.FreeRecord(e);
  }
}

}  // namespace ntfs
