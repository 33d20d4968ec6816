#include "fsdrivers/ntfs/mft.h"

#include <algorithm>

#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/ntfs_errors.h"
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

}  // namespace

Mft::Mft(ClusterSource& volume) : volume_(volume), recordSize_(volume.Geometry().recordSize) {
  const VolumeGeometry& g = volume.Geometry();
  const uint64_t clusters = (recordSize_ + g.clusterSize - 1) / g.clusterSize;
  std::vector<uint8_t> raw(clusters * g.clusterSize);
  volume.ReadClusters(g.mftLcn, clusters, raw.data());
  raw.resize(recordSize_);
  CheckRecord(raw);
  const uint8_t* header = FindAttributeInRecord(raw.data(), recordSize_, kAttrData, u"", 0);
  if (!header || !AttrNonResident(header)) NTFS_CORRUPTED();
  data_ = std::make_unique<AttributeValue>(header, volume);
  records_.emplace(0, std::make_shared<const std::vector<uint8_t>>(raw));
  // Further pieces of $MFT's data lie in records its first piece maps.
  if (FindAttributeInRecord(raw.data(), recordSize_, kAttrAttributeList, u"", 0)) {
    FileRecord self(*this, 0);
    data_ = self.GetAttribute(kAttrData, u"");
    if (!data_) NTFS_CORRUPTED();
  } else {
    data_->Finish();
  }
  if (data_->Size() < uint64_t{recordSize_} * 16) NTFS_CORRUPTED();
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
