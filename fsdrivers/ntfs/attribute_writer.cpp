#include "fsdrivers/ntfs/attribute_writer.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/ntfs_errors.h"
#include "fsdrivers/ntfs/volume.h"

namespace ntfs {

namespace {

constexpr uint32_t kNameOffsetNonResident = 0x40;

uint32_t Align8(uint64_t n) { return static_cast<uint32_t>((n + 7) & ~uint64_t{7}); }

// A whole non-resident header: name after the fixed fields, runs after it.
std::vector<uint8_t> NonResidentHeader(const uint8_t* old, const std::vector<DataRun>& runs, uint64_t allocated,
                                       uint64_t size, uint64_t initialized) {
  const uint8_t nameLength = AttrNameLength(old);
  const uint32_t pairsOffset = Align8(kNameOffsetNonResident + 2u * nameLength);
  const uint32_t pairs = MappingPairsSize(runs);
  const uint32_t length = Align8(uint64_t{pairsOffset} + pairs);
  std::vector<uint8_t> h(length, 0);
  Common::PutLE32(h.data() + layout::attr::kType, AttrType(old));
  Common::PutLE32(h.data() + layout::attr::kLength, length);
  h[layout::attr::kNonResident] = 1;
  h[layout::attr::kNameLength] = nameLength;
  Common::PutLE16(h.data() + layout::attr::kNameOffset, kNameOffsetNonResident);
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
  std::memcpy(h.data() + kNameOffsetNonResident, old + AttrNameOffset(old), 2u * nameLength);
  EncodeMappingPairs(h.data() + pairsOffset, runs);
  return h;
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
  if (AttrNonResident(header)) Throw(COMMON_LINE_TAG, kErrInvalidUsage);
  const uint32_t clusterSize = volume.Geometry().clusterSize;
  const uint32_t count = static_cast<uint32_t>((uint64_t{size} + clusterSize - 1) / clusterSize);
  uint32_t got = 0;
  std::vector<Extent> extents;
  if (count > 0) {
    extents = clusters.Allocate(count, &got, false, true);
    if (got < count) {
      clusters.FreeExtents(extents);
      Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
    }
  }
  const RunList runs = RunList::FromExtents(extents, 0);
  std::vector<uint8_t> data(size_t{count} * clusterSize, 0);
  std::memcpy(data.data(), value, size);
  const uint8_t* at = data.data();
  for (const DataRun& run : runs) {
    volume.WriteClusters(run.lcn, run.length, at);
    at += uint64_t{run.length} * clusterSize;
  }
  return NonResidentHeader(header, runs.Runs(), uint64_t{count} * clusterSize, size, size);
}

void TruncateStoredForm(Mft& mft, Bitmap& clusters, uint64_t record, uint32_t type, const std::u16string& name) {
  std::vector<uint8_t> copy(*mft.Record(record));
  const uint32_t size = static_cast<uint32_t>(copy.size());
  if (FindAttributeInRecord(copy.data(), size, kAttrAttributeList, u"", 0)) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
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
}

void AttributeWriter::Load() {
  const RecordBytes bytes = mft_.Record(record_);
  if (FindAttributeInRecord(bytes->data(), static_cast<uint32_t>(bytes->size()), kAttrAttributeList, u"", 0))
    Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
  const uint8_t* header = FindAttributeInRecord(bytes->data(), static_cast<uint32_t>(bytes->size()), type_, name_, 0);
  if (!header) Throw(COMMON_LINE_TAG, Common::kErrFileNotFound);
  value_ = std::make_unique<AttributeValue>(header, mft_.Volume());
  if (!value_->Resident()) {
    // Only values this layer can rewrite where they lie.
    if (value_->Compressed() || (value_->Flags() & (kAttrFlagSparse | kAttrFlagEncrypted)))
      Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
    value_->Finish();
  }
}

std::vector<uint8_t> AttributeWriter::RecordCopy(uint32_t* offset) {
  std::vector<uint8_t> record(*mft_.Record(record_));
  const uint8_t* header = FindAttributeInRecord(record.data(), static_cast<uint32_t>(record.size()), type_, name_, 0);
  if (!header) NTFS_CORRUPTED();
  *offset = static_cast<uint32_t>(header - record.data());
  return record;
}

void AttributeWriter::SetSize(uint64_t size) {
  if (value_->Resident())
    SetResidentSize(size);
  else
    SetNonResidentSize(size);
}

void AttributeWriter::SetResidentSize(uint64_t size) {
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
    SetNonResidentSize(size);
    return;
  }
  ResizeAttributeInRecord(record, offset, static_cast<uint32_t>(length));
  uint8_t* h = record.data() + offset;
  if (size > old) std::memset(h + valueOffset + old, 0, static_cast<size_t>(size - old));
  Common::PutLE32(h + layout::attr::kValueLength, static_cast<uint32_t>(size));
  mft_.WriteRecord(record_, record);
  Load();
}

void AttributeWriter::MakeNonResident() { MoveOut(0, nullptr, 0); }

void AttributeWriter::MoveOut(uint64_t at, const uint8_t* in, uint32_t count) {
  if (!value_->Resident()) return;
  uint32_t offset = 0;
  std::vector<uint8_t> record = RecordCopy(&offset);
  const uint8_t* header = record.data() + offset;
  // The value as the write leaves it goes out whole, so the record moves
  // from the old value to the new one in one write.
  std::vector<uint8_t> whole(AttrValue(header), AttrValue(header) + AttrValueLength(header));
  if (count > 0) {
    if (at + count > 0xFFFFFFFFu) Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
    if (whole.size() < at + count) whole.resize(static_cast<size_t>(at + count), 0);
    std::memcpy(whole.data() + at, in, count);
  }
  const std::vector<uint8_t> form = ntfs::MakeNonResident(header, whole.data(), static_cast<uint32_t>(whole.size()),
                                                          mft_.Volume(), clusters_);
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
  mft_.WriteRecord(record_, record);
  Load();
}

void AttributeWriter::StoreNonResident(std::vector<uint8_t>& record, uint32_t offset,
                                       const std::vector<DataRun>& runs, uint64_t allocated, uint64_t size,
                                       uint64_t initialized) {
  const std::vector<uint8_t> h = NonResidentHeader(record.data() + offset, runs, allocated, size, initialized);
  ResizeAttributeInRecord(record, offset, static_cast<uint32_t>(h.size()));
  std::memcpy(record.data() + offset, h.data(), h.size());
  mft_.WriteRecord(record_, record);
}

std::vector<Extent> AttributeWriter::AddClusters(RunList& runs, uint64_t have, uint64_t want) {
  if (want - have > 0xFFFFFFFFu) Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
  const uint32_t count = static_cast<uint32_t>(want - have);
  uint32_t got = 0;
  std::vector<Extent> extents = clusters_.Allocate(count, &got, false, true);
  if (got < count) {
    clusters_.FreeExtents(extents);
    Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
  }
  const RunList added = RunList::FromExtents(extents, have);
  runs.AppendRange(added.begin(), added.end());
  return extents;
}

void AttributeWriter::SetNonResidentSize(uint64_t size) {
  const uint32_t clusterSize = mft_.Volume().Geometry().clusterSize;
  const uint64_t have = value_->AllocatedSize() / clusterSize;
  const uint64_t want = (size + clusterSize - 1) / clusterSize;
  uint32_t offset = 0;
  std::vector<uint8_t> record = RecordCopy(&offset);
  RunList runs = value_->Runs();
  if (want > have) {
    const std::vector<Extent> extents = AddClusters(runs, have, want);
    try {
      // The bits are on disk before the record names their clusters.
      mft_.Volume().Flush();
    } catch (...) {
      clusters_.FreeExtents(extents);
      throw;
    }
    // The new bytes lie past the initialized size and read as zeros.
    StoreNonResident(record, offset, runs.Runs(), want * clusterSize, size, std::min(value_->InitializedSize(), size));
    Load();
    return;
  }
  RunList tail = runs.SplitAt(want);
  StoreNonResident(record, offset, runs.Runs(), want * clusterSize, size, std::min(value_->InitializedSize(), size));
  Load();
  // Only once no record names them are the clusters free.
  tail.ReleaseClusters(clusters_);
  mft_.Volume().Flush();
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

void AttributeWriter::Write(uint64_t offset, const uint8_t* in, uint32_t count) {
  if (count == 0) return;
  const uint64_t end = offset + count;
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
      mft_.WriteRecord(record_, record);
      Load();
      return;
    }
    MoveOut(offset, in, count);
    return;
  }
  ClusterSource& volume = mft_.Volume();
  const uint32_t clusterSize = volume.Geometry().clusterSize;
  const uint64_t initialized = value_->InitializedSize();
  RunList runs = value_->Runs();
  std::vector<Extent> extents;
  const uint64_t have = value_->AllocatedSize() / clusterSize;
  const uint64_t want = (end + clusterSize - 1) / clusterSize;
  if (want > have) extents = AddClusters(runs, have, want);
  try {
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
  if (end > initialized || want > have) {
    uint32_t at = 0;
    std::vector<uint8_t> record = RecordCopy(&at);
    const uint64_t size = std::max(end, value_->Size());
    StoreNonResident(record, at, runs.Runs(), std::max(want, have) * clusterSize, size, std::max(end, initialized));
  }
  Load();
}

}  // namespace ntfs
