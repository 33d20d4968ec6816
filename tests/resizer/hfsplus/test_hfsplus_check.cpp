// Reading the control structures and the full check, held against the
// test side's own walk of xorriso's volumes and of the writer's copies
// (fragmented past eight extents, HFSX with hot files); the refusals of
// damaged volumes with their class, code and text, nothing written.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/endian.h"
#include "resizer/framework/errors.h"
#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/resizer/hfsplus/support/hfsplus_images.h"
#include "tests/resizer/hfsplus/support/hfsplus_journal_writer.h"
#include "tests/resizer/hfsplus/support/hfsplus_tools.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"
#include "tests/resizer/hfsplus/support/hfsplus_walk.h"

namespace {

using HfsChecker::VolumeEditor;
using HfsChecker::Walk;
using HfsImages::Volumes;
using resizer::HFSPlusProcessor;
using resizer::HFSXProcessor;

// Owns one opened processor of either format and lets the tests use both through the base type.
// The constructor also reads the superblock, so a Reader is ready for ReadControlStructures at
// once. An error in that first read leaves the constructor and is not caught here.
struct Reader {
  Reader(const std::string& path, bool hfsx) {
    if (hfsx)
      opened.reset(new HfsTestSupport::Opened<HFSXProcessor>(path, 512));
    else
      plain.reset(new HfsTestSupport::Opened<HFSPlusProcessor>(path, 512));
    P().ReadSuperblock();
  }
  // The HFSX processor is handed out as its HFS+ base, so one test body serves both formats. The
  // choice hangs on which pointer was set, as in Writes().
  HFSPlusProcessor& P() { return opened ? static_cast<HFSPlusProcessor&>(opened->processor) : plain->processor; }
  uint64_t Writes() const { return opened ? opened->Writes() : plain->Writes(); }
  // Exactly one of the two pointers is set, by the constructor's flag: this one for HFSX, `plain`
  // for HFS+. P() and Writes() test this one and otherwise dereference `plain` unasked, so a third
  // format would need both changed.
  std::unique_ptr<HfsTestSupport::Opened<HFSXProcessor>> opened;
  std::unique_ptr<HfsTestSupport::Opened<HFSPlusProcessor>> plain;
};

std::u16string LabelOf(const HFSPlusProcessor& p) { return std::u16string(p.Label()); }

// The walk gives its label as UTF-8 while the processor holds UTF-16 units. The conversion goes
// through the test side's own NameFromUtf8, so a mistake in the processor's name code cannot hide
// in the expected value.
std::u16string Utf16(const std::string& text) {
  const HfsChecker::Name units = HfsChecker::NameFromUtf8(text);
  return std::u16string(units.begin(), units.end());
}

// Adds the totalBlocks fields of the header's forks rather than their extents, so a special file
// that continues in the overflow tree is counted in full. The quick read's user data is checked
// against this sum.
uint32_t SpecialBlocks(const Walk& walk) {
  uint32_t sum = 0;
  for (const HfsChecker::Fork& fork : walk.header.forks) sum += fork.totalBlocks;
  return sum;
}

// Expected user data of a full check: the blocks of both forks of each catalog item, taken from
// the extents the walk gathered, which include those from the overflow tree. The sum is kept in 64
// bits and narrowed at the end.
uint32_t UserBlocks(const Walk& walk) {
  uint64_t sum = 0;
  for (const HfsChecker::Item& item : walk.items) {
    // IDs below 16 are reserved by the format for its own files. CheckFork leaves them out of
    // userDataBlocks as well, so both sides must use the same limit.
    if (item.id < 16) continue;
    for (const HfsChecker::Extent& e : item.dataExtents) sum += e.count;
    for (const HfsChecker::Extent& e : item.rsrcExtents) sum += e.count;
  }
  return static_cast<uint32_t>(sum);
}

// Blocks where the bitmap and the walk's allocation file differ, all of
// them when the sizes do.
uint32_t DifferingBits(const resizer::Bitmap& bitmap, const Walk& walk) {
  // A bitmap of another size cannot be compared bit by bit, and testing past its end must not
  // happen. Returning the block total makes the caller's comparison with 0 fail.
  if (bitmap.BitCount() != walk.header.totalBlocks) return walk.header.totalBlocks;
  uint32_t differing = 0;
  for (uint32_t b = 0; b < walk.header.totalBlocks; ++b)
    if (bitmap.Test(b) != walk.allocated[b]) ++differing;
  return differing;
}

// The three modes over one volume, each on a fresh processor, against the
// walk and against each other. Nothing is written: no write reaches the
// device, and (where hashing is cheap) the file's hash stays.
void ExpectModesAgreeWithWalk(const std::string& path, bool hash = true) {
  // The walk is the independent reference, so it must be free of problems itself before anything
  // is held against it. The ASSERTs here leave just this helper; the calling test goes on with its
  // next volume.
  const Walk walk = HfsChecker::WalkVolume(path);
  ASSERT_TRUE(walk.problems.empty()) << walk.problems.front();
  const bool hfsx = walk.header.signature == "HX";
  const std::string before = hash ? HfsTestSupport::Sha256(path) : "";

  Reader full(path, hfsx);
  // Flags 0 and no record select the full check, which walks the trees and builds checkBitmap from
  // the forks it meets. Its counts are the ones the later modes are compared with.
  full.P().ReadControlStructures(0, nullptr);
  HFSPlusProcessor& c = full.P();
  EXPECT_TRUE(c.checkDone);
  EXPECT_EQ(c.fileCount, walk.fileCount);
  EXPECT_EQ(c.folderCount, walk.folderCount);
  EXPECT_EQ(c.FreeBlocks(), walk.freeBlocks);
  EXPECT_EQ(LabelOf(c), Utf16(walk.label));
  EXPECT_EQ(c.userDataBlocks, UserBlocks(walk));
  ASSERT_EQ(c.checkBitmap.BitCount(), walk.header.totalBlocks);
  EXPECT_EQ(DifferingBits(c.checkBitmap, walk), 0u);
  // The bitmap handed out, twice: the check's both times.
  for (int copy = 0; copy < 2; ++copy) {
    resizer::Bitmap handed;
    // GetBitmap has to leave the processor's own bitmap in place. If it moved the bits out, the
    // first copy would match and the second would differ.
    c.GetBitmap(handed);
    EXPECT_EQ(DifferingBits(handed, walk), 0u) << "copy " << copy;
  }
  resizer::PartitionInformation record;
  // This record has a second use: it is the input of the third mode below, which takes its counts
  // from it instead of walking the catalog.
  c.GetPartitionInformation(record);
  EXPECT_EQ(std::u16string(record.VolumeLabel), Utf16(walk.label));
  EXPECT_EQ(record.BlockCount, walk.header.totalBlocks);
  EXPECT_EQ(record.FreeBlockCount, walk.freeBlocks);
  EXPECT_EQ(record.FilesCount, walk.fileCount);
  EXPECT_EQ(record.DirectoriesCount, walk.folderCount);

  Reader quick(path, hfsx);
  quick.P().ReadControlStructures(1, nullptr);
  HFSPlusProcessor& q = quick.P();
  EXPECT_FALSE(q.checkDone);
  EXPECT_EQ(q.FreeBlocks(), walk.freeBlocks);
  EXPECT_EQ(LabelOf(q), Utf16(walk.label));
  // The quick read meets no file, so its user data is a difference: used blocks less those of the
  // special files. That still includes blocks no fork owns, such as the volume header's, and so
  // need not equal the full check's figure.
  EXPECT_EQ(q.userDataBlocks, walk.usedBlocks - SpecialBlocks(walk));
  // Without a walk the count is the one stored in the volume header, while the full check counts
  // the records it meets.
  EXPECT_EQ(q.fileCount, walk.header.fileCount);
  ASSERT_EQ(q.checkBitmap.BitCount(), walk.header.totalBlocks);
  // The check's bitmap is sized for the volume but stays clear, as no fork was entered in it. That
  // is why GetBitmap must turn to another source in this mode.
  EXPECT_EQ(resizer::CountBitsInRange(q.checkBitmap.Bytes(), 0, walk.header.totalBlocks), 0u);
  {
    // Unchecked, the bitmap comes from the allocation file.
    resizer::Bitmap handed;
    q.GetBitmap(handed);
    EXPECT_EQ(DifferingBits(handed, walk), 0u);
  }
  // The smallest volume keeps every used block and those behind them.
  uint32_t used = 0;
  // Example: with blocks 0, 1, 2 and 7 of ten in use, `used` is 4. Of the blocks from 4 on, one is
  // taken, so `behind` is 1 and the minimum is 5 blocks: room for the four used ones plus one for
  // the block that has to move.
  for (uint32_t b = 0; b < walk.header.totalBlocks; ++b) used += walk.allocated[b] ? 1 : 0;
  uint32_t behind = 0;
  for (uint32_t b = used; b < walk.header.totalBlocks; ++b) behind += walk.allocated[b] ? 1 : 0;
  resizer::PartitionInformation quickRecord;
  q.GetPartitionInformation(quickRecord);
  const uint64_t minimum = static_cast<uint64_t>(used + behind) * q.SectorsPerBlock();
  // A minimum that is no smaller than the file system means there is nothing to gain, and the
  // record then carries 0 instead of the size.
  EXPECT_EQ(quickRecord.DataAreaEnd, minimum < q.FileSystemSize() ? minimum : 0u);

  Reader known(path, hfsx);
  // With a record given, flags 0 no longer means a check: the counts are copied from it and
  // checkDone stays false. The results are compared with the full check's, the source of the
  // record, including link counts the walk is not asked for.
  known.P().ReadControlStructures(0, &record);
  HFSPlusProcessor& k = known.P();
  EXPECT_FALSE(k.checkDone);
  EXPECT_EQ(k.fileCount, c.fileCount);
  EXPECT_EQ(k.folderCount, c.folderCount);
  EXPECT_EQ(k.FreeBlocks(), c.FreeBlocks());
  EXPECT_EQ(k.hardLinkCount, c.hardLinkCount);
  EXPECT_EQ(k.symlinkCount, c.symlinkCount);

  EXPECT_EQ(full.Writes() + quick.Writes() + known.Writes(), 0u);
  if (hash) {
    EXPECT_EQ(HfsTestSupport::Sha256(path), before);
  }
}

// The copy lies beside its source under a fixed suffix, so a later call with the same pair
// overwrites it. Loops rely on this: each case starts again from the undamaged source.
std::string Copy(const std::string& from, const std::string& suffix) {
  const std::string to = from + suffix;
  // Runs of zeros become holes in the copy, so a grown or mostly empty volume takes little disk
  // space.
  TestSupport::ToolOutput({"cp", "--sparse=always", from, to});
  return to;
}

// A copy grown by 3000 blocks with the test file in 19 extents.
std::string Fragmented(const std::string& source) {
  const std::string path = Copy(source, ".check-fragmented");
  VolumeEditor editor(path);
  // Growing comes first because the pieces of the file need free blocks to move to. Of the 19
  // extents, eight fit in the file's catalog record; the other 11 go to the overflow tree, where a
  // record holds eight, so they need two records.
  editor.Grow(3000);
  editor.Fragment(HfsImages::kFragmentedFile, 19);
  editor.Save();
  return path;
}

TEST(HfsControlStructures, ModesAgreeWithTheWalkOnXorrisoVolumes) {
  Volumes& v = HfsImages::Shared();
  for (const Volumes::Kind kind : {Volumes::kSmall512, Volumes::kSmall2048}) {
    const std::string path = v.Get(kind);
    ASSERT_FALSE(path.empty());
    SCOPED_TRACE(path);
    ExpectModesAgreeWithWalk(path);
  }
}

// The one volume with a file of 2 GiB and a byte (sparse, so only made
// once): the walk reads it as 7z and blkid do, and the three modes agree
// with the walk (no write reaches the device; hashing it would take long).
TEST(HfsControlStructures, VolumeWithATwoGibFileReads) {
  const std::string path = HfsImages::Shared().Get(Volumes::kBig2048);
  ASSERT_FALSE(path.empty());
  const Walk walk = HfsChecker::WalkVolume(path);
  HfsImages::ExpectAgreesWithTools(path, walk);
  const HfsChecker::Item* big = walk.Find("big");
  ASSERT_NE(big, nullptr);
  // The size is 2147483649, two more than a signed 32-bit number can hold, so a size cut to that
  // type anywhere on the way would show here.
  EXPECT_EQ(big->dataSize, HfsImages::kBigBytes);
  ExpectModesAgreeWithWalk(path, false);
}

TEST(HfsControlStructures, FragmentedAndHfsxCopiesRead) {
  Volumes& v = HfsImages::Shared();
  for (const Volumes::Kind kind : {Volumes::kSmall512, Volumes::kSmall2048}) {
    const std::string source = v.Get(kind);
    ASSERT_FALSE(source.empty());
    SCOPED_TRACE(source);
    const std::string fragmented = Fragmented(source);
    // Makes sure the volume really has the shape the test is about. With eight extents or fewer
    // the modes would agree without ever using the overflow tree.
    ASSERT_EQ(HfsChecker::WalkVolume(fragmented).Find(HfsImages::kFragmentedFile)->dataExtents.size(), 19u);
    ExpectModesAgreeWithWalk(fragmented);
    for (const bool hotFiles : {false, true}) {
      SCOPED_TRACE(hotFiles ? "HFSX with hot files" : "HFSX");
      const std::string hfsx = Copy(fragmented, hotFiles ? ".hot" : ".hfsx");
      {
        VolumeEditor editor(hfsx);
        editor.MakeHfsx(hotFiles);
        editor.Save();
      }
      const Walk walk = HfsChecker::WalkVolume(hfsx);
      // The walk has to see the new order itself, otherwise the agreement below would say nothing
      // about binary comparison.
      EXPECT_TRUE(walk.binaryOrder);
      EXPECT_EQ(walk.hasHotFiles, hotFiles);
      ExpectModesAgreeWithWalk(hfsx);
      // Binary order is not the folding order: HFS+ refuses the copy's catalog.
      {
        std::vector<uint8_t> header(512);
        HfsChecker::VolumeFile file(hfsx, true);
        header = file.Read(1024, 512);
        // Only the signature, from "HX" to "H+", and the version, to 4, are changed in the header.
        // The catalog keeps its binary order, in which "B" comes before "a", while the folding
        // order puts "a" first.
        header[1] = '+';
        Common::PutBE16(header.data() + 2, 4);
        const std::string asPlus = Copy(hfsx, ".plus");
        HfsChecker::VolumeFile(asPlus, true).Write(1024, header.data(), header.size());
        Reader plus(asPlus, false);
        EXPECT_EQ(HfsTestSupport::TextOfCall([&] { plus.P().ReadControlStructures(0, nullptr); }),
                  "Internal error: Invalid record key");
      }
    }
  }
}

// Each damaged volume is refused by the full check with its error; the
// quick read and the look write nothing either.
TEST(HfsControlStructures, DamagedVolumesAreRefused) {
  const std::string source = HfsImages::Shared().Get(Volumes::kSmall512);
  ASSERT_FALSE(source.empty());
  // One kind of damage and the error it must raise. Code and text are both compared, because
  // several kinds share the code 0x70001 and differ in the text alone.
  struct Case {
    const char* name;
    std::function<void(VolumeEditor&)> edit;
    uint32_t code;
    const char* text;
  };
  using Damage = VolumeEditor::Damage;
  const Case cases[] = {
      {"block in two forks", [](VolumeEditor& e) { e.Apply(Damage::BlockInTwoForks); }, 0x70016,
       "Block bitmap corrupted"},
      {"allocation bit with no owner", [](VolumeEditor& e) { e.Apply(Damage::UnownedAllocation); }, 0x70001,
       "Internal error: Bitmap formed by check differs from original"},
      {"fork short of its overflow record", [](VolumeEditor& e) { e.Apply(Damage::ForkShortOfOverflow); }, 0x70001,
       "Internal error: Extents overflow file is corrupted"},
      {"catalog key out of order", [](VolumeEditor& e) { e.Apply(Damage::CatalogKeyOutOfOrder); }, 0x70001,
       "Internal error: Invalid record key"},
      {"child node past totalNodes", [](VolumeEditor& e) { e.Apply(Damage::ChildPastTotalNodes); }, 0x70001,
       "Internal error: Invalid node number"},
      // A subtree met twice would be walked again (a fan-out of shared
      // children grows without end): a node is entered once.
      {"one child under two index records", [](VolumeEditor& e) { e.Apply(Damage::ChildTwice); }, 0x70001,
       "Internal error: Invalid node number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Copy(source, ".refused");
    {
      VolumeEditor editor(path);
      editor.Grow(2000);
      // Fragmenting comes before the damage because some of it needs overflow records to act on.
      // Twelve extents leave four for the overflow tree after the eight in the catalog record.
      editor.Fragment(HfsImages::kFragmentedFile, 12);
      c.edit(editor);
      editor.Save();
    }
    const std::string before = HfsTestSupport::Sha256(path);
    Reader reader(path, false);
    // A plain try block instead of TextOfCall, since the code is wanted as well as the text. An
    // exception of another type is not caught here and fails the test.
    try {
      reader.P().ReadControlStructures(0, nullptr);
      ADD_FAILURE() << "accepted";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), c.code);
      EXPECT_EQ(HfsTestSupport::TextOf(e), c.text);
    }
    // A refused check must not pass for a finished one: GetBitmap and the counts depend on this
    // flag to tell a checked volume from an unchecked one.
    EXPECT_FALSE(reader.P().checkDone);
    EXPECT_EQ(reader.Writes(), 0u);
    EXPECT_EQ(HfsTestSupport::Sha256(path), before);
  }
  // xorriso's own volume marks blocks no structure owns.
  Reader raw(source + ".raw", false);
  // The image as xorriso left it gets through the tree walks and fails at the final comparison of
  // the two bitmaps. This is why tests that build their own volume call FreeUnowned before a full
  // check.
  EXPECT_EQ(HfsTestSupport::TextOfCall([&] { raw.P().ReadControlStructures(0, nullptr); }),
            "Internal error: Bitmap formed by check differs from original");
}

// The extent rules of a fork, on a checked volume's processor with a
// fresh bitmap: a fork crafted in the test, one case a line.
TEST(HfsControlStructures, CheckForkRefusals) {
  Volumes& v = HfsImages::Shared();
  const std::string fragmented = Fragmented(v.Get(Volumes::kSmall512));
  const Walk walk = HfsChecker::WalkVolume(fragmented);
  // The fragmented file is the one with records in the overflow tree. Its ID serves to craft forks
  // whose search lands on or next to those records.
  const uint32_t movedId = walk.Find(HfsImages::kFragmentedFile)->id;
  // Finds the first block the allocation file has clear, as a harmless start for the crafted
  // extents. The volume has just been grown, so the scan has a clear block to stop at.
  uint32_t free = 0;
  while (walk.allocated[free]) ++free;
  struct Case {
    const char* name;
    std::vector<HfsChecker::Extent> extents;
    uint32_t totalBlocks;
    uint32_t fileId;
    uint8_t forkType;
    bool countNodes;
    const char* text;  // empty: accepted
  };
  const uint32_t total = walk.header.totalBlocks;
  std::vector<HfsChecker::Extent> eight;
  // Eight extents of one block each, at free, free + 2 and so on up to free + 14, fill the fork's
  // slots with 8 blocks. A total of 8 is then complete, while a total of 9 forces a search of the
  // overflow tree from block 8.
  for (uint32_t i = 0; i < 8; ++i) eight.push_back({free + 2 * i, 1});
  // Fork type 0 is the data fork and 0xFF the resource fork; 40 is an ordinary file ID. In "past
  // the volume" the extent starts at the last block and is two long, so it ends one block beyond
  // the volume.
  const Case cases[] = {
      {"block 2 holds the header with 512-byte blocks", {{2, 1}}, 1, 40, 0, false, "Internal error: Extent is corrupted"},
      {"block 3 is the first free to use", {{3, 1}}, 1, 40, 0, false, ""},
      {"past the volume", {{total - 1, 2}}, 2, 40, 0, false, "Internal error: Extent is corrupted"},
      {"more blocks than totalBlocks", {{free, 2}}, 1, 40, 0, false, "Internal error: Extent is corrupted"},
      {"ends before totalBlocks", {{free, 1}}, 2, 40, 0, false, "Internal error: Extents overflow file is corrupted"},
      {"eight extents exactly totalBlocks", eight, 8, 40, 0, false, ""},
      {"eight short, no overflow record", eight, 9, 40, 0, false, "Internal error: Extents overflow file is corrupted"},
      // The tree holds a record of the moved file at start 8: a search
      // for a smaller file ID stops there, and must not take it.
      {"another file's record", eight, 9, movedId - 1, 0, false, "Internal error: Extents overflow file is corrupted"},
      {"the same file's resource fork", eight, 9, movedId, 0xFF, false,
       "Internal error: Extents overflow file is corrupted"},
      {"fork type 1", {{free, 1}}, 1, 40, 1, false, "Internal error: Invalid fork type"},
      {"resource fork counting nodes", {{free, 1}}, 1, 40, 0xFF, true, "Internal error: Invalid fork type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader reader(fragmented, false);
    HFSPlusProcessor& p = reader.P();
    // The quick read loads what CheckFork needs, such as the overflow tree, without entering the
    // volume's own forks in the bitmap. A full check would leave blocks claimed, and the crafted
    // forks could collide with them.
    p.ReadControlStructures(1, nullptr);
    p.checkBitmap.Reset(total);
    // The fork has 80 bytes: totalBlocks at 12, then eight extents of 8 bytes from 16 on. Slots
    // not filled below stay zero, and an empty slot ends the list: one block out of a total of 2
    // is short there.
    uint8_t fork[80] = {};
    Common::PutBE32(fork + 12, c.totalBlocks);
    for (size_t i = 0; i < c.extents.size(); ++i) {
      Common::PutBE32(fork + 16 + 8 * i, c.extents[i].start);
      Common::PutBE32(fork + 20 + 8 * i, c.extents[i].count);
    }
    EXPECT_EQ(HfsTestSupport::TextOfCall([&] { p.CheckFork(fork, c.fileId, c.forkType, c.countNodes); }), c.text);
  }
  // A block claimed twice, and file IDs below 16 add no user data.
  Reader reader(fragmented, false);
  HFSPlusProcessor& p = reader.P();
  p.ReadControlStructures(1, nullptr);
  p.checkBitmap.Reset(total);
  // The quick read has left its own estimate here, used blocks less special files. It has to be
  // cleared for the sums below to show what CheckFork adds.
  p.userDataBlocks = 0;
  uint8_t fork[80] = {};
  Common::PutBE32(fork + 12, 2);
  Common::PutBE32(fork + 16, free);
  Common::PutBE32(fork + 20, 2);
  // This call claims the two blocks for file 7, which is accepted but adds no user data. The next
  // call, for file 40, hits the same blocks and must be refused.
  p.CheckFork(fork, 7, 0, false);
  EXPECT_EQ(p.userDataBlocks, 0u);
  try {
    p.CheckFork(fork, 40, 0, false);
    ADD_FAILURE() << "accepted";
  } catch (const resizer::CorruptBlockBitmap& e) {
    EXPECT_EQ(e.Code(), 0x70016u);
  }
  // The blocks are still marked from the calls above. With a clear bitmap the very same fork is
  // accepted and adds its 2 blocks, so the refusal came from the double claim.
  p.checkBitmap.Reset(total);
  p.CheckFork(fork, 40, 0, false);
  EXPECT_EQ(p.userDataBlocks, 2u);
}

// The catalog walk's rules, over copies of one volume whose catalog the
// writer edits: what is refused with which text, what is accepted and
// how it is counted.
TEST(HfsControlStructures, CatalogWalkRules) {
  const std::string source = HfsImages::Shared().Get(Volumes::kSmall512);
  ASSERT_FALSE(source.empty());
  const Walk base = HfsChecker::WalkVolume(source);
  using Edit = std::function<void(VolumeEditor&)>;
  using Expect = std::function<void(const HFSPlusProcessor&)>;
  // The folder's name begins with four NUL characters. They are added as a counted string because
  // a literal holding them would end at the first one.
  const std::string privateName = std::string(4, '\0') + "HFS+ Private Data";
  // Finds a record by the parent ID in its key, at byte 2 after the key length, and by the type
  // that opens its data. The result type is spelled out so that a reference comes back; a copy
  // would swallow the edits. Adding or removing records makes the reference invalid.
  const auto findRecord = [](VolumeEditor& e, uint32_t parent, uint16_t type) -> HfsChecker::Record& {
    for (HfsChecker::Record& r : e.CatalogRecords())
      if (Common::GetBE32(r.key.data() + 2) == parent && Common::GetBE16(r.data.data()) == type) return r;
    throw std::runtime_error("no such record");
  };
  struct Case {
    const char* name;
    Edit edit;
    const char* text;  // empty: accepted
    // Called for accepted cases only, so a case with an empty text must supply it; an empty
    // function would throw when called.
    Expect expect;
  };
  // The modes are Unix ones: 0x81A4 is a regular file with rights 644, 0x41ED a folder with 755.
  // Parent 2 is the root folder. Where AddItem gets a last argument, it is the wanted catalog ID.
  const Case cases[] = {
      {"file mode 0", [](VolumeEditor& e) { e.AddItem(2, "zero", false, 0); }, "Internal error: Invalid record", {}},
      {"file ID below 16", [](VolumeEditor& e) { e.AddItem(2, "low", false, 0x81A4, "", "", 0, 10); },
       "Internal error: Invalid record", {}},
      {"folder with flags 0x0100",
       [](VolumeEditor& e) {
         const uint32_t id = e.AddItem(2, "flagged", true, 0x41ED);
         for (HfsChecker::Record& r : e.CatalogRecords())
           if (Common::GetBE16(r.data.data()) == 1 && Common::GetBE32(r.data.data() + 8) == id)
             Common::PutBE16(r.data.data() + 2, 0x0100);
       },
       "Internal error: Invalid record", {}},
      {"root folder of mode 0",
       [&](VolumeEditor& e) { Common::PutBE16(findRecord(e, 1, 1).data.data() + 42, 0); }, "",
       [&](const HFSPlusProcessor& p) { EXPECT_EQ(p.folderCount, base.folderCount); }},
      {"file without its thread",
       [](VolumeEditor& e) {
         // A thread record is keyed by the item's own ID, not by its parent. A file has no
         // children, so removing the records with that parent ID takes away its thread and leaves
         // the file record.
         const uint32_t id = e.AddItem(2, "alone", false, 0x81A4);
         auto& records = e.CatalogRecords();
         records.erase(std::remove_if(records.begin(), records.end(),
                                      [id](const HfsChecker::Record& r) {
                                        return Common::GetBE32(r.key.data() + 2) == id;
                                      }),
                       records.end());
       },
       "Internal error: Special file of the volume is corrupted", {}},
      {"thread without its file",
       [](VolumeEditor& e) {
         const uint32_t id = e.AddItem(2, "ghost", false, 0x81A4);
         auto& records = e.CatalogRecords();
         records.erase(std::remove_if(records.begin(), records.end(),
                                      [id](const HfsChecker::Record& r) {
                                        // The opposite removal: type 2 with this ID in the data is
                                        // the file record itself, so the thread stays behind and
                                        // names an item that does not exist.
                                        return Common::GetBE16(r.data.data()) == 2 &&
                                               Common::GetBE32(r.data.data() + 8) == id;
                                      }),
                       records.end());
       },
       "Internal error: Special file of the volume is corrupted", {}},
      {"two records of one key",
       [](VolumeEditor& e) {
         e.AddItem(2, "twice", false, 0x81A4);
         auto& records = e.CatalogRecords();
         for (size_t i = 0; i < records.size(); ++i)
           if (Common::GetBE16(records[i].data.data()) == 2 && HfsChecker::NameOf(records[i].key.data() + 8, 5) ==
                                                                      HfsChecker::NameFromUtf8("twice")) {
             // The copy goes right before the original, so equal keys are neighbours. The break is
             // needed: the original is now at i + 1 and would match again, and the loop would go
             // on inserting.
             records.insert(records.begin() + static_cast<std::ptrdiff_t>(i), records[i]);
             break;
           }
       },
       "Internal error: Invalid record key", {}},
      {"thread met before its item",
       [](VolumeEditor& e) {
         // Threads are usually met after their items because a child tends to have a higher ID
         // than its folder. Here the file's thread is keyed 899999 and its file record lies under
         // parent 900000, so the thread comes first and the walk has to remember it.
         const uint32_t folder = e.AddItem(2, "later", true, 0x41ED, "", "", 0, 900000);
         e.AddItem(folder, "early", false, 0x81A4, "", "", 0, 899999);
       },
       "",
       [&](const HFSPlusProcessor& p) {
         EXPECT_EQ(p.fileCount, base.fileCount + 1);
         EXPECT_EQ(p.folderCount, base.folderCount + 1);
       }},
      {"hard link without the private folder",
       [](VolumeEditor& e) { e.AddItem(2, "link", false, 0x81A4, "hlnk", "hfs+", 123); },
       "Internal error: Private directory is corrupted", {}},
      {"hard link without its inode",
       [&](VolumeEditor& e) {
         const uint32_t hidden = e.AddItem(2, privateName, true, 0x4000);
         // The link refers to number 123, so it needs "iNode123". "iNode12" is a prefix of that
         // name, which catches a comparison that stops early.
         e.AddItem(hidden, "iNode12", false, 0x81A4);
         e.AddItem(2, "link", false, 0x81A4, "hlnk", "hfs+", 123);
       },
       "Internal error: Hardlink is corrupted", {}},
      {"hard links with their inodes",
       [&](VolumeEditor& e) {
         const uint32_t hidden = e.AddItem(2, privateName, true, 0x4000);
         e.AddItem(hidden, "iNode123", false, 0x81A4);
         e.AddItem(hidden, "iNode7", false, 0x81A4);
         e.AddItem(2, "link1", false, 0x81A4, "hlnk", "hfs+", 123);
         e.AddItem(2, "link2", false, 0x81A4, "hlnk", "hfs+", 123);
         e.AddItem(2, "link3", false, 0x81A4, "hlnk", "hfs+", 7);
       },
       "",
       [&](const HFSPlusProcessor& p) {
         // Links are counted, not the files they share: two links to inode 123 and one to inode 7
         // make 3. The file count rises by 5, as the two inode files are files too.
         EXPECT_EQ(p.hardLinkCount, 3u);
         EXPECT_EQ(p.fileCount, base.fileCount + 5);
         EXPECT_EQ(p.folderCount, base.folderCount + 1);
       }},
      {"journal files on a volume without a journal",
       [](VolumeEditor& e) {
         e.AddItem(2, ".journal", false, 0x81A4, "jrnl", "hfs+");
         e.AddItem(2, ".journal_info_block", false, 0x81A4, "jrnl", "hfs+");
       },
       "",
       [&](const HFSPlusProcessor& p) {
         // Names and types match those of journal files, but the header declares no journal. They
         // therefore count as ordinary files and both IDs stay 0.
         EXPECT_EQ(p.fileCount, base.fileCount + 2);
         EXPECT_EQ(p.journalFileId, 0u);
         EXPECT_EQ(p.journalInfoBlockFileId, 0u);
       }},
      {"every kind of file",
       [](VolumeEditor& e) {
         // The top four bits of the mode tell the kind: A symbolic link, 2 character device, 6
         // block device, C socket, 1 fifo. Each one also counts as a file, hence 5 more files.
         e.AddItem(2, "symlink", false, 0xA1FF);
         e.AddItem(2, "chardev", false, 0x21A4);
         e.AddItem(2, "blockdev", false, 0x61A4);
         e.AddItem(2, "socket", false, 0xC1A4);
         e.AddItem(2, "fifo", false, 0x11A4);
       },
       "",
       [&](const HFSPlusProcessor& p) {
         EXPECT_EQ(p.symlinkCount, 1u);
         EXPECT_EQ(p.charDeviceCount, 1u);
         EXPECT_EQ(p.blockDeviceCount, 1u);
         EXPECT_EQ(p.socketCount, 1u);
         EXPECT_EQ(p.fifoCount, 1u);
         EXPECT_EQ(p.fileCount, base.fileCount + 5);
       }},
      {"volume name of 255 units",
       [&](VolumeEditor& e) {
         // 255 units is the longest name the format allows. The volume name is stored twice, in
         // the root folder's key and in its thread, and both are changed so that they still agree.
         const HfsChecker::Name name(255, 'n');
         HfsChecker::Record& root = findRecord(e, 1, 1);
         root.key = HfsChecker::CatalogKey(1, name);
         HfsChecker::Record& thread = findRecord(e, 2, 3);
         // The name in a thread record has its length at byte 8 and its units from byte 10, so 255
         // units need 10 + 510 = 520 bytes.
         thread.data.resize(10 + 2 * name.size());
         Common::PutBE16(thread.data.data() + 8, 255);
         for (size_t i = 0; i < name.size(); ++i) Common::PutBE16(thread.data.data() + 10 + 2 * i, 'n');
       },
       "",
       [](const HFSPlusProcessor& p) { EXPECT_EQ(LabelOf(p), std::u16string(255, u'n')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Copy(source, ".walk-rule");
    {
      VolumeEditor editor(path);
      editor.Grow(2000);  // room for a larger catalog
      c.edit(editor);
      editor.Save();
    }
    Reader reader(path, false);
    EXPECT_EQ(HfsTestSupport::TextOfCall([&] { reader.P().ReadControlStructures(0, nullptr); }), c.text);
    if (c.text[0] == 0) {
      EXPECT_TRUE(reader.P().checkDone);
      c.expect(reader.P());
      // A second check counts from zero again.
      const uint32_t files = reader.P().fileCount;
      const uint32_t users = reader.P().userDataBlocks;
      // The bitmap has to start afresh as well as the counters: with the first run's marks left in
      // it, the first fork would already look like a double claim.
      reader.P().ReadControlStructures(0, nullptr);
      EXPECT_EQ(reader.P().fileCount, files);
      EXPECT_EQ(reader.P().userDataBlocks, users);
    }
    EXPECT_EQ(reader.Writes(), 0u);
  }
}

// With swap files left out, the check still compares them with the
// allocation file and then clears their blocks, in any letter case of
// private/var/vm and in folders below it, on HFS+ and HFSX.
TEST(HfsControlStructures, SwapFilesAreLeftOutOfTheBitmap) {
  const TestSupport::TempDir dir("hfsplus-swap");
  struct Tree {
    const char* vm;
    bool hfsx;
  };
  int index = 0;
  // The third tree matters most: HFSX compares catalog names in binary order, yet the swap folder
  // must be found in any case there too.
  for (const Tree& t : {Tree{"private/var/vm", false}, Tree{"Private/VAR/Vm", false}, Tree{"PRIVATE/var/VM", true}}) {
    SCOPED_TRACE(std::string(t.vm) + (t.hfsx ? " HFSX" : ""));
    const std::string tree = dir / ("tree" + std::to_string(index++));
    const std::string vm = tree + "/" + t.vm;
    TestSupport::ToolOutput({"mkdir", "-p", vm + "/below"});
    HfsChecker::WriteFile(vm + "/swapfile0", std::vector<uint8_t>(16384, 's'));
    HfsChecker::WriteFile(vm + "/below/sleepimage", std::vector<uint8_t>(8192, 'i'));
    // The path leads out of the swap folder to its parent, so this file lies beside it. It must
    // keep its blocks, which shows that the match does not stop at the parent folder.
    HfsChecker::WriteFile(vm + "/../keep", std::vector<uint8_t>(8192, 'k'));
    const std::string volume = tree + ".volume";
    ASSERT_TRUE(HfsImages::MakeVolume(dir, tree, 512, "SWAPPED", volume));
    {
      VolumeEditor editor(volume);
      // xorriso marks blocks that no structure owns, and the full check would refuse the volume
      // for them before any swap file could be left out.
      editor.FreeUnowned();
      if (t.hfsx) editor.MakeHfsx(false);
      editor.Save();
    }
    const Walk walk = HfsChecker::WalkVolume(volume);
    ASSERT_TRUE(walk.problems.empty()) << walk.problems.front();
    std::vector<bool> swap(walk.header.totalBlocks, false);
    uint32_t swapBlocks = 0;
    for (const HfsChecker::Item& item : walk.items) {
      const bool isSwap = item.path.find("/swapfile0") != std::string::npos ||
                          item.path.find("/sleepimage") != std::string::npos;
      for (const HfsChecker::Extent& e : item.dataExtents)
        for (uint32_t b = e.start; isSwap && b < e.start + e.count; ++b, ++swapBlocks) swap[b] = true;
    }
    // The files take 32 and 16 blocks, 48 together. Without this test, a volume in which no swap
    // file was found would pass the comparison below with nothing left out.
    ASSERT_EQ(swapBlocks, (16384 + 8192) / 512u);
    Reader reader(volume, t.hfsx);
    // The flag has to be set before the read, since the swap files are gathered during the catalog
    // walk.
    reader.P().excludeSwapFiles = true;
    reader.P().ReadControlStructures(0, nullptr);
    uint32_t differing = 0;
    for (uint32_t b = 0; b < walk.header.totalBlocks; ++b)
      if (reader.P().checkBitmap.Test(b) != (walk.allocated[b] && !swap[b])) ++differing;
    EXPECT_EQ(differing, 0u);
    // Without the flag every used block stays.
    Reader plain(volume, t.hfsx);
    plain.P().ReadControlStructures(0, nullptr);
    EXPECT_EQ(resizer::CountBitsInRange(plain.P().checkBitmap.Bytes(), 0, walk.header.totalBlocks),
              walk.usedBlocks);
    EXPECT_EQ(reader.Writes() + plain.Writes(), 0u);
  }
}

// A journaled volume: the check finds the two journal files by name and
// type, keeps their blocks out of the user data, and refuses an info-block
// file that is not the header's one block.
TEST(HfsControlStructures, JournalFilesOfAJournaledVolume) {
  const std::string source = HfsImages::Shared().Get(Volumes::kSmall512);
  ASSERT_FALSE(source.empty());
  const uint32_t journalBlocks = 16384;  // 8 MiB of 512-byte blocks, the smallest journal
  // A journal info block is a single block. The round with 1 is the valid volume, the round with 2
  // has a file too long for what the header names.
  for (const uint32_t infoBlocks : {1u, 2u}) {
    SCOPED_TRACE(infoBlocks);
    const std::string path = Copy(source, ".journaled");
    uint32_t info = 0;
    uint32_t area = 0;
    uint32_t infoId = 0;
    uint32_t journalId = 0;
    {
      VolumeEditor editor(path);
      editor.Grow(journalBlocks + 2000);
      // The last argument receives the first block of the new file. Those blocks are needed below
      // to tell the journal writer where the info block and the journal area lie.
      infoId = editor.AddFileWithBlocks(2, ".journal_info_block", "jrnl", infoBlocks, info);
      journalId = editor.AddFileWithBlocks(2, ".journal", "jrnl", journalBlocks, area);
      editor.Save();
    }
    {
      // The journal is built on the file's bytes in memory, so the editor must have saved before
      // they are read, and the bytes are written back after Finish().
      std::vector<uint8_t> volume = HfsChecker::ReadFile(path);
      HfsChecker::JournalWriter journal(volume, volume.size(), info, static_cast<uint64_t>(area) * 512,
                                        static_cast<uint64_t>(journalBlocks) * 512, 512);
      journal.Finish();
      HfsChecker::WriteFile(path, volume);
    }
    const Walk walk = HfsChecker::WalkVolume(path);
    ASSERT_TRUE(walk.problems.empty()) << walk.problems.front();
    Reader reader(path, false);
    const std::string text = HfsTestSupport::TextOfCall([&] { reader.P().ReadControlStructures(0, nullptr); });
    if (infoBlocks == 2) {
      EXPECT_EQ(text, "Internal error: Journal info block is corrupted");
      // The refusal comes before the journal fields are complete, so there is nothing more to
      // compare in this round.
      continue;
    }
    EXPECT_EQ(text, "");
    HFSPlusProcessor& p = reader.P();
    EXPECT_EQ(p.journalInfoBlockFileId, infoId);
    EXPECT_EQ(p.journalFileId, journalId);
    EXPECT_EQ(Common::GetBE32(p.journalFork + 16), area);
    EXPECT_EQ(Common::GetBE32(p.journalInfoBlockFork + 20), 1u);
    EXPECT_EQ(p.journalBlocks, journalBlocks);
    EXPECT_EQ(p.fileCount, walk.fileCount);
    // The walk counts the two journal files like any others, as their IDs are not below 16. The
    // check leaves them out: 16384 journal blocks and 1 for the info block.
    EXPECT_EQ(p.userDataBlocks, UserBlocks(walk) - journalBlocks - 1);
    EXPECT_EQ(reader.Writes(), 0u);
  }
}

// A startup file whose extents continue in the overflow tree is checked
// against the volume's own records: the tree is read before the fork, on a
// fresh processor too. The check adds nothing to the trees' node counts.
TEST(HfsControlStructures, StartupFileWithOverflowExtents) {
  const std::string path = Copy(HfsImages::Shared().Get(Volumes::kSmall512), ".startup");
  {
    VolumeEditor editor(path);
    editor.Grow(2000);
    // The startup file gets 40 blocks in 11 extents. Its fork in the volume header has room for
    // eight, so the last three need a record in the overflow tree.
    editor.AddStartupFile(40, 11);
    editor.Save();
  }
  const Walk walk = HfsChecker::WalkVolume(path);
  ASSERT_TRUE(walk.problems.empty()) << walk.problems.front();
  // Proves that the overflow record exists. Without one the check would pass and never have looked
  // in the tree.
  EXPECT_GE(walk.extents.leafRecords, 1u);
  Reader reader(path, false);
  EXPECT_EQ(HfsTestSupport::TextOfCall([&] { reader.P().ReadControlStructures(0, nullptr); }), "");
  const HFSPlusProcessor& p = reader.P();
  EXPECT_TRUE(p.checkDone);
  EXPECT_EQ(p.catalogTree.totalNodes, walk.catalog.totalNodes);
  EXPECT_EQ(p.extentsTree.totalNodes, walk.extents.totalNodes);
  EXPECT_EQ(DifferingBits(p.checkBitmap, walk), 0u);
  // Special files add nothing to the user data.
  EXPECT_EQ(p.userDataBlocks, UserBlocks(walk));
}

// Which mode the flags choose, what the record mode takes before a count
// it cannot use, and what a quick read leaves alone.
TEST(HfsControlStructures, ModeChoiceAndRecordRefusal) {
  const std::string path = HfsImages::Shared().Get(Volumes::kSmall512);
  ASSERT_FALSE(path.empty());
  const Walk walk = HfsChecker::WalkVolume(path);
  struct Flags {
    uint32_t flags;
    bool checks;
  };
  // The lowest bit decides: 0 and 2 run the full check, 1 and 3 the quick read. The second bit
  // makes no difference to this choice.
  for (const Flags f : {Flags{0, true}, Flags{2, true}, Flags{1, false}, Flags{3, false}}) {
    SCOPED_TRACE(f.flags);
    Reader reader(path, false);
    // No attributes file: the quick read leaves that tree as it was.
    reader.P().attributesTree.totalNodes = 1234;
    reader.P().ReadControlStructures(f.flags, nullptr);
    EXPECT_EQ(reader.P().checkDone, f.checks);
    EXPECT_EQ(reader.P().attributesTree.totalNodes, 1234u);
    EXPECT_EQ(reader.P().FreeBlocks(), walk.freeBlocks);
  }
  // The counts before the unknown one are taken, the rest not.
  resizer::PartitionInformation record;
  // The numbers are all different, so a count stored in the wrong field would show below.
  record.FreeBlockCount = 11;
  record.FilesCount = 12;
  record.DirectoriesCount = 13;
  record.HardLinkCount = 14;
  // This value marks a count as unknown. The counts are taken in order and the reading stops here,
  // so the 16 set for character devices is never reached and that count stays 0.
  record.SymLinkCount = 0xFFFFFFFFu;
  record.CharDeviceCount = 16;
  Reader reader(path, false);
  try {
    reader.P().ReadControlStructures(0, &record);
    ADD_FAILURE() << "accepted";
  } catch (const resizer::InvalidFileSystem& e) {
    EXPECT_EQ(e.Code(), 0x70005u);
    EXPECT_EQ(HfsTestSupport::TextOf(e), "Invalid format");
  }
  const HFSPlusProcessor& p = reader.P();
  EXPECT_EQ(p.FreeBlocks(), 11u);
  EXPECT_EQ(p.fileCount, 12u);
  EXPECT_EQ(p.folderCount, 13u);
  EXPECT_EQ(p.hardLinkCount, 14u);
  EXPECT_EQ(p.charDeviceCount, 0u);
  // After the refusal the processor holds a mixture of taken and untouched counts, so it must not
  // report itself as checked.
  EXPECT_FALSE(p.checkDone);
  EXPECT_EQ(reader.Writes(), 0u);
}

}  // namespace
