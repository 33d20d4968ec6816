// The saved state of open operations: what they opened, written in the
// "strid-set:" form and read back, alone and several in one text.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/objects_collector.h"
#include "engine/operations/opened_objects.h"
#include "engine/operations/operation.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/support/process.h"

namespace {

namespace Ops = Fdisk::Operations;
using Fdisk::NamedVars::VarContainer;
using Fdisk::WiseObject;

using OperationsTesting::StubOpen;

TEST(OpenState, TheTextsThatLoadAndThoseThatFail) {
  const WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  struct Case {
    const char* text;
    uint32_t code;
    std::set<std::string> ids;
  };
  const Case cases[] = {
      {"strid-set: [ 0 ] [ ] ", 0, {}},
      {"strid-set: [ 2 ] [ a; b; ] ", 0, {"a", "b"}},
      {"strid-set:\t[\r\n1 ]  [ a b; ]", 0, {"a b"}},
      {"strid-set: [ ", 0x100C05, {}},
      {"strid-set: [ x ] [ ] ", 0x100C04, {}},
      {"strid-set:[ 0 ] [ ] ", 0x100C05, {}},
      {"strid-set: [ 2 ] [ a; a; ] ", 0x101C04, {}},
      {"strid-set: [ 1 ] [ a; ", 0x100C05, {}},
      {"other: [ 0 ] [ ] ", 0x100C05, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StubOpen op(stage);
    Ops::StateText state{c.text, 0};
    EXPECT_EQ(StageTests::FdiskErrorCode([&] { op.LoadState(state); }), c.code);
    if (c.code == 0) {
      EXPECT_EQ(op.GetOpenState().GetSavedRegistry().GetIds(), c.ids);
    }
  }
  // Nothing to read: nothing changes.
  StubOpen op(stage);
  Ops::StateText empty;
  op.LoadState(empty);
  Ops::StateText atEnd{"strid-set: [ 0 ] [ ] ", 21};
  op.LoadState(atEnd);
  EXPECT_EQ(atEnd.mark, 21u);
}

TEST(OpenState, AnOperationThatOpenedNothingSavesTheEmptySet) {
  const WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  StubOpen op(stage);
  Ops::StateText state;
  op.SaveState(state);
  EXPECT_EQ(state.text, "strid-set: [ 0 ] [ ] ");
}

class OpenStateOnImages : public OperationsTesting::ImageComputerTest {
 protected:
  void SetUp() override {
    ImageTableTest::SetUp();
    OpenOver({"start=2048, size=8192, type=83\nstart=10240, size=8192, type=7\n"});
  }
};

TEST_F(OpenStateOnImages, WhatWasSavedLoadsBackInOrder) {
  StubOpen computerOpener(real_);
  computerOpener.GetOpenState().RegisterComputer(local_);
  const std::set<std::string> ids = computerOpener.GetOpenState().GetIds();
  ASSERT_GE(ids.size(), 4u);  // the computer, its disk's device, portions and group
  EXPECT_EQ(computerOpener.GetOpenedHandles().size(), ids.size());

  StubOpen portionOpener(real_);
  const WiseObject<Fdisk::PortionImpl> portion = local_->GetPortions().begin()->second.Lock();
  ASSERT_TRUE(portion);
  portionOpener.GetOpenState().Register(WiseObject<Fdisk::Object>(portion));

  Ops::StateText state;
  computerOpener.SaveState(state);
  portionOpener.SaveState(state);

  StubOpen first(real_);
  StubOpen second(real_);
  first.LoadState(state);
  second.LoadState(state);
  EXPECT_EQ(first.GetOpenState().GetSavedRegistry().GetIds(), ids);
  EXPECT_EQ(second.GetOpenState().GetSavedRegistry().GetIds(), std::set<std::string>{portion->GetPersistentID()});
  EXPECT_EQ(state.mark, state.text.size());
  // Loading registers nothing as opened now.
  EXPECT_TRUE(first.GetOpenState().GetIds().empty());
}

// Registering in both registries at once files every object under the id
// it answers when asked on its own, in each registry, as registering in
// each alone does.
class RegistrationOnImages : public OperationsTesting::ImageComputerTest,
                             public ::testing::WithParamInterface<std::vector<std::string>> {
 protected:
  void SetUp() override {
    ImageTableTest::SetUp();
    OpenOver(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    ObjectsCollector(&objects_).Collect(WiseObject<Fdisk::Object>(local_));
    ASSERT_GE(objects_.size(), 3u);
    for (const WiseObject<Fdisk::Object>& object : objects_) {
      const std::string id = object->GetPersistentID();
      ASSERT_FALSE(id.empty());
      asked_[id] = object->GetHandle();
    }
  }
  using ObjectsCollector = Fdisk::ObjectsCollector;

  // The ids and handles in id order, and the devices' first places.
  void ExpectAsAsked(const Ops::ObjectRegistry& registry, const std::set<std::string>& given) {
    std::set<std::string> ids = given;
    std::list<Fdisk::ObjectHandle> handles;
    for (const auto& entry : asked_) {
      ids.insert(entry.first);
      handles.push_back(entry.second);
    }
    EXPECT_EQ(registry.GetIds(), ids);
    EXPECT_EQ(registry.GetHandles(), handles);
    std::map<Fdisk::InternalID, int32_t> places;
    std::map<Fdisk::InternalID, int32_t> expected;
    int32_t place = 0;
    for (const auto& entry : asked_) {
      places.emplace(Fdisk::Registry::ToInternalID(entry.second), -1);
      expected.emplace(Fdisk::Registry::ToInternalID(entry.second), place++);
    }
    registry.FindFirstPlaces(places);
    EXPECT_EQ(places, expected);
  }

  std::list<WiseObject<Fdisk::Object>> objects_;
  std::map<std::string, Fdisk::ObjectHandle> asked_;
};

TEST_P(RegistrationOnImages, BothRegistriesHoldWhatEachObjectAnswers) {
  const std::set<std::string> given{"restored"};
  // The whole tree at once.
  Ops::OpenedObjects tree(real_, given);
  tree.RegisterComputer(local_);
  ExpectAsAsked(tree.GetCurrentRegistry(), {});
  ExpectAsAsked(tree.GetSavedRegistry(), given);
  // One by one, each twice: a second registration changes nothing.
  Ops::OpenedObjects single(real_, given);
  for (int pass = 0; pass < 2; ++pass)
    for (const WiseObject<Fdisk::Object>& object : objects_) single.Register(object);
  single.Register(WiseObject<Fdisk::Object>());
  ExpectAsAsked(single.GetCurrentRegistry(), {});
  ExpectAsAsked(single.GetSavedRegistry(), given);
  // The walk handed on: appended after what the list held, as a walk of its own appends.
  Ops::OpenedObjects walkedOnce(real_, given);
  const WiseObject<Fdisk::Object> before(local_);
  std::list<WiseObject<Fdisk::Object>> walked{before};
  walkedOnce.RegisterComputer(local_, walked);
  std::list<WiseObject<Fdisk::Object>> expected{before};
  ObjectsCollector(&expected).Collect(WiseObject<Fdisk::Object>(local_));
  EXPECT_EQ(walked, expected);
  ExpectAsAsked(walkedOnce.GetCurrentRegistry(), {});
  ExpectAsAsked(walkedOnce.GetSavedRegistry(), given);
  // A tree after an object already filed.
  Ops::OpenedObjects after(real_, given);
  after.Register(objects_.back());
  after.RegisterComputer(local_);
  ExpectAsAsked(after.GetCurrentRegistry(), {});
  ExpectAsAsked(after.GetSavedRegistry(), given);
  // A registry on its own.
  Ops::ObjectRegistry alone(real_, given);
  alone.RegisterComputer(local_);
  ExpectAsAsked(alone, given);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RegistrationOnImages,
    ::testing::Values(
        std::vector<std::string>{"label: gpt\nsize=2048\nsize=4096\nsize=2048\n"},
        std::vector<std::string>{"start=2048, size=8192, type=83\nstart=10240, size=20480, type=5\n"
                                 "start=12288, size=4096, type=7\nstart=18432, size=4096, type=83\n"},
        std::vector<std::string>{"start=2048, size=4096, type=83\n", "label: gpt\nsize=2048\nsize=2048\n",
                                 "start=4096, size=4096, type=7\n"}));

}  // namespace
