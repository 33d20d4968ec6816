#pragma once
// A file system's own checker over a volume cut out of an image: the real
// tool reads the sectors wherever the test expects them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace TestSupport {

// Bytes [offset, offset + length) of `image` as the file `target`, that
// long: only the image's data extents are read and written, its holes stay
// holes (a 512 MiB volume that holds a few MiB costs a few MiB; a block
// copy reads every byte of it, or at 512 bytes a time, two calls a
// sector). "" or what failed.
inline std::string CutOutRange(const std::string& image, uint64_t offset, uint64_t length,
                               const std::string& target) {
  const int in = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return "cannot open " + image + ": " + std::strerror(errno);
  const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    const std::string why = "cannot create " + target + ": " + std::strerror(errno);
    close(in);
    return why;
  }
  std::string failed;
  std::vector<char> block(1u << 20);
  const uint64_t end = offset + length;
  for (uint64_t next = offset; next < end && failed.empty();) {
    const off_t data = lseek(in, static_cast<off_t>(next), SEEK_DATA);
    if (data < 0 || static_cast<uint64_t>(data) >= end) break;  // holes (or nothing) to the end
    const off_t hole = lseek(in, data, SEEK_HOLE);
    const uint64_t stop = std::min<uint64_t>(end, hole < 0 ? end : static_cast<uint64_t>(hole));
    uint64_t at = static_cast<uint64_t>(data);
    while (at < stop) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(stop - at, block.size()));
      const ssize_t n = pread(in, block.data(), want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = "cannot read " + image;
        break;
      }
      for (ssize_t put = 0; put < n && failed.empty();) {
        const ssize_t w = pwrite(out, block.data() + put, static_cast<size_t>(n - put),
                                 static_cast<off_t>(at - offset) + put);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) failed = "cannot write " + target + ": " + std::strerror(errno);
        if (w > 0) put += w;
      }
      at += static_cast<uint64_t>(n);
    }
    next = at;
  }
  if (failed.empty() && ftruncate(out, static_cast<off_t>(length)) != 0)
    failed = "cannot size " + target + ": " + std::strerror(errno);
  close(out);
  close(in);
  return failed;
}

// `checker` (the program and its options; the cut-out file goes last) over
// the 512-byte sectors [start, start + count) of `image`, copied to
// `scratch`: "" when it exits 0, else what it said.
inline std::string CheckCutVolume(const std::string& image, uint64_t start, uint64_t count,
                                  const std::string& scratch, std::vector<std::string> checker) {
  std::remove(scratch.c_str());
  const std::string cut = CutOutRange(image, start * 512, count * 512, scratch);
  if (!cut.empty()) return cut;
  checker.push_back(scratch);
  const RunResult checked = RunProgram(checker);
  return checked.status == 0 ? "" : checked.out + checked.err;
}

}  // namespace TestSupport
