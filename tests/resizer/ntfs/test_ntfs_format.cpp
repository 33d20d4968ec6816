// New NTFS volumes from the processor's format, checked by the ntfs-3g
// tools: ntfsfix accepts them, ntfsinfo shows the layout, version and label,
// ntfsresize finds nothing wrong and a file copied in reads back.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/endian.h"
#include "common/text.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_format.h"
#include "tests/resizer/ntfs/test_ntfs_format_support.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace NtfsWriterTest;

// 64-bit on purpose: the largest case, 64 * kGiB, is 2^36 and would not fit in 32 bits.
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

// Whether a format of `sectors` sectors is planned, on a device at least as
// large.
bool Plans(const std::string& path, uint32_t sectorSize, uint64_t sectors, uint32_t sectorsPerCluster) {
  // The placement set next replaces the size of the file behind `path`, so one large probe image
  // serves for trying any smaller sector count.
  Destination d(path, sectorSize, false);
  d.processor.SetPlacement(&d.disk, sectorSize, 0, sectors, nullptr, nullptr, nullptr, nullptr);
  try {
    // Only the planning half of a format runs here. A refusal arrives as FormatImpossible and
    // becomes false; any other exception passes through and fails the calling test.
    d.processor.CalculateParameters(FormatParameters(sectorsPerCluster, u""), nullptr);
  } catch (const resizer::FormatImpossible&) {
    return false;
  }
  return true;
}

// The fewest sectors a format accepts.
uint64_t SmallestVolume(const TestSupport::TempDir& dir, uint32_t sectorSize, uint32_t sectorsPerCluster) {
  // Bisects between a refused and an accepted sector count, which relies on every size above the
  // smallest accepted one being accepted too. The upper end is tried first, the lower end of 1
  // sector is taken as refused without a try. With 512-byte sectors the gap starts at 524287 and
  // closes in 19 steps.
  const std::string probe = MakeSparse(dir, "probe.img", 256 * kMiB);
  uint64_t refused = 1;
  uint64_t accepted = 256 * kMiB / sectorSize;
  EXPECT_TRUE(Plans(probe, sectorSize, accepted, sectorsPerCluster));
  while (accepted - refused > 1) {
    // Taking half the difference keeps `middle` strictly between the two ends while they are more
    // than 1 apart, so each step narrows the gap and the loop ends with `refused` == `accepted` -
    // 1.
    const uint64_t middle = refused + (accepted - refused) / 2;
    (Plans(probe, sectorSize, middle, sectorsPerCluster) ? accepted : refused) = middle;
  }
  return accepted;
}

std::string Repeat(const std::string& unit, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += unit;
  return text;
}

// The label as NTFS keeps it: at most 32 UTF-16 units.
std::string KeptLabel(const std::string& label) {
  std::u16string units = Common::ToUtf16(label);
  // Counts UTF-16 units, not bytes or characters: k40Ascii is cut to four times "Volume-" plus
  // "Volu", 28 + 4 units. A character outside the basic plane straddling unit 32 would be split;
  // the labels below have none.
  if (units.size() > 32) units.resize(32);
  return Common::ToUtf8(units);
}

// One volume to format and what to expect of it. The cases fill the fields by position, so a new
// field belongs at the end, with a default. `what` also becomes the test's name and must therefore
// be unique and hold only letters, digits and underscores.
struct Case {
  const char* what;
  uint32_t sectorSize;
  uint64_t bytes;              // 0: the smallest volume accepted
  uint32_t sectorsPerCluster;  // 0: chosen
  std::string label;
  uint32_t expectedSectorsPerCluster;
  // A lower bound passed on as MftRecordCount; 0 asks for no particular number and skips the check
  // on it.
  uint32_t mftRecords = 0;
  bool minimize = false;
};

// Labels below, at and above the 32-unit limit, each length once in ASCII and once with characters
// that take more than one byte in UTF-8. k32Wide is 6 * 5 + 2 = 32 units but more than 32 bytes,
// so a limit applied to bytes would show up as a shortened name.
const std::string k11Ascii = "ELEVENCHARS";
const std::string k32Ascii = Repeat("Abcd", 8);
const std::string k40Ascii = Repeat("Volume-", 5) + "Label";
const std::string k11Wide = u8"Größe-Ärger";
const std::string k32Wide = Repeat(u8"Žluťo", 6) + u8"čk";
const std::string k40Wide = Repeat(u8"Ωμέγα-Ünï", 4) + u8"çødé";

class NtfsFormatTools : public ::testing::TestWithParam<Case> {};

TEST_P(NtfsFormatTools, ToolsAcceptTheNewVolume) {
  const Case& c = GetParam();
  TestSupport::TempDir dir("ntfs-format");
  uint64_t bytes = c.bytes;
  if (bytes == 0) {
    // The search plans with an empty label, while the case itself may carry one: smallest4096
    // formats the size found here with an 11-character label, so that label must not raise the
    // minimum.
    const uint64_t smallest = SmallestVolume(dir, c.sectorSize, c.sectorsPerCluster);
    bytes = smallest * c.sectorSize;
  }
  const std::string image = MakeSparse(dir, "volume.img", bytes);
  resizer::OperationParameters parameters = FormatParameters(c.sectorsPerCluster, Common::ToUtf16(c.label));
  parameters.MftRecordCount = c.mftRecords;
  parameters.MinimizeSize = c.minimize ? 1 : 0;
  // This processor only plans and is never asked to format. FormatImage works from the same
  // parameters, and the plan's figures are then the expected values for both the tools and our
  // reader.
  Destination planned(image, c.sectorSize, false);
  planned.processor.CalculateParameters(parameters, nullptr);
  const resizer::NTFSProcessor& p = planned.processor;
  EXPECT_EQ(p.SectorsPerBlock(), c.expectedSectorsPerCluster);
  const Common::Error error = FormatImage(image, c.sectorSize, parameters);
  ASSERT_FALSE(error.Failed()) << std::hex << error.Code() << " " << TextOf(error);
  if (c.minimize) {
    // The volume ends where its last cluster and the boot sector's copy do.
    EXPECT_LT(p.FileSystemSize() * c.sectorSize, bytes);
    // From here on the file is exactly as long as the planned volume, so the checks below see its
    // last sector as the end of the file.
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(p.FileSystemSize() * c.sectorSize), image});
  }
  // The plan may hold more records than were asked for, but not fewer.
  if (c.mftRecords != 0) EXPECT_GE(p.MftRecordCount(), c.mftRecords);

  EXPECT_EQ(NtfsfixComplaint(image), "");
  const auto info = VolumeInfo(image);
  const uint32_t clusterBytes = c.expectedSectorsPerCluster * c.sectorSize;
  // A record is 1024 bytes unless a sector is larger: 1024 with 512-byte sectors, 4096 with
  // 4096-byte ones. Index blocks follow the same pattern from 4096 bytes up.
  const uint32_t recordBytes = c.sectorSize > 1024 ? c.sectorSize : 1024;
  EXPECT_EQ(info.at("Volume Version"), "1.2");
  EXPECT_EQ(info.at("Volume Name"), KeptLabel(c.label));
  EXPECT_EQ(info.at("Volume Flags"), "0x0000");
  EXPECT_EQ(info.at("Sector Size"), std::to_string(c.sectorSize));
  EXPECT_EQ(info.at("Cluster Size"), std::to_string(clusterBytes));
  EXPECT_EQ(info.at("Index Block Size"), std::to_string(c.sectorSize > 4096 ? c.sectorSize : 4096));
  EXPECT_EQ(info.at("MFT Record Size"), std::to_string(recordBytes));
  EXPECT_EQ(info.at("Volume Size in Clusters"), std::to_string(p.BlockCount()));
  EXPECT_EQ(info.at("LCN of Data Attribute for FILE_MFT"), std::to_string(p.MftCluster()));
  EXPECT_EQ(info.at("LCN of Data Attribute for File_MFTMirr"), std::to_string(p.MftMirrCluster()));

  // Our own reader agrees, in both modes.
  for (const uint32_t mode : {0u, 1u}) {
    // A fresh reader for each mode, so that nothing read in mode 0 can hide a value mode 1 fails
    // to set.
    Destination reader(image, c.sectorSize, false);
    try {
      reader.processor.ReadSuperblock();
      reader.processor.ReadControlStructures(mode, nullptr);
    } catch (const Common::Error& e) {
      ADD_FAILURE() << "mode " << mode << ": " << std::hex << e.Code() << " " << TextOf(e);
      continue;
    }
    EXPECT_EQ(reader.processor.BlockCount(), p.BlockCount()) << mode;
    EXPECT_EQ(reader.processor.SectorsPerBlock(), p.SectorsPerBlock()) << mode;
    EXPECT_EQ(reader.processor.LogFileClusters(), p.LogFileClusters()) << mode;
    EXPECT_EQ(reader.processor.MftRecordCount(), p.MftRecordCount()) << mode;
    EXPECT_EQ(reader.processor.BootFileClusters(), p.BootFileClusters()) << mode;
    EXPECT_EQ(reader.processor.MftCluster(), p.MftCluster()) << mode;
    EXPECT_EQ(reader.processor.MftMirrCluster(), p.MftMirrCluster()) << mode;
    // The needs per cluster size and the free record count are compared in mode 0 only. With 8
    // sectors per cluster the loop covers k = 0 to 4, that is 8 to 128 sectors; with 128 it runs
    // once.
    if (mode == 0) {
      // What the planning said the content needs is what the scan counts,
      // at every cluster size up to 128 sectors.
      for (uint32_t k = 0; (p.SectorsPerBlock() << k) <= 128; ++k)
        EXPECT_EQ(reader.processor.ReqBlocks(k), p.ReqBlocks(k)) << "scale " << k;
      EXPECT_EQ(reader.processor.FreeRecordCount(), p.FreeRecordCount());
    }
    // ntfsinfo follows the count with a share in brackets. Cutting at the bracket leaves the
    // number and one space, which is why a space is added on our side.
    EXPECT_EQ(std::to_string(reader.processor.FreeClusters()) + " ",
              info.at("Free Clusters").substr(0, info.at("Free Clusters").find('(')))
        << mode;
    std::string label;
    Common::Utf16ToUtf8(label, reader.processor.Label());
    EXPECT_EQ(label, KeptLabel(c.label)) << mode;
  }

  const TestSupport::RunResult check = TestSupport::RunProgram({"ntfsresize", "--check", image});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(TestSupport::ToolOutput({"ntfslabel", image}), KeptLabel(c.label) + "\n");

  // The smallest volume has no cluster left for a file.
  if (p.FreeClusters() == 0) return;
  // 38 bytes * 3000 = 114000 bytes, far more than an MFT record holds, so the data has to go into
  // clusters taken from the new cluster bitmap: 223 of them at 512 bytes each.
  const std::string payload = Repeat("payload of a file copied in by ntfscp\n", 3000);
  const std::string source = dir / "payload.txt";
  {
    // The inner scope closes the stream, and so flushes it, before ntfscp opens the file.
    std::ofstream out(source, std::ios::binary);
    out << payload;
  }
  const TestSupport::RunResult copy = TestSupport::RunProgram({"ntfscp", image, source, "payload.txt"});
  ASSERT_EQ(copy.status, 0) << copy.out << copy.err;
  EXPECT_EQ(TestSupport::ToolOutput({"ntfscat", image, "payload.txt"}), payload);
  // Checked again because the copy has changed the MFT, the root index and the bitmaps.
  EXPECT_EQ(NtfsfixComplaint(image), "");
}

// Where the fourth value is 0 the format picks the cluster size, and the sixth pins its choice: 1
// KiB clusters at 600 MiB, and 4 KiB at 64 GiB, which is 8 sectors of 512 bytes or 1 of 4096. The
// last case passes 0 records only to reach `minimize` behind it.
INSTANTIATE_TEST_SUITE_P(
    Volumes, NtfsFormatTools,
    ::testing::Values(
        Case{"smallest512", 512, 0, 0, "", 1}, Case{"smallest4096", 4096, 0, 0, k11Ascii, 1},
        Case{"c1_16MiB", 512, 16 * kMiB, 1, k11Ascii, 1}, Case{"c2_64MiB", 512, 64 * kMiB, 2, k32Ascii, 2},
        Case{"chosen600MiB", 512, 600 * kMiB, 0, k40Ascii, 2}, Case{"c4_1GiB", 512, kGiB, 4, k11Wide, 4},
        Case{"c16_256MiB", 512, 256 * kMiB, 16, k32Wide, 16}, Case{"c32_512MiB", 512, 512 * kMiB, 32, k40Wide, 32},
        Case{"c64_2GiB", 512, 2 * kGiB, 64, "", 64}, Case{"c128_4GiB", 512, 4 * kGiB, 128, k11Ascii, 128},
        Case{"chosen64GiB", 512, 64 * kGiB, 0, k32Ascii, 8}, Case{"s4096_c1_64MiB", 4096, 64 * kMiB, 1, k40Wide, 1},
        Case{"s4096_c16_1GiB", 4096, kGiB, 16, k11Wide, 16}, Case{"s4096_c128_4GiB", 4096, 4 * kGiB, 128, k32Wide, 128},
        Case{"s4096_chosen64GiB", 4096, 64 * kGiB, 0, k40Ascii, 1},
        Case{"records1000", 512, 64 * kMiB, 8, k11Ascii, 8, 1000},
        Case{"s4096_records333", 4096, 64 * kMiB, 2, k11Ascii, 2, 333},
        Case{"minimized", 512, 256 * kMiB, 8, k11Ascii, 8, 0, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

// 512-byte sectors and 4 KiB clusters: the fixed areas sit where the
// format's layout puts them, and the boot sector says so.
TEST(NtfsFormatLayout, FourKilobyteClustersOnSmallSectors) {
  TestSupport::TempDir dir("ntfs-format");
  const std::string image = MakeSparse(dir, "volume.img", 3 * kGiB);
  ASSERT_FALSE(FormatImage(image, 512, FormatParameters(0, u"layout")).Failed());
  const auto info = VolumeInfo(image);
  EXPECT_EQ(info.at("Cluster Size"), "4096");
  EXPECT_EQ(info.at("LCN of Data Attribute for FILE_MFT"), "3");
  EXPECT_EQ(info.at("LCN of Data Attribute for File_MFTMirr"), "49");

  const std::vector<uint8_t> boot = ReadBytes(image, 0, 512);
  // One sector is set aside for the boot sector's copy before dividing: (6291456 - 1) / 8 = 786431
  // whole clusters. They end at sector 6291448, and the copy is in sector 6291455, with 7 unused
  // sectors between.
  const uint64_t clusters = (3 * kGiB / 512 - 1) / 8;
  EXPECT_EQ(Common::GetLE64(&boot[0x28]), clusters * 8);
  // A negative value is a power of two in bytes, here 2^10, needed because a record is smaller
  // than a cluster; a positive one, as for the index blocks below, counts clusters.
  EXPECT_EQ(static_cast<int8_t>(boot[0x40]), -10);  // 1024-byte records
  EXPECT_EQ(boot[0x44], 1);                         // one-cluster index blocks
  EXPECT_EQ(ReadBytes(image, 3 * kGiB - 512, 512), boot) << "the copy lies in the last sector";

  // $UpCase from cluster 7, $AttrDef from 39, the root block at 48.
  const std::string upcase = TestSupport::ToolOutput({"ntfscat", "-i", "10", image});
  // 65536 entries of 2 bytes fill 32 clusters, 7 to 38, so the next area can start at 39.
  ASSERT_EQ(upcase.size(), 131072u);
  EXPECT_EQ(ReadBytes(image, 7 * 4096, 16), std::vector<uint8_t>(upcase.begin(), upcase.begin() + 16));
  // Entry n is the upper case of UTF-16 unit n, hence the doubled index.
  EXPECT_EQ(Common::GetLE16(&upcase[2 * 'a']), 'A');
  // The table opens with an attribute name in little-endian UTF-16, so its first unit is a dollar
  // sign.
  EXPECT_EQ(ReadBytes(image, 39 * 4096, 2), (std::vector<uint8_t>{'$', 0}));
  EXPECT_EQ(ReadBytes(image, 48 * 4096, 4), (std::vector<uint8_t>{'I', 'N', 'D', 'X'}));

  // The root lists the named system files; records 11 to 15 are in use
  // but nameless.
  const std::string listing = TestSupport::ToolOutput({"ntfsls", "-a", "-s", image});
  for (const char* name :
       {"$AttrDef", "$BadClus", "$Bitmap", "$Boot", "$LogFile", "$MFT", "$MFTMirr", "$Quota", "$UpCase", "$Volume"})
    EXPECT_NE(listing.find(name), std::string::npos) << name << " in " << listing;
  const std::string mftBitmap = TestSupport::ToolOutput({"ntfscat", "-i", "0", "-a", "0xb0", image});
  ASSERT_GE(mftBitmap.size(), 2u);
  // One bit per record, lowest first: these two bytes cover records 0 to 15.
  EXPECT_EQ(static_cast<uint8_t>(mftBitmap[0]), 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(mftBitmap[1]), 0xFF);
}

TEST(NtfsFormatLayout, MarkDirtyShowsInTheVolumeFlags) {
  TestSupport::TempDir dir("ntfs-format");
  const std::string image = MakeSparse(dir, "volume.img", 32 * kMiB);
  resizer::OperationParameters p = FormatParameters(0, u"dirty");
  p.MarkDirty = 1;
  ASSERT_FALSE(FormatImage(image, 512, p).Failed());
  // Bit 0 is the dirty flag. Only the number is compared; text after it is cut off.
  EXPECT_EQ(VolumeInfo(image, true).at("Volume Flags").substr(0, 6), "0x0001");
}

TEST(NtfsFormatRefusals, SizesAndClusterFactors) {
  struct Refused {
    const char* what;
    uint32_t sectorSize;
    uint64_t sectors;
    uint32_t sectorsPerCluster;
  };
  TestSupport::TempDir dir("ntfs-format");
  // Each search ends with its result one above a refused size, so the "just below" cases sit right
  // on the border for either sector size.
  const uint64_t smallest512 = SmallestVolume(dir, 512, 0);
  const uint64_t smallest4096 = SmallestVolume(dir, 4096, 0);
  // With 8 sectors per cluster and one sector kept for the boot copy, 8 sectors leave no whole
  // cluster and 9 leave exactly one; both are too few.
  const Refused cases[] = {
      {"sectors below 512 bytes", 256, 1 << 20, 0},
      {"three sectors per cluster", 512, 1 << 20, 3},
      {"256 sectors per cluster", 512, 1 << 22, 256},
      {"exactly one cluster", 512, 8, 8},
      {"one cluster and a sector", 512, 9, 8},
      {"just below the smallest, 512", 512, smallest512 - 1, 0},
      {"just below the smallest, 4096", 4096, smallest4096 - 1, 0},
  };
  for (const Refused& c : cases) {
    resizer::NTFSProcessor p;
    // No disk is given: the refusal has to come from the numbers alone.
    p.SetPlacement(nullptr, c.sectorSize, 0, c.sectors, nullptr, nullptr, nullptr, nullptr);
    try {
      p.CalculateParameters(FormatParameters(c.sectorsPerCluster, u""), nullptr);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const resizer::FormatImpossible& e) {
      // Plans() looks at the exception's type only; the code and text are checked here.
      EXPECT_EQ(e.Code(), 0x70007u) << c.what;
      EXPECT_EQ(TextOf(e), "Format impossible") << c.what;
    } catch (const Common::Error& e) {
      ADD_FAILURE() << c.what << ": " << std::hex << e.Code() << " " << TextOf(e);
    }
  }
}

// Planning reads and writes nothing.
TEST(NtfsFormatRefusals, PlanningLeavesTheImageAlone) {
  TestSupport::TempDir dir("ntfs-format");
  const std::string image = MakeSparse(dir, "volume.img", 64 * kMiB);
  // A real volume gives the hash something to protect. -F is needed because the target is a plain
  // file, not a block device.
  TestSupport::ToolOutput({"mkntfs", "-F", "-Q", "-q", image});
  const std::string before = Sha256(image);
  Destination d(image, 512);
  d.processor.CalculateParameters(FormatParameters(0, u"x"), nullptr);
  // An empty request list also rules out reads, which the hash could not show.
  EXPECT_TRUE(d.disk.Requests().empty());
  EXPECT_EQ(Sha256(image), before);
}

}  // namespace

namespace {

// A volume inside a disk: its boot sector counts the sectors before it, and
// nothing outside its placement is written.
TEST(NtfsFormatLayout, PlacementInsideADisk) {
  TestSupport::TempDir dir("ntfs-format");
  const uint64_t start = 2048;
  const uint64_t sectors = 40000;
  const std::string disk = MakeSparse(dir, "disk.img", (start + sectors + 100) * 512);
  const std::vector<uint8_t> marker(512, 0x5A);
  // Marks the sectors touching the volume on either side, 2047 and 42048, so that a write one
  // sector too far in either direction is noticed.
  WriteBytes(disk, (start - 1) * 512, marker);
  WriteBytes(disk, (start + sectors) * 512, marker);
  {
    TestSupport::FileSimpleDisk file(disk, TestSupport::ScratchDisk(512));
    resizer::NTFSProcessor p;
    p.SetPlacement(&file, 512, start, sectors, nullptr, nullptr, nullptr, nullptr);
    resizer::OperationParameters parameters = FormatParameters(0, u"inside");
    parameters.ExtPartitionStart = 48;
    // Format takes no arguments and works from what the planning left in the processor, so this
    // call has to come first.
    p.CalculateParameters(parameters, nullptr);
    p.Format();
  }
  EXPECT_EQ(ReadBytes(disk, (start - 1) * 512, 512), marker);
  EXPECT_EQ(ReadBytes(disk, (start + sectors) * 512, 512), marker);
  const std::vector<uint8_t> boot = ReadBytes(disk, start * 512, 512);
  // The hidden sectors are counted from ExtPartitionStart, not from the start of the disk: 2048 -
  // 48 = 2000.
  EXPECT_EQ(Common::GetLE32(&boot[0x1C]), start - 48);

  const std::string volume = dir / "volume.img";
  // The tools expect a volume to begin at byte 0 of its file, so it is copied out of the disk
  // first.
  TestSupport::ToolOutput({"dd", "if=" + disk, "of=" + volume, "bs=512", "skip=" + std::to_string(start),
                           "count=" + std::to_string(sectors), "conv=sparse", "status=none"});
  EXPECT_EQ(NtfsfixComplaint(volume), "");
  EXPECT_EQ(TestSupport::ToolOutput({"ntfslabel", volume}), "inside\n");
}

}  // namespace
