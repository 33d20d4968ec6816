#pragma once
// Writing one local file of a copy out. When the copy is to be durable, a
// large file is written through the page cache by a second thread while
// the next piece is read, and each piece is started for the disk as soon
// as it is written: the copy then costs the reads or the disk, whichever
// is slower, instead of both one after the other, and the caller's final
// barrier has little left to wait for. A small file, and any file of a
// copy left to the page cache, is written as it is read.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace Host {

// Fills `buffer` with up to `capacity` bytes of the source; `got` 0 at its
// end. False when the source failed (its reason kept by the caller).
using SourceRead = std::function<bool(char* buffer, size_t capacity, size_t& got)>;

// From this size on a file of a durable copy is written by the second
// thread.
constexpr uint64_t kPipelinedWriteFrom = 4u << 20;

struct LocalWrite {
  bool readFailed = false;
  int error = 0;  // errno of a failed write, 0 if none
  bool Ok() const { return !readFailed && error == 0; }
};

// Copies all `read` gives into `fd`, an empty file open for writing;
// `sizeHint` is the size the listing gave. The bytes are durable only
// after a barrier of the caller's; without `startWriteback` everything is
// left to the page cache, nothing started for the disk.
LocalWrite WriteLocalFile(int fd, uint64_t sizeHint, bool startWriteback, const SourceRead& read);

}  // namespace Host
