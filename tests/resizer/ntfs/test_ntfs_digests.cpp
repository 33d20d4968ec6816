// Change digests between two runs over one volume: files changed through
// ntfscp get new digests and their clusters are sent again, the others keep
// theirs; the metadata bitmap holds exactly the clusters ntfsinfo lists for
// the metadata streams.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/base/wise_ptr.h"
#include "resizer/framework/errors.h"
#include "resizer/snapshot_emulation.h"
#include "tests/resizer/ntfs/test_ntfs_format_support.h"

namespace {

using namespace NtfsWriterTest;

// The attribute's own name is ignored, so the clusters of named $DATA streams are counted along
// with the unnamed one.
Clusters DataClusters(const std::string& image, uint32_t record) {
  return RunClusters(image, record, [](const std::string& t, const std::string&) { return t == "$DATA"; });
}

// Serves two kinds of bitmap: digested is indexed by record number, unchanged and metadata by
// cluster number. As a set, a failed comparison prints the numbers themselves, and a bitmap
// without bits gives an empty set.
Clusters SetBits(const resizer::Bitmap& bitmap) {
  Clusters bits;
  for (uint32_t i = 0; i < bitmap.BitCount(); ++i)
    if (bitmap.Test(i)) bits.insert(i);
  return bits;
}

// Record numbers of the root's files by name.
std::map<std::string, uint32_t> RootRecords(const std::string& image) {
  std::map<std::string, uint32_t> records;
  // The loop below reads pairs of number and name and ends at the first token that does not fit. A
  // name with a space would end it early, so the tests use names without any.
  std::istringstream in(TestSupport::ToolOutput({"ntfsls", "-i", image}));
  uint32_t number = 0;
  std::string name;
  while (in >> number >> name) records[name] = number;
  return records;
}

void PutFile(const TestSupport::TempDir& dir, const std::string& image, const std::string& name, size_t bytes,
             char fill) {
  const std::string source = dir / ("source-" + name);
  // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
  // before ntfscp reads them.
  std::ofstream(source, std::ios::binary) << std::string(bytes, fill);
  TestSupport::ToolOutput({"ntfscp", "-f", image, source, name});
}

// One run of the digests, as the clone transmitter makes it: a fresh
// processor over the volume as a snapshot.
struct DigestRun {
  // digested and digests belong to the caller and carry the state from one run to the next, while
  // unchanged and metadata belong to this run alone. The exclusions are set before
  // GetIncremetalHash because they decide which files get a digest.
  DigestRun(const std::string& image, resizer::Bitmap& digested, uint8_t** digests, uint64_t excluded = 0,
            bool pageFiles = false)
      : file(new TestSupport::FileSimpleDisk(image, 512, false)), snapshot(Fdisk::WeakObject<Fdisk::SimpleDisk>(file)) {
    // The highest sector number plus one is the sector count: a 64 MiB image ends at sector 131071
    // and has 131072 sectors.
    processor.SetPlacement(&snapshot, 512, 0, snapshot.GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
    processor.ReadSuperblock();
    if (excluded != 0) processor.SetBackupValue(excluded);
    processor.SetBackupFlag(pageFiles ? 1 : 0);
    processor.GetIncremetalHash(digested, digests, unchanged);
    processor.GetMetadataBitmap(metadata);
  }
  // The order of these members matters: snapshot is built over file, and processor is given the
  // address of snapshot. Destruction runs in reverse, so processor goes before the device it
  // points to.
  Fdisk::WiseObject<Fdisk::SimpleDisk> file;
  resizer::SnapshotEmulation snapshot;
  resizer::NTFSProcessor processor;
  resizer::Bitmap unchanged;
  resizer::Bitmap metadata;
};

class NtfsDigests : public ::testing::Test {
 protected:
  void SetUp() override {
    image = MakeSparse(dir, "volume.img", 64 << 20);
    TestSupport::ToolOutput({"mkntfs", "-F", "-Q", "-q", image});
    PutFile(dir, image, "a.bin", 20000, 'a');
    PutFile(dir, image, "b.bin", 30000, 'b');
    PutFile(dir, image, "c.bin", 40000, 'c');
    PutFile(dir, image, "tiny.txt", 100, 't');  // resident: nothing to send again
    // Read after the last copy; a test that adds files has to read the records again.
    records = RootRecords(image);
  }
  // Does nothing for a test that never got digests, as the pointer is then still null.
  void TearDown() override { std::free(digests); }

  TestSupport::TempDir dir{"ntfs-digests"};
  std::string image;
  std::map<std::string, uint32_t> records;
  resizer::Bitmap digested;
  // 16 bytes for each bit set in digested, in ascending record order.
  uint8_t* digests = nullptr;
};

TEST_F(NtfsDigests, ChangedFilesGetNewDigestsTheOthersKeepTheirs) {
  {
    DigestRun first(image, digested, &digests);
    EXPECT_TRUE(SetBits(first.unchanged).empty()) << "nothing to compare with on a first run";
  }
  const Clusters firstSet = SetBits(digested);
  EXPECT_EQ(firstSet, (Clusters{records["a.bin"], records["b.bin"], records["c.bin"]}));
  // Copied out, because the next run gets the same pointer and may replace the buffer. Three files
  // make 48 bytes.
  const std::vector<uint8_t> before(digests, digests + 16 * firstSet.size());

  // A rewrite of the same size leaves the record as it was; one that
  // changes the size changes the record.
  PutFile(dir, image, "b.bin", 30001, 'B');
  {
    DigestRun second(image, digested, &digests);
    // Only a and c are expected: the clusters of b must be missing, since its data has to be sent
    // again.
    Clusters expected = DataClusters(image, records["a.bin"]);
    const Clusters c = DataClusters(image, records["c.bin"]);
    expected.insert(c.begin(), c.end());
    EXPECT_EQ(SetBits(second.unchanged), expected);
  }
  // The fixed offsets below compare the same files only if the same records have digests in both
  // runs.
  ASSERT_EQ(SetBits(digested), firstSet);
  const std::vector<uint8_t> after(digests, digests + 16 * firstSet.size());
  // a, b, c in record order.
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 16, after.begin())) << "a kept its digest";
  EXPECT_FALSE(std::equal(before.begin() + 16, before.begin() + 32, after.begin() + 16)) << "b got a new one";
  EXPECT_TRUE(std::equal(before.begin() + 32, before.begin() + 48, after.begin() + 32)) << "c kept its digest";

  // Nothing changed since: every file's data is known.
  DigestRun third(image, digested, &digests);
  // The second run stored the new digest of b, so its clusters count as unchanged again.
  Clusters all;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    const Clusters c = DataClusters(image, records[name]);
    all.insert(c.begin(), c.end());
  }
  EXPECT_EQ(SetBits(third.unchanged), all);
}

TEST_F(NtfsDigests, AnExcludedFileGetsNoDigest) {
  // An NTFS file reference has the record number in the low 48 bits and the sequence number in the
  // upper 16. Record 66 with sequence 1 gives 0x0001000000000042.
  const uint64_t reference = records["c.bin"] | (uint64_t{1} << 48);
  DigestRun run(image, digested, &digests, reference);
  EXPECT_EQ(SetBits(digested), (Clusters{records["a.bin"], records["b.bin"]}));
}

TEST_F(NtfsDigests, PageFilesOfTheRootGetNoneWhenAsked) {
  PutFile(dir, image, "pagefile.sys", 20000, 'p');
  PutFile(dir, image, "HIBERFIL.SYS", 20000, 'h');
  records = RootRecords(image);
  const Clusters files{records["a.bin"], records["b.bin"], records["c.bin"]};
  Clusters all = files;
  all.insert(records["pagefile.sys"]);
  all.insert(records["HIBERFIL.SYS"]);
  { DigestRun run(image, digested, &digests); }
  // Without the flag both page files are digested like others. The next run starts from this
  // bitmap and must clear their two bits, not merely avoid adding them.
  EXPECT_EQ(SetBits(digested), all);
  { DigestRun run(image, digested, &digests, 0, true); }
  EXPECT_EQ(SetBits(digested), files);
}

TEST_F(NtfsDigests, MetadataBitmapHoldsTheMetadataStreams) {
  DigestRun run(image, digested, &digests);
  // Cluster 0 holds the boot sector. The records added below are $MFT, $AttrDef and $UpCase, then
  // $Secure, whose streams and indexes are named, then the root and $Extend with their directory
  // indexes. The comparison is exact, so a cluster of $LogFile or $Bitmap in the result would fail
  // it.
  Clusters expected{0};
  auto add = [&](const Clusters& c) { expected.insert(c.begin(), c.end()); };
  auto unnamedData = [](const std::string& t, const std::string& n) { return t == "$DATA" && n.empty(); };
  for (uint32_t r : {0u, 4u, 10u}) add(RunClusters(image, r, unnamedData));
  add(RunClusters(image, 9, [](const std::string& t, const std::string&) {
    return t == "$DATA" || t == "$INDEX_ALLOCATION" || t == "$BITMAP";
  }));
  for (uint32_t r : {5u, 11u})
    add(RunClusters(image, r, [](const std::string& t, const std::string& n) {
      return (t == "$INDEX_ALLOCATION" && n == "$I30") || (t == "$ATTRIBUTE_LIST" && n.empty());
    }));
  EXPECT_EQ(SetBits(run.metadata), expected);
  EXPECT_FALSE(expected.count(*DataClusters(image, records["a.bin"]).begin())) << "file data is no metadata";
}

TEST_F(NtfsDigests, AVolumeThatIsNoSnapshotIsRefused) {
  // The processor works on the image directly here, with no SnapshotEmulation in between as in
  // DigestRun.
  Destination d(image, 512, false);
  d.processor.ReadSuperblock();
  resizer::Bitmap unchanged;
  try {
    d.processor.GetIncremetalHash(digested, &digests, unchanged);
    ADD_FAILURE() << "digests without a snapshot";
  } catch (const resizer::SnapshotError& e) {
    EXPECT_EQ(e.Code(), 0x70021u);
    EXPECT_EQ(TextOf(e), "Unable to create volume snapshot");
  }
  EXPECT_EQ(digests, nullptr) << "the caller's digests stay as they were";
}

}  // namespace

namespace {

// A file with so many names that its record needs an attribute list and
// extension records: one digest over all of them, the list among the
// metadata.
TEST(NtfsDigestsOfListedFiles, ExtensionRecordsAreHashedWithTheirBase) {
  TestSupport::TempDir dir("ntfs-digests");
  const std::string image = MakeSparse(dir, "volume.img", 64 << 20);
  TestSupport::ToolOutput({"mkntfs", "-F", "-Q", "-q", image});
  const std::string tree = dir / "tree";
  TestSupport::ToolOutput({"mkdir", "-p", tree + "/links"});
  std::ofstream(tree + "/big.bin", std::ios::binary) << std::string(40000, 'x');
  // Each name is an attribute of its own. One of 28 characters takes 66 + 56 bytes plus a 24-byte
  // header, 152 after alignment, so 150 of them come to about 22 KB, far more than a 1024-byte
  // record holds.
  for (int i = 0; i < 150; ++i)
    TestSupport::ToolOutput({"ln", tree + "/big.bin", tree + "/links/another-rather-long-name-" + std::to_string(i)});
  // The capture keeps the hard links, so applying it gives one file with 151 names instead of 151
  // files.
  TestSupport::ToolOutput({"wimcapture", tree, dir / "tree.wim"});
  TestSupport::ToolOutput({"wimapply", dir / "tree.wim", image});
  const uint32_t big = RootRecords(image)["big.bin"];
  const Clusters list = RunClusters(
      image, big, [](const std::string& t, const std::string& n) { return t == "$ATTRIBUTE_LIST" && n.empty(); });
  // With a list inside the record there would be no clusters for the metadata loop below to check.
  ASSERT_FALSE(list.empty()) << "the file's attribute list lies outside its record";

  resizer::Bitmap digested;
  uint8_t* digests = nullptr;
  {
    DigestRun first(image, digested, &digests);
    EXPECT_EQ(SetBits(digested), Clusters{big}) << "one digest, for the base record";
    const Clusters metadata = SetBits(first.metadata);
    for (uint32_t c : list) EXPECT_EQ(metadata.count(c), 1u) << "list cluster " << c;
  }
  {
    DigestRun second(image, digested, &digests);
    // The digest over base and extension records has to come out the same twice for the data to
    // count as unchanged.
    EXPECT_EQ(SetBits(second.unchanged), DataClusters(image, big));
  }
  PutFile(dir, image, "big.bin", 40001, 'y');
  {
    DigestRun third(image, digested, &digests);
    // This is the only file with a digest, so once it changes no cluster is left to skip, though
    // its record keeps its bit.
    EXPECT_TRUE(SetBits(third.unchanged).empty());
    EXPECT_EQ(SetBits(digested), Clusters{big});
  }
  std::free(digests);
}

}  // namespace
