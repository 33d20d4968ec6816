// The disk manager's views, applies and commits over images the device-table
// stand-in serves: nothing reaches an image before Perform, and what Perform
// writes is what sfdisk then reads.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/view/api_error.h"
#include "common/probes.h"
#include "common/progress.h"
#include "component/diskmanager/disk_manager_local.h"
#include "component/packets/volume_contexts.h"
#include "engine/core/base/log.h"
#include "hostlibs/dravenel/component_host.h"
#include "hostlibs/dravenel/dravenel.h"
#include "hostlibs/dravenel/operational_context.h"
#include "hostlibs/host/request_context.h"
#include "tests/api/view/view_testing.h"
#include "tests/support/power_control.h"

namespace {

namespace DM = DiskManagementEx;
using boost::shared_ptr;

// 64 MiB is 67108864 bytes, or 131072 sectors of 512 bytes.
constexpr uint64_t kImageBytes = 64ull << 20;

// The tool prints 64 hexadecimal digits followed by the file name; only the digits are kept, so
// results compare by content alone.
std::string Sha256(const std::string& path) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"sha256sum", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, 64);
}

// Holds the values of one progress record, copied out because the record is only lent for the
// call. Of the data only its presence is kept.
struct Posted {
  uint32_t percent;
  uint32_t state;
  std::u16string text;
  bool withData;
};

// The host's request context, keeping every progress record; `onPost` lets a
// test act while a commit is inside its progress.
class RecordingContext : public Host::RequestContext {
 public:
  RecordingContext() : RequestContext("disk manager test", 5) {}
  void PostProgress(Core::ProgressRecord& record) override {
    // The record is stored before the hook runs, so it is already in the list while the hook
    // blocks.
    posted.push_back(Posted{record.GetPercent(), record.GetState(), record.GetText(), !record.GetData().empty()});
    // Runs on the committing thread, inside the commit; as long as the hook does not return, the
    // commit stands still.
    if (onPost) onPost();
  }
  std::vector<Posted> posted;
  std::function<void()> onPost;
};

struct Layout {
  const char* name;
  bool gpt;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the layout's name instead
// of the bytes of the struct.
void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

// Every TEST_P below runs once per layout, on an image holding a single partition, with a fresh
// manager each time.
class DiskManagerOnImages : public PlatformTest::LocalComputerTest<>, public ::testing::WithParamInterface<Layout> {
 protected:
  // The order matters: the base class goes first because the image lives in its directory, and the
  // image must exist and be listed in the manifest before the computer is opened and the manager
  // is made.
  void SetUp() override {
    LocalComputerTest::SetUp();
    const std::string path = dir_ / "disk.img";
    // Both branches make the same partition: it starts at sector 2048 and has 32768 sectors, which
    // at 512 bytes each is 16 MiB. It ends before sector 34816, so the largest free space lies
    // behind it.
    if (GetParam().gpt)
      image_ = ViewTesting::SgdiskImage(path, kImageBytes, {"-n", "1:2048:+16M", "-t", "1:8300"});
    else
      image_ = ViewTesting::SfdiskImage(path, kImageBytes, "label: dos\nstart=2048, size=32768, type=83\n");
    SetManifest({image_ + " 512"});
    OpenLocalComputer();
    manager_.reset(new DM::DiskManagerLocal);
    // Read with sfdisk and not through the manager, so that later comparisons do not depend on the
    // code under test.
    before_ = ViewTesting::SfdiskPartitions(image_, false);
    ASSERT_EQ(before_.size(), 1u);
  }
  void TearDown() override {
    // The manager goes before the base class takes down the environment it was working on.
    manager_.reset();
    LocalComputerTest::TearDown();
  }

  // A default identifier means the local computer. The check is an EXPECT because ASSERT cannot be
  // used in a function that returns a value; on failure the caller gets whatever record GetView
  // left.
  DM::View Local() {
    DM::View record;
    const Common::Error got = manager_->GetView(record, DM::ComputerIdentifier());
    EXPECT_TRUE(got.Empty()) << Fdisk::Log::ErrorToString(got);
    return record;
  }

  // The largest free space of the view's only disk.
  shared_ptr<DM::Space> LargestFree(const DM::View& record) {
    shared_ptr<DM::Space> best;
    // Null is returned both without a Target and when no space is free. A space counts as free
    // when it has no SpaceVolume, and of two equally large ones the first is kept.
    if (!record.Target) return best;
    for (const auto& group : record.Target->Groups)
      for (const auto& space : group->Spaces)
        if (!space->SpaceVolume && (!best || space->Size > best->Size)) best = space;
    return best;
  }

  // Offset and Size stay unset here; Apply fills them in. The result is typed as a pointer to the
  // base class because Apply takes a non-const reference to exactly that pointer type.
  shared_ptr<DM::Context> CreateOn(const DM::Space& space) {
    auto context = boost::make_shared<DM::CreateVolumeContext>();
    context->TargetSpaceId = space.ID;
    context->SectorSize = uint64_t{512};
    // Without it the dos table gets a logical volume in a new container.
    context->Primary = true;
    return context;
  }

  // Queues the context on the record's view and commits it.
  void ApplyAndPerform(DM::View& record, shared_ptr<DM::Context>& context) {
    // Apply and Perform both fail with 0x950001 in their error chain when the calling thread has
    // no host request, so the context must be installed around both calls.
    RecordingContext host;
    Host::ScopedRequestContext scope(host);
    const Common::Error applied = manager_->Apply(record, context);
    // A failing ASSERT leaves only this helper, not the test, which is why callers wrap the call
    // in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(applied.Empty()) << Fdisk::Log::ErrorToString(applied);
    const Common::Error performed = manager_->Perform(record);
    ASSERT_TRUE(performed.Empty()) << Fdisk::Log::ErrorToString(performed);
  }

  // After the commit sfdisk finds the old partition unchanged and the new
  // one exactly at the start and size the decoded context reported.
  void ExpectCreatedWhereReported(const DM::CreateVolumeContext& created) {
    // The context reports bytes and sfdisk prints sectors, hence the division by 512 below: an
    // offset of 17825792 becomes "34816 ". The space at the end of the expected text keeps a size
    // of 96 from matching 960.
    ASSERT_TRUE(created.Offset.IsInit);
    ASSERT_TRUE(created.Size.IsInit);
    // With true the listing leaves out a dos container, so two partitions are expected in either
    // layout even when the new volume is a logical one.
    const std::vector<std::string> after = ViewTesting::SfdiskPartitions(image_, true);
    ASSERT_EQ(after.size(), 2u) << ::testing::PrintToString(after);
    EXPECT_NE(std::find(after.begin(), after.end(), before_.front()), after.end()) << "the old partition stays";
    const std::string expected =
        std::to_string(created.Offset.Value / 512) + " " + std::to_string(created.Size.Value / 512) + " ";
    bool found = false;
    // rfind with position 0 asks whether the line starts with the text, so 2048 cannot match
    // inside 12048.
    for (const std::string& line : after) found = found || line.rfind(expected, 0) == 0;
    EXPECT_TRUE(found) << "expected a partition at " << expected << " among\n" << ::testing::PrintToString(after);
    const TestSupport::RunResult verified =
        TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "--verify", image_});
    // The verdict is taken from the printed sentence, not from the exit status.
    EXPECT_NE(verified.out.find("No errors detected."), std::string::npos) << verified.out;
  }

  std::string image_;
  std::vector<std::string> before_;
  std::unique_ptr<DM::DiskManagerLocal> manager_;
};

TEST_P(DiskManagerOnImages, GetViewHandsOutANewCachedViewOfTheImageAndWritesNothing) {
  // Every check that nothing was written compares this digest of the whole image with one taken
  // later.
  const std::string sha = Sha256(image_);
  const DM::View first = Local();
  const DM::View second = Local();
  EXPECT_FALSE(first.ID == DM::Guid());
  // Two calls for the same machine give two views with their own identifiers, and the second does
  // not push the first out of the cache.
  EXPECT_FALSE(first.ID == second.ID);
  EXPECT_TRUE(manager_->GetViewsCache().Contains(first.ID));
  EXPECT_TRUE(manager_->GetViewsCache().Contains(second.ID));
  ASSERT_TRUE(first.Target);
  ASSERT_EQ(first.Target->Groups.size(), 1u);
  // rfind returns 0 only when the script begins with the load command.
  EXPECT_EQ(first.Script.rfind("LoadLocalComputer", 0), 0u) << "nothing queued after the load";
  ASSERT_TRUE(LargestFree(first));
  EXPECT_EQ(Sha256(image_), sha);
}

TEST_P(DiskManagerOnImages, ApplyQueuesOnACopyAndPerformWritesWhatItReported) {
  const std::string sha = Sha256(image_);
  DM::View record = Local();
  const DM::Guid original = record.ID;
  // Copied by value because Apply replaces the script inside the record.
  const std::string originalScript = record.Script;
  const shared_ptr<DM::Space> free = LargestFree(record);
  ASSERT_TRUE(free);
  shared_ptr<DM::Context> context = CreateOn(*free);

  RecordingContext host;
  Host::ScopedRequestContext scope(host);
  {
    // Probe gets a context of its own, so nothing it may write there can reach the one that is
    // applied below.
    shared_ptr<DM::Context> probed = CreateOn(*free);
    const DM::View unchanged = record;
    const Common::Error result = manager_->Probe(record, probed);
    EXPECT_TRUE(result.Empty()) << Fdisk::Log::ErrorToString(result);
    EXPECT_TRUE(record.ID == unchanged.ID);
  }
  const Common::Error applied = manager_->Apply(record, context);
  ASSERT_TRUE(applied.Empty()) << Fdisk::Log::ErrorToString(applied);
  EXPECT_EQ(host.Handler(), nullptr) << "the cancel handler goes with the routine";
  EXPECT_FALSE(record.ID == original);
  EXPECT_NE(record.Script, originalScript);
  // Apply moves the record on to a new view, and the view it started from stays in the cache under
  // its old identifier.
  EXPECT_TRUE(manager_->GetViewsCache().Contains(original));
  EXPECT_TRUE(manager_->GetViewsCache().Contains(record.ID));
  const auto& created = static_cast<const DM::CreateVolumeContext&>(*context);
  // Apply has filled in the partition, offset and size although nothing is on the disk yet; the
  // end of the test holds sfdisk's reading against these same values.
  ASSERT_TRUE(created.ResultPartitionId.IsInit);
  ASSERT_TRUE(created.Offset.IsInit);
  ASSERT_TRUE(created.Size.IsInit);
  EXPECT_EQ(Sha256(image_), sha) << "Apply writes nothing";

  const Common::Error performed = manager_->Perform(record);
  ASSERT_TRUE(performed.Empty()) << Fdisk::Log::ErrorToString(performed);
  EXPECT_EQ(host.Handler(), nullptr);
  EXPECT_FALSE(manager_->IsBusy());
  // The queue holds the computer's load and the create: two steps, each
  // counted in hundreds, each starting with a record that carries its
  // checkpoint.
  ASSERT_FALSE(host.posted.empty());
  EXPECT_EQ(host.posted.front().percent, 0u);
  // Percentages run over the whole queue, so they go up to 200 here: the load covers 0 to 100 and
  // the create 100 to 200. Records may repeat a value but never go back.
  uint32_t last = 0;
  bool describedCreate = false;
  for (const Posted& p : host.posted) {
    EXPECT_EQ(p.state, 200u);
    EXPECT_GE(p.percent, last);
    EXPECT_LE(p.percent, 200u);
    EXPECT_TRUE(p.withData);
    last = p.percent;
    // The flag stays set once seen, since only the records of the create step carry this text.
    describedCreate = describedCreate || p.text == u"Creating new volume";
  }
  EXPECT_TRUE(describedCreate);

  ExpectCreatedWhereReported(created);
}

TEST_P(DiskManagerOnImages, ApplyWithoutAHostRequestChangesNothing) {
  DM::View record = Local();
  const DM::View original = record;
  shared_ptr<DM::Context> context = CreateOn(*LargestFree(record));
  // The size is taken before the call, to show that a refused Apply leaves no half-made copy
  // behind in the cache.
  const size_t cached = manager_->GetViewsCache().Size();
  // No request context is installed here, so the call fails with its own code 0x950014 and carries
  // the cause, 0x950001, further down the chain.
  const Common::Error result = manager_->Apply(record, context);
  EXPECT_EQ(result.Code(), 0x950014u);
  EXPECT_EQ(result.GetNumberParam("IsReturnCode"), 1u);
  EXPECT_TRUE(Zoapi::ChainHasCode(result, 0x950001));
  EXPECT_TRUE(record.ID == original.ID);
  EXPECT_EQ(record.Script, original.Script);
  EXPECT_EQ(manager_->GetViewsCache().Size(), cached);
}

// Posts nothing itself; counts what the disk manager posts.
class CountingEvents : public EventManagement::EventManager, public Common::DynamicCaster {
 public:
  // Counting is enough here; what the events contain is checked elsewhere.
  Common::Error Post(const std::shared_ptr<EventManagement::Event>&) override {
    ++posted;
    return Common::Error();
  }
  // Answers every name with the EventManager part, so it suits only callers that ask for that
  // interface. The const_cast is needed because Cast is const but must hand out a pointer that can
  // be posted to.
  void* Cast(const char*) const override {
    return static_cast<EventManagement::EventManager*>(const_cast<CountingEvents*>(this));
  }
  int posted = 0;
};

// Hands out the event manager under 132 and null for any other id.
class EventService : public Core::ServiceProvider {
 public:
  explicit EventService(Common::DynamicCaster* events) : events_(events) {}
  Common::DynamicCaster* GetService(uint32_t id) override { return id == 132 ? events_ : nullptr; }

 private:
  Common::DynamicCaster* events_;
};

TEST_P(DiskManagerOnImages, AFailedCommitChangesNothingAndStillPostsTheEvent) {
  CountingEvents events;
  EventService services(&events);
  // Must come before the commit: Initialize is where the manager looks up the service it later
  // posts to.
  manager_->Initialize(&services);
  DM::View record = Local();
  shared_ptr<DM::Context> context = CreateOn(*LargestFree(record));
  {
    // The context lives only for this block, so Apply succeeds while the Perform further down runs
    // on a thread without a request and fails.
    RecordingContext host;
    Host::ScopedRequestContext scope(host);
    ASSERT_TRUE(manager_->Apply(record, context).Empty());
  }
  const std::string sha = Sha256(image_);
  const DM::View queued = record;
  const size_t cached = manager_->GetViewsCache().Size();
  // Taken after the Apply, so the difference of one belongs to the failed commit alone.
  const int postedBefore = events.posted;
  const Common::Error result = manager_->Perform(record);
  EXPECT_EQ(result.Code(), 0x95000Du);
  EXPECT_TRUE(Zoapi::ChainHasCode(result, 0x950001)) << "no host request on this thread";
  EXPECT_FALSE(manager_->IsBusy());
  EXPECT_EQ(events.posted, postedBefore + 1);
  // The record keeps its identifier and script, so the queued create is not lost by the failure.
  EXPECT_TRUE(record.ID == queued.ID);
  EXPECT_EQ(record.Script, queued.Script);
  EXPECT_EQ(manager_->GetViewsCache().Size(), cached);
  EXPECT_EQ(Sha256(image_), sha);
  // A lock still held after the failure would make this call come back with the busy error.
  EXPECT_TRUE(manager_->GetView(record, DM::ComputerIdentifier()).Empty()) << "the lock was given back";
}

TEST_P(DiskManagerOnImages, EveryOtherRoutineIsRefusedAtOnceWhileACommitRuns) {
  DM::View record = Local();
  shared_ptr<DM::Context> context = CreateOn(*LargestFree(record));
  RecordingContext host;
  std::mutex mutex;
  std::condition_variable changed;
  // Two one-way signals under the same mutex: inside says the commit has reached its progress,
  // checked says the test has finished looking.
  bool inside = false, checked = false;
  // Only the first record blocks; later ones find inside already set and return at once. The wait
  // gives up the mutex, which lets the test thread read inside and later set checked.
  host.onPost = [&] {
    std::unique_lock<std::mutex> hold(mutex);
    if (inside) return;
    inside = true;
    changed.notify_all();
    changed.wait(hold, [&] { return checked; });
  };
  {
    Host::ScopedRequestContext scope(host);
    // The blocking hook is already installed, so this depends on Apply posting no progress: a post
    // would wait here for checked, which this same thread sets only later.
    ASSERT_TRUE(manager_->Apply(record, context).Empty());
  }
  // The commit needs a thread of its own because it stops inside the hook. It installs the context
  // again, since a context belongs to the thread that installed it.
  std::thread committing([&] {
    Host::ScopedRequestContext scope(host);
    // A private copy, because Perform may change its record while the test thread goes on reading
    // the other one.
    DM::View committed = record;
    EXPECT_TRUE(manager_->Perform(committed).Empty());
  });
  {
    // From here on the commit is known to be under way and held still, so the refusals below do
    // not depend on timing.
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [&] { return inside; });
  }
  // Starts as a copy of a filled record so that the reset to the default shows. GetView clears its
  // record even when it refuses.
  DM::View other = record;
  const Common::Error viewing = manager_->GetView(other, DM::ComputerIdentifier());
  EXPECT_EQ(viewing.Code(), 0x950009u);
  EXPECT_EQ(viewing.Reason().Code(), 0x9500B3u);
  EXPECT_TRUE(other.ID == DM::Guid()) << "the record comes back at its default";
  EXPECT_FALSE(other.Target);
  // Refresh and GetCheckpoints wrap the busy error 0x9500B3 in a code of their own, while
  // IsRebootRequired returns it bare and leaves the mode as it was.
  DM::View refreshed = record;
  const Common::Error refreshing = manager_->Refresh(refreshed);
  EXPECT_EQ(refreshing.Code(), 0x95002Eu);
  EXPECT_TRUE(Zoapi::ChainHasCode(refreshing, 0x9500B3));
  DM::RebootMode mode = DM::NEEDED_AFTER;
  EXPECT_EQ(manager_->IsRebootRequired(record, mode).Code(), 0x9500B3u) << "the busy error itself";
  EXPECT_EQ(mode, DM::NEEDED_AFTER);
  std::list<DM::Checkpoint> checkpoints;
  const Common::Error listing = manager_->GetCheckpoints(record, checkpoints);
  EXPECT_EQ(listing.Code(), 0x950046u);
  EXPECT_TRUE(Zoapi::ChainHasCode(listing, 0x9500B3));
  EXPECT_TRUE(manager_->SetCheckpoint(record, u"now").Empty()) << "takes no lock";
  EXPECT_EQ(manager_->SetRestoreOptions(record, DM::RestoreOptions()).Code(), 0x950031u);
  EXPECT_TRUE(manager_->IsBusy());
  {
    // Set under the mutex so that the waiting hook cannot miss the change between testing its
    // condition and going to sleep.
    std::lock_guard<std::mutex> hold(mutex);
    checked = true;
  }
  changed.notify_all();
  // The thread uses host, record, mutex and the flags by reference, so it has to end before they
  // are destroyed, and before IsBusy can be expected to be false.
  committing.join();
  EXPECT_FALSE(manager_->IsBusy());
  EXPECT_TRUE(manager_->GetView(other, DM::ComputerIdentifier()).Empty());
}

TEST_P(DiskManagerOnImages, RefreshAndOptimizeGiveNewCopiesWithTheSameQueue) {
  DM::View record = Local();
  shared_ptr<DM::Context> context = CreateOn(*LargestFree(record));
  {
    RecordingContext host;
    Host::ScopedRequestContext scope(host);
    ASSERT_TRUE(manager_->Apply(record, context).Empty());
  }
  for (const bool refresh : {true, false}) {
    SCOPED_TRACE(refresh ? "Refresh" : "OptimizeCommands");
    // Taken anew in each pass: the second one starts from the view Refresh made, so three views
    // follow one another and each predecessor stays cached.
    const DM::View before = record;
    const Common::Error result = refresh ? manager_->Refresh(record) : manager_->OptimizeCommands(record);
    ASSERT_TRUE(result.Empty()) << Fdisk::Log::ErrorToString(result);
    EXPECT_FALSE(record.ID == before.ID);
    EXPECT_EQ(record.Script, before.Script);
    EXPECT_TRUE(manager_->GetViewsCache().Contains(before.ID));
    EXPECT_TRUE(manager_->GetViewsCache().Contains(record.ID));
  }
}

TEST_P(DiskManagerOnImages, CheckpointsRebuildTheQueuedCreateAndNoRestartIsNeeded) {
  DM::View record = Local();
  RecordingContext host;
  Host::ScopedRequestContext scope(host);
  // The load alone may already account for checkpoints, so the number before the create serves as
  // the base instead of a fixed count.
  std::list<DM::Checkpoint> before;
  ASSERT_TRUE(manager_->GetCheckpoints(record, before).Empty());
  for (const DM::Checkpoint& checkpoint : before)
    for (const auto& context : checkpoint.Contexts) EXPECT_NE(context->Opcode, DM::OPERATION_CREATE_VOLUME);

  shared_ptr<DM::Context> context = CreateOn(*LargestFree(record));
  ASSERT_TRUE(manager_->Apply(record, context).Empty());
  std::list<DM::Checkpoint> checkpoints;
  const Common::Error listed = manager_->GetCheckpoints(record, checkpoints);
  ASSERT_TRUE(listed.Empty()) << Fdisk::Log::ErrorToString(listed);
  ASSERT_EQ(checkpoints.size(), before.size() + 1);
  // Checkpoints come in queue order, so the create just applied is the last one.
  const DM::Checkpoint& create = checkpoints.back();
  ASSERT_EQ(create.Contexts.size(), 1u);
  EXPECT_EQ(create.Contexts.front()->Opcode, DM::OPERATION_CREATE_VOLUME);
  EXPECT_EQ(create.RebootRequired, DM::NOT_NEEDED);
  EXPECT_TRUE(create.Description.empty());
  EXPECT_TRUE(create.Precondition.Target) << "the machine as it was before the create";
  EXPECT_TRUE(LargestFree(create.Precondition));

  // Preset to the mandatory mode so that the expected NOT_NEEDED must really have been written by
  // the call.
  DM::RebootMode mode = DM::NEEDED_AFTER_MANDATORY;
  ASSERT_TRUE(manager_->IsRebootRequired(record, mode).Empty());
  EXPECT_EQ(mode, DM::NOT_NEEDED);
}

TEST_P(DiskManagerOnImages, AvailableOperationsKeepTheOrderAndLeaveOutWhatCannotRun) {
  const DM::View record = Local();
  shared_ptr<DM::Space> used, free = LargestFree(record);
  // The image has a single partition, so exactly one space is expected to carry a volume.
  for (const auto& space : record.Target->Groups.front()->Spaces)
    if (space->SpaceVolume) used = space;
  ASSERT_TRUE(used && free);
  // Holds a number that is no known operation between two equal ones, to check filtering, order
  // and duplicates with one list.
  const std::vector<uint32_t> asked = {DM::OPERATION_DELETE_VOLUME, 999, DM::OPERATION_DELETE_VOLUME};

  std::vector<uint32_t> none = {7};
  const Common::Error outside = manager_->GetAvailableOperations(record, used->ID, asked, none);
  EXPECT_EQ(outside.Code(), 0x950036u);
  EXPECT_TRUE(Zoapi::ChainHasCode(outside, 0x950001)) << "no host request on this thread";

  // The refusal above had to be seen without a context; the rows below need one.
  RecordingContext host;
  Host::ScopedRequestContext scope(host);
  struct Case {
    const char* what;
    DM::Guid object;
    std::vector<uint32_t> in;
    std::vector<uint32_t> out;
  };
  // The 7 already in the output shows that results are appended. For the volume, delete, 999,
  // delete becomes 7, delete, delete: the unknown number drops out and the duplicate stays. A free
  // space has nothing to delete, so only the 7 is left.
  const Case cases[] = {
      {"a volume", used->ID, asked, {7, DM::OPERATION_DELETE_VOLUME, DM::OPERATION_DELETE_VOLUME}},
      {"a free space", free->ID, asked, {7}},
      {"nothing asked", used->ID, {}, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> out = {7};
    const Common::Error result = manager_->GetAvailableOperations(record, c.object, c.in, out);
    ASSERT_TRUE(result.Empty()) << Fdisk::Log::ErrorToString(result);
    EXPECT_EQ(out, c.out);
  }
  EXPECT_EQ(ViewTesting::SfdiskPartitions(image_, false), before_) << "probing writes nothing";
}

TEST_P(DiskManagerOnImages, MountingAnUnknownVolumeFailsAfterCachingItsCopy) {
  const DM::View record = Local();
  const size_t cached = manager_->GetViewsCache().Size();
  boost::shared_ptr<rio_dir> root;
  // The default identifier names no volume, so the lookup fails with 0x950002 under Mount's own
  // 0x950090 and root stays null.
  const Common::Error result = manager_->Mount(record, DM::Guid(), 0, root);
  EXPECT_EQ(result.Code(), 0x950090u);
  EXPECT_TRUE(Zoapi::ChainHasCode(result, 0x950002));
  EXPECT_FALSE(root);
  // Mount works on a copy of the view that is cached before the volume is looked up, so even this
  // failure adds one entry.
  EXPECT_EQ(manager_->GetViewsCache().Size(), cached + 1);
}

TEST_P(DiskManagerOnImages, AViewOfAnotherMachineNeedsAnArchive) {
  DM::ComputerIdentifier archive;
  archive.ArchiveUri = u"file:///nowhere.tib";
  DM::View record = Local();
  // Succeeds with a new identifier and a cached view although there is no Target, so callers must
  // check Target before using it.
  ASSERT_TRUE(manager_->GetView(record, archive).Empty());
  EXPECT_FALSE(record.ID == DM::Guid());
  EXPECT_FALSE(record.Target) << "no computer loaded from an archive";
  EXPECT_TRUE(manager_->GetViewsCache().Contains(record.ID));

  DM::ComputerIdentifier remote;
  // An identifier that is neither the default nor accompanied by an archive address is refused
  // with 0x950001 as the reason.
  remote.ID.data1 = 7;
  const Common::Error refused = manager_->GetView(record, remote);
  EXPECT_EQ(refused.Code(), 0x950009u);
  EXPECT_EQ(refused.Reason().Code(), 0x950001u);
  // The record held the archive's view a moment ago; the refusal has reset it.
  EXPECT_TRUE(record.ID == DM::Guid());
}

// Without "Primary" a dos table gets a logical volume inside a new
// container; the context must report the logical partition, which starts
// past the container's own first sectors, not the container.
TEST_P(DiskManagerOnImages, ACreateWithoutPrimaryIsReportedWhereSfdiskFindsIt) {
  DM::View record = Local();
  const shared_ptr<DM::Space> free = LargestFree(record);
  ASSERT_TRUE(free);
  shared_ptr<DM::Context> context = CreateOn(*free);
  auto& created = static_cast<DM::CreateVolumeContext&>(*context);
  // Takes back the Primary that CreateOn sets; an empty Optional is not the same as one holding
  // false.
  created.Primary = DM::Optional<bool>();

  // Stops the test when the helper hit a fatal failure, since Offset and Size would mean nothing
  // then.
  ASSERT_NO_FATAL_FAILURE(ApplyAndPerform(record, context));
  ExpectCreatedWhereReported(created);
  if (!GetParam().gpt) {
    // With false the container is listed too, which makes three entries where the check above
    // counted two. A GPT disk has no containers, so the count applies to dos alone.
    const std::vector<std::string> all = ViewTesting::SfdiskPartitions(image_, false);
    EXPECT_EQ(all.size(), 3u) << "the old partition, the container and the logical one\n"
                              << ::testing::PrintToString(all);
  }
}

// The first free space of the dos disk is the gap before its partition,
// from sector 1; the table places the volume at its own boundary inside it,
// and the decoded context must say where, not where the space starts.
TEST_P(DiskManagerOnImages, ACreateOnTheFirstFreeSpaceIsReportedWhereSfdiskFindsIt) {
  DM::View record = Local();
  ASSERT_TRUE(record.Target);
  shared_ptr<DM::Space> first;
  // Start is in bytes, as the comparison with 2048 * 512 = 1048576 below shows. The space with the
  // smallest start wins, whatever order the groups list them in.
  uint64_t firstStart = 0;
  for (const auto& group : record.Target->Groups)
    for (const auto& space : group->Spaces)
      if (!space->SpaceVolume && !space->SubDisks.empty() && (!first || space->SubDisks.front()->Start < firstStart)) {
        first = space;
        firstStart = space->SubDisks.front()->Start;
      }
  ASSERT_TRUE(first);
  if (!GetParam().gpt) { ASSERT_LT(firstStart, uint64_t{2048} * 512) << "the gap before the partition"; }
  shared_ptr<DM::Context> context = CreateOn(*first);

  ASSERT_NO_FATAL_FAILURE(ApplyAndPerform(record, context));
  ExpectCreatedWhereReported(static_cast<DM::CreateVolumeContext&>(*context));
}

// A commit that asks for a restart, or for the machine to be switched off,
// tells the host through the request's context after the event and runs
// neither program: both name a recorder here, which must stay silent. The
// commit only answers or throws, so no image is written.
TEST_P(DiskManagerOnImages, ACommitAskingForARestartTellsTheHostAndRunsNothing) {
  // Appends one line per run with the program's path and its argument count, so a run of either
  // program leaves a trace even without arguments.
  constexpr char kAppendingRecorder[] = "#!/bin/sh\nprintf '%s %s\\n' \"$0\" \"$#\" >> \"$CORVANE_TEST_RECORD\"\n";
  const std::string recorder = dir_ / "recorder";
  const std::string recordPath = dir_ / "recorder.record";
  std::ofstream(recorder) << kAppendingRecorder;
  // The script needs the execute bit; without it a launch would fail and the record would stay
  // empty for the wrong reason.
  ASSERT_EQ(chmod(recorder.c_str(), 0700), 0);
  TestSupport::EnvGuard poweroff("CORVANE_POWEROFF_PROGRAM"), reboot("CORVANE_REBOOT_PROGRAM"),
      record("CORVANE_TEST_RECORD");
  setenv("CORVANE_TEST_RECORD", recordPath.c_str(), 1);
  for (const char* setting : {"CORVANE_POWEROFF_PROGRAM", "CORVANE_REBOOT_PROGRAM"}) {
    // Both programs point at the same recorder, so a launch of either ends up in the one record
    // file.
    setenv(setting, recorder.c_str(), 1);
    // Never the machine's own programs, should one run after all.
    ASSERT_STREQ(secure_getenv(setting), recorder.c_str());
  }
  // Builds the inner error for the two failing rows. Since both carry the same reason, only the
  // outer code can explain their different outcomes.
  const auto restartFirst = [] {
    return Common::Error(COMMON_LINE_TAG, Zoapi::Codes::kRestartRequired,
                         u"The requested operation requires machine restart.");
  };

  struct Case {
    const char* name;
    // Replaces the real commit: it returns the restart mode the commit asks for, or throws the
    // error it fails with.
    std::function<uint32_t()> commit;
    bool performFails;
    uint32_t mode;        // what the host hears; 0: nothing
    uint32_t reasonCode;  // and why
  };
  // A mode returned by the commit reaches the host unchanged, each with its own reason code, and
  // NOT_NEEDED sends nothing. In the failing rows Perform returns an error, yet the first of them
  // still sends a request.
  const Case cases[] = {
      {"switched off", [] { return uint32_t{DM::NEEDED_SHUTDOWN}; }, false, DM::NEEDED_SHUTDOWN, 0x9500C2},
      {"restart after", [] { return uint32_t{DM::NEEDED_AFTER}; }, false, DM::NEEDED_AFTER, 0x9500C0},
      {"restart after, not to be skipped", [] { return uint32_t{DM::NEEDED_AFTER_MANDATORY}; }, false,
       DM::NEEDED_AFTER_MANDATORY, 0x9500C1},
      {"no restart", [] { return uint32_t{DM::NOT_NEEDED}; }, false, 0, 0},
      // The locked run found a restart must come first: nothing was written.
      {"restart first",
       [&]() -> uint32_t {
         // With the restart error under the locked-run code, the host hears NEEDED_BEFORE and the
         // inner error as the reason.
         Common::Error locked(COMMON_LINE_TAG, Zoapi::Codes::kLockedRunFailed, u"Failed to execute the command with lock.");
         locked.SetReason(restartFirst());
         throw locked;
       },
       true, DM::NEEDED_BEFORE, Zoapi::Codes::kRestartRequired},
      // A real run that failed may have written: no restart makes it whole.
      {"real run failed",
       [&]() -> uint32_t {
         // The same inner error under the environment-run code leaves the host's mode at 0.
         Common::Error failed(COMMON_LINE_TAG, Zoapi::Codes::kEnvironmentRunFailed,
                              u"Failed to execute the command in the environment.");
         failed.SetReason(restartFirst());
         throw failed;
       },
       true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is shared by all rows, so an earlier row's trace must not be counted against this
    // one.
    std::remove(recordPath.c_str());
    int commits = 0;
    // The third argument takes the place of the commit. It captures c and commits by reference,
    // which holds because the manager lives no longer than this pass of the loop.
    DM::DiskManagerLocal manager(&DM::CreateViewFromScript, FileManagement::VfsProviderRegistry::Instance(),
                                 [&](Zoapi::View&, bool volatile*) {
                                   ++commits;
                                   return c.commit();
                                 });
    CountingEvents events;
    EventService services(&events);
    manager.Initialize(&services);
    DM::View view;
    ASSERT_TRUE(manager.GetView(view, DM::ComputerIdentifier()).Empty());
    // Read after Initialize and GetView, so only events caused by Perform enter the difference.
    const int postedBefore = events.posted;
    const std::string sha = Sha256(image_);

    RecordingContext host;
    uint32_t heardAfterEvents = 0;
    Common::Error result;
    {
      Host::ScopedRequestContext scope(host);
      // Perform alone runs under the context; the restart request is read from host afterwards,
      // which still exists outside the block.
      result = manager.Perform(view);
    }
    heardAfterEvents = static_cast<uint32_t>(events.posted - postedBefore);
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(heardAfterEvents, 1u) << "one event, whatever the commit asked";
    EXPECT_FALSE(manager.IsBusy());
    EXPECT_EQ(Sha256(image_), sha);
    if (c.performFails) {
      EXPECT_EQ(result.Code(), 0x95000Du) << Fdisk::Log::ErrorToString(result);
    } else {
      EXPECT_TRUE(result.Empty()) << Fdisk::Log::ErrorToString(result);
    }
    // A mode of 0 together with a reason code of 0 is what an untouched context shows, so the same
    // two checks serve the rows where nothing may be sent.
    EXPECT_EQ(host.Restart().mode, c.mode);
    EXPECT_EQ(host.Restart().reason.Code(), c.reasonCode) << Fdisk::Log::ErrorToString(host.Restart().reason);
    if (c.mode != 0) {
      EXPECT_FALSE(host.Restart().reason.Text().empty());
    }
    // If the recorder never ran there is no file; the stream then fails to open and reads as an
    // empty string, which is the expected result.
    std::ifstream in(recordPath);
    const std::string runs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(runs, "") << "the plug-in never restarts or switches off the machine itself";
  }
}

// A host whose context has only the context's own operations (one built
// before restart requests were heard) is told nothing, and the plug-in still
// switches nothing off.
class ContextWithoutRestartFace : public Core::OperationalContext {
 public:
  // Progress and the cancel handler are accepted and dropped, so the commit can use this context
  // like any other up to the point of the restart request.
  void PostProgress(Core::ProgressRecord&) override {}
  void SetHandler(Core::OperationalHandler*) override {}
  uint64_t GetVersion() const override { return 5; }
};

TEST_P(DiskManagerOnImages, AHostThatCannotHearARestartRequestGetsNoneAndNothingRuns) {
  const std::string recordPath = dir_ / "recorder.record";
  const std::string recorder = dir_ / "recorder";
  std::ofstream(recorder) << "#!/bin/sh\necho ran >> \"$CORVANE_TEST_RECORD\"\n";
  ASSERT_EQ(chmod(recorder.c_str(), 0700), 0);
  TestSupport::EnvGuard poweroff("CORVANE_POWEROFF_PROGRAM"), reboot("CORVANE_REBOOT_PROGRAM"),
      record("CORVANE_TEST_RECORD");
  setenv("CORVANE_TEST_RECORD", recordPath.c_str(), 1);
  setenv("CORVANE_POWEROFF_PROGRAM", recorder.c_str(), 1);
  setenv("CORVANE_REBOOT_PROGRAM", recorder.c_str(), 1);
  // The commit asks for a shutdown, the strongest case for a plug-in tempted to act itself when
  // the host cannot be told.
  DM::DiskManagerLocal manager(&DM::CreateViewFromScript, FileManagement::VfsProviderRegistry::Instance(),
                               [](Zoapi::View&, bool volatile*) { return uint32_t{DM::NEEDED_SHUTDOWN}; });
  CountingEvents events;
  EventService services(&events);
  manager.Initialize(&services);
  DM::View view;
  ASSERT_TRUE(manager.GetView(view, DM::ComputerIdentifier()).Empty());
  ContextWithoutRestartFace older;
  Core::OperationalContext* installed = &older;
  // Installed directly because this context is no Host::RequestContext. It must be set on the
  // thread that calls Perform.
  DravenelSetCurrentContext(installed);
  const Common::Error result = manager.Perform(view);
  // Withdrawn by hand before the checks, since no scope object does it and the pointer would
  // outlive the local context.
  DravenelSetCurrentContext(nullptr);
  EXPECT_TRUE(result.Empty()) << Fdisk::Log::ErrorToString(result);
  std::ifstream in(recordPath);
  // The recorder creates the file on its first run, so a file that cannot be opened means that
  // neither program was started.
  EXPECT_FALSE(in.good()) << "the plug-in never switches the machine off itself";
}

// The last argument turns the layout's name into the suffix of each test's name, so a failure
// reads "/dos" or "/gpt" instead of an index. GoogleTest requires these suffixes to be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Layouts, DiskManagerOnImages, ::testing::Values(Layout{"dos", false}, Layout{"gpt", true}),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

}  // namespace
