#include "fsdrivers/ntfs/ntfs_file.h"

#include <algorithm>
#include <vector>

#include "common/line_tag.h"
#include "fsdrivers/ntfs/attribute_writer.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "fsdrivers/ntfs/ntfs_efs.h"
#include "fsdrivers/ntfs/ntfs_errors.h"
#include "fsdrivers/ntfs/record_placement.h"
#include "fsdrivers/ntfs/resource_reader.h"

namespace ntfs {

namespace {

const std::u16string kWofStream = u"WofCompressedData";

}  // namespace

NTFSFile::NTFSFile(NTFSDriver* driver, std::shared_ptr<FileRecord> record, uint64_t reference)
    : NTFSFileObject(driver, std::move(record)), reference_(reference) {}

NTFSFile::~NTFSFile() { ntfs_->UnregisterOpenFile(reference_, this); }

uint64_t NTFSFile::OpenStreams() {
  if (!data_) {
    if (record_->GetAttribute(kAttrReparsePoint, u"")) {
      // A reparse point's data is reachable only when it is WOF's.
      std::unique_ptr<AttributeValue> wof = record_->GetAttribute(kAttrData, kWofStream);
      if (!wof) Throw(COMMON_LINE_TAG, kErrUnsupportedFileType);
      wof_ = std::shared_ptr<const AttributeValue>(std::move(wof));
    }
    data_ = record_->GetAttribute(kAttrData, u"");
    if (!data_) NTFS_CORRUPTED();
  }
  return data_->Size();
}

void NTFSFile::ReloadData() {
  data_.reset();
  // A change may have spread the value over new pieces or dropped some:
  // the list names them.
  record_->ReloadList();
  OpenStreams();
}

void NTFSFile::RefuseWof() {
  OpenStreams();
  if (wof_) Throw(COMMON_LINE_TAG, kErrUnsupportedFileType);
}

void NTFSFile::CheckNotEncrypted() {
  if (encryptedChecked_) return;
  if (HasEFS()) EFSData::Open(*record_, ntfs_->Volume())->GetFileEncryptionKey();
  // Encrypted data without its key material cannot be anything but damage.
  if (data_->Flags() & kAttrFlagEncrypted) NTFS_CORRUPTED();
  encryptedChecked_ = true;
}

uint64_t NTFSFile::GetSize() { return OpenStreams(); }

void NTFSFile::GetExtent(uint64_t offset, uint64_t* firstSector, uint64_t* sectorCount) {
  OpenStreams();
  *firstSector = ~0ull;
  *sectorCount = 0;
  if (data_->Resident() || data_->Compressed() || offset >= data_->Size()) return;
  const uint32_t cluster = ntfs_->Geometry().clusterSize, perCluster = ntfs_->SectorsPerCluster();
  const uint64_t vcn = offset / cluster;
  auto run = data_->Runs().FindRun(vcn);
  if (run == data_->Runs().end()) return;
  const uint64_t into = (offset % cluster) / ntfs_->SectorSize();
  *sectorCount = (run->End() - vcn) * perCluster - into;
  if (!run->Sparse()) *firstSector = (run->lcn + (vcn - run->vcn)) * perCluster + into;
}

void NTFSFile::ReadAt(void* buffer, uint64_t offset, uint32_t size, uint32_t* done) {
  *done = 0;
  const uint64_t length = OpenStreams();
  CheckNotEncrypted();
  if (offset >= length || size == 0) return;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, length - offset));
  if (!wof_) {
    *done = data_->Read(ntfs_->Volume(), offset, static_cast<uint8_t*>(buffer), n);
    return;
  }
  if (!decompressor_) {
    std::unique_ptr<AttributeValue> reparse = record_->GetAttribute(kAttrReparsePoint, u"");
    if (!reparse) NTFS_CORRUPTED();
    decompressor_ = OpenWofCompressedStream(*reparse, wof_, length, ntfs_->Volume());
  }
  decompressor_->Seek(offset);
  uint32_t count = 0;
  decompressor_->Read(buffer, n, count);
  if (decompressor_->HasError()) {
    Common::Error e = decompressor_->TakeError();
    throw e;
  }
  *done = count;
}

void NTFSFile::Control(uint32_t* request) {
  if (!request || request[0] != ControlCode('I', 'B', 'S', 'I')) {
    FileSystemDriver::FileObject::Control(request);
    return;
  }
  constexpr uint32_t kPiece = 102400;
  std::vector<uint8_t> piece(kPiece);
  for (const AttributeInfo& stream : record_->Streams()) {
    if (stream.type == kAttrData && stream.name.empty()) continue;
    const std::unique_ptr<AttributeValue> value = record_->GetAttribute(stream.type, stream.name);
    if (!value) continue;
    // What the reads give back is not looked at; only their errors count.
    for (uint64_t at = 0; at < value->Size(); at += kPiece) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPiece, value->Size() - at));
      (void)value->Read(ntfs_->Volume(), at, piece.data(), n);
    }
  }
}

template <class Change>
auto NTFSFile::WithRoom(const Change& change) -> decltype(change()) {
  for (uint32_t room = kRoomStep;; room *= 2) {
    try {
      return change();
    } catch (const Common::Error& e) {
      // A resident value whose record cannot take its non-resident form:
      // the record makes room (other attributes move out, or its tail goes
      // to an extension record) and the change runs again.
      if (e.Code() != Common::kErrNotSupported || !data_->Resident() || room > kRoomMost) throw;
    }
    FileRecords records(*ntfs_, record_->Number());
    records.MakeRoomFor(room);
    records.Commit();
    record_->ReloadList();
    ReloadData();
  }
}

void NTFSFile::WriteAt(const void* buffer, uint64_t offset, uint32_t size, uint32_t* done) {
  *done = 0;
  ntfs_->CheckWritable();
  RefuseWof();
  CheckNotEncrypted();
  if (size == 0) return;
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  const uint64_t end = offset + size;
  if (end < offset) Throw(COMMON_LINE_TAG, kErrInvalidUsage);
  Mft& mft = ntfs_->Table();
  uint32_t written = size;
  if (data_->Resident() || end > data_->InitializedSize()) {
    // The value, its sizes or its clusters change with the record: data
    // first, then the record naming it, each behind a flush. A resident
    // value outgrowing its record goes to clusters; growth stops where
    // the volume's free clusters do.
    ntfs_->BeginChange();
    ntfs_->SetWriteClass(kClassThrough);
    try {
      written = WithRoom([&] {
        AttributeWriter writer(mft, mft.Clusters(), record_->Number(), kAttrData, u"");
        writer.AllowShortGrowth();
        return writer.Write(offset, in, size);
      });
    } catch (...) {
      ntfs_->SetWriteClass(kClassData);
      ReloadData();
      throw;
    }
  } else {
    ntfs_->SetWriteClass(kClassThrough);
    try {
      data_->WriteInPlace(ntfs_->Volume(), offset, in, size);
    } catch (...) {
      ntfs_->SetWriteClass(kClassData);
      throw;
    }
  }
  ntfs_->SetWriteClass(kClassData);
  ReloadData();
  written_ = true;
  metadataPending_ = true;
  *done = written;
}

void NTFSFile::SetSize(uint64_t size) {
  ntfs_->CheckWritable();
  const uint64_t current = OpenStreams();
  if (size == current) return;
  RefuseWof();
  CheckNotEncrypted();
  Mft& mft = ntfs_->Table();
  // The data is on disk before a record names the new size.
  ntfs_->BeginChange();
  ntfs_->SetWriteClass(kClassRecords);
  try {
    WithRoom([&] {
      AttributeWriter writer(mft, mft.Clusters(), record_->Number(), kAttrData, u"");
      writer.AllowShortGrowth();
      return writer.SetSize(size);
    });
  } catch (...) {
    ntfs_->SetWriteClass(kClassData);
    ReloadData();
    throw;
  }
  ntfs_->SetWriteClass(kClassData);
  ReloadData();
  WriteMetadata(true);
}

void NTFSFile::SetTimes(uint64_t modification, uint64_t creation, uint64_t access) {
  ntfs_->CheckWritable();
  RefuseWof();
  NTFSFileObject::SetTimes(MsToFileTime(modification), MsToFileTime(creation), MsToFileTime(access));
}

void NTFSFile::WriteMetadata(bool modified) {
  FileInfoChange c;
  const uint64_t now = CurrentFileTime();
  c.hasModification = modified;
  c.modification = now;
  c.hasAccess = true;
  c.access = now;
  c.hasDataSize = c.hasAllocatedSize = true;
  c.dataSize = data_->Size();
  c.allocatedSize = data_->Resident() ? (data_->Size() + 7) / 8 * 8 : data_->AllocatedSize();
  UpdateStandardInformation(c, true);
  UpdateFileNames(c, true);
  metadataPending_ = false;
}

void NTFSFile::Flush() {
  const bool held = ntfs_->NameHeld(record_->Number());
  // A file only read is left as it is: looking never writes.
  if (!metadataPending_ && !held) return;
  ntfs_->CheckWritable();
  RefuseWof();
  // Data first, then the records that describe it. A new file's record
  // names its data by now: the entry that shows it comes after both.
  ntfs_->BeginChange();
  if (metadataPending_) WriteMetadata(written_);
  ntfs_->InsertHeldName(record_->Number());
  ntfs_->Barrier();
}

}  // namespace ntfs
