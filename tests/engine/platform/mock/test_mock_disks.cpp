// The sector devices of the mock computer and the mock disk that carries
// them: zeros, memory over zeros, and a base joined to a recording overlay.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/core/property_keys.h"
#include "engine/platform/disk_properties.h"
#include "engine/platform/local_directory.h"
#include "engine/platform/mock_disk.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using Fdisk::DiskOp;
using Fdisk::WiseObject;
using FdiskMock::MockDisk;
using FdiskMock::SimpleDiskMemory;
using FdiskMock::SimpleDiskNull;
using FdiskMock::SimpleDiskSplitter;

// Passes every request to the device it wraps and keeps a log of them.
class Recorder : public Fdisk::SimpleDisk {
 public:
  // One request without its buffer: the tests compare which sectors were asked for and in what
  // order, and check contents separately.
  struct Call {
    DiskOp op;
    uint64_t first;
    uint64_t count;
    bool operator==(const Call& other) const { return op == other.op && first == other.first && count == other.count; }
  };
  // Takes over the wrapped device's geometry, so a device built on the recorder sees the same
  // sector size and last sector as it would without it.
  explicit Recorder(const WiseObject<Fdisk::SimpleDisk>& device) : device_(device) {
    CopyStoredGeometry(*this, *device);
  }
  Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    // Logged before the request is passed on, so a request that fails is in the log too.
    calls.push_back(Call{op, first, count});
    return device_->IoOp(op, first, buffer, count);
  }
  std::vector<Call> calls;

 private:
  WiseObject<Fdisk::SimpleDisk> device_;
};

// The buffer starts as 0xEE, so sectors the device leaves untouched show up as 238 and cannot pass
// for zeros. For reads that must succeed; a test of a failing read calls IoOp itself.
std::vector<uint8_t> Read(Fdisk::SimpleDisk& device, uint64_t first, uint64_t count) {
  std::vector<uint8_t> bytes(count * device.GetSectorSize(), 0xEE);
  EXPECT_FALSE(device.IoOp(DiskOp::Read, first, bytes.data(), count).Failed());
  return bytes;
}

// Hands the error back unchecked, because some tests expect the write to be refused.
Common::Error Write(Fdisk::SimpleDisk& device, uint64_t first, uint64_t count, uint8_t fill) {
  std::vector<uint8_t> bytes(count * device.GetSectorSize(), fill);
  return device.IoOp(DiskOp::Write, first, bytes.data(), count);
}

// The fill byte of each sector of a read, or -1 for a mixed sector.
std::vector<int> Fills(const std::vector<uint8_t>& bytes, uint32_t sectorSize) {
  std::vector<int> fills;
  for (size_t at = 0; at < bytes.size(); at += sectorSize) {
    // An int, so that -1 stays apart from the fill byte 0xFF, which is 255 here.
    int fill = bytes[at];
    // Once the fill is -1 no byte equals it, so a mixed sector stays -1 to its end. The size of
    // the bytes must be a multiple of the sector size, or the last round would read past them.
    for (size_t i = at; i < at + sectorSize; ++i)
      if (bytes[i] != fill) fill = -1;
    fills.push_back(fill);
  }
  return fills;
}

TEST(MockDevices, EachDeviceFillsItsSizeAndGeometryOnceAtConstruction) {
  struct Case {
    const char* what;
    WiseObject<Fdisk::SimpleDisk> device;
    uint32_t sectorSize;
    uint64_t last;
    // The highest sector, head and cylinder, each on its own, not the place of the last sector.
    // With 16 heads a cylinder has 16 * 63 = 1008 sectors, so 48199 / 1008 gives cylinder 47; with
    // 255 heads it has 16065, and 48199 / 16065 gives 3.
    Fdisk::Locus locus;
  };
  // 16065 * 3 + 5 = 48200 sectors: three full cylinders of 255 heads and five sectors of a fourth,
  // so the last cylinder counts although it is only begun.
  const WiseObject<Fdisk::SimpleDisk> big(new SimpleDiskNull(16065 * 3 + 5, 4096));
  const std::vector<Case> cases{
      {"zeros of 2048 sectors", WiseObject<Fdisk::SimpleDisk>(new SimpleDiskNull(2048, 512)), 512, 2047, {63, 15, 2}},
      {"zeros of one sector", WiseObject<Fdisk::SimpleDisk>(new SimpleDiskNull(1, 512)), 512, 0, {63, 15, 0}},
      {"zeros of 4096-byte sectors", big, 4096, 48199, {63, 15, 47}},
      {"memory over 2048 zeros",
       WiseObject<Fdisk::SimpleDisk>(new SimpleDiskMemory(WiseObject<Fdisk::SimpleDisk>(new SimpleDiskNull(2048, 512)))),
       512, 2047, {63, 254, 0}},
      {"memory over the large zeros", WiseObject<Fdisk::SimpleDisk>(new SimpleDiskMemory(big)), 4096, 48199, {63, 254, 3}},
      {"splitter over the large zeros", WiseObject<Fdisk::SimpleDisk>(new SimpleDiskSplitter(big, big)), 4096, 48199,
       {63, 254, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.device->GetSectorSize(), c.sectorSize);
    EXPECT_EQ(c.device->GetMaxAbsSector(), c.last);
    EXPECT_TRUE(*c.device->GetMaxLocus() == c.locus)
        << int(c.device->GetMaxLocus()->sector) << "/" << int(c.device->GetMaxLocus()->head) << "/"
        << c.device->GetMaxLocus()->cylinder;
  }
  // No sector count has no last sector.
  EXPECT_EQ(TestSupport::CodeOf([] { SimpleDiskNull(0, 512); }), 0x100404u);
}

TEST(MockDevices, ZerosReadAsZerosAndForgetTheirWritesWhileMemoryKeepsTheLastOne) {
  SimpleDiskNull zeros(64, 512);
  EXPECT_FALSE(Write(zeros, 3, 2, 0x11).Failed());
  // Sectors 0 to 7 take in the written 3 and 4, which must read as zeros like the rest.
  EXPECT_EQ(Fills(Read(zeros, 0, 8), 512), std::vector<int>(8, 0));
  EXPECT_FALSE(zeros.IoOp(DiskOp::Flush, 0, nullptr, 0).Failed());

  const WiseObject<Fdisk::SimpleDisk> base(new SimpleDiskNull(64, 512));
  // The plain pointer is kept to reach the call log; the same object goes into the WiseObject that
  // the memory device is built on.
  const auto recorder = new Recorder(base);
  const WiseObject<Fdisk::SimpleDisk> recorded(recorder);
  SimpleDiskMemory memory(recorded);
  EXPECT_EQ(Fills(Read(memory, 0, 64), 512), std::vector<int>(64, 0));
  ASSERT_FALSE(Write(memory, 5, 1, 0x55).Failed());
  EXPECT_EQ(Fills(Read(memory, 4, 3), 512), (std::vector<int>{0, 0x55, 0}));
  // A second write to the same sector must replace the first one's contents, not leave them in
  // front.
  ASSERT_FALSE(Write(memory, 5, 1, 0x66).Failed());
  EXPECT_EQ(Fills(Read(memory, 4, 3), 512), (std::vector<int>{0, 0x66, 0}));
  // Written sectors never reach the base; unwritten ones go one by one.
  recorder->calls.clear();
  (void)Read(memory, 4, 3);
  // Sector 5 comes from memory. Sectors 4 and 6 are asked of the base as two requests of one
  // sector each.
  EXPECT_EQ(recorder->calls, (std::vector<Recorder::Call>{{DiskOp::Read, 4, 1}, {DiskOp::Read, 6, 1}}));
  // Other requests are the base's.
  recorder->calls.clear();
  EXPECT_FALSE(memory.IoOp(DiskOp::Flush, 0, nullptr, 0).Failed());
  // A flush goes down even though the written sectors stay in memory.
  EXPECT_EQ(recorder->calls, (std::vector<Recorder::Call>{{DiskOp::Flush, 0, 0}}));
}

// A splitter over a base of zeros and an overlay kept in a file, both logging their requests. Any
// sector that does not read as zero must therefore have come from the overlay.
class SplitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 64 sectors of 512 bytes, the same as the base, because the splitter refuses two devices of
    // different shape.
    PlatformTest::MakeSparse(dir_ / "overlay", 64 * 512);
    overlayFile_ = new TestSupport::FileSimpleDisk(dir_ / "overlay", TestSupport::ScratchDisk(512));
    overlay_ = WiseObject<Fdisk::SimpleDisk>(overlayFile_);
    base_ = new Recorder(WiseObject<Fdisk::SimpleDisk>(new SimpleDiskNull(64, 512)));
    splitter_.reset(new SimpleDiskSplitter(WiseObject<Fdisk::SimpleDisk>(base_), overlay_));
  }
  // Turns the overlay's own log into Recorder calls, so both sides can be compared with the same
  // expected lists.
  std::vector<Recorder::Call> OverlayCalls() const {
    std::vector<Recorder::Call> calls;
    for (const auto& request : overlayFile_->Requests()) calls.push_back({request.op, request.first, request.count});
    return calls;
  }
  // Empties both logs together, so that the next expectations cover only the requests made after
  // this point.
  void ClearCalls() {
    base_->calls.clear();
    overlayFile_->ClearRequests();
  }

  // Declared first and so destroyed last: the splitter and the overlay's file are let go before
  // their folder.
  TestSupport::TempDir dir_;
  // Plain pointers to the two devices, used for their logs and for injecting failures. They are
  // good only while the splitter and overlay_ hold the objects.
  TestSupport::FileSimpleDisk* overlayFile_ = nullptr;
  WiseObject<Fdisk::SimpleDisk> overlay_;
  Recorder* base_ = nullptr;
  std::unique_ptr<SimpleDiskSplitter> splitter_;
};

// The write makes sectors 10 to 12 the overlay's. A read is then cut where the source changes: 0
// to 20 becomes base 0 to 9, overlay 10 to 12 and base 13 to 20.
TEST_F(SplitterTest, ReadsEachRunFromWhereItsLatestContentsAreWithOneRequestPerRun) {
  ASSERT_FALSE(Write(*splitter_, 10, 3, 0x77).Failed());
  EXPECT_EQ(OverlayCalls(), (std::vector<Recorder::Call>{{DiskOp::Write, 10, 3}}));
  EXPECT_TRUE(base_->calls.empty());

  struct Case {
    uint64_t first;
    uint64_t count;
    // The requests each side must see. The two logs are separate, so the order between base and
    // overlay is not checked here.
    std::vector<Recorder::Call> base;
    std::vector<Recorder::Call> overlay;
  };
  const std::vector<Case> cases{
      {0, 21, {{DiskOp::Read, 0, 10}, {DiskOp::Read, 13, 8}}, {{DiskOp::Read, 10, 3}}},
      // Starting in the overlay makes no request for the empty base run.
      {11, 5, {{DiskOp::Read, 13, 3}}, {{DiskOp::Read, 11, 2}}},
      {10, 3, {}, {{DiskOp::Read, 10, 3}}},
      {20, 4, {{DiskOp::Read, 20, 4}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    ClearCalls();
    const std::vector<uint8_t> bytes = Read(*splitter_, c.first, c.count);
    EXPECT_EQ(base_->calls, c.base);
    EXPECT_EQ(OverlayCalls(), c.overlay);
    const std::vector<int> fills = Fills(bytes, 512);
    // Checks the contents as well as the requests: a run copied to the wrong place in the buffer
    // would show here with both logs still right.
    for (uint64_t i = 0; i < c.count; ++i) {
      const uint64_t sector = c.first + i;
      EXPECT_EQ(fills[i], sector >= 10 && sector <= 12 ? 0x77 : 0) << sector;
    }
  }
  // Anything else is the overlay's.
  ClearCalls();
  EXPECT_FALSE(splitter_->IoOp(DiskOp::Flush, 0, nullptr, 0).Failed());
  EXPECT_EQ(OverlayCalls(), (std::vector<Recorder::Call>{{DiskOp::Flush, 0, 0}}));
  EXPECT_TRUE(base_->calls.empty());
}

TEST_F(SplitterTest, ARefusedOverlayWriteMarksNothingAndAFailedRunEndsTheRead) {
  // Sector 30 lies in the middle of the write of 29 to 31. The whole write must count as not done,
  // so 29 is not marked as the overlay's either.
  overlayFile_->FailSector(30, 1);
  EXPECT_EQ(Write(*splitter_, 29, 3, 0x44).Code(), TestSupport::FileSimpleDisk::kInjectedFailure);
  ClearCalls();
  EXPECT_EQ(Fills(Read(*splitter_, 28, 5), 512), std::vector<int>(5, 0));
  // A single request for all five sectors shows that no part of 28 to 32 is taken for the
  // overlay's.
  EXPECT_EQ(base_->calls, (std::vector<Recorder::Call>{{DiskOp::Read, 28, 5}}));
  EXPECT_TRUE(OverlayCalls().empty());

  // The overlay run fails: the base run after it is not read.
  ASSERT_FALSE(Write(*splitter_, 40, 2, 0x44).Failed());
  // Set only after the write has succeeded, so sectors 40 and 41 are marked as the overlay's and
  // the failure comes with the read.
  overlayFile_->FailSector(41, 1);
  ClearCalls();
  std::vector<uint8_t> bytes(10 * 512);
  // Sectors 38 to 47 make three runs: base 38 and 39, overlay 40 and 41, base 42 to 47. The second
  // fails, and its error is what the caller gets.
  EXPECT_EQ(splitter_->IoOp(DiskOp::Read, 38, bytes.data(), 10).Code(), TestSupport::FileSimpleDisk::kInjectedFailure);
  EXPECT_EQ(base_->calls, (std::vector<Recorder::Call>{{DiskOp::Read, 38, 2}}));
}

// One sector more or another sector size is enough to be refused. The check is on shape alone: the
// same device may stand on both sides.
TEST(MockDevices, ASplitterNeedsTwoDevicesOfTheSameShape) {
  const WiseObject<Fdisk::SimpleDisk> small(new SimpleDiskNull(64, 512));
  const WiseObject<Fdisk::SimpleDisk> larger(new SimpleDiskNull(65, 512));
  const WiseObject<Fdisk::SimpleDisk> wide(new SimpleDiskNull(64, 4096));
  EXPECT_EQ(TestSupport::CodeOf([&] { SimpleDiskSplitter(small, larger); }), 0x100C07u);
  EXPECT_EQ(TestSupport::CodeOf([&] { SimpleDiskSplitter(small, wide); }), 0x100C07u);
  EXPECT_EQ(TestSupport::CodeOf([&] { SimpleDiskSplitter(small, small); }), 0u);
}

TEST(MockDisks, AMemoryDiskHasAFreshIdZerosAndTheSameSevenPropertiesOnEveryCall) {
  MockDisk first(2048, 512);
  MockDisk second(2048, 512);
  // 36 characters are the 32 hex digits of a GUID and its four hyphens.
  EXPECT_EQ(first.GetId().size(), 36u);
  EXPECT_NE(first.GetId(), second.GetId());
  EXPECT_EQ(first.GetId(), first.GetId());
  Common::Guid parsed;
  EXPECT_TRUE(Common::Guid::FromString(parsed, first.GetId().c_str()));
  // Parsing and printing must give back the very same text, which fails if the id is written in
  // another letter case than ToString uses.
  EXPECT_EQ(parsed.ToString(), first.GetId()) << "upper-case text";
  // The version is the top four bits of the third field.
  EXPECT_EQ(parsed.data3 >> 12, 4) << "version 4";

  const WiseObject<Fdisk::SimpleDisk> device = first.GetSimpleDisk();
  // Each call must return the same device; a new one per call would lose what was written through
  // the one before.
  EXPECT_EQ(device.get(), first.GetSimpleDisk().get());
  EXPECT_EQ(device->GetMaxAbsSector(), 2047u);
  // 2048 sectors do not fill one cylinder of 255 * 63 = 16065, so the last cylinder is 0.
  EXPECT_TRUE(*device->GetMaxLocus() == (Fdisk::Locus{63, 254, 0}));
  EXPECT_EQ(Fills(Read(*device, 0, 2048), 512), std::vector<int>(2048, 0));

  namespace DiskKeys = Fdisk::DiskKeys;
  Fdisk::NamedVars::VarContainer bag = first.GetProperties();
  EXPECT_EQ(bag.Get(DiskKeys::kModel), "Mock disk");
  EXPECT_EQ(bag.Get(DiskKeys::kBiosNumber), 0);
  EXPECT_EQ(bag.Get(DiskKeys::kHDInterfaceType), Fdisk::HDInterfaceType::Unknown);
  EXPECT_EQ(bag.Get(DiskKeys::kHDInterfaceHost), 0u);
  EXPECT_EQ(bag.Get(DiskKeys::kHDInterfaceBus), 0u);
  EXPECT_EQ(bag.Get(DiskKeys::kHDInterfaceTarget), 0u);
  EXPECT_EQ(bag.Get(DiskKeys::kDiskOrderNumber), 0u);
  // Counts the distinct names in the bag, so a property added beside the seven read above makes
  // the test fail.
  std::set<std::string> names;
  for (const auto& entry : bag) names.insert(entry.first);
  EXPECT_EQ(names.size(), 7u);
  // The bag is the caller's.
  (void)bag.Set(DiskKeys::kModel, std::string("changed"));
  EXPECT_EQ(first.GetProperties().Get(DiskKeys::kModel), "Mock disk");
}

TEST(MockDisks, DisksThatNeedAnImageFailWithTheImageLayersReasonAndLeaveNoOverlayBehind) {
  TestSupport::TempDir dir;
  const std::shared_ptr<Fdisk::Platform::LocalDirectory> scratch = Fdisk::Platform::LocalDirectory::Open(dir.Path());
  ASSERT_TRUE(scratch);
  struct Case {
    const char* what;
    // Builds a disk as a temporary that is gone when the call returns, so a case that succeeds has
    // also let go of its overlay by then.
    std::function<void()> make;
    uint32_t code;
  };
  const std::vector<Case> cases{
      // The overlay is a new image of the disk's size, removed with the disk.
      {"zeros with an overlay", [&] { MockDisk(scratch, 409600, 512); }, 0},
      {"zeros with an overlay below an image's least size", [&] { MockDisk(scratch, 2048, 512); }, 0x3C000B},
      {"a volatile image that is missing", [&] { MockDisk(scratch, u"disk.vmdk", 1); }, 0x3C0002},
      {"a persistent image that is missing", [&] { MockDisk(scratch, u"disk.vmdk", 0); }, 0x3C0002},
      // A reader without a scratch folder cannot resolve them.
      {"zeros with an overlay and no folder", [] { MockDisk(nullptr, 409600, 512); }, 0x103809},
      {"an image and no folder", [] { MockDisk(nullptr, u"/x.vmdk", 0); }, 0x103809},
      {"no sectors", [] { MockDisk(0, 512); }, 0x100404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A code of 0 stands for a constructor that did not throw.
    EXPECT_EQ(TestSupport::CodeOf(c.make), c.code);
  }
  // One look after the loop covers the case that succeeds as well as those that fail after being
  // given the folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

}  // namespace
