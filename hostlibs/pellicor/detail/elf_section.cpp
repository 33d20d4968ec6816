#include "hostlibs/pellicor/detail/elf_section.h"

#include <cstring>
#include <vector>

#include "common/endian.h"

namespace Pellicor {

namespace {

constexpr uint64_t kTagBase = 0x70656C6C00030000ull;

constexpr uint8_t kClass32 = 1;
constexpr uint8_t kClass64 = 2;
constexpr uint8_t kDataLittle = 1;
constexpr uint32_t kSectionNoBits = 8;
constexpr uint16_t kIndexExtended = 0xFFFF;  // SHN_XINDEX
// Bounds on what a sane module carries; beyond them the file is not one.
constexpr uint64_t kMaxHeaderTable = 64ull << 20;
constexpr uint64_t kMaxNameTable = 16ull << 20;

// Field positions of the two classes.
struct Layout {
  size_t headerSize;
  size_t shoff, shentsize, shnum, shstrndx;  // in the file header
  size_t entrySize;                          // minimum section header size
  size_t name, type, offset, size, link;     // in a section header
  bool wide;                                 // 64-bit offsets and sizes
};

constexpr Layout kElf32{52, 0x20, 0x2E, 0x30, 0x32, 40, 0, 4, 16, 20, 24, false};
constexpr Layout kElf64{64, 0x28, 0x3A, 0x3C, 0x3E, 64, 0, 4, 24, 32, 40, true};

struct SectionHeader {
  uint32_t name;
  uint32_t type;
  uint64_t offset;
  uint64_t size;
  uint32_t link;
};

SectionHeader DecodeSection(const Layout& l, const uint8_t* p) {
  SectionHeader s;
  s.name = Common::GetLE32(p + l.name);
  s.type = Common::GetLE32(p + l.type);
  s.offset = l.wide ? Common::GetLE64(p + l.offset) : Common::GetLE32(p + l.offset);
  s.size = l.wide ? Common::GetLE64(p + l.size) : Common::GetLE32(p + l.size);
  s.link = Common::GetLE32(p + l.link);
  return s;
}

}  // namespace

Outcome FindElfSection(ModuleFile& file, const std::string& name, FileRange& range,
                       Failure& failure) {
  if (file.Size() < 16) return Outcome::Absent;
  std::vector<uint8_t> ident;
  if (file.ReadAt(0, 16, ident, failure) != Outcome::Found) return Outcome::Failed;
  if (std::memcmp(ident.data(), "\x7F" "ELF", 4) != 0) return Outcome::Absent;
  if (ident[5] != kDataLittle) return Outcome::Absent;
  const Layout* layout;
  if (ident[4] == kClass32) {
    layout = &kElf32;
  } else if (ident[4] == kClass64) {
    layout = &kElf64;
  } else {
    return Outcome::Absent;
  }
  const Layout& l = *layout;

  std::vector<uint8_t> header;
  if (file.Size() < l.headerSize) return Fail(failure, kTagBase + __LINE__, kCorrupted);
  if (file.ReadAt(0, l.headerSize, header, failure) != Outcome::Found) return Outcome::Failed;
  const uint64_t shoff =
      l.wide ? Common::GetLE64(&header[l.shoff]) : Common::GetLE32(&header[l.shoff]);
  const uint16_t shentsize = Common::GetLE16(&header[l.shentsize]);
  uint64_t shnum = Common::GetLE16(&header[l.shnum]);
  uint32_t shstrndx = Common::GetLE16(&header[l.shstrndx]);
  if (shoff == 0) return Outcome::Absent;  // no section table at all
  if (shentsize < l.entrySize) return Fail(failure, kTagBase + __LINE__, kCorrupted);

  // Large counts live in the first section header.
  std::vector<uint8_t> first;
  if (file.ReadAt(shoff, shentsize, first, failure) != Outcome::Found) return Outcome::Failed;
  const SectionHeader zero = DecodeSection(l, first.data());
  if (shnum == 0) shnum = zero.size;
  if (shstrndx == kIndexExtended) shstrndx = zero.link;
  if (shnum == 0) return Outcome::Absent;
  if (shnum > kMaxHeaderTable / shentsize || shstrndx >= shnum) {
    return Fail(failure, kTagBase + __LINE__, kCorrupted);
  }

  std::vector<uint8_t> table;
  if (file.ReadAt(shoff, shnum * shentsize, table, failure) != Outcome::Found) {
    return Outcome::Failed;
  }
  const SectionHeader names = DecodeSection(l, &table[shstrndx * shentsize]);
  if (names.type == kSectionNoBits || names.size > kMaxNameTable) {
    return Fail(failure, kTagBase + __LINE__, kCorrupted);
  }
  std::vector<uint8_t> strings;
  if (file.ReadAt(names.offset, names.size, strings, failure) != Outcome::Found) {
    return Outcome::Failed;
  }

  for (uint64_t i = 1; i < shnum; ++i) {
    const SectionHeader s = DecodeSection(l, &table[i * shentsize]);
    if (s.name >= strings.size()) return Fail(failure, kTagBase + __LINE__, kCorrupted);
    const size_t room = strings.size() - s.name;
    const char* text = reinterpret_cast<const char*>(&strings[s.name]);
    const size_t length = strnlen(text, room);
    if (length == room) return Fail(failure, kTagBase + __LINE__, kCorrupted);  // no NUL
    if (name.size() != length || std::memcmp(text, name.data(), length) != 0) continue;
    if (s.type == kSectionNoBits) return Outcome::Absent;
    if (s.offset > file.Size() || s.size > file.Size() - s.offset) {
      return Fail(failure, kTagBase + __LINE__, kCorrupted);
    }
    range.offset = s.offset;
    range.size = s.size;
    return Outcome::Found;
  }
  return Outcome::Absent;
}

}  // namespace Pellicor
