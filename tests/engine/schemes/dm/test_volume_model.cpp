// The volume model, column I/O and the plexes without parity.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "tests/engine/schemes/dm/volume_rig.h"
#include "tests/support/error_testing.h"

namespace {

using DmTest::Rig;
using TestSupport::CodeOf;
namespace DM = Fdisk::DM;
using Fdisk::DiskOp;

// Both halves of the message path sit in one object: Notify takes the base message, and Accept on
// its clone calls back the handler for the concrete type. OnSubDiskError then stores a copy by
// value, which stays valid after the clone is freed.
class Messages : public DM::MessageObserver, public DM::MessageReceiver {
 public:
  void Notify(DM::Message* message) override {
    // Visiting the clone rather than the original also exercises Clone: if it lost a field or the
    // concrete type, the checks on `received` would fail. The unique_ptr frees the clone when
    // Notify returns.
    std::unique_ptr<DM::Message> copy(message->Clone());
    copy->Accept(*this);
  }
  void OnSubDiskError(const DM::SubDiskErrorMessage& message) override { received.push_back(message); }
  std::vector<DM::SubDiskErrorMessage> received;
};

TEST(VolumeModel, CompositePlexesAndUnknownIds) {
  Rig rig(1, 64);
  DM::DeviceMapper::Holder volume;
  DM::DeviceMapper::Create(rig.Bag(DM::PlexType::kSimple), rig.map, volume);
  Fdisk::NamedVars::VarContainer composite = rig.Bag(DM::PlexType::kSimple);
  composite.Set(DM::Keys::kComposite, true);
  // A bag marked composite is accepted without a throw but makes no plex. Id 0 stands for that, so
  // a caller must not pass it on to BuildSubDisk as a plex.
  EXPECT_EQ(volume->AddPlex(composite), 0u);
  EXPECT_TRUE(volume->GetPlextor().GetPlexes().empty());
  // A sub disk needs an existing plex. 12345 was never handed out by AddPlex, so the call throws.
  EXPECT_EQ(CodeOf([&] { volume->BuildSubDisk(12345, 0, 0, 10, 1, true); }), 0x102C05u);
  // Without "PlexTypeName", or with a value of another type, no plex.
  EXPECT_EQ(CodeOf([&] { volume->AddPlex(Fdisk::NamedVars::VarContainer()); }), 0x101C03u);
  Fdisk::NamedVars::VarContainer wrong = rig.Bag(DM::PlexType::kRaid5);
  wrong.Set(Fdisk::NamedVars::VarKey<uint64_t>("ChunkSize"), uint64_t(8));
  EXPECT_EQ(CodeOf([&] { volume->AddPlex(wrong); }), 0x100802u);
  // Neither throwing call left a plex behind, so `first` below really is the lowest id in the map.
  EXPECT_TRUE(volume->GetPlextor().GetPlexes().empty());
  // Ids rise with creation, so plexes are visited in creation order.
  const uint32_t first = volume->AddPlex(rig.Bag(DM::PlexType::kSimple));
  const uint32_t second = volume->AddPlex(rig.Bag(DM::PlexType::kSimple));
  EXPECT_LT(first, second);
  EXPECT_EQ(volume->GetPlextor().GetPlexes().begin()->first, first);
  // Moving the volume leaves the source holder empty.
  DM::DeviceMapper::Holder kept;
  DM::DeviceMapper::Take(kept, volume);
  EXPECT_FALSE(volume);
  EXPECT_TRUE(kept);
}

TEST(VolumeModel, AColumnConcatenatesItsSubDisksInTheOrderAdded) {
  Rig rig(2, 400);
  DM::DeviceMapper::Holder volume;
  DM::DeviceMapper::Create(rig.Bag(DM::PlexType::kSimple), rig.map, volume);
  const uint32_t plex = volume->AddPlex(rig.Bag(DM::PlexType::kSimple));
  // B (disk 2, 100 sectors from 200) first, then A (disk 1, 50 from 10).
  volume->BuildSubDisk(plex, 0, 200, 100, 2, true);
  // The order of these two calls sets the column's layout, not the disk ids or the start sectors:
  // column sectors 0 to 99 are B and 100 to 149 are A.
  volume->BuildSubDisk(plex, 0, 10, 50, 1, true);
  const auto& column = dynamic_cast<const DM::SubDiskUnion&>(
      *volume->GetPlextor().FindPlex(plex).GetColumns().begin()->second);
  // Locate returns the index of the sub disk and the sector within it: 120 lies past B's 100
  // sectors, so it is sector 20 of A. 99 is the last sector of B, and 150 is the first one outside
  // 100 + 50.
  EXPECT_EQ(column.Locate(120), (std::pair<uint32_t, uint64_t>(1, 20)));
  EXPECT_EQ(column.Locate(99), (std::pair<uint32_t, uint64_t>(0, 99)));
  EXPECT_EQ(CodeOf([&] { column.Locate(150); }), 0x102C01u);

  std::mt19937 random(3);
  std::vector<uint8_t> bytes = DmTest::RandomBytes(random, 40 * 512);
  DM::FastPlextorIO& io = volume->GetPlextor().GetFastIO();
  rig.disks[0]->image.ClearRequests();
  rig.disks[1]->image.ClearRequests();
  // Column sectors 80 to 119 cross the seam at 100. The first 20 land at 200 + 80 = 280 on disk 2,
  // the other 20 at the start of A, sector 10 of disk 1.
  ASSERT_FALSE(io.IoOp(DiskOp::Write, 80, bytes.data(), 40).Failed());
  // Split into 20 and 20: the end of B, then the start of A.
  ASSERT_EQ(rig.disks[1]->image.Requests().size(), 1u);
  EXPECT_EQ(rig.disks[1]->image.Requests()[0].first, 280u);
  EXPECT_EQ(rig.disks[1]->image.Requests()[0].count, 20u);
  ASSERT_EQ(rig.disks[0]->image.Requests().size(), 1u);
  EXPECT_EQ(rig.disks[0]->image.Requests()[0].first, 10u);
  EXPECT_EQ(rig.disks[0]->image.Requests()[0].count, 20u);
  EXPECT_EQ(rig.Member(1, 280, 20), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 20 * 512));
  EXPECT_EQ(rig.Member(0, 10, 20), std::vector<uint8_t>(bytes.begin() + 20 * 512, bytes.end()));

  // One past the column's end: thrown before anything moves.
  rig.disks[0]->image.ClearRequests();
  // 111 + 40 = 151 against a length of 150. The first 39 sectors are valid and lie in A, so a
  // request issued before the range check would show up on disk 1.
  EXPECT_EQ(CodeOf([&] { io.IoOp(DiskOp::Read, 111, bytes.data(), 40); }), 0x102C01u);
  EXPECT_TRUE(rig.disks[0]->image.Requests().empty());
  // The throw gave the range back: an overlapping request goes on.
  EXPECT_EQ(io.GetRangeLock().Held(), 0u);
  EXPECT_FALSE(io.IoOp(DiskOp::Read, 100, bytes.data(), 10).Failed());
}

TEST(VolumeModel, StripedSectorsGoToTheirColumns) {
  Rig rig(3, 1024);
  rig.Build(rig.Bag(DM::PlexType::kRaid0, 128), 1024);
  struct Case {
    uint64_t first, count;
    std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> pieces;  // member, sector, count
  };
  // With 128-sector chunks over 3 columns a row is 384 sectors. 300 is chunk 2, offset 44, so
  // member 2, sector 44. 400 is chunk 3, offset 16, in the second row, so member 0, sector 128 +
  // 16 = 144. 100 to 199 take the last 28 sectors of chunk 0, then 72 from the start of chunk 1.
  const Case cases[] = {
      {300, 1, {{2, 44, 1}}},
      {400, 1, {{0, 144, 1}}},
      {100, 100, {{0, 100, 28}, {1, 0, 72}}},
  };
  for (const Case& c : cases) {
    for (auto& disk : rig.disks) disk->image.ClearRequests();
    std::vector<uint8_t> bytes(c.count * 512, 0x5A);
    ASSERT_FALSE(rig.Volume(DiskOp::Write, c.first, bytes).Failed());
    // The total over all members catches a stray request to a member that the case does not list,
    // which the loop over the pieces would miss.
    size_t total = 0;
    for (auto& disk : rig.disks) total += disk->image.Requests().size();
    EXPECT_EQ(total, c.pieces.size());
    for (const auto& piece : c.pieces) {
      const auto& requests = rig.disks[std::get<0>(piece)]->image.Requests();
      // This has to be an ASSERT: the next lines read requests[0], which does not exist when the
      // list is empty.
      ASSERT_EQ(requests.size(), 1u) << c.first;
      EXPECT_EQ(requests[0].first, std::get<1>(piece));
      EXPECT_EQ(requests[0].count, std::get<2>(piece));
    }
  }
}

TEST(VolumeModel, AFailedSubDiskIsReportedOnceAndSkippedAfterwards) {
  Rig rig(2, 256);
  Fdisk::WiseObject<Messages> owned(new Messages());
  rig.Build(rig.Bag(DM::PlexType::kRaid0, 16), 256, 8);
  // The volume gets only a weak reference, so `owned` must stay in scope for as long as messages
  // are expected.
  rig.volume->AddObserver(Fdisk::WeakObject<DM::MessageObserver>(Fdisk::WiseObject<DM::MessageObserver>(owned)));
  rig.disks[1]->failing = true;
  std::vector<uint8_t> bytes(32 * 512);
  // With 16-sector chunks, sectors 0 to 15 are on member 0 and 16 to 31 on member 1. The second
  // half fails and a striped plex has no other copy, so the whole request and the volume fail.
  EXPECT_EQ(rig.Volume(DiskOp::Read, 0, bytes).Code(), 0x102C03u);
  EXPECT_EQ(rig.IO().GetStatus(), DM::VolumeStatus::kFailed);
  ASSERT_EQ(owned->received.size(), 1u);
  const DM::SubDiskErrorMessage& message = owned->received[0];
  // Columns count from 0 and disk ids from 1, so the same member is column 1 and disk 2. Start 8
  // and length 256 are the values given to Build.
  EXPECT_EQ(message.column, 1u);
  EXPECT_EQ(message.start, 8u);
  EXPECT_EQ(message.length, 256u);
  EXPECT_EQ(message.diskId, 2u);
  EXPECT_EQ(message.failed, 1u);
  EXPECT_EQ(message.error.Code(), 0x100BADu);
  // The record stays failed: the member is not asked again.
  rig.disks[1]->failing = false;
  rig.disks[1]->image.ClearRequests();
  // Sector 16 is the first one on member 1, so this read needs the failed sub disk at once. It
  // fails although the switch is off again, without a request to the member or a second message.
  EXPECT_EQ(rig.Volume(DiskOp::Read, 16, bytes).Code(), 0x102C03u);
  EXPECT_TRUE(rig.disks[1]->image.Requests().empty());
  EXPECT_EQ(owned->received.size(), 1u);
}

TEST(VolumeModel, ColumnErrorsForUnusableMissingAndGoneDisks) {
  Rig rig(1, 64);
  struct Case {
    uint32_t diskId;
    bool usable;
    uint32_t code;
  };
  // Disk 1 is in the map but its sub disk is built as not usable. Id 9 is not in the map, which
  // holds only id 1. The column tells the two apart by code.
  for (const Case& c : {Case{1, false, 0x102C02}, Case{9, true, 0x101C06}}) {
    DM::DeviceMapper::Holder volume;
    DM::DeviceMapper::Create(rig.Bag(DM::PlexType::kSimple), rig.map, volume);
    const uint32_t plex = volume->AddPlex(rig.Bag(DM::PlexType::kSimple));
    volume->BuildSubDisk(plex, 0, 0, 64, c.diskId, c.usable);
    const auto& column = *volume->GetPlextor().FindPlex(plex).GetColumns().begin()->second;
    std::vector<uint8_t> bytes(512);
    EXPECT_EQ(const_cast<DM::SubIO&>(column).IoOp(DiskOp::Read, 0, bytes.data(), 1).Code(), c.code);
    // The plex turns a column failure into its own code.
    EXPECT_EQ(volume->GetPlextor().FindPlex(plex).GetPlexIO()->IoOp(DiskOp::Read, 0, bytes.data(), 1).Code(),
              0x102C06u);
  }
  // The member gone: the column has no sector size.
  DM::DeviceMapper::Holder volume;
  DM::DeviceMapper::Create(rig.Bag(DM::PlexType::kSimple), rig.map, volume);
  const uint32_t plex = volume->AddPlex(rig.Bag(DM::PlexType::kSimple));
  volume->BuildSubDisk(plex, 0, 0, 64, 1, true);
  // The map holds weak references and the rig's vector the owning ones, so clearing the vector
  // destroys the disk under a finished column. This must come after BuildSubDisk, so that the loss
  // is met by the I/O and not by the building.
  rig.disks.clear();
  std::vector<uint8_t> bytes(512);
  auto& column = *volume->GetPlextor().FindPlex(plex).GetColumns().begin()->second;
  EXPECT_EQ(column.IoOp(DiskOp::Read, 0, bytes.data(), 1).Code(), 0x100C02u);
}

}  // namespace
