/*
 * Feeds volume handlers from a byte array or an image file, and swaps the probe table's factories
 * so that a test decides which driver a probe can make. Both disks send IoOp through OpInt, so
 * counts and injected failures are the same by either entry. ScopedProbeRows goes first: it saves
 * the factories, sets its own and zeroes the counts, and with CountingFactory in a row the drivers
 * made from then on report to the one record behind Counts().
 */
#pragma once
// Disks under volume handlers: one in memory that counts and fails chosen
// sectors, one over an image file; and a file-system driver that counts
// its making and flushes, whose directories hold it while they live.
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/line_tag.h"
#include "fsdrivers/framework/mount_handler.h"
#include "mount/drivetree/volume_handlers.h"
#include "tests/fakes/fake_directory_base.h"
#include "tests/support/file_simple_disk.h"

namespace VolumeRig {

constexpr uint32_t kFailed = 0x100BAD;

class CountingDisk : public smart_op_disk {
 public:
  // Needs at least one sector, as the last sector's number is sectors - 1: 8 sectors of 512 bytes
  // give 4096 bytes and a last sector of 7.
  explicit CountingDisk(uint64_t sectors, uint32_t sectorSize = 512) : bytes_(sectors * sectorSize) {
    SetGeometry(sectorSize, sectors - 1, Fdisk::Locus{63, 15, 0});
    // Each sector is filled with its number plus one, cut to a byte, so a misplaced read shows:
    // sector 0 holds 1s, sector 254 holds 255, sector 255 holds 0 and sector 256 holds 1s again.
    for (uint64_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<uint8_t>(i / sectorSize + 1);
  }
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    return OpInt(op, first, buffer, count);
  }
  Common::Error OpInt(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    // Counted before any failure is injected, so failed calls, writes and flushes show in the
    // totals too.
    ++calls;
    if (op == Fdisk::DiskOp::Write) ++writeCalls;
    if (op == Fdisk::DiskOp::Flush) ++flushes;
    if (op == Fdisk::DiskOp::Flush && failFlushes) return Common::Error(COMMON_LINE_TAG, kFailed, u"injected");
    // One bad sector fails the whole request before a byte is copied: first 4 with count 4 checks
    // sectors 4 to 7, and a bad 8 does not matter.
    for (uint64_t s = first; s < first + count; ++s)
      if (bad.count(s)) return Common::Error(COMMON_LINE_TAG, kFailed, u"injected");
    const size_t size = GetSectorSize();
    if (op == Fdisk::DiskOp::Read) std::memcpy(buffer, &bytes_[first * size], count * size);
    if (op == Fdisk::DiskOp::Write) std::memcpy(&bytes_[first * size], buffer, count * size);
    return Common::NoError;
  }
  void* GetEventSink() override { return nullptr; }
  uint32_t GetDeviceId() override { return 7; }
  uint64_t GetStartSector() override { return 0; }

  int calls = 0, writeCalls = 0, flushes = 0;
  std::set<uint64_t> bad;
  bool failFlushes = false;

 private:
  std::vector<uint8_t> bytes_;
};

// An image file as the disk below a handler, named as a kernel disk.
class FileOpDisk : public smart_op_disk {
 public:
  FileOpDisk(const std::string& path, const std::string& deviceName, uint32_t sectorSize = 512, bool writable = false)
      : file_(path, sectorSize, writable) {
    SetGeometry(file_.GetSectorSize(), file_.GetMaxAbsSector(), *file_.GetMaxLocus());
    std::u16string name;
    // Widens byte by byte, which is right for ASCII names only.
    for (char c : deviceName) name += static_cast<char16_t>(c);
    SetDeviceName(name);
  }
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    return OpInt(op, first, buffer, count);
  }
  Common::Error OpInt(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    return file_.IoOp(op, first, buffer, count);
  }
  void* GetEventSink() override { return nullptr; }
  uint32_t GetDeviceId() override { return 9; }
  uint64_t GetStartSector() override { return 0; }
  TestSupport::FileSimpleDisk& File() { return file_; }

 private:
  TestSupport::FileSimpleDisk file_;
};

struct DriverCounts {
  int made = 0;
  int flushes = 0;
  int destroyed = 0;
  uint64_t sectors = 0;
};
inline DriverCounts& Counts() {
  static DriverCounts counts;
  return counts;
}

class CountingDriver : public FileSystemMountHandler {
 public:
  class Dir : public Fakes::StubDirectory {
   public:
    // Paired with the Release in the destructor, so the driver's destruction is counted only once
    // its directories are gone as well.
    explicit Dir(CountingDriver* driver) : driver_(driver) { driver_->AddRef(); }
    ~Dir() override { driver_->Release(); }

   private:
    CountingDriver* driver_;
  };
  ~CountingDriver() override { ++Counts().destroyed; }
  void Flush() override { ++Counts().flushes; }
  rio_dir* OpenRoot() override { return new Dir(this); }
  rio_dir* OpenDirectory(const char16_t*) override { return new Dir(this); }
};

inline FileSystemMountHandler* CountingFactory(Fdisk::SimpleDisk*, uint64_t, uint64_t count, uint32_t,
                                               const uint8_t*, const uint8_t*, uint32_t) {
  ++Counts().made;
  // Overwritten while made adds up: calls with counts 100 and 50 leave made at 2 and sectors at
  // 50.
  Counts().sectors = count;
  return new CountingDriver();
}

// Every probe row replaced for the scope, as it was afterwards.
class ScopedProbeRows {
 public:
  // The default row, kCount, matches no index of the loop, so every row becomes null; a named row
  // gets the factory and the others null.
  explicit ScopedProbeRows(ProbeRow only = ProbeRow::kCount, FileSystemHandlerFactory factory = nullptr) {
    for (uint32_t i = 0; i < static_cast<uint32_t>(ProbeRow::kCount); ++i) {
      saved_[i] = ProbeFactory(static_cast<ProbeRow>(i));
      SetProbeFactory(static_cast<ProbeRow>(i), static_cast<ProbeRow>(i) == only ? factory : nullptr);
    }
    Counts() = DriverCounts();
  }
  // Puts the factories back but leaves the counts, which can still be read after the scope.
  ~ScopedProbeRows() {
    for (uint32_t i = 0; i < static_cast<uint32_t>(ProbeRow::kCount); ++i)
      SetProbeFactory(static_cast<ProbeRow>(i), saved_[i]);
  }

 private:
  FileSystemHandlerFactory saved_[static_cast<size_t>(ProbeRow::kCount)];
};

}  // namespace VolumeRig
