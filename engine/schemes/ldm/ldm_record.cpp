/*
 * Keeps the records of a disk group linked as a tree and the derived fields in step with it. Each
 * owner has one first-child link that heads a chain: a disk's chain runs through the on-disk
 * links, a volume's or plex's through the sibling links. Prepend and Unchain serve both, told by a
 * member pointer which link to follow. The add and remove calls adjust the owner's child count,
 * but the counts inside the record data change only in RecountChildren, which should follow a
 * series of edits.
 */
#include "engine/schemes/ldm/ldm_record.h"

#include <cstring>

#include "common/line_tag.h"
#include "engine/schemes/ldm/ldm_errors.h"

namespace Fdisk {

LdmRecord::LdmRecord() : objectId_(NewInternalID()) {}

LdmRecord::LdmRecord(const LdmRecordData& data) : data_(data), objectId_(NewInternalID()) {}

// The copy shares the original's object id, unlike a record built from data, which draws a new
// one.
LdmRecord::LdmRecord(const LdmRecord& other)
    : EnableWiseFromThis<LdmRecord>(other), data_(other.data_), objectId_(other.objectId_),
      importMark_(other.importMark_) {
  std::memcpy(reserved_, other.reserved_, sizeof reserved_);
}

WiseObject<LdmRecord> LdmRecord::MakeShared(const LdmRecordData& data) { return MakeWise<LdmRecord>(data); }

WiseObject<LdmRecord> LdmRecord::MakeShared(const LdmRecord& copy) { return MakeWise<LdmRecord>(copy); }

// The length is bounded because a name may fill its array without a terminator.
std::string LdmRecord::GetName() const { return std::string(data_.name, strnlen(data_.name, sizeof data_.name)); }

uint32_t LdmRecord::GetPlexNumber() const {
  if (data_.kind != LdmRecordData::kPlex) return 0;
  std::string name = GetName();
  size_t dash = name.find('-');
  if (dash == std::string::npos) return 0;
  uint32_t number = 0;
  // Collects the digits after the first dash and skips other characters: "Volume1-02" gives 2, but
  // "a-1-2" gives 12.
  for (size_t i = dash + 1; i < name.size(); ++i)
    if (name[i] >= '0' && name[i] <= '9') number = number * 10 + static_cast<uint32_t>(name[i] - '0');
  return number;
}

// Clears this record's side only; links in other records that point here are not touched.
void LdmRecord::ClearLinks() {
  parent_.reset();
  disk_.reset();
  firstChild_.reset();
  nextSibling_.reset();
  nextOnDisk_.reset();
  childCount_ = 0;
}

// New children go in front, so a chain runs from newest to oldest. The child's link is set before
// the owner's head moves, or the rest of the chain would be lost.
void LdmRecord::Prepend(LdmRecord& owner, WeakObject<LdmRecord> LdmRecord::*link, const WiseObject<LdmRecord>& child) {
  WiseObject<LdmRecord> first = owner.GetFirstChild();
  if (first)
    (*child).*link = first;
  else
    ((*child).*link).reset();
  owner.firstChild_ = child;
  ++owner.childCount_;
}

void LdmRecord::AddChild(const WiseObject<LdmRecord>& parent, const WiseObject<LdmRecord>& child) {
  child->parent_ = parent;
  Prepend(*parent, &LdmRecord::nextSibling_, child);
}

// The child keeps its own link, and the count is left to the caller.
void LdmRecord::Unchain(LdmRecord& owner, WeakObject<LdmRecord> LdmRecord::*link, const WiseObject<LdmRecord>& child) {
  WiseObject<LdmRecord> first = owner.GetFirstChild();
  if (first == child) {
    owner.firstChild_ = (*child).*link;
    return;
  }
  for (WiseObject<LdmRecord> r = first; r; r = ((*r).*link).Lock()) {
    if (((*r).*link).Lock() == child) {
      (*r).*link = (*child).*link;
      return;
    }
  }
}

void LdmRecord::RemoveChild(const WiseObject<LdmRecord>& parent, const WiseObject<LdmRecord>& child) {
  --parent->childCount_;
  Unchain(*parent, &LdmRecord::nextSibling_, child);
}

void LdmRecord::AddSubDiskToDisk(const WiseObject<LdmRecord>& disk, const WiseObject<LdmRecord>& subDisk) {
  if (disk->GetKind() != LdmRecordData::kDisk || subDisk->GetKind() != LdmRecordData::kSubDisk)
    Ldm::ThrowInternal(COMMON_LINE_TAG);
  subDisk->disk_ = disk;
  subDisk->data_.subDisk.diskRid = disk->GetRid();
  Prepend(*disk, &LdmRecord::nextOnDisk_, subDisk);
}

void LdmRecord::RemoveSubDiskFromDisk(const WiseObject<LdmRecord>& disk, const WiseObject<LdmRecord>& subDisk) {
  if (disk->GetKind() != LdmRecordData::kDisk || subDisk->GetKind() != LdmRecordData::kSubDisk)
    Ldm::ThrowInternal(COMMON_LINE_TAG);
  subDisk->data_.subDisk.diskRid = 0;
  --disk->childCount_;
  Unchain(*disk, &LdmRecord::nextOnDisk_, subDisk);
}

void LdmRecord::MoveSubDiskToDisk(const WiseObject<LdmRecord>& subDisk, const WiseObject<LdmRecord>& disk,
                                  uint64_t start) {
  if (subDisk->GetKind() != LdmRecordData::kSubDisk || disk->GetKind() != LdmRecordData::kDisk)
    Ldm::ThrowInternal(COMMON_LINE_TAG);
  WiseObject<LdmRecord> current = subDisk->GetDisk();
  if (!current) Ldm::ThrowInternal(COMMON_LINE_TAG);
  // Removal must come first: both disks' chains use the same link in the sub-disk, so adding first
  // would overwrite the way to the rest of the old chain, and a later removal would zero the new
  // diskRid.
  RemoveSubDiskFromDisk(current, subDisk);
  AddSubDiskToDisk(disk, subDisk);
  subDisk->data_.subDisk.diskStart = start;
}

void LdmRecord::RecountChildren(const WiseObject<LdmRecord>& record) {
  uint32_t count = 0;
  if (record->GetKind() == LdmRecordData::kDisk) {
    for (WiseObject<LdmRecord> r = record->GetFirstChild(); r; r = r->GetNextOnDisk()) ++count;
  } else {
    for (WiseObject<LdmRecord> r = record->GetFirstChild(); r; r = r->GetNextSibling()) ++count;
  }
  record->childCount_ = count;
  if (record->GetKind() == LdmRecordData::kVolume) record->data_.volume.plexCount = count;
  if (record->GetKind() == LdmRecordData::kPlex) record->data_.plex.subDiskCount = count;
}

}  // namespace Fdisk
