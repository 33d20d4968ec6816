/*
 * Drives a model disk over a scripted platform disk and checks sector transfers, failure
 * callbacks, nested locks and properties. The parameterised tests write a patterned image to a
 * temporary file, put a file-backed device under the platform disk, and compare what the model
 * disk transfers with a separate read of the file. The remaining tests use a bare device and watch
 * the call counters and error fields of the platform fake. The model disk is handed only a weak
 * reference, so a test must keep the platform disk alive for as long as it expects calls to reach
 * it.
 */
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/base/named_vars.h"
#include "engine/core/property_keys.h"
#include "engine/model/disk.h"
#include "engine/model/restricted_sector_device.h"
#include "tests/fakes/fake_platform_disk.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/scratch_disk.h"

namespace {

using Fdisk::DiskImpl;
using Fdisk::DiskOp;
using Fdisk::WeakObject;
using Fdisk::WiseObject;
using Fakes::FakePlatformDisk;
using TestSupport::FileSimpleDisk;

// Turns the error a call throws into its code, so that a throw can be checked in one line. 0 means
// nothing was thrown; an exception of another type passes through and fails the test.
template <class F>
uint32_t ThrownCode(F&& call) {
  try {
    call();
  } catch (const Fdisk::Error& error) {
    return error.Code();
  } catch (const Common::Error& error) {
    return error.Code();
  }
  return 0;
}

// Gives the same preset answer for every failure and records which sector failed and with what
// code. The answer is a public field so that a test can change it after the disk has taken the
// bundle.
class RecordingBundle : public DiskImpl::CallbacksBundle {
 public:
  explicit RecordingBundle(uint32_t answer) : answer(answer) {}
  uint32_t OnIOError(uint64_t first, DiskOp op, Common::Error& error) override {
    sectors.push_back(first);
    codes.push_back(error.Code());
    return answer;
  }
  uint32_t answer;
  std::vector<uint64_t> sectors;
  std::vector<uint32_t> codes;
};

// An image of 64 sectors whose every byte tells its offset, and a platform
// disk over a file-backed device of it.
class DiskTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/corvane-disk-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
    image_.resize(static_cast<size_t>(64) * GetParam());
    // The i / 512 term keeps neighbouring blocks apart: i * 7 alone repeats every 256 bytes, so
    // all 512-byte blocks would look alike and a read from the wrong sector would pass. Byte 0 is
    // 0, byte 512 is (3584 + 1) & 0xFF = 1.
    for (size_t i = 0; i < image_.size(); ++i) image_[i] = static_cast<uint8_t>((i * 7 + i / 512) & 0xFF);
    // The temporary stream closes at the end of the statement, so the whole image is in the file
    // before a device is made over it.
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(image_.data()), image_.size());
    file_ = WiseObject<FileSimpleDisk>(new FileSimpleDisk(path_, TestSupport::ScratchDisk(GetParam())));
    platform_ = WiseObject<FakePlatformDisk>(new FakePlatformDisk(WiseObject<Fdisk::SimpleDisk>(file_)));
  }
  void TearDown() override { unlink(path_.c_str()); }

  // Reads the file afresh instead of using image_, which stays as SetUp filled it, so the result
  // includes what a test has written since.
  std::vector<uint8_t> ImageBytes(uint64_t first, uint64_t count) const {
    std::vector<uint8_t> bytes(count * GetParam());
    std::ifstream(path_, std::ios::binary)
        .seekg(static_cast<std::streamoff>(first * GetParam()))
        .read(reinterpret_cast<char*>(bytes.data()), bytes.size());
    return bytes;
  }

  std::string path_;
  std::vector<uint8_t> image_;
  WiseObject<FileSimpleDisk> file_;
  WiseObject<FakePlatformDisk> platform_;
};

TEST_P(DiskTest, ReadsAndWritesThePlatformDevice) {
  // With parentheses in place of the braces this line would declare a function named disk.
  DiskImpl disk{WeakObject<Fdisk::Platform::Disk>(platform_)};
  WiseObject<Fdisk::SimpleDisk> device = disk.GetSimpleDisk().Lock();
  ASSERT_TRUE(device);
  EXPECT_EQ(device.get(), disk.GetSmartDisk().get());
  EXPECT_EQ(device->GetSectorSize(), GetParam());
  EXPECT_EQ(disk.GetSize(), 64u);

  std::vector<uint8_t> buffer(8 * GetParam());
  ASSERT_FALSE(device->IoOp(DiskOp::Read, 10, buffer.data(), 8).Failed());
  EXPECT_EQ(buffer, ImageBytes(10, 8));

  std::vector<uint8_t> fresh(2 * GetParam(), 0x5A);
  // Sectors 62 and 63 are the last two of the 64, so this write ends exactly at the end of the
  // disk.
  ASSERT_FALSE(device->IoOp(DiskOp::Write, 62, fresh.data(), 2).Failed());
  EXPECT_EQ(ImageBytes(62, 2), fresh);
}

TEST_P(DiskTest, SectorFailuresGoToTheInstalledBundle) {
  DiskImpl disk{WeakObject<Fdisk::Platform::Disk>(platform_)};
  file_->FailSector(5);
  std::vector<uint8_t> buffer(8 * GetParam());

  // The first bundle gives up: the read fails.
  WiseObject<Fdisk::SimpleDisk> device = disk.GetSimpleDisk().Lock();
  EXPECT_EQ(device->IoOp(DiskOp::Read, 0, buffer.data(), 8).Code(), FileSimpleDisk::kInjectedFailure);

  // The disk takes ownership of the bundle below; the raw pointer stays usable while the disk
  // keeps it. The device was fetched before the bundle was installed and must still consult the
  // new one.
  std::unique_ptr<RecordingBundle> skip(new RecordingBundle(DiskImpl::CallbacksBundle::kSkip));
  RecordingBundle* seen = skip.get();
  disk.SetCallbacksBundle(std::move(skip));
  ASSERT_FALSE(device->IoOp(DiskOp::Read, 0, buffer.data(), 8).Failed());
  ASSERT_EQ(seen->sectors, std::vector<uint64_t>{5});
  EXPECT_EQ(seen->codes.front(), FileSimpleDisk::kInjectedFailure);
  // Only the five sectors before the failing one are compared; what the buffer holds for a skipped
  // sector is left open.
  const std::vector<uint8_t> expected = ImageBytes(0, 5);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));

  // Sector 6 fails once: the retry sector by sector would read it, but a
  // removed disk fails its sectors without asking the device.
  file_->HealSector(5);
  seen->answer = DiskImpl::CallbacksBundle::kGiveUp;
  // The single failure is spent on the eight-sector read, so the retry gets sector 6. The read
  // succeeds although the bundle would now give up, because it is not needed.
  file_->FailSector(6, 1);
  ASSERT_FALSE(device->IoOp(DiskOp::Read, 0, buffer.data(), 8).Failed());
  platform_->removed = true;
  // The earlier failure is used up, so it is armed again to bring the removed disk to the same
  // point.
  file_->FailSector(6, 1);
  EXPECT_TRUE(device->IoOp(DiskOp::Read, 0, buffer.data(), 8).Failed());
}

TEST_P(DiskTest, VirtualCopyReadsButNeverWrites) {
  WiseObject<DiskImpl> source(new DiskImpl(WeakObject<Fdisk::Platform::Disk>(platform_)));
  // The size is set on the source before copying, so finding it in the copy shows that the
  // properties came along.
  source->GetProperties().Set(Fdisk::DiskKeys::kSize, uint64_t(64));
  std::unique_ptr<DiskImpl> copy = DiskImpl::CreateVirtualCopy(*source);
  EXPECT_EQ(copy->GetId(), source->GetId());
  EXPECT_EQ(copy->GetHandle(), source->GetHandle());
  EXPECT_EQ(copy->GetProperties().Get(Fdisk::DiskKeys::kSize), 64u);
  ASSERT_TRUE(source->GetSmartDisk());
  ASSERT_TRUE(copy->GetSmartDisk());
  EXPECT_NE(copy->GetSmartDisk().get(), source->GetSmartDisk().get());

  WiseObject<Fdisk::SimpleDisk> view = copy->GetSimpleDisk().Lock();
  ASSERT_TRUE(view);
  EXPECT_NE(view.get(), copy->GetSmartDisk().get());
  // The view must be the read-only wrapper itself, not just a device that happens to refuse the
  // write below.
  auto* restricted = dynamic_cast<Fdisk::SimpleDiskRestricted*>(view.get());
  ASSERT_NE(restricted, nullptr);
  EXPECT_EQ(restricted->GetRestrictionKind(), Fdisk::SimpleDiskRestricted::kReadOnly);

  std::vector<uint8_t> buffer(4 * GetParam());
  ASSERT_FALSE(view->IoOp(DiskOp::Read, 20, buffer.data(), 4).Failed());
  EXPECT_EQ(buffer, ImageBytes(20, 4));
  const std::vector<uint8_t> before = ImageBytes(20, 4);
  std::vector<uint8_t> junk(4 * GetParam(), 0xEE);
  EXPECT_TRUE(view->IoOp(DiskOp::Write, 20, junk.data(), 4).Failed());
  EXPECT_EQ(ImageBytes(20, 4), before);

  // One lock on the source and two on the copy give counts of 1 and 2: the copy shares the
  // source's id and handle but counts its locks by itself.
  ASSERT_FALSE(source->Lock().Failed());
  ASSERT_FALSE(copy->Lock().Failed());
  ASSERT_FALSE(copy->Lock().Failed());
  EXPECT_EQ(source->GetLockCount(), 1u);
  EXPECT_EQ(copy->GetLockCount(), 2u);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, DiskTest, ::testing::Values(512u, 4096u));

// One call and what must hold after it. The two error fields are loaded into the platform disk
// before the call; lockCalls and unlockCalls are running totals for the case, not the calls of
// this step.
struct LockStep {
  bool lock;  // false: Unlock
  uint32_t lockError;
  uint32_t unlockError;
  uint32_t code;
  uint32_t count;
  int lockCalls;
  int unlockCalls;
};

struct LockCase {
  const char* name;
  std::vector<LockStep> steps;
};

TEST(DiskLockTest, NestedLocksReachThePlatformOnce) {
  const uint32_t busy = 0x120005;
  // In the failing unlock case the count goes 1, 1, 0: the refused unlock reaches the platform but
  // leaves the count at 1, so the next unlock calls it a second time. In the last case the unlock
  // from 2 to 1 never reaches the platform, so the error waiting there is not seen.
  const LockCase cases[] = {
      {"two locks, two unlocks",
       {{true, 0, 0, 0, 1, 1, 0}, {true, 0, 0, 0, 2, 1, 0}, {false, 0, 0, 0, 1, 1, 0}, {false, 0, 0, 0, 0, 1, 1}}},
      {"failing lock hook, then a good one",
       {{true, busy, 0, busy, 0, 1, 0}, {true, 0, 0, 0, 1, 2, 0}}},
      {"failing unlock hook keeps the lock",
       {{true, 0, 0, 0, 1, 1, 0}, {false, 0, busy, busy, 1, 1, 1}, {false, 0, 0, 0, 0, 1, 2}}},
      {"unlock while unlocked", {{false, 0, 0, 0, 0, 0, 0}, {true, 0, 0, 0, 1, 1, 0}}},
      {"inner unlock never fails", {{true, 0, 0, 0, 1, 1, 0}, {true, 0, 0, 0, 2, 1, 0}, {false, 0, busy, 0, 1, 1, 0}}},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh platform disk for each case starts the call totals at zero.
    WiseObject<FakePlatformDisk> platform(new FakePlatformDisk(WiseObject<Fdisk::SimpleDisk>(new Fdisk::SimpleDisk())));
    DiskImpl disk{WeakObject<Fdisk::Platform::Disk>(platform)};
    for (const LockStep& step : c.steps) {
      platform->lockError = step.lockError;
      platform->unlockError = step.unlockError;
      EXPECT_EQ((step.lock ? disk.Lock() : disk.Unlock()).Code(), step.code);
      EXPECT_EQ(disk.GetLockCount(), step.count);
      EXPECT_EQ(platform->lockCalls, step.lockCalls);
      EXPECT_EQ(platform->unlockCalls, step.unlockCalls);
    }
  }
}

TEST(DiskPlatformTest, GonePlatformDiskActsAsMissing) {
  WeakObject<Fdisk::Platform::Disk> expired;
  {
    WiseObject<Fdisk::Platform::Disk> platform(new FakePlatformDisk(WiseObject<Fdisk::SimpleDisk>(new Fdisk::SimpleDisk())));
    expired = platform;
  }
  DiskImpl fromExpired(expired);
  DiskImpl fromEmpty{WeakObject<Fdisk::Platform::Disk>()};
  DiskImpl missing;
  // An expired reference, an empty one and none at all must behave alike: only SetOnline reports
  // an error, while Reread and Lock succeed and the lock is still counted.
  for (DiskImpl* disk : {&fromExpired, &fromEmpty, &missing}) {
    EXPECT_FALSE(disk->IsOnline());
    EXPECT_FALSE(disk->IsRemoved());
    EXPECT_EQ(disk->SetOnline(true).Code(), 0x10C004u);
    EXPECT_FALSE(disk->Reread().Failed());
    EXPECT_FALSE(disk->Lock().Failed());
    EXPECT_EQ(disk->GetLockCount(), 1u);
    EXPECT_EQ(disk->GetProperties().Get(Fdisk::DiskKeys::kInitialized), false);
  }
}

TEST(DiskPlatformTest, ForwardsToALivePlatformDisk) {
  WiseObject<FakePlatformDisk> platform(new FakePlatformDisk(WiseObject<Fdisk::SimpleDisk>(new Fdisk::SimpleDisk())));
  DiskImpl disk{WeakObject<Fdisk::Platform::Disk>(platform)};
  EXPECT_TRUE(disk.IsOnline());
  EXPECT_FALSE(disk.SetOnline(true).Failed());
  EXPECT_FALSE(disk.Reread().Failed());
  EXPECT_EQ(platform->rereadCalls, 1);
  EXPECT_FALSE(disk.QueryPlatformFlag());
  EXPECT_FALSE(disk.HasPlatformMark());
  EXPECT_FALSE(disk.RunPlatformCommand().Failed());
  // Set after the disk was made, so the answer has to come from the platform disk at the time of
  // the question.
  platform->removed = true;
  EXPECT_TRUE(disk.IsRemoved());
}

TEST(DiskPropertiesTest, PropertiesAreCopiedAndNotInitialised) {
  WiseObject<FakePlatformDisk> platform(new FakePlatformDisk(WiseObject<Fdisk::SimpleDisk>(new Fdisk::SimpleDisk())));
  const Fdisk::NamedVars::VarKey<uint32_t> signature("Signature");
  platform->GetProperties().Set(signature, 0xCAFEu);
  platform->GetProperties().Set(Fdisk::DiskKeys::kInitialized, true);
  DiskImpl disk{WeakObject<Fdisk::Platform::Disk>(platform)};
  EXPECT_EQ(disk.GetProperties().Get(signature), 0xCAFEu);
  EXPECT_EQ(disk.GetProperties().Get(Fdisk::DiskKeys::kInitialized), false);
  // The platform disk's own bag is left alone.
  EXPECT_EQ(platform->GetProperties().Get(Fdisk::DiskKeys::kInitialized), true);

  WiseObject<FakePlatformDisk> locked(new FakePlatformDisk(WiseObject<Fdisk::SimpleDisk>(new Fdisk::SimpleDisk())));
  const Fdisk::NamedVars::VarKey<bool> readOnly("Initialized", Fdisk::NamedVars::kReadOnly);
  locked->GetProperties().Set(readOnly, true);
  // The constructor sets the initialized property to false in its copy of the bag. Here that entry
  // is read-only, so the write is refused and the construction throws.
  EXPECT_EQ(ThrownCode([&] { DiskImpl bad{WeakObject<Fdisk::Platform::Disk>(locked)}; }), 0x100801u);
}

TEST(DiskPropertiesTest, SizePropertyComesFirst) {
  WiseObject<Fdisk::SimpleDisk> device(new Fdisk::SimpleDisk());
  WiseObject<FakePlatformDisk> platform(new FakePlatformDisk(device));
  DiskImpl disk{WeakObject<Fdisk::Platform::Disk>(platform)};
  // A bare device has last sector 0: one sector.
  EXPECT_EQ(disk.GetSize(), 1u);
  disk.GetProperties().Set(Fdisk::DiskKeys::kSize, uint64_t(123456789));
  EXPECT_EQ(disk.GetSize(), 123456789u);
  // The same property under a 32-bit type. GetSize must throw on the mismatch rather than convert
  // the 5 or fall back to the device's size.
  const Fdisk::NamedVars::VarKey<uint32_t> narrowSize("Size");
  disk.GetProperties().Set(narrowSize, 5u);
  EXPECT_EQ(ThrownCode([&] { disk.GetSize(); }), 0x100802u);
}

}  // namespace
