/*
 * Loads and checks two volume-wide tables, the uppercase mapping and the attribute definitions,
 * and orders names by the first. Each Load fetches the record's unnamed data and passes it to
 * LoadFromBytes, which builds a new table aside and swaps it in only once the whole input is
 * accepted. CompareNames folds through the uppercase table, so that table must be loaded before
 * names are compared without case.
 */
#include "fsdrivers/ntfs/upcase.h"

#include <algorithm>

#include "common/endian.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_errors.h"

namespace ntfs {

using Common::GetLE16;
using Common::GetLE32;
using Common::GetLE64;

void UpcaseTable::LoadFromBytes(const uint8_t* bytes, uint32_t size) {
  std::vector<uint16_t> table(size / 2);
  if (table.empty()) NTFS_CORRUPTED();
  for (size_t c = 0; c < table.size(); ++c) table[c] = GetLE16(bytes + 2 * c);
  // Runs after the whole table is filled, because an entry may point forward. Folding must settle
  // in one step: if 0x61 maps to 0x41, entry 0x41 must hold 0x41.
  for (uint32_t c = 0; c < table.size(); ++c) {
    const uint16_t u = table[c];
    // An uppercase form outside a short table cannot be checked; it is
    // refused rather than read past the table.
    if (u != c && (u >= table.size() || table[u] != u)) NTFS_CORRUPTED();
    if (c < 128 && u != ((c >= 'a' && c <= 'z') ? c - 32 : c)) NTFS_CORRUPTED();
    // Only unit 0 may fold to 0.
    if (c != 0 && u == 0) NTFS_CORRUPTED();
  }
  table_.swap(table);
}

void UpcaseTable::Load(FileRecord& record, ClusterSource& volume) {
  auto data = record.GetAttribute(kAttrData, u"");
  if (!data) NTFS_CORRUPTED();
  if (data->Size() > 0xFFFFFFFFull) Throw(COMMON_LINE_TAG, Common::kErrFileRead);
  const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(data->Size(), kUpcaseBytes));
  std::vector<uint8_t> bytes(size);
  if (data->Read(volume, 0, bytes.data(), size) != size) Throw(COMMON_LINE_TAG, Common::kErrFileRead);
  LoadFromBytes(bytes.data(), size);
}

// Orders by unsigned 16-bit units, then by length. Without case, "ab" against "ABC" matches for 2
// units and gives -1 as the shorter; with case, 0x61 against 0x41 gives 1 at once.
int CompareNames(const UpcaseTable& upcase, const char16_t* a, uint32_t lengthA, const char16_t* b, uint32_t lengthB,
                 bool caseSensitive) {
  const uint32_t n = lengthA < lengthB ? lengthA : lengthB;
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t x = static_cast<uint16_t>(a[i]);
    uint16_t y = static_cast<uint16_t>(b[i]);
    if (!caseSensitive) {
      x = upcase.Fold(x);
      y = upcase.Fold(y);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  if (lengthA == lengthB) return 0;
  return lengthA < lengthB ? -1 : 1;
}

int CompareNameStrings(const UpcaseTable& upcase, const std::u16string& a, const std::u16string& b,
                       bool caseSensitive) {
  return CompareNames(upcase, a.data(), static_cast<uint32_t>(a.size()), b.data(), static_cast<uint32_t>(b.size()),
                      caseSensitive);
}

void AttrDefTable::LoadFromBytes(const uint8_t* bytes, uint64_t size) {
  std::map<uint32_t, AttrDefinition> entries;
  for (uint64_t at = 0; at < size; at += kAttrDefEntrySize) {
    if (size - at < kAttrDefEntrySize) NTFS_CORRUPTED();
    const uint8_t* e = bytes + at;
    AttrDefinition d;
    // The name field is 64 units, 128 bytes up to 0x80; a name filling it has no terminator.
    for (uint32_t i = 0; i < 64; ++i) {
      const char16_t c = static_cast<char16_t>(GetLE16(e + 2 * i));
      if (c == 0) break;
      d.name.push_back(c);
    }
    d.type = GetLE32(e + 0x80);
    d.displayRule = GetLE32(e + 0x84);
    d.collationRule = GetLE32(e + 0x88);
    d.flags = GetLE32(e + 0x8C);
    d.minimumSize = GetLE64(e + 0x90);
    d.maximumSize = GetLE64(e + 0x98);
    // A bitmap minimum of 0 is raised to 8, and the maximum with it where needed, so the minimum
    // does not end up above it.
    if (d.type == kAttrBitmap && d.minimumSize == 0) {
      d.minimumSize = 8;
      if (d.maximumSize < 8) d.maximumSize = 8;
    }
    entries.emplace(d.type, d);
    // The end entry is itself stored, and bytes after it are never examined, not even for a
    // partial entry.
    if (d.type == kAttrEnd) break;
  }
  entries_.swap(entries);
}

void AttrDefTable::Load(FileRecord& record, ClusterSource& volume) {
  auto data = record.GetAttribute(kAttrData, u"");
  if (!data) NTFS_CORRUPTED();
  // A table of every type fits in a few pages; more is not a table.
  if (data->Size() > kAttrDefEntrySize * 4096ull) NTFS_CORRUPTED();
  // The limit above is 655,360 bytes, so the 32-bit cast of the size in the read loses nothing.
  std::vector<uint8_t> bytes(static_cast<size_t>(data->Size()));
  if (data->Read(volume, 0, bytes.data(), static_cast<uint32_t>(bytes.size())) != bytes.size())
    Throw(COMMON_LINE_TAG, Common::kErrFileRead);
  LoadFromBytes(bytes.data(), bytes.size());
}

// The pointer refers into the map and dangles after the next successful load.
const AttrDefinition* AttrDefTable::Find(uint32_t type) const {
  auto it = entries_.find(type);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace ntfs
