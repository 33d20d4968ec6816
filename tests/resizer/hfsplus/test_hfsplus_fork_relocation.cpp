// Fork relocation: move pairs, their order where the fork's old and new
// blocks share the disk, the shared-piece map and the refusals; seeded
// random plans copied over a recording drive and checked from the extents.
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "resizer/hfsplus/relocation/fork_relocation.h"
#include "resizer/hfsplus/relocation/volume_manipulator.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"
#include "tests/resizer/hfsplus/support/manipulator_rig.h"
#include "tests/resizer/hfsplus/support/special_files_rig.h"

namespace {

using HfsTestSupport::RecordingDisk;
using HfsTestSupport::RigProcessor;
using HfsTestSupport::TextOfCall;
using resizer::AreaPartsIterator;
using resizer::HFSPlusRawVolumeManipulator;
using resizer::hfsplus::AreaLimitsPair;
using resizer::hfsplus::AreaWithOffset;
using resizer::hfsplus::AreaWithOffsetArray;
using resizer::hfsplus::BlockArea;
using resizer::hfsplus::BuffersPoolForMoveOperation;
using resizer::hfsplus::ExtentNumbering;
using resizer::hfsplus::ExtentsDescriptorArray;
using Extents = std::vector<std::pair<uint32_t, uint32_t>>;
using Pairs = std::vector<std::pair<BlockArea, BlockArea>>;

const char kCannotMove[] = "Internal error: Cannot move file on a new location";
const char kCorrupted[] = "Internal error: Extent is corrupted";

void Load(ExtentsDescriptorArray& array, const Extents& extents, ExtentNumbering numbering) {
  HfsTestSupport::LoadList(array, extents, numbering);
}

// One volume rewritten in place (both arrays in its numbering), or two
// placements on one drive.
struct Rig {
  Rig(uint32_t sectorSize, uint32_t spb, uint32_t blocks, bool shared, uint64_t destinationStart = 0)
      : disk(sectorSize, static_cast<uint64_t>(blocks) * spb * 3) {
    source.Place(&disk, sectorSize, spb, blocks, 0, shared ? 1 : 0, shared ? blocks : 0);
    if (destinationStart != 0) {
      const uint64_t shift = destinationStart / spb;
      const uint32_t sharedBlocks = blocks - static_cast<uint32_t>(std::min<uint64_t>(shift, blocks));
      source.allocationLimitFirst = shared ? static_cast<uint32_t>(shift) : 0;
      source.allocationLimitEnd = shared ? blocks : 0;
      destination.Place(&disk, sectorSize, spb, blocks, destinationStart, shared ? 0 : 0, shared ? sharedBlocks : 0);
      if (shared) destination.allocationLimitFirst = 0;
    }
    manipulator.reset(new HFSPlusRawVolumeManipulator(source, destinationStart != 0 ? destination : source));
  }
  RecordingDisk disk;
  RigProcessor source, destination;
  std::unique_ptr<HFSPlusRawVolumeManipulator> manipulator;
};

Pairs Walk(HFSPlusRawVolumeManipulator& m, const ExtentsDescriptorArray& s, const ExtentsDescriptorArray& d) {
  BuffersPoolForMoveOperation pool;
  Pairs pairs;
  for (AreaPartsIterator it(m, s, d, pool); !it.Done(); it.Next())
    pairs.push_back({it.Current().first, it.Current().second});
  return pairs;
}

TEST(HfsForkRelocation, MakesPairsInOrder) {
  const struct {
    const char* name;
    bool shared;
    Extents source, destination;
    Pairs expected;
  } cases[] = {
      {"apart, two buffers", false, {{100, 32}}, {{10, 32}}, {{{100, 115}, {10, 25}}, {{116, 131}, {26, 41}}}},
      {"a pair never spans two destination extents",
       false,
       {{100, 20}},
       {{10, 5}, {50, 15}},
       {{{100, 104}, {10, 14}}, {{105, 119}, {50, 64}}}},
      {"what the destination holds moves first",
       true,
       {{100, 10}, {50, 10}},
       {{50, 20}},
       {{{50, 59}, {60, 69}}, {{100, 109}, {50, 59}}}},
      // Position 20 sits where position 0 goes, position 30 where 20 goes.
      {"a chain is resolved depth first",
       true,
       {{100, 20}, {10, 10}, {40, 10}},
       {{10, 10}, {70, 10}, {40, 10}, {90, 10}},
       {{{40, 49}, {90, 99}}, {{10, 19}, {40, 49}}, {{100, 109}, {10, 19}}, {{110, 119}, {70, 79}}}},
      // A one-block shared piece is found by its bounds like any other.
      {"one shared block",
       true,
       {{100, 4}, {30, 1}},
       {{30, 1}, {200, 4}},
       {{{30, 30}, {203, 203}}, {{100, 100}, {30, 30}}, {{101, 103}, {200, 202}}}},
      {"both empty", false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(512, 8, 1000, c.shared);
    ExtentsDescriptorArray s, d;
    Load(s, c.source, ExtentNumbering::SourceVolume);
    Load(d, c.destination, ExtentNumbering::SourceVolume);
    const Pairs pairs = Walk(*rig.manipulator, s, d);
    ASSERT_EQ(pairs.size(), c.expected.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
      EXPECT_EQ(pairs[i].first, c.expected[i].first) << i;
      EXPECT_EQ(pairs[i].second, c.expected[i].second) << i;
    }
  }
}

TEST(HfsForkRelocation, Refuses) {
  Rig rig(512, 8, 1000, true);
  BuffersPoolForMoveOperation pool;
  const struct {
    const char* name;
    Extents source, destination;
    ExtentNumbering sourceNumbering, destinationNumbering;
  } cases[] = {
      {"totals differ", {{100, 20}}, {{300, 19}}, ExtentNumbering::SourceVolume, ExtentNumbering::SourceVolume},
      {"from destination numbering into source numbering",
       {{100, 20}},
       {{300, 20}},
       ExtentNumbering::DestinationVolume,
       ExtentNumbering::SourceVolume},
      // Each pair's destination holds the other's data: no order helps.
      {"pairs that need each other", {{100, 16}}, {{108, 8}, {100, 8}}, ExtentNumbering::SourceVolume,
       ExtentNumbering::SourceVolume},
  };
  for (const auto& c : cases) {
    ExtentsDescriptorArray s, d;
    Load(s, c.source, c.sourceNumbering);
    Load(d, c.destination, c.destinationNumbering);
    EXPECT_EQ(TextOfCall([&] {
                for (AreaPartsIterator it(*rig.manipulator, s, d, pool); !it.Done(); it.Next()) {
                }
              }),
              kCannotMove)
        << c.name;
  }
}

TEST(HfsForkRelocation, MapsSharedPieces) {
  AreaWithOffsetArray map;
  map.AddPiece({{140, 160}, 7});
  BlockArea q{100, 200};
  AreaWithOffset found = FindFirstPiece(map, q);
  EXPECT_EQ(found.area, (BlockArea{140, 160}));
  EXPECT_EQ(found.offset, 7u);
  EXPECT_EQ(q, (BlockArea{161, 200}));

  AreaWithOffsetArray wide;
  wide.AddPiece({{150, 260}, 3});
  q = {100, 200};
  found = FindFirstPiece(wide, q);
  EXPECT_EQ(found.area, (BlockArea{150, 200}));
  EXPECT_TRUE(q.IsEmpty());

  // One-block pieces beside longer ones, each found by its block.
  AreaWithOffsetArray ones;
  ones.AddPiece({{10, 10}, 0});
  ones.AddPiece({{11, 20}, 1});
  ones.AddPiece({{21, 21}, 11});
  for (uint32_t block : {10u, 11u, 20u, 21u}) {
    BlockArea one{block, block};
    EXPECT_FALSE(FindFirstPiece(ones, one).area.IsEmpty()) << block;
  }
  const struct {
    AreaWithOffset piece;
  } overlapping[] = {{{{12, 14}, 0}}, {{{15, 15}, 0}}, {{{5, 10}, 0}}, {{{20, 30}, 0}}, {{{5, 40}, 0}}};
  for (const auto& o : overlapping) {
    AreaWithOffsetArray copy = ones;
    EXPECT_EQ(TextOfCall([&] { copy.AddPiece(o.piece); }), kCorrupted) << o.piece.area.begin;
  }
}

// Seeded plans over a recording drive: every block of the fork carries its
// fork position; after the copy each new place holds what its position had,
// no sector of the old place was written before it was read, and no sector
// of the new place was written twice.
struct Plan {
  Extents source, destination;
};

Extents Runs(const std::vector<uint32_t>& blocks) {
  Extents runs;
  for (uint32_t b : blocks) {
    if (!runs.empty() && runs.back().first + runs.back().second == b)
      ++runs.back().second;
    else
      runs.push_back({b, 1});
  }
  return runs;
}

// Old blocks at random; each new block is either a block of nobody or the
// old block of a position copied earlier in a random order, so that some
// order exists.
Plan RandomPlan(std::mt19937& random, uint32_t low, uint32_t usable) {
  const uint32_t n = 1 + random() % 120;
  std::vector<uint32_t> pool;
  for (uint32_t b = low; b < usable; ++b) pool.push_back(b);
  std::shuffle(pool.begin(), pool.end(), random);
  // Runs of neighbours as well as scattered blocks.
  std::vector<uint32_t> old;
  std::set<uint32_t> used;
  size_t next = 0;
  while (old.size() < n) {
    uint32_t start = pool[next++ % pool.size()];
    const uint32_t run = 1 + random() % 24;
    for (uint32_t k = 0; k < run && old.size() < n && start + k < usable; ++k)
      if (used.insert(start + k).second) old.push_back(start + k);
  }
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  std::vector<uint32_t> rank(n);
  for (uint32_t i = 0; i < n; ++i) rank[order[i]] = i;
  std::vector<uint32_t> fresh;
  for (uint32_t b : pool)
    if (!used.count(b)) fresh.push_back(b);
  std::sort(fresh.begin(), fresh.end());
  size_t freshNext = random() % std::max<size_t>(1, fresh.size() / 2);
  std::set<uint32_t> taken;
  std::vector<uint32_t> placed(n);
  const bool shift = random() % 2 == 0;
  const int32_t delta = static_cast<int32_t>(random() % 9) - 4;
  for (uint32_t p = 0; p < n; ++p) {
    uint32_t choice = 0;
    if (shift) {
      // A move by a few blocks: the new block is an old one when it was
      // read before, else a free one.
      const int64_t target = static_cast<int64_t>(old[p]) + delta;
      if (target >= low && target < usable && !taken.count(static_cast<uint32_t>(target))) {
        auto it = std::find(old.begin(), old.end(), static_cast<uint32_t>(target));
        const bool isOld = it != old.end();
        if (!isOld || rank[it - old.begin()] < rank[p] || static_cast<uint32_t>(it - old.begin()) == p)
          choice = static_cast<uint32_t>(target);
      }
    } else if (random() % 2 == 0) {
      std::vector<uint32_t> candidates;
      for (uint32_t q = 0; q < n; ++q)
        if ((rank[q] < rank[p] || q == p) && !taken.count(old[q])) candidates.push_back(old[q]);
      if (!candidates.empty()) choice = candidates[random() % candidates.size()];
    }
    while (choice == 0 && freshNext < fresh.size()) {
      if (!taken.count(fresh[freshNext])) choice = fresh[freshNext];
      ++freshNext;
    }
    if (choice == 0) return Plan{Runs(old), Runs(old)};
    taken.insert(choice);
    placed[p] = choice;
  }
  return Plan{Runs(old), Runs(placed)};
}

void Stamp(std::vector<uint8_t>& sector, uint32_t position, uint32_t index) {
  for (size_t i = 0; i + 8 <= sector.size(); i += 8) {
    Common::PutBE32(&sector[i], position);
    Common::PutBE32(&sector[i + 4], index);
  }
}

struct Shape {
  uint32_t sectorSize, spb;
  uint64_t destinationShift;  // blocks; 0: the volume is rewritten in place
  bool shared;
};

void RunRandomPlans(const Shape& shape, uint32_t seed, int plans, int& refused, int& reordered) {
  const uint32_t blocks = 600;
  std::mt19937 random(seed);
  for (int round = 0; round < plans; ++round) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round);
    Rig rig(shape.sectorSize, shape.spb, blocks, shape.shared, shape.destinationShift * shape.spb);
    HFSPlusRawVolumeManipulator& m = *rig.manipulator;
    const bool twoVolumes = shape.destinationShift != 0;
    // With two placements the new blocks are numbered in the destination:
    // keep them inside both volumes.
    const uint32_t shift = static_cast<uint32_t>(shape.destinationShift);
    ExtentsDescriptorArray s, d;
    std::vector<uint32_t> newBlocks;  // physical, counted from the source's start
    Plan plan;
    if (!shape.shared) {
      // Apart: old blocks in the source, new ones anywhere in the destination.
      plan = RandomPlan(random, 3, blocks - 3);
      for (const auto& e : plan.destination)
        for (uint32_t k = 0; k < e.second; ++k) newBlocks.push_back(e.first + k + shift);
      Load(d, plan.destination, ExtentNumbering::DestinationVolume);
    } else {
      // Shared: the plan's blocks are physical places inside both volumes;
      // the destination numbers them from its own start.
      plan = RandomPlan(random, shift + 3, blocks - 3);
      Extents numbered;
      for (const auto& e : plan.destination) {
        numbered.push_back({e.first - shift, e.second});
        for (uint32_t k = 0; k < e.second; ++k) newBlocks.push_back(e.first + k);
      }
      Load(d, numbered, twoVolumes ? ExtentNumbering::DestinationVolume : ExtentNumbering::SourceVolume);
    }
    Load(s, plan.source, ExtentNumbering::SourceVolume);
    std::string described = "old";
    for (const auto& e : plan.source) described += " " + std::to_string(e.first) + "+" + std::to_string(e.second);
    described += " new";
    for (const auto& e : plan.destination) described += " " + std::to_string(e.first) + "+" + std::to_string(e.second);
    SCOPED_TRACE(described);
    const uint64_t spb = shape.spb;
    std::map<uint64_t, uint32_t> oldSectors;  // physical sector -> position
    uint32_t position = 0;
    for (const auto& e : plan.source)
      for (uint32_t k = 0; k < e.second; ++k, ++position)
        for (uint64_t i = 0; i < spb; ++i) {
          const uint64_t sector = (e.first + k) * spb + i;
          Stamp(rig.disk.Sector(sector), position, static_cast<uint32_t>(i));
          oldSectors[sector] = position;
        }
    rig.disk.log.clear();
    std::string failure;
    try {
      BuffersPoolForMoveOperation pool;
      uint32_t lastPosition = 0;
      bool counted = false;
      for (AreaPartsIterator it(m, s, d, pool); !it.Done(); it.Next()) {
        const uint32_t at = s.GetForkPositionOfBlock(it.Current().first.begin);
        if (at < lastPosition && !counted) {
          ++reordered;
          counted = true;
        }
        lastPosition = at;
        if (twoVolumes)
          m.CopyArea(it.Current(), false, false);
        else
          m.MoveFromSource(it.Current(), false);
      }
    } catch (const Common::Error& e) {
      failure = HfsTestSupport::TextOf(e);
    }
    if (!failure.empty()) {
      EXPECT_EQ(failure, kCannotMove);
      ++refused;
    }
    // No old sector written before it was read; no sector written twice.
    std::set<uint64_t> read, written;
    for (const auto& a : rig.disk.log) {
      if (!a.write) {
        read.insert(a.sector);
        continue;
      }
      ASSERT_TRUE(written.insert(a.sector).second) << "sector written twice " << a.sector;
      if (oldSectors.count(a.sector)) ASSERT_TRUE(read.count(a.sector)) << "overwritten before read " << a.sector;
    }
    if (!failure.empty()) continue;
    for (uint32_t p = 0; p < newBlocks.size(); ++p)
      for (uint64_t i = 0; i < spb; ++i) {
        const std::vector<uint8_t>& sector = rig.disk.Sector(newBlocks[p] * spb + i);
        ASSERT_EQ(Common::GetBE32(&sector[0]), p) << "block " << newBlocks[p];
        ASSERT_EQ(Common::GetBE32(&sector[sector.size() - 4]), i);
      }
  }
}

TEST(HfsForkRelocation, RandomPlansKeepEveryByte) {
  const Shape shapes[] = {
      {512, 1, 0, true},  {512, 8, 0, true},    {4096, 1, 0, true},   {4096, 4, 0, true},  {512, 8, 40, true},
      {4096, 1, 40, true}, {512, 1, 600, false}, {4096, 4, 600, false}, {512, 256, 0, true},
  };
  int refused = 0, reordered = 0;
  uint32_t seed = 7001;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape.sectorSize << " spb " << shape.spb << " shift " << shape.destinationShift
                                    << (shape.shared ? " shared" : " apart"));
    // Blocks larger than the transfer buffer cost many sectors a plan.
    RunRandomPlans(shape, seed++, shape.spb >= 64 ? 6 : 20, refused, reordered);
  }
  // An order exists for every plan made here.
  EXPECT_EQ(refused, 0);
  // The plans do make data move ahead of its turn.
  EXPECT_GT(reordered, 20);
}

}  // namespace
