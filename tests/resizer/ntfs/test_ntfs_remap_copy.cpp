// The remapping copy of an NTFS resize over seeded random plans on one
// image file: source and destination overlap or not, blocks pack towards
// either end. A checker computes every block's destination from the plan's
// definition (the rank of the block among the used ones) and compares the
// bytes after the copy; a plan that would need a block above the split to
// move up is refused before anything is written.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/endian.h"
#include "tests/resizer/ntfs/ntfs_plan_support.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using NtfsPlanSupport::ErrorTextOf;
using NtfsPlanSupport::PlanProcessor;

constexpr uint32_t kSector = 512;

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

struct Plan {
  uint32_t sSpc = 1, ratio = 1, sClusters = 0, dClusters = 0, shift = 0;
  uint64_t sStart = 0, dStart = 0;
  std::vector<uint32_t> used;
  // With the same start: blocks [is, ie) stay, the tail's packed indexes
  // begin `extra` after the intersection's, the first `holes` of them
  // fill the intersection's free blocks.
  uint32_t is = 0, ie = 0, extra = 0, holes = 0;
};

struct Move {
  uint32_t block;
  uint64_t cluster;
};

// Every used block's destination cluster, from the plan's definition.
std::vector<Move> Destinations(const Plan& plan) {
  std::vector<bool> used(uint64_t{plan.sClusters} * plan.ratio, false);
  for (uint32_t c : plan.used)
    for (uint32_t k = 0; k < plan.ratio; ++k) used[uint64_t{c} * plan.ratio + k] = true;
  std::vector<uint32_t> holes;
  for (uint32_t b = plan.is; b < plan.ie && holes.size() < plan.holes; ++b)
    if (b >= used.size() || !used[b]) holes.push_back(b);
  std::vector<Move> moves;
  uint64_t below = 0;
  uint64_t tail = 0;
  for (uint32_t b = 0; b < used.size(); ++b) {
    if (!used[b]) continue;
    if (plan.ie == 0) {
      moves.push_back({b, plan.shift + below++});
    } else if (b < plan.is) {
      moves.push_back({b, below++});
    } else if (b < plan.ie) {
      moves.push_back({b, b});
    } else {
      const uint64_t j = plan.extra + tail++;
      moves.push_back({b, j < plan.holes ? holes[j] : j - plan.holes + plan.ie});
    }
  }
  return moves;
}

// Runs one plan; returns the refusal text, empty on success, after
// checking the bytes.
std::string RunPlan(const TestSupport::TempDir& dir, const Plan& plan, uint32_t round) {
  const uint32_t dSpc = plan.sSpc / plan.ratio;
  const uint64_t sEnd = plan.sStart + uint64_t{plan.sClusters} * plan.sSpc + 1;
  const uint64_t dEnd = plan.dStart + uint64_t{plan.dClusters} * dSpc + 1;
  const uint64_t sectors = std::max(sEnd, dEnd);
  const std::string path = dir / ("disk-" + std::to_string(round));
  {
    // Every sector names itself, so a block read after being overwritten
    // shows up as the wrong bytes.
    std::vector<uint8_t> image(sectors * kSector);
    for (uint64_t s = 0; s < sectors; ++s)
      for (uint32_t i = 0; i < kSector; i += 64) Common::PutLE64(&image[s * kSector + i], s * 1000003 + i);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
  }
  const std::vector<uint8_t> before = ReadAll(path);
  std::string refusal;
  {
    TestSupport::FileSimpleDisk disk(path, TestSupport::FileSimpleDisk::Options{kSector, true, false, true});
    PlanProcessor s;
    PlanProcessor d;
    s.SetPlacement(&disk, kSector, plan.sStart, sEnd - plan.sStart, nullptr, nullptr, nullptr, nullptr);
    d.SetPlacement(&disk, kSector, plan.dStart, dEnd - plan.dStart, nullptr, nullptr, nullptr, nullptr);
    s.Geometry(kSector, plan.sSpc, plan.sClusters, plan.sStart);
    d.Geometry(kSector, dSpc, plan.dClusters, plan.dStart);
    s.LinkDestination(&d);
    s.blockRatio_ = plan.ratio;
    s.bytesPerRecord_ = 1024;
    s.sectorsPerRecord_ = 2;
    s.Used(plan.used);
    s.mftRunlist_.Sort();
    s.BuildBlockCounter(plan.ratio);
    if (plan.ie == 0) {
      // Nothing stays: block b goes to destination cluster shift + rank(b).
      d.intersectionEnd_ = plan.shift;
    } else {
      s.intersectionStart_ = d.intersectionStart_ = plan.is;
      s.intersectionEnd_ = d.intersectionEnd_ = plan.ie;
      s.tailIndexBase_ = plan.is + plan.extra;
      s.holeCount_ = plan.holes;
    }
    refusal = ErrorTextOf([&] { s.CopyRemappedBlocks(); });
  }
  const std::vector<uint8_t> after = ReadAll(path);
  if (!refusal.empty()) {
    EXPECT_TRUE(before == after) << "round " << round << ": a refused plan wrote";
    return refusal;
  }
  const uint64_t blockBytes = uint64_t{dSpc} * kSector;
  for (const Move& m : Destinations(plan)) {
    const uint64_t from = (plan.sStart + uint64_t{m.block} * dSpc) * kSector;
    const uint64_t to = (plan.dStart + m.cluster * dSpc) * kSector;
    if (std::memcmp(before.data() + from, after.data() + to, blockBytes) != 0) {
      ADD_FAILURE() << "round " << round << ": block " << m.block << " arrived wrong at cluster " << m.cluster;
      return refusal;
    }
  }
  return refusal;
}

// From the plan alone: does a block at or above the first one that moves
// down have to move up?
bool NeedsRefusal(const Plan& plan) {
  const uint32_t dSpc = plan.sSpc / plan.ratio;
  bool down = false;
  for (const Move& m : Destinations(plan)) {
    const uint64_t from = plan.sStart + uint64_t{m.block} * dSpc;
    const uint64_t to = plan.dStart + m.cluster * dSpc;
    if (to < from) down = true;
    if (down && to > from) return true;
  }
  return false;
}

TEST(NtfsRemapCopy, RandomPlansArriveIntact) {
  TestSupport::TempDir dir("ntfs-remap");
  std::mt19937 random(1234);
  uint32_t refused = 0;
  uint32_t copied = 0;
  for (uint32_t round = 0; round < 50; ++round) {
    Plan plan;
    plan.ratio = 1u << (random() % 3);
    plan.sSpc = plan.ratio * (1u << (random() % 2));
    plan.sClusters = 20 + random() % 200;
    const uint32_t density = 10 + random() % 90;
    for (uint32_t c = 0; c < plan.sClusters; ++c)
      if (random() % 100 < density) plan.used.push_back(c);
    if (plan.used.empty()) plan.used.push_back(0);
    const uint64_t usedBlocks = uint64_t{plan.used.size()} * plan.ratio;
    plan.shift = random() % 8;
    plan.dClusters = static_cast<uint32_t>(usedBlocks + plan.shift + random() % 40);
    const uint32_t dSpc = plan.sSpc / plan.ratio;
    const uint64_t sSpan = uint64_t{plan.sClusters} * plan.sSpc;
    const uint64_t dSpan = uint64_t{plan.dClusters} * dSpc;
    // Overlapping either way, or apart.
    switch (random() % 4) {
      case 0:
        plan.sStart = 64;
        plan.dStart = 64 + random() % (sSpan / 2 + 1);
        break;
      case 1:
        plan.dStart = 64;
        plan.sStart = 64 + random() % (dSpan / 2 + 1);
        break;
      case 2:
        plan.sStart = plan.dStart = 64;
        break;
      default:
        plan.sStart = 64;
        plan.dStart = 64 + sSpan + 1 + random() % 16;
        break;
    }
    if (random() % 3 == 0) {
      // An intersection on the same start; the tail packs after it with a
      // gap, filling some of its holes.
      plan.sStart = plan.dStart = 64;
      const uint32_t blocks = plan.sClusters * plan.ratio;
      plan.is = random() % blocks;
      plan.ie = plan.is + 1 + random() % (blocks - plan.is);
      uint32_t below = 0;
      uint32_t free = 0;
      uint32_t tail = 0;
      std::vector<bool> used(blocks, false);
      for (uint32_t c : plan.used)
        for (uint32_t k = 0; k < plan.ratio; ++k) used[c * plan.ratio + k] = true;
      for (uint32_t b = 0; b < blocks; ++b) {
        if (b < plan.is) below += used[b];
        if (b >= plan.is && b < plan.ie) free += !used[b];
        if (b >= plan.ie) tail += used[b];
      }
      if (below > plan.is) continue;
      plan.holes = free == 0 ? 0 : random() % (free + 1);
      plan.extra = random() % 12;
      plan.dClusters = plan.ie + plan.extra + tail + 1;
    }
    const std::string refusal = RunPlan(dir, plan, round);
    const bool overlapping = plan.dStart < plan.sStart + sSpan + 1 && plan.sStart < plan.dStart + dSpan + 1;
    if (overlapping && NeedsRefusal(plan)) {
      EXPECT_EQ(refusal, "Internal error: NTFS block remap function is incorrect") << "round " << round;
      ++refused;
    } else {
      EXPECT_EQ(refusal, "") << "round " << round;
      ++copied;
    }
  }
  // The seed gives both kinds.
  EXPECT_GT(copied, 10u);
  EXPECT_GT(refused, 0u);
}

TEST(NtfsRemapCopy, BufferSlotsFollowTheClusterSize) {
  // 4 KiB clusters: 1023 slots; 64 KiB: the minimum of 64. Seen through a
  // move that needs more than one batch: every block still arrives.
  TestSupport::TempDir dir("ntfs-remap-slots");
  Plan plan;
  plan.ratio = 1;
  plan.sSpc = 128;
  plan.sClusters = 150;
  for (uint32_t c = 0; c < 150; c += 1) plan.used.push_back(c);
  plan.shift = 0;
  plan.dClusters = 160;
  plan.sStart = 64;
  plan.dStart = 64 + 128 * 5;
  EXPECT_EQ(RunPlan(dir, plan, 0), "");
}

}  // namespace
