// The platform computer of a described machine: disks from its reader's
// descriptions, stable order numbers per description id, the reader's
// changes passed on to its observers.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/property_keys.h"
#include "engine/platform/disk_properties.h"
#include "engine/platform/foreign_computer.h"
#include "engine/platform/volume.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/fakes/fake_foreign_reader.h"
#include "tests/fakes/fake_platform_computer.h"

namespace {

using Fdisk::WiseObject;
namespace DiskKeys = Fdisk::DiskKeys;

WiseObject<Fdisk::SimpleDisk> Device(uint64_t sectors = 2048, uint32_t sectorSize = 512) {
  return WiseObject<Fdisk::SimpleDisk>(new Fakes::FakeSimpleDisk(sectors, sectorSize));
}

class ForeignPlatformTest : public ::testing::Test {
 protected:
  // Description id -> "DiskOrderNumber" of the disks the last refresh built.
  std::map<std::string, uint32_t> Numbers() {
    std::map<std::string, uint32_t> numbers;
    // Keyed by model, so descriptions in one test need distinct ones, or their numbers would
    // overwrite each other. It reads the current list and does not refresh.
    for (const WiseObject<Fdisk::Platform::Disk>& disk : computer->GetDiskList())
      numbers[disk->GetProperties().Get(DiskKeys::kModel)] = disk->GetProperties().Get(DiskKeys::kDiskOrderNumber);
    return numbers;
  }
  // The description's model names it, so the numbers can be told apart.
  void Add(const std::string& id) { reader->Add(id, Device(), Fakes::Described(0x80, id)); }

  // The reader is declared first because the computer's initializer uses it, and it is destroyed
  // last. The computer sits in a pointer so that a test can end its life early.
  std::shared_ptr<Fakes::FakeForeignReader> reader = std::make_shared<Fakes::FakeForeignReader>("described-host");
  std::unique_ptr<Fdisk::Platform::ForeignComputer> computer{new Fdisk::Platform::ForeignComputer(reader)};
};

TEST_F(ForeignPlatformTest, AnIdKeepsTheNumberItGotWhenFirstSeenAndNumbersAreNotReused) {
  Add("a");
  Add("b");
  Add("c");
  ASSERT_TRUE(computer->Refresh().Empty());
  // The descriptions say 7; the computer's own numbers win.
  EXPECT_EQ(Numbers(), (std::map<std::string, uint32_t>{{"a", 0}, {"b", 1}, {"c", 2}}));
  // Kept to compare identity after the next refresh; it is not dereferenced.
  const Fdisk::Platform::Disk* first = computer->GetDiskList().front().get();

  // Removes "b", the second disk. Its number 1 must stay unused, so "d" gets 3 although a lower
  // number looks free.
  reader->disks.erase(std::next(reader->disks.begin()));
  Add("d");
  ASSERT_TRUE(computer->Refresh().Empty());
  EXPECT_EQ(Numbers(), (std::map<std::string, uint32_t>{{"a", 0}, {"c", 2}, {"d", 3}}));
  // The refresh keeps the disk object of a number it knew.
  EXPECT_EQ(computer->GetDiskList().front().get(), first);
}

TEST_F(ForeignPlatformTest, ADescriptionThatCannotBeReadEndsTheBuildWithItsErrorAndKeepsTheDisksBeforeIt) {
  // Each case damages one value of an otherwise good description. An erased value gives 0x101C03,
  // one stored under the same name with another type gives 0x100802.
  struct Case {
    const char* what;
    std::function<void(Fdisk::NamedVars::VarContainer&)> spoil;
    uint32_t code;
  };
  const std::vector<Case> cases{
      {"no BIOS number", [](Fdisk::NamedVars::VarContainer& bag) { bag.Erase(DiskKeys::kBiosNumber.name); }, 0x101C03},
      {"no model", [](Fdisk::NamedVars::VarContainer& bag) { bag.Erase(DiskKeys::kModel.name); }, 0x101C03},
      {"a text bus number",
       [](Fdisk::NamedVars::VarContainer& bag) {
         (void)bag.Set(Fdisk::NamedVars::VarKey<std::string>(DiskKeys::kHDInterfaceBus.name), std::string("2"));
       },
       0x100802},
      {"a geometry of another type",
       [](Fdisk::NamedVars::VarContainer& bag) {
         (void)bag.Set(Fdisk::NamedVars::VarKey<uint32_t>(DiskKeys::kAdvancedLocus.name), 5u);
       },
       0x100802},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The computer is shared by all cases, so the descriptions of the previous one have to go
    // first.
    reader->disks.clear();
    Add("good");
    Fdisk::NamedVars::VarContainer spoiled = Fakes::Described(0x81, "bad");
    c.spoil(spoiled);
    // The bad description stands between two good ones: the single disk left in the list shows
    // that "good" before it survives and "after" is never reached.
    reader->Add("bad", Device(), spoiled);
    Add("after");
    const Common::Error error = computer->Refresh();
    EXPECT_EQ(error.Code(), c.code);
    ASSERT_EQ(computer->GetDiskList().size(), 1u);
    EXPECT_EQ(computer->GetDiskList().front()->GetProperties().Get(DiskKeys::kModel), "good");
  }
}

TEST_F(ForeignPlatformTest, ADiskTakesItsSizesFromTheDeviceAndItsGeometryFromTheDescriptionWhenGiven) {
  Fdisk::NamedVars::VarContainer withGeometry = Fakes::Described(0x81, "given");
  // These values span 32 * 8 * 100 = 25600 sectors, which does not fit the device's 4096. Finding
  // them again proves they were copied and not computed.
  const Fdisk::AdvancedLocus given{32, 7, 99, 4095};
  (void)withGeometry.Set(DiskKeys::kAdvancedLocus, given);
  reader->Add("given", Device(4096, 4096), withGeometry);
  reader->Add("computed", Device(2048, 512), Fakes::Described(0x82, "computed"));
  ASSERT_TRUE(computer->Refresh().Empty());
  ASSERT_EQ(computer->GetDiskList().size(), 2u);

  const Fdisk::NamedVars::VarContainer& first = computer->GetDiskList().front()->GetProperties();
  EXPECT_EQ(first.Get(DiskKeys::kSectorSize), 4096u);
  EXPECT_EQ(first.Get(DiskKeys::kSize), 4096u);
  EXPECT_TRUE(first.Get(DiskKeys::kAdvancedLocus) == given);
  EXPECT_EQ(first.Get(DiskKeys::kBiosNumber), 0x81);
  EXPECT_EQ(first.Get(DiskKeys::kHDInterfaceType), Fdisk::HDInterfaceType::Sata);
  EXPECT_EQ(first.Get(DiskKeys::kHDInterfaceTarget), 3u);

  // 63 sectors a track and heads 0 to 15 over sectors 0 to 2047: cylinders
  // 0 to 2.
  const Fdisk::NamedVars::VarContainer& second = computer->GetDiskList().back()->GetProperties();
  // The size is counted in sectors, not bytes. The first disk cannot show that, since both its
  // numbers are 4096.
  EXPECT_EQ(second.Get(DiskKeys::kSize), 2048u);
  // One cylinder is 63 * 16 = 1008 sectors, and 2047 / 1008 is 2 in integer division.
  EXPECT_TRUE(second.Get(DiskKeys::kAdvancedLocus) == (Fdisk::AdvancedLocus{63, 15, 2, 2047}));
  // The disk's device is the described one.
  EXPECT_EQ(computer->GetDiskList().back()->GetSimpleDisk().Lock().get(),
            reader->disks.back()->GetSimpleDisk().get());
}

TEST_F(ForeignPlatformTest, ItIsNamedByItsReaderHasNoVolumesAndTellsItsObserversOfTheReadersChanges) {
  EXPECT_EQ(computer->GetName(), u"described-host");
  EXPECT_TRUE(computer->HasMountPointManager());
  EXPECT_TRUE(computer->GetMountPointManager());
  EXPECT_FALSE(computer->IsRebootRequired());
  // The creator itself exists, so callers need no null check for it, but what it creates is empty.
  const WiseObject<Fdisk::VirtualVolumeCreator> creator = computer->CreateVirtualVolumeCreator();
  ASSERT_TRUE(creator);
  EXPECT_FALSE(creator->Create({}, Fdisk::WeakObject<Fdisk::SimpleDisk>()));
  EXPECT_FALSE(creator->CreateFollower(WiseObject<Fdisk::Volume>()));

  struct Counter : Fdisk::Platform::Computer::Observer {
    void OnDisksChanged() override { ++count; }
    int count = 0;
  };
  // The computer is given a weak reference, so this strong one must live until the change has been
  // reported.
  WiseObject<Counter> counter(new Counter());
  computer->AddObserver(Fdisk::WeakObject<Fdisk::Platform::Computer::Observer>(counter));
  // The one observer is the computer, which passes changes on. Observers added to the computer are
  // not registered with the reader.
  ASSERT_EQ(reader->observers.size(), 1u);
  reader->ReportChange();
  EXPECT_EQ(counter->count, 1);
  // It does not re-read by itself: its owner refreshes it.
  EXPECT_EQ(reader->reads, 0);

  // The reader outlives the computer here, so the computer must take itself off the list, or the
  // next change would be reported to a destroyed object.
  computer.reset();
  EXPECT_TRUE(reader->observers.empty());
}

TEST_F(ForeignPlatformTest, AFailedDescriptionKeepsItsNumberAndAnOddSectorSizeIsDroppedWithAWarning) {
  // No disks at all: an empty list and success.
  ASSERT_TRUE(computer->Refresh().Empty());
  EXPECT_TRUE(computer->GetDiskList().empty());

  Add("a");
  Fdisk::NamedVars::VarContainer spoiled = Fakes::Described(0x81, "b");
  spoiled.Erase(DiskKeys::kModel.name);
  reader->Add("b", Device(), spoiled);
  // The number is given out before the description is read: "b" fails here and still uses up
  // number 1.
  EXPECT_EQ(computer->Refresh().Code(), 0x101C03u);
  // Mended, "b" keeps the number it got while it failed.
  reader->disks.pop_back();
  Add("b");
  Add("c");
  ASSERT_TRUE(computer->Refresh().Empty());
  // "c" gets 2, not 1, because the failed refresh had already tied 1 to the id "b".
  EXPECT_EQ(Numbers(), (std::map<std::string, uint32_t>{{"a", 0}, {"b", 1}, {"c", 2}}));

  // Created after the earlier refreshes, so the single line expected below belongs to the odd
  // disk.
  PlatformTest::TraceCapture warnings(3);
  reader->Add("odd", Device(2048, 1024), Fakes::Described(0x83, "odd"));
  // An unsupported sector size is no error: the refresh succeeds and leaves that disk out, whereas
  // an unreadable description stops the build.
  ASSERT_TRUE(computer->Refresh().Empty());
  EXPECT_EQ(Numbers(), (std::map<std::string, uint32_t>{{"a", 0}, {"b", 1}, {"c", 2}}));
  ASSERT_EQ(warnings.GetLines().size(), 1u);
  // The 3 in the text is the number following "c", so a dropped disk also takes one.
  EXPECT_EQ(warnings.GetLines().front(), u"Cannot process 'Disk 3' because its sector size is unsupported (1024 bytes).");
}

TEST_F(ForeignPlatformTest, ItAnswersTheCommonSlotsOfAComputerThatDoesNotRun) {
  Add("a");
  ASSERT_TRUE(computer->Refresh().Empty());
  EXPECT_EQ(computer->GetCurrentOS().name, u"Undefined OS");
  EXPECT_TRUE(computer->PrepareRescan().Empty());
  EXPECT_TRUE(computer->GetRescanSet().empty());
  EXPECT_EQ(computer->GetExtension(), nullptr);
  EXPECT_EQ(computer->GetMountFlags(), std::make_pair(false, false));
  Fdisk::Platform::GetVolumeByParams request(0, 0, u"");
  // Requests this computer does not handle come back as an error code and are not silently
  // accepted.
  EXPECT_EQ(computer->Ioctl(request).Code(), 0x100401u);
  const WiseObject<Fdisk::Platform::Disk> disk = computer->GetDiskList().front();
  EXPECT_TRUE(disk->BeginUse().Empty());
  EXPECT_TRUE(disk->EndUse().Empty());
  // A virtual stage's volumes over a disk's extents are none either.
  const WiseObject<Fdisk::VirtualVolumeCreator> creator = computer->CreateVirtualVolumeCreator();
  // A real device and a range on it change nothing: the result is as empty as for the blank
  // arguments in the earlier test.
  EXPECT_FALSE(creator->Create({Fdisk::Platform::DiskRange(0, 0, 2048)}, disk->GetSimpleDisk()));
}

// A reader that never changes needs only its three own slots: the base
// ignores observers.
class StillReader : public Fdisk::ForeignComputerReader {
 public:
  std::string GetId() const override { return "still"; }
  std::list<WiseObject<Fdisk::ForeignDisk>> ReadDisks() override {
    // Each call builds a new disk object under the same id. It is the id, not the object, that
    // ties a description to its number.
    return {WiseObject<Fdisk::ForeignDisk>(new Fakes::FakeForeignDisk("only", Device()))};
  }
  std::list<std::string> GetAuxiliaryItems() const override { return {}; }
};

TEST(ForeignPlatformOverAStillReader, RegistersWithTheBaseThatIgnoresItAndReadsItsDisks) {
  const std::shared_ptr<StillReader> reader = std::make_shared<StillReader>();
  {
    Fdisk::Platform::ForeignComputer computer(reader);
    EXPECT_EQ(computer.GetName(), u"still");
    ASSERT_TRUE(computer.Refresh().Empty());
    EXPECT_EQ(computer.GetDiskList().size(), 1u);
    // One reference is the local variable, the other the computer's.
    EXPECT_EQ(reader.use_count(), 2) << "the computer holds its reader";
  }
  // Back to 1: the computer releases the reader when it is destroyed, even though this reader
  // never recorded it as an observer.
  EXPECT_EQ(reader.use_count(), 1);
}

TEST(ForeignPlatformWithoutReader, HasNoNameAndNoDisks) {
  // A null reader is a valid state: the name is empty, and a refresh succeeds with an empty list
  // instead of failing.
  Fdisk::Platform::ForeignComputer computer{std::shared_ptr<Fdisk::ForeignComputerReader>()};
  EXPECT_EQ(computer.GetName(), u"");
  EXPECT_TRUE(computer.Refresh().Empty());
  EXPECT_TRUE(computer.GetDiskList().empty());
}

}  // namespace
