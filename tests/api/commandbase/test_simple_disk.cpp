// The API's sector-I/O adapter: it passes every transfer on, keeps the
// geometry it copied, and keeps the engine disk alive after the API objects
// that made it are gone.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "api/commandbase/simple_disk.h"
#include "api/model/device.h"
#include "api/model/mount_providers.h"
#include "common/line_tag.h"
#include "engine/model/device.h"
#include "tests/engine/model/local_computer_rig.h"
#include "tests/support/process.h"

namespace {

using Fdisk::WiseObject;

// Checks the API's disk adapter twice, first over a scripted engine disk and then over a real
// image file. ScriptedDisk records the transfers it receives and returns a preset error, which
// shows whether the adapter alters a call or its answer. The image test goes from an enumerated
// device through a provider and a fixed disk to the adapter, releases those objects, and only then
// reads.
class ScriptedDisk : public Fdisk::SimpleDisk {
 public:
  ScriptedDisk() { SetGeometry(512, uint64_t(1) << 32, Fdisk::Locus{63, 254, 12345}); }
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void*, uint64_t count) override {
    calls.push_back({static_cast<uint32_t>(op), first, count});
    return answer;
  }
  struct Call {
    uint32_t op;
    uint64_t first, count;
  };
  std::vector<Call> calls;
  Common::Error answer;
};

TEST(ApiSimpleDisk, PassesTransfersOnAndAnswersTheCopiedGeometry) {
  WiseObject<ScriptedDisk> disk(new ScriptedDisk());
  disk->answer = Common::Error(COMMON_LINE_TAG, 0x120017, u"Media error.");
  boost::shared_ptr<Fdisk::SimpleDisk> adapter(new Zoapi::SimpleDisk(WiseObject<Fdisk::SimpleDisk>(disk)));
  EXPECT_EQ(adapter->GetSectorSize(), 512u);
  EXPECT_EQ(adapter->GetMaxAbsSector(), uint64_t(1) << 32);
  EXPECT_EQ(adapter->GetMaxLocus()->cylinder, 12345u);
  uint8_t buffer[512];
  const Common::Error answered = adapter->IoOp(Fdisk::DiskOp::Read, 7, buffer, 1);
  EXPECT_EQ(answered.Code(), 0x120017u);
  // Comparing the records, not just the codes, shows that the adapter hands back the engine's own
  // error instead of building a new one with the same code.
  EXPECT_EQ(answered.Record(), disk->answer.Record());
  // A transfer of zero sectors is not short-cut: it reaches the engine disk as the second recorded
  // call and brings back the same error.
  EXPECT_EQ(adapter->IoOp(Fdisk::DiskOp::Read, 9, buffer, 0).Record(), disk->answer.Record());
  ASSERT_EQ(disk->calls.size(), 2u);
  EXPECT_EQ(disk->calls[1].first, 9u);
  EXPECT_EQ(disk->calls[1].count, 0u);
  EXPECT_EQ(adapter->IoOpAsync(Fdisk::DiskOp::Read, 0, buffer, 1), 0u);
}

class ApiSimpleDiskImages : public PlatformTest::LocalComputerTest<> {};

TEST_F(ApiSimpleDiskImages, ReadsWhatDdReadsAndOutlivesTheObjectsThatMadeIt) {
  const std::string image = dir_ / "disk.img";
  PlatformTest::MakeSparse(image, 8 << 20);
  // Writing a DOS label gives sector 0 known content, so the comparison with dd at the end does
  // not merely compare zeros.
  TestSupport::ToolOutput({"sfdisk", "-q", image}, "label: dos\nstart=2048, size=4096, type=83\n");
  SetManifest({image + " 512"});
  OpenLocalComputer();

  WiseObject<Fdisk::Device> device;
  for (const auto& entry : local_->EnumerateDevices()) device = entry.second.Lock();
  ASSERT_TRUE(device);
  boost::shared_ptr<Zoapi::DiskSimpleDiskProvider> provider(new Zoapi::DiskSimpleDiskProvider(device));
  boost::shared_ptr<Zoapi::FixedDisk> disk(
      new Zoapi::FixedDisk(Zoapi::Symbol(), provider, device->GetProperties(), {}));
  boost::shared_ptr<Zoapi::SimpleDisk> sectors = disk->GetSimpleDisk(0);
  ASSERT_TRUE(sectors);
  EXPECT_EQ(sectors->GetSectorSize(), 512u);
  // The value is the last sector number, not the count: 8 MiB in 512-byte sectors is 16384
  // sectors, so the answer is 16383.
  EXPECT_EQ(sectors->GetMaxAbsSector(), (8u << 20) / 512 - 1);
  // An index without a disk gives a null pointer rather than an error.
  EXPECT_FALSE(Zoapi::DiskSimpleDiskProvider(device).GetSimpleDisk(5));

  // The reads below must come after these three releases; with any of these references still held,
  // the test would no longer show that the adapter keeps what it needs by itself.
  disk.reset();
  provider.reset();
  device = WiseObject<Fdisk::Device>();

  const std::string dd = TestSupport::ToolOutput(
      {"dd", "if=" + image, "bs=512", "skip=0", "count=2", "status=none"});
  std::vector<char> read(1024);
  ASSERT_FALSE(sectors->IoOp(Fdisk::DiskOp::Read, 0, read.data(), 2).Failed());
  ASSERT_EQ(dd.size(), read.size());
  EXPECT_EQ(std::memcmp(dd.data(), read.data(), read.size()), 0);
  // 0x55 0xAA is the MBR boot signature in the last two bytes of sector 0, which confirms that the
  // read started at the right sector.
  EXPECT_EQ(static_cast<uint8_t>(read[510]), 0x55);
  EXPECT_EQ(static_cast<uint8_t>(read[511]), 0xAA);
}

}  // namespace
