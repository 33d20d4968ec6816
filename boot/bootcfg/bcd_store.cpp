#include "boot/bootcfg/bcd_store.h"

#include <cctype>
#include <cstdio>

#include "boot/detect/detection_trace.h"
#include "boot/detect/partition_file_utils.h"
#include "common/file.h"
#include "common/line_tag.h"

namespace qir {

const char16_t kBcdElementValue[] = u"Element";
const char16_t kBcdSavedValue[] = u"QuorvelElement";

namespace {

using Fdisk::NamedVars::Var;
using Fdisk::NamedVars::VarT;

constexpr char16_t kObjects[] = u"Objects";
constexpr char16_t kElements[] = u"Elements";
constexpr char16_t kStorePath[] = u"Boot\\BCD";

// The published identifiers of the well-known objects, the boot manager's
// first; the others are kept for the entries the program may learn to name.
const char* const kWellKnownObjects[] = {
    "9dea862c-5cdd-4e70-acc1-f32b344d4795",  // boot manager
    "a5a30fa2-3d06-4e9f-b5f4-a01df9d1fcba",  // firmware boot manager
    "b2721d73-1db4-4c62-bf78-c548a880142d",  // memory tester
    "466f5a88-0af2-4f76-9038-095b170dc21c",  // legacy NT loader
    "fa926493-6f1c-4193-a414-58f0b2456d1e",  // current system
    "5189b25c-5558-4bf2-bca4-289b11bd29e2",  // bad-memory settings
    "6efb52bf-1766-41db-a6b3-0ee5eff72bd7",  // boot-loader settings
    "4636856e-540f-4170-a130-a84776f4c654",  // debugger settings
    "0ce4991b-e6b3-4b16-b23c-5e0d9250e5d9",  // emergency management settings
    "7ea2e1ac-2e61-4728-aaa3-896d9d0a9f0e",  // global settings
    "1afa9c49-16ab-4a5c-901b-212802da9460",  // resume-loader settings
    "147aa509-0358-4473-b83b-d950dda00615",
};

std::u16string ElementKeyName(uint32_t element) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", element);
  return WidenText(text);
}

const std::u16string& ValueName(const std::u16string& name) {
  static const std::u16string element(kBcdElementValue);
  return name.empty() ? element : name;
}

template <class T>
Var MakeVar(const char* kind, const T& value) {
  return Var(new VarT<T>(kind, Fdisk::NamedVars::kReadWrite, value));
}

// Reads the element into `value` and answers whether the read ran.
bool ReadElement(const vista_bmgr_entry_impl& entry, uint32_t element, Var& value,
                 const std::u16string& name = std::u16string()) {
  return BcdElementAccess(entry, element, value, kBcdRead, name);
}

}  // namespace

const Common::Guid& BcdWellKnownObjects::BootManager() {
  static const Common::Guid guid = [] {
    Common::Guid parsed;
    Common::Guid::FromString(parsed, kWellKnownObjects[0]);
    return parsed;
  }();
  return guid;
}

std::u16string BcdObjectId(const Common::Guid& guid) {
  std::string text = guid.ToString();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return WidenText("{" + text + "}");
}

std::unique_ptr<Fdisk::RegKey> OpenBcdElementKey(const vista_bmgr_entry_impl& entry, uint32_t element) {
  if (entry.Elements() == nullptr) return nullptr;
  return entry.Elements()->OpenKey(ElementKeyName(element));
}

std::unique_ptr<Fdisk::RegKey> CreateBcdElementKey(const vista_bmgr_entry_impl& entry, uint32_t element) {
  if (entry.Elements() == nullptr) return nullptr;
  return entry.Elements()->CreateKey(ElementKeyName(element));
}

bool BcdElementAccess(const vista_bmgr_entry_impl& entry, uint32_t element, Var& value, uint32_t mode,
                      const std::u16string& valueName) {
  if (mode > kBcdCreate) return false;
  std::unique_ptr<Fdisk::RegKey> key = OpenBcdElementKey(entry, element);
  if (!key && mode == kBcdCreate) key = CreateBcdElementKey(entry, element);
  if (!key) return false;
  std::unique_ptr<Fdisk::RegValue> object = key->GetValue(ValueName(valueName));
  if (!object) return false;
  if (mode == kBcdRead) {
    Var read = object->Read();
    if (value.GetMode() == Fdisk::NamedVars::kReadOnly)
      throw Fdisk::NamedVars::Error(Fdisk::NamedVars::ReadOnlyError(COMMON_LINE_TAG));
    value = read;
    return true;
  }
  return object->Write(value);
}

std::u16string ReadBcdString(const vista_bmgr_entry_impl& entry, uint32_t element) {
  Var value;
  if (!ReadElement(entry, element, value) || value.GetName() != Fdisk::RegKinds::kString) return std::u16string();
  return value.Get<std::u16string>();
}

BcdBytes ReadBcdBinary(const vista_bmgr_entry_impl& entry, uint32_t element) {
  Var value;
  if (!ReadElement(entry, element, value) || value.GetName() != Fdisk::RegKinds::kBinary) return BcdBytes();
  return value.Get<std::vector<char>>();
}

bool WriteBcdString(const vista_bmgr_entry_impl& entry, uint32_t element, const std::u16string& text) {
  Var value = MakeVar(Fdisk::RegKinds::kString, text);
  return BcdElementAccess(entry, element, value, kBcdCreate);
}

bool WriteBcdBinary(const vista_bmgr_entry_impl& entry, uint32_t element, const BcdBytes& bytes) {
  Var value = MakeVar(Fdisk::RegKinds::kBinary, bytes);
  return BcdElementAccess(entry, element, value, kBcdCreate);
}

void AppendMultiStringItem(std::u16string& list, const std::u16string& item) {
  while (!list.empty() && list.back() == u'\0') list.pop_back();
  if (!list.empty()) list.push_back(u'\0');
  list += item;
  list.push_back(u'\0');
  list.push_back(u'\0');
}

bool AppendToBcdList(const vista_bmgr_entry_impl& entry, uint32_t element, const std::u16string& item) {
  Var value = MakeVar("", std::u16string());
  if (!ReadElement(entry, element, value)) return false;
  std::u16string list = value.Get<std::u16string>();
  AppendMultiStringItem(list, item);
  Var written = MakeVar(value.GetName().c_str(), list);
  return BcdElementAccess(entry, element, written, kBcdWrite);
}

bool RemoveFromBcdList(const vista_bmgr_entry_impl& entry, uint32_t element, const std::u16string& item) {
  Var value = MakeVar("", std::u16string());
  if (!ReadElement(entry, element, value)) return false;
  std::u16string list = value.Get<std::u16string>();
  if (!item.empty()) {
    for (size_t at = list.find(item); at != std::u16string::npos; at = list.find(item, at))
      list.erase(at, item.size() + 1);
  }
  Var written = MakeVar(value.GetName().c_str(), list);
  return BcdElementAccess(entry, element, written, kBcdWrite);
}

bool CopyBcdElementValue(const vista_bmgr_entry_impl& entry, uint32_t element, const std::u16string& source,
                         const std::u16string& target) {
  Var value;
  if (!ReadElement(entry, element, value, source)) return false;
  std::unique_ptr<Fdisk::RegKey> key = OpenBcdElementKey(entry, element);
  if (!key) return false;
  std::unique_ptr<Fdisk::RegValue> object = key->GetValue(ValueName(target));
  if (!object) return false;
  // A source that does not exist reads without a kind, whose write leaves
  // the target as it was.
  (void)object->Write(value);
  return true;
}

void DeleteBcdElementValue(const vista_bmgr_entry_impl& entry, uint32_t element, const std::u16string& name) {
  std::unique_ptr<Fdisk::RegKey> key = OpenBcdElementKey(entry, element);
  if (key) key->DeleteValue(ValueName(name));
}

bool ReadBcdDevice(const vista_bmgr_entry_impl& entry, uint32_t element, BcdBytes& bytes) {
  bytes = ReadBcdBinary(entry, element);
  return IsValidBcdDevice(bytes);
}

bool WriteBackBcdHive(Fdisk::RegKey* key) {
  RawRegKey* raw = dynamic_cast<RawRegKey*>(key);
  return raw != nullptr && raw->WriteBack();
}

boost::shared_ptr<nt_boot_entry> FindBcdEntryById(nt_boot_parser& parser, const Common::Guid& guid) {
  const std::u16string id = BcdObjectId(guid);
  std::unique_ptr<nt_boot_iterator> entries(parser.CreateIterator());
  if (!entries) return boost::shared_ptr<nt_boot_entry>();
  for (; entries->IsValid(); entries->Next()) {
    std::unique_ptr<nt_boot_entry> entry(entries->CreateEntry());
    auto* bcd = dynamic_cast<vista_bmgr_entry_impl*>(entry.get());
    if (bcd != nullptr && bcd->GetKeyName() == id) return boost::shared_ptr<nt_boot_entry>(entry.release());
  }
  return boost::shared_ptr<nt_boot_entry>();
}

vista_bmgr_iterator_impl::vista_bmgr_iterator_impl(Fdisk::RegKey& root) : objects_(root.OpenKey(kObjects)) {
  if (objects_) keys_ = objects_->CreateKeyIterator();
  Advance();
}

void vista_bmgr_iterator_impl::Advance() {
  current_.reset();
  if (!keys_) return;
  // An object key that does not open is passed over.
  for (; keys_->IsValid(); keys_->Next()) {
    current_ = keys_->OpenCurrent();
    if (current_) return;
  }
}

void vista_bmgr_iterator_impl::Next() {
  if (!current_) return;
  keys_->Next();
  Advance();
}

nt_boot_entry* vista_bmgr_iterator_impl::CreateEntry() {
  if (!current_) return nullptr;
  return new vista_bmgr_entry_impl(current_->GetName(), current_->OpenKey(kElements));
}

nt_boot_iterator* vista_bmgr_parser_base::CreateIterator() {
  if (!root_) return nullptr;
  return new vista_bmgr_iterator_impl(*root_);
}

vista_bmgr_parser_raw::vista_bmgr_parser_raw(std::unique_ptr<ri_dir> directory, std::unique_ptr<Fdisk::RegKey> root)
    : vista_bmgr_parser_base(std::move(root)), directory_(std::move(directory)) {}

// The directory goes first, the root key (and with it the hive) after.
vista_bmgr_parser_raw::~vista_bmgr_parser_raw() { directory_.reset(); }

boost::shared_ptr<nt_boot_parser> OpenBcdParser(i_dir* directory, uint32_t firmware, bool readOnly) {
  boost::shared_ptr<nt_boot_parser> none;
  if (directory == nullptr) return none;
  if (firmware == kBcdBios) {
    std::unique_ptr<ri_file> manager(directory->OpenFile(u"bootmgr", false));
    directory->TakeError();
    if (!manager) return none;
  } else if (firmware == kBcdUefi) {
    std::unique_ptr<ri_dir> boot(OpenChildDirectory(*directory, u"Boot"));
    directory->TakeError();
    if (!boot) return none;
    std::unique_ptr<ri_file> manager(boot->OpenFile(u"bootmgfw.efi", false));
    boot->TakeError();
    if (!manager) return none;
  } else {
    return none;
  }
  const char16_t* rest = kStorePath;
  std::unique_ptr<ri_dir> storeDirectory(directory->OpenDirectoryPath(&rest));
  directory->TakeError();
  if (!storeDirectory || rest == nullptr || *rest == u'\0') return none;
  const std::u16string name(rest);
  std::unique_ptr<i_dir::iterator> entry(storeDirectory->GetEntryIterator(name.c_str()));
  if (!entry || entry->LastError().Failed() || storeDirectory->HasError()) {
    storeDirectory->TakeError();
    return none;
  }
  std::unique_ptr<ri_file> store(storeDirectory->OpenFileAt(entry.get(), false));
  if (!store) {
    const Common::Error failure = storeDirectory->TakeError();
    if (failure.Code() != Common::kErrFileLock) return none;
    DebugTrace("Open BCD parser using windows registry");
    return boost::shared_ptr<nt_boot_parser>(new vista_bmgr_parser_win32());
  }
  DebugTrace("Open BCD parser using raw registry parser");
  store.reset();
  entry.reset();
  return OpenBcdStoreFile(*storeDirectory, name, readOnly);
}

boost::shared_ptr<nt_boot_parser> OpenBcdStoreFile(i_dir& directory, const std::u16string& name, bool readOnly) {
  std::unique_ptr<ri_dir> duplicate(directory.OpenDirectory(u"."));
  directory.TakeError();
  std::unique_ptr<Fdisk::RegKey> root;
  if (duplicate) root = RawRegKey::Open(duplicate.get(), name, readOnly);
  return boost::shared_ptr<nt_boot_parser>(new vista_bmgr_parser_raw(std::move(duplicate), std::move(root)));
}

}  // namespace qir
