// The two adapters a clone shows a drive region through: the snapshot
// emulation reads the region in place and writes nothing, and the size
// limitator shows a target as larger than it is without ever touching what
// lies past it.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "resizer/clone/size_limitator.h"
#include "resizer/partition_information.h"
#include "resizer/snapshot_emulation.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

// Sector size of the drives opened below, and the alignment the buffer check near the end asks
// for.
constexpr uint32_t kSector = 512;
// Large enough that a view starting at sector 50 and reporting 200 sectors ends at 250, still on
// the drive. A read wrongly let through past the limit would therefore bring back sector numbers,
// not fail or return zeros.
constexpr uint64_t kDriveSectors = 400;

// Every sector of the drive starts with its own number.
std::string MakeNumberedDrive(const TestSupport::TempDir& dir) {
  const std::string path = dir.Path() + "/drive.img";
  std::ofstream out(path, std::ios::binary);
  // The filler keeps sector 0 from being all zero although its number is 0, so drive data can be
  // told from the zeros the limitator supplies.
  std::vector<char> sector(kSector, '\x5A');
  for (uint64_t s = 0; s < kDriveSectors; ++s) {
    // Lowest byte first: sector 300 is 0x12C and starts with 2C 01, then six zero bytes.
    for (int b = 0; b < 8; ++b) sector[b] = static_cast<char>((s >> (8 * b)) & 0xFF);
    out.write(sector.data(), kSector);
  }
  // The stream closes as the function returns, so the whole image is written out before a caller
  // opens the path.
  return path;
}

// Reverses the layout of MakeNumberedDrive, taking the highest byte first: 2C 01 00... gives 300
// again. Here n counts sectors within the buffer, not on the drive.
uint64_t NumberOf(const std::vector<uint8_t>& buffer, uint64_t n) {
  uint64_t value = 0;
  for (int b = 7; b >= 0; --b) value = value << 8 | buffer[n * kSector + b];
  return value;
}

// Looks at all 512 bytes, because a number of 0 alone would also match the drive's first sector.
bool IsZeroSector(const std::vector<uint8_t>& buffer, uint64_t n) {
  for (uint32_t b = 0; b < kSector; ++b)
    if (buffer[n * kSector + b] != 0) return false;
  return true;
}

// Returns 0 when nothing was thrown, which is what the case tables expect of a success. The text
// is set only on a throw, and an exception of another type passes through.
uint32_t CodeOfThrow(const std::function<void()>& run, std::string* text = nullptr) {
  try {
    run();
  } catch (const Common::Error& e) {
    if (text != nullptr) *text = Common::ToUtf8(e.Text());
    return e.Code();
  }
  return 0;
}

size_t Writes(const TestSupport::FileSimpleDisk& disk) {
  size_t n = 0;
  for (const auto& r : disk.Requests()) n += r.op == Fdisk::DiskOp::Write ? 1 : 0;
  return n;
}

TEST(SizeLimitator, ReadsZerosAndRefusesWritesPastTheLimit) {
  TestSupport::TempDir dir("corvane-limitator");
  const std::string path = MakeNumberedDrive(dir);
  constexpr uint64_t kStart = 50;
  // Offsets count from kStart, with 100 sectors below the limit and 200 reported. A read of 20 at
  // 90 takes 10 from the drive, sectors 140 to 149, and gets 10 of zeros. A write there also
  // delivers its first 10 before it throws.
  const struct {
    const char* what;
    Fdisk::DiskOp op;
    uint64_t first;
    uint64_t count;
    // Sectors that reach the drive, from start + first; the rest answer zeros.
    uint64_t reaching;
    uint32_t thrown;
  } cases[] = {
      {"a read below the limit", Fdisk::DiskOp::Read, 0, 10, 10, 0},
      {"a read across the limit", Fdisk::DiskOp::Read, 90, 20, 10, 0},
      {"a read past the limit", Fdisk::DiskOp::Read, 150, 10, 0, 0},
      {"a read up to the reported end", Fdisk::DiskOp::Read, 99, 101, 1, 0},
      {"nothing to read", Fdisk::DiskOp::Read, 150, 0, 0, 0},
      {"a write below the limit", Fdisk::DiskOp::Write, 80, 20, 20, 0},
      {"a write across the limit", Fdisk::DiskOp::Write, 90, 20, 10, 0x70001},
      {"a write past the limit", Fdisk::DiskOp::Write, 100, 1, 0, 0x70001},
      {"another operation", Fdisk::DiskOp::Flush, 0, 1, 0, 0x70001},
  };
  // All cases share one image. The reads stand first in the table, so they run before any case
  // writes other bytes over the numbers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new disk for each case starts with an empty request log, so the sums below belong to this
    // case alone.
    TestSupport::FileSimpleDisk drive(path, TestSupport::ScratchDisk(kSector));
    resizer::SizeLimitator limited(drive, kStart, 100, 200);
    EXPECT_EQ(limited.GetMaxAbsSector(), 199u);
    EXPECT_EQ(limited.GetSectorSize(), kSector);
    // The extra sector is a guard behind the data, and it also keeps the buffer non-empty when the
    // count is 0.
    std::vector<uint8_t> buffer(static_cast<size_t>(c.count + 1) * kSector, 0xEE);
    if (c.op == Fdisk::DiskOp::Write)
      for (uint64_t n = 0; n < c.count; ++n)
        for (int b = 0; b < 8; ++b) buffer[n * kSector + b] = static_cast<uint8_t>(((kStart + c.first + n) >> (8 * b)) | 0x80);
    std::string text;
    const uint32_t code = CodeOfThrow(
        [&] { EXPECT_FALSE(limited.IoOp(c.op, c.first, buffer.data(), c.count).Failed()); }, &text);
    EXPECT_EQ(code, c.thrown) << text;
    uint64_t reached = 0;
    // Each request must begin at the same sector, so a transfer split into consecutive pieces
    // would fail here; the part below the limit has to go out as one request.
    for (const auto& r : drive.Requests()) {
      EXPECT_EQ(r.op, c.op);
      EXPECT_EQ(r.first, kStart + c.first);
      EXPECT_LE(r.first + r.count, kStart + 100) << "the drive was touched past the limit";
      reached += r.count;
    }
    EXPECT_EQ(reached, c.reaching);
    // For the read of 101 sectors at 99, buffer sector 0 must hold number 149 and the other 100
    // must be zero.
    if (c.op == Fdisk::DiskOp::Read && code == 0) {
      for (uint64_t n = 0; n < c.reaching; ++n) EXPECT_EQ(NumberOf(buffer, n), kStart + c.first + n);
      for (uint64_t n = c.reaching; n < c.count; ++n) EXPECT_TRUE(IsZeroSector(buffer, n)) << "sector " << n;
      EXPECT_EQ(buffer[c.count * kSector], 0xEE) << "written past the buffer";
    }
    if (c.thrown == 0x70001 && c.op == Fdisk::DiskOp::Write)
      EXPECT_EQ(text, "Internal error: attempt to write outside volume");
  }
}

TEST(SizeLimitator, PassesTheDrivesFailureOnAsTheReason) {
  TestSupport::TempDir dir("corvane-limitator");
  const std::string path = MakeNumberedDrive(dir);
  for (const auto op : {Fdisk::DiskOp::Read, Fdisk::DiskOp::Write}) {
    TestSupport::FileSimpleDisk drive(path, TestSupport::ScratchDisk(kSector));
    // Sector 55 lies inside the request below, which covers drive sectors 50 to 59.
    drive.FailSector(55);
    resizer::SizeLimitator limited(drive, 50, 100, 200);
    std::vector<uint8_t> buffer(10 * kSector, 0);
    try {
      limited.IoOp(op, 0, buffer.data(), 10);
      ADD_FAILURE() << "the failure went unnoticed";
    } catch (const Common::Error& e) {
      // The outer code tells a failed read from a failed write, while the drive's own error stays
      // available as the reason.
      EXPECT_EQ(e.Code(), op == Fdisk::DiskOp::Read ? 0x70003u : 0x70004u);
      EXPECT_EQ(e.Reason().Code(), TestSupport::FileSimpleDisk::kInjectedFailure);
    }
  }
}

TEST(SizeLimitator, CountsCylindersOverTheReportedSize) {
  TestSupport::TempDir dir("corvane-limitator");
  TestSupport::FileSimpleDisk drive(MakeNumberedDrive(dir), kSector, false);
  const Fdisk::Locus drives = *drive.GetMaxLocus();
  // The limit of 100 stays fixed, so the result must follow the reported size alone. A size of 1
  // gives cylinder 0, and 2^40 needs sector numbers wider than 32 bits.
  const struct {
    uint64_t reported;
  } cases[] = {{200}, {1}, {uint64_t{1} << 40}};
  for (const auto& c : cases) {
    resizer::SizeLimitator limited(drive, 0, 100, c.reported);
    const Fdisk::Locus locus = *limited.GetMaxLocus();
    EXPECT_EQ(locus.sector, drives.sector);
    EXPECT_EQ(locus.head, drives.head);
    // The head is the highest index and needs the +1 to become a count; the sector is used as a
    // count already.
    EXPECT_EQ(locus.cylinder, (c.reported - 1) / (drives.head + 1u) / drives.sector);
    EXPECT_EQ(limited.GetMaxAbsSector(), c.reported - 1);
  }
}

TEST(SnapshotEmulation, ReadsTheRegionInPlaceAndNeverWrites) {
  TestSupport::TempDir dir("corvane-emulation");
  const std::string path = MakeNumberedDrive(dir);
  TestSupport::FileSimpleDisk drive(path, TestSupport::ScratchDisk(kSector));
  resizer::PartitionInformation region;
  region.Drive = &drive;
  region.Start = 30;
  region.Size = 100;
  resizer::SnapshotEmulation snapshot(region);
  // The region covers drive sectors 30 to 129, and its last sector counts from the region's start.
  EXPECT_EQ(snapshot.GetMaxAbsSector(), 99u);
  EXPECT_EQ(snapshot.GetSectorSize(), kSector);
  EXPECT_EQ(*snapshot.GetMaxLocus(), *drive.GetMaxLocus());

  // A null text marks a case that must succeed. A read without a buffer is only a notice: it
  // succeeds when synchronous, throws when asynchronous, and causes no drive request either way.
  const struct {
    const char* what;
    Fdisk::DiskOp op;
    bool buffer;
    bool async;
    const char* thrown;
  } cases[] = {
      {"a read", Fdisk::DiskOp::Read, true, false, nullptr},
      {"the notice of a range that will not be read", Fdisk::DiskOp::Read, false, false, nullptr},
      {"a write", Fdisk::DiskOp::Write, true, false, "Internal error: only read is supported"},
      {"a write without buffer", Fdisk::DiskOp::Write, false, false, "Internal error: only read is supported"},
      {"a flush", Fdisk::DiskOp::Flush, true, false, "Internal error: only read is supported"},
      {"an asynchronous write", Fdisk::DiskOp::Write, true, true, "Internal error: only read is supported"},
      {"an asynchronous notice", Fdisk::DiskOp::Read, false, true,
       "Internal error: bitmap clear must be synchronious"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One drive serves all cases, so its log is emptied before each.
    drive.ClearRequests();
    std::vector<uint8_t> buffer(4 * kSector, 0xEE);
    void* bytes = c.buffer ? buffer.data() : nullptr;
    std::string text;
    const uint32_t code = CodeOfThrow(
        [&] {
          if (c.async)
            snapshot.IoOpAsync(c.op, 0, bytes, 4);
          else
            EXPECT_FALSE(snapshot.IoOp(c.op, 0, bytes, 4).Failed());
        },
        &text);
    if (c.thrown != nullptr) {
      EXPECT_EQ(code, 0x70001u);
      EXPECT_EQ(text, c.thrown);
      EXPECT_TRUE(drive.Requests().empty());
      continue;
    }
    EXPECT_EQ(code, 0u) << text;
    if (!c.buffer) {
      EXPECT_TRUE(drive.Requests().empty());
      continue;
    }
    // One request must reach the drive, with region sector 0 mapped to drive sector 30; the four
    // sectors then carry the numbers 30 to 33.
    ASSERT_EQ(drive.Requests().size(), 1u);
    EXPECT_EQ(drive.Requests()[0].first, 30u);
    for (uint64_t n = 0; n < 4; ++n) EXPECT_EQ(NumberOf(buffer, n), 30 + n);
  }
  EXPECT_EQ(Writes(drive), 0u);
  std::string text;
  EXPECT_EQ(CodeOfThrow([&] { snapshot.ZeroSectors(0, 8); }, &text), 0x70001u);
  EXPECT_EQ(Writes(drive), 0u);

  uint8_t* first = nullptr;
  EXPECT_FALSE(snapshot.AllocateBuffer(first, 3 * kSector).Failed());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % kSector, 0u);
  uint8_t* second = nullptr;
  EXPECT_FALSE(snapshot.AllocateBuffer(second, kSector).Failed());
  ASSERT_NE(second, nullptr);
  // Touches the last byte, so the buffer must be writable over its full size.
  second[kSector - 1] = 1;
  // Starts non-null, so the null afterwards can only come from the call with size 0.
  uint8_t* none = first;
  EXPECT_FALSE(snapshot.AllocateBuffer(none, 0).Failed());
  EXPECT_EQ(none, nullptr);

  // Nothing is ever pending: the volume passed in is replaced by null and the sector by the
  // highest 64-bit value.
  Fdisk::SnapshotVolume* pending = &snapshot;
  uint64_t sector = 0;
  EXPECT_FALSE(snapshot.GetPendingSector(pending, sector).Failed());
  EXPECT_EQ(pending, nullptr);
  EXPECT_EQ(sector, ~0ull);
  const uint64_t* list = reinterpret_cast<const uint64_t*>(&sector);
  // The count starts at 7, and the stamp below at 9, so the zeros expected afterwards must be set
  // by the calls.
  uint32_t count = 7;
  EXPECT_FALSE(snapshot.CreateSnapshot(list, count).Failed());
  EXPECT_EQ(count, 0u);
  uint64_t stamp = 9;
  EXPECT_FALSE(snapshot.GetStateStamp(stamp).Failed());
  EXPECT_EQ(stamp, 0u);
  EXPECT_TRUE(snapshot.IsStateTracked());
  EXPECT_EQ(snapshot.GetPreferredGroupSize(), 1u);
  EXPECT_EQ(snapshot.GetBackupValue(), 0u);
  // Even a second emulation of the very same region has its own set key and cannot share a
  // snapshot with the first.
  resizer::SnapshotEmulation other(region);
  EXPECT_NE(snapshot.GetSnapshotSetKey(), other.GetSnapshotSetKey());
  EXPECT_FALSE(snapshot.CanShareSnapshot(other));
}

}  // namespace
