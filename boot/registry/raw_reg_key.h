#pragma once
// The key and value interfaces over a hive file's key handles. Every object
// keeps the hive open through its handle and stands on its own: a key, its
// iterators and its values may outlive each other.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/registry/file_reg.h"
#include "boot/registry/reg_key.h"
#include "common/error.h"
#include "common/file.h"

namespace Common {

class RawRegKey : public RegKey {
 public:
  class KeyIterator;
  class ValueIterator;

  explicit RawRegKey(boost::shared_ptr<file_reg> handle) : handle_(std::move(handle)) {}

  // The root key of the hive file `name` in `directory`; `key` is replaced
  // only on success. A hive that cannot be opened gives 0xBE004D with the
  // store's failure as its reason.
  static void Open(Error& error, std::unique_ptr<RegKey>& key, rio_dir* directory, const std::u16string& name,
                   bool readOnly);

  Error GetName(std::u16string& name) override;
  std::unique_ptr<RegKey::ValueIterator> CreateValueIterator() override;
  std::unique_ptr<RegKey::KeyIterator> CreateKeyIterator() override;
  Error GetValue(const std::u16string& name, std::unique_ptr<RegValue>& value) override;
  Error FindValue(const std::u16string& name, std::unique_ptr<RegValue>& value) override;
  Error DeleteValue(const std::u16string& name) override;
  Error CreateKey(const std::u16string& path, std::unique_ptr<RegKey>& key, uint32_t option) override;
  Error OpenKey(const std::u16string& path, std::unique_ptr<RegKey>& key) override;
  Error DeleteKey(const std::u16string& name) override;
  Error DeleteKeyTree(const std::u16string& name, uint32_t option) override;

  const boost::shared_ptr<file_reg>& GetHandle() const noexcept { return handle_; }

 private:
  Error OpenPath(const std::u16string& path, std::unique_ptr<RegKey>& key, uint32_t code, uint32_t message);

  boost::shared_ptr<file_reg> handle_;
};

// The entry count is asked for once, at the first IsValid, and kept: an
// iterator does not see entries added after that.
class RawRegKey::KeyIterator : public RegKey::KeyIterator {
 public:
  explicit KeyIterator(boost::shared_ptr<file_reg> handle) : handle_(std::move(handle)) {}
  void Next() override { ++index_; }
  bool IsValid() override;
  std::unique_ptr<RegKey> OpenCurrent() override;

 private:
  boost::shared_ptr<file_reg> handle_;
  uint32_t index_ = 0;
  uint32_t count_ = 0xFFFFFFFFu;
};

class RawRegKey::ValueIterator : public RegKey::ValueIterator {
 public:
  explicit ValueIterator(boost::shared_ptr<file_reg> handle) : handle_(std::move(handle)) {}
  void Next() override { ++index_; }
  bool IsValid() override;
  std::unique_ptr<RegValue> OpenCurrent() override;

 private:
  boost::shared_ptr<file_reg> handle_;
  uint32_t index_ = 0;
  uint32_t count_ = 0xFFFFFFFFu;
};

// A value named in its key; it is looked up when first read.
class RawRegValue : public RegValue {
 public:
  RawRegValue(boost::shared_ptr<file_reg> handle, std::u16string name, uint32_t index = 0xFFFFFFFFu)
      : handle_(std::move(handle)), name_(std::move(name)), index_(index) {}
  Error Read(Data& data, uint32_t option) override;
  Error Write(const Data& data, bool expandable) override;
  Error GetName(std::u16string& name) override;

 private:
  boost::shared_ptr<file_reg> handle_;
  std::u16string name_;
  uint32_t index_;
};

}  // namespace Common
