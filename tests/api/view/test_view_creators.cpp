// The creators of a view computer over image files the device-table
// stand-in serves: sfdisk and sgdisk make the images, and what the view
// lists must be what `sfdisk --json` and `sfdisk -F` show of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "api/model/disk_space_detection.h"
#include "api/model/mount_providers.h"
#include "api/view/api_error.h"
#include "api/view/device_spaces.h"
#include "api/view/disk_space_creators.h"
#include "engine/core/base/log.h"
#include "engine/core/property_keys.h"
#include "boot/os/os_description.h"
#include "common/trace.h"
#include "engine/model/device_kinds.h"
#include "engine/model/os_manager.h"
#include "engine/platform/volume.h"
#include "tests/fakes/fake_volume.h"
#include "engine/schemes/ps_location.h"
#include "tests/api/view/view_testing.h"
#include "tests/fakes/fake_platform_computer.h"
#include "tests/support/error_testing.h"

namespace {

using ViewTesting::Built;

class ViewCreatorsOnImages : public PlatformTest::LocalComputerTest<> {
 protected:
  std::string SfdiskImage(const std::string& name, uint64_t bytes, const std::string& script) {
    return ViewTesting::SfdiskImage(dir_ / name, bytes, script);
  }
  std::string SgdiskImage(const std::string& name, uint64_t bytes, const std::vector<std::string>& options) {
    return ViewTesting::SgdiskImage(dir_ / name, bytes, options);
  }
  void Serve(const std::vector<std::string>& images) {
    std::vector<std::string> lines;
    for (const std::string& image : images) lines.push_back(image + " 512");
    SetManifest(lines);
    OpenLocalComputer();
  }
  Built Build() {
    try {
      return ViewTesting::BuildComputer(context_, builder_, *local_);
    } catch (const Common::Error& error) {
      ADD_FAILURE() << Fdisk::Log::ErrorToString(error);
      return Built();
    }
  }

  Zoapi::ViewBuildContext context_{nullptr};
  Zoapi::ViewBuilder builder_;
};

// The disk of the size in bytes, or none.
boost::shared_ptr<Zoapi::FixedDisk> DiskOfSize(const Built& built, uint64_t bytes) {
  for (const boost::shared_ptr<Zoapi::Disk>& disk : built.disks) {
    const auto fixed = boost::dynamic_pointer_cast<Zoapi::FixedDisk>(disk);
    if (fixed && fixed->GetSize() * fixed->GetSectorSize() == bytes) return fixed;
  }
  return boost::shared_ptr<Zoapi::FixedDisk>();
}

// The groups lying on the disk, in order.
std::vector<boost::shared_ptr<Zoapi::DiskGroup>> GroupsOn(const Built& built, const Zoapi::Disk& disk) {
  std::vector<boost::shared_ptr<Zoapi::DiskGroup>> groups;
  for (const auto& group : built.groups)
    for (auto devices = group->GetDevices(); devices.IsValid(); devices.Next())
      if (devices.Current()->GetSymbol() == disk.GetSymbol()) groups.push_back(group);
  return groups;
}

ViewTesting::VolumeLines LinesOf(const Zoapi::DiskGroup& group) {
  ViewTesting::VolumeLines lines;
  for (auto spaces = group.GetDiskSpaces(); spaces.IsValid(); spaces.Next()) spaces.Current()->Accept(lines);
  std::sort(lines.lines.begin(), lines.lines.end());
  std::sort(lines.free.begin(), lines.free.end());
  return lines;
}

// The engine places free spaces by its own rules (a space reaches back to
// the table, logical spaces run on past the extended container), sfdisk by
// its alignment grain: every area sfdisk calls free lies in the view's free
// spaces, and no view free space overlaps a partition.
void ExpectFreeSpacesAsSfdisk(const std::vector<std::pair<uint64_t, uint64_t>>& view,
                              const std::vector<std::pair<uint64_t, uint64_t>>& sfdisk,
                              const std::vector<std::string>& partitions) {
  std::vector<std::pair<uint64_t, uint64_t>> used;
  for (const std::string& line : partitions) {
    std::istringstream fields(line);
    uint64_t start = 0, size = 0;
    fields >> start >> size;
    used.emplace_back(start, size);
  }
  // Two areas lie in the same gap when no partition lies wholly between.
  const auto sameGap = [&used](const std::pair<uint64_t, uint64_t>& a, const std::pair<uint64_t, uint64_t>& b) {
    const uint64_t begin = std::min(a.first, b.first);
    const uint64_t end = std::max(a.first + a.second, b.first + b.second);
    return std::none_of(used.begin(), used.end(), [&](const std::pair<uint64_t, uint64_t>& p) {
      return p.first >= begin && p.first + p.second <= end;
    });
  };
  EXPECT_FALSE(sfdisk.empty());
  for (const auto& area : sfdisk) {
    const bool found = std::any_of(view.begin(), view.end(),
                                   [&](const std::pair<uint64_t, uint64_t>& space) { return sameGap(area, space); });
    EXPECT_TRUE(found) << "sfdisk free area at " << area.first << " size " << area.second;
  }
  for (const std::string& line : partitions) {
    std::istringstream fields(line);
    uint64_t start = 0, size = 0;
    fields >> start >> size;
    for (const auto& space : view)
      EXPECT_TRUE(space.first + space.second <= start || space.first >= start + size)
          << "free space at " << space.first << " overlaps " << line;
  }
}

TEST_F(ViewCreatorsOnImages, DisksGroupsVolumesAndFreeSpacesAreWhatSfdiskShows) {
  const std::string mbr = SfdiskImage(
      "mbr.img", 64u << 20,
      "label: dos\nlabel-id: 0x1234abcd\nstart=2048, size=8192, type=83, bootable\n"
      "start=16384, size=40960, type=5\nstart=18432, size=8192, type=7\nstart=30720, size=4096, type=82\n"
      "start=100000, size=20000, type=c\n");
  const std::string gpt =
      SgdiskImage("gpt.img", 48u << 20,
                  {"-o", "-n", "1:2048:+8M", "-t", "1:8300", "-c", "1:root part", "-u",
                   "1:0FC63DAF-0000-4000-8000-00000000AA01", "-n", "2:40960:+4M", "-t", "2:0700", "-c", "2:data",
                   "-n", "3:0:+1M", "-t", "3:ef02", "-A", "3:set:0"});
  Serve({mbr, gpt});
  const Built built = Build();
  ASSERT_TRUE(built.computer);
  ASSERT_EQ(built.disks.size(), 2u);
  EXPECT_EQ(built.devices.size(), 2u);

  struct Case {
    std::string image;
    uint64_t bytes;
    const char* scheme;
    bool skipExtended;
  } cases[] = {{mbr, 64u << 20, "Mbr", true}, {gpt, 48u << 20, "Gpt", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const auto disk = DiskOfSize(built, c.bytes);
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->GetSchemeNames().front(), c.scheme == std::string("Mbr") ? Zoapi::SchemeNames::kMbr
                                                                             : Zoapi::SchemeNames::kGpt);
    const auto groups = GroupsOn(built, *disk);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_STREQ(groups.front()->GetType(), c.scheme);
    const ViewTesting::VolumeLines lines = LinesOf(*groups.front());
    const std::vector<std::string> partitions = ViewTesting::SfdiskPartitions(c.image, c.skipExtended);
    EXPECT_EQ(lines.lines, partitions);
    ExpectFreeSpacesAsSfdisk(lines.free, ViewTesting::SfdiskFree(c.image), partitions);

    // Every device space is bound to the disk it names.
    for (auto spaces = groups.front()->GetDiskSpaces(); spaces.IsValid(); spaces.Next())
      for (auto pieces = spaces.Current()->GetDeviceSpaces(); pieces.IsValid(); pieces.Next())
        EXPECT_EQ(pieces.Current()->GetDevice(), boost::shared_ptr<Zoapi::Device>(disk));
  }
}

TEST_F(ViewCreatorsOnImages, RecordsCopyTheLocationsFieldsAndVolumesAnswerTheirFileSystems) {
  const std::string mbr = SfdiskImage(
      "mbr.img", 32u << 20,
      "label: dos\nstart=2048, size=4096, type=83, bootable\nstart=8192, size=20480, type=f\n"
      "start=10240, size=4096, type=7\n");
  Serve({mbr});
  const Built built = Build();
  ASSERT_EQ(built.groups.size(), 1u);
  std::map<uint64_t, boost::shared_ptr<const Zoapi::MbrVolume>> volumes;
  for (auto spaces = built.groups.front()->GetDiskSpaces(); spaces.IsValid(); spaces.Next()) {
    const auto volume = boost::dynamic_pointer_cast<const Zoapi::MbrVolume>(spaces.Current());
    if (volume) volumes[volume->GetStart()] = volume;
    EXPECT_EQ(spaces.Current()->GetGroup(), built.groups.front());
  }
  ASSERT_EQ(volumes.count(2048), 1u);
  ASSERT_EQ(volumes.count(10240), 1u);
  const auto& primary = volumes[2048];
  const auto& logical = volumes[10240];
  EXPECT_EQ(primary->GetPrimaryFlag(), Zoapi::MbrVolume::kPrimary);
  EXPECT_TRUE(primary->IsActive());
  EXPECT_EQ(primary->GetPartitionType(), 0x83u);
  EXPECT_EQ(logical->GetPrimaryFlag(), Zoapi::MbrVolume::kLogical);
  EXPECT_FALSE(logical->IsActive());
  EXPECT_EQ(logical->GetPartitionType(), 0x7u);
  for (const auto* volume : {&primary, &logical}) {
    EXPECT_STREQ((*volume)->GetParams().schemeName, "Mbr");
    EXPECT_FALSE((*volume)->IsBoot());
    EXPECT_FALSE((*volume)->IsSystem());
    EXPECT_FALSE((*volume)->IsService());
    // The real computer gives every portion a file-system holder; with no
    // file-system processor in the tree yet, none is recognised.
    ASSERT_TRUE((*volume)->GetFileSystem());
    EXPECT_EQ((*volume)->GetFileSystem()->GetType(), 0u);
    // The providers belong to the volume.
    EXPECT_EQ((*volume)->GetFileSystemProvider()->GetOwner(), boost::const_pointer_cast<Zoapi::MbrVolume>(*volume));
    EXPECT_EQ((*volume)->GetMountProvider()->GetOwner(), boost::const_pointer_cast<Zoapi::MbrVolume>(*volume));
    const auto pieces = (*volume)->GetDeviceSpaces();
    ASSERT_TRUE(pieces.IsValid());
    EXPECT_EQ(pieces.Current()->GetPlexIndex(), 0u);
    EXPECT_EQ(pieces.Current()->GetVolumeOffset(), 0u);
  }
  // A symbol that names a volume is no free space, and the other way round.
  EXPECT_THROW(Zoapi::FindFreeSpaceOfComputer(*built.computer, primary->GetSymbol()), Zoapi::Error);
}

TEST_F(ViewCreatorsOnImages, TheHostSystemIsALinuxSystemWithoutVolumesThatSeesEveryDiskOnline) {
  const std::string a = SfdiskImage("a.img", 16u << 20, "label: dos\nstart=2048, size=4096, type=83\n");
  const std::string b = SfdiskImage("b.img", 24u << 20, "label: gpt\nstart=2048, size=4096\n");
  Serve({a, b});
  const Built built = Build();
  ASSERT_EQ(built.systems.systems.size(), 1u);
  const auto& system = built.systems.systems.front();
  EXPECT_TRUE(boost::dynamic_pointer_cast<Zoapi::LinuxOperatingSystem>(system));
  EXPECT_EQ(system->GetDisplayName(), u"Bootable media environment");
  EXPECT_FALSE(system->GetSystemVolume());
  EXPECT_FALSE(system->GetBootVolume());
  EXPECT_FALSE(system->GetPrimaryDynamicGroup());
  EXPECT_EQ(system->GetComputer(), built.computer);
  EXPECT_EQ(system->GetFreeLetters().size(), 24u);
  EXPECT_EQ(system->GetFreeLetters().begin()->GetText(), u"C:\\");
  for (const auto& disk : built.disks) EXPECT_TRUE(system->IsDiskOnline(*disk));
  // One mount entry per volume of the computer, none for free spaces.
  size_t volumes = 0;
  for (auto spaces = built.computer->GetDiskSpaces(); spaces.IsValid(); spaces.Next()) {
    Zoapi::OperatingSystemCreator::VolumeDetector detector;
    spaces.Current()->Accept(detector);
    if (!detector.IsVolume()) continue;
    ++volumes;
    EXPECT_NO_THROW(system->GetMountInfo(*spaces.Current()));
  }
  EXPECT_EQ(volumes, 2u);
  // The host system is the one the computer runs only when it is the online
  // kind; whatever the engine says, the view agrees with it.
  const bool online = static_cast<bool>(local_->GetOSManagerImpl().GetOnlineOperatingSystem());
  EXPECT_EQ(static_cast<bool>(built.computer->GetActiveOperatingSystem()), online);
  if (online) {
    EXPECT_EQ(built.computer->GetActiveOperatingSystem(), system);
  }
}

TEST_F(ViewCreatorsOnImages, SymbolsHoldWithinABuildAndAreDrawnAgainForTheNext) {
  const std::string a = SfdiskImage("a.img", 16u << 20, "label: dos\nstart=2048, size=4096, type=83\n");
  Serve({a});
  const Built first = Build();
  ASSERT_EQ(first.disks.size(), 1u);
  const Zoapi::Symbol disk = first.disks.front()->GetSymbol();
  EXPECT_EQ(context_.GetSymbol(local_->EnumerateDevices().begin()->first), disk);
  EXPECT_EQ(context_.ResolveSymbol(disk), local_->EnumerateDevices().begin()->first);
  EXPECT_THROW(context_.ResolveSymbol(Zoapi::Symbol::Null), Zoapi::Error);

  Zoapi::ViewBuildContext next(nullptr);
  const Built second = ViewTesting::BuildComputer(next, builder_, *local_);
  ASSERT_EQ(second.disks.size(), 1u);
  EXPECT_NE(second.disks.front()->GetSymbol(), disk);
  EXPECT_NE(second.disks.front(), first.disks.front());

  // A mapping the stored commands keep wins over the build's own draw.
  Zoapi::SymbolMapping commands(boost::make_shared<Zoapi::RandomSymbolGenerator>());
  const Zoapi::Symbol kept = commands.GetOrCreateSymbol(local_->EnumerateDevices().begin()->first);
  Zoapi::ViewBuildContext known(&commands);
  const Built third = ViewTesting::BuildComputer(known, builder_, *local_);
  EXPECT_EQ(third.disks.front()->GetSymbol(), kept);
}

// Linking a computer's pieces again, after a first linking of the same
// groups: each piece goes to the computer's disk of its symbol as a first
// linking would send it, whether the disks are those linked before or made
// anew, and a disk the computer lacks fails as then.
TEST_F(ViewCreatorsOnImages, LinkingAgainGivesWhatAFirstLinkingGives) {
  const std::string dos =
      SfdiskImage("dos.img", 16u << 20, "label: dos\nstart=2048, size=4096, type=83\nstart=8192, size=4096, type=83\n");
  const std::string gpt = SgdiskImage("gpt.img", 16u << 20, {"-n", "1:2048:6143", "-n", "2:8192:12287"});
  Serve({dos, gpt});
  struct Case {
    const char* name;
    // Per disk in order: the other build's disk of the symbol instead.
    std::vector<bool> other;
    bool lacksTheLast;
  };
  const std::vector<Case> cases = {
      {"the disks linked before", {false, false}, false},
      {"the first disk made anew", {true, false}, false},
      {"the last disk made anew", {false, true}, false},
      {"every disk made anew", {true, true}, false},
      {"the last disk gone", {false, false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both builds draw the same symbols from the one context.
    const Built first = Build();
    const Built other = Build();
    ASSERT_EQ(first.disks.size(), 2u);
    ASSERT_EQ(other.disks.size(), 2u);
    for (const auto& group : first.groups) EXPECT_TRUE(group->GetBuildNote()) << group->GetType();
    Zoapi::DiskList disks;
    std::map<Zoapi::Symbol, boost::shared_ptr<Zoapi::Disk>> bySymbol;
    auto mine = first.disks.begin();
    auto theirs = other.disks.begin();
    for (size_t i = 0; i < c.other.size(); ++i, ++mine, ++theirs) {
      ASSERT_EQ((*mine)->GetSymbol(), (*theirs)->GetSymbol());
      if (c.lacksTheLast && i + 1 == c.other.size()) continue;
      disks.push_back(c.other[i] ? *theirs : *mine);
      bySymbol[disks.back()->GetSymbol()] = disks.back();
    }
    const boost::shared_ptr<Zoapi::LocalComputer> computer =
        builder_.CreateLocalComputer(first.computer->GetSymbol(), disks, first.groups, first.systems);
    if (c.lacksTheLast) {
      try {
        Zoapi::BindDeviceSpaces(computer);
        ADD_FAILURE() << "a piece names a disk the computer lacks";
      } catch (const Zoapi::Error& error) {
        EXPECT_EQ(error.Code(), Zoapi::Codes::kDiskNotFound);
      }
      continue;
    }
    Zoapi::BindDeviceSpaces(computer);
    size_t pieces = 0;
    for (auto spaces = computer->GetDiskSpaces(); spaces.IsValid(); spaces.Next()) {
      for (auto all = spaces.Current()->GetDeviceSpaces(); all.IsValid(); all.Next(), ++pieces) {
        const boost::shared_ptr<Zoapi::DeviceSpace> piece = all.Current();
        EXPECT_EQ(piece->GetDevice(), bySymbol.at(piece->GetSymbol()));
      }
    }
    EXPECT_GE(pieces, 4u);
  }
}

// The volumes' sort key orders symbols as the symbols' own order does, so
// the mount table the systems search by symbol is in that order.
TEST(OperatingSystemCreator, TheOrderKeyOrdersSymbolsAsTheyOrder) {
  const auto make = [](uint32_t d1, uint16_t d2, uint16_t d3, std::vector<uint8_t> d4) {
    Common::Guid guid;
    guid.data1 = d1;
    guid.data2 = d2;
    guid.data3 = d3;
    for (size_t i = 0; i < d4.size(); ++i) guid.data4[i] = d4[i];
    return Zoapi::Symbol(guid);
  };
  // Neighbours in each field, the high bit in each of them and in the
  // first and last byte, so no field can be taken out of turn.
  const std::vector<Zoapi::Symbol> symbols = {
      Zoapi::Symbol::Null,
      make(0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}),
      make(0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x80}),
      make(0, 0, 0, {1}),
      make(0, 0, 0, {0x80}),
      make(0, 0, 0, {0x80, 0, 0, 0, 0, 0, 0, 0xFF}),
      make(0, 0, 1, {}),
      make(0, 0, 0x8000, {}),
      make(0, 0, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
      make(0, 1, 0, {}),
      make(0, 0x8000, 0, {}),
      make(0, 0xFFFF, 0xFFFF, {}),
      make(1, 0, 0, {}),
      make(0x80000000u, 0, 0, {}),
      make(0x80000000u, 0, 0, {0, 0, 0, 0, 0x7F}),
      make(0xFFFFFFFFu, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}),
      make(0xFFFFFFFFu, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
  };
  for (const Zoapi::Symbol& a : symbols) {
    for (const Zoapi::Symbol& b : symbols) {
      SCOPED_TRACE(a.ToText() + " " + b.ToText());
      EXPECT_EQ(Zoapi::OperatingSystemCreator::OrderKey(a) < Zoapi::OperatingSystemCreator::OrderKey(b), a < b);
      EXPECT_EQ(Zoapi::OperatingSystemCreator::OrderKey(a) == Zoapi::OperatingSystemCreator::OrderKey(b), a == b);
    }
  }
}

// The volumes' keys come out as one full sort leaves them, whatever the
// count and however the keys spread: drawn at random, all of one leading
// part, many alike, in order and in reverse, at the top of the range.
TEST(OperatingSystemCreator, TheKeyedPlacesComeOutAsAFullSortLeavesThem) {
  using Zoapi::OperatingSystemCreator::KeyedPlace;
  std::mt19937_64 random(27);
  const std::vector<std::pair<const char*, std::function<std::pair<uint64_t, uint64_t>(size_t)>>> spreads = {
      {"random", [&](size_t) { return std::make_pair(random(), random()); }},
      {"one leading part", [&](size_t) { return std::make_pair(uint64_t{0x5A5A5A5A} << 32 | (random() & 0xFF), random()); }},
      {"many alike", [&](size_t) { return std::make_pair(random() % 3 << 62, random() % 2); }},
      {"in order", [](size_t i) { return std::make_pair(uint64_t{i} << 40, uint64_t{0}); }},
      {"in reverse", [](size_t i) { return std::make_pair(~(uint64_t{i} << 40), ~uint64_t{i}); }},
      {"at the top", [&](size_t) { return std::make_pair(~uint64_t{0} - (random() & 3), random() & 3); }},
  };
  for (const auto& spread : spreads) {
    for (const size_t count : {0u, 1u, 2u, 63u, 64u, 65u, 1000u, 70000u}) {
      SCOPED_TRACE(std::string(spread.first) + " " + std::to_string(count));
      std::vector<KeyedPlace> keyed;
      for (size_t i = 0; i < count; ++i) keyed.emplace_back(spread.second(i), i);
      std::vector<KeyedPlace> expected = keyed;
      std::sort(expected.begin(), expected.end());
      Zoapi::OperatingSystemCreator::SortKeyedPlaces(keyed);
      EXPECT_TRUE(keyed == expected);
    }
  }
}

// A plain location that lost its extent.
class EmptyPlainLocation : public Fdisk::PlainLocation {
 public:
  using Fdisk::PlainLocation::Accept;
  void Accept(Fdisk::Portion::LocationDeepVisitor&) override {}
  void Accept(Fdisk::Portion::LocationDeepVisitor&) const override {}
  std::list<Fdisk::LocationCommonData> GetCommonData() const override { return {}; }
  uint32_t GetType() const override { return Fdisk::LocationKinds::kRaw; }
};

// Device spaces straight from extent records: the plain, complex and
// archive categories, and an empty record list.
TEST(LocationCreator, MakesOneDeviceSpacePerExtentOfItsCategory) {
  Zoapi::ViewBuildContext context(nullptr);
  Zoapi::ViewBuilder builder;
  Fdisk::LocationCommonData extent;
  extent.start = 2048;
  extent.size = 4096;
  extent.schemeTypes = {2, 1};
  extent.ldmWordA = 1;
  extent.ldmWordB = 2;
  extent.ldmWide = 77;
  Fdisk::LocationCommonData other = extent;
  other.start = 9000;
  other.schemeTypes = {};

  const Fdisk::RawLocationImpl plain(extent, 0);
  const Zoapi::DeviceSpaceList one = Zoapi::CreateDeviceSpaces(context, builder, plain);
  ASSERT_EQ(one.size(), 1u);
  const auto& piece = *one.front();
  EXPECT_EQ(piece.GetStart(), 2048u);
  EXPECT_EQ(piece.GetSize(), 4096u);
  EXPECT_EQ(piece.GetPlexIndex(), 1u);
  EXPECT_EQ(piece.GetInPlexIndex(), 2u);
  EXPECT_EQ(piece.GetVolumeOffset(), 77u);
  EXPECT_EQ(piece.GetSchemeNames(), (Zoapi::SchemeNameList{Zoapi::SchemeNames::kMbr, Zoapi::SchemeNames::kRaw}));
  EXPECT_EQ(piece.GetSymbol(), context.GetSymbol(extent.device));
  EXPECT_THROW(piece.GetDevice(), boost::bad_weak_ptr);

  const Fdisk::UnsupportedLocationImpl complex({extent, other});
  const Zoapi::DeviceSpaceList two = Zoapi::CreateDeviceSpaces(context, builder, complex);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two.back()->GetStart(), 9000u);
  EXPECT_TRUE(two.back()->GetSchemeNames().empty());

  EXPECT_TRUE(Zoapi::CreateDeviceSpaces(context, builder, Fdisk::ArchiveLocationImpl(3, 100)).empty());
  EXPECT_TRUE(Zoapi::CreateDeviceSpaces(context, builder, Fdisk::UnsupportedLocationImpl({})).empty());
  // A plain location without its record makes no device space.
  EXPECT_TRUE(Zoapi::CreateDeviceSpaces(context, builder, EmptyPlainLocation()).empty());
}

// The kept-volume check compares two entries' extents without building
// their sets: every pair answers what comparing GetExtents answers, pairs
// that differ in one field of one range (disk, start, end), in the number
// of ranges, and pairs that list the same ranges in another order.
TEST(DiskSpaceExtents, SameExtentsAnswersWhatTheExtentSetsAnswer) {
  using Fdisk::Platform::DiskRange;
  namespace PS = Fdisk::PS;
  const Fdisk::WiseObject<Fdisk::SimpleDisk> device(new Fakes::FakeSimpleDisk(1 << 20));
  const Fdisk::WeakObject<Fdisk::SimpleDisk> sectors(device);
  const Common::Guid guid;
  auto gpt = [&](uint32_t disk, uint64_t start, uint64_t length, const std::u16string& name = u"a") {
    return std::shared_ptr<PS::Location>(new PS::GptLocation(disk, 7, start, length, guid, guid, guid, sectors, 0, name));
  };
  // The recorded start and length stay put: only the range itself differs.
  auto mbr = [&](uint32_t disk, uint64_t start, uint64_t length, uint64_t sector = 512, uint32_t type = 0x83) {
    return std::shared_ptr<PS::Location>(
        new PS::MbrLocation(DiskRange(disk, start, length, sector, 0), 7, 100, 63, type, 1, sectors, 1, 0, 0));
  };
  auto apple = [&](uint32_t disk, uint64_t start, uint64_t length, const char* type = "Apple_HFS") {
    return std::shared_ptr<PS::Location>(new PS::ApplePTLocation(disk, 7, start, length, type, "", sectors));
  };
  auto ranges = [](std::initializer_list<DiskRange> list) {
    return std::shared_ptr<PS::Location>(new PS::DummyLocation(std::set<DiskRange>(list)));
  };
  struct Case {
    const char* name;
    std::shared_ptr<PS::Location> a, b;
    bool same;
  };
  const Case cases[] = {
      {"gpt equal", gpt(3, 2048, 4096), gpt(3, 2048, 4096), true},
      {"gpt other fields", gpt(3, 2048, 4096, u"a"), gpt(3, 2048, 4096, u"b"), true},
      {"gpt disk", gpt(3, 2048, 4096), gpt(4, 2048, 4096), false},
      {"gpt start", gpt(3, 2048, 4096), gpt(3, 2049, 4095), false},
      {"gpt end", gpt(3, 2048, 4096), gpt(3, 2048, 4097), false},
      {"mbr equal", mbr(3, 2048, 4096), mbr(3, 2048, 4096), true},
      {"mbr other fields", mbr(3, 2048, 4096, 512, 0x83), mbr(3, 2048, 4096, 4096, 0x07), true},
      {"mbr disk", mbr(3, 2048, 4096), mbr(4, 2048, 4096), false},
      {"mbr start", mbr(3, 2048, 4096), mbr(3, 2049, 4095), false},
      {"mbr end", mbr(3, 2048, 4096), mbr(3, 2048, 4097), false},
      {"apple equal", apple(3, 1, 63), apple(3, 1, 63), true},
      {"apple other fields", apple(3, 1, 63, "Apple_HFS"), apple(3, 1, 63, "Apple_Free"), true},
      {"apple disk", apple(3, 1, 63), apple(4, 1, 63), false},
      {"apple start", apple(3, 1, 63), apple(3, 2, 62), false},
      {"apple end", apple(3, 1, 63), apple(3, 1, 64), false},
      {"kinds apart, same range", gpt(3, 2048, 4096), ranges({DiskRange(3, 2048, 4096)}), true},
      {"kinds apart, other range", mbr(3, 2048, 4096), ranges({DiskRange(3, 2048, 4000)}), false},
      {"gpt beside mbr", gpt(3, 2048, 4096), mbr(3, 2048, 4096), true},
      {"ranges equal", ranges({DiskRange(1, 0, 10), DiskRange(2, 5, 10)}),
       ranges({DiskRange(1, 0, 10), DiskRange(2, 5, 10)}), true},
      {"ranges in another order", ranges({DiskRange(2, 5, 10), DiskRange(1, 0, 10)}),
       ranges({DiskRange(1, 0, 10), DiskRange(2, 5, 10)}), true},
      {"ranges count", ranges({DiskRange(1, 0, 10), DiskRange(2, 5, 10)}), ranges({DiskRange(1, 0, 10)}), false},
      {"ranges one disk", ranges({DiskRange(1, 0, 10), DiskRange(2, 5, 10)}),
       ranges({DiskRange(1, 0, 10), DiskRange(3, 5, 10)}), false},
      {"ranges one start", ranges({DiskRange(1, 0, 10), DiskRange(2, 5, 10)}),
       ranges({DiskRange(1, 0, 10), DiskRange(2, 6, 9)}), false},
      {"ranges one end", ranges({DiskRange(1, 0, 10), DiskRange(2, 5, 10)}),
       ranges({DiskRange(1, 0, 10), DiskRange(2, 5, 11)}), false},
      {"no ranges", ranges({}), ranges({}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a->GetExtents() == c.b->GetExtents(), c.same);
    EXPECT_EQ(Zoapi::DiskSpaceCreator::SameExtents(*c.a, *c.b), c.same);
    EXPECT_EQ(Zoapi::DiskSpaceCreator::SameExtents(*c.b, *c.a), c.same);
  }
}

}  // namespace

namespace {

// Systems the manager is given beside the host system: each kind becomes its
// view kind, tied to the volumes of its portions by symbol.
TEST_F(ViewCreatorsOnImages, EachSystemKindBecomesItsViewKindOnItsVolumes) {
  const std::string mbr =
      SfdiskImage("mbr.img", 32u << 20, "label: dos\nstart=2048, size=4096, type=83\nstart=8192, size=4096, type=7\n");
  Serve({mbr});
  std::vector<Fdisk::WiseObject<Fdisk::PortionImpl>> used;
  Fdisk::WiseObject<Fdisk::PortionImpl> free;
  for (const auto& entry : local_->GetPortions()) {
    const auto portion = entry.second.Lock();
    if (!portion || portion->GetLocation() == nullptr) continue;
    if (portion->IsFree())
      free = portion;
    else
      used.push_back(portion);
  }
  ASSERT_EQ(used.size(), 2u);
  ASSERT_TRUE(free);
  struct Case {
    uint32_t kind;
    const char16_t* name;
    Fdisk::InternalID system;
    Fdisk::InternalID boot;
  } cases[] = {{17, u"windows", used[0]->GetId(), used[1]->GetId()},
               {33, u"linux", used[1]->GetId(), used[1]->GetId()},
               {38, u"mac", used[0]->GetId(), Fdisk::InternalID()},
               {27, u"other", Fdisk::InternalID(), Fdisk::InternalID()}};
  for (const Case& c : cases) {
    // Each system its own root, so that the engine tells them apart.
    const Fdisk::OperatingSystemDescription::SystemPlace place{c.system, std::u16string(u"\\") + c.name};
    const Fdisk::OperatingSystemDescription description(c.name, place, c.boot, c.kind, {u"alias"}, false);
    local_->GetOSManagerImpl().AddOperatingSystem(
        Fdisk::WiseObject<Fdisk::OperatingSystemImpl>(new Fdisk::OperatingSystemImpl(local_.get(), description)));
  }
  const Built built = Build();
  ASSERT_EQ(built.systems.systems.size(), 5u);
  std::map<std::u16string, boost::shared_ptr<Zoapi::OperatingSystem>> byName;
  for (const auto& system : built.systems.systems) byName[system->GetDisplayName()] = system;
  EXPECT_TRUE(boost::dynamic_pointer_cast<Zoapi::WindowsOperatingSystem>(byName[u"windows"]));
  EXPECT_TRUE(boost::dynamic_pointer_cast<Zoapi::LinuxOperatingSystem>(byName[u"linux"]));
  EXPECT_TRUE(boost::dynamic_pointer_cast<Zoapi::MacOperatingSystem>(byName[u"mac"]));
  EXPECT_TRUE(boost::dynamic_pointer_cast<Zoapi::UnsupportedOperatingSystem>(byName[u"other"]));

  Zoapi::Symbol first, second;
  for (auto spaces = built.computer->GetDiskSpaces(); spaces.IsValid(); spaces.Next()) {
    const auto volume = boost::dynamic_pointer_cast<const Zoapi::MbrVolume>(spaces.Current());
    if (volume && volume->GetStart() == 2048) first = volume->GetSymbol();
    if (volume && volume->GetStart() == 8192) second = volume->GetSymbol();
  }
  EXPECT_EQ(byName[u"windows"]->GetSystemVolume()->GetSymbol(), first);
  EXPECT_EQ(byName[u"windows"]->GetBootVolume()->GetSymbol(), second);
  // Boot and system on one partition: the same view volume.
  EXPECT_EQ(byName[u"linux"]->GetSystemVolume(), byName[u"linux"]->GetBootVolume());
  EXPECT_FALSE(byName[u"mac"]->GetBootVolume());
  EXPECT_FALSE(byName[u"other"]->GetSystemVolume());
  EXPECT_EQ(byName[u"other"]->GetAlternateNames(), std::list<std::u16string>{u"alias"});
  EXPECT_EQ(byName[u"other"]->GetRootFolder(), u"\\other");
  for (const auto& system : built.systems.systems) EXPECT_EQ(system->GetComputer(), built.computer);

  // A system on free space has no view volume to live on.
  const Fdisk::OperatingSystemDescription::SystemPlace onFreePlace{free->GetId(), u"\\lost"};
  const Fdisk::OperatingSystemDescription onFree(u"lost", onFreePlace, Fdisk::InternalID(), 33, {}, false);
  local_->GetOSManagerImpl().AddOperatingSystem(
      Fdisk::WiseObject<Fdisk::OperatingSystemImpl>(new Fdisk::OperatingSystemImpl(local_.get(), onFree)));
  Zoapi::ViewBuildContext context(nullptr);
  try {
    ViewTesting::BuildComputer(context, builder_, *local_);
    FAIL() << "a system on free space has no volume";
  } catch (const Zoapi::Error& error) {
    EXPECT_EQ(error.Code(), Zoapi::Codes::kVolumeNotFound);
  }
}

}  // namespace

namespace {

// A GPT reserved partition is a service volume whose required flag is the
// attribute's bit 0; a disk without a table is a raw free space.
TEST_F(ViewCreatorsOnImages, GptFlagsAndARawDiskAreCopiedFromTheEngine) {
  const std::string gpt = SgdiskImage("gpt.img", 32u << 20,
                                      {"-o", "-n", "1:2048:+1M", "-t", "1:0c01", "-A", "1:set:0", "-n",
                                       "2:0:+2M", "-t", "2:8300"});
  const std::string raw = dir_ / "raw.img";
  PlatformTest::MakeSparse(raw, 8u << 20);
  Serve({gpt, raw});
  const Built built = Build();
  ASSERT_EQ(built.disks.size(), 2u);
  std::vector<boost::shared_ptr<const Zoapi::GptVolume>> gptVolumes;
  size_t rawFree = 0, rawVolumes = 0;
  for (auto spaces = built.computer->GetDiskSpaces(); spaces.IsValid(); spaces.Next()) {
    if (const auto volume = boost::dynamic_pointer_cast<const Zoapi::GptVolume>(spaces.Current()))
      gptVolumes.push_back(volume);
    if (boost::dynamic_pointer_cast<const Zoapi::RawFreeSpace>(spaces.Current())) ++rawFree;
    if (boost::dynamic_pointer_cast<const Zoapi::RawVolume>(spaces.Current())) ++rawVolumes;
  }
  ASSERT_EQ(gptVolumes.size(), 2u);
  std::sort(gptVolumes.begin(), gptVolumes.end(),
            [](const auto& a, const auto& b) { return a->GetStart() < b->GetStart(); });
  EXPECT_TRUE(gptVolumes[0]->IsService());
  EXPECT_TRUE(gptVolumes[0]->IsRequired());
  EXPECT_FALSE(gptVolumes[1]->IsService());
  EXPECT_FALSE(gptVolumes[1]->IsRequired());
  EXPECT_EQ(rawFree, 1u);
  EXPECT_EQ(rawVolumes, 0u);
  const auto rawDisk = DiskOfSize(built, 8u << 20);
  ASSERT_TRUE(rawDisk);
  const auto groups = GroupsOn(built, *rawDisk);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_STREQ(groups.front()->GetType(), "Raw");
  EXPECT_FALSE(groups.front()->IsLdm());
  EXPECT_EQ(groups.front()->GetParams().sectorSize, 512u);
}

// The builder keeps nothing: two calls with one symbol make two objects,
// each behind its own shared pointer with its self reference set.
TEST(ViewBuilder, MakesANewObjectForEveryCallWithItsSelfReferenceSet) {
  Zoapi::ViewBuilder builder;
  const Zoapi::Symbol symbol = Zoapi::RandomSymbolGenerator().Generate();
  auto a = builder.CreateRaidDevice(symbol);
  const auto b = builder.CreateRaidDevice(symbol);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->GetSymbol(), b->GetSymbol());
  EXPECT_EQ(a->shared_from_this(), a);
  const auto group = builder.CreateDiskGroup(symbol, {}, {}, boost::shared_ptr<Zoapi::PS::GroupParamsBase>(
                                                                 new Zoapi::PS::GroupParamsBase{"Mbr", 512, 0}));
  EXPECT_EQ(group->shared_from_this(), group);
  EXPECT_FALSE(group->GetDiskSpaces().IsValid());
  const auto piece = builder.CreateDeviceSpace(10, 20, symbol, {}, 0, 0, 0);
  const auto space = builder.CreateMbrFreeSpace(symbol, {piece, builder.CreateDeviceSpace(40, 5, symbol, {}, 0, 0, 0)});
  EXPECT_EQ(space->GetSize(), 25u);
  EXPECT_EQ(space->shared_from_this(), space);
  const auto missing = builder.CreateMissingDisk(symbol, Zoapi::SchemeNames::kLdm);
  EXPECT_EQ(missing->GetSchemeNames(), Zoapi::SchemeNameList{Zoapi::SchemeNames::kLdm});
  boost::weak_ptr<Zoapi::RaidDevice> gone = a;
  a.reset();
  EXPECT_TRUE(gone.expired());
}

}  // namespace

namespace {

// The Linux platform volumes carry neither a description nor a physical
// name: a volume bound to one gets empty texts and one debug entry, a
// volume without one gets empty texts and none.
TEST_F(ViewCreatorsOnImages, VolumePropertiesThePlatformLacksAreTracedAndLeftEmpty) {
  const std::string mbr =
      SfdiskImage("mbr.img", 32u << 20, "label: dos\nstart=2048, size=4096, type=83\nstart=8192, size=4096, type=7\n");
  Serve({mbr});
  Built built;
  std::vector<std::u16string> lines;
  {
    const ViewTesting::ApiDebugCapture capture;
    built = Build();
    lines = capture.GetLines();
  }
  size_t bound = 0, volumes = 0;
  for (auto spaces = built.computer->GetDiskSpaces(); spaces.IsValid(); spaces.Next()) {
    const auto volume = boost::dynamic_pointer_cast<const Zoapi::Volume>(spaces.Current());
    if (!volume) continue;
    ++volumes;
    const auto portion = local_->FindPortion(context_.ResolveSymbol(volume->GetSymbol())).Lock();
    ASSERT_TRUE(portion);
    if (portion->HasVolume()) ++bound;
    EXPECT_TRUE(volume->GetDescription().empty());
    EXPECT_TRUE(volume->GetPhysicalName().empty());
  }
  EXPECT_EQ(volumes, 2u);
  const size_t traced = std::count(
      lines.begin(), lines.end(),
      u"DiskSpaceCreator::RealCreator::FillParamsBase can't find volume properties (DESCRIPTION/PHYSICAL_NAME)");
  EXPECT_EQ(traced, bound);
}

}  // namespace

namespace {

// Each volume's description and physical name are its platform volume's:
// both texts when it has both, the description alone when the name is
// missing, none when the description is; on a dos and a GPT disk.
TEST_F(ViewCreatorsOnImages, VolumeTextsAreThoseOfTheBoundPlatformVolume) {
  const std::string mbr = SfdiskImage(
      "texts-mbr.img", 32u << 20,
      "label: dos\nstart=2048, size=4096, type=83\nstart=8192, size=16384, type=5\nstart=10240, size=4096, type=7\n");
  const std::string gpt = SfdiskImage(
      "texts-gpt.img", 32u << 20,
      "label: gpt\nstart=2048, size=4096\nstart=8192, size=4096\nstart=16384, size=4096\nstart=24576, size=4096\n");
  Serve({mbr, gpt});
  // Every volume portion but the last gets a platform volume of its own.
  std::vector<Fdisk::WiseObject<Fdisk::SimpleDisk>> disks;
  std::vector<Fdisk::WiseObject<Fakes::ScriptedVolume>> kept;
  std::vector<Fdisk::WiseObject<Fdisk::PortionImpl>> portions;
  for (const auto& entry : local_->GetPortions())
    if (const auto portion = entry.second.Lock())
      if (!portion->IsFree()) portions.push_back(portion);
  ASSERT_GE(portions.size(), 6u);
  portions.pop_back();
  size_t turn = 0;
  for (const auto& portion : portions) {
    disks.push_back(portion->Open(false));
    kept.emplace_back(new Fakes::ScriptedVolume(Fdisk::WeakObject<Fdisk::SimpleDisk>(disks.back())));
    portion->SetVolume(Fdisk::WeakObject<Fdisk::Volume>(kept.back()));
    const auto& volume = kept.back();
    const std::string number = std::to_string(turn);
    if (turn % 4 == 0 || turn % 4 == 1)
      (void)volume->GetProperties().Set(Fdisk::VolumeKeys::kDescription, "disk " + number);
    if (turn % 4 == 0 || turn % 4 == 2)
      (void)volume->GetProperties().Set(Fdisk::VolumeKeys::kPhysicalName,
                                        u"Volume" + std::u16string(number.begin(), number.end()));
    ++turn;
  }
  ASSERT_GE(turn, 4u);

  const Built built = Build();
  ASSERT_TRUE(built.computer);
  size_t named = 0;
  std::vector<std::string> wrong;
  for (auto spaces = built.computer->GetDiskSpaces(); spaces.IsValid(); spaces.Next()) {
    const auto volume = boost::dynamic_pointer_cast<const Zoapi::Volume>(spaces.Current());
    if (!volume) continue;
    const auto portion = local_->FindPortion(context_.ResolveSymbol(volume->GetSymbol())).Lock();
    ASSERT_TRUE(portion);
    std::string description;
    std::u16string physical;
    if (portion->HasVolume()) {
      const Fdisk::NamedVars::VarContainer properties = portion->GetVolumeProperties();
      if (properties.Has(Fdisk::VolumeKeys::kDescription)) {
        description = properties.Get(Fdisk::VolumeKeys::kDescription);
        if (properties.Has(Fdisk::VolumeKeys::kPhysicalName))
          physical = properties.Get(Fdisk::VolumeKeys::kPhysicalName);
      }
    }
    if (!physical.empty()) ++named;
    const std::u16string shown = volume->GetPhysicalName();
    if (volume->GetDescription() != description || shown != physical)
      wrong.push_back(volume->GetDescription() + "/" + std::string(shown.begin(), shown.end()) + " instead of " +
                      description + "/" + std::string(physical.begin(), physical.end()));
  }
  EXPECT_EQ(wrong, std::vector<std::string>());
  EXPECT_GT(named, 0u);
}

}  // namespace

namespace {

// Every system's entries over a computer of two table kinds: each volume's
// entry carries its platform volume's own name (none without one), for the
// last system as for the first, and no free space has an entry. A name of
// another type fails the build as the general read of it fails.
TEST_F(ViewCreatorsOnImages, EverySystemGivesEachVolumeItsOwnNameAndNoFreeSpaceAnEntry) {
  const std::string mbr = SfdiskImage(
      "names-mbr.img", 32u << 20, "label: dos\nstart=2048, size=4096, type=83\nstart=8192, size=4096, type=7\n");
  const std::string gpt = SfdiskImage(
      "names-gpt.img", 32u << 20, "label: gpt\nstart=2048, size=4096\nstart=8192, size=4096\nstart=16384, size=4096\n");
  Serve({mbr, gpt});
  std::vector<Fdisk::WiseObject<Fdisk::PortionImpl>> portions;
  for (const auto& entry : local_->GetPortions())
    if (const auto portion = entry.second.Lock())
      if (!portion->IsFree() && portion->GetLocation() != nullptr) portions.push_back(portion);
  ASSERT_GE(portions.size(), 5u);
  // Every volume portion but the last gets a platform volume; every other
  // one of those a name.
  std::vector<Fdisk::WiseObject<Fdisk::SimpleDisk>> disks;
  std::vector<Fdisk::WiseObject<Fakes::ScriptedVolume>> kept;
  for (size_t i = 0; i + 1 < portions.size(); ++i) {
    disks.push_back(portions[i]->Open(false));
    kept.emplace_back(new Fakes::ScriptedVolume(Fdisk::WeakObject<Fdisk::SimpleDisk>(disks.back())));
    portions[i]->SetVolume(Fdisk::WeakObject<Fdisk::Volume>(kept.back()));
    if (i % 2 == 0)
      (void)kept.back()->GetProperties().Set(Fdisk::VolumeKeys::kPhysicalName,
                                             u"Name" + std::u16string(1, static_cast<char16_t>(u'0' + i)));
  }
  // The host's one system reads the names on its own road; several
  // systems share them.
  const auto check = [&](size_t systems) {
    SCOPED_TRACE(std::to_string(systems) + " systems");
    const Built built = Build();
    ASSERT_TRUE(built.computer);
    ASSERT_EQ(built.systems.systems.size(), systems);
    size_t named = 0, free = 0;
    std::vector<std::string> wrong;
    for (const auto& system : built.systems.systems) {
      for (auto spaces = built.computer->GetDiskSpaces(); spaces.IsValid(); spaces.Next()) {
        const auto space = spaces.Current();
        if (!boost::dynamic_pointer_cast<const Zoapi::Volume>(space)) {
          ++free;
          const uint32_t code = TestSupport::CodeOf([&] { (void)system->GetMountInfo(*space); });
          if (code != Zoapi::Codes::kDiskSpaceNotFound) wrong.push_back("a free space has an entry");
          continue;
        }
        const auto portion = local_->FindPortion(context_.ResolveSymbol(space->GetSymbol())).Lock();
        ASSERT_TRUE(portion);
        const std::u16string own =
            portion->HasVolume()
                ? portion->GetVolumeProperties().GetOr(Fdisk::VolumeKeys::kPhysicalName, std::u16string())
                : std::u16string();
        if (!own.empty()) ++named;
        const std::u16string shown = system->GetMountInfo(*space).GetPhysicalName();
        if (shown != own)
          wrong.push_back(ViewTesting::Narrow(system->GetDisplayName()) + ": " + ViewTesting::Narrow(shown) +
                          " instead of " + ViewTesting::Narrow(own));
      }
    }
    EXPECT_EQ(wrong, std::vector<std::string>());
    EXPECT_GE(named, systems * 2u);
    EXPECT_GE(free, systems * 2u);

    // A name of another type: the build fails with the general read's error.
    (void)kept.front()->GetProperties().Set(
        Fdisk::NamedVars::VarKey<std::string>(Fdisk::VolumeKeys::kPhysicalName.name), "narrow");
    const uint32_t expected = TestSupport::CodeOf([&] {
      (void)kept.front()->GetProperties().GetOr(Fdisk::VolumeKeys::kPhysicalName, std::u16string());
    });
    ASSERT_NE(expected, 0u);
    Zoapi::ViewBuildContext context(nullptr);
    EXPECT_EQ(TestSupport::CodeOf([&] { (void)ViewTesting::BuildComputer(context, builder_, *local_); }), expected);
    kept.front()->GetProperties().Erase(Fdisk::VolumeKeys::kPhysicalName.name);
    (void)kept.front()->GetProperties().Set(Fdisk::VolumeKeys::kPhysicalName, std::u16string(u"Name0"));
  };
  check(1);
  const std::pair<uint32_t, const char16_t*> kinds[] = {{17, u"windows"}, {38, u"mac"}, {27, u"other"}};
  for (const auto& kind : kinds) {
    const std::u16string name = kind.second;
    const Fdisk::OperatingSystemDescription::SystemPlace place{portions[0]->GetId(), u"\\" + name};
    const Fdisk::OperatingSystemDescription description(name, place, Fdisk::InternalID(), kind.first, {}, false);
    local_->GetOSManagerImpl().AddOperatingSystem(
        Fdisk::WiseObject<Fdisk::OperatingSystemImpl>(new Fdisk::OperatingSystemImpl(local_.get(), description)));
  }
  check(4);
}

}  // namespace
