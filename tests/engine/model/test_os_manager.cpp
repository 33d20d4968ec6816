// The operating-system reader and manager over a scripted detection: the
// Windows installations kept, merged entries, and identities across
// re-reads and replacement maps.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "boot/os/os_objects.h"
#include "common/file.h"
#include "common/probes.h"
#include "engine/core/base/handle_registry.h"
#include "engine/model/computer.h"
#include "engine/model/group_types.h"
#include "engine/model/os_manager.h"
#include "engine/model/os_reader.h"
#include "engine/model/portion.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_os_detection.h"

namespace {

using Fakes::DetectedOs;
using Fdisk::InternalID;
using Fdisk::OperatingSystemImpl;
using Fdisk::WiseObject;

using SystemsByPlace = std::map<std::pair<uint32_t, std::u16string>, WiseObject<OperatingSystemImpl>>;

// The Windows installation on that portion, or none.
WiseObject<OperatingSystemImpl> On(const SystemsByPlace& systems, uint32_t portion) {
  // The descriptions keep their roots in lower case, so the key must be lower case as well. An
  // installation under another root, such as \winnt, is not found here.
  const auto found = systems.find({portion, u"\\windows"});
  return found == systems.end() ? WiseObject<OperatingSystemImpl>() : found->second;
}

// A computer that runs the system at `online`, when set.
class OnlineComputer : public Fakes::FakeComputer {
 public:
  using FakeComputer::FakeComputer;
  std::optional<Fdisk::OSLocation> GetOnlineOSLocation() const override { return online; }
  // Empty unless a test sets it, and then the reader has no location to match, so it names no
  // active system.
  std::optional<Fdisk::OSLocation> online;
};

// Gives the tests a computer with three portions and a real manager whose host system is named
// "host" with kind 51. Detection is scripted by each test, not here.
class OsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the computer is built on the stage, the portions on the computer, and the
    // manager on both the computer and its host description.
    stage_ = StageTests::MakeTestStage();
    computer_ = WiseObject<OnlineComputer>(new OnlineComputer(stage_.get()));
    for (int i = 0; i < 3; ++i) portions_.push_back(NewPortion());
    computer_->SetOSManager(std::unique_ptr<Fdisk::OSManagerImpl>(new Fdisk::OSManagerImplReal(
        computer_.get(), 1, Fdisk::OSManagerImplReal::HostDescription{u"host", 51})));
  }
  void TearDown() override {
    // The portions were built with a plain pointer to the computer, so the fixture lets go of them
    // first. The stage outlives both, as it is released with the fixture itself.
    portions_.clear();
    computer_.reset();
  }

  // Adds the portion to the computer but not to portions_. A caller that wants to reach it through
  // Id() must store it there itself.
  WiseObject<Fdisk::PortionImpl> NewPortion() {
    WiseObject<Fdisk::PortionImpl> portion(new Fdisk::PortionImpl(computer_.get(), false));
    computer_->AddPortion(portion);
    return portion;
  }
  // Takes a position in portions_, not an id, and gives the number that the detection scripts use
  // to name a portion. Replacing an element of portions_ therefore changes what later scripts
  // name.
  uint32_t Id(size_t index) const { return portions_[index]->GetId().GetNumber(); }
  Fdisk::OSManagerImpl& Manager() { return computer_->GetOSManagerImpl(); }
  // The systems by system portion and root.
  SystemsByPlace Systems() {
    // Two systems with the same portion and root would fall into one entry, so the sizes the tests
    // compare count distinct places. The host system has a place of its own and is counted too.
    SystemsByPlace found;
    for (const auto& entry : Manager().GetOperatingSystemImpls()) {
      const WiseObject<OperatingSystemImpl> system = entry.second.Lock();
      EXPECT_EQ(system->GetId(), entry.first);
      found[{system->GetDescription().GetSystem().partition.GetNumber(), system->GetSystemRoot()}] = system;
    }
    return found;
  }

  WiseObject<StageTests::TestStage> stage_;
  WiseObject<OnlineComputer> computer_;
  std::vector<WiseObject<Fdisk::PortionImpl>> portions_;
};

TEST_F(OsManagerTest, TheReaderKeepsWindowsEntriesAndMergesTheOnesOfOneInstallation) {
  // An entry gives its name, boot portion, system portion, root and kind. Kinds 33, 38 and 27 are
  // dropped as not Windows, and a 0 for either portion drops the entry. The second entry joins the
  // first, because the roots differ only in letter case; the third has the same place but another
  // kind and stays apart.
  Fakes::ScopedOsDetection detection({
      {u"Windows 7", Id(0), Id(0), u"\\Windows", 20},
      {u"Windows 7 (recovery)", Id(0), Id(0), u"\\WINDOWS", 20},
      {u"Other kind, same place", Id(0), Id(0), u"\\Windows", 21},
      {u"Linux", Id(1), Id(1), u"/", 33},
      {u"Mac", Id(1), Id(1), u"/", 38},
      {u"Oldest Windows", Id(0), Id(1), u"\\Windows", 17},
      {u"Newest Windows", Id(2), Id(2), u"\\Windows", 26},
      {u"Past the Windows kinds", Id(2), Id(2), u"\\Other", 27},
      {u"No boot partition", 0, Id(2), u"\\Lost", 22},
      {u"No system partition", Id(2), 0, u"\\Lost", 22},
  });
  std::unique_ptr<Fdisk::OSReader::OSesHolder> holder = Fdisk::OSReaderImpl::Create(computer_.get())->Read();
  ASSERT_TRUE(holder);
  const auto& systems = holder->GetOperatingSystems();
  ASSERT_EQ(systems.size(), 4u);
  std::vector<uint32_t> kinds;
  // No online location is set, so each installation found must be an offline one and none may be
  // active.
  for (const auto& system : systems) {
    kinds.push_back(system->GetDescription().GetKind());
    EXPECT_NE(dynamic_cast<Fdisk::OperatingSystemOfflineOsReal*>(system.get()), nullptr);
    EXPECT_FALSE(system->GetDescription().IsActive());
  }
  // The installations come out in the order of the script, with the merged one at the place of its
  // first entry.
  EXPECT_EQ(kinds, (std::vector<uint32_t>{20, 21, 17, 26}));
  const auto& merged = systems.front()->GetDescription();
  // Merging adds the later entry's name behind the first one and keeps both.
  EXPECT_EQ(merged.GetAliases(), (std::list<std::u16string>{u"Windows 7", u"Windows 7 (recovery)"}));
  EXPECT_EQ(merged.GetSystem().root, u"\\windows");
  EXPECT_EQ(merged.GetSystem().partition.GetNumber(), Id(0));
  // This entry boots from one portion and has its system on another, so a reader that mixed up the
  // two would be caught here.
  const auto& oldest = (*std::next(systems.begin(), 2))->GetDescription();
  EXPECT_EQ(oldest.GetBootPartition().GetNumber(), Id(0));
  EXPECT_EQ(oldest.GetSystem().partition.GetNumber(), Id(1));
  EXPECT_FALSE(holder->GetActiveOperatingSystem());
  // A clone shares the objects.
  EXPECT_EQ(holder->Clone()->GetOperatingSystems().front().get(), systems.front().get());
}

// Seeded random detections: the installations and their names come out as
// a walk over every earlier installation per entry would give them (same
// system portion, same kind, roots equal without regard to letter case).
TEST_F(OsManagerTest, TheReaderMergesAsTheWalkOverEarlierInstallations) {
  // Few kinds, roots and portions are used so that entries often meet in the same place. Three of
  // the five roots are equal once letter case is ignored.
  const uint32_t kinds[] = {17, 20, 21, 26};
  const std::u16string roots[] = {u"\\Windows", u"\\WINDOWS", u"\\windows", u"\\WinNT", u"\\Other"};
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    std::mt19937 random(seed);
    std::vector<DetectedOs> script;
    // Gives 1 to 24 entries, named "system A" to at most "system X". As no name repeats, the alias
    // lists show exactly which entries were merged.
    const uint32_t count = 1 + random() % 24;
    for (uint32_t i = 0; i < count; ++i)
      script.push_back({u"system " + std::u16string(1, char16_t(u'A' + i)), Id(random() % 3), Id(random() % 3),
                        roots[random() % 5], kinds[random() % 4]});
    struct Expected {
      // Points into `script`, which must not grow or move from here on.
      const DetectedOs* first;
      std::list<std::u16string> aliases;
    };
    // Folds the letters a to z alone, which is enough for the roots listed above.
    const auto upper = [](std::u16string text) {
      for (char16_t& c : text)
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
      return text;
    };
    std::vector<Expected> expected;
    // The plain model: look through the earlier installations and join the first that fits. The
    // boot portion takes no part, so two entries that differ in nothing else still merge.
    for (const DetectedOs& os : script) {
      Expected* owner = nullptr;
      for (Expected& earlier : expected)
        if (earlier.first->systemPortion == os.systemPortion && earlier.first->kind == os.kind &&
            upper(earlier.first->root) == upper(os.root)) {
          owner = &earlier;
          break;
        }
      if (owner == nullptr) {
        expected.push_back({&os, {}});
        // Taken after the push, because growing the vector may move its elements. The pointer is
        // not used beyond this entry.
        owner = &expected.back();
      }
      owner->aliases.push_back(os.name);
    }
    Fakes::ScopedOsDetection detection(script);
    std::unique_ptr<Fdisk::OSReader::OSesHolder> holder = Fdisk::OSReaderImpl::Create(computer_.get())->Read();
    ASSERT_TRUE(holder);
    const auto& systems = holder->GetOperatingSystems();
    ASSERT_EQ(systems.size(), expected.size()) << "seed " << seed;
    auto system = systems.begin();
    // Walks both lists in step, so the order of the installations is checked along with their
    // contents.
    for (const Expected& one : expected) {
      const auto& description = (*system++)->GetDescription();
      EXPECT_EQ(description.GetAliases(), one.aliases) << "seed " << seed;
      EXPECT_EQ(description.GetKind(), one.first->kind) << "seed " << seed;
      EXPECT_EQ(description.GetSystem().partition.GetNumber(), one.first->systemPortion) << "seed " << seed;
    }
  }
}

// Seeded random detections over more portions: each entry's partitions are
// the first portions, in id order, of the handles it names (a boot
// partition the computer lacks is none), as a walk of every portion per
// entry would tie them.
TEST_F(OsManagerTest, TheReaderTiesEntriesToPortionsAsTheWalkOfEveryPortion) {
  // Makes 23 portions together with the three of the fixture.
  for (int i = 0; i < 20; ++i) portions_.push_back(NewPortion());
  // The slow reference answer: find the portion with this id, then return the first portion that
  // has the same handle. An id the computer does not know gives 0, which is also what a
  // description without a boot partition reports.
  const auto walk = [this](uint32_t id) {
    const Fdisk::WiseObject<Fdisk::PortionImpl> named = computer_->FindPortionById(InternalID(id)).Lock();
    if (!named) return 0u;
    for (const auto& entry : computer_->GetPortions())
      if (entry.second.Lock()->GetHandle() == named->GetHandle()) return entry.first.GetNumber();
    return 0u;
  };
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    std::mt19937 random(seed * 31);
    std::vector<DetectedOs> script;
    const uint32_t count = 1 + random() % 30;
    for (uint32_t i = 0; i < count; ++i) {
      // About one entry in five gets a boot portion 1000 past the last one, which the computer
      // lacks. The system portion is always a real one, since an unknown one would make the whole
      // read fail.
      const uint32_t boot = random() % 5 == 0 ? Id(portions_.size() - 1) + 1000 : Id(random() % portions_.size());
      // The last character of the root differs from entry to entry, so nothing merges and the
      // result lines up with the script one to one.
      script.push_back({u"system " + std::u16string(1, char16_t(u'A' + i)), boot,
                        Id(random() % portions_.size()), u"\\Windows" + std::u16string(1, char16_t(u'a' + i)),
                        20});
    }
    Fakes::ScopedOsDetection detection(script);
    std::unique_ptr<Fdisk::OSReader::OSesHolder> holder = Fdisk::OSReaderImpl::Create(computer_.get())->Read();
    ASSERT_TRUE(holder);
    const auto& systems = holder->GetOperatingSystems();
    ASSERT_EQ(systems.size(), script.size()) << "seed " << seed;
    auto system = systems.begin();
    for (const DetectedOs& os : script) {
      const auto& description = (*system++)->GetDescription();
      EXPECT_EQ(description.GetSystem().partition.GetNumber(), walk(os.systemPortion)) << "seed " << seed;
      EXPECT_EQ(description.GetBootPartition().GetNumber(), walk(os.bootPortion)) << "seed " << seed;
    }
  }
}

// Installations each on a portion of their own, named last portion first:
// each portion is looked at once in the whole read.
TEST_F(OsManagerTest, TheReaderLooksAtEachPortionOnceHoweverManyEntries) {
  for (int i = 0; i < 1500; ++i) portions_.push_back(NewPortion());
  std::vector<DetectedOs> script;
  // Testing before the decrement lets the unsigned index reach 0 and stop without wrapping. Going
  // from the last portion to the first is the worst order for a search that starts at the front:
  // with 1503 portions it would look at 1,130,256 of them.
  for (size_t i = portions_.size(); i-- > 0;)
    script.push_back({u"system", Id(i), Id(i), u"\\Windows", 20});
  Fakes::ScopedOsDetection detection(script);
  // The counter keeps counting across reads, so the test compares the difference and not the value
  // itself.
  const uint64_t before = Fdisk::OSReaderImpl::PortionsLooked();
  std::unique_ptr<Fdisk::OSReader::OSesHolder> holder = Fdisk::OSReaderImpl::Create(computer_.get())->Read();
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->GetOperatingSystems().size(), portions_.size());
  // The limit is one look per portion, 1503 in all, however the entries are ordered.
  EXPECT_LE(Fdisk::OSReaderImpl::PortionsLooked() - before, uint64_t(portions_.size()));
}

TEST_F(OsManagerTest, AReadFindingNoWindowsGivesAnEmptyHolder) {
  {
    // The block ends the fake's lifetime, so that the read after it goes through the regular
    // detection.
    Fakes::ScopedOsDetection detection({{u"Linux", Id(1), Id(1), u"/", 33}});
    std::unique_ptr<Fdisk::OSReader::OSesHolder> holder = Fdisk::OSReaderImpl::Create(computer_.get())->Read();
    ASSERT_TRUE(holder);
    EXPECT_TRUE(holder->IsEmpty());
  }
  // Once the fake goes the detection the master installed reads the
  // computer again, and its disks hold no system.
  std::unique_ptr<Fdisk::OSReader::OSesHolder> holder = Fdisk::OSReaderImpl::Create(computer_.get())->Read();
  ASSERT_TRUE(holder);
  EXPECT_TRUE(holder->IsEmpty());
}

TEST_F(OsManagerTest, AWindowsEntryOnNoPortionOfTheComputerFailsTheRead) {
  // The boot portion is real and the system portion is not. An unknown boot portion is tolerated,
  // but an installation without its system portion cannot be placed.
  Fakes::ScopedOsDetection detection({{u"Elsewhere", Id(0), 0xFFFF0, u"\\Windows", 20}});
  // Stays 0 if nothing is thrown, so a read that wrongly succeeds fails the comparison below.
  uint32_t code = 0;
  try {
    Fdisk::OSReaderImpl::Create(computer_.get())->Read();
  } catch (const Common::Error& error) {
    code = error.Code();
  }
  EXPECT_EQ(code, 0x100C01u);
}

TEST_F(OsManagerTest, TheInstallationAtTheOnlineLocationIsTheActiveOneAndItsRootMustMatchExactly) {
  Fakes::ScopedOsDetection detection({
      {u"Windows 10", Id(0), Id(0), u"\\Windows", 25},
      {u"Windows 7", Id(1), Id(1), u"\\Windows", 20},
  });
  struct Case {
    std::u16string root;
    bool active;
  };
  // The description keeps the root lower-case; the running system's place
  // is compared unit by unit.
  for (const Case& k : {Case{u"\\windows", true}, Case{u"\\Windows", false}}) {
    // Computer and portion match the second installation in both cases, so the letter case of the
    // root alone decides whether it counts as active.
    computer_->online = Fdisk::OSLocation(computer_->GetHandle(), portions_[1]->GetHandle(), k.root);
    std::unique_ptr<Fdisk::OSReader::OSesHolder> holder = Fdisk::OSReaderImpl::Create(computer_.get())->Read();
    ASSERT_TRUE(holder);
    const auto& systems = holder->GetOperatingSystems();
    ASSERT_EQ(systems.size(), 2u);
    const WiseObject<OperatingSystemImpl> active = holder->GetActiveOperatingSystem();
    EXPECT_EQ(static_cast<bool>(active), k.active);
    // The first installation has the same root on another portion and must stay offline in both
    // cases, which shows that the portion is compared too.
    EXPECT_NE(dynamic_cast<Fdisk::OperatingSystemOfflineOsReal*>(systems.front().get()), nullptr);
    const WiseObject<OperatingSystemImpl>& second = systems.back();
    // The two checks go together: the second installation is of the active class or of the offline
    // class, depending on the match.
    EXPECT_EQ(dynamic_cast<Fdisk::OperatingSystemActiveOsReal*>(second.get()) != nullptr, k.active);
    EXPECT_EQ(dynamic_cast<Fdisk::OperatingSystemOfflineOsReal*>(second.get()) != nullptr, !k.active);
    // The active object is the list's own.
    if (k.active) { EXPECT_EQ(active.get(), second.get()); }
  }
  computer_->online.reset();
}

TEST_F(OsManagerTest, TheHostSystemStandsAloneUntilAReadAndKeepsItsIdentity) {
  Fdisk::OSManagerImpl& manager = Manager();
  // The host is there before any Update, made from the description that SetUp gave the manager.
  const WiseObject<OperatingSystemImpl> host = manager.GetActiveOperatingSystemImpl();
  ASSERT_TRUE(host);
  EXPECT_EQ(manager.GetOperatingSystemImpls().size(), 1u);
  EXPECT_EQ(host->GetName(), u"host");
  EXPECT_EQ(host->GetKind(), 51u);
  const InternalID hostId = host->GetId();
  const Fdisk::ObjectHandle hostHandle = host->GetHandle();

  Fakes::ScopedOsDetection detection;  // finds nothing
  // Detection finds nothing, yet the host must remain, since it does not come from the disks.
  manager.Update(2, {});
  const WiseObject<OperatingSystemImpl> fresh = manager.GetActiveOperatingSystemImpl();
  // The test still holds the old object, so its address cannot be reused and comparing the
  // pointers is meaningful. The object is new while its id and handle carry over.
  EXPECT_NE(fresh.get(), host.get());
  EXPECT_EQ(fresh->GetId(), hostId);
  EXPECT_EQ(fresh->GetHandle(), hostHandle);
  // Nothing waits for a replacement portion, because the host found its identity again at once.
  EXPECT_TRUE(manager.GetPending().empty());
  EXPECT_EQ(manager.GetOperatingSystemImpl(hostId).get(), fresh.get());
  EXPECT_EQ(StageTests::FdiskErrorCode([&] { manager.GetOperatingSystemImpl(InternalID(0xFFFFF)); }), 0x101C0Fu);
}

TEST_F(OsManagerTest, InstallationsKeepTheirIdsAcrossAReReadAndAReplacementMap) {
  Fakes::ScopedOsDetection detection({
      {u"Windows 10", Id(0), Id(0), u"\\Windows", 25},
      {u"Windows XP", Id(1), Id(1), u"\\Windows", 18},
  });
  Fdisk::OSManagerImpl& manager = Manager();
  manager.Update(2, {});
  auto first = Systems();
  ASSERT_EQ(first.size(), 3u);  // both installations and the host
  // These references keep the first objects alive, so the later pointer comparison cannot meet a
  // reused address.
  const WiseObject<OperatingSystemImpl> ten = On(first, Id(0));
  const WiseObject<OperatingSystemImpl> xp = On(first, Id(1));
  ASSERT_TRUE(ten && xp);
  const InternalID tenId = ten->GetId();
  const Fdisk::ObjectHandle tenHandle = ten->GetHandle();

  // The same installations read again are new objects with the old ids.
  manager.Update(2, {});
  auto second = Systems();
  ASSERT_EQ(second.size(), 3u);
  EXPECT_NE(On(second, Id(0)).get(), ten.get());
  EXPECT_EQ(On(second, Id(0))->GetId(), tenId);
  EXPECT_EQ(On(second, Id(0))->GetHandle(), tenHandle);
  // Windows XP is checked as well, to show that ids are matched by installation and not just given
  // to the first one.
  EXPECT_EQ(On(second, Id(1))->GetId(), xp->GetId());

  // An operation replaces the first portion: the re-read meets Windows 10 on
  // the new one as a stranger, and the map gives it its old identity back.
  const Fdisk::ObjectHandle oldPortion = portions_[0]->GetHandle();
  // Handle and id are taken before portions_[0] is overwritten; afterwards they are the test's
  // record of the old portion, needed for the pending check and the map.
  const InternalID oldPortionId = portions_[0]->GetId();
  // NewPortion already adds the replacement to the computer. ClearLayout then removes it with the
  // rest, and the loop puts back everything but the old first portion.
  const WiseObject<Fdisk::PortionImpl> replacement = NewPortion();
  computer_->ClearLayout();
  for (size_t i = 1; i < portions_.size(); ++i) computer_->AddPortion(portions_[i]);
  computer_->AddPortion(replacement);
  // From here Id(0) names the replacement, so the script has to be set after this line.
  portions_[0] = replacement;
  detection.SetScript({{u"Windows 10", Id(0), Id(0), u"\\Windows", 25}, {u"Windows XP", Id(1), Id(1), u"\\Windows", 18}});
  // This read gives Windows 10 a new id, while its old identity waits in the pending map.
  manager.Update(1, {});
  auto third = Systems();
  ASSERT_EQ(third.size(), 3u);
  EXPECT_NE(On(third, Id(0))->GetId(), tenId);
  // Parked under the portion it lay on.
  EXPECT_EQ(manager.GetPending().count(oldPortionId), 1u);

  // The map leads from the old portion's handle to the new one. Through it the waiting identity
  // goes to the installation on the replacement, the temporary id disappears from the result and
  // the pending map empties.
  manager.Update(0, {{oldPortion, replacement->GetHandle()}});
  auto fourth = Systems();
  ASSERT_EQ(fourth.size(), 3u);
  const WiseObject<OperatingSystemImpl> back = On(fourth, Id(0));
  EXPECT_EQ(back->GetId(), tenId);
  EXPECT_EQ(back->GetHandle(), tenHandle);
  // Both partitions of the description must name the new portion. An identity restored together
  // with its old description would still point at the replaced one.
  EXPECT_EQ(back->GetDescription().GetSystem().partition, replacement->GetId());
  EXPECT_EQ(back->GetDescription().GetBootPartition(), replacement->GetId());
  EXPECT_TRUE(manager.GetPending().empty());
  // The lookups by system portion and by boot portion must also find the system under its restored
  // id.
  EXPECT_EQ(manager.GetOperatingSystemsOnPortion(replacement->GetHandle()).count(tenId), 1u);
  EXPECT_EQ(manager.GetOperatingSystemsBootingFrom(replacement->GetHandle()).count(tenId), 1u);
}

TEST_F(OsManagerTest, InstallationsSharingAPortionAreToldApartByTheirRoots) {
  Fakes::ScopedOsDetection detection({
      {u"Windows 10", Id(0), Id(0), u"\\Windows", 25},
      {u"Windows NT", Id(0), Id(0), u"\\WinNT", 18},
  });
  Fdisk::OSManagerImpl& manager = Manager();
  manager.Update(2, {});
  // Names serve as keys because both installations lie on the same portion and just their roots
  // tell them apart.
  std::map<std::u16string, InternalID> ids;
  for (const auto& entry : manager.GetOperatingSystemImpls()) {
    const WiseObject<OperatingSystemImpl> system = entry.second.Lock();
    ids[system->GetName()] = system->GetId();
  }
  ASSERT_EQ(ids.size(), 3u);  // both installations and the host
  ASSERT_NE(ids.at(u"Windows 10"), ids.at(u"Windows NT"));

  // Found again in the other order, each keeps the id of its own root.
  detection.SetScript({{u"Windows NT", Id(0), Id(0), u"\\WinNT", 18}, {u"Windows 10", Id(0), Id(0), u"\\Windows", 25}});
  // Handing out the old ids by position would swap them here, as Windows NT now comes first.
  manager.Update(2, {});
  std::map<std::u16string, InternalID> again;
  for (const auto& entry : manager.GetOperatingSystemImpls()) {
    const WiseObject<OperatingSystemImpl> system = entry.second.Lock();
    again[system->GetName()] = system->GetId();
  }
  EXPECT_EQ(again, ids);
}

TEST_F(OsManagerTest, AVirtualCopyKeepsTheIdsAndNeverReadsTheDisks) {
  Fakes::ScopedOsDetection detection({{u"Windows 8", Id(2), Id(2), u"\\Windows", 23}});
  Manager().Update(2, {});
  // Read after the Update, so the count already includes that detection and further ones would
  // show.
  const int reads = Fakes::ScopedOsDetection::Detections();
  // The copy has the same two systems, Windows 8 and the host, under the same ids but as objects
  // of its own.
  std::unique_ptr<Fdisk::OSManagerImpl> copy = Manager().CreateVirtual(computer_.get());
  EXPECT_EQ(copy->GetOperatingSystemImpls().size(), 2u);
  for (const auto& entry : Manager().GetOperatingSystemImpls()) EXPECT_EQ(copy->GetOperatingSystemImpls().count(entry.first), 1u);
  EXPECT_EQ(copy->GetActiveOperatingSystemImpl()->GetId(), Manager().GetActiveOperatingSystemImpl()->GetId());
  EXPECT_NE(copy->GetActiveOperatingSystemImpl().get(), Manager().GetActiveOperatingSystemImpl().get());
  // Runs the update modes 0, 1 and 2 on the copy. The real manager reads the disks in some of
  // them; the copy must leave the detection count unchanged.
  for (uint32_t mode = 0; mode < 3; ++mode) copy->Update(mode, {});
  EXPECT_EQ(Fakes::ScopedOsDetection::Detections(), reads);
}

// A directory of the engine's mount wrappers: it answers the "GSYP"
// request with `portion`, or, without one, as a file object that does not
// know the request.
class MountedDirectory : public file_object {
 public:
  // An empty value and 0 are different answers: empty means the request is unknown, while 0 is a
  // valid reply that names no portion.
  explicit MountedDirectory(std::optional<uint32_t> portion) : portion_(portion) {}
  void Control(void* request) override {
    auto* words = static_cast<Common::DirectoryDeviceRequest*>(request);
    // Copies the request before the answer is written into it, so the test sees what the manager
    // sent and not its own reply.
    seen = *words;
    if (portion_)
      words->device = *portion_;
    else
      file_object::Control(request);
  }
  Common::DirectoryDeviceRequest seen{};

 private:
  std::optional<uint32_t> portion_;
};

TEST_F(OsManagerTest, ADirectoryNamesThePortionOfItsFileSystem) {
  const Fdisk::OSManager& manager = Manager();
  MountedDirectory onPortion(Id(1));
  EXPECT_EQ(manager.GetPortionOfDirectory(&onPortion), portions_[1]->GetHandle());
  // The request carries its code in memory order and nothing else.
  uint32_t code = 0;
  // Copying the four letters gives the number they form in this machine's memory, so the
  // comparison holds for either byte order.
  std::memcpy(&code, "GSYP", 4);
  EXPECT_EQ(onPortion.seen.code, code);
  // Joined by a bitwise or, the fields give 0 just when all of them are 0, so one check covers the
  // five.
  EXPECT_EQ(onPortion.seen.device | onPortion.seen.reserved1 | onPortion.seen.reserved2 | onPortion.seen.major |
                onPortion.seen.minor,
            0u);

  // A reply of 0 is not an error: the manager returns a handle whose number is 0.
  MountedDirectory onNothing(0);
  EXPECT_EQ(manager.GetPortionOfDirectory(&onNothing).GetNumber(), 0u);

  MountedDirectory unaware(std::nullopt);
  // The file object's refusal comes out as an error of the engine, and the object itself is left
  // without an error. A null directory fails with a different code.
  EXPECT_EQ(StageTests::FdiskErrorCode([&] { manager.GetPortionOfDirectory(&unaware); }), 0x101C09u);
  EXPECT_FALSE(unaware.HasError());
  EXPECT_EQ(StageTests::FdiskErrorCode([&] { manager.GetPortionOfDirectory(nullptr); }), 0x100404u);
}

TEST_F(OsManagerTest, ClientsFindEverySystemByItsHandle) {
  Fakes::ScopedOsDetection detection({{u"Windows 10", Id(0), Id(0), u"\\Windows", 25}});
  Manager().Update(2, {});
  const Fdisk::OSManager& client = Manager();
  // Counts Windows 10 and the host, so the loop below covers an installation from the disks as
  // well as the system from the host description.
  ASSERT_EQ(Manager().GetOperatingSystemsById().size(), 2u);
  for (const auto& entry : Manager().GetOperatingSystemsById()) {
    const WiseObject<OperatingSystemImpl> system = entry.second.Lock();
    // The client interface hands out the base type, so the pointer is converted to it before the
    // two are compared.
    EXPECT_EQ(client.GetOperatingSystem(system->GetHandle()).get(),
              static_cast<Fdisk::OperatingSystem*>(system.get()));
  }
  EXPECT_EQ(client.GetActiveOperatingSystem().get(),
            static_cast<Fdisk::OperatingSystem*>(Manager().GetActiveOperatingSystemImpl().get()));
  // A portion's handle names no system.
  EXPECT_EQ(StageTests::FdiskErrorCode([&] { client.GetOperatingSystem(portions_[0]->GetHandle()); }), 0x101C0Fu);
  // An empty handle fails with the same code as a handle of the wrong kind of object.
  EXPECT_EQ(StageTests::FdiskErrorCode([&] { client.GetOperatingSystem(Fdisk::ObjectHandle()); }), 0x101C0Fu);
}

TEST_F(OsManagerTest, TheSystemsOnAnObjectAreThoseOnItsPortions) {
  Fakes::ScopedOsDetection detection({
      {u"Windows 10", Id(0), Id(0), u"\\Windows", 25},
      {u"Windows 7", Id(1), Id(1), u"\\Windows", 20},
      {u"Windows XP", Id(2), Id(2), u"\\Windows", 18},
  });
  Fdisk::OSManagerImpl& manager = Manager();
  manager.Update(2, {});
  // Notes which id each installation received, by system portion, so the expected lists below need
  // no fixed ids.
  std::map<uint32_t, InternalID> onPortion;
  for (const auto& entry : manager.GetOperatingSystemsById())
    onPortion[entry.second.Lock()->GetDescription().GetSystem().partition.GetNumber()] = entry.first;
  // The group takes the first and third portions and leaves out the second, so Windows 7 must be
  // missing from its result.
  const WiseObject<Fdisk::PortionGroupImpl> group = Fdisk::PortionGroupImpl::Make(
      computer_.get(), {},
      {{portions_[0]->GetId(), Fdisk::WeakObject<Fdisk::PortionImpl>(portions_[0])},
       {portions_[2]->GetId(), Fdisk::WeakObject<Fdisk::PortionImpl>(portions_[2])}},
      std::unique_ptr<Fdisk::PortionGroupImpl::TypeImpl>(new Fdisk::MbrGroupImpl()));
  computer_->AddPortionGroup(group);

  // Returns the ids in the order of the map, which is why the expected vectors must list them in
  // that order too.
  const auto ids = [](const Fdisk::OSManagerImpl::SystemMap& systems) {
    std::vector<InternalID> found;
    for (const auto& entry : systems) found.push_back(entry.first);
    return found;
  };
  EXPECT_EQ(ids(manager.GetOperatingSystemsOnObject(group->GetHandle())),
            (std::vector<InternalID>{onPortion[Id(0)], onPortion[Id(2)]}));
  // A portion counts as an object with itself as its one portion.
  EXPECT_EQ(ids(manager.GetOperatingSystemsOnObject(portions_[1]->GetHandle())),
            (std::vector<InternalID>{onPortion[Id(1)]}));
  // A system's own handle is no object with portions.
  EXPECT_TRUE(manager.GetOperatingSystemsOnObject(manager.GetActiveOperatingSystemImpl()->GetHandle()).empty());

  // A computer no strong reference holds.
  std::unique_ptr<Fakes::FakeComputer> unheld(new Fakes::FakeComputer(stage_.get()));
  // The manager gets a plain pointer to a computer that a unique_ptr owns. It is declared after
  // that computer and so is destroyed before it.
  Fdisk::OSManagerImpl orphan(unheld.get());
  uint32_t code = 0;
  try {
    // Needs a strong reference to the computer, which does not exist here, so the call ends in
    // BadWeakPtr instead of an empty result.
    orphan.GetOperatingSystemsOnObject(group->GetHandle());
  } catch (const Fdisk::BadWeakPtr& error) {
    code = error.Code();
  }
  EXPECT_EQ(code, 0x100C01u);
}

// The systems on a device: those on the partitions of its image.
class OsManagerOnImages : public ComputerTests::DirectedFixture {};

TEST_F(OsManagerOnImages, TheSystemsOnADeviceAreThoseOnItsPartitions) {
  // The first image has two partitions with a gap between them and the second has one, so the two
  // devices must give results of different sizes.
  ComputerTests::ImageDisk& first = AddMbrImage("a", "label: dos\n2048,4096,7\n8192,4096,7\n");
  ComputerTests::ImageDisk& second = AddMbrImage("b", "label: dos\n2048,4096,7\n");
  ReadLayout();
  // A plain manager does not read the disks, so it holds just the systems that the loop below
  // adds.
  computer->SetOSManager(std::unique_ptr<Fdisk::OSManagerImpl>(new Fdisk::OSManagerImpl(computer.get())));
  Fdisk::OSManagerImpl& manager = computer->GetOSManagerImpl();
  std::map<InternalID, std::vector<InternalID>> systemsByDisk;
  for (const auto& entry : computer->GetPortions()) {
    const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    // Passes over free space, portions without a location and those whose entry start is 0, so
    // that systems are placed on partitions alone.
    if (portion->IsFree() || !portion->HasLocation() || portion->GetPsPortion().GetLocation().GetEntryStart() == 0)
      continue;
    const Fdisk::OperatingSystemDescription description(
        u"Windows", Fdisk::OperatingSystemDescription::SystemPlace{portion->GetId(), u"\\windows"}, portion->GetId(),
        25, {}, false);
    const WiseObject<OperatingSystemImpl> system(new Fdisk::OperatingSystemOfflineOsReal(computer.get(), description));
    // The local reference ends with this round of the loop, so from then on the manager must keep
    // the system alive for the lookups below.
    manager.AddOperatingSystem(system);
    // Files the id under the disk of the portion's first extent, in the order the systems were
    // made. This is the expected result, gathered without asking the manager.
    systemsByDisk[InternalID(portion->GetExtents().begin()->GetDisk())].push_back(system->GetId());
  }
  ASSERT_EQ(systemsByDisk.size(), 2u);
  for (const ComputerTests::ImageDisk* image : {&first, &second}) {
    std::vector<InternalID> found;
    // Asks by the handle of the device, so the manager has to go from the device to its partitions
    // and from those to the systems.
    for (const auto& entry : manager.GetOperatingSystemsOnObject(Device(image->disk->GetId())->GetHandle()))
      found.push_back(entry.first);
    // The vectors are compared whole, so a system of the other disk, a missing one or a different
    // order would fail.
    EXPECT_EQ(found, systemsByDisk[image->disk->GetId()]);
  }
  // Makes sure that both partitions of the first image took part and the comparison above was not
  // made with too few systems.
  EXPECT_EQ(systemsByDisk[first.disk->GetId()].size(), 2u);
}

}  // namespace
