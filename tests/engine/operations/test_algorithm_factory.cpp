// The algorithm factories of both stage kinds: the plain base of the stage
// kind, the scheme choice of resize and split over stand-in algorithms, the
// refusals of makers not installed, and the lookups that come first.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <type_traits>
#include <string>
#include <vector>

#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_file_tree.h"
#include "tests/support/error_testing.h"

namespace {

namespace NamedVars = Fdisk::NamedVars;
namespace Ops = Fdisk::Operations;
using Fdisk::WiseObject;
using Bag = NamedVars::VarContainer;
using TestSupport::CodeOf;

// What a stand-in algorithm was made as.
struct Made {
  // This is the flag the maker table was built with, not something read from the stage, so it
  // shows which of the two installed tables a factory consulted.
  bool virtualStage;
  Ops::AlgorithmScheme scheme;
};

template <class Interface, class StageBase>
class StandIn : public Interface, public StageBase {
 public:
  StandIn(Fdisk::StageImpl* stage, const Bag& parameters, const Made& made)
      : StageBase(stage, parameters), made(made) {}
  Made made;
};

// The resize stand-in takes the resize base of its stage kind.
template <class StageBase>
class ResizeStandIn
    : public std::conditional_t<std::is_same<StageBase, Ops::BaseVirtual>::value, Ops::ResizeBaseVirtual,
                                Ops::ResizeBaseReal> {
 public:
  using Stage = std::conditional_t<std::is_same<StageBase, Ops::BaseVirtual>::value, Ops::ResizeBaseVirtual,
                                   Ops::ResizeBaseReal>;
  // The first bag names the portion and the second holds the request. Both go to the one resize
  // base, which already includes the stage side, so no separate StageBase is initialised here.
  ResizeStandIn(Fdisk::StageImpl* stage, const Bag& parameters, const Bag& request, const Made& made)
      : Stage(stage, parameters, request), made(made) {}
  Made made;
};

// Two bases share the work: SplitBase gets the split's own bag, while StageBase gets the stage and
// the bag that names the portion. Swapping the two bags would still compile, since they have the
// same type.
template <class StageBase>
class SplitStandIn : public Ops::SplitBase, public StageBase {
 public:
  SplitStandIn(Fdisk::StageImpl* stage, const Bag& parameters, const Bag& split, const Made& made, uint32_t value,
               const Ops::SplitTarget& target)
      : SplitBase(split), StageBase(stage, parameters), made(made), value(value), target(target) {}
  Made made;
  uint32_t value;
  Ops::SplitTarget target;
};

// StageBase decides which classes are built, while the argument is merely recorded in Made.
// Nothing ties the two together, so a caller has to pass a matching pair, such as BaseVirtual with
// true.
template <class StageBase>
Ops::AlgorithmMakers StandInMakers(bool virtualStage) {
  Ops::AlgorithmMakers makers;
  // The flag is captured by value because the maker runs long after this function has returned.
  makers.resize = [virtualStage](Ops::AlgorithmScheme scheme, Fdisk::StageImpl* stage, const Bag& first,
                                 const Bag& second) {
    return std::unique_ptr<Ops::ResizeBase>(
        new ResizeStandIn<StageBase>(stage, first, second, Made{virtualStage, scheme}));
  };
  makers.split = [virtualStage](Ops::AlgorithmScheme scheme, Fdisk::StageImpl* stage, const Bag& first,
                                const Bag& second, uint32_t value, const Ops::SplitTarget& target) {
    return std::unique_ptr<Ops::SplitBase>(
        new SplitStandIn<StageBase>(stage, first, second, Made{virtualStage, scheme}, value, target));
  };
  // The maker receives a single bag and no scheme, so kMbr here just fills the field.
  makers.create = [virtualStage](Fdisk::StageImpl* stage, const Bag& bag) {
    return std::unique_ptr<Ops::CreateBase>(
        new StandIn<Ops::CreateBase, StageBase>(stage, bag, Made{virtualStage, Ops::AlgorithmScheme::kMbr}));
  };
  // Makers not set above stay empty in the table, so installing it replaces resize, split and
  // create and no others.
  return makers;
}

// Runs each test over a fresh test stage with a loaded local computer. Portions are added to that
// computer as model objects, with no disk behind them, and factories then find them through the
// handles in a bag.
class AlgorithmFactoryTest : public ::testing::Test {
 protected:
  // The local computer exists once the stage has loaded it, so the load has to come before the
  // pointer is taken. The assertion stops a test early instead of letting it dereference an empty
  // computer.
  void SetUp() override {
    stage_ = StageTests::MakeTestStage();
    stage_->LoadLocalComputer(nullptr);
    computer_ = stage_->local;
    ASSERT_TRUE(computer_);
  }
  void TearDown() override {
    (void)Ops::InstallAlgorithmMakers(false, Ops::AlgorithmMakers());
    (void)Ops::InstallAlgorithmMakers(true, Ops::AlgorithmMakers());
  }
  void InstallStandIns() {
    (void)Ops::InstallAlgorithmMakers(false, StandInMakers<Ops::BaseReal>(false));
    (void)Ops::InstallAlgorithmMakers(true, StandInMakers<Ops::BaseVirtual>(true));
  }
  // The scheme entry is the same plain one for every portion, so the location passed in is what
  // distinguishes the cases. Ownership of the location moves into the portion, and adding the
  // portion to the computer lets a factory find it by handle.
  WiseObject<Fdisk::PortionImpl> AddPortion(std::unique_ptr<Fdisk::LocationImpl> location) {
    const Fdisk::PS::Portion scheme(Fdisk::InternalID(), 7, 0,
                                    std::unique_ptr<Fdisk::PS::Location>(new Fdisk::PS::PlainLocation(2048, 4096, 0)));
    const WiseObject<Fdisk::PortionImpl> portion(new Fdisk::PortionImpl(computer_.get(), std::move(location), scheme));
    computer_->AddPortion(portion);
    return portion;
  }
  // Start 2048 and size 4096 cover 2048 to 6143, the same range as the plain scheme location in
  // AddPortion.
  static Fdisk::LocationCommonData Extent() {
    Fdisk::LocationCommonData extent;
    extent.start = 2048;
    extent.size = 4096;
    return extent;
  }
  // Two calls give two portions over the same extent, so tests that need both tell them apart by
  // handle or pointer, not by position.
  WiseObject<Fdisk::PortionImpl> AddGpt() {
    return AddPortion(std::unique_ptr<Fdisk::LocationImpl>(new Fdisk::GptLocationImpl(
        Extent(), u"data", Common::Guid(), Common::Guid(), Common::Guid(), 0, nullptr)));
  }
  // The bag carries handles, not references, so it does not keep the portion alive and can go
  // stale once the layout is cleared.
  Bag Named(const Fdisk::PortionImpl& portion) const {
    Bag bag;
    (void)bag.Set(Fdisk::ObjectKeys::kComputerHandle, computer_->GetHandle());
    (void)bag.Set(Fdisk::ObjectKeys::kPortionHandle, portion.GetHandle());
    return bag;
  }
  // Each call makes a new factory around a raw stage pointer, which stays valid because the
  // fixture holds the stage for the whole test.
  std::unique_ptr<Ops::AbstractFactory> Factory(bool virtualStage) {
    return virtualStage ? Ops::CreateVirtualFactory(stage_.get()) : Ops::CreateRealFactory(stage_.get());
  }

  WiseObject<StageTests::TestStage> stage_;
  WiseObject<Fdisk::ComputerImpl> computer_;
};

TEST_F(AlgorithmFactoryTest, MakeBaseGivesThePlainBaseOfTheStageKindOverACopyOfTheBag) {
  for (bool virtualStage : {false, true}) {
    SCOPED_TRACE(virtualStage);
    Bag bag;
    (void)bag.Set(Fdisk::ObjectKeys::kComputerHandle, computer_->GetHandle());
    // The factory is a temporary that dies at the end of this statement, so the checks below also
    // need the base to work without its factory.
    std::unique_ptr<Ops::Base> base = Factory(virtualStage)->MakeBase(bag);
    ASSERT_TRUE(base);
    EXPECT_EQ(base->IsVirtualStage(), virtualStage);
    EXPECT_EQ(base->GetStage(), stage_.get());
    EXPECT_EQ(base->GetComputerHandle(), computer_->GetHandle());
    // Not an override: the plain base answers "not implemented".
    std::map<std::string, std::string> requests;
    Bag out;
    EXPECT_EQ(base->Analyze(requests, out).Code(), 0x100401u);
  }
}

TEST_F(AlgorithmFactoryTest, ResizeAndSplitChooseByTheSchemeOfThePortion) {
  InstallStandIns();
  const WiseObject<Fdisk::PortionImpl> gpt = AddGpt();
  for (bool virtualStage : {false, true}) {
    SCOPED_TRACE(virtualStage);
    std::unique_ptr<Ops::ResizeBase> resize = Factory(virtualStage)->MakeResizeBase(Named(*gpt), Bag());
    ASSERT_TRUE(resize);
    if (virtualStage) {
      auto* made = dynamic_cast<ResizeStandIn<Ops::BaseVirtual>*>(resize.get());
      ASSERT_NE(made, nullptr);
      EXPECT_EQ(made->made.scheme, Ops::AlgorithmScheme::kGpt);
      EXPECT_TRUE(made->made.virtualStage);
    } else {
      auto* made = dynamic_cast<ResizeStandIn<Ops::BaseReal>*>(resize.get());
      ASSERT_NE(made, nullptr);
      EXPECT_EQ(made->made.scheme, Ops::AlgorithmScheme::kGpt);
      EXPECT_FALSE(made->made.virtualStage);
    }
    // The request bag is empty, so this handle can only have come from the first bag.
    EXPECT_EQ(resize->GetPortionHandle(), gpt->GetHandle());
    EXPECT_EQ(resize->IsVirtualStage(), virtualStage);

    Bag own;
    (void)own.Set(NamedVars::VarKey<uint64_t>("Size"), uint64_t{77});
    Ops::SplitTarget target{computer_->GetHandle(), 9};
    std::unique_ptr<Ops::SplitBase> split = Factory(virtualStage)->MakeSplitBase(Named(*gpt), own, 5, target);
    ASSERT_TRUE(split);
    // The portion's bag has no "Size", so reading 77 back shows that the split's own bag reached
    // SplitBase.
    EXPECT_EQ(split->GetSplitParameters().Get(NamedVars::VarKey<uint64_t>("Size")), 77u);
    EXPECT_EQ(split->IsVirtualStage(), virtualStage);
  }
}

TEST_F(AlgorithmFactoryTest, SchemesWithoutAlgorithmsRefuseOrAnswerNothing) {
  InstallStandIns();
  struct Case {
    const char* what;
    // Held as a function because a unique_ptr cannot be copied out of the vector's initializer
    // list. The location is made when the case runs.
    std::function<std::unique_ptr<Fdisk::LocationImpl>()> location;
    uint32_t code;  // 0: no algorithm and no error
  };
  const std::vector<Case> cases{
      {"an md array",
       [] {
         return std::unique_ptr<Fdisk::LocationImpl>(
             new Fdisk::MdLocationImpl(std::list<Fdisk::LocationCommonData>{Extent()}, Common::Guid(), 1));
       },
       0x100401},
      {"a raw disk", [] { return std::unique_ptr<Fdisk::LocationImpl>(new Fdisk::RawLocationImpl(Extent(), 1)); },
       0x100401},
      {"an archive volume",
       [] { return std::unique_ptr<Fdisk::LocationImpl>(new Fdisk::ArchiveLocationImpl(1, 4096)); }, 0},
      {"an unsupported location",
       [] {
         return std::unique_ptr<Fdisk::LocationImpl>(
             new Fdisk::UnsupportedLocationImpl(std::list<Fdisk::LocationCommonData>{Extent()}));
       },
       0},
  };
  for (const Case& c : cases) {
    const WiseObject<Fdisk::PortionImpl> portion = AddPortion(c.location());
    for (bool virtualStage : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (virtualStage ? " virtual" : " real"));
      // Declared outside the lambdas so the results can be inspected afterwards. For code 0 the
      // null checks below matter most: they separate "no algorithm" from an algorithm that was
      // made.
      std::unique_ptr<Ops::ResizeBase> resize;
      std::unique_ptr<Ops::SplitBase> split;
      EXPECT_EQ(CodeOf([&] { resize = Factory(virtualStage)->MakeResizeBase(Named(*portion), Bag()); }), c.code);
      EXPECT_EQ(CodeOf([&] { split = Factory(virtualStage)->MakeSplitBase(Named(*portion), Bag(), 0, {}); }),
                c.code);
      EXPECT_FALSE(resize);
      EXPECT_FALSE(split);
    }
  }
}

TEST_F(AlgorithmFactoryTest, LookupsComeFirstAndMakersNotInstalledRefuse) {
  const WiseObject<Fdisk::PortionImpl> gpt = AddGpt();
  // Nothing installed: the later layers' algorithms are refused.
  for (bool virtualStage : {false, true}) {
    SCOPED_TRACE(virtualStage);
    std::unique_ptr<Ops::AbstractFactory> factory = Factory(virtualStage);
    // The engine's own table resize stands in; it reads the scheme's own
    // entry, which this model-only portion lacks.
    EXPECT_EQ(CodeOf([&] { factory->MakeResizeBase(Named(*gpt), Bag()); }), 0x100C06u);
    // The engine's own create, copy and zero-track algorithms stand in for
    // uninstalled ones.
    std::unique_ptr<Ops::CreateBase> create = factory->MakeCreateBase(Named(*gpt));
    ASSERT_TRUE(create);
    EXPECT_EQ(create->IsVirtualStage(), virtualStage);
    std::unique_ptr<Ops::CopyBase> copy = factory->MakeCopyBase(Named(*gpt));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->IsVirtualStage(), virtualStage);
    // The engine's own merge asks the table resize for the neighbour
    // relation first, so it meets the same missing entry.
    EXPECT_EQ(CodeOf([&] { factory->MakeMergeBase(Named(*gpt), Bag(), 0); }), 0x100C06u);
    std::unique_ptr<Ops::CopyZeroTrackBase> zeroTrack = factory->MakeCopyZeroTrackBase(Named(*gpt), Bag());
    ASSERT_TRUE(zeroTrack);
    EXPECT_EQ(zeroTrack->IsVirtualStage(), virtualStage);
    // The engine's own interactor mounts both volumes; without a mounter
    // that is where it stops.
    EXPECT_EQ(CodeOf([&] { factory->MakeInteractor(Named(*gpt), Named(*gpt), nullptr, nullptr); }), 0x104002u);
  }

  InstallStandIns();
  std::unique_ptr<Ops::AbstractFactory> factory = Factory(false);
  // A stale handle: the portion went, its handle stays in the bag.
  Bag stale = Named(*AddGpt());
  computer_->ClearLayout();
  EXPECT_EQ(CodeOf([&] { factory->MakeSplitBase(stale, Bag(), 1, {}); }), 0x101C09u);
  EXPECT_EQ(CodeOf([&] { factory->MakeResizeBase(stale, Bag()); }), 0x101C09u);
  EXPECT_EQ(CodeOf([&] { factory->MakeCreateBase(stale); }), 0x101C09u);
  // A computer the stage does not hold, and bags that name nothing.
  Bag stranger = stale;
  (void)stranger.Set(Fdisk::ObjectKeys::kComputerHandle, stage_->GetHandle());
  // The stage's own handle is a real one but does not name a computer. The portion handle in this
  // bag is stale too, so getting 0x101C05 instead of 0x101C09 shows that the computer is looked up
  // first.
  EXPECT_EQ(CodeOf([&] { factory->MakeCreateBase(stranger); }), 0x101C05u);
  EXPECT_EQ(CodeOf([&] { factory->MakeResizeBase(Bag(), Bag()); }), 0x101C03u);
  Bag noPortion;
  (void)noPortion.Set(Fdisk::ObjectKeys::kComputerHandle, computer_->GetHandle());
  // A handle missing from the bag gives 0x101C03, whether it is the computer's or the portion's.
  // That differs from 0x101C09, where the handle is present but its portion is gone.
  EXPECT_EQ(CodeOf([&] { factory->MakeSplitBase(noPortion, Bag(), 0, {}); }), 0x101C03u);
}

TEST_F(AlgorithmFactoryTest, AMergeOrZeroTrackCopyOnAStageBeingTornDownIsRefused) {
  // A stage no strong reference holds has no reference to itself left.
  StageTests::TestStage dying;
  for (bool virtualStage : {false, true}) {
    SCOPED_TRACE(virtualStage);
    std::unique_ptr<Ops::AbstractFactory> factory =
        virtualStage ? Ops::CreateVirtualFactory(&dying) : Ops::CreateRealFactory(&dying);
    // Both bags are empty, yet the answer is 0x100C01 and not the 0x101C03 of a bag that names
    // nothing, so the stage's reference to itself is what fails here.
    EXPECT_EQ(CodeOf([&] { factory->MakeMergeBase(Bag(), Bag(), 0); }), 0x100C01u);
    EXPECT_EQ(CodeOf([&] { factory->MakeCopyZeroTrackBase(Bag(), Bag()); }), 0x100C01u);
  }
  // A live stage reaches the maker with the stage and both bags.
  std::vector<uint32_t> words;
  Ops::AlgorithmMakers makers;
  // Captures the local list by reference, which holds because TearDown removes the table after the
  // test body ends and no factory call follows it.
  makers.merge = [&](Fdisk::StageImpl* stage, const Ops::StrategyArguments& arguments, uint32_t word) {
    EXPECT_EQ(arguments.stage.get(), stage);
    EXPECT_TRUE(arguments.second.Has(NamedVars::VarKey<bool>("Second")));
    words.push_back(word);
    return std::unique_ptr<Ops::MergeBase>(new StandIn<Ops::MergeBase, Ops::BaseReal>(stage, arguments.first, Made{}));
  };
  (void)Ops::InstallAlgorithmMakers(false, makers);
  Bag second;
  (void)second.Set(NamedVars::VarKey<bool>("Second"), true);
  EXPECT_TRUE(Factory(false)->MakeMergeBase(Bag(), second, 42));
  // One entry of 42 proves that the maker ran exactly once and that the word passed through
  // unchanged.
  EXPECT_EQ(words, std::vector<uint32_t>{42});
}

// An interactor that is never asked to move anything.
class IdleInteractor : public Fdisk::Files::Interactor {
 public:
  void Move(Fdisk::Files::CopyJob&, Fdisk::ProgressObserver*, uint64_t) override {}
};

TEST_F(AlgorithmFactoryTest, TheInteractorsTargetTakesTheSourcesComputerWhenItNamesNone) {
  const WiseObject<Fdisk::PortionImpl> source = AddGpt();
  const WiseObject<Fdisk::PortionImpl> target = AddGpt();
  std::vector<std::pair<Fdisk::PortionImpl*, Fdisk::PortionImpl*>> seen;
  Ops::AlgorithmMakers makers;
  // This maker receives the resolved portions instead of bags, so recording their pointers shows
  // which ones the factory found.
  makers.interactor = [&](Fdisk::StageImpl*, const WiseObject<Fdisk::PortionImpl>& from,
                          const WiseObject<Fdisk::PortionImpl>& to, Fdisk::Files::Callback*, volatile bool*) {
    seen.emplace_back(from.get(), to.get());
    return std::unique_ptr<Fdisk::Files::Interactor>(new IdleInteractor());
  };
  (void)Ops::InstallAlgorithmMakers(false, makers);
  Bag only;
  (void)only.Set(Fdisk::ObjectKeys::kPortionHandle, target->GetHandle());
  // The target bag lacks a computer handle, which elsewhere is refused with 0x101C03. Here the
  // source's computer fills the gap, and the target's portion handle is looked up on it.
  EXPECT_TRUE(Factory(false)->MakeInteractor(Named(*source), only, nullptr, nullptr));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, source.get());
  EXPECT_EQ(seen[0].second, target.get());
}

}  // namespace

namespace {

// Without an installed maker each stage kind gets the engine's own
// interactor over the two mounted trees: the real one moves, the virtual
// one only counts what it would move.
TEST_F(AlgorithmFactoryTest, TheEnginesOwnInteractorMovesOnlyOnTheRealStage) {
  const WiseObject<Fdisk::PortionImpl> source = AddGpt();
  const WiseObject<Fdisk::PortionImpl> target = AddGpt();
  Fakes::ScopedTreeMounter mounter;
  const std::shared_ptr<Fakes::MemoryTree> from = mounter.Serve(*source, "source");
  const std::shared_ptr<Fakes::MemoryTree> to = mounter.Serve(*target, "target");
  // The virtual pass has to run first because it leaves both trees as they were. After a real pass
  // the target would already hold the file, and the virtual pass's check for an empty target would
  // fail.
  for (bool virtualStage : {true, false}) {
    SCOPED_TRACE(virtualStage);
    from->AddFile(u"a", 10);
    Fdisk::Files::CopyJob job;
    job.queries = {Fdisk::Files::CopyQuery(u"/", u"/")};
    std::unique_ptr<Fdisk::Files::Interactor> interactor =
        Factory(virtualStage)->MakeInteractor(Named(*source), Named(*target), nullptr, nullptr);
    ASSERT_TRUE(interactor);
    interactor->Move(job, nullptr, 10);
    // The virtual pass leaves "a" in the source and the target empty; the real pass empties the
    // source and fills the target.
    EXPECT_EQ(from->Files().empty(), !virtualStage);
    EXPECT_EQ(to->Files().empty(), virtualStage);
    EXPECT_TRUE(job.queries.empty());
    // The virtual pass counts the file's 10 in the job, while the real pass leaves this counter at
    // 0, so its result has to be read from the trees.
    EXPECT_EQ(job.moved, virtualStage ? 10u : 0u);
  }
  // Two volumes mounted in each of two passes give four entries, so the virtual interactor mounts
  // its volumes just as the real one does.
  EXPECT_EQ(mounter.modes, std::vector<uint32_t>(4, Fdisk::Mount::Modes::kDrivers));
}

}  // namespace
