// A commit of two queued creates that stops after the first reached the
// disk, by a failing write or by the host's cancel: the record then names
// the machine as it is with only the second queued, and a retry writes only
// the second. Also a commit while another program holds the image's BSD
// lock: it waits, fails naming the image, and writes nothing.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "api/view/api_error.h"
#include "api/view/commit.h"
#include "common/progress.h"
#include "component/diskmanager/disk_manager_local.h"
#include "component/packets/volume_contexts.h"
#include "engine/core/base/log.h"
#include "hostlibs/hallorn/hallorn.h"
#include "hostlibs/host/request_context.h"
#include "tests/api/view/view_testing.h"
#include "tests/support/held_lock.h"
#include "vfs/provider_registry.h"

namespace {

namespace DM = DiskManagementEx;
using boost::shared_ptr;

constexpr uint64_t kImageBytes = 64ull << 20;
// Two partitions leave two free spaces: one between them, one after.
constexpr uint64_t kFirstFree = 22528;
constexpr uint64_t kSecondFree = 81920;

std::string Sha256(const std::string& path) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"sha256sum", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, 64);
}

// Acts on each progress record, to cancel at a chosen moment.
class ActingContext : public Host::RequestContext {
 public:
  ActingContext() : RequestContext("partly written commit test", 5) {}
  void PostProgress(Core::ProgressRecord& record) override {
    if (onPost) onPost(record);
  }
  std::function<void(Core::ProgressRecord&)> onPost;
};

struct Layout {
  const char* name;
  bool gpt;
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

class PartlyWrittenCommit : public PlatformTest::LocalComputerTest<>, public ::testing::WithParamInterface<Layout> {
 protected:
  void SetUp() override {
    LocalComputerTest::SetUp();
    // One image for each way of stopping, and one to count writes on.
    image_ = MakeImage("disk.img");
    cancelled_ = MakeImage("cancelled.img");
    calibration_ = MakeImage("calibration.img");
    SetManifest({image_ + " 512", cancelled_ + " 512", calibration_ + " 512"});
    OpenLocalComputer();
    manager_.reset(new DM::DiskManagerLocal);
  }
  void TearDown() override {
    HallornClearFailures();
    manager_.reset();
    LocalComputerTest::TearDown();
  }

  std::string MakeImage(const std::string& name) {
    const std::string path = dir_ / name;
    if (GetParam().gpt)
      return ViewTesting::SgdiskImage(path, kImageBytes,
                                      {"-n", "1:2048:+10M", "-t", "1:8300", "-n", "2:61440:+10M", "-t", "2:8300"});
    return ViewTesting::SfdiskImage(path, kImageBytes,
                                    "label: dos\nstart=2048, size=20480, type=83\nstart=61440, size=20480, type=83\n");
  }

  DM::View Local() {
    DM::View record;
    const Common::Error got = manager_->GetView(record, DM::ComputerIdentifier());
    EXPECT_TRUE(got.Empty()) << Fdisk::Log::ErrorToString(got);
    return record;
  }

  // The free space of disk `disk` (in view order) that starts at `start`.
  shared_ptr<DM::Space> FreeAt(const DM::View& record, size_t disk, uint64_t start) {
    if (!record.Target || record.Target->Groups.size() <= disk) return shared_ptr<DM::Space>();
    auto group = record.Target->Groups.begin();
    std::advance(group, disk);
    for (const auto& space : (*group)->Spaces)
      if (!space->SpaceVolume && !space->SubDisks.empty() && space->SubDisks.front()->Start == start * 512)
        return space;
    return shared_ptr<DM::Space>();
  }

  // Queues a primary create on the free space at `start`; the new
  // partition's start and size in sectors.
  std::pair<uint64_t, uint64_t> Queue(DM::View& record, size_t disk, uint64_t start) {
    const shared_ptr<DM::Space> free = FreeAt(record, disk, start);
    EXPECT_TRUE(free) << "no free space at " << start;
    if (!free) return {0, 0};
    auto context = boost::make_shared<DM::CreateVolumeContext>();
    context->TargetSpaceId = free->ID;
    context->SectorSize = uint64_t{512};
    context->Primary = true;
    shared_ptr<DM::Context> queued = context;
    ActingContext host;
    Host::ScopedRequestContext scope(host);
    const Common::Error applied = manager_->Apply(record, queued);
    EXPECT_TRUE(applied.Empty()) << Fdisk::Log::ErrorToString(applied);
    return {context->Offset.Value / 512, context->Size.Value / 512};
  }

  // Queues the delete of the partition of disk `disk` that starts at `start`.
  void QueueDelete(DM::View& record, size_t disk, uint64_t start) {
    shared_ptr<DM::Space> used;
    if (record.Target && record.Target->Groups.size() > disk) {
      auto group = record.Target->Groups.begin();
      std::advance(group, disk);
      for (const auto& space : (*group)->Spaces)
        if (space->SpaceVolume && !space->SubDisks.empty() && space->SubDisks.front()->Start == start * 512)
          used = space;
    }
    ASSERT_TRUE(used) << "no partition at " << start;
    auto context = boost::make_shared<DM::DeleteVolumeContext>();
    context->VolumeID = used->ID;
    shared_ptr<DM::Context> queued = context;
    ActingContext host;
    Host::ScopedRequestContext scope(host);
    const Common::Error applied = manager_->Apply(record, queued);
    EXPECT_TRUE(applied.Empty()) << Fdisk::Log::ErrorToString(applied);
  }

  // How many writes a commit of the first create alone makes, measured on
  // the calibration image.
  uint64_t WritesOfFirstCreate() {
    DM::View record = Local();
    Queue(record, 2, kFirstFree);
    ActingContext host;
    Host::ScopedRequestContext scope(host);
    const uint64_t before = HallornWriteCount();
    const Common::Error performed = manager_->Perform(record);
    EXPECT_TRUE(performed.Empty()) << Fdisk::Log::ErrorToString(performed);
    return HallornWriteCount() - before;
  }

  bool HasPartition(const std::vector<std::string>& table, std::pair<uint64_t, uint64_t> p) {
    const std::string prefix = std::to_string(p.first) + " " + std::to_string(p.second) + " ";
    for (const std::string& line : table)
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }

  // The sha256 of a range of sectors of the image.
  std::string RangeSha(const std::string& image, std::pair<uint64_t, uint64_t> range) {
    return TestSupport::RunProgram({"sh", "-c",
                                    "dd if=\"$0\" bs=512 skip=" + std::to_string(range.first) +
                                        " count=" + std::to_string(range.second) + " status=none | sha256sum",
                                    image})
        .out;
  }

  std::string image_;
  std::string cancelled_;
  std::string calibration_;
  std::unique_ptr<DM::DiskManagerLocal> manager_;
};

enum class Stop { kFailingWrite, kCancel };

TEST_P(PartlyWrittenCommit, TheRecordKeepsOnlyWhatDidNotRunAndARetryWritesOnlyThat) {
  const uint64_t firstWrites = WritesOfFirstCreate();
  ASSERT_GT(firstWrites, 0u);
  for (const Stop stop : {Stop::kFailingWrite, Stop::kCancel}) {
    SCOPED_TRACE(stop == Stop::kFailingWrite ? "the second create's first write fails" : "cancelled between them");
    const size_t disk = stop == Stop::kFailingWrite ? 0 : 1;
    const std::string image = disk == 0 ? image_ : cancelled_;
    DM::View record = Local();
    const auto first = Queue(record, disk, kFirstFree);
    const auto second = Queue(record, disk, kSecondFree);
    const std::string queuedScript = record.Script;

    ActingContext host;
    if (stop == Stop::kFailingWrite) {
      HallornFailWritesAfter(image.c_str(), firstWrites, EIO);
    } else {
      // The first create's last record (step 1 of three, at 100 percent)
      // comes once it is done; the cancel lands before the second starts.
      host.onPost = [&](Core::ProgressRecord& posted) {
        if (posted.GetPercent() >= 200 && posted.GetPercent() < 300) {
          Common::Error answer;
          host.Cancel(answer);
        }
      };
    }
    Common::Error performed;
    {
      Host::ScopedRequestContext scope(host);
      performed = manager_->Perform(record);
    }
    HallornClearFailures();
    ASSERT_TRUE(performed.Failed());
    SCOPED_TRACE(Fdisk::Log::ErrorToString(performed) + " after writes: " + std::to_string(firstWrites));
    if (stop == Stop::kCancel) { EXPECT_EQ(performed.Code(), 0x8F0003u) << Fdisk::Log::ErrorToString(performed); }

    std::vector<std::string> table = ViewTesting::SfdiskPartitions(image, true);
    EXPECT_TRUE(HasPartition(table, first)) << ::testing::PrintToString(table);
    EXPECT_FALSE(HasPartition(table, second)) << ::testing::PrintToString(table);
    ASSERT_EQ(table.size(), 3u) << ::testing::PrintToString(table);

    // The record names the machine as it now is with only the second queued.
    EXPECT_NE(record.Script, queuedScript);
    EXPECT_TRUE(manager_->GetViewsCache().Contains(record.ID));
    EXPECT_FALSE(FreeAt(record, disk, kFirstFree)) << "the first create is on the disk, no longer a free space";
    // The script's lines end in CR LF.
    const std::string create = "\nCreate\r\n";
    EXPECT_NE(record.Script.find(create), std::string::npos) << record.Script;
    EXPECT_EQ(record.Script.find(create), record.Script.rfind(create)) << "one create queued:\n" << record.Script;

    // A retry writes the second only: the first partition's bytes stay.
    const std::string firstBytes = RangeSha(image, first);
    ActingContext retrying;
    {
      Host::ScopedRequestContext scope(retrying);
      const Common::Error retried = manager_->Perform(record);
      EXPECT_TRUE(retried.Empty()) << Fdisk::Log::ErrorToString(retried);
    }
    table = ViewTesting::SfdiskPartitions(image, true);
    EXPECT_EQ(table.size(), 4u) << ::testing::PrintToString(table);
    EXPECT_TRUE(HasPartition(table, first));
    EXPECT_TRUE(HasPartition(table, second));
    EXPECT_EQ(RangeSha(image, first), firstBytes);
    const TestSupport::RunResult verified =
        TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "--verify", image});
    EXPECT_NE(verified.out.find("No errors detected."), std::string::npos) << verified.out;
  }
}

// A delete queued after a create whose commit stopped once the create was
// written stays queued, and the retry deletes.
TEST_P(PartlyWrittenCommit, ADeleteThatDidNotRunStaysQueuedAndTheRetryDeletes) {
  const uint64_t firstWrites = WritesOfFirstCreate();
  ASSERT_GT(firstWrites, 0u);
  constexpr uint64_t kDeleted = 61440;
  DM::View record = Local();
  const auto first = Queue(record, 0, kFirstFree);
  QueueDelete(record, 0, kDeleted);
  const std::string queuedScript = record.Script;
  HallornFailWritesAfter(image_.c_str(), firstWrites, EIO);
  Common::Error performed;
  {
    ActingContext host;
    Host::ScopedRequestContext scope(host);
    performed = manager_->Perform(record);
  }
  HallornClearFailures();
  ASSERT_TRUE(performed.Failed());
  std::vector<std::string> table = ViewTesting::SfdiskPartitions(image_, true);
  ASSERT_TRUE(HasPartition(table, first)) << ::testing::PrintToString(table);
  ASSERT_TRUE(HasPartition(table, {kDeleted, 20480})) << ::testing::PrintToString(table);

  EXPECT_NE(record.Script, queuedScript);
  EXPECT_EQ(record.Script.find("\nCreate\r\n"), std::string::npos) << record.Script;
  const std::string del = "\nDelete\r\n";
  EXPECT_NE(record.Script.find(del), std::string::npos) << "the delete stays queued:\n" << record.Script;
  EXPECT_EQ(record.Script.find(del), record.Script.rfind(del)) << record.Script;

  ActingContext retrying;
  {
    Host::ScopedRequestContext scope(retrying);
    const Common::Error retried = manager_->Perform(record);
    EXPECT_TRUE(retried.Empty()) << Fdisk::Log::ErrorToString(retried);
  }
  table = ViewTesting::SfdiskPartitions(image_, true);
  EXPECT_TRUE(HasPartition(table, first)) << ::testing::PrintToString(table);
  EXPECT_FALSE(HasPartition(table, {kDeleted, 20480})) << ::testing::PrintToString(table);
  EXPECT_EQ(table.size(), 2u) << ::testing::PrintToString(table);
}

using TestSupport::HeldLock;
using TestSupport::LockedElsewhere;

TEST_P(PartlyWrittenCommit, ACommitWaitsForAnotherProgramsLockThenFailsNamingTheImage) {
  setenv("CORVANE_DISK_LOCK_SECONDS", "1", 1);
  DM::View record = Local();
  Queue(record, 0, kFirstFree);
  const std::string sha = Sha256(image_);
  const std::string queuedScript = record.Script;
  Common::Error performed;
  {
    HeldLock held(image_, false);
    for (int i = 0; i < 2000 && !LockedElsewhere(image_); ++i) usleep(5000);
    ASSERT_TRUE(LockedElsewhere(image_));
    ActingContext host;
    Host::ScopedRequestContext scope(host);
    performed = manager_->Perform(record);
  }
  unsetenv("CORVANE_DISK_LOCK_SECONDS");
  EXPECT_EQ(performed.Code(), 0x95000Du);
  EXPECT_TRUE(Zoapi::ChainHasCode(performed, 0x100C0F)) << Fdisk::Log::ErrorToString(performed);
  EXPECT_NE(Fdisk::Log::ErrorToString(performed).find("The disk '" + image_ + "' is in use by another program."),
            std::string::npos)
      << Fdisk::Log::ErrorToString(performed);
  EXPECT_EQ(Sha256(image_), sha);
  EXPECT_EQ(record.Script, queuedScript) << "nothing ran, so the queue stays";
  // Once the lock is gone the same record commits.
  ActingContext host;
  Host::ScopedRequestContext scope(host);
  const Common::Error retried = manager_->Perform(record);
  EXPECT_TRUE(retried.Empty()) << Fdisk::Log::ErrorToString(retried);
  EXPECT_NE(Sha256(image_), sha);
}

// Another program that waits for the disk takes it the moment a commit lets
// go. Until the record names the machine as the commit left it, the commit
// keeps the disks: let go in between, that program's hold would fail the
// read of the new layout, and a change made whole would be answered failed.
TEST_P(PartlyWrittenCommit, TheDisksStayHeldUntilTheRecordNamesTheCommittedMachine) {
  setenv("CORVANE_DISK_LOCK_SECONDS", "0", 1);
  std::unique_ptr<HeldLock> waiting;
  bool heldAfterCommit = false;
  manager_.reset(new DM::DiskManagerLocal(
      DM::CreateViewFromScript, FileManagement::VfsProviderRegistry::Instance(),
      [&](Zoapi::View& copy, bool volatile* cancelFlag) {
        const uint32_t state = Zoapi::Commit(copy, cancelFlag);
        heldAfterCommit = LockedElsewhere(image_);
        // Takes the disk as soon as it is free, and keeps it.
        waiting.reset(new HeldLock(image_, true));
        return state;
      }));
  DM::View record = Local();
  const auto made = Queue(record, 0, kFirstFree);
  Common::Error performed;
  {
    ActingContext host;
    Host::ScopedRequestContext scope(host);
    performed = manager_->Perform(record);
  }
  // The waiting program's hold, once it has it, keeps the reads below out.
  waiting.reset();
  unsetenv("CORVANE_DISK_LOCK_SECONDS");
  EXPECT_TRUE(heldAfterCommit) << "the disk was free between the commit and the read after it";
  EXPECT_TRUE(performed.Empty()) << Fdisk::Log::ErrorToString(performed);
  EXPECT_TRUE(HasPartition(ViewTesting::SfdiskPartitions(image_, true), made));
  EXPECT_FALSE(FreeAt(record, 0, kFirstFree)) << "the record names the new partition, not the free space";
  EXPECT_EQ(record.Script.find("\nCreate\r\n"), std::string::npos) << "nothing stays queued:\n" << record.Script;
}

const Layout kLayouts[] = {{"dos", false}, {"gpt", true}};
INSTANTIATE_TEST_SUITE_P(Tables, PartlyWrittenCommit, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) { return info.param.name; });

}  // namespace
