#pragma once
// A file's records changed as one: attributes placed into the base record
// in type order, room made when it is full (a large value goes
// non-resident, a large non-resident attribute moves to a record of its
// own, or the record's tail moves to a new extension record) and the
// attribute list kept in step. New extension records and cluster data
// land as they are made, never named until the base record is written;
// Commit then writes the base record and after it the extension records
// that only lost attributes, freeing those left empty. What was taken for
// a change never committed is given back.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fsdrivers/ntfs/attribute_list.h"
#include "fsdrivers/ntfs/data_runs.h"

namespace ntfs {

class NTFSDriver;
class NTFSFileObject;

class FileRecords {
 public:
  // `held`: some object keeps its own view of the file's records, which
  // a move between records would leave stale (0x40017 then).
  FileRecords(NTFSDriver& ntfs, uint64_t base, bool held = false);
  ~FileRecords();
  FileRecords(const FileRecords&) = delete;
  FileRecords& operator=(const FileRecords&) = delete;

  struct Place {
    uint64_t record = 0;
    uint32_t offset = 0;
  };

  std::vector<uint8_t>& Base() { return base_; }
  uint64_t BaseReference() const { return baseReference_; }
  // The header at a place, valid until the next change.
  const uint8_t* At(const Place& at);
  // Every $FILE_NAME of the file, base record first.
  std::vector<Place> FileNames();
  // Whether the attribute (and its list entry) fits the base record as
  // it stands.
  bool Fits(const std::vector<uint8_t>& attribute) const;
  // Places a resident attribute in the base record, making room first
  // when it does not fit. 0x40004 when no room can be made.
  void Insert(std::vector<uint8_t> attribute);
  // The header at a place, to be changed in its length.
  uint8_t* Edit(const Place& at);
  // One of the file's records, to be changed in place (its attributes
  // neither added nor taken out).
  std::vector<uint8_t>& Change(uint64_t record);
  // Frees `bytes` in the base record as for an insertion at its end.
  void MakeRoomFor(uint32_t bytes);
  // Frees `bytes` for the attribute (type, name) of the base record to
  // grow where it stands; also done when it went to an extension record
  // with the record's tail.
  void MakeRoomBeside(uint32_t type, const std::u16string& name, uint32_t bytes);
  // Takes out the attribute at a place.
  void Remove(const Place& at);
  // The error a change of the attribute list would end in: 0x40017 for
  // one an open object holds; 0 when it may change (or there is none).
  uint32_t ListRefusal() const { return hasList_ && held_ ? 0x40017u : 0; }
  // Writes the change; once done nothing is given back.
  void Commit();
  // Whether the base record write began: what it names stays taken.
  bool Committed() const noexcept { return committed_; }

 private:
  struct Extension {
    std::vector<uint8_t> bytes;
    bool changed = false;
  };
  std::vector<uint8_t>& Bytes(uint64_t record);
  void BuildList();
  uint32_t ListLength() const;
  uint32_t ListLengthWith(uint32_t extraEntry) const;
  void StoreList();
  void StoreListInClusters(uint32_t at, const std::vector<uint8_t>& value);
  uint32_t PositionFor(const std::vector<uint8_t>& attribute) const;
  // Rounds of making room until `bytes` fit; `at` gives the position
  // room is made at, 0 when there is nothing left to make room for.
  template <class Position>
  void MakeRoomUntilFits(uint32_t bytes, Position at);
  void MakeRoom(uint32_t position, uint32_t bytes);
  bool MakeNonResidentAt(uint32_t offset);
  void MoveOut(uint32_t offset);
  void Split(uint32_t position, uint32_t bytes);
  // A new extension record holding copies of `count` attributes from
  // `offset` of the base record (instances 0, 1, ...); written at once.
  uint64_t NewExtension(uint32_t offset, uint32_t count);
  void Abandon() noexcept;

  NTFSDriver& ntfs_;
  uint64_t number_;
  uint64_t baseReference_;
  bool held_;
  std::vector<uint8_t> base_;
  AttributeList list_;
  bool hasList_ = false;
  bool listChanged_ = false;
  bool listResident_ = true;
  // Attributes moved or changed form to make room.
  bool reshaped_ = false;
  std::map<uint64_t, Extension> extensions_;
  std::vector<uint64_t> made_;
  std::vector<RunList> taken_;
  // Clusters to free once the base record no longer names them.
  std::vector<RunList> released_;
  bool committed_ = false;
};

// The open file's own views after its records changed.
void Reread(NTFSFileObject& file);
// A new resident attribute placed in the file's base record, which makes
// room when it is full (values go to clusters, attributes move out to
// extension records, named by the attribute list); the open file then
// rereads its list. `held` as for FileRecords.
void InsertSpreading(NTFSFileObject& file, std::vector<uint8_t> attribute, bool held = false);

}  // namespace ntfs
