#include "boot/registry/file_reg.h"

#include <algorithm>
#include <cstring>

#include "boot/registry/detail/hive_nodes.h"
#include "boot/registry/hive_format.h"

namespace Common {

namespace {

// The path's components: one trailing backslash dropped, then split at
// every backslash (empty components stay, and never match).
std::vector<std::u16string> SplitPath(const std::u16string& path) {
  std::u16string text = path;
  if (!text.empty() && text.back() == u'\\') text.pop_back();
  std::vector<std::u16string> parts;
  if (text.empty()) return parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = text.find(u'\\', start);
    parts.push_back(text.substr(start, slash == std::u16string::npos ? std::u16string::npos : slash - start));
    if (slash == std::u16string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Whether the value's data lies where its node says, whole: inline data
// holds at most four bytes, and a data cell holds the whole run.
bool DataFits(hive_provider& store, const HiveValueNode& value) {
  if (value.Inline()) return value.DataSize() <= 4;
  if (value.DataSize() == 0) return true;
  const uint64_t cell = value.Get32(Hive::kValueData);
  return IsFollowable(cell) && static_cast<uint64_t>(ReadCellLength(store, cell)) >= value.DataSize() + 4ull;
}

constexpr uint32_t kNoValue = 0xFFFFFFFFu;

// The value count a key node stores, held to what its list cell can hold.
uint32_t HeldValueCount(hive_provider& store, const HiveKeyNode& self) {
  const uint32_t stored = self.Get32(Hive::kKeyValueCount);
  if (stored == 0) return 0;
  const uint32_t length = ReadCellLength(store, self.Get32(Hive::kKeyValueList));
  return length < 4 ? 0 : std::min(stored, (length - 4) / 4);
}

// The upper-cased name when every unit is plain ASCII: such a name matches
// another plain ASCII one exactly when these keys are equal.
bool PlainAsciiKey(const std::u16string& name, std::u16string& key) {
  key.resize(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t unit = name[i];
    if (unit >= 0x80) return false;
    key[i] = unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 0x20) : unit;
  }
  return true;
}

// Files the value of `name` at `position` under its key. The empty name in
// the 8-bit form matches nothing, so it goes with the names compared one by
// one, where that comparison says so.
void IndexValueName(hive_provider::ValueNameIndex& index, const std::u16string& name, bool narrow,
                    uint32_t position) {
  std::u16string key;
  if ((narrow && name.empty()) || !PlainAsciiKey(name, key))
    index.others.push_back(position);
  else
    index.ascii.emplace(std::move(key), position);
}


}  // namespace

boost::shared_ptr<file_reg> file_reg::Open(i_dir* directory, const std::u16string& name, bool readOnly, Error& error) {
  uint64_t root = 0;
  boost::shared_ptr<hive_provider> store = hive_provider::Open(directory, name, readOnly, error, root);
  if (!store) return boost::shared_ptr<file_reg>();
  return boost::shared_ptr<file_reg>(new file_reg(store, root));
}

uint64_t file_reg::FindSubKey(uint64_t list, const std::u16string& name, uint32_t depth) {
  HiveSubkeyList entries;
  if (!ReadSubkeyList(*store_, list, entries, depth > 0)) return 0;
  if (entries.Signature() == Hive::kRiSignature) {
    for (uint32_t i = 0; i < entries.Count(); ++i) {
      const uint32_t inner = entries.Entry(i);
      if (inner > Hive::kCellLimit) continue;
      const uint64_t found = FindSubKey(inner, name, depth + 1);
      if (found != 0) return found;
    }
    return 0;
  }
  for (uint32_t i = 0; i < entries.Count(); ++i) {
    HiveKeyNode node;
    if (!ReadKeyNode(*store_, entries.Entry(i), node)) continue;
    if (node.Matches(name)) return node.cell;
  }
  return 0;
}

void file_reg::CollectSubKeys(uint64_t list, uint32_t depth, std::vector<uint32_t>& nodes) {
  HiveSubkeyList entries;
  if (!ReadSubkeyList(*store_, list, entries, depth > 0)) return;
  if (entries.Signature() == Hive::kRiSignature) {
    for (uint32_t i = 0; i < entries.Count(); ++i) {
      const uint32_t inner = entries.Entry(i);
      if (inner <= Hive::kCellLimit) CollectSubKeys(inner, depth + 1, nodes);
    }
    return;
  }
  for (uint32_t i = 0; i < entries.Count(); ++i) nodes.push_back(entries.Entry(i));
}

uint64_t file_reg::FindIndexedSubKey(uint32_t list, uint32_t count, const std::u16string& name,
                                     const std::u16string& key) {
  hive_provider::ValueNameIndex* index = store_->FindSubkeyNameIndex(cell_);
  if (index == nullptr || index->list != list || index->count != count) {
    // Built from the lists as they stand: a miss here is a miss of the
    // full walk too.
    index = &store_->MakeSubkeyNameIndex(cell_);
    index->list = list;
    index->count = count;
    CollectSubKeys(list, 0, index->nodes);
    for (uint32_t i = 0; i < index->nodes.size(); ++i) {
      HiveKeyNode node;
      if (ReadKeyNode(*store_, index->nodes[i], node)) IndexValueName(*index, node.Name(), node.Narrow(), i);
    }
  }
  uint32_t found = kNoValue;
  const auto hit = index->ascii.find(key);
  if (hit != index->ascii.end()) found = hit->second;
  HiveKeyNode node;
  for (const uint32_t position : index->others) {
    if (position >= found) break;
    if (ReadKeyNode(*store_, index->nodes[position], node) && node.Matches(name)) found = position;
  }
  if (found == kNoValue) return 0;
  if (found < index->nodes.size() && ReadKeyNode(*store_, index->nodes[found], node) && node.Matches(name))
    return node.cell;
  store_->DropSubkeyNameIndex(cell_);
  return FindSubKey(list, name, 0);
}

void file_reg::NoteSubKeyAdded(uint32_t oldList, uint32_t oldCount, const std::u16string& name, uint64_t node) {
  hive_provider::ValueNameIndex* index = store_->FindSubkeyNameIndex(cell_);
  HiveKeyNode self;
  if (index == nullptr) return;
  if (name.empty() || index->list != oldList || index->count != oldCount || !ReadKeyNode(*store_, cell_, self) ||
      self.Get32(Hive::kKeySubkeyCount) != oldCount + 1) {
    store_->DropSubkeyNameIndex(cell_);
    return;
  }
  // A new name matches no other, so its place among the positions does not
  // change which one a lookup finds.
  index->list = self.Get32(Hive::kKeySubkeyList);
  index->count = self.Get32(Hive::kKeySubkeyCount);
  index->nodes.push_back(static_cast<uint32_t>(node));
  IndexValueName(*index, name, false, static_cast<uint32_t>(index->nodes.size() - 1));
}

boost::shared_ptr<file_reg> file_reg::OpenSubKey(const std::u16string& name) {
  HiveKeyNode self;
  if (!ReadKeyNode(*store_, cell_, self)) return boost::shared_ptr<file_reg>();
  const uint32_t list = self.Get32(Hive::kKeySubkeyList);
  const uint32_t count = self.Get32(Hive::kKeySubkeyCount);
  std::u16string key;
  const uint64_t found = count != 0 && PlainAsciiKey(name, key) ? FindIndexedSubKey(list, count, name, key)
                                                                : FindSubKey(list, name, 0);
  if (found == 0) return boost::shared_ptr<file_reg>();
  return boost::shared_ptr<file_reg>(new file_reg(store_, found));
}

boost::shared_ptr<ri_reg> file_reg::OpenKey(const std::u16string& path) {
  const std::vector<std::u16string> parts = SplitPath(path);
  if (parts.empty()) return boost::shared_ptr<ri_reg>();
  boost::shared_ptr<file_reg> key(new file_reg(store_, cell_));
  for (const std::u16string& part : parts) {
    key = key->OpenSubKey(part);
    if (!key) return boost::shared_ptr<ri_reg>();
  }
  return key;
}

boost::shared_ptr<file_reg> file_reg::OpenOrCreate(const std::u16string& path) {
  const std::vector<std::u16string> parts = SplitPath(path);
  if (parts.empty()) return boost::shared_ptr<file_reg>();
  boost::shared_ptr<file_reg> key(new file_reg(store_, cell_));
  for (const std::u16string& part : parts) {
    boost::shared_ptr<file_reg> next = key->OpenSubKey(part);
    if (!next) next = key->CreateSubKey(part);
    if (!next) return boost::shared_ptr<file_reg>();
    key = next;
  }
  return key;
}

boost::shared_ptr<rio_reg> file_reg::OpenOrCreateKey(const std::u16string& path) { return OpenOrCreate(path); }

boost::shared_ptr<ro_reg> file_reg::CreateKey(const std::u16string& path) { return OpenOrCreate(path); }

std::u16string file_reg::GetName() {
  HiveKeyNode self;
  if (!ReadKeyNode(*store_, cell_, self)) return std::u16string();
  return self.Name();
}

// The counts a key node stores, held to what its lists can hold: a damaged
// count must not send a caller through billions of empty entries.
uint32_t file_reg::GetSubKeyCount() {
  HiveKeyNode self;
  if (!ReadKeyNode(*store_, cell_, self)) return 0;
  const uint32_t stored = self.Get32(Hive::kKeySubkeyCount);
  uint16_t signature = 0;
  uint32_t count = 0;
  const uint64_t list = self.Get32(Hive::kKeySubkeyList);
  if (stored == 0 || !ReadSubkeyListHead(*store_, list, signature, count, false)) return 0;
  uint64_t entries = count;
  if (signature == Hive::kRiSignature) {
    HiveSubkeyList index;
    if (!ReadSubkeyList(*store_, list, index, false)) return 0;
    entries = 0;
    for (uint32_t i = 0; i < index.Count() && index.Entry(i) <= Hive::kCellLimit; ++i) {
      uint16_t leafSignature = 0;
      uint32_t leafCount = 0;
      if (ReadSubkeyListHead(*store_, index.Entry(i), leafSignature, leafCount, true)) entries += leafCount;
    }
  }
  return static_cast<uint32_t>(std::min<uint64_t>(stored, entries));
}

uint32_t file_reg::GetValueCount() {
  HiveKeyNode self;
  if (!ReadKeyNode(*store_, cell_, self)) return 0;
  return HeldValueCount(*store_, self);
}

uint64_t file_reg::SubKeyAt(uint32_t index) {
  HiveKeyNode self;
  uint16_t signature = 0;
  uint32_t count = 0;
  if (!ReadKeyNode(*store_, cell_, self)) return 0;
  uint64_t list = self.Get32(Hive::kKeySubkeyList);
  if (!ReadSubkeyListHead(*store_, list, signature, count, false)) return 0;
  // Only the heads of the lists and the one entry are read, so that walking
  // every subkey by index stays linear.
  if (signature == Hive::kRiSignature) {
    HiveSubkeyList index_list;
    if (!ReadSubkeyList(*store_, list, index_list, false)) return 0;
    bool found = false;
    for (uint32_t i = 0; i < index_list.Count() && !found; ++i) {
      const uint32_t inner = index_list.Entry(i);
      if (inner > Hive::kCellLimit) break;
      if (!ReadSubkeyListHead(*store_, inner, signature, count, true)) return 0;
      if (count > index) {
        list = inner;
        found = true;
      } else {
        index -= count;
      }
    }
    if (!found) return 0;
  }
  if (index >= count) return 0;
  uint8_t entry[4];
  if (!store_->ReadCell(list + 4 + static_cast<uint64_t>(index) * SubkeyListEntrySize(signature), entry, sizeof entry))
    return 0;
  return GetLE32(entry);
}

std::u16string file_reg::GetSubKeyName(uint32_t index) {
  HiveKeyNode node;
  const uint64_t cell = SubKeyAt(index);
  if (cell == 0 || !ReadKeyNode(*store_, cell, node)) return std::u16string();
  return node.Name();
}

boost::shared_ptr<file_reg> file_reg::OpenSubKeyAt(uint32_t index) {
  HiveKeyNode node;
  const uint64_t cell = SubKeyAt(index);
  if (cell == 0 || !ReadKeyNode(*store_, cell, node)) return boost::shared_ptr<file_reg>();
  return boost::shared_ptr<file_reg>(new file_reg(store_, node.cell));
}

uint64_t file_reg::ValueAt(uint32_t index) {
  HiveKeyNode self;
  if (!ReadKeyNode(*store_, cell_, self) || index >= self.Get32(Hive::kKeyValueCount)) return 0;
  const uint64_t list = self.Get32(Hive::kKeyValueList);
  if (!IsFollowable(list)) return 0;
  uint8_t entry[4];
  if (!store_->ReadCell(list + 4ull * index, entry, sizeof entry)) return 0;
  return GetLE32(entry);
}

std::u16string file_reg::GetValueName(uint32_t index) {
  HiveValueNode value;
  if (!ReadValueNode(*store_, ValueAt(index), value)) return std::u16string();
  return value.Name();
}


bool file_reg::ValueMatchesAt(uint64_t list, uint32_t position, const std::u16string& name) {
  uint8_t entry[4];
  HiveValueNode value;
  return store_->ReadCell(list + 4ull * position, entry, sizeof entry) &&
         ReadValueNode(*store_, GetLE32(entry), value) && value.Matches(name);
}

uint32_t file_reg::ScanValues(uint64_t list, uint32_t count, const std::u16string& name,
                              hive_provider::ValueNameIndex* index) {
  // The list in one read; the count is already held to the list's cell.
  std::vector<uint8_t> entries(4 * static_cast<size_t>(count));
  if (!store_->ReadCell(list, entries.data(), static_cast<uint32_t>(entries.size()))) return kNoValue;
  uint32_t found = kNoValue;
  for (uint32_t i = 0; i < count; ++i) {
    HiveValueNode value;
    if (!ReadValueNode(*store_, GetLE32(&entries[4 * i]), value)) continue;
    if (found == kNoValue && value.Matches(name)) {
      found = i;
      if (index == nullptr) break;
    }
    if (index != nullptr) IndexValueName(*index, value.Name(), value.Narrow(), i);
  }
  return found;
}

uint32_t file_reg::FindValueIndex(const std::u16string& name) {
  HiveKeyNode self;
  if (!ReadKeyNode(*store_, cell_, self)) return kNoValue;
  const uint32_t count = HeldValueCount(*store_, self);
  if (count == 0) return kNoValue;
  const uint32_t list = self.Get32(Hive::kKeyValueList);
  std::u16string key;
  // Names beyond ASCII fold in ways the index does not model: read them all.
  if (!PlainAsciiKey(name, key)) return ScanValues(list, count, name, nullptr);
  hive_provider::ValueNameIndex* index = store_->FindValueNameIndex(cell_);
  if (index == nullptr || index->list != list || index->count != count) {
    // Built from the list as it stands, the index answers "not there" only
    // for what a full read would not find either.
    index = &store_->MakeValueNameIndex(cell_);
    index->list = list;
    index->count = count;
    return ScanValues(list, count, name, index);
  }
  uint32_t found = kNoValue;
  const auto hit = index->ascii.find(key);
  if (hit != index->ascii.end()) found = hit->second;
  for (const uint32_t position : index->others) {
    if (position >= found) break;
    if (ValueMatchesAt(list, position, name)) found = position;
  }
  if (found == kNoValue || ValueMatchesAt(list, found, name)) return found;
  // A hit that does not read back means the index went wrong somewhere.
  store_->DropValueNameIndex(cell_);
  return ScanValues(list, count, name, nullptr);
}

void file_reg::NoteValueAdded(uint32_t oldList, uint32_t oldCount, uint32_t newList, const std::u16string& name,
                              bool narrow) {
  hive_provider::ValueNameIndex* index = store_->FindValueNameIndex(cell_);
  if (oldCount == 0) index = &store_->MakeValueNameIndex(cell_);
  else if (index == nullptr || index->list != oldList || index->count != oldCount) {
    store_->DropValueNameIndex(cell_);
    return;
  }
  index->list = newList;
  index->count = oldCount + 1;
  IndexValueName(*index, name, narrow, oldCount);
}

uint64_t file_reg::FindValue(const std::u16string& name) {
  const uint32_t index = FindValueIndex(name);
  return index == 0xFFFFFFFFu ? 0 : ValueAt(index);
}

bool file_reg::QueryValue(const std::u16string& name, void* buffer, uint32_t& size, uint32_t& type) {
  const uint32_t capacity = size;
  size = 0;
  type = 0;
  HiveValueNode value;
  if (!ReadValueNode(*store_, FindValue(name), value)) return false;
  type = value.Type();
  size = value.DataSize();
  if (capacity < size) return false;
  if (size == 0) return true;
  if (!DataFits(*store_, value)) return false;
  if (value.Inline()) {
    std::memcpy(buffer, value.bytes.data() + Hive::kValueData, size);
    return true;
  }
  return store_->ReadCell(value.Get32(Hive::kValueData), buffer, size);
}

bool file_reg::GetValue(const std::u16string& name, void* buffer, uint32_t& size) {
  uint32_t type = 0;
  return QueryValue(name, buffer, size, type);
}

std::u16string file_reg::GetStringValue(const std::u16string& name, const std::u16string& defaultText) {
  HiveValueNode value;
  if (!ReadValueNode(*store_, FindValue(name), value) || value.Type() != kRegSz || !DataFits(*store_, value))
    return defaultText;
  uint32_t size = value.DataSize();
  uint32_t type = 0;
  std::vector<uint8_t> data(static_cast<size_t>(size) + 4, 0);
  if (!QueryValue(name, data.data(), size, type)) return defaultText;
  std::u16string text;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(GetLE16(&data[i]));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

uint32_t file_reg::GetDWordValue(const std::u16string& name, uint32_t defaultValue) {
  uint8_t data[4] = {0, 0, 0, 0};
  uint32_t size = sizeof data;
  uint32_t type = 0;
  if (!QueryValue(name, data, size, type) || type != kRegDword) return defaultValue;
  return GetLE32(data);
}

std::unique_ptr<uint8_t[]> file_reg::ReadValueData(uint32_t index, uint32_t& size, uint32_t& type) {
  size = 0;
  type = 0;
  HiveValueNode value;
  if (!ReadValueNode(*store_, ValueAt(index), value)) return nullptr;
  size = value.DataSize();
  type = value.Type();
  if (!DataFits(*store_, value)) return nullptr;
  std::unique_ptr<uint8_t[]> data(new uint8_t[static_cast<size_t>(size) + 4]());
  if (value.Inline()) {
    std::memcpy(data.get(), value.bytes.data() + Hive::kValueData, 4);
  } else if (size != 0 && !store_->ReadCell(value.Get32(Hive::kValueData), data.get(), size)) {
    return nullptr;
  }
  return data;
}

}  // namespace Common
