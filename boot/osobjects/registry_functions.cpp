#include "boot/osobjects/registry_functions.h"

#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"

namespace Fdisk {
namespace WinRegistry {
namespace {

template <class Holder>
void CheckHolder(const Holder& holder) {
  if (!holder) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
}

void ThrowIfFailed(const Common::Error& error) {
  if (error.Code() != 0) throw error;
}

}  // namespace

KeyPtr MakeKeyPtr(Common::RegKey* key) { return KeyPtr(key); }
ValuePtr MakeValuePtr(Common::RegValue* value) { return ValuePtr(value); }

Common::Error TryOpenKey(const KeyPtr& key, const std::u16string& name, KeyPtr& out) {
  CheckHolder(key);
  std::unique_ptr<Common::RegKey> opened;
  const Common::Error error = key->OpenKey(name, opened);
  if (error.Code() != 0) return error;
  out = MakeKeyPtr(opened.release());
  return Common::NoError;
}

KeyPtr OpenKey(const KeyPtr& key, const std::u16string& name) {
  KeyPtr out;
  ThrowIfFailed(TryOpenKey(key, name, out));
  return out;
}

Common::Error TryCreateKey(const KeyPtr& key, const std::u16string& name, KeyPtr& out) {
  CheckHolder(key);
  std::unique_ptr<Common::RegKey> made;
  const Common::Error error = key->CreateKey(name, made, 0);
  if (error.Code() != 0) return error;
  out = MakeKeyPtr(made.release());
  return Common::NoError;
}

KeyPtr CreateKey(const KeyPtr& key, const std::u16string& name) {
  KeyPtr out;
  ThrowIfFailed(TryCreateKey(key, name, out));
  return out;
}

Common::Error TryOpenValue(const KeyPtr& key, const std::u16string& name, ValuePtr& out) {
  CheckHolder(key);
  std::unique_ptr<Common::RegValue> value;
  const Common::Error error = key->FindValue(name, value);
  if (error.Code() != 0) return error;
  out = MakeValuePtr(value.release());
  return Common::NoError;
}

ValuePtr OpenValue(const KeyPtr& key, const std::u16string& name) {
  ValuePtr out;
  ThrowIfFailed(TryOpenValue(key, name, out));
  return out;
}

Common::Error TryCreateValue(const KeyPtr& key, const std::u16string& name, ValuePtr& out) {
  CheckHolder(key);
  std::unique_ptr<Common::RegValue> value;
  const Common::Error error = key->GetValue(name, value);
  if (error.Code() != 0) return error;
  out = MakeValuePtr(value.release());
  return Common::NoError;
}

ValuePtr CreateValue(const KeyPtr& key, const std::u16string& name) {
  ValuePtr out;
  ThrowIfFailed(TryCreateValue(key, name, out));
  return out;
}

Common::Error DeleteKey(const KeyPtr& key, const std::u16string& name) {
  CheckHolder(key);
  return key->DeleteKey(name);
}

Common::Error DeleteValue(const KeyPtr& key, const std::u16string& name) {
  CheckHolder(key);
  return key->DeleteValue(name);
}

std::unique_ptr<Common::RegKey::ValueIterator> CreateValueIterator(const KeyPtr& key) {
  CheckHolder(key);
  return key->CreateValueIterator();
}

Common::Error TryGetData(const ValuePtr& value, Data& out) {
  CheckHolder(value);
  Data read;
  const Common::Error error = value->Read(read, 0);
  if (error.Code() != 0) return error;
  out = std::move(read);
  return Common::NoError;
}

Data GetData(const ValuePtr& value) {
  CheckHolder(value);
  Data data;
  ThrowIfFailed(value->Read(data, 0));
  return data;
}

void SetData(const ValuePtr& value, const Data& data) {
  CheckHolder(value);
  ThrowIfFailed(value->Write(data, false));
}

std::u16string GetValueName(const ValuePtr& value) {
  CheckHolder(value);
  std::u16string name;
  ThrowIfFailed(value->GetName(name));
  return name;
}

const std::u16string& GetStringOf(const Data& data) { return boost::get<std::u16string>(data); }

std::u16string GetString(const ValuePtr& value) { return GetStringOf(GetData(value)); }

void SetString(const ValuePtr& value, const std::u16string& text) { SetData(value, Data(text)); }

void SetDword(const ValuePtr& value, uint32_t number) { SetData(value, Data(number)); }

std::string Narrow(const std::u16string& text) {
  std::string narrow;
  narrow.reserve(text.size());
  for (char16_t unit : text) narrow.push_back(static_cast<char>(static_cast<uint8_t>(unit & 0xFF)));
  return narrow;
}

std::u16string Widen(const std::string& text) {
  std::u16string wide;
  wide.reserve(text.size());
  for (char c : text) wide.push_back(static_cast<char16_t>(static_cast<uint8_t>(c)));
  return wide;
}

}  // namespace WinRegistry
}  // namespace Fdisk
