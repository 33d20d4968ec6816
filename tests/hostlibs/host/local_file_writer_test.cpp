// Writing one local file of a copy out: every byte the source gives lands
// at its place whatever the size (either side of the buffer and of the
// stretch after which writeback is started) and how much each read gives;
// a failing source or a failing write is reported as such.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hostlibs/host/local_file_writer.h"
#include "tests/support/file_bytes.h"
#include "tests/support/process.h"

namespace {

using Host::kWritebackEvery;

std::string Pattern(size_t size) {
  std::string data(size, '\0');
  uint32_t x = 0x9E3779B9u ^ static_cast<uint32_t>(size);
  for (char& c : data) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

// Serves `data` at most `step` bytes a call (0: as much as asked); fails
// once `failAt` bytes are given, if set.
Host::SourceRead Serve(const std::string& data, size_t step, size_t failAt = SIZE_MAX) {
  auto at = std::make_shared<size_t>(0);
  return [&data, step, failAt, at](char* buffer, size_t capacity, size_t& got) {
    got = 0;
    if (*at >= failAt) return false;
    got = std::min({capacity, data.size() - *at, step ? step : capacity, failAt - *at});
    std::copy_n(data.data() + *at, got, buffer);
    *at += got;
    return true;
  };
}

std::string Contents(const std::string& path) { return TestSupport::FileBytes(path); }

TEST(LocalFileWriter, EveryByteLandsWhateverTheSizeAndReads) {
  const size_t big = kWritebackEvery;
  const size_t sizes[] = {0, 1, 65535, 65536, 65537, big - 1, big, big + 1, 2 * big, 2 * big + 4097, 6 * big + 12345};
  TestSupport::TempDir dir("corvane-local-write");
  std::vector<std::string> places{dir.Path()};
  // tmpfs takes the early writeback as a no-op.
  if (access("/dev/shm", W_OK) == 0) places.push_back("/dev/shm");
  for (const std::string& place : places) {
    for (const size_t size : sizes) {
      const std::string data = Pattern(size);
      for (const size_t step : {size_t{0}, size_t{4097}, size_t{(2u << 20) - 1}})
        for (const bool writeback : {true, false}) {
        SCOPED_TRACE(place + ": " + std::to_string(size) + " bytes, step " + std::to_string(step) +
                     (writeback ? ", writeback started" : ", page cache only"));
        std::string path = place + "/corvane-local-write-XXXXXX";
        const int fd = mkostemp(&path[0], O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        const Host::LocalWrite w = Host::WriteLocalFile(fd, writeback, Serve(data, step));
        EXPECT_TRUE(w.Ok()) << w.error;
        EXPECT_EQ(close(fd), 0);
        const std::string back = Contents(path);
        EXPECT_EQ(back.size(), data.size());
        EXPECT_TRUE(back == data);
        unlink(path.c_str());
      }
    }
  }
}

TEST(LocalFileWriter, FailuresAreReportedAsTheirs) {
  const size_t big = kWritebackEvery;
  const std::string data = Pattern(2 * big + 1);
  for (const bool writeback : {true, false}) {
    SCOPED_TRACE(writeback ? "writeback started" : "page cache only");
    TestSupport::TempDir dir("corvane-local-write-fail");
    for (const size_t failAt : {size_t{0}, size_t{70000}, size_t{big + 3}}) {
      SCOPED_TRACE("read fails at " + std::to_string(failAt));
      const std::string path = dir / ("f" + std::to_string(failAt));
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      const Host::LocalWrite w = Host::WriteLocalFile(fd, writeback, Serve(data, 0, failAt));
      close(fd);
      EXPECT_TRUE(w.readFailed);
      EXPECT_EQ(w.error, 0);
      // What came before the failure is in place, nothing after it.
      const std::string back = Contents(path);
      EXPECT_LE(back.size(), failAt);
      EXPECT_TRUE(back == data.substr(0, back.size()));
    }
    // A device that takes nothing, and a descriptor not open for writing.
    const struct {
      const char* path;
      int flags;
      int error;
    } writes[] = {{"/dev/full", O_WRONLY, ENOSPC}, {"/dev/null", O_RDONLY, EBADF}};
    for (const auto& c : writes) {
      SCOPED_TRACE(c.path);
      const int fd = open(c.path, c.flags | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const Host::LocalWrite w = Host::WriteLocalFile(fd, writeback, Serve(data, 0));
      close(fd);
      EXPECT_FALSE(w.readFailed);
      EXPECT_EQ(w.error, c.error);
    }
  }
}

}  // namespace
