// The running counts the resize maps are built on (tested member by
// member, added one by one or in runs), against a plain count over the
// same membership: ranks and selects of members and of
// non-members, over ranges that end inside a chunk, chunks that are empty,
// full or mixed, long stretches of them, and a range that starts past 0;
// ranks walked position by position as a pass over a table asks for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "resizer/ext2/ext2_resize_maps.h"

namespace {

struct Layout {
  const char* name;
  uint32_t first;
  uint32_t end;
  std::function<bool(uint32_t)> member;
};

TEST(Ext2ResizeMaps, CountsAndSelectsAgreeWithAPlainCount) {
  const Layout layouts[] = {
      {"empty range", 40, 40, [](uint32_t) { return true; }},
      {"no member", 0, 300, [](uint32_t) { return false; }},
      {"all members, short last chunk", 5, 5 + 128 * 3 + 17, [](uint32_t) { return true; }},
      {"every third", 0, 1000, [](uint32_t p) { return p % 3 == 0; }},
      {"full and empty chunks mixed", 128, 128 * 9 + 1, [](uint32_t p) { return (p / 128) % 2 == 0 || p % 7 == 1; }},
      {"one member at the very end", 1000, 1300, [](uint32_t p) { return p == 1299; }},
      // Counts are kept in runs: long stretches of one count, short ones
      // between them, mixed chunks longer than one literal run.
      {"stretches of full and empty chunks", 64, 64 + 128 * 60 + 9,
       [](uint32_t p) {
         const uint32_t c = (p - 64) / 128;
         if (c < 20) return true;
         if (c < 24) return false;
         if (c < 26) return p % 2 == 0;
         if (c < 50) return false;
         return p % 11 != 0;
       }},
      {"mixed chunks past a literal run's length", 0, 128 * 90, [](uint32_t p) { return p % 5 == 0 || p % 7 == 0; }},
      // More mixed chunks than the counter keeps the members of, so that
      // kept chunks give way to others and are met again.
      {"more mixed chunks than are kept", 3, 3 + 128 * 700 + 45,
       [](uint32_t p) { return (p / 128) % 3 != 1 && (p % 3 == 0 || p % 13 == 2); }},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    resizer::PositionCounter built, added, addedInRuns;
    built.Build(l.first, l.end, l.member);
    added.Start(l.first, l.end, l.member);
    for (uint32_t p = l.first; p < l.end; ++p)
      if (l.member(p)) added.Add(p);
    added.Sum();
    // The same members as runs, each as long as it goes (across chunks).
    addedInRuns.Start(l.first, l.end, l.member);
    for (uint32_t p = l.first; p < l.end;) {
      uint32_t q = p;
      while (q < l.end && l.member(q)) ++q;
      if (q > p) addedInRuns.AddRun(p, q - p);
      p = q + 1;
    }
    addedInRuns.Sum();
    std::vector<uint32_t> members, others;
    for (uint32_t p = l.first; p < l.end; ++p) (l.member(p) ? members : others).push_back(p);
    for (const resizer::PositionCounter* c : {&built, &added, &addedInRuns}) {
      EXPECT_EQ(c->Total(), members.size());
      for (uint32_t k = 0; k < members.size(); ++k) ASSERT_EQ(c->Select(k), members[k]) << k;
      EXPECT_EQ(c->Select(static_cast<uint32_t>(members.size())), resizer::PositionCounter::kNone);
      for (uint32_t k = 0; k < others.size(); ++k) ASSERT_EQ(c->SelectFree(0, k), others[k]) << k;
      // Past the range every position counts as free.
      EXPECT_EQ(c->SelectFree(0, static_cast<uint32_t>(others.size()) + 4), std::max(l.end, l.first) + 4);
      uint32_t below = 0;
      for (uint32_t p = l.first; p <= l.end; ++p) {
        ASSERT_EQ(c->Rank(p), below) << p;
        if (p < l.end && l.member(p)) ++below;
      }
      // Counts over windows that start and end inside chunks.
      // (Sparser on the long layouts.)
      const uint32_t length = l.end > l.first ? l.end - l.first : 0;
      const uint32_t stepA = std::max<uint32_t>(37, length / 64), stepB = std::max<uint32_t>(53, length / 48);
      for (uint32_t a = l.first; a < l.end; a += stepA)
        for (uint32_t b = a; b <= l.end + 3; b += stepB) {
          uint32_t n = 0;
          for (uint32_t p = a; p < std::min(b, l.end); ++p) n += l.member(p) ? 1 : 0;
          ASSERT_EQ(c->Count(a, b), n) << a << " " << b;
        }
      // Ends on chunks far apart, in turn with the chunks between.
      for (uint32_t apart : {256u, 512u})
        for (uint32_t a = l.first + 5; a + apart * 128 + 70 <= l.end; a += 128 * 97) {
          const uint32_t b = a + apart * 128 + 70;
          uint32_t n = 0;
          for (uint32_t p = a; p < b; ++p) n += l.member(p) ? 1 : 0;
          ASSERT_EQ(c->Count(a, b), n) << a << " " << b;
          ASSERT_EQ(c->Count(a, a + 70), c->Rank(a + 70) - c->Rank(a)) << a;
        }
      // The k-th non-member from a starting point.
      if (others.size() > 3) EXPECT_EQ(c->SelectFree(others[2], 1), others[3]);
      // Ranks walked in order a position at a time, with the same position
      // asked again, and jumps forward and back between the steps.
      resizer::RunningRank walk(*c);
      for (uint32_t p = l.first, n = 0; p <= l.end; ++n) {
        ASSERT_EQ(walk.Rank(p), c->Rank(p)) << p;
        if (n % 7 == 3) ASSERT_EQ(walk.Rank(p), c->Rank(p)) << "again " << p;
        if (n % 97 == 50 && p > l.first + 300) {
          p -= 300;
        } else {
          p += n % 41 == 20 ? 129 : 1;
        }
      }
    }
  }
}

}  // namespace
