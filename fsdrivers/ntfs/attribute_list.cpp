#include "fsdrivers/ntfs/attribute_list.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/ntfs_errors.h"
#include "fsdrivers/ntfs/upcase.h"

namespace ntfs {

using Common::GetLE16;
using Common::GetLE32;
using Common::GetLE64;
using Common::PutLE16;
using Common::PutLE32;
using Common::PutLE64;

uint32_t AttributeListEntry::Type() const { return GetLE32(bytes_.data() + layout::ale::kType); }
uint16_t AttributeListEntry::RecordLength() const { return GetLE16(bytes_.data() + layout::ale::kLength); }
uint8_t AttributeListEntry::NameLength() const { return bytes_[layout::ale::kNameLength]; }
uint8_t AttributeListEntry::NameOffset() const { return bytes_[layout::ale::kNameOffset]; }
uint64_t AttributeListEntry::LowestVcn() const { return GetLE64(bytes_.data() + layout::ale::kStartVcn); }
uint64_t AttributeListEntry::FileReference() const { return GetLE64(bytes_.data() + layout::ale::kReference); }
uint16_t AttributeListEntry::AttributeId() const { return GetLE16(bytes_.data() + layout::ale::kInstance); }

std::u16string AttributeListEntry::Name() const {
  std::u16string name(NameLength(), u'\0');
  for (size_t i = 0; i < name.size(); ++i)
    name[i] = static_cast<char16_t>(GetLE16(bytes_.data() + NameOffset() + 2 * i));
  return name;
}

bool AttributeListEntry::NameEquals(const std::u16string& name) const {
  if (name.size() != NameLength()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (GetLE16(bytes_.data() + NameOffset() + 2 * i) != static_cast<uint16_t>(name[i])) return false;
  return true;
}

void AttributeList::Parse(const uint8_t* buffer, uint32_t size) {
  uint32_t at = 0;
  while (at < size) {
    if (size - at < 4 || GetLE32(buffer + at) == kAttrEnd) break;
    if (size - at < kListEntryHeaderSize) NTFS_CORRUPTED();
    const uint8_t* e = buffer + at;
    const uint32_t length = GetLE16(e + layout::ale::kLength);
    if (length < kListEntryHeaderSize || length > size - at) NTFS_CORRUPTED();
    const uint32_t nameLength = e[layout::ale::kNameLength];
    if (nameLength != 0 && e[layout::ale::kNameOffset] + 2u * nameLength > length) NTFS_CORRUPTED();
    Add(AttributeListEntry(std::vector<uint8_t>(e, e + length)));
    at += length;
  }
}

void AttributeList::Add(AttributeListEntry entry) {
  const uint32_t type = entry.Type();
  map_[type].push_back(std::move(entry));
}

AttributeListEntry AttributeList::MakeEntry(const uint8_t* header, uint64_t fileReference) {
  const uint32_t nameLength = AttrNameLength(header);
  const uint32_t length = kListEntryHeaderSize + 2 * nameLength;
  std::vector<uint8_t> e(length, 0);
  PutLE32(e.data() + layout::ale::kType, AttrType(header));
  PutLE16(e.data() + layout::ale::kLength, static_cast<uint16_t>(length));
  e[layout::ale::kNameLength] = static_cast<uint8_t>(nameLength);
  e[layout::ale::kNameOffset] = kListEntryHeaderSize;
  PutLE64(e.data() + layout::ale::kStartVcn, AttrNonResident(header) ? AttrLowestVcn(header) : 0);
  PutLE64(e.data() + layout::ale::kReference, fileReference);
  PutLE16(e.data() + layout::ale::kInstance, AttrInstance(header));
  std::memcpy(e.data() + kListEntryHeaderSize, header + AttrNameOffset(header), 2 * nameLength);
  return AttributeListEntry(std::move(e));
}

AttributeList::Position AttributeList::Find(uint32_t type, const std::u16string& name, uint64_t lowestVcn,
                                            bool withReference, uint64_t fileReference, uint16_t attributeId) const {
  auto it = map_.find(type);
  if (it == map_.end()) return {};
  for (size_t i = 0; i < it->second.size(); ++i) {
    const AttributeListEntry& e = it->second[i];
    if (e.LowestVcn() != lowestVcn || !e.NameEquals(name)) continue;
    if (withReference && (e.FileReference() != fileReference || e.AttributeId() != attributeId)) continue;
    return {type, i, false};
  }
  return {};
}

AttributeList::Position AttributeList::FindById(uint32_t type, uint64_t fileReference, uint16_t attributeId) const {
  auto it = map_.find(type);
  if (it == map_.end()) return {};
  for (size_t i = 0; i < it->second.size(); ++i) {
    const AttributeListEntry& e = it->second[i];
    if (e.FileReference() == fileReference && e.AttributeId() == attributeId) return {type, i, false};
  }
  return {};
}

AttributeList::Position AttributeList::First() const {
  if (map_.empty()) return {};
  return {map_.begin()->first, 0, false};
}

AttributeList::Position AttributeList::Next(Position p) const {
  if (p.end) return p;
  auto it = map_.find(p.type);
  if (it == map_.end()) return {};
  if (p.index + 1 < it->second.size()) return {p.type, p.index + 1, false};
  ++it;
  if (it == map_.end()) return {};
  return {it->first, 0, false};
}

bool AttributeList::Erase(Position p) {
  if (p.end) return false;
  auto it = map_.find(p.type);
  if (it == map_.end() || p.index >= it->second.size()) return false;
  it->second.erase(it->second.begin() + static_cast<std::ptrdiff_t>(p.index));
  if (it->second.empty()) map_.erase(it);
  return true;
}

uint32_t AttributeList::GetSize() const {
  uint32_t size = 0;
  for (const auto& type : map_)
    for (const AttributeListEntry& e : type.second) size += (e.RecordLength() + 7u) & ~7u;
  return size;
}

uint8_t* AttributeList::Serialize(uint8_t* output, const UpcaseTable& upcase) {
  uint8_t* out = output;
  for (auto& type : map_) {
    std::stable_sort(type.second.begin(), type.second.end(),
                     [&](const AttributeListEntry& a, const AttributeListEntry& b) {
                       const std::u16string na = a.Name(), nb = b.Name();
                       int c = CompareNameStrings(upcase, na, nb, false);
                       if (c == 0) c = CompareNameStrings(upcase, na, nb, true);
                       if (c != 0) return c < 0;
                       return a.LowestVcn() < b.LowestVcn();
                     });
    for (const AttributeListEntry& e : type.second) {
      const uint32_t length = e.RecordLength();
      const uint32_t padded = (length + 7u) & ~7u;
      std::memcpy(out, e.Bytes().data(), length);
      // The padding is zeros, never whatever the buffer held.
      std::memset(out + length, 0, padded - length);
      PutLE16(out + layout::ale::kLength, static_cast<uint16_t>(padded));
      out += padded;
    }
  }
  return output;
}

}  // namespace ntfs
