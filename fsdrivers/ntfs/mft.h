#pragma once
// The master file table as the read layer sees it: records by number with
// the update sequence checked and removed, a cache of record bytes, and the
// file-record view that finds a file's attributes across its records.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fsdrivers/ntfs/attribute.h"
#include "fsdrivers/ntfs/attribute_list.h"
#include "fsdrivers/ntfs/bitmap.h"

namespace ntfs {

class Attribute;
class AttrDefTable;
class ClusterSource;
class UpcaseTable;

constexpr uint32_t kMaxAttributeListBytes = 0x40000;

// A record's bytes stay valid while held, whatever the cache drops.
using RecordBytes = std::shared_ptr<const std::vector<uint8_t>>;

class Mft {
 public:
  // Reads record 0 from the clusters at the table's LCN and maps $MFT's data.
  explicit Mft(ClusterSource& volume);

  ClusterSource& Volume() const { return volume_; }
  uint64_t RecordCount() const { return data_->Size() / recordSize_; }
  // The bytes of record n, update sequence removed; cached.
  RecordBytes Record(uint64_t n);
  // Drops cached records (other than 0).
  void Trim();

  // Writes record n (its bytes as Record gives them, header sound): the
  // update sequence applied, with its copy in $MFTMirr for the records it
  // mirrors in the same class, then a flush.
  void WriteRecord(uint64_t n, const std::vector<uint8_t>& record);
  // How many of the first records $MFTMirr holds.
  uint64_t MirroredRecords();

  // The table's record bitmap, opened on first use.
  FileRecordAllocator& Records();
  // The volume's cluster bitmap ($Bitmap's data), opened on first use;
  // every writer of the volume takes clusters from this one.
  Bitmap& Clusters();
  // Records are read and written through `data` from now on: the table's
  // data as a change about to be written makes it. A failed change loads
  // the stored one again (ReloadData).
  void ViewData(const AttributeValue& data) { data_ = std::make_unique<AttributeValue>(data); }
  void ReloadData();
  // The volume's uppercase table ($UpCase's data), loaded on first use.
  const UpcaseTable& Upcase();
  // The clusters record n's streams hold may not be handed out while the
  // mount lasts (until given back): a file a change writes. Once a record.
  void HoldRecordClusters(uint64_t n);
  // A free record, its bit set and flushed; the table grows (into new
  // clusters when it must) when the bit lies past its records.
  uint64_t NewRecord();
  // Makes the table hold `records` records: new slots written as free
  // records, then record 0 with the new size.
  void GrowTo(uint64_t records);
  // Records a growth into new clusters adds beyond what it needs (at least
  // 16 or 4 clusters' worth).
  void SetGrowthAhead(uint64_t records) noexcept { growthAhead_ = records; }
  // Formats record n as an empty base record in use and writes it; its
  // sequence number moves on from what the slot held. 0x4000D when the
  // record is in use.
  RecordBytes InitNewRecord(uint64_t n);
  // The same with the empty record shaped before its one write (an
  // extension record's base reference and attribute).
  using RecordShape = std::function<void(std::vector<uint8_t>&)>;
  RecordBytes InitNewRecord(uint64_t n, const RecordShape& shape);
  // Marks record n not in use (sequence moved on) and writes it, then
  // clears its bit: no bit is ever clear for a record still in use.
  void FreeRecord(uint64_t n);
  // A new base record: its bit taken past the spare the table keeps for
  // its own extension records (chosen first), formatted and written. With
  // forMft the spare itself is used. A bit set for a record that cannot
  // be made is cleared again; the record number and sequence are returned.
  RecordBytes CreateRecord(uint64_t* fileReference, bool forMft = false, const RecordShape& shape = {});
  // A record for a piece of the table's own data: one of records 16-23,
  // which the table's first run maps, else a free one below `below` (the
  // records the pieces before the new one map), so a reader finds each
  // piece through the pieces before it. Its bit is set and flushed, then
  // the record shaped and written; 0x40004 when none is free.
  RecordBytes CreateTableRecord(uint64_t* fileReference, const RecordShape& shape, uint64_t below);

 private:
  std::vector<uint8_t> ReadRecord(uint64_t n);
  // The volume's own files (records 0-11), whose clusters stay held.
  static constexpr uint64_t kSystemFiles = 12;
  // Record 0 from the clusters at the table's LCN, checked.
  std::vector<uint8_t> ReadFirstRecord();
  // Clears a record's bit again; never throws.
  void ReleaseBit(uint64_t n);

  ClusterSource& volume_;
  uint32_t recordSize_;
  std::unique_ptr<AttributeValue> data_;
  std::map<uint64_t, RecordBytes> records_;
  std::unique_ptr<BitmapStorage> bitmapStorage_;
  std::unique_ptr<FileRecordAllocator> allocator_;
  std::unique_ptr<BitmapStorage> clusterStorage_;
  std::unique_ptr<Bitmap> clusters_;
  ClusterAllocator* clusterAllocator_ = nullptr;
  std::set<uint64_t> heldRecords_;
  std::shared_ptr<UpcaseTable> upcase_;
  uint64_t mirrored_ = 0;
  uint64_t growthAhead_ = 0;
};

// The bytes of one attribute as bitmap storage: read through its value,
// written in place and flushed. A non-resident value grows inside its
// allocated clusters (new bytes zeroed before the record says so);
// beyond them only a `growing` one does, taking clusters whose bits land
// before its record names them (the table's record bitmap: the table
// outgrows what the format's first cluster of it covers).
class AttributeBitmapStorage : public BitmapStorage {
 public:
  AttributeBitmapStorage(Mft& mft, uint64_t record, uint32_t type, const std::u16string& name,
                         bool growing = false);
  uint64_t Size() override { return value_->Size(); }
  void ReadAt(uint64_t offset, uint8_t* out, uint32_t count) override;
  void WriteAt(uint64_t offset, const uint8_t* in, uint32_t count) override;

 private:
  void Load();

  Mft& mft_;
  uint64_t record_;
  uint32_t type_;
  std::u16string name_;
  bool growing_;
  std::unique_ptr<AttributeValue> value_;
};

// One attribute stream of a file as found in its records.
struct AttributeInfo {
  uint32_t type;
  std::u16string name;
  uint64_t record;
  uint16_t instance;
};

class FileRecord {
 public:
  // The base record n; it must be in use and a base record.
  FileRecord(Mft& mft, uint64_t n);

  uint64_t Number() const { return number_; }
  RecordBytes Base() const { return mft_.Record(number_); }
  bool HasAttributeList() const { return !list_.Empty(); }
  const AttributeList& List() const { return list_; }

  // Every piece joined, or null when the file has no such attribute.
  std::unique_ptr<AttributeValue> GetAttribute(uint32_t type, const std::u16string& name);
  // The same object for the same stream while it is held; each open is
  // paired with a release, and the object goes with the last one. Null
  // when the file has no such attribute.
  AttributeValue* OpenAttribute(uint32_t type, const std::u16string& name);
  void ReleaseAttribute(AttributeValue* value);
  size_t OpenAttributes() const { return open_.size(); }
  // One entry per stream (pieces after the first skipped), in list order
  // or, without a list, record order.
  std::vector<AttributeInfo> Streams();
  // The header of a stream's first piece, where the list places it; valid
  // until the next lookup of this object. Null when there is none.
  const uint8_t* FindFirstPiece(uint32_t type, const std::u16string& name) { return FindPiece(type, name, 0); }
  // The number and, in the top 16 bits, the sequence of the base record.
  uint64_t GetFileReference() const;

  // Attribute objects over this file's streams, with their writes: the
  // same object for the same stream while it is held, each open paired
  // with a release. Null when the file has no such stream.
  Attribute* OpenObject(uint32_t type, const std::u16string& name, const AttrDefTable* definitions = nullptr);
  void ReleaseObject(Attribute* attribute);
  size_t OpenObjects() const { return objects_.size(); }

  // Reads the attribute list again after the records changed under it.
  void ReloadList() { list_ = FileRecord(mft_, number_).list_; }

  FileRecord(const FileRecord&) = delete;
  FileRecord& operator=(const FileRecord&) = delete;
  FileRecord(FileRecord&&) noexcept;
  ~FileRecord();

 private:
  const uint8_t* FindPiece(uint32_t type, const std::u16string& name, uint64_t lowestVcn);
  RecordBytes RecordOf(uint64_t fileReference);

  Mft& mft_;
  uint64_t number_;
  AttributeList list_;
  struct Held {
    uint32_t references;
    std::unique_ptr<AttributeValue> value;
  };
  std::map<std::pair<uint32_t, std::u16string>, Held> open_;
  // The record the last piece was found in, held while its header is used.
  RecordBytes held_;
  struct HeldObject {
    uint32_t references;
    std::unique_ptr<Attribute> object;
  };
  std::map<std::pair<uint32_t, std::u16string>, HeldObject> objects_;
};

// The record objects of one volume, one per base record while held.
class RecordCache {
 public:
  explicit RecordCache(Mft& mft) : mft_(mft) {}
  ~RecordCache();
  RecordCache(const RecordCache&) = delete;
  RecordCache& operator=(const RecordCache&) = delete;

  // Record n's object with one more reference.
  FileRecord& Get(uint64_t n);
  // By file reference: the record's sequence must be the reference's,
  // else the reference is stale (0x4000D) and nothing stays held.
  FileRecord& OpenByReference(uint64_t fileReference);
  // A new empty base record, held once.
  FileRecord& CreateRecord(uint64_t* fileReference);
  // Drops one reference; the object goes with the last, and a record
  // deleted meanwhile is freed then.
  void Release(FileRecord& record);
  // Frees record n and the extension records its list names: at once
  // when no one holds it, else at its last release. Records 0-15 stay.
  void DeleteRecord(uint64_t n);
  size_t Held() const { return records_.size(); }

 private:
  void Free(uint64_t n);

  struct Entry {
    uint32_t references;
    bool deleted;
    std::unique_ptr<FileRecord> record;
  };
  Mft& mft_;
  std::map<uint64_t, Entry> records_;
};

}  // namespace ntfs
