// Two FAT volumes merged onto a third: the first tree at the root, the
// second under a new directory, both sources untouched.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "resizer/fat/fat_merge.h"
#include "resizer/framework/operation_interface.h"
#include "tests/resizer/fat/fat_test_support.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace FatTestSupport;

// One source volume to format. Kind 13 stands for FAT12 and FAT16 alike in the processors, but
// MkfsOptions formats it as FAT16, so FAT12 sources need their own option lists. The size goes to
// MakeImage apart from these options.
struct Volume {
  uint32_t kind;  // 13 or 14
  uint32_t spc;
  uint64_t bytes;
};

std::vector<std::string> MkfsOptions(const Volume& v, const char* label) {
  return {"-F", v.kind == 14 ? "32" : "16", "-s", std::to_string(v.spc), "-n", label};
}

// A tree with nested directories, long and short names, an empty file, a
// file of an exact cluster multiple and one fragmented by delete and
// rewrite.
void FillTree(const std::string& image, const std::string& dir, uint32_t seed, uint32_t clusterBytes) {
  AddDirectory(image, "::/Documents");
  AddDirectory(image, "::/Documents/Deeper level");
  AddDirectory(image, "::/SHORT");
  AddFile(image, dir, "::/Documents/A rather long file name.txt", 5000, seed);
  // Exactly three clusters leave no slack in the last one, so a length or chain that is off by one
  // shows up in the later tree comparison.
  AddFile(image, dir, "::/Documents/Deeper level/exact.bin", 3 * clusterBytes, seed + 1);
  // An empty file owns no cluster: its entry has start cluster 0, which a merge must keep instead
  // of renumbering it like a real one.
  AddFile(image, dir, "::/SHORT/EMPTY.TXT", 0, seed + 2);
  // Holds two clusters ahead of FRAG.BIN. Once it is deleted, after-gap.dat needs seven clusters
  // (6 * 512 + 3 = 3075 bytes at 512 a cluster), so the two-cluster hole cannot take it whole.
  AddFile(image, dir, "::/gap.bin", 2 * clusterBytes, seed + 3);
  AddFile(image, dir, "::/FRAG.BIN", 9 * clusterBytes + 17, seed + 4);
  TestSupport::ToolOutput({"mdel", "-i", image, "::/gap.bin"});
  AddFile(image, dir, "::/Documents/after-gap.dat", 6 * clusterBytes + 3, seed + 5);
  // The hidden attribute is part of the directory entry, not of the contents, so the test asks for
  // it separately in both merged trees.
  TestSupport::ToolOutput({"mattrib", "-i", image, "+h", "::/FRAG.BIN"});
}

// Describes an image that is one bare volume: it starts at sector 0 and its size is counted in
// 512-byte sectors. The record keeps a pointer to the disk, which must outlive it.
resizer::PartitionInformation Record(TestSupport::FileSimpleDisk& disk, uint64_t bytes, uint32_t kind = 0) {
  resizer::PartitionInformation r;
  r.FSType = kind;
  r.Drive = &disk;
  r.SectorSize = 512;
  r.Start = 0;
  r.Size = bytes / 512;
  return r;
}

// 14 for a FAT32 image, else 13, as fsck.fat reads it.
uint32_t KindOf(const std::string& image) { return Fsck(image).entryBits == 32 ? 14 : 13; }

// Runs the merge as the executor does; "" or the error's text.
std::string Merge(const std::string& first, const std::string& second, const std::string& destination,
                  uint32_t kind, uint32_t spc, const std::u16string& name) {
  // Done on every merge, so no test depends on another having registered the processors first.
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk a(first, 512, false);
  TestSupport::FileSimpleDisk b(second, 512, false);
  TestSupport::FileSimpleDisk d(destination, TestSupport::ScratchDisk(512));
  // The sources state their kinds as fsck.fat sees them. The target's record keeps kind 0, and the
  // wanted kind travels in the operation parameters instead.
  const resizer::PartitionInformation one = Record(a, FileSize(first), KindOf(first));
  const resizer::PartitionInformation two = Record(b, FileSize(second), KindOf(second));
  resizer::PartitionInformation target = Record(d, FileSize(destination));
  resizer::OperationParameters p(kind);
  p.BlockSize = spc;
  p.MergeDirName = name.c_str();
  const Common::Error e = resizer::Execute(resizer::Flags::kMerge | resizer::Flags::kCopy | resizer::Flags::kPlan |
                                               resizer::Flags::kReadSource | resizer::Flags::kReadControl,
                                           &p, &one, &two, &target, nullptr);
  // Execute hands its error back as a value, while direct calls on the processors throw. Returning
  // the text lets a failed ASSERT_EQ against "" print the reason.
  return e.Failed() ? TextOf(e) : std::string();
}

// The whole tree of an image copied out by mcopy.
void Extract(const std::string& image, const std::string& to) {
  // With -p an existing directory is no error, so a tree can be extracted into a subdirectory of
  // one extracted earlier.
  TestSupport::ToolOutput({"mkdir", "-p", to});
  TestSupport::ToolOutput({"mcopy", "-s", "-m", "-n", "-i", image, "::/", to});
}

// The line of `mdir` for the entry whose long (or only) name is `name`.
std::string MdirLine(const std::string& image, const std::string& name) {
  // Lists just the root directory, so an entry further down is never found here.
  const std::string out = TestSupport::ToolOutput({"mdir", "-i", image, "::/"});
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // The long name ends the line; a short name alone begins it.
    const std::string t = Trimmed(line);
    // The size test comes first so that the index of the character before the name stays in range.
    // The space before it keeps "Files" with a longer word in front from matching, and "photos"
    // does not match a line ending in "photos (2)".
    const bool longName = t.size() > name.size() + 1 && t.compare(t.size() - name.size(), name.size(), name) == 0 &&
                          t[t.size() - name.size() - 1] == ' ';
    // The trailing space stops DATA from matching DATABASE, and the length limit leaves out lines
    // that carry a long name after the time.
    const bool shortOnly = t.rfind(name + " ", 0) == 0 && t.size() < 45;
    if (longName || shortOnly) return t;
  }
  // An empty line means no such entry. Callers assert on it, or search it for text, which then
  // fails as well.
  return "";
}

// Names asked for against a first root holding "Photos", "MUSIC" and
// "Backup Files" (8.3 name BACKUP~1).
struct NameCase {
  // The name as the caller passes it, before forbidden characters are replaced or a number is
  // added.
  const char16_t* asked;
  std::string longName;   // as mdir prints it, "" when none
  std::string shortName;  // the 8.3 name as mdir prints it
};
// Clashes ignore case, so "photos" meets "Photos" and becomes "photos (2)". DATA fits 8.3 as it is
// and needs no long name, while "data" needs one to keep its case. "MUSIC (2)" loses its space in
// the short form, so that form gets a tail: six characters, "MUSIC(", then "~1". "Backup Files
// (2)" would also be BACKUP~1, which is taken, hence ~2. Spaces and dots alone leave nothing, and
// "_" stands in.
const NameCase kNameCases[] = {
    {u"DATA", "", "DATA"},
    {u"data", "data", "DATA"},
    {u"photos", "photos (2)", "PHOTOS~1"},
    {u"MUSIC", "MUSIC (2)", "MUSIC(~1"},
    {u"Backup Files", "Backup Files (2)", "BACKUP~2"},
    {u"  ..  ", "", "_"},
    {u"a*b?", "a_b", "A_B"},
};

// The expected names in kNameCases hold for exactly this root; another entry here could shift the
// numbers. MUSIC is a plain 8.3 name, while the other two have long names, so both sorts of clash
// occur.
void MakeNamedFirstRoot(const std::string& first) {
  AddDirectory(first, "::/Photos");
  AddDirectory(first, "::/MUSIC");
  AddDirectory(first, "::/Backup Files");
}

// Runs the merge through the executor and judges it with outside tools: fsck.fat for the
// structure, and a diff against a tree put together from the two sources by mcopy.
TEST(FatMerge, TheSecondTreeLandsUnderTheNameOnEveryKindAndClusterSize) {
  struct Case {
    Volume first, second;
    uint32_t destinationKind, destinationSpc;
    uint64_t destinationBytes;
  };
  // In the last case a source cluster of eight sectors spreads over four destination clusters of
  // two, while two one-sector clusters of the second volume fit in one. Its 60 MiB destination is
  // smaller than either source, so the merge must go by used space. It has at most 61440 clusters,
  // within the FAT16 limit.
  const Case cases[] = {
      // FAT16 into FAT32, equal clusters.
      {{14, 1, 64 * kMiB}, {13, 1, 32 * kMiB}, 14, 1, 128 * kMiB},
      // FAT32 into FAT16, equal clusters.
      {{13, 4, 64 * kMiB}, {14, 4, 160 * kMiB}, 13, 4, 96 * kMiB},
      // FAT16 into FAT32, the destination's clusters between the two.
      {{14, 1, 64 * kMiB}, {13, 8, 64 * kMiB}, 14, 4, 256 * kMiB},
      // FAT32 into FAT16, the destination's clusters between the two.
      {{13, 8, 64 * kMiB}, {14, 1, 64 * kMiB}, 13, 2, 60 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first.kind) + "/" + std::to_string(c.first.spc) + " + " +
                 std::to_string(c.second.kind) + "/" + std::to_string(c.second.spc) + " -> " +
                 std::to_string(c.destinationKind) + "/" + std::to_string(c.destinationSpc));
    TestSupport::TempDir dir("fat-merge");
    const std::string first = MakeImage(dir.Path(), "first.img", c.first.bytes, MkfsOptions(c.first, "FIRST"));
    const std::string second = MakeImage(dir.Path(), "second.img", c.second.bytes, MkfsOptions(c.second, "SECOND"));
    // Both volumes get the same names but different seeds, 1 to 6 and 11 to 16, so a file taken
    // from the wrong tree differs in content.
    FillTree(first, dir.Path(), 1, c.first.spc * 512);
    FillTree(second, dir.Path(), 11, c.second.spc * 512);
    AddFile(second, dir.Path(), "::/only in second.txt", 700, 30);
    const std::string destination = dir / "merged.img";
    RawImageSupport::Truncate(destination, c.destinationBytes);
    // Taken after the trees are filled and before the merge, so a later difference can come only
    // from the merge or the checks after it.
    const std::string firstSum = Sha256(first);
    const std::string secondSum = Sha256(second);

    ASSERT_EQ(Merge(first, second, destination, c.destinationKind, c.destinationSpc, u"Second volume"), "");

    const FsckSummary v = Fsck(destination);
    EXPECT_EQ(v.status, 0) << v.output;
    EXPECT_TRUE(v.summaryFound) << v.output;
    EXPECT_EQ(v.entryBits, c.destinationKind == 14 ? 32u : 16u) << v.output;
    // Concerns the free count that FAT32 keeps in its information sector. FAT16 has no such
    // sector, so there the check holds by itself.
    EXPECT_EQ(v.output.find("Free cluster summary wrong"), std::string::npos) << v.output;
    EXPECT_EQ(Number(Minfo(destination), "cluster size"), c.destinationSpc);
    // The new directory begins with its own "." and "..".
    const std::string listing = TestSupport::ToolOutput({"mdir", "-a", "-i", destination, "::/Second volume"});
    // The newline ties the match to the start of a line, and the space after the dot keeps ".."
    // from passing for ".".
    EXPECT_NE(listing.find("\n.            <DIR>"), std::string::npos) << listing;
    EXPECT_NE(listing.find("\n..           <DIR>"), std::string::npos) << listing;
    // The first tree at the root, the second under the name.
    Extract(first, dir / "expected");
    // The directory name must equal the one given to Merge, or the diff reports the whole second
    // tree as missing.
    Extract(second, dir / "expected/Second volume");
    Extract(destination, dir / "merged");
    const TestSupport::RunResult diff = TestSupport::RunProgram({"diff", "-r", dir / "expected", dir / "merged"});
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
    // diff compares names and contents but not attributes. Neither path contains a capital H, so a
    // match comes from the attribute column.
    EXPECT_NE(TestSupport::ToolOutput({"mattrib", "-i", destination, "::/FRAG.BIN"}).find("H"), std::string::npos);
    EXPECT_NE(TestSupport::ToolOutput({"mattrib", "-i", destination, "::/Second volume/FRAG.BIN"}).find("H"),
              std::string::npos);
    // The first volume's label and serial, not the second's.
    const auto info = Minfo(destination);
    // The label field is eleven characters wide, so FIRST is followed by six spaces.
    EXPECT_EQ(Field(info, "disk label"), "\"FIRST      \"");
    EXPECT_EQ(Field(info, "serial number"), Field(Minfo(first), "serial number"));
    EXPECT_EQ(Sha256(first), firstSum);
    EXPECT_EQ(Sha256(second), secondSum);
  }
}

// Works on the merging processor directly and writes no destination: just the root directory with
// the new entry is built and shown to mtools.
TEST(FatMerge, TheEntryWrittenIntoTheFirstRootHasANameNoOtherEntryHas) {
  TestSupport::TempDir dir("fat-merge-entry");
  const std::string first = MakeImage(dir.Path(), "first.img", 32 * kMiB, {"-F", "16", "-s", "4", "-n", "FIRST"});
  const std::string second = MakeImage(dir.Path(), "second.img", 32 * kMiB, {"-F", "16", "-s", "4"});
  MakeNamedFirstRoot(first);
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(c.shortName);
    // Both volumes are opened anew for each name, because a successful Merge takes over their
    // processors.
    Opened a = Open(first, 13);
    Opened b = Open(second, 13);
    a->ReadSuperblock();
    a->ReadControlStructures(0, nullptr);
    b->ReadSuperblock();
    b->ReadControlStructures(0, nullptr);
    // A FAT16 root lies right after the reserved sectors and the FAT copies. With one reserved
    // sector and two FATs of 64, it would start at sector 129, byte 66048.
    const uint64_t rootAt =
        (static_cast<uint64_t>(a->ReservedSectorCount()) + uint64_t{a->FATCount()} * a->SectorsPerFAT()) * 512;
    std::unique_ptr<resizer::FSProcessor> merged(a->Merge(*b.processor, c.asked));
    // The merged processor now owns both sources, so they are released here to avoid deleting them
    // twice. This follows Merge because a Merge that throws leaves them with the caller. Declared
    // after a and b, merged is also destroyed before them.
    a.processor.release();
    b.processor.release();
    auto* merge = dynamic_cast<resizer::FATMergeProcessor*>(merged.get());
    ASSERT_NE(merge, nullptr);
    // The root as the copy reads it, the entry put in, and the result
    // laid over a copy of the first volume for mtools to read.
    std::vector<uint8_t> root = ReadBytes(first, rootAt, 512 * 32);
    // Changes the buffer in memory. The first image stays as it was and serves the next name.
    merge->InsertMergeDirectory(root.data(), 512);
    const std::string shown = dir / "shown.img";
    // Copies over the previous pass's image, so an entry inserted for an earlier name cannot be
    // found by mistake.
    TestSupport::ToolOutput({"cp", "--sparse=always", first, shown});
    // Only the root is replaced and the FAT is still the first volume's, so the new directory's
    // cluster is not allocated. That is why the test lists the root and does not run fsck.fat.
    WriteBytes(shown, rootAt, root);
    const std::string name = c.longName.empty() ? c.shortName : c.longName;
    const std::string line = MdirLine(shown, name);
    ASSERT_NE(line, "") << TestSupport::ToolOutput({"mdir", "-i", shown, "::/"});
    // The space after the short name makes the match exact: a longer short name with the same
    // beginning fails.
    EXPECT_EQ(line.rfind(c.shortName + " ", 0), 0u) << line;
    EXPECT_NE(line.find("<DIR>"), std::string::npos) << line;
    // The entries that were there stay as they were.
    EXPECT_NE(MdirLine(shown, "Backup Files").find("BACKUP~1"), std::string::npos);
  }
}

// The calls share one merged source on which copying never starts, so the errors for a stream used
// too early can be provoked in any order.
TEST(FatMerge, AMergedSourceRefusesWhatOnlyAVolumeDoesAndAStreamUsedOutOfOrder) {
  TestSupport::TempDir dir("fat-merge-misuse");
  const std::string first = MakeImage(dir.Path(), "first.img", 32 * kMiB, {"-F", "16", "-s", "4"});
  const std::string second = MakeImage(dir.Path(), "second.img", 64 * kMiB, {"-F", "32", "-s", "1"});
  Opened a = Open(first, 13);
  Opened b = Open(second, 14);
  a->ReadSuperblock();
  a->ReadControlStructures(0, nullptr);
  b->ReadSuperblock();
  b->ReadControlStructures(0, nullptr);
  std::unique_ptr<resizer::FSProcessor> merged(a->Merge(*b.processor, u"x"));
  a.processor.release();
  b.processor.release();
  // A cast to a reference throws if the type is wrong, so there is no null pointer to check.
  auto& m = dynamic_cast<resizer::FATMergeProcessor&>(*merged);
  // The merged source reports the first volume's kind, although the second one is FAT32.
  EXPECT_EQ(m.GetFSType(), 13u);
  // The smaller cluster of the two, and both volumes' clusters counted in it.
  EXPECT_EQ(m.SectorsPerBlock(), 1u);
  resizer::OperationParameters parameters;
  resizer::Bitmap bitmap;
  uint32_t list[8] = {};
  uint32_t root = 0;
  uint8_t buffer[512];
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string text;
  };
  // The lambdas hold references to the locals above, which must therefore outlive this table. The
  // texts are compared in full, so changing a message means changing it here too.
  const std::vector<Case> cases = {
      {"read superblock", [&] { m.ReadSuperblock(); },
       "Internal error: FATSourceProcessorEx::ReadSuperblock is dummy"},
      {"read control", [&] { m.ReadControlStructures(0, nullptr); },
       "Internal error: FATSourceProcessorEx::ReadControlStructures is dummy"},
      {"plan", [&] { m.CalculateParameters(parameters, nullptr); },
       "Internal error: FATSourceProcessorEx::CalculateParameters is dummy"},
      {"resize", [&] { m.Resize(m); }, "Internal error: FATSourceProcessorEx::Resize is dummy"},
      {"format", [&] { m.Format(); }, "Internal error: FATSourceProcessorEx::Format is dummy"},
      {"bitmap", [&] { m.GetBitmap(bitmap); }, "Internal error: FATSourceProcessorEx::GetBitmap is dummy"},
      {"merge again", [&] { delete m.Merge(m, u"y"); }, "Merge impossible"},
      {"blocks before start", [&] { m.GetBlocks(nullptr, list, 8, &root); },
       "Internal error: coping not started during merge"},
      {"position before start", [&] { m.GetReadPosition(); }, "Internal error: source sector is undefined"},
      {"read with an offset", [&] { m.ReadBlocks(buffer, list, 0, 1, nullptr, 0); },
       "Internal error: offset is not zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      // Reached when the call returns normally. It records a failure without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(TextOf(e), c.text);
    }
  }
}

// Merge itself accepts a source that was read quickly. The refusal comes when the destination
// plans or resizes, and must come before the old volume there is touched.
TEST(FatMerge, AVolumeReadWithoutTheFullScanIsRefusedBeforeAnyWrite) {
  struct Case {
    const char* name;
    uint32_t firstMode, secondMode;  // 1: the quick read
  };
  const Case cases[] = {{"first read quickly", 1, 0}, {"second read quickly", 0, 1}};
  TestSupport::TempDir dir("fat-merge-quick");
  const std::string first = MakeImage(dir.Path(), "first.img", 32 * kMiB, {"-F", "16", "-s", "4"});
  const std::string second = MakeImage(dir.Path(), "second.img", 32 * kMiB, {"-F", "16", "-s", "4"});
  AddDirectory(second, "::/SUB");
  AddFile(second, dir.Path(), "::/SUB/INSIDE.TXT", 3000, 4);
  const std::string destination = MakeImage(dir.Path(), "old.img", 40 * kMiB, {"-F", "16", "-n", "OLD"});
  const std::string sums = Sha256(first) + Sha256(second) + Sha256(destination);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened a = Open(first, 13);
    Opened b = Open(second, 13);
    Opened out = Open(destination, 13, 512, true);
    a->ReadSuperblock();
    a->ReadControlStructures(c.firstMode, nullptr);
    b->ReadSuperblock();
    b->ReadControlStructures(c.secondMode, nullptr);
    std::unique_ptr<resizer::FSProcessor> merged(a->Merge(*b.processor, u"x"));
    a.processor.release();
    b.processor.release();
    try {
      // Either of these two calls may raise the error; the test fixes its text and the absence of
      // writes, not which call it is.
      out->CalculateParameters(resizer::OperationParameters(), merged.get());
      out->Resize(*merged);
      ADD_FAILURE() << "merged";
    } catch (const Common::Error& e) {
      EXPECT_EQ(TextOf(e), "Internal error: FAT source not read in full");
    }
    // The write count also catches writes of unchanged bytes, which the digests below would miss.
    EXPECT_EQ(Writes(*out.disk), 0u);
    EXPECT_EQ(Sha256(first) + Sha256(second) + Sha256(destination), sums);
  }
}

// Takes the same names through the whole merge, so that besides the name, the directory's cluster
// and contents are checked in a finished volume.
TEST(FatMerge, TheNewDirectoryGetsANameNoEntryOfTheFirstRootHas) {
  TestSupport::TempDir dir("fat-merge-names");
  const Volume v{13, 4, 32 * kMiB};
  const std::string first = MakeImage(dir.Path(), "first.img", v.bytes, MkfsOptions(v, "FIRST"));
  const std::string second = MakeImage(dir.Path(), "second.img", v.bytes, MkfsOptions(v, "SECOND"));
  MakeNamedFirstRoot(first);
  // Listing this file under the new name proves that the entry leads to the second volume's root.
  AddFile(second, dir.Path(), "::/INSIDE.TXT", 100, 3);
  // The long name above took BACKUP~1.
  ASSERT_NE(MdirLine(first, "Backup Files").find("BACKUP~1"), std::string::npos);
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(c.shortName);
    const std::string destination = dir / "merged.img";
    // Cutting the file to nothing and growing it again gives zeros throughout, so nothing of the
    // previous pass's volume is left in the destination.
    RawImageSupport::Truncate(destination, 0);
    RawImageSupport::Truncate(destination, 40 * kMiB);
    ASSERT_EQ(Merge(first, second, destination, 13, 4, c.asked), "");
    const FsckSummary check = Fsck(destination);
    EXPECT_EQ(check.status, 0) << check.output;
    const std::string shown = c.longName.empty() ? c.shortName : c.longName;
    const std::string line = MdirLine(destination, shown);
    ASSERT_NE(line, "") << TestSupport::ToolOutput({"mdir", "-i", destination, "::/"});
    EXPECT_EQ(line.rfind(c.shortName, 0), 0u) << line;
    EXPECT_NE(line.find("<DIR>"), std::string::npos) << line;
    const std::string inside =
        TestSupport::ToolOutput({"mdir", "-b", "-i", destination, "::/" + shown + "/"});
    EXPECT_NE(inside.find("INSIDE.TXT"), std::string::npos) << inside;
  }
}

TEST(FatMerge, AFullFixedSecondRootStillBecomesADirectoryWithDotEntries) {
  // 32 root entries in two sectors: nearly full and full. The grown entry
  // count gives the new directory a further sector for "." and "..".
  for (const uint32_t files : {30u, 32u}) {
    SCOPED_TRACE(files);
    TestSupport::TempDir dir("fat-merge-full");
    const std::string first =
        MakeImage(dir.Path(), "first.img", 32 * kMiB, {"-F", "16", "-s", "1", "-n", "FIRST"});
    // The second volume gets no label, since a label would take one of the 32 root slots and the
    // 32 files would no longer fit.
    const std::string second = MakeImage(dir.Path(), "second.img", 32 * kMiB, {"-F", "16", "-s", "1", "-r", "32"});
    // These names are plain 8.3 and take one slot of 32 bytes each. Thirty files with the two dot
    // entries fill 32 slots, or 1024 bytes; 32 files need 34 slots, or 1088 bytes, which is a
    // third sector.
    for (uint32_t i = 0; i < files; ++i) AddFile(second, dir.Path(), "::/F" + std::to_string(i) + ".TXT", 10, i);
    const std::string destination = dir / "merged.img";
    RawImageSupport::Truncate(destination, 40 * kMiB);
    const std::string firstSum = Sha256(first);
    const std::string secondSum = Sha256(second);
    ASSERT_EQ(Merge(first, second, destination, 13, 1, u"Full"), "");
    const FsckSummary check = Fsck(destination);
    EXPECT_EQ(check.status, 0) << check.output;
    // The two extra entries are the new directory and the first volume's label, both of which
    // fsck.fat counts.
    EXPECT_EQ(check.files, files + 2) << check.output;
    const std::string listing = TestSupport::ToolOutput({"mdir", "-a", "-i", destination, "::/Full"});
    EXPECT_NE(listing.find("\n.            <DIR>"), std::string::npos) << listing;
    // The last file is the one that would be lost if the directory were cut short. Its padding
    // suits two-digit numbers, F29 and F31; one digit would need another space.
    EXPECT_NE(listing.find("F" + std::to_string(files - 1) + "      TXT"), std::string::npos) << listing;
    EXPECT_EQ(Sha256(first), firstSum);
    EXPECT_EQ(Sha256(second), secondSum);
  }
}

// Both volumes are FAT16 and fully read, so the sector size is what sets them apart for the merge.
TEST(FatMerge, AMergeOfAnythingButTwoFatVolumesOfOneSectorSizeIsImpossible) {
  TestSupport::TempDir dir("fat-merge-refused");
  const std::string small = MakeImage(dir.Path(), "512.img", 32 * kMiB, {"-F", "16"});
  const std::string large = MakeImage(dir.Path(), "4096.img", 64 * kMiB, {"-F", "16", "-S", "4096"});
  Opened a = Open(small, 13);
  Opened b = Open(large, 13, 4096);
  a->ReadSuperblock();
  a->ReadControlStructures(0, nullptr);
  b->ReadSuperblock();
  b->ReadControlStructures(0, nullptr);
  // The delete frees the result should Merge succeed after all; normally the throw comes first and
  // nothing is created.
  EXPECT_EQ(CodeOf([&] { delete a->Merge(*b.processor, u"x"); }), 0x70024u);
  // Both stay with the caller.
  EXPECT_EQ(a->GetFSType(), 13u);
  // No release is made here: after a refused merge, a and b still own their processors and free
  // them at the end of the test.
  EXPECT_EQ(b->GetFSType(), 13u);
}

}  // namespace

namespace {

// A cut destination: nothing when our reader takes it for no FAT volume,
// else fsck.fat's verdict, the label and every file with its digest.
TestSupport::PowerCutReader MergedReader(const std::string& dir) {
  // The directory is captured by value because the harness calls the reader after this function
  // has returned.
  return {"our reader, fsck.fat and mcopy", [dir](const std::string& image) {
            TestSupport::PartitionSet set;
            bool ours = false;
            // FAT12 images answer to kind 13 too, so these two kinds cover the three FAT widths.
            // One successful read is enough.
            for (uint32_t kind : {13u, 14u}) {
              Opened o = Open(image, kind);
              try {
                o->ReadSuperblock();
                ours = true;
              } catch (const Common::Error&) {
              }
            }
            if (!ours) return set;
            const FsckSummary fsck = Fsck(image);
            std::string text = "fsck=" + std::to_string(fsck.status) + " files=" + std::to_string(fsck.files) + " " +
                               Field(Minfo(image), "disk label") + "\n";
            const std::string tree = dir + "/cut-tree";
            // The path is shared by successive cuts, so files left from the one before would
            // otherwise be counted into this state.
            TestSupport::RunProgram({"rm", "-rf", tree});
            Extract(image, tree);
            // Sorting gives equal trees equal text whatever order find returns. With -r, xargs
            // runs nothing for a tree without files instead of hashing empty input.
            text += TestSupport::RunProgram({"sh", "-c", "cd " + tree + " && find . -type f | sort | xargs -r sha256sum"})
                        .out;
            set.insert(text);
            return set;
          }};
}

TEST(FatMergePowerCuts, BothSourcesStayAndTheDestinationIsOldRefusedOrMerged) {
  struct Case {
    const char* name;
    bool oldVolume;  // the destination holds a volume of its own
  };
  const Case cases[] = {{"blank_destination", false}, {"over_an_old_volume", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestSupport::TempDir dir("fat-merge-cuts");
    const std::string first = MakeImage(dir.Path(), "first.img", kMiB, {"-F", "12", "-s", "2", "-n", "FIRST"});
    const std::string second = MakeImage(dir.Path(), "second.img", kMiB, {"-F", "12", "-s", "1", "-n", "SECOND"});
    AddDirectory(first, "::/SUB");
    AddFile(first, dir.Path(), "::/ONE.TXT", 3000, 1);
    AddFile(second, dir.Path(), "::/Second file.bin", 5000, 2);
    AddDirectory(second, "::/INNER");
    AddFile(second, dir.Path(), "::/INNER/TWO.TXT", 900, 3);
    const std::string firstSha = Sha256(first);
    const std::string secondSha = Sha256(second);
    // The destination's size in sectors: 2 MiB / 512 = 4096.
    const uint64_t sectors = 2 * kMiB / 512;
    std::string destination = dir / "merged.img";
    if (c.oldVolume) {
      destination = MakeImage(dir.Path(), "merged.img", 2 * kMiB, {"-F", "12", "-s", "1", "-n", "OLD"});
      AddFile(destination, dir.Path(), "::/OLD.TXT", 700, 9);
    } else {
      RawImageSupport::Truncate(destination, 2 * kMiB);
    }

    TestSupport::PowerCutEdit edit;
    edit.name = c.name;
    edit.image = destination;
    edit.writeCache = true;
    edit.run = [first, second, sectors](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      Opened a = Open(first, 13);
      Opened b = Open(second, 13);
      // Opened on the first image merely to obtain a processor. SetPlacement then points it at the
      // harness's device before anything is read or written, so the first image is not the target.
      Opened out = Open(first, 13);
      out->SetPlacement(device.get(), 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
      try {
        a->ReadSuperblock();
        a->ReadControlStructures(0, nullptr);
        b->ReadSuperblock();
        b->ReadControlStructures(0, nullptr);
        std::unique_ptr<resizer::FSProcessor> merged(a->Merge(*b.processor, u"From second"));
        a.processor.release();
        b.processor.release();
        out->CalculateParameters(resizer::OperationParameters(), merged.get());
        out->Resize(*merged);
        // Kept inside the try so that a write failing this late is also returned as the run's
        // error.
        out->FlushWrites();
      } catch (const Common::Error& e) {
        return TextOf(e);
      }
      return "";
    };
    // Checks a finished run: an empty string means that fsck.fat accepts the volume and that its
    // tree equals both sources put together.
    edit.verify = [first, second, dir = dir.Path()](const std::string& image) -> std::string {
      const FsckSummary fsck = Fsck(image);
      if (fsck.status != 0) return fsck.output;
      Extract(first, dir + "/want");
      Extract(second, dir + "/want/From second");
      Extract(image, dir + "/got");
      const TestSupport::RunResult diff = TestSupport::RunProgram({"diff", "-r", dir + "/want", dir + "/got"});
      // Both trees go before returning, so the next call starts from empty directories; the diff's
      // output is already held.
      TestSupport::RunProgram({"rm", "-rf", dir + "/want", dir + "/got"});
      return diff.status == 0 ? "" : diff.out;
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {MergedReader(dir.Path())});
    std::string problems;
    for (const std::string& p : report.problems) problems += p + "\n";
    EXPECT_TRUE(report.problems.empty()) << report.Writes() << "\n" << problems;
    EXPECT_EQ(report.Windows(), "none");
    // Zeroed boot area, data and tables, the boot area last.
    EXPECT_GE(report.writes, 5u) << report.Writes();
    // Two barriers are the fewest that can keep three stages in order. Without them a write cache
    // could let the new boot area reach the disk before the data and tables it describes.
    EXPECT_GE(report.barriers.size(), 2u) << report.Writes();
    // Compared after the whole series of cuts, so a change to a source in any of the runs is
    // noticed.
    EXPECT_EQ(Sha256(first), firstSha);
    EXPECT_EQ(Sha256(second), secondSha);
  }
}

}  // namespace
