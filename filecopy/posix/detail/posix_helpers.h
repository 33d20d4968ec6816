/*
 * Turns native file names, timestamps and mode bits into the forms the copy code works with, and
 * ties a descriptor to a scope.
 */
#pragma once
// Small pieces the local directory and its iterators share.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "common/file.h"
#include "common/safe_close.h"
#include "filecopy/file_name_codec.h"

namespace PosixDetail {

inline std::u16string Decode(const std::string& native) { return DecodeFileNameToString(native.c_str()); }

// Drops the part below a millisecond: 5 s and 1,999,999 ns give 5001.
inline uint64_t Milliseconds(const struct timespec& t) {
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

inline uint32_t KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKinds::kDirectory;
  if (S_ISCHR(mode)) return EntryKinds::kCharDevice;
  if (S_ISBLK(mode)) return EntryKinds::kBlockDevice;
  if (S_ISFIFO(mode)) return EntryKinds::kFifo;
  if (S_ISSOCK(mode)) return EntryKinds::kSocket;
  if (S_ISLNK(mode)) return EntryKinds::kSymlink;
  return EntryKinds::kRegular;
}

// Closes a descriptor when the scope ends.
struct FdGuard {
  // Negative means nothing to close; a copied guard would close the same descriptor twice.
  int fd;
  ~FdGuard() {
    if (fd >= 0) Common::SafeClose(fd);
  }
};

}  // namespace PosixDetail
