// The sector editor's routines over images the device-table stand-in
// serves, made by sfdisk: what they read is what the image holds, what they
// write is exactly the change made to a copy of the image's bytes, and bad
// requests answer their routine's chain with nothing written.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "component/diskmanager/disk_manager_local.h"
#include "component/sectoria/sectoria_manager_local.h"
#include "engine/core/base/log.h"
#include "tests/api/view/view_testing.h"
#include "tests/support/file_bytes.h"

namespace {

namespace DM = DiskManagementEx;
namespace Codes = DM::SectoriaCodes;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kImageBytes = 16ull << 20;

// A disk layout as sfdisk reads it. Start and size in the script are in sectors, so 2048 sectors
// of 512 bytes and 256 of 4096 both put the partition at 1 MiB, and all three partitions are 4 MiB
// long.
struct Layout {
  const char* name;
  uint32_t sectorSize;
  const char* script;
};
// GoogleTest finds this overload by argument type and prints the layout's name instead of the
// struct's raw bytes.
void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

// Codes of an answer's chain, outermost first.
std::vector<uint32_t> Chain(const Common::Error& e) {
  std::vector<uint32_t> codes;
  // Follows Reason from the outermost error inward until an empty one ends the chain. A refused
  // read thus gives {kReadFailed, kInvalidParameters}: the routine first, then the cause.
  for (Common::Error r = e; !r.Empty(); r = r.Reason()) codes.push_back(r.Code());
  return codes;
}

class SectoriaOnImages : public PlatformTest::LocalComputerTest<>, public ::testing::WithParamInterface<Layout> {
 protected:
  void SetUp() override {
    LocalComputerTest::SetUp();
    image_ = ViewTesting::SfdiskImage(dir_ / "disk.img", kImageBytes, GetParam().script);
    // Bytes the tests can tell apart at every offset.
    Bytes pattern(kImageBytes);
    std::ifstream in(image_, std::ios::binary);
    in.read(reinterpret_cast<char*>(pattern.data()), pattern.size());
    // The first and last MiB stay as sfdisk left them, because partition tables live there; GPT
    // keeps a backup at the disk's end. i * 31 alone repeats every 256 bytes and would make all
    // sectors alike, so i / 4093 adds one every 4093 bytes, out of step with both sector sizes.
    for (uint64_t i = 1 << 20; i < kImageBytes - (1 << 20); ++i) pattern[i] = static_cast<uint8_t>(i * 31 + i / 4093);
    std::ofstream(image_, std::ios::binary | std::ios::in | std::ios::out)
        .write(reinterpret_cast<const char*>(pattern.data()), pattern.size());
    // Each manifest entry is the image's path and its sector size. The image is finished and
    // listed before the computer is opened, and the view is taken last, so the view describes the
    // final layout.
    SetManifest({image_ + " " + std::to_string(GetParam().sectorSize)});
    OpenLocalComputer();
    DM::DiskManagerLocal manager;
    const Common::Error got = manager.GetView(view_, DM::ComputerIdentifier());
    ASSERT_TRUE(got.Empty()) << Fdisk::Log::ErrorToString(got);
    ASSERT_TRUE(view_.Target);
    ASSERT_EQ(view_.Target->Groups.size(), 1u);
    ASSERT_EQ(view_.Target->Groups[0]->Disks.size(), 1u);
    disk_ = view_.Target->Groups[0]->Disks[0]->ID;
    for (const auto& group : view_.Target->Groups)
      for (const auto& space : group->Spaces) {
        if (!space->SpaceVolume) free_ = space->ID;
        if (space->SpaceVolume && !space->SubDisks.empty()) {
          volume_ = space->ID;
          // The volume's first byte on the disk, 1 MiB in these layouts. The tests add it to a
          // volume offset to find the matching place in the image. It starts at 0, so the nonzero
          // assertion below also proves that a volume was found.
          volumeStart_ = space->SubDisks[0]->Start;
        }
      }
    ASSERT_NE(volumeStart_, 0u);
    ASSERT_FALSE(free_ == DM::Guid()) << "the layout leaves a free space";
  }
  void TearDown() override { LocalComputerTest::TearDown(); }

  // Reads the file afresh on each call, so comparisons see what reached the image rather than
  // anything the manager holds.
  Bytes Image() const {
    return TestSupport::FileByteVector(image_);
  }

  DM::SectoriaManagerLocal sectors_;
  DM::View view_;
  std::string image_;
  DM::Guid disk_, volume_, free_;
  uint64_t volumeStart_ = 0;
};

TEST_P(SectoriaOnImages, ReadsWhatTheImageHolds) {
  const uint64_t ss = GetParam().sectorSize;
  const uint64_t last = kImageBytes - ss;
  // A read at last + 10 of ss - 10 bytes ends exactly at the image's end, the highest range that
  // must still succeed. A read of zero bytes must succeed as well.
  const struct {
    const char* what;
    bool volume;
    uint64_t start, size;
  } cases[] = {
      {"inside a sector", false, (1 << 20) + 100, 50},
      {"across sectors", false, (1 << 20) + ss - 7, 3 * ss + 20},
      {"ending in the last sector", false, last + 10, ss - 10},
      {"a volume at its start", true, 0, 2 * ss + 1},
      {"nothing", false, 0, 0},
  };
  const Bytes image = Image();
  for (const auto& c : cases) {
    // The leftover bytes show that Read replaces the buffer: the zero-length case must leave it
    // empty, not holding 1, 2, 3.
    Bytes got{1, 2, 3};
    const Common::Error e = sectors_.Read(view_, c.volume ? volume_ : disk_, got, c.start, c.size);
    ASSERT_TRUE(e.Empty()) << c.what << ": " << Fdisk::Log::ErrorToString(e);
    const uint64_t at = c.start + (c.volume ? volumeStart_ : 0);
    ASSERT_LE(at + c.size, image.size()) << c.what;
    EXPECT_EQ(got, Bytes(image.begin() + at, image.begin() + at + c.size)) << c.what;
  }
}

TEST_P(SectoriaOnImages, WritesFillsAndCopiesChangeExactlyTheirRange) {
  const uint64_t ss = GetParam().sectorSize;
  // A model of the image that every step below changes in memory just as the routine should change
  // the disk. Steps build on each other, so their order matters and a stray write stays visible in
  // the later comparisons.
  Bytes expected = Image();
  const Bytes data(3 * ss + 5, 0xA5);
  // With 512-byte sectors these 1541 bytes start 3 bytes into a sector: 509 bytes of the first,
  // two whole sectors, then 8 bytes of a fourth.
  const Common::Error wrote = sectors_.Write(view_, disk_, data, (2 << 20) + 3);
  ASSERT_TRUE(wrote.Empty()) << ::testing::PrintToString(Chain(wrote));
  std::copy(data.begin(), data.end(), expected.begin() + (2 << 20) + 3);
  EXPECT_TRUE(Image() == expected) << "write";

  // Starting half a sector in, the fill covers 249 whole sectors and half a sector at each end.
  const Common::Error filled = sectors_.Fill(view_, volume_, DM::FillPattern{{0x3C}}, ss / 2, 250 * ss);
  ASSERT_TRUE(filled.Empty()) << ::testing::PrintToString(Chain(filled));
  std::fill_n(expected.begin() + volumeStart_ + ss / 2, 250 * ss, 0x3C);
  EXPECT_TRUE(Image() == expected) << "fill";

  // Overlap has to be judged by place on the disk, not by offset within each object. In the first
  // case the source offset is 1047576 and the target offset is 0, yet the target lies 1000 bytes
  // above the source because the volume starts at 1048576. The second case reverses this: offset
  // 100 in the volume lies above its target on the disk.
  const struct {
    const char* what;
    bool fromVolume, toVolume;
    uint64_t source, target, size;
  } copies[] = {
      {"disk to its volume, overlapping above", false, true, volumeStart_ - 1000, 0, 150 * ss},
      {"volume to its disk, overlapping below", true, false, 100, volumeStart_ - 3 * ss, 120 * ss + 9},
      {"within the disk, target above", false, false, 3 << 20, (3 << 20) + ss + 17, 300 * ss},
      {"within the disk, target below", false, false, (4 << 20) + 77, 4 << 20, 300 * ss},
  };
  for (const auto& c : copies) {
    const Common::Error e = sectors_.Copy(view_, c.fromVolume ? volume_ : disk_, c.source, c.size,
                                          c.toVolume ? volume_ : disk_, c.target);
    ASSERT_TRUE(e.Empty()) << c.what << ": " << ::testing::PrintToString(Chain(e));
    const uint64_t from = c.source + (c.fromVolume ? volumeStart_ : 0);
    const uint64_t to = c.target + (c.toVolume ? volumeStart_ : 0);
    // The ranges overlap, so memmove is needed. It defines the expected result: the target gets
    // the source as it was before the copy began.
    std::memmove(expected.data() + to, expected.data() + from, c.size);
    EXPECT_TRUE(Image() == expected) << c.what;
  }
}

TEST_P(SectoriaOnImages, BadRequestsAnswerTheirRoutinesChainAndWriteNothing) {
  const uint64_t ss = GetParam().sectorSize;
  const Bytes before = Image();
  DM::Guid unknown;
  unknown.data1 = 0x12345678;
  Bytes buf;
  DM::SearchResult found;
  // This is 2^64 - 11. Added to a start of 1 << 20 it wraps to 1048565, which lies inside the
  // image, so a bounds check on the plain sum would let it through.
  const uint64_t huge = ~uint64_t(0) - 10;
  // The routines run while this table is being initialized, in the order written, and the answers
  // are compared afterwards. The single image comparison at the end therefore covers all of the
  // requests. The 4 GiB size is also one whose low 32 bits are zero.
  const struct {
    const char* what;
    Common::Error answer;
    std::vector<uint32_t> chain;
  } cases[] = {
      {"read past the end", sectors_.Read(view_, disk_, buf, kImageBytes - 10, 11),
       {Codes::kReadFailed, Codes::kInvalidParameters}},
      {"read of 4 GiB", sectors_.Read(view_, disk_, buf, 0, uint64_t(1) << 32),
       {Codes::kReadFailed, Codes::kInvalidParameters}},
      {"unknown symbol", sectors_.Read(view_, unknown, buf, 0, 1), {Codes::kReadFailed, Codes::kObjectNotFound}},
      {"free space read", sectors_.Read(view_, free_, buf, 0, 1), {Codes::kReadFailed, Codes::kUnsupportedObject}},
      {"free space fill", sectors_.Fill(view_, free_, DM::FillPattern{{1}}, 0, ss),
       {Codes::kFillFailed, Codes::kUnsupportedObject}},
      {"fill whose size wraps", sectors_.Fill(view_, disk_, DM::FillPattern{{1}}, 1 << 20, huge),
       {Codes::kFillFailed, Codes::kInvalidParameters}},
      {"copy whose size wraps", sectors_.Copy(view_, volume_, 0, huge, disk_, 1 << 20),
       {Codes::kCopyFailed, Codes::kInvalidParameters}},
      {"two-byte fill", sectors_.Fill(view_, disk_, DM::FillPattern{{1, 2}}, 0, ss),
       {Codes::kFillFailed, Codes::kUnsupportedObject}},
      {"empty search pattern", sectors_.Search(view_, disk_, DM::SearchRequest{}, 0, ss, found),
       {Codes::kSearchFailed, Codes::kInvalidParameters}},
  };
  for (const auto& c : cases) EXPECT_EQ(Chain(c.answer), c.chain) << c.what;
  EXPECT_TRUE(Image() == before) << "nothing written";
}

TEST_P(SectoriaOnImages, SearchAnswersTheFirstOccurrenceInTheRange) {
  const uint64_t ss = GetParam().sectorSize;
  const Bytes image = Image();
  // The pattern begins 3 bytes before a sector boundary, so its 513 bytes always cross one.
  const uint64_t at = (5 << 20) + 100 * ss - 3;
  DM::SearchRequest request;
  request.Pattern.assign(image.begin() + at, image.begin() + at + 513);
  DM::SearchResult result;
  ASSERT_TRUE(sectors_.Search(view_, disk_, request, at - 4096, 8192, result).Empty());
  ASSERT_TRUE(result.Position.IsInit);
  // The bytes may occur earlier too: the answer is the first in the range.
  uint64_t first = at - 4096;
  while (!std::equal(request.Pattern.begin(), request.Pattern.end(), image.begin() + first)) ++first;
  // The scan above needs no bound, because the pattern was copied from at and matches there at the
  // latest.
  EXPECT_EQ(result.Position.Value, first);
  request.Pattern.assign(513, 0);
  // Neighboring bytes of the filled area differ by 31 or 32 modulo 256, so a run of zeros can't
  // occur there. The result object is reused, so the search also has to clear the position left by
  // the earlier hit.
  ASSERT_TRUE(sectors_.Search(view_, disk_, request, at + 1, 4096, result).Empty());
  EXPECT_FALSE(result.Position.IsInit) << "nothing found";
}

// The generator at the end makes each layout's name part of the test's name, so names must be
// unique and consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, SectoriaOnImages,
                         ::testing::Values(Layout{"dos512", 512, "label: dos\nstart=2048, size=8192, type=83\n"},
                                           Layout{"gpt512", 512, "label: gpt\nstart=2048, size=8192\n"},
                                           Layout{"dos4096", 4096,
                                                  "label: dos\nsector-size: 4096\nstart=256, size=1024, type=83\n"}),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

}  // namespace
