/*
 * Checks the block map in three layers: the arithmetic of inclusive block areas, the plain Bitset,
 * and the Bitmap that also indexes its free runs by length. A set bit means a block in use, and
 * the area [0, 0] stands for "empty", which is why block 0 needs special care throughout. Most
 * Bitmap tests build map bytes with BytesWithFree, act on the map, and read its index back through
 * Runs. The last test ties the layers together by comparing random updates with a plain bit array
 * and with an index built anew.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "fsdrivers/hfsplus/btree/bitmap.h"
#include "tests/fsdrivers/hfsplus/btree_test_support.h"

namespace {

using hfsplus::Bitmap;
using hfsplus::Bitset;
using hfsplus::BlockArea;
using hfsplus_test::CodeOf;

// A map of `bits` blocks, all in use except the free areas given.
std::vector<uint8_t> BytesWithFree(uint32_t bits, const std::vector<BlockArea>& free) {
  // Starting from 0xFF leaves the spare bits of the last byte in use. Blocks run from the high bit
  // down, so block 3 is mask 0x10 of byte 0, and the end of an area is itself free.
  std::vector<uint8_t> bytes((bits + 7) / 8, 0xFF);
  for (const BlockArea& a : free)
    for (uint32_t i = a.start; i <= a.end; ++i) bytes[i >> 3] &= static_cast<uint8_t>(~(0x80u >> (i & 7)));
  return bytes;
}

// The index is keyed by length and then start, so its runs are sorted by start here to let the
// tests list them in block order.
std::vector<BlockArea> Runs(const Bitmap& map) {
  std::vector<BlockArea> runs;
  for (const auto& entry : map.Lengths()) runs.push_back(entry.second);
  std::sort(runs.begin(), runs.end(), [](const BlockArea& a, const BlockArea& b) { return a.start < b.start; });
  return runs;
}

// Areas that meet only in an end block count as apart: 2-4 and 4-6 give the empty area. A
// one-block area is the exception, as 1-4 and 4-4 give 4-4. The result must not depend on which
// side is cut, so each pair is tried both ways.
TEST(AreaLimits, CutKeepsTheCommonPartButNotASharedEndBlock) {
  struct Case {
    BlockArea a, b, want;
  } cases[] = {
      {{2, 4}, {4, 6}, {0, 0}}, {{1, 4}, {4, 4}, {4, 4}}, {{1, 10}, {3, 5}, {3, 5}},
      {{1, 3}, {5, 9}, {0, 0}}, {{0, 0}, {0, 9}, {0, 0}}, {{4, 6}, {2, 4}, {0, 0}},
      {{0, 5}, {5, 5}, {5, 5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.Cut(c.b), c.want) << c.a.start << "-" << c.a.end << " / " << c.b.start << "-" << c.b.end;
    EXPECT_EQ(c.b.Cut(c.a), c.want);
  }
  // [0, 0] has length 0 although its ends are inclusive, while [0, 1] has length 2. An area
  // therefore cannot name block 0 alone.
  EXPECT_EQ(BlockArea(0, 0).Length(), 0u);
  EXPECT_EQ(BlockArea(0, 1).Length(), 2u);
}

TEST(Bitset, HintAndFirstClearArea) {
  Bitset set(8);
  EXPECT_EQ(set.FindFirstClearArea(), BlockArea(0, 7));
  for (uint32_t i : {0u, 1u, 2u}) set.SetBit(i, true);
  EXPECT_EQ(set.FindFirstClear(), 3u);
  EXPECT_EQ(set.FindFirstClearArea(), BlockArea(3, 7));
  set.SetBit(5, true);
  EXPECT_EQ(set.FindFirstClearArea(), BlockArea(3, 4));
  set.SetRange(BlockArea(3, 4), true);
  set.SetRange(BlockArea(6, 7), true);
  EXPECT_EQ(set.SetCount(), 8u);
  // All ones is the answer for "no clear bit", so a caller must test for it before using the
  // result as an index.
  EXPECT_EQ(set.FindFirstClear(), 0xFFFFFFFFu);
  EXPECT_TRUE(set.FindFirstClearArea().IsEmpty());
  // Clearing a bit on a full set has to bring the first-clear answer back down to it; a hint that
  // only moved forward would miss bit 1.
  set.SetBit(1, false);
  EXPECT_EQ(set.FindFirstClear(), 1u);
  // Block 0 is an ordinary bit here.
  set.SetBit(0, false);
  EXPECT_EQ(set.FindFirstClearArea(), BlockArea(0, 1));
}

TEST(Bitset, Refusals) {
  Bitset set(12);
  set.SetBit(3, true);
  // Setting a bit to the value it already has is refused, not ignored, which exposes a double
  // allocation. A range behaves alike: 2-4 fails because of bit 3, and bit 2 must stay clear.
  EXPECT_EQ(CodeOf([&] { set.SetBit(3, true); }), 0x4000Du);
  EXPECT_EQ(CodeOf([&] { set.SetBit(12, true); }), 0x4000Du);
  EXPECT_EQ(CodeOf([&] { set.GetBit(12); }), 0x4000Du);
  EXPECT_EQ(CodeOf([&] { set.SetRange(BlockArea(2, 4), true); }), 0x4000Du);
  EXPECT_FALSE(set.GetBit(2)) << "a refused range changes no bit";
  EXPECT_EQ(CodeOf([&] { set.SetRange(BlockArea(5, 12), true); }), 0x4000Du);
  EXPECT_EQ(CodeOf([&] { set.SetRange(BlockArea(6, 5), true); }), 0x4000Du);
  EXPECT_EQ(CodeOf([] { Bitset empty(0); }), 0x4000Eu);
  EXPECT_EQ(CodeOf([] { hfsplus::ByteArray bytes(0); }), 0x4000Eu);
  EXPECT_EQ(set.SetCount(), 1u);
}

TEST(Bitmap, SpareBitsNeverJoinARun) {
  // 36 bits whose last four are 1, 0, 0, 0.
  std::vector<uint8_t> bytes = {0xFF, 0xFF, 0xFF, 0xFF, 0x80};
  // Five bytes hold 40 bits but only 36 are blocks. The free run is 33-35, length 3; counting the
  // four spare zero bits would make it 7 and hand out blocks that do not exist.
  Bitmap map(bytes.data(), 5, 36);
  ASSERT_EQ(map.Lengths().size(), 1u);
  EXPECT_EQ(map.Lengths().begin()->first.length, 3u);
  EXPECT_EQ(map.Lengths().begin()->first.start, 33u);
  EXPECT_EQ(map.Lengths().begin()->second, BlockArea(33, 35));
  EXPECT_EQ(map.SetCount(), 33u);
}

// The length is a wish, neither a minimum nor a cap. Asking 12 where the longest run is 9 gives
// 11-19, and asking 4 inside 5-9 of the free run 1-15 gives all five blocks. When no run is long
// enough, the longest wins, and of the equal runs 4-5 and 9-10 the later one is returned.
TEST(Bitmap, FindFreeAreaCases) {
  struct Case {
    uint32_t bits;
    std::vector<BlockArea> free;
    uint32_t length;
    // The answer is the run cut to the area, so 11-19 searched in 12-30 gives 12-19. In 7-11 both
    // neighbouring runs touch the area only by an end block, and nothing is found.
    BlockArea area, want;
  } cases[] = {
      {32, {{3, 7}, {11, 19}, {25, 28}}, 4, {0, 31}, {3, 7}},
      {32, {{3, 7}, {11, 19}, {25, 28}}, 6, {0, 31}, {11, 19}},
      {32, {{3, 7}, {11, 19}, {25, 28}}, 12, {0, 31}, {11, 19}},
      {32, {{3, 7}, {11, 19}, {25, 28}}, 5, {12, 30}, {12, 19}},
      {32, {{3, 7}, {11, 19}, {25, 28}}, 2, {7, 11}, {0, 0}},
      {24, {{2, 3}, {6, 8}, {10, 12}, {15, 20}}, 1, {0, 23}, {2, 3}},
      {24, {{2, 3}, {6, 8}, {10, 12}, {15, 20}}, 3, {0, 23}, {6, 8}},
      {24, {{2, 3}, {6, 8}, {10, 12}, {15, 20}}, 4, {0, 23}, {15, 20}},
      {24, {{2, 3}, {6, 8}, {10, 12}, {15, 20}}, 7, {0, 23}, {15, 20}},
      {16, {{1, 15}}, 4, {5, 9}, {5, 9}},
      {16, {{1, 15}}, 20, {0, 15}, {1, 15}},
      {16, {{1, 1}, {4, 5}, {9, 10}, {14, 14}}, 5, {0, 15}, {9, 10}},
      {16, {{1, 1}, {4, 5}, {9, 10}, {14, 14}}, 2, {0, 15}, {4, 5}},
      {16, {{1, 1}, {4, 5}, {9, 10}, {14, 14}}, 2, {5, 15}, {9, 10}},
      // The length cursors are spent at once; the boundary one still finds
      // the run's part inside the area.
      {16, {{5, 9}}, 5, {7, 15}, {7, 9}},
      {16, {{5, 9}}, 0, {0, 15}, {0, 0}},
      {16, {{5, 9}}, 3, {0, 0}, {0, 0}},
      {16, {}, 3, {0, 15}, {0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = BytesWithFree(c.bits, c.free);
    Bitmap map(bytes.data(), static_cast<uint32_t>(bytes.size()), c.bits);
    const BlockArea got = map.FindFreeArea(c.length, c.area);
    EXPECT_EQ(got, c.want) << "length " << c.length << " in " << c.area.start << "-" << c.area.end << ": got "
                           << got.start << "-" << got.end;
  }
}

TEST(Bitmap, FirstFreeInAreaSkipsASharedEndBlock) {
  std::vector<uint8_t> bytes = BytesWithFree(32, {{4, 10}, {14, 16}});
  Bitmap map(bytes.data(), 4, 32);
  // Block 10 is free, but the run 4-10 shares only that end block with 10-20, so the search goes
  // on to 14-16. Starting at 6 the same run counts, cut to 6-10.
  EXPECT_EQ(map.FindFirstFreeInArea(BlockArea(10, 20)), BlockArea(14, 16));
  EXPECT_EQ(map.FindFirstFreeInArea(BlockArea(6, 20)), BlockArea(6, 10));
  EXPECT_EQ(map.FindFirstClear(), 4u);
  EXPECT_EQ(map.FindFirstClearArea(), BlockArea(4, 10));
}

TEST(Bitmap, UpdatesAndRefusals) {
  // Without bytes the map starts with every block free.
  Bitmap map(nullptr, 0, 16);
  EXPECT_EQ(Runs(map), (std::vector<BlockArea>{{0, 15}}));
  // [0, 0] is the empty area: nothing changes.
  map.SetBit(0, true);
  EXPECT_EQ(map.SetCount(), 0u);
  map.SetRange(BlockArea(0, 1), true);
  map.SetRange(BlockArea(0, 1), false);
  EXPECT_EQ(Runs(map), (std::vector<BlockArea>{{0, 15}}));
  map.SetRange(BlockArea(0, 1), true);
  map.SetRange(BlockArea(1, 1), false);
  // Block 0 alone cannot be named: only [1, 15] is indexed.
  EXPECT_EQ(Runs(map), (std::vector<BlockArea>{{1, 15}}));
  EXPECT_EQ(CodeOf([&] { map.SetRange(BlockArea(15, 16), true); }), 0x4000Du);
  // Taking the last block shortens the run to 1-14. Now 14 is free and 15 in use, so both setting
  // 14-15 and freeing 13-15 hit a block already in the wanted state. The two set bits left are
  // blocks 0 and 15.
  map.SetRange(BlockArea(15, 15), true);
  EXPECT_EQ(Runs(map), (std::vector<BlockArea>{{1, 14}}));
  EXPECT_EQ(CodeOf([&] { map.SetRange(BlockArea(14, 15), true); }), 0x4000Du);
  EXPECT_EQ(CodeOf([&] { map.SetRange(BlockArea(13, 15), false); }), 0x4000Du) << "freeing clear bits";
  EXPECT_EQ(map.SetCount(), 2u) << "refused ranges change nothing";
  map.SetRange(BlockArea(15, 15), false);
  EXPECT_EQ(Runs(map), (std::vector<BlockArea>{{1, 15}}));
  // Freeing [1, 1] beside the unindexed free block 0 gives the run Rebuild
  // would find.
  map.SetRange(BlockArea(1, 15), true);
  map.SetRange(BlockArea(1, 3), false);
  EXPECT_EQ(Runs(map), (std::vector<BlockArea>{{1, 3}})) << "block 0 is still in use";
  // 0x7F leaves only block 0 free. Its run would be [0, 0], the empty area, so it stays out of the
  // index until freeing 1-3 lets it join as 0-3.
  std::vector<uint8_t> zeroFree = {0x7F, 0xFF};
  Bitmap lone(zeroFree.data(), 2, 16);
  EXPECT_TRUE(lone.Lengths().empty());
  lone.SetRange(BlockArea(1, 3), false);
  EXPECT_EQ(Runs(lone), (std::vector<BlockArea>{{0, 3}}));
  EXPECT_EQ(CodeOf([] { Bitmap none(nullptr, 0, 0); }), 0x4000Eu);
  std::vector<uint8_t> two(2, 0);
  EXPECT_EQ(CodeOf([&] { Bitmap tooFew(two.data(), 2, 17); }), 0x4000Eu);
}

// With no bit set, freeing is accepted and does nothing, whereas a map with some blocks in use
// refuses to free clear ones.
TEST(Bitmap, FreeOnAnEmptyMapChangesNothing) {
  Bitmap map(nullptr, 0, 40);
  map.SetRange(BlockArea(3, 9), false);
  EXPECT_EQ(Runs(map), (std::vector<BlockArea>{{0, 39}}));
  map.SetRange(BlockArea(3, 9), true);
  map.SetRange(BlockArea(3, 9), false);
  EXPECT_EQ(Runs(map), (std::vector<BlockArea>{{0, 39}}));
}

// Random maps against a plain scan of their bits: every answer is free and
// inside its area, and after random updates the index equals a new Rebuild.
TEST(Bitmap, AgreesWithANaiveScan) {
  // The fixed seed repeats the same maps and steps each run, so a reported round can be
  // reproduced.
  std::mt19937 rng(8417);
  for (int round = 0; round < 60; ++round) {
    const uint32_t bits = 1 + rng() % 700;
    std::vector<uint8_t> bytes((bits + 7) / 8);
    const uint32_t density = rng() % 100;
    for (uint32_t i = 0; i < bits; ++i)
      if (rng() % 100 < density) bytes[i >> 3] |= static_cast<uint8_t>(0x80u >> (i & 7));
    Bitmap map(bytes.data(), static_cast<uint32_t>(bytes.size()), bits);
    std::vector<bool> naive(bits);
    for (uint32_t i = 0; i < bits; ++i) naive[i] = bytes[i >> 3] & (0x80u >> (i & 7));
    for (int step = 0; step < 200; ++step) {
      uint32_t a = rng() % bits, b = rng() % bits;
      if (a > b) std::swap(a, b);
      const BlockArea area(a, b);
      const uint32_t length = 1 + rng() % 40;
      const BlockArea got = map.FindFreeArea(length, area);
      // An empty answer names no block, so there is nothing to scan; any other must be free
      // throughout and lie within the area.
      if (!got.IsEmpty()) {
        ASSERT_GE(got.start, a);
        ASSERT_LE(got.end, b);
        for (uint32_t i = got.start; i <= got.end; ++i) ASSERT_FALSE(naive[i]) << "block " << i << " is in use";
      }
      // A random update: allocate a free piece or free a used one.
      const bool allocate = rng() % 2;
      // The piece grows only over blocks in the same state as its first, so one update never mixes
      // free and used blocks, which SetRange would refuse.
      uint32_t s = rng() % bits, e = s;
      while (e + 1 < bits && naive[e + 1] == naive[s] && rng() % 8) ++e;
      // A piece already in the wanted state would be refused. Block 0 alone is skipped because the
      // map ignores [0, 0] while the plain array would flip its bit, and the two would drift
      // apart.
      if (naive[s] == allocate || (s == 0 && e == 0)) continue;
      map.SetRange(BlockArea(s, e), allocate);
      for (uint32_t i = s; i <= e; ++i) naive[i] = allocate;
    }
    std::vector<uint8_t> now(map.Bytes().Size());
    for (uint32_t i = 0; i < now.size(); ++i) now[i] = *map.Bytes().At(i);
    for (uint32_t i = 0; i < bits; ++i) ASSERT_EQ(naive[i], (now[i >> 3] & (0x80u >> (i & 7))) != 0);
    // Building a second map from the final bytes indexes them from scratch. A split or merge that
    // the step-by-step updates got wrong shows up as a differing run list, even where the bits
    // agree.
    Bitmap fresh(now.data(), static_cast<uint32_t>(now.size()), bits);
    ASSERT_EQ(Runs(map), Runs(fresh)) << "round " << round;
    ASSERT_EQ(map.SetCount(), fresh.SetCount());
  }
}

}  // namespace
