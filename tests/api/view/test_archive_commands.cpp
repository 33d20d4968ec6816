// The archive commands on views: what the host lends under a number is
// opened through the engine, on a planning view and on the real one; a
// planning view lists the archive its queue opened.
#include <gtest/gtest.h>

#include <vector>

#include "api/commands/command_data_holder.h"
#include "api/commands/commands.h"
#include "api/view/executor.h"
#include "api/view/view.h"
#include "engine/core/engine_keys.h"
#include "tests/api/view/commit_testing.h"
#include "tests/fakes/fake_backup_image_reader.h"
#include "tests/support/error_testing.h"

namespace {

using ArchiveCommands = CommitTesting::CommitOnImages;

size_t ArchiveCount(Zoapi::View& view) {
  size_t count = 0;
  for (auto archives = view.EnumerateArchives(); archives.IsValid(); archives.Next()) ++count;
  return count;
}

TEST_F(ArchiveCommands, AnOpenReachesTheLentReaderAndTheViewListsTheArchive) {
  Fakes::FakeBackupImageReader reader({0x31});
  const boost::shared_ptr<Zoapi::Executor> executor = Zoapi::Executor::GetInstance();
  executor->SetArchiveReader(41, &reader);
  for (const bool real : {false, true}) {
    SCOPED_TRACE(real ? "real" : "planning");
    view_ = executor->CreateView(real);
    Fdisk::NamedVars::VarContainer bag;
    bag.Set(Zoapi::VmTagArchiveExternalID, 41u);
    try {
      view_->ApplyCommand(Zoapi::CommandPtr(new Zoapi::Commands::OpenArchive(bag)));
    } catch (const Common::Error& error) {
      FAIL() << std::hex << error.Code();
    }
    // The view is built over the stage's archive under its handle.
    if (!real) EXPECT_EQ(ArchiveCount(*view_), 1u);
    EXPECT_TRUE(executor->GetOpenedArchive(41).IsValid());
    // Nothing is validated before a check asks for it.
    EXPECT_EQ(reader.validations, 0);
    // The check takes its parameters as they are: on the planning view it
    // answers sound unread, on the real one the lent reader validates.
    Fdisk::NamedVars::VarContainer check;
    check.Set(Fdisk::EngineKeys::ArchiveHandle, executor->GetOpenedArchive(41));
    try {
      view_->ApplyCommand(Zoapi::CommandPtr(new Zoapi::Commands::CheckArchive(check)));
    } catch (const Common::Error& error) {
      FAIL() << std::hex << error.Code();
    }
    EXPECT_EQ(reader.validations, real ? 1 : 0);
  }
  // A real check of an unsound archive fails the command with the reason.
  reader.validation = Common::Error(0, 0x4000D, u"digest mismatch");
  view_ = executor->CreateView(true);
  Fdisk::NamedVars::VarContainer check;
  check.Set(Fdisk::EngineKeys::ArchiveHandle, executor->GetOpenedArchive(41));
  const Common::Error failed = TestSupport::ErrorOf(
      [&] { view_->ApplyCommand(Zoapi::CommandPtr(new Zoapi::Commands::CheckArchive(check))); });
  EXPECT_FALSE(failed.Empty());
  bool reasonKept = false;
  for (Common::Error at = failed; !at.Empty(); at = at.Reason()) reasonKept |= at.Code() == 0x4000Du;
  EXPECT_TRUE(reasonKept);
  executor->SetArchiveReader(41, nullptr);
}

}  // namespace
