// The split's analysis cache: when it still matches the source and the
// queries, and that a cache of another kind in the bag is never taken.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/parameter_keys.h"
#include "engine/operations/split_analyze_cache.h"

namespace {

using Cache = Fdisk::Operations::SplitBase::AnalyzeCacheImpl;
using Fdisk::WiseObject;

// Builds equal keys on each call, so a test can hold one in the cache and alter another. The free
// count of 10000 makes one percent exactly 100 units, and the second query's empty destination
// lets a case fill it in.
Cache::Key BaseKey() {
  Cache::Key key;
  key.info.FSType = 14;
  key.info.Size = 100000;
  key.info.BlockSize = 8;
  key.info.FreeBlockCount = 10000;
  key.queries = {Fdisk::CopyFileQuery{u"/a", u"/b"}, Fdisk::CopyFileQuery{u"/c", u""}};
  return key;
}

TEST(SplitAnalyzeCache, MatchesWithinOnePercentOfFreeUnitsAndOnNothingElse) {
  struct Case {
    const char* what;
    std::function<void(Cache::Key&)> change;
    bool matches;
  };
  // The expected results fit a tolerance of one percent of the smaller free count. From 10000,
  // 10100 differs by 100 and passes, while 10101 differs by 101 and fails. Downwards, 9901 differs
  // by 99, within its own 99.01, but 9900 differs by 100 against 99 and fails.
  const std::vector<Case> cases{
      {"the same", [](Cache::Key&) {}, true},
      {"1 % more free units", [](Cache::Key& k) { k.info.FreeBlockCount = 10100; }, true},
      {"just past 1 % more", [](Cache::Key& k) { k.info.FreeBlockCount = 10101; }, false},
      {"fewer free units within 1 %", [](Cache::Key& k) { k.info.FreeBlockCount = 9901; }, true},
      {"fewer free units past 1 %", [](Cache::Key& k) { k.info.FreeBlockCount = 9900; }, false},
      {"another kind", [](Cache::Key& k) { k.info.FSType = 10; }, false},
      {"another size", [](Cache::Key& k) { k.info.Size += 1; }, false},
      {"another allocation unit", [](Cache::Key& k) { k.info.BlockSize = 4; }, false},
      {"another destination", [](Cache::Key& k) { k.queries.back().destination = u"/d"; }, false},
      {"another source", [](Cache::Key& k) { k.queries.front().source = u"/A"; }, false},
      {"another order", [](Cache::Key& k) { k.queries.reverse(); }, false},
      {"one query less", [](Cache::Key& k) { k.queries.pop_back(); }, false},
      {"a label changes nothing", [](Cache::Key& k) { k.info.VolumeLabel[0] = u'X'; }, true},
  };
  const Cache cache(BaseKey());
  for (const Case& c : cases) {
    // A fresh key per case keeps one case's change from leaking into the next.
    Cache::Key key = BaseKey();
    c.change(key);
    EXPECT_EQ(cache.Matches(key), c.matches) << c.what;
  }
}

// Another kind of cache under the same name.
class OtherCache : public Fdisk::AnalyzeCache {
 public:
  Common::Guid GetKind() const override {
    Common::Guid kind;
    (void)Common::Guid::FromString(kind, "00000000-0000-0000-0000-000000000001");
    return kind;
  }
};

TEST(SplitAnalyzeCache, TheBagGivesBackOnlyTheSplitsOwnKind) {
  EXPECT_EQ(Cache::Kind().ToString(), "8D318CF3-0C27-48E1-8F6A-D4BD8DF8D83A");
  Fdisk::NamedVars::VarContainer bag;
  // An empty bag yields an empty object, not an error.
  EXPECT_FALSE(Cache::Find(bag));

  WiseObject<Cache> cache(new Cache(BaseKey()));
  cache->GetValue().statistics = Fdisk::Files::CopyStatistics{4096, 3};
  Cache::Store(bag, cache);
  const WiseObject<Cache> found = Cache::Find(bag);
  // This must stop the test on failure, because the checks below dereference the result.
  ASSERT_TRUE(found);
  // The bag hands back the very object stored, so statistics filled in before storing come back
  // with it.
  EXPECT_EQ(found.get(), cache.get());
  EXPECT_EQ(found->GetValue().statistics.bytes, 4096u);

  (void)bag.Set(Fdisk::OperationKeys::AnalyzeCache, WiseObject<Fdisk::AnalyzeCache>(new OtherCache()));
  // The foreign cache now sits under the shared key, and the lookup must come back empty instead
  // of returning it as the split's type.
  EXPECT_FALSE(Cache::Find(bag));
}

}  // namespace
