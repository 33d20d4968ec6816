// Sectors a change holds back late (a copy's target's first and last
// sectors, once the copy is planned): from then on a write there is held
// back though the safe set had it, what was written there before stays as
// written, the record lists them first, and the commit writes them behind
// a barrier of their own before the rest (the table that lists the
// target), then a barrier again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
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

// The writes `cut` was asked for (first+count) with a bar for each
// barrier between them.
std::string WritesAndBarriers(const TestSupport::PowerCutDisk& cut) {
  const std::vector<TestSupport::PowerCutDisk::Write>& writes = cut.Writes();
  const std::vector<size_t>& barriers = cut.Barriers();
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
  return text;
}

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
  EXPECT_EQ(WritesAndBarriers(*cut), "100+4 64+32 112+328 | 96+16 440+24 | 0+1 |");
  std::vector<uint8_t> read(512);
  for (uint64_t s : {0u, 96u, 100u, 111u, 112u, 440u, 463u}) {
    ASSERT_FALSE(memory->IoOp(DiskOp::Read, s, read.data(), 1).Failed());
    EXPECT_EQ(read[0], s == 0 ? 0x7A : 0xDA) << s;
  }
}

// Patches too: a patch over sectors held back late is cut there, its late
// part written with the edges before their barrier, the rest after; cut
// at each write of the commit (the late pass, the rest), the disk holds
// the old bytes until the record is complete, and the record replayed over
// what landed gives the new bytes.
TEST(HeldBackLate, APatchOverLateSectorsIsCutThereItsLatePartComesFirstAndEveryCutResumes) {
  // The old disk's bytes vary, so a patch applied to anything else shows.
  std::vector<uint8_t> old(kSectors * 512);
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>(i * 7 + i / 512);
  // The old bytes with a byte changed a sector: each a patch.
  const auto rewritten = [&old](uint64_t first, uint64_t count) {
    std::vector<uint8_t> bytes(old.begin() + static_cast<std::ptrdiff_t>(first * 512),
                               old.begin() + static_cast<std::ptrdiff_t>((first + count) * 512));
    for (uint64_t s = 0; s < count; ++s) bytes[s * 512 + 7 + s] ^= static_cast<uint8_t>(0x10 + s);
    return bytes;
  };
  std::vector<uint8_t> table = rewritten(0, 8), edge = rewritten(96, 16), data = Filled(8, 0xDA);
  std::vector<uint8_t> expected = old;
  std::copy(table.begin(), table.end(), expected.begin());
  std::copy(edge.begin(), edge.end(), expected.begin() + 96 * 512);
  std::copy(data.begin(), data.end(), expected.begin() + 200 * 512);
  uint64_t writes = 0, resumed = 0;
  for (uint64_t budget = TestSupport::PowerCutDisk::kNoCut;; budget = budget == TestSupport::PowerCutDisk::kNoCut ? 0 : budget + 1) {
    if (budget != TestSupport::PowerCutDisk::kNoCut && budget >= writes) break;
    SCOPED_TRACE(budget);
    const TestSupport::TempDir dir("corvane-held-back-late-patches");
    auto* memory = new TestSupport::MemorySimpleDisk(kSectors);
    const Fdisk::WiseObject<Fdisk::SimpleDisk> inner(memory);
    ASSERT_FALSE(memory->IoOp(DiskOp::Write, 0, old.data(), kSectors).Failed());
    TestSupport::PowerCutDisk* cut = new TestSupport::PowerCutDisk(inner, budget);
    const Fdisk::WiseObject<Fdisk::SimpleDisk> device(cut);
    const std::string caught = dir / "caught.resume";
    // The writes asked for when the record was complete: with more than
    // the budget, the power was gone before it.
    uint64_t askedAtRecord = UINT64_MAX;
    Fdisk::HeldBack::SetCompletionObserver([&](const std::string& path) {
      std::filesystem::copy_file(path, caught, std::filesystem::copy_options::overwrite_existing);
      askedAtRecord = cut->Writes().size();
    });
    Common::Resume::Record record;
    {
      Fdisk::HeldBack::HeldChange change(dir / "state", "late", Common::Resume::kPatchVersion);
      SectorSet safe;
      safe.Add(64, 400);
      change.Hold(device, safe, Fdisk::HeldBack::DiskEntryOf(*device));
      const std::shared_ptr<Fdisk::HeldBack::Overlay> overlay = Fdisk::HeldBack::Find(device->GetOrigin());
      ASSERT_TRUE(overlay);
      ASSERT_FALSE(overlay->IoOp(*device, DiskOp::Write, 0, table.data(), 8).Failed());
      overlay->HoldBack(4, 2);
      overlay->HoldBack(96, 16);
      ASSERT_FALSE(overlay->IoOp(*device, DiskOp::Write, 96, edge.data(), 16).Failed());
      ASSERT_FALSE(overlay->IoOp(*device, DiskOp::Write, 200, data.data(), 8).Failed());
      if (budget == TestSupport::PowerCutDisk::kNoCut) {
        EXPECT_EQ(change.HeldSectors(), 8u + 16u);
        size_t late = 0;
        const std::vector<Common::Resume::Patch> patches = overlay->Patches(&late);
        std::string listed;
        for (const Common::Resume::Patch& patch : patches)
          listed += std::to_string(patch.first) + "+" + std::to_string(patch.count) + ":" +
                    std::to_string(patch.changes.size()) + " ";
        EXPECT_EQ(listed, "4+2:2 96+16:16 0+4:4 6+2:2 ");
        EXPECT_EQ(late, 2u);
        EXPECT_TRUE(overlay->Runs().empty());
      }
      Common::Resume::Record header;
      header.operation = "copy";
      header.step = header.steps = 1;
      change.Commit(header);
    }
    Fdisk::HeldBack::SetCompletionObserver(nullptr);
    std::vector<uint8_t> landed(kSectors * 512);
    ASSERT_FALSE(memory->IoOp(DiskOp::Read, 0, landed.data(), kSectors).Failed());
    if (budget == TestSupport::PowerCutDisk::kNoCut) {
      EXPECT_EQ(WritesAndBarriers(*cut), "200+8 | 4+2 96+16 | 0+4 6+2 |");
      EXPECT_TRUE(landed == expected);
      writes = cut->Writes().size();
      continue;
    }
    ASSERT_NE(askedAtRecord, UINT64_MAX);
    if (askedAtRecord > budget) {
      // Cut before the record: every sector outside the safe set as it was.
      for (uint64_t s = 0; s < kSectors; ++s) {
        if (s >= 64 && s < 464) continue;
        ASSERT_EQ(0, std::memcmp(&landed[s * 512], &old[s * 512], 512)) << s;
      }
      continue;
    }
    ASSERT_FALSE(Common::Resume::ReadRecord(caught, record).Failed());
    ASSERT_EQ(record.disks.size(), 1u);
    const Common::Resume::Disk& disk = record.disks[0];
    const Common::Error replayed = Common::Resume::ReplayDisk(
        caught, disk,
        [&](uint64_t f, uint64_t n, const void* b) {
          return memory->IoOp(DiskOp::Write, f, const_cast<void*>(b), n);
        },
        [&] { return memory->IoOp(DiskOp::Flush, 0, nullptr, 0); },
        [&](uint64_t f, uint64_t n, void* b) { return memory->IoOp(DiskOp::Read, f, b, n); });
    ASSERT_FALSE(replayed.Failed());
    ASSERT_FALSE(memory->IoOp(DiskOp::Read, 0, landed.data(), kSectors).Failed());
    EXPECT_TRUE(landed == expected);
    ++resumed;
  }
  // Cuts in the late pass and after it both met.
  EXPECT_EQ(writes, 5u);
  EXPECT_GE(resumed, 4u);
}

}  // namespace HeldBackLate
