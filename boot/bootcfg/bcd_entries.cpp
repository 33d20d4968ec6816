// What a BCD entry says about itself and how the boot manager's elements
// change: default, one-time boot, time-out, new and removed entries.
#include <cstdio>
#include <functional>

#include "boot/bootcfg/bcd_store.h"
#include "boot/detect/partition_file_utils.h"
#include "common/endian.h"
#include "common/line_tag.h"

namespace qir {
namespace {

BcdObjectIdSource& ObjectIdSource() {
  static BcdObjectIdSource source;
  return source;
}

bool NewObjectId(Common::Guid& guid) {
  const BcdObjectIdSource& source = ObjectIdSource();
  return source ? source(guid) : Common::Guid::Generate(guid);
}

using Fdisk::NamedVars::Var;
using Fdisk::NamedVars::VarT;

constexpr char16_t kWindowsRoot[] = u"\\Windows";
constexpr char16_t kUefiLoader[] = u"\\Windows\\system32\\winload.efi";
constexpr char16_t kObjectsKey[] = u"Objects";

std::u16string WithoutLeadingBackslash(const std::u16string& path) {
  return !path.empty() && path[0] == u'\\' ? path.substr(1) : path;
}

bool GetApplicationExtension(const vista_bmgr_entry_impl& entry, std::u16string& extension) {
  bool found = false;
  const std::u16string second = ReadBcdString(entry, BcdElements::kSecondApplicationPath);
  if (!second.empty()) {
    if (!GetExtension(second, extension)) return false;
    found = true;
  }
  const std::u16string path = ReadBcdString(entry, BcdElements::kApplicationPath);
  if (!path.empty()) found = GetExtension(path, extension);
  return found;
}

bool SetApplicationExtension(const vista_bmgr_entry_impl& entry, const std::u16string& extension) {
  for (const uint32_t element : {BcdElements::kSecondApplicationPath, BcdElements::kApplicationPath}) {
    std::u16string path = ReadBcdString(entry, element);
    if (path.empty()) continue;
    if (!ReplaceExtension(path, extension) || !WriteBcdString(entry, element, path)) return false;
  }
  return true;
}

bool PathEndsWith(const vista_bmgr_entry_impl& entry, const std::u16string& suffix) {
  std::u16string path = ReadBcdString(entry, BcdElements::kSecondApplicationPath);
  if (path.empty()) path = ReadBcdString(entry, BcdElements::kApplicationPath);
  path = WithoutLeadingBackslash(path);
  if (path.size() < suffix.size()) return false;
  return EqualNoCaseW(path.substr(path.size() - suffix.size()), suffix);
}

vista_bmgr_entry_impl* AsBcd(nt_boot_entry& entry) { return dynamic_cast<vista_bmgr_entry_impl*>(&entry); }

}  // namespace

uint32_t BcdDeviceElement(uint32_t index) {
  switch (index) {
    case kOsDevice: return BcdElements::kOsDevice;
    case kApplicationDevice: return BcdElements::kApplicationDevice;
    case kRamDiskDevice: return BcdElements::kRamDiskDevice;
    default: return 0;
  }
}

std::u16string vista_bmgr_entry_impl::GetName() const { return ReadBcdString(*this, BcdElements::kDescription); }

bool vista_bmgr_entry_impl::CreateDevice(uint32_t index, bool mbrStyle) {
  const uint32_t element = BcdDeviceElement(index);
  if (element == 0) return false;
  BcdBytes bytes;
  if (BuildBcdDevice(bytes, BcdDeviceLayout::kPartitionExType, 0, 0,
                     mbrStyle ? BcdDeviceLayout::kMbrStyle : BcdDeviceLayout::kGptStyle)
          .Failed())
    return false;
  const bool written = WriteBcdBinary(*this, element, bytes);
  return WriteBackBcdHive(elements_.get()) && written;
}

void vista_bmgr_entry_impl::GetDevice(uint32_t index, BootDeviceInfo& info) const {
  info.Clear();
  const uint32_t element = BcdDeviceElement(index);
  BcdBytes bytes;
  if (element != 0 && ReadBcdDevice(*this, element, bytes)) ParseBcdDevice(bytes, info);
}

Common::Error vista_bmgr_entry_impl::SetDevice(uint32_t index, const BootDeviceInfo& info) {
  const Common::Error bad(COMMON_LINE_TAG, BcdDeviceCodes::kBadDevice);
  const uint32_t element = BcdDeviceElement(index);
  BcdBytes bytes;
  if (element == 0 || !ReadBcdDevice(*this, element, bytes)) return bad;
  // The store keeps its element until the whole update succeeded.
  const Common::Error updated = UpdateBcdDevice(bytes, info);
  if (updated.Failed()) return updated;
  const bool written = WriteBcdBinary(*this, element, bytes);
  if (!WriteBackBcdHive(elements_.get()) || !written) return bad;
  return Common::Error();
}

void vista_bmgr_entry_impl::GetDeviceKind(uint32_t index, BcdDeviceKind& kind) const {
  kind.Clear();
  const uint32_t element = BcdDeviceElement(index);
  BcdBytes bytes;
  if (element != 0 && ReadBcdDevice(*this, element, bytes)) ClassifyBcdDevice(bytes, kind);
}

bool vista_bmgr_entry_impl::GetApplicationType(uint32_t& type) const {
  std::u16string extension;
  if (!GetApplicationExtension(*this, extension)) return false;
  if (extension == u"exe") {
    type = kBiosApplication;
    return true;
  }
  if (extension == u"efi") {
    type = kUefiApplication;
    return true;
  }
  return false;
}

bool vista_bmgr_entry_impl::SetApplicationType(uint32_t type) {
  if (type != kBiosApplication && type != kUefiApplication) return false;
  const bool changed = SetApplicationExtension(*this, type == kBiosApplication ? u"exe" : u"efi");
  return WriteBackBcdHive(elements_.get()) && changed;
}

std::string vista_bmgr_entry_impl::GetKey() const {
  BcdBytes device;
  if (!ReadBcdDevice(*this, BcdElements::kOsDevice, device)) return std::string();
  const std::string root = NarrowText(ReadBcdString(*this, BcdElements::kSystemRoot));
  if (root.empty()) return std::string();
  std::string key;
  key.reserve(device.size() * 2 + root.size());
  for (const char byte : device) {
    char text[3];
    std::snprintf(text, sizeof text, "%02x", static_cast<unsigned>(static_cast<uint8_t>(byte)));
    key += text;
  }
  return key + root;
}

std::u16string vista_bmgr_entry_impl::GetSystemRoot() const {
  return WithoutLeadingBackslash(ReadBcdString(*this, BcdElements::kSystemRoot));
}

bool vista_bmgr_entry_impl::IsWindowsEntry() const {
  BcdDeviceKind kind;
  GetDeviceKind(kApplicationDevice, kind);
  if (kind.isRamDiskOnFile || kind.isLocatedRamDisk) return false;
  return PathEndsWith(*this, u"system32\\winload.exe") || PathEndsWith(*this, u"system32\\winload.efi");
}

bool vista_bmgr_entry_impl::IsNtldrEntry() const {
  return EqualNoCaseW(WithoutLeadingBackslash(ReadBcdString(*this, BcdElements::kApplicationPath)), u"ntldr");
}

bool vista_bmgr_entry_impl::HasDevice() const {
  BcdBytes bytes;
  for (const uint32_t element : {BcdElements::kApplicationDevice, BcdElements::kOsDevice, BcdElements::kRamDiskDevice})
    if (ReadBcdDevice(*this, element, bytes)) return true;
  return false;
}

bool vista_bmgr_parser_base::WriteBack() { return WriteBackBcdHive(root_.get()); }

boost::shared_ptr<nt_boot_entry> vista_bmgr_parser_base::GetBootManagerEntry() {
  return FindBcdEntryById(*this, BcdWellKnownObjects::BootManager());
}

boost::shared_ptr<nt_boot_entry> vista_bmgr_parser_base::GetDefaultEntry() {
  boost::shared_ptr<nt_boot_entry> manager = GetBootManagerEntry();
  if (!manager) return boost::shared_ptr<nt_boot_entry>();
  const std::u16string id = ReadBcdString(static_cast<vista_bmgr_entry_impl&>(*manager), BcdElements::kDefaultObject);
  std::unique_ptr<nt_boot_iterator> entries(CreateIterator());
  if (!entries) return boost::shared_ptr<nt_boot_entry>();
  for (; entries->IsValid(); entries->Next()) {
    std::unique_ptr<nt_boot_entry> entry(entries->CreateEntry());
    if (entry && static_cast<vista_bmgr_entry_impl&>(*entry).GetKeyName() == id)
      return boost::shared_ptr<nt_boot_entry>(entry.release());
  }
  return boost::shared_ptr<nt_boot_entry>();
}

bool vista_bmgr_parser_base::ApplyDefault(vista_bmgr_entry_impl& manager, nt_boot_entry& entry) {
  vista_bmgr_entry_impl* target = AsBcd(entry);
  if (target == nullptr) return false;
  Var value(new VarT<std::u16string>(Fdisk::RegKinds::kString, Fdisk::NamedVars::kReadWrite, target->GetKeyName()));
  return BcdElementAccess(manager, BcdElements::kDefaultObject, value, kBcdWrite);
}

bool vista_bmgr_parser_base::ApplyTimeout(vista_bmgr_entry_impl& manager, uint32_t seconds) {
  BcdBytes bytes = ReadBcdBinary(manager, BcdElements::kTimeout);
  if (bytes.empty()) return false;
  uint8_t number[8];
  Common::PutLE64(number, seconds);
  // The stored length stays; bytes past the eighth are kept as they are.
  for (size_t i = 0; i < bytes.size() && i < sizeof number; ++i) bytes[i] = static_cast<char>(number[i]);
  Var value(new VarT<std::vector<char>>(Fdisk::RegKinds::kBinary, Fdisk::NamedVars::kReadWrite, bytes));
  return BcdElementAccess(manager, BcdElements::kTimeout, value, kBcdWrite);
}

bool vista_bmgr_parser_base::SaveElement(vista_bmgr_entry_impl& manager, uint32_t element) {
  DeleteBcdElementValue(manager, element, kBcdSavedValue);
  return CopyBcdElementValue(manager, element, kBcdElementValue, kBcdSavedValue);
}

bool vista_bmgr_parser_base::RestoreElement(vista_bmgr_entry_impl& manager, uint32_t element) {
  Var saved;
  if (!BcdElementAccess(manager, element, saved, kBcdRead, kBcdSavedValue) || saved.GetName().empty()) return false;
  DeleteBcdElementValue(manager, element, kBcdElementValue);
  (void)CopyBcdElementValue(manager, element, kBcdSavedValue, kBcdElementValue);
  DeleteBcdElementValue(manager, element, kBcdSavedValue);
  return true;
}

bool vista_bmgr_parser_base::EditBootManager(const std::function<bool(vista_bmgr_entry_impl&)>& edit) {
  boost::shared_ptr<nt_boot_entry> manager = GetBootManagerEntry();
  if (!manager) return false;
  const bool done = edit(static_cast<vista_bmgr_entry_impl&>(*manager));
  return WriteBack() && done;
}

bool vista_bmgr_parser_base::SetDefault(nt_boot_entry& entry) {
  return EditBootManager([&](vista_bmgr_entry_impl& manager) { return ApplyDefault(manager, entry); });
}

bool vista_bmgr_parser_base::SetDefaultSavingOld(nt_boot_entry& entry) {
  return EditBootManager([&](vista_bmgr_entry_impl& manager) {
    return SaveElement(manager, BcdElements::kDefaultObject) && ApplyDefault(manager, entry);
  });
}

bool vista_bmgr_parser_base::RestoreDefault() {
  return EditBootManager(
      [&](vista_bmgr_entry_impl& manager) { return RestoreElement(manager, BcdElements::kDefaultObject); });
}

bool vista_bmgr_parser_base::SetTimeout(uint32_t seconds) {
  return EditBootManager([&](vista_bmgr_entry_impl& manager) { return ApplyTimeout(manager, seconds); });
}

bool vista_bmgr_parser_base::SetTimeoutSavingOld(uint32_t seconds) {
  return EditBootManager([&](vista_bmgr_entry_impl& manager) {
    return SaveElement(manager, BcdElements::kTimeout) && ApplyTimeout(manager, seconds);
  });
}

bool vista_bmgr_parser_base::RestoreTimeout() {
  return EditBootManager([&](vista_bmgr_entry_impl& manager) { return RestoreElement(manager, BcdElements::kTimeout); });
}

bool vista_bmgr_parser_base::SetBootSequence(nt_boot_entry& entry) {
  vista_bmgr_entry_impl* target = AsBcd(entry);
  if (target == nullptr) return false;
  return EditBootManager([&](vista_bmgr_entry_impl& manager) {
    std::u16string list;
    AppendMultiStringItem(list, target->GetKeyName());
    Var value(new VarT<std::u16string>(Fdisk::RegKinds::kMultiString, Fdisk::NamedVars::kReadWrite, list));
    return BcdElementAccess(manager, BcdElements::kBootSequence, value, kBcdCreate);
  });
}

void SetBcdObjectIdSource(BcdObjectIdSource source) { ObjectIdSource() = std::move(source); }

Common::Error vista_bmgr_parser_base::AddEntry(const std::u16string& description,
                                               boost::shared_ptr<nt_boot_entry>& entry) {
  const Common::Error failed(COMMON_LINE_TAG, BcdCodes::kCreateFailed);
  if (!root_) return failed;
  std::unique_ptr<Fdisk::RegKey> objects = root_->OpenKey(kObjectsKey);
  Common::Guid guid;
  if (!objects || !NewObjectId(guid)) return failed;
  const std::u16string name = BcdObjectId(guid);
  std::unique_ptr<Fdisk::RegKey> object = objects->CreateKey(name);
  std::unique_ptr<Fdisk::RegKey> describing = object ? object->CreateKey(u"Description") : nullptr;
  std::unique_ptr<Fdisk::RegValue> type = describing ? describing->GetValue(u"Type") : nullptr;
  if (!type || !type->Write(Var(new VarT<Fdisk::ULong32>(Fdisk::RegKinds::kDword, Fdisk::NamedVars::kReadWrite,
                                                          Fdisk::ULong32(kBcdWindowsLoaderType)))))
    return failed;
  std::unique_ptr<Fdisk::RegKey> elements = object->CreateKey(u"Elements");
  if (!elements) return failed;
  boost::shared_ptr<vista_bmgr_entry_impl> made(new vista_bmgr_entry_impl(name, std::move(elements)));
  if (!WriteBcdString(*made, BcdElements::kDescription, description) ||
      !WriteBcdString(*made, BcdElements::kSystemRoot, kWindowsRoot) ||
      !WriteBcdString(*made, BcdElements::kApplicationPath, kUefiLoader))
    return failed;
  BcdBytes device;
  const Common::Error built =
      BuildBcdDevice(device, BcdDeviceLayout::kPartitionExType, 0, 0, BcdDeviceLayout::kGptStyle);
  if (built.Failed()) return built;
  if (!WriteBcdBinary(*made, BcdElements::kApplicationDevice, device) ||
      !WriteBcdBinary(*made, BcdElements::kOsDevice, device))
    return failed;
  boost::shared_ptr<nt_boot_entry> manager = GetBootManagerEntry();
  if (!manager ||
      !AppendToBcdList(static_cast<vista_bmgr_entry_impl&>(*manager), BcdElements::kDisplayOrder, name))
    return failed;
  entry = made;
  return Common::Error();
}

Common::Error vista_bmgr_parser_base::CreateEntry(const std::u16string& description,
                                                  boost::shared_ptr<nt_boot_entry>& entry) {
  boost::shared_ptr<nt_boot_entry> made;
  const Common::Error result = AddEntry(description, made);
  if (!WriteBack()) return Common::Error(COMMON_LINE_TAG, BcdCodes::kCreateFailed);
  if (!result.Failed()) entry = made;
  return result;
}

Common::Error vista_bmgr_parser_base::RemoveEntry(const boost::shared_ptr<nt_boot_entry>& entry) {
  const Common::Error missing(COMMON_LINE_TAG, BcdCodes::kDeleteFailed);
  vista_bmgr_entry_impl* target = entry ? AsBcd(*entry) : nullptr;
  if (target == nullptr) return missing;
  const std::u16string name = target->GetKeyName();
  boost::shared_ptr<nt_boot_entry> manager = GetBootManagerEntry();
  if (!manager) return missing;
  if (!RemoveFromBcdList(static_cast<vista_bmgr_entry_impl&>(*manager), BcdElements::kDisplayOrder, name))
    return Common::Error(COMMON_LINE_TAG, BcdCodes::kCreateFailed);
  std::unique_ptr<Fdisk::RegKey> objects = root_ ? root_->OpenKey(kObjectsKey) : nullptr;
  if (!objects) return missing;
  objects->DeleteKeyTree(name, 0);
  if (objects->OpenKey(name)) return missing;
  return Common::Error();
}

Common::Error vista_bmgr_parser_base::DeleteEntry(const boost::shared_ptr<nt_boot_entry>& entry) {
  const Common::Error result = RemoveEntry(entry);
  if (!WriteBack()) return Common::Error(COMMON_LINE_TAG, BcdCodes::kDeleteFailed);
  return result;
}

}  // namespace qir
