// The real policy over a sector device that fails part-way through a
// format: a failed write leaves holder and cache as they were and gives back
// the lock and the window; after a power cut at any write a holder opened
// afresh reads the image without a fault (mkfs.ext2 makes the old state).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/parameter_keys.h"
#include "engine/fs/real_policy.h"
#include "resizer/framework/processor_factory.h"
#include "tests/engine/fs/fs_testing.h"
#include "tests/fakes/fake_fs_processor.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_disk.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::WiseObject;
using FsTesting::ThrownCode;

const bool kRegistered = (resizer::RegisterProcessors(), true);
constexpr uint64_t kSectors = 8192;
constexpr uint32_t kExt2 = 6;

// Hands out one device for every mode, so a test sees what the policy did
// to it and when it let go of it.
class DeviceProvider : public Fdisk::FS::IOProvider {
 public:
  explicit DeviceProvider(const WiseObject<Fdisk::SimpleDisk>& disk) : disk(disk) {}
  uint64_t GetDataOffset() override { return 0; }
  WiseObject<Fdisk::SimpleDisk> Open(uint32_t) override { return disk; }
  uint64_t GetPartitionStart() override { return 0; }
  uint32_t GetFileSystemHint() override { return 0; }
  WiseObject<Fdisk::SimpleDisk> disk;
};

Bag KindZero() {
  Bag bag;
  (void)bag.Set(Fdisk::FsKeys::FSType, static_cast<Fdisk::fs_type>(0));
  return bag;
}

// An ext2 file system labelled OLD over the whole image.
void MakeExt2(const std::string& image) {
  std::filesystem::remove(image);
  { std::ofstream(image, std::ios::binary); }
  std::filesystem::resize_file(image, kSectors * 512);
  const TestSupport::RunResult made =
      TestSupport::RunProgram({"mkfs.ext2", "-q", "-F", "-L", "OLD", image}, "");
  ASSERT_EQ(made.status, 0) << made.err;
}

WiseObject<Fdisk::FS::Holder> HolderOver(const WiseObject<Fdisk::SimpleDisk>& disk) {
  return Fdisk::FS::CreateRealHolder(WiseObject<Fdisk::FS::IOProvider>(new DeviceProvider(disk)),
                                     Fdisk::FS::SectorRange());
}

// The writes an uncut kind-0 format of the image asks for.
std::vector<TestSupport::FileSimpleDisk::Request> FormatWrites(const std::string& image) {
  const WiseObject<TestSupport::FileSimpleDisk> disk(new TestSupport::FileSimpleDisk(image, TestSupport::ScratchDisk(512)));
  const WiseObject<Fdisk::FS::Holder> holder = HolderOver(WiseObject<Fdisk::SimpleDisk>(disk));
  disk->ClearRequests();
  holder->Format(KindZero());
  std::vector<TestSupport::FileSimpleDisk::Request> writes;
  for (const auto& request : disk->Requests())
    if (request.op == Fdisk::DiskOp::Write) writes.push_back(request);
  return writes;
}

Fakes::FakeProcessorScript Ext2Script() {
  Fakes::FakeProcessorScript script;
  script.ext2Superblock = true;
  return script;
}

// The ext2 stand-in, the image and the writes of an uncut format of it.
class RealPolicyFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeExt2(image);
    writes = FormatWrites(image);
    ASSERT_FALSE(writes.empty());
  }
  Fakes::ScopedFakeProcessor standIn{kExt2, Ext2Script()};
  TestSupport::TempDir dir{"corvane-fs-faults"};
  std::string image = dir / "disk.img";
  std::vector<TestSupport::FileSimpleDisk::Request> writes;
};

TEST_F(RealPolicyFaults, AFormatWhoseKthWriteFailsLeavesHolderAndCacheAndLetsGo) {
  for (size_t k = 0; k < writes.size(); ++k) {
    SCOPED_TRACE("write " + std::to_string(k + 1) + " of " + std::to_string(writes.size()));
    MakeExt2(image);
    const WiseObject<TestSupport::FileSimpleDisk> disk(new TestSupport::FileSimpleDisk(image, TestSupport::ScratchDisk(512)));
    const WiseObject<DeviceProvider> provider(new DeviceProvider(WiseObject<Fdisk::SimpleDisk>(disk)));
    const WiseObject<Fdisk::FS::Holder> holder =
        Fdisk::FS::CreateRealHolder(WiseObject<Fdisk::FS::IOProvider>(provider), Fdisk::FS::SectorRange());
    const resizer::PartitionInformation before = holder->GetInfoAt(3);
    ASSERT_EQ(before.FSType, kExt2);
    ASSERT_FALSE(before.Error.Failed());
    disk->FailSector(writes[k].first);

    EXPECT_NE(ThrownCode([&] { holder->Format(KindZero()); }), 0u);

    EXPECT_EQ(holder->GetLevel(), 3);
    const resizer::PartitionInformation kept = holder->GetInfo();
    EXPECT_EQ(kept.FSType, kExt2);
    EXPECT_EQ(kept.Size, before.Size);
    EXPECT_EQ(std::u16string(kept.VolumeLabel), u"OLD");
    // The cache still serves the record read before, without a read.
    disk->ClearRequests();
    const resizer::PartitionInformation cached = holder->CreateVirtualCopy()->GetInfoAt(3);
    EXPECT_EQ(disk->RequestCount(), 0u);
    EXPECT_EQ(cached.FSType, kExt2);
    EXPECT_EQ(std::u16string(cached.VolumeLabel), u"OLD");
    // The window is gone: only the provider holds the device.
    EXPECT_EQ(provider->disk.use_count(), 2) << "the provider and this test";
    // The policy's lock is free for another thread.
    std::future<void> other = std::async(std::launch::async, [&] {
      Fdisk::Locking::ScopedGuard<Fdisk::Locking::ExclusiveOrShared> guard(
          holder->GetLockTarget(), Fdisk::Locking::ExclusiveOrShared::Exclusive);
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the lock was kept";
  }
}

TEST_F(RealPolicyFaults, AfterAPowerCutAtAnyWriteAFreshHolderReadsTheImage) {
  for (uint64_t cut = 0; cut <= writes.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(writes.size()) + " writes");
    MakeExt2(image);
    {
      const WiseObject<Fdisk::SimpleDisk> file(new TestSupport::FileSimpleDisk(image, TestSupport::ScratchDisk(512)));
      const WiseObject<Fdisk::SimpleDisk> dying(new TestSupport::PowerCutDisk(file, cut));
      const WiseObject<Fdisk::FS::Holder> holder = HolderOver(dying);
      // The device says every write landed: the format believes it is done.
      holder->Format(KindZero());
    }
    const WiseObject<Fdisk::FS::Holder> reopened =
        HolderOver(WiseObject<Fdisk::SimpleDisk>(new TestSupport::FileSimpleDisk(image, 512, false)));
    const resizer::PartitionInformation read = reopened->GetInfoAt(3);
    EXPECT_FALSE(read.Error.Failed()) << read.Error.Code();
    EXPECT_EQ(reopened->GetLevel(), 3);
    EXPECT_TRUE(read.FSType == kExt2 || read.FSType == 0) << read.FSType;
    if (read.FSType == kExt2) {
      EXPECT_EQ(std::u16string(read.VolumeLabel), u"OLD");
    }
    EXPECT_EQ(read.Size, kSectors);
    const TestSupport::RunResult label = TestSupport::RunProgram({"e2label", image}, "");
    if (read.FSType == kExt2) {
      EXPECT_EQ(label.out, "OLD\n") << "e2label agrees";
    }
  }
}

}  // namespace
