// The archive check, open and close over a scripted reader, on the real
// stage and on a planning stage over the same archive.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/engine_keys.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/archive.h"
#include "engine/operations/archive_operations.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/fakes/fake_backup_image_reader.h"
#include "tests/fakes/fake_platform_computer.h"

namespace {

using Fakes::ArchiveBag;
using Fakes::FakeBackupImageReader;
using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
using Fdisk::NamedVars::VarContainer;
using OperationsTesting::Chain;
using OperationsTesting::RecordingObserver;

// Tests reach for StageImpl members such as GetArchiveImpls, while the master hands out plain
// Stage pointers. A stage of another class would give an empty pointer, which is why SetUp asserts
// both results before using them.
WiseObject<Fdisk::StageImpl> AsImpl(const WiseObject<Fdisk::Stage>& stage) {
  return Fdisk::DynamicPointerCast<Fdisk::StageImpl>(stage);
}

// Both stages start with one open archive, the same on each, so archive_ names it on either. real_
// opened it through reader_, planning_ through a second reader with the same identity byte 0x11.
// Every later count of 1 in GetArchiveImpls is this archive.
class ArchiveOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    // The master is global state, so one left by an earlier test has to go before the fakes are
    // installed; the stages below then come from a master obtained under the fakes.
    Fdisk::DestroyMaster();
    fakes_.reset(new Fakes::ScopedFakeLocalPlatform());
    real_ = AsImpl(Fdisk::GetMaster()->GetRealStage());
    ASSERT_TRUE(real_);
    ASSERT_EQ(real_->OpenLocalComputer(nullptr).Code(), 0u);
    computer_ = real_->GetLocalComputerImpl().Lock()->GetHandle();
    const auto opened = real_->OpenArchive(ArchiveBag(&reader_));
    ASSERT_EQ(opened.error.Code(), 0u);
    archive_ = opened.handle;
    planning_ = AsImpl(Fdisk::GetMaster()->CreateVirtualStage(1));
    ASSERT_TRUE(planning_);
    // A different reader object with the same identity must give the handle the real stage gave.
    // The archive is thus known by its identity, not by the reader's address.
    FakeBackupImageReader same({0x11});
    ASSERT_EQ(planning_->OpenArchive(ArchiveBag(&same)).handle, archive_);
  }
  // The reverse of SetUp: the stages go before their master, and the fake platform they were
  // opened over goes last.
  void TearDown() override {
    planning_.reset();
    real_.reset();
    Fdisk::DestroyMaster();
    fakes_.reset();
  }

  // Holds the archive handle alone. That is enough for a check, but a close also needs
  // ComputerHandle, which its tests add themselves.
  VarContainer Bag(const ObjectHandle& handle) const {
    VarContainer bag;
    bag.Set(Fdisk::EngineKeys::ArchiveHandle, handle);
    return bag;
  }
  // The operation is gone when this returns, so tests that look at IsDone afterwards make the
  // check themselves.
  Common::Error Check(Fdisk::StageImpl& stage, const VarContainer& bag, Fdisk::Operations::Observer* observer) {
    std::unique_ptr<Fdisk::Operations::CheckArchive> check = stage.MakeCheckArchive(bag, observer);
    return check->Execute();
  }

  std::unique_ptr<Fakes::ScopedFakeLocalPlatform> fakes_;
  FakeBackupImageReader reader_{std::vector<uint8_t>{0x11}};
  WiseObject<Fdisk::StageImpl> real_;
  WiseObject<Fdisk::StageImpl> planning_;
  ObjectHandle archive_;
  ObjectHandle computer_;
};

// An answer with code 0 counts as success even when it carries a text. For a real failure the
// operation puts its own 0x10301C in front, so the reader's 0x5000A comes second in the chain.
TEST_F(ArchiveOperations, TheRealStageHasTheReaderValidateBetweenEventAndProgress) {
  struct Row {
    const char* name;
    Common::Error validation;
    std::vector<uint32_t> chain;
  };
  const std::vector<Row> rows = {
      {"sound", Common::Error(), {}},
      {"a code-0 answer is sound", Common::Error(0, 0, u"fine"), {}},
      {"a bad run", Common::Error(0, 0x5000A, u"digest"), {0x10301C, 0x5000A}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reader_.validation = row.validation;
    // The one reader serves all rows, so the count is reset to let each row expect exactly one
    // validation.
    reader_.validations = 0;
    RecordingObserver observer;
    std::unique_ptr<Fdisk::Operations::CheckArchive> check = real_->MakeCheckArchive(Bag(archive_), &observer);
    const Common::Error result = check->Execute();
    EXPECT_EQ(Chain(result), row.chain);
    auto* impl = dynamic_cast<Fdisk::Operations::CheckArchiveImpl*>(check.get());
    ASSERT_NE(impl, nullptr);
    // Done means succeeded, not merely finished: after the bad run the flag stays false although
    // Execute returned.
    EXPECT_EQ(impl->IsDone(), row.chain.empty());
    EXPECT_EQ(reader_.validations, 1);
    // The reader reports to the operation's observer, inside 0 and 100.
    EXPECT_EQ(reader_.validationProgress, &observer);
    // The outer pairs come from the operation and 1 of 2 from the reader between them. The bad run
    // gives the same list, so 100 of 100 marks the end of the work and not its success.
    const std::vector<std::pair<uint64_t, uint64_t>> progress = {{0, 100}, {1, 2}, {100, 100}};
    EXPECT_EQ(observer.progress, progress);
    ASSERT_EQ(observer.events.size(), 1u);
    EXPECT_EQ(observer.events[0].first, 24u);
    EXPECT_EQ(observer.events[0].second.Get(Fdisk::EngineKeys::ArchiveHandle), archive_);
  }
}

TEST_F(ArchiveOperations, APlanningStageAnswersSoundWithoutReading) {
  // A failure is scripted so that a validation through this reader could not pass for a sound
  // answer. The check still counts as done, but it sends its observer neither progress nor an
  // event.
  reader_.validation = Common::Error(0, 0x5000A, u"digest");
  RecordingObserver observer;
  std::unique_ptr<Fdisk::Operations::CheckArchive> check = planning_->MakeCheckArchive(Bag(archive_), &observer);
  EXPECT_EQ(check->Execute().Code(), 0u);
  EXPECT_TRUE(dynamic_cast<Fdisk::Operations::CheckArchiveImpl&>(*check).IsDone());
  EXPECT_EQ(reader_.validations, 0);
  EXPECT_TRUE(observer.progress.empty());
  EXPECT_TRUE(observer.events.empty());
}

TEST_F(ArchiveOperations, WhatNamesNoArchiveAndBadParameters) {
  VarContainer noHandle;
  VarContainer wrongType;
  // The key has the name of the real one but holds an int, so the lookup finds the entry and fails
  // on its type.
  wrongType.Set(Fdisk::NamedVars::VarKey<int>("ArchiveHandle"), 3);
  struct Row {
    const char* name;
    VarContainer bag;
    bool onPlanning;
    std::vector<uint32_t> head;  // the chain's first codes
  };
  // An empty handle is read without trouble and then matches no archive, so 0x101C0E stands first
  // in the chain. A missing or mistyped handle fails while being read, and that error is wrapped
  // in 0x10301C.
  const std::vector<Row> rows = {
      {"an empty handle", Bag(ObjectHandle()), false, {0x101C0E}},
      {"an empty handle, planning", Bag(ObjectHandle()), true, {0x101C0E}},
      {"no handle", noHandle, false, {0x10301C, 0x101C03}},
      {"a handle of another type", wrongType, true, {0x10301C, 0x100802}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fdisk::StageImpl& stage = row.onPlanning ? *planning_ : *real_;
    std::vector<uint32_t> chain = Chain(Check(stage, row.bag, nullptr));
    // Only the head of the chain is compared, since deeper causes are not part of this rule. The
    // length is asserted first because resize would pad a shorter chain with zeros.
    ASSERT_GE(chain.size(), row.head.size());
    chain.resize(row.head.size());
    EXPECT_EQ(chain, row.head);
  }
  EXPECT_EQ(reader_.validations, 0);
}

TEST_F(ArchiveOperations, TheEstimateIsRefused) {
  std::unique_ptr<Fdisk::Operations::CheckArchive> check = real_->MakeCheckArchive(Bag(archive_), nullptr);
  // GetEstimate returns a number, so its refusal arrives as an exception, unlike Execute, which
  // returns its error. The failure line is reached only if nothing was thrown.
  try {
    check->GetEstimate();
    ADD_FAILURE() << "no error";
  } catch (const Fdisk::Error& error) {
    EXPECT_EQ(Chain(error), (std::vector<uint32_t>{0x10301C, 0x100401}));
    EXPECT_EQ(error.Text(), u"Failed to check the backup archive.");
  }
}

TEST_F(ArchiveOperations, AnOpenListsTheArchiveFirstAndFindsOneOfTheSameIdentity) {
  for (Fdisk::StageImpl* stage : {real_.get(), planning_.get()}) {
    SCOPED_TRACE(stage->IsVirtual() ? "planning" : "real");
    FakeBackupImageReader same({0x11});
    std::unique_ptr<Fdisk::Operations::OpenArchive> open = stage->MakeOpenArchive(ArchiveBag(&same), nullptr);
    // The result handle is invalid until Execute succeeds, while the estimate of 1 can be asked
    // for beforehand.
    EXPECT_FALSE(open->GetResult().IsValid());
    EXPECT_EQ(open->GetEstimate(), 1u);
    ASSERT_EQ(open->Execute().Code(), 0u);
    EXPECT_EQ(open->GetResult(), archive_);
    EXPECT_TRUE(dynamic_cast<Fdisk::Operations::OpenArchiveImpl&>(*open).IsDone());
    // The reader's identity is already open on this stage, so the open finds that archive again
    // and the list does not grow to 2.
    EXPECT_EQ(stage->GetArchiveImpls().size(), 1u);
    const auto objects = open->GetOpenedObjects();
    ASSERT_GE(objects.size(), 2u);
    const auto archive = Fdisk::FindStageArchive(*stage, archive_).Lock();
    // The opened objects are held as Object pointers, so the archive is cast to that base before
    // the addresses are compared. Its one computer must follow it directly.
    EXPECT_EQ(objects.front().get(), static_cast<Fdisk::Object*>(archive.get()));
    const auto computers = archive->GetComputers();
    ASSERT_EQ(computers.size(), 1u);
    EXPECT_EQ((++objects.begin())->get(),
              static_cast<Fdisk::Object*>(computers.begin()->second.Lock().get()));
  }
  // A second identity is a second archive, on both stages.
  FakeBackupImageReader other({0x12, 0x13});
  // The open runs on the planning stage only, yet the real stage's count also rises from 1 to 2. A
  // close does not spread this way.
  std::unique_ptr<Fdisk::Operations::OpenArchive> open = planning_->MakeOpenArchive(ArchiveBag(&other), nullptr);
  ASSERT_EQ(open->Execute().Code(), 0u);
  EXPECT_NE(open->GetResult(), archive_);
  EXPECT_EQ(planning_->GetArchiveImpls().size(), 2u);
  EXPECT_EQ(real_->GetArchiveImpls().size(), 2u);
}

TEST_F(ArchiveOperations, AFailedOpenKeepsNoHandleAndListsNothing) {
  // A reader without records: opening gets past the reader itself and fails for want of a
  // computer. The bags hold its address, so it has to outlive the rows.
  FakeBackupImageReader noRecords;
  VarContainer wrongType;
  wrongType.Set(Fdisk::NamedVars::VarKey<int>("BackupImageReader"), 1);
  struct Row {
    const char* name;
    VarContainer bag;
    uint32_t code;
  };
  const std::vector<Row> rows = {
      {"no reader", VarContainer(), 0x100404},
      {"a reader of another type", wrongType, 0x100802},
      {"a null reader", ArchiveBag(nullptr), 0x100404},
      {"no computer in it", ArchiveBag(&noRecords), 0x101C05},
  };
  for (Fdisk::StageImpl* stage : {real_.get(), planning_.get()}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (stage->IsVirtual() ? ", planning" : ", real"));
      std::unique_ptr<Fdisk::Operations::OpenArchive> open = stage->MakeOpenArchive(row.bag, nullptr);
      EXPECT_EQ(open->Execute().Code(), row.code);
      EXPECT_FALSE(open->GetResult().IsValid());
      EXPECT_TRUE(open->GetOpenedObjects().empty());
      EXPECT_FALSE(dynamic_cast<Fdisk::Operations::OpenArchiveImpl&>(*open).IsDone());
      // Still just the archive from SetUp, after every row: a failed open leaves no half-opened
      // entry behind for the next one.
      EXPECT_EQ(stage->GetArchiveImpls().size(), 1u);
    }
  }
}

TEST_F(ArchiveOperations, ACloseForgetsTheArchiveOnItsOwnStageOnly) {
  VarContainer bag = Bag(archive_);
  bag.Set(Fdisk::EngineKeys::ComputerHandle, computer_);
  // Each stage's lockers are made over its own copy of the computer.
  ASSERT_EQ(planning_->OpenLocalComputer(nullptr).Code(), 0u);
  // The planning stage opened its own local computer above, so its close is given that computer's
  // handle and not computer_, which belongs to the real stage.
  VarContainer planningBag = Bag(archive_);
  planningBag.Set(Fdisk::EngineKeys::ComputerHandle, planning_->GetLocalComputerImpl().Lock()->GetHandle());
  std::unique_ptr<Fdisk::Operations::CloseArchive> close = planning_->MakeCloseArchive(planningBag, nullptr);
  EXPECT_EQ(close->GetEstimate(), 1u);
  ASSERT_EQ(close->Execute().Code(), 0u);
  EXPECT_TRUE(dynamic_cast<Fdisk::Operations::CloseArchiveImpl&>(*close).IsDone());
  EXPECT_TRUE(planning_->GetArchiveImpls().empty());
  EXPECT_EQ(real_->GetArchiveImpls().size(), 1u);
  // Closing what is no longer open closes nothing and succeeds.
  EXPECT_EQ(planning_->MakeCloseArchive(planningBag, nullptr)->Execute().Code(), 0u);
  EXPECT_EQ(real_->GetArchiveImpls().size(), 1u);
  // The check of a closed archive does not find it.
  EXPECT_EQ(Chain(Check(*planning_, Bag(archive_), nullptr)), std::vector<uint32_t>{0x101C0E});
  ASSERT_EQ(real_->MakeCloseArchive(bag, nullptr)->Execute().Code(), 0u);
  EXPECT_TRUE(real_->GetArchiveImpls().empty());
}

TEST_F(ArchiveOperations, ACloseWithoutItsHandleOrComputer) {
  VarContainer noHandle;
  // With the computer present the operation can be made, so the missing archive handle shows only
  // as the error Execute returns.
  noHandle.Set(Fdisk::EngineKeys::ComputerHandle, computer_);
  std::unique_ptr<Fdisk::Operations::CloseArchive> close = real_->MakeCloseArchive(noHandle, nullptr);
  EXPECT_EQ(Chain(close->Execute()), std::vector<uint32_t>{0x101C0E});
  EXPECT_FALSE(dynamic_cast<Fdisk::Operations::CloseArchiveImpl&>(*close).IsDone());
  EXPECT_EQ(real_->GetArchiveImpls().size(), 1u);
  try {
    // The other way round, a missing computer is thrown while the operation is being made, so
    // there is no object to execute. Callers have to expect errors at both points.
    real_->MakeCloseArchive(Bag(archive_), nullptr);
    ADD_FAILURE() << "no error";
  } catch (const Fdisk::Error& error) {
    EXPECT_EQ(error.Code(), 0x101C03u);
  }
}

}  // namespace
