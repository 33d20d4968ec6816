#include "fsdrivers/ntfs/attribute_object.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "fsdrivers/ntfs/attribute_writer.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_errors.h"
#include "fsdrivers/ntfs/upcase.h"
#include "fsdrivers/ntfs/volume.h"

namespace ntfs {

namespace {

constexpr uint64_t kNowhere = ~0ull;
// Must-be-resident flag of an attribute definition.
constexpr uint32_t kDefinitionResident = 0x40;
constexpr uint32_t kZeroChunk = 1u << 16;
constexpr uint32_t kResidentIndexed = 0x16;

uint64_t DefaultRanges(uint64_t size, uint64_t offset, uint64_t length, std::map<uint64_t, uint64_t>& ranges) {
  ranges.clear();
  if (size < offset) return 0;
  const uint64_t n = std::min(offset + length, size) - offset;
  ranges[offset] = n;
  return n;
}

bool Aligned(uint64_t n, uint32_t sector) { return n % sector == 0; }

// A resident value whose record cannot take its non-resident form is left
// as it was, its new clusters given back: to the caller the volume is full.
template <class Change>
auto FullWhenNoRoom(const Change& change) -> decltype(change()) {
  try {
    return change();
  } catch (const Common::Error& e) {
    if (e.Code() == Common::kErrNotSupported) Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
    throw;
  }
}

}  // namespace

Attribute::Attribute(const AttributeContext& context, uint64_t record, uint32_t type, const std::u16string& name)
    : context_(context), record_(record), type_(type), name_(name) {}

std::unique_ptr<Attribute> Attribute::Create(const AttributeContext& context, uint64_t record, uint32_t type,
                                             const std::u16string& name) {
  FileRecord file(context.mft, record);
  std::unique_ptr<AttributeValue> value = file.GetAttribute(type, name);
  if (!value) return nullptr;
  std::unique_ptr<Attribute> made;
  if (value->Resident())
    made = std::make_unique<ResAttribute>(context, record, type, name);
  else if (value->Flags() & (kAttrFlagCompressionMask | kAttrFlagSparse))
    made = std::make_unique<CompressedAttribute>(context, record, type, name);
  else if (value->Flags() & kAttrFlagEncrypted)
    made = std::make_unique<EncryptedAttribute>(context, record, type, name);
  else
    made = std::make_unique<NonresAttribute>(context, record, type, name);
  made->value_ = std::move(value);
  return made;
}

const AttributeValue& Attribute::Value() {
  if (!value_) {
    FileRecord file(context_.mft, record_);
    value_ = file.GetAttribute(type_, name_);
    // The stream went from under its holder.
    if (!value_) NTFS_CORRUPTED();
  }
  return *value_;
}

uint32_t Attribute::GetSectorSize() const { return context_.mft.Volume().Geometry().sectorSize; }
uint32_t Attribute::GetClusterSize() const { return context_.mft.Volume().Geometry().clusterSize; }
bool Attribute::IsResident() { return Value().Resident(); }

void Attribute::MapOffset(uint64_t offset, uint64_t* firstSector, uint64_t* count) {
  const AttributeValue& v = Value();
  const uint32_t s = GetSectorSize();
  const uint32_t c = GetClusterSize();
  const uint64_t perCluster = c / s;
  if (v.InitializedSize() < v.Size() && !Aligned(v.InitializedSize(), s))
    Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
  if (offset >= v.Size() || !Aligned(offset, s)) Throw(COMMON_LINE_TAG, Common::kErrFileEnd);
  if (offset >= v.InitializedSize()) {
    *firstSector = kNowhere;
    *count = (v.Size() - v.InitializedSize() + s - 1) / s;
    return;
  }
  auto run = v.Runs().FindRun(offset / c);
  if (run == v.Runs().end()) NTFS_CORRUPTED();
  const uint64_t d = offset / s - run->vcn * perCluster;
  *firstSector = run->Sparse() ? kNowhere : run->lcn * perCluster + d;
  *count = std::min<uint64_t>(uint64_t{run->length} * perCluster - d, (v.InitializedSize() + s - 1 - offset) / s);
}

uint64_t Attribute::GetFirstSector() {
  for (const DataRun& run : Value().Runs())
    if (!run.Sparse()) return run.lcn * (GetClusterSize() / GetSectorSize());
  return 0;
}

uint32_t Attribute::PlainRead(uint64_t offset, uint32_t length, uint8_t* buffer) {
  if (!buffer || length == 0) return 0;
  return Value().Read(context_.mft.Volume(), offset, buffer, length);
}

uint32_t Attribute::PlainReadDirect(uint64_t offset, uint32_t length, uint8_t* buffer) {
  if (length == 0) return 0;
  const uint32_t s = GetSectorSize();
  if (!buffer || !Aligned(offset, s) || !Aligned(length, s)) Throw(COMMON_LINE_TAG, Common::kErrFileRead);
  const uint32_t n = PlainRead(offset, length, buffer);
  // The whole sectors asked are the caller's: no stale byte past the data.
  std::memset(buffer + n, 0, length - n);
  return n;
}

uint32_t Attribute::Read(uint64_t offset, uint32_t length, uint8_t* buffer) { return PlainRead(offset, length, buffer); }
uint32_t Attribute::ReadDirect(uint64_t offset, uint32_t length, uint8_t* buffer) {
  return PlainReadDirect(offset, length, buffer);
}

uint32_t Attribute::ReadRaw(uint64_t, uint32_t, uint8_t*, uint32_t) { Throw(COMMON_LINE_TAG, Common::kErrNotSupported); }

uint32_t Attribute::PlainWrite(uint64_t offset, uint32_t length, const uint8_t* buffer) {
  if (length == 0) return 0;
  AttributeWriter writer(context_.mft, context_.clusters, record_, type_, name_);
  // Growth stops where the volume's free clusters do; the caller learns
  // the bytes written.
  writer.AllowShortGrowth();
  Changed();
  if (buffer) return writer.Write(offset, buffer, length);
  const std::vector<uint8_t> zeros(std::min(length, kZeroChunk), 0);
  for (uint32_t done = 0; done < length;) {
    const uint32_t n = std::min<uint32_t>(length - done, static_cast<uint32_t>(zeros.size()));
    uint32_t wrote = 0;
    try {
      wrote = writer.Write(offset + done, zeros.data(), n);
    } catch (const Common::Error& e) {
      // Some zeros landed before the disk filled: those count.
      if (done > 0 && e.Code() == Common::kErrDiskFull) return done;
      throw;
    }
    done += wrote;
    if (wrote < n) return done;
  }
  return length;
}

void Attribute::CheckWriteAlignment(uint64_t offset, uint32_t length, const uint8_t* buffer) const {
  const uint32_t s = GetSectorSize();
  if (!buffer || !Aligned(offset, s) || !Aligned(length, s) || !Aligned(reinterpret_cast<uintptr_t>(buffer), s))
    Throw(COMMON_LINE_TAG, Common::kErrFileWrite);
}

uint32_t Attribute::Write(uint64_t offset, uint32_t length, const uint8_t* buffer) {
  return PlainWrite(offset, length, buffer);
}

uint32_t Attribute::WriteDirect(uint64_t offset, uint32_t length, const uint8_t* buffer) {
  if (length == 0) return 0;
  CheckWriteAlignment(offset, length, buffer);
  return PlainWrite(offset, length, buffer);
}

uint64_t Attribute::PlainSetSize(uint64_t size) {
  AttributeWriter writer(context_.mft, context_.clusters, record_, type_, name_);
  writer.AllowShortGrowth();
  Changed();
  return writer.SetSize(size);
}

uint64_t Attribute::SetSize(uint64_t size, bool) {
  if (size == GetSize()) return size;
  return PlainSetSize(size);
}

uint64_t Attribute::GetSize() { return Value().Size(); }
uint64_t Attribute::GetAllocatedSize() { return Value().AllocatedSize(); }

uint64_t Attribute::GetDataRanges(uint64_t offset, uint64_t length, std::map<uint64_t, uint64_t>& ranges) {
  return DefaultRanges(GetSize(), offset, length, ranges);
}

std::vector<uint8_t> Attribute::GetHeader() {
  FileRecord file(context_.mft, record_);
  // Pieces under a list are found where the list places them.
  const uint8_t* header = file.FindFirstPiece(type_, name_);
  if (!header) NTFS_CORRUPTED();
  return std::vector<uint8_t>(header, header + AttrLength(header));
}

void Attribute::SetIndexed() {}

// Resident values.

void ResAttribute::TakeDelegate() {
  if (delegate_ || IsResident()) return;
  delegate_ = Create(context_, record_, type_, name_);
  if (!delegate_) NTFS_CORRUPTED();
}

void ResAttribute::MapOffset(uint64_t offset, uint64_t* firstSector, uint64_t* count) {
  if (delegate_) return delegate_->MapOffset(offset, firstSector, count);
  Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
}

uint64_t ResAttribute::GetFirstSector() { return delegate_ ? delegate_->GetFirstSector() : 0; }

uint32_t ResAttribute::Read(uint64_t offset, uint32_t length, uint8_t* buffer) {
  if (delegate_) return delegate_->Read(offset, length, buffer);
  return PlainRead(offset, length, buffer);
}

uint32_t ResAttribute::ReadDirect(uint64_t offset, uint32_t length, uint8_t* buffer) {
  if (delegate_) return delegate_->ReadDirect(offset, length, buffer);
  return PlainReadDirect(offset, length, buffer);
}

uint64_t ResAttribute::Limit(uint64_t size) {
  const AttrDefTable* table = context_.definitions;
  if (!table) return size;
  const AttrDefinition* d = table->Find(type_);
  if (!d) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
  const uint64_t current = GetSize();
  if (size < current) return std::max(size, d->minimumSize);
  size = std::min(size, d->maximumSize);
  if ((d->flags & kDefinitionResident) && size > current) {
    // Same room rule as the writer: the grown header within the record's
    // free bytes and the longest attribute a record holds.
    const std::vector<uint8_t> header = GetHeader();
    const RecordBytes record = context_.mft.Record(record_);
    const uint32_t free = RecordBytesAllocated(record->data()) - RecordBytesInUse(record->data());
    const uint64_t length = (AttrValueOffset(header.data()) + size + 7) & ~uint64_t{7};
    const uint32_t most = GetMaxAttributeLength(static_cast<uint32_t>(record->size()), GetSectorSize());
    if (length > most || (length > header.size() && length - header.size() > free))
      Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
  }
  return size;
}

uint32_t ResAttribute::Write(uint64_t offset, uint32_t length, const uint8_t* buffer) {
  if (delegate_) return delegate_->Write(offset, length, buffer);
  if (length == 0) return 0;
  const uint64_t end = offset + length;
  if (end > GetSize()) {
    const uint64_t reach = Limit(end);
    length = reach > offset ? static_cast<uint32_t>(std::min<uint64_t>(length, reach - offset)) : 0;
    if (length == 0) {
      if (reach > GetSize()) SetSize(reach, true);
      return 0;
    }
  }
  const uint32_t n = FullWhenNoRoom([&] { return PlainWrite(offset, length, buffer); });
  TakeDelegate();
  return n;
}

uint32_t ResAttribute::WriteDirect(uint64_t offset, uint32_t length, const uint8_t* buffer) {
  if (delegate_) return delegate_->WriteDirect(offset, length, buffer);
  if (length == 0) return 0;
  CheckWriteAlignment(offset, length, buffer);
  return Write(offset, length, buffer);
}

uint64_t ResAttribute::SetSize(uint64_t size, bool allowMove) {
  if (delegate_) return delegate_->SetSize(size, allowMove);
  if (size == GetSize()) return size;
  const uint64_t m = Limit(size);
  const uint64_t reached = m != GetSize() ? FullWhenNoRoom([&] { return PlainSetSize(m); }) : m;
  TakeDelegate();
  return reached;
}

uint64_t ResAttribute::GetSize() { return delegate_ ? delegate_->GetSize() : Value().Size(); }

uint64_t ResAttribute::GetAllocatedSize() {
  if (delegate_) return delegate_->GetAllocatedSize();
  const std::vector<uint8_t> header = GetHeader();
  return AttrLength(header.data()) - AttrValueOffset(header.data());
}

uint64_t ResAttribute::GetDataRanges(uint64_t offset, uint64_t length, std::map<uint64_t, uint64_t>& ranges) {
  if (delegate_) return delegate_->GetDataRanges(offset, length, ranges);
  return DefaultRanges(GetSize(), offset, length, ranges);
}

std::vector<uint8_t> ResAttribute::GetHeader() {
  return delegate_ ? delegate_->GetHeader() : Attribute::GetHeader();
}

void ResAttribute::SetIndexed() {
  if (delegate_) return;
  std::vector<uint8_t> copy(*context_.mft.Record(record_));
  uint8_t* header = const_cast<uint8_t*>(
      FindAttributeInRecord(copy.data(), static_cast<uint32_t>(copy.size()), type_, name_, 0));
  // A value under an attribute list is not in the base record: leave it.
  if (!header || AttrNonResident(header) || header[kResidentIndexed] == 1) return;
  header[kResidentIndexed] = 1;
  context_.mft.WriteRecord(record_, copy);
  Changed();
}

// Compressed and sparse values.

bool CompressedAttribute::Plain() {
  return (Value().Flags() & (kAttrFlagCompressionMask | kAttrFlagSparse)) == 0;
}

bool CompressedAttribute::Writable() { return (Value().Flags() & kAttrFlagCompressionMask) == 0; }

void CompressedAttribute::MapOffset(uint64_t offset, uint64_t* firstSector, uint64_t* count) {
  if (!Plain()) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
  Attribute::MapOffset(offset, firstSector, count);
}

// A compressed value takes writes unit by unit; one whose stored form the
// writer cannot rebuild (several pieces) stays refused as before.
uint32_t CompressedAttribute::Write(uint64_t offset, uint32_t length, const uint8_t* buffer) {
  if (Writable()) return Attribute::Write(offset, length, buffer);
  try {
    return Attribute::Write(offset, length, buffer);
  } catch (const Common::Error& e) {
    if (e.Code() == Common::kErrNotSupported) Throw(COMMON_LINE_TAG, Common::kErrFileWrite);
    throw;
  }
}

uint32_t CompressedAttribute::WriteDirect(uint64_t offset, uint32_t length, const uint8_t* buffer) {
  if (length == 0) return 0;
  CheckWriteAlignment(offset, length, buffer);
  return Write(offset, length, buffer);
}

uint64_t CompressedAttribute::SetSize(uint64_t size, bool allowMove) {
  if (Writable()) return Attribute::SetSize(size, allowMove);
  if (size != 0) Throw(COMMON_LINE_TAG, Common::kErrReadOnly);
  TruncateStoredForm(context_.mft, context_.clusters, record_, type_, name_);
  Changed();
  return 0;
}

uint64_t CompressedAttribute::GetDataRanges(uint64_t offset, uint64_t length, std::map<uint64_t, uint64_t>& ranges) {
  if (Plain()) return Attribute::GetDataRanges(offset, length, ranges);
  ranges.clear();
  const AttributeValue& v = Value();
  if (length == 0) return 0;
  const uint64_t end = offset + length;
  for (const ByteRange& r : v.GetDataRanges()) {
    const uint64_t from = std::max(r.offset, offset);
    const uint64_t to = std::min(r.offset + r.length, end);
    if (from < to) ranges[from] = to - from;
  }
  // What the pieces map of the request, holes included.
  const uint64_t mapped = v.NextVcn() * GetClusterSize();
  return mapped > offset ? std::min(end, mapped) - offset : 0;
}

// Encrypted values.

void EncryptedAttribute::MapOffset(uint64_t, uint64_t*, uint64_t*) { Throw(COMMON_LINE_TAG, Common::kErrNotSupported); }

uint32_t EncryptedAttribute::Read(uint64_t, uint32_t, uint8_t*) { Throw(COMMON_LINE_TAG, kErrAccessDenied); }

uint32_t EncryptedAttribute::ReadDirect(uint64_t offset, uint32_t length, uint8_t* buffer) {
  const uint32_t s = GetSectorSize();
  if (!buffer || !Aligned(offset, s) || !Aligned(length, s)) Throw(COMMON_LINE_TAG, Common::kErrFileRead);
  Throw(COMMON_LINE_TAG, kErrAccessDenied);
}

uint32_t EncryptedAttribute::ReadRaw(uint64_t offset, uint32_t length, uint8_t* buffer, uint32_t capacity) {
  return Value().ReadRaw(context_.mft.Volume(), offset, length, buffer, capacity);
}

uint32_t EncryptedAttribute::Write(uint64_t, uint32_t, const uint8_t*) { Throw(COMMON_LINE_TAG, Common::kErrNotSupported); }

uint32_t EncryptedAttribute::WriteDirect(uint64_t, uint32_t, const uint8_t*) {
  Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
}

uint32_t ReadAttributeSplit(Attribute& attribute, uint8_t* buffer, uint64_t position, uint32_t count,
                            uint32_t sectorSize, uint32_t clusterSize) {
  const uint64_t size = attribute.GetSize();
  if (position >= size) return 0;
  count = static_cast<uint32_t>(std::min<uint64_t>(count, size - position));
  const uint32_t head = static_cast<uint32_t>((sectorSize - position % sectorSize) % sectorSize);
  if (count < head) return attribute.Read(position, count, buffer);
  uint64_t end = (position + count) / sectorSize * sectorSize;
  const bool alignedBuffer = reinterpret_cast<uintptr_t>(buffer + head) % sectorSize == 0;
  if (alignedBuffer && (position + count) % sectorSize != 0) end = (position + count) / clusterSize * clusterSize;
  if (end <= position + head) return attribute.Read(position, count, buffer);
  uint32_t done = 0;
  if (head > 0) {
    done = attribute.Read(position, head, buffer);
    if (done < head) return done;
  }
  const uint32_t middle = static_cast<uint32_t>(end - (position + head));
  const uint32_t got = attribute.ReadDirect(position + head, middle, buffer + head);
  done += got;
  if (got < middle) return done;
  const uint32_t tail = count - head - middle;
  if (tail > 0) done += attribute.Read(end, tail, buffer + head + middle);
  return done;
}

}  // namespace ntfs
