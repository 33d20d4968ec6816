#pragma once
// Writing one local file of a copy out, as it is read, through one buffer
// that stays in the processor's cache. A durable copy's bytes are started
// for the disk every few MiB, so that the caller's final barrier has
// little left to wait for.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace Host {

// Fills `buffer` with up to `capacity` bytes of the source; `got` 0 at its
// end. False when the source failed (its reason kept by the caller).
using SourceRead = std::function<bool(char* buffer, size_t capacity, size_t& got)>;

// Bytes written between two starts of writeback.
constexpr uint64_t kWritebackEvery = 2u << 20;

struct LocalWrite {
  bool readFailed = false;
  int error = 0;  // errno of a failed write, 0 if none
  bool Ok() const { return !readFailed && error == 0; }
};

// Copies all `read` gives into `fd`, an empty file open for writing. The
// bytes are durable only after a barrier of the caller's; without
// `startWriteback` everything is left to the page cache, nothing started
// for the disk.
LocalWrite WriteLocalFile(int fd, bool startWriteback, const SourceRead& read);

}  // namespace Host
