// Grow, shrink, move and copy of FAT volumes made by mkfs.fat and filled
// with mtools: after each, fsck.fat finds nothing, the tree and its
// attributes read back equal, and minfo shows the new placement with the
// serial and label kept. Refusals and damaged sources change no byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "resizer/fat/fat16_processor.h"
#include "resizer/fat/fat32_processor.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/processor_factory.h"
#include "tests/resizer/fat/fat_test_support.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace FatTestSupport;

// What fsck.fat prints only when it finds something to mend.
bool FsckComplains(const std::string& output) {
  // Substrings in lower case, matched against a lowered copy of the output, so "reclaim" also
  // catches "Reclaimed" and "Reclaiming". A word added here must be in lower case or it can never
  // match.
  static const char* const kWords[] = {"wrong", "differ", "corrupt", "invalid", "dirty",
                                       "lost",  "reclaim", "bad", "repair"};
  std::string lower = output;
  // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
  // negative, hence the cast through unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : kWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// A tree with nested directories, long and 8.3 names, empty files, exact
// cluster multiples, a fragmented file, a directory of several clusters
// and hidden, system and read-only entries.
void FillTree(const std::string& image, const std::string& dir, uint32_t clusterBytes) {
  // Parents come before their children, since each directory is made inside one that must already
  // exist.
  AddDirectory(image, "::/Documents");
  AddDirectory(image, "::/Documents/Deep");
  AddDirectory(image, "::/Documents/Deep/Deeper");
  AddDirectory(image, "::/Many");
  AddFile(image, dir, "::/Documents/A long file name.txt", 3000, 2);
  AddFile(image, dir, "::/SHORT.TXT", 100, 3);
  AddFile(image, dir, "::/empty.dat", 0);
  AddFile(image, dir, "::/Documents/Deep/exact.bin", clusterBytes * 3, 4);
  // The 511 bytes spill into a third cluster without filling it: 1535 bytes with 512-byte
  // clusters, 4607 with 2048-byte ones.
  AddFile(image, dir, "::/Documents/Deep/Deeper/odd size.bin", clusterBytes * 2 + 511, 5);
  // keep.bin is written after gap1.bin so that deleting gap1.bin leaves a two-cluster hole in
  // front of it. The next file needs six clusters, five full and one for its last 7 bytes, so the
  // hole alone cannot hold it.
  AddFile(image, dir, "::/gap1.bin", clusterBytes * 2, 6);
  AddFile(image, dir, "::/keep.bin", clusterBytes, 7);
  TestSupport::ToolOutput({"mdel", "-i", image, "::/gap1.bin"});
  AddFile(image, dir, "::/fragmented file.bin", clusterBytes * 5 + 7, 8);
  // A one-sector boot image that is no boot sector keeps its bytes.
  AddFile(image, dir, "::/BOOTSECT.DOS", 512, 77);
  // Each name has 28 or 29 characters, which takes three long-name entries and a short one, 128
  // bytes in the directory. Forty files make 5120 bytes, so ::/Many outgrows one cluster of up to
  // 4096 bytes.
  for (int i = 0; i < 40; ++i)
    AddFile(image, dir, "::/Many/entry with a long name " + std::to_string(i) + ".txt", 10 + i * 37, 9 + i);
  // Attributes are set once the contents are written. Attributes() reads them back later, because
  // the host copy compared by diff does not show them.
  TestSupport::ToolOutput({"mattrib", "-i", image, "+h", "::/SHORT.TXT"});
  TestSupport::ToolOutput({"mattrib", "-i", image, "+s", "::/Documents/Deep/exact.bin"});
  TestSupport::ToolOutput({"mattrib", "-i", image, "+r", "::/Documents/A long file name.txt"});
}

// The volume at `start` (sectors) of `image`, `sectors` long, as a file of
// its own.
std::string Extract(const std::string& image, const std::string& out, uint32_t sectorSize, uint64_t start,
                    uint64_t sectors) {
  // The block size equals the sector size, so skip and count are plain sector numbers. Blocks of
  // zeros become holes, which read back as zeros.
  TestSupport::ToolOutput({"dd", "if=" + image, "of=" + out, "bs=" + std::to_string(sectorSize),
                           "skip=" + std::to_string(start), "count=" + std::to_string(sectors), "conv=sparse",
                           "status=none"});
  return out;
}

// Copies the whole tree out to a host directory so that diff -r can compare names and contents.
// The target should be new for each call, because files left from an earlier copy would show up as
// differences.
std::string TreeOf(const std::string& image, const std::string& target) {
  TestSupport::ToolOutput({"mkdir", "-p", target});
  TestSupport::ToolOutput({"mcopy", "-s", "-m", "-n", "-i", image, "::/", target});
  return target;
}

// Lists attributes recursively as one string. Callers compare the strings whole, so a changed
// flag, a lost entry or a different listing order all count.
std::string Attributes(const std::string& image) {
  return TestSupport::ToolOutput({"mattrib", "-/", "-i", image, "::"});
}

// Kind 13 stands for FAT12 and FAT16 in these tests and 14 for FAT32. Callers use the result
// without checking it, so the kind must be one whose processor is a FATProcessor. Registration
// comes first because the factory is asked right after.
std::unique_ptr<resizer::FATProcessor> MakeProcessor(uint32_t kind) {
  resizer::RegisterProcessors();
  return std::unique_ptr<resizer::FATProcessor>(dynamic_cast<resizer::FATProcessor*>(resizer::CreateProcessor(kind)));
}

// One row of the operations table. Rows are filled by position, so a new field belongs at the end
// with a default, or the existing rows shift their values.
struct Operation {
  const char* name;
  // Must start with "-F" and the FAT width: the test reads element 1 to choose the source's kind.
  std::vector<std::string> mkfs;  // mkfs.fat options
  uint32_t sectorSize;
  // Must agree with the cluster size mkfs.fat ends up using, as the file sizes and the kept-size
  // check are worked out from it.
  uint32_t clusterSectors;
  uint64_t sourceMiB;
  // When not zero, the options must also carry the same --offset, as in the row that starts at
  // sector 37.
  uint64_t sourceStart;  // sectors
  uint32_t destinationKind;
  bool sameImage;
  uint64_t destinationStart;  // sectors
  uint64_t destinationSectors;  // 0: the least size the contents need
  // Sectors per cluster asked of the destination. Rows with 0 name no size, and the kept-size
  // check applies to those alone.
  uint32_t blockSize;
  bool nearFull = false;  // a last file takes all but a few clusters
  bool newSerial = false;
  // At most 11 characters, the width of a FAT label; the padding in the final check would cut a
  // longer one. Null keeps the label given by mkfs.fat.
  const char16_t* newLabel = nullptr;
};

// Each row builds and fills a volume, records its tree and attributes, runs the processors the way
// a resize does, then cuts the result out of the target and lets outside tools judge it. The
// baselines must be taken before the operation, because a row that works in one image overwrites
// its source.
TEST(FatResize, OperationsKeepTreeAttributesSerialAndLabel) {
  const uint64_t s16 = 16 * kMiB / 512;
  const std::vector<Operation> cases = {
      {"fat16_grow_x2", {"-F", "16", "-s", "4"}, 512, 4, 16, 0, 13, true, 0, 2 * s16, 0},
      {"fat16_shrink_half", {"-F", "16", "-s", "4"}, 512, 4, 16, 0, 13, true, 0, s16 / 2, 0},
      {"fat16_shrink_minimum", {"-F", "16", "-s", "4"}, 512, 4, 16, 0, 13, true, 0, 0, 0},
      {"fat12_grow_x2", {"-F", "12", "-s", "8"}, 512, 8, 4, 0, 13, true, 0, 16384, 0},
      {"fat16_move_up_overlapping", {"-F", "16", "-s", "4"}, 512, 4, 16, 0, 13, true, 37, s16, 0},
      {"fat16_move_down_overlapping", {"-F", "16", "-s", "4", "--offset", "37", "-h", "37"}, 512, 4, 16, 37, 13, true,
       0, s16, 0},
      {"fat16_clusters_1_to_8", {"-F", "16", "-s", "1"}, 512, 1, 16, 0, 13, false, 0, s16, 8},
      {"fat16_clusters_8_to_1", {"-F", "16", "-s", "8"}, 512, 8, 16, 0, 13, false, 0, s16, 1},
      {"fat16_to_fat32", {"-F", "16", "-s", "2"}, 512, 2, 40, 0, 14, false, 0, 40 * kMiB / 512, 1},
      {"fat32_copy_4096", {"-F", "32", "-S", "4096", "-s", "1"}, 4096, 1, 300, 0, 14, false, 0, 300 * kMiB / 4096, 0},
      {"fat32_grow_x2", {"-F", "32", "-s", "1"}, 512, 1, 40, 0, 14, true, 0, 80 * kMiB / 512, 0},
      {"fat32_shrink_minimum", {"-F", "32", "-s", "1"}, 512, 1, 40, 0, 14, true, 0, 0, 0},
      {"fat32_move_up_overlapping", {"-F", "32", "-s", "1"}, 512, 1, 40, 0, 14, true, 45, 40 * kMiB / 512, 0},
      {"fat32_to_fat16", {"-F", "32", "-s", "1"}, 512, 1, 40, 0, 13, false, 0, 40 * kMiB / 512, 2},
      {"fat32_clusters_1_to_4_copy", {"-F", "32", "-s", "1"}, 512, 1, 140, 0, 14, false, 0, 140 * kMiB / 512, 4},
      {"fat16_clusters_4_to_1_in_place", {"-F", "16", "-s", "4"}, 512, 4, 16, 0, 13, true, 0, s16, 1},
      {"fat16_clusters_1_to_4_in_place", {"-F", "16", "-s", "1"}, 512, 1, 16, 0, 13, true, 0, s16, 4},
      {"fat16_near_full_grow", {"-F", "16", "-s", "4"}, 512, 4, 16, 0, 13, true, 0, 2 * s16, 0, true},
      {"fat16_near_full_move_up", {"-F", "16", "-s", "4"}, 512, 4, 16, 0, 13, true, 45, s16, 0, true},
      {"fat32_near_full_move_up", {"-F", "32", "-s", "1"}, 512, 1, 40, 0, 14, true, 45, 40 * kMiB / 512, 0, true},
      {"fat16_near_full_shrink_minimum", {"-F", "16", "-s", "4"}, 512, 4, 16, 0, 13, true, 0, 0, 0, true},
      {"fat16_copy_new_serial_and_label", {"-F", "16", "-s", "4"}, 512, 4, 16, 0, 13, false, 0, s16, 0, false, true,
       u"RELABELLED"},
      {"fat32_grow_new_label", {"-F", "32", "-s", "1"}, 512, 1, 40, 0, 14, true, 0, 48 * kMiB / 512, 0, false, false,
       u"NEW NAME"},
      {"fat16_64_sector_clusters", {"-F", "16", "-s", "64"}, 512, 64, 160, 0, 13, true, 0, 320 * kMiB / 512, 0},
      // mkfs.fat gives these FATs a sector more than their clusters need.
      {"fat32_64M_copy", {"-F", "32"}, 512, 1, 64, 0, 14, false, 0, 64 * kMiB / 512, 0},
      {"fat32_64M_shift_up_16M", {"-F", "32"}, 512, 1, 64, 0, 14, true, 32768, 64 * kMiB / 512, 0},
      {"fat16_copy", {"-F", "16", "-s", "4"}, 512, 4, 16, 0, 13, false, 0, s16, 0},
  };
  for (const Operation& c : cases) {
    SCOPED_TRACE(c.name);
    const TestSupport::TempDir dir("corvane-fat-resize");
    const std::string source = dir / "source.img";
    std::vector<std::string> options = c.mkfs;
    options.insert(options.end(), {"-n", "TREELABEL", "-i", "1234ABCD"});
    if (c.sectorSize != 512) options.insert(options.end(), {"-S", std::to_string(c.sectorSize)});
    const uint64_t sourceSectors = c.sourceMiB * kMiB / c.sectorSize;
    // The image covers the room before the volume too: a start of 37 gives (37 + 32768) * 512
    // bytes.
    TestSupport::ToolOutput({"truncate", "-s", std::to_string((c.sourceStart + sourceSectors) * c.sectorSize), source});
    {
      std::vector<std::string> argv = {"mkfs.fat"};
      argv.insert(argv.end(), options.begin(), options.end());
      argv.push_back(source);
      // mkfs.fat counts in 1024-byte blocks whatever the sector size, so 32768 sectors of 512
      // bytes become 16384.
      argv.push_back(std::to_string(sourceSectors * c.sectorSize / 1024));
      const TestSupport::RunResult r = TestSupport::RunProgram(argv);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    // The mtools take a byte offset after "@@"; sector 37 becomes "@@18944". Without it they would
    // look for the boot sector at the start of the image.
    const std::string sourceVolume =
        c.sourceStart == 0 ? source : source + "@@" + std::to_string(c.sourceStart * c.sectorSize);
    FillTree(sourceVolume, dir.Path(), c.sectorSize * c.clusterSectors);
    if (c.nearFull) {
      const uint64_t clusterBytes = c.sectorSize * c.clusterSectors;
      // fsck.fat reads from the start of the file, so rows with nearFull need a sourceStart of 0.
      const FsckSummary counts = Fsck(source);
      ASSERT_TRUE(counts.summaryFound) << counts.output;
      const uint64_t free = counts.totalClusters - counts.usedClusters;
      // Leaves three clusters free. With 100 free clusters of 2048 bytes the file gets 97 * 2048 -
      // 100 = 198556 bytes, which still takes 97 clusters, the last one partly filled. At least
      // four clusters must be free, or the unsigned subtraction gives no usable size.
      AddFile(sourceVolume, dir.Path(), "::/Documents/filler.bin", (free - 3) * clusterBytes - 100, 99);
    }
    const uint64_t bootAt = c.sourceStart * c.sectorSize;
    // The boot sector holds the sector total in 16 bits at offset 19, or in 32 bits at offset 32
    // when it does not fit and the first is 0. A 16 MiB volume of 32768 sectors uses the first, a
    // 40 MiB one of 81920 the second.
    const uint64_t sourceTotal =
        GetLE16At(source, bootAt + 19) != 0 ? GetLE16At(source, bootAt + 19) : GetLE32At(source, bootAt + 32);
    const std::string before = TreeOf(sourceVolume, dir / "before");
    const std::string attributesBefore = Attributes(sourceVolume);
    const std::string sourceSha = Sha256(source);

    const std::string target = c.sameImage ? source : dir / "target.img";
    // A row that asks for the least size still offers the source's full length as room;
    // MinimizeSize below tells the processor to take less.
    uint64_t destinationSectors = c.destinationSectors == 0 ? sourceSectors : c.destinationSectors;
    const uint64_t targetBytes = (c.destinationStart + destinationSectors) * c.sectorSize;
    // An image that is its own target is only ever lengthened. Cutting it for a shrink would drop
    // clusters that have yet to be moved down.
    if (!c.sameImage || FileSize(target) < targetBytes)
      TestSupport::ToolOutput({"truncate", "-s", std::to_string(targetBytes), target});

    TestSupport::FileSimpleDisk sourceDisk(source, c.sectorSize, c.sameImage);
    std::unique_ptr<TestSupport::FileSimpleDisk> targetDisk;
    if (!c.sameImage) targetDisk.reset(new TestSupport::FileSimpleDisk(target, TestSupport::ScratchDisk(c.sectorSize)));
    // Working in place uses the very same disk object for both sides. The processors get raw
    // pointers, so the disks are declared before them and are destroyed after them.
    Fdisk::SimpleDisk* destinationDrive = c.sameImage ? &sourceDisk : targetDisk.get();

    std::unique_ptr<resizer::FATProcessor> from = MakeProcessor(c.mkfs[1] == "32" ? 14 : 13);
    from->SetPlacement(&sourceDisk, c.sectorSize, c.sourceStart, sourceSectors, nullptr, nullptr, nullptr, nullptr);
    std::unique_ptr<resizer::FATProcessor> to = MakeProcessor(c.destinationKind);
    try {
      // The order matters: the source needs its placement before it can read its superblock and
      // FAT, and the destination works out its parameters from a source that has been read.
      from->ReadSuperblock();
      from->ReadControlStructures(0, nullptr);
      to->SetPlacement(destinationDrive, c.sectorSize, c.destinationStart, destinationSectors, nullptr, nullptr,
                       nullptr, nullptr);
      resizer::OperationParameters parameters;
      parameters.BlockSize = c.blockSize;
      parameters.MinimizeSize = c.destinationSectors == 0 ? 1 : 0;
      parameters.NewSerialNumber = c.newSerial ? 1 : 0;
      if (c.newLabel != nullptr) {
        parameters.LabelGiven = 1;
        std::u16string text(c.newLabel);
        // Copies the characters without a terminating zero; the rest of VolumeLabel stays as
        // OperationParameters set it up.
        std::copy(text.begin(), text.end(), parameters.VolumeLabel);
      }
      to->CalculateParameters(parameters, from.get());
      to->Resize(*from);
    } catch (const Common::Error& e) {
      // A thrown error fails this row only, and the loop goes on to the next. The checks below
      // need a finished resize.
      ADD_FAILURE() << TextOf(e);
      continue;
    }
    EXPECT_EQ(to->GetFSType(), c.destinationKind);
    if (!c.sameImage) EXPECT_EQ(Sha256(source), sourceSha) << "the source of a copy changed";

    const uint64_t newSectors = to->FileSystemSize();
    // Cutting the volume to exactly the size the processor reports gives fsck.fat a file that
    // starts at the boot sector, and leaves out old data beyond the volume's end.
    const std::string volume = Extract(target, dir / "result.img", c.sectorSize, c.destinationStart, newSectors);
    const FsckSummary fsck = Fsck(volume);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    // Looks at the wording as well as the status, so a complaint that comes with exit status 0
    // still fails.
    EXPECT_FALSE(FsckComplains(fsck.said)) << fsck.output;
    // Kind 13 covers both 12-bit and 16-bit entries, so the expected width is the one the
    // processor chose, and fsck.fat must have found the same.
    EXPECT_EQ(fsck.entryBits, c.destinationKind == 14 ? 32u : to->EntryBits()) << fsck.output;
    const std::string after = TreeOf(volume, dir / "after");
    const TestSupport::RunResult diff = TestSupport::RunProgram({"diff", "-r", before, after});
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
    EXPECT_EQ(Attributes(volume), attributesBefore);
    const auto info = Minfo(volume);
    // The boot sector's hidden count must follow the move: the row that goes from sector 37 to 0
    // has to end with 0.
    EXPECT_EQ(Number(info, "hidden sectors"), c.destinationStart);
    const uint64_t small = Number(info, "small size");
    EXPECT_EQ(small != 0 ? small : Number(info, "big size"), newSectors);
    EXPECT_LE(newSectors, destinationSectors);
    // A move or copy into as much room, by whole clusters and with the same
    // ones, keeps the size its boot sector gives (by less than a cluster
    // the data area takes the alignment it had).
    const uint64_t by = c.destinationStart > c.sourceStart ? c.destinationStart - c.sourceStart
                                                           : c.sourceStart - c.destinationStart;
    // A move by 37 with four-sector clusters leaves a remainder of 1 and skips this check; a move
    // by 45 with one-sector clusters runs it.
    if (c.destinationSectors == sourceSectors && by % c.clusterSectors == 0 && c.blockSize == 0 &&
        c.destinationKind == (c.mkfs[1] == "32" ? 14u : 13u))
      EXPECT_EQ(small != 0 ? small : Number(info, "big size"), sourceTotal) << "the volume kept its size";
    // The volume may fall short of its place by less than a cluster plus 64 sectors, so by at most
    // 67 with four-sector clusters. Rows for the least size are left out, as they are meant to end
    // well below it.
    if (c.destinationSectors != 0)
      EXPECT_GT(newSectors + to->SectorsPerBlock() + 64, destinationSectors) << "the volume fills its place";
    if (c.newSerial)
      EXPECT_NE(Field(info, "serial number"), "1234ABCD");
    else
      EXPECT_EQ(Field(info, "serial number"), "1234ABCD");
    std::string wanted = "TREELABEL";
    if (c.newLabel != nullptr) wanted = Common::ToUtf8(std::u16string(c.newLabel));
    std::string padded = wanted;
    // Labels are stored padded with spaces to 11 characters, so "NEW NAME" is expected with three
    // spaces after it.
    padded.resize(11, ' ');
    EXPECT_EQ(Field(info, "disk label"), "\"" + padded + "\"");
    // minfo shows the label in the boot sector, while mlabel reads the volume entry in the root
    // directory. Both have to carry the new name.
    const TestSupport::RunResult label = TestSupport::RunProgram({"mlabel", "-s", "-i", volume, "::"});
    EXPECT_NE(label.out.find(wanted), std::string::npos) << label.out;
  }
}

}  // namespace

namespace {

// A destination whose clusters are a size the format never makes.
class OddClusterProcessor : public resizer::FAT16Processor {
 public:
  // Sets just the cluster size and no placement, which is enough for an argument to
  // SetDestination; these tests never resize with it.
  explicit OddClusterProcessor(uint32_t sectorsPerCluster) { sectorsPerBlock_ = sectorsPerCluster; }
};

struct Damage {
  // One way to break a sound image, with the message the processors must raise for it. The edits
  // capture nothing, so the lambdas convert to the plain function pointer below.
  const char* name;
  // Edits the image given its layout and the offsets of two files' entries.
  void (*edit)(const std::string& image, const Layout& layout, uint64_t first, uint64_t second);
  const char* text;
};

void PutFat16(const std::string& image, const Layout& l, uint32_t cluster, uint16_t value) {
  // Writes the entry to every FAT copy, so that the copies agree and the refusal comes from the
  // chain itself. Entries are two bytes wide: cluster 5 lies 10 bytes into each copy.
  for (uint32_t copy = 0; copy < l.fats; ++copy) PutLE16At(image, l.FatOffset(copy) + 2 * cluster, value);
}

}  // namespace

// Shows by two measures that nothing was written: the disk's own write count, which also notices a
// write of identical bytes, and a hash of the file.
TEST(FatResize, RefusalsAndDamagedSourcesWriteNothing) {
  const TestSupport::TempDir dir("corvane-fat-refuse");
  const std::string pristine = MakeImage(dir.Path(), "pristine.img", 16 * kMiB, {"-F", "16", "-s", "8"});
  AddDirectory(pristine, "::/SUB");
  // Three clusters each on a fresh volume, so the damage edits can take the cluster after a file's
  // first as its second.
  AddFile(pristine, dir.Path(), "::/ONE.BIN", 3 * 4096, 1);
  AddFile(pristine, dir.Path(), "::/TWO.BIN", 3 * 4096, 2);
  AddFile(pristine, dir.Path(), "::/SUB/THREE.BIN", 4096, 3);
  // Taken once from the undamaged image; it holds for the copies too, since they start out byte
  // for byte the same.
  const Layout layout = LayoutOf(pristine);
  const uint64_t sectors = 16 * kMiB / 512;

  // Asked of a sound source: each must fail before any write.
  struct Refusal {
    const char* name;
    uint32_t destinationSectorSize;
    uint64_t destinationSectors;
    uint32_t code;
    const char* text;
  };
  const std::vector<Refusal> refusals = {
      {"sector_size_512_to_4096", 4096, sectors / 8, resizer::SectorSizeMismatch::kCode, "Sector size mismatch."},
      {"below_the_minimum", 512, 48, resizer::ResizeImpossible::kCode, "Resize impossible"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    const std::string image = dir / "refuse.img";
    TestSupport::ToolOutput({"cp", "--sparse=always", pristine, image});
    const std::string target = dir / "refuse-target.img";
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(16 * kMiB), target});
    const std::string before = Sha256(image);
    const std::string targetBefore = Sha256(target);
    TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
    TestSupport::FileSimpleDisk other(target, TestSupport::ScratchDisk(c.destinationSectorSize));
    auto from = MakeProcessor(13);
    from->SetPlacement(&disk, 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    // Read outside the try block: this source is sound, so an error here is no expected refusal
    // and must fail the test.
    from->ReadSuperblock();
    from->ReadControlStructures(0, nullptr);
    auto to = MakeProcessor(13);
    // The 512-byte row works in place. The other needs a second disk, because each disk is opened
    // with one sector size.
    Fdisk::SimpleDisk* drive = c.destinationSectorSize == 512 ? static_cast<Fdisk::SimpleDisk*>(&disk) : &other;
    to->SetPlacement(drive, c.destinationSectorSize, 0, c.destinationSectors, nullptr, nullptr, nullptr, nullptr);
    try {
      to->CalculateParameters(resizer::OperationParameters(), from.get());
      to->Resize(*from);
      ADD_FAILURE() << "no refusal";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), c.code) << TextOf(e);
      EXPECT_EQ(TextOf(e), c.text);
    }
    EXPECT_EQ(Writes(disk), 0u);
    EXPECT_EQ(Writes(other), 0u);
    EXPECT_EQ(Sha256(image), before);
    EXPECT_EQ(Sha256(target), targetBefore);
  }

  {
    SCOPED_TRACE("clusters_8_to_3");
    TestSupport::FileSimpleDisk disk(pristine, 512, false);
    auto from = MakeProcessor(13);
    from->SetPlacement(&disk, 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    from->ReadSuperblock();
    from->ReadControlStructures(0, nullptr);
    OddClusterProcessor three(3);
    try {
      // Eight sectors are no whole multiple of three, so a source cluster can be neither split nor
      // merged evenly into the destination's.
      from->SetDestination(three);
      ADD_FAILURE() << "no refusal";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), resizer::ResizeImpossible::kCode);
      EXPECT_EQ(TextOf(e), "Resize impossible");
    }
    OddClusterProcessor two(2);
    // The same source object must still be usable after the refusal. Clusters of 8 sectors going
    // into clusters of 2 are split in four, with no merging.
    from->SetDestination(two);
    EXPECT_EQ(from->SplitRatio(), 4u);
    EXPECT_EQ(from->MergeRatio(), 1u);
  }

  const std::vector<Damage> damages = {
      {"cross_linked_chains",
       [](const std::string& image, const Layout& l, uint64_t first, uint64_t second) {
         // The first file's second cluster leads into the second file.
         PutFat16(image, l, StartClusterAt(image, first) + 1, static_cast<uint16_t>(StartClusterAt(image, second)));
       },
       "FAT corrupted"},
      {"chain_into_a_bad_cluster",
       [](const std::string& image, const Layout& l, uint64_t first, uint64_t) {
         // 0xFFF7 is the FAT16 mark for a bad cluster, which no chain may lead into.
         PutFat16(image, l, StartClusterAt(image, first) + 1, 0xFFF7);
       },
       "FAT corrupted"},
      {"directory_without_dot",
       [](const std::string& image, const Layout& l, uint64_t, uint64_t) {
         const uint64_t sub = FindEntry(image, "SUB        ");
         // A directory's first cluster opens with its "." entry, so replacing the first byte with
         // X destroys that name.
         const uint64_t at = l.ClusterOffset(StartClusterAt(image, sub));
         WriteBytes(image, at, std::vector<uint8_t>{'X'});
       },
       "Directory corrupted"},
  };
  for (const Damage& c : damages) {
    SCOPED_TRACE(c.name);
    const std::string image = dir / "damaged.img";
    TestSupport::ToolOutput({"cp", "--sparse=always", pristine, image});
    // Makes room for the doubled volume, and comes before the hash below so that the change of
    // length is not taken for a write.
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(32 * kMiB), image});
    c.edit(image, layout, FindEntry(image, "ONE     BIN"), FindEntry(image, "TWO     BIN"));
    const std::string before = Sha256(image);
    TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
    auto from = MakeProcessor(13);
    from->SetPlacement(&disk, 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    auto to = MakeProcessor(13);
    to->SetPlacement(&disk, 512, 0, 2 * sectors, nullptr, nullptr, nullptr, nullptr);
    try {
      // Reading sits inside the try block here, unlike for the refusals above, since damage may be
      // noticed at any step as long as it comes before the first write.
      from->ReadSuperblock();
      from->ReadControlStructures(0, nullptr);
      to->CalculateParameters(resizer::OperationParameters(), from.get());
      to->Resize(*from);
      ADD_FAILURE() << "the damage went through";
    } catch (const Common::Error& e) {
      EXPECT_EQ(TextOf(e), c.text);
    }
    EXPECT_EQ(Writes(disk), 0u);
    EXPECT_EQ(Sha256(image), before);
  }
}

// The source interface in destination-sized blocks over a real volume: a
// contiguous file of five clusters in groups of two, pieces of a cluster
// split in four, and a range that starts before the data area.
TEST(FatResize, BlocksFollowChainsInDestinationUnits) {
  const TestSupport::TempDir dir("corvane-fat-blocks");
  struct Case {
    const char* name;
    uint32_t sourceClusterSectors;
    uint32_t destinationClusterSectors;
    // The number of destination clusters one source cluster is cut into; merge is the number of
    // source clusters that go into one. At least one of the two is 1.
    uint32_t split;
    uint32_t merge;
  };
  const std::vector<Case> cases = {
      {"merge_two", 1, 2, 1, 2},
      {"split_four", 8, 2, 4, 1},
      {"same_size", 4, 4, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = MakeImage(dir.Path(), std::string(c.name) + ".img", 16 * kMiB,
                                        {"-F", "16", "-s", std::to_string(c.sourceClusterSectors)});
    const uint32_t clusterBytes = 512 * c.sourceClusterSectors;
    AddFile(image, dir.Path(), "::/FIVE.BIN", 5 * clusterBytes, 5);
    TestSupport::FileSimpleDisk disk(image, 512, false);
    auto from = MakeProcessor(13);
    from->SetPlacement(&disk, 512, 0, 16 * kMiB / 512, nullptr, nullptr, nullptr, nullptr);
    from->ReadSuperblock();
    from->ReadControlStructures(0, nullptr);
    OddClusterProcessor destination(c.destinationClusterSectors);
    from->SetDestination(destination);
    EXPECT_EQ(from->SplitRatio(), c.split);
    EXPECT_EQ(from->MergeRatio(), c.merge);
    // Comes after SetDestination, so the ratios are set before the chains are numbered and walked.
    from->InvertFAT();
    // The file is the volume's only chain: ordinals 0..4.
    ASSERT_EQ(from->UsedClusters(), 5u);
    // Blocks are counted before grouping: merging by two still gives 5, while a split in four
    // gives 20.
    EXPECT_EQ(from->GetBlockCount(), 5 * c.split);
    std::vector<uint32_t> walk;
    // The longest walk expected is 20 blocks; the limit of 40 ends the loop if the chain never
    // reaches kGapBlock.
    for (uint32_t b = 0; b != resizer::FATSourceProcessor::kGapBlock && walk.size() < 40; b = from->GetNextBlock(b))
      walk.push_back(b);
    // Every block of the chain once, in order, then the end.
    const uint32_t blocks = c.merge > 1 ? (5 + c.merge - 1) / c.merge : 5 * c.split;
    // Must hold before the loop below indexes walk. Five clusters merged by two make three blocks,
    // the last half filled.
    ASSERT_EQ(walk.size(), blocks);
    for (uint32_t i = 0; i < blocks; ++i) {
      // A merged block is named by its first ordinal, so merging by two walks 0, 2, 4 with the
      // indexes 0, 1, 2. The two lookups must undo each other.
      EXPECT_EQ(walk[i], i * c.merge);
      EXPECT_EQ(from->GetFirstBlockIndex(walk[i]), i);
      EXPECT_EQ(from->GetFirstBlockByIndex(i), walk[i]);
    }
    EXPECT_EQ(from->BlockIndexCount(), blocks);
    // A range one sector before the data area is never exactly mappable;
    // one at the file's first cluster is.
    const Layout layout = LayoutOf(image);
    const uint32_t piece = c.destinationClusterSectors;
    // One sector longer than a piece, so the range takes in the last sector before the data area
    // and then a whole piece of it.
    EXPECT_EQ(from->GetSectorFlags(layout.firstDataSector - 1, piece + 1) & resizer::FATSourceProcessor::kFlagExact,
              0u);
    const uint32_t first = StartClusterAt(image, FindEntry(image, "FIVE    BIN"));
    // Cluster numbers start at 2, so cluster 2 lies at the first data sector and, with 8 sectors
    // each, cluster 3 lies 8 sectors further on.
    const uint64_t at = layout.firstDataSector + static_cast<uint64_t>(first - 2) * c.sourceClusterSectors;
    EXPECT_NE(from->GetSectorFlags(at, piece) & resizer::FATSourceProcessor::kFlagExact, 0u);
    EXPECT_NE(from->GetSectorFlags(at, piece) & resizer::FATSourceProcessor::kFlagData, 0u);
  }
}
