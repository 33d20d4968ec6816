#pragma once
// The registry interfaces of the OS detection and the boot configuration:
// no error records, failures show as null, empty or false answers. A value
// travels as one named variable whose name is its kind ("SZ", "ESZ", "MSZ",
// "DW", "QW", "BNR") and whose value has the kind's type.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "boot/registry/file_reg.h"
#include "engine/core/base/named_vars.h"

class i_dir;

namespace Fdisk {

class RegValue {
 public:
  virtual ~RegValue() = default;
  // A missing value reads as the default variable (an int 0 under an empty
  // name).
  virtual NamedVars::Var Read() = 0;
  // The variable's name says the kind; a value of another type than the
  // kind's throws 0x100802, an unknown kind answers false, an empty name
  // writes nothing and answers true.
  virtual bool Write(const NamedVars::Var& value) = 0;
  virtual std::u16string GetName() = 0;
};

class RegKey {
 public:
  class Iterator {
   public:
    virtual ~Iterator() = default;
    // From the first entry Prev leaves the iterator invalid.
    virtual void Prev() = 0;
    virtual void Next() = 0;
    virtual bool IsValid() = 0;
  };
  class KeyIterator : public Iterator {
   public:
    virtual std::unique_ptr<RegKey> OpenCurrent() = 0;
    RegKey* TakeCurrent() { return OpenCurrent().release(); }
  };
  class ValueIterator : public Iterator {
   public:
    virtual std::unique_ptr<RegValue> OpenCurrent() = 0;
    RegValue* TakeCurrent() { return OpenCurrent().release(); }
  };

  virtual ~RegKey() = default;
  virtual std::u16string GetName() = 0;
  virtual std::unique_ptr<ValueIterator> CreateValueIterator() = 0;
  virtual std::unique_ptr<KeyIterator> CreateKeyIterator() = 0;
  // A value object for any name; whether the value exists shows on Read.
  virtual std::unique_ptr<RegValue> GetValue(const std::u16string& name) = 0;
  RegValue* FindValue(const std::u16string& name) { return GetValue(name).release(); }
  virtual void DeleteValue(const std::u16string& name) = 0;
  // Backslash-separated paths; CreateKey makes the missing components.
  virtual std::unique_ptr<RegKey> CreateKey(const std::u16string& path) = 0;
  virtual std::unique_ptr<RegKey> OpenKey(const std::u16string& path) = 0;
  virtual void DeleteKey(const std::u16string& name) = 0;
  // The option goes to the nested calls unread.
  virtual void DeleteKeyTree(const std::u16string& name, uint32_t option) = 0;
};

}  // namespace Fdisk

// The interfaces over a hive file's key handles.
class RawRegKey : public Fdisk::RegKey {
 public:
  class KeyIterator;
  class ValueIterator;

  explicit RawRegKey(boost::shared_ptr<Common::file_reg> handle) : handle_(std::move(handle)) {}

  // The root key of the hive `name` in `directory` (a rio_dir unless
  // read-only); null when it cannot be opened.
  static std::unique_ptr<Fdisk::RegKey> Open(i_dir* directory, const std::u16string& name, bool readOnly);

  std::u16string GetName() override;
  std::unique_ptr<Fdisk::RegKey::ValueIterator> CreateValueIterator() override;
  std::unique_ptr<Fdisk::RegKey::KeyIterator> CreateKeyIterator() override;
  std::unique_ptr<Fdisk::RegValue> GetValue(const std::u16string& name) override;
  void DeleteValue(const std::u16string& name) override;
  std::unique_ptr<Fdisk::RegKey> CreateKey(const std::u16string& path) override;
  std::unique_ptr<Fdisk::RegKey> OpenKey(const std::u16string& path) override;
  void DeleteKey(const std::u16string& name) override;
  void DeleteKeyTree(const std::u16string& name, uint32_t option) override;

  // Every change of the hive so far written in its safe order and flushed
  // to the device; false when that failed (see hive_provider::WriteBack).
  bool WriteBack();
  // The hive's write-backs held and released (see hive_provider).
  bool HoldWriteBacks();
  bool ReleaseWriteBacks();
  // See hive_provider::LeaveFlushesToWriter.
  bool LeaveFlushesToWriter();

 private:
  static void DeleteSubKeys(const boost::shared_ptr<Common::file_reg>& key, uint32_t option, uint32_t depth);

  boost::shared_ptr<Common::file_reg> handle_;
};

// The count is asked for at the first IsValid and kept.
class RawRegKey::KeyIterator : public Fdisk::RegKey::KeyIterator {
 public:
  explicit KeyIterator(boost::shared_ptr<Common::file_reg> handle) : handle_(std::move(handle)) {}
  void Prev() override { --index_; }
  void Next() override { ++index_; }
  bool IsValid() override;
  std::unique_ptr<Fdisk::RegKey> OpenCurrent() override;

 private:
  boost::shared_ptr<Common::file_reg> handle_;
  uint32_t index_ = 0;
  uint32_t count_ = 0xFFFFFFFFu;
};

class RawRegKey::ValueIterator : public Fdisk::RegKey::ValueIterator {
 public:
  explicit ValueIterator(boost::shared_ptr<Common::file_reg> handle) : handle_(std::move(handle)) {}
  void Prev() override { --index_; }
  void Next() override { ++index_; }
  bool IsValid() override;
  std::unique_ptr<Fdisk::RegValue> OpenCurrent() override;

 private:
  boost::shared_ptr<Common::file_reg> handle_;
  uint32_t index_ = 0;
  uint32_t count_ = 0xFFFFFFFFu;
};

class RawRegValue : public Fdisk::RegValue {
 public:
  RawRegValue(boost::shared_ptr<Common::file_reg> handle, std::u16string name, uint32_t index = 0xFFFFFFFFu)
      : handle_(std::move(handle)), name_(std::move(name)), index_(index) {}
  Fdisk::NamedVars::Var Read() override;
  bool Write(const Fdisk::NamedVars::Var& value) override;
  std::u16string GetName() override { return name_; }

 private:
  boost::shared_ptr<Common::file_reg> handle_;
  std::u16string name_;
  uint32_t index_;
};

namespace Fdisk {
namespace RegKinds {
constexpr const char* kString = "SZ";
constexpr const char* kExpandString = "ESZ";
constexpr const char* kMultiString = "MSZ";
constexpr const char* kDword = "DW";
constexpr const char* kQword = "QW";
constexpr const char* kBinary = "BNR";
}  // namespace RegKinds
}  // namespace Fdisk
