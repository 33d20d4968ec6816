#pragma once
// The key interfaces of an open hive: reading, writing, and both. Names and
// paths are 16-bit texts, a path's components separated by backslashes;
// failures come back as false, null, 0 or an empty text.
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

namespace Common {

class ri_reg {
 public:
  // A new handle on the key the path names below this one; null when a
  // component is missing.
  virtual boost::shared_ptr<ri_reg> OpenKey(const std::u16string& path) = 0;
  // `size` holds the buffer's capacity on entry and the data size on return.
  virtual bool GetValue(const std::u16string& name, void* buffer, uint32_t& size) = 0;
  virtual bool QueryValue(const std::u16string& name, void* buffer, uint32_t& size, uint32_t& type) = 0;
  // The text of a string value up to its first zero unit; the default for
  // any other type or a missing value.
  virtual std::u16string GetStringValue(const std::u16string& name, const std::u16string& defaultText) = 0;
  virtual uint32_t GetDWordValue(const std::u16string& name, uint32_t defaultValue) = 0;
  virtual std::u16string GetName() = 0;
  virtual uint32_t GetSubKeyCount() = 0;
  virtual std::u16string GetSubKeyName(uint32_t index) = 0;
  virtual uint32_t GetValueCount() = 0;
  virtual std::u16string GetValueName(uint32_t index) = 0;
  virtual ~ri_reg() = default;
};

class ro_reg {
 public:
  // Creates every missing component of the path.
  virtual boost::shared_ptr<ro_reg> CreateKey(const std::u16string& path) = 0;
  // One component; a key that still has subkeys is not deleted.
  virtual bool DeleteKey(const std::u16string& name) = 0;
  virtual bool SetBinaryValue(const std::u16string& name, const void* data, uint32_t size) = 0;
  virtual bool SetValue(const std::u16string& name, const void* data, uint32_t size, uint32_t type) = 0;
  virtual bool SetStringValue(const std::u16string& name, const std::u16string& text, bool expandable) = 0;
  virtual bool SetDWordValue(const std::u16string& name, uint32_t value) = 0;
  virtual bool DeleteValue(const std::u16string& name) = 0;
  virtual ~ro_reg() = default;
};

class rio_reg : public ri_reg, public ro_reg {
 public:
  // Opens the path, creating each component that is missing.
  virtual boost::shared_ptr<rio_reg> OpenOrCreateKey(const std::u16string& path) = 0;
};

// Registry value types the engine tells apart.
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegMultiSz = 7;
constexpr uint32_t kRegQword = 11;

}  // namespace Common
