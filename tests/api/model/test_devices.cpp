// Fixed disks read their engine property bag with logged defaults; missing
// disks work out their size from the pieces that lie on them; groups sum
// their devices.
#include <gtest/gtest.h>

#include <functional>

#include "api/model/disk_space_detection.h"
#include "api/model/kind_tests.h"
#include "engine/core/base/error.h"
#include "tests/api/model/model_fixture.h"

namespace {

using namespace ApiTest;
namespace Keys = Fdisk::DiskKeys;
using Bag = Fdisk::NamedVars::VarContainer;

std::u16string Line(const char* prefix, Symbol symbol, const char* suffix) {
  return Wide(prefix) + Wide(symbol.ToText()) + Wide(suffix);
}

struct DefaultCase {
  const char* name;
  std::function<void(Bag&)> prepare;
  std::function<std::string(const Zoapi::FixedDisk&)> read;
  std::string expected;
  const char* prefix;  // null: no line
  const char* suffix;
};

const DefaultCase kDefaults[] = {
    {"SectorSize absent", [](Bag& b) { b.Erase("SectorSize"); },
     [](const Zoapi::FixedDisk& d) { return std::to_string(d.GetSectorSize()); }, "512",
     "SectorSize is absent for FixedDisk with Symbol = ", ". Used default value = 512."},
    {"SectorSize signed", [](Bag& b) { b.Erase("SectorSize"); (void)b.Set(Fdisk::NamedVars::VarKey<int32_t>("SectorSize"), 4096); },
     [](const Zoapi::FixedDisk& d) { return std::to_string(d.GetSectorSize()); }, "512",
     "SectorSize is absent for FixedDisk with Symbol = ", ". Used default value = 512."},
    {"SectorSize text", [](Bag& b) { b.Erase("SectorSize"); (void)b.Set(Fdisk::NamedVars::VarKey<std::string>("SectorSize"), std::string("4096")); },
     [](const Zoapi::FixedDisk& d) { return std::to_string(d.GetSectorSize()); }, "512",
     "SectorSize is absent for FixedDisk with Symbol = ", ". Used default value = 512."},
    {"SectorSize 4096", [](Bag& b) { (void)b.Set(Keys::kSectorSize, 4096u); },
     [](const Zoapi::FixedDisk& d) { return std::to_string(d.GetSectorSize()); }, "4096", nullptr, nullptr},
    {"AdvancedLocus absent", [](Bag& b) { b.Erase("AdvancedLocus"); },
     [](const Zoapi::FixedDisk& d) {
       const Fdisk::AdvancedLocus l = d.GetAdvancedLocus();
       return std::to_string(l.sectorsPerTrack + l.maxHead + l.maxCylinder + l.lastSector);
     },
     "0", "AdvancedLocus is absent for FixedDisk with Symbol = ", ". Used default value = 0."},
    {"size without AdvancedLocus", [](Bag& b) { b.Erase("AdvancedLocus"); },
     [](const Zoapi::FixedDisk& d) { return std::to_string(d.GetSize()); }, "1",
     "AdvancedLocus is absent for FixedDisk with Symbol = ", ". Used default value = 0."},
    {"Signature absent: no signature", [](Bag&) {},
     [](const Zoapi::FixedDisk& d) { return std::to_string(d.HasSignature()); }, "0", nullptr, nullptr},
    {"Signature absent: serial", [](Bag&) {},
     [](const Zoapi::FixedDisk& d) { return std::to_string(d.GetNTSerialNumber()); }, "0",
     "NTSerialNumber is absent for FixedDisk with Symbol = ", ". Used default value = 0."},
    {"Signature 1234", [](Bag& b) { (void)b.Set(Keys::kSignature, std::string("1234")); },
     [](const Zoapi::FixedDisk& d) { return std::to_string(d.GetNTSerialNumber()) + "/" + std::to_string(d.HasSignature()); },
     "1234/1", nullptr, nullptr},
    {"Signature 12a4", [](Bag& b) { (void)b.Set(Keys::kSignature, std::string("12a4")); },
     [](const Zoapi::FixedDisk& d) { return std::to_string(d.GetNTSerialNumber()) + "/" + std::to_string(d.HasSignature()); },
     "0/1", nullptr, nullptr},
    {"Signature empty", [](Bag& b) { (void)b.Set(Keys::kSignature, std::string()); },
     [](const Zoapi::FixedDisk& d) { return std::to_string(d.GetNTSerialNumber()) + "/" + std::to_string(d.HasSignature()); },
     "0/0", nullptr, nullptr},
    {"HDInterface without bus",
     [](Bag& b) {
       (void)b.Set(Keys::kHDInterfaceType, static_cast<Fdisk::HDInterfaceType>(3));
       (void)b.Set(Keys::kHDInterfaceTarget, 1u);
       (void)b.Set(Keys::kHDInterfaceHost, 2u);
     },
     [](const Zoapi::FixedDisk& d) {
       const Zoapi::HDInterfaceParams p = d.GetHDInterface();
       return std::to_string(static_cast<uint32_t>(p.type) + p.target + p.host + p.bus);
     },
     "0", "HDInterface parameters is absent for FixedDisk with Symbol = ", ". Used default value = 0."},
    {"HDInterface whole",
     [](Bag& b) {
       (void)b.Set(Keys::kHDInterfaceType, static_cast<Fdisk::HDInterfaceType>(3));
       (void)b.Set(Keys::kHDInterfaceTarget, 1u);
       (void)b.Set(Keys::kHDInterfaceHost, 2u);
       (void)b.Set(Keys::kHDInterfaceBus, 4u);
     },
     [](const Zoapi::FixedDisk& d) {
       const Zoapi::HDInterfaceParams p = d.GetHDInterface();
       return std::to_string(static_cast<uint32_t>(p.type)) + std::to_string(p.target) + std::to_string(p.host) +
              std::to_string(p.bus);
     },
     "3124", nullptr, nullptr},
    {"PhysicalName absent", [](Bag&) {},
     [](const Zoapi::FixedDisk& d) {
       const std::u16string name = d.GetPhysicalName();
       return std::string(name.begin(), name.end());
     },
     "", "PhisicalName is absent for FixedDisk with Symbol = ", ". Used empty default value"},
    {"Model absent", [](Bag&) {}, [](const Zoapi::FixedDisk& d) { return d.GetModelName(); }, "",
     "ModelName is absent for FixedDisk with Symbol = ", ". Used empty default value"},
    {"BIOS number absent", [](Bag&) {}, [](const Zoapi::FixedDisk& d) { return std::to_string(d.GetBiosNumber()); },
     "0", "BiosNumber is absent for FixedDisk with Symbol = ", ". Used default value = 0."},
    {"order number absent", [](Bag&) {},
     [](const Zoapi::FixedDisk& d) { return std::to_string(d.GetDiskOrderNumber()); }, "0",
     "DiskOrderNumber is absent for FixedDisk with Symbol = ", ". Used default value = 0."},
    {"offline absent", [](Bag&) {}, [](const Zoapi::FixedDisk& d) { return std::to_string(d.IsOffline()); }, "0",
     "Disk type (online/offline) is absent for FixedDisk with Symbol = ", ". Used default value = false."},
    {"offline set", [](Bag& b) { (void)b.Set(Keys::kDiskOffline, true); },
     [](const Zoapi::FixedDisk& d) { return std::to_string(d.IsOffline()); }, "1", nullptr, nullptr},
    {"removable absent", [](Bag&) {}, [](const Zoapi::FixedDisk& d) { return std::to_string(d.IsRemovable()); },
     "0", nullptr, nullptr},
};

TEST(FixedDisk, PropertiesFallBackToDefaultsWithOneDebugLinePerCall) {
  for (const DefaultCase& c : kDefaults) {
    SCOPED_TRACE(c.name);
    Bag bag = DiskBag(2048);
    c.prepare(bag);
    const shared_ptr<Zoapi::FixedDisk> disk = MakeFixed(Sym(7), bag);
    DebugLines lines;
    for (int call = 0; call < 2; ++call) EXPECT_EQ(c.read(*disk), c.expected);
    const std::vector<std::u16string> seen = lines.Take();
    if (c.prefix == nullptr) {
      EXPECT_TRUE(seen.empty());
    } else {
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0], Line(c.prefix, Sym(7), c.suffix));
      EXPECT_EQ(seen[1], seen[0]);
    }
  }
}

TEST(FixedDisk, ARemovableFlagOfAnotherTypeReachesTheCaller) {
  Bag bag = DiskBag(2048);
  (void)bag.Set(Fdisk::NamedVars::VarKey<uint32_t>("DiskRemovableMedia"), 1u);
  const shared_ptr<Zoapi::FixedDisk> disk = MakeFixed(Sym(7), bag);
  try {
    disk->IsRemovable();
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), 0x100802u);
  }
}

TEST(FixedDisk, TheBagIsASnapshotAndSwapExchangesTheData) {
  Bag bag = DiskBag(2048);
  const shared_ptr<Zoapi::FixedDisk> disk = MakeFixed(Sym(1), bag);
  (void)bag.Set(Keys::kSectorSize, 4096u);
  EXPECT_EQ(disk->GetSectorSize(), 512u);
  const shared_ptr<Zoapi::FixedDisk> fresh = MakeFixed(Sym(1), bag);
  disk->Swap(*fresh);
  EXPECT_EQ(disk->GetSectorSize(), 4096u);
  EXPECT_EQ(disk->GetSize(), 2048u);
}

struct MissingRig {
  shared_ptr<Zoapi::MissingDisk> missing = MakeMissing(Sym(9));
  shared_ptr<Zoapi::FixedDisk> small = MakeFixed(Sym(1), DiskBag(1000));
  shared_ptr<Zoapi::FixedDisk> large = MakeFixed(Sym(2), DiskBag(2000));
  shared_ptr<Zoapi::DiskGroup> first;
  shared_ptr<Zoapi::DiskGroup> second;
  shared_ptr<Zoapi::LocalComputer> computer;

  // Pieces on the missing disk at (63, 1000) and (2048, 500), in two disk
  // spaces of two groups.
  MissingRig() {
    first = MakeGroup(Sym(20), {MakeSpace(Kind::LdmVolume, Sym(30), {Piece(Sym(1), 0, 100), Piece(Sym(9), 63, 1000)})},
                      {small, missing}, Zoapi::SchemeNames::kLdm);
    second = MakeGroup(Sym(21), {MakeSpace(Kind::LdmFree, Sym(31), {Piece(Sym(9), 2048, 500)})}, {large},
                       Zoapi::SchemeNames::kLdm);
    computer = MakeLocal(Sym(40), {small, large, missing}, {first, second});
  }
};

TEST(MissingDisk, ItsSizeIsTheHighestEndOfItsPiecesComputedOnce) {
  MissingRig rig;
  EXPECT_EQ(rig.missing->GetSize(), 2548u);
  // The cache holds even once the groups are gone.
  rig.computer.reset();
  rig.first.reset();
  rig.second.reset();
  EXPECT_EQ(rig.missing->GetSize(), 2548u);
}

// Every missing disk of a computer learns its size from one walk of the
// pieces, and each gets the end of its own pieces.
TEST(MissingDisk, ManyMissingDisksShareOneWalkOfThePieces) {
  constexpr uint32_t kMissing = 200;
  Zoapi::DiskList disks;
  std::vector<shared_ptr<Zoapi::DeviceSpace>> pieces;
  std::vector<shared_ptr<Zoapi::MissingDisk>> missing;
  for (uint32_t i = 0; i < kMissing; ++i) {
    missing.push_back(MakeMissing(Sym(1000 + i)));
    disks.push_back(missing.back());
    pieces.push_back(Piece(Sym(1000 + i), 63, 100 + i));
    pieces.push_back(Piece(Sym(1000 + i), 4000 + i, 10));
  }
  // The last one has nothing on it.
  missing.push_back(MakeMissing(Sym(5000)));
  disks.push_back(missing.back());
  const Zoapi::DeviceList devices(disks.begin(), disks.end());
  const auto group = MakeGroup(Sym(20), {MakeSpace(Kind::LdmVolume, Sym(30), Zoapi::DeviceSpaceList(pieces.begin(), pieces.end()))}, devices,
                               Zoapi::SchemeNames::kLdm);
  const shared_ptr<CountingComputer> computer(new CountingComputer(Sym(40), disks, {group}, {}));
  LinkComputer(computer);
  computer->walks = 0;
  for (uint32_t i = 0; i < kMissing; ++i) EXPECT_EQ(missing[i]->GetSize(), 4010u + i) << i;
  EXPECT_EQ(missing.back()->GetSize(), 0u);
  EXPECT_EQ(computer->walks, 1);
}

TEST(MissingDisk, OneWithNothingOnItHasTheFixedAnswers) {
  const shared_ptr<Zoapi::MissingDisk> missing = MakeMissing(Sym(9));
  const shared_ptr<Zoapi::LocalComputer> computer = MakeLocal(Sym(40), {missing}, {});
  EXPECT_EQ(missing->GetSize(), 0u);
  EXPECT_EQ(missing->GetSectorSize(), 512u);
  EXPECT_TRUE(missing->HasSignature());
  EXPECT_EQ(missing->GetSchemeNames(), Zoapi::SchemeNameList{Zoapi::SchemeNames::kLdm});
  const shared_ptr<Zoapi::RaidDevice> raid(new Zoapi::RaidDevice(Sym(3)));
  EXPECT_EQ(raid->GetSize(), 0u);
  EXPECT_EQ(raid->GetSectorSize(), 0u);
}

TEST(DiskGroup, SizesAndSectorSizesComeFromItsDevices) {
  MissingRig rig;
  const shared_ptr<Zoapi::DiskGroup> dynamic =
      MakeGroup(Sym(50), {}, {rig.small, rig.large, rig.missing}, Zoapi::SchemeNames::kLdm);
  // The missing disk's pieces end at 63 + 1000 and 2048 + 500.
  EXPECT_EQ(dynamic->GetSize(), 1000u + 2000u + 2548u);
  EXPECT_TRUE(dynamic->IsLdm());

  // The example: pieces on the missing disk ending at sector 700.
  const shared_ptr<Zoapi::MissingDisk> missing = MakeMissing(Sym(8));
  const shared_ptr<Zoapi::DiskGroup> group = MakeGroup(
      Sym(51), {MakeSpace(Kind::LdmVolume, Sym(60), {Piece(Sym(8), 200, 500)})}, {rig.small, rig.large, missing},
      Zoapi::SchemeNames::kLdm);
  const shared_ptr<Zoapi::LocalComputer> computer = MakeLocal(Sym(41), {rig.small, rig.large, missing}, {group});
  EXPECT_EQ(group->GetSize(), 3700u);

  const shared_ptr<Zoapi::DiskGroup> empty = MakeGroup(Sym(52), {}, {}, Zoapi::SchemeNames::kApm);
  EXPECT_EQ(empty->GetSize(), 0u);
  EXPECT_EQ(empty->GetSectorSize(), 512u);
  EXPECT_FALSE(empty->GetDevices().IsValid());
  EXPECT_FALSE(empty->IsLdm());
  EXPECT_STREQ(empty->GetType(), "Apm");

  const shared_ptr<Zoapi::DiskGroup> mixed =
      MakeGroup(Sym(53), {}, {MakeFixed(Sym(5), DiskBag(100, 4096)), MakeFixed(Sym(6), DiskBag(100))});
  EXPECT_EQ(mixed->GetSectorSize(), 4096u);
}

TEST(Devices, ADeviceListsTheDiskSpacesThatLieOnIt) {
  MissingRig rig;
  const shared_ptr<const Zoapi::Device> small = rig.small;
  auto onSmall = small->GetDiskSpaces();
  ASSERT_TRUE(onSmall.IsValid());
  EXPECT_EQ(onSmall.Current()->GetSymbol(), Sym(30));
  onSmall.Next();
  EXPECT_FALSE(onSmall.IsValid());
  int onMissing = 0;
  for (auto it = static_cast<const Zoapi::Device&>(*rig.missing).GetDiskSpaces(); it.IsValid(); it.Next())
    ++onMissing;
  EXPECT_EQ(onMissing, 2);
  EXPECT_FALSE(static_cast<const Zoapi::Device&>(*rig.large).GetDiskSpaces().IsValid());
}

TEST(DeviceSpace, AnUnlinkedPieceHasNoDevice) {
  const shared_ptr<Zoapi::DeviceSpace> piece = Piece(Sym(1), 0, 10);
  EXPECT_THROW(piece->GetDevice(), boost::bad_weak_ptr);
}

TEST(DiskSpaces, BasicVolumesStartOnTheirOnePieceAndCountBytesByTheirDevice) {
  MissingRig rig;
  const shared_ptr<Zoapi::DiskSpace> onMissing = MakeSpace(Kind::GptVolume, Sym(70), {Piece(Sym(9), 63, 10)});
  const shared_ptr<Zoapi::DiskSpace> twoPieces =
      MakeSpace(Kind::MbrVolume, Sym(71), {Piece(Sym(1), 63, 10), Piece(Sym(1), 100, 10)});
  const shared_ptr<Zoapi::DiskGroup> group = MakeGroup(Sym(72), {onMissing, twoPieces}, {});
  const shared_ptr<Zoapi::LocalComputer> computer =
      MakeLocal(Sym(73), {rig.small, rig.missing}, {group});
  const auto gpt = boost::static_pointer_cast<Zoapi::BasicVolume>(onMissing);
  EXPECT_EQ(gpt->GetStart(), 63u);
  EXPECT_EQ(gpt->GetSizeInBytes(), 10u * 512u);
  try {
    boost::static_pointer_cast<Zoapi::BasicVolume>(twoPieces)->GetStart();
    FAIL();
  } catch (const Zoapi::Error& error) {
    EXPECT_EQ(error.Code(), 0x360003u);
  }
  EXPECT_EQ(onMissing->GetComputer(), boost::shared_ptr<Zoapi::Computer>(computer));
}

TEST(DiskSpaces, EveryKindAnswersItsSchemeAndFlags) {
  Zoapi::PS::Mbr::VolumeParams strongbox;
  strongbox.partitionType = 0xBC;
  strongbox.hidden = true;
  const shared_ptr<Zoapi::DiskSpace> mbr = NewVolume<Zoapi::MbrVolume>(Sym(1), {Piece(Sym(1), 0, 1)}, strongbox);
  const auto mbrVolume = boost::static_pointer_cast<Zoapi::Volume>(mbr);
  EXPECT_TRUE(mbrVolume->IsStrongbox());
  EXPECT_TRUE(mbrVolume->IsHidden());
  const char* const names[] = {"Mbr", "Apm", "Gpt", "Raw", "Ldm", "Md", "Unsupported",
                               "Mbr", "Apm", "Gpt", "Raw", "Ldm", "Md", "Unsupported"};
  int i = 0;
  for (const Kind kind : kAllKinds) {
    const shared_ptr<Zoapi::DiskSpace> space = MakeSpace(kind);
    EXPECT_STREQ(space->GetSchemeName(), names[i++]);
    Zoapi::IsSpecificObject<Zoapi::DiskSpace, shared_ptr<Zoapi::Volume>> isVolume;
    if (kind != Kind::MbrVolume && isVolume(space)) {
      const auto volume = boost::static_pointer_cast<Zoapi::Volume>(space);
      EXPECT_FALSE(volume->IsStrongbox());
      EXPECT_FALSE(volume->IsHidden());
    }
  }
}

TEST(DiskSpaceDetection, LookupsTellVolumesFromFreeSpacesAndDisks) {
  MissingRig rig;
  Zoapi::Computer& computer = *rig.computer;
  EXPECT_EQ(Zoapi::FindVolumeOfComputer(computer, Sym(30))->GetSymbol(), Sym(30));
  const Zoapi::Computer& constComputer = computer;
  EXPECT_EQ(Zoapi::FindVolumeOfComputer(constComputer, Sym(30)).get(),
            Zoapi::FindVolumeOfComputer(computer, Sym(30)).get());
  EXPECT_EQ(Zoapi::FindFreeSpaceOfComputer(computer, Sym(31))->GetSymbol(), Sym(31));
  for (const auto& lookup : std::vector<std::function<void()>>{
           [&] { Zoapi::FindVolumeOfComputer(computer, Sym(31)); },
           [&] { Zoapi::FindFreeSpaceOfComputer(computer, Sym(30)); },
           [&] { Zoapi::FindVolumeOfComputer(constComputer, Sym(99)); }}) {
    try {
      lookup();
      ADD_FAILURE();
    } catch (const Zoapi::Error& error) {
      EXPECT_EQ(error.Code(), 0x3600CAu);
    }
  }
  EXPECT_EQ(Zoapi::FindDiskOfComputer(computer, Sym(9)).get(), rig.missing.get());
  try {
    Zoapi::FindDiskOfComputer(computer, Sym(30));
    FAIL();
  } catch (const Zoapi::Error& error) {
    EXPECT_EQ(error.Code(), 0x3600CCu);
  }
  const shared_ptr<Zoapi::LocalComputer> bare = MakeLocal(Sym(1), {}, {});
  EXPECT_THROW(Zoapi::FindVolumeOfComputer(*bare, Sym(30)), Zoapi::Error);
}

}  // namespace
