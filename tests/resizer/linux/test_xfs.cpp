// XFS version-4 volumes made by mkfs.xfs: the used-block map is exactly
// what xfs_db's free-space listing leaves out, counts match the
// superblock, refused kinds are refused without a write, damaged trees are
// clear errors, and a copy and a relabel pass xfs_repair.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "resizer/linux/xfs_processor.h"
#include "tests/resizer/linux/xfs_test_support.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace XfsTestSupport;
using resizer::XFSProcessor;
using TestSupport::ToolOutput;

// Options come before the image path, which mkfs.xfs expects last. With fill, a prototype file
// given by -p puts files into the volume while it is made, so nothing has to be mounted. An
// existing image of the same name is replaced, so cases can share a name.
std::string MakeXfs(const TestSupport::TempDir& dir, const std::string& name, uint64_t bytes,
                    const std::vector<std::string>& options, bool fill) {
  const std::string image = dir / name;
  MakeSparse(image, bytes);
  std::vector<std::string> argv{"mkfs.xfs", "-q", "-f"};
  argv.insert(argv.end(), options.begin(), options.end());
  if (fill) {
    argv.push_back("-p");
    argv.push_back(WritePrototype(dir.Path()));
  }
  argv.push_back(image);
  ToolOutput(argv);
  return image;
}

// Base 0 takes decimal as well as 0x numbers, and reading stops at the first character that does
// not fit, so trailing text such as a closing parenthesis is harmless. Text that does not start
// with a number throws.
uint64_t Number(const std::string& text) { return std::stoull(text, nullptr, 0); }

// A filled volume has files and directories, and with them more used blocks for the map to get
// right than an empty one.
struct ReadCase {
  const char* name;
  uint64_t bytes;
  std::vector<std::string> options;
  bool fill;
};

// xfs_db is the independent witness: its superblock fields give the expected counts, and its
// free-space listing gives the expected state of every single block.
TEST(XfsRead, TheUsedMapIsWhatXfsDbDoesNotListAsFree) {
  const TestSupport::TempDir dir("corvane-xfs-read");
  // crc=0 selects version 4, the format the processor reads. The cases vary block size, group
  // count, the log's group and the sector size, and twelve-chars fills the 12-byte name field with
  // no terminating zero.
  const std::vector<ReadCase> cases = {
      {"b512_ag4", 320 * kMiB, {"-m", "crc=0", "-b", "size=512", "-d", "agcount=4", "-L", "small512"}, true},
      {"b1024_ag2_log_in_ag0", 320 * kMiB, {"-m", "crc=0", "-b", "size=1024", "-d", "agcount=2", "-l", "agnum=0"}, true},
      {"b2048_ag5", 400 * kMiB, {"-m", "crc=0", "-b", "size=2048", "-d", "agcount=5", "-L", "twelve-chars"}, false},
      {"b4096_filled", 320 * kMiB, {"-m", "crc=0", "-L", "XFSFILL"}, true},
      {"b4096_sector4096", 320 * kMiB, {"-m", "crc=0", "-s", "size=4096"}, true},
      {"b4096_8g", 8 * kGiB, {"-m", "crc=0", "-d", "agcount=8"}, false},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = MakeXfs(dir, "read.img", c.bytes, c.options, c.fill);
    const auto sb = SuperblockFields(image);
    // The device sector is 512 bytes in every case, also for the volume made with 4096-byte
    // sectors. The volume's own sector size is therefore a separate value, checked through
    // XfsSectorSize.
    Opened<XFSProcessor> o(image, 512);
    o.processor.ReadSuperblock();
    // Needs the geometry that ReadSuperblock has just loaded.
    o.processor.ReadControlStructures(0, nullptr);
    const uint64_t blockBytes = Number(sb.at("blocksize"));
    EXPECT_EQ(o.processor.BlockCount(), Number(sb.at("dblocks")));
    EXPECT_EQ(o.processor.SectorsPerBlock(), blockBytes / 512);
    EXPECT_EQ(o.processor.GroupCount(), Number(sb.at("agcount")));
    EXPECT_EQ(o.processor.XfsSectorSize(), Number(sb.at("sectsize")));
    EXPECT_EQ(UuidText(o.processor.VolumeIdentifier()), sb.at("uuid"));
    const auto blkid = Blkid(image);
    EXPECT_EQ(blkid.at("TYPE"), "xfs");
    EXPECT_EQ(LabelOf(o.processor), blkid.count("LABEL") ? blkid.at("LABEL") : "");
    // The log's place as xfs_db converts its group address.
    const std::string daddr =
        ToolOutput({"xfs_db", "-r", "-c", "convert fsblock " + sb.at("logstart") + " daddr", image});
    // logstart carries the group number in its high bits, so it is not a plain block number.
    // xfs_db prints the converted address in parentheses, in 512-byte units. Dividing by the
    // sectors in a block, 8 for 4096-byte blocks, gives the block counted from the start of the
    // volume.
    const uint64_t logSector = Number(daddr.substr(daddr.find('(') + 1));
    EXPECT_EQ(o.processor.LogStart(), logSector / (blockBytes / 512));
    EXPECT_EQ(o.processor.LogBlocks(), Number(sb.at("logblocks")));

    resizer::PartitionInformation record;
    o.processor.GetPartitionInformation(record);
    // The superblock's own free count is compared with the one the processor reports; the
    // block-by-block check follows below.
    EXPECT_EQ(record.FreeBlockCount, Number(sb.at("fdblocks")));
    EXPECT_EQ(record.FSType, 9u);
    // Sizes are in device sectors: 81920 blocks of 4096 bytes are 655360 sectors.
    EXPECT_EQ(record.FSSize, Number(sb.at("dblocks")) * (blockBytes / 512));
    EXPECT_EQ(record.JournalSize, Number(sb.at("logblocks")));
    EXPECT_EQ(record.FSOptions, 1024u);

    resizer::Bitmap used;
    o.processor.GetBitmap(used);
    // Fatal, because the loop below uses the bit count as the limit for both arrays.
    ASSERT_EQ(used.BitCount(), o.processor.BlockCount());
    uint64_t outside = 0;
    // Gives one byte for each block, non-zero when xfs_db lists it as free. The listing names
    // blocks by group and offset, which is why the group size is passed in.
    const std::vector<uint8_t> free = FreeBlocks(image, Number(sb.at("agblocks")), used.BitCount(), outside);
    EXPECT_EQ(outside, 0u) << "xfs_db lists blocks past the volume";
    // Compared a byte of bits at a time; the first few differences named.
    uint64_t mismatches = 0;
    const uint8_t* bits = used.Bytes();
    for (uint32_t b = 0; b < used.BitCount(); ++b) {
      // The lowest bit comes first: block 10 is bit 2 of byte 1.
      const bool isUsed = (bits[b >> 3] >> (b & 7)) & 1;
      // The two sources have opposite meanings, so equal values are the mismatch: a block both
      // used and free, or neither. The counter only moves on a mismatch, because the second
      // operand is not evaluated otherwise.
      if (isUsed == (free[b] != 0) && mismatches++ < 5) ADD_FAILURE() << "block " << b << " listed free " << int{free[b]};
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(o.Writes(), 0u);
  }
}

// Each volume is tried twice, once directly through the processor and once through detection. The
// hash at the end covers both.
TEST(XfsRead, RefusesVersion5LargeBlocksAndOtherSectorSizesWithoutWriting) {
  const TestSupport::TempDir dir("corvane-xfs-refuse");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    uint32_t deviceSector;
    uint32_t code;
    bool inSuperblock;
  };
  // The last case is a volume the read test accepts on a device with 512-byte sectors; here only
  // the device's sector size differs. The first case takes the defaults of mkfs.xfs, which make a
  // version 5 volume.
  const std::vector<Case> cases = {
      {"defaults_v5", {}, 512, resizer::UnsupportedFSVersion::kCode, true},
      {"block_8192", {"-m", "crc=0", "-b", "size=8192"}, 512, resizer::InvalidFileSystem::kCode, false},
      {"disk_sector_4096", {"-m", "crc=0", "-s", "size=4096"}, 4096, resizer::InvalidFileSystem::kCode, false},
  };
  resizer::RegisterProcessors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = MakeXfs(dir, "refuse.img", 320 * kMiB, c.options, false);
    const std::string before = Sha256(image);
    {
      Opened<XFSProcessor> o(image, c.deviceSector);
      try {
        o.processor.ReadSuperblock();
        ADD_FAILURE() << "read";
      } catch (const resizer::ErrorInSuperblock& e) {
        EXPECT_TRUE(c.inSuperblock);
        EXPECT_EQ(e.Code(), c.code);
      } catch (const Common::Error& e) {
        EXPECT_FALSE(c.inSuperblock);
        EXPECT_EQ(e.Code(), c.code) << TextOf(e);
      }
      // The inner block ends after this, so the processor and its disk are gone before detection
      // opens the image again.
      EXPECT_EQ(o.Writes(), 0u);
    }
    // Detection over every kind: version 5 stops it with its error, the
    // others fall through to a raw volume.
    TestSupport::FileSimpleDisk disk(image, c.deviceSector, false);
    resizer::PartitionInformation record;
    record.Drive = &disk;
    record.SectorSize = c.deviceSector;
    record.Size = disk.GetMaxAbsSector() + 1;
    record.CandidateTypes = 0x1FFFFE;
    const Common::Error e = resizer::ReadInformation(record);
    if (c.inSuperblock) {
      EXPECT_EQ(e.Code(), c.code) << TextOf(e);
    } else {
      // Which kind is reported instead does not matter here, only that the volume is not taken for
      // XFS.
      EXPECT_NE(record.FSType, 9u) << TextOf(e);
    }
    EXPECT_EQ(Sha256(image), before);
  }
}

// Pokes big-endian fields of the 320 MiB, 4096-byte-block volume.
struct Poke {
  // A byte position in the whole image, not within a group.
  uint64_t offset;
  uint32_t width;
  uint64_t value;
};

void Apply(const std::string& image, const std::vector<Poke>& pokes) {
  // XFS stores its numbers big-endian, hence the BE writers. A one-byte poke takes the zero the
  // buffer starts with, which is what the case that clears byte 124 needs. Pokes are applied in
  // order.
  for (const Poke& p : pokes) {
    std::vector<uint8_t> bytes(p.width);
    if (p.width == 2) Common::PutBE16(bytes.data(), static_cast<uint16_t>(p.value));
    if (p.width == 4) Common::PutBE32(bytes.data(), static_cast<uint32_t>(p.value));
    if (p.width == 8) Common::PutBE64(bytes.data(), p.value);
    WriteBytes(image, p.offset, bytes);
  }
}

// One volume serves all cases. Each case changes a few bytes, expects either of the two reads to
// throw, and puts the bytes back.
TEST(XfsRead, DamagedHeadersAndTreesAreClearErrorsWithoutAWrite) {
  const TestSupport::TempDir dir("corvane-xfs-bad");
  const std::string pristine = MakeXfs(dir, "pristine.img", 320 * kMiB, {"-m", "crc=0", "-d", "agcount=4"}, true);
  const auto sb = SuperblockFields(pristine);
  // The offsets and the numbers in the cases are worked out for 4096-byte blocks: 320 MiB are
  // 81920 blocks, or 20480 in each of the 4 groups. Another block size would make the pokes hit
  // unrelated bytes.
  ASSERT_EQ(Number(sb.at("blocksize")), 4096u);
  // Group 1's header and its by-number root (a leaf at level 0).
  const uint64_t group1 = Number(sb.at("agblocks")) * 4096;
  // The group's free-space header lies in its second 512-byte sector, behind the group's copy of
  // the superblock.
  const uint64_t agf = group1 + 512;
  const std::vector<uint8_t> header = ReadBytes(pristine, agf, 64);
  // Bytes 16 to 19 of the header hold the root's block number counted from the start of the group,
  // so the group's own offset has to be added.
  const uint64_t root = group1 + uint64_t{Common::GetBE32(header.data() + 16)} * 4096;
  struct Case {
    const char* name;
    std::vector<Poke> pokes;
    uint32_t code;
    const char* text;  // part of the text, for internal errors
  };
  const uint32_t kVersion = resizer::UnsupportedFSVersion::kCode;
  const uint32_t kInternal = resizer::kInternalErrorCode;
  // Offsets below 512 lie in the primary superblock. In child_cycle an interior block of 4096
  // bytes holds (4096 - 16) / 12 = 340 entries, so its child pointers start at 16 + 8 * 340 = 2736
  // behind the 8-byte keys; the first one is set to the root's own number. In
  // more_blocks_than_groups, 81921 is one block beyond four groups of 20480. larger_than_placement
  // has code 0 here, because its expected code is chosen in the handler below.
  const std::vector<Case> cases = {
      {"external_log", {{48, 8, 0}}, kVersion, nullptr},
      {"version_5", {{100, 2, 0xb4a5}}, kVersion, nullptr},
      {"no_groups", {{88, 4, 0}}, kVersion, nullptr},
      {"inode_size_128", {{104, 2, 128}}, kVersion, nullptr},
      {"more_blocks_than_groups", {{8, 8, 4 * 20480 + 1}}, kVersion, nullptr},
      {"log_past_the_end", {{96, 4, 81920}}, kInternal, "Invalid journal position"},
      {"larger_than_placement", {{8, 8, 81920}, {84, 4, 40960}, {88, 4, 2}, {124, 1, 0}}, 0, nullptr},
      {"group_header_magic", {{agf, 4, 0x58414747}}, kVersion, nullptr},
      {"tree_magic", {{root, 4, 0x41425443}}, kInternal, "Bad magic in XFS SBtree block"},
      {"record_count_past_the_block", {{root + 6, 2, 0xFFFF}}, kInternal, "record count"},
      {"too_many_levels", {{agf + 28, 4, 10}}, kVersion, nullptr},
      {"level_mismatch", {{agf + 28, 4, 2}}, kInternal, "level"},
      // An interior root whose only child is itself.
      {"child_cycle", {{agf + 28, 4, 2}, {root + 4, 2, 1}, {root + 6, 2, 1}, {root + 16 + 8 * 340, 4, Common::GetBE32(header.data() + 16)}}, kInternal, "block number"},
      {"free_extent_past_the_volume", {{root + 16, 4, 20000}, {root + 20, 4, 0x7FFFFFFF}}, kInternal, nullptr},
      {"group_lengths_short", {{agf + 12, 4, 20479}}, resizer::InvalidPartitionSize::kCode, nullptr},
      {"root_in_free_space", {{agf + 20, 4, 5000}}, resizer::CorruptBlockBitmap::kCode, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& image = pristine;
    // Each case starts from the untouched volume: its bytes go back after.
    std::vector<std::vector<uint8_t>> saved;
    // All originals are read before the first poke is applied, so what is saved is the untouched
    // volume.
    for (const Poke& p : c.pokes) saved.push_back(ReadBytes(image, p.offset, p.width));
    // Putting the bytes back in a destructor makes it happen on every way out of the loop body,
    // also when a tool or a read throws. It is declared before the processor, so the processor and
    // its disk are gone by the time the bytes are written.
    struct Restore {
      const std::string& image;
      const std::vector<Poke>& pokes;
      const std::vector<std::vector<uint8_t>>& saved;
      ~Restore() {
        for (size_t i = pokes.size(); i > 0; --i) WriteBytes(image, pokes[i - 1].offset, saved[i - 1]);
      }
    } restore{image, c.pokes, saved};
    // Comes after the guard exists, so a failure between two pokes is undone as well.
    Apply(image, c.pokes);
    uint64_t placement = 0;
    // One sector less than the 81920 * 8 = 655360 the volume needs. The pokes of this case leave
    // the total as it was, two groups of 40960 blocks, so only the placement is too small.
    if (std::string(c.name) == "larger_than_placement") placement = 81920 * 8 - 1;
    // This places the processor on the whole image; the one case with a smaller placement
    // overrides that before anything is read.
    Opened<XFSProcessor> o(image, 512);
    if (placement != 0)
      o.processor.SetPlacement(&o.disk, 512, 0, placement, nullptr, nullptr, nullptr, nullptr);
    try {
      o.processor.ReadSuperblock();
      o.processor.ReadControlStructures(0, nullptr);
      // Reached only if both reads accept the damage. It does not matter which of the two throws.
      ADD_FAILURE() << "read";
    } catch (const Common::Error& e) {
      const uint32_t code = placement != 0 ? resizer::InvalidPartitionSize::kCode : c.code;
      EXPECT_EQ(e.Code(), code) << TextOf(e);
      // The internal errors share one code, so part of the text is needed to tell which check
      // refused the volume.
      if (c.text != nullptr) EXPECT_NE(TextOf(e).find(c.text), std::string::npos) << TextOf(e);
    }
    EXPECT_EQ(o.Writes(), 0u);
  }
}

// The volume keeps its own size inside the larger partition. The copy is judged by xfs_repair, by
// the file listing and by the free count, each against the source.
TEST(XfsCopy, ALargerPartitionGetsTheSameFilesAndPassesXfsRepair) {
  const TestSupport::TempDir dir("corvane-xfs-copy");
  for (const char* block : {"size=1024", "size=4096"}) {
    SCOPED_TRACE(block);
    const std::string source = MakeXfs(dir, "source.img", 320 * kMiB, {"-m", "crc=0", "-b", block, "-L", "COPYME"}, true);
    const std::string sourceHash = Sha256(source);
    const std::string target = dir / "target.img";
    MakeSparse(target, 400 * kMiB);
    {
      resizer::RegisterProcessors();
      TestSupport::FileSimpleDisk from(source, 512, false);
      TestSupport::FileSimpleDisk to(target, TestSupport::ScratchDisk(512));
      // The destination starts at 1 MiB and is 380 MiB long, 60 MiB more than the source needs,
      // and it ends inside the 400 MiB image.
      resizer::PartitionInformation destination = Region(to, 2048, 380 * kMiB / 512, 9);
      resizer::OperationParameters parameters(9);
      uint8_t damaged = 0;
      const Common::Error e = resizer::Resize(destination, Region(from, 0, 320 * kMiB / 512, 9), parameters, &damaged);
      ASSERT_FALSE(e.Failed()) << TextOf(e);
      EXPECT_EQ(damaged, 0);
      // A copy to a smaller placement is refused.
      resizer::PartitionInformation small = Region(to, 2048, 320 * kMiB / 512 - 1, 9);
      // 655359 sectors are one short of the source's 655360, the closest a placement can come to
      // fitting.
      EXPECT_EQ(resizer::Resize(small, Region(from, 0, 320 * kMiB / 512, 9), parameters, &damaged).Code(),
                resizer::ResizeImpossible::kCode);
    }
    EXPECT_EQ(Sha256(source), sourceHash);
    const std::string copy = dir / "copy.img";
    // Takes 320 MiB, the volume's size, and not the 380 MiB of the partition. conv=sparse leaves
    // runs of zeros as holes.
    ToolOutput({"dd", "if=" + target, "of=" + copy, "bs=1M", "skip=1", "count=320", "conv=sparse", "status=none"});
    EXPECT_EQ(RepairComplaints(copy), "");
    EXPECT_EQ(Listing(copy), Listing(source));
    EXPECT_EQ(Blkid(copy).at("LABEL"), "COPYME");
    // Both outputs are compared as text, which works because xfs_db prints the field in the same
    // form for both images.
    EXPECT_EQ(ToolOutput({"xfs_db", "-r", "-c", "sb 0", "-c", "p fdblocks", copy}),
              ToolOutput({"xfs_db", "-r", "-c", "sb 0", "-c", "p fdblocks", source}));
  }
}

TEST(XfsLabel, ThePrimarySuperblockGetsTheLabelAndXfsRepairStaysClean) {
  const TestSupport::TempDir dir("corvane-xfs-label");
  struct Case {
    const char* label;
    const char* field;
  };
  // xfs_db prints unused bytes of the 12-byte name as \000, so NEW is followed by nine of them.
  // They also prove that the rest of the field was cleared. The longest label is cut to its first
  // 12 characters.
  const std::vector<Case> cases = {
      {"NEW", "fname = \"NEW\\000\\000\\000\\000\\000\\000\\000\\000\\000\"\n"},
      {"exactly12chr", "fname = \"exactly12chr\"\n"},
      {"longer-than-twelve", "fname = \"longer-than-\"\n"},
  };
  for (const char* sector : {"size=512", "size=4096"}) {
    const std::string image = MakeXfs(dir, "label.img", 320 * kMiB, {"-m", "crc=0", "-s", sector, "-L", "OLD"}, true);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(sector) + " " + c.label);
      // Read before each relabel from the superblock copy in group 1, to be compared with the same
      // copy afterwards.
      const std::string secondary =
          ToolOutput({"xfs_db", "-r", "-c", "sb 1", "-c", "p fname", image});
      ASSERT_FALSE(Relabel(image, 512, 9, c.label).Failed());
      EXPECT_EQ(Fname(image), c.field);
      EXPECT_EQ(Blkid(image).at("LABEL"), std::string(c.label).substr(0, 12));
      // The relabels build on one another in the same image, so one run of xfs_repair after the
      // last covers them all. Comparing addresses works because c is a reference into the vector.
      if (&c == &cases.back()) EXPECT_EQ(RepairComplaints(image), "");
      // Only the primary changes.
      EXPECT_EQ(ToolOutput({"xfs_db", "-r", "-c", "sb 1", "-c", "p fname", image}), secondary);
    }
  }
}

// Joins what blkid, xfs_repair and the processor say into one string, so an image on which they
// disagree, or which needs repair, cannot pass for the old or the new state.
TestSupport::PowerCutReader XfsReader() {
  return {"blkid, xfs_repair and our read", [](const std::string& image) {
            TestSupport::PartitionSet set;
            const auto b = Blkid(image);
            std::string text = "label=" + (b.count("LABEL") ? b.at("LABEL") : std::string("-"));
            text += " repair=" + RepairComplaints(image);
            Opened<XFSProcessor> o(image, 512);
            try {
              o.processor.ReadSuperblock();
              text += " ours=" + LabelOf(o.processor);
            } catch (const Common::Error& e) {
              // An unreadable image is a result to compare as well, so the error's text takes the
              // label's place.
              text += " ours: " + TextOf(e);
            }
            set.insert(text);
            return set;
          }};
}

TEST(XfsPowerCuts, ARelabelLeavesTheOldOrTheNewLabel) {
  const TestSupport::TempDir dir("corvane-xfs-cuts");
  const std::string image = MakeXfs(dir, "cut.img", 320 * kMiB, {"-m", "crc=0", "-L", "OLD"}, false);
  // 320 MiB / 512 = 655360 sectors, the whole image.
  const TestSupport::PowerCutEdit edit = RelabelEdit<XFSProcessor>(image, 512, 320 * kMiB / 512, "NEW");
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {XfsReader()});
  EXPECT_TRUE(report.problems.empty()) << Problems(report);
  // The new label has to reach the disk in a single write request, so no cut can fall between two
  // parts of the change.
  EXPECT_EQ(report.writes, 1u);
}

}  // namespace
