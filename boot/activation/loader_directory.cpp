#include "boot/activation/loader_directory.h"

#include <cstring>

#include "common/line_tag.h"

namespace LoaderActivator {

namespace {
constexpr size_t kNameChars = 8;
constexpr size_t kExtChars = 3;

uint8_t Upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 'a' + 'A') : c; }

bool SameIgnoringCase(const char16_t* name, const char* literal) {
  size_t k = 0;
  for (; name[k] != 0 && literal[k] != 0; ++k)
    if (Upper(static_cast<uint8_t>(name[k] & 0xFF)) != Upper(static_cast<uint8_t>(literal[k]))) return false;
  return name[k] == 0 && literal[k] == 0;
}
}  // namespace

bool NameField(const char16_t* name, std::array<uint8_t, 11>& field) {
  field.fill(' ');
  if (name == nullptr || name[0] == 0) return false;
  std::string bytes;
  for (size_t k = 0; name[k] != 0; ++k) {
    if (name[k] < 33 || name[k] > 127) return false;
    bytes.push_back(static_cast<char>(name[k] & 0xFF));
  }
  const size_t dot = bytes.find('.');
  if (dot == 0 || (dot != std::string::npos && dot + 1 == bytes.size())) return false;
  const size_t stem = dot == std::string::npos ? bytes.size() : dot;
  for (size_t k = 0; k < std::min(stem, kNameChars); ++k) field[k] = static_cast<uint8_t>(bytes[k]);
  if (dot != std::string::npos)
    for (size_t k = 0; k < std::min(bytes.size() - dot - 1, kExtChars); ++k)
      field[kNameChars + k] = static_cast<uint8_t>(bytes[dot + 1 + k]);
  for (uint8_t& c : field) c = Upper(c);
  return true;
}

std::u16string DisplayName(const uint8_t* field) {
  std::u16string name;
  for (size_t k = 0; k < kNameChars + kExtChars; ++k) {
    if (field[k] == ' ') {
      if (k == 0 || k >= kNameChars) break;
      continue;
    }
    if (k == kNameChars) name.push_back(u'.');
    name.push_back(static_cast<char16_t>(field[k]));
  }
  return name;
}

LoaderDirIterator::LoaderDirIterator(std::vector<LoaderDirEntry> entries, uint32_t index, uint32_t blockBytes)
    : entries_(std::move(entries)), index_(index), blockBytes_(blockBytes) {
  Load();
}

void LoaderDirIterator::Load() {
  if (index_ >= entries_.size()) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
    name_.clear();
    return;
  }
  ReplaceError(Common::Error());
  name_ = DisplayName(entries_[index_].bytes.data());
}

void LoaderDirIterator::Next() {
  if (HasError()) return;
  ++index_;
  Load();
}

file_identifier* LoaderDirIterator::GetIdentifier() {
  if (HasError()) return nullptr;
  return new LoaderFileIdentifier(entries_[index_].FirstBlock());
}

uint64_t LoaderDirIterator::GetSize() { return HasError() ? 0 : entries_[index_].Size(); }

uint64_t LoaderDirIterator::GetAllocatedSize() {
  if (HasError() || blockBytes_ == 0) return 0;
  const uint64_t size = entries_[index_].Size();
  return (size + blockBytes_ - 1) / blockBytes_ * blockBytes_;
}

uint64_t LoaderDirIterator::GetFileId() { return HasError() ? 0 : entries_[index_].FirstBlock(); }

LoaderDirImpl::LoaderDirImpl(Common::Error construction, LoaderBootSector bootSector, LoaderAreaMap first,
                             LoaderAreaMap second)
    : construction_(std::move(construction)),
      bootSector_(std::move(bootSector)),
      first_(std::move(first)),
      second_(std::move(second)) {}

bool LoaderDirImpl::Opened() {
  ReplaceError(construction_);
  return !construction_.Failed();
}

bool LoaderDirImpl::ReadEntries(std::vector<LoaderDirEntry>& entries) {
  entries.clear();
  LoaderAreaMap map = first_;
  const Common::Error read = ReadDirectory(map, entries);
  if (read.Failed()) {
    ReplaceError(read);
    return false;
  }
  return true;
}

int32_t LoaderDirImpl::FindEntry(const char16_t* name, std::vector<LoaderDirEntry>& entries, bool& readFailed) {
  readFailed = false;
  std::array<uint8_t, 11> field;
  if (!NameField(name, field)) return -1;
  if (!ReadEntries(entries)) {
    readFailed = true;
    return -1;
  }
  for (size_t k = 0; k < entries.size(); ++k) {
    bool same = true;
    for (size_t c = 0; c < field.size() && same; ++c) same = Upper(entries[k].bytes[c]) == field[c];
    if (same) return static_cast<int32_t>(k);
  }
  return -1;
}

int32_t LoaderDirImpl::FindEntryById(const file_identifier* id, std::vector<LoaderDirEntry>& entries,
                                     bool& readFailed) {
  readFailed = false;
  if (!ReadEntries(entries)) {
    readFailed = true;
    return -1;
  }
  const auto* loaderId = dynamic_cast<const LoaderFileIdentifier*>(id);
  if (loaderId == nullptr) return -1;
  for (size_t k = 0; k < entries.size(); ++k)
    if (entries[k].FirstBlock() == loaderId->FirstBlock()) return static_cast<int32_t>(k);
  return -1;
}

void LoaderDirImpl::RecordMissing(uint64_t lineTag) { ReplaceError(Common::FileError(lineTag, Common::kErrFileNotFound)); }

LoaderFileState LoaderDirImpl::StateFor(const LoaderDirEntry& entry, bool writable) const {
  LoaderFileState state;
  state.firstBlock = entry.FirstBlock();
  state.size = entry.Size();
  state.position = 0;
  state.first = first_;
  if (writable) {
    state.bootSector = bootSector_;
    state.second = second_;
  }
  return state;
}

ri_file* LoaderDirImpl::NewRiFile(const std::vector<LoaderDirEntry>& entries, int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= entries.size()) {
    RecordMissing(COMMON_LINE_TAG);
    return nullptr;
  }
  return new LoaderRiFile(StateFor(entries[index], false));
}

LoaderRioFile* LoaderDirImpl::NewRioFile(const std::vector<LoaderDirEntry>& entries, int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= entries.size()) {
    RecordMissing(COMMON_LINE_TAG);
    return nullptr;
  }
  return new LoaderRioFile(StateFor(entries[index], true));
}

i_dir::iterator* LoaderDirImpl::NewIterator(std::vector<LoaderDirEntry> entries, int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= entries.size()) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
    return nullptr;
  }
  return new LoaderDirIterator(std::move(entries), static_cast<uint32_t>(index), first_.BlockBytes());
}

bool LoaderDirImpl::Locate(const Target& target, std::vector<LoaderDirEntry>& entries, int32_t& index) {
  if (!Opened()) return false;
  bool readFailed = false;
  if (target.name != nullptr) {
    index = FindEntry(target.name, entries, readFailed);
    return !readFailed;
  }
  if (target.id != nullptr) {
    index = FindEntryById(target.id, entries, readFailed);
    return !readFailed;
  }
  if (!ReadEntries(entries)) return false;
  const auto* at = dynamic_cast<const LoaderDirIterator*>(target.entry);
  if (at == nullptr || at->HasError()) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
    return false;
  }
  index = static_cast<int32_t>(at->Index());
  return true;
}

ri_file* LoaderDirImpl::OpenForReading(const Target& target) {
  std::vector<LoaderDirEntry> entries;
  int32_t index = -1;
  return Locate(target, entries, index) ? NewRiFile(entries, index) : nullptr;
}

rio_file* LoaderDirImpl::OpenForWriting(const Target& target) {
  std::vector<LoaderDirEntry> entries;
  int32_t index = -1;
  return Locate(target, entries, index) ? NewRioFile(entries, index) : nullptr;
}

ri_file* LoaderDirImpl::OpenFile(const char16_t* name, bool) { return OpenForReading({name, nullptr, nullptr}); }
ri_file* LoaderDirImpl::OpenFileAt(const iterator* entry, bool) { return OpenForReading({nullptr, entry, nullptr}); }
ri_file* LoaderDirImpl::OpenFileById(const file_identifier* id, bool) { return OpenForReading({nullptr, nullptr, id}); }
rio_file* LoaderDirImpl::OpenFileReadWrite(const char16_t* name, bool) { return OpenForWriting({name, nullptr, nullptr}); }
rio_file* LoaderDirImpl::OpenFileReadWrite(const i_dir::iterator* entry, bool) {
  return OpenForWriting({nullptr, entry, nullptr});
}
rio_file* LoaderDirImpl::OpenFileReadWrite(const file_identifier* id, bool) {
  return OpenForWriting({nullptr, nullptr, id});
}

ro_file* LoaderDirImpl::OpenFileForWrite(const char16_t* name, bool noLock) { return OpenFileReadWrite(name, noLock); }
ro_file* LoaderDirImpl::OpenFileForWrite(const i_dir::iterator* entry, bool noLock) {
  return OpenFileReadWrite(entry, noLock);
}
ro_file* LoaderDirImpl::OpenFileForWrite(const file_identifier* id, bool noLock) { return OpenFileReadWrite(id, noLock); }

rio_dir* LoaderDirImpl::OpenDirectory(const char16_t* name) {
  if (name == nullptr || !(SameIgnoringCase(name, ".") || SameIgnoringCase(name, "\\") ||
                           SameIgnoringCase(name, "Z:") || SameIgnoringCase(name, "Z:\\"))) {
    RecordMissing(COMMON_LINE_TAG);
    return nullptr;
  }
  if (!Opened()) return nullptr;
  auto* copy = new LoaderDirImpl(Common::Error(), bootSector_, first_, second_);
  copy->ReplaceError(LastError());
  return copy;
}

rio_dir* LoaderDirImpl::OpenDirectoryAt(const iterator*) {
  RecordMissing(COMMON_LINE_TAG);
  return nullptr;
}

rio_dir* LoaderDirImpl::OpenDirectoryById(const file_identifier*) {
  RecordMissing(COMMON_LINE_TAG);
  return nullptr;
}

rio_dir* LoaderDirImpl::OpenDirectoryPath(const char16_t** path) {
  if (path == nullptr || *path == nullptr) return OpenDirectory(u".");
  const std::u16string text(*path);
  const size_t slash = text.rfind(u'\\');
  if (slash == std::u16string::npos) return OpenDirectory(u".");
  const std::u16string prefix = text.substr(0, slash + 1);
  rio_dir* opened = OpenDirectory(prefix.c_str());
  *path += slash + 1;
  return opened;
}

i_dir::iterator* LoaderDirImpl::CreateIterator() {
  if (!Opened()) return nullptr;
  std::vector<LoaderDirEntry> entries;
  if (!ReadEntries(entries)) return nullptr;
  return NewIterator(std::move(entries), 0);
}

i_dir::iterator* LoaderDirImpl::GetEntryIterator(const char16_t* name) {
  std::vector<LoaderDirEntry> entries;
  int32_t index = -1;
  return Locate({name, nullptr, nullptr}, entries, index) ? NewIterator(std::move(entries), index) : nullptr;
}

i_dir::iterator* LoaderDirImpl::GetEntryIteratorById(const file_identifier* id) {
  std::vector<LoaderDirEntry> entries;
  int32_t index = -1;
  return Locate({nullptr, nullptr, id}, entries, index) ? NewIterator(std::move(entries), index) : nullptr;
}

i_dir::iterator* LoaderDirImpl::GetSelfIterator() {
  i_dir::RecordNotSupported(COMMON_LINE_TAG);
  return nullptr;
}

int32_t LoaderDirImpl::CompareNames(const file_identifier* first, const file_identifier* second) {
  const auto* a = dynamic_cast<const LoaderFileIdentifier*>(first);
  const auto* b = dynamic_cast<const LoaderFileIdentifier*>(second);
  return a != nullptr && b != nullptr && a->FirstBlock() == b->FirstBlock() ? 0 : 1;
}

rio_file* LoaderDirImpl::CreateFile(const char16_t*, bool, const void*) {
  i_dir::RecordNotSupported(COMMON_LINE_TAG);
  return nullptr;
}
void LoaderDirImpl::DeleteFile(const char16_t*) { i_dir::RecordNotSupported(COMMON_LINE_TAG); }
void LoaderDirImpl::Rename(const char16_t*, const char16_t*) { i_dir::RecordNotSupported(COMMON_LINE_TAG); }
void LoaderDirImpl::CreateDirectory(const char16_t*, const void*) { i_dir::RecordNotSupported(COMMON_LINE_TAG); }
void LoaderDirImpl::RemoveDirectory(const char16_t*) { i_dir::RecordNotSupported(COMMON_LINE_TAG); }

i_dir::iterator* LoaderDirImpl::GetMbrEntry() {
  i_dir::iterator* found = nullptr;
  for (const char16_t* name : {u"mbr.dat", u"prev_mbr.dat", u"orig_mbr.dat"}) {
    delete found;
    found = GetEntryIterator(name);
    if (found != nullptr && !found->HasError()) return found;
  }
  return found;
}

i_dir::iterator* LoaderDirImpl::GetConfigEntry() { return GetEntryIterator(u"pelmora.cfg"); }

LoaderDirImpl* OpenLoaderDirAt(const boost::shared_ptr<Fdisk::SimpleDisk>& device, uint32_t partitionStart,
                               uint32_t bootIndex) {
  Common::Error construction;
  LoaderBootSector bootSector;
  LoaderAreaMap first;
  LoaderAreaMap second;
  try {
    bootSector.Open(device, partitionStart, bootIndex);
    first.Load(bootSector, 0);
    if (bootSector.HasSecondCopy()) second.Load(bootSector, Patch::kSecondCopySlot);
  } catch (const Common::Error& error) {
    construction = error;
  }
  return new LoaderDirImpl(construction, bootSector, first, second);
}

}  // namespace LoaderActivator
