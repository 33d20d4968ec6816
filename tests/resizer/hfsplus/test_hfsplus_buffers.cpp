// The slab containers: where elements and records live, slot reuse,
// clearing, destruction order, and the refusals with their texts.
#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resizer/framework/errors.h"
#include "resizer/hfsplus/containers/buffers.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"

namespace {

using resizer::hfsplus::BufferedArray;
using resizer::hfsplus::MemoryBuffer;
using resizer::hfsplus::RecordBufferArray;

// Logs its value when destroyed.
struct Logged {
  // A copy takes over the log pointer, so a temporary handed to Add reports its own destruction as
  // well. Tests either clear the log afterwards or pass nullptr and set `log` on the stored
  // element.
  Logged(uint32_t v, std::vector<uint32_t>* destroyed) : value(v), log(destroyed) {}
  Logged(const Logged&) = default;
  virtual ~Logged() {
    if (log != nullptr) log->push_back(value);
  }
  uint32_t value;
  // Not owned: the vector has to outlive every element that points at it, which is why the tests
  // declare it before the array.
  std::vector<uint32_t>* log;
};

using Array = BufferedArray<Logged, uint32_t>;

using HfsTestSupport::TextOfCall;

// Both texts are compared whole, so a change of wording in the containers must be made here too.
const char kOutOfOrder[] = "Internal error: Index of the array item is out of order";
const char kNoFreeSpace[] = "Internal error: Buffer has no free space";

std::vector<uint32_t> Values(Array& array) {
  std::vector<uint32_t> values;
  for (uint32_t i = 0; i < array.Count(); ++i) values.push_back(array.Get(i)->value);
  return values;
}

// (slab, slot) of every element in order.
std::vector<std::pair<uint32_t, uint32_t>> Places(Array& array) {
  // Index order and storage order are separate things: the list {0,1}, {1,0}, {0,0} says that the
  // last element lies in the very first slot.
  std::vector<std::pair<uint32_t, uint32_t>> places;
  for (uint32_t i = 0; i < array.Count(); ++i) {
    const auto where = array.Storage().PositionOf(i);
    places.emplace_back(where.arrayIndex, where.itemIndex);
  }
  return places;
}

using Places_ = std::vector<std::pair<uint32_t, uint32_t>>;

TEST(SlabBuffers, NewArrayAndGrowth) {
  std::vector<uint32_t> destroyed;
  Array array(2);
  EXPECT_EQ(array.Count(), 0u);
  EXPECT_EQ(array.Storage().SlabCount(), 1u);
  EXPECT_EQ(array.Storage().SlabAt(0).Used(), 0u);
  EXPECT_EQ(TextOfCall([&] { array.Get(0); }), kOutOfOrder);
  for (uint32_t v : {10u, 11u, 12u}) array.Add(Logged(v, &destroyed));
  destroyed.clear();  // the temporaries
  EXPECT_EQ(array.Storage().SlabCount(), 2u);
  // With two slots a slab, the third element opens a second slab.
  EXPECT_EQ(Places(array), (Places_{{0, 0}, {0, 1}, {1, 0}}));
  EXPECT_EQ(Values(array), (std::vector<uint32_t>{10, 11, 12}));
  // Removing element 0 frees slab 0 slot 0; the next Add takes it.
  Logged* kept = array.Get(2);
  array.Remove(0);
  // A single entry also shows that the later elements were not shifted down by copying, which
  // would have destroyed more of them.
  EXPECT_EQ(destroyed, (std::vector<uint32_t>{10}));
  EXPECT_EQ(array.Storage().SlabAt(0).Used(), 1u);
  array.Add(Logged(13, nullptr));
  EXPECT_EQ(Values(array), (std::vector<uint32_t>{11, 12, 13}));
  EXPECT_EQ(Places(array), (Places_{{0, 1}, {1, 0}, {0, 0}}));
  // Index 2 became index 1, yet the address is the same; pointers obtained from Get survive the
  // removal of other elements.
  EXPECT_EQ(array.Get(1), kept);  // elements never move
  EXPECT_EQ(array.Storage().SlabCount(), 2u);
}

TEST(SlabBuffers, InsertTakesLowestFreeSlotOfFirstSlabWithRoom) {
  Array array(2);
  for (uint32_t v : {1u, 2u, 3u}) array.Add(Logged(v, nullptr));
  // Left are 1 in slab 0 slot 0 and 3 in slab 1 slot 0. The insertion at index 0 therefore lands
  // in slot 1, behind the element it precedes in order.
  array.Remove(1);  // frees slab 0 slot 1
  array.Insert(0, Logged(9, nullptr));
  EXPECT_EQ(Values(array), (std::vector<uint32_t>{9, 1, 3}));
  EXPECT_EQ(Places(array), (Places_{{0, 1}, {0, 0}, {1, 0}}));
  // Both slabs full now: an insertion makes a third.
  array.Insert(2, Logged(8, nullptr));
  EXPECT_EQ(Values(array), (std::vector<uint32_t>{9, 1, 8, 3}));
  // Slab 0 is full and slab 1 holds only the 3 in its slot 0, so the 8 goes to slab 1 slot 1,
  // though its index comes before the 3's.
  EXPECT_EQ(Places(array), (Places_{{0, 1}, {0, 0}, {1, 1}, {1, 0}}));
  // Insertion at the count is Add's; it takes no slot.
  const uint32_t used = array.Storage().SlabAt(1).Used();
  EXPECT_EQ(TextOfCall([&] { array.Insert(array.Count(), Logged(7, nullptr)); }), kOutOfOrder);
  EXPECT_EQ(array.Count(), 4u);
  EXPECT_EQ(array.Storage().SlabAt(1).Used(), used);
  // Four elements have the indexes 0 to 3; the count itself is already refused.
  EXPECT_EQ(TextOfCall([&] { array.Remove(4); }), kOutOfOrder);
  EXPECT_EQ(Values(array), (std::vector<uint32_t>{9, 1, 8, 3}));
}

// Throws from its copy while `fail` is set; counts the live ones.
struct Fragile {
  // The flag and the counter are held by pointer, so setting the test's `fail` takes effect at
  // once on every object made before.
  Fragile(const bool& failing, int& liveCount) : fail(&failing), live(&liveCount) { ++*live; }
  Fragile(const Fragile& other) : fail(other.fail), live(other.live) {
    // Thrown before the counter goes up. No destructor runs for an object whose constructor threw,
    // so `live` stays balanced.
    if (*fail) throw std::runtime_error("copy refused");
    ++*live;
  }
  ~Fragile() { --*live; }
  const bool* fail;
  int* live;
};

// A copy that throws, by Add or by Insert, leaves count, slots and live
// elements as they were; the slot it would have taken serves the next one.
TEST(SlabBuffers, AThrowingCopyTakesNoSlot) {
  // Declared outside the block because the destructors of the array and of `source` still write to
  // `live`; the last check reads it after both are gone.
  bool fail = false;
  int live = 0;
  {
    const Fragile source(fail, live);
    BufferedArray<Fragile, uint32_t> array(2);
    array.Add(source);
    // Add and Insert each get their turn on an array of one element, so a slot lost by the first
    // would show in the second's checks too.
    const std::vector<std::function<void()>> steps{[&] { array.Add(source); }, [&] { array.Insert(0, source); }};
    for (const auto& step : steps) {
      fail = true;
      EXPECT_THROW(step(), std::runtime_error);
      fail = false;
      EXPECT_EQ(array.Count(), 1u);
      EXPECT_EQ(array.Storage().SlabAt(0).Used(), 1u);
      // The source and the one stored copy.
      EXPECT_EQ(live, 2);
    }
    array.Insert(0, source);
    EXPECT_EQ(array.Storage().SlabCount(), 1u);
    EXPECT_EQ(array.Storage().SlabAt(0).Used(), 2u);
    // Index 0 in slot 1: the two refused copies left that slot free, and no second slab was
    // needed.
    EXPECT_EQ(array.Storage().PositionOf(0).itemIndex, 1u);
    EXPECT_EQ(live, 3);
  }
  EXPECT_EQ(live, 0);
}

TEST(SlabBuffers, DestructionAndClearDestroyEachOnceInOrder) {
  struct Case {
    uint32_t count;
    bool clear;
  };
  for (const Case c : {Case{0, false}, Case{5, false}, Case{0, true}, Case{5, true}}) {
    SCOPED_TRACE(std::to_string(c.count) + (c.clear ? " clear" : " destroy"));
    std::vector<uint32_t> destroyed;
    std::vector<uint32_t> expected;
    {
      Array array(2);
      for (uint32_t v = 0; v < c.count; ++v) {
        array.Add(Logged(v, nullptr));
        // Set only now, when the temporary is gone, so the log holds nothing but destructions of
        // stored elements.
        array.Get(v)->log = &destroyed;
        expected.push_back(v);
      }
      // Reordered, so index order differs from slot order.
      if (c.count > 0) {
        // The five elements fill slabs 0 and 1 and slot 0 of slab 2, so 100 goes into the last
        // slot while being first by index. Index order is 100, 0, 1, 2, 3, 4, slot order would be
        // 0, 1, 2, 3, 4, 100, and `expected` follows the index.
        array.Insert(0, Logged(100, nullptr));
        array.Get(0)->log = &destroyed;
        expected.insert(expected.begin(), 100);
      }
      if (!c.clear) continue;
      array.Clear();
      EXPECT_EQ(destroyed, expected);
      EXPECT_EQ(array.Count(), 0u);
      // Clear gives up even the slab that a new array starts with; the next Add has to make one.
      EXPECT_EQ(array.Storage().SlabCount(), 0u);
      EXPECT_EQ(TextOfCall([&] { array.Get(0); }), kOutOfOrder);
      array.Add(Logged(42, nullptr));
      EXPECT_EQ(array.Storage().SlabCount(), 1u);
      EXPECT_EQ(Places(array), (Places_{{0, 0}}));
      EXPECT_EQ(array.Get(0)->value, 42u);
    }
    // For a cleared array, leaving the scope must add nothing: the elements that Clear destroyed
    // are not destroyed again, and 42 has no log.
    EXPECT_EQ(destroyed, expected);
  }
}

// Over thousands of slabs a seeded mix of appends, insertions, removals and
// a clearing places each new element where a plain search would: the lowest
// free slot of the first slab with room, a new slab when none has.
TEST(SlabBuffers, ManySlabsPlaceElementsAsAFirstFitSearchWould) {
  // A fixed seed gives the same sequence on every run, so the step number in a failure message can
  // be reproduced.
  std::mt19937 rng(4099);
  for (const uint32_t capacity : {2u, 64u}) {
    SCOPED_TRACE("slabs of " + std::to_string(capacity));
    Array array(capacity);
    std::vector<std::vector<bool>> slabs;  // the model: used slots of each slab,
    std::vector<uint32_t> used;             // how many,
    Places_ places;                         // and each element's place in order
    size_t full = 0;                        // slabs below this one are full
    // The model's first-fit search. It starts at `full`, as no slab below that has room, and
    // stores where it stopped, which keeps the scan short over thousands of slabs. If it runs past
    // the last slab it appends an empty one, so the find below always meets a free slot.
    const auto take = [&]() {
      size_t slab = full;
      while (slab < slabs.size() && used[slab] == capacity) ++slab;
      full = slab;
      if (slab == slabs.size()) {
        slabs.emplace_back(capacity, false);
        used.push_back(0);
      }
      const size_t slot = static_cast<size_t>(std::find(slabs[slab].begin(), slabs[slab].end(), false) - slabs[slab].begin());
      slabs[slab][slot] = true;
      ++used[slab];
      return std::make_pair(static_cast<uint32_t>(slab), static_cast<uint32_t>(slot));
    };
    const auto placeOf = [&](uint32_t at) {
      const auto where = array.Storage().PositionOf(at);
      return std::make_pair(where.arrayIndex, where.itemIndex);
    };
    // Past 64 * 64 slabs of two slots (three levels of the search), past 64
    // slabs of 64 (two levels).
    const int filled = capacity == 2 ? 8400 : 4300, steps = filled + 2000;
    for (int step = 0; step < steps; ++step) {
      const uint32_t count = array.Count();
      const uint32_t pick = static_cast<uint32_t>(rng() % 8);
      if (step == filled + 1000) {
        array.Clear();
        slabs.clear();
        used.clear();
        places.clear();
        full = 0;
      } else if (step < filled || pick < 3 || count == 0) {
        array.Add(Logged(static_cast<uint32_t>(step), nullptr));
        places.push_back(take());
        // `count` was taken before the Add, so it is the new element's index.
        ASSERT_EQ(placeOf(count), places.back()) << step;
      } else if (pick < 5) {
        const uint32_t at = static_cast<uint32_t>(rng() % count);
        array.Insert(at, Logged(static_cast<uint32_t>(step), nullptr));
        places.insert(places.begin() + at, take());
        ASSERT_EQ(placeOf(at), places[at]) << step;
      } else {
        const uint32_t at = static_cast<uint32_t>(rng() % count);
        array.Remove(at);
        // The place is needed for the slot, the counter and `full`, so its entry is erased last.
        // Lowering `full` to this slab keeps its promise that every slab below it is full.
        slabs[places[at].first][places[at].second] = false;
        --used[places[at].first];
        full = std::min<size_t>(full, places[at].first);
        places.erase(places.begin() + at);
      }
      // Comparing all places costs time linear in the count, so it is done once in a thousand
      // steps; in between only the new element's place is checked.
      if (step % 1000 == 999) ASSERT_EQ(Places(array), places) << step;
    }
    EXPECT_EQ(Places(array), places);
    // The model keeps slabs that removals have emptied and drops them only on a clearing, and the
    // array has to do the same.
    EXPECT_EQ(array.Storage().SlabCount(), slabs.size());
  }
}

TEST(SlabBuffers, FullSlabRefusesAndEightBitArrayHoldsItsBound) {
  resizer::hfsplus::TemplateBuffer<Logged, uint8_t> slab(3);
  for (int i = 0; i < 3; ++i) EXPECT_NE(slab.Allocate(), nullptr);
  EXPECT_EQ(TextOfCall([&] { slab.Allocate(); }), kNoFreeSpace);
  EXPECT_TRUE(slab.Free(1));
  // A slot that is already free and a slot past the end are both answered with false, not with an
  // error.
  EXPECT_FALSE(slab.Free(1));
  EXPECT_FALSE(slab.Free(3));
  EXPECT_EQ(slab.LowestFree(), 1u);

  BufferedArray<Logged, uint8_t> small(16);
  // 255 is the largest count an eight-bit index can express. At 16 a slab it takes 15 full slabs
  // and a sixteenth with 15 elements.
  for (uint32_t v = 0; v < 255; ++v) small.Add(Logged(v, nullptr));
  EXPECT_EQ(small.Count(), 255u);
  EXPECT_EQ(small.Get(254)->value, 254u);
  EXPECT_EQ(small.Storage().SlabCount(), 16u);
}

TEST(RecordBuffers, MemoryBufferItems) {
  struct Case {
    uint16_t count;
    uint16_t size;
  };
  for (const Case c : {Case{0, 8}, Case{4, 0}, Case{0, 0}, Case{3, 5}}) {
    SCOPED_TRACE(std::to_string(c.count) + "x" + std::to_string(c.size));
    MemoryBuffer buffer(c.count, c.size);
    EXPECT_EQ(buffer.Size(), static_cast<uint32_t>(c.count) * c.size);
    // There is no data exactly when the product of count and size is zero.
    EXPECT_EQ(buffer.Data() == nullptr, buffer.Size() == 0);
    for (uint16_t i = 0; i < c.count; ++i) {
      // Items of size 0 still exist: for 4x0 the indexes 0 to 3 are accepted and 4 is refused,
      // while 0x8 refuses index 0. For 3x5, item 2 starts at byte 10.
      uint8_t* item = buffer.Get(i);
      if (c.size != 0) {
        EXPECT_EQ(item, buffer.Data() + i * c.size);
        for (uint16_t b = 0; b < c.size; ++b) EXPECT_EQ(item[b], 0);
      }
    }
    EXPECT_EQ(TextOfCall([&] { buffer.Get(c.count); }), kOutOfOrder);
  }
}

TEST(RecordBuffers, AppendGetRemoveAndGrowth) {
  RecordBufferArray records(4, 6);
  const uint8_t full[6] = {1, 2, 3, 4, 5, 6};
  const uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
  // Slots are six bytes, so seven are refused whole, not cut, and no record is counted.
  EXPECT_EQ(TextOfCall([&] { records.Append(seven, 7); }), kNoFreeSpace);
  EXPECT_EQ(records.Count(), 0u);
  EXPECT_EQ(TextOfCall([&] { records.Get(0); }), kOutOfOrder);
  records.Append(full, 6);     // exactly the slot size
  records.Append(nullptr, 3);  // zero bytes
  const uint8_t two[2] = {0xAA, 0xBB};
  records.Append(two, 2);
  records.Append(two, 1);
  EXPECT_EQ(records.BufferCount(), 1u);
  EXPECT_EQ(records.Slots().BitCount(), 4u);
  records.Append(full, 4);
  EXPECT_EQ(records.BufferCount(), 2u);
  EXPECT_EQ(records.Slots().BitCount(), 8u);
  // One bit per slot, running on through the buffers: five records set bits 0 to 4, and bit 4 is
  // slot 0 of the second buffer.
  for (uint32_t bit = 0; bit < 8; ++bit) EXPECT_EQ(records.Slots().Test(bit), bit <= 4) << bit;
  EXPECT_EQ(records.PositionOf(4).position.arrayIndex, 1u);
  EXPECT_EQ(records.PositionOf(4).position.itemIndex, 0u);

  const resizer::hfsplus::PointerAndLength first = records.Get(0);
  EXPECT_EQ(first.length, 6u);
  EXPECT_EQ(std::memcmp(first.pointer, full, 6), 0);
  const resizer::hfsplus::PointerAndLength zero = records.Get(1);
  EXPECT_EQ(zero.length, 3u);
  // All six bytes of the slot are checked, though the record's length is 3.
  for (int b = 0; b < 6; ++b) EXPECT_EQ(zero.pointer[b], 0);
  const resizer::hfsplus::PointerAndLength partial = records.Get(3);
  EXPECT_EQ(partial.length, 1u);
  EXPECT_EQ(partial.pointer[0], 0xAA);
  EXPECT_EQ(partial.pointer[1], 0);  // the slot was zeroed before the copy

  // Both pointers are taken before the removal, to show afterwards that the neighbour did not move
  // and that the freed slot was zeroed.
  uint8_t* second = records.Get(1).pointer;
  uint8_t* slotZero = first.pointer;
  records.Remove(0);
  EXPECT_EQ(records.Count(), 4u);
  EXPECT_EQ(records.Get(0).pointer, second);  // the former record 1, unmoved
  EXPECT_EQ(records.Get(0).length, 3u);
  EXPECT_FALSE(records.Slots().Test(0));
  for (int b = 0; b < 6; ++b) EXPECT_EQ(slotZero[b], 0);
  records.Append(two, 2);
  // The new record is last by index, 4, but lies in the lowest free slot.
  EXPECT_EQ(records.Get(4).pointer, slotZero);  // slot 0 of buffer 0 again
  EXPECT_EQ(records.PositionOf(4).position.arrayIndex, 0u);
  EXPECT_EQ(records.PositionOf(4).position.itemIndex, 0u);
  EXPECT_EQ(records.BufferCount(), 2u);
  EXPECT_EQ(TextOfCall([&] { records.Remove(5); }), kOutOfOrder);
}

TEST(RecordBuffers, NoSlotsAtAllRefuses) {
  RecordBufferArray none(0, 8);
  // Buffers without slots refuse with the index text, not with the one for missing space.
  EXPECT_EQ(TextOfCall([&] { none.Append(nullptr, 1); }), kOutOfOrder);
  RecordBufferArray empty(4, 0);
  // A slot of size 0 can hold a record of length 0 and nothing longer.
  empty.Append(nullptr, 0);
  EXPECT_EQ(empty.Get(0).length, 0u);
  EXPECT_EQ(TextOfCall([&] { empty.Append(nullptr, 1); }), kNoFreeSpace);
}

}  // namespace
