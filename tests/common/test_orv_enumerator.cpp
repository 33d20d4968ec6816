// The enumerator forms: snapshots, shared positions, filters and chains
// over empty and non-empty sequences.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <list>
#include <vector>

#include "common/orv/enumerator.h"

namespace {

using OrvCommon::Enumerator;

// The enumerator is passed by value, but copies share one position, so walking here also moves the
// caller's object to its end. A second walk of the same enumerator gives an empty vector unless
// Reset is called in between.
std::vector<int> Walk(Enumerator<int> e) {
  std::vector<int> seen;
  for (; e.IsValid(); e.Next()) seen.push_back(e.Current());
  return seen;
}

// The list parameter dies when this returns, so the result is usable only because a container
// enumerator keeps its own snapshot of the elements.
Enumerator<int> Of(std::list<int> values) { return OrvCommon::MakeContainerEnumerator(values); }

TEST(OrvEnumerator, EmptyFormsAreInvalidAtOnceAndStaySo) {
  // Three ways to have nothing to enumerate: a default-constructed handle, an empty container, and
  // a filter whose source {1, 3} holds no even number.
  for (Enumerator<int> e : {Enumerator<int>(), Of({}), OrvCommon::MakeFilterEnumerator(Of({1, 3}), [](int v) {
                              return v % 2 == 0;
                            })}) {
    EXPECT_FALSE(e.IsValid());
    // Reading an invalid enumerator is allowed here and gives a zero int. Next and Reset on it
    // must be harmless as well, and Reset must not make it valid.
    EXPECT_EQ(e.Current(), 0);
    e.Next();
    e.Reset();
    EXPECT_FALSE(e.IsValid());
  }
}

TEST(OrvEnumerator, TheEndResetAndSharedPositions) {
  Enumerator<int> e = Of({1, 2});
  Enumerator<int> copy = e;
  e.Next();
  EXPECT_EQ(copy.Current(), 2);
  // The step through e already moved both handles from 1 to 2, so this step through the copy takes
  // both past the end.
  copy.Next();
  EXPECT_FALSE(e.IsValid());
  e.Next();
  EXPECT_FALSE(e.IsValid());
  EXPECT_EQ(e.Current(), 0);
  e.Reset();
  EXPECT_EQ(copy.Current(), 1);

  Enumerator<int> single = OrvCommon::MakeSingleEnumerator(7);
  EXPECT_EQ(Walk(single), std::vector<int>{7});
  EXPECT_FALSE(single.IsValid());
  // Unlike the container form, which gives 0 past its end, the single form still answers its value
  // when it is no longer valid.
  EXPECT_EQ(single.Current(), 7);
  single.Reset();
  EXPECT_EQ(Walk(single), std::vector<int>{7});
}

TEST(OrvEnumerator, AContainerEnumeratorIsASnapshot) {
  std::list<int> owner{1, 2};
  Enumerator<int> before = OrvCommon::MakeContainerEnumerator(owner);
  // This change falls between the two snapshots, so 3 shows up in the later one, and the clear
  // below reaches neither.
  owner.push_back(3);
  Enumerator<int> after = OrvCommon::MakeContainerEnumerator(owner);
  owner.clear();
  EXPECT_EQ(Walk(before), (std::vector<int>{1, 2}));
  EXPECT_EQ(Walk(after), (std::vector<int>{1, 2, 3}));
}

// The shared form walks its owner's container without a copy, keeps the
// owner alive through the aliasing handle, and converts each element.
TEST(OrvEnumerator, ASharedContainerEnumeratorWalksItsOwnersContainer) {
  struct Owner {
    std::list<boost::shared_ptr<int>> items;
  };
  auto owner = boost::make_shared<Owner>();
  for (int v : {4, 5, 6}) owner->items.push_back(boost::make_shared<int>(v));
  // The aliasing constructor shares the reference count of the Owner but points at its list, so
  // holding this pointer keeps the whole Owner alive.
  const boost::shared_ptr<const std::list<boost::shared_ptr<int>>> items(owner, &owner->items);
  Enumerator<boost::shared_ptr<const int>> e =
      OrvCommon::MakeSharedContainerEnumerator<boost::shared_ptr<const int>>(items);
  Enumerator<boost::shared_ptr<int>> plain = OrvCommon::MakeSharedContainerEnumerator<boost::shared_ptr<int>>(items);
  const boost::weak_ptr<Owner> watch = owner;
  owner.reset();
  EXPECT_FALSE(watch.expired());
  ASSERT_TRUE(e.IsValid());
  // Both enumerators hand out the address of the same int: converting to a pointer to const copies
  // the handle, not the element.
  EXPECT_EQ(e.Current().get(), plain.Current().get());
  std::vector<int> seen;
  for (; e.IsValid(); e.Next()) seen.push_back(*e.Current());
  EXPECT_EQ(seen, (std::vector<int>{4, 5, 6}));
  // Past the end the answer is an empty pointer, the counterpart of the 0 that int sequences give,
  // so it must not be dereferenced.
  EXPECT_EQ(e.Current(), nullptr);
  e.Next();
  EXPECT_FALSE(e.IsValid());
  e.Reset();
  EXPECT_EQ(*e.Current(), 4);
  Enumerator<boost::shared_ptr<const int>> copy = e;
  copy.Next();
  EXPECT_EQ(*e.Current(), 5);

  const auto empty = boost::make_shared<const std::list<int>>();
  Enumerator<int> none = OrvCommon::MakeSharedContainerEnumerator<int>(empty);
  EXPECT_FALSE(none.IsValid());
  EXPECT_EQ(none.Current(), 0);
}

TEST(OrvEnumerator, FiltersStandOnTheirFirstMatch) {
  Enumerator<int> even = OrvCommon::MakeFilterEnumerator(Of({1, 3, 4, 5, 6}), [](int v) { return v % 2 == 0; });
  EXPECT_TRUE(even.IsValid());
  EXPECT_EQ(even.Current(), 4);
  // The filter already stands on 4, having passed 1 and 3. The walk collects 4, skips 5 and ends
  // after 6.
  EXPECT_EQ(Walk(even), (std::vector<int>{4, 6}));
  even.Reset();
  EXPECT_EQ(even.Current(), 4);
  Enumerator<int> doubled = OrvCommon::MakeTransformEnumerator(Of({1, 2}), [](int v) { return v * 2; });
  EXPECT_EQ(Walk(doubled), (std::vector<int>{2, 4}));
}

TEST(OrvEnumerator, ChainsSkipEmptyInnerSequences) {
  // Empty sequences lead, sit between and trail the filled ones in the first row. The second row
  // has nothing but empty ones, and the third has no inner sequence at all.
  const std::vector<std::vector<std::list<int>>> outers = {
      {{}, {}, {1, 2}, {}, {3}, {}}, {{}, {}}, {}, {{4}}};
  const std::vector<std::vector<int>> expected = {{1, 2, 3}, {}, {}, {4}};
  for (size_t i = 0; i < outers.size(); ++i) {
    std::vector<Enumerator<int>> inner;
    for (const auto& list : outers[i]) inner.push_back(Of(list));
    Enumerator<int> chain = OrvCommon::MakeChainEnumerator(OrvCommon::MakeContainerEnumerator(inner));
    EXPECT_EQ(Walk(chain), expected[i]) << i;
    chain.Reset();
    // The first walk left the inner enumerators at their ends. Getting the same values again shows
    // that Reset on the chain rewinds the inner sequences too, not just the outer position.
    EXPECT_EQ(Walk(chain), expected[i]) << i;
  }
}

}  // namespace
