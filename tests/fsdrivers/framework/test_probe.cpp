// The probe over stand-in factories installed in its rows.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/framework/mount_handler.h"
#include "tests/fakes/fake_fs_driver.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using Fdisk::DiskOp;
using TestSupport::FileSimpleDisk;

// One factory call as it arrived. The buffer is kept only to compare its address; its bytes are
// not read later, so it may be gone by then.
struct Call {
  ProbeRow row;
  const uint8_t* buffer;
  uint32_t filterBits;
};
std::vector<Call> g_calls;
uint32_t g_accepting = 0;  // bit per row
uint32_t g_throwing = 0;   // rows whose constructor throws a Common::Error
int g_live = 0;

class StandIn : public FileSystemMountHandler {
 public:
  explicit StandIn(ProbeRow row, bool failRoot = false) : row(row), failRoot(failRoot) {
    if (g_throwing & (1u << static_cast<uint32_t>(row)))
      throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
    // Counted after the possible throw: no destructor runs for an object whose constructor threw,
    // so counting earlier would leave g_live too high.
    ++g_live;
  }
  ~StandIn() override { --g_live; }
  rio_dir* OpenRoot() override {
    // Fails after the handler has been fully built, so whoever called OpenRoot still has a handler
    // to release.
    if (failRoot) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileRead);
    return nullptr;
  }
  rio_dir* OpenDirectory(const char16_t*) override { return nullptr; }
  ProbeRow row;
  bool failRoot;
};

// The row is a template argument because a factory receives nothing that says which row it sits
// in. The call is logged before the decision, so rows that decline show up in the order too.
// MakeDriverOrNull turns the constructor's Common::Error into null, which the probe takes as a
// refusal.
template <ProbeRow R>
FileSystemMountHandler* Factory(Fdisk::SimpleDisk*, uint64_t, uint64_t, uint32_t, const uint8_t* buffer,
                                const uint8_t*, uint32_t bits) {
  g_calls.push_back(Call{R, buffer, bits});
  if (!(g_accepting & (1u << static_cast<uint32_t>(R)))) return nullptr;
  return MakeDriverOrNull<StandIn>(R);
}

FileSystemMountHandler* KernelThrows(Fdisk::SimpleDisk*, uint64_t, uint64_t, uint32_t, const uint8_t*, const uint8_t*,
                                     uint32_t) {
  g_calls.push_back(Call{ProbeRow::kKernelMount, nullptr, 0});
  // Deliberately not a Common::Error, so that it tests what the probe does with other exceptions.
  throw std::runtime_error("no mount");
}

constexpr uint32_t Bit(ProbeRow r) { return 1u << static_cast<uint32_t>(r); }

class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = dir / "v.img";
    const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Gives an empty image of 64 sectors of 512 bytes, 32768 in all, which matches the 64 passed
    // as the volume's length below.
    ASSERT_EQ(ftruncate(fd, 64 * 512), 0);
    close(fd);
    disk.reset(new FileSimpleDisk(path, TestSupport::ScratchDisk(512)));
    SetProbeFactory(ProbeRow::kFat, Factory<ProbeRow::kFat>);
    SetProbeFactory(ProbeRow::kNtfs, Factory<ProbeRow::kNtfs>);
    SetProbeFactory(ProbeRow::kRefs, Factory<ProbeRow::kRefs>);
    SetProbeFactory(ProbeRow::kExt, Factory<ProbeRow::kExt>);
    SetProbeFactory(ProbeRow::kHfsPlus, Factory<ProbeRow::kHfsPlus>);
    SetProbeFactory(ProbeRow::kKernelMount, Factory<ProbeRow::kKernelMount>);
    // The log and the switches are globals and outlive a test, so each one has to start from a
    // clean state.
    g_calls.clear();
    g_accepting = g_throwing = 0;
    g_live = 0;
  }
  void TearDown() override {
    for (uint32_t i = 0; i < static_cast<uint32_t>(ProbeRow::kCount); ++i)
      SetProbeFactory(static_cast<ProbeRow>(i), nullptr);
  }
  std::vector<ProbeRow> Rows() const {
    std::vector<ProbeRow> out;
    for (const Call& c : g_calls) out.push_back(c.row);
    return out;
  }

  TestSupport::TempDir dir{"fsd-probe"};
  // Declared after dir and so destroyed first: the disk lets go of the image before its directory
  // goes.
  std::unique_ptr<FileSimpleDisk> disk;
};

using R = ProbeRow;

TEST_F(Probe, OrderFilterAndTheFirstTaker) {
  const struct {
    const char* name;
    uint32_t accepting, throwing, filterBits;
    std::vector<ProbeRow> tried;
    bool found;
    ProbeRow winner;
  } cases[] = {
      {"nothing takes it", 0, 0, 0, {R::kFat, R::kNtfs, R::kRefs, R::kExt, R::kHfsPlus, R::kKernelMount}, false, R::kFat},
      {"the order decides", Bit(R::kFat) | Bit(R::kNtfs), 0, 0, {R::kFat}, true, R::kFat},
      {"a refusing constructor declines", Bit(R::kNtfs) | Bit(R::kExt), Bit(R::kNtfs), 0,
       {R::kFat, R::kNtfs, R::kRefs, R::kExt}, true, R::kExt},
      {"the kernel mount is the last resort", Bit(R::kKernelMount), 0, 0,
       {R::kFat, R::kNtfs, R::kRefs, R::kExt, R::kHfsPlus, R::kKernelMount}, true, R::kKernelMount},
      {"a filter skips ReFS and the kernel mount", Bit(R::kRefs) | Bit(R::kKernelMount), 0, 8,
       {R::kFat, R::kNtfs, R::kExt, R::kHfsPlus}, false, R::kFat},
  };
  // One byte with all its bits set, used with a filterBits of 8. Cases with filterBits 0 pass a
  // null filter instead, and every row is open to them.
  const uint8_t filter[1] = {0xFF};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_calls.clear();
    g_accepting = c.accepting;
    g_throwing = c.throwing;
    // Cleared for each case, so the single request expected below belongs to this probe alone,
    // however many rows it tried.
    disk->ClearRequests();
    FileSystemMountHandler* h =
        OpenFileSystemHandler(disk.get(), 0, 64, 0, nullptr, c.filterBits ? filter : nullptr, c.filterBits);
    EXPECT_EQ(Rows(), c.tried);
    EXPECT_EQ(disk->Requests().size(), 1u) << "the first sector is read once";
    ASSERT_EQ(h != nullptr, c.found);
    if (h) {
      // winner is looked at only when a handler came back; in the cases without one its value is
      // just filler.
      EXPECT_EQ(static_cast<StandIn*>(h)->row, c.winner);
      // The handler arrives with a count of zero. Taking one reference and releasing it drops the
      // last one and destroys the handler, which g_live confirms.
      h->AddRef();
      ReleaseFileSystemHandler(h);
    }
    EXPECT_EQ(g_live, 0) << "no handler left";
    // The buffer read goes to the rows that take it; ext and HFS+ read their own.
    for (const Call& call : g_calls) {
      const bool gets = call.row == R::kFat || call.row == R::kNtfs || call.row == R::kRefs;
      EXPECT_EQ(call.buffer != nullptr, gets);
    }
  }
}

TEST_F(Probe, ACallersBufferIsUsedAndNothingRead) {
  // The default switches make every factory decline, so the ignored result is null and there is
  // nothing to release.
  const uint8_t sector[512] = {0xEB};
  (void)OpenFileSystemHandler(disk.get(), 0, 64, 0, sector, nullptr, 0);
  EXPECT_TRUE(disk->Requests().empty());
  // Guards the indexing below. The first three rows are FAT, NTFS and ReFS, and each must get the
  // caller's own address, not a copy.
  ASSERT_GE(g_calls.size(), 3u);
  EXPECT_EQ(g_calls[0].buffer, sector);
  EXPECT_EQ(g_calls[1].buffer, sector);
  EXPECT_EQ(g_calls[2].buffer, sector);
}

TEST_F(Probe, AnUnreadableFirstSectorAsksNoDriver) {
  // Sector 5 is also where the probed volume starts: the sector that matters is the first of the
  // volume, not of the disk.
  disk->FailSector(5);
  EXPECT_EQ(OpenFileSystemHandler(disk.get(), 5, 10, 0, nullptr, nullptr, 0), nullptr);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(Probe, KernelMountSwallowsEverythingOtherExceptionsPassTheDrivers) {
  SetProbeFactory(ProbeRow::kKernelMount, KernelThrows);
  // A runtime_error from the kernel mount row ends as a null result. The logic_error below, thrown
  // from a driver row, goes through to the caller.
  EXPECT_EQ(OpenFileSystemHandler(disk.get(), 0, 64, 0, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(g_calls.back().row, R::kKernelMount);
  SetProbeFactory(ProbeRow::kFat, [](Fdisk::SimpleDisk*, uint64_t, uint64_t, uint32_t, const uint8_t*,
                                     const uint8_t*, uint32_t) -> FileSystemMountHandler* {
    // The FAT row is tried first, so this throws before any other row is asked.
    throw std::logic_error("a programming error");
  });
  EXPECT_THROW(OpenFileSystemHandler(disk.get(), 0, 64, 0, nullptr, nullptr, 0), std::logic_error);
}

TEST_F(Probe, RootFailureLeavesNoHandlerAndReleasesCount) {
  // The handler exists by the time OpenRoot throws, so the open has to destroy it and then return
  // null; g_live shows whether it did.
  auto failingRoot = [](Fdisk::SimpleDisk*, uint64_t, uint64_t, uint32_t, const uint8_t*, const uint8_t*,
                        uint32_t) -> FileSystemMountHandler* { return new StandIn(R::kFat, true); };
  EXPECT_EQ(OpenFileSystemRoot(failingRoot, disk.get(), 0, 64), nullptr);
  EXPECT_EQ(g_live, 0);
  auto none = [](Fdisk::SimpleDisk*, uint64_t, uint64_t, uint32_t, const uint8_t*, const uint8_t*,
                 uint32_t) -> FileSystemMountHandler* { return nullptr; };
  EXPECT_EQ(OpenFileSystemRoot(none, disk.get(), 0, 64), nullptr);
  auto hungry = [](Fdisk::SimpleDisk*, uint64_t, uint64_t, uint32_t, const uint8_t*, const uint8_t*,
                   uint32_t) -> FileSystemMountHandler* { throw std::bad_alloc(); };
  EXPECT_EQ(OpenFileSystemRoot(hungry, disk.get(), 0, 64), nullptr) << "out of memory is an error, not a crash";
  try {
    // The guard changes a bad_alloc into a Common::Error with kErrNoMemory, so code that handles
    // only Common::Error copes with it as well.
    RunUnderOutOfMemoryGuard([] { throw std::bad_alloc(); });
    ADD_FAILURE() << "nothing thrown";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), Common::kErrNoMemory);
  }
}

TEST_F(Probe, ReleaseCountsDownAndAKeyedHandlerStillGoes) {
  StandIn* h = new StandIn(R::kFat);
  h->AddRef();
  h->AddRef();
  ReleaseFileSystemHandler(h);
  // Two references were taken and one released, so one is left and the handler must still be
  // alive.
  EXPECT_EQ(h->Count(), 1u);
  EXPECT_EQ(g_live, 1);
  // An owner cookie does not hold the handler back: releasing the last reference destroys it all
  // the same.
  h->SetOwnerCookie(77);
  ReleaseFileSystemHandler(h);
  EXPECT_EQ(g_live, 0);
}

}  // namespace
