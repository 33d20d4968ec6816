#pragma once
// A read-write file whose contents live in memory, up to 1 GiB.
#include <cstdint>

#include "common/file.h"

namespace Common {

class MemoryFile : public rio_file {
 public:
  // The whole contents; null while the file is empty.
  virtual const uint8_t* Data() = 0;
};

}  // namespace Common

// A new empty file, owned by the caller.
Common::MemoryFile* CreateMemoryFile();

namespace Mount {
// Contents never grow past this.
constexpr uint64_t kMemoryFileLimit = 0x40000000;
}  // namespace Mount
