#include "boot/registry/raw_reg_key.h"

#include "common/endian.h"
#include "common/line_tag.h"
#include "common/message_table.h"

namespace Common {
namespace {

constexpr uint32_t kNoIndex = 0xFFFFFFFFu;

Error Fail(uint64_t lineTag, uint32_t code, uint32_t message) { return Error(lineTag, code, Msg(message)); }

// 16-bit units from little-endian bytes; an odd last byte is dropped.
std::u16string Units(const uint8_t* bytes, uint32_t size) {
  std::u16string text;
  text.reserve(size / 2);
  for (uint32_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(GetLE16(bytes + i)));
  return text;
}

std::vector<uint8_t> Bytes(const std::u16string& text) {
  std::vector<uint8_t> bytes(text.size() * 2);
  for (size_t i = 0; i < text.size(); ++i) PutLE16(&bytes[2 * i], text[i]);
  return bytes;
}

// The data carries four zero bytes past its size, so the short numbers
// read their missing bytes as zeros.
RegValue::Data Convert(const uint8_t* data, uint32_t size, uint32_t type) {
  switch (type) {
    case RegistryTypes::kString:
    case RegistryTypes::kExpandString: {
      std::u16string text = Units(data, size);
      if (!text.empty() && text.back() == 0) text.pop_back();
      return RegValue::Data(text);
    }
    case RegistryTypes::kDword:
      return RegValue::Data(GetLE32(data));
    case RegistryTypes::kMultiString: {
      std::vector<std::u16string> list;
      SplitMultiString(Units(data, size), list);
      return RegValue::Data(list);
    }
    case RegistryTypes::kQword: {
      uint8_t eight[8] = {};
      for (uint32_t i = 0; i < 8 && i < size; ++i) eight[i] = data[i];
      return RegValue::Data(GetLE64(eight));
    }
    default:
      return RegValue::Data(std::vector<uint8_t>(data, data + size));
  }
}

class Writer : public boost::static_visitor<bool> {
 public:
  Writer(file_reg& key, const std::u16string& name, bool expandable)
      : key_(key), name_(name), expandable_(expandable) {}
  bool operator()(const std::u16string& text) const { return key_.SetStringValue(name_, text, expandable_); }
  bool operator()(const std::vector<std::u16string>& list) const {
    const std::vector<uint8_t> bytes = Bytes(JoinMultiString(list));
    return key_.SetValue(name_, bytes.data(), static_cast<uint32_t>(bytes.size()), RegistryTypes::kMultiString);
  }
  bool operator()(uint32_t number) const { return key_.SetDWordValue(name_, number); }
  bool operator()(uint64_t number) const {
    uint8_t bytes[8];
    PutLE64(bytes, number);
    return key_.SetValue(name_, bytes, sizeof bytes, RegistryTypes::kQword);
  }
  bool operator()(const std::vector<uint8_t>& bytes) const {
    return key_.SetValue(name_, bytes.data(), static_cast<uint32_t>(bytes.size()), RegistryTypes::kBinary);
  }

 private:
  file_reg& key_;
  const std::u16string& name_;
  bool expandable_;
};

}  // namespace

void RawRegKey::Open(Error& error, std::unique_ptr<RegKey>& key, rio_dir* directory, const std::u16string& name,
                     bool readOnly) {
  Error reason;
  boost::shared_ptr<file_reg> root = file_reg::Open(directory, name, readOnly, reason);
  if (!root) {
    error = Fail(COMMON_LINE_TAG, RegistryCodes::kOpenHive, RegistryMessages::kCreateEntry);
    error.SetReason(reason);
    return;
  }
  key.reset(new RawRegKey(std::move(root)));
  error = NoError;
}

Error RawRegKey::GetName(std::u16string& name) {
  name = handle_->GetName();
  return NoError;
}

std::unique_ptr<RegKey::ValueIterator> RawRegKey::CreateValueIterator() {
  return std::unique_ptr<RegKey::ValueIterator>(new ValueIterator(handle_));
}

std::unique_ptr<RegKey::KeyIterator> RawRegKey::CreateKeyIterator() {
  return std::unique_ptr<RegKey::KeyIterator>(new KeyIterator(handle_));
}

Error RawRegKey::GetValue(const std::u16string& name, std::unique_ptr<RegValue>& value) {
  value.reset(new RawRegValue(handle_, name));
  return NoError;
}

Error RawRegKey::FindValue(const std::u16string& name, std::unique_ptr<RegValue>& value) {
  return GetValue(name, value);
}

Error RawRegKey::DeleteValue(const std::u16string& name) {
  if (!handle_->DeleteValue(name)) return Fail(COMMON_LINE_TAG, RegistryCodes::kDeleteValue, RegistryMessages::kDeleteEntry);
  return NoError;
}

Error RawRegKey::OpenPath(const std::u16string& path, std::unique_ptr<RegKey>& key, uint32_t code, uint32_t message) {
  boost::shared_ptr<file_reg> opened = boost::dynamic_pointer_cast<file_reg>(handle_->OpenOrCreateKey(path));
  if (!opened) return Fail(COMMON_LINE_TAG, code, message);
  key.reset(new RawRegKey(std::move(opened)));
  return NoError;
}

Error RawRegKey::CreateKey(const std::u16string& path, std::unique_ptr<RegKey>& key, uint32_t) {
  return OpenPath(path, key, RegistryCodes::kCreateKey, RegistryMessages::kCreateSubkey);
}

Error RawRegKey::OpenKey(const std::u16string& path, std::unique_ptr<RegKey>& key) {
  return OpenPath(path, key, RegistryCodes::kOpenKey, RegistryMessages::kOpenSubkey);
}

Error RawRegKey::DeleteKey(const std::u16string& name) {
  if (!handle_->DeleteKey(name)) return Fail(COMMON_LINE_TAG, RegistryCodes::kDeleteKey, RegistryMessages::kDeleteSubkey);
  return NoError;
}

Error RawRegKey::DeleteKeyTree(const std::u16string& name, uint32_t option) {
  const Error refused = Fail(COMMON_LINE_TAG, RegistryCodes::kDeleteKeyTree, RegistryMessages::kDeleteSubkey);
  std::unique_ptr<RegKey> key;
  if (OpenKey(name, key).Failed() || !key) return refused;
  std::unique_ptr<RegKey::KeyIterator> subkeys = key->CreateKeyIterator();
  while (subkeys->IsValid()) {
    std::unique_ptr<RegKey> subkey = subkeys->OpenCurrent();
    // A listed subkey that cannot be opened would be listed first for ever.
    if (!subkey) return refused;
    std::u16string subName;
    if (subkey->GetName(subName).Failed()) return refused;
    subkey.reset();
    (void)key->DeleteKeyTree(subName, option);
    std::unique_ptr<RegKey::KeyIterator> again = key->CreateKeyIterator();
    // A subkey that stays after its deletion would be found first again.
    if (again->IsValid()) {
      std::unique_ptr<RegKey> first = again->OpenCurrent();
      std::u16string firstName;
      if (first && !first->GetName(firstName).Failed() && firstName == subName) return refused;
    }
    subkeys = std::move(again);
  }
  key.reset();
  return DeleteKey(name);
}

bool RawRegKey::KeyIterator::IsValid() {
  if (count_ == kNoIndex) count_ = handle_->GetSubKeyCount();
  return index_ != kNoIndex && index_ < count_;
}

std::unique_ptr<RegKey> RawRegKey::KeyIterator::OpenCurrent() {
  if (!IsValid()) return nullptr;
  boost::shared_ptr<file_reg> key =
      boost::dynamic_pointer_cast<file_reg>(handle_->OpenOrCreateKey(handle_->GetSubKeyName(index_)));
  if (!key) return nullptr;
  return std::unique_ptr<RegKey>(new RawRegKey(std::move(key)));
}

bool RawRegKey::ValueIterator::IsValid() {
  if (count_ == kNoIndex) count_ = handle_->GetValueCount();
  return index_ != kNoIndex && index_ < count_;
}

std::unique_ptr<RegValue> RawRegKey::ValueIterator::OpenCurrent() {
  if (!IsValid()) return nullptr;
  return std::unique_ptr<RegValue>(new RawRegValue(handle_, handle_->GetValueName(index_), index_));
}

Error RawRegValue::Read(Data& data, uint32_t) {
  if (index_ == kNoIndex) index_ = handle_->FindValueIndex(name_);
  uint32_t size = 0;
  uint32_t type = 0;
  const std::unique_ptr<uint8_t[]> bytes =
      index_ == kNoIndex ? nullptr : handle_->ReadValueData(index_, size, type);
  if (!bytes) return Fail(COMMON_LINE_TAG, RegistryCodes::kReadValue, RegistryMessages::kReadValue);
  data = Convert(bytes.get(), size, type);
  return NoError;
}

Error RawRegValue::Write(const Data& data, bool expandable) {
  static const uint32_t codes[] = {RegistryCodes::kWriteString, RegistryCodes::kWriteMultiString,
                                   RegistryCodes::kWriteDword, RegistryCodes::kWriteQword,
                                   RegistryCodes::kWriteBinary};
  static const uint32_t messages[] = {RegistryMessages::kWriteString, RegistryMessages::kWriteMultiString,
                                      RegistryMessages::kWriteDword, RegistryMessages::kWriteQword,
                                      RegistryMessages::kWriteBinary};
  if (boost::apply_visitor(Writer(*handle_, name_, expandable), data)) return NoError;
  return Fail(COMMON_LINE_TAG, codes[data.which()], messages[data.which()]);
}

Error RawRegValue::GetName(std::u16string& name) {
  name = name_;
  return NoError;
}

}  // namespace Common
