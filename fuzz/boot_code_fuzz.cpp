// The four boot-code probes and the text searches over a fuzzed sector.
// Invariants: each answer is one of its probe's codes, a FAT probe agrees
// with the name search over its own code area, a hit of the case-blind
// search lies inside the buffer with a byte after it and really matches,
// and nothing outside the input is read (the sanitizers see to that).
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "boot/detect/boot_code_probes.h"
#include "boot/detect/partition_file_utils.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

bool MatchesNoCase(const char* at, const char* pattern, int32_t m) {
  for (int32_t i = 0; i < m; ++i)
    if (std::toupper(static_cast<unsigned char>(at[i])) != std::toupper(static_cast<unsigned char>(pattern[i])))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The probes take a whole sector: short inputs are padded, as a read of
  // one always gives 512 bytes.
  std::string sector(reinterpret_cast<const char*>(data), size < 512 ? size : 512);
  sector.resize(512, '\0');
  const uint32_t fat16 = qir::ProbeFat16BootCode(sector);
  const uint32_t fat32 = qir::ProbeFat32BootCode(sector);
  const uint32_t ntfs = qir::ProbeNtfsBootCode(sector);
  const uint32_t other = qir::ProbeOtherBootCode(sector);
  Check(fat16 <= 10 || fat16 == 12);
  Check(fat32 <= 10 || fat32 == 12);
  Check(ntfs == 4 || ntfs == 5 || ntfs == 6 || ntfs == 12);
  Check(other == 11 || other == 12);
  Check(fat16 == qir::FindLoaderName(sector.data() + 62, 448));
  Check(fat32 == qir::FindLoaderName(sector.data() + 90, 420));
  Check((other == 12) == qir::ContainsBytes(reinterpret_cast<const uint8_t*>(sector.data()), "PELMORA SYS", 512));

  // The rest of the input after its first byte is split into a buffer and a
  // pattern at the place that byte names.
  if (size < 2) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = data[0] % rest.size();
  const std::string buffer = rest.substr(0, cut), pattern = rest.substr(cut, 16);
  const int32_t n = static_cast<int32_t>(buffer.size()), m = static_cast<int32_t>(pattern.size());
  const int32_t at = qir::FindNoCase(buffer.data(), n, pattern.data(), m);
  Check(at >= -1);
  if (at >= 0) Check(at + m < n && MatchesNoCase(buffer.data() + at, pattern.data(), m));
  const int32_t from = qir::FindNoCaseFrom(buffer, pattern, data[0] % 8);
  if (from >= 0) Check(from >= data[0] % 8 && from + m <= n && MatchesNoCase(buffer.data() + from, pattern.data(), m));
  return 0;
}
