// The real and the virtual stage: what their factories build, and their own
// small answers (kind, visitors, archives, platform restart, refresh).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/message_table.h"
#include "engine/core/base/progress_observer.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/master.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/archive.h"
#include "engine/model/computer.h"
#include "engine/operations/observer.h"
#include "engine/operations/operations.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_backup_image_reader.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_platform_computer.h"

namespace {

namespace Ops = Fdisk::Operations;
namespace Vars = Fdisk::OperationVars;
using Fakes::FakeComputer;
using Fdisk::DynamicPointerCast;
using Fdisk::StageImpl;
using Fdisk::StageReal;
using Fdisk::StageVirtual;
using Fdisk::WiseObject;
using Fdisk::NamedVars::VarContainer;

// A real stage without a master whose foreign computers the test can fill.
class OpenRealStage : public StageReal {
 public:
  // The stage gets a null master, so the tests using this class build it alone, without the
  // process-wide one.
  OpenRealStage() : StageReal(nullptr) {}
  // Returns the stage's own map by reference, so a test can insert computers directly instead of
  // going through OpenForeignComputer.
  ForeignComputerMap& Foreign() { return ForeignComputers(); }
};

// The master over a fake machine, with its real stage and a planning stage.
class MasterStages : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the fake platform is already in place when the
  // master is asked for its stages.
  MasterStages() {
    Fdisk::Master* master = Fdisk::GetMaster();
    real = DynamicPointerCast<StageReal>(master->GetRealStage());
    planning = DynamicPointerCast<StageVirtual>(master->CreateVirtualStage(1));
  }
  // Lets go of the stages before destroying the master. The platform member is destroyed after
  // this body, so the fake outlives the master that uses it.
  ~MasterStages() override {
    planning.reset();
    real.reset();
    Fdisk::DestroyMaster();
  }

  // Borrowed pointers, the real stage first; they are valid only while the fixture holds the
  // stages.
  std::vector<StageImpl*> Both() const { return {real.get(), planning.get()}; }

  // Declared before the stage pointers on purpose: members are built in this order and destroyed
  // in reverse, so the platform is there first and goes last.
  Fakes::ScopedFakeLocalPlatform platform;
  WiseObject<StageReal> real;
  WiseObject<StageVirtual> planning;
};

// Whether the operation class has its two constructors yet.
template <class Impl>
constexpr bool Buildable() {
  // Settled at compile time. Both stage kinds must be accepted; an operation with only one of the
  // two constructors still counts as not buildable.
  return std::is_constructible<Impl, StageReal&, const VarContainer&, Ops::Observer*>::value &&
         std::is_constructible<Impl, StageVirtual&, const VarContainer&, Ops::Observer*>::value;
}

// Calls one public factory by name and answers the stage kind of what it
// built: -1 when it built nothing or an object of another class.
using FactoryFunction = int (*)(Fdisk::Stage&, const VarContainer&, Ops::Observer*);
// One row for each public factory. The call is a plain function pointer, which works because the
// lambda in the macro below captures nothing.
struct Factory {
  const char* name;
  bool buildable;
  FactoryFunction call;
};

// For the name Copy this gives the text "Copy", the class CopyImpl and a call to MakeCopy. The
// kind is read while the operation lives; the unique_ptr then destroys it before the lambda
// returns, so no operation outlasts its call.
#define FACTORY_ENTRY(Name)                                                   \
  {#Name, Buildable<Ops::Name##Impl>(),                                       \
   [](Fdisk::Stage& s, const VarContainer& v, Ops::Observer* o) {             \
     std::unique_ptr<Ops::Name> operation = s.Make##Name(v, o);               \
     auto* impl = dynamic_cast<Ops::Name##Impl*>(operation.get());            \
     return impl == nullptr ? -1 : static_cast<int>(impl->GetStageKind());    \
   }},
// The list of names comes from the test support header and is expanded again with another macro
// further down, so both tables cover the same operations.
const std::vector<Factory> kFactories = {STAGE_TESTS_FACTORIES(FACTORY_ENTRY)};
#undef FACTORY_ENTRY

// A sorted set, so comparisons do not depend on the order of the variables in the bag.
std::set<std::string> Names(const VarContainer& bag) {
  std::set<std::string> names;
  for (const auto& entry : bag) names.insert(entry.first);
  return names;
}

// An observer that answers every question and counts them.
class CountingObserver : public Ops::Observer {
 public:
  // The comma expression counts the question and then answers true. That answer lets a test tell a
  // question that reached this observer from one that nobody took, which comes back false.
  bool OnDeviceLockError(const Fdisk::Callback::DeviceLockErrorInfo&) override { return ++asked, true; }
  bool OnVolumeLockError(const Fdisk::Callback::VolumeLockErrorInfo&) override { return ++asked, true; }
  bool OnDeviceIOError(const Fdisk::Callback::DeviceIOErrorInfo&) override { return ++asked, true; }
  // Progress and events are accepted but not counted, so asked covers the error questions alone.
  void OnProgress(uint64_t, uint64_t) override {}
  uint32_t OnEvent(uint32_t, const VarContainer&, VarContainer&) override { return 0; }
  int asked = 0;
};

// Asks the master's redirector a device-lock question on this thread. The
// redirector only passes the record on; the observers here never read it.
bool AskDeviceLock() {
  alignas(16) static unsigned char record[64] = {};
  // In these tests the answer is true while an operation built with a CountingObserver lives, and
  // false when no such operation is left.
  return Fdisk::GetMaster()->GetCallbacks().OnDeviceLockError(
      *reinterpret_cast<const Fdisk::Callback::DeviceLockErrorInfo*>(record));
}

// The operations whose lockers need the computer of "ComputerHandle".
const std::set<std::string> kNeedComputer = {"Hide", "Show", "ChangeType", "SystemRestore", "SetVolumeLetter",
                                             "SetVolumePath", "Change", "Resize", "CopyZeroTrack", "Split", "Merge",
                                             "CopyBootability", "CopyDisk", "Retain",
                                             "Remove", "Deploy", "ClearGroup", "InitDisk", "Convert",
                                             "CloseArchive", "Restore"};

TEST_F(MasterStages, EveryFactoryBindsFirstAndThenBuildsItsVariantOrRefusesClearly) {
  // The checks below walk the table and look each entry up in a set of names, so a name lost from
  // the table would go unnoticed. The fixed count catches that.
  ASSERT_EQ(kFactories.size(), 40u);
  // The operations that open computers and detect systems are built.
  const std::set<std::string> built = {"OpenForeignComputer", "OpenLocalComputer", "DetectOperatingSystems"};
  for (const Factory& factory : kFactories) {
    if (built.count(factory.name) != 0) { EXPECT_TRUE(factory.buildable) << factory.name; }
  }
  // Create, delete, format, wipe, check and relabel are built.
  const std::set<std::string> volumeOperations = {"Create", "Delete", "Format", "Wipe", "CheckVolume", "SetVolumeLabel"};
  for (const Factory& factory : kFactories) {
    if (volumeOperations.count(factory.name) != 0) { EXPECT_TRUE(factory.buildable) << factory.name; }
  }
  // So are the data-moving operations built so far.
  const std::set<std::string> dataMoving = {"Resize", "CopyZeroTrack", "Copy2", "Split", "Merge", "Copy", "Move",
                                            "CopyBootability", "CopyDisk"};
  for (const Factory& factory : kFactories) {
    if (dataMoving.count(factory.name) != 0) {
      EXPECT_TRUE(factory.buildable) << factory.name;
    }
  }
  // A computer that belongs to no stage: its handle is genuine, but neither stage can find it.
  WiseObject<FakeComputer> elsewhere(new FakeComputer(nullptr, u"elsewhere"));
  VarContainer unknownComputer;
  unknownComputer.Set(Vars::ComputerHandle, elsewhere->GetHandle());
  CountingObserver observer;

  for (StageImpl* stage : Both()) {
    for (const Factory& factory : kFactories) {
      SCOPED_TRACE(std::string(factory.name) + (stage->IsVirtual() ? " on the virtual stage" : " on the real stage"));
      // A binding error comes first and passes through unchanged.
      try {
        // The call fails in the same way whether or not the operation is buildable, because the
        // bag is bound to the stage before the operation class comes into play.
        factory.call(*stage, unknownComputer, &observer);
        ADD_FAILURE() << "no error";
      } catch (const Fdisk::Error& error) {
        EXPECT_EQ(error.Code(), Fdisk::Codes::kComputerNotFound);
      }
      // Binding adds its variables to a copy; the caller's bag must come back with just the one it
      // was given, even after a failure.
      EXPECT_EQ(Names(unknownComputer), std::set<std::string>{"ComputerHandle"});

      if (factory.buildable && kNeedComputer.count(factory.name) != 0) {
        // Their lockers are made over the computer the bag names: without
        // one the constructor itself refuses.
        try {
          factory.call(*stage, VarContainer(), nullptr);
          ADD_FAILURE() << "no error";
        } catch (const Fdisk::Error& error) {
          // An empty bag names no computer, so binding has nothing to look up and passes. The
          // error now comes from the missing variable, and its code differs from the unknown
          // computer above.
          EXPECT_EQ(error.Code(), Fdisk::Codes::kVariableNotFound);
        }
        // Nothing was built, so there is no kind to compare for this operation.
        continue;
      }
      if (factory.buildable) {
        const int expected = stage->IsVirtual() ? Ops::kVirtualStageKind : Ops::kRealStageKind;
        // A result of -1, for nothing built or an object of the wrong class, fails here too, so
        // one comparison covers both the class and the stage kind.
        EXPECT_EQ(factory.call(*stage, VarContainer(), nullptr), expected);
        continue;
      }
      // Not built yet: the clear refusal, never a silent success.
      try {
        // The observer is passed even though a refusal is expected, so the check after the loops
        // can show that a refused factory does not leave it registered.
        factory.call(*stage, VarContainer(), &observer);
        ADD_FAILURE() << "no error";
      } catch (const Fdisk::Error& error) {
        EXPECT_EQ(error.Code(), Fdisk::Codes::kNotImplemented);
        EXPECT_EQ(error.Text(), u"The code is not implemented.");
      }
    }
  }
  // Every operation is gone, so nothing stayed registered with the master.
  EXPECT_FALSE(AskDeviceLock());
  // The question above was asked once all calls had ended. A count of 0 shows that it did not
  // reach this observer, although the failing calls had been given it.
  EXPECT_EQ(observer.asked, 0);
}

// The interfaces callers see and the bases of the implementations.
TEST(OperationClasses, OpenAndModifyOperationsAsTheStageTableSays) {
  // The two flags are kept apart because an operation can use the open base internally while its
  // public interface is not an OpenOperation.
  struct Row {
    const char* name;
    bool openInterface;
    bool openBase;
  };
// The first flag needs OpenOperation and also the absence of ModifyOperation, so a class with both
// would not pass as open. The second needs the open base, the operation's own interface and
// OperationImpl together.
#define OPERATION_ROW(Name)                                                           \
  {#Name, std::is_base_of<Ops::OpenOperation, Ops::Name>::value &&                    \
              !std::is_base_of<Ops::ModifyOperation, Ops::Name>::value,               \
   std::is_base_of<Ops::OpenOperationImpl, Ops::Name##Impl>::value &&                 \
       std::is_base_of<Ops::Name, Ops::Name##Impl>::value &&                          \
       std::is_base_of<Ops::OperationImpl, Ops::Name##Impl>::value},
  const std::vector<Row> rows = {STAGE_TESTS_FACTORIES(OPERATION_ROW)};
#undef OPERATION_ROW
  const std::set<std::string> open = {"OpenForeignComputer", "OpenArchive", "OpenLocalComputer"};
  // DetectOperatingSystems appears here but not in the set above: it is implemented over the open
  // base, yet callers do not see it as an open operation.
  const std::set<std::string> openBase = {"OpenForeignComputer", "OpenArchive", "OpenLocalComputer",
                                          "DetectOperatingSystems"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Comparing for equality checks both directions: a listed operation must have the trait, and
    // an unlisted one must not.
    EXPECT_EQ(row.openInterface, open.count(row.name) == 1);
    EXPECT_EQ(row.openBase, openBase.count(row.name) == 1);
  }
}

// An operation class with both constructors, as each operation gets them.
class TwoKindOperation : public Ops::ModifyOperation, public Ops::OperationImpl {
 public:
  // WiseFromThis needs a stage that is already held by a strong pointer; otherwise it throws while
  // the base is being set up, before the body runs.
  TwoKindOperation(StageReal& stage, const VarContainer& vars, Ops::Observer* observer)
      : OperationImpl(stage.WiseFromThis(), vars, Ops::kRealStageKind, observer) {
    // Reached only after the base constructor has succeeded, so a failed construction is not
    // counted.
    ++built;
  }
  TwoKindOperation(StageVirtual& stage, const VarContainer& vars, Ops::Observer* observer)
      : OperationImpl(stage.WiseFromThis(), vars, Ops::kVirtualStageKind, observer) {
    ++built;
  }
  // The run and the texts are empty, because the tests look only at how the operation is built and
  // what it keeps.
  Common::Error Run() override { return Common::Error(); }
  std::u16string GetStartedText() override { return std::u16string(); }
  std::u16string GetCompletedText() override { return std::u16string(); }
  // Counts constructions over the whole process and is not reset between tests, so a test has to
  // compare it with an earlier reading.
  static int built;
};
int TwoKindOperation::built = 0;

// The stage's static type selects the constructor: *real arrives as StageReal and gives the real
// mark, *planning as StageVirtual and gives the virtual one. A StageImpl reference would match
// neither.
template <class StageKind>
std::unique_ptr<TwoKindOperation> Build(StageKind& stage, const VarContainer& vars, Ops::Observer* observer) {
  return Fdisk::Detail::BuildOperation<TwoKindOperation>(stage, vars, observer, COMMON_LINE_TAG);
}

TEST_F(MasterStages, AnOperationWithItsConstructorsIsBuiltWithTheMarkOfItsStage) {
  VarContainer bag;
  // A variable of the caller's own, used below to show that the entries already in the bag survive
  // the binding.
  bag.Set(Fdisk::NamedVars::VarKey<int>("Size"), 4);

  auto onReal = Build(*real, bag, nullptr);
  auto onVirtual = Build(*planning, bag, nullptr);
  ASSERT_TRUE(onReal && onVirtual);
  EXPECT_EQ(onReal->GetStageKind(), Ops::kRealStageKind);
  EXPECT_FALSE(onReal->IsVirtual());
  EXPECT_EQ(onVirtual->GetStageKind(), Ops::kVirtualStageKind);
  EXPECT_TRUE(onVirtual->IsVirtual());

  // Each keeps the bag bound to its own stage and a reference to it.
  EXPECT_EQ(onReal->GetParameters().Get(Vars::StageID), real->GetId());
  EXPECT_EQ(onVirtual->GetParameters().Get(Vars::StageID), planning->GetId());
  EXPECT_EQ(onReal->GetParameters().Get(Fdisk::NamedVars::VarKey<int>("Size")), 4);
  // The cast brings both pointers to StageImpl, the type the operation holds, before they are
  // compared.
  EXPECT_EQ(onReal->GetStage().get(), static_cast<StageImpl*>(real.get()));
  EXPECT_EQ(onVirtual->GetStage().get(), static_cast<StageImpl*>(planning.get()));
  // The same bag served two stages and still has only "Size"; had binding written into it, StageID
  // would be here as well.
  EXPECT_EQ(Names(bag), std::set<std::string>{"Size"});
}

TEST_F(MasterStages, TheObserverIsKeptAndAnsweredOnlyWhileTheOperationLives) {
  CountingObserver observer;
  VarContainer bag;
  // A caller's own "Observer" gives way to the one the factory is given.
  bag.Set(Ops::kObserverVar, static_cast<Ops::Observer*>(nullptr));
  {
    // The operation lives only to the end of this block, and with it the observer's registration.
    auto operation = Build(*real, bag, &observer);
    EXPECT_EQ(operation->GetParameters().Get(Ops::kObserverVar), &observer);
    // The question goes through the master's redirector to the observer of the living operation,
    // which counts it and answers true.
    EXPECT_TRUE(AskDeviceLock());
    EXPECT_EQ(observer.asked, 1);
  }
  // With the operation destroyed nobody answers, so the result is false, and the count stays at 1
  // instead of going to 2.
  EXPECT_FALSE(AskDeviceLock());
  EXPECT_EQ(observer.asked, 1);

  // Without an observer the operation's bag has none.
  auto plain = Build(*planning, bag, nullptr);
  // The bag passed in still holds the caller's null "Observer" entry, so this also shows that the
  // entry is removed and not carried over.
  EXPECT_FALSE(plain->GetParameters().Has(Ops::kObserverVar));
}

TEST_F(MasterStages, ABindingErrorComesBeforeTheOperationIsBuilt) {
  WiseObject<FakeComputer> elsewhere(new FakeComputer(nullptr, u"elsewhere"));
  VarContainer bag;
  bag.Set(Vars::ComputerHandle, elsewhere->GetHandle());
  // The counter keeps its value from other tests, so the check is that it does not change, not
  // that it is zero.
  const int before = TwoKindOperation::built;
  EXPECT_EQ(StageTests::FdiskErrorCode([&] { Build(*real, bag, nullptr); }), Fdisk::Codes::kComputerNotFound);
  EXPECT_EQ(TwoKindOperation::built, before);
}

TEST(StageFactories, AStageWithoutItsSelfReferenceBuildsNothing) {
  // Never held by a strong pointer: the operation cannot take the stage.
  OpenRealStage loose;
  // The empty bag gives binding no computer to miss, so what comes out is the failed
  // self-reference, as its own exception type and not as an Fdisk::Error.
  EXPECT_THROW(Build(loose, VarContainer(), nullptr), Fdisk::BadWeakPtr);
}

TEST_F(MasterStages, KindAndVisitorsFollowTheClassNotTheMode) {
  class Recorder : public StageImpl::Visitor, public StageImpl::ConstVisitor {
   public:
    // Each of the four overloads writes a different word, so the text shows which stage class was
    // visited and whether it was reached as const.
    void Visit(StageReal&) override { seen += "real "; }
    void Visit(StageVirtual&) override { seen += "virtual "; }
    void Visit(const StageReal&) override { seen += "const-real "; }
    void Visit(const StageVirtual&) override { seen += "const-virtual "; }
    std::string seen;
  };
  // The lock-checking run is a virtual stage of mode 0.
  auto checking = DynamicPointerCast<StageVirtual>(Fdisk::GetMaster()->CreateVirtualStage(0));
  ASSERT_TRUE(checking);
  // The casts give the braced list a single element type, which the loop needs.
  for (StageImpl* stage : {static_cast<StageImpl*>(real.get()), static_cast<StageImpl*>(planning.get()),
                           static_cast<StageImpl*>(checking.get())}) {
    Recorder recorder;
    // Recorder is both kinds of visitor, so the cast states which Accept is meant. The next line
    // also makes the stage const to take the read-only path.
    stage->Accept(static_cast<StageImpl::Visitor&>(recorder));
    static_cast<const StageImpl*>(stage)->Accept(static_cast<StageImpl::ConstVisitor&>(recorder));
    // Decided by identity alone: the checking stage must answer as virtual although its mode is 0.
    const bool isVirtual = stage != real.get();
    EXPECT_EQ(stage->IsVirtual(), isVirtual);
    EXPECT_EQ(recorder.seen, isVirtual ? "virtual const-virtual " : "real const-real ");
  }
}

TEST_F(MasterStages, OnlyTheRealStageAsksThePlatformForARestart) {
  // Without an open local computer there is nothing to ask, so the answer is false.
  EXPECT_FALSE(real->IsPlatformRebootRequired());
  ASSERT_EQ(real->OpenLocalComputer(nullptr).Code(), 0u);
  ASSERT_EQ(planning->OpenLocalComputer(nullptr).Code(), 0u);
  // Set only after both stages have their computers, so the different answers below come from the
  // class of the stage and not from a missing computer.
  Fakes::ScopedFakeLocalPlatform::LastLocal()->rebootRequired = true;
  EXPECT_TRUE(real->IsPlatformRebootRequired());
  EXPECT_FALSE(planning->IsPlatformRebootRequired());
  // The real stage's reference is the one that keeps the computer alive.
  EXPECT_EQ(real->GetLocalComputerImpl().use_count(), 1);
}

TEST_F(MasterStages, CreateVirtualCopyMakesAVirtualStageOfTheGivenMode) {
  for (StageImpl* stage : Both()) {
    for (uint32_t mode : {0u, 1u}) {
      // The caller owns the copy through the unique_ptr, so each one is gone at the end of its
      // pass through the loop.
      std::unique_ptr<StageVirtual> copy = stage->CreateVirtualCopy(mode);
      ASSERT_TRUE(copy);
      EXPECT_TRUE(copy->IsVirtual());
      // The mode is the one passed in, not the one of the stage being copied: the planning stage
      // of mode 1 also gives a copy of mode 0.
      EXPECT_EQ(copy->GetMode(), mode);
      EXPECT_EQ(copy->GetMaster(), stage->GetMaster());
    }
  }
}

TEST(StageArchives, TheStageOwnsItsArchivesAndForgetsOnlyTheOnesItHas) {
  // Declared outside the block so that it outlives the stage and the archive opened over it.
  Fakes::FakeBackupImageReader reader({0x11});
  Fdisk::WeakObject<Fdisk::ArchiveImpl> kept;
  {
    WiseObject<OpenRealStage> stage(new OpenRealStage());
    EXPECT_TRUE(stage->GetArchiveImpls().empty());
    // Removing an id the stage does not hold must pass quietly, here with no archives at all and
    // again below with one that has to stay.
    stage->RemoveArchive(Fdisk::InternalID(12345));

    const auto opened = stage->OpenArchive(Fakes::ArchiveBag(&reader));
    ASSERT_EQ(opened.error.Code(), 0u);
    const auto archives = stage->GetArchiveImpls();
    ASSERT_EQ(archives.size(), 1u);
    kept = archives.begin()->second;
    // Weak copies: the stage's own reference is the only strong one.
    EXPECT_EQ(kept.use_count(), 1);

    stage->RemoveArchive(Fdisk::InternalID(12345));
    EXPECT_EQ(stage->GetArchiveImpls().size(), 1u);
  }
  // Leaving the block released the stage, and with it the only strong reference to the archive.
  EXPECT_TRUE(kept.expired());
}

TEST(StageArchives, RemoveArchiveDropsTheArchive) {
  Fakes::FakeBackupImageReader reader({0x22});
  WiseObject<OpenRealStage> stage(new OpenRealStage());
  const auto opened = stage->OpenArchive(Fakes::ArchiveBag(&reader));
  ASSERT_EQ(opened.error.Code(), 0u);
  // Copied out as a weak pointer, so it remains usable after the temporary map is gone and does
  // not keep the archive alive.
  const auto archive = stage->GetArchiveImpls().begin()->second;
  // The strong pointer from Lock lasts until the end of this statement, so the archive can only go
  // after the call. That is why the expiry is checked in a statement of its own.
  stage->RemoveArchive(archive.Lock()->GetId());
  EXPECT_TRUE(stage->GetArchiveImpls().empty());
  EXPECT_TRUE(archive.expired());
}

// Records, when refreshed, the share of the whole it was given.
class BoundsComputer : public FakeComputer {
 public:
  // Keeps references to the log and the bounds, which the computers of a test share, so both must
  // outlive them; the tests declare them first.
  BoundsComputer(StageImpl* stage, const std::u16string& name, std::vector<std::u16string>& log,
                 std::vector<std::pair<uint64_t, uint64_t>>& bounds)
      : FakeComputer(stage, name), log_(log), bounds_(bounds) {}
  void Refresh(Fdisk::ProgressObserver* progress) override {
    // The stage has to wrap whatever progress it was given. If it did not, the assertion would
    // return before anything is logged, and the order checks would fail too.
    auto* wrapper = dynamic_cast<Fdisk::ProgressObserverBoundedWrapper*>(progress);
    ASSERT_NE(wrapper, nullptr);
    log_.push_back(GetName());
    // The range counts in computers: from 1 to 2 of a total of 3 is the second computer's share.
    bounds_.emplace_back(wrapper->GetFrom(), wrapper->GetTo());
    total = wrapper->GetTotal();
    // Reports half of this computer's own work, so that the scaling to its share becomes visible
    // to the outer observer.
    progress->OnProgress(1, 2);
    // Called last, because this is where a set refreshError is raised; a computer that fails has
    // therefore already been logged.
    FakeComputer::Refresh(progress);
  }
  uint64_t total = 0;

 private:
  std::vector<std::u16string>& log_;
  std::vector<std::pair<uint64_t, uint64_t>>& bounds_;
};

TEST(StageRefresh, EachComputerReportsItsShareInIdOrder) {
  std::vector<std::u16string> log;
  std::vector<std::pair<uint64_t, uint64_t>> bounds;
  WiseObject<OpenRealStage> stage(new OpenRealStage());
  std::vector<WiseObject<BoundsComputer>> computers;
  for (const char16_t* name : {u"a", u"b", u"c"})
    computers.emplace_back(new BoundsComputer(stage.get(), name, log, bounds));
  // Ids are given here: c first, then a, then b.
  for (int i : {2, 0, 1}) {
    // The new id must be set before the insertion below, which uses it as the key. Ids grow as
    // they are handed out, so c gets the smallest although it was made last.
    computers[i]->SetId(Fdisk::NewInternalID());
    stage->Foreign().emplace(computers[i]->GetId(), WiseObject<Fdisk::ComputerImpl>(computers[i]));
  }

  Fakes::RecordingProgress progress;
  stage->RefreshComputers(&progress);
  // The order follows the ids in the map, not the order in which the computers were made, which
  // was a, b, c.
  EXPECT_EQ(log, (std::vector<std::u16string>{u"c", u"a", u"b"}));
  EXPECT_EQ(bounds, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_EQ(computers[0]->total, 3u);
  // Half of each third: 1/6, 3/6, 5/6 of the whole.
  ASSERT_EQ(progress.calls.size(), 3u);
  // Computer i reports i plus one half out of 3, which is (2i + 1) / 6; for i = 1 that is 3/6.
  // Multiplying crosswise keeps the comparison in whole numbers, whatever total the wrapper
  // reports.
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(progress.calls[i].first * 6, progress.calls[i].second * (2 * i + 1)) << i;
}

TEST(StageRefresh, AFailingComputerEndsTheRefresh) {
  std::vector<std::u16string> log;
  std::vector<std::pair<uint64_t, uint64_t>> bounds;
  WiseObject<OpenRealStage> stage(new OpenRealStage());
  std::vector<WiseObject<BoundsComputer>> computers;
  for (const char16_t* name : {u"a", u"b", u"c"}) {
    computers.emplace_back(new BoundsComputer(stage.get(), name, log, bounds));
    stage->Foreign().emplace(computers.back()->GetId(), WiseObject<Fdisk::ComputerImpl>(computers.back()));
  }
  // The middle computer fails, so the test can see that the one before it was refreshed and the
  // one after it was not reached.
  computers[1]->refreshError = Common::Error(1, 0x123456, u"refresh failed");
  try {
    // No observer is given, yet the computers still receive a bounded wrapper; a null pointer
    // would have stopped them before they wrote to the log.
    stage->RefreshComputers(nullptr);
    ADD_FAILURE() << "no error";
  } catch (const Fdisk::Error& error) {
    EXPECT_EQ(error.Code(), 0x123456u);
  }
  EXPECT_EQ(log, (std::vector<std::u16string>{u"a", u"b"}));
  // The exception left the loop at b, so c was never refreshed, and a's refresh is not undone.
  EXPECT_EQ(computers[2]->refreshes, 0);
}

TEST(StageRefresh, AStageWithoutComputersRefreshesNothing) {
  WiseObject<OpenRealStage> stage(new OpenRealStage());
  Fakes::RecordingProgress progress;
  // With no computers there are no shares to hand out, and the observer gets no call at all, not
  // even a closing one.
  stage->RefreshComputers(&progress);
  EXPECT_TRUE(progress.calls.empty());
}

}  // namespace
