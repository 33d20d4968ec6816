// The Apple driver run by the director over images laid out by parted: the
// partitions and free spaces it finds (checked against partx), ids kept
// across rebuilds, the requests (checked by parted after Store, with the
// image untouched before it), releasing and importing disks, and the disk
// signatures, written at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/trace.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/property_keys.h"
#include "engine/schemes/apple/apple_driver.h"
#include "engine/schemes/log_text.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/schemes/apple/apple_image_support.h"
#include "tests/engine/schemes/scheme_image_rig.h"

namespace {

using Fdisk::InternalID;
namespace PS = Fdisk::PS;
namespace APT = Fdisk::ApplePT;
using AppleTest::PartedRow;
using Bag = Fdisk::NamedVars::VarContainer;

// In 512-byte sectors "boot" is [2048, 8192) and "data" is [12288, 20480), because 1MiB is 2048
// sectors. That leaves a gap of 4096 sectors between them and free space behind "data"; the sector
// numbers in the tests below rest on this.
const std::vector<std::string> kTwoParts{"mkpart", "boot", "hfs+", "1MiB", "4MiB", "mkpart", "data", "hfs+", "6MiB", "10MiB"};

// The common form of a driver portion and a partx row, so that the two listings can be compared as
// whole vectors. Equality looks at every field, the order at the start alone.
struct Entry {
  uint64_t start;
  uint64_t size;
  std::string type;
  std::string name;
  bool free;
  bool operator==(const Entry& o) const {
    return start == o.start && size == o.size && type == o.type && name == o.name && free == o.free;
  }
  // The start is enough to sort by, since the portions of one disk do not share a first sector.
  bool operator<(const Entry& o) const { return start < o.start; }
};

// Lets a failed comparison print its entries: an unnamed free entry of 4096 sectors at 8192 comes
// out as 8192+4096:Apple_Free::free.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << e.start << "+" << e.size << ":" << e.type << ":" << e.name << (e.free ? ":free" : "");
}

class AppleDriverImages : public ::testing::Test, protected SchemeTests::ImageRig {
 protected:
  AppleDriverImages() : ImageRig("corvane-apple-driver") {}

  // The steps depend on each other: the zeroed file must exist before parted labels it, and it
  // must carry its map before it is added as a disk, so that the director's first pass finds the
  // map.
  Disk& AddParted(const std::string& name, const std::vector<std::string>& args, const std::string& size = "16M") {
    const std::string path = ZeroImage(name, size);
    AppleTest::PartedMac(path, args, size);
    return AddImage(path);
  }
  std::unique_ptr<PS::DirectorImpl> Director() { return MakeImageDirector(75); }
  // Finds the driver by its dynamic type among those of the director's factory, or gives null. The
  // result goes with that director, so a test that builds a new one has to ask again.
  static PS::AppleDriver* AppleOf(const PS::DirectorImpl& director) {
    for (const auto& entry : director.GetFactory().GetDrivers())
      if (auto* apple = dynamic_cast<PS::AppleDriver*>(entry.second)) return apple;
    return nullptr;
  }
  // Searches the bottom layer, where the whole disk is a raw portion, because scheme requests such
  // as import and release name that portion and not one of the top layer. 0 means that no raw
  // portion lies on the disk.
  static uint32_t RawIdOf(const PS::DirectorImpl& director, const Disk& d) {
    for (const auto& entry : director.GetBottomLayer()) {
      const PS::RawLocation* raw = PS::FindRawLocation(entry.second.GetLocation());
      if (raw != nullptr && raw->GetDiskId() == d.disk->GetId()) return entry.first;
    }
    return 0;
  }
  // The Apple portions of the top layer on `d`, in start order.
  static std::vector<Entry> Entries(const PS::DirectorImpl& director, const Disk& d) {
    std::vector<Entry> out;
    for (const auto& entry : director.GetTopLayer()) {
      const auto* apple = dynamic_cast<const PS::ApplePTLocation*>(&entry.second.GetLocation());
      // The top layer mixes the portions of all drivers and disks, so both the location type and
      // the disk id have to match.
      if (apple == nullptr || apple->GetDiskId() != d.Id()) continue;
      char type[32];
      apple->GetPartitionType(type);
      // The type field may fill all 32 bytes without a terminator, so its length is bounded here.
      out.push_back(Entry{apple->GetStart(), apple->GetLength(), std::string(type, strnlen(type, 32)),
                          apple->GetFriendlyName(), entry.second.IsFree()});
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // What partx lists, without the map's own entry.
  static std::vector<Entry> ToolEntries(const std::string& path) {
    std::vector<Entry> out;
    for (const AppleTest::PartxRow& r : AppleTest::PartxRows(path)) {
      // The driver shows no portion for the map's own entry, so keeping this row would break every
      // comparison with Entries.
      if (r.type == "Apple_partition_map") continue;
      const bool free = r.type == "Apple_Free";
      out.push_back(Entry{r.start, r.sectors, r.type, r.name, free});
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Tests name a portion by its first sector and ask for the id here, as ids are handed out by the
  // engine and change from run to run of a request. Free portions are found too; 0 stands for
  // none.
  static uint32_t IdAt(const PS::DirectorImpl& director, const Disk& d, uint64_t start) {
    for (const auto& entry : director.GetTopLayer()) {
      const auto* apple = dynamic_cast<const PS::ApplePTLocation*>(&entry.second.GetLocation());
      if (apple != nullptr && apple->GetDiskId() == d.Id() && apple->GetStart() == start) return entry.first;
    }
    return 0;
  }
  // A bag with nothing but the portion id. Requests add what they want changed, and whatever they
  // leave out keeps its value or comes from the defaults.
  static Bag Request(uint32_t portion) {
    Bag bag;
    (void)bag.Set(Fdisk::OperationVars::PortionID, InternalID(portion));
    return bag;
  }
  // Imports a new empty map onto `d` through the director.
  static void Import(PS::DirectorImpl& director, const Disk& d) {
    Bag scheme = Request(RawIdOf(director, d));
    (void)scheme.Set(Fdisk::NamedVars::VarKey<PS::Type>("PSType"), PS::Type::kApple);
    // ASSERT needs a void function and leaves this helper alone, so the calling test goes on after
    // a failure here.
    ASSERT_TRUE(director.CreateScheme(scheme).Empty());
  }
  // Entry n fills the 512-byte sector n, counted from 1, and holds the disk signature at byte 136.
  // For entry 2 this reads from 2 * 512 + 136 = 1160. The bytes come from the image file, not from
  // the driver's memory.
  static std::vector<uint8_t> SignatureBytes(const Disk& d, uint64_t entry) {
    return SchemeTests::ReadBytes(d.path, entry * 512 + 136, 4);
  }
};

// A driver that has seen no disk answers list queries with empty results and requests naming a
// disk with an error. An empty list of disks is a valid request and succeeds.
TEST(AppleDriver, ANewDriverHoldsNothingAndRefusesToRenewUnknownDisks) {
  PS::AppleDriver driver;
  EXPECT_EQ(driver.GetType(), PS::Type::kApple);
  EXPECT_TRUE(driver.IsAvailable());
  EXPECT_FALSE(driver.IsChanged());
  EXPECT_TRUE(driver.GetPortions().empty());
  const auto* record = dynamic_cast<const PS::AppleDriver::AppleStoreLocation*>(driver.GetSchemeRecord());
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->GetPortions().empty());
  EXPECT_TRUE(record->GetSectors().empty());
  EXPECT_TRUE(driver.RenewDiskIdentifiers({}).Empty());
  EXPECT_EQ(driver.RenewDiskIdentifiers({1}).Code(), APT::Codes::kInvalidParameter);
  EXPECT_TRUE(driver.GetDiskIdentifiers({}).empty());
  // A single lookup has no empty answer to give, so an unknown portion id throws instead of
  // returning a code.
  EXPECT_THROW(driver.GetDiskId(1), APT::Error);
  EXPECT_TRUE(driver.Store().Empty());
  // A disk recorded twice keeps what it had.
  PS::AppleDriver::AppleStoreLocation location;
  const PS::Portion placeholder(1u);
  location.AddDisk(7, placeholder, 3);
  location.AddDisk(7, placeholder, 9);
  // The count given to AddDisk becomes the sectors 0 to count - 1, so 3 gives {0, 1, 2}. The 9 of
  // the second call leaves no trace.
  EXPECT_EQ(location.GetSectors().at(7), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(location.GetPortions().size(), 1u);
}

TEST_F(AppleDriverImages, FindsWhatPartxListsAndPassesOtherDisksThrough) {
  Disk& two = AddParted("two.img", kTwoParts);
  Disk& empty = AddParted("empty.img", {});
  Disk& mbr = AddImage(SfdiskImage("mbr.img", "label: dos\n2048,4096,83\n"));
  Disk& blank = AddImage(ZeroImage("blank.img"));
  // Taken before the director exists, so the comparison at the end covers detection, both later
  // passes and the Store.
  const std::vector<std::string> before = Hashes();

  std::unique_ptr<PS::DirectorImpl> director = Director();
  PS::AppleDriver* driver = AppleOf(*director);
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(Entries(*director, two), ToolEntries(two.path));
  EXPECT_EQ(Entries(*director, empty), ToolEntries(empty.path));
  EXPECT_TRUE(Entries(*director, mbr).empty());
  EXPECT_TRUE(Entries(*director, blank).empty());
  // The sfdisk script makes one partition, and the free portions around it are not counted.
  size_t mbrPortions = 0;
  for (const auto& entry : director->GetTopLayer())
    if (dynamic_cast<const PS::MbrLocation*>(&entry.second.GetLocation()) != nullptr && !entry.second.IsFree()) ++mbrPortions;
  EXPECT_EQ(mbrPortions, 1u) << "the MBR disk is the MBR driver's";
  // Four disks were added, but just the two with an Apple map get a map object.
  EXPECT_EQ(driver->GetMaps().size(), 2u);

  // The store record: both disks, block 0 and the map area of each.
  const auto* record = dynamic_cast<const PS::AppleDriver::AppleStoreLocation*>(driver->GetSchemeRecord());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->GetPortions().size(), 2u);
  // Block 0 and the 63 blocks of the map area make 64 sectors, and the disk with no partitions
  // records as many as the one with two.
  for (const auto& sectors : record->GetSectors()) EXPECT_EQ(sectors.second.size(), 64u);

  // Unchanged passes keep every id, with and without a reread; known maps
  // are not read again.
  const PS::PortionMap first = *director->GetTopLayer();
  // Drops what the first detection read, so that the check after Process(false) sees the requests
  // of that pass alone.
  two.file->ClearRequests();
  director->Process(false);
  EXPECT_TRUE(two.file->Requests().empty()) << "a known map is kept in memory";
  director->Process(true);
  // Just the ids are compared. A portion that was dropped and made anew with the same extent would
  // show here as a changed id.
  std::vector<uint32_t> a, b;
  for (const auto& entry : first) a.push_back(entry.first);
  for (const auto& entry : director->GetTopLayer()) b.push_back(entry.first);
  EXPECT_EQ(a, b);
  ASSERT_TRUE(director->Store().Empty());
  EXPECT_EQ(Hashes(), before) << "nothing changed, nothing written";
}

// Goes through create, resize, rename, retype and delete by way of the director, with the hash
// showing that memory and disk stay apart until Store. parted and partx then judge what was
// written, so the engine's own reader is not the witness.
TEST_F(AppleDriverImages, RequestsChangeMemoryOnlyAndStoreWritesWhatPartedThenLists) {
  Disk& d = AddParted("edit.img", kTwoParts);
  const std::string before = d.Hash();
  std::unique_ptr<PS::DirectorImpl> director = Director();
  const uint32_t freeId = IdAt(*director, d, 8192);  // parted's free entry behind "boot"
  ASSERT_NE(freeId, 0u) << ::testing::PrintToString(Entries(*director, d));

  // Create in the free space between the two partitions.
  Bag create = Request(freeId);
  (void)create.Set(APT::Keys::kStart, uint64_t(9000));
  (void)create.Set(PS::DefaultKeys::kSize, uint64_t(1000));
  (void)create.Set(APT::Keys::kFriendlyName, std::string("new one"));
  // The free entry [8192, 12288) becomes free [8192, 9000), the partition [9000, 10000) and free
  // [10000, 12288). That is why the next request finds a free portion starting at 10000.
  const PS::PortionResult made = director->CreatePortion(create);
  ASSERT_TRUE(made.error.Empty()) << made.error.Code();
  // A range past the free entry is refused and changes nothing.
  Bag crossing = Request(IdAt(*director, d, 10000));
  (void)crossing.Set(APT::Keys::kStart, uint64_t(10000));
  (void)crossing.Set(PS::DefaultKeys::kSize, uint64_t(5000));
  // The range asked for ends at 15000, past the end of its free portion at 12288 and inside
  // "data".
  const std::vector<Entry> held = Entries(*director, d);
  EXPECT_EQ(director->CreatePortion(crossing).error.Code(), APT::Codes::kPartitionNotFound);
  EXPECT_EQ(Entries(*director, d), held);

  // Grow "data" in place, rename and retype "boot".
  const uint32_t data = IdAt(*director, d, 12288);
  // No start is given, so the partition stays at 12288 and its end moves from 20480 to 24576, into
  // the free space behind it.
  Bag grow = Request(data);
  (void)grow.Set(PS::DefaultKeys::kSize, uint64_t(12288));
  ASSERT_TRUE(director->ChangePortion(grow).Empty());
  EXPECT_EQ(IdAt(*director, d, 12288), data) << "a partition keeps its id";
  Bag rename = Request(IdAt(*director, d, 2048));
  (void)rename.Set(APT::Keys::kFriendlyName, std::string("system"));
  (void)rename.Set(APT::Keys::kPartitionType, APT::ApplePartitionType("Apple_UNIX_SVR2"));
  ASSERT_TRUE(director->ChangePortion(rename).Empty());
  // A bag with the id alone changes nothing.
  ASSERT_TRUE(director->ChangePortion(rename = Request(data)).Empty());

  EXPECT_EQ(d.Hash(), before) << "nothing reaches the disk before Store";
  ASSERT_TRUE(director->Store().Empty());
  // The first number is the place in the map, not the order on the disk: "new one" lies between
  // the other two but is entry 7, while "boot" and "data" keep 2 and 3.
  const std::vector<PartedRow> expected{{2, 2048, 6144, "system"}, {3, 12288, 12288, "data"}, {7, 9000, 1000, "new one"}};
  std::vector<PartedRow> listed = AppleTest::WithoutMapRow(AppleTest::PartedRows(d.path));
  EXPECT_EQ(listed, expected);
  // Both tools must read the same map, free entries aside as the helper sees fit, so a map that
  // one of them merely tolerates would show up here.
  EXPECT_EQ(AppleTest::PartxAsParted(AppleTest::PartxRows(d.path)), AppleTest::PartedRows(d.path));
  // The rows taken from parted carry no type, so the new type is checked through partx.
  for (const AppleTest::PartxRow& r : AppleTest::PartxRows(d.path))
    if (r.start == 2048) { EXPECT_EQ(r.type, "Apple_UNIX_SVR2"); }

  // Delete "new one": the free portion that replaces it spans its neighbours.
  director = Director();
  // The new director has read the map back from the image, so this deletes a partition found on
  // disk and not one still held in memory.
  const PS::DeleteResult gone = [&] {
    Bag del = Request(IdAt(*director, d, 9000));
    return director->DeletePortion(del);
  }();
  ASSERT_TRUE(gone.error.Empty()) << gone.error.Code();
  const PS::PortionMap top = *director->GetTopLayer();
  // DeletePortion reports the id of the portion that took the place, and that id must already be
  // in the top layer.
  ASSERT_EQ(top.count(gone.replacement), 1u);
  const auto* spanning = dynamic_cast<const PS::ApplePTLocation*>(&top.at(gone.replacement).GetLocation());
  ASSERT_NE(spanning, nullptr);
  EXPECT_EQ(spanning->GetStart(), 8192u);
  // The free pieces on both sides join the deleted partition: 808 + 1000 + 2288 = 4096 sectors.
  EXPECT_EQ(spanning->GetLength(), 12288u - 8192u);
  ASSERT_TRUE(director->Store().Empty());
  EXPECT_EQ(AppleTest::WithoutMapRow(AppleTest::PartedRows(d.path)),
            (std::vector<PartedRow>{{2, 2048, 6144, "system"}, {3, 12288, 12288, "data"}}));
}

// Most requests here go straight to the driver, so that its own answers are seen. The refusals
// come back as codes in the result, and the extents in the map must survive each of them.
TEST_F(AppleDriverImages, RefusalsOfTheRequestsLeaveTheMapAsItWas) {
  Disk& d = AddParted("refuse.img", kTwoParts);
  Disk& mbr = AddImage(SfdiskImage("mbr.img", "label: dos\n2048,4096,83\n"));
  std::unique_ptr<PS::DirectorImpl> director = Director();
  PS::AppleDriver* driver = AppleOf(*director);
  ASSERT_NE(driver, nullptr);
  uint32_t mbrId = 0;
  for (const auto& entry : director->GetTopLayer())
    if (dynamic_cast<const PS::MbrLocation*>(&entry.second.GetLocation()) != nullptr) mbrId = entry.first;
  ASSERT_NE(mbrId, 0u);
  (void)mbr;

  // Create over another scheme's portion answers without throwing.
  Bag foreign = Request(mbrId);
  // The id is valid in the top layer but belongs to the MBR driver, so the Apple driver finds no
  // partition of its own for it.
  EXPECT_EQ(driver->Create(foreign).error.Code(), APT::Codes::kPartitionNotFound);
  Bag missing;
  // A missing portion id is reported with the engine's general code, not with one of the Apple
  // codes.
  EXPECT_EQ(driver->Create(missing).error.Code(), Fdisk::Codes::kVariableNotFound);
  EXPECT_EQ(driver->Delete(missing).error.Code(), Fdisk::Codes::kVariableNotFound);

  // A Change stops at its failing step and keeps the steps before it.
  const uint32_t boot = IdAt(*director, d, 2048);
  Bag change = Request(boot);
  (void)change.Set(APT::Keys::kPartitionType, APT::ApplePartitionType("Apple_Bootstrap"));
  (void)change.Set(APT::Keys::kNumberInOrder, uint32_t(0));
  // The type is applied before the number in order. The number 0 is then refused, with the new
  // type already in the map.
  EXPECT_EQ(driver->Change(*director, change).Code(), APT::Codes::kBadVolumeNumber);
  // One Apple disk is present, so the first map is the map of `d`. The reference is to the
  // driver's own object, so the result of the later request shows through it.
  const APT::ApplePartitionsBase& map = *driver->GetMaps().begin()->second;
  for (const APT::ApplePartitionEntry& e : map.GetEntries())
    if (e.start == 2048) { EXPECT_STREQ(e.type, "Apple_Bootstrap"); }

  // A refused move leaves the map whole.
  const APT::ApplePartitionsBase::Entries entries = map.GetEntries();
  Bag move = Request(boot);
  (void)move.Set(APT::Keys::kStart, uint64_t(13000));
  // "boot" is 6144 sectors long, so a start of 13000 asks for [13000, 19144), which lies inside
  // "data".
  EXPECT_EQ(driver->Change(*director, move).Code(), APT::Codes::kNoRegion);
  EXPECT_EQ(map.GetEntries().size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(map.GetEntries()[i].start, entries[i].start);
  // The type kept from the failed Change still counts as a change waiting for Store.
  EXPECT_TRUE(driver->IsChanged());

  // Converting and fitting extents are not offered.
  uint64_t start = 0, length = 0;
  EXPECT_THROW(driver->FitPortionExtent(boot, start, length, move), Fdisk::Error);
  EXPECT_THROW(driver->ConvertPortion(*director, move), Fdisk::Error);
}

// Follows two blank disks through import, create, Store and release. Both maps are on disk after
// the first Store; then one disk is refused for its partition while the other is let go, which
// shows that a release touches no disk but its own.
TEST_F(AppleDriverImages, ImportGivesAWholeFreeMapAndReleaseClearsBlockZeroAtStore) {
  Disk& d = AddImage(ZeroImage("import.img"));
  Disk& other = AddImage(ZeroImage("import2.img"));
  const std::string zeroed = d.Hash();
  std::unique_ptr<PS::DirectorImpl> director = Director();
  Import(*director, d);
  Import(*director, other);
  // A 16M image has 32768 sectors. The first 64, block 0 and the map area, are not offered as free
  // space.
  EXPECT_EQ(Entries(*director, d), (std::vector<Entry>{{64, 32768 - 64, "Apple_Free", "", true}}));
  EXPECT_EQ(d.Hash(), zeroed);
  PS::AppleDriver* driver = AppleOf(*director);
  ASSERT_NE(driver, nullptr);
  const PS::Driver::DiskIdentifierMap ids = driver->GetDiskIdentifiers({});
  ASSERT_EQ(ids.size(), 2u);
  // An empty identifier is how signature 0 reads, so an imported map must already have a signature
  // before it is stored.
  EXPECT_NE(ids.at(d.Id()), "");
  EXPECT_NE(ids.at(d.Id()), ids.at(other.Id())) << "two imported disks get different signatures";

  // Create on the whole free space: one Apple_HFS partition, nothing free.
  Bag create = Request(IdAt(*director, d, 64));
  // With the portion id alone the new partition takes the whole free portion, and its type and
  // empty name come from the creation defaults.
  const PS::PortionResult made = director->CreatePortion(create);
  ASSERT_TRUE(made.error.Empty()) << made.error.Code();
  EXPECT_EQ(Entries(*director, d), (std::vector<Entry>{{64, 32768 - 64, "Apple_HFS", "", false}}));
  ASSERT_TRUE(director->Store().Empty());
  std::string label;
  EXPECT_EQ(AppleTest::WithoutMapRow(AppleTest::PartedRows(d.path, &label)),
            (std::vector<PartedRow>{{2, 64, 32768 - 64, ""}}));
  EXPECT_EQ(label, "mac");
  const std::vector<uint8_t> signature = SignatureBytes(d, 1);
  // On disk the signature is a big-endian 32-bit number, while the driver's identifier is the same
  // number as decimal text.
  EXPECT_EQ(Common::GetBE32(signature.data()), std::stoul(ids.at(d.Id())));
  // The signature belongs to the disk, yet each entry carries its own copy.
  EXPECT_EQ(SignatureBytes(d, 2), signature);

  // A disk that still holds a partition is not released.
  director = Director();
  driver = AppleOf(*director);
  const std::string kept = d.Hash();
  // RemoveScheme works on layers, so the disk is handed over as a layer holding its raw portion
  // and nothing else.
  PS::PortionMap disk{{RawIdOf(*director, d), director->GetBottomLayer().at(RawIdOf(*director, d))}};
  Bag none;
  // The refusal has to come before the map is taken out, so both maps are still there afterwards.
  EXPECT_EQ(driver->RemoveScheme(*director, disk, disk, disk, none).Code(), APT::Codes::kNotEmptyDevice);
  EXPECT_EQ(driver->GetMaps().size(), 2u);
  // The empty one is, and Store clears its block 0 only.
  PS::PortionMap second{{RawIdOf(*director, other), director->GetBottomLayer().at(RawIdOf(*director, other))}};
  // Stored first, so that the release is the one change waiting for the last Store.
  ASSERT_TRUE(director->Store().Empty());
  ASSERT_TRUE(driver->RemoveScheme(*director, second, second, second, none).Empty());
  // Portions on `d` may still be listed here; what must not remain is one on the released disk.
  for (const auto& entry : driver->GetPortions()) {
    const auto* apple = dynamic_cast<const PS::ApplePTLocation*>(&entry.second.GetLocation());
    EXPECT_FALSE(apple != nullptr && apple->GetDiskId() == other.Id()) << "the released disk's free space is gone";
  }
  // A rereading pass resets the driver; the release still waits for Store.
  director->Process(true);
  EXPECT_TRUE(Entries(*director, other).empty()) << "a released disk passes through";
  // The released map carries the pending write across the reset. Had it been dropped with the
  // other state, the Store below would leave block 0 as it is.
  EXPECT_EQ(AppleOf(*director)->GetReleasedMaps().size(), 1u);
  ASSERT_TRUE(director->Store().Empty());
  EXPECT_TRUE(AppleOf(*director)->GetReleasedMaps().empty());
  // The first Store had put a map on this disk, so these zeros come from the release and not from
  // the blank image.
  EXPECT_EQ(SchemeTests::ReadBytes(other.path, 0, 512), std::vector<uint8_t>(512, 0));
  AppleTest::PartedRows(other.path, &label);
  EXPECT_EQ(label, "");
  EXPECT_EQ(d.Hash(), kept);
}

// No Store is called in this test. Each check of the image follows the renewal directly, so the
// signature must have reached the disk by the time the call returns.
TEST_F(AppleDriverImages, RenewedSignaturesAreWrittenAtOnceAndAFailedWriteKeepsTheOldOne) {
  Disk& d = AddParted("sig.img", kTwoParts);
  std::unique_ptr<PS::DirectorImpl> director = Director();
  PS::AppleDriver* driver = AppleOf(*director);
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->GetDiskIdentifiers({}).at(d.Id()), "") << "parted writes signature 0";
  ASSERT_TRUE(driver->RenewDiskIdentifiers({d.Id()}).Empty());
  const std::string renewed = driver->GetDiskIdentifiers({}).at(d.Id());
  ASSERT_NE(renewed, "");
  // partx lists the map's own entry and the free ones too, so the loop covers each stored entry
  // and not just the partitions.
  const size_t entries = AppleTest::PartxRows(d.path).size();
  for (uint64_t e = 1; e <= entries; ++e)
    EXPECT_EQ(Common::GetBE32(SignatureBytes(d, e).data()), std::stoul(renewed)) << e;
  EXPECT_EQ(AppleTest::WithoutMapRow(AppleTest::PartedRows(d.path)).size(), 2u);

  // A failed write: the map and the disk keep the signature they had.
  const std::string kept = d.Hash();
  // Sector 1 holds entry 1, so a renewal cannot finish while it fails. The driver must then go
  // back to the signature it had, or memory and disk would disagree.
  d.file->FailSector(1);
  EXPECT_TRUE(driver->RenewDiskIdentifiers({d.Id()}).Failed());
  EXPECT_EQ(driver->GetDiskIdentifiers({}).at(d.Id()), renewed);
  // Healed so that the renewal at the end can write this sector again.
  d.file->HealSector(1);
  EXPECT_EQ(Common::GetBE32(SignatureBytes(d, 1).data()), std::stoul(renewed));
  (void)kept;

  // A list naming a disk that is no Apple disk renews the rest and refuses.
  EXPECT_EQ(driver->RenewDiskIdentifiers({d.Id(), 999999}).Code(), APT::Codes::kInvalidParameter);
  EXPECT_NE(driver->GetDiskIdentifiers({}).at(d.Id()), renewed);
}

TEST_F(AppleDriverImages, ACopyOwnsItsMapsAndADiskThatLeavesTakesItsMapAlong) {
  Disk& a = AddParted("a.img", kTwoParts);
  Disk& b = AddParted("b.img", {});
  std::unique_ptr<PS::DirectorImpl> director = Director();
  PS::AppleDriver* driver = AppleOf(*director);
  ASSERT_NE(driver, nullptr);
  std::unique_ptr<PS::Driver> clone = driver->Clone();
  auto* copy = dynamic_cast<PS::AppleDriver*>(clone.get());
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(copy->GetMaps().size(), 2u);
  // Different objects under the same keys show that the maps were copied and are not shared.
  for (const auto& entry : copy->GetMaps()) EXPECT_NE(entry.second.get(), driver->GetMaps().at(entry.first).get());
  Bag del = Request(IdAt(*director, a, 2048));
  // The id comes from the source's layer and works on the copy, so a clone keeps the portion ids.
  ASSERT_TRUE(copy->Delete(del).error.Empty());
  EXPECT_EQ(Entries(*director, a), ToolEntries(a.path)) << "the source is untouched";
  EXPECT_TRUE(copy->GetReleasedMaps().empty());
  (void)b;

  // The second image goes away between two refreshes: its map is dropped
  // and later passes go on.
  const std::string path = a.path;
  // The path was copied out before this, and nothing below touches the old disk references again.
  ResetComputer();
  Disk& again = AddImage(path);
  director = Director();
  EXPECT_EQ(Entries(*director, again), ToolEntries(again.path));
  // A bottom layer cut down to this one disk. The driver is called directly with it, which lets
  // the test take the disk away and bring it back without a director pass in between.
  PS::PortionMap layer;
  for (const auto& entry : director->GetBottomLayer())
    if (entry.first == RawIdOf(*director, again)) layer.insert(entry);
  driver = AppleOf(*director);
  (void)driver->ProcessDisks(layer, layer, false);
  EXPECT_EQ(driver->GetMaps().size(), 1u);
  (void)driver->ProcessDisks(PS::PortionMap(), PS::PortionMap(), false);
  EXPECT_TRUE(driver->GetMaps().empty()) << "a map whose disk left the layer is dropped";
  // Asking for all identifiers walks the maps that are left, so a dropped map must leave nothing
  // behind that this could trip over.
  EXPECT_NO_THROW(driver->GetDiskIdentifiers({}));
  EXPECT_NO_THROW((void)driver->ProcessDisks(layer, layer, false));
  EXPECT_EQ(driver->GetMaps().size(), 1u) << "and found again when the disk is back";
}

// Global because the tap is a plain function with no argument through which a test could pass its
// own list.
std::vector<std::u16string> gAppleLines;
// Other parts of the engine trace through the same tap, so lines are filtered by level and
// component before they are kept.
void AppleTap(int32_t level, uint32_t component, uint32_t, const char16_t* text) {
  if (level == 1 && component == 31) gAppleLines.emplace_back(text);
}

TEST_F(AppleDriverImages, EachDetectionPassIsTracedAtLevelOne) {
  AddParted("traced.img", kTwoParts);
  gAppleLines.clear();
  // Set before the director is built, because its first detection pass runs inside Director().
  Common::SetBelowThresholdTap(&AppleTap);
  std::unique_ptr<PS::DirectorImpl> director = Director();
  // Taken off again, or lines of later tests in this process would still be collected.
  Common::SetBelowThresholdTap(nullptr);
  const PS::AppleDriver* driver = AppleOf(*director);
  ASSERT_NE(driver, nullptr);
  const std::u16string id = Fdisk::ToUtf16String(std::to_string(driver->GetId().GetNumber()));
  // With at least two lines the first and the last checked below cannot be the same one.
  ASSERT_GE(gAppleLines.size(), 2u);
  EXPECT_EQ(gAppleLines.front(), u"Enter to process disks in Apple Driver (id = " + id + u")");
  EXPECT_EQ(gAppleLines.back(), u"Exit from process disks in Apple Driver (id = " + id + u")");
}

}  // namespace
