// Setting one extended attribute of an inode. The inode's whole set is read,
// changed and laid out again: as much as fits in the inode's own area, the
// rest in one attribute block. A block is never changed in place: the new
// set goes to a fresh block (data class), the inode names it (inode class)
// and only then does the old block go, so a cut leaves the old set or the
// new one.
#include <ext2fs/ext2_ext_attr.h>
#include <ext2fs/ext2fs.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "common/endian.h"
#include "common/line_tag.h"
#include "fsdrivers/extfs/extfs_driver.h"

using Common::GetLE16;
using Common::GetLE32;
using Common::PutLE16;
using Common::PutLE32;

namespace extfs {

namespace {

constexpr uint32_t kXattrMagic = 0xEA020000;
constexpr uint32_t kCompatExtAttr = 0x0008;
constexpr uint32_t kEntryHeader = 16;
constexpr uint32_t kBlockHeader = 32;
constexpr uint8_t kIndexAclAccess = 2, kIndexAclDefault = 3;

uint32_t Padded(uint32_t n) { return (n + 3) & ~3u; }
uint32_t EntryBytes(size_t nameLength) { return Padded(kEntryHeader + static_cast<uint32_t>(nameLength)); }

struct Attribute {
  uint8_t index;
  std::string name;  // without its prefix
  std::vector<uint8_t> value;
};

bool SortsBefore(const Attribute& a, const Attribute& b) {
  return std::make_tuple(a.index, a.name.size(), a.name) < std::make_tuple(b.index, b.name.size(), b.name);
}

// The stored index and name of a full attribute name; false for a name
// this volume cannot keep.
bool Split(const std::string& full, uint8_t* index, std::string* name) {
  struct Prefix {
    const char* text;
    uint8_t index;
    bool whole;  // the full name, nothing after it
  };
  static const Prefix kPrefixes[] = {{"system.posix_acl_access", kIndexAclAccess, true},
                                     {"system.posix_acl_default", kIndexAclDefault, true},
                                     {"system.richacl", 8, true},
                                     {"user.", 1, false},
                                     {"trusted.", 4, false},
                                     {"lustre.", 5, false},
                                     {"security.", 6, false},
                                     {"system.", 7, false}};
  for (const Prefix& p : kPrefixes) {
    const size_t n = std::strlen(p.text);
    if (full.compare(0, n, p.text) != 0) continue;
    if (p.whole && full.size() != n) continue;
    *index = p.index;
    *name = full.substr(n);
    // Inline data lives under "system.data": never set from outside.
    if (p.index == 7 && *name == "data") return false;
    return p.whole || !name->empty();
  }
  return false;
}

// The standard ACL form (version 2, every entry 8 bytes) as ext keeps it
// (version 1, the owner, group, mask and other entries without an id).
std::vector<uint8_t> AclToDisk(const uint8_t* value, uint64_t size) {
  if (size < 4 || (size - 4) % 8 != 0 || GetLE32(value) != 2) EXTFS_FAIL(Common::kErrFileCorrupted);
  std::vector<uint8_t> out(4);
  PutLE32(out.data(), 1);
  for (uint64_t at = 4; at < size; at += 8) {
    const uint16_t tag = GetLE16(value + at), permissions = GetLE16(value + at + 2);
    const bool withId = tag == 2 || tag == 8;
    if (!withId && tag != 1 && tag != 4 && tag != 16 && tag != 32) EXTFS_FAIL(Common::kErrFileCorrupted);
    const size_t put = out.size();
    out.resize(put + (withId ? 8 : 4));
    PutLE16(out.data() + put, tag);
    PutLE16(out.data() + put + 2, permissions);
    if (withId) PutLE32(out.data() + put + 4, GetLE32(value + at + 4));
  }
  return out;
}

// The entries of one area; `base` is where value offsets count from.
void ReadEntries(const uint8_t* base, const uint8_t* first, uint32_t end, uint32_t valuesEnd,
                 std::vector<Attribute>& out) {
  uint32_t at = static_cast<uint32_t>(first - base);
  while (at + 4 <= end && GetLE32(base + at) != 0) {
    if (end - at < kEntryHeader) EXTFS_CORRUPTED();
    const uint8_t* e = base + at;
    const uint32_t nameLength = e[0];
    const uint32_t valueOffset = GetLE16(e + 2), valueSize = GetLE32(e + 8);
    if (at + EntryBytes(nameLength) > end || valueOffset > valuesEnd || valueSize > valuesEnd - valueOffset)
      EXTFS_CORRUPTED();
    // A value in an inode of its own is not moved by this writer.
    if (GetLE32(e + 4) != 0) EXTFS_FAIL(Common::kErrNotSupported);
    Attribute a;
    a.index = e[1];
    a.name.assign(reinterpret_cast<const char*>(e + kEntryHeader), nameLength);
    a.value.assign(base + valueOffset, base + valueOffset + valueSize);
    out.push_back(std::move(a));
    at += EntryBytes(nameLength);
  }
}

// The hash of one entry, as the library computes it for the checker.
uint32_t EntryHash(const Attribute& a) {
  std::vector<uint8_t> native(sizeof(ext2_ext_attr_entry) + a.name.size() + 4, 0);
  auto* entry = reinterpret_cast<ext2_ext_attr_entry*>(native.data());
  entry->e_name_len = static_cast<uint8_t>(a.name.size());
  entry->e_name_index = a.index;
  entry->e_value_size = static_cast<uint32_t>(a.value.size());
  std::memcpy(native.data() + sizeof(ext2_ext_attr_entry), a.name.data(), a.name.size());
  std::vector<uint8_t> value(Padded(static_cast<uint32_t>(a.value.size())) + 4, 0);
  if (!a.value.empty()) std::memcpy(value.data(), a.value.data(), a.value.size());
  return ext2fs_ext_attr_hash_entry(entry, value.data());
}

// Lays `list` out: entries from `first` up (value offsets from `base`),
// values down from `valuesEnd`, a zero word after the last entry. Answers
// how many entries it placed, from the front.
size_t Lay(const std::vector<Attribute>& list, size_t from, uint8_t* base, uint32_t first, uint32_t valuesEnd) {
  uint32_t entry = first, value = valuesEnd;
  size_t placed = from;
  for (; placed < list.size(); ++placed) {
    const Attribute& a = list[placed];
    const uint32_t need = EntryBytes(a.name.size());
    const uint32_t size = Padded(static_cast<uint32_t>(a.value.size()));
    if (static_cast<uint64_t>(entry) + need + 4 + size > value) break;
    uint8_t* e = base + entry;
    e[0] = static_cast<uint8_t>(a.name.size());
    e[1] = a.index;
    value -= size;
    PutLE16(e + 2, static_cast<uint16_t>(a.value.empty() ? 0 : value));
    PutLE32(e + 4, 0);
    PutLE32(e + 8, static_cast<uint32_t>(a.value.size()));
    PutLE32(e + 12, EntryHash(a));
    std::memcpy(e + kEntryHeader, a.name.data(), a.name.size());
    if (!a.value.empty()) std::memcpy(base + value, a.value.data(), a.value.size());
    entry += need;
  }
  PutLE32(base + entry, 0);
  return placed;
}

// Where the inode's own attribute area starts and how long it is; 0 bytes
// for an inode that has none.
uint32_t OwnArea(const ExtfsInode& inode, uint32_t inodeSize, uint32_t* start) {
  *start = 0;
  if (inodeSize <= 128) return 0;
  const uint32_t at = 128 + GetLE16(inode.Raw() + 0x80);
  if (at % 4 != 0 || at + 4 + kEntryHeader + 4 > inodeSize) return 0;
  *start = at;
  return inodeSize - at;
}

}  // namespace

void ExtfsDriver::ExtfsDirectory::SetExtendedAttribute(const std::u16string& leaf, const std::string& full,
                                                       const void* value, uint64_t size) {
  auto* driver = static_cast<ExtfsDriver*>(Driver());
  driver->RequireWritable();
  if ((GetLE32(driver->Superblock() + 0x5C) & kCompatExtAttr) == 0) EXTFS_FAIL(Common::kErrNotSupported);
  Attribute wanted;
  if (!Split(full, &wanted.index, &wanted.name) || wanted.name.size() > 255) EXTFS_FAIL(Common::kErrNotSupported);
  const uint8_t* bytes = static_cast<const uint8_t*>(value);
  if (size > driver->BlockSize()) EXTFS_FAIL(Common::kErrDiskFull);
  if (wanted.index == kIndexAclAccess || wanted.index == kIndexAclDefault)
    wanted.value = AclToDisk(bytes, size);
  else if (size != 0)
    wanted.value.assign(bytes, bytes + size);

  std::unique_ptr<ExtfsIterator> it(Positioned(leaf));
  ExtfsInode inode(driver, it->InodeNumber());
  const uint32_t inodeSize = driver->InodeSize();
  const uint32_t blockSize = driver->BlockSize();

  // The set as it is.
  std::vector<Attribute> list;
  uint32_t start = 0;
  const uint32_t own = OwnArea(inode, inodeSize, &start);
  if (own != 0 && GetLE32(inode.Raw() + start) == kXattrMagic) {
    const uint8_t* base = inode.Raw() + start + 4;
    ReadEntries(base, base, own - 4, own - 4, list);
  }
  const uint64_t oldBlock = inode.XattrBlock();
  uint32_t oldReferences = 0;
  if (oldBlock != 0) {
    FileSystemDriver::BlockRef b = driver->ReadBlock(oldBlock);
    if (GetLE32(b.Data()) != kXattrMagic || GetLE32(b.Data() + 8) != 1) EXTFS_CORRUPTED();
    oldReferences = GetLE32(b.Data() + 4);
    if (oldReferences == 0) EXTFS_CORRUPTED();
    ReadEntries(b.Data(), b.Data() + kBlockHeader, blockSize, blockSize, list);
  }

  // The set as it is to be.
  auto same = [&](const Attribute& a) { return a.index == wanted.index && a.name == wanted.name; };
  list.erase(std::remove_if(list.begin(), list.end(), same), list.end());
  list.push_back(wanted);
  std::stable_sort(list.begin(), list.end(), SortsBefore);

  // The inode's area first, then one block for the rest.
  size_t inInode = 0;
  std::vector<uint8_t> area(own, 0);
  if (own != 0) {
    PutLE32(area.data(), kXattrMagic);
    inInode = Lay(list, 0, area.data() + 4, 0, own - 4);
    if (inInode == 0) std::fill(area.begin(), area.end(), 0);
  }
  std::vector<uint8_t> block;
  if (inInode < list.size()) {
    block.assign(blockSize, 0);
    PutLE32(block.data(), kXattrMagic);
    PutLE32(block.data() + 4, 1);
    PutLE32(block.data() + 8, 1);
    if (Lay(list, inInode, block.data(), kBlockHeader, blockSize) != list.size()) EXTFS_FAIL(Common::kErrDiskFull);
    ext2fs_ext_attr_block_rehash(reinterpret_cast<ext2_ext_attr_header*>(block.data()),
                                 reinterpret_cast<ext2_ext_attr_entry*>(block.data() + blockSize));
  }

  uint64_t newBlock = 0;
  if (!block.empty()) {
    newBlock = driver->AllocateBlock(driver->InodeGoal(inode.Number()));
    FileSystemDriver::BlockRef w = driver->Modify(newBlock, kWriteData, false);
    std::memcpy(w.Data(), block.data(), blockSize);
  }
  if (own != 0) std::memcpy(inode.MutableRaw() + start, area.data(), own);
  inode.SetXattrBlock(newBlock);
  if (newBlock != 0) inode.AdjustBlocks(1);
  if (oldBlock != 0) inode.AdjustBlocks(-1);
  inode.SetTime(1, driver->NowMs());
  inode.Store(kWriteInodes);
  if (oldBlock != 0) {
    if (oldReferences <= 1) {
      driver->FreeBlocks(oldBlock, 1);
    } else {
      // Other inodes keep the old block: it only loses this one.
      FileSystemDriver::BlockRef w = driver->Modify(oldBlock, kWriteReleased);
      PutLE32(w.Data() + 4, oldReferences - 1);
    }
  }
  driver->Commit();
}

}  // namespace extfs
