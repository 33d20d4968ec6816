#pragma once
// put over an existing file: the copy written beside it under a spare name
// and switched in, over a mounted tree only, so that power-cut tests can
// run it over a device of their own.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/file.h"

namespace Host {

constexpr uint32_t kNotKept = 0xFFFFFFFFu;

// The entry a put replaces: its kind, the permission bits and owner the
// copy takes over where the file system keeps them, and its names.
struct ReplacedEntry {
  uint32_t kind = EntryKinds::kRegular;
  uint32_t mode = kNotKept, uid = kNotKept, gid = kNotKept;
  uint32_t links = 1;
};

// `e` from the entry `leaf` of `parent`; false with the reason.
bool LookUpReplaced(rio_dir& parent, const std::u16string& leaf, const std::string& path, ReplacedEntry& e,
                    std::string& why);

// The bytes of `fd` into `file` from its start, flushed.
bool FillFile(int fd, rio_file& file, const std::string& source, const std::string& path, std::vector<char>& buffer,
              std::string& why);

// put over an existing file. The copy is written beside it under a spare
// name and lands behind `flush` before it takes the old file's name: a
// copy that fails on the way leaves the old file as it was. A file of
// several names is rewritten in place, as cp does, so that every name
// reads the new bytes; a failure there says so. The caller flushes after.
bool ReplaceFile(rio_dir& parent, const std::u16string& leaf, const ReplacedEntry& old, int fd, const std::string& source,
                 const std::string& path, std::vector<char>& buffer, const std::function<bool(std::string&)>& flush,
                 std::string& why);

}  // namespace Host
