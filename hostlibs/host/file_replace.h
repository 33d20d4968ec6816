#pragma once
// put of one file: the copy written under a spare name beside the name it
// is for and switched in once whole, over a mounted tree only, so that
// power-cut tests can run it over a device of their own.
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
  // What the file holds on the volume: a file of several names, rewritten
  // in place, gives it up to the copy.
  uint64_t allocated = 0;
};

// What a copy needs of its volume against what the volume had free before
// the copy began; not `known` where the file system tells no free space.
struct VolumeSpace {
  bool known = false;
  uint64_t free = 0;
  uint64_t needed = 0;
};

// The free space of the volume `root` stands for, and `needed`.
VolumeSpace SpaceFor(rio_dir& root, uint64_t needed);

// False with "PATH: the volume is full: N bytes free, M needed" when the
// copy cannot fit, before anything is written.
bool Fits(const VolumeSpace& space, const std::string& path, std::string& why);

// The call's outcome on `object` as Outcome gives it, a volume out of room
// named as full with `space`'s numbers.
bool SpaceOutcome(file_object& object, const std::string& path, const char* fallback, const VolumeSpace& space,
                  std::string& why);

// `e` from the entry `leaf` of `parent`; false with the reason.
bool LookUpReplaced(rio_dir& parent, const std::u16string& leaf, const std::string& path, ReplacedEntry& e,
                    std::string& why);

// The bytes of `fd` into `file` from its start, flushed. A volume that
// fills up on the way is named as full with `space`'s numbers.
bool FillFile(int fd, rio_file& file, const std::string& source, const std::string& path, std::vector<char>& buffer,
              const VolumeSpace& space, std::string& why);

// put of a new file: the copy is written under a spare name of `parent`
// and takes the name `leaf` once it is whole, so a copy that fails (the
// volume full, the source unreadable) leaves no entry at `leaf`, and no
// spare either. The caller flushes after.
bool WriteNewFile(rio_dir& parent, const std::u16string& leaf, int fd, const std::string& source,
                  const std::string& path, std::vector<char>& buffer, const VolumeSpace& space,
                  const std::function<bool(std::string&)>& flush, std::string& why);

// put over an existing file. The copy is written beside it under a spare
// name and lands behind `flush` before it takes the old file's name: a
// copy that fails on the way leaves the old file as it was. A file of
// several names is rewritten in place, as cp does, so that every name
// reads the new bytes; a failure there says so. The caller flushes after.
bool ReplaceFile(rio_dir& parent, const std::u16string& leaf, const ReplacedEntry& old, int fd, const std::string& source,
                 const std::string& path, std::vector<char>& buffer, const std::function<bool(std::string&)>& flush,
                 std::string& why, const VolumeSpace& space = VolumeSpace());

}  // namespace Host
