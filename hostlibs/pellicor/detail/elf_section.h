#pragma once
// Finds a named section of a little-endian ELF file (32- or 64-bit) and
// hands back where its bytes lie in the file.
#include <cstdint>
#include <string>

#include "hostlibs/pellicor/detail/failure.h"
#include "hostlibs/pellicor/detail/module_file.h"

namespace Pellicor {

struct FileRange {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Absent for a file that is no little-endian ELF or lacks the section (or
// holds it without file contents); Failed when its tables point outside the
// file.
Outcome FindElfSection(ModuleFile& file, const std::string& name, FileRange& range,
                       Failure& failure);

}  // namespace Pellicor
