#include "boot/registry/engine_reg_key.h"

#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"

namespace {

using Fdisk::NamedVars::Var;
using Fdisk::NamedVars::VarT;
using Fdisk::NamedVars::kReadWrite;

constexpr uint32_t kNoIndex = 0xFFFFFFFFu;

template <class T>
Var MakeVar(const char* kind, const T& value) {
  return Var(new VarT<T>(kind, kReadWrite, value));
}

std::u16string Units(const uint8_t* bytes, uint32_t size) {
  std::u16string text;
  text.reserve(size / 2);
  for (uint32_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(Common::GetLE16(bytes + i)));
  return text;
}

std::vector<uint8_t> Bytes(const std::u16string& text) {
  std::vector<uint8_t> bytes(text.size() * 2);
  for (size_t i = 0; i < text.size(); ++i) Common::PutLE16(&bytes[2 * i], text[i]);
  return bytes;
}

bool SetBytes(Common::file_reg& key, const std::u16string& name, const std::vector<uint8_t>& bytes, uint32_t type) {
  return key.SetValue(name, bytes.data(), static_cast<uint32_t>(bytes.size()), type);
}

boost::shared_ptr<Common::file_reg> AsFileReg(const boost::shared_ptr<Common::ri_reg>& key) {
  return boost::dynamic_pointer_cast<Common::file_reg>(key);
}

}  // namespace

std::unique_ptr<Fdisk::RegKey> RawRegKey::Open(i_dir* directory, const std::u16string& name, bool readOnly) {
  Common::Error dropped;
  boost::shared_ptr<Common::file_reg> root = Common::file_reg::Open(directory, name, readOnly, dropped);
  if (!root) return nullptr;
  return std::unique_ptr<Fdisk::RegKey>(new RawRegKey(std::move(root)));
}

std::u16string RawRegKey::GetName() { return handle_ ? handle_->GetName() : std::u16string(); }

std::unique_ptr<Fdisk::RegKey::ValueIterator> RawRegKey::CreateValueIterator() {
  return std::unique_ptr<Fdisk::RegKey::ValueIterator>(new ValueIterator(handle_));
}

std::unique_ptr<Fdisk::RegKey::KeyIterator> RawRegKey::CreateKeyIterator() {
  return std::unique_ptr<Fdisk::RegKey::KeyIterator>(new KeyIterator(handle_));
}

std::unique_ptr<Fdisk::RegValue> RawRegKey::GetValue(const std::u16string& name) {
  if (!handle_) return nullptr;
  return std::unique_ptr<Fdisk::RegValue>(new RawRegValue(handle_, name));
}

void RawRegKey::DeleteValue(const std::u16string& name) {
  if (handle_) (void)handle_->DeleteValue(name);
}

std::unique_ptr<Fdisk::RegKey> RawRegKey::CreateKey(const std::u16string& path) {
  if (!handle_) return nullptr;
  boost::shared_ptr<Common::file_reg> key = AsFileReg(handle_->OpenOrCreateKey(path));
  if (!key) return nullptr;
  return std::unique_ptr<Fdisk::RegKey>(new RawRegKey(std::move(key)));
}

std::unique_ptr<Fdisk::RegKey> RawRegKey::OpenKey(const std::u16string& path) {
  if (!handle_) return nullptr;
  boost::shared_ptr<Common::file_reg> key = AsFileReg(handle_->OpenKey(path));
  if (!key) return nullptr;
  return std::unique_ptr<Fdisk::RegKey>(new RawRegKey(std::move(key)));
}

void RawRegKey::DeleteKey(const std::u16string& name) {
  if (handle_) (void)handle_->DeleteKey(name);
}

void RawRegKey::DeleteKeyTree(const std::u16string& name, uint32_t option) {
  std::unique_ptr<Fdisk::RegKey> key = OpenKey(name);
  if (!key) return;
  DeleteSubKeys(static_cast<RawRegKey&>(*key).handle_, option, 0);
  key.reset();
  DeleteKey(name);
}

void RawRegKey::DeleteSubKeys(const boost::shared_ptr<Common::file_reg>& key, uint32_t option, uint32_t depth) {
  // Deeper than any hive nests keys: a list that leads back up.
  constexpr uint32_t kDeepest = 512;
  if (depth >= kDeepest) return;
  // Subkeys go from the front by their place in the list, so one whose
  // name is no path (a backslash in it) still goes; one whose node does not
  // read is taken out of the list. One that stays anyway is passed over,
  // and the walk always ends.
  uint32_t passed = 0;
  for (uint32_t count = key->GetSubKeyCount(); passed < count; count = key->GetSubKeyCount()) {
    boost::shared_ptr<Common::file_reg> child = key->OpenSubKeyAt(passed);
    bool gone = false;
    if (child) {
      const std::u16string childName = child->GetName();
      DeleteSubKeys(child, option, depth + 1);
      child.reset();
      gone = key->DeleteKey(childName);
    } else {
      gone = key->UnlinkBrokenSubKey(passed);
    }
    if (!gone || key->GetSubKeyCount() >= count) ++passed;
  }
}

bool RawRegKey::WriteBack() {
  if (!handle_ || !handle_->GetStore()) return false;
  return handle_->GetStore()->WriteBack();
}

bool RawRegKey::HoldWriteBacks() {
  if (!handle_ || !handle_->GetStore()) return false;
  handle_->GetStore()->HoldWriteBacks();
  return true;
}

bool RawRegKey::ReleaseWriteBacks() {
  if (!handle_ || !handle_->GetStore()) return false;
  return handle_->GetStore()->ReleaseWriteBacks();
}

bool RawRegKey::LeaveFlushesToWriter() {
  if (!handle_ || !handle_->GetStore()) return false;
  handle_->GetStore()->LeaveFlushesToWriter();
  return true;
}

bool RawRegKey::KeyIterator::IsValid() {
  if (!handle_) return false;
  if (count_ == kNoIndex) count_ = handle_->GetSubKeyCount();
  return index_ != kNoIndex && index_ < count_;
}

std::unique_ptr<Fdisk::RegKey> RawRegKey::KeyIterator::OpenCurrent() {
  if (!IsValid()) return nullptr;
  // Only what is there, by its place in the list: a look never makes a
  // key, and a walk opens each subkey without searching for it.
  boost::shared_ptr<Common::file_reg> key = handle_->OpenSubKeyAt(index_);
  if (!key) return nullptr;
  return std::unique_ptr<Fdisk::RegKey>(new RawRegKey(std::move(key)));
}

bool RawRegKey::ValueIterator::IsValid() {
  if (!handle_) return false;
  if (count_ == kNoIndex) count_ = handle_->GetValueCount();
  return index_ != kNoIndex && index_ < count_;
}

std::unique_ptr<Fdisk::RegValue> RawRegKey::ValueIterator::OpenCurrent() {
  if (!IsValid()) return nullptr;
  return std::unique_ptr<Fdisk::RegValue>(new RawRegValue(handle_, handle_->GetValueName(index_), index_));
}

Var RawRegValue::Read() {
  if (!handle_) return Var();
  if (index_ == kNoIndex) index_ = handle_->FindValueIndex(name_);
  if (index_ == kNoIndex) return Var();
  uint32_t size = 0;
  uint32_t type = 0;
  // The data carries four zero bytes past its size, so short numbers read
  // their missing bytes as zeros.
  const std::unique_ptr<uint8_t[]> data = handle_->ReadValueData(index_, size, type);
  if (!data) return Var();
  switch (type) {
    case Common::kRegSz:
    case Common::kRegExpandSz: {
      std::u16string text = Units(data.get(), size);
      if (!text.empty() && text.back() == 0) text.pop_back();
      return MakeVar(type == Common::kRegSz ? Fdisk::RegKinds::kString : Fdisk::RegKinds::kExpandString, text);
    }
    case Common::kRegDword:
      return MakeVar(Fdisk::RegKinds::kDword, Fdisk::ULong32(Common::GetLE32(data.get())));
    case Common::kRegMultiSz:
      return MakeVar(Fdisk::RegKinds::kMultiString, Units(data.get(), size));
    case Common::kRegQword: {
      uint8_t eight[8] = {};
      std::memcpy(eight, data.get(), size < 8 ? size : 8);
      return MakeVar(Fdisk::RegKinds::kQword, Common::GetLE64(eight));
    }
    default:
      return MakeVar(Fdisk::RegKinds::kBinary, std::vector<char>(data.get(), data.get() + size));
  }
}

bool RawRegValue::Write(const Var& value) {
  if (!handle_) return false;
  const std::string& kind = value.GetName();
  if (kind == Fdisk::RegKinds::kDword) {
    return handle_->SetDWordValue(name_, value.Get<Fdisk::ULong32>());
  }
  if (kind == Fdisk::RegKinds::kString) {
    return handle_->SetStringValue(name_, value.Get<std::u16string>(), false);
  }
  if (kind == Fdisk::RegKinds::kMultiString) {
    return SetBytes(*handle_, name_, Bytes(value.Get<std::u16string>()), Common::kRegMultiSz);
  }
  if (kind == Fdisk::RegKinds::kExpandString) {
    std::u16string text = value.Get<std::u16string>();
    text.push_back(u'\0');
    return SetBytes(*handle_, name_, Bytes(text), Common::kRegExpandSz);
  }
  if (kind == Fdisk::RegKinds::kQword) {
    std::vector<uint8_t> bytes(8);
    Common::PutLE64(bytes.data(), value.Get<uint64_t>());
    return SetBytes(*handle_, name_, bytes, Common::kRegQword);
  }
  if (kind == Fdisk::RegKinds::kBinary) {
    const std::vector<char> data = value.Get<std::vector<char>>();
    return SetBytes(*handle_, name_, std::vector<uint8_t>(data.begin(), data.end()), Common::kRegBinary);
  }
  return kind.empty();
}
