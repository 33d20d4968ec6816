// The resize operation through the stages' factories over sparse images
// that sfdisk lays out: a virtual Execute predicts the entry and writes
// nothing, the real one writes what sfdisk and sgdisk then read, reports
// its event before the first write, hands the resizer its progress
// callback and brackets the change with the boot-restore record, also
// when the algorithm refuses. The estimate divides by a measured speed
// only when there is one.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/trace.h"
#include "engine/core/base/log.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/operations/data-moving/data_moving_frame.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/operations/plain_resize.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/fakes/fake_boot_restore.h"
#include "tests/fakes/fake_fs_policy.h"
#include "tests/support/debug_lines.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
using ResizeTesting::Bag;
using TestSupport::CodeOf;
namespace Ops = Fdisk::Operations;

using TestSupport::Holds;
using TestSupport::Lines;

// Copies each char into one 16-bit unit without decoding, which gives the right text for ASCII
// input only. The operation texts compared below are ASCII.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Remembers what the image held when the event came.
class EventObserver : public OperationsTesting::RecordingObserver {
 public:
  // The hash is taken before the base class records the event, so it shows the image as it stood
  // when the operation called. One hash is pushed per event, which keeps shas and events at the
  // same index. An observer without an image pushes an empty string, so the virtual run needs no
  // file.
  uint32_t OnEvent(uint32_t event, const Bag& data, Bag& reply) override {
    shas.push_back(image.empty() ? std::string() : OperationsTesting::Sha256(image));
    return RecordingObserver::OnEvent(event, data, reply);
  }
  std::string image;
  std::vector<std::string> shas;
};

// Builds the piece of an sfdisk dump line that gives a partition's place, with both numbers
// right-aligned to 12 columns. Entry(2048, 16384) pads 2048 with 8 blanks and 16384 with 7. A
// number of more than 12 digits would make the unsigned width wrap, so callers stay below that.
std::string Entry(uint64_t start, uint64_t size) {
  const std::string a = std::to_string(start), b = std::to_string(size);
  return "start=" + std::string(12 - a.size(), ' ') + a + ", size=" + std::string(12 - b.size(), ' ') + b;
}

class ResizeOperation : public ResizeTesting::ResizeImageTest {
 protected:
  // The operation's bag: the request, with the portion under "Source".
  static Bag OperationBag(const Bag& portion, const Bag& request) {
    // The request is copied first and the portion's handles only fill what it lacks. A request
    // that is itself the bag of another partition or free area therefore keeps its own handles as
    // the destination, while "Source" names the portion to resize.
    Bag bag(request);
    if (!bag.Has(Fdisk::ObjectKeys::kComputerHandle)) {
      Fdisk::NamedVars::CopyVar(bag, portion, Fdisk::ObjectKeys::kComputerHandle);
      Fdisk::NamedVars::CopyVar(bag, portion, Fdisk::ObjectKeys::kComputerID);
    }
    // Asked separately from the computer, because a request may bring either one without the
    // other.
    if (!bag.Has(Fdisk::ObjectKeys::kPortionHandle)) {
      Fdisk::NamedVars::CopyVar(bag, portion, Fdisk::ObjectKeys::kPortionHandle);
      Fdisk::NamedVars::CopyVar(bag, portion, Fdisk::ObjectKeys::kPortionID);
    }
    (void)bag.Set(Fdisk::OperationKeys::Source, portion);
    return bag;
  }
  static std::unique_ptr<Ops::Resize> Build(Fdisk::StageImpl& on, const Bag& bag, Ops::Observer* observer) {
    return on.MakeResize(bag, observer);
  }
  // The factories return the interface, while the tests also need the stage kind, the texts and
  // the check. The cast is to a reference, so an object of another type throws std::bad_cast
  // instead of giving null.
  static Ops::ResizeImpl& Impl(Ops::Resize& resize) { return dynamic_cast<Ops::ResizeImpl&>(resize); }
  // Where the operation's resulting portion lies on `on`.
  static std::pair<uint64_t, uint64_t> Placed(Ops::Resize& resize, const Fdisk::ComputerImpl& on) {
    // The handle is looked up on the computer passed in, so a virtual result has to be sought on
    // the copy and a real one on the local computer. Asking for the handle throws as long as the
    // operation has no result.
    const WiseObject<Fdisk::PortionImpl> result = on.FindPortion(resize.GetResultPortionHandle()).Lock();
    EXPECT_TRUE(result);
    // EXPECT_TRUE records a failure and goes on, so a missing portion must be caught here before
    // it is dereferenced. The pair of zeros matches no row of the tests, so a portion with no
    // extent or several extents fails the caller's comparison as well.
    if (!result || result->GetExtents().size() != 1) return {0, 0};
    return {result->GetExtents().begin()->GetBegin(), result->GetExtents().begin()->GetSize()};
  }
};

Bag RawRequest(uint64_t start, uint64_t size) {
  // Takes the rig's request for this place and sets the file-system type to 0 on top of it.
  Bag request = ResizeTesting::ResizeImageTest::Request(start, size);
  (void)request.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(0));
  return request;
}

// The first partition covers sectors 2048 to 10239 and the second starts at 32768. The gap between
// them holds both the grown partition, which ends before 18432, and the moved one, which covers
// 18432 to 26623.
const char* const kTwoPartitions =
    "start=2048, size=8192, type=L\n"
    "start=32768, size=4096, type=L\n";
// Half of the first partition's 8192 sectors and less than the 6144 it is shrunk to, so the FAT
// fits inside the partition in each row below.
constexpr uint64_t kFatSectors = 4096;

TEST_F(ResizeOperation, AVirtualThenARealExecuteGiveTheEntryTheToolsRead) {
  struct Row {
    const char* what;
    uint64_t start;
    uint64_t size;
  };
  // The move starts at 18432, beyond the old end at 10240, so source and target do not overlap.
  // The grow and the shrink keep the start and change the size alone.
  const std::vector<Row> rows{
      {"grow", 2048, 16384},
      {"shrink", 2048, 6144},
      {"move", 18432, 8192},
  };
  for (const char* label : {"dos", "gpt"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(label) + ": " + row.what);
      // Each row lays out a new image, because the real run at the end of the previous row changed
      // the old one. The FAT is written before Open, so the engine finds it there from the start.
      OpenImages(label, {kTwoPartitions});
      MakeFat(images[0], 2048, kFatSectors);
      Open();
      // Taken after Open, so that the comparisons below cover just what the two runs do.
      const std::string before = OperationsTesting::Sha256(images[0]);
      const Bag request = RawRequest(row.start, row.size);
      Fakes::ScopedFakeBootRestore bracket;

      const WiseObject<Fdisk::ComputerImpl> copy = OpenVirtual();
      ASSERT_TRUE(copy);
      EventObserver planned;
      // The bag is built from the copy's own portion and goes to the planning stage that belongs
      // to the copy. Stage, computer and handles have to match, here as in the real run below.
      std::unique_ptr<Ops::Resize> virtualRun = Build(*planning, OperationBag(BagAt(*copy, 2048), request), &planned);
      ASSERT_EQ(Impl(*virtualRun).GetStageKind(), Ops::kVirtualStageKind);
      const Common::Error predicted = virtualRun->Execute();
      ASSERT_FALSE(predicted.Failed()) << Fdisk::Log::ErrorToString(predicted);
      EXPECT_EQ(Placed(*virtualRun, *copy), std::make_pair(row.start, row.size));
      // The predicted place has already been checked on the copy, so an unchanged hash shows that
      // the plan lives in the model alone.
      EXPECT_EQ(OperationsTesting::Sha256(images[0]), before);
      // A virtual run reports nothing; it checks the boot configuration as
      // the real run will, so a refusal comes before any write.
      const std::vector<std::string> bracketed{"create", "record", "restore", "destroy"};
      EXPECT_TRUE(planned.events.empty());
      EXPECT_EQ(bracket.log.calls, bracketed);
      // One fake bracket serves both runs, so its calls are cleared here. Otherwise the real run's
      // list would start with the four calls of the virtual one.
      bracket.log.calls.clear();

      EventObserver observer;
      // The path must be set before Execute, since the observer hashes the image from inside the
      // event.
      observer.image = images[0];
      std::unique_ptr<Ops::Resize> realRun = Build(*real_, OperationBag(BagAt(*local_, 2048), request), &observer);
      ASSERT_EQ(Impl(*realRun).GetStageKind(), Ops::kRealStageKind);
      const Common::Error done = realRun->Execute();
      ASSERT_FALSE(done.Failed()) << Fdisk::Log::ErrorToString(done);
      // The virtual run changed only its copy, so the local computer still had the portion at 2048
      // and the real run has to reach the same place by itself.
      EXPECT_EQ(Placed(*realRun, *local_), std::make_pair(row.start, row.size));
      ASSERT_EQ(observer.events.size(), 1u);
      EXPECT_EQ(observer.events[0].first, 0u);
      EXPECT_EQ(observer.shas.at(0), before) << "a write came before the event";
      EXPECT_EQ(bracket.log.calls, bracketed);
      const std::string dump = Dump();
      EXPECT_NE(dump.find(Entry(row.start, row.size)), std::string::npos) << dump;
      // Each label is verified with the tool that fits it, sfdisk for dos and sgdisk for gpt. An
      // empty answer means that the tool had no complaint.
      EXPECT_EQ(std::string(label) == "dos" ? SchemeTests::SfdiskVerify(images[0]) : SchemeTests::SgdiskVerify(images[0]),
                "");
      // The check reads at the new start, so in the move row it passes only if the FAT's sectors
      // were copied to 18432. In the other rows it shows that the data in place was left intact.
      EXPECT_EQ(Fsck(row.start, kFatSectors), "");
      // The planning stage is released before the local computer is closed, and both are gone
      // before the next row opens new ones.
      planning.reset();
      CloseLocalComputer();
    }
  }
}

// What the file-system change is handed on each stage: the resizer's
// callback on the real one only, and the caller's cancel flag on both (a
// real plain resize holds back its writes until its record is complete, so
// a stop before that leaves the old state).
TEST_F(ResizeOperation, TheFileSystemChangeSeesTheCallbackAndTheCancelFlagAsTheStageAllows) {
  OpenImages("dos", {kTwoPartitions});
  Open();
  Fakes::ScopedFakeBootRestore bracket;
  // What one resize request carried. The flag is kept as a pointer, because the test asks whether
  // the caller's own flag arrived and not what value it had.
  struct Seen {
    bool callback = false;
    const volatile bool* cancel = nullptr;
  };
  // Puts a scripted file system on the portion at 2048 of the given computer. It is called once
  // for each computer, since the copy and the local computer have separate portion objects. The
  // ASSERT inside leaves just this lambda and not the test.
  const auto install = [](const Fdisk::ComputerImpl& on, std::vector<Seen>& seen) {
    const WiseObject<Fdisk::PortionImpl> portion = PortionAt(on, 2048);
    ASSERT_TRUE(portion);
    // The range runs from the first sector to the start plus the size, 2048 to 10240, and agrees
    // with the Start and Size answered below. The raw pointer is used for scripting until
    // SetFsHolder receives it in a WiseObject.
    Fakes::FakeFsHolder* holder = new Fakes::FakeFsHolder(Fdisk::FS::SectorRange{2048, 2048 + 8192});
    Fdisk::FS::Information& answer = holder->policy->answer;
    answer.level = Fdisk::FS::Levels::kChecked;
    answer.info.Start = 2048;
    answer.info.Size = answer.info.FSSize = 8192;
    answer.info.SectorSize = 512;
    // Stands in for the file-system change. It notes what it was handed, then answers with the
    // requested target as the outcome, so the operation can go on as if the change had worked
    // exactly as asked. It writes into the caller's vector, which has to live until Execute
    // returns.
    holder->policy->onResize = [&seen](Fdisk::FS::ResizeRequest& request) {
      seen.push_back(Seen{request.parameters.Callback != nullptr, request.cancel});
      Fdisk::FS::Information planned;
      planned.level = Fdisk::FS::Levels::kChecked;
      planned.info = request.target;
      *request.info = planned;
    };
    portion->SetFsHolder(WiseObject<Fdisk::FS::Holder>(holder));
  };
  // The flag stays false throughout, so neither run is stopped and the address is what the test
  // follows.
  bool volatile flag = false;
  const auto withFlag = [&flag](Bag bag) {
    (void)bag.Set(Fdisk::OperationKeys::CancelFlag, &flag);
    return bag;
  };
  const WiseObject<Fdisk::ComputerImpl> copy = OpenVirtual();
  ASSERT_TRUE(copy);
  struct Run {
    const char* stage;
    Fdisk::StageImpl* on;
    const Fdisk::ComputerImpl* computer;
    bool callback;
    bool flagReached;
  };
  // The two rows differ in the callback alone. The cancel flag is expected on both stages.
  for (const Run& run : std::vector<Run>{{"virtual", planning.get(), copy.get(), false, true},
                                         {"real", real_.get(), local_.get(), true, true}}) {
    SCOPED_TRACE(run.stage);
    std::vector<Seen> seen;
    install(*run.computer, seen);
    // The flag is set in the portion's bag, which becomes "Source", and in the outer bag too. The
    // request moves the start from 2048 to 4096 and keeps the size, so the new place overlaps the
    // old one.
    const Bag bag = withFlag(OperationBag(withFlag(BagAt(*run.computer, 2048)), Request(4096, 8192)));
    std::unique_ptr<Ops::Resize> resize = Build(*run.on, bag, nullptr);
    const Common::Error done = resize->Execute();
    ASSERT_FALSE(done.Failed()) << Fdisk::Log::ErrorToString(done);
    // One request per run also makes it right to look at the first entry alone.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].callback, run.callback);
    EXPECT_EQ(seen[0].cancel == &flag, run.flagReached);
  }
  planning.reset();
  CloseLocalComputer();
}

// A refused resize still restores the systems' boot configuration, the
// failed text is logged, the operation's own failure wraps the algorithm's
// and no result is taken over; a restore failing after it does not hide it.
TEST_F(ResizeOperation, ARefusalStillClosesTheBracketAndLogsTheFailure) {
  OpenImages("dos", {kTwoPartitions});
  MakeFat(images[0], 2048, kFatSectors);
  Open();
  const std::string before = OperationsTesting::Sha256(images[0]);
  // Both rounds share one opened image. That works because the refused resize leaves it unchanged,
  // which the hash at the end of each round confirms.
  for (const bool restoreFails : {false, true}) {
    SCOPED_TRACE(restoreFails ? "the restore fails too" : "the restore succeeds");
    Fakes::ScopedFakeBootRestore bracket;
    // Set before Execute, because the restore takes place inside it.
    if (restoreFails) bracket.log.restoreError = Common::Error(COMMON_LINE_TAG, 0x10303B, u"restore failed");
    Lines lines;
    const Bag portion = BagAt(*local_, 2048);
    // The bag of the partition at 32768 serves as the request, so the outer bag names an occupied
    // place as the destination and "Source" names the partition at 2048. The algorithm refuses
    // this.
    std::unique_ptr<Ops::Resize> resize = Build(*real_, OperationBag(portion, BagAt(*local_, 32768)), nullptr);
    const Common::Error failed = resize->Execute();
    // The outer code is the resize's own and the reason is the algorithm's. Both stay the same in
    // the second round, where the restore's 0x10303B must not take their place.
    EXPECT_EQ(failed.Code(), 0x103016u) << Fdisk::Log::ErrorToString(failed);
    EXPECT_EQ(failed.Reason().Code(), 0x100C07u);
    EXPECT_EQ(bracket.log.calls, (std::vector<std::string>{"create", "record", "restore", "destroy"}));
    const std::string id = std::to_string(portion.Get(Fdisk::ObjectKeys::kPortionHandle).GetNumber());
    const std::vector<std::string> logged = Lines::Take();
    EXPECT_TRUE(Holds(logged, "The resize operation for portion " + id + " started"));
    EXPECT_TRUE(Holds(logged, "The resize operation for portion " + id + " failed"));
    // No result was taken over, so asking for the handle throws instead of returning an empty one.
    EXPECT_EQ(CodeOf([&] { (void)resize->GetResultPortionHandle(); }), 0x101C09u);
    EXPECT_EQ(OperationsTesting::Sha256(images[0]), before);
  }
  CloseLocalComputer();
}

// Free space on another disk takes a copy: the operation hands on the
// algorithm's map, the old portion to the copy.
TEST_F(ResizeOperation, TheReplacedObjectsAreTheAlgorithmsMap) {
  OpenImages("dos", {"start=2048, size=8192, type=da\n", ""});
  Open();
  Fakes::ScopedFakeBootRestore bracket;
  const WiseObject<Fdisk::PortionImpl> old = PortionAt(*local_, 2048);
  // Index 1 is the second disk, whose empty script leaves it without partitions, so its free space
  // can take the copy.
  const WiseObject<Fdisk::PortionImpl> free = LargestFree(*local_, 1);
  ASSERT_TRUE(old && free);
  std::unique_ptr<Ops::Resize> resize = Build(*real_, OperationBag(BagFor(*local_, *old), BagFor(*local_, *free)), nullptr);
  // The map is empty until the algorithm has run, so its contents below come from Execute.
  EXPECT_TRUE(resize->GetReplacedObjects().empty());
  const Common::Error done = resize->Execute();
  ASSERT_FALSE(done.Failed()) << Fdisk::Log::ErrorToString(done);
  const WiseObject<Fdisk::PortionImpl> made = local_->FindPortion(resize->GetResultPortionHandle()).Lock();
  ASSERT_TRUE(made);
  const Ops::ObjectMap replaced = resize->GetReplacedObjects();
  ASSERT_EQ(replaced.size(), 1u);
  // The key is the portion that was there before and the value is the one that replaced it.
  // Handles are compared, since the map need not hold the same wrapper objects as the test.
  EXPECT_EQ(replaced.begin()->first->GetHandle(), old->GetHandle());
  EXPECT_EQ(replaced.begin()->second->GetHandle(), made->GetHandle());
  EXPECT_EQ(SchemeTests::SfdiskVerify(images[1]), "");
  CloseLocalComputer();
}

// The check completes "Source" from the outer bag and keeps what it has.
TEST_F(ResizeOperation, TheCheckCompletesTheSourceBag) {
  OpenImages("dos", {kTwoPartitions});
  Open();
  const Bag portion = BagAt(*local_, 2048);
  const Bag other = BagAt(*local_, 32768);
  struct Case {
    const char* what;
    bool withSource;
    bool ownPortion;
  };
  // In the first case there is no "Source", so the check has to build one from the outer bag. In
  // the second it names the other partition without a computer, so the computer has to be added
  // and the partition left alone.
  for (const Case& c : std::vector<Case>{{"no source", false, false}, {"own portion", true, true}}) {
    SCOPED_TRACE(c.what);
    Bag bag = RawRequest(2048, 8192);
    for (const Bag* from : {&portion}) {
      Fdisk::NamedVars::CopyVar(bag, *from, Fdisk::ObjectKeys::kComputerHandle);
      Fdisk::NamedVars::CopyVar(bag, *from, Fdisk::ObjectKeys::kComputerID);
      Fdisk::NamedVars::CopyVar(bag, *from, Fdisk::ObjectKeys::kPortionHandle);
      Fdisk::NamedVars::CopyVar(bag, *from, Fdisk::ObjectKeys::kPortionID);
    }
    if (c.withSource) {
      Bag source;
      Fdisk::NamedVars::CopyVar(source, other, Fdisk::ObjectKeys::kPortionHandle);
      (void)bag.Set(Fdisk::OperationKeys::Source, source);
    }
    std::unique_ptr<Ops::Resize> resize = Build(*real_, bag, nullptr);
    // The check works on a copy of the operation's parameters and completes it in place. Its
    // return value is dropped, because this test is about the bag it leaves.
    Bag checked = Impl(*resize).GetParameters();
    (void)Impl(*resize).CheckParameters(checked);
    ASSERT_TRUE(checked.Has(Fdisk::OperationKeys::Source));
    const Bag source = checked.Get(Fdisk::OperationKeys::Source);
    const Bag& expected = c.ownPortion ? other : portion;
    EXPECT_EQ(source.Get(Fdisk::ObjectKeys::kPortionHandle), expected.Get(Fdisk::ObjectKeys::kPortionHandle));
    // The computer comes from the outer bag in both cases, as neither case supplied one under
    // "Source".
    EXPECT_EQ(source.Get(Fdisk::ObjectKeys::kComputerHandle), portion.Get(Fdisk::ObjectKeys::kComputerHandle));
  }
  // Without a portion the check names the missing partition.
  Bag empty;
  // The bag holds a computer and no portion, so the check gets past the first and fails on the
  // second. The missing portion appears as the reason under the resize's own code.
  Fdisk::NamedVars::CopyVar(empty, portion, Fdisk::ObjectKeys::kComputerHandle);
  std::unique_ptr<Ops::Resize> bare = Build(*real_, empty, nullptr);
  const Common::Error refused = Impl(*bare).CheckParameters(empty);
  EXPECT_EQ(refused.Code(), 0x103016u);
  EXPECT_EQ(refused.Reason().Code(), 0x101C09u);
  CloseLocalComputer();
}

// What a command hands over once its probe nested "Source": no aligner
// factory, which does not travel through the command's bag. The check reads
// the system's, and a GPT entry, which aligns by it, is placed on both
// stages.
TEST_F(ResizeOperation, ABagWithoutAnAlignerStillPlacesAGptEntry) {
  struct Row {
    const char* what;
    uint64_t start;
    uint64_t size;
  };
  // The starts and ends are multiples of 2048: 18432 is 9 times 2048 and 26624 is 13 times. An
  // alignment to 2048 sectors therefore leaves the requested places as they are.
  for (const Row& row : std::vector<Row>{{"grow", 2048, 16384}, {"move", 18432, 8192}}) {
    SCOPED_TRACE(row.what);
    OpenImages("gpt", {kTwoPartitions});
    Open();
    Fakes::ScopedFakeBootRestore bracket;
    // The aligner's key is erased twice. The portion's bag loses it before it is nested as
    // "Source", and the finished bag loses it again in case the request brought one along.
    const auto commandBag = [&](const Fdisk::ComputerImpl& on) {
      const std::string key = Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory.name;
      Bag portion = BagAt(on, 2048);
      (void)portion.Erase(key);
      Bag bag = OperationBag(portion, RawRequest(row.start, row.size));
      (void)bag.Erase(key);
      return bag;
    };
    const WiseObject<Fdisk::ComputerImpl> copy = OpenVirtual();
    ASSERT_TRUE(copy);
    std::unique_ptr<Ops::Resize> planned = Build(*planning, commandBag(*copy), nullptr);
    const Common::Error predicted = planned->Execute();
    ASSERT_FALSE(predicted.Failed()) << Fdisk::Log::ErrorToString(predicted);
    EXPECT_EQ(Placed(*planned, *copy), std::make_pair(row.start, row.size));
    std::unique_ptr<Ops::Resize> realRun = Build(*real_, commandBag(*local_), nullptr);
    const Common::Error done = realRun->Execute();
    ASSERT_FALSE(done.Failed()) << Fdisk::Log::ErrorToString(done);
    EXPECT_EQ(Placed(*realRun, *local_), std::make_pair(row.start, row.size));
    const std::string dump = Dump();
    EXPECT_NE(dump.find(Entry(row.start, row.size)), std::string::npos) << dump;
    EXPECT_EQ(SchemeTests::SgdiskVerify(images[0]), "");
    planning.reset();
    CloseLocalComputer();
  }
}

// The texts name the source bag's portion, or "---".
TEST_F(ResizeOperation, TheTextsNameThePortion) {
  OpenImages("dos", {kTwoPartitions});
  Open();
  const Bag portion = BagAt(*local_, 2048);
  // The operation is built but not executed, so the texts must come from its parameters and need
  // no result.
  std::unique_ptr<Ops::Resize> real = Build(*real_, OperationBag(portion, RawRequest(2048, 6144)), nullptr);
  const std::string id = std::to_string(portion.Get(Fdisk::ObjectKeys::kPortionHandle).GetNumber());
  EXPECT_EQ(Impl(*real).GetStartedText(), Wide("The resize operation for portion " + id + " started"));
  EXPECT_EQ(Impl(*real).GetCompletedText(),
            Wide("The resize operation for portion " + id + " completed"));
  EXPECT_EQ(Impl(*real).GetFailedText(), Wide("The resize operation for portion " + id + " failed"));

  Bag unnamed;
  Fdisk::NamedVars::CopyVar(unnamed, portion, Fdisk::ObjectKeys::kComputerHandle);
  (void)unnamed.Set(Fdisk::OperationKeys::Source, Bag());
  std::unique_ptr<Ops::Resize> bare = Build(*real_, unnamed, nullptr);
  // Here neither the source bag nor the outer one names a portion, so the text falls back to the
  // dashes.
  EXPECT_EQ(Impl(*bare).GetStartedText(), u"The resize operation for portion --- started");
  CloseLocalComputer();
}

TEST(TransferEstimate, SectorsOverTheRatePlusOneAndARateOfZeroFails) {
  struct Case {
    uint64_t sectors;
    uint32_t sectorSize;
    uint64_t rate;
    uint64_t expected;
  };
  // The first row is 2000000 * 512 = 1024000000 bytes at 100000000 a second, which is 10240 ms,
  // plus one. The last is 8 * 4096 = 32768 bytes at 32768 a second, 1000 ms plus one. With no
  // sectors just the added one remains, so an estimate is not 0.
  for (const Case& c : std::vector<Case>{{2000000, 512, 100000000, 10241}, {0, 512, 1, 1}, {8, 4096, 32768, 1001}}) {
    EXPECT_EQ(Ops::TransferMilliseconds(c.sectors, c.sectorSize, c.rate, 1, 0x103016, 3194), c.expected);
  }
  // A rate of zero must throw before the division. The error has the code passed in as its own and
  // the invalid parameter as its reason, and ADD_FAILURE is reached only if nothing was thrown.
  try {
    (void)Ops::TransferMilliseconds(2000000, 512, 0, 1, 0x103016, 3194);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), 0x103016u);
    EXPECT_EQ(error.Text(), u"Failed to resize the volume.");
    EXPECT_EQ(error.Reason().Code(), 0x100404u);
    EXPECT_EQ(error.Reason().Text(), u"An invalid parameter.");
  }
}

// A file system that reports more free sectors than its portion holds
// leaves nothing to move.
TEST_F(ResizeOperation, MoreFreeThanTheLocationEstimatesOne) {
  OpenImages("dos", {kTwoPartitions});
  Open();
  const WiseObject<Fdisk::PortionImpl> portion = PortionAt(*local_, 2048);
  ASSERT_TRUE(portion);
  Fakes::FakeFsHolder* holder = new Fakes::FakeFsHolder(Fdisk::FS::SectorRange{2048, 2048 + 8192});
  holder->policy->answer.level = Fdisk::FS::Levels::kChecked;
  holder->policy->answer.info.BlockSize = 1;
  // The partition has 8192 sectors, and an unsigned 8192 - 9000 would wrap to a huge amount of
  // data. The expected estimate of 1 is what an amount of zero gives.
  holder->policy->answer.info.FreeBlockCount = 9000;
  portion->SetFsHolder(WiseObject<Fdisk::FS::Holder>(holder));
  std::unique_ptr<Ops::Resize> resize = Build(*real_, OperationBag(BagAt(*local_, 2048), RawRequest(2048, 4096)), nullptr);
  EXPECT_EQ(resize->GetEstimate(), 1u);
  CloseLocalComputer();
}

}  // namespace
