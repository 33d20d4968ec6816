// The resolvers of objects named in an operation's parameters, and the
// parameter reader that writes back what it found, over a stage of the
// tests' own kind holding one fake computer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/base/handle_registry.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/device.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/operations/operation_parameters.h"
#include "engine/operations/stage_vars_pair.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_online_os.h"
#include "tests/support/error_testing.h"

namespace {

namespace Ops = Fdisk::Operations;
namespace Vars = Fdisk::OperationVars;
using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::InternalID;
using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
using TestSupport::CodeOf;

// What a resolver did: answered true or false, or threw that code.
constexpr uint32_t kTrue = 1;
// Outcome returns these answers in the same uint32_t as thrown codes. Zero is left out because
// CodeOf gives zero when nothing was thrown, and the codes expected in the table, such as
// 0x100802, are far above 1 and 2.
constexpr uint32_t kFalse = 2;

// A stage with one computer that holds a device, a group, an operating system and two portions, so
// that a test chooses what is found purely by the ids it puts in a bag. The reader's fixture
// further down builds on the same objects.
class ResolverRig : public ::testing::Test {
 protected:
  void SetUp() override {
    stage = StageTests::MakeTestStage();
    computer = WiseObject<Fakes::FakeComputer>(new Fakes::FakeComputer(stage.get(), u"local"));
    // ParameterReader falls back on this computer when a bag has no ComputerID. The resolvers do
    // not: for them a missing ComputerID is a false answer, or 0x10047F when an object is named
    // without it.
    stage->local = computer;
    device = WiseObject<Fdisk::DeviceImpl>(new Fdisk::DeviceImpl(computer.get()));
    portion = WiseObject<Fdisk::PortionImpl>(new Fdisk::PortionImpl(computer.get(), true));
    // The second portion lets a test tell which of two portions came back: it is the value held
    // before a false answer, and the portion that the nested source bag names.
    other = WiseObject<Fdisk::PortionImpl>(new Fdisk::PortionImpl(computer.get(), true));
    group = WiseObject<Fdisk::PortionGroupImpl>(new Fdisk::PortionGroupImpl(computer.get()));
    system = WiseObject<Fdisk::OperatingSystemImpl>(new Fdisk::OperatingSystemImpl(computer.get()));
    computer->AddDevice(device);
    computer->AddPortion(portion);
    computer->AddPortion(other);
    computer->AddPortionGroup(group);
    // The system is registered with the OS manager and not with the computer directly, so taking
    // the manager away makes it unreachable although its computer still resolves.
    computer->GetOSManagerImpl().AddOperatingSystem(system);
  }

  // Names the computer and nothing else. Tests add an object's key to it, because an object id
  // without a computer throws 0x10047F before the id itself can matter.
  Bag OnComputer() const {
    Bag bag;
    (void)bag.Set(Vars::ComputerID, computer->GetId());
    return bag;
  }

  // A freshly made id of the right type that no object of the fixture carries. It leads to the
  // not-found path, where a value of another type would end in 0x100802.
  static InternalID Unknown() { return Fdisk::NewInternalID(); }

  // Members are destroyed in reverse order, so this reference is released after those to the
  // computer and its objects, which were built from raw pointers to their parents.
  WiseObject<StageTests::TestStage> stage;
  WiseObject<Fakes::FakeComputer> computer;
  WiseObject<Fdisk::DeviceImpl> device;
  WiseObject<Fdisk::PortionImpl> portion;
  WiseObject<Fdisk::PortionImpl> other;
  WiseObject<Fdisk::PortionGroupImpl> group;
  WiseObject<Fdisk::OperatingSystemImpl> system;
};

// Folds a resolver's three ways of ending into one number, so a table row can state it. A thrown
// code goes first, since the answer then still has its initial false. An unknown PortionID on a
// known computer gives 2, while the same key without a ComputerID gives 0x10047F.
template <class Object>
uint32_t Outcome(bool (*resolver)(const Ops::StageParameters&, WiseObject<Object>&), const Ops::StageParameters& pair,
                 WiseObject<Object>& out) {
  bool answer = false;
  const uint32_t code = CodeOf([&] { answer = resolver(pair, out); });
  if (code != 0) return code;
  return answer ? kTrue : kFalse;
}

// Five resolvers read the same bag in each row. A resolver whose own key is absent answers false
// without needing the computer or the stage. Once its key is present, a missing stage throws
// 0x101C02, an unresolved computer 0x10047F and a value of the wrong type 0x100802. An id that
// nothing has is a false answer, except for the operating system, where it throws 0x101C0F.
TEST_F(ResolverRig, EachResolverAnswersOrThrowsAsItsKeyAndComputerSay) {
  // These have the names of the real id keys but hold a handle, which puts a value of the wrong
  // type where the resolvers look for an InternalID.
  const Fdisk::NamedVars::VarKey<ObjectHandle> computerAsHandle("ComputerID");
  const Fdisk::NamedVars::VarKey<ObjectHandle> portionAsHandle("PortionID");
  struct Case {
    std::string name;
    std::function<void(Bag&)> fill;
    // When false, the pair gets an empty stage reference. The two rows that use it differ in their
    // keys alone, which shows that the stage is needed only after a key has been found.
    bool withStage;
    uint32_t computerOutcome, deviceOutcome, groupOutcome, portionOutcome, systemOutcome;
  };
  // Shared by the row with a stage and the row without one, so the stage is the sole difference
  // between five true answers and five times 0x101C02.
  const auto nameAll = [&](Bag& bag) {
    (void)bag.Set(Vars::ComputerID, computer->GetId());
    (void)bag.Set(Vars::PortionID, portion->GetId());
    (void)bag.Set(Vars::DeviceID, device->GetId());
    (void)bag.Set(Vars::GroupID, group->GetId());
    (void)bag.Set(Vars::OperatingSystemID, system->GetId());
  };
  // Rows that leave out some keys check several paths at once. With an unknown computer and just
  // PortionID beside it, the portion resolver throws 0x10047F, the computer resolver answers false
  // because the id is not found, and the other three answer false because their keys are absent.
  const std::vector<Case> cases = {
      {"nothing named", [](Bag&) {}, true, kFalse, kFalse, kFalse, kFalse, kFalse},
      {"objects without their computer",
       [&](Bag& bag) {
         (void)bag.Set(Vars::PortionID, portion->GetId());
         (void)bag.Set(Vars::DeviceID, device->GetId());
         (void)bag.Set(Vars::GroupID, group->GetId());
         (void)bag.Set(Vars::OperatingSystemID, system->GetId());
       },
       true, kFalse, 0x10047F, 0x10047F, 0x10047F, 0x10047F},
      {"a computer the stage does not have",
       [&](Bag& bag) {
         (void)bag.Set(Vars::ComputerID, Unknown());
         (void)bag.Set(Vars::PortionID, portion->GetId());
       },
       true, kFalse, kFalse, kFalse, 0x10047F, kFalse},
      {"every object known",
       nameAll,
       true, kTrue, kTrue, kTrue, kTrue, kTrue},
      {"numbers nothing has",
       [&](Bag& bag) {
         (void)bag.Set(Vars::ComputerID, computer->GetId());
         (void)bag.Set(Vars::PortionID, Unknown());
         (void)bag.Set(Vars::DeviceID, Unknown());
         (void)bag.Set(Vars::GroupID, Unknown());
         (void)bag.Set(Vars::OperatingSystemID, Unknown());
       },
       true, kTrue, kFalse, kFalse, kFalse, 0x101C0F},
      {"a computer id of another type",
       [&](Bag& bag) {
         (void)bag.Set(computerAsHandle, computer->GetHandle());
         (void)bag.Set(Vars::PortionID, portion->GetId());
       },
       true, 0x100802, kFalse, kFalse, 0x100802, kFalse},
      {"a portion id of another type",
       [&](Bag& bag) {
         (void)bag.Set(Vars::ComputerID, computer->GetId());
         (void)bag.Set(portionAsHandle, portion->GetHandle());
       },
       true, kTrue, kFalse, kFalse, 0x100802, kFalse},
      {"no stage, keys present",
       nameAll,
       false, 0x101C02, 0x101C02, 0x101C02, 0x101C02, 0x101C02},
      {"no stage, keys absent", [](Bag&) {}, false, kFalse, kFalse, kFalse, kFalse, kFalse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bag bag;
    c.fill(bag);
    const Ops::StageParameters pair(c.withStage ? WiseObject<Fdisk::StageImpl>(stage) : WiseObject<Fdisk::StageImpl>(),
                                    bag);
    // New empty references for every row, so a filled one must come from this row's call. They
    // have the engine's base types because the resolvers take them by non-const reference, which
    // allows no conversion from the fakes.
    WiseObject<Fdisk::ComputerImpl> gotComputer;
    WiseObject<Fdisk::DeviceImpl> gotDevice;
    WiseObject<Fdisk::PortionGroupImpl> gotGroup;
    WiseObject<Fdisk::PortionImpl> gotPortion;
    WiseObject<Fdisk::OperatingSystemImpl> gotSystem;
    EXPECT_EQ(Outcome(&Ops::ResolveComputer, pair, gotComputer), c.computerOutcome);
    EXPECT_EQ(Outcome(&Ops::ResolveDevice, pair, gotDevice), c.deviceOutcome);
    EXPECT_EQ(Outcome(&Ops::ResolvePortionGroup, pair, gotGroup), c.groupOutcome);
    EXPECT_EQ(Outcome(&Ops::ResolvePortion, pair, gotPortion), c.portionOutcome);
    EXPECT_EQ(Outcome(&Ops::ResolveOperatingSystem, pair, gotSystem), c.systemOutcome);
    // Only a true answer fills the out argument.
    EXPECT_EQ(bool(gotComputer), c.computerOutcome == kTrue);
    // Comparing two bools tests both directions: after a true answer the reference must be the
    // fixture's own object, and after a false answer or a throw it must still differ from it.
    EXPECT_EQ(gotDevice == device, c.deviceOutcome == kTrue);
    EXPECT_EQ(gotGroup == group, c.groupOutcome == kTrue);
    EXPECT_EQ(gotPortion == portion, c.portionOutcome == kTrue);
    EXPECT_EQ(gotSystem == system, c.systemOutcome == kTrue);
  }
}

// The table above starts from empty references and cannot tell an untouched argument from a
// cleared one. Here the argument starts out filled, with a portion the bag does not name.
TEST_F(ResolverRig, AFalseAnswerKeepsWhatTheOutArgumentHeld) {
  Bag bag = OnComputer();
  (void)bag.Set(Vars::PortionID, Unknown());
  WiseObject<Fdisk::PortionImpl> held = other;
  EXPECT_FALSE(Ops::ResolvePortion(Ops::StageParameters(stage, bag), held));
  EXPECT_EQ(held, other);
}

TEST_F(ResolverRig, AComputerWithoutAnOsManagerIsAnInternalError) {
  // The fixture's own reference keeps the system alive, so its id can still go into the bag. The
  // id and the computer are both valid, and the result is 0x10047F instead of the 0x101C0F given
  // for an unknown system.
  computer->SetOSManager(nullptr);
  Bag bag = OnComputer();
  (void)bag.Set(Vars::OperatingSystemID, system->GetId());
  WiseObject<Fdisk::OperatingSystemImpl> got;
  EXPECT_EQ(CodeOf([&] { Ops::ResolveOperatingSystem(Ops::StageParameters(stage, bag), got); }), 0x10047Fu);
}

// The source's parameters are a bag stored under the key Source inside the outer one. If it is
// absent the code is 0x100803, and if the value there is no bag it is 0x100802.
TEST_F(ResolverRig, TheSourcePairReadsOnlyTheNestedBag) {
  Bag outer = OnComputer();
  (void)outer.Set(Vars::PortionID, portion->GetId());
  const Ops::StageParameters withoutSource(stage, outer);
  EXPECT_EQ(CodeOf([&] { Ops::GetSourceParameters(withoutSource); }), 0x100803u);

  // The mistyped value goes into a copy, so the outer bag has no Source until the real nested bag
  // is set below.
  Bag wrong = outer;
  (void)wrong.Set(Fdisk::NamedVars::VarKey<uint32_t>("Source"), 3u);
  EXPECT_EQ(CodeOf([&] { Ops::GetSourceParameters(Ops::StageParameters(stage, wrong)); }), 0x100802u);

  // The inner bag names the computer but no portion, while the outer bag names one. A false answer
  // therefore shows that a key missing from the source is not looked up in the outer bag.
  Bag inner = OnComputer();
  (void)outer.Set(Vars::Source, inner);
  const Ops::StageParameters source = Ops::GetSourceParameters(Ops::StageParameters(stage, outer));
  EXPECT_EQ(source.GetStage(), WiseObject<Fdisk::StageImpl>(stage));
  WiseObject<Fdisk::PortionImpl> got;
  EXPECT_FALSE(Ops::ResolvePortion(source, got)) << "the outer PortionID is not the source's";
  (void)inner.Set(Vars::PortionID, other->GetId());
  (void)outer.Set(Vars::Source, inner);
  // The nested bag now names the other portion and the outer one still names the first, so the
  // object that comes back tells which bag was read.
  EXPECT_TRUE(Ops::ResolvePortion(Ops::GetSourceParameters(Ops::StageParameters(stage, outer)), got));
  EXPECT_EQ(got, other);
}

// The reader ----------------------------------------------------------------

class ParameterReaderRig : public ResolverRig {
 protected:
  // Kept out of SetUp because some tests need a computer with no online system. Adding a system is
  // not enough: the fixture's plain system is in the manager too, yet GetContext fails with
  // 0x101C0F until one is designated.
  void AddOnline() {
    online = WiseObject<Fakes::RecordingActiveOs>(new Fakes::RecordingActiveOs(computer.get()));
    computer->GetOSManagerImpl().AddOperatingSystem(online);
    computer->GetOSManagerImpl().SetDesignatedOperatingSystem(online);
  }
  WiseObject<Fakes::RecordingActiveOs> online;
};

TEST_F(ParameterReaderRig, TheComputerComesFromTheBagOrTheStage) {
  struct Case {
    std::string name;
    std::function<void(Bag&)> fill;
    // Failures come back in two ways, and a row names both. A computer that is not found is a
    // returned error, while a value of the wrong type is thrown. After a throw the local error
    // keeps its initial code of 0.
    uint32_t returned;
    uint32_t thrown;
    bool found;
  };
  // A second stage gives the stranger a real id that the stage under test does not know. It is
  // declared before the stranger and so outlives it.
  const WiseObject<StageTests::TestStage> elsewhere = StageTests::MakeTestStage();
  WiseObject<Fakes::FakeComputer> stranger(new Fakes::FakeComputer(elsewhere.get(), u"stranger"));
  const std::vector<Case> cases = {
      {"no ComputerID: the stage's own", [](Bag&) {}, 0, 0, true},
      {"ComputerID of the computer", [&](Bag& bag) { (void)bag.Set(Vars::ComputerID, computer->GetId()); }, 0, 0,
       true},
      {"a computer of another stage",
       [&](Bag& bag) { (void)bag.Set(Vars::ComputerID, stranger->GetId()); }, 0x101C05, 0, false},
      {"a 64-bit ComputerID",
       [](Bag& bag) { (void)bag.Set(Fdisk::NamedVars::VarKey<uint64_t>("ComputerID"), uint64_t(7)); }, 0, 0x100802,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bag bag;
    c.fill(bag);
    WiseObject<Fdisk::ComputerImpl> got;
    Common::Error error;
    EXPECT_EQ(CodeOf([&] { error = Ops::ParameterReader(bag).GetComputer(stage, got); }), c.thrown);
    EXPECT_EQ(error.Code(), c.returned);
    EXPECT_EQ(got == computer, c.found);
    // The reader writes into the caller's bag, and the handle appears there exactly when the
    // computer was found.
    EXPECT_EQ(bag.Has(Vars::ComputerHandle), c.found);
    if (c.found) {
      // In the row without a ComputerID both values come from the stage's own computer, so a bag
      // that started empty ends up naming it by handle and by id.
      EXPECT_EQ(bag.Get(Vars::ComputerHandle), computer->GetHandle());
      EXPECT_EQ(bag.Get(Vars::ComputerID), computer->GetId());
    }
  }

  // A stage without a computer of its own cannot stand in for the bag.
  stage->local.reset();
  Bag empty;
  WiseObject<Fdisk::ComputerImpl> got;
  EXPECT_EQ(CodeOf([&] { Ops::ParameterReader(empty).GetComputer(stage, got); }), 0x10047Fu);
}

// GetContext stores the computer in the bag before it looks for a system, and a later failure does
// not take that back. The context is filled on success only, so a caller may find a changed bag
// beside an empty context.
TEST_F(ParameterReaderRig, WithoutAnOnlineSystemTheContextFailsAfterTheComputerIsStored) {
  Bag bag;
  Ops::ComputerContext context;
  const Common::Error error = Ops::ParameterReader(bag).GetContext(stage, context);
  EXPECT_EQ(error.Code(), 0x101C0Fu);
  EXPECT_FALSE(context.computer) << "the context stays untouched";
  EXPECT_EQ(bag.Get(Vars::ComputerHandle), computer->GetHandle());
  EXPECT_FALSE(bag.Has(Vars::OperatingSystemHandle));
}

TEST_F(ParameterReaderRig, TheSystemsComeFromTheBagOrTheOnlineSystem) {
  AddOnline();
  Bag bag;
  Ops::ComputerContext context;
  ASSERT_EQ(Ops::ParameterReader(bag).GetContext(stage, context).Code(), 0u);
  EXPECT_EQ(context.computer, WiseObject<Fdisk::ComputerImpl>(computer));
  EXPECT_EQ(context.operatingSystem, WiseObject<Fdisk::OperatingSystemImpl>(online));
  // The bag names no system, so the online one serves both as the system to work with and as the
  // original online system.
  EXPECT_EQ(context.originalOnlineOperatingSystem, WiseObject<Fdisk::OperatingSystemImpl>(online));
  EXPECT_EQ(bag.Get(Vars::OperatingSystemHandle), online->GetHandle());
  EXPECT_EQ(bag.Get(Vars::OriginalOnlineOperatingSystemID), online->GetId());
  // A system of no Windows kind recommends 1 MiB alignment.
  EXPECT_TRUE(Fdisk::DynamicPointerCast<Fdisk::VistaAlignerFactory>(
      bag.Get(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory)));
  EXPECT_TRUE(bag.Get(Fdisk::AlignmentKeys::kOnlineOSRecommendedAlignmentFactory));

  // The bag's own system wins; one nobody knows is thrown, not returned.
  Bag named;
  (void)named.Set(Vars::OperatingSystemID, system->GetId());
  WiseObject<Fdisk::OperatingSystemImpl> got;
  ASSERT_EQ(Ops::ParameterReader(named).GetOperatingSystem(WiseObject<Fdisk::ComputerImpl>(computer), got).Code(), 0u);
  EXPECT_EQ(got, system);
  Bag unknown;
  (void)unknown.Set(Vars::OperatingSystemID, Unknown());
  EXPECT_EQ(CodeOf([&] {
              Ops::ParameterReader(unknown).GetOperatingSystem(WiseObject<Fdisk::ComputerImpl>(computer), got);
            }),
            0x101C0Fu);
  // The argument still holds the answer of the previous call, so the throw did not clear it.
  EXPECT_EQ(got, system);
}

// The dynamic-disk driver places extents with the online system's policy,
// which the create, change and resize pre-checks store when the caller gave
// none; a caller's own policy stays, and without an online system none is
// made up.
TEST_F(ParameterReaderRig, TheOnlinePolicyIsStoredOnlyWhereTheBagLacksOneAndASystemIsOnline) {
  const WiseObject<Fdisk::ComputerImpl> target(computer);
  // The computer has a system at this point, but none is designated as online, so there is no
  // policy to store.
  Bag none;
  Ops::StoreOnlineAlignment(none, target);
  EXPECT_FALSE(none.Has(Fdisk::AlignmentKeys::kOnlineOSRecommendedAlignmentFactory));

  AddOnline();
  Bag stored;
  Ops::StoreOnlineAlignment(stored, target);
  // A system of no Windows kind recommends 1 MiB alignment.
  EXPECT_TRUE(Fdisk::DynamicPointerCast<Fdisk::VistaAlignerFactory>(
      stored.Get(Fdisk::AlignmentKeys::kOnlineOSRecommendedAlignmentFactory)));
  // Just the policy is stored. GetContext, by contrast, also records the online system's id in the
  // bag.
  EXPECT_FALSE(stored.Has(Vars::OriginalOnlineOperatingSystemID));

  Bag given;
  // A different kind of factory from the one the online system recommends, so overwriting it would
  // show in the comparison.
  const Fdisk::AlignmentKeys::FactoryRef own(new Fdisk::NormalAlignerFactory());
  (void)given.Set(Fdisk::AlignmentKeys::kOnlineOSRecommendedAlignmentFactory, own);
  Ops::StoreOnlineAlignment(given, target);
  EXPECT_EQ(given.Get(Fdisk::AlignmentKeys::kOnlineOSRecommendedAlignmentFactory), own);
}

// A group or portion that cannot be found is a returned error, 0x101C08 or 0x101C09, where
// GetOperatingSystem throws for an unknown id. Groups are looked up through a system and portions
// through a computer. The object's handle goes into the bag on success.
TEST_F(ParameterReaderRig, GroupsAndPortionsAreReturnedAsNotFound) {
  WiseObject<Fdisk::PortionGroupImpl> gotGroup;
  Bag noGroup;
  EXPECT_EQ(Ops::ParameterReader(noGroup).GetPortionGroup(system, gotGroup).Code(), 0x101C08u);
  Bag named;
  (void)named.Set(Vars::GroupID, group->GetId());
  ASSERT_EQ(Ops::ParameterReader(named).GetPortionGroup(system, gotGroup).Code(), 0u);
  EXPECT_EQ(gotGroup, group);
  EXPECT_EQ(named.Get(Vars::GroupHandle), group->GetHandle());

  const WiseObject<Fdisk::ComputerImpl> onComputer(computer);
  WiseObject<Fdisk::PortionImpl> gotPortion;
  Bag unknown;
  (void)unknown.Set(Vars::PortionID, Unknown());
  EXPECT_EQ(Ops::ParameterReader(unknown).GetPortion(onComputer, gotPortion).Code(), 0x101C09u);
  EXPECT_FALSE(unknown.Has(Vars::PortionHandle));
  Bag known;
  (void)known.Set(Vars::PortionID, portion->GetId());
  ASSERT_EQ(Ops::ParameterReader(known).GetPortion(onComputer, gotPortion).Code(), 0u);
  EXPECT_EQ(gotPortion, portion);
  EXPECT_EQ(known.Get(Vars::PortionHandle), portion->GetHandle());
  // An expired computer is thrown.
  EXPECT_EQ(CodeOf([&] { Ops::ParameterReader(known).GetPortion(WiseObject<Fdisk::ComputerImpl>(), gotPortion); }),
            0x101C05u);
}

// The reader must cope with an id it may not overwrite: the call still returns 0, the entry keeps
// its read-only mode, and the handle, which has its own key, is written.
TEST_F(ParameterReaderRig, AReadOnlyIdKeepsItsValueAndTheHandleIsStillStored) {
  const Fdisk::NamedVars::VarKey<InternalID> readOnly("PortionID", Fdisk::NamedVars::kReadOnly);
  Bag bag;
  (void)bag.Set(readOnly, portion->GetId());
  WiseObject<Fdisk::PortionImpl> got;
  ASSERT_EQ(Ops::ParameterReader(bag).GetPortion(WiseObject<Fdisk::ComputerImpl>(computer), got).Code(), 0u);
  EXPECT_EQ(bag.Find("PortionID")->GetMode(), Fdisk::NamedVars::kReadOnly);
  EXPECT_EQ(bag.Get(Vars::PortionHandle), portion->GetHandle());
}

// The numbers set here all differ, so two fields stored under each other's keys would be noticed.
TEST(StoreFormatParameters, EveryFieldGoesUnderItsKeyAndAReadOnlyOneStays) {
  Ops::FormatParameters format;
  format.fsType = Fdisk::fs_type(14);
  // Larger than 4294967295, so a size cut to 32 bits on its way into the bag would fail the
  // comparison.
  format.fsSize = 123456789012ull;
  format.blockSize = 8;
  format.reservedSectors = 32;
  format.fsOptions = 5;
  format.fatSize = 900;
  format.fatCount = 2;
  format.rootSize = 512;
  format.bytesPerInode = 4096;
  const std::u16string label = u"DATA";
  // Four characters are copied without a terminator. The expected label therefore depends on the
  // rest of the buffer being zero from construction.
  std::copy(label.begin(), label.end(), format.volumeLabel);
  Bag bag;
  (void)bag.Set(Fdisk::NamedVars::VarKey<Fdisk::ULong32>("FATSize", Fdisk::NamedVars::kReadOnly), Fdisk::ULong32(1));
  // FATSize is already in the bag as a read-only 1. The 900 from the format is dropped without an
  // error, and the other fields are still stored.
  Ops::StoreFormatParameters(bag, format);
  EXPECT_EQ(bag.Get(Fdisk::FsKeys::FSType), Fdisk::fs_type(14));
  EXPECT_EQ(bag.Get(Fdisk::FsKeys::FSSize), 123456789012ull);
  EXPECT_EQ(uint32_t(bag.Get(Fdisk::FsKeys::BlockSize)), 8u);
  EXPECT_EQ(uint32_t(bag.Get(Fdisk::FsKeys::ReservedSectors)), 32u);
  EXPECT_EQ(uint32_t(bag.Get(Fdisk::FsKeys::FSOptions)), 5u);
  EXPECT_EQ(uint32_t(bag.Get(Fdisk::FsKeys::FATSize)), 1u) << "read-only";
  EXPECT_EQ(bag.Get(Fdisk::FsKeys::FATCount), 2u);
  EXPECT_EQ(uint32_t(bag.Get(Fdisk::FsKeys::RootSize)), 512u);
  EXPECT_EQ(uint32_t(bag.Get(Fdisk::FsKeys::BytesPerInode)), 4096u);
  EXPECT_EQ(bag.Get(Fdisk::FsKeys::VolumeLabel), label);

  // A label that fills its whole buffer has no terminating unit.
  std::fill(std::begin(format.volumeLabel), std::end(format.volumeLabel), u'x');
  // The same bag is used again, so this also shows that an ordinary entry is replaced: DATA gives
  // way to the new label.
  Ops::StoreFormatParameters(bag, format);
  // With no zero unit to stop at, the length must come from the buffer's own size of 256 units.
  // Searching for a terminator alone would read past its end.
  EXPECT_EQ(bag.Get(Fdisk::FsKeys::VolumeLabel), std::u16string(256, u'x'));
}

}  // namespace
