// Commit over a local computer the device-table stand-in serves from an
// sfdisk image: a queued delete changes only the view, the commit writes
// the layout the view showed, and a cancelled or failing commit leaves
// the image as the real tools see it.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cerrno>

#include "api/view/commit.h"
#include "engine/core/external_identifier.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "tests/api/view/commit_testing.h"
#include "tests/fakes/fake_lockable_disk.h"

namespace {

using boost::shared_ptr;
using CommitTesting::CommitOnImages;
using CommitTesting::ErrorOf;
using CommitTesting::Sha256;

// The disk items of the real stage's external identifiers.
std::vector<std::string> DiskIdentifiers() {
  const auto real = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(Fdisk::GetMaster()->GetRealStage());
  std::vector<std::string> disks;
  for (const auto& entry : Fdisk::BuildStageExtIds(*real))
    if (entry.second.find("item={ type=[ disk ]") != std::string::npos &&
        entry.second.find("type=[ portion ]") == std::string::npos &&
        entry.second.find("type=[ group ]") == std::string::npos)
      disks.push_back(entry.second);
  return disks;
}

TEST_F(CommitOnImages, AQueuedDeleteChangesTheViewOnlyAndTheCommitWritesIt) {
  const std::string before = Sha256(image_);
  QueueDelete();
  EXPECT_EQ(Sha256(image_), before);
  // What the view shows, in the form the sfdisk lines take.
  ViewTesting::VolumeLines shown;
  for (auto spaces = view_->EnumerateDiskSpaces(); spaces.IsValid(); spaces.Next())
    boost::const_pointer_cast<const Zoapi::DiskSpace>(spaces.Current())->Accept(shown);
  std::sort(shown.lines.begin(), shown.lines.end());
  ASSERT_EQ(shown.lines.size(), 1u);
  const std::vector<std::string> identifiers = DiskIdentifiers();
  ASSERT_EQ(identifiers.size(), 1u);
  EXPECT_NE(identifiers[0].find("serial=[ 805306368 ]"), std::string::npos) << identifiers[0];

  bool volatile cancel = false;
  EXPECT_EQ(Zoapi::Commit(*view_, &cancel), 0u);
  EXPECT_NE(Sha256(image_), before);
  EXPECT_EQ(ViewTesting::SfdiskPartitions(image_, false), shown.lines);
  const TestSupport::RunResult verify = TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "--verify", image_});
  EXPECT_NE(verify.out.find("No errors detected."), std::string::npos) << verify.out << verify.err;

  // The caller's view is the machine as it is now, with an empty queue.
  EXPECT_TRUE(view_->GetCommands().empty());
  ASSERT_TRUE(Zoapi::EnsureLocalComputer(*view_));
  EXPECT_TRUE(CommitTesting::VolumeAt(*view_, 2048));
  EXPECT_FALSE(CommitTesting::VolumeAt(*view_, 16384));
  // A disk with a signature keeps its text though the stage's disk
  // numbering starts anew.
  EXPECT_EQ(DiskIdentifiers(), identifiers);
}

TEST_F(CommitOnImages, CancelledCommitsWriteNothing) {
  struct Case {
    const char* what;
    bool queue;
    uint32_t code;
    uint32_t reason;
  };
  const Case cases[] = {
      // The locked replay sees the flag before its first command.
      {"before a queued delete", true, 0x360190, 0x360199},
      // Nothing for the locked replay to run: the flag is seen before the
      // real replay, and answered as a cancellation.
      {"with an empty queue", false, 0x360199, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = Sha256(image_);
    if (c.queue) {
      QueueDelete();
    } else {
      view_ = Zoapi::Executor::GetInstance()->CreateView(false);
    }
    const size_t queued = view_->GetCommands().size();
    bool volatile cancel = true;
    const Common::Error error = ErrorOf([&] { Zoapi::Commit(*view_, &cancel); });
    EXPECT_EQ(error.Code(), c.code);
    EXPECT_EQ(error.Reason().Code(), c.reason);
    EXPECT_EQ(Sha256(image_), before);
    EXPECT_EQ(view_->GetCommands().size(), queued);
    view_.reset();
  }
}

// A caller without a cancel flag: Execute replays a queue on another view
// and Commit writes it, both as never cancelled.
TEST_F(CommitOnImages, WithoutACancelFlagExecuteAndCommitRunAsNeverCancelled) {
  const std::string before = Sha256(image_);
  QueueDelete();
  const shared_ptr<Zoapi::View> replayed = Zoapi::Executor::GetInstance()->CreateView(false);
  Zoapi::CommandObserver observer;
  EXPECT_EQ(ErrorOf([&] { Zoapi::Execute(*replayed, view_->GetCommands(), nullptr, observer); }).Code(), 0u);
  EXPECT_EQ(replayed->GetCommands().size(), 2u);
  EXPECT_TRUE(CommitTesting::VolumeAt(*replayed, 2048));
  EXPECT_FALSE(CommitTesting::VolumeAt(*replayed, 16384));
  EXPECT_EQ(Sha256(image_), before);

  const Common::Error committed = ErrorOf([&] { EXPECT_EQ(Zoapi::Commit(*view_, nullptr), 0u); });
  EXPECT_EQ(committed.Code(), 0u) << Fdisk::Log::ErrorToString(committed);
  const std::vector<std::string> partitions = ViewTesting::SfdiskPartitions(image_, false);
  ASSERT_EQ(partitions.size(), 1u);
  EXPECT_EQ(partitions[0].rfind("2048 8192 ", 0), 0u) << partitions[0];
  EXPECT_TRUE(view_->GetCommands().empty());
}

// Makes the image unwritable (reads still pass, so the view is rebuilt from
// what the disk holds) once the real replay starts its second command: the
// locked rehearsal reports to nobody, so only the real
// replay reaches the observers.
class FailingHalfway : public Zoapi::ViewObserver {
 public:
  explicit FailingHalfway(std::string image) : image_(std::move(image)) {}
  void OnCommandStarted(const shared_ptr<Zoapi::View>&, const CommandStep& step) override {
    steps.push_back(step.stepIndex);
    if (step.stepIndex == 1) HallornFailWritesAfter(image_.c_str(), 0, EIO);
  }
  std::vector<uint32_t> steps;

 private:
  std::string image_;
};

TEST_F(CommitOnImages, AFailingRealReplayReportsTheCommandsErrorAndShowsTheImageAsItIs) {
  const std::vector<std::string> before = ViewTesting::SfdiskPartitions(image_, false);
  QueueDelete();
  const size_t queued = view_->GetCommands().size();
  const auto observer = boost::make_shared<FailingHalfway>(image_);
  view_->AddObserver(observer);
  bool volatile cancel = false;
  const Common::Error error = ErrorOf([&] { Zoapi::Commit(*view_, &cancel); });
  HallornClearFailures();
  EXPECT_EQ(observer->steps, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(error.Code(), 0x360191u) << Fdisk::Log::ErrorToString(error);
  EXPECT_EQ(error.Reason().Code(), 0x360192u);
  EXPECT_EQ(ViewTesting::SfdiskPartitions(image_, false), before);
  // The view is the machine as it is, which still has the volume, with the
  // delete that did not run queued again after the machine's load.
  std::vector<std::string> names;
  for (const auto& command : view_->GetCommands()) names.push_back(command->GetName());
  EXPECT_EQ(names, (std::vector<std::string>{"LoadLocalComputer", "Delete"}));
  EXPECT_EQ(view_->GetCommands().size(), queued);
  const shared_ptr<Zoapi::View> machine = Zoapi::Executor::GetInstance()->CreateView(false);
  ASSERT_TRUE(Zoapi::EnsureLocalComputer(*machine));
  EXPECT_TRUE(CommitTesting::VolumeAt(*machine, 16384));
}

class AnsweringHost : public Fdisk::Callback::DeviceLockError {
 public:
  bool OnDeviceLockError(const Fdisk::Callback::DeviceLockErrorInfo& info) override {
    *info.answer = 2;
    return true;
  }
};

// The host's answer to ignore failing locks from now on.
void IgnoreLockFailures() {
  Fdisk::WiseObject<Fakes::FakeLockableDisk> disk(new Fakes::FakeLockableDisk());
  disk->lockFailures = -1;
  AnsweringHost host;
  const Fdisk::WiseObject<Fdisk::DeviceLockingStrategy> strategy =
      Fdisk::CreateRegularLockingStrategy(Fdisk::WeakObject<Fdisk::LockableDisk>(disk), &host, 0x80);
  strategy->LockDevice();
  ASSERT_TRUE(Fdisk::DeviceLocking::IgnoresLockFailures());
}

TEST_F(CommitOnImages, TheAnswerToIgnoreLockFailuresEndsWithEveryCommit) {
  QueueDelete();
  IgnoreLockFailures();
  bool volatile cancel = false;
  EXPECT_EQ(CommitTesting::ErrorOf([&] { Zoapi::Commit(*view_, &cancel); }).Code(), 0u);
  EXPECT_FALSE(Fdisk::DeviceLocking::IgnoresLockFailures());

  ASSERT_TRUE(Zoapi::EnsureLocalComputer(*view_));
  IgnoreLockFailures();
  cancel = true;
  EXPECT_EQ(ErrorOf([&] { Zoapi::Commit(*view_, &cancel); }).Code(), 0x360190u);
  EXPECT_FALSE(Fdisk::DeviceLocking::IgnoresLockFailures());
}

}  // namespace

// A create queued through a free space of the view: the view shows the new
// volume, the image is untouched until the commit, and then sfdisk finds
// the partition where the view put it.
TEST_F(CommitOnImages, AQueuedCreateChangesTheViewOnlyAndTheCommitWritesItWhereTheViewSaid) {
  const std::string before = Sha256(image_);
  view_ = Zoapi::Executor::GetInstance()->CreateView(false);
  ASSERT_TRUE(Zoapi::EnsureLocalComputer(*view_));
  const shared_ptr<Zoapi::BasicFreeSpace> free = CommitTesting::FreeSpaceFrom(*view_, 20480);
  ASSERT_TRUE(free);
  Zoapi::BasicVolumeCreationParams params;
  params.start = free->GetStart();
  params.size = 8192;
  shared_ptr<Zoapi::Volume> made;
  const Common::Error queued = ErrorOf([&] { made = free->CreateVolume(params); });
  ASSERT_EQ(queued.Code(), 0u) << Fdisk::Log::ErrorToString(queued);
  ASSERT_TRUE(made);
  EXPECT_EQ(Sha256(image_), before);
  ViewTesting::VolumeLines shown;
  for (auto spaces = view_->EnumerateDiskSpaces(); spaces.IsValid(); spaces.Next())
    boost::const_pointer_cast<const Zoapi::DiskSpace>(spaces.Current())->Accept(shown);
  std::sort(shown.lines.begin(), shown.lines.end());
  ASSERT_EQ(shown.lines.size(), 3u);

  bool volatile cancel = false;
  const Common::Error committed = ErrorOf([&] { EXPECT_EQ(Zoapi::Commit(*view_, &cancel), 0u); });
  ASSERT_EQ(committed.Code(), 0u) << Fdisk::Log::ErrorToString(committed);
  EXPECT_NE(Sha256(image_), before);
  // The new volume is a logical one: its extended container is the table's
  // own and no volume of the view.
  EXPECT_EQ(ViewTesting::SfdiskPartitions(image_, true), shown.lines);
  const TestSupport::RunResult verify = TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "--verify", image_});
  EXPECT_NE(verify.out.find("No errors detected."), std::string::npos) << verify.out << verify.err;
}
