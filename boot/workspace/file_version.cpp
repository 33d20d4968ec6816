#include "boot/workspace/file_version.h"

#include <memory>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"

namespace qir {
namespace {

constexpr uint16_t kDosSignature = 0x5A4D;
constexpr uint16_t kPeSignature = 0x4550;
constexpr uint32_t kDosPeOffset = 60;
constexpr uint32_t kPeSectionCount = 6;
constexpr uint32_t kPeOptionalSize = 20;
constexpr uint32_t kPeOptional = 24;
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint32_t kResourceRvaPe32 = 136;
constexpr uint32_t kResourceRvaPe32Plus = 152;
constexpr uint32_t kSectionHeaderBytes = 40;
constexpr uint32_t kResourceTypeVersion = 16;
constexpr uint32_t kSubdirectoryBit = 0x80000000u;
constexpr uint32_t kFixedInfoSignature = 0xFEEF04BDu;
constexpr uint32_t kSignatureSearchWords = 50;
constexpr uint32_t kFixedInfoBytes = 52;

// Reads of one call, relative to the window over the file.
class Window {
 public:
  explicit Window(ri_file& file) : file_(file) {}

  bool Read(uint32_t offset, void* buffer, uint32_t count) {
    const uint32_t end = offset + count;
    if (end < offset || end > length_) return false;
    file_.Seek(base_ + offset);
    uint32_t got = 0;
    file_.Read(buffer, count, got);
    if (file_.HasError()) return false;
    if (got < count) {
      file_.SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
      return false;
    }
    return true;
  }
  bool U16(uint32_t offset, uint16_t& value) {
    uint8_t b[2];
    if (!Read(offset, b, 2)) return false;
    value = Common::GetLE16(b);
    return true;
  }
  bool U32(uint32_t offset, uint32_t& value) {
    uint8_t b[4];
    if (!Read(offset, b, 4)) return false;
    value = Common::GetLE32(b);
    return true;
  }
  void Set(uint64_t base, uint32_t length) {
    base_ = base;
    length_ = length;
  }

 private:
  ri_file& file_;
  uint64_t base_ = 0;
  uint32_t length_ = 0xFFFFFFFFu;
};

struct Headers {
  uint32_t sectionTable = 0;
  uint16_t sections = 0;
};

// Points the window at the section holding the RVA, searched from the
// table's first entry; the window is left alone when none holds it.
bool WindowOnSection(Window& w, const Headers& h, uint32_t rva) {
  for (uint32_t i = 0; i < h.sections; ++i) {
    uint8_t s[kSectionHeaderBytes];
    if (!w.Read(h.sectionTable + i * kSectionHeaderBytes, s, sizeof s)) return false;
    const uint32_t virtualSize = Common::GetLE32(s + 8), address = Common::GetLE32(s + 12);
    const uint32_t rawSize = Common::GetLE32(s + 16), rawPointer = Common::GetLE32(s + 20);
    if (rva < address || rva - address >= virtualSize) continue;
    w.Set(static_cast<uint64_t>(rawPointer) + (rva - address), address + rawSize - rva);
    return true;
  }
  return false;
}

// The first entry of the directory at `cursor` of the wanted kind (and id,
// when not 0); the cursor moves to what it points at, or to 0 for none.
uint32_t FindEntry(Window& w, uint32_t& cursor, bool subdirectory, uint32_t id) {
  uint8_t d[16];
  if (!w.Read(cursor, d, sizeof d)) return cursor = 0;
  const uint32_t named = Common::GetLE16(d + 12), total = named + Common::GetLE16(d + 14);
  for (uint32_t i = 0; i < total; ++i) {
    uint8_t e[8];
    if (!w.Read(cursor + 16 + i * 8, e, sizeof e)) return cursor = 0;
    const uint32_t name = Common::GetLE32(e), target = Common::GetLE32(e + 4);
    if (id != 0 && (i < named || (name & ~kSubdirectoryBit) != id)) continue;
    if (((target & kSubdirectoryBit) != 0) != subdirectory) continue;
    cursor = target & ~kSubdirectoryBit;
    return name & ~kSubdirectoryBit;
  }
  return cursor = 0;
}

bool ReadVersion(ri_file& file, uint32_t& major, uint32_t& minor) {
  Window w(file);
  uint16_t dos = 0, pe = 0, magic = 0, optionalSize = 0;
  uint32_t peAt = 0;
  Headers h;
  if (!w.U16(0, dos) || dos != kDosSignature || !w.U32(kDosPeOffset, peAt)) return false;
  if (!w.U16(peAt, pe) || pe != kPeSignature) return false;
  if (!w.U16(peAt + kPeSectionCount, h.sections) || h.sections == 0) return false;
  if (!w.U16(peAt + kPeOptionalSize, optionalSize) || !w.U16(peAt + kPeOptional, magic)) return false;
  if (magic != kMagicPe32 && magic != kMagicPe32Plus) return false;
  uint32_t resources = 0;
  if (!w.U32(peAt + (magic == kMagicPe32 ? kResourceRvaPe32 : kResourceRvaPe32Plus), resources) || resources == 0)
    return false;
  h.sectionTable = peAt + kPeOptional + optionalSize;
  if (!WindowOnSection(w, h, resources)) return false;

  uint32_t cursor = 0;
  FindEntry(w, cursor, true, kResourceTypeVersion);
  if (cursor == 0) return false;
  FindEntry(w, cursor, true, 0);
  if (cursor == 0) return false;
  FindEntry(w, cursor, false, 0);
  if (cursor == 0) return false;
  uint32_t dataRva = 0;
  if (!w.U32(cursor, dataRva)) return false;
  // The section table is read again through a window over the whole file.
  w.Set(0, 0xFFFFFFFFu);
  if (!WindowOnSection(w, h, dataRva)) return false;

  uint8_t head[kSignatureSearchWords * 4];
  if (!w.Read(0, head, sizeof head)) return false;
  for (uint32_t i = 0; i < kSignatureSearchWords; ++i) {
    if (Common::GetLE32(head + 4 * i) != kFixedInfoSignature) continue;
    uint8_t fixed[kFixedInfoBytes];
    if (!w.Read(4 * i, fixed, sizeof fixed)) return false;
    const uint32_t version = Common::GetLE32(fixed + 8);
    major = version >> 16;
    minor = version & 0xFFFF;
    return true;
  }
  return false;
}

}  // namespace

bool GetFileVersion(i_dir* directory, const char16_t* name, uint32_t& major, uint32_t& minor) {
  if (directory == nullptr) return false;
  std::unique_ptr<ri_file> file(directory->OpenFile(name, false));
  if (!file) return false;
  uint32_t foundMajor = 0, foundMinor = 0;
  if (!ReadVersion(*file, foundMajor, foundMinor)) return false;
  major = foundMajor;
  minor = foundMinor;
  return true;
}

bool ReadPeFileVersion(i_dir* directory, const char16_t* name, uint16_t& major, uint16_t& minor) {
  uint32_t high = 0, low = 0;
  if (!GetFileVersion(directory, name, high, low)) return false;
  major = static_cast<uint16_t>(high);
  minor = static_cast<uint16_t>(low);
  return true;
}

bool CompareFileVersions(i_dir* first, const char16_t* firstName, i_dir* second, const char16_t* secondName,
                         int32_t& order) {
  uint32_t firstMajor = 0, firstMinor = 0, secondMajor = 0, secondMinor = 0;
  if (!GetFileVersion(first, firstName, firstMajor, firstMinor)) return false;
  if (!GetFileVersion(second, secondName, secondMajor, secondMinor)) return false;
  if (firstMajor != secondMajor) {
    order = firstMajor < secondMajor ? -1 : 1;
  } else {
    order = firstMinor < secondMinor ? -1 : firstMinor > secondMinor ? 1 : 0;
  }
  return true;
}

}  // namespace qir
