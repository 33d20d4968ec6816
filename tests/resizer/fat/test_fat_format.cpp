// Formatting FAT12, FAT16 and FAT32 volumes: the planned layout is what
// minfo reads, fsck.fat finds nothing to complain about, and the bytes of
// the new volume are checked against the format itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/fat/fat32_processor.h"
#include "resizer/fat/fat_parameters.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "tests/fakes/fake_fs_processor.h"
#include "tests/resizer/fat/test_fat_format_support.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace FatFormatTest;

// Volumes are planned and formatted by the FAT processors on sparse image files, then judged by
// readers that share no state with the formatting processor. FormatParameters and FormatImage turn
// a table row into a written image; CheckFormat compares the planned numbers with fsck.fat, the
// raw bytes, a second processor and minfo, in that order. Other tests stop after
// CalculateParameters to check refusals, default layouts and cluster counts near the FAT12 limit,
// and the last one goes through Execute with a partition record. Placement comes first, then the
// plan, then Format, because each step works from the one before.
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kGiB = kMiB << 10;

// One row of the layout tables: what to ask for and what fsck.fat must then report. Sizes are in
// bytes, while blockSize counts sectors, so 8 at a sector size of 512 asks for 4 KiB clusters. A
// null label means none is given, and enable64K must be set for rows of 128 sectors per cluster.
struct FormatCase {
  const char* name;
  bool fat32;
  uint64_t bytes;
  uint32_t sectorSize;
  uint32_t blockSize;  // 0: the processor chooses
  uint8_t fats;        // 0: default
  const char16_t* label;
  uint32_t entryBits;  // what fsck.fat must read
  bool enable64K;
};

// FAT12 has no class of its own: FAT16Processor plans it too, and the entry width follows from the
// planned cluster count. That is why a FAT12 row has fat32 false and is told apart by entryBits
// alone.
std::unique_ptr<resizer::FATProcessor> NewProcessor(bool fat32) {
  if (fat32) return std::unique_ptr<resizer::FATProcessor>(new resizer::FAT32Processor());
  return std::unique_ptr<resizer::FATProcessor>(new resizer::FAT16Processor());
}

// Kind 14 goes with FAT32Processor and 13 with FAT16Processor, so this choice has to match
// NewProcessor's. Zero in BlockSize or FATCount is passed on as it is and leaves the choice to the
// plan.
resizer::OperationParameters FormatParameters(const FormatCase& c) {
  resizer::OperationParameters p(c.fat32 ? 14 : 13);
  p.Enable64KClusters = c.enable64K ? 1 : 0;
  p.BlockSize = c.blockSize;
  p.FATCount = c.fats;
  if (c.label != nullptr) {
    p.LabelGiven = 1;
    std::u16string label(c.label);
    // The length includes the terminating zero: "SMALL" copies 6 units, 12 bytes. The array must
    // have room for the label and that zero, as nothing here checks the length.
    std::memcpy(p.VolumeLabel, label.c_str(), (label.size() + 1) * sizeof(char16_t));
  }
  return p;
}

// Formats `image` (made first, sparse) and answers the processor that did.
std::unique_ptr<resizer::FATProcessor> FormatImage(const std::string& image, const FormatCase& c,
                                                   const resizer::OperationParameters& p) {
  // The disk lives only until this function returns, so callers may ask the returned processor for
  // layout numbers but must not start more disk work through it. To read the volume back they open
  // a new disk.
  TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(c.sectorSize));
  std::unique_ptr<resizer::FATProcessor> processor = NewProcessor(c.fat32);
  // The volume length is given in sectors of the case's own size: 1 MiB is 2048 sectors at 512
  // bytes but 256 at 4096.
  processor->SetPlacement(&disk, c.sectorSize, 0, c.bytes / c.sectorSize, nullptr, nullptr, nullptr, nullptr);
  processor->CalculateParameters(p, nullptr);
  processor->Format();
  return processor;
}

// Reads through a descriptor of its own, so the bytes come from the image file and not from
// anything a processor holds in memory. The checks are EXPECT because gtest's ASSERT macros cannot
// be used in a function that returns a value. A short read counts as a failure, so the range must
// lie inside the image.
std::vector<uint8_t> ReadAt(const std::string& image, uint64_t offset, size_t length) {
  std::vector<uint8_t> bytes(length);
  const int fd = open(image.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(pread(fd, bytes.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
  close(fd);
  return bytes;
}

// What the format itself says a new volume holds, read from the image's
// bytes: the reserved FAT entries, nothing else in use but the FAT32 root
// cluster, equal FAT copies, the FAT32 backup and information sectors, and
// a root directory holding only the label.
void CheckNewVolumeBytes(const std::string& image, const FormatCase& c, const resizer::FATProcessor& fat,
                         const std::string& label11) {
  // Positions are worked out from the boot sector's own fields where it has them, so a wrong field
  // shows up as wrong bytes further on. The function returns void, which lets it use ASSERT.
  const uint32_t ss = c.sectorSize;
  const std::vector<uint8_t> boot = ReadAt(image, 0, ss);
  // The signature stays at byte 510 whatever the sector size, so a 4096-byte sector has it there
  // too and not in its last two bytes.
  EXPECT_EQ(Common::GetLE16(boot.data() + 510), 0xAA55);
  const uint32_t reserved = Common::GetLE16(boot.data() + 14);
  // The FAT length is a 32-bit field on FAT32 and a 16-bit one elsewhere, at different offsets, so
  // the choice must follow the volume type.
  const uint32_t fatSectors =
      c.fat32 ? Common::GetLE32(boot.data() + 36) : Common::GetLE16(boot.data() + 22);
  const uint32_t fats = boot[16];
  const uint32_t clusters = fat.BlockCount();
  // The FAT bytes that describe clusters: the rest of each copy is zero.
  const uint64_t described = c.entryBits == 12 ? (uint64_t(clusters) + 2) * 3 / 2 + 1 : (uint64_t(clusters) + 2) * c.entryBits / 8;
  const std::vector<uint8_t> first = ReadAt(image, uint64_t(reserved) * ss, size_t(fatSectors) * ss);
  // The FAT must be long enough for its clusters plus the two reserved entries. With 4084 clusters
  // of 12 bits that is 4086 * 3 / 2 + 1 = 6130 bytes, which fits 12 sectors of 512 (6144).
  // Stopping here also keeps the comparison with expectedHead inside the buffer.
  ASSERT_LE(described, first.size());
  // Two reserved entries take 3 bytes at 12 bits and 4 at 16. The FAT32 head is 12 bytes, three
  // entries: the last, 0x0FFFFFFF in little-endian order, ends the one-cluster chain of the root
  // directory.
  const std::vector<uint8_t> expectedHead =
      c.entryBits == 12 ? std::vector<uint8_t>{0xF8, 0xFF, 0xFF}
      : c.entryBits == 16 ? std::vector<uint8_t>{0xF8, 0xFF, 0xFF, 0xFF}
                          : std::vector<uint8_t>{0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  EXPECT_TRUE(std::equal(expectedHead.begin(), expectedHead.end(), first.begin())) << c.name;
  // Counting first gives one failure with a total instead of one for every stray byte. The loop
  // runs to the end of the FAT, past the entries that describe clusters, so the unused tail has to
  // be zero as well.
  size_t nonZero = 0;
  for (size_t i = expectedHead.size(); i < first.size(); ++i) nonZero += first[i] != 0;
  EXPECT_EQ(nonZero, 0u) << c.name << ": FAT entries in use besides the reserved ones";
  for (uint32_t i = 1; i < fats; ++i)
    EXPECT_EQ(ReadAt(image, (uint64_t(reserved) + uint64_t(i) * fatSectors) * ss, size_t(fatSectors) * ss), first)
        << c.name << ": FAT copy " << i;

  std::vector<uint8_t> root;
  if (c.fat32) {
    // The root directory must start at cluster 2, the first one of the data area; the read at
    // FirstDataSector below depends on it.
    EXPECT_EQ(Common::GetLE32(boot.data() + 44), 2u);
    const std::vector<uint8_t> info = ReadAt(image, ss, ss);
    EXPECT_EQ(Common::GetLE32(info.data()), 0x41615252u);
    EXPECT_EQ(Common::GetLE32(info.data() + 484), 0x61417272u);
    // The stored free count leaves out the root directory's cluster, the one cluster in use on a
    // new volume.
    EXPECT_EQ(Common::GetLE32(info.data() + 488), clusters - 1);
    EXPECT_EQ(ReadAt(image, 6ull * ss, ss), boot) << "backup boot sector";
    EXPECT_EQ(ReadAt(image, 7ull * ss, ss), info) << "copy of the information sector";
    root = ReadAt(image, uint64_t(fat.FirstDataSector()) * ss, size_t(boot[13]) * ss);
  } else {
    const uint32_t rootEntries = Common::GetLE16(boot.data() + 17);
    // Without FAT32 the root directory is a fixed area right behind the last FAT copy. Its size
    // comes from the entry count at 32 bytes each: 512 entries make 16384 bytes, or 32 sectors of
    // 512.
    root = ReadAt(image, (uint64_t(reserved) + uint64_t(fats) * fatSectors) * ss, size_t(rootEntries) * 32);
  }
  // A label takes the first 32-byte entry, so the scan for stray bytes starts after it; without a
  // label it starts at byte 0. Of the label's entry, the name and the attribute byte are compared
  // and the other bytes are left unchecked.
  size_t rootBytes = 0;
  if (!label11.empty()) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(root.data()), 11), label11);
    EXPECT_EQ(root[11], 0x08);
    rootBytes = 32;
  }
  for (size_t i = rootBytes; i < root.size(); ++i)
    if (root[i] != 0) {
      // One report is enough: the loop stops at the first stray byte, since a directory full of
      // them would bury the other failures.
      ADD_FAILURE() << c.name << ": root directory byte " << i << " is not zero";
      break;
    }
}

// Formats one case in a fresh directory and checks the plan against the outside readers. The minfo
// part comes last because very large volumes leave the function before it.
void CheckFormat(const FormatCase& c) {
  SCOPED_TRACE(c.name);
  TestSupport::TempDir dir("fat-format");
  const std::string image = dir / "volume.img";
  MakeSparseImage(image, c.bytes);
  const resizer::OperationParameters p = FormatParameters(c);
  std::unique_ptr<resizer::FATProcessor> fat = FormatImage(image, c, p);
  // A cluster size of 0 left the choice to the processor, so there is no expected value to
  // compare; a FAT count of 0 must come out as 2.
  if (c.blockSize != 0) EXPECT_EQ(fat->SectorsPerBlock(), c.blockSize);
  EXPECT_EQ(fat->FATCount(), c.fats != 0 ? c.fats : 2);

  const FsckVerdict v = Fsck(image);
  EXPECT_TRUE(v.Clean()) << v.Complaints();
  EXPECT_EQ(v.entryBits, c.entryBits);
  EXPECT_EQ(v.clusters, fat->BlockCount());
  EXPECT_EQ(v.usedClusters, c.fat32 ? 1u : 0u);
  EXPECT_EQ(v.bytesPerCluster, uint64_t(fat->SectorsPerBlock()) * c.sectorSize);

  const uint64_t total = fat->FileSystemSize();
  // The file system ends with its last whole cluster. Sectors behind that belong to no cluster, so
  // the total may be smaller than the partition but never larger, and the boot sector must record
  // this total and not the partition's size.
  EXPECT_EQ(total, uint64_t(fat->FirstDataSector()) + uint64_t(fat->BlockCount()) * fat->SectorsPerBlock());
  EXPECT_LE(total, c.bytes / c.sectorSize);
  EXPECT_EQ(v.totalSectors, total);
  EXPECT_EQ(v.reserved, fat->ReservedSectorCount());
  EXPECT_EQ(v.fatSectors, fat->SectorsPerFAT());
  EXPECT_EQ(v.fats, fat->FATCount());
  std::string label11;
  if (c.label != nullptr) {
    label11 = Common::ToUtf8(c.label);
    // On disk a label fills 11 bytes, padded with blanks: "SMALL" gets six of them. Letters are
    // expected as they were given, so "lower case" stays in lower case.
    label11.resize(11, ' ');
  }
  CheckNewVolumeBytes(image, c, *fat, label11);
  {
    // Our own reader takes the new volume as planned.
    TestSupport::FileSimpleDisk disk(image, c.sectorSize, false);
    // A second processor starts without the plan, so whatever it answers was read from the image.
    // Superblock first, then the control structures, is the order in which it is read.
    std::unique_ptr<resizer::FATProcessor> back = NewProcessor(c.fat32);
    back->SetPlacement(&disk, c.sectorSize, 0, c.bytes / c.sectorSize, nullptr, nullptr, nullptr, nullptr);
    back->ReadSuperblock();
    back->ReadControlStructures(0, nullptr);
    EXPECT_EQ(back->BlockCount(), fat->BlockCount());
    EXPECT_EQ(back->FirstDataSector(), fat->FirstDataSector());
    EXPECT_EQ(back->SectorsPerFAT(), fat->SectorsPerFAT());
    EXPECT_EQ(back->EntryBits(), c.entryBits);
    EXPECT_EQ(back->UsedClusters(), c.fat32 ? 1u : 0u);
    EXPECT_EQ(back->SerialNumber(), fat->SerialNumber());
    EXPECT_EQ(back->ConditionFlags(), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back->LabelBytes()), 11),
              label11.empty() ? std::string(11, ' ') : label11);
  }
  // mtools sums the last cluster's end in 32 bits and cannot read a volume
  // that ends within a cluster of 2^32 sectors (mkfs.fat's neither).
  if (total + fat->SectorsPerBlock() > 0xFFFFFFFFull) return;

  // Number looks up minfo's own wording, so these keys must match the tool's output letter by
  // letter.
  const auto m = Minfo(image);
  EXPECT_EQ(Number(m, "sector size"), c.sectorSize);
  EXPECT_EQ(Number(m, "cluster size"), fat->SectorsPerBlock());
  EXPECT_EQ(Number(m, "reserved (boot) sectors"), fat->ReservedSectorCount());
  EXPECT_EQ(Number(m, "fats"), fat->FATCount());
  EXPECT_EQ(Number(m, "hidden sectors"), 0u);
  if (c.fat32) {
    EXPECT_EQ(Number(m, "Big fatlen"), fat->SectorsPerFAT());
    EXPECT_EQ(Number(m, "big size"), total);
    EXPECT_EQ(Number(m, "max available root directory slots"), 0u);
    EXPECT_EQ(Number(m, "free clusters"), fat->BlockCount() - 1);
    EXPECT_EQ(m.at("disk type"), "FAT32   ");
  } else {
    EXPECT_EQ(Number(m, "sectors per fat"), fat->SectorsPerFAT());
    // The 16-bit sector count can hold totals up to 65535 only, so larger volumes are not compared
    // through this field.
    if (total <= 0xFFFF) EXPECT_EQ(Number(m, "small size"), total);
    EXPECT_EQ(m.at("disk type"), c.entryBits == 12 ? "FAT12   " : "FAT16   ");
    // The cast is valid because NewProcessor builds a FAT16Processor whenever fat32 is false, and
    // this branch is taken in just that case.
    const auto* fat16 = static_cast<const resizer::FAT16Processor*>(fat.get());
    EXPECT_EQ(Number(m, "max available root directory slots"),
              uint64_t(fat16->RootDirectorySectors()) * c.sectorSize / 32);
    EXPECT_EQ(fat->FirstDataSector(),
              fat->ReservedSectorCount() + fat->FATCount() * fat->SectorsPerFAT() + fat16->RootDirectorySectors());
  }
  char serial[16];
  // Eight digits with leading zeros, as the result is compared as text and not as a number.
  std::snprintf(serial, sizeof serial, "%08X", fat->SerialNumber());
  EXPECT_EQ(m.at("serial number"), serial);
  // An unlabelled volume shows "NO NAME" here but 11 blanks through LabelBytes above: two
  // different answers for the same missing label, and both are expected.
  EXPECT_EQ(m.at("disk label"), c.label != nullptr ? label11 : "NO NAME    ");
}

TEST(FatFormat, LayoutsAcrossSizesClusterSizesAndSectorSizes) {
  // The flag for 64 KiB clusters is set where 128 sectors of 512 bytes are asked for. The row of
  // 16 sectors of 4096 bytes also makes 64 KiB clusters, yet has to succeed with the flag off.
  const FormatCase cases[] = {
      {"1 MiB FAT12, chosen cluster size", false, kMiB, 512, 0, 0, u"SMALL", 12, false},
      {"1 MiB FAT12 at 4096-byte sectors", false, kMiB, 4096, 0, 0, nullptr, 12, false},
      {"FAT12, one FAT, one sector per cluster", false, 2 * kMiB, 512, 1, 1, u"ONE FAT", 12, false},
      {"FAT16, 2 sectors per cluster", false, 40 * kMiB, 512, 2, 0, u"lower case", 16, false},
      {"FAT16, 4 sectors per cluster", false, 100 * kMiB, 512, 4, 0, nullptr, 16, false},
      {"FAT16, 8 sectors per cluster", false, 200 * kMiB, 512, 8, 1, nullptr, 16, false},
      {"FAT16, 16 sectors per cluster", false, 500 * kMiB, 512, 16, 0, u"SIXTEEN", 16, false},
      {"FAT16, 32 sectors per cluster", false, kGiB, 512, 32, 0, nullptr, 16, false},
      {"FAT16 near 65518 clusters, chosen", false, 2 * kGiB, 512, 0, 0, u"NEAR LIMIT", 16, false},
      {"FAT16, 64 sectors per cluster", false, 2 * kGiB - kMiB, 512, 64, 0, nullptr, 16, false},
      {"FAT16, 128 sectors per cluster", false, 4 * kGiB - kMiB, 512, 128, 0, nullptr, 16, true},
      {"FAT16 at 4096-byte sectors", false, 300 * kMiB, 4096, 0, 0, u"BIG SECTORS", 16, false},
      {"FAT16 at 4096-byte sectors, 16 per cluster", false, 2 * kGiB, 4096, 16, 2, nullptr, 16, false},
      {"FAT32, chosen cluster size", true, 600 * kMiB, 512, 0, 0, u"FAT32 VOL", 32, false},
      {"FAT32, one sector per cluster", true, 40 * kMiB, 512, 1, 0, nullptr, 32, false},
      {"FAT32, one FAT", true, 300 * kMiB, 512, 4, 1, u"ONE", 32, false},
      {"FAT32 at 4096-byte sectors", true, 300 * kMiB, 4096, 0, 0, u"4K", 32, false},
      {"FAT32 at 4096-byte sectors, 2 per cluster", true, 600 * kMiB, 4096, 2, 0, nullptr, 32, false},
      {"FAT32, 8 sectors per cluster", true, 600 * kMiB, 512, 8, 0, nullptr, 32, false},
      {"FAT32, 16 sectors per cluster", true, 2 * kGiB, 512, 16, 0, u"SIXTEEN", 32, false},
      {"FAT32, 32 sectors per cluster", true, 4 * kGiB, 512, 32, 2, nullptr, 32, false},
      {"FAT32, 64 sectors per cluster", true, 8 * kGiB, 512, 64, 0, nullptr, 32, false},
      {"FAT32, 128 sectors per cluster", true, 8 * kGiB, 512, 128, 1, u"WIDE", 32, true},
      {"FAT32 32 GiB, chosen", true, 32 * kGiB, 512, 0, 0, u"THIRTY TWO", 32, false},
  };
  for (const FormatCase& c : cases) CheckFormat(c);
}

// At 128 sectors per cluster, a total above 4294967167 makes CheckFormat return before its minfo
// part, leaving fsck.fat, the raw bytes and our reader as judges.
TEST(FatFormat, TwoTerabytesLessOneSectorAsFat32) {
  // The largest volume 32-bit sector counts describe at 512 bytes; one FAT
  // of 64 KiB clusters keeps the FAT written at 128 MiB.
  CheckFormat({"2 TiB - 1 sector", true, (2048 * kGiB) - 512, 512, 128, 1, u"HUGE", 32, true});
}

// The second volume reaches 4085 another way. With one 16-sector FAT, 1 + 32 + 16 = 49 sectors
// come before the data, and (32737 - 49) / 8 is exactly 4086 clusters. Moving the data to sector
// 56, a 4 KiB boundary, leaves 4085, so the plan has to fall back to 12 bits.
TEST(FatFormat, AFitOfExactly4085ClustersIsWrittenAsFat12With4084) {
  // 1 reserved + 32 root + 2 * 12 FAT sectors + 4085 clusters: the fit
  // that others would read as FAT16.
  const uint64_t sectors = 1 + 32 + 2 * 12 + 4085;
  const FormatCase c{"4085 fit", false, sectors * 512, 512, 1, 2, nullptr, 12, false};
  CheckFormat(c);
  TestSupport::TempDir dir("fat-format");
  const std::string image = dir / "volume.img";
  MakeSparseImage(image, c.bytes);
  // CheckFormat keeps its processor to itself, so the volume is formatted again to compare the
  // cluster count with the literal 4084.
  std::unique_ptr<resizer::FATProcessor> fat = FormatImage(image, c, FormatParameters(c));
  EXPECT_EQ(fat->BlockCount(), 4084u);
  const FsckVerdict v = Fsck(image);
  EXPECT_TRUE(v.Clean()) << v.Complaints();
  EXPECT_EQ(v.clusters, 4084u);
  EXPECT_EQ(v.entryBits, 12u);

  // The alignment of 4 KiB clusters gives up the cluster that made 4086.
  CheckFormat({"4085 after alignment", false, 32737ull * 512, 512, 8, 1, nullptr, 12, false});

  // One more cluster's worth of space gives 4086 clusters of 16 bits.
  const uint64_t sixteen = 1 + 32 + 2 * 16 + 4086;
  // 4088 entries of 2 bytes need 8176 bytes, which fit the 16 sectors counted for each FAT; the
  // total is 4151 sectors.
  CheckFormat({"4086 fit", false, sixteen * 512, 512, 1, 2, nullptr, 16, false});
}

// The plan itself must refuse these, before Format is called. For FAT32, 20 MiB is 40960 sectors,
// under 65536 clusters even at one sector each; for FAT12, 16 KiB is 32 sectors, which the default
// root directory would fill alone.
TEST(FatFormat, RefusedPlans) {
  struct Case {
    const char* name;
    bool fat32;
    uint64_t bytes;
    uint32_t blockSize;
    bool enable64K;
    uint8_t fats;
  } cases[] = {
      {"128 sectors per cluster without 64K clusters", false, 4 * kGiB - kMiB, 128, false, 0},
      {"3 sectors per cluster", false, 100 * kMiB, 3, false, 0},
      {"256 sectors per cluster", true, 8 * kGiB, 256, true, 0},
      {"128 FAT copies", false, 100 * kMiB, 0, false, 128},
      {"FAT32 too small for 65536 clusters", true, 20 * kMiB, 0, false, 0},
      {"FAT12 without room for one cluster", false, 16 * 1024, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir dir("fat-format");
    const std::string image = dir / "volume.img";
    MakeSparseImage(image, c.bytes);
    TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
    std::unique_ptr<resizer::FATProcessor> fat = NewProcessor(c.fat32);
    fat->SetPlacement(&disk, 512, 0, c.bytes / 512, nullptr, nullptr, nullptr, nullptr);
    resizer::OperationParameters p(c.fat32 ? 14 : 13);
    p.Enable64KClusters = c.enable64K;
    p.BlockSize = c.blockSize;
    p.FATCount = c.fats;
    EXPECT_THROW(fat->CalculateParameters(p, nullptr), resizer::FormatImpossible);
    // The image starts out sparse and reads as zeros, so a first sector that is still zero shows
    // that the refused plan left it alone.
    EXPECT_EQ(ReadAt(image, 0, 512), std::vector<uint8_t>(512, 0)) << "planning wrote";
  }
}

// Alignment may enlarge one area in front of the data, by less than a cluster: the reserved
// sectors on FAT32, the root directory on FAT16. That is why these two are checked as ranges while
// the FAT count is exact.
TEST(FatFormat, DefaultsOfANewVolume) {
  struct Case {
    bool fat32;
    uint32_t reserved, fats, rootSectors;
  } cases[] = {{false, 1, 2, 32}, {true, 32, 2, 0}};
  for (const Case& c : cases) {
    TestSupport::TempDir dir("fat-format");
    const std::string image = dir / "volume.img";
    const uint64_t bytes = c.fat32 ? 600 * kMiB : 100 * kMiB;
    MakeSparseImage(image, bytes);
    TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
    std::unique_ptr<resizer::FATProcessor> fat = NewProcessor(c.fat32);
    fat->SetPlacement(&disk, 512, 0, bytes / 512, nullptr, nullptr, nullptr, nullptr);
    fat->CalculateParameters(resizer::OperationParameters(c.fat32 ? 14 : 13), nullptr);
    // The data area may start later to put clusters on 4 KiB.
    if (c.fat32) {
      EXPECT_GE(fat->ReservedSectorCount(), c.reserved);
      EXPECT_LT(fat->ReservedSectorCount(), c.reserved + fat->SectorsPerBlock());
    } else {
      EXPECT_EQ(fat->ReservedSectorCount(), c.reserved);
      const auto* fat16 = static_cast<const resizer::FAT16Processor*>(fat.get());
      EXPECT_GE(fat16->RootDirectorySectors(), c.rootSectors);
      EXPECT_LT(fat16->RootDirectorySectors(), c.rootSectors + fat->SectorsPerBlock());
    }
    EXPECT_EQ(fat->FATCount(), c.fats);
    // Eight sectors of 512 bytes make 4 KiB. The rule is checked only for clusters of at least
    // that size, as smaller ones need not start on such a boundary.
    if (fat->SectorsPerBlock() * 512 >= 4096) EXPECT_EQ(fat->FirstDataSector() % 8, 0u);
    fat->Format();
    EXPECT_EQ(fat->UsedClusters(), c.fat32 ? 1u : 0u);
    // A FAT32 volume's only cluster is its root directory, at cluster 2.
    EXPECT_EQ(fat->MinimumSize(), fat->FirstDataSector() + (c.fat32 ? fat->SectorsPerBlock() : 0u));
    // An empty volume is copied up to the end of its last used cluster: nothing past the data
    // start on FAT16, and one cluster more on FAT32 for the root directory. Both answers are in
    // sectors and agree here.
    EXPECT_EQ(fat->CopiedSectors(), fat->FirstDataSector() + (c.fat32 ? fat->SectorsPerBlock() : 0u));
  }
}

TEST(FatFormat, SourcesAFatDestinationCannotBeCopiedFrom) {
  TestSupport::TempDir dir("fat-format");
  const std::string source = dir / "source.img";
  MakeSparseImage(source, 8 * kMiB);
  TestSupport::ToolOutput({"mkfs.fat", "-S", "512", source});
  const std::string target = dir / "target.img";
  MakeSparseImage(target, 16 * kMiB);

  // Another file system.
  {
    TestSupport::FileSimpleDisk disk(target, TestSupport::ScratchDisk(512));
    Fakes::FakeFsProcessor ntfs(10);
    ntfs.SetPlacement(&disk, 512, 0, 16 * kMiB / 512, nullptr, nullptr, nullptr, nullptr);
    resizer::FAT16Processor fat;
    fat.SetPlacement(&disk, 512, 0, 16 * kMiB / 512, nullptr, nullptr, nullptr, nullptr);
    // The source is of kind 10 and was never read, so the refusal does not wait for its
    // superblock.
    EXPECT_THROW(fat.CalculateParameters(resizer::OperationParameters(13), &ntfs), resizer::ResizeImpossible);
  }
  // A FAT volume of 512-byte sectors for a destination of 4096.
  {
    TestSupport::FileSimpleDisk from(source, 512, false);
    resizer::FAT16Processor fat16;
    fat16.SetPlacement(&from, 512, 0, 8 * kMiB / 512, nullptr, nullptr, nullptr, nullptr);
    // The source is read first so that it is a known FAT volume, and the differing sector size is
    // what remains to be refused.
    fat16.ReadSuperblock();
    TestSupport::FileSimpleDisk to(target, TestSupport::ScratchDisk(4096));
    resizer::FAT16Processor fat;
    fat.SetPlacement(&to, 4096, 0, 16 * kMiB / 4096, nullptr, nullptr, nullptr, nullptr);
    EXPECT_THROW(fat.CalculateParameters(resizer::OperationParameters(13), &fat16), resizer::SectorSizeMismatch);
  }
  // Both blocks plan onto this one target, so the check comes after them; 4096 bytes cover sector
  // 0 at either sector size.
  EXPECT_EQ(ReadAt(target, 0, 4096), std::vector<uint8_t>(4096, 0)) << "planning wrote";
}

TEST(FatFormat, SectorSizesAFormatRefuses) {
  // One size below and one above the 512 and 4096 bytes that the other tests format with.
  for (uint32_t sectorSize : {256u, 8192u}) {
    TestSupport::TempDir dir("fat-format");
    const std::string image = dir / "volume.img";
    MakeSparseImage(image, 16 * kMiB);
    TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(sectorSize));
    resizer::FAT16Processor fat;
    fat.SetPlacement(&disk, sectorSize, 0, 16 * kMiB / sectorSize, nullptr, nullptr, nullptr, nullptr);
    EXPECT_THROW(fat.CalculateParameters(resizer::OperationParameters(13), nullptr), resizer::FormatImpossible)
        << sectorSize;
  }
}

TEST(FatFormat, NoPlanEndsAt4085Clusters) {
  // Around 4085 clusters of every size, with and without the alignment
  // that moves the data area (and may give up a cluster for it).
  for (uint32_t spc : {1u, 2u, 8u, 16u}) {
    for (uint32_t fats : {1u, 2u}) {
      for (uint32_t extra = 0; extra < 3 * spc + 40; ++extra) {
        // The start is a 16-bit layout with 4083 clusters, and extra walks past 4085 sector by
        // sector. For one sector per cluster and two FATs it begins at 4148 sectors, so extra 2
        // would fit 4085 clusters and extra 3 fits 4086. The 40 sectors beyond three clusters
        // leave room for the shifts that alignment causes.
        const uint64_t sectors = 1 + 32 + uint64_t(fats) * 16 + 4083ull * spc + extra;
        resizer::FAT16Processor fat;
        // Planning needs no device, so a null one will do, and hundreds of sizes can be tried
        // without an image. Format must not be called on this processor.
        fat.SetPlacement(nullptr, 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
        resizer::OperationParameters p(13);
        p.BlockSize = spc;
        p.FATCount = static_cast<uint8_t>(fats);
        fat.CalculateParameters(p, nullptr);
        // ASSERT ends the test at the first bad size, since neighbouring sizes would likely repeat
        // the same failure.
        ASSERT_NE(fat.BlockCount(), 4085u) << sectors << " sectors, " << spc << " per cluster, " << fats << " FATs";
        ASSERT_LE(fat.FileSystemSize(), sectors);
        ASSERT_EQ(fat.FileSystemSize(),
                  uint64_t(fat.FirstDataSector()) + uint64_t(fat.BlockCount()) * fat.SectorsPerBlock());
        ASSERT_GE(fat.SectorsPerFAT(), resizer::fat::Fat16TableSectors(fat.BlockCount(), 512));
      }
    }
  }
}

// Runs planning and formatting through Execute, as a caller with just a partition record would.
// The processors have to be registered first so that the kind number can be turned into one.
TEST(FatFormat, ThroughTheExecutor) {
  resizer::RegisterProcessors();
  struct Case {
    uint32_t kind;
    uint64_t bytes;
    const char16_t* label;
    uint32_t fat12Bit;
    uint64_t used;
  } cases[] = {{13, kMiB, u"EXEC12", 1, 0}, {13, 64 * kMiB, nullptr, 0, 0}, {14, 600 * kMiB, u"EXEC32", 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    TestSupport::TempDir dir("fat-format");
    const std::string image = dir / "volume.img";
    MakeSparseImage(image, c.bytes);
    TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
    // The caller fills in just the drive, sector size and length in sectors. File system type,
    // cluster counts, size and label are expected to be filled in by Execute.
    resizer::PartitionInformation destination;
    destination.Drive = &disk;
    destination.SectorSize = 512;
    destination.Size = c.bytes / 512;
    resizer::OperationParameters p(c.kind);
    if (c.label != nullptr) {
      p.LabelGiven = 1;
      std::memcpy(p.VolumeLabel, c.label, (std::u16string(c.label).size() + 1) * 2);
    }
    const Common::Error e = resizer::Execute(resizer::Flags::kPlan | resizer::Flags::kFormat, &p, nullptr, nullptr,
                                             &destination, nullptr);
    // Execute hands failures back as a value, so they are tested here; going on after one would
    // compare a record that was never completed.
    ASSERT_FALSE(e.Failed()) << Common::ToUtf8(e.Text());
    const FsckVerdict v = Fsck(image);
    EXPECT_TRUE(v.Clean()) << v.Complaints();
    EXPECT_EQ(destination.FSType, c.kind);
    EXPECT_EQ(destination.BlockCount, v.clusters);
    EXPECT_EQ(destination.FreeBlockCount, v.clusters - v.usedClusters);
    EXPECT_EQ(v.usedClusters, c.used);
    // Bit 0 of the options tells FAT12 from FAT16, which share kind 13: the 1 MiB volume sets it
    // and the 64 MiB one does not.
    EXPECT_EQ(destination.FSOptions & 1, c.fat12Bit);
    EXPECT_EQ(destination.FSSize, v.totalSectors);
    if (c.label != nullptr) EXPECT_EQ(std::u16string(destination.VolumeLabel), c.label);
  }
}

}  // namespace
