// Sectors a change holds back late (a copy's target's first and last
// sectors, once the copy is planned): from then on a write there is held
// back though the safe set had it, what was written there before stays as
// written, the record lists them first, and the commit writes them behind
// a barrier of their own before the rest (the table that lists the
// target), then a barrier again.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/resume_record.h"
#include "engine/platform/held_back_writes.h"
#include "tests/support/memory_simple_disk.h"
#include "tests/support/power_cut_disk.h"
#include "tests/support/process.h"

namespace HeldBackLate {

using Fdisk::DiskOp;
using Fdisk::HeldBack::SectorSet;

constexpr uint64_t kSectors = 512;

std::vector<uint8_t> Filled(uint64_t count, uint8_t value) { return std::vector<uint8_t>(count * 512, value); }

TEST(HeldBackLate, HeldLateSectorsComeFirstBehindTheirOwnBarrierAndTheTableLast) {
  const TestSupport::TempDir dir("corvane-held-back-late");
  const Fdisk::WiseObject<Fdisk::SimpleDisk> memory(new TestSupport::MemorySimpleDisk(kSectors));
  TestSupport::PowerCutDisk* cut = new TestSupport::PowerCutDisk(memory);
  const Fdisk::WiseObject<Fdisk::SimpleDisk> device(cut);
  std::vector<std::string> completed;
  Fdisk::HeldBack::SetCompletionObserver([&](const std::string& path) { completed.push_back(path); });
  {
    Fdisk::HeldBack::HeldChange change(dir.Path(), "late");
    SectorSet safe;
    safe.Add(64, 400);
    change.Hold(device, safe, Fdisk::HeldBack::DiskEntryOf(*device));
    const std::shared_ptr<Fdisk::HeldBack::Overlay> overlay = Fdisk::HeldBack::Find(device->GetOrigin());
    ASSERT_TRUE(overlay);
    // Written straight before the target was planned: stays as written.
    std::vector<uint8_t> early = Filled(4, 0xE0);
    ASSERT_FALSE(overlay->IoOp(*device, DiskOp::Write, 100, early.data(), 4).Failed());
    overlay->HoldBack(96, 16);
    overlay->HoldBack(440, 24);
    // The target: its data straight, its edges held; the table held.
    std::vector<uint8_t> data = Filled(400, 0xDA), table = Filled(1, 0x7A);
    ASSERT_FALSE(overlay->IoOp(*device, DiskOp::Write, 64, data.data(), 400).Failed());
    ASSERT_FALSE(overlay->IoOp(*device, DiskOp::Write, 0, table.data(), 1).Failed());
    EXPECT_EQ(change.HeldSectors(), 16u + 24u + 1u);
    std::vector<uint8_t> read(512);
    ASSERT_FALSE(memory->IoOp(DiskOp::Read, 100, read.data(), 1).Failed());
    EXPECT_EQ(read[0], 0xE0) << "a held-late sector reached the disk before the commit";

    size_t late = 0;
    const std::vector<Common::Resume::Run> runs = overlay->Runs(&late);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(late, 2u);
    EXPECT_EQ(runs[0].first, 96u);
    EXPECT_EQ(runs[0].count, 16u);
    EXPECT_EQ(runs[1].first, 440u);
    EXPECT_EQ(runs[1].count, 24u);
    EXPECT_EQ(runs[2].first, 0u);
    Common::Resume::Record header;
    header.operation = "copy";
    header.step = header.steps = 1;
    change.Commit(header);
  }
  Fdisk::HeldBack::SetCompletionObserver(nullptr);
  ASSERT_EQ(completed.size(), 1u);

  // After the direct writes and their barrier: the edges, a barrier, the
  // table, a barrier.
  const std::vector<TestSupport::PowerCutDisk::Write>& writes = cut->Writes();
  const std::vector<size_t>& barriers = cut->Barriers();
  std::vector<std::string> order;
  size_t b = 0;
  for (size_t i = 0; i < writes.size(); ++i) {
    for (; b < barriers.size() && barriers[b] == i; ++b)
      if (order.empty() || order.back() != "|") order.push_back("|");
    order.push_back(std::to_string(writes[i].first) + "+" + std::to_string(writes[i].count));
  }
  for (; b < barriers.size(); ++b)
    if (order.empty() || order.back() != "|") order.push_back("|");
  std::string text;
  for (const std::string& o : order) text += (text.empty() ? "" : " ") + o;
  EXPECT_EQ(text, "100+4 64+32 112+328 | 96+16 440+24 | 0+1 |");
  std::vector<uint8_t> read(512);
  for (uint64_t s : {0u, 96u, 100u, 111u, 112u, 440u, 463u}) {
    ASSERT_FALSE(memory->IoOp(DiskOp::Read, s, read.data(), 1).Failed());
    EXPECT_EQ(read[0], s == 0 ? 0x7A : 0xDA) << s;
  }
}

}  // namespace HeldBackLate
