#pragma once
// Read-only access to a module file by offset, every range checked against
// the size the file had when it was opened.
#include <cstdint>
#include <string>
#include <vector>

#include "hostlibs/pellicor/detail/failure.h"

namespace Pellicor {

class ModuleFile {
 public:
  ModuleFile() = default;
  ~ModuleFile();
  ModuleFile(const ModuleFile&) = delete;
  ModuleFile& operator=(const ModuleFile&) = delete;

  // False when `path` names no regular file that can be opened for reading.
  bool Open(const std::string& path);
  uint64_t Size() const { return size_; }
  // Reads exactly `length` bytes at `offset`; a range outside the file is a
  // damaged file, a short or failed read a read error.
  Outcome ReadAt(uint64_t offset, uint64_t length, std::vector<uint8_t>& out, Failure& failure);

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

// The module path arrives as UTF-16. The engine builds it from the 8-bit
// path either by decoding UTF-8 or by widening each byte, so the file names
// to try are the UTF-8 form and, when every unit fits a byte, the narrowed
// form. Empty when the path is unusable (unterminated within the bound).
std::vector<std::string> ModulePathCandidates(const char16_t* path);

// Opens the first candidate that names a readable regular file.
bool OpenModule(const char16_t* path, ModuleFile& file);

}  // namespace Pellicor
