#pragma once
// A restored system's etc/fstab in memory: its lines as read, the mount
// entries among them (the lines of exactly six fields), single entries read
// and rewritten, a change id, and the whole text written back with LF line
// ends. Lines the caller does not rewrite go back as they were read.
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

class rio_dir;
class rio_file;

namespace RestoreAnywhere {

struct FstabEntry {
  std::string device;
  // "\040" of the file read as a blank.
  std::string mountPoint;
  std::string type;
  std::string options;
  uint32_t dump = 0;
  uint32_t pass = 0;
};

// Errors in the fstab text: 0x1D02BD with the reason 0x1D02BC.
class FstabInvalidFileFormatError : public Common::Error {
 public:
  using Common::Error::Error;
};

class FstabConfig {
 public:
  virtual ~FstabConfig() = default;
  // The entry operations build the entry index at their first call and
  // throw FstabInvalidFileFormatError for an entry whose dump or pass
  // field is no number.
  virtual uint32_t GetEntryCount() = 0;
  virtual FstabEntry GetEntry(uint32_t index) = 0;
  virtual void SetEntry(uint32_t index, const FstabEntry& entry) = 0;
  virtual void AddEntry(const FstabEntry& entry) = 0;
  // A read error left on the file stops it before anything is written.
  // With a directory the text takes the file's name in one step (see
  // ReplaceFileText); without one it is written over the file itself.
  virtual Common::Error Save() = 0;
  // Puts a commented copy of the entry's line before it.
  virtual void SaveEntryLine(uint32_t index) = 0;
  virtual std::string GetChangeId() = 0;
  virtual void SetChangeId(const std::string& id) = 0;

  // Takes the file, positioned at its start; `dir` and `name` are where it
  // was opened (null `dir`: a file of no directory). Reading problems stay
  // pending on the file for Save to report.
  static std::unique_ptr<FstabConfig> Create(std::unique_ptr<rio_file>& file, rio_dir* dir,
                                             const std::u16string& name);
};

extern const char kFstabChangeIdPrefix[];
extern const char kFstabSavedLineMarker[];

}  // namespace RestoreAnywhere
