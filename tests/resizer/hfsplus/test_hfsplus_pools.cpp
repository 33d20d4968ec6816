// The bounded containers: paging, insertion and removal across pages,
// clearing, and that each element or owned object is destroyed once.
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "resizer/framework/errors.h"
#include "resizer/hfsplus/containers/pools.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"

namespace {

using resizer::hfsplus::ArrayOfPointers;
using resizer::hfsplus::DataPool;
using resizer::hfsplus::PointersBehavior;

// Counts its destructions in a shared tally.
struct Counted {
  // The tally is the caller's and isn't owned, so it must outlive every Counted that points to it,
  // pools included.
  Counted(uint32_t v, int* tally) : value(v), destroyed(tally) {}
  // A copy keeps the same tally pointer, so a temporary handed to a pool and the element stored
  // from it each add one when they die. That is why the tests below reset the tally after filling
  // a pool.
  Counted(const Counted&) = default;
  virtual ~Counted() { ++*destroyed; }
  uint32_t value;
  int* destroyed;
};

// Reads through At, so an n above the item count would throw rather than return a short list.
template <class Index>
std::vector<uint32_t> Values(DataPool<Counted, Index>& pool, uint32_t n) {
  std::vector<uint32_t> values;
  for (uint32_t i = 0; i < n; ++i) values.push_back(pool.At(static_cast<Index>(i)).value);
  return values;
}

// The item count of each page in order, which shows the shape that Values can't: nine items at
// four a page give {4, 4, 1}.
template <class Index>
std::vector<uint32_t> Pages(const DataPool<Counted, Index>& pool) {
  std::vector<uint32_t> pages;
  for (Index p = 0; p < pool.PageCount(); ++p) pages.push_back(pool.PageItems(p));
  return pages;
}

using HfsTestSupport::TextOfCall;

const char kOutOfOrder[] = "Internal error: Index of the array item is out of order";

TEST(Pools, PagingInsertAndRemove) {
  // Declared outside the block so that it can still be read after the pool's destructor has run.
  int destroyed = 0;
  {
    DataPool<Counted, uint8_t> pool(4);
    EXPECT_EQ(pool.PageCount(), 1);
    // An empty pool has one page but no item 0.
    EXPECT_EQ(TextOfCall([&] { pool.At(0); }), kOutOfOrder);
    for (uint32_t i = 0; i < 9; ++i) pool.Append(Counted(i, &destroyed));
    destroyed = 0;  // the temporaries
    EXPECT_EQ(Pages(pool), (std::vector<uint32_t>{4, 4, 1}));
    EXPECT_EQ(pool.PageSlots(), 3);
    // With four items a page, 6 / 4 = 1 gives the page and 6 % 4 = 2 the place in it.
    const auto where = pool.Locate(6);
    EXPECT_EQ(where.arrayIndex, 1);
    EXPECT_EQ(where.itemIndex, 2);
    // Index 9 equals the item count. Insert takes only the index of an existing item; adding at
    // the end is left to Append.
    EXPECT_EQ(TextOfCall([&] { pool.Insert(9, Counted(99, &destroyed)); }), kOutOfOrder);
    destroyed = 0;

    // Each full page passes its last item on to the next, so only the last page grows. The shift
    // must run no destructor, or the tally would exceed one.
    pool.Insert(0, Counted(100, &destroyed));
    EXPECT_EQ(destroyed, 1);  // the argument only
    destroyed = 0;
    EXPECT_EQ(Pages(pool), (std::vector<uint32_t>{4, 4, 2}));
    EXPECT_EQ(Values(pool, 10), (std::vector<uint32_t>{100, 0, 1, 2, 3, 4, 5, 6, 7, 8}));

    pool.Remove(0);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(Pages(pool), (std::vector<uint32_t>{4, 4, 1}));
    // This takes the only item off the third page, and the emptied page leaves the count.
    pool.Remove(0);
    EXPECT_EQ(Pages(pool), (std::vector<uint32_t>{4, 4}));
    EXPECT_EQ(Values(pool, 8), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // All pages full: an insertion appends a page for the last item.
    pool.Insert(5, Counted(50, &destroyed));
    EXPECT_EQ(Pages(pool), (std::vector<uint32_t>{4, 4, 1}));
    EXPECT_EQ(Values(pool, 9), (std::vector<uint32_t>{1, 2, 3, 4, 5, 50, 6, 7, 8}));
    pool.Remove(8);
    EXPECT_EQ(Pages(pool), (std::vector<uint32_t>{4, 4}));
    // Index 3 holds value 4 here; 5 moves over from the second page to keep the first one full.
    pool.Remove(3);
    EXPECT_EQ(Values(pool, 7), (std::vector<uint32_t>{1, 2, 3, 5, 50, 6, 7}));
    EXPECT_EQ(Pages(pool), (std::vector<uint32_t>{4, 3}));
    destroyed = 0;
    pool.Clear();
    EXPECT_EQ(destroyed, 7);
    EXPECT_EQ(pool.PageCount(), 1);
    // Clear goes back to one page but keeps the page table at its three entries.
    EXPECT_EQ(pool.PageSlots(), 3);
    for (uint32_t i = 0; i < 12; ++i) pool.Append(Counted(i, &destroyed));
    EXPECT_EQ(pool.PageSlots(), 3);  // entries reused
    // Twelve items fill three pages of four; the thirteenth needs a fourth entry.
    pool.Append(Counted(12, &destroyed));
    EXPECT_EQ(pool.PageSlots(), 4);
    destroyed = 0;
  }
  EXPECT_EQ(destroyed, 13);
}

// With one item a page, every shift crosses a page boundary.
TEST(Pools, PageSizeOneAndTheOnlyItem) {
  int destroyed = 0;
  DataPool<Counted, uint16_t> pool(1);
  for (uint32_t i = 0; i < 3; ++i) pool.Append(Counted(i, &destroyed));
  pool.Remove(0);
  EXPECT_EQ(Values(pool, 2), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(Pages(pool), (std::vector<uint32_t>{1, 1}));
  pool.Remove(1);
  EXPECT_EQ(Pages(pool), (std::vector<uint32_t>{1}));
  // The last remaining page stays when its only item goes, so the shape is {0} and not an empty
  // list.
  pool.Remove(0);
  EXPECT_EQ(Pages(pool), (std::vector<uint32_t>{0}));
  EXPECT_EQ(TextOfCall([&] { pool.Remove(0); }), kOutOfOrder);
  EXPECT_EQ(TextOfCall([] { DataPool<Counted, uint32_t> bad(0); }), "Internal error: Cannot construct object");
}

// Randomised against a vector: every order of appends, inserts and
// removals keeps the items and the page shape.
TEST(Pools, SeededSequencesAgreeWithAVector) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    int destroyed = 0;
    std::vector<uint32_t> model;
    {
      // Page sizes run from 1 to 5: seed 5 gives 1 and seed 4 gives 5.
      DataPool<Counted, uint32_t> pool(1 + seed % 5);
      uint32_t state = seed;
      for (uint32_t step = 0; step < 300; ++step) {
        // Unsigned arithmetic wraps by definition, so a seed replays the same sequence on any
        // platform.
        state = state * 1103515245u + 12345u;
        const uint32_t choice = (state >> 16) % 3;
        // An empty model forces an append: the other branches take a remainder by its size, which
        // would divide by zero, and need an existing item.
        if (choice == 0 || model.empty()) {
          pool.Append(Counted(step, &destroyed));
          model.push_back(step);
        } else if (choice == 1) {
          const uint32_t at = (state >> 8) % model.size();
          pool.Insert(at, Counted(step, &destroyed));
          model.insert(model.begin() + at, step);
        } else {
          const uint32_t at = (state >> 8) % model.size();
          pool.Remove(at);
          model.erase(model.begin() + at);
        }
      }
      ASSERT_EQ(Values(pool, static_cast<uint32_t>(model.size())), model);
      const auto pages = Pages(pool);
      // Only the last page may be partly filled.
      for (size_t p = 0; p + 1 < pages.size(); ++p) EXPECT_EQ(pages[p], pool.PageSize());
      EXPECT_TRUE(pages.back() > 0 || pages.size() == 1);
    }
  }
}

TEST(Pools, ArrayOfPointersOwnsOrReferences) {
  int destroyed = 0;
  {
    ArrayOfPointers<Counted, uint8_t, PointersBehavior::Owning> owning(2);
    for (uint32_t i = 0; i < 5; ++i) owning.Add(new Counted(i, &destroyed));
    EXPECT_EQ(TextOfCall([&] { owning.Add(nullptr); }), "Internal error: Pointer has NULL value");
    EXPECT_EQ(owning.Count(), 5);
    // The order is now 10, 0, 1, 2, 3, 4, hence value 4 at index 5 and a refusal at index 6.
    owning.Insert(0, new Counted(10, &destroyed));
    EXPECT_EQ(owning.Get(0)->value, 10u);
    EXPECT_EQ(owning.Get(5)->value, 4u);
    EXPECT_EQ(TextOfCall([&] { owning.Get(6); }), kOutOfOrder);
    owning.Remove(2);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(owning.Get(2)->value, 2u);
    // Remove deleted one object and Clear deletes the five left, 1 + 5 = 6. The object added next
    // falls to the destructor, the seventh.
    owning.Clear();
    EXPECT_EQ(destroyed, 6);
    owning.Add(new Counted(7, &destroyed));
  }
  EXPECT_EQ(destroyed, 7);

  destroyed = 0;
  // These pointers stay the owners, so a delete by the referencing array would show in the tally
  // and free an object twice.
  std::vector<std::unique_ptr<Counted>> objects;
  for (uint32_t i = 0; i < 5; ++i) objects.emplace_back(new Counted(i, &destroyed));
  {
    ArrayOfPointers<Counted, uint32_t, PointersBehavior::Referencing> referencing(3);
    for (auto& object : objects) referencing.Add(object.get());
    referencing.Remove(0);
    EXPECT_EQ(referencing.Get(0), objects[1].get());
    referencing.Clear();
  }
  EXPECT_EQ(destroyed, 0);
}

}  // namespace
