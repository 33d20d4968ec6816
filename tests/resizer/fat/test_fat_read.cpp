// Recognition and scan of mkfs.fat volumes: every boot-sector field against
// minfo, the kind, FAT width, file count and used clusters against
// fsck.fat, the label against mlabel and fatlabel, and the FAT12/FAT16
// boundary with the cluster counts patched around it.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "resizer/fat/fat16_processor.h"
#include "resizer/fat/fat32_processor.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "tests/resizer/fat/fat_test_support.h"

namespace {

using namespace FatTestSupport;

struct ReadCase {
  const char* name;
  uint64_t bytes;
  std::vector<std::string> options;
  uint32_t sectorSize;
  uint32_t kind;
  // 0: empty; 1: a tree of directories and files; 2: one file filling the
  // volume to its last few clusters.
  int contents;
};

const std::vector<ReadCase>& ReadCases() {
  static const std::vector<ReadCase> cases = {
      {"fat12_512_s1_label", 2 * kMiB, {"-F", "12", "-s", "1", "-n", "LABEL12"}, 512, 12, 1},
      {"fat12_512_s2_one_fat", 4 * kMiB, {"-F", "12", "-s", "2", "-f", "1"}, 512, 12, 1},
      {"fat12_4096_s1", 8 * kMiB, {"-F", "12", "-S", "4096", "-s", "1", "-n", "SMALL"}, 4096, 12, 1},
      {"fat12_near_full", 1 * kMiB, {"-F", "12", "-s", "1"}, 512, 12, 2},
      {"fat16_512_s8_mixed_case", 64 * kMiB, {"-F", "16", "-s", "8", "-n", "Data Disk"}, 512, 16, 1},
      {"fat16_4096_s1", 64 * kMiB, {"-F", "16", "-S", "4096", "-s", "1"}, 4096, 16, 1},
      {"fat16_reserved_root", 32 * kMiB, {"-F", "16", "-s", "2", "-R", "8", "-r", "1024", "-n", "ROOTS"}, 512, 16, 1},
      {"fat16_near_full", 8 * kMiB, {"-F", "16", "-s", "1"}, 512, 16, 2},
      {"fat32_512_s1", 64 * kMiB, {"-F", "32", "-s", "1", "-n", "THIRTYTWO"}, 512, 32, 1},
      {"fat32_4096_s8", 2100 * kMiB, {"-F", "32", "-S", "4096", "-s", "8"}, 4096, 32, 1},
      {"fat32_512_s64", 2200 * kMiB, {"-F", "32", "-s", "64", "-n", "BIG"}, 512, 32, 1},
      {"fat32_one_fat_reserved", 128 * kMiB, {"-F", "32", "-f", "1", "-R", "16", "-s", "2"}, 512, 32, 1},
      {"fat32_4096_near_full", 300 * kMiB, {"-F", "32", "-S", "4096", "-s", "1"}, 4096, 32, 2},
  };
  return cases;
}

// Directories at two levels, empty and one-byte files, a file of several
// clusters, a long name and a name in lower case.
void FillTree(const std::string& image, const std::string& dir, uint32_t clusterBytes) {
  AddDirectory(image, "::/DIR1");
  AddDirectory(image, "::/DIR1/SUB");
  AddDirectory(image, "::/Lower case dir");
  AddFile(image, dir, "::/EMPTY.TXT", 0);
  AddFile(image, dir, "::/ONE.BIN", 1);
  AddFile(image, dir, "::/DIR1/SEVERAL.DAT", 3ull * clusterBytes + 1, 2);
  AddFile(image, dir, "::/DIR1/SUB/A rather long file name.text", 5000, 3);
  AddFile(image, dir, "::/Lower case dir/notes.txt", 700, 4);
}

TEST(FatRead, EveryFieldMatchesTheTools) {
  const TestSupport::TempDir dir("corvane-fat-read");
  for (const ReadCase& c : ReadCases()) {
    SCOPED_TRACE(c.name);
    const std::string image = MakeImage(dir.Path(), c.name, c.bytes, c.options);
    const Layout layout = LayoutOf(image);
    const uint32_t clusterBytes = layout.sectorSize * layout.sectorsPerCluster;
    if (c.contents == 1) FillTree(image, dir.Path(), clusterBytes);
    if (c.contents == 2) {
      const FsckSummary empty = Fsck(image);
      const uint64_t room = (empty.totalClusters - empty.usedClusters - 3) * clusterBytes;
      AddFile(image, dir.Path(), "::/FILLER.BIN", room, 5);
    }
    // Hashing the large sparse images costs more than the whole read; the
    // device's request log shows those were never written.
    const bool small = c.bytes <= 300 * kMiB;
    const std::string before = small ? Sha256(image) : std::string();

    Opened o = Open(image, c.kind == 32 ? 14 : 13, c.sectorSize);
    ASSERT_NE(o.processor, nullptr);
    o->ReadSuperblock();
    o->ReadControlStructures(0, nullptr);

    const auto info = Minfo(image);
    EXPECT_EQ(o->SectorSize(), Number(info, "sector size"));
    EXPECT_EQ(o->SectorsPerBlock(), Number(info, "cluster size"));
    EXPECT_EQ(o->ReservedSectorCount(), Number(info, "reserved (boot) sectors"));
    EXPECT_EQ(o->FATCount(), Number(info, "fats"));
    EXPECT_EQ(Number(info, "hidden sectors"), 0u);
    EXPECT_EQ(o->SerialNumber(), Number(info, "serial number", 16));
    if (c.kind == 32) {
      EXPECT_EQ(o->SectorsPerFAT(), Number(info, "Big fatlen"));
      EXPECT_EQ(o->BootSectorSectorCount(), Number(info, "big size"));
      EXPECT_EQ(Number(info, "max available root directory slots"), 0u);
      auto* p32 = dynamic_cast<resizer::FAT32Processor*>(o.processor.get());
      ASSERT_NE(p32, nullptr);
      EXPECT_EQ(static_cast<uint64_t>(p32->RootStartCluster()) + 2, Number(info, "rootCluster"));
    } else {
      EXPECT_EQ(o->SectorsPerFAT(), Number(info, "sectors per fat"));
      const uint64_t small = Number(info, "small size");
      EXPECT_EQ(o->BootSectorSectorCount(), small != 0 ? small : Number(info, "big size"));
      auto* p16 = dynamic_cast<resizer::FAT16Processor*>(o.processor.get());
      ASSERT_NE(p16, nullptr);
      EXPECT_EQ(p16->RootDirectorySectors() * o->SectorSize() / 32, Number(info, "max available root directory slots"));
    }

    const FsckSummary fsck = Fsck(image);
    ASSERT_TRUE(fsck.summaryFound) << fsck.output;
    EXPECT_EQ(o->EntryBits(), c.kind == 32 ? 32u : fsck.entryBits);
    EXPECT_EQ(fsck.entryBits, c.kind);
    EXPECT_EQ(o->BlockCount(), fsck.totalClusters);
    EXPECT_EQ(o->UsedClusters(), fsck.usedClusters);
    EXPECT_EQ(o->FreeClusters(), fsck.totalClusters - fsck.usedClusters);
    // fsck.fat counts every entry but the root: files, directories and the
    // volume label.
    EXPECT_EQ(o->FileCount() + o->DirectoryCount() - 1 + (o->LabelPresent() ? 1 : 0), fsck.files);
    EXPECT_EQ(o->ConditionFlags(), 0u);

    const std::string label = Common::ToUtf8(std::u16string(o->Label()));
    EXPECT_EQ(label, Trimmed(TestSupport::ToolOutput({"fatlabel", image})));
    const std::string mlabel = Trimmed(TestSupport::ToolOutput({"mlabel", "-s", "-i", image, "::"}));
    EXPECT_EQ(mlabel, label.empty() ? " Volume has no label" : " Volume label is " + label);

    resizer::PartitionInformation record;
    o->GetPartitionInformation(record);
    EXPECT_EQ(record.FSType, c.kind == 32 ? 14u : 13u);
    EXPECT_EQ(record.ReservedSectors, o->ReservedSectorCount());
    EXPECT_EQ(record.FATSize, o->SectorsPerFAT());
    EXPECT_EQ(record.FATCount, o->FATCount());
    EXPECT_EQ(record.FSOptions & 1, c.kind == 12 ? 1u : 0u);
    EXPECT_EQ(record.BlockCount, fsck.totalClusters);
    EXPECT_EQ(record.FreeBlockCount, fsck.totalClusters - fsck.usedClusters);
    EXPECT_EQ(record.SerialNumber[0] | record.SerialNumber[1] << 8 | record.SerialNumber[2] << 16 |
                  static_cast<uint32_t>(record.SerialNumber[3]) << 24,
              o->SerialNumber());
    EXPECT_EQ(record.FSSize, o->FirstDataSector() + static_cast<uint64_t>(o->BlockCount()) * o->SectorsPerBlock());

    EXPECT_EQ(Writes(*o.disk), 0u);
    if (small) {
      EXPECT_EQ(Sha256(image), before);
    }
  }
}

// The same volumes through the executor's reader: the registered kinds are
// tried and the right one answers.
TEST(FatRead, TheRegisteredKindsAnswerThroughTheReader) {
  const TestSupport::TempDir dir("corvane-fat-kinds");
  struct Case {
    const char* name;
    uint64_t bytes;
    std::vector<std::string> options;
    uint32_t kind;
    uint32_t fat12;
  };
  const std::vector<Case> cases = {
      {"fat12", 2 * kMiB, {"-F", "12"}, 13, 1},
      {"fat16", 32 * kMiB, {"-F", "16"}, 13, 0},
      {"fat32", 64 * kMiB, {"-F", "32", "-s", "1"}, 14, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = MakeImage(dir.Path(), c.name, c.bytes, c.options);
    resizer::RegisterProcessors();
    TestSupport::FileSimpleDisk disk(image, 512, false);
    for (const uint32_t hint : {c.kind, 13u == c.kind ? 14u : 13u}) {
      resizer::PartitionInformation record;
      record.Drive = &disk;
      record.Start = 0;
      record.Size = FileSize(image) / 512;
      record.FSType = hint;
      record.CandidateTypes = 1u << 13 | 1u << 14;
      const Common::Error error = resizer::ReadInformation(record);
      ASSERT_FALSE(error.Failed()) << TextOf(error);
      EXPECT_EQ(record.FSType, c.kind);
      EXPECT_EQ(record.FSOptions & 1, c.fat12);
    }
  }
}

// Boot sectors patched to cluster counts around the FAT12/FAT16 boundary.
// 4084 and 4086 read as fsck.fat reads them; 4085 takes its entry width
// from the FAT size, so chains written either way are followed.
TEST(FatRead, TheTwelveSixteenBoundaryFollowsTheFatSize) {
  const TestSupport::TempDir dir("corvane-fat-boundary");
  struct Case {
    const char* name;
    const char* type;
    uint32_t clusters;
    uint32_t bits;
    bool fsckReads;
  };
  const std::vector<Case> cases = {
      {"fat12_4084", "12", 4084, 12, true},
      {"fat12_4085", "12", 4085, 12, false},
      {"fat16_4085", "16", 4085, 16, true},
      {"fat16_4086", "16", 4086, 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // FAT12 made with 4073 clusters and FAT16 with 4531; the total is then
    // set to the case's count and the file grown to hold it.
    const uint64_t kib = c.type[1] == '2' ? 2065 : 2300;
    const std::string image = MakeImage(dir.Path(), c.name, kib * 1024, {"-F", c.type, "-s", "1", "-a"});
    AddDirectory(image, "::/DIR");
    AddFile(image, dir.Path(), "::/DIR/CHAIN.BIN", 40 * 512 + 3, 7);
    AddFile(image, dir.Path(), "::/TOP.BIN", 9 * 512, 8);
    const Layout layout = LayoutOf(image);
    const uint32_t total = layout.firstDataSector + c.clusters;
    PutLE16At(image, 19, static_cast<uint16_t>(total));
    PutLE32At(image, 32, 0);
    if (FileSize(image) < total * 512ull) RawImageSupport::Truncate(image, total * 512ull);

    Opened o = Open(image, 13);
    o->ReadSuperblock();
    o->ReadControlStructures(0, nullptr);
    EXPECT_EQ(o->BlockCount(), c.clusters);
    EXPECT_EQ(o->EntryBits(), c.bits);
    EXPECT_EQ(o->UsedClusters(), 1u + 41u + 9u);
    EXPECT_EQ(o->FileCount(), 2u);
    EXPECT_EQ(o->ConditionFlags(), 0u);
    resizer::PartitionInformation record;
    o->GetPartitionInformation(record);
    EXPECT_EQ(record.FSOptions & 1, c.bits == 12 ? 1u : 0u);

    const FsckSummary fsck = Fsck(image);
    if (c.fsckReads) {
      ASSERT_TRUE(fsck.summaryFound) << fsck.output;
      EXPECT_EQ(fsck.entryBits, c.bits);
      EXPECT_EQ(fsck.totalClusters, c.clusters);
      EXPECT_EQ(fsck.usedClusters, o->UsedClusters());
    } else {
      // fsck.fat takes 4085 clusters as FAT16 and finds the FAT too short.
      EXPECT_FALSE(fsck.summaryFound);
    }
  }
}

// A second scan, and the scan a label write makes, count files, bytes
// and bad clusters afresh: the record they leave equals the first one.
TEST(FatRead, EachScanCountsFromZero) {
  const TestSupport::TempDir dir("corvane-fat-rescan");
  struct Case {
    const char* name;
    uint64_t bytes;
    std::vector<std::string> options;
    uint32_t kind;
    uint32_t badValue;
  };
  const std::vector<Case> cases = {
      {"fat12", 2 * kMiB, {"-F", "12", "-s", "1"}, 13, 0xFF7},
      {"fat16", 16 * kMiB, {"-F", "16", "-s", "1"}, 13, 0xFFF7},
      {"fat32", 64 * kMiB, {"-F", "32", "-s", "1"}, 14, 0x0FFFFFF7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = MakeImage(dir.Path(), c.name, c.bytes, c.options);
    AddDirectory(image, "::/DIR1");
    AddFile(image, dir.Path(), "::/EMPTY.TXT", 0);
    AddFile(image, dir.Path(), "::/ONE.BIN", 1, 1);
    AddFile(image, dir.Path(), "::/DIR1/MORE.DAT", 5000, 2);
    // Two free clusters marked bad in every FAT copy.
    const Layout l = LayoutOf(image);
    for (uint32_t copy = 0; copy < l.fats; ++copy)
      for (const uint32_t cluster : {200u, 201u}) {
        const uint64_t at = l.FatOffset(copy);
        if (c.kind == 14) {
          PutLE32At(image, at + 4ull * cluster, c.badValue);
        } else if (c.badValue == 0xFF7) {
          // 12-bit entries: two share three bytes.
          const uint64_t offset = at + cluster * 3ull / 2;
          uint16_t pair = GetLE16At(image, offset);
          pair = cluster % 2 == 0 ? static_cast<uint16_t>((pair & 0xF000) | c.badValue)
                                  : static_cast<uint16_t>((pair & 0x000F) | c.badValue << 4);
          PutLE16At(image, offset, pair);
        } else {
          PutLE16At(image, at + 2ull * cluster, static_cast<uint16_t>(c.badValue));
        }
      }
    Opened o = Open(image, c.kind, 512, true);
    o->ReadSuperblock();
    auto record = [&] {
      resizer::PartitionInformation r;
      o->GetPartitionInformation(r);
      return r;
    };
    auto expectSame = [](const resizer::PartitionInformation& a, const resizer::PartitionInformation& b) {
      EXPECT_EQ(a.FilesCount, b.FilesCount);
      EXPECT_EQ(a.DirectoriesCount, b.DirectoriesCount);
      EXPECT_EQ(a.UsefulInformation, b.UsefulInformation);
      EXPECT_EQ(a.BadBlockCount, b.BadBlockCount);
      EXPECT_EQ(a.FreeBlockCount, b.FreeBlockCount);
    };
    // The full scan follows every chain to its entry's size.
    o->ReadControlStructures(0, nullptr);
    const resizer::PartitionInformation full = record();
    EXPECT_EQ(full.FilesCount, 3u);
    EXPECT_EQ(full.UsefulInformation, 5001u);
    EXPECT_EQ(full.BadBlockCount, 2u);
    o->ReadControlStructures(0, nullptr);
    expectSame(record(), full);
    // The quick scan, and the one a label write makes, count whole
    // clusters below the root.
    o->ReadControlStructures(1, nullptr);
    const resizer::PartitionInformation quick = record();
    EXPECT_EQ(quick.BadBlockCount, 2u);
    EXPECT_EQ(quick.FilesCount, 3u);
    resizer::OperationParameters parameters;
    parameters.LabelGiven = 1;
    parameters.VolumeLabel[0] = u'L';
    o->SetLabel(parameters);
    expectSame(record(), quick);
    EXPECT_EQ(Trimmed(TestSupport::ToolOutput({"fatlabel", image})), "L");
  }
}


}  // namespace

namespace {

// The fixed areas as the clone transmitter sees them: runs to copy in
// pairs (reserved area, active FAT, root folder), touching runs joined,
// and the last value is where cluster 2 begins.
TEST(FatRead, AreaBoundariesEndWhereTheClustersBegin) {
  const TestSupport::TempDir dir("corvane-fat-areas");
  struct Case {
    const char* name;
    uint64_t bytes;
    std::vector<std::string> options;
    uint32_t kind;
    uint32_t activeFat;
  };
  const std::vector<Case> cases = {
      {"fat16_two_fats", 16 * kMiB, {"-F", "16"}, 13, 0},
      {"fat12_one_fat", 2 * kMiB, {"-F", "12", "-f", "1"}, 13, 0},
      {"fat32_two_fats", 64 * kMiB, {"-F", "32", "-s", "1"}, 14, 0},
      {"fat32_second_fat_active", 64 * kMiB, {"-F", "32", "-s", "1"}, 14, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = MakeImage(dir.Path(), c.name, c.bytes, c.options);
    // Bit 7: the copies are not mirrored, bits 0-3 the active one.
    if (c.activeFat != 0) PutLE16At(image, 40, static_cast<uint16_t>(0x80 | c.activeFat));
    const Layout l = LayoutOf(image);
    Opened o = Open(image, c.kind);
    o->ReadSuperblock();
    resizer::NumberArray boundaries;
    o->GetAreaBoundaries(boundaries);
    // The reserved area, the active FAT, the root folder.
    const uint32_t runs[3][2] = {{0, l.reserved},
                                 {l.reserved + c.activeFat * l.sectorsPerFat,
                                  l.reserved + (c.activeFat + 1) * l.sectorsPerFat},
                                 {l.reserved + l.fats * l.sectorsPerFat, l.firstDataSector}};
    std::vector<uint32_t> expected;
    for (const auto& run : runs) {
      if (!expected.empty() && expected.back() == run[0]) {
        expected.back() = run[1];
        continue;
      }
      expected.push_back(run[0]);
      expected.push_back(run[1]);
    }
    // Every pair is a run: the active FAT always lies inside one.
    ASSERT_EQ(expected.size() % 2, 0u);
    bool activeSent = false;
    for (size_t k = 0; k + 1 < expected.size(); k += 2)
      activeSent |= expected[k] <= runs[1][0] && runs[1][1] <= expected[k + 1];
    EXPECT_TRUE(activeSent);
    std::vector<uint32_t> got;
    for (uint32_t i = 0; i < boundaries.Count(); ++i) got.push_back(boundaries.Get(i));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(o->ActiveFAT(), c.activeFat);
  }
}

}  // namespace

namespace {

// The record a read fills takes a destination as it was, and refuses one
// whose layout does not add up.
TEST(FatRead, APartitionRecordRoundTripsAndBrokenOnesAreRefused) {
  const TestSupport::TempDir dir("corvane-fat-record");
  const std::string image = MakeImage(dir.Path(), "record", 8 * kMiB, {"-F", "16", "-s", "1"});
  AddFile(image, dir.Path(), "::/FILEA.TXT", 3000, 1);
  AddFile(image, dir.Path(), "::/FILEB.TXT", 1, 2);
  Opened o = Open(image, 13);
  o->ReadSuperblock();
  o->ReadControlStructures(0, nullptr);
  resizer::PartitionInformation record;
  o->GetPartitionInformation(record);
  // The root's three slots (the label's and two files) in one sector, and
  // files of six sectors and one, at 1 to 128 sectors per cluster.
  const uint32_t required[8] = {8, 5, 4, 3, 3, 3, 3, 3};
  for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(o->RequiredClusters(k), required[k]) << k;
  EXPECT_EQ(record.UsedRootEntries, 3u);
  EXPECT_EQ(record.FilesCount, 2u);
  EXPECT_EQ(record.UsefulInformation, 3001u);

  struct Case {
    const char* name;
    std::function<void(resizer::PartitionInformation&)> change;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"as_read", [](resizer::PartitionInformation&) {}, nullptr},
      {"one_sector_more", [](resizer::PartitionInformation& r) { r.FSSize += 1; },
       "Internal error: invalid FAT partition information"},
      {"sector_size_256", [](resizer::PartitionInformation& r) { r.SectorSize = 256; },
       "Internal error: invalid FAT sector size"},
      {"three_sectors_per_cluster", [](resizer::PartitionInformation& r) { r.BlockSize = 3; },
       "Internal error: invalid FAT cluster size"},
      {"no_reserved_sectors", [](resizer::PartitionInformation& r) { r.ReservedSectors = 0; },
       "Internal error: invalid FAT partition information"},
      {"fat_too_small", [](resizer::PartitionInformation& r) { r.FATSize = 1; },
       "Internal error: invalid FAT partition information"},
      {"root_too_small_for_its_entries", [](resizer::PartitionInformation& r) { r.UsedRootEntries = 1000; },
       "Internal error: invalid FAT16 partition information"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resizer::PartitionInformation changed = record;
    c.change(changed);
    resizer::FAT16Processor destination;
    std::string text;
    try {
      destination.SetPartitionInformation(changed);
    } catch (const Common::Error& e) {
      text = TextOf(e);
    }
    EXPECT_EQ(text, c.text != nullptr ? c.text : "");
    if (c.text != nullptr) continue;
    EXPECT_EQ(destination.FirstDataSector(), o->FirstDataSector());
    EXPECT_EQ(destination.RootDirectorySectors() * 512 / 32, LayoutOf(image).rootEntries);
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(destination.RequiredClusters(k), required[k]);
  }
}

}  // namespace
