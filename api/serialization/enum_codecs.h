#pragma once
// Enumerated engine values travel in command text by name, never by number.
// One name table per type, built once per process on first use; the names
// of fs_type here are the file-system kinds' names in command text.
#include <list>
#include <map>
#include <string>

#include "api/serialization/bracket_text.h"
#include "engine/core/parameter_keys.h"

namespace Zoapi {
namespace Serialization {
namespace Detail {

template <class E>
class EnumNames {
 public:
  void Add(E value, const char* name) {
    names_[static_cast<int32_t>(value)] = name;
    values_[name] = static_cast<int32_t>(value);
  }
  // Null when the value has no name.
  const std::string* FindName(E value) const {
    auto it = names_.find(static_cast<int32_t>(value));
    return it == names_.end() ? nullptr : &it->second;
  }
  // False when the text is not exactly one of the names.
  bool FindValue(const std::string& name, E& value) const {
    auto it = values_.find(name);
    if (it == values_.end()) return false;
    value = static_cast<E>(it->second);
    return true;
  }

 private:
  std::map<int32_t, std::string> names_;
  std::map<std::string, int32_t> values_;
};

// A value without a name fails with 0x36006C; a text that is no name, the
// empty one included, with 0x36006D.
void WriteValue(TextWriter& writer, const Fdisk::fs_type& value);
void WriteValue(TextWriter& writer, const Fdisk::LdmVolType& value);
void WriteValue(TextWriter& writer, const Fdisk::PS::Type& value);
void WriteValue(TextWriter& writer, const Fdisk::Mbr::HiddenMode& value);
void WriteValue(TextWriter& writer, const Fdisk::FixHDDSignature::ID& value);
void ReadValue(TextReader& reader, Fdisk::fs_type& value);
void ReadValue(TextReader& reader, Fdisk::LdmVolType& value);
void ReadValue(TextReader& reader, Fdisk::PS::Type& value);
void ReadValue(TextReader& reader, Fdisk::Mbr::HiddenMode& value);
void ReadValue(TextReader& reader, Fdisk::FixHDDSignature::ID& value);

}  // namespace Detail
}  // namespace Serialization

namespace Detail {

// The partition-scheme layouts a disk can have, outermost scheme first and
// the raw disk last; a new list on every call.
using SchemeStack = std::list<const char*>;
SchemeStack UninitializedDiskSchemes();
SchemeStack BasicMbrDiskSchemes();
SchemeStack BasicGptDiskSchemes();
SchemeStack DynamicMbrDiskSchemes();
SchemeStack DynamicGptDiskSchemes();

}  // namespace Detail
}  // namespace Zoapi
