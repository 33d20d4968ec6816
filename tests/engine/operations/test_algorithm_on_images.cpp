// The plain algorithm objects over an MBR image that sfdisk laid out, read
// by the real director, with every portion's holder over a recording
// policy: a test operation made the way every volume operation is made runs
// the real Create and then Delete through the factory's MakeBase, and
// sfdisk reads each step; the same steps through the virtual base change
// the model only.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/computer_virtual.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/operation.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/simple_operation.h"
#include "engine/schemes/plain_default_parameters.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/fakes/fake_mount_points.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
namespace NamedVars = Fdisk::NamedVars;
namespace Ops = Fdisk::Operations;
using Bag = NamedVars::VarContainer;

// Which primitive the test operation runs.
const NamedVars::VarKey<bool> kDeleteStep("TestDeleteStep");

// The public face of the test operation: what it made.
class AlgorithmStep : public virtual Ops::ModifyOperation {
 public:
  // Meaningful after a successful Execute; until then the implementation throws kPartitionNotFound
  // instead of returning an empty handle.
  virtual ObjectHandle GetResultPortion() = 0;
};

// An operation of the volume operations' shape: the interface, then the
// lockers and observer proxy, then the run wrapper; a strategy of the
// stage kind made in the constructor does the work through the factory.
class AlgorithmStepImpl : public AlgorithmStep, private Ops::SimpleOperation, public Ops::OperationImpl {
 public:
  // The interface hides the stage kind from the operation: StrategyImpl is a template over it,
  // while AlgorithmStepImpl holds just this base pointer and calls Apply.
  class Strategy {
   public:
    // The operation destroys its strategy through a pointer to this class, so the destructor has
    // to be virtual.
    virtual ~Strategy() = default;
    // A failure of the engine comes back in the result's error field, not as a Common::Error
    // exception; Run relies on that to decide whether there is a portion to keep.
    virtual Ops::OperationResult Apply() = 0;
  };

  // The flag must agree with the stage passed in: it picks both the stage kind given to
  // OperationImpl and the factory that the strategy uses.
  AlgorithmStepImpl(const WiseObject<Fdisk::StageImpl>& stage, const Bag& parameters, bool virtualStage);

  ObjectHandle GetResultPortion() override {
    // A failed first run leaves done_ false, so the caller gets code 0x101C09 and cannot mistake a
    // default handle for a portion.
    if (!done_)
      Fdisk::Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kPartitionNotFound,
                          Common::Msg(Fdisk::Messages::kPartitionNotFound));
    return result_;
  }
  Common::Error Run() override {
    const Ops::OperationResult result = strategy_->Apply();
    // Code 0 means success. On any other code result_ and done_ keep their values, and the error
    // travels on to the caller of Execute.
    if (result.error.Code() == 0) {
      done_ = true;
      result_ = result.first;
    }
    return result.error;
  }
  std::u16string GetStartedText() override { return Text(Ops::TextEndings::kStarted); }
  std::u16string GetCompletedText() override { return Text(Ops::TextEndings::kCompleted); }
  std::u16string GetFailedText() override { return Text(Ops::TextEndings::kFailed); }

 private:
  // The three texts differ only in their ending. The portion's number comes from the parameters
  // and not from result_, so the texts can be asked for before the operation has run.
  std::u16string Text(uint32_t ending) {
    return Ops::PortionOperationText(Ops::Subjects::kCreate, Ops::PortionIntros::kOnPortion, GetParameters(), ending);
  }

  std::unique_ptr<Strategy> strategy_;
  bool done_ = false;
  ObjectHandle result_;
};

// The body both stages share; the real stage holds the refresh-disable
// guard around it.
template <bool Virtual>
class StrategyImpl : public AlgorithmStepImpl::Strategy {
 public:
  // The bag is kept by value, but the stage is a bare pointer, so the stage must outlive the
  // strategy.
  StrategyImpl(const Bag& parameters, Fdisk::StageImpl* stage) : parameters_(parameters), stage_(stage) {}
  // Factory, base and primitive are made afresh on each call, and all three steps sit inside the
  // try block: a Common::Error from building the base is wrapped just like one from the primitive
  // itself.
  Ops::OperationResult Apply() override {
    try {
      std::unique_ptr<Ops::AbstractFactory> factory =
          Virtual ? Ops::CreateVirtualFactory(stage_) : Ops::CreateRealFactory(stage_);
      std::unique_ptr<Ops::Base> base = factory->MakeBase(parameters_);
      // A bag without the key means Create, which is why CreateBag does not mention the step and
      // DeleteBag sets it.
      if (parameters_.GetOr(kDeleteStep, false)) {
        // Delete answers a bare handle while Create answers a whole AlgorithmResult, so the handle
        // is put into a result whose other fields stay at their defaults.
        Ops::AlgorithmResult deleted;
        deleted.first = base->Delete();
        return Ops::OperationResult(deleted);
      }
      return Ops::OperationResult(base->Create());
    } catch (const Common::Error& error) {
      // The caller sees 0x10300C as the code and finds the underlying error through Reason(). An
      // exception of another type is not caught here.
      return Ops::OperationResult(Ops::WrapOperationError(COMMON_LINE_TAG, 0x10300C, 3171, error));
    }
  }

 private:
  Bag parameters_;
  Fdisk::StageImpl* stage_;
};

class StrategyReal : public StrategyImpl<false> {
 public:
  using StrategyImpl<false>::StrategyImpl;
  Ops::OperationResult Apply() override {
    // The guard has to be a named local: it then lives until the base class's Apply has finished,
    // error handling included. An unnamed temporary would be gone before the work began.
    Fdisk::MasterImpl::ScopedRefreshDisableGuard guard;
    // The qualified name calls the shared body directly; a plain Apply() would call this override
    // again without end.
    return StrategyImpl<false>::Apply();
  }
};

using StrategyVirtual = StrategyImpl<true>;

// Both base classes get the same bag, and OperationImpl also gets the stage kind. The strategy
// comes last because it needs GetParameters(), which is there once the bases are built.
AlgorithmStepImpl::AlgorithmStepImpl(const WiseObject<Fdisk::StageImpl>& stage, const Bag& parameters,
                                     bool virtualStage)
    : SimpleOperation(*stage, parameters, nullptr),
      OperationImpl(stage, parameters, virtualStage ? Ops::kVirtualStageKind : Ops::kRealStageKind, nullptr) {
  if (virtualStage)
    strategy_.reset(new StrategyVirtual(GetParameters(), stage.get()));
  else
    strategy_.reset(new StrategyReal(GetParameters(), stage.get()));
}

// Both numbers are in sectors, the unit sfdisk dumps, so they compare directly with the kStart and
// kSize values that CreateBag sets.
struct Entry {
  uint64_t start;
  uint64_t size;
};

// The partitions `sfdisk --dump` lists.
std::vector<Entry> Dumped(const std::string& image) {
  std::vector<Entry> entries;
  // The tool runs anew on each call and reads the image file itself. A result therefore shows what
  // has reached the file at that moment, whatever the engine's model says.
  std::istringstream lines(TestSupport::ToolOutput({"sfdisk", "--dump", image}));
  for (std::string line; std::getline(lines, line);) {
    const size_t start = line.find("start=");
    const size_t size = line.find("size=");
    // Header lines such as the label or the unit carry neither "start=" nor "size=" and are passed
    // over; a partition line has both.
    if (start == std::string::npos || size == std::string::npos) continue;
    // The offsets skip "start=" (6 characters) and "size=" (5). For "start=        2048, size=
    // 4096" stoull skips the blanks and stops at the comma, which gives 2048 and 4096.
    entries.push_back(Entry{std::stoull(line.substr(start + 6)), std::stoull(line.substr(size + 5))});
  }
  return entries;
}

// Start and size must both match exactly. An empty list answers false as well, so a check that an
// entry is gone says little unless another check shows that the dump still lists its neighbour.
bool Lists(const std::vector<Entry>& entries, uint64_t start, uint64_t size) {
  for (const Entry& entry : entries)
    if (entry.start == start && entry.size == size) return true;
  return false;
}

// The virtual copy whose new portions' holders record too, and which keeps
// the bags of its changes.
class RecordingVirtualComputer : public Fdisk::ComputerImplVirtual {
 public:
  using ComputerImplVirtual::ComputerImplVirtual;
  // The provider is ignored, so nothing done through such a holder reaches a disk. The tests cast
  // the holder back to FakeFsHolder to read the policy's record.
  WiseObject<Fdisk::FS::Holder> CreateFileSystemHolder(const WiseObject<Fdisk::FS::IOProvider>&) override {
    return WiseObject<Fdisk::FS::Holder>(new Fakes::FakeFsHolder());
  }
  ChangeResult ChangePortion(const Bag& parameters) override {
    // Recorded before the base class acts, so the bag is kept even when the change is refused with
    // an exception. The mirror test at the end depends on this order.
    changes.push_back(parameters);
    return ComputerImplVirtual::ChangePortion(parameters);
  }
  // In call order, one bag for each ChangePortion call; a test that counts them clears the list
  // first.
  std::vector<Bag> changes;
};

class AlgorithmOnImages : public ComputerTests::DirectedFixture {
 protected:
  // The image has to be added before ReadLayout reads it into the computer. The stage then gets
  // that computer as its local one, so factories made from the stage act on the same model the
  // checks look at.
  void SetUp() override {
    image = &AddMbrImage("disk.img", "label: gpt\nstart=2048, size=4096\n");
    ReadLayout();
    stage->local = computer;
  }

  // Places exactly 16384 sectors at 8192 in the free space after the
  // partition of `on`.
  Bag CreateBag(const Fdisk::ComputerImpl& on) const {
    // The bag belongs to the computer it was built from, since it carries that computer's
    // variables and the handle of one of its portions. For the virtual stage it must be built from
    // the copy.
    Bag bag;
    Fdisk::SetComputerVars(bag, on);
    const WiseObject<Fdisk::PortionImpl> free = FreeAfterPartition(on);
    // An ASSERT macro cannot be used in a function that returns a value, so a missing free space
    // is recorded as a failure here and the next line guards the dereference.
    EXPECT_TRUE(free);
    if (free) (void)bag.Set(Fdisk::ObjectKeys::kPortionHandle, free->GetHandle());
    (void)bag.Set(Fdisk::PS::DefaultKeys::kBeginAligned, false);
    (void)bag.Set(Fdisk::PS::DefaultKeys::kStart, uint64_t{8192});
    (void)bag.Set(Fdisk::PS::DefaultKeys::kSize, uint64_t{16384});
    (void)bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(13));
    (void)bag.Set(Fdisk::OperationKeys::NoCreateVolume, true);
    (void)bag.Set(Fdisk::FsKeys::VolumeLabel, std::u16string(u"NEW"));
    return bag;
  }
  // The free space of `on` that starts right after the partition.
  WiseObject<Fdisk::PortionImpl> FreeAfterPartition(const Fdisk::ComputerImpl& on) const {
    // The map holds weak references, so an entry may lock to an empty pointer and has to be tested
    // before use.
    for (const auto& entry : on.GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      // The order matters: the pointer is tested first, and a portion without a location is
      // dropped before its extents are asked for.
      if (!portion || !portion->IsFree() || !portion->HasLocation()) continue;
      const std::set<Fdisk::Platform::DiskRange> extents = portion->GetExtents();
      // The partition starts at 2048 and has 4096 sectors, so the free space begins at 2048 + 4096
      // = 6144. A change to the layout in SetUp needs a change here too.
      if (extents.size() == 1 && extents.begin()->GetBegin() == 6144) return portion;
    }
    return WiseObject<Fdisk::PortionImpl>();
  }
  // As with CreateBag, the handle must come from the same computer as the first argument. The
  // kDeleteStep key turns the operation from Create to Delete.
  Bag DeleteBag(const Fdisk::ComputerImpl& on, const ObjectHandle& portion) const {
    Bag bag;
    Fdisk::SetComputerVars(bag, on);
    (void)bag.Set(Fdisk::ObjectKeys::kPortionHandle, portion);
    (void)bag.Set(kDeleteStep, true);
    return bag;
  }

  // Not owned: it points at the entry that AddMbrImage returned by reference, and SetUp fills it
  // before a test body runs.
  ComputerTests::ImageDisk* image = nullptr;
};

// Runs the whole path twice, from Execute through the strategy and the real factory to the
// primitive. The image is judged by sfdisk, the model by looking the portion up, and the order of
// steps by what the holder recorded.
TEST_F(AlgorithmOnImages, TheRealCreateWritesTheEntryAndTheRealDeleteRemovesIt) {
  // Whether the table named the new partition when each format began.
  std::vector<bool> listedAtFormat;
  // Set before the create so that the new portion's holder comes from here. The lambda refers to
  // locals of this test, so it must not stay installed after them.
  directed->makeHolder = [&] {
    auto* holder = new Fakes::FakeFsHolder();
    // The hook runs inside the format call and asks sfdisk at that very moment. This is what
    // proves the order of format and table write, which a look at the finished image could not
    // show.
    holder->policy->onFormat = [&](Fdisk::FS::FormatRequest& request) {
      listedAtFormat.push_back(Lists(Dumped(image->path), 8192, 16384));
      // The hook also has to supply the outcome: it reports a checked file system that covers the
      // requested range. The range carries an end and not a length, so the size is end minus
      // begin.
      Fdisk::FS::Information planned;
      planned.level = Fdisk::FS::Levels::kChecked;
      planned.info.Start = request.range.begin;
      planned.info.Size = request.range.end - request.range.begin;
      planned.info.FSType = request.parameters.FSType;
      *request.info = planned;
    };
    return WiseObject<Fdisk::FS::Holder>(holder);
  };
  Bag bag = CreateBag(*computer);
  // Never set to true. It is put into the bag so that the null checks on the format requests mean
  // something: a flag was offered and still did not reach them. It must outlive the operation,
  // which gets its address.
  bool volatile cancel = false;
  (void)bag.Set(Fdisk::OperationKeys::CancelFlag, &cancel);
  AlgorithmStepImpl create(stage, bag, false);
  const Common::Error created = create.Execute();
  ASSERT_EQ(created.Code(), 0u) << Fdisk::Log::ErrorToString(created);

  EXPECT_TRUE(Lists(Dumped(image->path), 8192, 16384));
  EXPECT_EQ(SchemeTests::SfdiskVerify(image->path), "");
  // The handle is resolved through the computer, which shows that the operation's answer names a
  // portion of the model and not just a place on the disk.
  const WiseObject<Fdisk::PortionImpl> made = computer->FindPortion(create.GetResultPortion()).Lock();
  ASSERT_TRUE(made);
  EXPECT_EQ(made, PortionAt(*image, 8192));
  // Through its holder the new portion was cleared as raw sectors before
  // the table named it, then formatted with its kind; neither step could
  // be cancelled halfway.
  auto* holder = dynamic_cast<Fakes::FakeFsHolder*>(&made->GetFsHolder());
  ASSERT_NE(holder, nullptr);
  // The exact count matters because the next two lines index the list: entry 0 is the clear with
  // type 0, entry 1 the format with the type 13 from CreateBag.
  ASSERT_EQ(holder->policy->formats.size(), 2u);
  EXPECT_EQ(holder->policy->formats[0].parameters.FSType, 0u);
  EXPECT_EQ(holder->policy->formats[1].parameters.FSType, 13u);
  // The first format found no entry at 8192 and the second found it, so the table was written
  // between the two.
  EXPECT_EQ(listedAtFormat, (std::vector<bool>{false, true}));
  for (const Fdisk::FS::FormatRequest& format : holder->policy->formats) EXPECT_EQ(format.cancel, nullptr);
  // Taken out before the delete, so that portions made from here on do not get a holder whose hook
  // writes into this test's list.
  directed->makeHolder = nullptr;

  AlgorithmStepImpl remove(stage, DeleteBag(*computer, made->GetHandle()), false);
  const Common::Error deleted = remove.Execute();
  ASSERT_EQ(deleted.Code(), 0u) << Fdisk::Log::ErrorToString(deleted);
  EXPECT_FALSE(Lists(Dumped(image->path), 8192, 16384));
  // Shows that the delete removed just the one entry, and that the check above did not pass
  // because the dump was empty.
  EXPECT_TRUE(Lists(Dumped(image->path), 2048, 4096));
  EXPECT_EQ(SchemeTests::SfdiskVerify(image->path), "");
  // The test still holds the deleted object through `made`, so the check asks the layout again
  // instead of looking at that pointer.
  EXPECT_FALSE(PortionAt(*image, 8192));
}

// The hash is taken before the first step and compared after both, so a single changed byte in the
// image fails the test even if sfdisk would still print the same table.
TEST_F(AlgorithmOnImages, TheVirtualBaseChangesTheModelAndLeavesTheImageAlone) {
  const std::string before = Hash(*image);
  WiseObject<StageTests::TestStage> virtualStage = StageTests::MakeTestStage();
  // The copy is made from the real computer but belongs to the virtual stage, which must then name
  // it as its local computer before an operation is built over that stage.
  const WiseObject<Fdisk::ComputerImpl> copy(new RecordingVirtualComputer(*computer, *virtualStage));
  virtualStage->local = copy;

  AlgorithmStepImpl create(virtualStage, CreateBag(*copy), true);
  const Common::Error created = create.Execute();
  ASSERT_EQ(created.Code(), 0u) << Fdisk::Log::ErrorToString(created);
  const WiseObject<Fdisk::PortionImpl> made = copy->FindPortion(create.GetResultPortion()).Lock();
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->IsFree());
  // Looked up by ID and not by handle: the new portion must be missing from the real computer,
  // although the copy was made from it.
  EXPECT_FALSE(computer->FindPortionById(made->GetId()).Lock()) << "the real model is not touched";
  EXPECT_EQ(Hash(*image), before);
  auto* holder = dynamic_cast<Fakes::FakeFsHolder*>(&made->GetFsHolder());
  ASSERT_NE(holder, nullptr);
  // One request where the real create makes two: the raw clear has no counterpart on the virtual
  // stage.
  EXPECT_EQ(holder->policy->formats.size(), 1u);

  AlgorithmStepImpl remove(virtualStage, DeleteBag(*copy, made->GetHandle()), true);
  const Common::Error deleted = remove.Execute();
  ASSERT_EQ(deleted.Code(), 0u) << Fdisk::Log::ErrorToString(deleted);
  // The test's own reference keeps the deleted portion alive, so its ID can still be read and
  // searched for in the copy.
  EXPECT_FALSE(copy->FindPortionById(made->GetId()).Lock());
  EXPECT_EQ(Hash(*image), before);
  EXPECT_TRUE(Lists(Dumped(image->path), 2048, 4096));
}

TEST_F(AlgorithmOnImages, TheLogTextsNameThePortionByItsHandlesNumber) {
  const Bag bag = CreateBag(*computer);
  const std::string number = std::to_string(bag.Get(Fdisk::ObjectKeys::kPortionHandle).GetNumber());
  // Widening character by character works here because decimal digits have the same values in
  // UTF-16 as in ASCII.
  const std::u16string digits(number.begin(), number.end());
  // The operation is built but not executed; the texts need the bag alone.
  AlgorithmStepImpl create(stage, bag, false);
  EXPECT_EQ(create.GetStartedText(), u"The create operation on portion " + digits + u" started");
  EXPECT_EQ(create.GetFailedText(), u"The create operation on portion " + digits + u" failed");
  // Without a portion the caller's stand-in takes the number's place.
  EXPECT_EQ(Ops::PortionOperationText(Ops::Subjects::kDelete, Ops::PortionIntros::kPortion, Bag(),
                                      Ops::TextEndings::kCompleted, u"?"),
            u"The delete operation portion ? completed");
}

// Follows an error outwards: the primitive throws, Apply wraps it, Run returns it, and Execute
// hands it back instead of throwing. The result getter then refuses, and the image is unchanged.
TEST_F(AlgorithmOnImages, AFailedStepIsWrappedAndLeavesNoResult) {
  Bag bag = CreateBag(*computer);
  // Without an alignment policy the driver refuses an aligned start.
  (void)bag.Set(Fdisk::PS::DefaultKeys::kBeginAligned, true);
  const std::string before = Hash(*image);
  AlgorithmStepImpl create(stage, bag, false);
  const Common::Error failed = create.Execute();
  EXPECT_EQ(failed.Code(), 0x10300Cu);
  // The refusal itself must survive inside the wrapper; its exact code is left open here.
  EXPECT_NE(failed.Reason().Code(), 0u);
  EXPECT_EQ(TestSupport::CodeOf([&] { create.GetResultPortion(); }), 0x101C09u);
  EXPECT_EQ(Hash(*image), before);
}

// The plain bases of both stage kinds, made over the fixture's stage or a
// virtual copy of its computer.
class PrimitivesOnImages : public AlgorithmOnImages {
 protected:
  // The base class's SetUp comes first because the virtual computer is copied from the layout it
  // reads.
  void SetUp() override {
    AlgorithmOnImages::SetUp();
    virtualStage = StageTests::MakeTestStage();
    // Made as a bare pointer to keep access to `changes`. The next line gives ownership to the
    // stage, so the pointer is good while the stage keeps this computer.
    copy = new RecordingVirtualComputer(*computer, *virtualStage);
    virtualStage->local = WiseObject<Fdisk::ComputerImpl>(copy);
  }
  // The parameter hides the member of the same name: inside this method virtualStage is the flag.
  // The cast names the shared base class so that both arms of the conditional agree on a type.
  Fdisk::ComputerImpl& On(bool virtualStage) const {
    return virtualStage ? static_cast<Fdisk::ComputerImpl&>(*copy) : *computer;
  }
  // The factory is a temporary that dies with the statement while the base is returned and used
  // later, so a base must not depend on its factory. Errors come out unwrapped here, since no
  // strategy is involved.
  std::unique_ptr<Ops::Base> Make(bool isVirtual, const Bag& bag) {
    return isVirtual ? Ops::CreateVirtualFactory(virtualStage.get())->MakeBase(bag)
                     : Ops::CreateRealFactory(stage.get())->MakeBase(bag);
  }
  // Looks in the computer that belongs to the stage kind. The answer is empty once the portion is
  // gone, which the tests also use to check a delete.
  WiseObject<Fdisk::PortionImpl> Made(bool isVirtual, const Ops::AlgorithmResult& result) const {
    return On(isVirtual).FindPortion(result.first).Lock();
  }

  WiseObject<StageTests::TestStage> virtualStage;
  RecordingVirtualComputer* copy = nullptr;
};

// Each case creates one portion, reads its holder's counts and deletes it again, so all five start
// from the same layout.
TEST_F(PrimitivesOnImages, ASplitOrBrokenMirrorIsNotFormattedAndIsRelabelledOnlyWhenAsked) {
  struct Case {
    const char* what;
    bool virtualStage;
    bool split;
    bool label;
    size_t formats;
    size_t labels;
  };
  const std::vector<Case> cases{
      // The clear of the new partition, then its format.
      {"a real create", false, false, true, 2, 0},
      {"a real split", false, true, false, 0, 0},
      {"a real split with a label", false, true, true, 0, 1},
      {"a virtual create", true, false, true, 1, 0},
      // The virtual split relabels with whatever the bag holds.
      {"a virtual split", true, true, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bag bag = CreateBag(On(c.virtualStage));
    // CreateBag sets a label every time, so the cases without one have to take it out again.
    if (!c.label) (void)bag.Erase(Fdisk::FsKeys::VolumeLabel.GetName());
    if (c.split) (void)bag.Set(Ops::kSplitVar, true);
    std::unique_ptr<Ops::Base> base = Make(c.virtualStage, bag);
    const Ops::AlgorithmResult result = base->Create();
    const WiseObject<Fdisk::PortionImpl> made = Made(c.virtualStage, result);
    ASSERT_TRUE(made);
    auto* holder = dynamic_cast<Fakes::FakeFsHolder*>(&made->GetFsHolder());
    ASSERT_NE(holder, nullptr);
    // Compared without a baseline: the new portion's holder must begin with an empty record.
    EXPECT_EQ(holder->policy->formats.size(), c.formats);
    EXPECT_EQ(holder->policy->labels.size(), c.labels);
    // Later primitives of the same object act on the new portion.
    EXPECT_EQ(base->GetPortionHandle(), result.first);
    // Gives the space back. Otherwise the next case that uses the same computer would not find the
    // free portion at 6144 with room for its partition.
    base->Delete();
    EXPECT_FALSE(Made(c.virtualStage, result));
  }
  EXPECT_EQ(SchemeTests::SfdiskVerify(image->path), "");
}

// Creates the same portion twice, with and without the NoCreateVolume flag, and compares how often
// the computer was told to refresh its volumes.
TEST_F(PrimitivesOnImages, ANewVolumeIsAskedForOnlyWithoutNoCreateVolume) {
  // The platform volumes are re-read before the volume is asked for: one
  // refresh more than the layout change itself makes.
  std::map<bool, long> refreshes;
  for (bool noVolume : {true, false}) {
    SCOPED_TRACE(noVolume);
    // Both passes record into the same list, so the calls of the previous pass are dropped first.
    computer->calls.clear();
    Bag bag = CreateBag(*computer);
    (void)bag.Set(Fdisk::OperationKeys::NoCreateVolume, noVolume);
    std::unique_ptr<Ops::Base> base = Make(false, bag);
    (void)base->Create();
    // Counted before the delete, so that its own calls cannot blur the comparison.
    refreshes[noVolume] = std::count(computer->calls.begin(), computer->calls.end(), "RefreshVolumes");
    base->Delete();
  }
  // The key is the value of NoCreateVolume: refreshes[false] is the pass that did ask for a
  // volume, and it must have the larger count.
  EXPECT_GT(refreshes[false], refreshes[true]);
}

TEST_F(PrimitivesOnImages, ACreateOnAPortionWithoutASchemeLocationIsNotSupported) {
  for (bool isVirtual : {false, true}) {
    SCOPED_TRACE(isVirtual);
    // Built by hand with an owner and an ID but no place on a disk.
    const WiseObject<Fdisk::PortionImpl> bare(new Fdisk::PortionImpl(&On(isVirtual), Fdisk::InternalID(90000)));
    // Added to the computer so that its handle resolves; the refusal then comes from the missing
    // location and not from an unknown handle.
    On(isVirtual).AddPortion(bare);
    Bag bag = CreateBag(On(isVirtual));
    (void)bag.Set(Fdisk::ObjectKeys::kPortionHandle, bare->GetHandle());
    const size_t portions = On(isVirtual).GetPortions().size();
    // The code is the primitive's own, without the 0x10300C wrapper, because the base is called
    // directly.
    EXPECT_EQ(TestSupport::CodeOf([&] { Make(isVirtual, bag)->Create(); }), 0x100C07u);
    // The refusal must come before the model is changed, so no half-made portion is left behind.
    EXPECT_EQ(On(isVirtual).GetPortions().size(), portions);
  }
}

// The column `given` says whether the target system ends up with an entry for the new portion. A
// virtual create stores even an empty set, which is not the same as having no entry.
TEST_F(PrimitivesOnImages, MountPointsGoToAForeignSystemAlwaysAndToTheCurrentOneWhenItHasNone) {
  std::vector<std::string> log;
  struct Case {
    const char* what;
    bool virtualStage;
    bool foreign;
    bool empty;
    bool given;
  };
  const std::vector<Case> cases{
      {"real, current system", false, false, false, true},
      {"real, foreign system", false, true, false, true},
      {"real, an empty set", false, false, true, false},
      {"virtual, current system", true, false, false, true},
      {"virtual, an empty set", true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fdisk::ComputerImpl& on = On(c.virtualStage);
    const WiseObject<Fakes::FakeMountingSystem> current(new Fakes::FakeMountingSystem(&on, "current", &log));
    const WiseObject<Fakes::FakeMountingSystem> foreign(new Fakes::FakeMountingSystem(&on, "foreign", &log));
    // Both systems are added in each pass, but just one is designated; the foreign one can be
    // reached only if the bag names its handle.
    on.GetOSManagerImpl().AddOperatingSystem(current);
    on.GetOSManagerImpl().AddOperatingSystem(foreign);
    on.GetOSManagerImpl().SetDesignatedOperatingSystem(current);
    Bag bag = CreateBag(on);
    const Fakes::MountPoints points = c.empty ? Fakes::MountPoints() : Fakes::Points({u"E:\\"});
    (void)bag.Set(Fdisk::OperationKeys::SetMountPoints, points);
    if (c.foreign) (void)bag.Set(Fdisk::ObjectKeys::kOperatingSystemHandle, foreign->GetHandle());
    std::unique_ptr<Ops::Base> base = Make(c.virtualStage, bag);
    const WiseObject<Fdisk::PortionImpl> made = Made(c.virtualStage, base->Create());
    ASSERT_TRUE(made);
    // Without a system handle in the bag the designated system is the one to look at.
    const Fakes::FakeMountingSystem& target = c.foreign ? *foreign : *current;
    EXPECT_EQ(target.points.count(made->GetHandle()), c.given ? 1u : 0u);
    if (c.given) {
      // at() throws for a missing key, so it is reached only in the cases that expect an entry.
      EXPECT_EQ(target.points.at(made->GetHandle()), points);
    }
    base->Delete();
  }
}

TEST_F(PrimitivesOnImages, AVirtualChangeThatAddsAMirrorAsksForNoPlatformLock) {
  // The copy keeps the IDs of the real portions, so the partition found in the real layout can be
  // looked up in the copy by its ID.
  const WiseObject<Fdisk::PortionImpl> partition = copy->FindPortionById(PortionAt(*image, 2048)->GetId()).Lock();
  ASSERT_TRUE(partition);
  for (bool addMirror : {true, false}) {
    SCOPED_TRACE(addMirror);
    Bag bag;
    Fdisk::SetComputerVars(bag, *copy);
    (void)bag.Set(Fdisk::ObjectKeys::kPortionHandle, partition->GetHandle());
    (void)bag.Set(Fdisk::ObjectKeys::kPortionID, partition->GetId());
    (void)bag.Set(Fdisk::LdmKeys::AddMirror, addMirror);
    // Leaves exactly one recorded bag to look at after the call below.
    copy->changes.clear();
    // The change itself is the driver's to refuse; what it was given counts.
    try {
      Make(true, bag)->Change();
    } catch (const Common::Error&) {
    }
    ASSERT_EQ(copy->changes.size(), 1u);
    // Compared with addMirror itself: true must be set for an added mirror, while without one an
    // absent key and an explicit false both pass.
    EXPECT_EQ(copy->changes[0].GetOr(Fdisk::VolumeKeys::kNoPlatformLock, false), addMirror);
  }
}

}  // namespace
