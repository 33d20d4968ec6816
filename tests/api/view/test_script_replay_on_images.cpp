// A view's queued commands written as a script and replayed by the
// executor over the images the device-table stand-in serves: the replay
// shows the same objects as the view it was written from, step by step,
// and writes nothing.
#include <gtest/gtest.h>

#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "api/commands/commands.h"
#include "api/commands/macro.h"
#include "api/serialization/command_serializer.h"
#include "api/view/api_error.h"
#include "api/view/command_application.h"
#include "tests/api/view/replay_testing.h"

namespace {

using boost::shared_ptr;
using CommitTesting::ErrorOf;
using CommitTesting::Sha256;
using ReplayTesting::Shows;
using ViewList = std::list<shared_ptr<Zoapi::View>>;

using ReplayTesting::kLayouts;
using ReplayTesting::Layout;
using ScriptReplayOnImages = ReplayTesting::QueuedOnImages;

TEST_P(ScriptReplayOnImages, AViewRebuiltFromItsScriptHasTheSameObjects) {
  const std::string before = Sha256(image_);
  QueueLoadDeleteAndCreate();
  if (HasFatalFailure()) return;
  const std::string script = view_->GetCommandsText();
  std::vector<std::string> names;
  const std::unique_ptr<Zoapi::Commands::Macro> read = Zoapi::Serialization::DeserializeMacro(script);
  for (const Zoapi::CommandPtr& command : read->GetCommands()) names.push_back(command->GetName());
  ASSERT_EQ(names, (std::vector<std::string>{"LoadLocalComputer", "Delete", "Create"})) << script;

  ViewList views;
  const Common::Error replayed = ErrorOf([&] { views = Zoapi::Executor::GetInstance()->CreateViewsFromScript(script); });
  ASSERT_EQ(replayed.Code(), 0u) << Fdisk::Log::ErrorToString(replayed);
  ASSERT_EQ(views.size(), 4u) << "the state before any command, then one after each";
  const std::vector<shared_ptr<Zoapi::View>> steps(views.begin(), views.end());

  EXPECT_EQ(ViewTesting::ObjectLines(*steps[3]), ViewTesting::ObjectLines(*view_));
  EXPECT_FALSE(steps[0]->HasLocalComputer());
  EXPECT_TRUE(Shows(*steps[1], deleted_));
  EXPECT_FALSE(Shows(*steps[2], deleted_));
  EXPECT_FALSE(Shows(*steps[2], created_));
  EXPECT_TRUE(Shows(*steps[3], created_));
  for (const auto& step : steps) {
    EXPECT_FALSE(step->IsReal());
    EXPECT_NE(step->GetId(), view_->GetId());
  }
  EXPECT_NE(steps[2]->GetId(), steps[3]->GetId());
  // Each step is a view of its own: the last one's script is the script.
  EXPECT_EQ(steps[3]->GetCommandsText(), script);
  EXPECT_EQ(steps[2]->GetCommands().size(), 2u);
  EXPECT_EQ(Sha256(image_), before) << "a replay is virtual";
}

TEST_P(ScriptReplayOnImages, ScriptsThatCannotBeReplayedAnswerNoViews) {
  QueueLoadDeleteAndCreate();
  if (HasFatalFailure()) return;

  // Only an end-of-list record: the state before any command, alone.
  const std::string marker =
      Zoapi::Serialization::SerializeMacro(Zoapi::Commands::Macro(Zoapi::Commands::Macro::CommandList{
          Zoapi::CommandPtr(new Zoapi::Commands::EndOfListCommand(Fdisk::NamedVars::VarContainer()))}));
  ViewList views = Zoapi::Executor::GetInstance()->CreateViewsFromScript(marker);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_FALSE(views.front()->HasLocalComputer());
  EXPECT_EQ(Zoapi::Executor::GetInstance()->CreateViewsFromScript("").size(), 1u);

  // The second command deletes an object that no view of the replay has.
  Zoapi::CommandList commands = view_->GetCommands();
  Fdisk::NamedVars::VarContainer bag;
  (void)bag.Set(Zoapi::VmTagComputerSymbol, view_->GetLocalComputer()->GetSymbol());
  (void)bag.Set(Zoapi::VmTagPortionSymbol, Zoapi::RandomSymbolGenerator().Generate());
  commands.insert(std::next(commands.begin()), Zoapi::CommandPtr(new Zoapi::Commands::Delete(bag)));
  const std::string missing = Zoapi::Serialization::SerializeMacro(Zoapi::Commands::Macro(commands));
  const Common::Error failed = ErrorOf([&] { views = Zoapi::Executor::GetInstance()->CreateViewsFromScript(missing); });
  EXPECT_EQ(failed.Code(), 0x360198u) << Fdisk::Log::ErrorToString(failed);
  EXPECT_TRUE(Zoapi::ChainHasCode(failed, 0x360197u)) << Fdisk::Log::ErrorToString(failed);
  EXPECT_EQ(views.size(), 1u) << "no list is answered";

  // A command name nothing reads.
  EXPECT_EQ(ErrorOf([] { Zoapi::Executor::GetInstance()->CreateViewsFromScript("Unheard\r\n{\r\n}\r\n"); }).Code(),
            0x360065u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ScriptReplayOnImages, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

}  // namespace
