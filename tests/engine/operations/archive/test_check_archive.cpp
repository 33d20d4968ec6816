// The archive check over a scripted reader, on the real stage and on a
// planning stage over the same archive.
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

// The result is empty when the stage is not a StageImpl, so SetUp asserts on it before use.
WiseObject<Fdisk::StageImpl> AsImpl(const WiseObject<Fdisk::Stage>& stage) {
  return Fdisk::DynamicPointerCast<Fdisk::StageImpl>(stage);
}

// Holds one archive open on two stages, the real one and a planning one, under a single handle.
// The tests script `reader_`, run a check on one of the stages, and compare the error chain, the
// reader's counters and what the observer recorded.
class CheckArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: a master left by an earlier test goes first, and the fakes are in place
    // before GetMaster is called, so the new master meets the fake platform.
    Fdisk::DestroyMaster();
    fakes_.reset(new Fakes::ScopedFakeLocalPlatform());
    real_ = AsImpl(Fdisk::GetMaster()->GetRealStage());
    ASSERT_TRUE(real_);
    const auto opened = real_->OpenArchive(ArchiveBag(&reader_));
    ASSERT_EQ(opened.error.Code(), 0u);
    archive_ = opened.handle;
    planning_ = AsImpl(Fdisk::GetMaster()->CreateVirtualStage(1));
    ASSERT_TRUE(planning_);
    // These bytes have to equal those of `reader_`. The assertion below holds both stages to the
    // same handle, which lets Bag serve either of them.
    FakeBackupImageReader same({0x11});
    ASSERT_EQ(planning_->OpenArchive(ArchiveBag(&same)).handle, archive_);
  }
  void TearDown() override {
    // The reverse of SetUp: stage references go before the master, and the fakes last, so the fake
    // platform outlasts the master.
    planning_.reset();
    real_.reset();
    Fdisk::DestroyMaster();
    fakes_.reset();
  }

  VarContainer Bag(const ObjectHandle& handle) const {
    VarContainer bag;
    bag.Set(Fdisk::EngineKeys::ArchiveHandle, handle);
    return bag;
  }
  Common::Error Check(Fdisk::StageImpl& stage, const VarContainer& bag, Fdisk::Operations::Observer* observer) {
    // The operation is destroyed on return, so tests that ask IsDone make their own.
    std::unique_ptr<Fdisk::Operations::CheckArchive> check = stage.MakeCheckArchive(bag, observer);
    return check->Execute();
  }

  std::unique_ptr<Fakes::ScopedFakeLocalPlatform> fakes_;
  FakeBackupImageReader reader_{std::vector<uint8_t>{0x11}};
  WiseObject<Fdisk::StageImpl> real_;
  WiseObject<Fdisk::StageImpl> planning_;
  ObjectHandle archive_;
};

TEST_F(CheckArchiveTest, TheRealStageHasTheReaderValidateBetweenEventAndProgress) {
  struct Row {
    const char* name;
    Common::Error validation;
    std::vector<uint32_t> chain;
  };
  // The code decides, not the presence of an error object: code 0 with a text is still sound. A
  // real failure stays readable as the second code of the chain, below the check's own 0x10301C.
  const std::vector<Row> rows = {
      {"sound", Common::Error(), {}},
      {"a code-0 answer is sound", Common::Error(0, 0, u"fine"), {}},
      {"a bad run", Common::Error(0, 0x5000A, u"digest"), {0x10301C, 0x5000A}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reader_.validation = row.validation;
    // The reader is shared by the rows, so its count starts again for each.
    reader_.validations = 0;
    RecordingObserver observer;
    std::unique_ptr<Fdisk::Operations::CheckArchive> check = real_->MakeCheckArchive(Bag(archive_), &observer);
    const Common::Error result = check->Execute();
    EXPECT_EQ(Chain(result), row.chain);
    auto* impl = dynamic_cast<Fdisk::Operations::CheckArchiveImpl*>(check.get());
    ASSERT_NE(impl, nullptr);
    EXPECT_EQ(impl->IsDone(), row.chain.empty());
    EXPECT_EQ(reader_.validations, 1);
    // The reader reports to the operation's observer, inside 0 and 100.
    EXPECT_EQ(reader_.validationProgress, &observer);
    // Expected in every row, the failing one included: 100 of 100 is reported even after a bad
    // validation. The result and IsDone tell the outcome, not the progress. The {1, 2} in the
    // middle is the reader's.
    const std::vector<std::pair<uint64_t, uint64_t>> progress = {{0, 100}, {1, 2}, {100, 100}};
    EXPECT_EQ(observer.progress, progress);
    ASSERT_EQ(observer.events.size(), 1u);
    EXPECT_EQ(observer.events[0].first, 24u);
    EXPECT_EQ(observer.events[0].second.Get(Fdisk::EngineKeys::ArchiveHandle), archive_);
  }
}

TEST_F(CheckArchiveTest, APlanningStageAnswersSoundWithoutReading) {
  reader_.validation = Common::Error(0, 0x5000A, u"digest");
  RecordingObserver observer;
  std::unique_ptr<Fdisk::Operations::CheckArchive> check = planning_->MakeCheckArchive(Bag(archive_), &observer);
  EXPECT_EQ(check->Execute().Code(), 0u);
  // Done although no event and no progress were sent. The cast to a reference throws if the
  // operation is of another type, which fails the test.
  EXPECT_TRUE(dynamic_cast<Fdisk::Operations::CheckArchiveImpl&>(*check).IsDone());
  EXPECT_EQ(reader_.validations, 0);
  EXPECT_TRUE(observer.progress.empty());
  EXPECT_TRUE(observer.events.empty());
}

TEST_F(CheckArchiveTest, WhatNamesNoArchiveAndBadParameters) {
  VarContainer noHandle;
  VarContainer wrongType;
  // The name is right but the value type is not, so something is stored under ArchiveHandle that
  // cannot be read as a handle.
  wrongType.Set(Fdisk::NamedVars::VarKey<int>("ArchiveHandle"), 3);
  struct Row {
    const char* name;
    VarContainer bag;
    bool onPlanning;
    std::vector<uint32_t> head;  // the chain's first codes
  };
  // Two kinds of answer: a handle that names no archive gives a bare 0x101C0E, while a bag whose
  // handle is missing or of the wrong type gets 0x10301C on top. The planning stage looks at its
  // parameters too, although it validates nothing.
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
    // Checked before the resize, which would pad a shorter chain with zeros. Codes beyond the head
    // are not compared.
    ASSERT_GE(chain.size(), row.head.size());
    chain.resize(row.head.size());
    EXPECT_EQ(chain, row.head);
  }
  EXPECT_EQ(reader_.validations, 0);
}

TEST_F(CheckArchiveTest, AClosedArchiveIsNotFoundAndNotWrapped) {
  // After this the planning stage no longer knows the handle, and the answer is the same bare
  // 0x101C0E an empty handle gets.
  ASSERT_EQ(planning_->CloseArchive(archive_).Code(), 0u);
  EXPECT_EQ(Chain(Check(*planning_, Bag(archive_), nullptr)), std::vector<uint32_t>{0x101C0E});
}

TEST_F(CheckArchiveTest, TheEstimateIsRefused) {
  std::unique_ptr<Fdisk::Operations::CheckArchive> check = real_->MakeCheckArchive(Bag(archive_), nullptr);
  try {
    check->GetEstimate();
    // Reached when GetEstimate returns normally; without this line the test would then pass with
    // nothing checked.
    ADD_FAILURE() << "no error";
  } catch (const Fdisk::Error& error) {
    EXPECT_EQ(Chain(error), (std::vector<uint32_t>{0x10301C, 0x100401}));
    EXPECT_EQ(error.Text(), u"Failed to check the backup archive.");
  }
}

}  // namespace
