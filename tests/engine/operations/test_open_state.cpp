// The saved state of open operations: what they opened, written in the
// "strid-set:" form and read back, alone and several in one text.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/base/error.h"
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

}  // namespace
