#pragma once
// A record of an open disk group: its decoded content and the links that
// make the group's records a tree. Volumes own plexes, plexes own
// sub-disks, and every sub-disk also hangs on the disk record it lies on.
// The group's list owns the records; every tree link is weak.
#include <cstdint>
#include <string>

#include "engine/core/base/id_object.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/schemes/ldm/ldm_record_codec.h"

namespace Fdisk {

class LdmRecord : public EnableWiseFromThis<LdmRecord> {
 public:
  LdmRecord();
  explicit LdmRecord(const LdmRecordData& data);
  // Data, object id, reserved bytes and import mark; no links, counts or
  // change mark.
  LdmRecord(const LdmRecord& other);
  LdmRecord& operator=(const LdmRecord&) = delete;

  static WiseObject<LdmRecord> MakeShared(const LdmRecordData& data);
  static WiseObject<LdmRecord> MakeShared(const LdmRecord& copy);

  uint32_t GetKind() const noexcept { return data_.kind; }
  uint64_t GetRid() const noexcept { return data_.rid; }
  std::string GetName() const;
  // The number after the first "-" of a plex's name; 0 otherwise.
  uint32_t GetPlexNumber() const;
  InternalID GetObjectId() const noexcept { return objectId_; }
  // A volume's object id is its portion's id; a rescan gives it back.
  void SetObjectId(InternalID id) noexcept { objectId_ = id; }
  LdmRecordData& Data() noexcept { return data_; }
  const LdmRecordData& Data() const noexcept { return data_; }

  WiseObject<LdmRecord> GetNext() const { return next_; }
  void SetNext(const WiseObject<LdmRecord>& next) { next_ = next; }
  WiseObject<LdmRecord> GetNextSibling() const { return nextSibling_.Lock(); }
  WiseObject<LdmRecord> GetNextOnDisk() const { return nextOnDisk_.Lock(); }
  WiseObject<LdmRecord> GetParent() const { return parent_.Lock(); }
  WiseObject<LdmRecord> GetFirstChild() const { return firstChild_.Lock(); }
  WiseObject<LdmRecord> GetDisk() const { return disk_.Lock(); }
  void SetParent(const WiseObject<LdmRecord>& r) { parent_ = r; }
  void SetFirstChild(const WiseObject<LdmRecord>& r) { firstChild_ = r; }
  void SetDisk(const WiseObject<LdmRecord>& r) { disk_ = r; }
  // Clears every tree link and the child count (the list link stays).
  void ClearLinks();

  uint32_t GetChildCount() const noexcept { return childCount_; }
  uint8_t GetChangedMark() const noexcept { return changed_; }
  void SetChangedMark(uint8_t mark) noexcept { changed_ = mark; }
  uint32_t GetImportMark() const noexcept { return importMark_; }
  void SetImportMark(uint32_t mark) noexcept { importMark_ = mark; }

  static void AddChild(const WiseObject<LdmRecord>& parent, const WiseObject<LdmRecord>& child);
  static void RemoveChild(const WiseObject<LdmRecord>& parent, const WiseObject<LdmRecord>& child);
  // 0x10047F unless a disk record and a sub-disk record.
  static void AddSubDiskToDisk(const WiseObject<LdmRecord>& disk, const WiseObject<LdmRecord>& subDisk);
  static void RemoveSubDiskFromDisk(const WiseObject<LdmRecord>& disk, const WiseObject<LdmRecord>& subDisk);
  // Off its disk and onto `disk` at `start` (sectors from that disk's
  // logical start). 0x10047F unless a sub-disk that is on a disk.
  static void MoveSubDiskToDisk(const WiseObject<LdmRecord>& subDisk, const WiseObject<LdmRecord>& disk, uint64_t start);
  static void RecountChildren(const WiseObject<LdmRecord>& record);

 private:
  // Puts `child` at the front of the owner's chain through `link`.
  static void Prepend(LdmRecord& owner, WeakObject<LdmRecord> LdmRecord::*link, const WiseObject<LdmRecord>& child);
  // Takes `child` off the chain that starts at the owner's first child and
  // runs through `link`.
  static void Unchain(LdmRecord& owner, WeakObject<LdmRecord> LdmRecord::*link, const WiseObject<LdmRecord>& child);

  uint32_t childCount_ = 0;
  LdmRecordData data_;
  InternalID objectId_;
  uint8_t reserved_[2] = {};
  uint32_t importMark_ = 0;
  uint8_t changed_ = 0;
  WiseObject<LdmRecord> next_;
  WeakObject<LdmRecord> nextSibling_;
  WeakObject<LdmRecord> nextOnDisk_;
  WeakObject<LdmRecord> firstChild_;
  WeakObject<LdmRecord> parent_;
  WeakObject<LdmRecord> disk_;
};

}  // namespace Fdisk
