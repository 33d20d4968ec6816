// Main observers held weakly by the executor and told of refreshes.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "api/commands/main_observer.h"
#include "api/view/executor.h"

namespace {

struct CountingObserver : Zoapi::MainObserver {
  int refreshes = 0;
  void OnRefresh() override { ++refreshes; }
};

TEST(MainObserver, RegisteredObserversHearEachRefreshOnceAnEntry) {
  const auto executor = Zoapi::Executor::GetInstance();
  // GetInstance hands out a shared executor, so it is cleared at both ends to keep observers from
  // leaking between tests.
  executor->Clear();
  auto twice = boost::make_shared<CountingObserver>();
  auto gone = boost::make_shared<CountingObserver>();
  Zoapi::RegisterMainObserver(twice);
  // Registering the same observer again adds a second entry, which is why one refresh counts
  // twice.
  Zoapi::RegisterMainObserver(twice);
  Zoapi::RegisterMainObserver(gone);
  gone.reset();
  Zoapi::UnregisterMainObserver(boost::make_shared<CountingObserver>());  // never registered
  Zoapi::UnregisterMainObserver(boost::weak_ptr<Zoapi::MainObserver>());
  executor->OnMasterRefresh();
  EXPECT_EQ(twice->refreshes, 2);
  EXPECT_EQ(executor->GetMainObserverCount(), 2u);  // the destroyed one was dropped
  // Removes one of the two entries; the next refresh adds one, taking the count from 2 to 3.
  Zoapi::UnregisterMainObserver(twice);
  executor->OnMasterRefresh();
  EXPECT_EQ(twice->refreshes, 3);
  Zoapi::UnregisterMainObserver(twice);
  executor->OnMasterRefresh();
  EXPECT_EQ(twice->refreshes, 3);
  executor->Clear();
}

}  // namespace
