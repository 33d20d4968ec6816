#pragma once
// Images for the ext driver's tests: a source tree the real mkfs copies in
// with -d, sparse image files, debugfs as the reader to compare with, and a
// mount of the driver over an image file that checks nothing was written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/file.h"
#include "fsdrivers/extfs/extfs_driver.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace ExtfsTest {

using Bytes = std::vector<uint8_t>;

inline Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(g());
  return b;
}

inline void WriteAt(const std::string& path, const Bytes& data, off_t at, bool truncate = true) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0) | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
  close(fd);
}

inline void SetLength(const std::string& path, off_t length) { ASSERT_EQ(truncate(path.c_str(), length), 0) << path; }

// The sha256 of an image file's contents; holes are skipped rather than
// hashed as zeros, which keeps big sparse images cheap.
inline std::string Digest(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<uint8_t> buffer(1 << 20);
  struct stat st {};
  fstat(fd, &st);
  EVP_DigestUpdate(ctx, &st.st_size, sizeof st.st_size);
  // Fixed 1 MiB pieces, so that where the host keeps holes does not matter:
  // a piece of zeros is skipped like a hole.
  const off_t piece = static_cast<off_t>(buffer.size());
  off_t at = 0;
  while (at < st.st_size) {
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    at = data / piece * piece;
    const ssize_t n = pread(fd, buffer.data(), buffer.size(), at);
    if (n <= 0) break;
    bool zero = true;
    for (ssize_t i = 0; i < n && zero; ++i) zero = buffer[static_cast<size_t>(i)] == 0;
    if (!zero) {
      EVP_DigestUpdate(ctx, &at, sizeof at);
      EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n));
    }
    at += piece;
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  close(fd);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

struct Counted {
  void operator()(FileSystemMountHandler* h) const noexcept { h->Release(); }
};
using Held = std::unique_ptr<FileSystemMountHandler, Counted>;

// Runs `use` over the driver the probe row makes of the image and the
// device it reads (whose requests show what a step read); the image is
// checked unwritten and unchanged after.
inline void MountedOnDisk(const std::string& image, uint32_t sectorSize,
                          const std::function<void(extfs::ExtfsDriver&, TestSupport::FileSimpleDisk&)>& use) {
  const std::string before = Digest(image);
  {
    TestSupport::FileSimpleDisk disk(image, sectorSize, false);
    FileSystemMountHandler* h = CreateExtfsHandler(&disk, 0, disk.SectorCount(), 0, nullptr, nullptr, 0);
    ASSERT_NE(h, nullptr) << image;
    h->AddRef();
    Held held(h);
    use(*static_cast<extfs::ExtfsDriver*>(h), disk);
    held.reset();
    for (const auto& r : disk.Requests()) EXPECT_NE(r.op, Fdisk::DiskOp::Write);
  }
  EXPECT_EQ(Digest(image), before);
}

inline void Mounted(const std::string& image, uint32_t sectorSize,
                    const std::function<void(extfs::ExtfsDriver&)>& use) {
  MountedOnDisk(image, sectorSize, [&](extfs::ExtfsDriver& d, TestSupport::FileSimpleDisk&) { use(d); });
}

// The volume blocks `disk` was asked to read from request `from` on.
inline uint64_t BlocksReadSince(const TestSupport::FileSimpleDisk& disk, size_t from, uint32_t blockSize) {
  uint64_t sectors = 0;
  const auto& requests = disk.Requests();
  for (size_t i = from; i < requests.size(); ++i)
    if (requests[i].op == Fdisk::DiskOp::Read) sectors += requests[i].count;
  return sectors * disk.GetSectorSize() / blockSize;
}

// A sparse image of `bytes` made by `mkfs` with the given options.
inline void Make(const std::string& image, uint64_t bytes, const std::vector<std::string>& mkfs) {
  {
    const int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
    close(fd);
  }
  std::vector<std::string> argv = mkfs;
  argv.insert(argv.begin() + 1, {"-q", "-F"});
  argv.push_back(image);
  const TestSupport::RunResult r = TestSupport::RunProgram(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err;
}

inline std::string Debugfs(const std::string& image, const std::string& request, bool writable = false) {
  std::vector<std::string> argv = {"debugfs"};
  if (writable) argv.push_back("-w");
  argv.insert(argv.end(), {"-R", request, image});
  const TestSupport::RunResult r = TestSupport::RunProgram(argv);
  EXPECT_EQ(r.status, 0) << request << ": " << r.err;
  return r.out;
}

// The fields of each "/inode/mode/uid/gid/name/size/" line `debugfs ls -p`
// prints of `dir` (field 1 the inode, 2 the mode, 5 the name); other lines
// are left out.
inline std::vector<std::vector<std::string>> DebugfsListing(const std::string& image, const std::string& dir) {
  std::vector<std::vector<std::string>> out;
  std::istringstream lines(Debugfs(image, "ls -p " + dir));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::string part;
    std::istringstream fields(line);
    while (std::getline(fields, part, '/')) f.push_back(part);
    if (f.size() >= 6) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace ExtfsTest
