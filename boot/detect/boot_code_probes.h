#pragma once
// Which loader a partition's boot code would start, told by the loader file
// names the boot code carries in plain text, and the NT loader's and
// kernel's versions. The probes never fail: what cannot be read is the
// value of an unrecognised loader.
#include <cstdint>
#include <string>

class i_dir;

namespace qir {

enum BootLoaderCode : uint32_t {
  kLoaderDos = 0,
  kLoaderPtsBio = 1,
  kLoaderPtsDos = 2,
  kLoaderKernelSys = 3,
  kLoaderLdr = 4,
  kLoaderNtldr = 5,
  kLoaderBootmgr = 6,
  kLoaderIbmBio = 7,
  kLoaderOs2Boot = 8,
  kLoaderF11 = 9,
  kLoaderFatUnknown = 10,
  kLoaderOtherUnknown = 11,
  kLoaderMakers = 12,
};

constexpr uint32_t kBootSectorBytes = 512;

// Each takes the 512 bytes of the partition's first sector.
BootLoaderCode ProbeFat16BootCode(const std::string& sector);
BootLoaderCode ProbeFat32BootCode(const std::string& sector);
BootLoaderCode ProbeNtfsBootCode(const std::string& sector);
BootLoaderCode ProbeOtherBootCode(const std::string& sector);
// The FAT names over one piece of boot code, first hit in a fixed order.
BootLoaderCode FindLoaderName(const char* bytes, uint32_t length);

// 1, 2 or 3 from the version character of the NT loader (0: none found).
uint32_t NtLoaderKindFromVersion(uint8_t version) noexcept;
// The character after "OS Loader V" in the directory's "ntldr"; 0 when
// there is no such file or text. `directory` may be null.
uint8_t GetNtLoaderVersion(i_dir* directory);
// The file version of the installation's kernel below its system root.
bool GetNtKernelVersion(i_dir* root, const std::u16string& systemRoot, uint16_t& major, uint16_t& minor);

// First p with p + m < n where the pattern occurs ignoring letter case; the
// last position n - m is never tried, so a byte always follows a hit.
int32_t FindNoCase(const char* buffer, int32_t n, const char* pattern, int32_t m);
// First position at or behind `offset` of the pattern wholly inside the
// text, ignoring letter case; -1 when none or the offset is past the text.
int32_t FindNoCaseFrom(const std::string& text, const std::string& pattern, int32_t offset);
bool EqualsNoCase(const std::u16string& first, const std::u16string& second);
// New array of n + 1 bytes (delete[]): each unit's low byte, then a NUL.
char* NarrowCopy(const char16_t* text, uint32_t n);

}  // namespace qir
