// The location kinds besides the table entries and the whole disk, the
// visitor, the decorated location and the scheme portion.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk_decorated.h"
#include "engine/schemes/dm/device_mapper.h"
#include "engine/schemes/ps_decorated_location.h"
#include "engine/schemes/ps_location.h"
#include "engine/schemes/ps_portion.h"
#include "tests/fakes/fake_device_mapper.h"
#include "tests/support/error_testing.h"
#include "tests/support/memory_simple_disk.h"

namespace {

using Fdisk::WeakObject;
using Fdisk::WiseObject;
using Fdisk::Platform::DiskRange;
using TestSupport::CodeOf;
namespace PS = Fdisk::PS;
using Ranges = std::set<DiskRange>;

using MemoryDisk = TestSupport::MemorySimpleDisk;

// Takes over the raw pointer, so a caller must hand in a location that nothing else owns. The
// tests give it a released clone or a fresh new.
std::unique_ptr<PS::Location> Own(PS::Location* location) { return std::unique_ptr<PS::Location>(location); }

// One memory disk lies under the locations these helpers build, so a test can compare device
// pointers and read back through disk what went in through a portion's view.
struct Devices {
  WiseObject<Fdisk::SimpleDisk> disk{new MemoryDisk()};

  // Start and length are passed twice, once inside the range and once as separate values, and must
  // agree: the first feeds the extents, the second the relative start that tests compare.
  PS::MbrLocation Mbr(uint64_t start = 63, uint64_t length = 100) const {
    return PS::MbrLocation(DiskRange(1, start, length), 10, length, start, 0x07, 1, disk, 0, 0, 0);
  }
  PS::GptLocation Gpt() const {
    return PS::GptLocation(1, 10, 34, 100, Common::Guid(), Common::Guid(), Common::Guid(), disk, 0, u"");
  }
  PS::ApplePTLocation Apple() const { return PS::ApplePTLocation(1, 10, 1, 63, "Apple_HFS", "", disk); }
};

// Records, by kind name, every visit it gets.
class Recorder : public PS::LocationVisitor {
 public:
  // The overrides take mutable locations. A walk over const locations calls the const overloads
  // instead, so it adds nothing through these functions.
  void Visit(PS::PlainLocation&) override { seen.push_back("plain"); }
  void Visit(PS::LdmLocation&) override { seen.push_back("ldm"); }
  void Visit(PS::RawLocation&) override { seen.push_back("raw"); }
  void Visit(PS::MDLocation&) override { seen.push_back("md"); }
  void Visit(PS::MDLiveLocation&) override { seen.push_back("live"); }
  void Visit(PS::MissingLocation&) override { seen.push_back("missing"); }
  std::vector<std::string> seen;
};

TEST(LocationVisitor, TableEntriesFallBackToThePlainVisitAndOthersDoNothing) {
  const Devices devices;
  PS::MbrLocation mbr = devices.Mbr();
  PS::GptLocation gpt = devices.Gpt();
  PS::ApplePTLocation apple = devices.Apple();
  PS::RawLocation raw(Fdisk::InternalID(4), 10);
  PS::LdmLocation ldm({}, WiseObject<Fdisk::SimpleDisk>(), 0, 0);
  PS::MissingLocation missing(5, 6);
  PS::MDLiveLocation live;
  // The order matters twice: the expected list of the recorder follows it, and the first three are
  // the table entries that the counts of 3 stand for.
  std::vector<PS::Location*> all = {&mbr, &gpt, &apple, &raw, &ldm, &missing, &live};

  // Overriding just the plain overload shows the fallback: the MBR, GPT and Apple entries end up
  // here, while the other four of the seven locations reach visits that do nothing.
  struct PlainOnly : PS::LocationVisitor {
    void Visit(PS::PlainLocation&) override { ++count; }
    int count = 0;
  } plainOnly;
  for (PS::Location* location : all) location->Accept(plainOnly);
  EXPECT_EQ(plainOnly.count, 3);

  // Const locations go through a separate overload with its own fallback, so a visitor that must
  // handle both kinds of walk has to override both.
  struct ConstPlainOnly : PS::LocationVisitor {
    void Visit(const PS::PlainLocation&) override { ++count; }
    int count = 0;
  } constPlainOnly;
  for (const PS::Location* location : all) location->Accept(constPlainOnly);
  EXPECT_EQ(constPlainOnly.count, 3);

  Recorder recorder;
  for (PS::Location* location : all) location->Accept(recorder);
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"plain", "plain", "plain", "raw", "ldm", "missing", "live"}));

  // There is no expectation here on purpose of the result: the walk passes as long as the base
  // visits return without throwing.
  PS::LocationVisitor nothing;
  for (PS::Location* location : all) location->Accept(nothing);

  // Of the seven locations one is a GPT entry, and the detector must return the address of that
  // very object, not of a copy.
  Fdisk::Detector::DeepPsLocation<PS::GptLocation> asGpt;
  for (PS::Location* location : all) location->Accept(asGpt);
  EXPECT_EQ(asGpt.Get(), &gpt);
  // A read-only walk is seen, but hands out nothing to change.
  Fdisk::Detector::DeepPsLocation<PS::RawLocation> asRaw;
  for (const PS::Location* location : all) location->Accept(asRaw);
  EXPECT_EQ(asRaw.Get(), nullptr);
  EXPECT_EQ(asRaw.GetSeen(), &raw);
}

TEST(DummyLocation, FreeSpaceEqualsEverythingAndCannotBeVisited) {
  const Devices devices;
  PS::DummyLocation empty;
  PS::DummyLocation twoRuns({DiskRange(1, 0, 63), DiskRange(1, 1000, 48), DiskRange(2, 5, 5)});
  EXPECT_EQ(empty.GetSize(), 0u);
  // The size is the sum of the runs, across disks as well: 63 + 48 + 5 = 116 sectors.
  EXPECT_EQ(twoRuns.GetSize(), 116u);
  EXPECT_EQ(twoRuns.GetExtents().size(), 3u);
  EXPECT_EQ(twoRuns.GetType(), PS::kFree);
  EXPECT_EQ(twoRuns.GetInnerTypes(), PS::kAllInnerTypes);
  EXPECT_EQ(twoRuns.GetFileSystemHint(), 0u);
  EXPECT_EQ(twoRuns.GetRelativeStart(), 0u);
  EXPECT_FALSE(twoRuns.IsMarked() || twoRuns.IsNonData() || twoRuns.IsReserved());
  // With a dummy on the left the comparison holds whatever stands on the right, even for sizes 0
  // and 116. Equality of locations therefore cannot tell two free areas apart; portions use their
  // ids for that.
  EXPECT_TRUE(empty == twoRuns);
  EXPECT_TRUE(empty == devices.Mbr());
  EXPECT_TRUE(empty == PS::MissingLocation(1, 2));

  Recorder recorder;
  // The two overloads differ: Accept on a mutable dummy throws 0x100401, while the const one
  // returns quietly without calling the visitor. The recorder stays empty after both.
  EXPECT_EQ(CodeOf([&] { twoRuns.Accept(recorder); }), 0x100401u);
  static_cast<const PS::DummyLocation&>(twoRuns).Accept(recorder);
  EXPECT_TRUE(recorder.seen.empty());

  std::vector<uint8_t> sector(512);
  // GetDisk gives a weak reference that has to be locked before use. Free space still has a device
  // behind it, one that answers a read with 0x100403 instead of being null.
  const WiseObject<Fdisk::SimpleDisk> offline = twoRuns.GetDisk().Lock();
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->IoOp(Fdisk::DiskOp::Read, 0, sector.data(), 1).Code(), 0x100403u);
  std::unique_ptr<PS::Location> clone = twoRuns.Clone();
  // The clone refers to the same offline device; it does not make a second one.
  EXPECT_EQ(clone->GetDisk().Lock().get(), offline.get());
  EXPECT_EQ(clone->GetExtents(), twoRuns.GetExtents());
}

TEST(LocationBase, AKindWithoutItsOwnAnswerAllowsEverySchemeInside) {
  EXPECT_EQ(PS::MDLiveLocation().GetInnerTypes(), 0x807Fu);
  EXPECT_EQ(PS::MDLiveLocation().GetFileSystemHint(), 0u);
  // Asking for the start of a kind that has none throws, so a caller cannot mistake a default 0
  // for a real position.
  EXPECT_EQ(CodeOf([] { PS::MDLiveLocation().GetRelativeStart(); }), 0x100401u);
  PS::PlainLocation bare(10, 20, 30);
  // The three constructor arguments come back as start, length and container id. No disk id is
  // passed, so the extent names disk 0.
  EXPECT_EQ(bare.GetExtent(), DiskRange(0, 10, 20));
  EXPECT_EQ(bare.GetContainerId(), 30u);

  // An entry whose extents are not one range has no single extent.
  struct Ranged : PS::PlainLocation {
    explicit Ranged(Ranges ranges) : PS::PlainLocation(0, 1, 0), ranges(std::move(ranges)) {}
    // Overriding this one function is enough to steer GetExtent, which works from the virtual
    // GetExtents. The base was built with start 0 and length 1, yet the last check below gets (2,
    // 5, 1).
    Ranges GetExtents() const override { return ranges; }
    Ranges ranges;
  };
  // No range and two ranges fail with the same code; GetExtent answers when the set holds exactly
  // one.
  EXPECT_EQ(CodeOf([] { Ranged({}).GetExtent(); }), 0x10047Fu);
  EXPECT_EQ(CodeOf([] { Ranged({DiskRange(1, 0, 1), DiskRange(2, 0, 1)}).GetExtent(); }), 0x10047Fu);
  EXPECT_EQ(Ranged({DiskRange(2, 5, 1)}).GetExtent(), DiskRange(2, 5, 1));
}

// The extra value fills the last two fields of the aggregate. Equality has to ignore them, which
// the sameRuns case relies on.
PS::LdmLocation::Extent LdmExtent(uint32_t disk, uint32_t holder, uint64_t start, uint64_t length, uint32_t extra = 0) {
  return PS::LdmLocation::Extent{disk, holder, start, length, extra, extra};
}

TEST(LdmLocation, ExtentsLayoutsEqualityAndClones) {
  const Devices devices;
  PS::LdmLocation ldm({{1, LdmExtent(7, 100, 63, 10)}, {2, LdmExtent(8, 110, 0, 5)}, {3, LdmExtent(7, 100, 63, 10)}},
                      devices.disk, 1, 0);
  // None of the extents above is built with a 2, so the kind is set by the location or the extent
  // type itself and not by the caller.
  for (const auto& entry : ldm.GetExtentMap()) EXPECT_EQ(entry.second.kind, 2u);
  // Extents are kept by key, so those under 1 and 3 both stay although their contents are alike.
  EXPECT_EQ(ldm.GetLdmExtents().size(), 3u);
  // Equal ranges collapse.
  EXPECT_EQ(ldm.GetExtents(), (Ranges{DiskRange(7, 63, 10), DiskRange(8, 0, 5)}));
  EXPECT_EQ(ldm.GetType(), PS::kLdm);
  EXPECT_EQ(ldm.GetInnerTypes(), 0u);
  EXPECT_TRUE(ldm.IsNonData());
  EXPECT_FALSE(ldm.IsMarked());
  EXPECT_EQ(ldm.GetDisk().Lock().get(), devices.disk.get());

  // Pairs of the layout handed to the setter and the one read back. Codes 1 and 2 both turn into
  // 3, while 0, 3, 4 and 5 stay as they are, so GetLayout need not return what SetLayout was
  // given.
  struct Layout {
    uint32_t given, kept;
  };
  for (const Layout& l : {Layout{0, 0}, Layout{1, 3}, Layout{2, 3}, Layout{3, 3}, Layout{4, 4}, Layout{5, 5}}) {
    ldm.SetLayout(l.given);
    EXPECT_EQ(ldm.GetLayout(), l.kept) << l.given;
  }
  // The hint is derived from the partition type: 0x07 yields hint 10.
  ldm.SetPartitionType(0x07);
  EXPECT_EQ(ldm.GetFileSystemHint(), 10u);

  // Disk ids and extra values do not count; keys, starts, lengths and the
  // holding portions do.
  const PS::LdmLocation sameRuns(
      {{1, LdmExtent(9, 100, 63, 10, 5)}, {2, LdmExtent(9, 110, 0, 5, 6)}, {3, LdmExtent(9, 100, 63, 10)}},
      WiseObject<Fdisk::SimpleDisk>(), 0, 1);
  const PS::LdmLocation otherHolder(
      {{1, LdmExtent(7, 101, 63, 10)}, {2, LdmExtent(8, 110, 0, 5)}, {3, LdmExtent(7, 100, 63, 10)}},
      devices.disk, 1, 0);
  const PS::LdmLocation otherKey(
      {{1, LdmExtent(7, 100, 63, 10)}, {2, LdmExtent(8, 110, 0, 5)}, {4, LdmExtent(7, 100, 63, 10)}},
      devices.disk, 1, 0);
  // This pair differs in disk ids (7 and 8 against 9), in extra values, in the device and in the
  // last two constructor arguments, and still compares equal.
  EXPECT_TRUE(ldm == sameRuns);
  // Only the holder under key 1 differs, 101 against 100, and that is enough to make the two
  // unequal.
  EXPECT_FALSE(ldm == otherHolder);
  // The third extent is the same but sits under key 4 instead of 3, so the keys take part in the
  // comparison.
  EXPECT_FALSE(ldm == otherKey);
  // Without extents there is nothing left to differ, and the other constructor arguments do not
  // count.
  EXPECT_TRUE(PS::LdmLocation({}, WiseObject<Fdisk::SimpleDisk>(), 0, 0) ==
              PS::LdmLocation({}, WiseObject<Fdisk::SimpleDisk>(), 1, 1));
  EXPECT_FALSE(ldm == devices.Mbr());

  // The start comes from the first lower-layer location; the clone has its
  // own copies of them.
  EXPECT_EQ(ldm.GetRelativeStart(), 0u);
  // Each released clone passes into a WiseObject, which then owns it. The list order matters,
  // because the front entry supplies the relative start of 2048.
  ldm.SetLowerLayerLocations({WiseObject<PS::Location>(devices.Mbr(2048).Clone().release()),
                              WiseObject<PS::Location>(devices.Mbr(4096).Clone().release())});
  EXPECT_EQ(ldm.GetRelativeStart(), 2048u);
  ldm.SetGroupName("Dg0");
  ldm.SetSystemVolume(true);
  ldm.SetVolumeState(2);
  // The size is a stored value and not a sum: 15 is reported although the three extents add up to
  // 10 + 5 + 10 = 25 sectors.
  ldm.SetSize(15);
  std::unique_ptr<PS::Location> clone = ldm.Clone();
  // The cast is valid because Clone keeps the dynamic type; the base interface offers none of the
  // getters needed below.
  const PS::LdmLocation& copy = static_cast<const PS::LdmLocation&>(*clone);
  EXPECT_EQ(copy.GetRelativeStart(), 2048u);
  EXPECT_NE(copy.GetLowerLayerLocations().front().get(), ldm.GetLowerLayerLocations().front().get());
  EXPECT_EQ(copy.GetGroupInfo().name, "Dg0");
  EXPECT_TRUE(copy.IsSystemVolume());
  EXPECT_EQ(copy.GetVolumeState(), 2u);
  EXPECT_EQ(copy.GetSize(), 15u);
  EXPECT_TRUE(copy.IsNonData());
  EXPECT_TRUE(copy == ldm);
}

TEST(MissingLocation, NeverEqualAndOffline) {
  PS::LdmLocation::GroupInfo group;
  group.name = "Dg0";
  group.finalFlag = 1;
  Common::Guid guid;
  guid.data1 = 0x1234;
  const PS::MissingLocation missing(7, 70, guid, group);
  EXPECT_EQ(missing.GetDiskId(), 7u);
  EXPECT_EQ(missing.GetRawPortionId(), 70u);
  EXPECT_EQ(missing.GetDiskGuid().data1, 0x1234u);
  EXPECT_EQ(missing.GetGroupFlag(), 1u);
  EXPECT_EQ(missing.GetGroupInfo().name, "Dg0");
  // A missing disk still reports one range, of zero length, so its id 7 remains visible while the
  // size is 0.
  EXPECT_EQ(missing.GetExtents(), (Ranges{DiskRange(7, 0, 0)}));
  EXPECT_EQ(missing.GetType(), PS::kNone);
  EXPECT_EQ(missing.GetSize(), 0u);
  EXPECT_EQ(missing.GetInnerTypes(), 0u);
  EXPECT_EQ(CodeOf([&] { missing.GetRelativeStart(); }), 0x100401u);

  std::unique_ptr<PS::Location> clone = missing.Clone();
  // Equality is not reflexive here: the location differs even from itself. Code that looks one up
  // in a list must go by disk id or portion id, not by ==.
  EXPECT_FALSE(missing == missing);
  EXPECT_FALSE(missing == *clone);
  EXPECT_FALSE(*clone == missing);
  // Original and clone share one offline device, which refuses reads and writes alike with
  // 0x100403.
  EXPECT_EQ(clone->GetDisk().Lock().get(), missing.GetDisk().Lock().get());
  std::vector<uint8_t> sector(512);
  EXPECT_EQ(missing.GetDisk().Lock()->IoOp(Fdisk::DiskOp::Read, 0, sector.data(), 1).Code(), 0x100403u);
  EXPECT_EQ(clone->GetDisk().Lock()->IoOp(Fdisk::DiskOp::Write, 0, sector.data(), 1).Code(), 0x100403u);
}

// The md driver's receiver: counts what reaches it and whether it lives.
class Receiver : public PS::MDLocation::MessageReceiver {
 public:
  // The counter is shared, not copied, so the total covers a receiver and its clones and can be
  // read after all of them are gone.
  explicit Receiver(std::shared_ptr<int> messages) : messages_(std::move(messages)) {}
  void OnMessage(Fdisk::DM::Message*) override { ++*messages_; }
  // The new receiver belongs to the caller, as the raw pointer carries no owner with it.
  MessageReceiver* Clone() const override { return new Receiver(messages_); }

 private:
  std::shared_ptr<int> messages_;
};

class MdLocation : public ::testing::Test {
 protected:
  // The device is a key into devices_, while the disk is the id that shows up in the extents.
  // Member(1, 2, 16, 500, 2) thus reads device 2 and yields the range (2, 16, 500).
  static PS::MDMember Member(int32_t index, uint32_t device, uint64_t start = 8, uint64_t size = 1000,
                             uint32_t disk = 1) {
    return PS::MDMember{index, device, start, size, disk};
  }

  // The fixed 128 is the chunk size and 512 the sector size, both checked below. Each call makes a
  // new receiver, but all of them count into messages_.
  std::unique_ptr<PS::MDLocation> Make(uint32_t columns, uint32_t plexType, const std::vector<PS::MDMember>& members,
                                       uint32_t layout = 0, uint64_t size = 4096) {
    return std::unique_ptr<PS::MDLocation>(new PS::MDLocation(
        columns, size, Common::Guid(), plexType, devices_, members, 128, 512, layout,
        std::unique_ptr<PS::MDLocation::MessageReceiver>(new Receiver(messages_))));
  }

  // Lists the columns in the order the sub-disks were added. The log keeps growing from one Make
  // to the next, so a test that builds a second array clears subDisks first.
  std::vector<uint32_t> Columns() const {
    std::vector<uint32_t> columns;
    for (const auto& sub : maker_.log->subDisks) columns.push_back(sub.column);
    return columns;
  }

  // Delivers one message to every live observer of the last volume.
  int Deliver(Fdisk::DM::DeviceMapper& volume) {
    int live = 0;
    for (const WeakObject<Fdisk::DM::MessageObserver>& weak : volume.GetObservers()) {
      // The lock holds the observer alive during Notify; an observer that is already gone yields
      // an empty object and is not counted.
      if (const WiseObject<Fdisk::DM::MessageObserver> observer = weak.Lock()) {
        // A null message is enough, since the receiver counts calls and never looks at the
        // pointer.
        observer->Notify(nullptr);
        ++live;
      }
    }
    return live;
  }

  // While the fixture lives, volumes come from this fake maker. Its log records the plexes, the
  // sub-disks and how many volumes were made and destroyed, and outlives the locations that the
  // tests drop.
  Fakes::ScopedDeviceMapperMaker maker_;
  WiseObject<Fdisk::SimpleDisk> member_{new MemoryDisk()};
  // Device numbers 1 to 4 all lead to the same memory disk. Other numbers are unknown, which the
  // failure tests use with 98 and 99.
  PS::MDLocation::MemberDevices devices_{{1, member_}, {2, member_}, {3, member_}, {4, member_}};
  std::shared_ptr<int> messages_ = std::make_shared<int>(0);
};

TEST_F(MdLocation, LayoutCodesAndParameters) {
  for (uint32_t code : {0u, 1u, 2u, 3u}) {
    // Indexed by the layout code: codes 1 and 2 change places, 0 and 3 map to themselves.
    const uint32_t expected[] = {0, 2, 1, 3};
    std::unique_ptr<PS::MDLocation> md = Make(2, 5, {Member(0, 1), Member(1, 2)}, code);
    const Fdisk::NamedVars::VarContainer& bag = maker_.log->bag;
    EXPECT_EQ(static_cast<uint32_t>(bag.Get(Fdisk::NamedVars::VarKey<Fdisk::DM::LayoutType>("LayoutName"))),
              expected[code]);
    EXPECT_EQ(bag.Get(Fdisk::NamedVars::VarKey<Fdisk::DM::PlexType>("PlexTypeName")), Fdisk::DM::PlexType::kRaid5);
    EXPECT_EQ(bag.Get(Fdisk::NamedVars::VarKey<uint32_t>("ChunkSize")), 128u);
    // Exactly the three variables read above are stored: layout, plex type and chunk size.
    EXPECT_EQ(md->GetParameters().Size(), 3u);
  }
}

TEST_F(MdLocation, StripedMembersBecomeSubDisksOfOnePlex) {
  // Index 1 is absent: it keeps its column, built failed over no member
  // device and as long as the others, so 2 stays the third column.
  Make(3, 0, {Member(2, 3), Member(0, 1)});
  // The location returned by Make is destroyed at once; the checks read the log, which stays. Plex
  // type 0 puts the columns side by side in a single plex.
  EXPECT_EQ(maker_.log->plexes.size(), 1u);
  EXPECT_EQ(Columns(), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(maker_.log->subDisks[0].device, 1u);
  EXPECT_EQ(maker_.log->subDisks[0].flag, 1u);
  // The member starts at sector 8 of its disk, but the sub-disk offset is 0, so the start is not
  // handed on as the offset.
  EXPECT_EQ(maker_.log->subDisks[0].offset, 0u);
  EXPECT_EQ(maker_.log->subDisks[0].size, 1000u);
  // The absent column must not name a device that exists, or I/O could reach a disk that is no
  // part of it. Flag 0 marks it failed; usable members carry 1.
  EXPECT_EQ(devices_.count(maker_.log->subDisks[1].device), 0u);
  EXPECT_EQ(maker_.log->subDisks[1].flag, 0u);
  EXPECT_EQ(maker_.log->subDisks[1].size, 1000u);
  EXPECT_EQ(maker_.log->subDisks[2].device, 3u);
  EXPECT_EQ(maker_.log->subDisks[2].flag, 1u);

  // A negative index sorts before the columns and is left out; members past
  // the last column found follow.
  maker_.log->subDisks.clear();
  // Two columns are asked for, yet three sub-disks result: 0 and 1 fill the columns, 7 lies past
  // them and is added with its own index, and -1 is dropped.
  Make(2, 5, {Member(-1, 4), Member(0, 1), Member(1, 2), Member(7, 3)});
  EXPECT_EQ(Columns(), (std::vector<uint32_t>{0, 1, 7}));

  // Without columns every member is a sub-disk.
  maker_.log->subDisks.clear();
  Make(0, 4, {Member(-1, 4), Member(3, 3), Member(0, 1)});
  // Members are sorted by signed index, so -1 comes first, and the log shows it as an unsigned
  // column with all bits set.
  EXPECT_EQ(Columns(), (std::vector<uint32_t>(
                           {static_cast<uint32_t>(-1), 0u, 3u})));
}

TEST_F(MdLocation, AMirrorGetsAPlexPerMemberEveryOneUsable) {
  Make(0, 1, {Member(2, 3), Member(0, 1), Member(1, 2)});
  // Plex numbers start at 1, hence the i + 1 below. Every mirror member is column 0 of its own
  // plex, since a mirror does not split the data.
  EXPECT_EQ(maker_.log->plexes, (std::vector<uint32_t>{1, 2, 3}));
  ASSERT_EQ(maker_.log->subDisks.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(maker_.log->subDisks[i].plex, i + 1);
    EXPECT_EQ(maker_.log->subDisks[i].column, 0u);
    EXPECT_EQ(maker_.log->subDisks[i].flag, 1u);
  }
}

TEST_F(MdLocation, FailuresLeaveNothingBehind) {
  // Member 0 is fine and member 1 names an unknown device, so the failure comes when a volume
  // already exists.
  EXPECT_EQ(CodeOf([&] { Make(2, 0, {Member(0, 1), Member(1, 99)}); }), 0x101C04u);
  EXPECT_EQ(CodeOf([&] { Make(0, 1, {Member(0, 98)}); }), 0x101C04u);
  // From here the fake volume refuses sub-disks with this code, which must come out of the
  // constructor unchanged.
  maker_.log->failSubDisk = 0x102C05;
  EXPECT_EQ(CodeOf([&] { Make(2, 0, {Member(0, 1)}); }), 0x102C05u);
  // Three failed builds made three volumes, and the equal count of destroyed ones shows that a
  // throwing constructor gives its volume back.
  EXPECT_EQ(maker_.log->made, 3);
  EXPECT_EQ(maker_.log->destroyed, 3);
  // An empty array has no last sector: refused before any volume is made.
  maker_.log->failSubDisk = 0;
  EXPECT_EQ(CodeOf([&] { Make(1, 0, {Member(0, 1)}, 0, 0); }), 0x100404u);
  EXPECT_EQ(maker_.log->made, 3);
  // Without a stand-in the engine's own volume I/O is built.
  Fdisk::DM::DeviceMapper::Maker saved = Fdisk::DM::DeviceMapper::InstalledMaker();
  // InstalledMaker returns a reference to the shared slot, so this changes the maker for everyone.
  // The saved one has to be put back before the test ends, or later volumes would not reach the
  // log.
  Fdisk::DM::DeviceMapper::InstalledMaker() = nullptr;
  // CodeOf gives 0 when nothing is thrown. The count of made volumes then stays at 3, because the
  // fake maker was not asked.
  EXPECT_EQ(CodeOf([&] { Make(1, 0, {Member(0, 1)}); }), 0u);
  EXPECT_EQ(maker_.log->made, 3);
  Fdisk::DM::DeviceMapper::InstalledMaker() = saved;
}

TEST_F(MdLocation, TheDeviceLocusAndAnswers) {
  std::unique_ptr<PS::MDLocation> md = Make(2, 0, {Member(1, 2, 16, 500, 2), Member(0, 1, 8, 500, 1)}, 0, 1000);
  const WiseObject<Fdisk::SimpleDisk> device = md->GetDisk().Lock();
  ASSERT_TRUE(device);
  // The last sector is one less than the size of 1000.
  EXPECT_EQ(device->GetMaxAbsSector(), 999u);
  EXPECT_EQ(device->GetSectorSize(), 512u);
  EXPECT_EQ(md->GetLocus().sector, 4u);
  EXPECT_EQ(md->GetLocus().head, 2u);
  // Four sectors and two heads make 8 sectors per cylinder, so the last cylinder is 1000 / 8 - 1 =
  // 124.
  EXPECT_EQ(md->GetLocus().cylinder, 1000u / 8 - 1);
  // Members were passed as 1, 0 and come back sorted by index.
  EXPECT_EQ(md->GetMembers().front().index, 0);
  EXPECT_EQ(md->GetExtents(), (Ranges{DiskRange(1, 8, 500), DiskRange(2, 16, 500)}));
  EXPECT_EQ(md->GetType(), PS::kMD);
  EXPECT_EQ(md->GetSize(), 1000u);
  EXPECT_EQ(md->GetInnerTypes(), 0u);
  EXPECT_EQ(CodeOf([&] { md->GetRelativeStart(); }), 0x100401u);

  // Seven sectors: (7 >> 3) - 1 wraps to all ones.
  EXPECT_EQ(Make(1, 0, {Member(0, 1)}, 0, 7)->GetLocus().cylinder, ~uint64_t(0));
}

TEST_F(MdLocation, EqualByMemberRangesOnly) {
  std::unique_ptr<PS::MDLocation> a = Make(2, 0, {Member(0, 1, 8, 500, 1), Member(1, 2, 16, 500, 2)});
  // Indexes and device numbers all differ from those of a, and the order is reversed; the two
  // ranges on disks 1 and 2 are the same, which is what counts.
  std::unique_ptr<PS::MDLocation> reordered = Make(2, 0, {Member(5, 3, 16, 500, 2), Member(4, 4, 8, 500, 1)});
  std::unique_ptr<PS::MDLocation> otherDisk = Make(2, 0, {Member(0, 1, 8, 500, 1), Member(1, 2, 16, 500, 3)});
  std::unique_ptr<PS::MDLocation> subset = Make(2, 0, {Member(0, 1, 8, 500, 1)});
  EXPECT_TRUE(*a == *reordered);
  EXPECT_FALSE(*a == *otherDisk);
  EXPECT_FALSE(*a == *subset);
  // The subset is compared from both sides, as a test that merely looked for each left-hand range
  // on the right would pass in this direction.
  EXPECT_FALSE(*subset == *a);
  EXPECT_FALSE(*a == PS::MDLiveLocation());
}

// The clones share the device, the receiver and the observer that joins
// them, so messages arrive as long as any of them lives.
TEST_F(MdLocation, ClonesShareTheDeviceAndKeepTheMessagesFlowing) {
  std::unique_ptr<PS::MDLocation> md = Make(0, 1, {Member(0, 1), Member(1, 2)});
  // A plain pointer that owns nothing. It is valid as long as md or its clone lives, and must not
  // be used after the last of them is reset.
  Fdisk::DM::DeviceMapper* volume = maker_.log->last;
  ASSERT_NE(volume, nullptr);
  // The array has two members but one live observer: messages are joined per volume, not per
  // member.
  EXPECT_EQ(Deliver(*volume), 1);
  EXPECT_EQ(*messages_, 1);

  std::unique_ptr<PS::Location> clone = md->Clone();
  EXPECT_EQ(clone->GetDisk().Lock().get(), md->GetDisk().Lock().get());
  EXPECT_TRUE(*clone == *md);
  // The clone alone must now keep the volume and the observer alive, so nothing is destroyed and
  // the next message still arrives.
  md.reset();
  EXPECT_EQ(maker_.log->destroyed, 0);
  EXPECT_EQ(Deliver(*volume), 1);
  EXPECT_EQ(*messages_, 2);
  clone.reset();
  EXPECT_EQ(maker_.log->destroyed, 1);
}

TEST(LocationDecorated, AnswersAsTheWrappedLocationWithADeviceOfItsOwn) {
  const Devices devices;
  const PS::MbrLocation mbr = devices.Mbr(63, 100);
  std::unique_ptr<Fdisk::SimpleDiskDecorated> device(new Fdisk::SimpleDiskDecorated(devices.disk));
  // The constructor takes the device out of the caller's pointer, which is empty afterwards.
  PS::LocationDecorated decorated(mbr, device);
  EXPECT_FALSE(device);

  Fdisk::Detector::DeepPsLocation<PS::MbrLocation> asMbr;
  decorated.Accept(asMbr);
  ASSERT_NE(asMbr.Get(), nullptr);
  // Accept passes straight through to the wrapped location, so the detector finds the inner copy
  // and not the wrapper.
  EXPECT_EQ(asMbr.Get(), &decorated.GetInner());
  Recorder recorder;
  decorated.Accept(recorder);
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"plain"}));

  EXPECT_EQ(decorated.GetType(), mbr.GetType());
  EXPECT_EQ(decorated.GetSize(), mbr.GetSize());
  EXPECT_EQ(decorated.GetExtents(), mbr.GetExtents());
  EXPECT_EQ(decorated.GetInnerTypes(), mbr.GetInnerTypes());
  EXPECT_EQ(decorated.GetFileSystemHint(), 10u);
  EXPECT_EQ(decorated.GetRelativeStart(), 63u);
  EXPECT_TRUE(decorated == mbr);
  EXPECT_TRUE(mbr == decorated);
  // The device is the one answer that differs: the decorated location returns its own, and GetDisk
  // and GetDecoratedDisk lead to the same object.
  EXPECT_NE(decorated.GetDisk().Lock().get(), mbr.GetDisk().Lock().get());
  EXPECT_EQ(decorated.GetDisk().Lock().get(), decorated.GetDecoratedDisk().Lock().get());

  // AcceptRunTimeType is the way to find the wrapper itself, which Accept hides. A plain MBR
  // location leaves the same detector empty.
  Fdisk::Detector::RunTimeTypeLocation<PS::LocationDecorated> detector;
  decorated.AcceptRunTimeType(detector);
  EXPECT_EQ(detector.Get(), &decorated);
  Fdisk::Detector::RunTimeTypeLocation<PS::LocationDecorated> none;
  PS::MbrLocation plain = devices.Mbr();
  plain.AcceptRunTimeType(none);
  EXPECT_EQ(none.Get(), nullptr);

  // A clone stages on a device of its own.
  std::unique_ptr<PS::Location> clone = decorated.Clone();
  EXPECT_NE(clone->GetDisk().Lock().get(), decorated.GetDisk().Lock().get());
  std::vector<uint8_t> sector(512, 0x11);
  // Staging happens after the clone was made, so the counts of 0 and 1 show that the two devices
  // keep separate sets of staged sectors.
  decorated.GetDecoratedDisk().Lock()->Stage(0, sector.data());
  Fdisk::Detector::RunTimeTypeLocation<PS::LocationDecorated> cloneDetector;
  clone->AcceptRunTimeType(cloneDetector);
  ASSERT_NE(cloneDetector.Get(), nullptr);
  EXPECT_EQ(cloneDetector.Get()->GetDecoratedDisk().Lock()->GetStagedCount(), 0u);
  EXPECT_EQ(decorated.GetDecoratedDisk().Lock()->GetStagedCount(), 1u);
}

TEST(LocationDecorated, ACloneOverAGoneDeviceIsMadeAndFailsOnlyOnIo) {
  const Devices devices;
  WiseObject<Fdisk::SimpleDisk> inner(new MemoryDisk());
  std::unique_ptr<Fdisk::SimpleDiskDecorated> device(new Fdisk::SimpleDiskDecorated(inner));
  // The raw location is a temporary, so the decorated location has to hold a copy of it.
  const PS::LocationDecorated decorated(PS::RawLocation(Fdisk::InternalID(3), 2048), device);
  // This drops the disk although the decorated device refers to it: the device does not keep what
  // lies behind it alive.
  inner.reset();
  std::unique_ptr<PS::Location> clone;
  EXPECT_EQ(CodeOf([&] { clone = decorated.Clone(); }), 0u);
  ASSERT_TRUE(clone);
  std::vector<uint8_t> sector(512);
  EXPECT_TRUE(clone->GetDisk().Lock()->IoOp(Fdisk::DiskOp::Read, 0, sector.data(), 1).Failed());
  // FindRawLocation sees through the wrapper, and the clone still has its inner location when the
  // disk is gone.
  EXPECT_NE(PS::FindRawLocation(*clone), nullptr);
}

TEST(SchemePortion, IdsDecideEqualityAndCopiesShareThem) {
  const Devices devices;
  const PS::Portion a(3, Own(devices.Mbr().Clone().release()), 0, PS::Portion::kViewFull);
  const PS::Portion b(3, Own(devices.Mbr().Clone().release()), 0, PS::Portion::kViewFull);
  // An id is given out late. A new portion has none until something needs it, such as a copy or a
  // comparison.
  EXPECT_FALSE(a.PeekId().IsValid());
  // Copying settles the id on the source first, although the source is const, so both sides end up
  // with the same one.
  const PS::Portion copy(a);
  EXPECT_TRUE(a.PeekId().IsValid());
  EXPECT_EQ(copy.GetId(), a.GetId());
  EXPECT_TRUE(copy.IsEqual(a));
  // Both lie over equal MBR locations, but their ids differ and the ids decide. The comparison
  // also gives b its id.
  EXPECT_FALSE(b.IsEqual(a));
  EXPECT_TRUE(b.PeekId().IsValid());
  EXPECT_EQ(copy.GetDriverId(), 3u);
  EXPECT_EQ(&copy.GetLocation(), &a.GetLocation());

  // Free space: equal exactly when the id is shared.
  const PS::Portion free1(1, Ranges{DiskRange(1, 0, 63)});
  const PS::Portion free2(1, Ranges{DiskRange(1, 0, 63)});
  const PS::Portion freeCopy(free1);
  EXPECT_FALSE(free1.IsEqual(free2));
  EXPECT_TRUE(free1.IsEqual(freeCopy));
  EXPECT_TRUE(free1.IsFree());
  // The 1 passed to the constructor is not a driver id; a portion made from ranges reports that it
  // has no driver.
  EXPECT_EQ(free1.GetDriverId(), PS::Portion::kNoDriver);
  EXPECT_EQ(free1.GetLocation().GetSize(), 63u);

  PS::Portion assigned(free2);
  assigned = a;
  EXPECT_EQ(assigned.GetId(), a.GetId());
  EXPECT_EQ(assigned.GetLocation().GetType(), PS::kMbr);
  const PS::Portion& self = assigned;
  // Self-assignment must leave id and location intact, even though assignment replaces both.
  assigned = self;
  EXPECT_EQ(assigned.GetId(), a.GetId());
  EXPECT_TRUE(assigned.IsEqual(a));

  PS::Portion left(a), right(free2);
  // Swap exchanges the id together with the location, so each identity stays with its contents.
  left.Swap(right);
  EXPECT_EQ(left.GetId(), free2.GetId());
  EXPECT_TRUE(left.IsFree());
  EXPECT_EQ(right.GetId(), a.GetId());
  EXPECT_EQ(right.GetLocation().GetType(), PS::kMbr);
}

// What a portion shows, field by field.
struct PortionFields {
  Fdisk::InternalID id;
  uint32_t driver, flag, mode, type;
  bool free;
  uint64_t size, lastViewSector;
  Ranges extents;
};

PortionFields FieldsOf(const PS::Portion& portion) {
  const WiseObject<Fdisk::SimpleDisk> view = portion.GetDisk().Lock();
  // The values fill the struct by position, so their order must follow the declaration of the
  // fields. Without a view the last sector is given as all ones.
  return {portion.GetId(),
          portion.GetDriverId(),
          portion.GetFlag(),
          portion.GetViewMode(),
          static_cast<uint32_t>(portion.GetLocation().GetType()),
          portion.IsFree(),
          portion.GetLocation().GetSize(),
          view ? view->GetMaxAbsSector() : ~uint64_t{0},
          portion.GetLocation().GetExtents()};
}

void ExpectSameFields(const PortionFields& got, const PortionFields& want) {
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.driver, want.driver);
  EXPECT_EQ(got.flag, want.flag);
  EXPECT_EQ(got.mode, want.mode);
  EXPECT_EQ(got.type, want.type);
  EXPECT_EQ(got.free, want.free);
  EXPECT_EQ(got.size, want.size);
  EXPECT_EQ(got.lastViewSector, want.lastViewSector);
  EXPECT_EQ(got.extents, want.extents);
}

TEST(SchemePortion, ACopyAndAMoveCarryEveryField) {
  const Devices devices;
  using Make = std::function<PS::Portion()>;
  // Each entry builds a new portion on demand. The lambdas refer to devices, which must therefore
  // outlive the list.
  const std::vector<std::pair<const char*, Make>> kinds = {
      {"mbr full", [&] { return PS::Portion(3, Own(devices.Mbr(100, 10).Clone().release()), 0, PS::Portion::kViewFull); }},
      {"gpt read-only",
       [&] { return PS::Portion(7, Own(devices.Gpt().Clone().release()), 0, PS::Portion::kViewReadOnly); }},
      {"apple offline, free flag",
       [&] { return PS::Portion(9, Own(devices.Apple().Clone().release()), 1, PS::Portion::kViewOffline); }},
      {"free ranges", [] { return PS::Portion(1, Ranges{DiskRange(1, 0, 63), DiskRange(2, 5, 7)}); }},
      {"placeholder", [] { return PS::Portion(4u); }},
      {"under an id", [&] {
         return PS::Portion(Fdisk::InternalID(0x7654321), 5, 0, Own(devices.Mbr(200, 20).Clone().release()));
       }}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.first);
    const PS::Portion source = kind.second();
    // Taken before the first copy, so the id read here has to be the one that later copies and
    // moves share.
    const PortionFields want = FieldsOf(source);

    const PS::Portion copied(source);
    ExpectSameFields(FieldsOf(copied), want);
    // Copies share the location object, but each has a view of its own.
    EXPECT_EQ(&copied.GetLocation(), &source.GetLocation());
    EXPECT_NE(copied.GetDisk().Lock().get(), source.GetDisk().Lock().get());
    // The target starts as a placeholder, so a field that the assignment failed to carry would
    // show up as a difference.
    PS::Portion copyAssigned(2u);
    copyAssigned = source;
    ExpectSameFields(FieldsOf(copyAssigned), want);

    // A move takes the location and the view themselves.
    PS::Portion from(source);
    const PS::Location* location = &from.GetLocation();
    // The lock ends with this statement and a bare address remains; it stays valid because the
    // view lives on inside the portion and then moves along with it.
    Fdisk::SimpleDisk* const view = from.GetDisk().Lock().get();
    PS::Portion moved(std::move(from));
    ExpectSameFields(FieldsOf(moved), want);
    EXPECT_EQ(&moved.GetLocation(), location);
    EXPECT_EQ(moved.GetDisk().Lock().get(), view);
    // The moved-from portion takes a new value and carries it.
    from = source;
    ExpectSameFields(FieldsOf(from), want);

    PS::Portion moveAssigned(2u);
    moveAssigned = std::move(moved);
    ExpectSameFields(FieldsOf(moveAssigned), want);
    // Still the address noted before the first move: two moves in a row have passed the same
    // object on.
    EXPECT_EQ(&moveAssigned.GetLocation(), location);
    EXPECT_TRUE(moveAssigned.IsEqual(source));
    // A moved-from portion that is only destroyed.
    PS::Portion dropped(std::move(moveAssigned));
    ExpectSameFields(FieldsOf(dropped), want);
  }

  // A source without an id gets one first and shares it, as a copy does.
  PS::Portion fresh(3, Own(devices.Mbr().Clone().release()), 0, PS::Portion::kViewFull);
  ASSERT_FALSE(fresh.PeekId().IsValid());
  const PS::Portion taken(std::move(fresh));
  EXPECT_TRUE(taken.PeekId().IsValid());
  PS::Portion fresh2(3, Own(devices.Mbr().Clone().release()), 0, PS::Portion::kViewFull);
  PS::Portion target(1u);
  target = std::move(fresh2);
  EXPECT_TRUE(target.PeekId().IsValid());
  // The two sources had no id when they were moved, and each got a different one.
  EXPECT_NE(target.GetId(), taken.GetId());
  // Standard containers such as std::vector move elements when they grow only if the move cannot
  // throw; otherwise they copy, and each copy would need a view of its own.
  static_assert(std::is_nothrow_move_constructible<PS::Portion>::value, "portions move without throwing");
  static_assert(std::is_nothrow_move_assignable<PS::Portion>::value, "portions move without throwing");
}

TEST(SchemePortion, TheViewKeepsItsModeAndReachesTheLocationsDevice) {
  const Devices devices;
  std::vector<uint8_t> sector(512, 0x42);
  std::vector<uint8_t> back(512, 0);
  // A view mode with the codes expected for reading and writing: 0 allows both, 1 refuses writes,
  // 2 refuses both as offline, and 5 is no known mode.
  struct Case {
    uint32_t mode;
    uint32_t read, write;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{1, 0, 0x100402}, Case{2, 0x100403, 0x100403}, Case{5, 0x100401, 0x100401}}) {
    SCOPED_TRACE(c.mode);
    // Building a portion with the unknown mode 5 succeeds; the error 0x100401 comes with the first
    // request.
    const PS::Portion portion(3, Own(devices.Mbr(100, 10).Clone().release()), 0, c.mode);
    const PS::Portion copy(portion);
    EXPECT_EQ(copy.GetViewMode(), c.mode);
    for (const PS::Portion* p : {&portion, &copy}) {
      const WiseObject<Fdisk::SimpleDisk> view = p->GetDisk().Lock();
      ASSERT_TRUE(view);
      // The view numbers its sectors from the start of the entry, so ten sectors end at 9 whatever
      // the position on the disk.
      EXPECT_EQ(view->GetMaxAbsSector(), 9u);
      EXPECT_EQ(view->IoOp(Fdisk::DiskOp::Write, 0, sector.data(), 1).Code(), c.write);
      EXPECT_EQ(view->IoOp(Fdisk::DiskOp::Read, 0, back.data(), 1).Code(), c.read);
    }
    EXPECT_NE(portion.GetDisk().Lock().get(), copy.GetDisk().Lock().get());
  }
  // Written through the window, at the entry's first sector.
  devices.disk->IoOp(Fdisk::DiskOp::Read, 100, back.data(), 1);
  // Sector 0 of the view is sector 100 of the disk, where the entry begins; the write made it
  // there in mode 0.
  EXPECT_EQ(back, sector);

  const PS::Portion free(1, Ranges{DiskRange(1, 0, 63)});
  EXPECT_EQ(free.GetDisk().Lock()->IoOp(Fdisk::DiskOp::Read, 0, back.data(), 1).Code(), 0x100403u);
  // A placeholder has neither ranges nor a device, but its view can be locked and answers as
  // offline, so callers need no special case.
  const PS::Portion placeholder(1u);
  EXPECT_EQ(placeholder.GetDisk().Lock()->IoOp(Fdisk::DiskOp::Read, 0, back.data(), 1).Code(), 0x100403u);
  EXPECT_EQ(placeholder.GetLocation().GetType(), PS::kFree);
}

TEST(SchemePortion, AGoneDeviceShowsAtTheFirstRequest) {
  WiseObject<Fdisk::SimpleDisk> disk(new MemoryDisk());
  std::unique_ptr<Fdisk::SimpleDiskDecorated> decorated(new Fdisk::SimpleDiskDecorated(disk));
  const PS::LocationDecorated location(PS::RawLocation(Fdisk::InternalID(2), 2048), decorated);
  // The decorated device goes with the location, the disk behind it first.
  const PS::Portion portion(3, location.Clone(), 0, PS::Portion::kViewFull);
  disk.reset();
  std::vector<uint8_t> sector(512);
  EXPECT_TRUE(portion.GetDisk().Lock()->IoOp(Fdisk::DiskOp::Read, 0, sector.data(), 1).Failed());

  // A location without a device at all.
  const PS::Portion bare(3, Own(new PS::PlainLocation(0, 1, 0)), 0, PS::Portion::kViewFull);
  // The view exists even when the location has no device, and the request fails with 0x100C02,
  // which sets it apart from the offline code 0x100403.
  EXPECT_EQ(bare.GetDisk().Lock()->IoOp(Fdisk::DiskOp::Read, 0, sector.data(), 1).Code(), 0x100C02u);
}

}  // namespace
