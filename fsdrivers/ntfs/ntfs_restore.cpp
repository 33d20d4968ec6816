#include "fsdrivers/ntfs/ntfs_restore.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/ntfs/attribute_writer.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_backup.h"
#include "fsdrivers/ntfs/ntfs_directory.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "fsdrivers/ntfs/ntfs_file.h"
#include "fsdrivers/ntfs/ntfs_errors.h"
#include "fsdrivers/ntfs/ntfs_file_names.h"
#include "fsdrivers/ntfs/ntfs_object_indexes.h"
#include "fsdrivers/ntfs/ntfs_reparse_point.h"
#include "fsdrivers/ntfs/record_placement.h"

namespace ntfs {

namespace {

using Common::GetLE32;
using Common::GetLE64;

constexpr uint32_t kHeaderBytes = 20;
constexpr uint32_t kReparseHeaderBytes = 8;
constexpr uint32_t kMaxAttributeNameUnits = 255;
// Streams moved out of a full record to make room for a new one, at most.
constexpr uint32_t kMaxStreamsMoved = 64;
// Below this a stream's value takes less room in its record than the
// header of its clusters would.
constexpr uint32_t kWorthMoving = 64;
// Room asked of a full record for a growing stream's header, doubled
// each time up to the most.
constexpr uint32_t kRoomStep = 80, kRoomMost = 640;

// Moves the largest resident data stream of record n other than `keep` out
// to clusters; false when none is worth moving.
bool MakeRoom(NTFSDriver* driver, uint64_t n, const std::u16string* keep) {
  Mft& mft = driver->Table();
  const std::vector<uint8_t> r = *mft.Record(n);
  const uint8_t* largest = nullptr;
  const uint32_t inUse = RecordBytesInUse(r.data());
  for (uint32_t at = RecordFirstAttribute(r.data()); at + 8 <= inUse && AttrType(r.data() + at) != kAttrEnd;) {
    const uint8_t* a = r.data() + at;
    if (AttrLength(a) == 0 || at + AttrLength(a) > inUse) NTFS_CORRUPTED();
    if (AttrType(a) == kAttrData && !AttrNonResident(a) && AttrValueLength(a) > kWorthMoving &&
        !(keep && AttrNameEquals(a, *keep)) && (!largest || AttrValueLength(a) > AttrValueLength(largest)))
      largest = a;
    at += AttrLength(a);
  }
  if (!largest) return false;
  AttributeWriter(mft, mft.Clusters(), n, kAttrData, AttrName(largest)).MakeNonResident();
  return true;
}

// The named $DATA stream, made empty and resident when the file lacks it.
void EnsureDataStream(NTFSFileObject& file, const std::u16string& name) {
  NTFSDriver* driver = file.Driver();
  const uint64_t n = file.Record().Number();
  // Read afresh: earlier writes of this restore may have spread the file.
  FileRecord fresh(driver->Table(), n);
  if (fresh.GetAttribute(kAttrData, name)) return;
  driver->CheckWritable();
  InsertSpreading(file, ResidentAttribute(kAttrData, name, {}, false));
}

uint32_t WriteStream(NTFSFileObject& file, const std::u16string& name, uint64_t offset, const uint8_t* data,
                     uint32_t size) {
  NTFSDriver* driver = file.Driver();
  driver->CheckWritable();
  Mft& mft = driver->Table();
  AttributeWriter writer(mft, mft.Clusters(), file.Record().Number(), kAttrData, name);
  if (size == 0) {
    // Nothing to write, but the stream reaches the offset (a sparse
    // stream's last block names its end).
    if (offset > writer.Size()) writer.SetSize(offset);
    return 0;
  }
  uint32_t room = kRoomStep;
  for (uint32_t moved = 0;; ++moved) {
    try {
      return AttributeWriter(mft, mft.Clusters(), file.Record().Number(), kAttrData, name).Write(offset, data, size);
    } catch (const Common::Error& e) {
      // A stream growing out of a full record: other streams go to
      // clusters first, then the record sends attributes out.
      if (e.Code() != Common::kErrNotSupported || moved >= kMaxStreamsMoved) throw;
      if (MakeRoom(driver, file.Record().Number(), &name)) continue;
      if (room > kRoomMost) throw;
    }
    {
      FileRecords records(*driver, file.Record().Number());
      records.MakeRoomFor(room);
      records.Commit();
    }
    Reread(file);
    room *= 2;
  }
}

// A stream restored from sparse blocks keeps its holes: while still empty
// it becomes a sparse value, and the entry is marked sparse. A record with
// no room for the longer header keeps the plain form (holes then written).
void MakeStreamSparse(NTFSFileObject& file, const std::u16string& name) {
  EnsureDataStream(file, name);
  NTFSDriver* driver = file.Driver();
  driver->CheckWritable();
  Mft& mft = driver->Table();
  {
    AttributeWriter writer(mft, mft.Clusters(), file.Record().Number(), kAttrData, name);
    if (writer.Size() != 0) return;
    try {
      writer.MakeSparse();
    } catch (const Common::Error& e) {
      if (e.Code() != Common::kErrNotSupported) throw;
      return;
    }
  }
  Reread(file);
  const uint32_t attributes = file.GetFileAttributes();
  if (attributes & kAttributeSparse) return;
  FileInfoChange c;
  c.hasAttributes = true;
  c.attributes = attributes | kAttributeSparse;
  file.UpdateStandardInformation(c, false);
  file.UpdateFileNames(c, true);
}

// The unnamed stream's sizes into every name, and, while the entry keeps
// its times current, the time of the change.
void UpdateNamesAfterData(NTFSFileObject& file, bool stampTimes) {
  NTFSDriver* driver = file.Driver();
  FileRecord fresh(driver->Table(), file.Record().Number());
  auto data = fresh.GetAttribute(kAttrData, u"");
  if (!data) NTFS_CORRUPTED();
  FileInfoChange c;
  c.hasDataSize = c.hasAllocatedSize = true;
  c.dataSize = data->Size();
  c.allocatedSize = data->Resident() ? (data->Size() + 7) / 8 * 8 : data->AllocatedSize();
  if (stampTimes) {
    c.hasModification = c.hasAccess = true;
    c.modification = c.access = CurrentFileTime();
    file.UpdateStandardInformation(c, true);
  }
  file.UpdateFileNames(c, true);
}

class RestorePlainData : public RestoreWinStream {
 public:
  RestorePlainData(RestoreWinStreams& owner, uint32_t flags) : RestoreWinStream(owner), flags_(flags) {}
  uint32_t Write(const std::u16string& name, uint64_t offset, const uint8_t* data, uint32_t size) override {
    stream_ = ParseStreamName(name);
    EnsureDataStream(File(), stream_);
    const uint32_t done = WriteStream(File(), stream_, offset, data, size);
    if (stream_.empty() && done) unnamedWritten_ = true;
    return done;
  }
  void Finish() override {
    // The names learn the new size once per stream, not once per piece.
    if (unnamedWritten_) UpdateNamesAfterData(File(), (flags_ & backup_flags::kPlainForm) != 0);
    unnamedWritten_ = false;
  }

 protected:
  std::u16string stream_;
  uint32_t flags_;
  bool unnamedWritten_ = false;
};

class RestoreSparseData : public RestorePlainData {
 public:
  RestoreSparseData(RestoreWinStreams& owner, uint32_t flags) : RestorePlainData(owner, flags) { offset_.Reset(8); }
  uint32_t Write(const std::u16string& name, uint64_t offset, const uint8_t* data, uint32_t size) override {
    (void)offset;
    name_ = name;
    uint32_t took = 0;
    if (!offset_.Full()) {
      took = offset_.Take(data, size);
      if (!offset_.Full()) return took;
      at_ = Common::GetLE64(offset_.bytes.data());
      const std::u16string stream = ParseStreamName(name);
      if (sparseTried_.insert(stream).second) MakeStreamSparse(File(), stream);
      if (took == size) return took;
    }
    const uint32_t done = RestorePlainData::Write(name, at_, data + took, size - took);
    at_ += done;
    wrote_ = wrote_ || done != 0;
    return took + done;
  }
  void Finish() override {
    // A block of no bytes names the end of the stream.
    if (offset_.Full() && !wrote_) {
      stream_ = ParseStreamName(name_);
      EnsureDataStream(File(), stream_);
      WriteStream(File(), stream_, at_, nullptr, 0);
      if (stream_.empty()) unnamedWritten_ = true;
    }
    RestorePlainData::Finish();
    offset_.Reset(8);
    wrote_ = false;
  }

 private:
  // The streams already made sparse (or found not empty), once each.
  std::set<std::u16string> sparseTried_;
  Collected offset_;
  uint64_t at_ = 0;
  bool wrote_ = false;
  std::u16string name_;
};

class RestoreSecurity : public RestoreWinStream {
 public:
  using RestoreWinStream::RestoreWinStream;
  uint32_t Write(const std::u16string&, uint64_t offset, const uint8_t* data, uint32_t size) override {
    if (offset == 0) {
      // Each stream sizes its own buffer, and refuses before allocating.
      const uint64_t total = StreamSize();
      if (total > kMaxRestoredDescriptor) NTFS_CORRUPTED();
      buffer_.Reset(static_cast<uint32_t>(total));
      applied_ = false;
    }
    const uint32_t took = buffer_.Take(data, size);
    if (buffer_.Full() && !applied_) {
      applied_ = true;
      // No bytes carry no descriptor; the entry keeps its own.
      if (buffer_.capacity) File().SetSecurity(buffer_.bytes.data(), buffer_.capacity);
    }
    return took;
  }

 private:
  Collected buffer_;
  bool applied_ = false;
};

class RestoreReparse : public RestoreWinStream {
 public:
  using RestoreWinStream::RestoreWinStream;
  uint32_t Write(const std::u16string&, uint64_t offset, const uint8_t* data, uint32_t size) override {
    if (offset == 0) {
      const uint64_t total = StreamSize();
      if (total > kMaxReparseBytes || total < kReparseHeaderBytes) NTFS_CORRUPTED();
      buffer_.Reset(static_cast<uint32_t>(total));
      applied_ = false;
    }
    const uint32_t took = buffer_.Take(data, size);
    if (buffer_.Full() && !applied_) {
      applied_ = true;
      Apply();
    }
    return took;
  }
  void Finish() override { buffer_.filled = 0; }

 private:
  void Apply() { SetReparsePoint(File(), buffer_.bytes.data(), buffer_.capacity); }

  Collected buffer_;
  bool applied_ = false;
};

}  // namespace

// ---- pieces kept across calls

uint32_t Collected::Take(const uint8_t* data, uint32_t size) {
  const uint32_t n = std::min(size, capacity - filled);
  if (n) std::memcpy(bytes.data() + filled, data, n);
  filled += n;
  return n;
}

void Collected::Reset(uint32_t newCapacity) {
  capacity = newCapacity;
  filled = 0;
  bytes.assign(newCapacity, 0);
}

// ---- the composite

uint32_t RestoreObject::Write(uint32_t kind, const void* data, uint32_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t total = 0;
  for (size_t k = 0; k < children_.size() && total < size; ++k) {
    const size_t i = (current_ + k) % children_.size();
    total += children_[i]->Write(kind, p + total, size - total);
    if (total == size) {
      current_ = i;
      break;
    }
  }
  return total;
}

// ---- attribute word, times

RestoreAttributes::RestoreAttributes(const NTFSFileObject& file) : FileObjectHolder(file) { value_.Reset(4); }

uint32_t RestoreAttributes::Write(uint32_t kind, const void* data, uint32_t size) {
  if (kind != BackupPieceKind::kAttributes) return 0;
  const uint32_t took = value_.Take(static_cast<const uint8_t*>(data), size);
  if (value_.Full()) file_.SetAttributes(GetLE32(value_.bytes.data()));
  return took;
}

RestoreFileTimes::RestoreFileTimes(const NTFSFileObject& file, uint32_t flags)
    : FileObjectHolder(file), ignore_((flags & backup_flags::kPlainForm) != 0) {
  value_.Reset(16);
}

uint32_t RestoreFileTimes::Write(uint32_t kind, const void* data, uint32_t size) {
  if (kind != BackupPieceKind::kTimes) return 0;
  const uint32_t took = value_.Take(static_cast<const uint8_t*>(data), size);
  if (ignore_ || !value_.Full()) return took;
  const uint64_t modification = MsToFileTime(GetLE64(value_.bytes.data()));
  const uint64_t creation = MsToFileTime(GetLE64(value_.bytes.data() + 8));
  file_.SetTimes(modification, creation, 0);
  return took;
}

// ---- the Windows backup stream

NTFSFileObject& RestoreWinStream::File() { return owner_.File(); }

uint64_t RestoreWinStream::StreamSize() const { return GetLE64(owner_.Header() + 8); }

RestoreWinStreams::RestoreWinStreams(const NTFSFileObject& file, uint32_t flags) : FileObjectHolder(file) {
  header_.Reset(kHeaderBytes);
  handlers_[stream_id::kData].reset(new RestorePlainData(*this, flags));
  if (!(flags & backup_flags::kNoSecurity)) handlers_[stream_id::kSecurity].reset(new RestoreSecurity(*this));
  handlers_[stream_id::kAlternateData].reset(new RestorePlainData(*this, flags));
  handlers_[stream_id::kReparse].reset(new RestoreReparse(*this));
  handlers_[stream_id::kSparseBlock].reset(new RestoreSparseData(*this, flags));
}

RestoreWinStreams::~RestoreWinStreams() = default;

void RestoreWinStreams::EndStream() {
  header_.Reset(kHeaderBytes);
  hasName_ = false;
  name_.Reset(0);
  taken_ = 0;
}

uint32_t RestoreWinStreams::Write(uint32_t kind, const void* data, uint32_t size) {
  if (kind != BackupPieceKind::kWindowsStream) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t total = 0;
  for (;;) {
    if (!header_.Full()) {
      total += header_.Take(p + total, size - total);
      if (!header_.Full()) return total;
    }
    if (!hasName_) {
      // The name's size is checked before a byte is set aside for it.
      const uint32_t nameBytes = GetLE32(header_.bytes.data() + 16);
      if (nameBytes % 2 != 0 || nameBytes > kMaxStreamNameBytes) NTFS_CORRUPTED();
      name_.Reset(nameBytes);
      hasName_ = true;
    }
    if (!name_.Full()) {
      total += name_.Take(p + total, size - total);
      if (!name_.Full()) return total;
    }
    const uint32_t id = GetLE32(header_.bytes.data());
    const uint64_t streamSize = GetLE64(header_.bytes.data() + 8);
    const uint64_t left = streamSize - taken_;
    uint32_t n = size - total;
    if (left <= 0xFFFFFFFFull) n = static_cast<uint32_t>(std::min<uint64_t>(n, left));
    // An empty stream is handled at once; others wait for their bytes.
    if (n == 0 && left != 0) return total;
    auto handler = handlers_.find(id);
    std::u16string name(name_.capacity / 2, u'\0');
    for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char16_t>(Common::GetLE16(&name_.bytes[2 * i]));
    uint32_t took = n;
    if (handler != handlers_.end()) {
      took = handler->second->Write(name, taken_, p + total, n);
    }
    if (took > n) Throw(COMMON_LINE_TAG, kErrInvalidUsage);
    taken_ += took;
    total += took;
    if (took < n && taken_ < streamSize) Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
    if (taken_ == streamSize) {
      if (handler != handlers_.end()) handler->second->Finish();
      EndStream();
    }
    if (total == size) return total;
  }
}

// ---- raw and plain forms

uint32_t RestoreEFSStreams::Write(uint32_t kind, const void*, uint32_t) {
  if (kind == BackupPieceKind::kEncryptedRaw) Throw(COMMON_LINE_TAG, kErrDecipher);
  return 0;
}

RestorePlainStreams::RestorePlainStreams(const NTFSFileObject& file) : FileObjectHolder(file) {
  if (!file_.Record().GetAttribute(kAttrData, u"")) NTFS_CORRUPTED();
}

uint32_t RestorePlainStreams::Write(uint32_t kind, const void* data, uint32_t size) {
  if (kind != BackupPieceKind::kContent) return 0;
  WriteStream(file_, u"", position_, static_cast<const uint8_t*>(data), size);
  position_ += size;
  return size;
}

std::u16string ParseStreamName(const std::u16string& name) {
  if (name.empty()) return name;
  const size_t second = name.size() > 1 ? name.find(u':', 1) : std::u16string::npos;
  if (name[0] != u':' || second == std::u16string::npos || name.compare(second, std::u16string::npos, u":$DATA") != 0)
    NTFS_CORRUPTED();
  std::u16string stream = name.substr(1, second - 1);
  if (stream.size() > kMaxAttributeNameUnits || stream.find(u'\0') != std::u16string::npos) NTFS_CORRUPTED();
  return stream;
}

FileSystemDriver::RestoreObject* CreateEntryRestoreObject(NTFSFileObject& file, bool regularFile, uint32_t flags) {
  // Restored times and attributes stay as restored.
  if (!(flags & backup_flags::kPlainForm)) file.SetMaintainTimes(false);
  std::unique_ptr<RestoreObject> r(new RestoreObject);
  r->Add(std::unique_ptr<RestoreSubObject>(new RestoreAttributes(file)));
  r->Add(std::unique_ptr<RestoreSubObject>(new RestoreFileTimes(file, flags)));
  r->Add(std::unique_ptr<RestoreSubObject>(new RestoreWinStreams(file, flags)));
  r->Add(std::unique_ptr<RestoreSubObject>(new RestoreEFSStreams));
  if (regularFile) r->Add(std::unique_ptr<RestoreSubObject>(new RestorePlainStreams(file)));
  return r.release();
}

FileSystemDriver::RestoreObject* NTFSFile::CreateRestoreObject(uint32_t flags) {
  return CreateEntryRestoreObject(*this, true, flags);
}

FileSystemDriver::RestoreObject* NTFSDirectory::CreateRestoreObject(uint32_t flags) {
  return CreateEntryRestoreObject(*this, false, flags);
}

}  // namespace ntfs
