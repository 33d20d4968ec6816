#pragma once
// What every NTFS directory and file object holds: one open file record,
// and the metadata kept in it ($STANDARD_INFORMATION, every $FILE_NAME and
// their copies in the parents' indexes).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ntfs {

class FileRecord;
class NTFSDriver;

// The attribute bits a merged change may set or clear.
constexpr uint32_t kMergedAttributes = 0x3127;
// Read-only, hidden, system, archive.
constexpr uint32_t kDosAttributes = 0x27;
constexpr uint32_t kAttributeNormal = 0x80;

// Absent members leave the stored value alone. Times are FILETIMEs.
struct FileInfoChange {
  bool hasCreation = false, hasModification = false, hasAccess = false, hasAttributes = false;
  bool hasDataSize = false, hasAllocatedSize = false, hasReparseTag = false;
  uint64_t creation = 0, modification = 0, access = 0;
  uint32_t attributes = 0, reparseTag = 0;
  uint64_t dataSize = 0, allocatedSize = 0;
  // The bits a merged attribute change replaces.
  uint32_t attributeMask = kMergedAttributes;
};

constexpr uint32_t kFileNameDirectory = 0x10000000;
constexpr uint32_t kAttributeReparse = 0x400;
constexpr uint32_t kAttributeSparse = 0x200;

class NTFSFileObject {
 public:
  NTFSFileObject(NTFSDriver* driver, std::shared_ptr<FileRecord> record) noexcept
      : ntfs_(driver), record_(std::move(record)) {}
  virtual ~NTFSFileObject() = default;

  FileRecord& Record() const noexcept { return *record_; }
  const std::shared_ptr<FileRecord>& SharedRecord() const noexcept { return record_; }
  uint32_t GetFileAttributes();
  bool HasEFS();
  uint64_t GetFileReference();
  // The self-relative descriptor: by the security id of
  // $STANDARD_INFORMATION from $Secure, else the record's own
  // $SECURITY_DESCRIPTOR, else the built-in default.
  std::vector<uint8_t> GetSecurityDescriptor();
  // 0 when $STANDARD_INFORMATION is too short to carry one.
  uint32_t GetSecurityId();
  // Into the record's own $SECURITY_DESCRIPTOR when it has one, else
  // through $Secure by id.
  void SetSecurity(const uint8_t* descriptor, uint32_t length);
  // Sets the merged attribute bits, stamping the times while they are kept.
  void SetAttributes(uint32_t attributes);
  // Sets only read-only, hidden, system and archive, times untouched.
  void SetDosAttributes(uint32_t attributes);
  bool MaintainsTimes() const noexcept { return maintainTimes_; }
  void SetMaintainTimes(bool on) noexcept { maintainTimes_ = on; }
  NTFSDriver* Driver() const noexcept { return ntfs_; }
  // The values of every $FILE_NAME of the record, in record order.
  std::vector<std::vector<uint8_t>> FileNames();

  // Writes the changed fields of $STANDARD_INFORMATION (one record write).
  void UpdateStandardInformation(const FileInfoChange& change, bool merge);
  // Every $FILE_NAME, then each parent's index copy of it; a name that
  // fails does not stop the others.
  void UpdateFileNames(const FileInfoChange& change, bool merge);
  // FILETIMEs; later changes no longer stamp the current time.
  void SetTimes(uint64_t modification, uint64_t creation, uint64_t access);

 protected:
  NTFSDriver* ntfs_;
  std::shared_ptr<FileRecord> record_;
  bool maintainTimes_ = true;
};

// Now, as a FILETIME, to the millisecond.
uint64_t CurrentFileTime();
// Replaces the clock CurrentFileTime reads (null: the system clock). Tests
// that count writes set one: a change stamped within the millisecond of
// the old time writes a record less than one stamped later.
void SetFileTimeClock(uint64_t (*clock)()) noexcept;

// Replaces the resident unnamed attribute `type` of base record `record`
// (no attribute list) by `value`, value and length in one record write, so
// a cut leaves the old value or the new one. False, with nothing written,
// when the attribute is not resident there or the new value does not fit.
bool ReplaceResidentValue(NTFSDriver* driver, uint64_t record, uint32_t type, const uint8_t* value, uint32_t length);

}  // namespace ntfs
