// Leaving files out of a FAT copy: the filter's decisions on a source made
// by mkfs.fat and mtools, the bitmap they give, that bitmap applied to a
// copy by FinishPass (mdir and fsck.fat read the result), and the change
// digests of two runs with one file rewritten in between.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/fat/fat32_processor.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/file_filter.h"
#include "tests/fakes/fake_snapshot_volume.h"
#include "tests/resizer/fat/test_fat_format_support.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace FatFormatTest;
using TestSupport::RunProgram;
using TestSupport::ToolOutput;

// A volume with files in the root and in directories, empty files, a long
// name and a label.
std::string MakeSource(const TestSupport::TempDir& dir, bool fat32, const std::string& name = "source.img") {
  const std::string image = dir / name;
  // With `-s 1` a cluster is one 512-byte sector. 8 MiB has 16384 sectors, too few clusters for
  // FAT32 but enough for FAT16. 300 MiB has 614400, well above the 65525 clusters where FAT32
  // starts. A smaller FAT32 image or larger clusters could fall below that limit.
  MakeSparseImage(image, fat32 ? 300ull << 20 : 8ull << 20);
  std::vector<std::string> mkfs{"mkfs.fat", "-n", "FILTERED", "-s", "1"};
  if (fat32) mkfs.insert(mkfs.end(), {"-F", "32"});
  mkfs.push_back(image);
  ToolOutput(mkfs);
  const std::string payload = dir / "payload";
  // 3000 bytes take six clusters of 512 bytes (3072 bytes). The allocated sizes and cluster totals
  // expected further down depend on this length.
  WriteFile(payload, 3000, 'x');
  const std::string empty = dir / "empty";
  WriteFile(empty, 0, 0);
  // DIR1 has to come before DIR1/SUB, because mmd needs the parent to exist.
  for (const char* d : {"DIR0", "DIR1", "DIR2", "DIR3", "DIR4", "DIR4B", "DIR1/SUB"})
    ToolOutput({"mmd", "-i", image, std::string("::/") + d});
  for (const char* f : {"KEEP0.TXT", "DROP.TXT", "Long File Name.txt", "DIR0/IN0.TXT", "DIR1/A.TXT", "DIR1/B.TXT",
                        "DIR1/SUB/S.TXT", "DIR2/ALL.TXT", "DIR3/GONE.TXT", "DIR4/C.TXT", "DIR4B/D.TXT"})
    ToolOutput({"mcopy", "-i", image, payload, std::string("::/") + f});
  // An empty file owns no cluster, so a bitmap indexed by cluster has no bit for it. These two
  // files cover that case, one in the root and one in a directory.
  for (const char* f : {"EMPTY.TXT", "DIR1/EMPTY1.TXT"}) ToolOutput({"mcopy", "-i", image, empty, std::string("::/") + f});
  return image;
}

// The names mdir lists, with their directories ("/DIR1", "/DIR1/A.TXT").
std::set<std::string> Listing(const std::string& image) {
  const std::string out = ToolOutput({"mdir", "-/", "-a", "-b", "-i", image, "::"});
  std::set<std::string> names;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("::", 0) == 0) {
      // Directories end with a slash.
      std::string name = line.substr(2);
      // The size check keeps a bare "/" from being cut down to an empty name.
      if (name.size() > 1 && name.back() == '/') name.pop_back();
      names.insert(name);
    }
  return names;
}

// The first cluster of a file as mshowfat prints it ("<5-7>" gives 5).
uint32_t FirstCluster(const std::string& image, const std::string& path) {
  const std::string out = ToolOutput({"mshowfat", "-i", image, "::" + path});
  const size_t open = out.find('<');
  EXPECT_NE(open, std::string::npos) << out;
  // This is the number as the FAT counts it, where the first data cluster is 2. Callers subtract 2
  // to get a bitmap index, whereas Chain() has already done so.
  return static_cast<uint32_t>(std::stoul(out.substr(open + 1)));
}

// The cluster indexes of a file's chain as mshowfat prints them, in runs
// "<a-b> <c>".
std::vector<uint32_t> Chain(const std::string& image, const std::string& path) {
  const std::string out = ToolOutput({"mshowfat", "-i", image, "::" + path});
  std::vector<uint32_t> clusters;
  // Each round handles one bracketed run: "<5-7> <9>" gives the indexes 3, 4, 5 and 7. Without any
  // '<', as for a file with no clusters, the result is empty.
  for (size_t at = out.find('<'); at != std::string::npos; at = out.find('<', at + 1)) {
    const size_t close = out.find('>', at);
    const std::string run = out.substr(at + 1, close - at - 1);
    const size_t dash = run.find('-');
    const uint32_t from = std::stoul(run.substr(0, dash));
    const uint32_t to = dash == std::string::npos ? from : std::stoul(run.substr(dash + 1));
    for (uint32_t c = from; c <= to; ++c) clusters.push_back(c - 2);
  }
  return clusters;
}

// Gives a processor placed over the first `sectors` sectors of the disk, with the boot sector
// already read. It is handed the disk's address, so the disk must outlive it; the tests declare
// the disk first, which destroys the processor before it.
std::unique_ptr<resizer::FATProcessor> Open(Fdisk::SimpleDisk& disk, bool fat32, uint64_t sectors) {
  // The cast gives both branches of the conditional a common type, since pointers to the two
  // derived classes don't convert to each other.
  std::unique_ptr<resizer::FATProcessor> fat(fat32 ? static_cast<resizer::FATProcessor*>(new resizer::FAT32Processor())
                                                   : new resizer::FAT16Processor());
  fat->SetPlacement(&disk, 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
  fat->ReadSuperblock();
  return fat;
}

// The size in 512-byte sectors, matching the sector size Open() places the volume with.
uint64_t Sectors(const std::string& image) {
  return static_cast<uint64_t>(std::filesystem::file_size(image)) / 512;
}

// Answers from a table of paths; records every path it was shown.
class TableFilter : public resizer::FileFilter {
 public:
  // `otherwise` answers for each path missing from the table. With 1, unlisted directories are
  // entered, so entries below them are offered too.
  explicit TableFilter(std::map<std::string, int32_t> answers, int32_t otherwise = 1)
      : answers_(std::move(answers)), otherwise_(otherwise) {}
  // The path is recorded before the lookup, so `offered` also holds entries that are then
  // rejected. Paths are absolute with forward slashes, such as "/DIR1/A.TXT", and the table keys
  // must be spelled the same way.
  int32_t Decide(BackupFileInfo& entry) override {
    const std::string path = Common::ToUtf8(entry.GetPath());
    offered.push_back(path);
    contexts.insert(entry.GetFilterContext());
    const auto it = answers_.find(path);
    return it != answers_.end() ? it->second : otherwise_;
  }
  // A vector, so a path offered twice appears twice; tests that copy it into a set lose that.
  std::vector<std::string> offered;
  std::set<uint32_t> contexts;

 private:
  std::map<std::string, int32_t> answers_;
  int32_t otherwise_;
};

// Parameters for FinishPass on a volume that stays where it is: the images begin at sector 0 and
// keep their size while files are taken out.
resizer::OperationParameters KeepGeometry() {
  resizer::OperationParameters p(0);
  p.DoNotFixGeometry = 1;
  return p;
}

// The parameter picks the variant: true is FAT32, whose root directory is a cluster chain, and
// false is FAT16, whose root is a fixed area outside the clusters. Many expected counts differ by
// that one root cluster.
class FatFilter : public ::testing::TestWithParam<bool> {};

// A bitmap with no bits keeps no file that has a first cluster. /EMPTY.TXT and the volume label
// survive because they have none, while /DIR1/EMPTY1.TXT goes with its directory.
TEST_P(FatFilter, AnEmptyFilterBitmapLeavesOnlyEmptyRootFilesAndTheLabel) {
  const bool fat32 = GetParam();
  TestSupport::TempDir dir("fat-filter");
  const std::string image = MakeSource(dir, fat32);
  {
    // The inner block destroys the processor and the device before mdir, mlabel and fsck.fat open
    // the image.
    TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
    std::unique_ptr<resizer::FATProcessor> fat = Open(disk, fat32, Sectors(image));
    resizer::Bitmap nothing;
    fat->SetFileFilter(nothing);
    fat->FinishPass(KeepGeometry());
  }
  EXPECT_EQ(Listing(image), (std::set<std::string>{"/EMPTY.TXT"}));
  EXPECT_NE(ToolOutput({"mlabel", "-s", "-i", image, "::"}).find(" Volume label is FILTERED"), std::string::npos);
  const FsckVerdict v = Fsck(image);
  EXPECT_TRUE(v.Clean()) << v.Complaints();
  // The FAT32 root directory is the one cluster still in use; the FAT16 root takes no cluster at
  // all.
  EXPECT_EQ(v.usedClusters, fat32 ? 1u : 0u);
  if (fat32) EXPECT_EQ(Number(Minfo(image), "free clusters"), v.clusters - 1);
}

// Takes the filter's answers through the whole path: CollectFileInfo asks, TakeUsedInodeBitmap
// hands out the result, and SetFileFilter with FinishPass applies it to an identical copy. Both
// images have the same cluster numbers, so a bitmap collected on one fits the other.
TEST_P(FatFilter, DecisionsDecideWhatTheCopyKeeps) {
  const bool fat32 = GetParam();
  TestSupport::TempDir dir("fat-filter");
  const std::string source = MakeSource(dir, fat32);
  const std::string copy = dir / "copy.img";
  std::filesystem::copy_file(source, copy);

  // For a directory, 0 keeps it without its contents, 1 keeps it and asks about each entry, 2
  // keeps everything below it, 3 drops it with its contents, and 4 keeps it if something below is
  // kept. DIR4 and DIR4B show both outcomes of 4: C.TXT is kept and so is DIR4, D.TXT is dropped
  // and DIR4B with it. For a file, 0 keeps and 3 drops.
  TableFilter filter({{"/DROP.TXT", 3},
                      {"/DIR0", 0},
                      {"/DIR1", 1},
                      {"/DIR1/B.TXT", 3},
                      {"/DIR1/SUB", 4},
                      {"/DIR1/SUB/S.TXT", 3},
                      {"/DIR2", 2},
                      {"/DIR3", 3},
                      {"/DIR4", 4},
                      {"/DIR4/C.TXT", 0},
                      {"/DIR4B", 4},
                      {"/DIR4B/D.TXT", 3}},
                     0);
  resizer::Bitmap kept;
  {
    TestSupport::FileSimpleDisk disk(source, 512, false);
    Fakes::FakeSnapshotVolume snapshot(disk);
    std::unique_ptr<resizer::FATProcessor> fat = Open(snapshot, fat32, Sectors(source));
    // The second argument reaches the filter as the context of each entry; the check on `contexts`
    // below expects 77 and no other value.
    fat->CollectFileInfo(&filter, reinterpret_cast<void*>(uintptr_t{77}), 0);
    fat->TakeUsedInodeBitmap(kept);
    // The copy takes every cluster of a kept file and none of one left out.
    resizer::Bitmap used;
    // Asked after CollectFileInfo, so the used bitmap already reflects the decisions.
    fat->GetBitmap(used);
    for (uint32_t c : Chain(source, "/KEEP0.TXT")) EXPECT_TRUE(used.Test(c)) << "kept, cluster " << c;
    for (uint32_t c : Chain(source, "/DROP.TXT")) EXPECT_FALSE(used.Test(c)) << "left out, cluster " << c;
    for (uint32_t c : Chain(source, "/DIR3/GONE.TXT")) EXPECT_FALSE(used.Test(c)) << "left out, cluster " << c;
  }
  EXPECT_EQ(filter.contexts, std::set<uint32_t>{77});
  const std::set<std::string> offered(filter.offered.begin(), filter.offered.end());
  // Decision 0 and 3 directories are not entered, 2 is entered unasked.
  for (const char* hidden : {"/DIR0/IN0.TXT", "/DIR2/ALL.TXT", "/DIR3/GONE.TXT"})
    EXPECT_EQ(offered.count(hidden), 0u) << hidden;
  for (const char* shown : {"/KEEP0.TXT", "/Long File Name.txt", "/EMPTY.TXT", "/DIR1/A.TXT", "/DIR1/SUB/S.TXT",
                            "/DIR4/C.TXT", "/DIR4B/D.TXT"})
    EXPECT_EQ(offered.count(shown), 1u) << shown;

  // The bitmap holds the first clusters of the kept chains, nothing else.
  std::set<uint32_t> expected;
  // Empty files are absent here because they have no first cluster. /DIR1/SUB and /DIR4B are
  // absent because answer 4 found nothing to keep in them.
  for (const char* path : {"/KEEP0.TXT", "/Long File Name.txt", "/DIR0", "/DIR1", "/DIR1/A.TXT", "/DIR2",
                           "/DIR2/ALL.TXT", "/DIR4", "/DIR4/C.TXT"})
    expected.insert(FirstCluster(source, path) - 2);
  std::set<uint32_t> set;
  for (uint32_t i = 0; i < kept.BitCount(); ++i)
    if (kept.Test(i)) set.insert(i);
  // mkfs.fat puts the FAT32 root in cluster 2, which is index 0. On FAT16 index 0 is an ordinary
  // cluster and stays in the comparison.
  if (fat32) set.erase(0);  // the root directory always stays
  EXPECT_EQ(set, expected);

  {
    TestSupport::FileSimpleDisk disk(copy, TestSupport::ScratchDisk(512));
    std::unique_ptr<resizer::FATProcessor> fat = Open(disk, fat32, Sectors(copy));
    fat->SetFileFilter(kept);
    fat->FinishPass(KeepGeometry());
  }
  // /DIR0 is listed without IN0.TXT: the directory entry stays, but its file was never marked.
  // /DIR1/EMPTY1.TXT stays although no bit stands for it.
  EXPECT_EQ(Listing(copy),
            (std::set<std::string>{"/KEEP0.TXT", "/Long File Name.txt", "/EMPTY.TXT", "/DIR0", "/DIR1", "/DIR1/A.TXT",
                                   "/DIR1/EMPTY1.TXT", "/DIR2", "/DIR2/ALL.TXT", "/DIR4", "/DIR4/C.TXT"}));
  const FsckVerdict v = Fsck(copy);
  EXPECT_TRUE(v.Clean()) << v.Complaints();
  // Five kept files of six one-sector clusters, four kept directories of
  // one.
  EXPECT_EQ(v.usedClusters, (fat32 ? 1u : 0u) + 5 * 6 + 4);
}

TEST_P(FatFilter, AnswersOutsideTheDecisionsCancel) {
  const bool fat32 = GetParam();
  TestSupport::TempDir dir("fat-filter");
  const std::string source = MakeSource(dir, fat32);
  for (int32_t answer : {5, -1, 1000}) {
    // The default of 1 matters here: /DIR1 has to be entered for the bad answer on A.TXT to be
    // given at all.
    TableFilter filter({{"/DIR1/A.TXT", answer}}, 1);
    TestSupport::FileSimpleDisk disk(source, 512, false);
    Fakes::FakeSnapshotVolume snapshot(disk);
    std::unique_ptr<resizer::FATProcessor> fat = Open(snapshot, fat32, Sectors(source));
    EXPECT_THROW(fat->CollectFileInfo(&filter, nullptr, 0), resizer::Canceled) << answer;
  }
}

TEST_P(FatFilter, FileObjectsDescribeTheirEntries) {
  const bool fat32 = GetParam();
  TestSupport::TempDir dir("fat-filter");
  // Times are in milliseconds since the epoch. `made` and `done` are taken on either side of the
  // image's creation and bracket the modification times checked below.
  const int64_t made = static_cast<int64_t>(std::time(nullptr)) * 1000;
  const std::string source = MakeSource(dir, fat32);
  const int64_t done = static_cast<int64_t>(std::time(nullptr)) * 1000;
  struct Seen {
    std::string name, shortName;
    uint64_t size, allocated;
    bool directory;
    int32_t attributes;
    uint64_t id;
    int64_t modified, accessed;
  };
  std::map<std::string, Seen> seen;
  class Recorder : public resizer::FileFilter {
   public:
    explicit Recorder(std::map<std::string, Seen>& out) : out_(out) {}
    int32_t Decide(BackupFileInfo& e) override {
      Seen s;
      s.name = Common::ToUtf8(e.GetName());
      // A null short name is stored as "". That is expected for A.TXT, whose name already fits the
      // 8.3 form.
      s.shortName = e.GetShortName() != nullptr ? Common::ToUtf8(e.GetShortName()) : "";
      s.size = e.GetSize();
      s.allocated = e.GetAllocatedSize();
      s.directory = e.IsDirectory() != 0;
      s.attributes = e.GetAttributes();
      s.id = e.GetFileId();
      s.modified = e.GetModificationTime();
      s.accessed = e.GetAccessTime();
      // The object describes a single entry, and Next() has to leave this error code behind.
      // GetPath() is still called afterwards, so the object must remain readable.
      e.Next();
      EXPECT_EQ(e.LastError().Code(), 0x4000Eu);
      out_[Common::ToUtf8(e.GetPath())] = s;
      // Answering 1 makes the scan enter each directory, so entries at all depths are recorded.
      return 1;
    }

   private:
    std::map<std::string, Seen>& out_;
  } recorder(seen);
  TestSupport::FileSimpleDisk disk(source, 512, false);
  Fakes::FakeSnapshotVolume snapshot(disk);
  std::unique_ptr<resizer::FATProcessor> fat = Open(snapshot, fat32, Sectors(source));
  fat->CollectFileInfo(&recorder, nullptr, 0);

  ASSERT_EQ(seen.count("/Long File Name.txt"), 1u);
  const Seen& lfn = seen["/Long File Name.txt"];
  EXPECT_EQ(lfn.name, "Long File Name.txt");
  EXPECT_EQ(lfn.shortName, "LONGFI~1.TXT");
  EXPECT_EQ(lfn.size, 3000u);
  EXPECT_EQ(lfn.allocated, 3072u);
  const Seen& a = seen.at("/DIR1/A.TXT");
  EXPECT_EQ(a.name, "A.TXT");
  EXPECT_EQ(a.shortName, "");
  EXPECT_FALSE(a.directory);
  // 0x10 is the directory bit of a FAT attribute byte.
  EXPECT_EQ(a.attributes & 0x10, 0);
  const Seen& d = seen.at("/DIR1");
  EXPECT_TRUE(d.directory);
  // FAT stores a size of 0 for directories, so just the allocated size shows the one cluster in
  // use.
  EXPECT_EQ(d.size, 0u);
  EXPECT_EQ(d.allocated, 512u);
  EXPECT_EQ(seen.at("/EMPTY.TXT").allocated, 0u);
  // Written just now, in local time with two-second steps; accessed today.
  EXPECT_GE(a.modified, made - 2000);
  // The two seconds of slack on both sides absorb the rounding of the stored time.
  EXPECT_LE(a.modified, done + 2000);
  // An access stamp has a date but no time, so it reads as midnight of that day. For a file
  // written at 15:30 it lies 55,800,000 ms before the modification time, within the 86,400,000 ms
  // of a day.
  EXPECT_LE(a.accessed, a.modified);
  EXPECT_GT(a.accessed, a.modified - 86400000);
  // Entry positions are distinct byte positions of 32-byte entries.
  std::set<uint64_t> ids;
  for (const auto& s : seen) {
    EXPECT_EQ(s.second.id % 32, 0u) << s.first;
    ids.insert(s.second.id);
  }
  // If two entries shared an id, the set would be smaller than the map.
  EXPECT_EQ(ids.size(), seen.size());
}

// One run of the change digests over a snapshot of `image`, handed the
// previous run's set and digests.
void DigestRun(const std::string& image, bool fat32, resizer::Bitmap& digestSet, uint8_t** digests,
               resizer::Bitmap& unchanged) {
  TestSupport::FileSimpleDisk disk(image, 512, false);
  Fakes::FakeSnapshotVolume snapshot(disk);
  std::unique_ptr<resizer::FATProcessor> fat = Open(snapshot, fat32, Sectors(image));
  // `digestSet` and `digests` go in as the previous run left them and come back describing this
  // run, so they must be passed on as a pair. A null `*digests` means there was no earlier run.
  // The array that comes back is the caller's, to be released with std::free.
  fat->GetIncremetalHash(digestSet, digests, unchanged);
}

TEST_P(FatFilter, DigestsMarkTheClustersOfUnchangedFiles) {
  const bool fat32 = GetParam();
  TestSupport::TempDir dir("fat-filter");
  const std::string image = MakeSource(dir, fat32);
  resizer::Bitmap digestSet, unchanged;
  uint8_t* digests = nullptr;
  auto run = [&] { DigestRun(image, fat32, digestSet, &digests, unchanged); };
  run();
  // Without earlier digests nothing can be called unchanged. A bitmap with no bits passes as well.
  for (uint32_t i = 0; i < unchanged.BitCount(); ++i) ASSERT_FALSE(unchanged.Test(i)) << "no earlier run";
  ASSERT_NE(digests, nullptr);
  const uint32_t keepFirst = FirstCluster(image, "/KEEP0.TXT") - 2;
  ASSERT_LT(keepFirst, digestSet.BitCount());
  // A file's digest is filed under the index of its first cluster, not under each cluster of its
  // chain.
  EXPECT_TRUE(digestSet.Test(keepFirst));

  // Rewrite one file with other contents and size.
  const std::string other = dir / "other";
  WriteFile(other, 5000, 'y');
  // The new content is 5000 bytes, ten clusters instead of six, so size and chain both change.
  ToolOutput({"mcopy", "-o", "-i", image, other, "::/DIR1/A.TXT"});
  run();
  auto chain = [&](const std::string& path) { return Chain(image, path); };
  for (uint32_t c : chain("/KEEP0.TXT")) EXPECT_TRUE(unchanged.Test(c)) << "unchanged file, cluster " << c;
  for (uint32_t c : chain("/DIR2/ALL.TXT")) EXPECT_TRUE(unchanged.Test(c)) << "unchanged file, cluster " << c;
  for (uint32_t c : chain("/DIR1/A.TXT")) {
    // The chain is read after the rewrite and may reach clusters past the end of the bitmap, where
    // Test() must not be asked.
    if (c < unchanged.BitCount()) EXPECT_FALSE(unchanged.Test(c)) << "changed file, cluster " << c;
  }
  // The rewritten file has a digest in the new set.
  EXPECT_TRUE(digestSet.Test(FirstCluster(image, "/DIR1/A.TXT") - 2));
  std::free(digests);
}

// The byte position of the first 32-byte entry named `name` (11 bytes as
// stored) in the first 16 MiB, where the roots and directories of the
// sources lie.
uint64_t EntryPosition(const std::string& image, const char* name) {
  std::ifstream in(image, std::ios::binary);
  std::vector<char> bytes(16u << 20);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The FAT16 image is just 8 MiB, so the read stops short and the search must end at the bytes
  // received. On FAT32 the two FATs take about 2.4 MB each, which puts the first directories well
  // inside 16 MiB.
  const size_t got = static_cast<size_t>(in.gcount());
  // Directory entries lie on 32-byte boundaries of the image, because each directory starts on a
  // sector boundary.
  for (size_t at = 0; at + 32 <= got; at += 32)
    if (std::memcmp(bytes.data() + at, name, 11) == 0) return at;
  ADD_FAILURE() << "no entry " << name;
  return 0;
}

// A digest covers a file's entry (but its last-access date) and chain: a
// rewrite with another size or time changes it, an access stamp alone or
// no change at all leaves the file's clusters marked unchanged. A
// directory's digest covers its entries as they are stored.
TEST_P(FatFilter, DigestsFollowTheEntryAndChainAcrossRuns) {
  const bool fat32 = GetParam();
  struct Case {
    const char* name;
    std::function<void(const TestSupport::TempDir&, const std::string&)> change;
    const char* file;
    bool fileChanged;
    const char* directory;
    bool directoryChanged;
  };
  // Each case names a file and its parent directory with the result expected for both. The two can
  // differ: an access date alone changes the directory's digest but not the file's.
  const std::vector<Case> cases = {
      {"nothing", [](const TestSupport::TempDir&, const std::string&) {}, "/DIR1/A.TXT", false, "/DIR1", false},
      {"other_size",
       [](const TestSupport::TempDir& dir, const std::string& image) {
         WriteFile(dir / "other", 5000, 'y');
         ToolOutput({"mcopy", "-o", "-i", image, dir / "other", "::/DIR1/A.TXT"});
       },
       "/DIR1/A.TXT", true, "/DIR1", true},
      {"same_size_other_time",
       [](const TestSupport::TempDir& dir, const std::string& image) {
         WriteFile(dir / "other", 3000, 'z');
         ToolOutput({"touch", "-d", "2001-02-03 04:05:06", dir / "other"});
         // `-m` carries the old time of the host file into the entry. Without it mcopy would stamp
         // the current time, which might equal the original's within the two-second steps.
         ToolOutput({"mcopy", "-o", "-m", "-i", image, dir / "other", "::/DIR1/B.TXT"});
       },
       "/DIR1/B.TXT", true, "/DIR1", true},
      {"access_date_only",
       [](const TestSupport::TempDir&, const std::string& image) {
         const uint64_t at = EntryPosition(image, "IN0     TXT");
         std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
         // Bytes 18 and 19 of a directory entry hold the last-access date, little-endian, so these
         // two bytes store 0x2A43. The image is patched directly so that no other field changes.
         f.seekp(static_cast<std::streamoff>(at + 18));
         const char date[2] = {0x43, 0x2A};
         f.write(date, 2);
       },
       "/DIR0/IN0.TXT", false, "/DIR0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir dir("fat-digests");
    // A fresh image for each case keeps one change from showing up in the next.
    const std::string image = MakeSource(dir, fat32);
    resizer::Bitmap digestSet, unchanged;
    uint8_t* digests = nullptr;
    DigestRun(image, fat32, digestSet, &digests, unchanged);
    c.change(dir, image);
    DigestRun(image, fat32, digestSet, &digests, unchanged);
    ASSERT_NE(digests, nullptr);
    EXPECT_TRUE(digestSet.Test(FirstCluster(image, c.file) - 2));
    for (const uint32_t cluster : Chain(image, c.file))
      EXPECT_EQ(unchanged.Test(cluster), !c.fileChanged) << c.file << " cluster " << cluster;
    // The first cluster is enough here: it holds 16 entries of 32 bytes, and DIR1, the fullest of
    // these directories, has six including "." and "..".
    EXPECT_EQ(unchanged.Test(FirstCluster(image, c.directory) - 2), !c.directoryChanged) << c.directory;
    // Files and directories nothing touched stay unchanged.
    for (const char* other : {"/KEEP0.TXT", "/DIR2/ALL.TXT", "/DIR2", "/DIR4/C.TXT"})
      for (const uint32_t cluster : Chain(image, other)) EXPECT_TRUE(unchanged.Test(cluster)) << other;
    std::free(digests);
  }
}

TEST_P(FatFilter, MetadataBitmapHoldsTheDirectories) {
  const bool fat32 = GetParam();
  TestSupport::TempDir dir("fat-filter");
  const std::string image = MakeSource(dir, fat32);
  TestSupport::FileSimpleDisk disk(image, 512, false);
  Fakes::FakeSnapshotVolume snapshot(disk);
  std::unique_ptr<resizer::FATProcessor> fat = Open(snapshot, fat32, Sectors(image));
  resizer::Bitmap metadata;
  fat->GetMetadataBitmap(metadata);
  std::set<uint32_t> expected;
  // Each of these directories fits in one cluster, so its first cluster is its whole chain.
  for (const char* d : {"/DIR0", "/DIR1", "/DIR2", "/DIR3", "/DIR4", "/DIR4B", "/DIR1/SUB"})
    expected.insert(FirstCluster(image, d) - 2);
  std::set<uint32_t> set;
  for (uint32_t i = 0; i < metadata.BitCount(); ++i)
    if (metadata.Test(i)) set.insert(i);
  if (fat32) {
    // The FAT16 root lies outside the clusters and has no bit, so this check applies to FAT32
    // alone.
    EXPECT_EQ(set.count(0), 1u) << "the root directory";
    set.erase(0);
  }
  EXPECT_EQ(set, expected);
}

std::vector<uint8_t> SectorOf(const std::string& image, uint64_t sector) {
  std::vector<uint8_t> bytes(512);
  FILE* f = std::fopen(image.c_str(), "rb");
  std::fseek(f, static_cast<long>(sector * 512), SEEK_SET);
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
  return bytes;
}

// FinishPass may update the free count in an information sector only if the signature is there.
// Sector 1 is intact and must get the new count; sector 7 is damaged first and must stay as it is,
// byte for byte.
TEST(FatFilterEdges, FreeCountIsRewrittenOnlyInRealInformationSectors) {
  TestSupport::TempDir dir("fat-filter");
  const std::string image = MakeSource(dir, true);
  // The copy behind the backup boot sector loses its first signature.
  {
    FILE* f = std::fopen(image.c_str(), "r+b");
    std::fseek(f, 7 * 512, SEEK_SET);
    std::fputc('X', f);
    std::fclose(f);
  }
  const std::vector<uint8_t> copyBefore = SectorOf(image, 7);
  const std::vector<uint8_t> infoBefore = SectorOf(image, 1);
  {
    TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
    std::unique_ptr<resizer::FATProcessor> fat = Open(disk, true, Sectors(image));
    resizer::Bitmap nothing;
    fat->SetFileFilter(nothing);
    fat->FinishPass(KeepGeometry());
  }
  const FsckVerdict v = Fsck(image);
  const std::vector<uint8_t> info = SectorOf(image, 1);
  // The free cluster count is the little-endian 32-bit value at byte 488 of the information
  // sector. The expected number comes from fsck.fat's own count, not from the processor.
  EXPECT_EQ(Common::GetLE32(info.data() + 488), v.clusters - v.usedClusters);
  // Nothing but the free count changed there.
  std::vector<uint8_t> expected = infoBefore;
  // Putting the new count into the old sector leaves it as the one permitted difference in the
  // comparison.
  std::memcpy(expected.data() + 488, info.data() + 488, 4);
  EXPECT_EQ(info, expected);
  EXPECT_EQ(SectorOf(image, 7), copyBefore);
}

TEST(FatFilterEdges, NothingDigestedAndNothingKept) {
  TestSupport::TempDir dir("fat-filter");
  const std::string image = dir / "empty.img";
  MakeSparseImage(image, 16ull << 20);
  ToolOutput({"mkfs.fat", "-F", "16", image});
  TestSupport::FileSimpleDisk disk(image, 512, false);
  {
    // An empty fixed root: no directory and no file has a digest.
    Fakes::FakeSnapshotVolume snapshot(disk);
    std::unique_ptr<resizer::FATProcessor> fat = Open(snapshot, false, Sectors(image));
    resizer::Bitmap digestSet, unchanged;
    digestSet.Reset(64);
    digestSet.Set(3, true);
    // Stands for the result of an earlier run: one set bit and 16 bytes of digests. malloc matches
    // the std::free used on this pointer elsewhere.
    uint8_t* digests = static_cast<uint8_t*>(std::malloc(16));
    std::memset(digests, 0, 16);
    fat->GetIncremetalHash(digestSet, &digests, unchanged);
    // With nothing to digest, the stale digests and set must not survive. The pointer comes back
    // null, so the test has nothing left to free.
    EXPECT_EQ(digests, nullptr);
    EXPECT_EQ(digestSet.BitCount(), 0u);
  }
  {
    const std::string source = MakeSource(dir, false, "kept-nothing.img");
    TestSupport::FileSimpleDisk from(source, 512, false);
    Fakes::FakeSnapshotVolume snapshot(from);
    std::unique_ptr<resizer::FATProcessor> fat = Open(snapshot, false, Sectors(source));
    // An empty table with a default of 3 rejects each entry offered.
    TableFilter filter({}, 3);
    fat->CollectFileInfo(&filter, nullptr, 0);
    resizer::Bitmap kept;
    fat->TakeUsedInodeBitmap(kept);
    // Keeping nothing gives a bitmap of one clear bit rather than one of no bits.
    EXPECT_EQ(kept.BitCount(), 1u);
    EXPECT_FALSE(kept.Test(0));
  }
}

// Runs each FatFilter test twice, with names ending in Fat16 and Fat32.
INSTANTIATE_TEST_SUITE_P(Variants, FatFilter, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Fat32" : "Fat16"; });

}  // namespace
