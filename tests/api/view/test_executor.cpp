// The executor: one while anybody holds it, the master's life tied to it,
// refreshes passed on to the main observers unless suspended, and the
// registries the commands consult.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "api/commands/main_observer.h"
#include "api/view/executor.h"
#include "api/view/view.h"
#include "engine/core/master.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_foreign_reader.h"

namespace {

struct CountingObserver : Zoapi::MainObserver {
  int refreshes = 0;
  void OnRefresh() override { ++refreshes; }
};

struct Listener : Fdisk::MasterObserver {};

TEST(Executor, LivesWhileHeldAndTakesTheMasterWithIt) {
  boost::weak_ptr<Zoapi::Executor> first;
  Listener listener;
  {
    const auto executor = Zoapi::Executor::GetInstance();
    first = executor;
    EXPECT_EQ(Zoapi::Executor::GetInstance().get(), executor.get());
    Fdisk::GetMaster()->Attach(&listener);
    EXPECT_TRUE(Fdisk::GetMaster()->IsAttached(&listener));
  }
  EXPECT_TRUE(first.expired());
  const auto again = Zoapi::Executor::GetInstance();
  // A fresh master: only the new executor listens.
  EXPECT_FALSE(Fdisk::GetMaster()->IsAttached(&listener));
  EXPECT_EQ(Fdisk::GetMaster()->Size(), 1u);
}

TEST(Executor, SuspendedRefreshesAreHeldBackAndTheLastResumeDeliversOne) {
  const auto executor = Zoapi::Executor::GetInstance();
  const auto observer = boost::make_shared<CountingObserver>();
  executor->AddMainObserver(observer);
  // The master's notification reaches the observers through the executor.
  Fdisk::GetMaster()->Notify(&Fdisk::MasterObserver::OnRefresh);
  EXPECT_EQ(observer->refreshes, 1);

  executor->SuspendRefreshNotifications();
  executor->SuspendRefreshNotifications();
  Fdisk::GetMaster()->Notify(&Fdisk::MasterObserver::OnRefresh);
  executor->OnMasterRefresh();
  EXPECT_EQ(observer->refreshes, 1);
  executor->ResumeRefreshNotifications();
  EXPECT_EQ(observer->refreshes, 1);
  executor->ResumeRefreshNotifications();
  EXPECT_EQ(observer->refreshes, 2);
  // One also when nothing happened meanwhile.
  executor->SuspendRefreshNotifications();
  executor->ResumeRefreshNotifications();
  EXPECT_EQ(observer->refreshes, 3);
  executor->RemoveMainObserver(observer);
}

TEST(Executor, AnObserverThatWentAwayIsDroppedAtTheNextRefresh) {
  const auto executor = Zoapi::Executor::GetInstance();
  auto gone = boost::make_shared<CountingObserver>();
  const auto kept = boost::make_shared<CountingObserver>();
  Zoapi::RegisterMainObserver(gone);
  Zoapi::RegisterMainObserver(kept);
  EXPECT_EQ(executor->GetMainObserverCount(), 2u);
  gone.reset();
  executor->OnMasterRefresh();
  EXPECT_EQ(kept->refreshes, 1);
  EXPECT_EQ(executor->GetMainObserverCount(), 1u);
  Zoapi::UnregisterMainObserver(kept);
  EXPECT_EQ(executor->GetMainObserverCount(), 0u);
}

TEST(Executor, RegistriesAnswerNothingForUnknownKeys) {
  const auto executor = Zoapi::Executor::GetInstance();
  Common::Guid id;
  id.data1 = 7;
  EXPECT_FALSE(executor->FindForeignComputerReader(Zoapi::Symbol(id)));
  EXPECT_EQ(executor->FindArchiveReader(3), nullptr);
  EXPECT_EQ(executor->FindArchiveBuilder(3), nullptr);
  EXPECT_FALSE(executor->GetOpenedArchive(3).IsValid());

  const auto reader = std::make_shared<Fakes::FakeForeignReader>();
  executor->SetForeignComputerReader(Zoapi::Symbol(id), reader);
  EXPECT_EQ(executor->FindForeignComputerReader(Zoapi::Symbol(id)), reader);
  executor->SetForeignComputerReader(Zoapi::Symbol(id), nullptr);
  EXPECT_FALSE(executor->FindForeignComputerReader(Zoapi::Symbol(id)));
}

TEST(Executor, AViewOnAStageStartsWithTheEndOfListRecordOfThatStage) {
  const auto executor = Zoapi::Executor::GetInstance();
  const Fdisk::WiseObject<Fdisk::Stage> stage(StageTests::MakeTestStage(1));
  const boost::shared_ptr<Zoapi::View> view = executor->CreateViewOnStage(false, stage);
  ASSERT_EQ(view->GetStoredCommands().size(), 1u);
  EXPECT_TRUE(Zoapi::IsEndOfListCommand(*view->GetStoredCommands().front().command));
  EXPECT_TRUE(view->GetCommands().empty());
  EXPECT_EQ(view->GetLastStage().get(), stage.get());
  EXPECT_FALSE(view->IsReal());
  EXPECT_EQ(view->GetOwner().get(), executor.get());

  // A rebuild is another view over a copy of the same chain.
  const boost::shared_ptr<Zoapi::View> copy = view->Rebuild();
  EXPECT_NE(copy.get(), view.get());
  EXPECT_NE(copy->GetId(), view->GetId());
  EXPECT_EQ(copy->GetLastStage().get(), stage.get());
  EXPECT_NE(&copy->GetStoredCommands(), &view->GetStoredCommands());
}

}  // namespace
