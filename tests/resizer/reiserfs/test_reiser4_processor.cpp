// Reiser4 volumes made by mkfs.reiser4: the used map and label match
// debugfs.reiser4 and blkid, damaged superblocks and bitmaps are refused
// without a write, and a copy and a relabel pass fsck.reiser4.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "resizer/reiserfs/reiser4_processor.h"
#include "tests/resizer/reiserfs/reiser4_test_support.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace Reiser4TestSupport;
using resizer::Reiser4Processor;
using TestSupport::ToolOutput;

// debugfs.reiser4's "Block map" ranges as one byte per block (1: used).
std::vector<uint8_t> DebugfsUsedMap(const std::string& image, uint64_t blocks) {
  const std::string out = ToolOutput({"debugfs.reiser4", "-a", image});
  std::vector<uint8_t> used(blocks, 0);
  const size_t at = out.find("Block map:");
  EXPECT_NE(at, std::string::npos) << out;
  // "Block map:" is ten characters long, so the text begins right after the colon. Once the
  // brackets are blanked, the ranges are plain pairs of numbers that a stream can read.
  std::string text = out.substr(at + 10);
  for (char& c : text)
    if (c == '[' || c == ']' || c == '(' || c == ')') c = ' ';
  std::istringstream in(text);
  uint64_t start = 0, count = 0;
  // A pair is a first block and a length: 24 and 3 mark blocks 24, 25 and 26. Reading ends at the
  // first word that is not a number, and a range that runs past `blocks` is cut there to stay
  // inside the vector.
  while (in >> start >> count)
    for (uint64_t b = start; b < start + count && b < blocks; ++b) used[b] = 1;
  return used;
}

uint64_t DebugfsField(const std::string& image, const std::string& option, const std::string& name) {
  const std::string out = ToolOutput({"debugfs.reiser4", option, image});
  const size_t at = out.find(name + ":");
  EXPECT_NE(at, std::string::npos) << out;
  // Base 0 lets stoull take decimal and 0x numbers alike, and it ignores whatever follows the
  // digits.
  return std::stoull(out.substr(out.find_first_not_of(" \t", at + name.size() + 1)), nullptr, 0);
}

TEST(Reiser4Read, TheUsedMapAndLabelAreWhatDebugfsAndBlkidShow) {
  const TestSupport::TempDir dir("corvane-reiser4-read");
  struct Case {
    const char* name;
    uint64_t bytes;
    uint32_t sectorSize;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {
      {"64m_label", 64 * kMiB, 512, {"-L", "R4LABEL"}},
      {"64m_4096_sectors", 64 * kMiB, 4096, {"-L", "sixteen-bytes-lb"}},
      {"300m_several_bitmaps", 300 * kMiB, 512, {}},
      {"8g_sparse", 8 * kGiB, 512, {"-L", "big"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = MakeReiser4(dir / "r4.img", c.bytes, c.options);
    // The volume has 4096-byte blocks whatever the sector size, so SectorsPerBlock must come out
    // as 8 for 512-byte sectors and as 1 for 4096-byte ones.
    Opened<Reiser4Processor> o(image, c.sectorSize);
    o.processor.ReadSuperblock();
    o.processor.ReadControlStructures(0, nullptr);
    const uint64_t blocks = DebugfsField(image, "-s", "blocks");
    EXPECT_EQ(o.processor.BlockCount(), blocks);
    EXPECT_EQ(o.processor.SectorsPerBlock(), 4096 / c.sectorSize);
    const auto blkid = Blkid(image);
    EXPECT_EQ(blkid.at("TYPE"), "reiser4");
    // blkid leaves LABEL out for a volume without one, as in the 300 MiB case, where at() would
    // throw; an empty label is expected then.
    EXPECT_EQ(LabelOf(o.processor), blkid.count("LABEL") ? blkid.at("LABEL") : "");
    EXPECT_EQ(UuidText(o.processor.VolumeIdentifier()), blkid.at("UUID"));
    resizer::PartitionInformation record;
    o.processor.GetPartitionInformation(record);
    EXPECT_EQ(record.FreeBlockCount, DebugfsField(image, "-a", "free blocks"));
    EXPECT_EQ(record.FSType, 1u);
    resizer::Bitmap used;
    o.processor.GetBitmap(used);
    ASSERT_EQ(used.BitCount(), blocks);
    const std::vector<uint8_t> expected = DebugfsUsedMap(image, blocks);
    uint64_t mismatches = 0;
    // The counter moves only where the two maps differ, since && evaluates it last. It keeps
    // counting past five, but no more than the first five blocks are printed, so a wholly wrong
    // map does not flood the log.
    for (uint32_t b = 0; b < used.BitCount(); ++b)
      if (used.Test(b) != (expected[b] != 0) && mismatches++ < 5) ADD_FAILURE() << "block " << b;
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(o.Writes(), 0u);
  }
}

TEST(Reiser4Read, RefusesOtherBlockSizesAndDamageWithoutWriting) {
  const TestSupport::TempDir dir("corvane-reiser4-refuse");
  {
    // mkfs.reiser4 can make such a volume, so this is a valid file system that the processor must
    // turn down, not a damaged one.
    const std::string image = MakeReiser4(dir / "b2048.img", 64 * kMiB, {"-b", "2048"});
    Opened<Reiser4Processor> o(image, 512);
    try {
      o.processor.ReadSuperblock();
      ADD_FAILURE() << "read";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), resizer::InvalidFileSystem::kCode);
    }
  }
  const std::string pristine = MakeReiser4(dir / "pristine.img", 64 * kMiB, {});
  struct Case {
    const char* name;
    uint64_t offset;
    // Masks that are XORed onto the bytes in place, so a nonzero mask changes the volume whatever
    // mkfs wrote there. An empty list selects the bitmap edit made by hand further down.
    std::vector<uint8_t> bytes;
    uint32_t code;
    bool bitmaps;  // found only when the bitmaps are read
  };
  // Block 17 holds the format superblock and block 18 the first bitmap. Flipping bit 16 of the
  // block count adds 65536 blocks to a 64 MiB volume, which has room for 16384. Byte 4000 of the
  // bitmap stands for blocks from (4000 - 4) * 8 = 31968 on, past the end of the volume, but the
  // checksum covers it and no longer fits.
  const std::vector<Case> cases = {
      {"format_magic", 17 * 4096 + 52, {'X'}, resizer::UnsupportedFSVersion::kCode, false},
      {"status_block", 21 * 4096, {'X'}, resizer::UnsupportedFSVersion::kCode, false},
      {"larger_than_partition", 17 * 4096 + 2, {0x01}, resizer::InvalidPartitionSize::kCode, false},
      {"root_in_the_reserved_area", 17 * 4096 + 16, {0x17}, resizer::InvalidFileSystem::kCode, false},
      {"too_few_used_blocks", 17 * 4096 + 8, {0x0F}, resizer::InvalidFileSystem::kCode, false},
      {"flipped_bitmap_bit", 18 * 4096 + 4000, {0x01}, resizer::CorruptBlockBitmap::kCode, true},
      // Metadata marked free with the checksum made to fit.
      {"metadata_free", 0, {}, resizer::CorruptBlockBitmap::kCode, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir / "bad.img";
    // A fresh copy replaces the file of the previous case, so damage does not add up from one case
    // to the next.
    ToolOutput({"cp", "--sparse=always", pristine, image});
    if (!c.bytes.empty()) {
      std::vector<uint8_t> at = ReadBytes(image, c.offset, c.bytes.size());
      for (size_t i = 0; i < at.size(); ++i) at[i] ^= c.bytes[i];
      WriteBytes(image, c.offset, at);
    } else {
      std::vector<uint8_t> bitmap = Block(image, 18);
      // The bitmap's first 4 bytes are its checksum, so block b has bit b + 32. For block 20 that
      // is bit 52, which is bit 4 of byte 6.
      bitmap[(20 + 32) / 8] = static_cast<uint8_t>(bitmap[(20 + 32) / 8] & ~(1u << ((20 + 32) % 8)));
      // The checksum covers the bytes after itself. It has to be computed after the bit is
      // cleared, or the case would only repeat the checksum failure of the flipped bit.
      Common::PutLE32(bitmap.data(), Common::Adler32(bitmap.data() + 4, bitmap.size() - 4));
      PutBlock(image, 18, bitmap);
    }
    Opened<Reiser4Processor> o(image, 512);
    try {
      o.processor.ReadSuperblock();
      // Getting here means that the superblock was accepted, which is right only for the cases
      // whose damage lies in the bitmaps.
      ASSERT_TRUE(c.bitmaps) << "read";
      o.processor.ReadControlStructures(0, nullptr);
      ADD_FAILURE() << "bitmaps read";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), c.code) << TextOf(e);
    }
    EXPECT_EQ(o.Writes(), 0u);
  }
}

TEST(Reiser4Copy, ALargerPartitionGetsAVolumeFsckAccepts) {
  const TestSupport::TempDir dir("corvane-reiser4-copy");
  const std::string source = MakeReiser4(dir / "source.img", 64 * kMiB, {"-L", "COPIED"});
  const std::string hash = Sha256(source);
  const std::string target = dir / "target.img";
  MakeSparse(target, 100 * kMiB);
  {
    resizer::RegisterProcessors();
    TestSupport::FileSimpleDisk from(source, 512, false);
    TestSupport::FileSimpleDisk to(target, TestSupport::ScratchDisk(512));
    // Sector 2048 is 1 MiB into the target, and the 80 MiB region leaves 16 MiB more than the
    // source volume needs.
    resizer::PartitionInformation destination = Region(to, 2048, 80 * kMiB / 512, 1);
    resizer::OperationParameters parameters(1);
    uint8_t damaged = 0;
    const Common::Error e = resizer::Resize(destination, Region(from, 0, 64 * kMiB / 512, 1), parameters, &damaged);
    ASSERT_FALSE(e.Failed()) << TextOf(e);
  }
  EXPECT_EQ(Sha256(source), hash);
  const std::string copy = dir / "copy.img";
  // skip=1 passes over the 1 MiB before the region, and count=64 takes as much as the source
  // volume held. The tools then see the copy as an image of its own.
  ToolOutput({"dd", "if=" + target, "of=" + copy, "bs=1M", "skip=1", "count=64", "conv=sparse", "status=none"});
  EXPECT_EQ(FsckComplaints(copy, dir / "scratch.img"), "");
  EXPECT_EQ(Blkid(copy).at("LABEL"), "COPIED");
  EXPECT_EQ(Blkid(copy).at("UUID"), Blkid(source).at("UUID"));
}

TEST(Reiser4Label, TheMasterSuperblockGetsTheLabelAndFsckStaysClean) {
  const TestSupport::TempDir dir("corvane-reiser4-label");
  struct Case {
    uint32_t sectorSize;
    uint64_t bytes;
  };
  // 1 GiB holds superblock copies beside several bitmap blocks.
  for (const Case c : {Case{512, 64 * kMiB}, Case{4096, 64 * kMiB}, Case{512, 1 * kGiB}}) {
    const uint32_t sectorSize = c.sectorSize;
    SCOPED_TRACE(std::to_string(sectorSize) + " " + std::to_string(c.bytes));
    const std::string image = MakeReiser4(dir / "label.img", c.bytes, {"-L", "OLD"});
    // The labels go onto the same image one after another. The field holds 16 bytes, so the last
    // one is cut to "longer-than-sixt", while the second fills the field with no room for a
    // terminator.
    for (const std::string label : {"NEW", "exactly-16-bytes", "longer-than-sixteen"}) {
      ASSERT_FALSE(Relabel(image, sectorSize, 1, label).Failed());
      EXPECT_EQ(Blkid(image).at("LABEL"), label.substr(0, 16));
    }
    EXPECT_EQ(FsckComplaints(image, dir / "scratch.img"), "");
  }
}

TestSupport::PowerCutReader Reiser4Reader() {
  // The three views are joined into one string, so a state in which just one of them differs
  // counts as a different reading.
  return {"blkid, fsck.reiser4 and our read", [](const std::string& image) {
            TestSupport::PartitionSet set;
            const auto b = Blkid(image);
            std::string text = "label=" + (b.count("LABEL") ? b.at("LABEL") : std::string("-"));
            text += " fsck=" + FsckComplaints(image, image + ".fsck");
            Opened<Reiser4Processor> o(image, 512);
            // A refusal goes into the text instead of leaving the lambda, so it is compared like
            // any other outcome of a cut.
            try {
              o.processor.ReadSuperblock();
              text += " ours=" + LabelOf(o.processor);
            } catch (const Common::Error& e) {
              text += " ours: " + TextOf(e);
            }
            set.insert(text);
            return set;
          }};
}

TEST(Reiser4PowerCuts, ARelabelLeavesTheOldOrTheNewLabel) {
  const TestSupport::TempDir dir("corvane-reiser4-cuts");
  TestSupport::PowerCutEdit edit =
      RelabelEdit<Reiser4Processor>(MakeReiser4(dir / "cut.img", 64 * kMiB, {"-L", "OLD"}), 512, 64 * kMiB / 512, "NEW");
  // The superblock copy goes first and the master after a barrier: a cut
  // between them keeps the old label everywhere a reader looks, and fsck
  // calls the copy's label a fixable difference.
  edit.misreadWindows = {{1, 1}};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {Reiser4Reader()});
  EXPECT_TRUE(report.problems.empty()) << Problems(report);
  // One write for the superblock copy and one for the master. A further write would add another
  // place for a cut, so the number is pinned.
  EXPECT_EQ(report.writes, 2u);
  EXPECT_EQ(report.Windows(), "1");
}

}  // namespace
