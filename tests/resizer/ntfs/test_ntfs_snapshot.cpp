// The check of a volume read through a snapshot that asks for its blocks in
// any order: whatever the order, it finds what the full scan finds, and a
// disagreement between a record or run and its bitmap is refused whichever
// side the snapshot gives first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/core/base/wise_ptr.h"
#include "resizer/framework/errors.h"
#include "resizer/snapshot_emulation.h"
#include "tests/fakes/fake_snapshot_volume.h"
#include "tests/resizer/ntfs/ntfs_test_support.h"
#include "tests/resizer/ntfs/test_ntfs_format_support.h"

namespace {

using namespace NtfsWriterTest;

// A snapshot that asks for the listed sectors in turn, passing over those
// read (or released) since, and reads a released range as nothing.
class ProposingSnapshot : public Fakes::FakeSnapshotVolume {
 public:
  // The order of the proposals is the order in which they are asked for; sectors outside the list
  // are never asked for.
  ProposingSnapshot(Fdisk::SimpleDisk& inner, std::vector<uint64_t> proposals)
      : FakeSnapshotVolume(inner), proposals_(std::move(proposals)) {}

  // Marks every sector of a read as done before looking at the buffer, so a release (a null
  // buffer) counts just like a real read. A read of 4 sectors from 8 marks 8 to 11. A null buffer
  // then ends the call with success and never reaches the base class, so the caller gets no data
  // from it.
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (op == Fdisk::DiskOp::Read)
      for (uint64_t s = first; s < first + count; ++s) done_.insert(s);
    if (buffer == nullptr) return Common::NoError;
    return FakeSnapshotVolume::IoOp(op, first, buffer, count);
  }
  // Skips proposals already done, then hands out the next one and steps past it. A proposal is
  // therefore given at most once, even if the caller doesn't read it, and the asking is sure to
  // end. A null volume with sector ~0 means that nothing is pending.
  Common::Error GetPendingSector(SnapshotVolume*& volume, uint64_t& sector) override {
    while (next_ < proposals_.size() && done_.count(proposals_[next_]) != 0) ++next_;
    volume = next_ < proposals_.size() ? this : nullptr;
    sector = volume != nullptr ? proposals_[next_++] : ~0ull;
    return Common::NoError;
  }

 private:
  std::vector<uint64_t> proposals_;
  size_t next_ = 0;
  // Sectors read or released so far, whoever chose them; it only grows.
  std::set<uint64_t> done_;
};

// What one scan learned about a volume, gathered so that two scans can be compared as a whole. A
// new field has to go into the comparison, the printing and FoundBy as well, or a difference in it
// passes unnoticed or unexplained.
struct Found {
  uint32_t clusters, free, files, directories, freeRecords, extraNames, logClusters, bad, flags;
  uint64_t dataSize;
  std::vector<uint32_t> required;
  bool middle;
  bool operator==(const Found& o) const {
    return clusters == o.clusters && free == o.free && files == o.files && directories == o.directories &&
           freeRecords == o.freeRecords && extraNames == o.extraNames && logClusters == o.logClusters && bad == o.bad &&
           flags == o.flags && dataSize == o.dataSize && required == o.required && middle == o.middle;
  }
};

// Used by googletest to print both sides when an EXPECT_EQ on Found fails.
std::ostream& operator<<(std::ostream& out, const Found& f) {
  out << "clusters " << f.clusters << " free " << f.free << " files " << f.files << " dirs " << f.directories
      << " free records " << f.freeRecords << " extra names " << f.extraNames << " log " << f.logClusters << " bad "
      << f.bad << " flags " << f.flags << " data " << f.dataSize << " middle " << f.middle << " required";
  for (uint32_t r : f.required) out << " " << r;
  return out;
}

Found FoundBy(const resizer::NTFSProcessor& p) {
  // The values are matched to the fields by position. The first nine are all uint32_t, so swapping
  // two of them still compiles and only mislabels the results. The empty braces stand for
  // `required`, which the loop below fills.
  Found f{p.BlockCount(),
          p.FreeClusters(),
          p.FileCount(),
          p.DirectoryCount(),
          p.FreeRecordCount(),
          p.ExtraNameCount(),
          p.LogFileClusters(),
          p.BadClusters(),
          p.ConditionFlags(),
          p.TotalDataSize(),
          {},
          p.MiddleBackup()};
  for (uint32_t k = 0; k < 8; ++k) f.required.push_back(p.ReqBlocks(k));
  return f;
}

// The yardstick for the other scans: the plain read of the control structures, with no snapshot
// between the processor and the image.
Found FullScan(const std::string& image, uint32_t sectorSize) {
  Destination d(image, sectorSize, false);
  d.processor.ReadSuperblock();
  d.processor.ReadControlStructures(0, nullptr);
  return FoundBy(d.processor);
}

// Runs the checked read through a snapshot that proposes the given sectors. Errors pass through to
// the caller, which the disagreement test relies on; `requests` is filled only when the check
// succeeds.
Found CheckedScan(const std::string& image, uint32_t sectorSize, const std::vector<uint64_t>& proposals,
                  std::vector<std::string>* requests = nullptr) {
  TestSupport::FileSimpleDisk file(image, sectorSize, false);
  ProposingSnapshot snapshot(file, proposals);
  resizer::NTFSProcessor p;
  p.SetPlacement(&snapshot, sectorSize, 0, file.SectorCount(), nullptr, nullptr, nullptr, nullptr);
  p.ReadSuperblock();
  p.ReadControlStructuresChecked();
  if (requests != nullptr) *requests = snapshot.requests;
  return FoundBy(p);
}

// Through the snapshot a platform without one gets: the volume itself,
// which never asks for a block.
Found EmulatedScan(const std::string& image, uint32_t sectorSize) {
  // The emulation gets only a weak reference, so this object has to outlive it. Being declared
  // first, it is destroyed last.
  const Fdisk::WiseObject<Fdisk::SimpleDisk> file(new TestSupport::FileSimpleDisk(image, sectorSize, false));
  resizer::SnapshotEmulation snapshot{Fdisk::WeakObject<Fdisk::SimpleDisk>(file)};
  resizer::NTFSProcessor p;
  // The highest sector number is one less than the count, hence the 1 added.
  p.SetPlacement(&snapshot, sectorSize, 0, snapshot.GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
  p.ReadSuperblock();
  p.ReadControlStructuresChecked();
  return FoundBy(p);
}

// The sectors of the blocks the check needs: $MFT's data, its bitmap and
// the cluster bitmap.
std::vector<uint64_t> NeededSectors(const std::string& image, uint32_t sectorsPerCluster) {
  // Record 0 is $MFT and record 6 is $Bitmap. Only unnamed attributes are taken.
  Clusters clusters = RunClusters(image, 0, [](const std::string& t, const std::string& n) {
    return (t == "$DATA" || t == "$BITMAP") && n.empty();
  });
  const Clusters bitmap =
      RunClusters(image, 6, [](const std::string& t, const std::string& n) { return t == "$DATA" && n.empty(); });
  clusters.insert(bitmap.begin(), bitmap.end());
  std::vector<uint64_t> sectors;
  // Each cluster becomes its run of sectors: with 8 sectors per cluster, cluster 5 gives 40 to 47.
  for (uint32_t c : clusters)
    for (uint32_t s = 0; s < sectorsPerCluster; ++s) sectors.push_back(uint64_t{c} * sectorsPerCluster + s);
  return sectors;
}

// Takes a copy, so the caller's list keeps its order for the next seed. With the same standard
// library a seed gives the same order again, so a failure that names its seed can be repeated.
std::vector<uint64_t> Shuffled(std::vector<uint64_t> sectors, uint32_t seed) {
  std::mt19937 random(seed);
  std::shuffle(sectors.begin(), sectors.end(), random);
  return sectors;
}

// Writes 40 files of 1000 to 118000 bytes, each 3000 longer than the one before. The stream is a
// temporary that closes at the end of its statement, so the bytes are on disk before ntfscp reads
// them. The same source file is overwritten each time.
void PutFiles(const TestSupport::TempDir& dir, const std::string& image) {
  const std::string source = dir / "source";
  for (int i = 0; i < 40; ++i) {
    std::ofstream(source, std::ios::binary) << std::string(1000 + 3000 * i, static_cast<char>('a' + i % 26));
    TestSupport::ToolOutput({"ntfscp", image, source, "file" + std::to_string(i) + ".bin"});
  }
}

// One way of making a volume: `ours` formats it with our own formatter, otherwise mkntfs does.
struct Volume {
  const char* what;
  uint32_t sectorSize;
  uint32_t clusterBytes;
  bool ours;
  bool wim = false;  // filled through wimapply: hard links, directories with index blocks
};

TEST(NtfsSnapshotCheck, AnyOrderFindsWhatTheFullScanFinds) {
  const Volume volumes[] = {
      {"mkntfs 512/4096", 512, 4096, false},
      {"mkntfs 512/512", 512, 512, false},
      {"mkntfs 4096/4096", 4096, 4096, false},
      {"our format 512/1024", 512, 1024, true},
      {"mkntfs 512/4096 through wimapply", 512, 4096, false, true},
      {"mkntfs 4096/65536 through wimapply", 4096, 65536, false, true},
  };
  for (const Volume& v : volumes) {
    TestSupport::TempDir dir("ntfs-snapshot");
    const std::string image = MakeSparse(dir, "volume.img", 48 << 20);
    if (v.ours) {
      // Our formatter takes the cluster size in sectors, 1024 / 512 = 2 here, while mkntfs below
      // takes it in bytes.
      ASSERT_FALSE(FormatImage(image, v.sectorSize, FormatParameters(v.clusterBytes / v.sectorSize, u"ours")).Failed());
    } else {
      TestSupport::ToolOutput({"mkntfs", "-F", "-Q", "-q", "-s", std::to_string(v.sectorSize), "-c",
                               std::to_string(v.clusterBytes), image});
    }
    if (v.wim)
      NtfsTestSupport::FillThroughWim(dir.Path(), image);
    else
      PutFiles(dir, image);
    const Found full = FullScan(image, v.sectorSize);
    std::vector<std::string> requests;
    // With no proposals the snapshot never asks for a block, so the check has to fetch all it
    // needs by itself.
    EXPECT_EQ(CheckedScan(image, v.sectorSize, {}, &requests), full) << v.what << ", nothing proposed";
    EXPECT_NE(std::find(requests.begin(), requests.end(), "Control(64)"), requests.end()) << v.what;
    EXPECT_EQ(EmulatedScan(image, v.sectorSize), full) << v.what << ", emulated snapshot";
    // Proposing just these sectors, shuffled, lets bitmaps and records arrive in either order,
    // which is what the check has to cope with.
    const std::vector<uint64_t> needed = NeededSectors(image, v.clusterBytes / v.sectorSize);
    for (uint32_t seed = 1; seed <= 4; ++seed)
      EXPECT_EQ(CheckedScan(image, v.sectorSize, Shuffled(needed, seed)), full) << v.what << ", seed " << seed;
    // An outside count to hold the full scan against, or both scans could be wrong in the same
    // way. The text is cut at the bracket and keeps the space before it: "1234 (10%)" becomes
    // "1234 ", hence the space added to our number.
    const std::string free = VolumeInfo(image).at("Free Clusters");
    EXPECT_EQ(std::to_string(full.free) + " ", free.substr(0, free.find('('))) << v.what;
  }
}

// Clears one bit in a bitmap, so that something in use is called free, and steers which side the
// check sees first through the proposals. The arithmetic below assumes 512-byte sectors, 4 KiB
// clusters and 1024-byte records.
TEST(NtfsSnapshotCheck, DisagreementsAreRefusedWhicheverSideComesFirst) {
  TestSupport::TempDir dir("ntfs-snapshot");
  const std::string pristine = MakeSparse(dir, "pristine.img", 32 << 20);
  TestSupport::ToolOutput({"mkntfs", "-F", "-Q", "-q", pristine});
  PutFiles(dir, pristine);
  const uint32_t file = 64;  // the first file ntfscp puts in
  const Clusters mftBitmap =
      RunClusters(pristine, 0, [](const std::string& t, const std::string& n) { return t == "$BITMAP" && n.empty(); });
  const Clusters volumeBitmap =
      RunClusters(pristine, 6, [](const std::string& t, const std::string&) { return t == "$DATA"; });
  const Clusters fileData =
      RunClusters(pristine, file, [](const std::string& t, const std::string&) { return t == "$DATA"; });
  const Clusters mftData =
      RunClusters(pristine, 0, [](const std::string& t, const std::string& n) { return t == "$DATA" && n.empty(); });
  ASSERT_FALSE(mftBitmap.empty());
  ASSERT_FALSE(volumeBitmap.empty());
  ASSERT_FALSE(fileData.empty());
  const uint32_t dataCluster = *fileData.begin();
  // Record 64's sectors, 1024-byte records in 4 KiB clusters.
  const uint64_t recordSector = uint64_t{*std::next(mftData.begin(), file / 4)} * 8 + (file % 4) * 2;
  // The first sector of the MFT bitmap covers 4096 records, so record 64 is in it.
  const uint64_t mftBitmapSector = uint64_t{*mftBitmap.begin()} * 8;
  // A 4 KiB cluster of bitmap holds 32768 bits and a sector 4096. The bit of cluster 5000, say, is
  // in the bitmap's first cluster, sector 1.
  const uint64_t volumeBitmapSector =
      uint64_t{*std::next(volumeBitmap.begin(), dataCluster / 32768)} * 8 + (dataCluster % 32768) / 4096;

  struct Case {
    const char* what;
    uint64_t offset;  // of the byte whose bit is cleared
    uint8_t bit;
    std::vector<uint64_t> proposals;
    uint32_t code;
    const char* text;
  };
  // Record 64 gives byte 8 of the bitmap, bit 0.
  const uint64_t mftBitmapByte = uint64_t{*mftBitmap.begin()} * 4096 + file / 8;
  // Cluster 5000, say, gives byte 625 of the bitmap, bit 0. This has to name the same bit as
  // volumeBitmapSector above, or the proposals would steer the wrong sector.
  const uint64_t volumeBitmapByte =
      uint64_t{*std::next(volumeBitmap.begin(), dataCluster / 32768)} * 4096 + (dataCluster % 32768) / 8;
  // A record in use that its bitmap calls free gives the same error in either order. For a cluster
  // the error names the side that came second: with the bitmap known first the run list is at
  // fault, with the record known first the bitmap is.
  const Case cases[] = {
      {"record in use, MFT bitmap first",
       mftBitmapByte,
       static_cast<uint8_t>(file % 8),
       {mftBitmapSector, recordSector},
       0x70018,
       "MFT bitmap corrupted"},
      {"record in use, record first",
       mftBitmapByte,
       static_cast<uint8_t>(file % 8),
       {recordSector, mftBitmapSector},
       0x70018,
       "MFT bitmap corrupted"},
      {"record in use, nothing proposed",
       mftBitmapByte,
       static_cast<uint8_t>(file % 8),
       {},
       0x70018,
       "MFT bitmap corrupted"},
      {"free cluster named, bitmap first",
       volumeBitmapByte,
       static_cast<uint8_t>(dataCluster % 8),
       {volumeBitmapSector, recordSector},
       0x7001C,
       "Run list corrupted"},
      {"free cluster named, record first",
       volumeBitmapByte,
       static_cast<uint8_t>(dataCluster % 8),
       {recordSector, volumeBitmapSector},
       0x70016,
       "Block bitmap corrupted"},
  };
  for (const Case& c : cases) {
    // Each case starts again from the pristine volume, so just one bit is wrong at a time.
    const std::string image = dir / "edited.img";
    TestSupport::ToolOutput({"cp", "--sparse=always", pristine, image});
    std::vector<uint8_t> byte = ReadBytes(image, c.offset, 1);
    // The bit must be set beforehand. Otherwise clearing it would change nothing, and an error in
    // the offsets above would go unseen.
    ASSERT_NE(byte[0] & (1u << c.bit), 0u) << c.what;
    byte[0] = static_cast<uint8_t>(byte[0] & ~(1u << c.bit));
    WriteBytes(image, c.offset, byte);
    const std::string before = Sha256(image);
    try {
      // Only the throw matters here, so the result is dropped. ADD_FAILURE doesn't end the test:
      // the hash below and the remaining cases still run.
      CheckedScan(image, 512, c.proposals);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), c.code) << c.what;
      EXPECT_EQ(TextOf(e), c.text) << c.what;
    }
    EXPECT_EQ(Sha256(image), before) << c.what;
  }
}

}  // namespace

namespace {

// A cluster $Bitmap calls used that nothing names: the middle one is where
// some volumes keep the boot sector's copy; any other was released.
TEST(NtfsSnapshotCheck, UsedClustersNothingNames) {
  TestSupport::TempDir dir("ntfs-snapshot");
  // Our own format keeps the middle free (mkntfs puts $MFTMirr there).
  const std::string pristine = MakeSparse(dir, "pristine.img", 32 << 20);
  ASSERT_FALSE(FormatImage(pristine, 512, FormatParameters(8, u"middle")).Failed());
  // Supplies the cluster count from which the cases pick their clusters, and the free count they
  // are measured against.
  const Found clean = FullScan(pristine, 512);
  const Clusters volumeBitmap =
      RunClusters(pristine, 6, [](const std::string& t, const std::string&) { return t == "$DATA"; });
  struct Case {
    const char* what;
    uint32_t cluster;
    bool middle;
    uint32_t flags;
  };
  // With 8192 clusters, for instance, the two cases would mark clusters 4096 and 4103.
  const Case cases[] = {
      {"the middle cluster", clean.clusters / 2, true, 0},
      {"another free cluster", clean.clusters / 2 + 7, false, 0x08},
  };
  for (const Case& c : cases) {
    const std::string image = dir / "edited.img";
    TestSupport::ToolOutput({"cp", "--sparse=always", pristine, image});
    // Bit c.cluster of the bitmap, at 32768 bits per 4 KiB cluster: cluster 4103 gives byte 512,
    // bit 7.
    const uint64_t offset =
        uint64_t{*std::next(volumeBitmap.begin(), c.cluster / 32768)} * 4096 + (c.cluster % 32768) / 8;
    std::vector<uint8_t> byte = ReadBytes(image, offset, 1);
    // The cluster has to be free to begin with; if something already named it, setting the bit
    // would not make the disagreement this test is about.
    ASSERT_EQ(byte[0] & (1u << (c.cluster % 8)), 0u) << c.what << " is free";
    byte[0] = static_cast<uint8_t>(byte[0] | (1u << (c.cluster % 8)));
    WriteBytes(image, offset, byte);
    // The edit touches only the bitmap's content, so the needed sectors are where they were; the
    // fixed seed keeps the order the same from run to run.
    const Found checked = CheckedScan(image, 512, Shuffled(NeededSectors(image, 8), 7));
    EXPECT_EQ(checked.middle, c.middle) << c.what;
    // Looks at this one flag alone; the comparison with the full scan below covers the others.
    EXPECT_EQ(checked.flags & 0x08, c.flags) << c.what;
    // In both cases the marked cluster is no longer free, even where it is taken for the middle
    // copy and raises no flag.
    EXPECT_EQ(checked.free, clean.free - 1) << c.what;
    EXPECT_EQ(checked, FullScan(image, 512)) << c.what;
  }
}

}  // namespace
