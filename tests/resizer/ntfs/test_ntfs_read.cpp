// Reading NTFS volumes made by mkntfs, empty, filled through wimapply and
// nearly full, at every sector and cluster size, against what ntfsinfo,
// ntfscat, ntfsls and sleuthkit's istat print about the same image; the
// index estimates and the runs of bitmap attributes likewise.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "resizer/ntfs/ntfs_structures.h"
#include "tests/resizer/ntfs/ntfs_test_support.h"

namespace {

using namespace NtfsTestSupport;
using resizer::NTFSProcessor;

// The 64-bit type matters: 64 * kGiB would not fit in 32 bits.
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;

enum class Fill { kEmpty, kWim, kNearFull };

// One image to build and read. The name becomes part of the test's name, so it has to be unique
// and made of letters, digits and underscores.
struct ReadCase {
  const char* name;
  uint32_t sectorSize;
  uint32_t clusterSize;
  uint64_t bytes;
  Fill fill;
};

// The cases pair both sector sizes with small and large clusters. At 64 KiB clusters a 16 MiB
// volume has about 256 of them, and at 4 KiB a 64 GiB volume has about 16 million, so both short
// and long bitmaps are read.
const ReadCase kCases[] = {
    {"s512_c512_16M_wim", 512, 512, 16 * kMiB, Fill::kWim},
    {"s512_c1024_16M_near_full", 512, 1024, 16 * kMiB, Fill::kNearFull},
    {"s512_c4096_1G_wim", 512, 4096, 1 * kGiB, Fill::kWim},
    {"s512_c65536_1G_empty", 512, 65536, 1 * kGiB, Fill::kEmpty},
    {"s512_c65536_16M_wim", 512, 65536, 16 * kMiB, Fill::kWim},
    {"s512_c4096_64G_empty", 512, 4096, 64 * kGiB, Fill::kEmpty},
    {"s4096_c4096_16M_wim", 4096, 4096, 16 * kMiB, Fill::kWim},
    {"s4096_c4096_16M_near_full", 4096, 4096, 16 * kMiB, Fill::kNearFull},
    {"s4096_c65536_1G_wim", 4096, 65536, 1 * kGiB, Fill::kWim},
    {"s4096_c65536_64G_empty", 4096, 65536, 64 * kGiB, Fill::kEmpty},
};

// Records what a walk of an index shows.
class Collector : public NTFSProcessor::IndexTraverser {
 public:
  // Collects the name from a directory entry, whose key is a $FILE_NAME value starting at byte 16:
  // name length at 64, name space at 65, UTF-16 characters from 66. The flag with value 2 marks
  // the closing entry of a node, which has no key, so it must be tested before the key is read.
  void OnEntry(uint32_t, const uint8_t* entry) override {
    const uint32_t flags = Common::GetLE32(entry + 12);
    if ((flags & 2) != 0) return;
    const uint8_t* key = entry + 16;
    if (key[65] == 2) return;  // the DOS form of a name listed in its long form
    std::u16string name;
    for (uint32_t i = 0; i < key[64]; ++i) name.push_back(static_cast<char16_t>(Common::GetLE16(key + 66 + 2 * i)));
    names.insert(Common::ToUtf8(name));
  }
  void OnFlush() override { ++flushes; }
  void OnAttribute(const uint8_t* attribute) override {
    // Type 0x90 is $INDEX_ROOT, a resident attribute. The offset of its value is at 0x14, and the
    // index block size is the 32-bit number 8 bytes into that value.
    if (Common::GetLE32(attribute) == 0x90)
      blockBytes = Common::GetLE32(attribute + Common::GetLE16(attribute + 0x14) + 8);
  }
  std::set<std::string> names;
  uint32_t flushes = 0;
  uint32_t blockBytes = 0;
};

// The root's names as ntfsls lists them: the user's and the system's.
std::set<std::string> ListedRootNames(const std::string& image) {
  std::set<std::string> names;
  // Two listings are merged in a set, so a name that both options print counts once. Reading by
  // line keeps names with spaces whole.
  for (const char* option : {"-a", "-s"}) {
    std::istringstream in(TestSupport::ToolOutput({"ntfsls", option, image}));
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) names.insert(line);
  }
  return names;
}

class NtfsRead : public ::testing::TestWithParam<ReadCase> {
 protected:
  void SetUp() override {
    const ReadCase& c = GetParam();
    image_ = MakeImage(dir_.Path(), "volume.img", c.bytes, c.sectorSize, c.clusterSize, "Corvane read");
    if (c.fill == Fill::kWim) FillThroughWim(dir_.Path(), image_);
    if (c.fill == Fill::kNearFull) {
      FillThroughWim(dir_.Path(), image_, 40);
      const auto info = Info(image_);
      // std::stoull takes the leading digits and ignores whatever the tool prints after the
      // number.
      const uint64_t freeClusters = std::stoull(info.at("Free Clusters"));
      const uint64_t cluster = Number(info, "Cluster Size");
      // ntfs-3g keeps an eighth of the volume for the MFT to grow into.
      const uint64_t zone = Number(info, "Volume Size in Clusters") / 8 + 64;
      PutFile(dir_.Path(), image_, "filler.bin", (freeClusters - zone) * cluster);
    }
  }

  // The used-cluster bitmap a full read should give: $Bitmap less the
  // clusters the writer rebuilds rather than copies.
  std::vector<bool> ExpectedUsed(uint32_t clusters, bool bitmapOnly) {
    const std::string bitmap = Cat(image_, 6);
    std::vector<bool> used(clusters);
    for (uint32_t c = 0; c < clusters; ++c) used[c] = (static_cast<uint8_t>(bitmap[c / 8]) >> (c % 8)) & 1;
    if (!bitmapOnly) {
      for (uint32_t c : Clusters(image_, 0, 176)) used[c] = false;
      for (uint32_t c : Clusters(image_, 2, 128)) used[c] = false;
      for (uint32_t c : Clusters(image_, 6, 128)) used[c] = false;
    }
    return used;
  }

  TestSupport::TempDir dir_{"corvane-ntfs-read"};
  std::string image_;
};

TEST_P(NtfsRead, MatchesTheToolsInBothModes) {
  const ReadCase& c = GetParam();
  const auto info = Info(image_);
  // Hashing 64 GiB of holes takes minutes: the device's request log shows
  // that nothing was written there.
  const bool hashed = c.bytes <= 16 * kMiB;
  const std::string before = hashed ? Sha256(image_) : "";
  const uint32_t clusters = static_cast<uint32_t>(Number(info, "Volume Size in Clusters"));
  const std::string toolBitmap = Cat(image_, 6);
  // The count stops at the last cluster, because $Bitmap is stored in whole bytes and bits beyond
  // the volume describe nothing.
  const uint32_t toolUsed = BitCount(toolBitmap, clusters);

  for (const bool bitmapOnly : {false, true}) {
    SCOPED_TRACE(bitmapOnly ? "bitmap only" : "full scan");
    // Opened anew for each mode, so the second read cannot lean on what the first one loaded, and
    // the write count at the end belongs to one mode.
    Opened o(image_, c.sectorSize);
    NTFSProcessor& p = o.processor;
    // The boot sector gives the geometry, which is checked before the control structures are read.
    // Cluster size, record size and $MFT position must be known by then, as the later reads are
    // located with them.
    p.ReadSuperblock();
    EXPECT_EQ(p.SectorsPerBlock() * c.sectorSize, Number(info, "Cluster Size"));
    EXPECT_EQ(p.BlockCount(), clusters);
    EXPECT_EQ(p.BytesPerMftRecord(), Number(info, "MFT Record Size"));
    EXPECT_EQ(p.MftCluster(), Number(info, "LCN of Data Attribute for FILE_MFT"));
    EXPECT_EQ(p.MftMirrCluster(), Number(info, "LCN of Data Attribute for File_MFTMirr"));
    p.ReadControlStructures(bitmapOnly ? 1 : 0, nullptr);
    EXPECT_EQ(LabelOf(p), info.at("Volume Name"));
    // Counted from the whole of $Bitmap. The clusters that a full read clears in UsedClusters are
    // still in use on this volume and must not turn up as free.
    EXPECT_EQ(p.FreeClusters(), clusters - toolUsed);
    EXPECT_EQ(p.ConditionFlags() & 0x08, 0u);
    EXPECT_EQ(p.MirrorRecordCount(), Number(info, "FILE_MFTMirr Size"));

    const std::vector<bool> expected = ExpectedUsed(clusters, bitmapOnly);
    // Fatal on a mismatch, since the loop below indexes both bitmaps by cluster number.
    ASSERT_EQ(p.UsedClusters().BitCount(), clusters);
    // Differences are summed and checked once; a check per cluster could print millions of
    // failures on the 64 GiB images.
    uint32_t differing = 0;
    for (uint32_t k = 0; k < clusters; ++k) differing += p.UsedClusters().Test(k) != expected[k];
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(p.LogFileClusters(), Clusters(image_, 2, 128).size());
    EXPECT_EQ(p.BadClusters(), 0u);

    if (!bitmapOnly) {
      const std::string mftBitmap = Cat(image_, 0, "0xb0");
      ASSERT_EQ(p.MftBitmap().BitCount(), p.MftRecordCount());
      uint32_t records = 0;
      for (uint32_t r = 0; r < p.MftRecordCount(); ++r) {
        const bool tool = (static_cast<uint8_t>(mftBitmap[r / 8]) >> (r % 8)) & 1;
        records += tool;
        EXPECT_EQ(p.MftBitmap().Test(r), tool) << "record " << r;
      }
      EXPECT_EQ(p.FreeRecordCount(), p.MftRecordCount() - records);
      const TreeCounts tree = CountTree(image_);
      EXPECT_EQ(p.DirectoryCount(), tree.directories);
      EXPECT_EQ(p.FileCount(), tree.files);
      EXPECT_EQ(p.ExtraNameCount(), tree.extraNames);
      EXPECT_EQ(p.TotalDataSize(), tree.dataBytes);
      // Entry 0 counts every cluster the copy needs at this cluster size.
      uint32_t usedNow = 0;
      for (uint32_t k = 0; k < clusters; ++k) usedNow += p.UsedClusters().Test(k);
      EXPECT_EQ(p.ReqBlocks(0), usedNow);
      // Clusters 2^k times as large can at best merge 2^k old ones into one, and can never need
      // more than the next smaller size. If entry 0 is 100, entry 3 is at least 13, as 12 << 3 =
      // 96 is too few. The shift is done in 64 bits so that it cannot overflow.
      for (uint32_t k = 1; k < NTFSProcessor::kScales; ++k) {
        EXPECT_LE(p.ReqBlocks(k), p.ReqBlocks(k - 1));
        EXPECT_GE(uint64_t{p.ReqBlocks(k)} << k, p.ReqBlocks(0));
      }
    } else {
      // Without the record scan there is no exact figure to compare with, so the bitmap's own
      // count serves as an upper bound.
      for (uint32_t k = 0; k < NTFSProcessor::kScales; ++k) EXPECT_LE(p.ReqBlocks(k), toolUsed);
    }

    resizer::FileRecord root(p, false);
    root.Load(resizer::ntfs::record::kRoot);
    resizer::AttrSet set(root);
    Collector walk;
    p.TraverseIndex(set, u"$I30", 4, walk);
    EXPECT_EQ(walk.blockBytes, Number(info, "Index Block Size"));
    // The root directory has an entry for itself under this name, which is taken out before the
    // comparison with the ntfsls list.
    walk.names.erase(".");
    EXPECT_EQ(walk.names, ListedRootNames(image_));
    EXPECT_EQ(o.Writes(), 0u);
  }
  if (hashed) {
    EXPECT_EQ(Sha256(image_), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, NtfsRead, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

// The framework's checked read finds the volume by its kind and reports it.
TEST(NtfsReadThroughFramework, ReportsTheVolume) {
  TestSupport::TempDir dir("corvane-ntfs-read");
  const std::string image = MakeImage(dir.Path(), "v.img", 16 * kMiB, 512, 4096, "entry");
  // Processors have to be registered before CheckInformation, which looks one up by the record's
  // kind.
  resizer::RegisterProcessors();
  ASSERT_TRUE(resizer::HasProcessor(NTFSProcessor::kKind));
  TestSupport::FileSimpleDisk disk(image, TestSupport::FileSimpleDisk::Options{512, false, false, true});
  resizer::PartitionInformation record;
  record.Drive = &disk;
  // The partition's size is given in sectors, as are BlockSize and FSSize below. With 4095
  // clusters of 8 sectors, FSSize would be 4095 * 8 + 1 = 32761.
  record.Size = FileSize(image) / 512;
  record.FSType = NTFSProcessor::kKind;
  const Common::Error error = resizer::CheckInformation(record);
  ASSERT_FALSE(error.Failed()) << TextOf(error);
  const auto info = Info(image);
  EXPECT_EQ(record.FSType, NTFSProcessor::kKind);
  EXPECT_EQ(record.BlockSize * 512, Number(info, "Cluster Size"));
  EXPECT_EQ(record.BlockCount, Number(info, "Volume Size in Clusters"));
  EXPECT_EQ(record.InodeSize, Number(info, "MFT Record Size"));
  EXPECT_EQ(record.FreeBlockCount, std::stoull(info.at("Free Clusters")));
  EXPECT_EQ(record.Checked, 1u);
  // The backup boot sector after the last cluster counts in the size.
  EXPECT_EQ(record.FSSize, record.BlockCount * record.BlockSize + 1);
  std::u16string label(record.VolumeLabel);
  EXPECT_EQ(Common::ToUtf8(label), "entry");
}

}  // namespace

namespace {

// A record from an earlier reading of the same volume stands in for the
// record scan: the same counts, read from far fewer sectors.
TEST(NtfsReadWithAnEarlierRecord, TakesItsCountsWithoutTheScan) {
  TestSupport::TempDir dir("corvane-ntfs-read");
  const std::string image = MakeImage(dir.Path(), "v.img", 16 * kMiB, 512, 4096, "again");
  FillThroughWim(dir.Path(), image);
  resizer::PartitionInformation first;
  // Sectors requested during the full read. The inner scope closes the first reader before the
  // second opens, and each has its own request log, so the two sums are separate.
  uint64_t scanned = 0;
  {
    Opened o(image, 512);
    o.processor.ReadSuperblock();
    o.processor.ReadControlStructures(0, nullptr);
    o.processor.GetPartitionInformation(first);
    for (const auto& request : o.disk.Requests()) scanned += request.count;
  }
  Opened o(image, 512);
  NTFSProcessor& p = o.processor;
  p.ReadSuperblock();
  // Passing the earlier record instead of null replaces the scan. Equal counts alone would not
  // prove that, so the sectors read are compared too; the private part must match byte for byte so
  // that the new record can serve in the same way.
  p.ReadControlStructures(0, &first);
  resizer::PartitionInformation second;
  p.GetPartitionInformation(second);
  uint64_t read = 0;
  for (const auto& request : o.disk.Requests()) read += request.count;
  EXPECT_LT(read, scanned);
  EXPECT_EQ(second.FilesCount, first.FilesCount);
  EXPECT_EQ(second.DirectoriesCount, first.DirectoriesCount);
  EXPECT_EQ(second.HardLinkCount, first.HardLinkCount);
  EXPECT_EQ(second.UsefulInformation, first.UsefulInformation);
  EXPECT_EQ(second.FreeInodeCount, first.FreeInodeCount);
  EXPECT_EQ(second.FreeBlockCount, first.FreeBlockCount);
  EXPECT_EQ(std::vector<uint8_t>(second.PrivatePart, second.PrivatePart + sizeof second.PrivatePart),
            std::vector<uint8_t>(first.PrivatePart, first.PrivatePart + sizeof first.PrivatePart));
  EXPECT_EQ(second.JournalSize, first.JournalSize);
}

}  // namespace

namespace {

// The inode ntfsls gives a name of the root.
uint32_t RootInode(const std::string& image, const std::string& name) {
  std::istringstream in(TestSupport::ToolOutput({"ntfsls", "-i", image}));
  uint32_t inode = 0;
  std::string listed;
  while (in >> inode >> listed)
    if (listed == name) return inode;
  ADD_FAILURE() << "ntfsls lists no " << name;
  return 0;
}

// The size istat gives a non-resident attribute of `typeNumber`.
uint64_t AttributeSize(const std::string& image, uint32_t inode, uint32_t typeNumber, const std::string& name) {
  std::istringstream in(TestSupport::ToolOutput({"istat", image, std::to_string(inode)}));
  // The opening bracket and the dash enclose the number, so 160 is not found inside a longer one.
  // The space after the name below does the same for names that merely begin alike.
  const std::string wanted = "(" + std::to_string(typeNumber) + "-";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Type: ", 0) != 0 || line.find(wanted) == std::string::npos ||
        line.find("Name: " + name + " ") == std::string::npos)
      continue;
    // The first "size: " on the line is the attribute's own; the number starts six characters
    // later, and std::stoull stops at the first character that is not a digit.
    const size_t at = line.find("size: ");
    if (at != std::string::npos) return std::stoull(line.substr(at + 6));
  }
  ADD_FAILURE() << "istat shows no attribute " << typeNumber << " " << name << " of " << inode;
  return 0;
}

// What a rebuild of one index reads and writes, in sectors: the root's
// record for a small index other than a directory's, and for a large one
// the record, its bitmap and every block in use.
TEST(NtfsIndexEstimate, AddsTheSectorsEachIndexWouldRewrite) {
  for (const uint32_t sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    TestSupport::TempDir dir("corvane-ntfs-estimate");
    const std::string image = MakeImage(dir.Path(), "v.img", 16 * kMiB, sectorSize, 4096, "estimate");
    FillThroughWim(dir.Path(), image);
    const uint32_t many = RootInode(image, "many");
    Opened o(image, sectorSize);
    NTFSProcessor& p = o.processor;
    p.ReadSuperblock();
    p.ReadControlStructures(0, nullptr);
    const uint32_t spr = p.SectorsPerMftRecord();

    // A large index, from its attributes as the tools and the record show them.
    const Layout l(image);
    // Expected cost of a large index: the record, its bitmap, and 4096 / sectorSize sectors for
    // each block in use. A resident bitmap is charged as the record once more. With two-sector
    // records of 512-byte sectors and 3 blocks in use that is 2 + 2 + 24 = 28. The lambda returns
    // a value, so it can use EXPECT but not ASSERT, which needs a void function.
    const auto large = [&](uint32_t inode) -> uint64_t {
      const std::vector<uint8_t> rec = ReadRecord(image, l, inode);
      const uint32_t bitmapAt = FindAttribute(rec, 0xB0);
      EXPECT_NE(bitmapAt, 0u);
      const uint32_t blocks = static_cast<uint32_t>(AttributeSize(image, inode, 160, "$I30") / 4096);
      EXPECT_GT(blocks, 0u);
      const uint32_t inUse = BitCount(Cat(image, inode, "0xb0"), blocks);
      // A bitmap outside the record is rounded up to whole sectors at one bit per block, so a
      // sector of 512 bytes covers 4096 blocks.
      const uint64_t bitmapSectors =
          rec[bitmapAt + 8] == 0 ? spr : (blocks + 8ull * sectorSize - 1) / (8ull * sectorSize);
      return spr + bitmapSectors + static_cast<uint64_t>(4096 / sectorSize) * inUse;
    };
    const std::vector<uint8_t> rec = ReadRecord(image, l, many);
    const uint32_t bitmapAt = FindAttribute(rec, 0xB0);
    ASSERT_NE(bitmapAt, 0u);
    // More than one block is wanted here, so that the bitmap has several bits to count.
    ASSERT_GT(AttributeSize(image, many, 160, "$I30"), 4096u);

    struct Case {
      const char* name;
      uint32_t record;
      const char16_t* index;  // null: every index of the record
      uint64_t added;
    };
    // 0xFFFFFFFF stands for a record that was not found; loading it in the table's rows would make
    // no sense.
    ASSERT_NE(p.ObjIdRecord(), 0xFFFFFFFFu);
    ASSERT_NE(p.ReparseRecord(), 0xFFFFFFFFu);
    const Case cases[] = {
        {"small_directory", RootInode(image, "d1"), nullptr, 0},
        {"large_root_directory", 5, nullptr, large(5)},
        {"small_object_ids", p.ObjIdRecord(), nullptr, spr},
        {"small_reparse_points", p.ReparseRecord(), nullptr, spr},
        {"small_object_ids_by_name", p.ObjIdRecord(), u"$O", spr},
        {"no_index_of_that_name", 5, u"$O", 0},
        {"large_directory", many, nullptr, large(many)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      resizer::FileRecord record(p, false);
      record.Load(c.record);
      resizer::AttrSet set(record);
      // The estimate is a running total that already holds what the full read added, so the
      // difference before and after the call is checked.
      const uint64_t before = p.IndexEstimate();
      if (c.index == nullptr)
        p.EstimateRecordIndexes(set);
      else
        p.EstimateIndex(set, c.index, static_cast<uint32_t>(std::char_traits<char16_t>::length(c.index)));
      EXPECT_EQ(p.IndexEstimate() - before, c.added);
    }

    // The same index with its bitmap moved out of the record into a free
    // cluster: one sector of bitmap, and each rounding level j gains the
    // sectors that take one sector up to a multiple of 2^j (bit j of -1).
    if (rec[bitmapAt + 8] == 0) {
      // The roundings start at zero, so the values checked after the edit belong to the moved
      // bitmap alone.
      for (uint32_t j = 0; j < NTFSProcessor::kIndexLevels; ++j) EXPECT_EQ(p.IndexRounding(j), 0u) << j;
      using Common::GetLE16;
      using Common::GetLE32;
      const uint32_t oldLength = GetLE32(&rec[bitmapAt + 4]);
      const uint32_t valueLength = GetLE32(&rec[bitmapAt + 0x10]);
      const uint32_t valueAt = bitmapAt + GetLE16(&rec[bitmapAt + 0x14]);
      const std::string clusterBitmap = Cat(image, 6);
      uint32_t cluster = 64;
      while ((static_cast<uint8_t>(clusterBitmap[cluster / 8]) >> (cluster % 8)) & 1) ++cluster;
      // The run below stores the cluster in two signed bytes, so the top bit has to stay clear or
      // the number would be read as negative.
      ASSERT_LT(cluster, 0x8000u);
      std::vector<uint8_t> data(l.clusterBytes, 0);
      std::copy(&rec[valueAt], &rec[valueAt + valueLength], data.begin());
      WriteBytes(image, static_cast<uint64_t>(cluster) * l.clusterBytes, data);
      // A non-resident $BITMAP of 0x50 bytes: a header of 0x40, the four characters of the name,
      // then the runs at 0x48 padded to a multiple of 8. The first and last VCN stay 0 for a
      // single cluster. The allocated size is that cluster, while the real and initialized sizes
      // are the length of the old value.
      std::vector<uint8_t> attr(0x50, 0);
      Common::PutLE32(&attr[0x00], 0xB0);
      Common::PutLE32(&attr[0x04], 0x50);
      attr[0x08] = 1;
      attr[0x09] = 4;
      Common::PutLE16(&attr[0x0A], 0x40);
      Common::PutLE16(&attr[0x0E], GetLE16(&rec[bitmapAt + 0x0E]));
      Common::PutLE16(&attr[0x20], 0x48);
      Common::PutLE64(&attr[0x28], l.clusterBytes);
      Common::PutLE64(&attr[0x30], valueLength);
      Common::PutLE64(&attr[0x38], valueLength);
      std::copy(&rec[bitmapAt + GetLE16(&rec[bitmapAt + 0x0A])], &rec[bitmapAt + GetLE16(&rec[bitmapAt + 0x0A]) + 8],
                &attr[0x40]);
      // One run: 0x21 announces one byte of length and two of position, then the length 1, the
      // cluster with its low byte first, and a zero that ends the list. Cluster 0x1234 gives 21 01
      // 34 12 00.
      const uint8_t runs[] = {0x21, 0x01, static_cast<uint8_t>(cluster), static_cast<uint8_t>(cluster >> 8), 0};
      std::copy(std::begin(runs), std::end(runs), &attr[0x48]);
      const uint32_t inUse = GetLE32(&rec[0x18]);
      ASSERT_LE(inUse + 0x50 - oldLength, l.recordBytes);
      // The record is put together from the part before the old attribute, the new one and the
      // rest up to the used length. That length, at 0x18 of the header, must change by the same
      // difference, or the end of the attribute list would be missed or cut off.
      std::vector<uint8_t> moved(rec.begin(), rec.begin() + bitmapAt);
      moved.insert(moved.end(), attr.begin(), attr.end());
      moved.insert(moved.end(), rec.begin() + bitmapAt + oldLength, rec.begin() + inUse);
      moved.resize(l.recordBytes, 0);
      Common::PutLE32(&moved[0x18], inUse + 0x50 - oldLength);
      WriteRecord(image, l, many, moved);
      const uint32_t blocks = static_cast<uint32_t>(AttributeSize(image, many, 160, "$I30") / 4096);
      const uint32_t inUseBlocks = BitCount(std::string(data.begin(), data.end()), blocks);
      // Loaded after the edit, so it holds the moved bitmap. The edits reach the image through the
      // test helpers and not through the opened disk, which is why its write count can still be 0
      // at the end.
      resizer::FileRecord record(p, false);
      record.Load(many);
      resizer::AttrSet set(record);
      const uint64_t before = p.IndexEstimate();
      p.EstimateRecordIndexes(set);
      EXPECT_EQ(p.IndexEstimate() - before, spr + 1 + static_cast<uint64_t>(4096 / sectorSize) * inUseBlocks);
      // With a single sector, bit j of -1 is set at each level, which gives 1, 2, 4 and so on.
      // Levels 0 to 2 add 1 + 2 + 4 = 7, just what takes one sector up to 8.
      for (uint32_t j = 0; j < NTFSProcessor::kIndexLevels; ++j) EXPECT_EQ(p.IndexRounding(j), 1ull << j) << j;
      // Puts the original record back, so the corruption check below starts from an intact index.
      WriteRecord(image, l, many, rec);
    }

    // A large index with no block in use is corrupt.
    if (rec[bitmapAt + 8] == 0) {
      std::vector<uint8_t> edited = rec;
      const uint32_t value = bitmapAt + Common::GetLE16(&edited[bitmapAt + 0x14]);
      // Clears the value of the bitmap and leaves its length as it was, so the index still has its
      // blocks but none is marked as used.
      std::fill(&edited[value], &edited[value + Common::GetLE32(&edited[bitmapAt + 0x10])], 0);
      WriteRecord(image, l, many, edited);
      resizer::FileRecord record(p, false);
      record.Load(many);
      resizer::AttrSet set(record);
      EXPECT_THROW(p.EstimateRecordIndexes(set), resizer::CorruptIndex);
    }
    EXPECT_EQ(o.Writes(), 0u);
  }
}

// The runs of a bitmap attribute, findable both ways, against istat; a
// bitmap shorter than its bits, a resident one and a count of 0 refused.
TEST(NtfsBitmapRunlist, CollectsTheRunsInClusterOrderOrRefuses) {
  for (const uint32_t sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    TestSupport::TempDir dir("corvane-ntfs-bitmap-runs");
    // The cluster size grows with the sector size, 1024 or 8192 bytes, so a cluster is two sectors
    // in both rounds.
    const std::string image = MakeImage(dir.Path(), "v.img", 16 * kMiB, sectorSize, 1024 * (sectorSize / 512), "runs");
    Opened o(image, sectorSize);
    NTFSProcessor& p = o.processor;
    p.ReadSuperblock();
    // Loading the $MFT is enough to fetch records by number; the control structures are not read
    // in this test.
    p.LoadMft();
    const uint32_t bitmapBytes = static_cast<uint32_t>(Cat(image, 6).size());
    struct Case {
      const char* name;
      uint32_t record;
      uint32_t type;
      uint32_t bits;
      std::vector<uint32_t> clusters;  // empty: refused
    };
    // The two rows on the data's size mark the border: bytes * 8 bits are accepted, and one bit
    // more is refused because the attribute cannot supply it.
    const Case cases[] = {
        {"cluster_bitmap", 6, 0x80, p.BlockCount(), Clusters(image, 6, 128)},
        {"mft_bitmap", 0, 0xB0, p.MftRecordCount(), Clusters(image, 0, 176)},
        {"whole_data_size", 6, 0x80, bitmapBytes * 8, Clusters(image, 6, 128)},
        {"one_bit_past_the_data", 6, 0x80, bitmapBytes * 8 + 1, {}},
        {"resident_data", 3, 0x80, 8, {}},
        {"no_such_attribute", 5, 0xB0, 8, {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      resizer::FileRecord record(p, false);
      record.Load(c.record);
      resizer::StoredRunlist runs;
      if (c.clusters.empty()) {
        // The last argument is the function that raises the refusal, so the caller decides which
        // structure is reported as corrupt.
        EXPECT_THROW(p.LoadBitmapRunlist(runs, record, c.type, c.bits, &NTFSProcessor::ThrowCorruptBlockBitmap),
                     resizer::CorruptBlockBitmap);
        continue;
      }
      ASSERT_FALSE(c.clusters.empty());
      p.LoadBitmapRunlist(runs, record, c.type, c.bits, &NTFSProcessor::ThrowCorruptBlockBitmap);
      // The run list has to end right after the last cluster istat shows, with none left out or
      // added. Each position is then looked up forwards to its cluster and backwards from it.
      ASSERT_EQ(runs.EndVcn(), c.clusters.size());
      for (uint32_t vcn = 0; vcn < c.clusters.size(); ++vcn) {
        uint32_t left = 0;
        EXPECT_EQ(runs.LookupVcn(vcn, left), c.clusters[vcn]) << vcn;
        EXPECT_EQ(runs.LookupLcn(c.clusters[vcn]), vcn) << vcn;
      }
    }
    resizer::FileRecord record(p, false);
    record.Load(6);
    resizer::StoredRunlist runs;
    try {
      // A count of 0 is a mistake of the caller and not damage on the volume, so it must raise the
      // internal error and not the refusal passed in. Catching the base class lets the code and
      // text tell the two apart.
      p.LoadBitmapRunlist(runs, record, 0x80, 0, &NTFSProcessor::ThrowCorruptBlockBitmap);
      ADD_FAILURE() << "a count of 0 was taken";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), 0x70001u);
      EXPECT_EQ(TextOf(e), "Internal error: zero count in LoadBitmapRunlist");
    }
    EXPECT_EQ(o.Writes(), 0u);
  }
}

}  // namespace
