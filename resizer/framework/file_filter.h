#pragma once
// What a caller's file filter sees of a volume: one directory entry at a
// time as a file object, and the decision it answers. The processors that
// can leave files out of a copy build these objects on their walk.
#include <cstdint>

#include "common/file.h"

namespace resizer {

// One entry of a directory tree as a filter sees it. Operations a kind of entry has no value
// for answer the defaults below.
class FilterEntry : public virtual file_object {
 public:
  ~FilterEntry() override = default;

  virtual void Next() = 0;
  virtual const void* GetIdentifier() { return nullptr; }
  virtual const char16_t* GetName() = 0;
  virtual const char16_t* GetShortName() { return nullptr; }
  virtual const char16_t* GetDisplayName() { return GetName(); }
  virtual uint64_t Reserved1() { return 0; }
  virtual uint64_t GetSize() = 0;
  virtual uint64_t GetAllocatedSize() { return GetSize(); }
  virtual uint32_t IsDirectory() = 0;
  virtual int64_t GetModificationTime() { return 0; }
  virtual int64_t GetCreationTime() { return 0; }
  virtual int64_t GetBirthTime() { return 0; }
  virtual int64_t GetAccessTime() { return 0; }
  virtual int32_t GetAttributes() { return -1; }
  virtual int32_t GetMode() { return -1; }
  virtual bool IsHidden() { return false; }
  virtual int32_t GetUid() { return -1; }
  virtual int32_t GetGid() { return -1; }
  virtual uint64_t Reserved2() { return 0; }
  virtual uint32_t GetLinkCount() { return 0; }
  virtual uint32_t GetDeviceMajor() { return 0; }
  virtual uint32_t GetDeviceMinor() { return 0; }
  virtual uint32_t GetDriveType() { return 1; }
  virtual uint64_t GetFileId() { return 0; }
  virtual uint64_t Reserved3() { return 0; }
};

}  // namespace resizer

// An entry offered to a backup's file filter: also the value the caller
// gave with the filter, and the entry's whole path from the volume root
// ("/" between components).
class BackupFileInfo : public resizer::FilterEntry {
 public:
  virtual uint32_t GetFilterContext() = 0;
  virtual const char16_t* GetPath() = 0;
};

namespace resizer {

// The caller's decision per entry. Any other answer cancels the walk.
class FileFilter {
 public:
  enum Decision : int32_t {
    kKeep = 0,            // a directory is kept but not entered
    kKeepAndEnter = 1,    // its entries are offered in turn
    kKeepAll = 2,         // with everything below it, not offered
    kLeaveOut = 3,        // with everything below it
    kKeepIfAnyBelow = 4,  // entered; kept only when something below is kept
  };

  virtual ~FileFilter() = default;
  virtual int32_t Decide(BackupFileInfo& entry) = 0;
};

}  // namespace resizer
