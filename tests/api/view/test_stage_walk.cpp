// The walk over a stage that a view is built from: which computers it
// shows, and that a disk added to the machine shows up once the master has
// refreshed after the snapshot driver's event.
#include <gtest/gtest.h>

#include <vector>

#include <boost/make_shared.hpp>

#include "api/commands/commands.h"
#include "api/view/executor.h"
#include "api/view/api_error.h"
#include "common/trace.h"
#include "engine/core/base/log.h"
#include "hostlibs/meskiv/meskiv.h"
#include "tests/api/view/view_testing.h"

namespace {

class StageWalkOnImages : public PlatformTest::LocalComputerTest<> {
 protected:
  std::string Image(const std::string& name, uint64_t bytes, const std::string& script) {
    return ViewTesting::SfdiskImage(dir_ / name, bytes, script);
  }
  Zoapi::StageObjects Walk(const Fdisk::WiseObject<Fdisk::StageImpl>& stage, uint32_t real, bool wanted) {
    Zoapi::ViewBuildContext context(nullptr);
    return Zoapi::BuildStageObjects(context, stage, real, wanted, {}, builder_, view_);
  }

  Zoapi::ViewBuilder builder_;
  boost::shared_ptr<Zoapi::View> view_{new Zoapi::View(0, Zoapi::StoredCommandList())};
};

TEST_F(StageWalkOnImages, TheLocalComputerIsShownWhenWantedAndOwnedByTheView) {
  SetManifest({Image("a.img", 16u << 20, "label: dos\nstart=2048, size=4096, type=83\n") + " 512"});
  OpenLocalComputer();
  const Zoapi::StageObjects shown = Walk(real_, 1, true);
  ASSERT_TRUE(shown.local);
  EXPECT_EQ(shown.local->GetView(), view_);
  EXPECT_TRUE(shown.foreign.empty());
  EXPECT_TRUE(shown.archives.empty());
  size_t disks = 0;
  for (auto d = shown.local->GetDisks(); d.IsValid(); d.Next()) {
    ++disks;
    EXPECT_EQ(d.Current()->GetOwner(), shown.local);
  }
  EXPECT_EQ(disks, 1u);
  for (auto g = shown.local->GetDiskGroups(); g.IsValid(); g.Next()) EXPECT_EQ(g.Current()->GetOwner(), shown.local);

  EXPECT_FALSE(Walk(real_, 1, false).local);
  // A virtual copy of the stage carries the computer along.
  const auto copy = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(real_->Clone());
  ASSERT_TRUE(copy);
  EXPECT_TRUE(Walk(copy, 0, true).local);
}

TEST_F(StageWalkOnImages, AStageWithoutLocalComputerShowsNoneOnTheRealStageAndFailsOnAVirtualOne) {
  Fdisk::Platform::Detail::SetLocalComputerFactory(&MakeLinuxComputer);
  master_ = Fdisk::GetMaster();
  real_ = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->GetRealStage());
  ASSERT_TRUE(real_);
  const Zoapi::StageObjects shown = Walk(real_, 1, true);
  EXPECT_FALSE(shown.local);
  EXPECT_TRUE(shown.foreign.empty());
  try {
    Walk(real_, 0, true);
    FAIL() << "a virtual view needs its local computer";
  } catch (const Zoapi::Error& error) {
    EXPECT_EQ(error.Code(), Zoapi::Codes::kWeakPtrExpired);
  }
  // The whole build: a view without computers or archives.
  const Zoapi::SymbolMapping mapping(boost::make_shared<Zoapi::RandomSymbolGenerator>());
  const boost::shared_ptr<Zoapi::View> empty = Zoapi::ConstructView(1, Zoapi::MakeStoredCommandList(real_, mapping), builder_);
  EXPECT_FALSE(empty->HasLocalComputer());
  EXPECT_FALSE(empty->EnumerateComputers().IsValid());
  EXPECT_FALSE(empty->EnumerateArchives().IsValid());
  EXPECT_THROW(Zoapi::ConstructView(1, Zoapi::StoredCommandList(), builder_), Zoapi::Error);
  // An archive the stage does not hold is refused.
  Zoapi::ViewBuildContext context(nullptr);
  EXPECT_THROW(Zoapi::BuildStageObjects(context, real_, 1, false, {Zoapi::Symbol::Null}, builder_, view_),
               Zoapi::Error);
}

TEST_F(StageWalkOnImages, AnAddedImageShowsAsOneMoreDiskAfterTheSnapshotEventAndTheRefresh) {
  SetManifest({Image("a.img", 16u << 20, "label: dos\nstart=2048, size=4096, type=83\n") + " 512"});
  OpenLocalComputer();
  const Zoapi::StageObjects before = Walk(real_, 1, true);
  ASSERT_TRUE(before.local);
  std::vector<uint64_t> sizes;
  for (auto d = before.local->GetDisks(); d.IsValid(); d.Next()) sizes.push_back(d.Current()->GetSize());
  ASSERT_EQ(sizes.size(), 1u);

  const std::string added = Image("b.img", 24u << 20, "label: gpt\nstart=2048, size=8192\n");
  ViewTesting::AddImageAndFireSnapshot(added);
  ASSERT_TRUE(master_->IsRefreshNeeded());
  const Common::Error refreshed = master_->Refresh(nullptr);
  ASSERT_EQ(refreshed.Code(), 0u) << Fdisk::Log::ErrorToString(refreshed);

  // The whole build over the refreshed real stage.
  const Zoapi::SymbolMapping mapping(boost::make_shared<Zoapi::RandomSymbolGenerator>());
  const boost::shared_ptr<Zoapi::View> view =
      Zoapi::ConstructView(1, Zoapi::MakeStoredCommandList(master_->GetRealStage(), mapping), builder_);
  ASSERT_TRUE(view->HasLocalComputer());
  EXPECT_EQ(view->GetLocalComputer()->GetView(), view);
  EXPECT_EQ(view->GetOwner(), Zoapi::Executor::GetInstance());
  const std::vector<boost::shared_ptr<Zoapi::Disk>> disks = ViewTesting::LocalDisks(*view);
  ASSERT_EQ(disks.size(), 2u);
  ViewTesting::ExpectOneGptDiskOf(disks, (24u << 20) / 512, 8192);
}

}  // namespace

namespace {

namespace C = Zoapi::Commands;

TEST(StoredCommandsOfAView, DecideTheLocalComputerAndTheArchivesAndAreLogged) {
  const Zoapi::CommandPtr load(new C::LoadLocalComputer(Fdisk::NamedVars::VarContainer()));
  const Zoapi::CommandPtr open(new C::OpenArchive(Fdisk::NamedVars::VarContainer()));
  struct Case {
    Zoapi::CommandList commands;
    uint32_t real;
    bool wanted;
  } cases[] = {{{}, 1, true}, {{}, 0, false}, {{load}, 0, true}, {{open}, 0, false}, {{open, load}, 2, true}};
  for (const Case& c : cases) EXPECT_EQ(Zoapi::WantsLocalComputer(c.commands, c.real), c.wanted);
  EXPECT_EQ(Zoapi::OpenedArchives({open, load, open}).size(), 2u);
  EXPECT_TRUE(Zoapi::OpenedArchives({load}).empty());

  const Zoapi::Symbol id = Zoapi::RandomSymbolGenerator().Generate();
  std::vector<std::u16string> lines;
  {
    const ViewTesting::ApiDebugCapture capture;
    Zoapi::LogStoredCommands(id, {load});
    Zoapi::LogStoredCommands(id, {});
    lines = capture.GetLines();
  }
  const std::string header = "Zoapi: View " + id.ToText() + " was updated. Stored commands list is:";
  const std::u16string wide(header.begin(), header.end());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], wide);
  EXPECT_EQ(lines[1].rfind(u"LoadLocalComputer: ", 0), 0u);
  EXPECT_EQ(lines[2], wide);
}

}  // namespace
