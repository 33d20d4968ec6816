// The GPT driver's partition requests run by the director over images laid
// out by sgdisk: what Create, Delete and Change leave in the table once
// stored (read back with sgdisk -i and checked with sgdisk -v), nothing
// written before Store, placement and its aligners, the type and unique-GUID
// rules, the fit of a move, the ids the layer keeps, and two copies of a
// table that disagree, named and written whole again.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/parameter_keys.h"
#include "common/guid.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/property_keys.h"
#include "engine/schemes/gpt/gpt_driver.h"
#include "engine/schemes/gpt/gpt_type_guids.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/plain_none_aligner_factory.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/schemes/gpt/gpt_image_support.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/support/partition_layouts.h"
#include "tests/support/process.h"

namespace {

using Fdisk::InternalID;
using Fdisk::WiseObject;
using Bag = Fdisk::NamedVars::VarContainer;
using Guid = Fdisk::Gpt::Guid;
namespace PS = Fdisk::PS;
namespace DefaultKeys = Fdisk::PS::DefaultKeys;

const Fdisk::NamedVars::VarKey<uint64_t> kStart("Start");
const Fdisk::NamedVars::VarKey<uint64_t> kSize("Size");
const Fdisk::NamedVars::VarKey<Fdisk::fs_type>& kFsType = Fdisk::FsKeys::FSType;
const Fdisk::NamedVars::VarKey<Guid> kPartitionId("PartitionId");
const Fdisk::NamedVars::VarKey<Fdisk::Gpt::Attributes> kAttributes("Attributes");
const Fdisk::NamedVars::VarKey<std::string> kNarrowName("FriendlyName");

// 16 MiB of 512-byte sectors: usable 34 .. 32734.
constexpr uint64_t kFirstUsable = 34;
constexpr uint64_t kUsableEnd = 32735;
using TestSupport::kLogicalsScript;
const std::vector<std::string>& kSpread = TestSupport::kGptSpread;

Guid GuidOf(const char* text) {
  Guid guid;
  EXPECT_TRUE(Guid::FromString(guid, text)) << text;
  return guid;
}

WiseObject<Fdisk::PSAlignerFactory> Vista() {
  return WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable));
}

// What `sgdisk -i N` shows of a partition.
struct Info {
  std::string type;
  std::string unique;
  uint64_t first = 0;
  uint64_t last = 0;
  std::string attrs;
  std::string name;

  friend bool operator==(const Info& a, const Info& b) {
    return a.type == b.type && a.unique == b.unique && a.first == b.first && a.last == b.last && a.attrs == b.attrs &&
           a.name == b.name;
  }
  friend std::ostream& operator<<(std::ostream& os, const Info& i) {
    return os << "{type=" << i.type << " unique=" << i.unique << " " << i.first << ".." << i.last
              << " attrs=" << i.attrs << " name='" << i.name << "'}";
  }
};

Info SgdiskInfo(const std::string& path, int number) {
  const std::string out = TestSupport::ToolOutput({"sgdisk", "-i", std::to_string(number), path});
  Info info;
  std::istringstream in(out);
  std::string line;
  auto value = [&](const std::string& key) { return line.rfind(key, 0) == 0 ? line.substr(key.size()) : ""; };
  while (std::getline(in, line)) {
    if (!value("Partition GUID code: ").empty()) info.type = value("Partition GUID code: ").substr(0, 36);
    if (!value("Partition unique GUID: ").empty()) info.unique = value("Partition unique GUID: ");
    if (!value("First sector: ").empty()) info.first = std::stoull(value("First sector: "));
    if (!value("Last sector: ").empty()) info.last = std::stoull(value("Last sector: "));
    if (!value("Attribute flags: ").empty()) info.attrs = value("Attribute flags: ");
    if (!value("Partition name: '").empty()) {
      const std::string rest = value("Partition name: '");
      info.name = rest.substr(0, rest.rfind('\''));
    }
  }
  return info;
}

// How many partitions sgdisk lists.
size_t SgdiskCount(const std::string& path) {
  const std::string out = TestSupport::ToolOutput({"sgdisk", "-p", path});
  const size_t table = out.find("Number  Start");
  if (table == std::string::npos) return 0;
  return static_cast<size_t>(std::count(out.begin() + static_cast<std::ptrdiff_t>(table), out.end(), '\n')) - 1;
}

class GptRequests : public ::testing::Test, protected SchemeTests::ImageRig {
 protected:
  GptRequests() : SchemeTests::ImageRig("corvane-gpt-requests") {}

  void Open(const std::string& path) {
    disk_ = &AddImage(path);
    director_ = MakeImageDirector(75);
  }

  PS::GptDriver& Driver() const {
    for (const auto& entry : director_->GetFactory().GetDrivers())
      if (auto* gpt = dynamic_cast<PS::GptDriver*>(entry.second)) return *gpt;
    ADD_FAILURE() << "no GPT driver";
    throw std::runtime_error("no GPT driver");
  }
  Fdisk::Gpt::GptPartitions& Table() const { return *Driver().GetTables().begin()->second; }

  static const PS::GptLocation* GptOf(const PS::Portion& portion) {
    Fdisk::Detector::DeepPsLocation<PS::GptLocation> detector;
    portion.AcceptLocation(detector);
    return detector.GetSeen();
  }
  // The GPT portion of the top layer that holds `sector` (free or used).
  uint32_t IdAt(uint64_t sector, bool free) const {
    for (const auto& entry : director_->GetTopLayer()) {
      const PS::GptLocation* gpt = GptOf(entry.second);
      if (gpt == nullptr || entry.second.IsFree() != free) continue;
      if (gpt->GetStart() <= sector && sector < gpt->GetStart() + gpt->GetLength()) return entry.first;
    }
    ADD_FAILURE() << "no " << (free ? "free" : "used") << " GPT portion at " << sector;
    return 0;
  }
  // The GPT location of the top layer's portion `id`, copied out.
  std::unique_ptr<PS::GptLocation> Location(uint32_t id) const {
    const PS::PortionMap layer = *director_->GetTopLayer();
    const auto found = layer.find(id);
    if (found == layer.end() || GptOf(found->second) == nullptr) {
      ADD_FAILURE() << "no GPT portion " << id;
      return nullptr;
    }
    return std::unique_ptr<PS::GptLocation>(new PS::GptLocation(*GptOf(found->second)));
  }
  Guid UniqueOf(uint32_t id) const {
    const std::unique_ptr<PS::GptLocation> location = Location(id);
    return location ? location->GetGuid() : Guid();
  }
  std::pair<uint64_t, uint64_t> Extent(uint32_t id) const {
    const std::unique_ptr<PS::GptLocation> location = Location(id);
    if (!location) return {0, 0};
    return {location->GetStart(), location->GetLength()};
  }
  // Free GPT spaces of the top layer as (start, length), in start order.
  std::vector<std::pair<uint64_t, uint64_t>> FreeSpaces() const {
    std::vector<std::pair<uint64_t, uint64_t>> spaces;
    for (const auto& entry : director_->GetTopLayer()) {
      const PS::GptLocation* gpt = GptOf(entry.second);
      if (gpt != nullptr && entry.second.IsFree()) spaces.emplace_back(gpt->GetStart(), gpt->GetLength());
    }
    std::sort(spaces.begin(), spaces.end());
    return spaces;
  }

  static Bag Request(uint32_t portion) {
    Bag bag;
    (void)bag.Set(Fdisk::OperationVars::PortionID, InternalID(portion));
    (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory, Vista());
    return bag;
  }
  // A request that places exactly where it is told.
  static Bag Exact(uint32_t portion, uint64_t start, uint64_t size) {
    Bag bag = Request(portion);
    (void)bag.Set(DefaultKeys::kBeginAligned, false);
    (void)bag.Set(kStart, start);
    (void)bag.Set(kSize, size);
    return bag;
  }

  std::string Store() {
    const Common::Error stored = director_->Store();
    if (stored.Failed()) return "store failed";
    return SchemeTests::SgdiskVerify(disk_->path);
  }

  SchemeTests::ImageDisk* disk_ = nullptr;
  std::unique_ptr<PS::DirectorImpl> director_;
};

TEST_F(GptRequests, CreateTakesTheTypeAndNameRulesAndSgdiskReadsWhatWasStored) {
  Open(SgdiskImage("create.img", {"-o"}));
  const std::string before = disk_->Hash();
  const std::string basic = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
  struct Case {
    const char* what;
    uint64_t start;
    std::function<void(Bag&)> keys;
    std::string type;
    std::string name;
  };
  const std::string longName = "a name of forty units, cut after 36!!!!";
  const std::vector<Case> cases = {
      {"defaults of the parameter table", 2048, [](Bag&) {}, basic, ""},
      {"FSType 7 is HFS+", 6144, [](Bag& b) { (void)b.Set(kFsType, Fdisk::fs_type(7)); }, "48465300-0000-11AA-AA11-00306543ECAC", ""},
      {"FSType 8 is basic data", 10240, [](Bag& b) { (void)b.Set(kFsType, Fdisk::fs_type(8)); }, basic, ""},
      {"PartitionType before FSType", 14336,
       [](Bag& b) {
         (void)b.Set(DefaultKeys::kPartitionType, GuidOf("0FC63DAF-8483-4772-8E79-3D69D8477DE4"));
         (void)b.Set(kFsType, Fdisk::fs_type(7));
       },
       "0FC63DAF-8483-4772-8E79-3D69D8477DE4", ""},
      {"a long name", 18432,
       [&](Bag& b) { (void)b.Set(DefaultKeys::kFriendlyName, std::u16string(longName.begin(), longName.end())); },
       basic, longName.substr(0, 36)},
  };
  std::vector<Info> wanted;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bag bag = Exact(IdAt(c.start, true), c.start, 1000);
    c.keys(bag);
    const PS::PortionResult made = director_->CreatePortion(bag);
    ASSERT_TRUE(made.error.Empty()) << made.error.Code();
    const PS::GptLocation* location = GptOf(made.portion);
    ASSERT_NE(location, nullptr);
    EXPECT_FALSE(made.portion.IsFree());
    EXPECT_EQ(location->GetStart(), c.start) << "BeginAligned false: exactly the range asked for";
    EXPECT_EQ(location->GetLength(), 1000u);
    // The director's pass keeps the new partition under its id.
    EXPECT_EQ(Extent(made.portion.GetId().GetNumber()), std::make_pair(c.start, uint64_t{1000}));
    wanted.push_back(Info{c.type, location->GetGuid().ToString(), c.start, c.start + 999, "0000000000000000", c.name});
  }
  EXPECT_EQ(disk_->Hash(), before) << "nothing reaches the disk before Store";
  ASSERT_EQ(Store(), "");
  for (size_t i = 0; i < wanted.size(); ++i) EXPECT_EQ(SgdiskInfo(disk_->path, static_cast<int>(i + 1)), wanted[i]);
}

TEST_F(GptRequests, CreateFillsTheWholeFreePortionSubjectToTheAligner) {
  Open(SgdiskImage("fill.img", kSpread));
  struct Case {
    const char* what;
    uint64_t in;
    bool aligned;
    uint64_t start;
    uint64_t end;
  };
  // The standard table aligns a 16 MiB disk to 64 KiB (128 sectors).
  uint32_t place = 3;
  for (const Case c : {Case{"unaligned head, no alignment", 40, false, kFirstUsable, 2048},
                       Case{"aligned gap", 12000, true, 10240, 16384},
                       Case{"tail, aligned ends", 20000, true, 18432, 32640}}) {
    SCOPED_TRACE(c.what);
    Bag bag = Request(IdAt(c.in, true));
    if (!c.aligned) (void)bag.Set(DefaultKeys::kBeginAligned, false);
    const PS::PortionResult made = director_->CreatePortion(bag);
    ASSERT_TRUE(made.error.Empty()) << made.error.Code();
    EXPECT_EQ(Extent(made.portion.GetId().GetNumber()), std::make_pair(c.start, c.end - c.start));
    // The rebuilt layer's record knows its place before anything is written.
    EXPECT_EQ(Location(made.portion.GetId().GetNumber())->GetEntryNumber(), ++place);
  }
  EXPECT_EQ(Location(IdAt(8192, false))->GetEntryNumber(), 2u) << "the entries read keep theirs";
  ASSERT_EQ(Store(), "");
  // The entries read keep their places; the new ones take the free places
  // after them in the order they were made.
  EXPECT_EQ(SgdiskInfo(disk_->path, 1).first, 2048u);
  EXPECT_EQ(SgdiskInfo(disk_->path, 4).first, kFirstUsable);
  EXPECT_EQ(SgdiskInfo(disk_->path, 4).last, 2047u);
  EXPECT_EQ(SgdiskInfo(disk_->path, 5).first, 10240u);
  EXPECT_EQ(SgdiskInfo(disk_->path, 6).last, 32639u);
}

TEST_F(GptRequests, TheForcedFactoryWinsAndAnAlignerIsRequiredUnlessBeginAlignedIsFalse) {
  Open(SgdiskImage("aligners.img", {"-o"}));
  // The recommended factory would leave the start where it is.
  Bag forced = Request(IdAt(1000, true));
  (void)forced.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                   WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::NoneAlignerFactory(WiseObject<Fdisk::PSAlignerFactory>())));
  (void)forced.Set(Fdisk::AlignmentKeys::kForcedAlignmentFactory, Vista());
  (void)forced.Set(kStart, uint64_t{1000});
  (void)forced.Set(kSize, uint64_t{777});
  const PS::PortionResult made = director_->CreatePortion(forced);
  ASSERT_TRUE(made.error.Empty()) << made.error.Code();
  const std::pair<uint64_t, uint64_t> extent = Extent(made.portion.GetId().GetNumber());
  EXPECT_EQ(extent.first % 128, 0u);
  EXPECT_EQ((extent.first + extent.second) % 128, 0u);
  EXPECT_GE(extent.second, 777u);

  Bag none;
  (void)none.Set(Fdisk::OperationVars::PortionID, InternalID(IdAt(20000, true)));
  EXPECT_EQ(director_->CreatePortion(none).error.Code(), 0x101C03u) << "no aligner factory";
  (void)none.Set(DefaultKeys::kBeginAligned, false);
  EXPECT_TRUE(director_->CreatePortion(none).error.Empty()) << "none needed without alignment";
}

TEST_F(GptRequests, AWantedUniqueGuidIsKeptUnlessAnotherPartitionHoldsIt) {
  Open(SgdiskImage("guids.img", kSpread));
  const Guid taken = UniqueOf(IdAt(2048, false));
  const Guid wanted = GuidOf("12345678-9ABC-4DEF-8123-456789ABCDEF");
  struct Case {
    const char* what;
    uint64_t start;
    Guid asked;
    bool kept;
  };
  for (const Case& c : {Case{"a free GUID", 4096, wanted, true}, Case{"another partition's GUID", 10240, taken, false},
                        Case{"the free-space GUID", 20000, Fdisk::Gpt::NullGuid(), false}}) {
    SCOPED_TRACE(c.what);
    Bag bag = Exact(IdAt(c.start, true), c.start, 1024);
    (void)bag.Set(kPartitionId, c.asked);
    const PS::PortionResult made = director_->CreatePortion(bag);
    ASSERT_TRUE(made.error.Empty()) << made.error.Code();
    const Guid got = GptOf(made.portion)->GetGuid();
    EXPECT_EQ(got == c.asked, c.kept) << got.ToString();
    EXPECT_NE(got, Fdisk::Gpt::NullGuid());
    EXPECT_NE(got, taken);
    EXPECT_EQ(Driver().GetUsedGuids().count(PS::GptDriver::BytesOf(got)), 1u);
  }
  ASSERT_EQ(Store(), "");
  EXPECT_EQ(SgdiskCount(disk_->path), 6u);
  EXPECT_EQ(SgdiskInfo(disk_->path, 4).unique, wanted.ToString()) << "the first free place";
  EXPECT_EQ(SgdiskInfo(disk_->path, 1).unique, taken.ToString());
}

// A new entry's unique GUID is what every replay of the request gives (the
// planning copies, the commit's rerun, a later process: each a director of
// its own over the same disks) and what the store writes; it is never one
// another entry on the machine holds, a copy's source on the same disk nor
// a twin disk's entry.
TEST_F(GptRequests, ANewEntrysGuidIsTheSameInEveryReplayAndNoOtherEntrysOnTheMachine) {
  const std::string path = SgdiskImage("replay.img", kSpread);
  const std::string twin = dir_ / "twin.img";
  // One director over `images`, making the entry at `start` on the first.
  const auto made = [&](const std::vector<std::string>& images, uint64_t start, uint64_t size, const Guid* type,
                        const Guid* wanted = nullptr) {
    director_.reset();
    ResetComputer();
    for (const std::string& image : images) AddImage(image);
    director_ = MakeImageDirector(75);
    Bag bag = Exact(IdAt(start, true), start, size);
    if (type != nullptr) (void)bag.Set(DefaultKeys::kPartitionType, *type);
    if (wanted != nullptr) (void)bag.Set(kPartitionId, *wanted);
    const PS::PortionResult result = director_->CreatePortion(bag);
    EXPECT_TRUE(result.error.Empty()) << result.error.Code();
    const PS::GptLocation* location = result.error.Empty() ? GptOf(result.portion) : nullptr;
    return location != nullptr ? location->GetGuid() : Guid();
  };
  const auto uniques = [](const std::string& image) {
    std::set<std::string> all;
    for (int n = 1; n <= 128; ++n) {
      const Info info = SgdiskInfo(image, n);
      if (!info.unique.empty()) all.insert(info.unique);
    }
    return all;
  };
  const Guid root = GuidOf(SgdiskInfo(path, 2).type.c_str());
  const Guid held = GuidOf(SgdiskInfo(path, 2).unique.c_str());
  struct Case {
    const char* what;
    uint64_t start;
    uint64_t size;
    const Guid* type;
    const Guid* wanted;
    int number;
  };
  for (const Case& c : {Case{"a create in the gap after the ESP", 4096, 1024, nullptr, nullptr, 4},
                        Case{"partition 2 copied onto its own disk", 10240, 2048, &root, nullptr, 5},
                        Case{"a restore asking for partition 2's GUID", 20480, 2048, &root, &held, 6}}) {
    SCOPED_TRACE(c.what);
    const std::set<std::string> before = uniques(path);
    const Guid first = made({path}, c.start, c.size, c.type, c.wanted);
    const Guid again = made({path}, c.start, c.size, c.type, c.wanted);
    EXPECT_EQ(again, first);
    EXPECT_NE(first, Fdisk::Gpt::NullGuid());
    EXPECT_EQ(before.count(first.ToString()), 0u) << first.ToString();
    ASSERT_EQ(director_->Store().Failed(), false);
    EXPECT_EQ(SchemeTests::SgdiskVerify(path), "");
    EXPECT_EQ(SgdiskInfo(path, c.number).unique, first.ToString());
    EXPECT_EQ(SgdiskInfo(path, c.number).first, c.start);
  }

  // The twin holds the disk's layout under GUIDs of its own but for
  // partition 5's; the disk's partition 5 goes, and is made again at its
  // place with the twin on the machine.
  director_.reset();
  ResetComputer();
  const std::string twins = SgdiskInfo(path, 5).unique;
  TestSupport::ToolOutput({"cp", "--sparse=always", path, twin});
  TestSupport::ToolOutput({"sgdisk", "--disk-guid=R", "--partition-guid=1:R", "--partition-guid=2:R",
                           "--partition-guid=3:R", "--partition-guid=4:R", "--partition-guid=6:R", twin});
  TestSupport::ToolOutput({"sgdisk", "-d", "5", path});
  ASSERT_EQ(SgdiskInfo(twin, 5).unique, twins);
  ASSERT_EQ(SgdiskInfo(path, 5).unique, "");
  const Guid first = made({path, twin}, 10240, 2048, &root);
  const Guid again = made({path, twin}, 10240, 2048, &root);
  EXPECT_EQ(again, first);
  EXPECT_NE(first.ToString(), twins) << "the twin's entry holds it";
  ASSERT_EQ(director_->Store().Failed(), false);
  EXPECT_EQ(SchemeTests::SgdiskVerify(path), "");
  EXPECT_EQ(SgdiskInfo(path, 5).unique, first.ToString());
  EXPECT_EQ(uniques(twin).count(first.ToString()), 0u);
  director_.reset();
  ResetComputer();
  std::remove(twin.c_str());
}

TEST_F(GptRequests, ChangeWithTheSameExtentStillAppliesTheOtherKeys) {
  Open(SgdiskImage("entry.img", kSpread));
  const std::string before = disk_->Hash();
  const uint32_t root = IdAt(8192, false);
  const uint32_t data = IdAt(16384, false);
  const Guid firstGuid = UniqueOf(IdAt(2048, false));
  const Guid oldRoot = UniqueOf(root);
  const Guid oldData = UniqueOf(data);
  const Guid fresh = GuidOf("0A0B0C0D-1111-4222-8333-444455556666");

  Bag bag = Request(root);
  (void)bag.Set(kStart, uint64_t{8192});
  (void)bag.Set(kSize, uint64_t{2048});
  (void)bag.Set(DefaultKeys::kPartitionType, GuidOf("0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"));
  (void)bag.Set(DefaultKeys::kFriendlyName, std::u16string(u"swap space"));
  (void)bag.Set(kAttributes, Fdisk::Gpt::Attributes(0x1000000000000001ull));
  (void)bag.Set(kPartitionId, fresh);
  ASSERT_TRUE(director_->ChangePortion(bag).Empty());
  // The third partition asks for the first one's GUID and gets another.
  Bag clash = Request(data);
  (void)clash.Set(kPartitionId, firstGuid);
  ASSERT_TRUE(director_->ChangePortion(clash).Empty());

  EXPECT_EQ(Extent(root), std::make_pair(uint64_t{8192}, uint64_t{2048})) << "the portion keeps its id and place";
  EXPECT_EQ(Driver().GetUsedGuids().count(PS::GptDriver::BytesOf(oldRoot)), 0u);
  EXPECT_EQ(Driver().GetUsedGuids().count(PS::GptDriver::BytesOf(oldData)), 0u);
  EXPECT_EQ(Driver().GetUsedGuids().size(), 3u);
  EXPECT_EQ(disk_->Hash(), before);
  ASSERT_EQ(Store(), "");
  EXPECT_EQ(SgdiskInfo(disk_->path, 2), (Info{"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", fresh.ToString(), 8192, 10239,
                                              "1000000000000001", "swap space"}));
  const Info third = SgdiskInfo(disk_->path, 3);
  EXPECT_NE(third.unique, firstGuid.ToString());
  EXPECT_NE(third.unique, oldData.ToString());
  EXPECT_EQ(third.first, 16384u);
  EXPECT_EQ(third.name, "data");
}

TEST_F(GptRequests, ChangeGrowsIntoTheFreeSpaceOnBothSidesButNotAcrossANeighbour) {
  Open(SgdiskImage("grow.img", kSpread));
  const uint32_t root = IdAt(8192, false);
  const Info first = SgdiskInfo(disk_->path, 1);
  const Info third = SgdiskInfo(disk_->path, 3);
  struct Case {
    const char* what;
    uint64_t start;
    uint64_t size;
    uint64_t placedStart;
    uint64_t placedSize;
  };
  // The movable region of the middle partition is 4096 .. 16383.
  for (const Case c : {Case{"both sides", 4096, 12288, 4096, 12288},
                       Case{"across both neighbours", 1000, 40000, 4096, 12288},
                       Case{"shrunk and shifted", 5000, 100, 5000, 100},
                       Case{"into the first partition", 3000, 2000, 4096, 2000}}) {
    SCOPED_TRACE(c.what);
    Bag bag = Exact(root, c.start, c.size);
    ASSERT_TRUE(director_->ChangePortion(bag).Empty());
    EXPECT_EQ(Extent(root), std::make_pair(c.placedStart, c.placedSize));
  }
  EXPECT_EQ(FreeSpaces(), (std::vector<std::pair<uint64_t, uint64_t>>{
                              {kFirstUsable, 2048 - kFirstUsable}, {6096, 16384 - 6096}, {18432, kUsableEnd - 18432}}));
  ASSERT_EQ(Store(), "");
  EXPECT_EQ(SgdiskInfo(disk_->path, 1), first);
  EXPECT_EQ(SgdiskInfo(disk_->path, 3), third);
  const Info moved = SgdiskInfo(disk_->path, 2);
  EXPECT_EQ(moved.first, 4096u);
  EXPECT_EQ(moved.last, 6095u);
  EXPECT_EQ(moved.name, "root");
}

TEST_F(GptRequests, FitPortionExtentAnswersThePlaceAndChangesNothing) {
  Open(SgdiskImage("fit.img", kSpread));
  PS::GptDriver& driver = Driver();
  const uint32_t root = IdAt(8192, false);
  const std::vector<Fdisk::Gpt::GptEntry> entries = Table().GetEntries();
  const PS::PortionMap portions = driver.GetPortions();

  Bag bag = Request(root);
  (void)bag.Set(DefaultKeys::kBeginAligned, false);
  uint64_t start = 1000;
  uint64_t length = 40000;
  ASSERT_TRUE(driver.FitPortionExtent(root, start, length, bag).Empty());
  EXPECT_EQ(std::make_pair(start, length), std::make_pair(uint64_t{4096}, uint64_t{12288}));
  // Fitted values fit as they are.
  ASSERT_TRUE(driver.FitPortionExtent(root, start, length, bag).Empty());
  EXPECT_EQ(std::make_pair(start, length), std::make_pair(uint64_t{4096}, uint64_t{12288}));
  // With the aligner both ends land on its boundaries.
  Bag aligned = Request(root);
  start = 4100;
  length = 3000;
  ASSERT_TRUE(driver.FitPortionExtent(root, start, length, aligned).Empty());
  EXPECT_EQ(start % 128, 0u);
  EXPECT_EQ((start + length) % 128, 0u);
  // The portion's own extent returns at once.
  start = 8192;
  length = 2048;
  ASSERT_TRUE(driver.FitPortionExtent(root, start, length, aligned).Empty());
  EXPECT_EQ(std::make_pair(start, length), std::make_pair(uint64_t{8192}, uint64_t{2048}));

  EXPECT_FALSE(Table().IsModified());
  EXPECT_EQ(Table().GetEntries().size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(Table().GetEntries()[i].start, entries[i].start);
    EXPECT_EQ(Table().GetEntries()[i].end, entries[i].end);
  }
  EXPECT_EQ(driver.GetPortions().size(), portions.size());
  EXPECT_EQ(Extent(root), std::make_pair(uint64_t{8192}, uint64_t{2048}));

  // A free portion has no entry to move; a portion of no GPT is refused.
  const uint32_t free = IdAt(5000, true);
  start = 5000;
  length = 10;
  EXPECT_EQ(driver.FitPortionExtent(free, start, length, bag).Code(), 0x101C09u);
  try {
    (void)driver.FitPortionExtent(0xFFFFFFF0u, start, length, bag);
    ADD_FAILURE() << "no throw";
  } catch (const Fdisk::Error& error) {
    EXPECT_EQ(error.Code(), 0x100C06u);
  }
}

TEST_F(GptRequests, DeleteAnswersTheFreePortionThatNowCoversTheRange) {
  Open(SgdiskImage("delete.img", kSpread));
  const std::string before = disk_->Hash();
  Bag middleBag = Request(IdAt(8192, false));
  const PS::DeleteResult middle = director_->DeletePortion(middleBag);
  ASSERT_TRUE(middle.error.Empty()) << middle.error.Code();
  EXPECT_EQ(Extent(middle.replacement), std::make_pair(uint64_t{4096}, uint64_t{16384 - 4096}));
  EXPECT_EQ(disk_->Hash(), before);
  ASSERT_EQ(Store(), "");
  EXPECT_EQ(SgdiskCount(disk_->path), 2u);
  EXPECT_EQ(SgdiskInfo(disk_->path, 3).first, 16384u) << "each entry keeps its place in the array";
  EXPECT_EQ(SgdiskInfo(disk_->path, 2).first, 0u) << "the deleted entry's place stays empty";

  // The only partition of a disk: one free portion spans the usable area.
  ResetComputer();
  Open(SgdiskImage("only.img", {"-n", "1:2048:4095"}));
  Bag onlyBag = Request(IdAt(2048, false));
  const PS::DeleteResult only = director_->DeletePortion(onlyBag);
  ASSERT_TRUE(only.error.Empty()) << only.error.Code();
  EXPECT_EQ(FreeSpaces(), (std::vector<std::pair<uint64_t, uint64_t>>{{kFirstUsable, kUsableEnd - kFirstUsable}}));
  EXPECT_EQ(Extent(only.replacement), std::make_pair(kFirstUsable, kUsableEnd - kFirstUsable));
  EXPECT_TRUE(Driver().GetUsedGuids().empty());
  ASSERT_EQ(Store(), "");
  EXPECT_EQ(SgdiskCount(disk_->path), 0u);
}

TEST_F(GptRequests, BadRequestsAnswerAnErrorAndLeaveTheTableAlone) {
  Open(SgdiskImage("bad.img", kSpread));
  // A protective partition without a GPT stays an MBR portion of the layer.
  SchemeTests::ImageDisk& mbr = AddImage(SfdiskImage("mbr.img", "label: dos\n2048,4096,ee\n"));
  director_ = MakeImageDirector(75);
  PS::GptDriver& driver = Driver();
  uint32_t mbrPortion = 0;
  for (const auto& entry : director_->GetTopLayer()) {
    const auto* location = dynamic_cast<const PS::MbrLocation*>(&entry.second.GetLocation());
    if (location != nullptr && !entry.second.IsFree() && location->GetExtents().begin()->GetDisk() == mbr.Id())
      mbrPortion = entry.first;
  }
  ASSERT_NE(mbrPortion, 0u);
  const uint32_t free = IdAt(5000, true);
  const uint32_t root = IdAt(8192, false);
  const std::vector<std::string> hashes = Hashes();
  const Guid zero = Fdisk::Gpt::TypeUnused();

  struct Case {
    const char* what;
    std::function<uint32_t()> run;
    uint32_t code;
  };
  auto create = [&](Bag bag) { return [&driver, bag]() mutable { return driver.Create(bag).error.Code(); }; };
  auto remove = [&](Bag bag) { return [&driver, bag]() mutable { return driver.Delete(bag).error.Code(); }; };
  auto change = [&](Bag bag) {
    return [&driver, this, bag]() mutable { return driver.Change(*director_, bag).Code(); };
  };
  auto with = [](Bag bag, const std::function<void(Bag&)>& edit) {
    edit(bag);
    return bag;
  };
  const std::vector<Case> cases = {
      {"create on an unknown portion", create(Request(0xFFFFFFF0u)), 0x101C09},
      {"create on a used partition", create(Request(root)), 0x108001},
      {"create on a portion of no GPT", create(Request(mbrPortion)), 0x100C06},
      {"create with no room", create(Exact(free, 5000, 0)), 0x108001},
      {"create with the unused type", create(with(Exact(free, 5000, 10), [&](Bag& b) {
         (void)b.Set(DefaultKeys::kPartitionType, zero);
       })),
       0x100404},
      {"create with a name of another type",
       create(with(Exact(free, 5000, 10), [](Bag& b) { (void)b.Set(kNarrowName, std::string("x")); })), 0x100802},
      {"delete of free space", remove(Request(free)), 0x101C09},
      {"delete of a portion of no GPT", remove(Request(mbrPortion)),
       0x10047F},
      {"change of an unknown portion", change(Request(0xFFFFFFF0u)), 0x101C09},
      {"change of a portion of no GPT", change(Request(mbrPortion)), 0x100C06},
      {"change to the unused type",
       change(with(Request(root), [&](Bag& b) { (void)b.Set(DefaultKeys::kPartitionType, zero); })), 0x100404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(), c.code);
    EXPECT_TRUE(driver.IsModified()) << "the changed flag is set first";
    EXPECT_EQ(Table().GetEntries().size(), 3u);
    EXPECT_FALSE(Table().IsModified());
  }
  EXPECT_EQ(Hashes(), hashes);
}

// A change whose name step fails after its extent step moved the entry: the
// move stays, and the layer shows it under the partition's id.
TEST_F(GptRequests, AChangeThatFailsAfterItsMoveLeavesTheLayerFollowingTheMove) {
  Open(SgdiskImage("half.img", kSpread));
  const uint32_t root = IdAt(8192, false);
  Bag bag = Exact(root, 6000, 2048);
  (void)bag.Set(kNarrowName, std::string("not 16-bit"));
  EXPECT_EQ(director_->ChangePortion(bag).Code(), 0x100802u);
  EXPECT_EQ(Extent(root), std::make_pair(uint64_t{6000}, uint64_t{2048}));
  EXPECT_EQ(Table().GetEntries().at(1).start, 6000u);

  // On the driver alone, too: a move and a new unique GUID in one Change.
  PS::GptDriver& driver = Driver();
  Bag both = Exact(root, 7000, 2048);
  (void)both.Set(kPartitionId, GuidOf("0A0B0C0D-1111-4222-8333-444455556677"));
  ASSERT_TRUE(driver.Change(*director_, both).Empty());
  const PS::GptLocation* location = GptOf(driver.GetPortions().at(root));
  ASSERT_NE(location, nullptr);
  EXPECT_EQ(location->GetStart(), 7000u);
  for (const auto& entry : driver.GetPortions()) {
    const PS::GptLocation* gap = GptOf(entry.second);
    if (gap != nullptr && entry.second.IsFree()) {
      EXPECT_TRUE(gap->GetStart() + gap->GetLength() <= 7000 || gap->GetStart() >= 9048) << gap->GetStart();
    }
  }
  ASSERT_EQ(Store(), "");
  EXPECT_EQ(SgdiskInfo(disk_->path, 2).first, 7000u);
  EXPECT_EQ(SgdiskInfo(disk_->path, 2).unique, "0A0B0C0D-1111-4222-8333-444455556677");
}

// A partition moved onto the place another one held before the last rebuild:
// the rebuild must not hand it that other partition's id, which is still in
// use.
TEST_F(GptRequests, AMoveOntoAFormerPlaceNeverTakesAnIdStillInUse) {
  Open(SgdiskImage("collide.img", {"-n", "1:2048:4095", "-n", "2:8192:10239", "-n", "3:10240:12287"}));
  PS::GptDriver& driver = Driver();
  const uint32_t second = IdAt(8192, false);
  const uint32_t third = IdAt(10240, false);
  // An edit of the table that the layer has not followed yet.
  Table().MoveEntry(GptOf(driver.GetPortions().at(second))->GetGuid(), 4096, 2048);
  const PS::PortionMap storedBefore = static_cast<const PS::GptDriver&>(driver).StoredPortions();
  Bag move = Exact(third, 8192, 2048);
  ASSERT_TRUE(driver.Change(*director_, move).Empty());
  // The moved partition now equals what the second one was before: the id
  // keeping of the rebuild meets this pair and must pass it over.
  const PS::Driver::PortionIdMap pairs = PS::PlainDriver::MatchPortions(storedBefore, driver.GetPortions(), true);
  ASSERT_EQ(pairs.count(second), 1u);
  EXPECT_EQ(pairs.at(second), third);

  const PS::PortionMap& layer = driver.GetPortions();
  ASSERT_EQ(layer.count(second), 1u);
  ASSERT_EQ(layer.count(third), 1u);
  EXPECT_EQ(GptOf(layer.at(second))->GetStart(), 4096u);
  EXPECT_EQ(GptOf(layer.at(third))->GetStart(), 8192u);
  EXPECT_EQ(std::count_if(layer.begin(), layer.end(), [](const auto& e) { return !e.second.IsFree() && GptOf(e.second); }),
            3);
}

}  // namespace

namespace {

// What the top layer shows of one GPT portion, by id.
struct Shown {
  uint32_t lowerKey = 0;
  uint64_t start = 0;
  uint64_t length = 0;
  bool free = false;
  std::u16string name;
  std::string unique;
  friend bool operator==(const Shown& a, const Shown& b) {
    return a.lowerKey == b.lowerKey && a.start == b.start && a.length == b.length && a.free == b.free &&
           a.name == b.name && a.unique == b.unique;
  }
  friend std::ostream& operator<<(std::ostream& os, const Shown& s) {
    return os << "{disk " << s.lowerKey << " " << s.start << "+" << s.length << (s.free ? " free" : "") << " "
              << s.unique << "}";
  }
};

}  // namespace

class GptRequestsOnManyDisks : public GptRequests {
 protected:
  // Three disks of kSpread; each has its own disk GUID and unique GUIDs.
  void OpenThree() {
    for (const char* name : {"d1.img", "d2.img", "d3.img"}) disks_.push_back(&AddImage(SgdiskImage(name, kSpread)));
    director_ = MakeImageDirector(75);
  }
  std::map<uint32_t, Shown> Layer() const {
    std::map<uint32_t, Shown> shown;
    for (const auto& entry : director_->GetTopLayer()) {
      const PS::GptLocation* gpt = GptOf(entry.second);
      if (gpt == nullptr) continue;
      shown[entry.first] = Shown{gpt->GetLowerLayerId(),  gpt->GetStart(), gpt->GetLength(), entry.second.IsFree(),
                                 gpt->GetName(), gpt->GetGuid().ToString()};
    }
    return shown;
  }
  static std::map<uint32_t, Shown> OnDisk(const std::map<uint32_t, Shown>& layer, uint32_t lowerKey, bool on) {
    std::map<uint32_t, Shown> picked;
    for (const auto& entry : layer)
      if ((entry.second.lowerKey == lowerKey) == on) picked.insert(entry);
    return picked;
  }
  // The lower key of the `nth` disk (from 0) in lower-key order.
  uint32_t DiskKey(size_t nth) const {
    std::set<uint32_t> keys;
    for (const auto& entry : Layer()) keys.insert(entry.second.lowerKey);
    EXPECT_GT(keys.size(), nth);
    return keys.size() > nth ? *std::next(keys.begin(), static_cast<std::ptrdiff_t>(nth)) : 0;
  }
  // A partition of 2048 sectors at 10240 on the disk `lowerKey`, in the
  // free space a delete of its middle partition left; its id.
  uint32_t CreateInTheMergedSpace(uint32_t lowerKey) {
    Bag bag = Exact(IdOn(lowerKey, 9000, true), 10240, 2048);
    const PS::PortionResult created = director_->CreatePortion(bag);
    EXPECT_TRUE(created.error.Empty()) << created.error.Code();
    return created.portion.GetId().GetNumber();
  }
  uint32_t IdOn(uint32_t lowerKey, uint64_t sector, bool free) const {
    for (const auto& entry : Layer())
      if (entry.second.lowerKey == lowerKey && entry.second.free == free && entry.second.start <= sector &&
          sector < entry.second.start + entry.second.length)
        return entry.first;
    ADD_FAILURE() << "no portion at " << sector << " on disk " << lowerKey;
    return 0;
  }

  // A fresh director over one disk of each kind given ("gpt", "hybrid",
  // "dos" with two primary partitions, "logical" with a primary and three
  // logical ones, "plain" without a table); `images` numbers the image
  // files.
  void OpenKinds(const std::vector<std::string>& kinds, int& images) {
    // The director reads its computer: it goes first.
    director_.reset();
    ResetComputer();
    disks_.clear();
    const std::string dosScript = "label: dos\nstart=2048, size=4096, type=83\nstart=8192, size=4096, type=7\n";
    for (const std::string& kind : kinds) {
      const std::string name = "many" + std::to_string(images++) + ".img";
      if (kind == "dos") {
        disks_.push_back(&AddImage(SfdiskImage(name, dosScript)));
        continue;
      }
      if (kind == "logical") {
        disks_.push_back(&AddImage(SfdiskImage(name, kLogicalsScript)));
        continue;
      }
      if (kind == "plain") {
        disks_.push_back(&AddImage(ZeroImage(name)));
        continue;
      }
      std::vector<std::string> args = kSpread;
      if (kind == "hybrid") args.insert(args.end(), {"-h", "2"});
      disks_.push_back(&AddImage(SgdiskImage(name, args)));
    }
    director_ = MakeImageDirector(75);
  }
  bool Deletes(uint32_t id) {
    Bag bag = Request(id);
    return director_->DeletePortion(bag).error.Empty();
  }
  bool Changes(Bag bag) { return director_->ChangePortion(bag).Empty(); }
  // A used MBR entry of the top layer that no GPT entry stands for (one on
  // the dos disk); 0 when none.
  uint32_t UsedMbrEntry() const {
    for (const auto& entry : director_->GetTopLayer())
      if (!entry.second.IsFree() && GptOf(entry.second) == nullptr &&
          dynamic_cast<const PS::MbrLocation*>(&entry.second.GetLocation()) != nullptr)
        return entry.first;
    return 0;
  }
  bool RenameAndRetype(uint32_t id) {
    Bag bag = Request(id);
    (void)bag.Set(DefaultKeys::kPartitionType, GuidOf("0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"));
    (void)bag.Set(DefaultKeys::kFriendlyName, std::u16string(u"renamed"));
    return Changes(bag);
  }
  bool ChangeAttributesAndGuid(uint32_t id) {
    Bag bag = Request(id);
    (void)bag.Set(kAttributes, Fdisk::Gpt::Attributes(0x8000000000000001ull));
    (void)bag.Set(kPartitionId, GuidOf("12345678-9ABC-4DEF-8123-456789ABCDEF"));
    return Changes(bag);
  }

  std::vector<SchemeTests::ImageDisk*> disks_;
};

// After each kind of request on one disk of three, the layer the driver
// derived for that disk alone, ids kept from its store among that disk's
// portions, is the layer a rebuild of every disk gives.
TEST_F(GptRequestsOnManyDisks, TheRebuildOfTheRequestsDiskEqualsARebuildOfEveryDisk) {
  OpenThree();
  // The driver's layer with ids, driver ids and entry texts.
  const auto layerOf = [](const PS::GptDriver& driver) {
    std::map<uint32_t, std::string> shown;
    for (const auto& entry : driver.GetPortions()) {
      std::ostringstream line;
      line << "driver " << entry.second.GetDriverId() << (entry.second.IsFree() ? " free" : "");
      if (const PS::GptLocation* gpt = GptOf(entry.second)) {
        line << " disk " << gpt->GetLowerLayerId() << " " << gpt->GetStart() << "+" << gpt->GetLength() << " "
             << gpt->GetGuid().ToString() << " ";
        for (const char16_t unit : gpt->GetName()) line << static_cast<uint32_t>(unit) << ".";
      }
      shown[entry.first] = line.str();
    }
    return shown;
  };
  const uint32_t touched = DiskKey(1);
  uint32_t made = 0;
  const std::vector<std::pair<const char*, std::function<void()>>> requests = {
      {"delete", [&] {
         Bag bag = Request(IdOn(touched, 8192, false));
         ASSERT_TRUE(director_->DeletePortion(bag).error.Empty());
       }},
      {"create", [&] { made = CreateInTheMergedSpace(touched); }},
      {"change name and type", [&] {
         Bag bag = Request(made);
         (void)bag.Set(DefaultKeys::kPartitionType, GuidOf("0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"));
         (void)bag.Set(DefaultKeys::kFriendlyName, std::u16string(u"renamed"));
         ASSERT_TRUE(director_->ChangePortion(bag).Empty());
       }},
      {"move and resize", [&] {
         Bag bag = Exact(made, 6144, 1024);
         ASSERT_TRUE(director_->ChangePortion(bag).Empty());
       }},
      {"delete on another disk", [&] {
         Bag bag = Request(IdOn(DiskKey(2), 8192, false));
         ASSERT_TRUE(director_->DeletePortion(bag).error.Empty());
       }},
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.first);
    request.second();
    const std::map<uint32_t, std::string> derived = layerOf(Driver());
    ASSERT_TRUE(Driver().Rebuild().Empty());
    EXPECT_EQ(derived, layerOf(Driver()));
  }
}

// A request on one disk leaves every other disk's portions as they were,
// ids and texts; on its own disk the free spaces it does not touch keep
// their ids and the freed range merges with its neighbours.
TEST_F(GptRequestsOnManyDisks, ARequestOnOneDiskLeavesTheOtherDisksPortionsAndIds) {
  OpenThree();
  const uint32_t touched = DiskKey(1);
  const std::map<uint32_t, Shown> start = Layer();
  ASSERT_EQ(start.size(), 3u * 7u) << "three partitions and four free spaces a disk";
  const uint32_t head = IdOn(touched, 100, true);
  const uint32_t tail = IdOn(touched, 20000, true);

  struct Step {
    const char* what;
    std::function<void()> run;
    std::vector<std::pair<uint64_t, uint64_t>> freeAfter;
  };
  uint32_t made = 0;
  const std::vector<Step> steps = {
      {"delete the middle partition",
       [&] {
         Bag bag = Request(IdOn(touched, 8192, false));
         const PS::DeleteResult deleted = director_->DeletePortion(bag);
         ASSERT_TRUE(deleted.error.Empty()) << deleted.error.Code();
         EXPECT_EQ(Extent(deleted.replacement), std::make_pair(uint64_t{4096}, uint64_t{16384 - 4096}));
       },
       {{kFirstUsable, 2048 - kFirstUsable}, {4096, 16384 - 4096}, {18432, kUsableEnd - 18432}}},
      {"create inside the merged free space",
       [&] { made = CreateInTheMergedSpace(touched); },
       {{kFirstUsable, 2048 - kFirstUsable}, {4096, 10240 - 4096}, {12288, 16384 - 12288},
        {18432, kUsableEnd - 18432}}},
      {"delete it again",
       [&] {
         Bag bag = Request(made);
         const PS::DeleteResult deleted = director_->DeletePortion(bag);
         ASSERT_TRUE(deleted.error.Empty()) << deleted.error.Code();
         EXPECT_EQ(Extent(deleted.replacement), std::make_pair(uint64_t{4096}, uint64_t{16384 - 4096}));
       },
       {{kFirstUsable, 2048 - kFirstUsable}, {4096, 16384 - 4096}, {18432, kUsableEnd - 18432}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    const std::map<uint32_t, Shown> now = Layer();
    EXPECT_EQ(OnDisk(now, touched, false), OnDisk(start, touched, false));
    std::vector<std::pair<uint64_t, uint64_t>> free;
    for (const auto& entry : OnDisk(now, touched, true))
      if (entry.second.free) free.emplace_back(entry.second.start, entry.second.length);
    std::sort(free.begin(), free.end());
    EXPECT_EQ(free, step.freeAfter);
    EXPECT_EQ(now.at(head), start.at(head)) << "the free space before the first partition keeps its id";
    EXPECT_EQ(now.at(tail), start.at(tail)) << "the free space after the last partition keeps its id";
  }
  ASSERT_EQ(director_->Store().Code(), 0u);
  for (const SchemeTests::ImageDisk* disk : disks_) EXPECT_EQ(SchemeTests::SgdiskVerify(disk->path), "");
  EXPECT_EQ(SgdiskCount(disks_[0]->path) + SgdiskCount(disks_[1]->path) + SgdiskCount(disks_[2]->path), 8u);
}

namespace {

// A portion as text: ids, driver, flags, extents and what its table entry
// says, so that two passes compare field by field.
std::string Describe(const PS::Portion& portion) {
  std::ostringstream line;
  const PS::Portion::Location& location = portion.GetLocation();
  line << "id " << portion.GetId().GetNumber() << " driver " << portion.GetDriverId()
       << (portion.IsFree() ? " free" : "") << " inner " << location.GetInnerTypes() << " fs "
       << location.GetFileSystemHint();
  for (const Fdisk::Platform::DiskRange& range : location.GetExtents())
    line << " [" << range.GetDisk() << " " << range.GetBegin() << "-" << range.GetEnd() << "]";
  Fdisk::Detector::DeepPsLocation<PS::GptLocation> gpt;
  portion.AcceptLocation(gpt);
  if (const PS::GptLocation* seen = gpt.GetSeen()) {
    line << " gpt " << seen->GetLowerLayerId() << " " << seen->GetGuid().ToString() << " "
         << seen->GetTypeGuid().ToString() << " " << seen->GetAttributes() << " twin " << seen->HasCompanion() << " ";
    for (const char16_t unit : seen->GetName()) line << static_cast<uint32_t>(unit) << ".";
  }
  Fdisk::Detector::DeepPsLocation<PS::MbrLocation> mbr;
  portion.AcceptLocation(mbr);
  if (const PS::MbrLocation* seen = mbr.GetSeen())
    line << " mbr " << seen->GetLowerLayerId() << " type " << seen->GetPartitionType() << " slot "
         << seen->GetSlotIndex();
  return line.str();
}

// Everything a pass leaves in the director: the driver order, every layer,
// all portions and the portions by device.
std::vector<std::string> DirectorState(const PS::DirectorImpl& director) {
  std::vector<std::string> state;
  std::ostringstream order;
  for (const uint32_t id : director.GetDriverIds()) order << id << " ";
  state.push_back("order " + order.str());
  const PS::LayersSnapshot layers = director.GetLayers();
  for (const auto& layer : *layers)
    for (const auto& entry : layer.second)
      state.push_back("layer " + std::to_string(layer.first) + " at " + std::to_string(entry.first) + ": " +
                      Describe(entry.second));
  for (const auto& entry : director.GetAllPortions())
    state.push_back("all at " + std::to_string(entry.first) + ": " + Describe(entry.second));
  for (const auto& device : director.GetPortionsByDevice())
    for (const auto& entry : device.second)
      state.push_back("device " + std::to_string(device.first) + " at " + std::to_string(entry.first) + ": " +
                      Describe(entry.second));
  return state;
}

// What the table drivers hold beneath the layers: each one's current,
// stored and lower portions, and the GPT driver's tables entry by entry.
std::vector<std::string> DriverState(const PS::DirectorImpl& director) {
  std::vector<std::string> state;
  for (const uint32_t id : director.GetDriverIds()) {
    const auto* plain = dynamic_cast<const PS::PlainDriver*>(director.GetDriver(id));
    if (plain == nullptr) continue;
    const std::string driver = "driver " + std::to_string(id) + " ";
    const std::pair<const char*, const PS::PortionMap*> maps[] = {{"current", &plain->CurrentPortions()},
                                                                  {"stored", &plain->StoredPortions()},
                                                                  {"lower", &plain->LowerPortions()}};
    for (const auto& map : maps)
      for (const auto& entry : *map.second)
        state.push_back(driver + map.first + " at " + std::to_string(entry.first) + ": " + Describe(entry.second));
    const auto* gpt = dynamic_cast<const PS::GptDriver*>(plain);
    if (gpt == nullptr) continue;
    for (const auto& table : gpt->GetTables()) {
      std::ostringstream line;
      line << driver << "table " << table.first << " disk " << table.second->GetDiskGuid().ToString()
           << (table.second->IsModified() ? " modified" : "");
      for (const Fdisk::Gpt::GptEntry& entry : table.second->GetEntries())
        line << " {" << entry.unique.ToString() << " " << entry.type.ToString() << " " << entry.start << "-"
             << entry.end << " " << entry.attributes << "}";
      state.push_back(line.str());
    }
  }
  return state;
}

// Which maps each table driver of `a` holds in common with the same driver
// of `b`, by the driver's kind ("gpt", "mbr"): the shared ones named.
std::map<std::string, std::string> SharedDriverMaps(const PS::DirectorImpl& a, const PS::DirectorImpl& b) {
  std::map<std::string, std::string> shared;
  for (const uint32_t id : a.GetDriverIds()) {
    const auto* mine = dynamic_cast<const PS::PlainDriver*>(a.GetDriver(id));
    const auto* theirs = dynamic_cast<const PS::PlainDriver*>(b.GetDriver(id));
    if (mine == nullptr || theirs == nullptr) continue;
    const PS::PlainDriver::SharedMaps maps = mine->SharingWith(*theirs);
    shared[mine->GetType() == PS::Type::kGpt ? "gpt" : mine->GetType() == PS::Type::kMbr ? "mbr" : "other"] =
        std::string(maps.current ? "current " : "") + (maps.stored ? "stored " : "") +
                 (maps.lower ? "lower" : "");
  }
  return shared;
}

}  // namespace

// After each kind of request on one GPT disk of several, over GPT disks
// alone and mixed with an MBR disk and a hybrid MBR, the director's layers
// and portion maps are what a full pass over every disk makes of the same
// tables; the requests that change only their own disk's GPT make no full
// pass, and a disk that joins or a new portion that asks to be searched
// does.
TEST_F(GptRequestsOnManyDisks, ARequestsPassOverItsDiskEqualsAFullPass) {
  struct Stage {
    const char* name;
    std::vector<std::string> kinds;  // "gpt", "dos", "hybrid"
  };
  const std::vector<Stage> stages = {
      {"three GPT disks", {"gpt", "gpt", "gpt"}},
      {"GPT beside MBR and a hybrid MBR", {"gpt", "dos", "hybrid", "gpt"}},
  };
  int images = 0;
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    OpenKinds(stage.kinds, images);
    // The requests go to the second GPT disk (the hybrid one when there is
    // one), the last to another.
    const uint32_t touched = DiskKey(1);
    const uint32_t other = DiskKey(2);
    uint32_t made = 0;
    struct Step {
      const char* what;
      std::function<void()> run;
      bool fullPass;
    };
    const std::vector<Step> requests = {
        {"delete", [&] { ASSERT_TRUE(Deletes(IdOn(touched, 8192, false))); },
         false},
        {"create",
         [&] { made = CreateInTheMergedSpace(touched); },
         false},
        {"change type and name",
         [&] { ASSERT_TRUE(RenameAndRetype(made)); },
         false},
        {"change attributes and unique GUID",
         [&] { ASSERT_TRUE(ChangeAttributesAndGuid(IdOn(touched, 16384, false))); },
         false},
        {"resize", [&] { ASSERT_TRUE(Changes(Exact(made, 10240, 4096))); }, false},
        {"move", [&] { ASSERT_TRUE(Changes(Exact(made, 5000, 1024))); }, false},
        {"delete the first partition", [&] {
           ASSERT_TRUE(Deletes(IdOn(touched, 2048, false)));
         }, false},
        {"delete on another disk",
         [&] { ASSERT_TRUE(Deletes(IdOn(other, 8192, false))); }, false},
        {"a disk joins, then a delete",
         [&] {
           disks_.push_back(&AddImage(SgdiskImage("many" + std::to_string(images++) + ".img", kSpread)));
           ASSERT_TRUE(Deletes(IdOn(other, 16384, false)));
         },
         true},
        {"change a partition to a scheme to search for",
         [&] {
           Bag bag = Request(IdOn(touched, 16384, false));
           (void)bag.Set(DefaultKeys::kPartitionType, GuidOf("E6D6D379-F507-44C2-A23C-238F2A3DF928"));
           ASSERT_TRUE(director_->ChangePortion(bag).Empty());
         },
         true},
        {"create a partition of a scheme to search for",
         [&] {
           Bag bag = Exact(IdOn(touched, 20000, true), 20480, 2048);
           (void)bag.Set(DefaultKeys::kPartitionType, GuidOf("E6D6D379-F507-44C2-A23C-238F2A3DF928"));
           ASSERT_TRUE(director_->CreatePortion(bag).error.Empty());
         },
         true},
    };
    for (const Step& request : requests) {
      SCOPED_TRACE(request.what);
      const uint64_t passes = PS::DirectorImpl::LayerPasses();
      request.run();
      EXPECT_EQ(PS::DirectorImpl::LayerPasses() - passes, request.fullPass ? 1u : 0u);
      const std::vector<std::string> derived = DirectorState(*director_);
      director_->Process(false);
      EXPECT_EQ(derived, DirectorState(*director_));
    }
  }
}

// With MBR tables alone their driver stands on top: after each kind of
// request on one disk of several (a logical disk among them) the layers
// and portion maps are what a full pass gives, and the requests that keep
// to their disk make none.
TEST_F(GptRequestsOnManyDisks, AnMbrRequestsPassOverItsDiskEqualsAFullPass) {
  int images = 0;
  OpenKinds({"dos", "logical", "dos"}, images);
  std::vector<uint32_t> devices;
  for (const auto& entry : director_->GetPortionsByDevice())
    if (entry.first != 0) devices.push_back(entry.first);
  ASSERT_EQ(devices.size(), 3u);
  // The top layer's portion on `device` over `sector`, used or free.
  const auto at = [this](uint32_t device, uint64_t sector, bool free) -> uint32_t {
    for (const auto& entry : director_->GetTopLayer()) {
      if (entry.second.IsFree() != free) continue;
      for (const Fdisk::Platform::DiskRange& range : entry.second.GetLocation().GetExtents())
        if (range.GetDisk() == device && range.GetBegin() <= sector && sector < range.GetEnd()) return entry.first;
    }
    ADD_FAILURE() << "no portion at " << sector << " on device " << device;
    return 0;
  };
  const uint32_t dos = devices[2];
  const uint32_t logical = devices[1];
  const auto typed = [](Bag bag, uint32_t type) {
    (void)bag.Set(PS::DefaultKeys::kType, Fdisk::ULong32(type));
    return bag;
  };
  struct Step {
    const char* what;
    std::function<bool()> run;
  };
  const std::vector<Step> requests = {
      {"change type", [&] { return Changes(typed(Request(at(dos, 2048, false)), 0x0C)); }},
      {"resize", [&] { return Changes(Exact(at(dos, 8192, false), 8192, 2048)); }},
      {"move", [&] { return Changes(Exact(at(dos, 8192, false), 20480, 2048)); }},
      {"delete", [&] { return Deletes(at(dos, 2048, false)); }},
      {"create",
       [&] {
         Bag bag = typed(Exact(at(dos, 3000, true), 2048, 2048), 0x83);
         return director_->CreatePortion(bag).error.Empty();
       }},
      {"delete a logical", [&] { return Deletes(at(logical, 14336, false)); }},
      {"change a logical's type", [&] { return Changes(typed(Request(at(logical, 10240, false)), 0x07)); }},
  };
  int shortcuts = 0;
  for (const Step& request : requests) {
    SCOPED_TRACE(request.what);
    const uint64_t passes = PS::DirectorImpl::LayerPasses();
    ASSERT_TRUE(request.run());
    if (PS::DirectorImpl::LayerPasses() == passes) ++shortcuts;
    const std::vector<std::string> derived = DirectorState(*director_);
    director_->Process(false);
    EXPECT_EQ(derived, DirectorState(*director_));
  }
  EXPECT_GT(shortcuts, 0);
}

// A director copy shares what the request does not change: after each kind
// of request on the copy, over GPT disks alone and beside an MBR disk and a
// hybrid MBR, the director it was copied from shows what it showed before
// and, passed over again, still reads its own tables; the copy is what a
// full pass over its tables makes.
TEST_F(GptRequestsOnManyDisks, ARequestOnACopyLeavesTheDirectorItCameFromAsItWas) {
  const std::vector<std::vector<std::string>> stages = {{"gpt", "gpt", "gpt"}, {"gpt", "dos", "hybrid", "gpt"}};
  int images = 0;
  for (const std::vector<std::string>& kinds : stages) {
    SCOPED_TRACE(kinds.size() == 3 ? "three GPT disks" : "GPT beside MBR and a hybrid MBR");
    OpenKinds(kinds, images);
    const uint32_t touched = DiskKey(1);
    const uint32_t other = DiskKey(2);
    uint32_t made = 0;
    struct Step {
      const char* what;
      std::function<void()> run;
      bool dos;            // only beside the dos disk
      bool sourceRereads;  // the source's own pass reads the same disks
      bool oneDisk;        // a pass over the request's disk alone
    };
    // The device maps the two directors hold in common.
    const auto Shared = [](const PS::DirectorImpl& a, const PS::DirectorImpl& b) {
      size_t shared = 0;
      for (const auto& device : a.GetPortionsByDevice()) {
        const auto same = b.GetPortionsByDevice().find(device.first);
        if (same != b.GetPortionsByDevice().end() && device.second.SharesWith(same->second)) ++shared;
      }
      return shared;
    };
    const std::vector<Step> steps = {
        {"delete", [&] { ASSERT_TRUE(Deletes(IdOn(touched, 8192, false))); }, false, true, true},
        {"create", [&] { made = CreateInTheMergedSpace(touched); }, false, true, true},
        {"change type and name",
         [&] { ASSERT_TRUE(RenameAndRetype(made)); },
         false, true, true},
        {"change attributes and unique GUID",
         [&] { ASSERT_TRUE(ChangeAttributesAndGuid(IdOn(touched, 16384, false))); },
         false, true, true},
        {"resize", [&] { ASSERT_TRUE(Changes(Exact(made, 10240, 4096))); }, false, true, true},
        {"move", [&] { ASSERT_TRUE(Changes(Exact(made, 5000, 1024))); }, false, true, true},
        {"delete on another disk", [&] { ASSERT_TRUE(Deletes(IdOn(other, 8192, false))); }, false, true, true},
        {"delete on the MBR disk",
         [&] {
           const uint32_t id = UsedMbrEntry();
           ASSERT_NE(id, 0u);
           ASSERT_TRUE(Deletes(id));
         },
         true, true, false},
        {"change a partition to a scheme to search for",
         [&] {
           Bag bag = Request(IdOn(touched, 16384, false));
           (void)bag.Set(DefaultKeys::kPartitionType, GuidOf("E6D6D379-F507-44C2-A23C-238F2A3DF928"));
           ASSERT_TRUE(director_->ChangePortion(bag).Empty());
         },
         false, true, false},
        {"a disk joins, then a delete",
         [&] {
           disks_.push_back(&AddImage(SgdiskImage("many" + std::to_string(images++) + ".img", kSpread)));
           ASSERT_TRUE(Deletes(IdOn(other, 16384, false)));
         },
         false, false, false},
    };
    // A copy costs a count per map: the GPT driver holds all three in
    // common with its source, the MBR driver its layer (its tables read
    // through lower portions of its own, and its stored ones are dropped
    // after every pass).
    const std::map<std::string, std::string> copied = {{"gpt", "current stored lower"}, {"mbr", "current "}};
    // After a GPT request on one disk: the GPT driver's lower portions and
    // the MBR driver's layer are still the source's (the stored portions
    // too when every entry kept its place).
    const std::map<std::string, std::string> afterGpt = {{"gpt", "lower"}, {"mbr", "current "}};
    const auto Expected = [](const std::map<std::string, std::string>& all,
                             const std::map<std::string, std::string>& shown) {
      std::map<std::string, std::string> picked;
      for (const auto& entry : shown) picked[entry.first] = all.count(entry.first) ? all.at(entry.first) : "?";
      return picked;
    };
    for (const Step& step : steps) {
      if (step.dos && kinds.size() == 3) continue;
      SCOPED_TRACE(step.what);
      const std::vector<std::string> before = DirectorState(*director_);
      const std::vector<std::string> driversBefore = DriverState(*director_);
      std::unique_ptr<PS::DirectorImpl> source(new PS::DirectorImpl(*director_));
      director_.swap(source);
      const std::map<std::string, std::string> sharedAtCopy = SharedDriverMaps(*director_, *source);
      EXPECT_EQ(sharedAtCopy, Expected(copied, sharedAtCopy));
      step.run();
      EXPECT_EQ(DirectorState(*source), before) << "the source changed with its copy";
      EXPECT_EQ(DriverState(*source), driversBefore) << "the source's drivers changed with their copies";
      // A request on one disk copies that disk's map alone.
      const size_t devices = source->GetPortionsByDevice().size();
      if (step.oneDisk) EXPECT_GE(Shared(*director_, *source) + 1, devices);
      if (step.oneDisk) {
        std::map<std::string, std::string> sharedAfter = SharedDriverMaps(*director_, *source);
        if (sharedAfter["gpt"] == "stored lower") sharedAfter["gpt"] = "lower";
        EXPECT_EQ(sharedAfter, Expected(afterGpt, sharedAfter));
      }
      const std::vector<std::string> derived = DirectorState(*director_);
      const std::vector<std::string> derivedDrivers = DriverState(*director_);
      director_->Process(false);
      EXPECT_EQ(derived, DirectorState(*director_));
      EXPECT_EQ(derivedDrivers, DriverState(*director_));
      if (step.sourceRereads) {
        source->Process(false);
        EXPECT_EQ(DirectorState(*source), before) << "the source's tables changed with its copy";
      }
    }
  }
}

namespace {

std::string ImageBytes(const std::string& path) {
  // One read of the whole file: a byte-by-byte copy of four images took
  // most of the test's time.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(in.good()) << path;
  return bytes;
}

// Puts the bytes back in place, the file (and its open devices) kept.
void PutImageBytes(const std::string& path, const std::string& bytes) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// A commit from a copy whose maps its source still holds writes byte for
// byte what the same request committed from a director of its own writes,
// and leaves its source's drivers as they were: each kind of request, on a
// GPT disk beside a dos disk and a hybrid MBR.
TEST_F(GptRequestsOnManyDisks, ACommitFromACopyWritesWhatADirectorOfItsOwnWrites) {
  int images = 0;
  OpenKinds({"gpt", "dos", "hybrid", "gpt"}, images);
  std::vector<std::string> pristine;
  for (const SchemeTests::ImageDisk* disk : disks_) pristine.push_back(ImageBytes(disk->path));
  const auto Restore = [&] {
    for (size_t i = 0; i < disks_.size(); ++i) PutImageBytes(disks_[i]->path, pristine[i]);
  };
  struct Case {
    const char* what;
    std::function<bool()> run;
  };
  const std::vector<Case> cases = {
      {"delete", [&] { return Deletes(IdOn(DiskKey(1), 8192, false)); }},
      {"change attributes and unique GUID", [&] { return ChangeAttributesAndGuid(IdOn(DiskKey(1), 16384, false)); }},
      {"resize", [&] { return Changes(Exact(IdOn(DiskKey(1), 8192, false), 8192, 1024)); }},
      {"delete on another disk", [&] { return Deletes(IdOn(DiskKey(2), 2048, false)); }},
      {"delete on the MBR disk", [&] { return UsedMbrEntry() != 0 && Deletes(UsedMbrEntry()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restore();
    director_ = MakeImageDirector(75);
    ASSERT_TRUE(c.run());
    ASSERT_EQ(director_->Store().Code(), 0u);
    std::vector<std::string> own;
    for (const SchemeTests::ImageDisk* disk : disks_) own.push_back(ImageBytes(disk->path));

    Restore();
    director_ = MakeImageDirector(75);
    const std::vector<std::string> driversBefore = DriverState(*director_);
    std::unique_ptr<PS::DirectorImpl> source(new PS::DirectorImpl(*director_));
    director_.swap(source);
    ASSERT_TRUE(c.run());
    ASSERT_EQ(director_->Store().Code(), 0u);
    for (size_t i = 0; i < disks_.size(); ++i)
      EXPECT_TRUE(ImageBytes(disks_[i]->path) == own[i]) << "disk " << i << " differs from the own director's commit";
    EXPECT_EQ(DriverState(*source), driversBefore) << "the copy's commit changed its source";
    EXPECT_NE(own, pristine) << "the request wrote nothing";
    // With its source gone, the copy's tables still read and write through
    // devices of their own: a further MBR delete commits.
    source.reset();
    const std::string dos = ImageBytes(disks_[1]->path);
    const uint32_t mbr = UsedMbrEntry();
    ASSERT_NE(mbr, 0u);
    ASSERT_TRUE(Deletes(mbr));
    ASSERT_EQ(director_->Store().Code(), 0u);
    EXPECT_NE(ImageBytes(disks_[1]->path), dos) << "the delete on the MBR disk wrote nothing";
  }
  Restore();
}

namespace {

// What matching a stored portion against a current one reads: id, driver,
// free flag, extents and the GPT entry's place.
std::map<uint32_t, std::string> StoreKeys(const PS::PortionMap& portions) {
  std::map<uint32_t, std::string> keys;
  for (const auto& entry : portions) {
    std::ostringstream line;
    line << "driver " << entry.second.GetDriverId() << (entry.second.IsFree() ? " free" : "");
    for (const Fdisk::Platform::DiskRange& range : entry.second.GetLocation().GetExtents())
      line << " [" << range.GetDisk() << " " << range.GetBegin() << "-" << range.GetEnd() << "]";
    Fdisk::Detector::DeepPsLocation<PS::GptLocation> gpt;
    entry.second.AcceptLocation(gpt);
    if (const PS::GptLocation* seen = gpt.GetSeen())
      line << " gpt " << seen->GetLowerLayerId() << " " << seen->GetStart() << "+" << seen->GetLength();
    keys[entry.first] = line.str();
  }
  return keys;
}

const PS::GptDriver* GptDriverOf(const PS::DirectorImpl& director) {
  for (const auto& entry : director.GetFactory().GetDrivers())
    if (const auto* gpt = dynamic_cast<const PS::GptDriver*>(entry.second)) return gpt;
  return nullptr;
}

// The stored portions of `driver`, read on a copy of it (reading them may
// fold the driver's per-disk records, which the runs below keep in play).
std::map<uint32_t, std::string> StoredKeysOf(const PS::Driver& driver) {
  const std::unique_ptr<PS::Driver> copy = driver.Clone();
  return StoreKeys(static_cast<const PS::PlainDriver&>(*copy).StoredPortions());
}

// The top layer by the disk each portion's first extent lies on, portion by
// portion as text.
std::map<uint32_t, std::map<uint32_t, std::string>> TopByDisk(const PS::DirectorImpl& director) {
  std::map<uint32_t, std::map<uint32_t, std::string>> disks;
  for (const auto& entry : director.GetTopLayer()) {
    const std::set<Fdisk::Platform::DiskRange> extents = entry.second.GetLocation().GetExtents();
    disks[extents.empty() ? 0 : extents.begin()->GetDisk()][entry.first] = Describe(entry.second);
  }
  return disks;
}

uint32_t DiskOf(const PS::DirectorImpl& director, uint32_t id) {
  const PS::PortionMapSnapshot top = director.GetTopLayer();
  const auto found = top.find(id);
  if (found == top.end()) return 0;
  const std::set<Fdisk::Platform::DiskRange> extents = found->second.GetLocation().GetExtents();
  return extents.empty() ? 0 : extents.begin()->GetDisk();
}

}  // namespace

// Seeded runs of requests, each on a copy of the director the last one left
// (as a queued command runs on a copy of its stage) and on one disk of
// several: two GPT disks, a hybrid MBR, dos with logical partitions and a
// disk with no table. After each: every other disk's portions are as they
// were, ids included; the GPT driver's stored portions are its current ones
// on every disk, and so on the copy of the request's disk a rehearsal makes;
// a rebuild of every disk from the tables keeps every id and place; the
// directors the copies came from still store what they stored. At the end a
// fresh director over the committed images shows the same entries.
TEST_F(GptRequestsOnManyDisks, SeededRequestsOnOneDiskLeaveTheOtherDisksAndKeepTheStoreInStep) {
  int images = 0;
  for (const uint32_t seed : {11u, 23u, 37u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    OpenKinds({"gpt", "logical", "hybrid", "plain", "gpt"}, images);
    std::mt19937 random(seed);
    const auto pick = [&random](size_t count) {
      return static_cast<size_t>(std::uniform_int_distribution<size_t>(0, count - 1)(random));
    };
    struct Source {
      std::unique_ptr<PS::DirectorImpl> director;
      std::map<uint32_t, std::string> stored;
      std::map<uint32_t, std::map<uint32_t, std::string>> top;
    };
    std::vector<Source> sources;
    for (int step = 0; step < 16; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      Source source;
      source.stored = StoredKeysOf(*GptDriverOf(*director_));
      source.top = TopByDisk(*director_);
      source.director.reset(new PS::DirectorImpl(*director_));
      director_.swap(source.director);
      sources.push_back(std::move(source));
      if (sources.size() > 3) sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(pick(sources.size())));

      // The request: one kind on one portion, of a GPT disk (now and then of
      // the dos disk).
      const std::map<uint32_t, Shown> layer = Layer();
      std::vector<uint32_t> used;
      std::vector<uint32_t> spaces;
      std::map<uint32_t, Shown> gpt;
      for (const auto& entry : layer) {
        if (entry.second.free && entry.second.length >= 512) spaces.push_back(entry.first);
        if (!entry.second.free) used.push_back(entry.first);
      }
      std::string what;
      uint32_t target = 0;
      Bag bag;
      // 0 the dos disk; 1, 2 create; 3 delete; 4 change; 5 resize; 6 move.
      const size_t kind = pick(7);
      if (kind == 0 && UsedMbrEntry() != 0) {
        what = "delete on the dos disk";
        target = UsedMbrEntry();
        bag = Request(target);
      } else if ((kind <= 2 || used.empty()) && !spaces.empty()) {
        what = "create";
        target = spaces[pick(spaces.size())];
        const Shown& space = layer.at(target);
        bag = Exact(target, space.start, std::min<uint64_t>(space.length, 256 + 128 * pick(4)));
      } else if (!used.empty()) {
        target = used[pick(used.size())];
        const Shown& part = layer.at(target);
        uint32_t before = 0;
        for (const auto& entry : layer)
          if (entry.second.free && entry.second.lowerKey == part.lowerKey &&
              entry.second.start + entry.second.length == part.start)
            before = entry.first;
        if (kind <= 3) {
          what = "delete";
          bag = Request(target);
        } else if (kind == 4) {
          what = "change type and name";
          bag = Request(target);
          (void)bag.Set(DefaultKeys::kPartitionType, GuidOf("0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"));
          (void)bag.Set(DefaultKeys::kFriendlyName, std::u16string(u"step") + char16_t(u'a' + step));
        } else if (kind == 5 || before == 0) {
          what = "resize";
          bag = Exact(target, part.start, std::max<uint64_t>(1, part.length / 2));
        } else {
          what = "move";
          bag = Exact(target, layer.at(before).start, part.length);
        }
      }
      if (target == 0) continue;
      SCOPED_TRACE(what);
      const uint32_t disk = DiskOf(*director_, target);
      const uint32_t targetKey = layer.count(target) != 0 ? layer.at(target).lowerKey : 0;
      const std::map<uint32_t, std::map<uint32_t, std::string>> before = TopByDisk(*director_);
      bool done = false;
      if (what == "create") {
        const PS::PortionResult created = director_->CreatePortion(bag);
        done = created.error.Empty();
      } else if (what.rfind("delete", 0) == 0) {
        const PS::DeleteResult deleted = director_->DeletePortion(bag);
        done = deleted.error.Empty();
        if (done && deleted.replacement != 0)
          EXPECT_EQ(director_->GetTopLayer().count(deleted.replacement), 1u) << "the freed space is not in the layer";
      } else {
        done = director_->ChangePortion(bag).Empty();
      }
      ASSERT_TRUE(done);

      std::map<uint32_t, std::map<uint32_t, std::string>> after = TopByDisk(*director_);
      std::map<uint32_t, std::map<uint32_t, std::string>> untouched = before;
      after.erase(disk);
      untouched.erase(disk);
      EXPECT_EQ(after, untouched) << "a disk the request did not name changed";

      const PS::GptDriver& driver = *GptDriverOf(*director_);
      EXPECT_EQ(StoredKeysOf(driver), StoreKeys(driver.CurrentPortions()));
      for (const auto& entry : Layer()) {
        if (entry.second.lowerKey != targetKey && pick(3) != 0) continue;
        const std::unique_ptr<PS::Driver> rehearsal = driver.CloneForPortion(entry.first);
        const auto& copy = static_cast<const PS::PlainDriver&>(*rehearsal);
        EXPECT_EQ(StoreKeys(copy.StoredPortions()), StoreKeys(copy.CurrentPortions())) << "rehearsal of " << entry.first;
        break;
      }
      const std::unique_ptr<PS::Driver> rebuilt = driver.Clone();
      ASSERT_TRUE(static_cast<PS::GptDriver&>(*rebuilt).Rebuild().Empty());
      std::map<uint32_t, std::string> derived;
      std::map<uint32_t, std::string> full;
      for (const auto& entry : driver.CurrentPortions()) derived[entry.first] = Describe(entry.second);
      for (const auto& entry : rebuilt->GetPortions()) full[entry.first] = Describe(entry.second);
      EXPECT_EQ(derived, full) << "a rebuild of every disk gives other ids or places";

      for (const Source& held : sources) {
        EXPECT_EQ(StoredKeysOf(*GptDriverOf(*held.director)), held.stored) << "a copy's request reached its source";
        EXPECT_EQ(TopByDisk(*held.director), held.top) << "a copy's request reached its source";
      }
    }
    // What the layer shows is what the disks hold once stored.
    const auto entries = [](const PS::DirectorImpl& director) {
      std::multiset<std::string> shown;
      for (const auto& entry : director.GetTopLayer()) {
        std::string line = Describe(entry.second);
        line = line.substr(line.find(" driver "));
        line = line.substr(line.find(' ', 8));
        Fdisk::Detector::DeepPsLocation<PS::GptLocation> gpt;
        entry.second.AcceptLocation(gpt);
        if (gpt.GetSeen() != nullptr) line = line.substr(0, line.find(" gpt ")) + " " + gpt.GetSeen()->GetGuid().ToString();
        // The lower portion's id is the director's own.
        const size_t mbr = line.find(" mbr ");
        if (mbr != std::string::npos) line.erase(mbr + 5, line.find(' ', mbr + 5) - (mbr + 5));
        shown.insert(line);
      }
      return shown;
    };
    sources.clear();
    ASSERT_EQ(director_->Store().Code(), 0u);
    // (The hybrid disk keeps the MBR twin of a deleted partition, which
    // sgdisk -v reports: not checked here.)
    EXPECT_EQ(SchemeTests::SgdiskVerify(disks_[0]->path), "");
    EXPECT_EQ(SchemeTests::SgdiskVerify(disks_[4]->path), "");
    EXPECT_EQ(SchemeTests::SfdiskVerify(disks_[1]->path), "");
    const std::unique_ptr<PS::DirectorImpl> fresh = MakeImageDirector(76);
    EXPECT_EQ(entries(*fresh), entries(*director_));
  }
}

class GptDerivedAgain : public GptRequestsOnManyDisks {
 protected:
  // The director's layers and maps, the table drivers' maps and tables,
  // and which entries' GUIDs the GPT driver counts as used.
  std::vector<std::string> State() const {
    std::vector<std::string> all = DirectorState(*director_);
    const std::vector<std::string> drivers = DriverState(*director_);
    all.insert(all.end(), drivers.begin(), drivers.end());
    const PS::GptDriver& gpt = Driver();
    size_t entries = 0;
    for (const auto& table : gpt.GetTables())
      for (const Fdisk::Gpt::GptEntry& entry : table.second->GetEntries()) {
        ++entries;
        if (gpt.GetUsedGuids().count(PS::GptDriver::BytesOf(entry.unique)) != 1)
          all.push_back("not used " + entry.unique.ToString());
      }
    all.push_back("used " + std::to_string(gpt.GetUsedGuids().size()) + " of " + std::to_string(entries));
    return all;
  }
  // The driver forgets its last pass: the next one derives every disk from
  // its table, ids given back from the store, and must find what the
  // requests left.
  void ExpectAFullDerivationGivesTheSame() {
    const std::vector<std::string> derived = State();
    ASSERT_TRUE(Driver().Rebuild().Empty());
    director_->Process(false);
    EXPECT_EQ(derived, State());
  }
};

// A partition made where a deleted one with a hybrid MBR twin lay gets the
// twin back, as a full derivation gives it.
TEST_F(GptDerivedAgain, APartitionMadeAtATwinsPlaceGetsTheTwin) {
  int images = 0;
  OpenKinds({"hybrid", "gpt"}, images);
  uint32_t twinned = 0;
  for (const auto& entry : director_->GetTopLayer()) {
    const PS::GptLocation* gpt = GptOf(entry.second);
    if (gpt != nullptr && !entry.second.IsFree() && gpt->HasCompanion()) twinned = entry.first;
  }
  ASSERT_NE(twinned, 0u) << "no partition with a hybrid twin";
  const std::pair<uint64_t, uint64_t> place = Extent(twinned);
  Bag gone = Request(twinned);
  ASSERT_TRUE(director_->DeletePortion(gone).error.Empty());
  ExpectAFullDerivationGivesTheSame();
  Bag made = Exact(IdAt(place.first, true), place.first, place.second);
  const PS::PortionResult created = director_->CreatePortion(made);
  ASSERT_TRUE(created.error.Empty());
  ExpectAFullDerivationGivesTheSame();
  const PS::GptLocation* back = GptOf(director_->GetTopLayer()->at(created.portion.GetId().GetNumber()));
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->HasCompanion());
}

// After each request of a seeded sequence over GPT disks beside a hybrid
// MBR and a dos disk, what the driver and the director derived for the
// request's disk alone (every portion's fields and id, the free spaces, the
// used GUIDs, the stored portions, every layer) is what a full derivation
// of every disk from the same tables gives; what is stored at the end the
// tools accept.
TEST_F(GptDerivedAgain, SeededRequestsLeaveWhatAFullDerivationOfTheTablesGives) {
  const std::vector<Guid> types = {GuidOf("0FC63DAF-8483-4772-8E79-3D69D8477DE4"),
                                   GuidOf("0657FD6D-A4AB-43C4-84E5-0933C84B4F4F")};
  int images = 0;
  for (const uint32_t seed : {5u, 17u, 29u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    OpenKinds({"gpt", "hybrid", "dos", "gpt"}, images);
    std::mt19937 random(seed);
    const auto pick = [&random](size_t count) {
      return static_cast<size_t>(std::uniform_int_distribution<size_t>(0, count - 1)(random));
    };
    for (int step = 0; step < 24; ++step) {
      const std::map<uint32_t, Shown> layer = Layer();
      std::vector<uint32_t> used;
      std::vector<uint32_t> spaces;
      for (const auto& entry : layer)
        if (!entry.second.free)
          used.push_back(entry.first);
        else if (entry.second.length >= 512)
          spaces.push_back(entry.first);
      // The free spaces right before and after a portion, 0 when none.
      const auto beside = [&layer](const Shown& part, bool after) {
        for (const auto& entry : layer)
          if (entry.second.free && entry.second.lowerKey == part.lowerKey &&
              (after ? entry.second.start == part.start + part.length
                     : entry.second.start + entry.second.length == part.start))
            return entry.first;
        return 0u;
      };
      const std::vector<std::string> kinds = {"delete", "create", "resize", "move", "type", "name"};
      std::string what = kinds[pick(kinds.size())];
      if (used.empty()) what = "create";
      if (spaces.empty() && what == "create") what = "delete";
      Bag bag;
      if (what == "create") {
        const uint32_t target = spaces[pick(spaces.size())];
        const Shown& space = layer.at(target);
        const uint64_t size = std::min<uint64_t>(space.length, 256 + 128 * pick(4));
        bag = Exact(target, space.start + pick(2) * (space.length - size), size);
      } else {
        const uint32_t target = used[pick(used.size())];
        const Shown& part = layer.at(target);
        const uint32_t before = beside(part, false);
        const uint32_t after = beside(part, true);
        bag = Request(target);
        if (what == "resize" && after != 0 && pick(2) == 0)
          bag = Exact(target, part.start, part.length + layer.at(after).length);
        else if (what == "resize")
          bag = Exact(target, part.start, std::max<uint64_t>(1, part.length / 2));
        else if (what == "move" && before != 0)
          bag = Exact(target, layer.at(before).start, part.length);
        else if (what == "move" && after != 0)
          bag = Exact(target, part.start + layer.at(after).length, part.length);
        else if (what == "move")
          what = "type";
        if (what == "type") (void)bag.Set(DefaultKeys::kPartitionType, types[pick(types.size())]);
        if (what == "name") (void)bag.Set(DefaultKeys::kFriendlyName, std::u16string(u"n") + char16_t(u'a' + step));
      }
      SCOPED_TRACE("step " + std::to_string(step) + " " + what);
      {
        // The driver alone, on a copy: what the request leaves before any
        // pass is what a rebuild of every disk makes of it.
        const std::unique_ptr<PS::Driver> copy = Driver().Clone();
        auto& rehearsal = static_cast<PS::GptDriver&>(*copy);
        Bag asked = bag;
        if (what == "create")
          ASSERT_TRUE(rehearsal.Create(asked).error.Empty());
        else if (what == "delete")
          ASSERT_TRUE(rehearsal.Delete(asked).error.Empty());
        else
          ASSERT_TRUE(rehearsal.Change(*director_, asked).Empty());
        const auto maps = [&rehearsal] {
          std::vector<std::string> shown;
          for (const auto& entry : rehearsal.CurrentPortions()) shown.push_back("current " + Describe(entry.second));
          for (const auto& entry : rehearsal.StoredPortions()) shown.push_back("stored " + Describe(entry.second));
          shown.push_back("used " + std::to_string(rehearsal.GetUsedGuids().size()));
          return shown;
        };
        const std::vector<std::string> followed = maps();
        ASSERT_TRUE(rehearsal.Rebuild().Empty());
        EXPECT_EQ(followed, maps()) << "the request's own follow";
      }
      if (what == "create")
        ASSERT_TRUE(director_->CreatePortion(bag).error.Empty());
      else if (what == "delete")
        ASSERT_TRUE(director_->DeletePortion(bag).error.Empty());
      else
        ASSERT_TRUE(director_->ChangePortion(bag).Empty());
      ExpectAFullDerivationGivesTheSame();
    }
    ASSERT_EQ(director_->Store().Code(), 0u);
    // (The hybrid disk keeps the MBR twin of a deleted partition, which
    // sgdisk -v reports: not checked here.)
    for (const size_t gpt : {size_t{0}, size_t{3}}) {
      EXPECT_EQ(SchemeTests::SgdiskVerify(disks_[gpt]->path), "");
      EXPECT_EQ(SchemeTests::SfdiskVerify(disks_[gpt]->path), "");
    }
    EXPECT_EQ(SchemeTests::SfdiskVerify(disks_[2]->path), "");
  }
}

// Seeded deletes and creates on three GPT disks, now on a director and now
// on a copy of it, both starting from the pass that read the disks (what a
// delete finds of its disk is shared until either side changes it): after
// each request the side that ran it shows what a full derivation of its
// tables gives, and the other side shows what it showed before.
TEST_F(GptDerivedAgain, RequestsOnACopyAndOnItsSourceLeaveEachTheOtherAsItWas) {
  int images = 0;
  for (const uint32_t seed : {3u, 41u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    OpenKinds({"gpt", "gpt", "gpt"}, images);
    std::mt19937 random(seed);
    const auto pick = [&random](size_t count) {
      return static_cast<size_t>(std::uniform_int_distribution<size_t>(0, count - 1)(random));
    };
    std::unique_ptr<PS::DirectorImpl> other(new PS::DirectorImpl(*director_));
    for (int step = 0; step < 16; ++step) {
      // Either side runs the request; director_ is the one that does.
      const bool onCopy = pick(2) == 0;
      if (onCopy) director_.swap(other);
      const std::map<uint32_t, Shown> layer = Layer();
      std::vector<uint32_t> used;
      std::vector<uint32_t> spaces;
      for (const auto& entry : layer)
        if (!entry.second.free)
          used.push_back(entry.first);
        else if (entry.second.length >= 512)
          spaces.push_back(entry.first);
      const bool create = used.empty() || (!spaces.empty() && pick(3) == 0);
      SCOPED_TRACE("step " + std::to_string(step) + (create ? " create" : " delete") +
                   (onCopy ? " on the copy" : " on the source"));
      director_.swap(other);
      const std::vector<std::string> untouched = State();
      director_.swap(other);
      if (create) {
        const uint32_t target = spaces[pick(spaces.size())];
        const Shown& space = layer.at(target);
        Bag bag = Exact(target, space.start, std::min<uint64_t>(space.length, 256 + 128 * pick(4)));
        ASSERT_TRUE(director_->CreatePortion(bag).error.Empty());
      } else {
        Bag bag = Request(used[pick(used.size())]);
        ASSERT_TRUE(director_->DeletePortion(bag).error.Empty());
      }
      // The full derivation on a copy, so that the next request still
      // starts from what this one left.
      const std::vector<std::string> derived = State();
      std::unique_ptr<PS::DirectorImpl> ran(new PS::DirectorImpl(*director_));
      director_.swap(ran);
      ASSERT_TRUE(Driver().Rebuild().Empty());
      director_->Process(false);
      EXPECT_EQ(derived, State()) << "the side that ran differs from a full derivation";
      director_.swap(ran);
      director_.swap(other);
      EXPECT_EQ(untouched, State()) << "the other side changed";
      director_.swap(other);
      if (onCopy) director_.swap(other);
    }
  }
}

// A delete looks at its own disk's portions alone, on the director that
// read the disks and on copies of it (a queued command's stage): the
// portions of the other disks are not walked, neither on the first delete
// of a copy nor on later ones.
TEST_F(GptRequestsOnManyDisks, ADeleteLooksAtItsOwnDisksPortionsAlone) {
  int images = 0;
  OpenKinds({"gpt", "gpt", "gpt", "gpt"}, images);
  const size_t perDisk = OnDisk(Layer(), DiskKey(0), true).size();
  ASSERT_GT(Driver().GetPortions().size(), 3 * perDisk);
  // 0 the director that read the disks, 1 and 2 copies of it.
  std::vector<std::unique_ptr<PS::DirectorImpl>> directors(3);
  directors[1].reset(new PS::DirectorImpl(*director_));
  directors[2].reset(new PS::DirectorImpl(*director_));
  struct Case {
    const char* what;
    size_t director;
    size_t disk;
    uint64_t sector;
  };
  const std::vector<Case> cases = {
      {"on the director that read the disks", 0, 0, 8192},
      {"on a copy", 1, 1, 8192},
      {"again on the copy, same disk", 1, 1, 16384},
      {"again on the copy, another disk", 1, 2, 2048},
      {"on a copy made before the first delete", 2, 0, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.director != 0) director_.swap(directors[c.director]);
    const uint32_t id = IdOn(DiskKey(c.disk), c.sector, false);
    const uint64_t steps = PS::GptDriver::LookupSteps();
    EXPECT_TRUE(Deletes(id));
    EXPECT_LE(PS::GptDriver::LookupSteps() - steps, perDisk);
    if (c.director != 0) director_.swap(directors[c.director]);
  }
}

namespace {

// What a copy for the disk `key` holds of one of a driver's maps, as a walk
// of every disk's entries picks them: the disk's own portion and every
// entry hanging on it.
PS::PortionMap OnDiskWalked(const PS::PortionMap& portions, uint32_t key) {
  PS::PortionMap picked;
  for (const auto& entry : portions) {
    Fdisk::Detector::DeepPsLocation<PS::PlainLocation> plain;
    entry.second.AcceptLocation(plain);
    if (entry.first == key || (plain.GetSeen() != nullptr && plain.GetSeen()->GetLowerLayerId() == key))
      picked.insert(entry);
  }
  return picked;
}

void ExpectSameEntries(const PS::PortionMap& got, const PS::PortionMap& want, const char* map) {
  SCOPED_TRACE(map);
  std::vector<std::string> gotLines;
  std::vector<std::string> wantLines;
  for (const auto& entry : got) gotLines.push_back(Describe(entry.second));
  for (const auto& entry : want) wantLines.push_back(Describe(entry.second));
  EXPECT_EQ(gotLines, wantLines);
  if (got.size() != want.size()) return;
  for (auto a = got.begin(), b = want.begin(); a != got.end(); ++a, ++b)
    EXPECT_TRUE(a->first == b->first && a->second.IsSameRecord(b->second)) << "portion " << a->first;
}

}  // namespace

// After requests on one disk and on others, on the director that read the
// disks and on a copy, the copy for one portion holds exactly the current,
// stored and lower portions a walk of every disk's entries picks for its
// disk, whether the driver's per-disk indexes still hold or not.
TEST_F(GptRequestsOnManyDisks, TheCopyForOnePortionHoldsWhatAWalkOfEveryDiskPicks) {
  int images = 0;
  OpenKinds({"gpt", "gpt", "hybrid", "gpt", "dos", "plain"}, images);
  std::vector<uint32_t> keys;
  for (size_t nth = 0; nth < 4; ++nth) keys.push_back(DiskKey(nth));
  std::unique_ptr<PS::DirectorImpl> copy;
  uint32_t made = 0;
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"as read", [] {}},
      {"delete on the first disk", [&] { EXPECT_TRUE(Deletes(IdOn(keys[0], 8192, false))); }},
      {"delete on another disk", [&] { EXPECT_TRUE(Deletes(IdOn(keys[1], 8192, false))); }},
      {"create on the first disk", [&] { made = CreateInTheMergedSpace(keys[0]); }},
      {"delete of what was made", [&] { EXPECT_TRUE(Deletes(made)); }},
      {"change on another disk", [&] { EXPECT_TRUE(RenameAndRetype(IdOn(keys[3], 2048, false))); }},
      {"delete on the hybrid disk", [&] { EXPECT_TRUE(Deletes(IdOn(keys[2], 8192, false))); }},
      {"a pass over the layers", [&] { director_->Process(false); }},
      {"the stored portions read whole", [&] { (void)Driver().StoredPortions(); }},
      {"delete after that", [&] { EXPECT_TRUE(Deletes(IdOn(keys[1], 2048, false))); }},
      {"a rebuild of every disk, then a pass", [&] {
         ASSERT_TRUE(Driver().Rebuild().Empty());
         director_->Process(false);
       }},
      {"delete on a copy",
       [&] {
         copy.reset(new PS::DirectorImpl(*director_));
         director_.swap(copy);
         EXPECT_TRUE(Deletes(IdOn(keys[3], 8192, false)));
       }},
      {"create on the copy, another disk", [&] { made = CreateInTheMergedSpace(keys[1]); }},
      {"delete on the director copied", [&] {
         director_.swap(copy);
         EXPECT_TRUE(Deletes(IdOn(keys[0], 16384, false)));
       }},
  };
  size_t looked[2] = {0, 0};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    const PS::GptDriver& driver = Driver();
    for (const uint32_t key : keys) {
      SCOPED_TRACE("disk " + std::to_string(key));
      const uint32_t portion = IdOn(key, 100, true);
      ASSERT_NE(portion, 0u);
      // A copy of every disk folds its own stored portions, not the driver's.
      const std::unique_ptr<PS::Driver> every = driver.Clone();
      const auto& all = static_cast<const PS::PlainDriver&>(*every);
      const size_t whole = all.CurrentPortions().size();
      const uint64_t before = PS::PlainDriver::DiskCopySteps();
      const std::unique_ptr<PS::Driver> alone = driver.CloneForPortion(portion);
      // Less than a whole map besides the lower portions: looked up.
      ++looked[PS::PlainDriver::DiskCopySteps() - before - all.LowerPortions().size() < whole ? 0 : 1];
      const auto& got = dynamic_cast<const PS::PlainDriver&>(*alone);
      ExpectSameEntries(got.CurrentPortions(), OnDiskWalked(all.CurrentPortions(), key), "current");
      ExpectSameEntries(got.StoredPortions(), OnDiskWalked(all.StoredPortions(), key), "stored");
      ExpectSameEntries(got.LowerPortions(), OnDiskWalked(all.LowerPortions(), key), "lower");
    }
  }
  EXPECT_GT(looked[0], 0u) << "no copy looked its disk's entries up";
  EXPECT_GT(looked[1], 0u) << "no copy walked the maps";
}

// The copy for one portion looks at its own disk's entries (and the few
// lower portions beneath every disk), not at every disk's.
TEST_F(GptRequestsOnManyDisks, TheCopyForOnePortionLooksAtItsOwnDisksEntriesAlone) {
  int images = 0;
  OpenKinds({"gpt", "gpt", "gpt", "gpt"}, images);
  const size_t perDisk = OnDisk(Layer(), DiskKey(0), true).size();
  ASSERT_GT(Driver().GetPortions().size(), 3 * perDisk);
  std::unique_ptr<PS::DirectorImpl> copy(new PS::DirectorImpl(*director_));
  struct Case {
    const char* what;
    bool onCopy;
    size_t deleteOn;
    uint64_t sector;
  };
  const std::vector<Case> cases = {
      {"as read", false, 0, 0},
      {"after a delete on its disk", false, 0, 8192},
      {"after a delete on another disk", false, 2, 8192},
      {"on a copy, after a delete on another disk", true, 1, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.onCopy) director_.swap(copy);
    if (c.sector != 0) EXPECT_TRUE(Deletes(IdOn(DiskKey(c.deleteOn), c.sector, false)));
    const PS::GptDriver& driver = Driver();
    const uint32_t portion = IdOn(DiskKey(0), 16384, false);
    const uint64_t before = PS::PlainDriver::DiskCopySteps();
    const std::unique_ptr<PS::Driver> alone = driver.CloneForPortion(portion);
    // The disk's entries in the current and stored maps, its own portion
    // looked up in each, and the lower portions.
    EXPECT_LE(PS::PlainDriver::DiskCopySteps() - before, 2 * (perDisk + 1) + driver.LowerPortions().size());
    EXPECT_EQ(alone->GetPortions().size(), OnDisk(Layer(), DiskKey(0), true).size());
    if (c.onCopy) director_.swap(copy);
  }
}

namespace {

// Two copies that disagree, made by sgdisk and one copy then edited from
// the format: the engine reads the copy sfdisk reads (the primary while it
// is sound), names how the two stand as sgdisk -v does, writes nothing
// while it only looks, and the next store writes both copies whole from
// the one in use, which sgdisk -v then finds clean.
TEST_F(GptRequests, CopiesThatDisagreeAreReadFromTheOneInUseAndTheNextStoreWritesBoth) {
  using Fdisk::Gpt::CopyState;
  using GptTest::EditCopy;
  // The backup header of a 16 MiB image; its array lies in the 32 sectors
  // below it. Entry 1 is root (8192..10239), entry 4 the first unused one.
  constexpr uint64_t kBackup = 32767;
  const auto flip = [](size_t at) { return [at](uint8_t* bytes) { bytes[at] ^= 1; }; };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> edit;
    CopyState state;
  };
  const std::vector<Case> cases = {
      {"alike", [](const std::string&) {}, CopyState::kAgree},
      {"the backup's root ends later",
       [](const std::string& p) { GptTest::MoveCopyEntryEnd(p, 512, kBackup, 1, 12287); }, CopyState::kDiffer},
      {"the primary's root ends later", [](const std::string& p) { GptTest::MoveCopyEntryEnd(p, 512, 1, 1, 12287); },
       CopyState::kDiffer},
      {"the backup's usable range ends earlier",
       [](const std::string& p) {
         EditCopy(p, 512, kBackup, [](uint8_t* h) { Common::PutLE64(h + GptTest::kLastUsableField, 30000); }, nullptr);
       },
       CopyState::kDiffer},
      {"the primary header fails its CRC",
       [&](const std::string& p) { EditCopy(p, 512, 1, flip(GptTest::kLastUsableField), nullptr, true); },
       CopyState::kPrimaryDamaged},
      {"the primary array fails its CRC",
       [&](const std::string& p) { EditCopy(p, 512, 1, nullptr, flip(4 * 128 + 40), true); },
       CopyState::kPrimaryDamaged},
      {"the backup header fails its CRC",
       [&](const std::string& p) { EditCopy(p, 512, kBackup, flip(GptTest::kLastUsableField), nullptr, true); },
       CopyState::kAlternateDamaged},
      {"the backup array fails its CRC",
       [&](const std::string& p) { EditCopy(p, 512, kBackup, nullptr, flip(4 * 128 + 40), true); },
       CopyState::kAlternateDamaged},
  };
  int count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    director_.reset();
    ResetComputer();
    const std::string path = SgdiskImage("copies" + std::to_string(++count) + ".img", kSpread);
    c.edit(path);
    EXPECT_EQ(GptTest::SgdiskAgreesWith(path, c.state), "");
    const GptTest::Table read = GptTest::SfdiskTable(path);
    const std::string before = SchemeTests::Sha256(path);
    Open(path);
    EXPECT_EQ(GptTest::EngineTable(Table()).rows, read.rows);
    EXPECT_EQ(Table().GetCopyState(), c.state);
    std::map<uint32_t, CopyState> named;
    if (c.state != CopyState::kAgree) named.emplace(disk_->Id(), c.state);
    EXPECT_EQ(Driver().GetCopyStates(), named);
    EXPECT_EQ(SchemeTests::Sha256(path), before) << "looking writes nothing";

    Bag create = Exact(IdAt(20480, true), 20480, 2048);
    const PS::PortionResult made = director_->CreatePortion(create);
    ASSERT_TRUE(made.error.Empty()) << made.error.Code();
    EXPECT_EQ(Store(), "");
    EXPECT_EQ(GptTest::SgdiskCopies(path), "agree");
    EXPECT_TRUE(Driver().GetCopyStates().empty());
    std::vector<GptTest::Row> rows = GptTest::SfdiskTable(path).rows;
    ASSERT_EQ(rows.size(), read.rows.size() + 1);
    EXPECT_EQ(rows.back().start, 20480u);
    rows.pop_back();
    EXPECT_EQ(rows, read.rows) << "both copies now hold what was read, and the new partition";
  }
}

}  // namespace
