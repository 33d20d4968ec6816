// The table handlers over volumes that mkfs.fat made and mtools filled:
// every chain reads as the format says and carries the file's bytes, the
// free count is fsck.fat's, the FAT12/16 width at the boundary is the one
// fsck.fat reports, and looping chains end with "corrupted" in bounded time
// without a byte written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/file.h"
#include "common/text.h"
#include "fsdrivers/fat/fat_names.h"
#include "fsdrivers/fat/fat_table.h"
#include "common/endian.h"
#include "common/mutex.h"
#include "fsdrivers/fat/fat_directory.h"
#include "tests/fsdrivers/fat/fat_tree_support.h"
#include "tests/support/scratch_disk.h"

namespace {

using FatTest::CodeOf;

using FatTest::Layout;
using TestSupport::FileSimpleDisk;

// One volume as mkfs.fat is told to make it: FAT width, bytes per sector, sectors per cluster,
// number of FATs and size in KiB. The cluster size is sector * spc.
struct Config {
  const char* name;
  uint32_t bits;
  uint32_t sector;
  uint32_t spc;
  uint32_t fats;
  uint64_t kib;
};

// Clusters run from 512 bytes to 64 KiB (128 sectors of 512). The later tests pick entries 0, 2
// and 6 by index as their FAT12, FAT16 and FAT32 volumes with 512-byte sectors, so a new row
// belongs at the end.
const Config kConfigs[] = {
    {"fat12-512-s1-f2", 12, 512, 1, 2, 2000},        {"fat12-4096-s8-f1", 12, 4096, 8, 1, 16000},
    {"fat16-512-s2-f2", 16, 512, 2, 2, 20000},       {"fat16-4096-s1-f1", 16, 4096, 1, 1, 40000},
    {"fat16-512-s64-f2", 16, 512, 64, 2, 300000},    {"fat16-512-s128-f1", 16, 512, 128, 1, 300000},
    {"fat32-512-s1-f2", 32, 512, 1, 2, 40000},       {"fat32-4096-s1-f2", 32, 4096, 1, 2, 300000},
    {"fat32-512-s8-f1", 32, 512, 8, 1, 300000},
};

// A file in the root and the bytes it must read back as.
struct Placed {
  std::string name;
  std::vector<uint8_t> bytes;
};

std::string MakeVolume(const TestSupport::TempDir& dir, const Config& c) {
  const std::string image = dir / (std::string(c.name) + ".img");
  FatTest::MakeFat(image,
                   {"-F", std::to_string(c.bits), "-S", std::to_string(c.sector), "-s", std::to_string(c.spc), "-f",
                    std::to_string(c.fats)},
                   c.kib);
  return image;
}

// Files of every size near a cluster, one spanning FAT sectors, and one
// fragmented by a delete between copies.
std::vector<Placed> Fill(const TestSupport::TempDir& dir, const std::string& image, uint32_t cluster) {
  std::vector<Placed> placed;
  // 1100 clusters need 2200 bytes of 16-bit entries, which is more than four FAT sectors of 512
  // bytes. Large clusters get 40, or the file would outgrow its use: 40 clusters of 64 KiB are
  // already 2.5 MiB.
  const uint64_t spanning = cluster <= 4096 ? 1100ull * cluster : 40ull * cluster;
  // The order matters twice: A, HOLE and B are copied one after the other so that deleting HOLE
  // opens a gap between its neighbours, and HOLE must stay at index 7 for the erase below.
  const std::vector<std::pair<std::string, uint64_t>> sizes = {
      {"EMPTY.BIN", 0},         {"ONE.BIN", 1},          {"LESS.BIN", cluster - 1ull}, {"EXACT.BIN", cluster},
      {"MORE.BIN", cluster + 1ull}, {"SPAN.BIN", spanning}, {"A.BIN", 3ull * cluster},  {"HOLE.BIN", 2ull * cluster},
      {"B.BIN", 3ull * cluster}};
  // A new seed for each file gives each its own bytes, so a chain that leads into another file
  // shows up in the comparison.
  uint32_t seed = 1;
  for (const auto& s : sizes) {
    Placed p{s.first, FatTest::Pattern(s.second, seed++)};
    const std::string local = dir / ("src-" + s.first);
    FatTest::WriteFile(local, p.bytes);
    const TestSupport::RunResult r = FatTest::Mtools("mcopy", image, {local, "::" + s.first});
    EXPECT_EQ(r.status, 0) << r.err;
    placed.push_back(std::move(p));
  }
  EXPECT_EQ(FatTest::Mtools("mdel", image, {"::HOLE.BIN"}).status, 0);
  // Drops HOLE.BIN, which is no longer on the volume; the caller demands a root entry for each
  // name returned.
  placed.erase(placed.begin() + 7);
  // 6 * cluster + 5 bytes take seven clusters. The gap left by HOLE.BIN has two, so a chain that
  // starts there has to break and go on behind B.BIN.
  Placed frag{"FRAG.BIN", FatTest::Pattern(6ull * cluster + 5, seed++)};
  FatTest::WriteFile(dir / "src-frag", frag.bytes);
  EXPECT_EQ(FatTest::Mtools("mcopy", image, {dir / "src-frag", "::FRAG.BIN"}).status, 0);
  placed.push_back(std::move(frag));
  return placed;
}

// The driver's answers are held against readings that do not go through it: fsck.fat's counts, the
// raw FAT decoded by the test support, and the bytes that were given to mcopy.
TEST(FatTable, ChainsOfMtoolsFilesReadAsTheFormatSays) {
  for (const Config& c : kConfigs) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir dir("fat-table");
    const std::string image = MakeVolume(dir, c);
    Layout l = FatTest::ReadLayout(image, c.sector);
    const std::vector<Placed> placed = Fill(dir, image, l.spc * c.sector);
    const FatTest::FsckView before = FatTest::Fsck(image);
    ASSERT_EQ(before.status, 0) << before.out;
    ASSERT_EQ(before.bits, c.bits);
    l.bits = before.bits;
    const std::vector<uint8_t> fat = FatTest::FatCopy(image, l, 0);
    const std::vector<std::vector<uint8_t>> root = FatTest::RootEntries(image, l, l.bits);
    // The whole image is kept, so that a single byte written by the read-only calls below is found
    // at the end.
    const std::vector<uint8_t> imageBefore = FatTest::ReadBytes(image, 0, FatTest::FileBytes(image));

    FileSimpleDisk disk(image, c.sector, false);
    FatTest::DriverPtr driver = FatTest::OpenDriver(disk, image, c.sector);
    EXPECT_EQ(driver->ClusterCount(), before.clusters);
    EXPECT_EQ(driver->GetKind() == FATDriver::Kind::Fat32, c.bits == 32);
    EXPECT_EQ(driver->FreeClusterCount(false), before.clusters - before.used);
    // FreeClusterCount may answer from the FSInfo sector on FAT32, while CountFree goes through
    // the table itself. Both have to agree with fsck.fat.
    EXPECT_EQ(driver->Handler().CountFree(), before.clusters - before.used);
    const uint32_t cluster = driver->ClusterBytes();
    size_t seen = 0;
    for (const Placed& p : placed) {
      SCOPED_TRACE(p.name);
      const std::vector<uint8_t>* entry = nullptr;
      // Long-name pieces carry text where a short entry has its name, so they are passed over. The
      // names put here are all upper case 8.3, so the short name is the whole name.
      for (const auto& e : root)
        if (e[11] != FatEntry::kLongName && FatEntry::DisplayShortName(e.data()) == Common::ToUtf16(p.name))
          entry = &e;
      ASSERT_NE(entry, nullptr);
      const uint32_t first = FatEntry::FirstCluster(entry->data(), c.bits == 32);
      // Twice: the second walk goes over the sectors found contiguous.
      for (int pass = 0; pass < 2; ++pass) {
        // Runs are half open: first is in the run and end is one past its last cluster.
        const std::vector<FATDriver::ClusterRun> runs = driver->ChainRuns(first);
        std::vector<uint32_t> walked;
        for (const auto& r : runs)
          for (uint32_t k = r.first; k < r.end; ++k) walked.push_back(k);
        std::vector<uint32_t> expected;
        // The test's own walk stops at the first value that is no cluster of the volume, which
        // covers end marks and zero alike. EMPTY.BIN starts at 0 and gives an empty chain. The
        // loop has no bound of its own and relies on fsck.fat having passed the volume.
        for (uint32_t k = first; k >= 2 && k - 2 < l.clusters; k = FatTest::FatEntryOf(fat, l.bits, k))
          expected.push_back(k);
        ASSERT_EQ(walked, expected);
        // Rounds up to whole clusters: 0 bytes need none, 1 byte needs one, cluster + 1 bytes need
        // two.
        EXPECT_EQ(walked.size(), (p.bytes.size() + cluster - 1) / cluster);
        EXPECT_EQ(driver->ChainLength(first), walked.size());
        std::vector<uint8_t> data;
        for (const auto& r : runs) {
          // Neighbouring clusters lie side by side on the disk, so one read takes the whole run.
          const std::vector<uint8_t> part = FatTest::ReadBytes(
              image, driver->ClusterSector(r.first) * c.sector, static_cast<uint64_t>(r.end - r.first) * cluster);
          data.insert(data.end(), part.begin(), part.end());
        }
        // Cuts off the unused tail of the last cluster, which is not part of the file.
        data.resize(p.bytes.size());
        EXPECT_TRUE(data == p.bytes);
        if (!walked.empty()) {
          // The index counts from 0. In a chain of seven clusters index 6 gives the last one, and
          // index 7 lies past the end and gives 0 instead of an error.
          EXPECT_EQ(driver->SeekCluster(first, static_cast<uint32_t>(walked.size() - 1)), walked.back());
          EXPECT_EQ(driver->SeekCluster(first, static_cast<uint32_t>(walked.size())), 0u);
        }
      }
      ++seen;
    }
    EXPECT_EQ(seen, placed.size());
    // The driver goes before the image is compared, so that anything it might write on closing is
    // seen too.
    driver.reset();
    EXPECT_TRUE(FatTest::ReadBytes(image, 0, FatTest::FileBytes(image)) == imageBefore) << "reading wrote";
  }
}

// Free runs: a search from past the end wraps to cluster 2, and one over a
// full table looks at every cluster once and answers none.
TEST(FatTable, FreeRunsWrapAndEndOnAFullTable) {
  for (const Config& c : {kConfigs[0], kConfigs[2], kConfigs[6]}) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir dir("fat-free");
    const std::string image = MakeVolume(dir, c);
    FileSimpleDisk disk(image, TestSupport::ScratchDisk(c.sector));
    FatTest::DriverPtr driver = FatTest::OpenDriver(disk, image, c.sector);
    FATDriver::FATHandler& h = driver->Handler();
    const uint32_t n = driver->ClusterCount();
    // Clusters are numbered 2 to n + 1, so a start at n + 7 lies past the last one and the search
    // has to begin again at the front.
    FATDriver::ClusterRun run{0, 0, n + 7};
    ASSERT_TRUE(h.FindFreeRun(run));
    EXPECT_EQ(run.first, c.bits == 32 ? 3u : 2u);  // the FAT32 root holds cluster 2
    // A nonzero entry counts as taken, so this fills the table without allocating a cluster.
    for (uint32_t k = 2; k < n + 2; ++k) h.SetEntry(k, 0xFFFFFFFFu);
    EXPECT_EQ(h.CountFree(), 0u);
    // The search before filled in the run, so it is built afresh, this time starting at the first
    // cluster.
    run = FATDriver::ClusterRun{0, 0, 2};
    EXPECT_FALSE(h.FindFreeRun(run));
    // Where FindFreeRun just answers false, AllocateCluster has no cluster number to return and
    // throws.
    EXPECT_EQ(CodeOf([&] { driver->AllocateCluster(); }), Common::kErrDiskFull);
    // FAT32 stores 28 bits.
    if (c.bits == 32) {
      h.SetEntry(5, 0xFFFFFFFFu);
      // FatCopy reads the image file, which has the change only once the driver has synced.
      driver->Sync();
      const Layout l = FatTest::ReadLayout(image, c.sector);
      const std::vector<uint8_t> fat = FatTest::FatCopy(image, l, 0);
      // Entry 5 is at byte 20, four bytes an entry. The top four bits come out as zero although
      // SetEntry was given all ones.
      EXPECT_EQ(Common::GetLE32(&fat[20]), 0x0FFFFFFFu);
    }
  }
}

// A FAT16 sector once found contiguous is skipped; changing an entry in it
// makes the next walk read it again.
TEST(FatTable, ContiguousSectorsForgetAChangedEntry) {
  const Config c = kConfigs[2];
  TestSupport::TempDir dir("fat-contig");
  const std::string image = MakeVolume(dir, c);
  FileSimpleDisk disk(image, TestSupport::ScratchDisk(c.sector));
  FatTest::DriverPtr driver = FatTest::OpenDriver(disk, image, c.sector);
  FATDriver::FATHandler& h = driver->Handler();
  // The set of contiguous sectors belongs to the FAT16 handler; the reference cast throws if the
  // volume came up with another width.
  auto& handler = dynamic_cast<FAT16Handler&>(h);
  // Clusters 2 .. 1001 as one chain: sectors 1 to 2 of the table are whole.
  for (uint32_t k = 2; k < 1001; ++k) h.SetEntry(k, k + 1);
  // Ends the chain. From 2 to 1001 it has 1000 clusters.
  h.SetEntry(1001, 0xFFFF);
  ASSERT_EQ(driver->ChainLength(2), 1000u);
  // A 512-byte sector holds 256 entries. Sector 1 (clusters 256 to 511) and sector 2 (512 to 767)
  // link straight through. Sector 0 begins with the two reserved entries, and sector 3 holds the
  // end of the chain at 1001, so neither counts.
  EXPECT_EQ(handler.Contiguous().Size(), 2u);
  const std::vector<FATDriver::ClusterRun> runs = driver->ChainRuns(2);
  // The four pieces are 2 to 255, 256 to 511, 512 to 767 and 768 to 1001.
  ASSERT_GE(runs.size(), 4u);
  EXPECT_EQ(runs[1].first, 256u);  // the sector boundary splits the runs
  EXPECT_EQ(runs[1].end, 512u);
  // Cluster 300 lies in sector 1 (300 / 256), so that sector leaves the set and sector 2 stays. If
  // it did not, the walk would skip over the new end mark; with it the chain is 2 to 300, 299
  // clusters.
  h.SetEntry(300, 0xFFFF);
  EXPECT_EQ(handler.Contiguous().Size(), 1u);
  EXPECT_EQ(driver->ChainLength(2), 299u);
}

// Chains that loop back: every walk ends with "corrupted" after at most N
// clusters, and freeing one frees and writes nothing.
TEST(FatTable, LoopingChainsEndCorruptedAndWriteNothing) {
  struct Loop {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> entries;  // cluster -> value, first is the start
  };
  // In the last loop the start is not part of the circle: 10 leads to 40, 41, 42 and back to 40. A
  // walk that only watched for its first cluster would never end there.
  const Loop loops[] = {
      {"self", {{10, 10}}},
      {"back to the start", {{10, 11}, {11, 12}, {12, 10}}},
      {"into its middle", {{10, 40}, {40, 41}, {41, 42}, {42, 40}}},
  };
  for (const Config& c : {kConfigs[0], kConfigs[2], kConfigs[6]}) {
    for (const Loop& loop : loops) {
      SCOPED_TRACE(std::string(c.name) + " " + loop.name);
      TestSupport::TempDir dir("fat-loop");
      const std::string image = MakeVolume(dir, c);
      {
        // The loop is written through a driver of its own that is closed with this block; the
        // walks below run on a second one that finds the loop on the disk.
        FileSimpleDisk disk(image, TestSupport::ScratchDisk(c.sector));
        FatTest::DriverPtr driver = FatTest::OpenDriver(disk, image, c.sector);
        for (const auto& e : loop.entries) driver->Handler().SetEntry(e.first, e.second);
        // A file of two clusters on the chain, for "DFRG".
        Common::MutexGuard lock(driver->ObjectMutex());
        auto* root = dynamic_cast<FATDriver::FATDirectory*>(driver->GetDirectoryObject(u"/"));
        ASSERT_NE(root, nullptr);
        const uint32_t i = root->CreateEntry(u"LOOP.BIN", FATDriver::FATDirectory::kNoIndex);
        FatEntry::SetFirstCluster(root->Entry(i), loop.entries.front().first, c.bits == 32);
        // The size says two clusters, so the entry alone looks like that of an ordinary file and
        // the loop shows only when the chain is followed.
        Common::PutLE32(root->Entry(i) + FatEntry::kSize, 2 * driver->ClusterBytes());
        // The entry's bytes were changed in place, which the directory cannot notice; without this
        // call the sync would not know to write them.
        root->MarkEntryChanged(i);
        driver->Sync();
      }
      // Taken with the loop in place, as the state that all refused calls below must leave.
      const std::vector<uint8_t> before = FatTest::ReadBytes(image, 0, FatTest::FileBytes(image));
      FileSimpleDisk disk(image, TestSupport::ScratchDisk(c.sector));
      FatTest::DriverPtr driver = FatTest::OpenDriver(disk, image, c.sector);
      const uint32_t start = loop.entries.front().first;
      EXPECT_EQ(CodeOf([&] { driver->ChainRuns(start); }), Common::kErrFileCorrupted);
      EXPECT_EQ(CodeOf([&] { driver->ChainLength(start); }), Common::kErrFileCorrupted);
      // The index is far beyond the number of clusters. A walk that only counted steps would go
      // round about four billion times before it answered.
      EXPECT_EQ(CodeOf([&] { driver->SeekCluster(start, 0xFFFFFFF0u); }), Common::kErrFileCorrupted);
      const uint32_t freeBefore = driver->FreeClusterCount(false);
      EXPECT_EQ(CodeOf([&] { driver->FreeChain(start); }), Common::kErrFileCorrupted);
      // The same count as before means that no part of the chain was freed on the way to finding
      // the loop.
      EXPECT_EQ(driver->FreeClusterCount(false), freeBefore);
      // Brings out any change the failed free might have left pending, so that the comparison at
      // the end can see it.
      driver->Sync();
      driver.reset();
      {
        // Moving the file's first clusters would free clusters its chain
        // goes on through.
        FatTree::Mounted m(image, c.sector, true);
        ASSERT_NE(m.Root(), nullptr);
        std::unique_ptr<rio_file> f(m.Root()->OpenFileReadWrite(u"LOOP.BIN", false));
        ASSERT_NE(f, nullptr) << m.Root()->LastError().Code();
        const uint64_t length = 2 * m.Driver()->ClusterBytes();
        // The length travels as two 32-bit halves, the low one first.
        uint32_t request[4] = {ControlCode('D', 'F', 'R', 'G'), static_cast<uint32_t>(length),
                               static_cast<uint32_t>(length >> 32), 0};
        f->Control(request);
        EXPECT_EQ(f->LastError().Code(), Common::kErrFileCorrupted);
        // The file is closed before the flush, so whatever either of them still held would be in
        // the image when it is compared.
        f.reset();
        m.Driver()->FlushAll();
      }
      EXPECT_TRUE(FatTest::ReadBytes(image, 0, FatTest::FileBytes(image)) == before);
    }
  }
}

// At the FAT12/16 boundary the width is fsck.fat's; at exactly 4,085
// clusters the FAT's size decides, and each width reads its own chain.
TEST(FatTable, WidthAtTheTwelveBitBoundary) {
  struct Case {
    uint32_t clusters;
    uint32_t mkfsBits;  // 12: a FAT of 12 sectors; 16: one of 17
    uint32_t expected;  // 0: as fsck.fat says
  };
  // At 4085 clusters the table needs 4087 entries. A FAT of 12 sectors has room for only 3072
  // entries of 16 bits, so it must be read as 12-bit; 17 sectors hold 4352 and allow 16-bit.
  const Case cases[] = {{4084, 12, 0}, {4084, 16, 0}, {4086, 16, 0}, {4085, 12, 12}, {4085, 16, 16}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.clusters) + " clusters, mkfs " + std::to_string(k.mkfsBits));
    TestSupport::TempDir dir("fat-width");
    const std::string image = dir / "v.img";
    FatTest::MakeFat(image, {"-F", std::to_string(k.mkfsBits), "-s", "1"}, k.mkfsBits == 12 ? 2040 : 2100);
    Layout l = FatTest::ReadLayout(image, 512);
    // With one sector per cluster the start of the data area plus the cluster count is the total
    // in sectors. mkfs.fat only comes near the wanted count, so the image length and the total in
    // the boot sector are both set to it here.
    const uint64_t total = l.data + k.clusters;
    ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(total * 512)), 0);
    FatTest::PatchBytes(image, 19, {static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8)});
    uint32_t bits = k.expected;
    if (bits == 0) {
      // Where the case names no width, fsck.fat is asked, after its cluster count has shown that
      // the resized volume is the one meant.
      const FatTest::FsckView v = FatTest::Fsck(image);
      ASSERT_EQ(v.clusters, k.clusters) << v.out;
      bits = v.bits;
      ASSERT_NE(bits, 0u) << v.out;
    }
    // A chain 2 -> 3 -> 5 written in every copy at that width.
    for (uint32_t copy = 0; copy < l.fats; ++copy) {
      // The copies follow the reserved sectors, spf sectors apart. All get the same chain, so it
      // does not matter which one is read.
      const uint64_t at = (l.reserved + static_cast<uint64_t>(copy) * l.spf) * 512;
      if (bits == 12) {
        // Entries 0..5: F8F, FFF, 003, 005, 000, FFF.
        FatTest::PatchBytes(image, at, {0xF8, 0xFF, 0xFF, 0x03, 0x50, 0x00, 0x00, 0xF0, 0xFF});
      } else {
        FatTest::PatchBytes(image, at, {0xF8, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0x05, 0x00, 0x00, 0x00, 0xFF, 0xFF});
      }
    }
    FileSimpleDisk disk(image, 512, false);
    FatTest::DriverPtr driver = FatTest::OpenDriver(disk, image, 512);
    EXPECT_EQ(driver->ClusterCount(), k.clusters);
    EXPECT_EQ(driver->GetKind(), bits == 12 ? FATDriver::Kind::Fat12 : FATDriver::Kind::Fat16);
    // The name is "FAT16" for both widths; only GetKind tells FAT12 apart.
    EXPECT_STREQ(driver->GetFileSystemName(), "FAT16");
    const std::vector<FATDriver::ClusterRun> runs = driver->ChainRuns(2);
    // 2 and 3 are neighbours and form the run [2, 4); the step to 5 begins a second one, [5, 6).
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].first, 2u);
    EXPECT_EQ(runs[0].end, 4u);
    EXPECT_EQ(runs[1].first, 5u);
    EXPECT_EQ(runs[1].end, 6u);
  }
}

}  // namespace
