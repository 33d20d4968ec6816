#pragma once
// The registry key and value interfaces the Windows-registry code works
// through. Every operation answers an error record (the empty one on
// success) and leaves its outputs untouched when it fails; new objects go to
// the caller, who owns them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/variant.hpp>

#include "common/error.h"
#include "common/noncopyable.h"

namespace Common {

// Codes of the key and value operations (facility of the registry hives).
namespace RegistryCodes {
constexpr uint32_t kReadValue = 0xBE0041;
constexpr uint32_t kWriteString = 0xBE0042;
constexpr uint32_t kWriteMultiString = 0xBE0043;
constexpr uint32_t kWriteDword = 0xBE0044;
constexpr uint32_t kWriteQword = 0xBE0045;
constexpr uint32_t kWriteBinary = 0xBE0046;
constexpr uint32_t kGetValue = 0xBE0047;
constexpr uint32_t kDeleteValue = 0xBE0048;
constexpr uint32_t kCreateKey = 0xBE0049;
constexpr uint32_t kOpenKey = 0xBE004A;
constexpr uint32_t kDeleteKey = 0xBE004B;
constexpr uint32_t kDeleteKeyTree = 0xBE004C;
constexpr uint32_t kOpenHive = 0xBE004D;
}  // namespace RegistryCodes

// Their texts in the message table.
namespace RegistryMessages {
constexpr uint32_t kReadValue = 7780;
constexpr uint32_t kWriteString = 7781;
constexpr uint32_t kWriteMultiString = 7782;
constexpr uint32_t kWriteDword = 7783;
constexpr uint32_t kWriteQword = 7784;
constexpr uint32_t kWriteBinary = 7785;
constexpr uint32_t kCreateEntry = 7786;  // kGetValue and kOpenHive
constexpr uint32_t kDeleteEntry = 7787;
constexpr uint32_t kCreateSubkey = 7788;
constexpr uint32_t kOpenSubkey = 7789;
constexpr uint32_t kDeleteSubkey = 7790;  // kDeleteKey and kDeleteKeyTree
}  // namespace RegistryMessages

// Registry value types as the hive stores them.
namespace RegistryTypes {
constexpr uint32_t kNone = 0;
constexpr uint32_t kString = 1;
constexpr uint32_t kExpandString = 2;
constexpr uint32_t kBinary = 3;
constexpr uint32_t kDword = 4;
constexpr uint32_t kMultiString = 7;
constexpr uint32_t kQword = 11;
}  // namespace RegistryTypes

class RegValue : NonCopyable {
 public:
  // Alternatives in this order: text, list of texts, u32, u64, bytes. The
  // order is the kind number callers test with which().
  using Data = boost::variant<std::u16string, std::vector<std::u16string>, uint32_t, uint64_t, std::vector<uint8_t>>;
  enum DataKind : int { kText = 0, kTextList = 1, kU32 = 2, kU64 = 3, kBytes = 4 };

  virtual ~RegValue() = default;
  // A value that does not exist fails here, not when it is opened.
  virtual Error Read(Data& data, uint32_t option) = 0;
  // A text is stored expandable when asked; the other kinds ignore the flag.
  virtual Error Write(const Data& data, bool expandable) = 0;
  virtual Error GetName(std::u16string& name) = 0;
};

class RegKey : NonCopyable {
 public:
  class Iterator : NonCopyable {
   public:
    virtual ~Iterator() = default;
    virtual void Next() = 0;
    virtual bool IsValid() = 0;
  };
  // OpenCurrent answers null when no object can be made for the entry;
  // TakeCurrent is the same object as a plain owning pointer.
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
  virtual Error GetName(std::u16string& name) = 0;
  virtual std::unique_ptr<ValueIterator> CreateValueIterator() = 0;
  virtual std::unique_ptr<KeyIterator> CreateKeyIterator() = 0;
  // Both make a value object for any name; whether the value exists shows
  // when it is read.
  virtual Error GetValue(const std::u16string& name, std::unique_ptr<RegValue>& value) = 0;
  virtual Error FindValue(const std::u16string& name, std::unique_ptr<RegValue>& value) = 0;
  virtual Error DeleteValue(const std::u16string& name) = 0;
  // Both open a backslash-separated path and make what is missing of it.
  virtual Error CreateKey(const std::u16string& path, std::unique_ptr<RegKey>& key, uint32_t option) = 0;
  virtual Error OpenKey(const std::u16string& path, std::unique_ptr<RegKey>& key) = 0;
  virtual Error DeleteKey(const std::u16string& name) = 0;
  virtual Error DeleteKeyTree(const std::u16string& name, uint32_t option) = 0;
};

// A list of texts from its stored form: each element ends at a 0 unit, and
// an empty element (or the end) ends the list.
inline void SplitMultiString(const std::u16string& text, std::vector<std::u16string>& list) {
  list.clear();
  size_t position = 0;
  while (position < text.size() && text[position] != 0) {
    size_t end = text.find(u'\0', position);
    if (end == std::u16string::npos) end = text.size();
    list.push_back(text.substr(position, end - position));
    position = end + 1;
  }
}

// Each element followed by one 0 unit; nothing after the last one's.
inline std::u16string JoinMultiString(const std::vector<std::u16string>& list) {
  std::u16string joined;
  for (const std::u16string& element : list) {
    joined += element;
    joined.push_back(u'\0');
  }
  return joined;
}

}  // namespace Common
