// The B-tree special files over whole volumes: xorriso's and our own
// Format's (HFS+, HFSX, journaled, 4096-byte sectors), every file's fork
// moved through the catalog's conversion into a grown free tail with a
// scripted allocation; the test-side walk and our full check accept the
// result and every file's bytes equal the source's.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/endian.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "resizer/hfsplus/hfsplus_processor.h"
#include "resizer/hfsplus/relocation/volume_manipulator.h"
#include "resizer/hfsplus/specialfiles/special_file_with_btree.h"
#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/resizer/hfsplus/support/hfsplus_images.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"
#include "tests/resizer/hfsplus/support/hfsplus_walk.h"
#include "tests/resizer/hfsplus/support/scripted_allocation.h"

namespace {

using namespace resizer::hfsplus;
using HfsTestSupport::ScriptedAllocation;
using HfsTestSupport::TextOfCall;
using resizer::HFSPlusRawVolumeManipulator;
using Bytes = std::vector<uint8_t>;

// A catalog that moves every fork it is given, wherever it lies: the
// destination of the same size would otherwise keep them all.
// The journal's two files stay: the volume header points at them.
class MovingCatalog : public CatalogFile {
 public:
  using CatalogFile::CatalogFile;
  // Both overrides choose by file id alone and disregard which of the two was called: an id in
  // `staying` goes to the base KeepExtents, any other id to the base RelocateExtents. The calls
  // name CatalogFile explicitly because an override calling its own name unqualified would recurse
  // without end.
  bool KeepExtents(uint32_t id, ExtentsDescriptorArray& oldList, ExtentsDescriptorArray& newList) override {
    if (id == staying[0] || id == staying[1]) return CatalogFile::KeepExtents(id, oldList, newList);
    return CatalogFile::RelocateExtents(id, oldList, newList);
  }
  bool RelocateExtents(uint32_t id, ExtentsDescriptorArray& oldList, ExtentsDescriptorArray& newList) override {
    if (id == staying[0] || id == staying[1]) return CatalogFile::KeepExtents(id, oldList, newList);
    return CatalogFile::RelocateExtents(id, oldList, newList);
  }
  // To be filled in before ConvertForkRecords runs. The zero default matches no file, since HFS+
  // gives no file the id 0.
  uint32_t staying[2] = {0, 0};
};

// Joins the extents in list order, so a fork split differently on two volumes still gives equal
// vectors. Whole blocks are read and the surplus is cut: 1300 bytes in one extent of three
// 512-byte blocks read as 1536 and come back as 1300. Extents that cover less than `size` give a
// shorter vector, which then fails the comparison.
std::vector<uint8_t> FileBytes(const HfsChecker::VolumeFile& volume, uint32_t blockSize,
                               const std::vector<HfsChecker::Extent>& extents, uint64_t size) {
  std::vector<uint8_t> bytes;
  for (const auto& e : extents) {
    const std::vector<uint8_t> run = volume.Read(static_cast<uint64_t>(e.start) * blockSize,
                                                 static_cast<size_t>(e.count) * blockSize);
    bytes.insert(bytes.end(), run.begin(), run.end());
  }
  // The slack behind the end of the file in its last block is no part of the contents and must not
  // take part in the comparison.
  if (bytes.size() > size) bytes.resize(static_cast<size_t>(size));
  return bytes;
}

// The allocation file's bits of `blocks` set or cleared, most significant
// bit first.
void SetAllocationBits(const std::string& path, const std::set<uint32_t>& blocks, bool value) {
  HfsChecker::VolumeFile volume(path, true);
  // The volume header lies 1024 bytes into the volume; its first fork is the allocation file's,
  // which says where the bitmap's bytes are.
  const std::vector<uint8_t> raw = volume.Read(1024, 512);
  const HfsChecker::Header header = HfsChecker::ParseHeader(raw.data());
  const HfsChecker::Fork& fork = header.forks[0];
  // Block b has its bit in byte b / 8 of the allocation file, and the loop over the extents turns
  // that file offset into a volume offset. With 512-byte blocks, block 5000 is in byte 625; a
  // first extent of one block covers 512 bytes, so the search goes on with byte 113 of the second
  // extent.
  for (uint32_t b : blocks) {
    uint64_t byte = b / 8;
    uint64_t at = 0;
    for (const auto& e : fork.extents) {
      const uint64_t bytes = static_cast<uint64_t>(e.count) * header.blockSize;
      if (byte < bytes) {
        at = static_cast<uint64_t>(e.start) * header.blockSize + byte;
        break;
      }
      byte -= bytes;
    }
    // Zero stands for a byte that none of the header's extents covers; the bitmap can't lie at
    // volume offset 0. The assertion leaves only this helper, so the calling test runs on, marked
    // as failed.
    ASSERT_NE(at, 0u);
    std::vector<uint8_t> bits = volume.Read(at, 1);
    // Block 10, for example, is bit 2 of byte 1, mask 0x20. The byte is read, changed and written
    // back so that its seven neighbours keep their state.
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (b % 8));
    bits[0] = value ? (bits[0] | mask) : (bits[0] & ~mask);
    volume.Write(at, bits.data(), 1);
  }
}

// A volume of our own Format with `files` small files and one of
// `fragBlocks` blocks named as the xorriso tree's, each block's bytes its
// own.
std::string MakeFormattedVolume(const TestSupport::TempDir& dir, const std::string& name, uint32_t kind,
                                uint32_t sectorSize, uint64_t bytes, uint32_t files, uint32_t fragBlocks) {
  const std::string path = dir / name;
  const Common::Error error = HfsTestSupport::FormatWholeFile(path, bytes, kind, sectorSize);
  if (error.Failed()) {
    // A fatal assertion can't be used in a function that returns a value, so the failure is
    // recorded here and the empty path makes the caller's ASSERT stop the test.
    ADD_FAILURE() << HfsTestSupport::TextOf(error);
    return "";
  }
  std::vector<std::pair<uint32_t, uint32_t>> placed;
  uint32_t blockSize = 0;
  {
    HfsChecker::VolumeEditor editor(path);
    // The bound is inclusive: the last round adds the file that is to be fragmented, the ones
    // before it add f0, f1, f2 and so on with 1, 2, 3, 1, 2, 3 blocks in turn.
    for (uint32_t i = 0; i <= files; ++i) {
      uint32_t start = 0;
      const uint32_t blocks = i == files ? fragBlocks : 1 + i % 3;
      editor.AddFileWithBlocks(2, i == files ? HfsImages::kFragmentedFile : "f" + std::to_string(i), "data", blocks,
                               start);
      // Remembered with its length, because the contents are written only after the editor has
      // saved the volume and gone out of scope.
      placed.push_back({start, blocks});
    }
    editor.Save();
  }
  HfsChecker::VolumeFile volume(path, true);
  // Taken from the formatted header, so the writes below follow whatever block size Format chose.
  blockSize = HfsChecker::ParseHeader(volume.Read(1024, 512).data()).blockSize;
  for (size_t i = 0; i < placed.size(); ++i) {
    const std::vector<uint8_t> pattern =
        HfsImages::Pattern(static_cast<size_t>(placed[i].second) * blockSize, static_cast<uint32_t>(i + 1));
    // One write covers the whole file, which relies on its blocks lying in one run from `start`.
    // Every file has its own pattern number, so that a fork pointing at another file's blocks
    // shows up as a difference.
    volume.Write(static_cast<uint64_t>(placed[i].first) * blockSize, pattern.data(), pattern.size());
  }
  return path;
}

// The edited source is copied to the destination, then the trees are read from the one and
// converted into the other. The source is never converted, so it remains the reference for the
// bytes and the item count at the end.
TEST(HfsBTreeSpecialFiles, ConvertedVolumesPassTheWalkAndOurCheck) {
  TestSupport::TempDir made("hfs-convert-sources");
  const struct {
    const char* name;
    std::function<std::string()> make;
    uint32_t sectorSize;
    bool hfsx;
    // The least number of files with data, the journal's left out, that must be found moved.
    uint32_t files;
  } cases[] = {
      {"xorriso, 512-byte blocks", [] { return HfsImages::Shared().Get(HfsImages::Volumes::kSmall512); }, 512, false,
       1000},
      {"xorriso, 2048-byte blocks", [] { return HfsImages::Shared().Get(HfsImages::Volumes::kSmall2048); }, 512,
       false, 1000},
      {"our HFS+, journaled", [&] { return MakeFormattedVolume(made, "plus", 7, 512, 16ull << 20, 300, 48); }, 512,
       false, 300},
      {"our HFSX, journaled, 4096-byte sectors",
       [&] { return MakeFormattedVolume(made, "x4k", 8, 4096, 16ull << 20, 300, 48); }, 4096, true, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string volume = c.make();
    ASSERT_FALSE(volume.empty());
    TestSupport::TempDir dir("hfs-convert");
    const std::string source = dir / "source", destination = dir / "destination";
    // The volume is grown and fragmented below, so the work is done on a copy and the shared image
    // keeps its state.
    TestSupport::ToolOutput({"cp", "--sparse=always", volume, source});
    const HfsChecker::Walk original = HfsChecker::WalkVolume(source);
    ASSERT_TRUE(original.problems.empty()) << original.problems.front();
    const uint32_t blockSize = original.header.blockSize;
    // The block count before growing: every block from this number on is new. It sets where the
    // allocation starts and, later, how a moved file is told from one that stayed.
    const uint32_t tail = original.header.totalBlocks;
    const HfsChecker::Item* fragmented = original.Find(HfsImages::kFragmentedFile);
    ASSERT_NE(fragmented, nullptr);
    const uint32_t fragBlocks = static_cast<uint32_t>((fragmented->dataSize + blockSize - 1) / blockSize);
    {
      HfsChecker::VolumeEditor editor(source);
      editor.Grow(std::max(tail, 6000u));
      // An HFS+ catalog record holds eight extents, and further ones go to the extents overflow
      // file. Splitting this file beyond eight gives the conversion an overflow record to replace.
      editor.Fragment(HfsImages::kFragmentedFile, 12);
      editor.Save();
    }
    // Copied after the edits, so that both volumes start out with the same layout, and whatever
    // the conversion leaves in place, such as the journal's files, already has its bytes there.
    TestSupport::ToolOutput({"cp", "--sparse=always", source, destination});
    const HfsChecker::Walk before = HfsChecker::WalkVolume(source);
    ASSERT_TRUE(before.problems.empty()) << before.problems.front();

    try {
      // Declared outside the branches so that the opened volumes outlive the references `from` and
      // `to`. Their scope ends with the try block, before the destination is walked.
      std::unique_ptr<HfsTestSupport::Opened<resizer::HFSPlusProcessor>> plainFrom, plainTo;
      std::unique_ptr<HfsTestSupport::Opened<resizer::HFSXProcessor>> xFrom, xTo;
      if (c.hfsx) {
        xFrom.reset(new HfsTestSupport::Opened<resizer::HFSXProcessor>(source, c.sectorSize));
        xTo.reset(new HfsTestSupport::Opened<resizer::HFSXProcessor>(destination, c.sectorSize, true));
      } else {
        plainFrom.reset(new HfsTestSupport::Opened<resizer::HFSPlusProcessor>(source, c.sectorSize));
        plainTo.reset(new HfsTestSupport::Opened<resizer::HFSPlusProcessor>(destination, c.sectorSize, true));
      }
      resizer::HFSPlusProcessor& from = c.hfsx ? static_cast<resizer::HFSPlusProcessor&>(xFrom->processor)
                                               : plainFrom->processor;
      resizer::HFSPlusProcessor& to = c.hfsx ? static_cast<resizer::HFSPlusProcessor&>(xTo->processor)
                                             : plainTo->processor;
      from.ReadSuperblock();
      from.ReadControlStructures(0, nullptr);
      to.ReadSuperblock();
      HFSPlusRawVolumeManipulator manipulator(from, to);
      // An HFS+ fork record is 80 bytes long. The trees work on these copies, which must outlive
      // them and are written into the destination's headers once the trees are committed.
      Bytes extentsFork(from.extentsFile, from.extentsFile + 80);
      Bytes catalogFork(from.catalogFile, from.catalogFile + 80);
      Bytes attributesFork(from.attributesFile, from.attributesFile + 80);
      SpecialFilesContext context;
      // Into the grown free tail, in runs that leave the fragmented file
      // in sixteen extents: its overflow record out, another in.
      ScriptedAllocation allocation(manipulator, context, tail + 16, (fragBlocks + 15) / 16);
      // The run length is rounded up so that the file never needs more than sixteen runs: 48
      // blocks give (48 + 15) / 16 = 3 blocks a run and 48 / 3 = 16 extents, eight in the catalog
      // record and eight in one overflow record.
      ExtentsOverflowFile extents(manipulator, allocation, extentsFork.data(), before.extents.nodeSize, context);
      MovingCatalog catalog(manipulator, allocation, extents, nullptr, catalogFork.data(), before.catalog.nodeSize,
                            context);
      catalog.staying[0] = from.journalInfoBlockFileId;
      catalog.staying[1] = from.journalFileId;
      AttributesFile attributes(manipulator, allocation, extents, attributesFork.data(), 4096, context);
      for (SpecialFileWithBTree* t : {static_cast<SpecialFileWithBTree*>(&extents),
                                      static_cast<SpecialFileWithBTree*>(&catalog),
                                      static_cast<SpecialFileWithBTree*>(&attributes)}) {
        // The destination is a copy of the source, so a tree's present extents are valid there
        // under the same block numbers; only the numbering label has to change.
        t->alternateExtents = t->currentExtents;
        t->alternateExtents.SetNumbering(ExtentNumbering::DestinationVolume);
        t->MoveToWorkingPlace();
      }
      catalog.ConvertForkRecords();
      attributes.ConvertForkRecords();
      // Committed after both conversions, since the catalog and the attributes were given this
      // file for the extents that don't fit their own records.
      extents.Commit();
      catalog.Commit();
      attributes.Commit();
      // Without this a conversion that moved nothing could pass the walk unnoticed.
      ASSERT_FALSE(allocation.given.empty());
      // Clearing comes before setting, so a block that was released and then given out again ends
      // up marked as used.
      SetAllocationBits(destination, allocation.released, false);
      SetAllocationBits(destination, allocation.given, true);
      // What the resize's headers would say of the trees: a tree that grew
      // has more blocks.
      HfsChecker::VolumeFile file(destination, true);
      const uint64_t alternate = file.Size() - 1024;
      // The header and its alternate, 1024 bytes before the end, get the same changes so that they
      // agree.
      for (const uint64_t at : {uint64_t{1024}, alternate}) {
        // The fork records start at byte 112 of the header, 80 bytes each: allocation file,
        // extents overflow file, catalog. The big-endian free block count is at byte 48.
        file.Write(at + 112 + 80, extentsFork.data(), 80);
        file.Write(at + 112 + 160, catalogFork.data(), 80);
        std::vector<uint8_t> free = file.Read(at + 48, 4);
        // With 1000 blocks free, 50 released and 60 given the new count is 990.
        Common::PutBE32(free.data(), Common::GetBE32(free.data()) + static_cast<uint32_t>(allocation.released.size()) -
                                         static_cast<uint32_t>(allocation.given.size()));
        file.Write(at + 48, free.data(), 4);
      }
    } catch (const Common::Error& e) {
      FAIL() << HfsTestSupport::TextOf(e);
    }
    const HfsChecker::Walk after = HfsChecker::WalkVolume(destination);
    ASSERT_TRUE(after.problems.empty()) << after.problems.front();
    EXPECT_EQ(after.items.size(), before.items.size());
    const HfsChecker::VolumeFile oldVolume(source), newVolume(destination);
    uint32_t moved = 0;
    for (const HfsChecker::Item& item : before.items) {
      // Type 2 is a file record; folders have no forks to compare.
      if (item.recordType != 2) continue;
      SCOPED_TRACE(item.path);
      const HfsChecker::Item* now = after.Find(item.path);
      ASSERT_NE(now, nullptr);
      EXPECT_EQ(FileBytes(newVolume, blockSize, now->dataExtents, now->dataSize),
                FileBytes(oldVolume, blockSize, item.dataExtents, item.dataSize));
      // Skipped only after the bytes were compared. An empty file has no first extent to look at,
      // and the journal's files were told to stay below the tail.
      if (item.dataSize == 0 || item.path.find(".journal") != std::string::npos) continue;
      EXPECT_GE(now->dataExtents.front().start, tail);
      ++moved;
    }
    EXPECT_GE(moved, c.files);
    const HfsChecker::Item* frag = after.Find(HfsImages::kFragmentedFile);
    ASSERT_NE(frag, nullptr);
    // Sixteen is the count that the scripted run length was chosen for; a different one means that
    // extents were lost, merged or split on their way through the overflow file.
    EXPECT_EQ(frag->dataExtents.size(), 16u);
    // Our own full check reads the converted volume.
    HfsTestSupport::Opened<resizer::HFSPlusProcessor> check(destination, c.sectorSize);
    if (!c.hfsx) {
      check.processor.ReadSuperblock();
      // An empty text means that the call ended without an error.
      EXPECT_EQ(TextOfCall([&] { check.processor.ReadControlStructures(0, nullptr); }), "");
    } else {
      HfsTestSupport::Opened<resizer::HFSXProcessor> checkX(destination, c.sectorSize);
      checkX.processor.ReadSuperblock();
      EXPECT_EQ(TextOfCall([&] { checkX.processor.ReadControlStructures(0, nullptr); }), "");
    }
  }
}

}  // namespace
