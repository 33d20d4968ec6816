// Damaged and hostile FAT volumes: each boot-sector or directory defect the
// read refuses with its own error and without writing a byte, also when a
// label is to be set, and the damage the scan repairs in memory reported
// through the condition flags as fsck.fat reports it.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "resizer/fat/fat16_processor.h"
#include "resizer/fat/fat32_processor.h"
#include "resizer/framework/errors.h"
#include "tests/resizer/fat/fat_test_support.h"

namespace {

using namespace FatTestSupport;

constexpr uint32_t kInvalidFormat = 0x70005;
constexpr uint32_t kInvalidPartitionSize = 0x70006;
constexpr uint32_t kUnsupportedVersion = 0x7000A;
constexpr uint32_t kCorruptFAT = 0x7000B;
constexpr uint32_t kCorruptDirectory = 0x7000E;
constexpr uint32_t kInvalidFileSize = 0x7000F;

// Root: FILEA.TXT (three clusters), FILEB.TXT (two), DIR1 holding SUB,
// DIR2. One-sector clusters, so the file system ends at the image's end.
std::string MakeTree(const std::string& dir, const std::string& name, bool fat32) {
  const std::string image = fat32 ? MakeImage(dir, name, 64 * kMiB, {"-F", "32", "-s", "1"})
                                  : MakeImage(dir, name, 8 * kMiB, {"-F", "16", "-s", "1"});
  AddFile(image, dir, "::/FILEA.TXT", 3 * 512, 1);
  AddFile(image, dir, "::/FILEB.TXT", 2 * 512, 2);
  AddDirectory(image, "::/DIR1");
  AddDirectory(image, "::/DIR1/SUB");
  AddDirectory(image, "::/DIR2");
  return image;
}

void SetStartCluster(const std::string& image, uint64_t entry, uint32_t cluster) {
  PutLE16At(image, entry + 26, static_cast<uint16_t>(cluster));
  PutLE16At(image, entry + 20, static_cast<uint16_t>(cluster >> 16));
}

struct HostileCase {
  const char* name;
  bool fat32;
  std::function<void(const std::string&)> damage;
  uint32_t code;
  // The damage lies where a label scan, which does not read the root's
  // subdirectories, never looks.
  bool belowRoot = false;
  // Sectors of the region: 0 for the whole image, else this many fewer.
  uint32_t shortBy = 0;
};

std::vector<HostileCase> HostileCases() {
  auto byte = [](uint64_t offset, uint8_t value) {
    return [=](const std::string& image) { WriteBytes(image, offset, {value}); };
  };
  return {
      {"jump_0xEA", false, byte(0, 0xEA), kInvalidFormat},
      {"no_signature", false, [](const std::string& image) { PutLE16At(image, 510, 0); }, kInvalidFormat},
      {"bytes_per_sector_4096", false, [](const std::string& image) { PutLE16At(image, 11, 4096); }, kInvalidFormat},
      {"bytes_per_sector_0_is_512", false, [](const std::string& image) { PutLE16At(image, 11, 0); }, 0},
      {"three_sectors_per_cluster", false, byte(13, 3), kInvalidFormat},
      {"no_reserved_sectors", false, [](const std::string& image) { PutLE16At(image, 14, 0); }, kInvalidFormat},
      {"fat_count_0x80", false, byte(16, 0x80), kInvalidFormat},
      {"fat_count_0", false, byte(16, 0), kInvalidFormat},
      {"no_root_entries", false, [](const std::string& image) { PutLE16At(image, 17, 0); }, kInvalidFormat},
      {"no_sectors_per_fat", false, [](const std::string& image) { PutLE16At(image, 22, 0); }, kInvalidFormat},
      {"larger_than_partition", false, [](const std::string&) {}, kInvalidPartitionSize, false, 1},
      {"fat32_larger_than_partition", true, [](const std::string&) {}, kInvalidPartitionSize, false, 1},
      {"fat32_version_1", true, [](const std::string& image) { PutLE16At(image, 42, 1); }, kUnsupportedVersion},
      {"fat32_root_cluster_1", true, [](const std::string& image) { PutLE32At(image, 44, 1); }, kInvalidFormat},
      {"fat32_active_fat_beyond_count", true, [](const std::string& image) { PutLE16At(image, 40, 2); },
       kInvalidFormat},
      {"fat32_16_bit_fat_size", true, [](const std::string& image) { PutLE16At(image, 22, 1); }, kInvalidFormat},
      {"cross_linked_files", false,
       [](const std::string& image) {
         SetStartCluster(image, FindEntry(image, "FILEB   TXT"),
                         StartClusterAt(image, FindEntry(image, "FILEA   TXT")));
       },
       kCorruptFAT},
      {"fat32_cross_linked_files", true,
       [](const std::string& image) {
         SetStartCluster(image, FindEntry(image, "FILEB   TXT"),
                         StartClusterAt(image, FindEntry(image, "FILEA   TXT")));
       },
       kCorruptFAT},
      {"directory_reached_twice", false,
       [](const std::string& image) {
         SetStartCluster(image, FindEntry(image, "DIR2       "),
                         StartClusterAt(image, FindEntry(image, "DIR1       ")));
       },
       kCorruptFAT},
      {"directory_cycle", false,
       [](const std::string& image) {
         SetStartCluster(image, FindEntry(image, "SUB        "),
                         StartClusterAt(image, FindEntry(image, "DIR1       ")));
       },
       kCorruptFAT, true},
      {"fat32_directory_cycle_to_root", true,
       [](const std::string& image) { SetStartCluster(image, FindEntry(image, "SUB        "), GetLE32At(image, 44)); },
       kCorruptFAT, true},
      {"wrong_dot_dot", false,
       [](const std::string& image) {
         const Layout l = LayoutOf(image);
         const uint64_t sub = l.ClusterOffset(StartClusterAt(image, FindEntry(image, "SUB        ")));
         SetStartCluster(image, sub + 32, StartClusterAt(image, FindEntry(image, "DIR2       ")));
       },
       kCorruptDirectory, true},
      {"file_start_beyond_clusters", false,
       [](const std::string& image) { SetStartCluster(image, FindEntry(image, "FILEA   TXT"), 0xFFF0); },
       kCorruptDirectory},
      {"file_start_free", false,
       [](const std::string& image) { SetStartCluster(image, FindEntry(image, "FILEA   TXT"), 4000); }, kCorruptFAT},
      {"directory_with_size", false,
       [](const std::string& image) { PutLE32At(image, FindEntry(image, "DIR2       ") + 28, 512); },
       kCorruptDirectory},
      {"size_beyond_chain", false,
       [](const std::string& image) { PutLE32At(image, FindEntry(image, "FILEA   TXT") + 28, 10 * 512); },
       kInvalidFileSize},
      {"fat32_size_beyond_chain", true,
       [](const std::string& image) { PutLE32At(image, FindEntry(image, "FILEB   TXT") + 28, 3 * 512 + 1); },
       kInvalidFileSize},
  };
}

TEST(FatHostile, EachDefectAnswersItsErrorAndWritesNothing) {
  const TestSupport::TempDir dir("corvane-fat-hostile");
  const std::string pristine16 = MakeTree(dir.Path(), "pristine16", false);
  const std::string pristine32 = MakeTree(dir.Path(), "pristine32", true);
  for (const HostileCase& c : HostileCases()) {
    SCOPED_TRACE(c.name);
    const std::string image = dir / c.name;
    TestSupport::ToolOutput({"cp", "--sparse=always", c.fat32 ? pristine32 : pristine16, image});
    c.damage(image);
    const std::string before = Sha256(image);
    const uint64_t sectors = FileSize(image) / 512 - c.shortBy;
    const uint32_t kind = c.fat32 ? 14 : 13;

    Opened reader = Open(image, kind, 512, false, sectors);
    const uint32_t code = CodeOf([&] {
      reader->ReadSuperblock();
      reader->ReadControlStructures(0, nullptr);
    });
    EXPECT_EQ(code, c.code);

    // Setting a label scans the root's level only; damage below it is
    // not seen there, and a label on a sound volume needs the directory
    // conversion, whose answer is not under test here.
    if (c.code != 0 && !c.belowRoot) {
      Opened labeller = Open(image, kind, 512, true, sectors);
      resizer::OperationParameters parameters;
      parameters.LabelGiven = 1;
      const std::u16string text = u"NEW";
      std::copy(text.begin(), text.end(), parameters.VolumeLabel);
      parameters.MarkDirty = 1;
      EXPECT_EQ(CodeOf([&] {
                  labeller->ReadSuperblock();
                  labeller->SetLabel(parameters);
                }),
                c.code);
      EXPECT_EQ(Writes(*labeller.disk), 0u);
    }
    EXPECT_EQ(Writes(*reader.disk), 0u);
    EXPECT_EQ(Sha256(image), before);
  }
}

// Damage the scan repairs in memory: the condition flags say what
// fsck.fat -n says, and the counts follow the repaired state.
TEST(FatHostile, RepairedDamageIsReportedAsFsckReportsIt) {
  const TestSupport::TempDir dir("corvane-fat-damage");
  struct DamageCase {
    const char* name;
    std::function<void(const std::string&)> damage;
    // ReadControlStructures's mode bits: 0 compares the FAT copies, 2 is
    // the same full scan without comparing.
    uint32_t modeBits;
    uint32_t flags;
    const char* fsckSays;
    uint32_t used;
    uint32_t files;
  };
  auto fatEntry = [](const std::string& image, uint32_t copy, uint32_t cluster, uint16_t value) {
    const Layout l = LayoutOf(image);
    PutLE16At(image, l.FatOffset(copy) + 2ull * cluster, value);
  };
  const std::vector<DamageCase> cases = {
      // FILEA's chain continues in the first FAT but ends early in the second.
      {"second_fat_differs",
       [&](const std::string& image) {
         fatEntry(image, 1, StartClusterAt(image, FindEntry(image, "FILEA   TXT")), 0xFFFF);
       },
       0, resizer::FATProcessor::kFatCopiesDiffer, "FATs differ", 3 + 2 + 2 + 1, 2},
      {"second_fat_lacks_last_entry",
       [&](const std::string& image) { fatEntry(image, 1, StartClusterAt(image, FindEntry(image, "DIR2       ")), 0); },
       0, resizer::FATProcessor::kFatCopiesDiffer, "FATs differ", 3 + 2 + 2 + 1, 2},
      // Any two end-of-chain values are the same successor: fsck.fat
      // compares bytes and still sees a difference.
      {"end_marks_differ",
       [&](const std::string& image) {
         fatEntry(image, 1, StartClusterAt(image, FindEntry(image, "DIR2       ")), 0xFFF8);
       },
       0, 0, "FATs differ", 3 + 2 + 2 + 1, 2},
      {"lost_chain_released",
       [&](const std::string& image) {
         fatEntry(image, 0, 3000, 0xFFFF);
         fatEntry(image, 1, 3000, 0xFFFF);
       },
       2, resizer::FATProcessor::kFatRepaired, "Reclaimed 1 unused cluster", 3 + 2 + 2 + 1 + 1, 2},
      {"one_byte_file_on_three_clusters",
       [&](const std::string& image) { PutLE32At(image, FindEntry(image, "FILEA   TXT") + 28, 1); }, 2,
       resizer::FATProcessor::kFatRepaired, "Truncating file to 1 bytes", 3 + 2 + 2 + 1, 2},
  };
  const std::string pristine = MakeTree(dir.Path(), "pristine", false);
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir / c.name;
    TestSupport::ToolOutput({"cp", "--sparse=always", pristine, image});
    c.damage(image);
    const std::string before = Sha256(image);
    Opened o = Open(image, 13);
    o->ReadSuperblock();
    o->ReadControlStructures(c.modeBits, nullptr);
    EXPECT_EQ(o->ConditionFlags(), c.flags);
    EXPECT_EQ(o->UsedClusters(), c.used);
    EXPECT_EQ(o->FileCount(), c.files);
    const FsckSummary fsck = Fsck(image);
    if (c.fsckSays != nullptr) {
      EXPECT_NE(fsck.output.find(c.fsckSays), std::string::npos) << fsck.output;
    } else {
      EXPECT_EQ(fsck.status, 0) << fsck.output;
    }
    EXPECT_EQ(Writes(*o.disk), 0u);
    EXPECT_EQ(Sha256(image), before);
  }
}

// A quick scan keeps lost clusters: a sector copy carries them, and they
// count as one more file of their length; the full scan releases them.
TEST(FatHostile, LostChainsStayInAQuickScanAndGoInAFullOne) {
  const TestSupport::TempDir dir("corvane-fat-lost");
  const std::string image = MakeTree(dir.Path(), "lost", false);
  const Layout l = LayoutOf(image);
  // A lost chain of two clusters, 3000 -> 3001.
  for (uint32_t copy = 0; copy < 2; ++copy) {
    PutLE16At(image, l.FatOffset(copy) + 2 * 3000, 3001 + 0);
    PutLE16At(image, l.FatOffset(copy) + 2 * 3001, 0xFFFF);
  }
  Opened quick = Open(image, 13);
  quick->ReadSuperblock();
  quick->ReadControlStructures(1, nullptr);
  EXPECT_EQ(quick->ConditionFlags(), 0u);
  // The two files, the lost chain, and SUB: the quick scan does not read
  // DIR1, so SUB's cluster is met as a chain of its own.
  EXPECT_EQ(quick->FileCount(), 4u);
  resizer::Bitmap copied;
  quick->GetBitmap(copied);
  EXPECT_TRUE(copied.Test(3000 - 2));
  EXPECT_TRUE(copied.Test(3001 - 2));

  Opened full = Open(image, 13);
  full->ReadSuperblock();
  full->ReadControlStructures(0, nullptr);
  EXPECT_EQ(full->ConditionFlags(), resizer::FATProcessor::kFatRepaired);
  EXPECT_EQ(full->FileCount(), 2u);
  resizer::Bitmap kept;
  full->GetBitmap(kept);
  EXPECT_FALSE(kept.Test(3000 - 2));
  EXPECT_FALSE(kept.Test(3001 - 2));
  EXPECT_TRUE(kept.Test(StartClusterAt(image, FindEntry(image, "FILEA   TXT")) - 2));
}

// Bad clusters are in use but never copied.
TEST(FatHostile, BadClustersAreCountedAndNotCopied) {
  const TestSupport::TempDir dir("corvane-fat-bad");
  const std::string image = MakeTree(dir.Path(), "bad", false);
  const Layout l = LayoutOf(image);
  for (uint32_t copy = 0; copy < 2; ++copy) {
    PutLE16At(image, l.FatOffset(copy) + 2 * 2000, 0xFFF7);
    PutLE16At(image, l.FatOffset(copy) + 2 * 2001, 0xFFF7);
  }
  Opened o = Open(image, 13);
  o->ReadSuperblock();
  o->ReadControlStructures(0, nullptr);
  EXPECT_EQ(o->ConditionFlags(), 0u);
  EXPECT_EQ(o->BadClusters(), 2u);
  EXPECT_EQ(o->UsedClusters(), 3u + 2 + 3 + 2);
  resizer::PartitionInformation record;
  o->GetPartitionInformation(record);
  EXPECT_EQ(record.BadBlockCount, 2u);
  resizer::Bitmap copied;
  o->GetBitmap(copied);
  EXPECT_FALSE(copied.Test(2000 - 2));
  EXPECT_FALSE(copied.Test(2001 - 2));
  EXPECT_EQ(resizer::CountBitsInRange(copied.Bytes(), 0, copied.BitCount()), 3u + 2 + 3);
}

}  // namespace
