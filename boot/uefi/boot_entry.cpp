#include "boot/uefi/boot_entry.h"

#include <algorithm>

#include "boot/uefi/boot_order.h"
#include "boot/uefi/uefi_errors.h"
#include "common/number.h"
#include "common/text.h"

namespace Uefi {

namespace {

bool SameNode(const EfiDevicePath& a, const EfiDevicePath& b) {
  if (a.type != b.type || a.subType != b.subType || a.length != b.length) return false;
  if (a.type == kMediaType && a.subType == kHardDriveSubType)
    return std::equal(static_cast<const HardDrivePath&>(a).image, static_cast<const HardDrivePath&>(a).image + 42,
                      static_cast<const HardDrivePath&>(b).image);
  if (a.type == kMediaType && a.subType == kFilePathSubType)
    return static_cast<const FileDevicePath&>(a).pathName == static_cast<const FileDevicePath&>(b).pathName;
  return static_cast<const CommonDevicePath&>(a).data == static_cast<const CommonDevicePath&>(b).data;
}

bool SameOption(const LoadOptionsImpl& a, const LoadOptionsImpl& b) {
  if (a.attributes != b.attributes || a.description != b.description ||
      a.filePathList.size() != b.filePathList.size())
    return false;
  for (size_t i = 0; i < a.filePathList.size(); ++i)
    if (!SameNode(*a.filePathList[i], *b.filePathList[i])) return false;
  return true;
}

LoadOptionsImpl* AsImpl(const boost::shared_ptr<LoadOptions>& option) {
  return dynamic_cast<LoadOptionsImpl*>(option.get());
}

}  // namespace

Common::Error BootEntry::Create(uint16_t number, boost::shared_ptr<BootEntry>& out) {
  out.reset(new BootEntryImpl(number));
  return Common::NoError;
}

BootEntryImpl::BootEntryImpl(uint16_t number, std::u16string suffix)
    : loadOptions_(new LoadOptionsImpl), number_(number), nameSuffix_(std::move(suffix)) {}

std::u16string BootEntryImpl::NextSuffix(uint16_t number, const std::u16string& suffix) {
  if (suffix.empty()) {
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string text;
    for (int shift = 12; shift >= 0; shift -= 4) text.push_back(kDigits[(number >> shift) & 0xF]);
    return text;
  }
  bool upper = false;
  std::u16string lower = suffix;
  for (char16_t& c : lower) {
    if (c >= u'A' && c <= u'Z') {
      upper = true;
      c = static_cast<char16_t>(c - u'A' + u'a');
    }
  }
  return upper ? lower : std::u16string();
}

std::u16string BootEntryImpl::VariableName() {
  if (nameSuffix_.empty()) nameSuffix_ = NextSuffix(number_, nameSuffix_);
  return u"Boot" + nameSuffix_;
}

Common::Error BootEntryImpl::Load() {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  bool haveData = false;
  if (!variable_) {
    for (;;) {
      variable_ = Variable::Create(EfiGlobalVariableGuid, VariableName(), kNewVariableAttributes);
      Common::Error error = variable_->GetData(data, size);
      if (!error.Failed()) {
        haveData = true;
        break;
      }
      if (error.Code() != kErrNotFound) return error;
      nameSuffix_ = NextSuffix(number_, nameSuffix_);
      if (nameSuffix_.empty()) return error;
    }
  }
  // Parsed once: what the caller set in memory is not read over again.
  if (!AsImpl(loadOptions_)->IsPathListEmpty() || !loadedBytes_.empty()) return Common::NoError;
  if (!haveData) {
    Common::Error error = variable_->GetData(data, size);
    if (error.Failed()) return error;
  }
  boost::shared_ptr<LoadOptionsImpl> parsed(new LoadOptionsImpl);
  loadOptions_ = parsed;
  ByteReader reader(data, size);
  Common::Error error = parsed->Parse(reader);
  if (error.Failed()) return error;
  optionalData_.assign(reader.Position(), reader.Position() + reader.Remaining());
  loadedBytes_.assign(data, data + size);
  return Common::NoError;
}

Common::Error BootEntryImpl::LoadIfExists() {
  Common::Error error = Load();
  if (variable_ && !variable_->Exists()) return Common::NoError;
  return error;
}

bool BootEntryImpl::Exists() {
  Load();
  return variable_ && variable_->Exists();
}

Common::Error BootEntryImpl::GetOptionalData(std::vector<uint8_t>& out) {
  Common::Error error = Load();
  if (error.Failed()) return error;
  out = optionalData_;
  return Common::NoError;
}

Common::Error BootEntryImpl::SetOptionalData(const std::vector<uint8_t>& data) {
  Common::Error error = LoadIfExists();
  if (error.Failed()) return error;
  optionalData_ = data;
  return Common::NoError;
}

Common::Error BootEntryImpl::GetLoadOptions(boost::shared_ptr<LoadOptions>& out) {
  Common::Error error = Load();
  if (variable_ && !variable_->Exists()) {
    loadOptions_.reset(new LoadOptionsImpl);
  } else if (error.Failed()) {
    return error;
  }
  out = loadOptions_;
  return Common::NoError;
}

Common::Error BootEntryImpl::SetLoadOptions(const boost::shared_ptr<LoadOptions>& option) {
  Common::Error error = LoadIfExists();
  if (error.Failed()) return error;
  const LoadOptionsImpl* source = AsImpl(option);
  if (source == nullptr) return Common::Error(COMMON_LINE_TAG, kErrNoNode);
  loadOptions_.reset(new LoadOptionsImpl(*source));
  return Common::NoError;
}

Common::Error BootEntryImpl::CopyTo(const boost::shared_ptr<BootEntry>& target) {
  auto* other = dynamic_cast<BootEntryImpl*>(target.get());
  if (other == nullptr || Load().Failed() || other->LoadIfExists().Failed())
    return Common::Error(COMMON_LINE_TAG, kErrCopyEntry);
  other->loadOptions_.reset(new LoadOptionsImpl(*AsImpl(loadOptions_)));
  other->optionalData_ = optionalData_;
  return Common::NoError;
}

Common::Error BootEntryImpl::Delete() {
  Common::Error error = Load();
  if (error.Failed()) return error;
  return variable_->Delete();
}

Common::Error BootEntryImpl::Save() {
  Common::Error error = Load();
  const bool exists = variable_ && variable_->Exists();
  if (error.Failed() && exists) return error;

  // An entry nobody changed goes back with the bytes it was read with: a
  // fresh write would merge its instances and zero its node tails.
  std::vector<uint8_t> bytes;
  bool unchanged = false;
  if (exists && !loadedBytes_.empty()) {
    LoadOptionsImpl fresh;
    ByteReader reader(loadedBytes_.data(), static_cast<uint32_t>(loadedBytes_.size()));
    if (!fresh.Parse(reader).Failed() && SameOption(fresh, *AsImpl(loadOptions_)) &&
        std::vector<uint8_t>(reader.Position(), reader.Position() + reader.Remaining()) == optionalData_) {
      unchanged = true;
      bytes = loadedBytes_;
    }
  }
  if (!unchanged) {
    Common::Error check = CheckLoadOptions(*AsImpl(loadOptions_));
    if (check.Failed()) {
      Common::Error wrapped(COMMON_LINE_TAG, kErrIncomplete);
      wrapped.SetReason(check);
      return wrapped;
    }
    if (!exists) variable_ = Variable::Create(EfiGlobalVariableGuid, VariableName(), kNewVariableAttributes);
    error = AsImpl(loadOptions_)->Serialize(bytes);
    if (error.Failed()) return error;
    bytes.insert(bytes.end(), optionalData_.begin(), optionalData_.end());
  }
  error = variable_->SetData(bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (!error.Failed()) loadedBytes_ = bytes;
  return error;
}

std::list<boost::shared_ptr<BootEntry>> BootEntryImpl::GetCaseVariants() {
  std::list<boost::shared_ptr<BootEntry>> variants;
  if (!Exists()) return variants;
  std::u16string suffix = NextSuffix(number_, nameSuffix_);
  while (!suffix.empty()) {
    boost::shared_ptr<BootEntryImpl> variant(new BootEntryImpl(number_, suffix));
    if (!variant->Exists()) break;
    variants.push_back(variant);
    suffix = NextSuffix(number_, variant->nameSuffix_);
  }
  return variants;
}

bool SmallestFreeNumber(const std::vector<uint16_t>& used, uint16_t& number) {
  std::vector<bool> taken(0x10000, false);
  for (uint16_t n : used) taken[n] = true;
  for (uint32_t n = 0; n < 0x10000; ++n) {
    if (!taken[n]) {
      number = static_cast<uint16_t>(n);
      return true;
    }
  }
  return false;
}

Common::Error BootEntriesEnumeratorImpl::CreateNewEntry(boost::shared_ptr<BootEntry>& out) {
  std::vector<uint16_t> used;
  for (const auto& entry : entries_) used.push_back(entry->GetNumber());
  return CreateFreeEntry(Refresh(), used, out);
}

Common::Error CreateFreeEntry(const Common::Error& listing, const std::vector<uint16_t>& used,
                              boost::shared_ptr<BootEntry>& out) {
  if (listing.Failed()) {
    Common::Error wrapped(COMMON_LINE_TAG, kErrNoFreeNumber);
    wrapped.SetReason(listing);
    return wrapped;
  }
  uint16_t number = 0;
  if (!SmallestFreeNumber(used, number)) return Common::Error(COMMON_LINE_TAG, kErrNoFreeNumber);
  out.reset(new BootEntryImpl(number));
  return Common::NoError;
}

Common::Error BootEntriesEnumerator::Create(boost::shared_ptr<BootEntriesEnumerator>& out) {
  boost::shared_ptr<BootEntriesEnumeratorLinux> enumerator(new BootEntriesEnumeratorLinux);
  out = enumerator;
  return enumerator->Refresh();
}

Common::Error BootEntriesEnumeratorLinux::Refresh() {
  if (!IsBootOrderLoadable()) return Common::Error(COMMON_LINE_TAG, kErrVarsDirectory);
  entries_.clear();
  VarsDirectory* root = nullptr;
  if (OpenEfivarsDirectory(root).Failed()) return Common::Error(COMMON_LINE_TAG, kErrVarsDirectory);
  std::vector<std::pair<std::string, bool>> names;
  if (!root->List(names)) return Common::Error(COMMON_LINE_TAG, kErrOpenFile);
  // The directory's own order changes with the file system; names give a stable one.
  std::sort(names.begin(), names.end());
  for (const auto& item : names) {
    if (!item.second || item.first.size() < 8 || item.first.compare(0, 4, "Boot") != 0) continue;
    std::u16string digits;
    for (size_t i = 4; i < 8; ++i) digits.push_back(static_cast<unsigned char>(item.first[i]));
    uint64_t number = 0;
    if (!Common::ParseUInt64(number, digits, 16) || number > 0xFFFF) continue;
    boost::shared_ptr<BootEntry> entry;
    if (BootEntry::Create(static_cast<uint16_t>(number), entry).Failed()) continue;
    if (entry->Exists()) entries_.push_back(entry);
  }
  return Common::NoError;
}

}  // namespace Uefi
