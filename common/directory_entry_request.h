#pragma once
// Control request "DENT": one entry of a directory by name. A directory
// that knows the request puts the entry (a file or a directory) into
// `entry`, or records an error when there is none; one that does not know
// it records "not supported", which the asker reads as no entry.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/file.h"

namespace Common {

struct DirectoryEntryRequest {
  uint32_t code;
  const std::u16string* name;
  std::unique_ptr<file_object> entry;
};

// The code field's value: the four characters in memory order.
inline uint32_t DirectoryEntryRequestCode() noexcept {
  uint32_t code;
  std::memcpy(&code, "DENT", 4);
  return code;
}

// The directory's entry, or null when it has none or cannot tell; the
// directory is left without a pending error.
inline std::unique_ptr<file_object> FindDirectoryEntry(file_object& directory, const std::u16string& name) {
  DirectoryEntryRequest request{DirectoryEntryRequestCode(), &name, nullptr};
  directory.Control(&request);
  if (directory.TakeError().Failed()) return nullptr;
  return std::move(request.entry);
}

}  // namespace Common
