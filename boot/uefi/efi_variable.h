#pragma once
// Firmware variables through the efivars directory: a variable object that
// reads its record once and writes it back, and the directory it lives in.
// Under CORVANE_PROBE_ROOT the directory is a machine folder kept by
// OfflineVarsDirectory, which does with the records what the kernel does.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/guid.h"

namespace Uefi {

// EFI_GLOBAL_VARIABLE, the vendor of the boot manager's variables.
extern const Common::Guid EfiGlobalVariableGuid;

// The kernel's variable record, 64-bit layout.
constexpr uint32_t kRecordSize = 2084;
constexpr uint32_t kRecordName = 0;
constexpr uint32_t kRecordNameBytes = 1024;
constexpr uint32_t kRecordGuid = 1024;
constexpr uint32_t kRecordDataSize = 1040;
constexpr uint32_t kRecordData = 1048;
constexpr uint32_t kRecordDataBytes = 1024;
constexpr uint32_t kRecordStatus = 2072;
constexpr uint32_t kRecordAttributes = 2080;
// A name of at most this many code units leaves room for its NUL.
constexpr uint32_t kMaxNameUnits = kRecordNameBytes / 2 - 1;

// NAME-guid in lower case: the folder of one variable.
std::string VariableDirectoryName(const std::u16string& name, const Common::Guid& vendor);

// The efivars directory as the variable code sees it.
class VarsDirectory {
 public:
  virtual ~VarsDirectory() = default;
  // The directory itself exists and is a directory.
  virtual bool IsUsable() = 0;
  // The folder of a variable exists and is a directory.
  virtual bool HasVariable(const std::string& dirName) = 0;
  // Reads up to `capacity` bytes of dirName/raw_var. Cannot be opened:
  // kErrOpenFile; a failing read: a record with the system error as reason.
  virtual Common::Error ReadRawVar(const std::string& dirName, uint8_t* buffer, uint32_t capacity,
                                   uint32_t& got) = 0;
  // Writes a record to "new_var" or "del_var" of the directory (dirName
  // empty) or to dirName/"raw_var". Cannot be opened: kErrOpenFile.
  virtual Common::Error WriteRecord(const std::string& dirName, const char* file, const uint8_t* record,
                                    uint32_t size, uint32_t& written) = 0;
  // Every entry but "." and "..": its name and whether it is a directory.
  virtual bool List(std::vector<std::pair<std::string, bool>>& entries) = 0;
};

// The kernel's directory at a path: records go to the named files as they are.
class KernelVarsDirectory : public VarsDirectory {
 public:
  explicit KernelVarsDirectory(std::string path) : path_(std::move(path)) {}
  bool IsUsable() override;
  bool HasVariable(const std::string& dirName) override;
  Common::Error ReadRawVar(const std::string& dirName, uint8_t* buffer, uint32_t capacity, uint32_t& got) override;
  Common::Error WriteRecord(const std::string& dirName, const char* file, const uint8_t* record, uint32_t size,
                            uint32_t& written) override;
  bool List(std::vector<std::pair<std::string, bool>>& entries) override;
  const std::string& Path() const { return path_; }

 protected:
  std::string path_;
};

// A machine folder standing in for the kernel: "new_var" creates or
// replaces NAME-GUID/raw_var, "del_var" removes the variable, "raw_var"
// replaces it. Each change is whole or absent after a power cut: the new
// file or folder is made under a dot name, flushed and renamed into place.
class OfflineVarsDirectory : public KernelVarsDirectory {
 public:
  explicit OfflineVarsDirectory(std::string path) : KernelVarsDirectory(std::move(path)) {}
  Common::Error WriteRecord(const std::string& dirName, const char* file, const uint8_t* record, uint32_t size,
                            uint32_t& written) override;
};

// The process-wide directory: the kernel's "/sys/firmware/efi/vars", or the
// offline store at that path under CORVANE_PROBE_ROOT. kErrVarsDirectory
// when it is not a directory.
Common::Error OpenEfivarsDirectory(VarsDirectory*& out);
// Drops the process-wide directory so that the next use opens it again,
// or (for tests) serves `replacement`, which the caller keeps alive.
void ResetEfivarsDirectory(VarsDirectory* replacement = nullptr);

class Variable {
 public:
  virtual ~Variable() = default;
  static boost::shared_ptr<Variable> Create(const Common::Guid& vendor, const std::u16string& name,
                                            uint32_t attributes);

  Common::Error GetData(const uint8_t*& data, uint32_t& size);
  Common::Error SetData(const uint8_t* data, uint32_t size);
  Common::Error Delete();
  bool Exists();
  virtual Common::Error Read() = 0;
  virtual Common::Error Write() = 0;

  const std::u16string& Name() const { return name_; }

 protected:
  Variable(const Common::Guid& vendor, const std::u16string& name, uint32_t attributes)
      : vendor_(vendor), name_(name), attributes_(attributes) {}

  bool valid_ = false;
  std::vector<uint8_t> data_;
  Common::Guid vendor_;
  std::u16string name_;
  uint32_t attributes_;
};

class LinuxVariable : public Variable {
 public:
  LinuxVariable(const Common::Guid& vendor, const std::u16string& name, uint32_t attributes);
  Common::Error Read() override;
  Common::Error Write() override;
  // kErrNotFound when the variable's folder is missing or not a folder.
  Common::Error OpenVariableDirectory(VarsDirectory*& root, std::string& dirName);

 private:
  uint8_t record_[kRecordSize];
  bool haveRecord_ = false;  // record_ holds what the store last reported or took
};

// Builds the bytes of a record; false when the name or data is too long.
bool BuildRecord(uint8_t record[kRecordSize], const std::u16string& name, const Common::Guid& vendor,
                 uint32_t attributes, const uint8_t* data, uint32_t size);

}  // namespace Uefi
