#pragma once
// The key and value operations as the Windows-registry readers and writers
// use them: keys and values held through shared pointers, the Try forms
// answering the error record and the plain forms throwing it. An empty
// holder is refused with 0x10047F before anything is touched.
#include <cstdint>
#include <memory>
#include <string>

#include "boot/osobjects/registry_access.h"
#include "boot/registry/reg_key.h"
#include "common/error.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {
namespace WinRegistry {

using ValuePtr = WiseObject<Common::RegValue>;
using Data = Common::RegValue::Data;

KeyPtr MakeKeyPtr(Common::RegKey* key);
ValuePtr MakeValuePtr(Common::RegValue* value);

// Opening and creating keys make whatever part of the path is missing (in
// memory only for a read-only hive); they differ in their failure code.
Common::Error TryOpenKey(const KeyPtr& key, const std::u16string& name, KeyPtr& out);
KeyPtr OpenKey(const KeyPtr& key, const std::u16string& name);
Common::Error TryCreateKey(const KeyPtr& key, const std::u16string& name, KeyPtr& out);
KeyPtr CreateKey(const KeyPtr& key, const std::u16string& name);
// A value object is made for any name; a missing value fails when read.
Common::Error TryOpenValue(const KeyPtr& key, const std::u16string& name, ValuePtr& out);
ValuePtr OpenValue(const KeyPtr& key, const std::u16string& name);
Common::Error TryCreateValue(const KeyPtr& key, const std::u16string& name, ValuePtr& out);
ValuePtr CreateValue(const KeyPtr& key, const std::u16string& name);
// The key's own answer, never thrown.
Common::Error DeleteKey(const KeyPtr& key, const std::u16string& name);
Common::Error DeleteValue(const KeyPtr& key, const std::u16string& name);
std::unique_ptr<Common::RegKey::ValueIterator> CreateValueIterator(const KeyPtr& key);

// A failed read leaves `out` as it was.
Common::Error TryGetData(const ValuePtr& value, Data& out);
Data GetData(const ValuePtr& value);
void SetData(const ValuePtr& value, const Data& data);
std::u16string GetValueName(const ValuePtr& value);

// The text of text data; other kinds throw boost::bad_get.
const std::u16string& GetStringOf(const Data& data);
std::u16string GetString(const ValuePtr& value);
// Texts are written as REG_SZ, numbers as REG_DWORD.
void SetString(const ValuePtr& value, const std::u16string& text);
void SetDword(const ValuePtr& value, uint32_t number);

// The low byte of each unit: registry texts that hold numbers and GUIDs are
// ASCII, and are parsed as such.
std::string Narrow(const std::u16string& text);
// Byte by byte the other way.
std::u16string Widen(const std::string& text);

}  // namespace WinRegistry
}  // namespace Fdisk
