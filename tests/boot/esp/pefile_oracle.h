#pragma once
// python3-pefile as the oracle of a GRUB image for UEFI.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>

#include "tests/support/process.h"

namespace EspTest {

// pefile's view: machine, section count, entry point, then per section
// "name raw size", then the prefix field "offset size" found by walking
// the modules of "mods".
const char kPefileOracle[] = R"(
import pefile, struct, sys
pe = pefile.PE(sys.argv[1])
print(pe.FILE_HEADER.Machine, pe.FILE_HEADER.NumberOfSections, pe.OPTIONAL_HEADER.AddressOfEntryPoint)
mods = None
for s in pe.sections:
    name = s.Name.rstrip(b'\0').decode()
    print(name, s.PointerToRawData, s.SizeOfRawData)
    if name == 'mods' and mods is None: mods = s
data = mods.get_data()
if pe.FILE_HEADER.Machine == 0x8664:
    first, end = struct.unpack_from('<QQ', data, 8)
else:
    first, end = struct.unpack_from('<II', data, 4)
at = first
while at + 8 <= end:
    kind, size = struct.unpack_from('<II', data, at)
    if kind == 3:
        print('prefix', mods.PointerToRawData + at + 8, size - 8)
        break
    at += size
)";

inline std::string Pefile(const std::string& file) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"/usr/bin/python3", "-c", kPefileOracle, file});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The prefix field (file offset, size) pefile finds in `file`; (0, 0) when
// it finds none.
inline std::pair<uint64_t, int64_t> PefilePrefixField(const std::string& file) {
  std::istringstream lines(Pefile(file));
  std::string word;
  std::pair<uint64_t, int64_t> field{0, 0};
  while (lines >> word)
    if (word == "prefix") lines >> field.first >> field.second;
  return field;
}

}  // namespace EspTest
