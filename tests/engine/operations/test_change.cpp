// The change of a volume over the master's local computer, whose disks are
// MBR images sfdisk laid out: the stages' factories build it, the real run
// writes what sfdisk then reads (the active flag, a partition made logical
// or primary), the virtual run changes the model only, and the boot-restore
// holder brackets the real conversion. Mirror and column requests reach a
// dynamic-disk driver that records its change bags.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/scheme_portion_lookups.h"
#include "engine/operations/volume_operations.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/fakes/fake_boot_restore.h"
#include "tests/fakes/fake_ldm_driver.h"
#include "tests/fakes/fake_mount_points.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
namespace NamedVars = Fdisk::NamedVars;
namespace Ops = Fdisk::Operations;
using Bag = NamedVars::VarContainer;
using OperationsTesting::RecordingObserver;
using TestSupport::CodeOf;

// Walks from the outermost error down through its reasons, so a refusal 0x100401 wrapped in
// 0x103027 reads {0x103027, 0x100401}. A success is empty at once and gives an empty vector.
// Comparing the whole vector also checks that no further wrapping was added or lost.
std::vector<uint32_t> Chain(const Common::Error& error) {
  std::vector<uint32_t> codes;
  for (Common::Error at = error; !at.Empty(); at = at.Reason()) codes.push_back(at.Code());
  return codes;
}

// The progress pairs a complete run reports, in order. Tests compare the whole list, so a missing,
// repeated or reordered step fails them.
const std::vector<std::pair<uint64_t, uint64_t>> kSteps{{0, 100}, {80, 100}, {90, 100}, {100, 100}};

class ChangeOnImages : public OperationsTesting::ImageComputerTest {
 protected:
  // The makers are set through free functions, so what is installed there is not tied to the
  // fixture's life. Both slots get default-constructed makers before the base fixture closes down.
  void TearDown() override {
    (void)Ops::InstallAlgorithmMakers(false, Ops::AlgorithmMakers());
    (void)Ops::InstallAlgorithmMakers(true, Ops::AlgorithmMakers());
    ImageComputerTest::TearDown();
  }
  // Lays out a single disk from one sfdisk script. Tests that loop over cases call it again on
  // each pass, after CloseLocalComputer.
  void Open(const std::string& script) {
    OpenOver({script});
    image = dir_ / "disk0.img";
  }
  // A virtual stage over a copy of the local computer.
  WiseObject<Fdisk::ComputerImpl> OpenVirtual() {
    // The stage is kept in a member because the computer returned below is reached through it and
    // the change is later built on it. A second call replaces the earlier stage.
    planning = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->CreateVirtualStage(1));
    EXPECT_TRUE(planning);
    // ASSERT macros cannot be used in a function that returns a value, so a failed cast is
    // recorded and an empty object returned; callers assert on the result.
    if (!planning) return WiseObject<Fdisk::ComputerImpl>();
    EXPECT_EQ(planning->OpenLocalComputer(nullptr).Code(), 0u);
    return planning->GetLocalComputerImpl().Lock();
  }
  // The bag names the computer and the portion but carries no request; the test adds that
  // afterwards. Computer and portion must belong together: for a virtual run both come from the
  // copy.
  static Bag BagFor(const Fdisk::ComputerImpl& on, const Fdisk::PortionImpl& portion) {
    Bag bag;
    Fdisk::SetComputerVars(bag, on);
    Fdisk::SetPortionVars(bag, portion);
    return bag;
  }
  // Looks the portion up by its first sector. If none is there, the failure is recorded and an
  // empty bag returned, so that no null portion is dereferenced.
  Bag BagAt(const Fdisk::ComputerImpl& on, uint64_t start) {
    const WiseObject<Fdisk::PortionImpl> portion = PortionAt(on, start);
    EXPECT_TRUE(portion) << "no portion at " << start;
    return portion ? BagFor(on, *portion) : Bag();
  }
  // Built by the stage's own factory, as the commands build it.
  static std::unique_ptr<Ops::Change> Make(Fdisk::StageImpl& on, const Bag& bag, Ops::Observer* observer) {
    return on.MakeChange(bag, observer);
  }
  std::string Dump() const {
    std::string dump = TestSupport::ToolOutput({"sfdisk", "--dump", image});
    // The header names the image's path and identifier; only the entries matter.
    std::istringstream lines(dump);
    // Only lines with "start=" are partition entries. Each is cut after its first colon, which
    // drops the device name but keeps the blank that follows; this is why the expected texts begin
    // with a space.
    std::string entries;
    for (std::string line; std::getline(lines, line);)
      if (line.find("start=") != std::string::npos) entries += line.substr(line.find(':') + 1) + "\n";
    return entries;
  }

  // The path of the disk under test, read by Dump, by the verification and by the digests.
  std::string image;
  // Set by OpenVirtual and empty until then, so a test may dereference it only after OpenVirtual
  // has returned a computer.
  WiseObject<Fdisk::StageImpl> planning;
};

TEST_F(ChangeOnImages, TheRealRunMovesTheActiveFlagAndAnswersTheChangedPortion) {
  Open("start=2048, size=4096, type=83\nstart=6144, size=4096, type=83, bootable\n");
  // The partition at 2048 is inactive and the one at 6144 is active, so one request has to set the
  // flag here and also clear it there.
  Bag bag = BagAt(*local_, 2048);
  (void)bag.Set(Fdisk::PS::DefaultKeys::kActiveFlag, true);
  RecordingObserver observer;
  std::unique_ptr<Ops::Change> change = Make(*real_, bag, &observer);
  // The factory returns the interface; the cast shows that the class behind it is ChangeImpl.
  ASSERT_NE(dynamic_cast<Ops::ChangeImpl*>(change.get()), nullptr);
  EXPECT_EQ(change->GetEstimate(), 1u);
  // There is no result before the run: asking for it throws, and CodeOf turns the thrown error
  // into its code.
  EXPECT_EQ(CodeOf([&] { change->GetChangedPortion(); }), 0x101C09u);

  const Common::Error changed = change->Execute();
  ASSERT_EQ(changed.Code(), 0u) << Fdisk::Log::ErrorToString(changed);
  // Read back by sfdisk from the image, so this checks the bytes written and not the engine's own
  // model.
  EXPECT_EQ(Dump(),
            " start=        2048, size=        4096, type=83, bootable\n"
            " start=        6144, size=        4096, type=83\n");
  EXPECT_EQ(SchemeTests::SfdiskVerify(image), "");
  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].first, 14u);
  EXPECT_TRUE(observer.events[0].second.Has(Fdisk::PS::DefaultKeys::kActiveFlag));
  EXPECT_EQ(observer.progress, kSteps);
  // The computer is not reopened: the handle answered must be found in the same model that was
  // open during the run.
  const WiseObject<Fdisk::PortionImpl> after = local_->FindPortion(change->GetChangedPortion()).Lock();
  ASSERT_TRUE(after);
  // The portion found is the one the request named, not the one that lost the flag. The two calls
  // below check only that the other result handles can be asked for without an exception.
  EXPECT_EQ(after->GetExtents().begin()->GetBegin(), 2048u);
  (void)change->GetSecondResultHandle();
  (void)change->GetThirdResultHandle();
}

TEST_F(ChangeOnImages, AVirtualRunChangesTheModelAndLeavesTheImageAsItWas) {
  Open("start=2048, size=4096, type=83\nstart=6144, size=4096, type=83, bootable\n");
  // A digest of the whole image, so a write anywhere on the disk would show, not only one in the
  // partition table.
  const std::string before = OperationsTesting::Sha256(image);
  const WiseObject<Fdisk::ComputerImpl> copy = OpenVirtual();
  ASSERT_TRUE(copy);
  // The portion is looked up in the copy, because the bag must name the computer of the stage that
  // runs the change.
  Bag bag = BagAt(*copy, 2048);
  (void)bag.Set(Fdisk::PS::DefaultKeys::kActiveFlag, true);
  RecordingObserver observer;
  std::unique_ptr<Ops::Change> change = Make(*planning, bag, &observer);
  ASSERT_NE(dynamic_cast<Ops::ChangeImpl*>(change.get()), nullptr);
  EXPECT_EQ(dynamic_cast<Ops::ChangeImpl*>(change.get())->GetStageKind(), Ops::kVirtualStageKind);

  const Common::Error changed = change->Execute();
  ASSERT_EQ(changed.Code(), 0u) << Fdisk::Log::ErrorToString(changed);
  const WiseObject<Fdisk::PortionImpl> active = copy->FindPortion(change->GetChangedPortion()).Lock();
  ASSERT_TRUE(active);
  // The location is borrowed from the portion, so active has to stay alive while the pointer is
  // used. A location that is not of the MBR kind gives null.
  const auto* location = dynamic_cast<const Fdisk::PS::MbrLocation*>(&active->GetPsPortion().GetLocation());
  ASSERT_NE(location, nullptr);
  EXPECT_TRUE(location->IsActive());
  // The virtual run reports as the real one does.
  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].first, 14u);
  EXPECT_EQ(observer.progress, kSteps);
  EXPECT_EQ(OperationsTesting::Sha256(image), before);
  // sfdisk still finds the flag on the old partition at 6144, while the model already shows it on
  // the one at 2048.
  EXPECT_NE(Dump().find("6144, size=        4096, type=83, bootable"), std::string::npos);
}

TEST_F(ChangeOnImages, PlacingOrSizingIsRefusedAfterTheLookupsAndOnlySchemeVolumesAreChanged) {
  // A second disk without a partition table.
  const std::string blank = dir_ / "blank.img";
  // Open lays out one disk only, so the two images are made by hand here: 8 MiB left without a
  // table, and 32 MiB that gets one.
  PlatformTest::MakeSparse(blank, 8u << 20);
  image = dir_ / "disk0.img";
  PlatformTest::MakeSparse(image, 32u << 20);
  const TestSupport::RunResult made = TestSupport::RunProgram(
      {PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", image}, "label: dos\nstart=2048, size=4096, type=83\n");
  ASSERT_EQ(made.status, 0) << made.err;
  // Both images must exist, and the first must have its table, before the manifest is set and the
  // computer opened, since the model is read from them.
  SetManifest({image + " 512", blank + " 512"});
  OpenLocalComputer();
  const std::string before = OperationsTesting::Sha256(image);
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas below capture nothing.
    void (*add)(Bag&);
  };
  const std::vector<Case> cases{
      {"Start", [](Bag& b) { (void)b.Set(Fdisk::PS::DefaultKeys::kStart, uint64_t{4096}); }},
      {"Size", [](Bag& b) { (void)b.Set(Fdisk::PS::DefaultKeys::kSize, uint64_t{2048}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingObserver observer;
    // A new bag for each case, so that the key added by one case does not reach the next. The
    // active flag alone is a request that succeeds elsewhere, which leaves the start or the size
    // as the cause of the refusal.
    Bag bag = BagAt(*local_, 2048);
    (void)bag.Set(Fdisk::PS::DefaultKeys::kActiveFlag, true);
    c.add(bag);
    std::unique_ptr<Ops::Change> change = Make(*real_, bag, &observer);
    // The chain has a single entry: this refusal comes out unwrapped, unlike the one for the raw
    // disk below.
    EXPECT_EQ(Chain(change->Execute()), std::vector<uint32_t>{0x100404});
    // The run had started: the event and the first step were reported.
    EXPECT_EQ(observer.events.size(), 1u);
    // A failed run leaves no result, so the query throws as it does before a run.
    EXPECT_EQ(CodeOf([&] { change->GetChangedPortion(); }), 0x101C09u);
    EXPECT_EQ(OperationsTesting::Sha256(image), before);
  }

  // The space of a disk without a table lies in no scheme of those.
  WiseObject<Fdisk::PortionImpl> raw;
  // The handles are weak, so each is locked and tested first, and the location is checked before
  // the scheme type is asked for. If several portions match, the last one stays.
  for (const auto& entry : local_->GetPortions()) {
    const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    if (portion && portion->HasLocation() && portion->GetSchemeType() == Fdisk::PS::Type::kRaw) raw = portion;
  }
  ASSERT_TRUE(raw);
  const std::string blankBefore = OperationsTesting::Sha256(blank);
  RecordingObserver observer;
  std::unique_ptr<Ops::Change> change = Make(*real_, BagFor(*local_, *raw), &observer);
  // The refusal 0x100401 is the inner reason here and 0x103027 the error around it. With no event
  // reported, this differs from the start and size cases, where the run had begun.
  EXPECT_EQ(Chain(change->Execute()), (std::vector<uint32_t>{0x103027, 0x100401}));
  EXPECT_TRUE(observer.events.empty()) << "refused before the run";
  EXPECT_EQ(OperationsTesting::Sha256(blank), blankBefore);
}

TEST_F(ChangeOnImages, TheTextsNameThePortionForWhichTheChangeRuns) {
  Open("start=2048, size=4096, type=83\n");
  const Bag bag = BagAt(*local_, 2048);
  // The handle's number is taken from the bag instead of being written out, so the test does not
  // depend on how the model numbers its portions.
  const std::string number = std::to_string(bag.Get(Fdisk::ObjectKeys::kPortionHandle).GetNumber());
  // Decimal digits are ASCII, so widening each char to a char16_t gives the same text in UTF-16.
  const std::u16string digits(number.begin(), number.end());
  // Built directly, because the text methods are called on ChangeImpl itself. Nothing is executed,
  // so no observer is needed.
  Ops::ChangeImpl change(*real_, bag, nullptr, Ops::kRealStageKind);
  EXPECT_EQ(change.GetStartedText(), u"The change operation for portion " + digits + u" started");
  EXPECT_EQ(change.GetCompletedText(), u"The change operation for portion " + digits + u" completed");
  EXPECT_EQ(change.GetFailedText(), u"The change operation for portion " + digits + u" failed");

  // This bag names the computer but no portion. Construction still succeeds; only asking for a
  // text throws.
  Bag nameless;
  Fdisk::SetComputerVars(nameless, *local_);
  Ops::ChangeImpl unnamed(*real_, nameless, nullptr, Ops::kRealStageKind);
  // The three getters share one signature, so they can be listed as member pointers and called in
  // turn on the same object.
  for (const auto& text : {&Ops::ChangeImpl::GetStartedText, &Ops::ChangeImpl::GetCompletedText,
                           &Ops::ChangeImpl::GetFailedText})
    EXPECT_EQ(CodeOf([&] { (unnamed.*text)(); }), 0x100803u);
}

// sfdisk places the logical partition 2048 sectors after its EBR, which
// opens the extended partition.
const char kLogicalScript[] =
    "start=2048, size=4096, type=83\n"
    "start=8192, size=16384, type=5\n"
    "start=10240, size=4096, type=83\n";

// Two primary partitions with nothing free between them.
const char kBehindScript[] =
    "start=2048, size=4096, type=83\n"
    "start=6144, size=4096, type=83\n";

// The conversions the MBR table makes, each within one recording and one
// repair of the boot configuration.
TEST_F(ChangeOnImages, PartitionsTurnPrimaryOrLogicalWithinTheBootRestoreBracket) {
  struct Case {
    const char* name;
    std::string script;
    // The first sector of the partition to convert, by which BagAt finds it.
    uint64_t start;
    // The state asked for, not the present one: true turns a logical partition into a primary one.
    bool primary;
    // In the second case the extended partition begins at 1920, 128 sectors before the data, and
    // its size grows by the same 128, from 8192 to 8320. Both entries therefore end at sector
    // 10240.
    std::string dump;
    uint64_t changedStart;
  };
  const std::vector<Case> cases{
      // The primary partition keeps its sectors; the emptied extended
      // partition goes.
      {"logical to primary", kLogicalScript, 10240, true,
       " start=        2048, size=        4096, type=83\n"
       " start=       10240, size=        4096, type=83\n",
       10240},
      // The disk's first MiB is free: the EBR goes there and the partition
      // stays where it is.
      {"primary to logical", "start=2048, size=8192, type=83\n", 2048, false,
       " start=        1920, size=        8320, type=5\n"
       " start=        2048, size=        8192, type=83\n",
       2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.script);
    // Created anew on each pass, so the log starts empty, and put in place before the change is
    // built and run.
    Fakes::ScopedFakeBootRestore boot;
    Bag bag = BagAt(*local_, c.start);
    (void)bag.Set(Fdisk::PS::DefaultKeys::kPrimaryFlag, c.primary);
    RecordingObserver observer;
    std::unique_ptr<Ops::Change> change = Make(*real_, bag, &observer);
    const Common::Error changed = change->Execute();
    ASSERT_EQ(changed.Code(), 0u) << Fdisk::Log::ErrorToString(changed);

    EXPECT_EQ(Dump(), c.dump);
    EXPECT_EQ(SchemeTests::SfdiskVerify(image), "");
    // The order matters as much as the calls. "destroy" is already there while the change object
    // still lives, so the holder's life ends with the run and not with the change.
    EXPECT_EQ(boot.log.calls, (std::vector<std::string>{"create", "record", "restore", "destroy"}));
    ASSERT_EQ(boot.log.stages.size(), 1u);
    // The holder is given the very stage on which the change was made.
    EXPECT_EQ(boot.log.stages[0], real_.get());
    const WiseObject<Fdisk::PortionImpl> after = local_->FindPortion(change->GetChangedPortion()).Lock();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->GetExtents().begin()->GetBegin(), c.changedStart);
    EXPECT_EQ(observer.progress, kSteps);
    // The change was built on the open stage, so it is released before the computer is closed; the
    // next pass then opens a new layout.
    change.reset();
    CloseLocalComputer();
  }
}

TEST_F(ChangeOnImages, AVirtualConversionTakesNoBootRestoreAndWritesNothing) {
  Open(kLogicalScript);
  Fakes::ScopedFakeBootRestore boot;
  const std::string before = OperationsTesting::Sha256(image);
  const WiseObject<Fdisk::ComputerImpl> copy = OpenVirtual();
  ASSERT_TRUE(copy);
  Bag bag = BagAt(*copy, 10240);
  (void)bag.Set(Fdisk::PS::DefaultKeys::kPrimaryFlag, true);
  std::unique_ptr<Ops::Change> change = Make(*planning, bag, nullptr);
  const Common::Error changed = change->Execute();
  ASSERT_EQ(changed.Code(), 0u) << Fdisk::Log::ErrorToString(changed);
  // Not even "create" is logged, so a virtual run makes no holder at all.
  EXPECT_TRUE(boot.log.calls.empty());
  const WiseObject<Fdisk::PortionImpl> primary = copy->FindPortion(change->GetChangedPortion()).Lock();
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->GetExtents().begin()->GetBegin(), 10240u);
  const auto* location = dynamic_cast<const Fdisk::PS::MbrLocation*>(&primary->GetPsPortion().GetLocation());
  ASSERT_NE(location, nullptr);
  // In the copy the partition keeps its first sector, 10240, and only its kind changes.
  EXPECT_TRUE(location->IsPrimary());
  EXPECT_EQ(OperationsTesting::Sha256(image), before);
}

// Where the bracket fails, the change fails with the bracket's error inside;
// the repair runs once whenever the recording succeeded, also after a failed
// conversion, and never twice.
TEST_F(ChangeOnImages, BootRestoreFailuresAndAFailedConversionComeOutOfTheChange) {
  struct Case {
    const char* name;
    const char* script;
    uint64_t start;
    bool primary;
    bool failRecord;
    bool failRestore;
    // The error codes from the outermost inwards. In the first two cases the inner code is that of
    // the scripted error; in the third it comes from the conversion itself.
    std::vector<uint32_t> chain;
    // A failed recording leaves out "restore", as there is nothing recorded to repair from.
    // "destroy" is expected in each case.
    std::vector<std::string> calls;
    // Whether the image differs afterwards. It is true in the first case although Execute fails:
    // the conversion was written before the repair failed and is not taken back.
    bool converted;
  };
  const std::vector<Case> cases{
      {"the repair fails after the conversion", kLogicalScript, 10240, true, false, true, {0x103027, 0x10C00A},
       {"create", "record", "restore", "destroy"}, true},
      {"the recording fails", kLogicalScript, 10240, true, true, false, {0x103027, 0x10C00A},
       {"create", "record", "destroy"}, false},
      // The EBR would land in the second partition, whose bytes no file
      // system claims: they cannot shrink, so the conversion throws before
      // it writes.
      {"the conversion fails", kBehindScript, 6144, false, false, false, {0x103027, 0x10303C},
       {"create", "record", "restore", "destroy"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.script);
    const std::string before = OperationsTesting::Sha256(image);
    Fakes::ScopedFakeBootRestore boot;
    // One error serves both failure points; the flags decide which call answers with it. With
    // neither flag set the fake keeps its own answers, as in the third case.
    const Common::Error scripted(COMMON_LINE_TAG, 0x10C00A, u"scripted boot restore failure");
    if (c.failRecord) boot.log.recordError = scripted;
    if (c.failRestore) boot.log.restoreError = scripted;
    Bag bag = BagAt(*local_, c.start);
    (void)bag.Set(Fdisk::PS::DefaultKeys::kPrimaryFlag, c.primary);
    std::unique_ptr<Ops::Change> change = Make(*real_, bag, nullptr);
    EXPECT_EQ(Chain(change->Execute()), c.chain);
    EXPECT_EQ(boot.log.calls, c.calls);
    // The holder must be gone on each failure path too, not only after a success.
    EXPECT_EQ(boot.log.liveHolders, 0);
    EXPECT_EQ(CodeOf([&] { change->GetChangedPortion(); }), 0x101C09u);
    // The comparison is against the expected flag, so the test fails both when an unexpected write
    // happens and when an expected one is missing.
    EXPECT_EQ(OperationsTesting::Sha256(image) != before, c.converted);
    change.reset();
    CloseLocalComputer();
  }
}

// A dynamic volume over the first partition's sectors, held by a
// dynamic-disk driver that records the change bags it is handed.
class MirrorsOnImages : public Fakes::StandardLdmDriverLeftOut, public ChangeOnImages {
 protected:
  // The base sets up first, since Open needs its directory. The driver is then filled while still
  // owned here, and handed to the computer last.
  void SetUp() override {
    ChangeOnImages::SetUp();
    Open("start=2048, size=8192, type=42\n");
    std::unique_ptr<Fakes::FakeLdmDriver> driver(new Fakes::FakeLdmDriver());
    // With exactly one device, the first entry of the map below is the disk just laid out.
    ASSERT_EQ(local_->GetDevices().size(), 1u);
    const uint32_t device = local_->GetDevices().begin()->first.GetNumber();
    // The model walks a dynamic volume's runs down to the disk's raw portion.
    (void)driver->AddGroupVolume(device, Ops::GetRawPortionId(*local_, device), 2048, 8192, Common::Guid(), 1);
    // The log is fetched while the driver is still held here. It is shared, so the tests can read
    // and script it after the driver has moved into the director.
    log = driver->GetChangeLog();
    // An empty error means success, so the driver accepts requests unless a test sets another
    // answer.
    log->answer = Common::Error();
    driver->SetComputer(local_->GetWeakSelf());
    // The id is read before the call that moves the driver; within one argument list the order of
    // reading and moving would not be fixed.
    const uint32_t id = driver->GetId().GetNumber();
    local_->GetDirector().AddDriver(id, std::move(driver));
    // The driver's volume enters the model only through this refresh, which therefore has to
    // follow AddDriver. The tests then find it with Dynamic.
    local_->RefreshLocked(nullptr);
  }
  // Finds the volume by its scheme type, which suffices because SetUp adds a single one. It works
  // on the copy as well as on the local computer, and gives an empty object if there is none.
  static WiseObject<Fdisk::PortionImpl> Dynamic(const Fdisk::ComputerImpl& on) {
    for (const auto& entry : on.GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (portion && portion->GetSchemeType() == Fdisk::PS::Type::kLdm) return portion;
    }
    return WiseObject<Fdisk::PortionImpl>();
  }

  std::shared_ptr<Fakes::LdmChangeLog> log;
};

TEST_F(MirrorsOnImages, MirrorAndColumnRequestsReachTheDynamicDiskDriverOnBothStages) {
  struct Case {
    const char* name;
    bool virtualStage;
    void (*request)(Bag&);
  };
  const std::vector<Case> cases{
      {"add a mirror", false, [](Bag& b) { (void)b.Set(Fdisk::LdmKeys::AddMirror, true); }},
      {"remove a mirror", false, [](Bag& b) { (void)b.Set(Fdisk::LdmKeys::RemoveMirror, true); }},
      {"replace a column", false,
       [](Bag& b) {
         (void)b.Set(Fdisk::LdmKeys::ReplaceColumn, true);
         (void)b.Set(Fdisk::LdmKeys::StripeIndex, Fdisk::ULong32{2});
       }},
      {"add a mirror on a virtual stage", true, [](Bag& b) { (void)b.Set(Fdisk::LdmKeys::AddMirror, true); }},
  };
  // Taken once for all cases: the fake driver only records the requests, so the image must be the
  // same after the last case as before the first.
  const std::string before = OperationsTesting::Sha256(image);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log outlives a pass of the loop, so it is emptied for the count of two below to hold.
    log->changes.clear();
    WiseObject<Fdisk::ComputerImpl> on = local_;
    if (c.virtualStage) on = OpenVirtual();
    ASSERT_TRUE(on);
    // Searched again on the computer in use: on a virtual stage the bag must name the copy's
    // portion, not the local one.
    const WiseObject<Fdisk::PortionImpl> volume = Dynamic(*on);
    ASSERT_TRUE(volume);
    Bag bag = BagFor(*on, *volume);
    c.request(bag);
    std::unique_ptr<Ops::Change> change = Make(c.virtualStage ? *planning : *real_, bag, nullptr);
    const Common::Error changed = change->Execute();
    ASSERT_EQ(changed.Code(), 0u) << Fdisk::Log::ErrorToString(changed);
    // The trial on a copy of the driver, then the change itself.
    ASSERT_EQ(log->changes.size(), 2u);
    for (const Bag& seen : log->changes) {
      // Each recorded bag is compared with the one sent, an absent key counting as false. A
      // request that arrived with a further flag set would fail here just like a lost one.
      EXPECT_EQ(seen.GetOr(Fdisk::LdmKeys::AddMirror, false), bag.GetOr(Fdisk::LdmKeys::AddMirror, false));
      EXPECT_EQ(seen.GetOr(Fdisk::LdmKeys::RemoveMirror, false), bag.GetOr(Fdisk::LdmKeys::RemoveMirror, false));
      EXPECT_EQ(seen.GetOr(Fdisk::LdmKeys::ReplaceColumn, false), bag.GetOr(Fdisk::LdmKeys::ReplaceColumn, false));
      // Only the column case sends an index. Presence is compared first, so that Get is called
      // only on a bag that has the key.
      EXPECT_EQ(seen.Has(Fdisk::LdmKeys::StripeIndex), bag.Has(Fdisk::LdmKeys::StripeIndex));
      if (seen.Has(Fdisk::LdmKeys::StripeIndex)) { EXPECT_EQ(seen.Get(Fdisk::LdmKeys::StripeIndex).value, 2u); }
      // The driver is told the volume by its portion id, which the caller's own bag was not
      // explicitly given here.
      EXPECT_EQ(seen.Get(Fdisk::ObjectKeys::kPortionID), volume->GetId());
    }
    // The volume is searched for anew after the run, and the handle answered must lead to that
    // same portion.
    EXPECT_EQ(on->FindPortion(change->GetChangedPortion()).Lock(), Dynamic(*on));
  }
  EXPECT_EQ(OperationsTesting::Sha256(image), before);
}

TEST_F(MirrorsOnImages, TheDriversRefusalOnTheTrialStopsTheChangeBeforeItRuns) {
  // Replaces the accepting answer from SetUp, so the trial itself is refused.
  log->answer = Fakes::StubPsDriver::NotImplemented();
  const WiseObject<Fdisk::PortionImpl> volume = Dynamic(*local_);
  ASSERT_TRUE(volume);
  Bag bag = BagFor(*local_, *volume);
  (void)bag.Set(Fdisk::LdmKeys::AddMirror, true);
  RecordingObserver observer;
  std::unique_ptr<Ops::Change> change = Make(*real_, bag, &observer);
  // The same chain as for a disk without a table: to the caller, a driver's refusal on the trial
  // looks like a volume that no scheme can change.
  EXPECT_EQ(Chain(change->Execute()), (std::vector<uint32_t>{0x103027, 0x100401}));
  EXPECT_EQ(log->changes.size(), 1u) << "the trial only";
  EXPECT_TRUE(observer.events.empty());
}

// A dynamic volume's type belongs to the dynamic-disk driver's records, which
// a change of type does not reach.
TEST_F(MirrorsOnImages, AChangeOfTypeOnADynamicVolumeIsRefusedBeforeTheDriverIsAsked) {
  const WiseObject<Fdisk::PortionImpl> volume = Dynamic(*local_);
  ASSERT_TRUE(volume);
  Bag bag = BagFor(*local_, *volume);
  (void)bag.Set(Fdisk::PS::DefaultKeys::kType, Fdisk::ULong32{0x83});
  log->changes.clear();
  const std::string before = OperationsTesting::Sha256(image);
  std::unique_ptr<Ops::ChangeType> change = real_->MakeChangeType(bag, nullptr);
  ASSERT_TRUE(change);
  // The refusal 0x100401 lies two levels deep here, under 0x103013 twice, whereas a refused Change
  // wraps it once in 0x103027.
  EXPECT_EQ(Chain(change->Execute()), (std::vector<uint32_t>{0x103013, 0x103013, 0x100401}));
  EXPECT_TRUE(log->changes.empty());
  EXPECT_EQ(OperationsTesting::Sha256(image), before);
}

// The real stage's mirror requests leave the volume's mount points to the
// dynamic-disk driver; every other change asks the systems for them first.
TEST_F(MirrorsOnImages, OnlyARealMirrorRequestLeavesTheSystemsUnasked) {
  std::vector<std::string> calls;
  const WiseObject<Fakes::FakeMountingSystem> system(new Fakes::FakeMountingSystem(local_.get(), "offline", &calls));
  // Registered before the changes are made, so that the computer has a system to ask for mount
  // points.
  local_->GetOSManagerImpl().AddOperatingSystem(system);
  const WiseObject<Fdisk::PortionImpl> volume = Dynamic(*local_);
  ASSERT_TRUE(volume);
  system->points[volume->GetHandle()] = Fakes::Points({u"E:\\"});
  // Any request for the mount points now fails with this code, which makes the asking itself
  // visible in the result of a change.
  system->getError = Common::Error(COMMON_LINE_TAG, 0x10C00B, u"scripted mount-point failure");

  // Asked before the change: the failure stops the run unwrapped.
  Bag other = BagFor(*local_, *volume);
  (void)other.Set(Fdisk::PS::DefaultKeys::kActiveFlag, true);
  log->changes.clear();
  EXPECT_EQ(Chain(Make(*real_, other, nullptr)->Execute()), std::vector<uint32_t>{0x10C00B});
  // The one entry shows the order: the driver's trial comes first, then the systems are asked, and
  // their failure keeps the change itself from the driver.
  EXPECT_EQ(log->changes.size(), 1u) << "the trial only";

  Bag mirror = BagFor(*local_, *volume);
  (void)mirror.Set(Fdisk::LdmKeys::AddMirror, true);
  // The scripted failure is still in force, so success here means that the mount points were not
  // asked for.
  const Common::Error added = Make(*real_, mirror, nullptr)->Execute();
  EXPECT_EQ(added.Code(), 0u) << Fdisk::Log::ErrorToString(added);
  // The list is not cleared between the two changes, so it speaks for both: neither the stopped
  // one nor the mirror request left a recorded call.
  EXPECT_TRUE(calls.empty());
}

}  // namespace
