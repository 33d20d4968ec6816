#pragma once
// The object ids and reparse points of a volume, listed in the "$O" index
// of $Extend\$ObjId and the "$R" index of $Extend\$Reparse (volumes of
// version 3.0 on). A volume without the file has no such index: lookups
// find nothing and removals change nothing.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/ntfs_index.h"

namespace ntfs {

class IndexEditBase;
class NTFSDriver;

constexpr uint32_t kObjectIdBytes = 16;

class ExtendIndex {
 public:
  virtual ~ExtendIndex();
  ExtendIndex(const ExtendIndex&) = delete;
  ExtendIndex& operator=(const ExtendIndex&) = delete;

  bool Present() const noexcept { return record_ != 0; }
  // Every entry in key order, for checks.
  std::vector<std::vector<uint8_t>> Entries();

 protected:
  ExtendIndex(NTFSDriver& driver, const std::u16string& file, const std::u16string& index);
  std::unique_ptr<IndexCursor> Find(const uint8_t* key, uint32_t length);
  void Insert(const std::vector<uint8_t>& entry);
  void Delete(const uint8_t* key, uint32_t length);

 private:
  void Reopen();
  // One edit of the index, in the index write class; the read side is
  // opened again however it ends.
  void Edit(const std::function<void(IndexEditBase&)>& change);

  NTFSDriver& driver_;
  std::u16string index_;
  uint64_t record_ = 0;
  std::shared_ptr<FileRecord> file_;
  std::unique_ptr<WordsIndex> read_;
};

class ObjectIdIndex : public ExtendIndex {
 public:
  explicit ObjectIdIndex(NTFSDriver& driver);
  // The file reference listed for a 16-byte id; 0 when none.
  uint64_t Lookup(const uint8_t* id);
  // Lists an id with its birth volume, birth object and domain ids (48
  // bytes, or null for zeros); an id already listed is left alone.
  void Add(const uint8_t* id, uint64_t reference, const uint8_t* birth);
  // An id not listed changes nothing.
  void Remove(const uint8_t* id);
};

class ReparseIndex : public ExtendIndex {
 public:
  explicit ReparseIndex(NTFSDriver& driver);
  bool Contains(uint32_t tag, uint64_t reference);
  // Once per (tag, file); a second add writes nothing.
  void Add(uint32_t tag, uint64_t reference);
  void Remove(uint32_t tag, uint64_t reference);
};

// For a record about to be freed: takes its object id out of "$O" and its
// reparse point out of "$R". Records without either change nothing.
void ForgetIndexedIds(NTFSDriver& driver, uint64_t record);

}  // namespace ntfs
