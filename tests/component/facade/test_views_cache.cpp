// The views cache over a small view maker: hits, misses, replacement,
// expiry, and the bound that lets the least recently used view go and
// makes it again from its record when it is asked for; then over the
// executor's replay of the record's script on image-backed views.
#include <gtest/gtest.h>

#include <boost/weak_ptr.hpp>
#include <list>
#include <string>
#include <vector>

#include "api/view/executor.h"
#include "api/view/view.h"
#include "common/trace.h"
#include "common/error.h"
#include "component/facade/facade_utils.h"
#include "component/facade/views_cache.h"
#include "tests/api/view/replay_testing.h"
#include "tests/api/model/model_fixture.h"
#include "tests/support/error_testing.h"

namespace {

using boost::shared_ptr;
using DiskManagementEx::View;
using DiskManagementEx::ZoapiViewsCache;

shared_ptr<Zoapi::View> NewView() { return shared_ptr<Zoapi::View>(new Zoapi::View(0, Zoapi::StoredCommandList())); }

// Stands in for the rebuild from a record: notes the script and answers a
// new view.
struct FakeMaker {
  shared_ptr<Zoapi::View> operator()(const View& record) {
    scripts->push_back(record.Script);
    *last = NewView();
    return *last;
  }
  std::vector<std::string>* scripts;
  shared_ptr<Zoapi::View>* last;
};

class ViewsCache : public ::testing::Test {
 protected:
  ZoapiViewsCache::ViewMaker Maker() {
    return FakeMaker{&scripts_, &lastMade_};
  }
  static View Record(const shared_ptr<Zoapi::View>& view, const std::string& script) {
    View record;
    record.ID = view->GetId().GetGuid();
    record.Script = script;
    return record;
  }

  std::vector<std::string> scripts_;
  shared_ptr<Zoapi::View> lastMade_;
};

TEST_F(ViewsCache, ACachedIdAnswersThatViewAndMakesNothing) {
  ZoapiViewsCache cache(Maker(), ZoapiViewsCache::kDefaultCapacity);
  const shared_ptr<Zoapi::View> view = NewView();
  cache.Store(view);
  EXPECT_EQ(cache.GetOrCreate(Record(view, "A\n")), view);
  EXPECT_TRUE(scripts_.empty());
  EXPECT_EQ(cache.Size(), 1u);
}

TEST_F(ViewsCache, AMissMakesAViewFromTheRecordAndCachesItUnderItsOwnIdAndTheRecords) {
  ZoapiViewsCache cache(Maker(), ZoapiViewsCache::kDefaultCapacity);
  View record;
  record.ID = NewView()->GetId().GetGuid();
  record.Script = "One\nTwo\nThree\n";
  const shared_ptr<Zoapi::View> made = cache.GetOrCreate(record);
  ASSERT_EQ(scripts_, std::vector<std::string>{record.Script});
  EXPECT_EQ(made, lastMade_);
  EXPECT_TRUE(cache.Contains(made->GetId().GetGuid()));
  EXPECT_TRUE(cache.Contains(record.ID)) << "the requested id now names the made view";
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(cache.GetOrCreate(Record(made, record.Script)), made);

  // The same id finds the view made for it; nothing is replayed again.
  EXPECT_EQ(cache.GetOrCreate(record), made);
  EXPECT_EQ(scripts_.size(), 1u);

  // Expiring the record's id drops only that name; expiring the view drops
  // both, and the record is made anew once.
  cache.OnExpired(record.ID);
  EXPECT_FALSE(cache.Contains(record.ID));
  EXPECT_TRUE(cache.Contains(made->GetId().GetGuid()));
  cache.GetOrCreate(record);
  cache.OnExpired(lastMade_->GetId().GetGuid());
  EXPECT_FALSE(cache.Contains(record.ID));
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(scripts_.size(), 2u);
}

TEST_F(ViewsCache, ARecordAskedForAfterItsViewWasDroppedIsMadeOnceNotOnEveryRequest) {
  constexpr size_t kBound = 3;
  ZoapiViewsCache cache(Maker(), kBound);
  std::vector<shared_ptr<Zoapi::View>> views;
  std::vector<View> records;
  for (size_t i = 0; i < kBound + 2; ++i) {
    views.push_back(NewView());
    records.push_back(Record(views.back(), "Script " + std::to_string(i) + "\n"));
    cache.Store(views.back());
  }
  // Records 0 and 1 have lost their views; the cache holds 2, 3 and 4.
  ASSERT_FALSE(cache.Contains(records[0].ID));
  ASSERT_FALSE(cache.Contains(records[1].ID));

  const shared_ptr<Zoapi::View> first = cache.GetOrCreate(records[0]);
  for (int request = 0; request < 5; ++request) {
    EXPECT_EQ(cache.GetOrCreate(records[4]), views[4]) << request;
    EXPECT_EQ(cache.GetOrCreate(records[3]), views[3]) << request;
    EXPECT_EQ(cache.GetOrCreate(records[0]), first) << request;
  }
  EXPECT_EQ(scripts_, std::vector<std::string>{"Script 0\n"});
  EXPECT_EQ(cache.Size(), kBound);

  // Two records taking turns within the bound are each made once.
  const shared_ptr<Zoapi::View> second = cache.GetOrCreate(records[1]);
  for (int request = 0; request < 5; ++request) {
    EXPECT_EQ(cache.GetOrCreate(records[1]), second) << request;
    EXPECT_EQ(cache.GetOrCreate(records[0]), first) << request;
  }
  EXPECT_EQ(scripts_, (std::vector<std::string>{"Script 0\n", "Script 1\n"}));
  EXPECT_EQ(cache.Size(), kBound);
  EXPECT_FALSE(cache.Contains(records[4].ID)) << "the least recently used went";

  // When the made view goes in its turn, the record's name goes with it
  // and the next request makes it again, once.
  cache.Store(NewView());
  cache.Store(NewView());
  cache.Store(NewView());
  EXPECT_FALSE(cache.Contains(records[0].ID));
  const shared_ptr<Zoapi::View> again = cache.GetOrCreate(records[0]);
  EXPECT_NE(again, first);
  EXPECT_EQ(cache.GetOrCreate(records[0]), again);
  EXPECT_EQ(scripts_.size(), 3u);
}

TEST_F(ViewsCache, StoreReplacesAndExpiryDropsOnlyTheCachesReference) {
  ZoapiViewsCache cache(Maker(), ZoapiViewsCache::kDefaultCapacity);
  const shared_ptr<Zoapi::View> view = NewView();
  cache.Store(view);
  cache.Store(view);
  EXPECT_EQ(cache.Size(), 1u);

  cache.OnExpired(NewView()->GetId().GetGuid());
  EXPECT_EQ(cache.Size(), 1u) << "an id that is not cached changes nothing";

  boost::weak_ptr<Zoapi::View> watch;
  {
    const shared_ptr<Zoapi::View> held = NewView();
    watch = held;
    cache.Store(held);
  }
  EXPECT_FALSE(watch.expired()) << "the cache keeps it";
  cache.OnExpired(watch.lock()->GetId().GetGuid());
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(cache.GetOrCreate(Record(view, "")), view);
}

TEST_F(ViewsCache, BeyondItsBoundTheLeastRecentlyUsedViewGoesAndIsRebuiltFromItsScript) {
  ZoapiViewsCache cache(Maker(), 3);
  std::vector<shared_ptr<Zoapi::View>> views;
  for (int i = 0; i < 3; ++i) {
    views.push_back(NewView());
    cache.Store(views.back());
  }
  // Using the oldest makes the second the least recently used.
  EXPECT_EQ(cache.GetOrCreate(Record(views[0], "Zero\n")), views[0]);
  views.push_back(NewView());
  cache.Store(views.back());
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_FALSE(cache.Contains(views[1]->GetId().GetGuid()));
  for (int i : {0, 2, 3}) EXPECT_TRUE(cache.Contains(views[i]->GetId().GetGuid())) << i;
  EXPECT_TRUE(scripts_.empty());

  // The routine given the evicted view's record gets one made from it,
  // which pushes out the next least recently used (views[2]).
  const shared_ptr<Zoapi::View> rebuilt = cache.GetOrCreate(Record(views[1], "Create\nFormat\n"));
  EXPECT_EQ(scripts_, std::vector<std::string>{"Create\nFormat\n"});
  EXPECT_EQ(rebuilt, lastMade_);
  EXPECT_NE(rebuilt, views[1]);
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_TRUE(cache.Contains(rebuilt->GetId().GetGuid()));
  EXPECT_FALSE(cache.Contains(views[2]->GetId().GetGuid()));

  // Replacing an entry counts as a use.
  cache.Store(views[0]);
  cache.Store(NewView());
  EXPECT_TRUE(cache.Contains(views[0]->GetId().GetGuid()));
  EXPECT_FALSE(cache.Contains(views[3]->GetId().GetGuid()));
}

TEST_F(ViewsCache, AFailedMakingLeavesTheCacheAsItWas) {
  const shared_ptr<Zoapi::View> kept = NewView();
  ZoapiViewsCache failing(
      [](const View&) -> shared_ptr<Zoapi::View> { throw Common::Error(COMMON_LINE_TAG, 0x36006D); }, 1);
  failing.Store(kept);
  View record;
  record.Script = "Bad\n";
  EXPECT_THROW(failing.GetOrCreate(record), Common::Error);
  EXPECT_EQ(failing.Size(), 1u);
  EXPECT_TRUE(failing.Contains(kept->GetId().GetGuid()));

  // A maker that answers no view is refused rather than cached as null.
  ZoapiViewsCache empty([](const View&) { return shared_ptr<Zoapi::View>(); }, 1);
  EXPECT_THROW(empty.GetOrCreate(record), Common::Error);
  EXPECT_EQ(empty.Size(), 0u);
}

}  // namespace

namespace {

using FacadeDebugLines = ApiTest::DebugLinesOf<187>;

TEST(ViewsCacheOnTheMachine, AnEmptyScriptGivesAFreshVirtualViewOfTheMachine) {
  const shared_ptr<Zoapi::Executor> executor = Zoapi::Executor::GetInstance();
  ZoapiViewsCache cache;
  View record;
  record.ID = NewView()->GetId().GetGuid();
  FacadeDebugLines lines;
  const shared_ptr<Zoapi::View> made = cache.GetOrCreate(record);
  EXPECT_EQ(lines.Take(), std::vector<std::u16string>{u"Creating view"});
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->IsReal());
  EXPECT_EQ(made->GetOwner(), executor);
  EXPECT_TRUE(cache.Contains(made->GetId().GetGuid()));
  EXPECT_TRUE(cache.Contains(record.ID));
  EXPECT_EQ(cache.GetOrCreate(record), made);

  // A script that does not read: refused, nothing cached.
  record.ID = NewView()->GetId().GetGuid();
  record.Script = "Unheard\r\n{\r\n}\r\n";
  EXPECT_EQ(TestSupport::CodeOf([&] { cache.GetOrCreate(record); }), 0x360065u);
  EXPECT_EQ(cache.Size(), 1u);
}

// The views a routine stores beside the queued one push it out; its record,
// whose script the facade wrote, then gets a view replayed from that script
// with the same objects.
using ViewsCacheOnImages = ReplayTesting::QueuedOnImages;

TEST_P(ViewsCacheOnImages, AnEvictedViewIsRebuiltFromItsScriptWithTheSameObjects) {
  QueueLoadDeleteAndCreate();
  if (HasFatalFailure()) return;
  ZoapiViewsCache cache(2);
  cache.Store(view_);
  View record;
  record.ID = view_->GetId().GetGuid();
  DiskManagementEx::SerializeView(view_, record.Script);
  ASSERT_FALSE(record.Script.empty());
  cache.Store(view_->Rebuild());
  cache.Store(view_->Rebuild());
  ASSERT_FALSE(cache.Contains(record.ID));

  shared_ptr<Zoapi::View> rebuilt;
  const Common::Error failed = CommitTesting::ErrorOf([&] { rebuilt = cache.GetOrCreate(record); });
  ASSERT_EQ(failed.Code(), 0u) << Fdisk::Log::ErrorToString(failed);
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt, view_);
  EXPECT_TRUE(cache.Contains(rebuilt->GetId().GetGuid()));
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(cache.GetOrCreate(record), rebuilt) << "the record finds the view made for it";
  EXPECT_EQ(ViewTesting::ObjectLines(*rebuilt), ViewTesting::ObjectLines(*view_));
  EXPECT_EQ(rebuilt->GetCommandsText(), record.Script);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ViewsCacheOnImages, ::testing::ValuesIn(ReplayTesting::kLayouts),
                         [](const ::testing::TestParamInfo<ReplayTesting::Layout>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
