// The small services beside the table drivers: log text conversion, the
// missing portion, the Windows-style clock, the mount-layer registries and
// the emulated snapshot's answers.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "engine/schemes/file_time.h"
#include "engine/schemes/log_text.h"
#include "engine/schemes/mount_registries.h"
#include "engine/schemes/ps_missing_portion.h"
#include "resizer/snapshot_emulation.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

TEST(LogText, ConvertsBothWaysAndWidensBytesThatAreNotUtf8) {
  struct Case {
    std::string narrow;
    std::u16string wide;
  };
  // The accented letter takes two UTF-8 bytes and the euro sign three, yet either is one UTF-16
  // unit. The rows are checked in both directions, so the narrow text of a new row must be valid
  // UTF-8.
  const Case cases[] = {
      {"", u""},
      {"disk 1", u"disk 1"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fdisk::ToUtf16String(c.narrow), c.wide) << c.narrow;
    EXPECT_EQ(Fdisk::ToUtf8String(c.wide), c.narrow) << c.narrow;
  }
  // A lone continuation byte and a cut sequence: every byte one unit.
  EXPECT_EQ(Fdisk::ToUtf16String("a\x80z"), (std::u16string{u'a', 0x80, u'z'}));
  EXPECT_EQ(Fdisk::ToUtf16String("\xC3"), (std::u16string{0xC3}));
}

TEST(MissingPortion, IsAnOfflinePortionOverAMissingLocationThatEqualsNothing) {
  Fdisk::PS::MissingPortion portion(7, 1234, 99, Common::Guid(), Fdisk::PS::LdmLocation::GroupInfo(), 1);
  EXPECT_EQ(portion.GetDriverId(), 7u);
  EXPECT_TRUE(portion.IsFree());
  EXPECT_EQ(portion.GetViewMode(), Fdisk::PS::Portion::kViewOffline);
  const auto* missing = dynamic_cast<const Fdisk::PS::MissingLocation*>(&portion.GetLocation());
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->GetDiskId(), 1234u);
  EXPECT_EQ(missing->GetRawPortionId(), 99u);
  EXPECT_NE(portion.GetId().GetNumber(), 0u);
  // Copied as a plain Portion, which takes the id along; equal ids therefore do not imply IsEqual
  // here.
  const Fdisk::PS::Portion copy(portion);
  EXPECT_EQ(copy.GetId(), portion.GetId());
  EXPECT_FALSE(copy.IsEqual(portion)) << "a missing location equals no location, not even its clone";
  // Built without the trailing arguments the portion is not free, unlike the one above, whose last
  // argument is 1.
  Fdisk::PS::MissingPortion used(7, 1, 2);
  EXPECT_FALSE(used.IsFree());
}

TEST(FileTime, CountsHundredNanosecondsSince1601) {
  // From 1601 to 1970 there are 134774 days, or 11644473600 seconds, and a second has 10000000
  // units of 100 ns.
  EXPECT_EQ(Fdisk::FileTimeFromUnix(0, 0), 116444736000000000ull);
  // One second is 10000000 units and 5 microseconds are 50, hence 10000050.
  EXPECT_EQ(Fdisk::FileTimeFromUnix(1, 5), 116444736000000000ull + 10000050ull);
  // The clock under test is read between two system readings and must lie within them. The bounds
  // are inclusive, as the readings may fall in the same microsecond.
  timeval before{};
  gettimeofday(&before, nullptr);
  const uint64_t now = Fdisk::GetFileTimeNow();
  timeval after{};
  gettimeofday(&after, nullptr);
  EXPECT_GE(now, Fdisk::FileTimeFromUnix(before.tv_sec, before.tv_usec));
  EXPECT_LE(now, Fdisk::FileTimeFromUnix(after.tv_sec, after.tv_usec));
}

class CountedNode : public Fdisk::Mount::HandlerNode {
 public:
  // The counter is written by the destructor, so it must outlive the node; the test declares it
  // ahead of its nodes for that reason.
  explicit CountedNode(int* deaths) : deaths_(deaths) {}
  ~CountedNode() override { ++*deaths_; }

 private:
  int* deaths_;
};

TEST(MountRegistries, StartEmptyAndUnlinkNodesInAnyPosition) {
  // The registries are reached through free functions and shared by the whole process, so a
  // handler left registered by an earlier test would fail these two checks.
  EXPECT_EQ(Fdisk::Mount::GetFallbackHandler(), nullptr);
  EXPECT_EQ(Fdisk::Mount::FirstRegisteredHandler(), nullptr);
  int deaths = 0;
  CountedNode a(&deaths), b(&deaths), c(&deaths), stranger(&deaths);
  // Registration appends: the first node registered stays at the head, and the links follow the
  // order a, b, c.
  for (CountedNode* n : {&a, &b, &c}) Fdisk::Mount::RegisterHandler(n);
  EXPECT_EQ(Fdisk::Mount::FirstRegisteredHandler(), &a);
  EXPECT_EQ(a.next, &b);
  EXPECT_EQ(c.previous, &b);

  Fdisk::Mount::UnregisterHandler(&b);  // middle
  EXPECT_EQ(b.next, nullptr);
  EXPECT_EQ(b.previous, nullptr);
  EXPECT_EQ(a.next, &c);
  EXPECT_EQ(c.previous, &a);
  Fdisk::Mount::UnregisterHandler(&stranger);  // not in the list: left alone
  EXPECT_EQ(a.next, &c);
  Fdisk::Mount::UnregisterHandler(&a);  // first
  EXPECT_EQ(Fdisk::Mount::FirstRegisteredHandler(), &c);
  EXPECT_EQ(c.previous, nullptr);
  Fdisk::Mount::UnregisterHandler(&c);  // last and only
  EXPECT_EQ(Fdisk::Mount::FirstRegisteredHandler(), nullptr);
  // Checked while the four nodes are still in scope, since leaving it destroys them and raises the
  // count.
  EXPECT_EQ(deaths, 0) << "unlinking destroys nothing";
}

TEST(SnapshotEmulation, AnswersEverySnapshotOnlyRequestAsUnsupportedAndReadsThroughTheVolume) {
  TestSupport::TempDir dir("corvane-snapshot");
  const std::string path = dir.Path() + "/volume.img";
  // truncate makes a file without written data, which reads as zeros; 1 MiB is 2048 sectors of 512
  // bytes, so the last sector is 2047.
  TestSupport::ToolOutput({"truncate", "-s", "1M", path});
  Fdisk::WiseObject<Fdisk::SimpleDisk> volume(new TestSupport::FileSimpleDisk(path, 512, false));
  // The snapshot gets a weak reference, so `volume` stays the owner and decides how long the disk
  // lives.
  resizer::SnapshotEmulation snapshot{Fdisk::WeakObject<Fdisk::SimpleDisk>(volume)};
  Fdisk::SnapshotVolume& face = snapshot;
  Fdisk::ChangeTracking& tracking = snapshot;

  EXPECT_EQ(face.GetCreationTime(), 0u);
  EXPECT_EQ(face.GetSnapshotDisk(), &snapshot);
  EXPECT_EQ(face.GetSnapshotKind(), 0u);
  EXPECT_EQ(face.GetSnapshotHandle(), 0u);
  EXPECT_EQ(face.GetProviderState(), 0u);
  EXPECT_EQ(tracking.GetTrackingGeneration(), 0u);

  std::u16string path16;
  std::vector<Fdisk::Platform::DiskRange> changed;
  std::list<std::u16string> volumes;
  // The calls run while this table is being filled, in row order; the loop below merely compares
  // the errors they returned.
  const struct {
    Common::Error error;
    uint32_t code;
    const char16_t* text;
  } refusals[] = {
      {face.SetSnapshotHandle(1), 0x102002, u"Snapshot handle setting is not supported."},
      {face.SetVssParameters(0, 0), 0x10200B, u"Setting VSS snapshot parameters is not supported."},
      {face.GetInternalPath(path16), 0x10200E, u"Getting a snapshot internal path is not supported."},
      {face.OptimizeForExt(0), 0x10200A, u"Snapshot optimization for Ext2/Ext3 is not supported."},
      {tracking.GetChangedBlocks(changed), 0x10200C, u"Changed Block Tracking (CBT) is not supported."},
      {face.GetVolumeList(volumes), 0x102010, u"Getting the list of volumes is not supported."},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(r.error.Code(), r.code);
    EXPECT_EQ(r.error.Text(), r.text);
  }

  EXPECT_EQ(snapshot.GetSectorSize(), 512u);
  EXPECT_EQ(snapshot.GetMaxAbsSector(), 2047u);
  // Filled with 0xFF beforehand, so that the zeros found afterwards must have come from the read.
  std::vector<uint8_t> sector(512, 0xFF);
  EXPECT_FALSE(snapshot.IoOp(Fdisk::DiskOp::Read, 3, sector.data(), 1).Failed());
  EXPECT_EQ(sector, std::vector<uint8_t>(512, 0));
  // Dropping the owner makes the same read that has just succeeded fail with a code of its own. It
  // has to come last, because the reads above need the volume.
  volume.reset();
  EXPECT_EQ(snapshot.IoOp(Fdisk::DiskOp::Read, 3, sector.data(), 1).Code(), 0x100C01u);
}

}  // namespace
