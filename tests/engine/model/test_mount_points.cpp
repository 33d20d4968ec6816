// The drive-letter generator and the mount-point manager: the first free
// root of C to Z, one holder per mount point, clones that change on their
// own, and the real computer's generator linked to its manager.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/master.h"
#include "engine/model/computer.h"
#include "engine/model/mount_point_manager.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_foreign_reader.h"
#include "tests/fakes/fake_platform_computer.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::MountPoint;
using Fdisk::WiseObject;
using Points = std::set<MountPoint>;

MountPoint Root(char16_t letter) { return MountPoint(std::u16string{letter, u':', u'\\'}); }

// Collects the roots of C to Z without the one for `kept`. A value outside that range, such as 0,
// matches no letter and leaves nothing out, so the set then holds all 24 roots.
Points RootsExcept(char16_t kept) {
  Points used;
  for (char16_t letter = u'C'; letter <= u'Z'; ++letter)
    if (letter != kept) used.insert(Root(letter));
  return used;
}

using TestSupport::CodeOf;

TEST(MountPointGenerator, GivesTheFirstRootOfCToZThatIsNotUsed) {
  struct Case {
    const char* what;
    Points used;
    MountPoint expected;
  };
  const std::vector<Case> cases{
      {"nothing used", {}, Root(u'C')},
      {"C and D used", {Root(u'C'), Root(u'D')}, Root(u'E')},
      {"only Z free", RootsExcept(u'Z'), Root(u'Z')},
      {"a gap after C", {Root(u'C'), Root(u'E')}, Root(u'D')},
      {"A and B never count", {Root(u'A'), Root(u'B')}, Root(u'C')},
      {"folder paths hold no letter", {MountPoint(u"C:\\data\\"), MountPoint(u"D:\\mnt")}, Root(u'C')},
      {"a lower-case root names the same letter", {MountPoint(u"c:\\")}, Root(u'D')},
  };
  const Fdisk::MountPointGeneratorWindows generator;
  const Fdisk::NamedVars::VarContainer parameters;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(generator.Generate(parameters, c.used), c.expected);
  }
}

TEST(MountPointGenerator, FailsWhenEveryRootIsUsed) {
  const Fdisk::MountPointGeneratorWindows generator;
  // Passing 0 keeps no letter back, so C to Z are all taken. B stays unused, and the failure shows
  // that it is not offered as a last resort.
  Points all = RootsExcept(0);
  all.insert(Root(u'A'));
  EXPECT_EQ(CodeOf([&] { generator.Generate(Fdisk::NamedVars::VarContainer(), all); }), 0x103029u);
}

TEST(MountPointManager, HoldsEachMountPointOnceAndGivesBackOnlyWhatItHolds) {
  Fdisk::MountPointManager manager;
  const MountPoint d = Root(u'D');
  manager.Allocate(d);
  // The second Allocate of D fails with its own code and leaves the set as it was, with D in it
  // once.
  EXPECT_EQ(CodeOf([&] { manager.Allocate(d); }), 0x10302Au);
  EXPECT_EQ(manager.GetAllocatedMountPoints(), Points{d});
  manager.Deallocate(d);
  // D was given back one line earlier, so the manager no longer holds it and a second Deallocate
  // fails.
  EXPECT_EQ(CodeOf([&] { manager.Deallocate(d); }), 0x10047Fu);
  EXPECT_TRUE(manager.GetAllocatedMountPoints().empty());

  // Copies of a manager are one registry; a clone is a registry of its own.
  manager.Allocate(Root(u'E'));
  // F goes in through the copy and is then seen through the original, which proves that both work
  // on the same set.
  Fdisk::MountPointManager sharedCopy(manager);
  sharedCopy.Allocate(Root(u'F'));
  EXPECT_TRUE(manager.IsAllocated(Root(u'F')));
  // The clone starts with E and F. It then gains G and loses E, ending with F and G, while the
  // original still has E and F.
  const WiseObject<Fdisk::MountPointManager> clone = manager.Clone();
  clone->Allocate(Root(u'G'));
  clone->Deallocate(Root(u'E'));
  EXPECT_EQ(manager.GetAllocatedMountPoints(), (Points{Root(u'E'), Root(u'F')}));
  EXPECT_EQ(clone->GetAllocatedMountPoints(), (Points{Root(u'F'), Root(u'G')}));
}

TEST(MountPointManager, KeepsItsGeneratorOnlyWeaklyAndHandsItToItsClones) {
  Fdisk::MountPointManager manager;
  EXPECT_TRUE(manager.GetGenerator().expired());
  // This is the strong reference that keeps the generator alive; the test drops it further down.
  WiseObject<Fdisk::MountPointGeneratorWindows> generator(new Fdisk::MountPointGeneratorWindows());
  manager.SetGenerator(WiseObject<Fdisk::MountPointGenerator>(generator));
  const WiseObject<Fdisk::MountPointManager> clone = manager.Clone();
  EXPECT_EQ(clone->GetGenerator().Lock().get(), generator.get());

  // Once the last strong reference goes, the manager's reference expires, and a clone made
  // afterwards gets an expired one too. A manager that held its generator strongly would fail
  // here.
  generator = WiseObject<Fdisk::MountPointGeneratorWindows>();
  EXPECT_TRUE(manager.GetGenerator().expired());
  EXPECT_TRUE(manager.Clone()->GetGenerator().expired());
}

TEST(MountPointManager, ARealComputerLinksItsGeneratorToItsManager) {
  // Declared first, so the fake platform is in place when the master is created and is still there
  // when the master is destroyed.
  Fakes::ScopedFakeLocalPlatform localPlatform;
  Fdisk::GetMaster();
  {
    // The inner block releases the computer, its manager and the stage before DestroyMaster runs.
    WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
    const auto reader = std::make_shared<Fakes::FakeForeignReader>();
    WiseObject<Fdisk::ForeignComputerImplReal> computer(new Fdisk::ForeignComputerImplReal(*stage, reader));
    const WiseObject<Fdisk::MountPointManager>& manager = computer->GetMountPointManager();
    ASSERT_TRUE(manager);
    const WiseObject<Fdisk::MountPointGenerator> generator = manager->GetGenerator().Lock();
    ASSERT_TRUE(generator);
    // The manager's own set is the generator's input: with C allocated, the next free root is D.
    manager->Allocate(Root(u'C'));
    EXPECT_EQ(generator->Generate(Fdisk::NamedVars::VarContainer(), manager->GetAllocatedMountPoints()), Root(u'D'));
  }
  Fdisk::DestroyMaster();
}

}  // namespace
