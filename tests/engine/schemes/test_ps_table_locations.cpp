// Entries of MBR, GPT and Apple tables: what their type says, how they
// compare, and the window each one reads and writes through.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/guid.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/schemes/ps_location.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using Fdisk::WeakObject;
using Fdisk::WiseObject;
using Fdisk::Platform::DiskRange;
namespace PS = Fdisk::PS;

// A device that answers nothing but its geometry.
class NullDisk : public Fdisk::SimpleDisk {
 public:
  explicit NullDisk(uint32_t sectorSize = 512) { SetGeometry(sectorSize, 1u << 20, Fdisk::Locus{63, 254, 0}); }
};

// A text that does not parse fails the test through EXPECT_TRUE, but the run goes on with whatever
// the guid then holds. ASSERT_TRUE cannot stand here, since it returns without a value and this
// function returns one.
Common::Guid GuidOf(const char* text) {
  Common::Guid guid;
  EXPECT_TRUE(Common::Guid::FromString(guid, text)) << text;
  return guid;
}

const char* const kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
const char* const kEfiSystem = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
const char* const kMsReserved = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";

class TableLocations : public ::testing::Test {
 protected:
  // Start and length are each passed twice: once in the extent, and again as the relative start
  // and the recorded length. Entries from this helper therefore cannot show the two apart; a test
  // that needs them to differ builds its own, as MbrAccessorsAndMoves does with 1000 against 1200.
  // The 100 is the id of the holding portion.
  PS::MbrLocation Mbr(uint32_t type, uint32_t disk = 1, uint64_t start = 2048, uint64_t length = 4096) {
    return PS::MbrLocation(DiskRange(disk, start, length), 100, length, start, type, 1, device_, 0, 0, 0);
  }
  PS::GptLocation Gpt(const char* type, uint64_t attributes = 0, uint32_t disk = 1, uint64_t start = 2048) {
    return PS::GptLocation(disk, 100, start, 4096, Common::Guid(), GuidOf(type), Common::Guid(), device_,
                           attributes, u"data");
  }

  // The fixture holds a strong reference for the whole test, because a table entry refuses to be
  // built over a device that has already gone.
  WiseObject<Fdisk::SimpleDisk> device_{new NullDisk()};
};

TEST_F(TableLocations, MbrTypeIdsGiveInnerSchemesAndFileSystemHints) {
  struct Case {
    uint32_t type;
    uint32_t inner;
    uint32_t hint;
  };
  // No row has both an inner scheme and a hint: a type names either a nested scheme, a likely file
  // system, or nothing. 0x06 is easy to get wrong, as it gives no hint while 0x04 and 0x0E both
  // give 13.
  const Case cases[] = {{0xEE, PS::kGpt, 0}, {0xFD, PS::kMD, 0},  {0x42, PS::kLdm, 0}, {0x01, 0, 13},
                        {0x04, 0, 13},       {0x0E, 0, 13},       {0x06, 0, 0},        {0x07, 0, 10},
                        {0x0B, 0, 14},       {0x0C, 0, 14},       {0x82, 0, 16},       {0x83, 0, 5},
                        {0x05, 0, 0},        {0xFF, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // A fresh entry is needed for each row, since the override set below would otherwise carry
    // over into the next type.
    PS::MbrLocation mbr = Mbr(c.type);
    EXPECT_EQ(mbr.GetInnerTypes(), c.inner);
    EXPECT_EQ(mbr.GetFileSystemHint(), c.hint);
    // An override is reported as it is and silences the hint.
    mbr.SetInnerTypes(PS::kLdm);
    // For type 0x07 the inner types go from 0 to kLdm and the hint falls from 10 to 0. The 0x42
    // row would read the same without the override, so the other rows carry this check.
    EXPECT_EQ(mbr.GetInnerTypes(), static_cast<uint32_t>(PS::kLdm));
    EXPECT_EQ(mbr.GetFileSystemHint(), 0u);
  }
}

TEST_F(TableLocations, GptTypeGuidsGiveInnerSchemesHintsAndTheDataTests) {
  struct Case {
    const char* type;
    uint32_t inner;
    uint32_t hint;
    bool nonData;
    bool reserved;
  };
  // The reserved rows are exactly the three with kLdm, and each of them is also non-data; the
  // reverse does not hold, as the kMD row is non-data without being reserved. A hint does not make
  // an entry data either: the EFI system type suggests 14 and is still non-data. Basic data gives
  // no hint at all, unlike MBR type 0x07.
  const Case cases[] = {
      {"AF9B60A0-1431-4F62-BC68-3311714A69AD", PS::kLdm, 0, true, true},
      {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", PS::kLdm, 0, true, true},
      {kMsReserved, PS::kLdm, 0, true, true},
      {"A19D880F-05FC-4D3B-A006-743F0F84911E", PS::kMD, 0, true, false},
      {"024DEE41-33E7-11D3-9D69-0008C781F39F", PS::kMbr, 0, true, false},
      {"E6D6D379-F507-44C2-A23C-238F2A3DF928", PS::kLvm, 0, true, false},
      {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", 0, 16, true, false},
      {kEfiSystem, 0, 14, true, false},
      {kBasicData, 0, 0, false, false},
      {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", 0, 0, false, false},
      {"48465300-0000-11AA-AA11-00306543ECAC", 0, 0, false, false},
      {"37AFFC90-EF7D-4E96-91C3-2D7AE055B174", 0, 0, false, false},
      {"49F48D82-B10E-11DC-B99B-0019D1879648", 0, 0, false, false},
      {"21686148-6449-6E6F-744E-656564454649", 0, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Built with attributes 0, so the non-data answer here comes from the type GUID alone.
    const PS::GptLocation gpt = Gpt(c.type);
    EXPECT_EQ(gpt.GetInnerTypes(), c.inner);
    EXPECT_EQ(gpt.GetFileSystemHint(), c.hint);
    EXPECT_EQ(gpt.IsNonData(), c.nonData);
    EXPECT_EQ(gpt.IsReserved(), c.reserved);
    // The required-partition attribute makes any entry a non-data one.
    EXPECT_TRUE(Gpt(c.type, 1).IsNonData());
    // The entry starts at 2048, so this value is not taken from its own start, whereas an MBR
    // entry reports the relative start it was given.
    EXPECT_EQ(gpt.GetRelativeStart(), 63u);
    EXPECT_FALSE(gpt.IsMarked());
  }
}

TEST_F(TableLocations, EqualityByKind) {
  // MBR: the extent, disk included; GPT and Apple: start, length and the
  // holding portion, whatever the disk.
  EXPECT_TRUE(Mbr(0x07) == Mbr(0x83));
  EXPECT_FALSE(Mbr(0x07, 1) == Mbr(0x07, 2));
  EXPECT_FALSE(Mbr(0x07, 1, 2048) == Mbr(0x07, 1, 4096));
  // Type, attributes and disk all differ here; start 2048, length 4096 and holder 100 agree, and
  // those alone decide.
  EXPECT_TRUE(Gpt(kBasicData, 0, 1) == Gpt(kEfiSystem, 1, 2));
  EXPECT_FALSE(Gpt(kBasicData, 0, 1, 2048) == Gpt(kBasicData, 0, 1, 34));
  const PS::ApplePTLocation apple(1, 100, 2048, 4096, "Apple_HFS", "Mac", device_);
  const PS::ApplePTLocation appleElsewhere(2, 100, 2048, 4096, "Apple_Free", "", device_);
  // Only the holder differs from the first Apple entry, 101 against 100, which is enough to make
  // them unequal.
  const PS::ApplePTLocation appleOtherHolder(1, 101, 2048, 4096, "Apple_HFS", "Mac", device_);
  EXPECT_TRUE(apple == appleElsewhere);
  EXPECT_FALSE(apple == appleOtherHolder);
  // Never across kinds, though the numbers agree.
  EXPECT_FALSE(Mbr(0x07) == Gpt(kBasicData));
  EXPECT_FALSE(Gpt(kBasicData) == apple);
  EXPECT_FALSE(apple == Mbr(0x07));
  EXPECT_FALSE(Mbr(0x07) == PS::PlainLocation(2048, 4096, 100));
}

TEST_F(TableLocations, SingleExtentsAndTheAppleAnswers) {
  // Large sectors show that ranges are counted in the device's own sectors: start 34 and length
  // 100 come back unscaled, not multiplied by 8 into 512-byte units.
  WiseObject<Fdisk::SimpleDisk> bigSectors(new NullDisk(4096));
  const PS::GptLocation gpt(3, 100, 34, 100, Common::Guid(), GuidOf(kBasicData), Common::Guid(), bigSectors, 0, u"");
  ASSERT_EQ(gpt.GetExtents().size(), 1u);
  EXPECT_EQ(gpt.GetExtent(), DiskRange(3, 34, 100));
  EXPECT_EQ(gpt.GetSize(), 100u);
  const PS::ApplePTLocation apple(4, 100, 1, 63, "Apple_partition_map", "Apple", bigSectors);
  EXPECT_EQ(apple.GetExtent(), DiskRange(4, 1, 63));
  // An Apple entry has no relative start to give and raises an error instead of returning 0, so
  // code that handles locations of mixed kinds must expect the failure.
  EXPECT_EQ(TestSupport::CodeOf([&] { apple.GetRelativeStart(); }), 0x100401u);
  EXPECT_EQ(apple.GetInnerTypes(), 0u);
  EXPECT_EQ(apple.GetFileSystemHint(), 7u);
  EXPECT_TRUE(apple.IsReserved());
}

TEST_F(TableLocations, ConstructionOverAGoneDeviceIsRefused) {
  WeakObject<Fdisk::SimpleDisk> gone;
  {
    // The inner scope holds the only strong reference, so the device dies at its end and leaves
    // the weak one expired. The entries below then fail with 0x100C02, not the 0x100C01 a raw
    // location gives for a gone disk.
    WiseObject<Fdisk::SimpleDisk> device(new NullDisk());
    gone = device;
  }
  EXPECT_EQ(TestSupport::CodeOf([&] { PS::MbrLocation(DiskRange(1, 0, 1), 0, 1, 0, 7, 1, gone, 0, 0, 0); }),
            0x100C02u);
  EXPECT_EQ(TestSupport::CodeOf([&] {
              PS::GptLocation(1, 0, 0, 1, Common::Guid(), Common::Guid(), Common::Guid(), gone, 0, u"");
            }),
            0x100C02u);
  EXPECT_EQ(TestSupport::CodeOf([&] { PS::ApplePTLocation(1, 0, 0, 1, "Apple_HFS", "", gone); }), 0x100C02u);
}

TEST_F(TableLocations, MbrAccessorsAndMoves) {
  // The numbers are distinct so that swapped arguments would show. The checks below reveal the
  // order: holder 7, recorded length 1200, relative start 63, type 0x83, not primary, then slot 5,
  // hidden mode 2, active 1 and the three table words.
  PS::MbrLocation mbr(DiskRange(2, 63, 1000), 7, 1200, 63, 0x83, 0, device_, 5, 2, 1, 11, 22, 33);
  EXPECT_EQ(mbr.GetLowerLayerId(), 7u);
  EXPECT_EQ(mbr.GetContainerId(), 7u);
  EXPECT_FALSE(mbr.IsPrimary());
  EXPECT_TRUE(mbr.IsActive());
  EXPECT_EQ(mbr.GetSlotIndex(), 5u);
  EXPECT_EQ(mbr.GetHiddenMode(), 2u);
  EXPECT_EQ(mbr.GetRecordedLength(), 1200u);
  EXPECT_EQ(mbr.GetLength(), 1000u);
  EXPECT_EQ(mbr.GetTableWord(0), 11u);
  EXPECT_EQ(mbr.GetTableWord(2), 33u);
  // Table words have indexes 0 to 2; index 3 is refused with an error.
  EXPECT_EQ(TestSupport::CodeOf([&] { mbr.GetTableWord(3); }), 0x100404u);

  const WeakObject<Fdisk::SimpleDisk> window = mbr.GetDisk();
  // Moving the entry changes the extent but leaves the relative start at 63. SetLength, in
  // contrast, brings the extent's 1000 and the recorded 1200 to the same 500.
  mbr.SetStart(4096);
  EXPECT_EQ(mbr.GetExtent(), DiskRange(2, 4096, 1000));
  EXPECT_EQ(mbr.GetRelativeStart(), 63u);
  mbr.SetLength(500);
  EXPECT_EQ(mbr.GetExtent(), DiskRange(2, 4096, 500));
  EXPECT_EQ(mbr.GetRecordedLength(), 500u);
  EXPECT_EQ(mbr.GetSize(), 500u);
  EXPECT_EQ(mbr.GetDisk().Lock().get(), window.Lock().get());
  mbr.SetPartitionType(0x07);
  EXPECT_EQ(mbr.GetPartitionType(), 0x07u);
}

TEST_F(TableLocations, GptCompanionsAreCopiedNotShared) {
  const PS::MbrLocation inner = Mbr(0xEE, 1, 1, 8191);
  std::unique_ptr<PS::GptLocation> gpt(new PS::GptLocation(
      1, 100, 34, 4096, GuidOf("11111111-2222-3333-4444-555555555555"), GuidOf(kBasicData),
      GuidOf("66666666-7777-8888-9999-AAAAAAAAAAAA"), device_, 0x8000000000000001ULL, u"Basic data", &inner));
  ASSERT_TRUE(gpt->HasCompanion());
  // The entry keeps a copy of its own, so the caller's companion need not outlive it.
  EXPECT_NE(gpt->GetCompanion(), &inner);
  std::unique_ptr<PS::Location> clone = gpt->Clone();
  const PS::GptLocation& copy = static_cast<const PS::GptLocation&>(*clone);
  ASSERT_TRUE(copy.HasCompanion());
  EXPECT_NE(copy.GetCompanion(), gpt->GetCompanion());
  EXPECT_TRUE(*copy.GetCompanion() == inner);
  // The clone goes first on purpose: if both entries shared one companion, the original would now
  // be pointing at a destroyed object.
  clone.reset();
  ASSERT_TRUE(gpt->HasCompanion());
  EXPECT_TRUE(*gpt->GetCompanion() == inner);
  EXPECT_EQ(gpt->GetName(), u"Basic data");
  EXPECT_EQ(gpt->GetGuid().ToString(), "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(gpt->GetThirdGuid().ToString(), "66666666-7777-8888-9999-AAAAAAAAAAAA");
  gpt->SetCompanion(nullptr);
  EXPECT_FALSE(gpt->HasCompanion());
}

TEST_F(TableLocations, AppleTypeNamesOfThirtyTwoCharactersAreKeptWhole) {
  // The text is exactly 32 characters, and the 33rd byte is for the terminator of the literal.
  // GetPartitionType fills 32 bytes with no room for a terminator, so the result has to be
  // compared by memcmp and not as a C string.
  const char full[33] = "Apple_partition_map_and_more_xyz";
  const PS::ApplePTLocation apple(1, 100, 1, 63, full, "Name", device_);
  char out[32];
  apple.GetPartitionType(out);
  EXPECT_EQ(std::memcmp(out, full, 32), 0);
  // Equal to the map's name over 19 characters only: not the map.
  EXPECT_FALSE(apple.IsReserved());
  const PS::ApplePTLocation map(1, 100, 1, 63, PS::kApplePartitionTypeNames[0], "Apple", device_);
  EXPECT_TRUE(map.IsReserved());
  EXPECT_EQ(apple.GetFriendlyName(), "Name");
}

// The window of a table entry reads and writes exactly the entry's sectors;
// a moved entry keeps its old window, and the entry built anew after the
// change (as a layer rebuild builds it) covers the new range.
TEST(TableLocationWindows, CoverTheEntryAndFollowARebuiltEntry) {
  TestSupport::TempDir dir("corvane-window");
  const std::string image = dir / "disk.img";
  TestSupport::ToolOutput({"truncate", "-s", "8M", image});
  TestSupport::RunResult made = TestSupport::RunProgram(
      {"sfdisk", "--no-reread", "--no-tell-kernel", "-q", image}, std::string("label: dos\nstart=2048, size=2048, type=83\n"));
  ASSERT_EQ(made.status, 0) << made.err;
  WiseObject<TestSupport::FileSimpleDisk> file(new TestSupport::FileSimpleDisk(image, TestSupport::ScratchDisk(512)));
  const WeakObject<Fdisk::SimpleDisk> device{WiseObject<Fdisk::SimpleDisk>(file)};

  PS::MbrLocation entry(DiskRange(1, 2048, 2048), 100, 2048, 2048, 0x83, 1, device, 0, 0, 0);
  // The strong reference keeps this window alive for the comparisons after the entry has changed.
  const WiseObject<Fdisk::SimpleDisk> window = entry.GetDisk().Lock();
  ASSERT_TRUE(window);
  // Window sectors count from 0, so an entry of 2048 sectors ends at 2047, and the write to sector
  // 0 below lands on disk sector 2048.
  EXPECT_EQ(window->GetMaxAbsSector(), 2047u);
  std::vector<uint8_t> mark(512, 0xA5);
  ASSERT_FALSE(window->IoOp(Fdisk::DiskOp::Write, 0, mark.data(), 1).Failed());
  // Past the end of the entry nothing reaches the disk.
  EXPECT_TRUE(window->IoOp(Fdisk::DiskOp::Write, 2048, mark.data(), 1).Failed());

  // The entry moves to 4096 and grows to 3072 sectors.
  entry.SetLength(3072);
  entry.SetStart(4096);
  EXPECT_EQ(entry.GetDisk().Lock().get(), window.get());
  EXPECT_EQ(window->GetMaxAbsSector(), 2047u);
  // Taking the extent from the changed entry is what gives the new window its range of 4096 to
  // 7167, well inside the 16384 sectors of the 8M image.
  const PS::MbrLocation rebuilt(entry.GetExtent(), 100, 3072, 4096, 0x83, 1, device, 0, 0, 0);
  const WiseObject<Fdisk::SimpleDisk> moved = rebuilt.GetDisk().Lock();
  ASSERT_TRUE(moved);
  EXPECT_NE(moved.get(), window.get());
  EXPECT_EQ(moved->GetMaxAbsSector(), 3071u);
  std::vector<uint8_t> last(512, 0x5A);
  ASSERT_FALSE(moved->IoOp(Fdisk::DiskOp::Write, 3071, last.data(), 1).Failed());
  EXPECT_TRUE(moved->IoOp(Fdisk::DiskOp::Write, 3072, last.data(), 1).Failed());

  // dd finds the marks at the absolute sectors of the old start and of the
  // new end.
  auto sectorOf = [&](uint64_t sector) {
    // Reading the image with dd goes round the windows under test, so a wrong offset in them
    // cannot hide itself by being applied to both write and read.
    return TestSupport::ToolOutput({"dd", "if=" + image, "bs=512", "skip=" + std::to_string(sector), "count=1",
                                    "status=none"});
  };
  // The first mark is still at the old start: changing an entry's start moves no data.
  EXPECT_EQ(sectorOf(2048), std::string(512, '\xA5'));
  EXPECT_EQ(sectorOf(4096 + 3071), std::string(512, '\x5A'));
  // Sector 7168 is the first one past the new entry. It still holds the zeros truncate gave it, so
  // the refused write left nothing behind.
  EXPECT_EQ(sectorOf(4096 + 3072), std::string(512, '\0'));
}

}  // namespace
