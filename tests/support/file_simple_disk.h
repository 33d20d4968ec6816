#pragma once
// A sector device over an image file, for tests and benchmarks: 512- or
// 4096-byte sectors, whole runs per request (pread/pwrite), zeroed ranges
// cleared in place (fallocate), optional direct I/O, chosen sectors and flushes that fail, and a log of
// the requests that reached it.
// It never opens anything but the file it is given.
#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/line_tag.h"
#include "engine/platform/simple_disk.h"

namespace TestSupport {

class FileSimpleDisk : public Fdisk::SimpleDisk {
 public:
  // Codes of the device's own failures.
  static constexpr uint32_t kInjectedFailure = 0x100BAD;
  static constexpr uint32_t kOutOfRange = 0x100BAE;
  static constexpr uint32_t kSystemFailure = 0x100BAF;

  struct Request {
    Fdisk::DiskOp op;
    uint64_t first;
    uint64_t count;
  };

  struct Options {
    uint32_t sectorSize = 512;
    bool writable = false;
    // O_DIRECT; when the file system refuses it the file is opened without.
    bool direct = false;
    // Keep every request in Requests(); off for benchmarks.
    bool logRequests = true;
    // Zeroed ranges cleared in place; off, they are written as zero sectors.
    // Last, so that callers listing the fields in order keep their meaning.
    bool zeroInPlace = true;
    // A flush syncs the file to the machine's disk (fdatasync). Off, it
    // only reaches the page cache, which every reader of the file in this
    // machine sees all the same: for scratch images that power cuts are
    // played on in the process, where thousands of syncs of a busy disk
    // were most of a test's time.
    bool syncOnFlush = true;
  };

  FileSimpleDisk(const std::string& path, const Options& options) : options_(options) {
    if (options.sectorSize == 0) throw std::invalid_argument("sector size 0");
    const int mode = (options.writable ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    if (options.direct) {
      fd_ = open(path.c_str(), mode | O_DIRECT);
      direct_ = fd_ >= 0;
    }
    if (fd_ < 0) fd_ = open(path.c_str(), mode);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
      close(fd_);
      throw std::runtime_error("cannot stat " + path);
    }
    sectors_ = static_cast<uint64_t>(st.st_size) / options.sectorSize;
    if (sectors_ == 0) {
      close(fd_);
      throw std::runtime_error(path + " holds no whole sector");
    }
    // The usual translated geometry: 255 heads of 63 sectors.
    const uint64_t track = 255u * 63u;
    const Fdisk::Locus locus{63, 254, sectors_ / track == 0 ? 0 : sectors_ / track - 1};
    SetGeometry(options.sectorSize, sectors_ - 1, locus);
  }
  FileSimpleDisk(const std::string& path, uint32_t sectorSize = 512, bool writable = false)
      : FileSimpleDisk(path, MakeOptions(sectorSize, writable)) {}
  ~FileSimpleDisk() override {
    if (fd_ >= 0) close(fd_);
  }
  FileSimpleDisk(const FileSimpleDisk&) = delete;
  FileSimpleDisk& operator=(const FileSimpleDisk&) = delete;

  // Every device object over the same file names the same storage.
  Fdisk::SectorOrigin GetOrigin() const noexcept override { return Fdisk::FileOrigin(fd_, SimpleDisk::GetOrigin()); }

  // Any request that touches `sector` fails `times` more times (-1: always).
  void FailSector(uint64_t sector, int times = -1) { bad_[sector] = times; }
  void HealSector(uint64_t sector) { bad_.erase(sector); }
  // Only writes that touch `sector` fail, `times` more times (-1: always);
  // reads of it go on.
  void FailWritesTo(uint64_t sector, int times = -1) { badWrites_[sector] = times; }
  // The next `times` flushes fail (-1: all).
  void FailFlushes(int times = -1) { badFlushes_ = times; }

  bool IsDirect() const noexcept { return direct_; }
  uint64_t SectorCount() const noexcept { return sectors_; }
  const std::vector<Request>& Requests() const noexcept { return requests_; }
  uint64_t RequestCount() const noexcept { return requestCount_; }
  // Zeroed ranges that were cleared in place, not written.
  uint64_t ZeroedInPlace() const noexcept { return zeroedInPlace_; }
  void ClearRequests() {
    requests_.clear();
    requestCount_ = 0;
  }

  // Logged as a write of the range. On a file system that cannot clear a
  // range in place (tmpfs) the zero sectors are written.
  Common::Error ZeroSectors(uint64_t first, uint64_t count) override {
    if (!options_.zeroInPlace || count == 0) return SimpleDisk::ZeroSectors(first, count);
    if (first > sectors_ || count > sectors_ - first)
      return Common::Error(COMMON_LINE_TAG, kOutOfRange, "request beyond the image");
    for (const auto* failing : {&bad_, &badWrites_})
      for (auto it = failing->lower_bound(first); it != failing->end() && it->first < first + count; ++it)
        if (it->second != 0) return SimpleDisk::ZeroSectors(first, count);
    const off_t offset = static_cast<off_t>(first * options_.sectorSize);
    if (fallocate(fd_, FALLOC_FL_ZERO_RANGE, offset, static_cast<off_t>(count * options_.sectorSize)) != 0) {
      if (errno == EOPNOTSUPP || errno == EINVAL) return SimpleDisk::ZeroSectors(first, count);
      return Common::ErrnoError(COMMON_LINE_TAG, kSystemFailure);
    }
    ++requestCount_;
    ++zeroedInPlace_;
    if (options_.logRequests) requests_.push_back(Request{Fdisk::DiskOp::Write, first, count});
    return Common::NoError;
  }

  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    ++requestCount_;
    if (options_.logRequests) requests_.push_back(Request{op, first, count});
    if (op == Fdisk::DiskOp::Flush) {
      if (badFlushes_ != 0) {
        if (badFlushes_ > 0) --badFlushes_;
        return Common::Error(COMMON_LINE_TAG, kInjectedFailure, "injected flush failure");
      }
      if (options_.syncOnFlush && fdatasync(fd_) != 0) return Common::ErrnoError(COMMON_LINE_TAG, kSystemFailure);
      return Common::NoError;
    }
    if (op == Fdisk::DiskOp::Release) return Common::NoError;
    if (op != Fdisk::DiskOp::Read && op != Fdisk::DiskOp::Write)
      return Common::Error(COMMON_LINE_TAG, kOutOfRange, "unknown operation");
    if (first > sectors_ || count > sectors_ - first)
      return Common::Error(COMMON_LINE_TAG, kOutOfRange, "request beyond the image");
    for (auto it = bad_.lower_bound(first); it != bad_.end() && it->first < first + count; ++it) {
      if (it->second == 0) continue;
      if (it->second > 0) --it->second;
      return Common::Error(COMMON_LINE_TAG, kInjectedFailure, "injected sector failure");
    }
    if (op == Fdisk::DiskOp::Write)
      for (auto it = badWrites_.lower_bound(first); it != badWrites_.end() && it->first < first + count; ++it) {
        if (it->second == 0) continue;
        if (it->second > 0) --it->second;
        return Common::Error(COMMON_LINE_TAG, kInjectedFailure, "injected write failure");
      }
    const uint64_t bytes = count * options_.sectorSize;
    const off_t offset = static_cast<off_t>(first * options_.sectorSize);
    uint8_t* p = static_cast<uint8_t*>(buffer);
    for (uint64_t done = 0; done < bytes;) {
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(bytes - done, 1u << 30));
      const ssize_t n = op == Fdisk::DiskOp::Read
                            ? pread(fd_, p + done, chunk, offset + static_cast<off_t>(done))
                            : pwrite(fd_, p + done, chunk, offset + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Common::ErrnoError(COMMON_LINE_TAG, kSystemFailure);
      if (n == 0) return Common::Error(COMMON_LINE_TAG, kSystemFailure, "short transfer");
      done += static_cast<uint64_t>(n);
    }
    return Common::NoError;
  }

 private:
  static Options MakeOptions(uint32_t sectorSize, bool writable) {
    Options options;
    options.sectorSize = sectorSize;
    options.writable = writable;
    return options;
  }

  Options options_;
  int fd_ = -1;
  bool direct_ = false;
  uint64_t sectors_ = 0;
  uint64_t zeroedInPlace_ = 0;
  std::map<uint64_t, int> bad_;
  std::map<uint64_t, int> badWrites_;
  int badFlushes_ = 0;
  std::vector<Request> requests_;
  uint64_t requestCount_ = 0;
};

}  // namespace TestSupport
