// The disks of an archive computer over a scripted reader's device: every
// query goes to the device, sectors the archive does not hold read as
// zeros, and every other answer passes through unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/line_tag.h"
#include "engine/model/archive_disks.h"

namespace {

using Fdisk::DiskOp;

// A device of 700 sectors of 512 bytes, 7 per track, 4 heads, that fills
// what it reads with 0xAB and answers every transfer with `answer`.
class ScriptedDevice : public Fdisk::SimpleDisk {
 public:
  uint32_t GetSectorSize() const override { return 512; }
  uint64_t GetMaxAbsSector() const override { return 699; }
  const Fdisk::Locus* GetMaxLocus() const override { return &locus_; }
  Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    ++calls;
    lastOp = op;
    lastFirst = first;
    lastCount = count;
    if (buffer != nullptr) std::fill_n(static_cast<uint8_t*>(buffer), count * 512, uint8_t{0xAB});
    if (answer == 0) return Common::Error();
    return Common::Error(COMMON_LINE_TAG, answer, u"scripted");
  }
  uint32_t answer = 0;
  int calls = 0;
  DiskOp lastOp = DiskOp::Flush;
  uint64_t lastFirst = 0, lastCount = 0;

 private:
  Fdisk::Locus locus_{7, 3, 25};
};

TEST(ArchiveDisks, QueriesAndTransfersGoToTheReadersDevice) {
  ScriptedDevice device;
  Fdisk::ArchiveDisk disk(&device);
  const Fdisk::WiseObject<Fdisk::SimpleDisk> io = disk.GetSimpleDisk().Lock();
  ASSERT_TRUE(io);
  EXPECT_EQ(io->GetSectorSize(), 512u);
  EXPECT_EQ(io->GetMaxAbsSector(), 699u);
  EXPECT_EQ(io->GetMaxLocus()->sector, 7);
  EXPECT_EQ(io->GetMaxLocus()->head, 3);
  EXPECT_EQ(io->GetMaxLocus()->cylinder, 25u);
  EXPECT_EQ(disk.Lock().Code(), 0u);
  EXPECT_EQ(disk.Unlock().Code(), 0u);
  EXPECT_EQ(device.calls, 0) << "opening and closing touch nothing";

  struct Case {
    const char* what;
    DiskOp op;
    uint32_t answer;
    bool buffer;
    uint32_t code;
    uint8_t filled;  // what the buffer holds after
  };
  const Case cases[] = {
      {"a sound read", DiskOp::Read, 0, true, 0, 0xAB},
      {"sectors the archive lacks read as zeros", DiskOp::Read, 0x70003, true, 0, 0},
      {"a write refused the same way is taken as done", DiskOp::Write, 0x70003, true, 0, 0},
      {"without a buffer the refusal stays", DiskOp::Flush, 0x70003, false, 0x70003, 0},
      {"another failure passes through", DiskOp::Read, 0x70001, true, 0x70001, 0xAB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device.answer = c.answer;
    std::vector<uint8_t> buffer(8 * 512, 0x11);
    const Common::Error e = io->IoOp(c.op, 690, c.buffer ? buffer.data() : nullptr, c.buffer ? 8 : 0);
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(device.lastOp, c.op);
    EXPECT_EQ(device.lastFirst, 690u);
    if (!c.buffer) continue;
    EXPECT_EQ(device.lastCount, 8u);
    for (size_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], c.filled) << "byte " << i;
  }
}

TEST(ArchiveDisks, ADiskTheArchiveHoldsNoSectorsOfReadsNothing) {
  Fdisk::ArchiveDisk disk(nullptr);
  const Fdisk::WiseObject<Fdisk::SimpleDisk> io = disk.GetSimpleDisk().Lock();
  ASSERT_TRUE(io) << "it still answers for its device";
  EXPECT_EQ(io->GetSectorSize(), 0u);
  std::vector<uint8_t> buffer(512, 0x11);
  EXPECT_EQ(io->IoOp(DiskOp::Read, 0, buffer.data(), 1).Code(), 0x100C06u);
  EXPECT_EQ(buffer[0], 0x11);
}

}  // namespace
