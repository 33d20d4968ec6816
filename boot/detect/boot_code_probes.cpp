/*
 * Recognises boot loaders by the file names in a boot sector's code, and reads loader and kernel
 * versions from files on a mounted volume. The FAT and NTFS probes cut the code area out of the
 * sector and try a table of names on it, where the order of the table decides and not the place of
 * the hit. The version readers work on an opened directory instead. The case-blind text helpers at
 * the end serve them and other callers.
 */
#include "boot/detect/boot_code_probes.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "boot/workspace/file_version.h"
#include "common/file.h"

namespace qir {
namespace {

// The length is stored because a pattern may contain zero bytes, as the wide one does. FAT names
// are in directory form, eight plus three characters padded with blanks and without a dot; the
// 22-byte entry is two such names in a row.
struct LoaderName {
  const char* text;
  uint32_t length;
  BootLoaderCode code;
};

// KERNEL comes before PTSDOS: boot code that names both is the former's.
constexpr LoaderName kFatNames[] = {
    {"IO      SYSMSDOS   SYS", 22, kLoaderDos}, {"PTSBIO  SYS", 11, kLoaderPtsBio},
    {"KERNEL  SYS", 11, kLoaderKernelSys},        {"PTSDOS  SYS", 11, kLoaderPtsDos},
    {"$LDR$      ", 11, kLoaderLdr},              {"NTLDR      ", 11, kLoaderNtldr},
    {"BOOTMGR    ", 11, kLoaderBootmgr},          {"IBMBIO  COM", 11, kLoaderIbmBio},
    {"OS2BOOT", 7, kLoaderOs2Boot},               {"F11     SYS", 11, kLoaderF11},
    {"PELMORA SYS", 11, kLoaderMakers},
};

// "$LDR$" as 16-bit little-endian text.
constexpr char kWideLdr[] = {'$', 0, 'L', 0, 'D', 0, 'R', 0, '$', 0};

// Tried from top to bottom. LOADMGR gives the same code as BOOTMGR.
constexpr LoaderName kNtfsNames[] = {
    {kWideLdr, 10, kLoaderLdr},
    {"NTLDR", 5, kLoaderNtldr},
    {"BOOTMGR", 7, kLoaderBootmgr},
    {"LOADMGR", 7, kLoaderBootmgr},
};

// The last position, length - m, is tried too: in 448 bytes an 11-byte name may start at 437.
bool Contains(const char* bytes, uint32_t length, const char* pattern, uint32_t m) {
  if (m > length) return false;
  for (uint32_t at = 0; at + m <= length; ++at)
    if (std::memcmp(bytes + at, pattern, m) == 0) return true;
  return false;
}

// The code area between the boot parameters and the signature, or nothing
// when the sector is short.
bool CodeArea(const std::string& sector, uint32_t first, const char*& bytes, uint32_t& length) {
  // The two signature bytes at 510 and 511 stay out of the search. From 62 the area is 448 bytes
  // long, from 80 it is 430 and from 90 it is 420.
  constexpr uint32_t kCodeEnd = 510;
  if (sector.size() < kCodeEnd) return false;
  bytes = sector.data() + first;
  length = kCodeEnd - first;
  return true;
}

}  // namespace

BootLoaderCode FindLoaderName(const char* bytes, uint32_t length) {
  for (const LoaderName& name : kFatNames)
    if (Contains(bytes, length, name.text, name.length)) return name.code;
  return kLoaderFatUnknown;
}

BootLoaderCode ProbeFat16BootCode(const std::string& sector) {
  const char* bytes = nullptr;
  uint32_t length = 0;
  return CodeArea(sector, 62, bytes, length) ? FindLoaderName(bytes, length) : kLoaderFatUnknown;
}

BootLoaderCode ProbeFat32BootCode(const std::string& sector) {
  const char* bytes = nullptr;
  uint32_t length = 0;
  return CodeArea(sector, 90, bytes, length) ? FindLoaderName(bytes, length) : kLoaderFatUnknown;
}

// A short sector and code without a known name both give kLoaderMakers here, where the FAT probes
// answer kLoaderFatUnknown.
BootLoaderCode ProbeNtfsBootCode(const std::string& sector) {
  const char* bytes = nullptr;
  uint32_t length = 0;
  if (!CodeArea(sector, 80, bytes, length)) return kLoaderMakers;
  for (const LoaderName& name : kNtfsNames)
    if (Contains(bytes, length, name.text, name.length)) return name.code;
  return kLoaderMakers;
}

// Searches the sector from byte 0, not just its code area, and copes with a short or empty one.
BootLoaderCode ProbeOtherBootCode(const std::string& sector) {
  const uint32_t length = static_cast<uint32_t>(std::min<size_t>(sector.size(), kBootSectorBytes));
  return Contains(sector.data(), length, "PELMORA SYS", 11) ? kLoaderMakers : kLoaderOtherUnknown;
}

// Takes the character, not a number: '5' gives 2. Whatever is not '3', '4' or '5' gives 3, and so
// would the 0 that stands for no version found.
uint32_t NtLoaderKindFromVersion(uint8_t version) noexcept {
  if (version == '3') return 1;
  if (version == '4' || version == '5') return 2;
  return 3;
}

uint8_t GetNtLoaderVersion(i_dir* directory) {
  if (directory == nullptr) return 0;
  std::unique_ptr<i_dir::iterator> entry(directory->GetEntryIterator(u"ntldr"));
  if (!entry || entry->HasError()) return 0;
  const uint64_t size = entry->GetSize();
  // A loader is far below this; a larger entry is not one.
  constexpr uint64_t kLargestLoader = 64u << 20;
  // The bound also keeps the size within the 32-bit types it is cast to below.
  if (size == 0 || size > kLargestLoader) return 0;
  std::unique_ptr<ri_file> file(directory->OpenFileAt(entry.get(), false));
  if (!file) return 0;
  std::vector<char> buffer(static_cast<size_t>(size));
  uint32_t count = 0;
  file->Read(buffer.data(), static_cast<uint32_t>(size), count);
  if (file->HasError() || count < size) return 0;
  constexpr char kMarker[] = "OS Loader V";
  // FindNoCase leaves at least one byte behind a hit, so index at + 11 is inside the buffer. For
  // "OS Loader V5.1" at 0 that byte is '5'.
  const int32_t at = FindNoCase(buffer.data(), static_cast<int32_t>(size), kMarker, 11);
  return at < 0 ? 0 : static_cast<uint8_t>(buffer[static_cast<size_t>(at) + 11]);
}

// Given a resolver as root, the system directory is a resolver too, so a kernel that is a pointer
// file can be read through it. The version is meaningful only when the result is true.
bool GetNtKernelVersion(i_dir* root, const std::u16string& systemRoot, uint16_t& major, uint16_t& minor) {
  if (root == nullptr) return false;
  std::unique_ptr<ri_dir> system(root->OpenDirectory(systemRoot.c_str()));
  if (!system) return false;
  return ReadPeFileVersion(system.get(), u"system32\\ntoskrnl.exe", major, minor);
}

// With n = 12 and m = 11 only position 0 is tried. The casts to unsigned char are needed because
// toupper is undefined for negative values other than EOF.
int32_t FindNoCase(const char* buffer, int32_t n, const char* pattern, int32_t m) {
  if (n - m < 1) return -1;
  for (int32_t p = 0; p + m < n; ++p) {
    int32_t i = 0;
    while (i < m && std::toupper(static_cast<unsigned char>(buffer[p + i])) ==
                        std::toupper(static_cast<unsigned char>(pattern[i])))
      ++i;
    if (i == m) return p;
  }
  return -1;
}

// A negative offset is refused before the cast would turn it into a huge one. Unlike FindNoCase,
// this also finds a pattern at the very end of the text.
int32_t FindNoCaseFrom(const std::string& text, const std::string& pattern, int32_t offset) {
  if (offset < 0 || static_cast<size_t>(offset) >= text.size()) return -1;
  const size_t m = pattern.size();
  for (size_t p = static_cast<size_t>(offset); p + m <= text.size(); ++p) {
    size_t i = 0;
    while (i < m && std::toupper(static_cast<unsigned char>(text[p + i])) ==
                        std::toupper(static_cast<unsigned char>(pattern[i])))
      ++i;
    if (i == m) return static_cast<int32_t>(p);
  }
  return -1;
}

// Compares by Unicode case folding, so strings of different length can be equal: "ß" folds to
// "ss". An ICU error counts as not equal.
bool EqualsNoCase(const std::u16string& first, const std::u16string& second) {
  UErrorCode status = U_ZERO_ERROR;
  const int32_t order = u_strCaseCompare(reinterpret_cast<const UChar*>(first.data()),
                                         static_cast<int32_t>(first.size()),
                                         reinterpret_cast<const UChar*>(second.data()),
                                         static_cast<int32_t>(second.size()), U_FOLD_CASE_DEFAULT, &status);
  return U_SUCCESS(status) && order == 0;
}

// Distinct units can become the same byte: 0x0041 and 0x0141 both give 'A'. The size is computed
// as size_t so that adding one does not wrap in 32 bits.
char* NarrowCopy(const char16_t* text, uint32_t n) {
  char* out = new char[static_cast<size_t>(n) + 1];
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<char>(text[i] & 0xFF);
  out[n] = 0;
  return out;
}

}  // namespace qir
