// Unclean ext3 volumes made with debugfs's journal writer: every block read
// through the journal equals a copy that e2fsck replayed, and the source
// stays untouched.
#include <gtest/gtest.h>

#include <boost/crc.hpp>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/ext2/block_remap_disk.h"
#include "resizer/ext2/ext3_processor.h"
#include "resizer/framework/containers.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "tests/resizer/ext2/ext2_test_support.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace Ext2TestSupport;

// Compares the library's view of an unclean ext3 volume with a copy replayed by e2fsck. Debugfs
// logs transactions into a fresh image, the image is copied, and e2fsck replays the copy. The
// original is then read through the processor and through the replay disk, with its hash checked
// before the move home is asked for. Further tests set the recovery flag over an empty log and add
// commit checksums by hand. Blocks that e2fsck rewrites for its own reasons are left out of the
// comparison by byte range.
constexpr uint64_t kMiB = 1024 * 1024;

// Makes repeatable contents from a seed. With magicFirst the block opens with the journal's own
// magic number, so the log cannot hold it as it is: the writer must escape it and the reader must
// put the four bytes back.
void WriteBlockFile(const std::string& path, uint32_t size, uint32_t seed, bool magicFirst) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, since the low bits of such a generator repeat after a few steps.
    b = static_cast<uint8_t>(x >> 16);
  }
  if (magicFirst) Common::PutBE32(bytes.data(), 0xC03B3998);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), size);
}

// Runs debugfs -w with the commands, one a line.
void Journal(const std::string& image, const std::string& dir, const std::string& commands) {
  const std::string file = dir + "/commands";
  // The temporary stream is closed at the end of this statement, so the commands are on disk
  // before debugfs starts.
  std::ofstream(file) << commands;
  const TestSupport::RunResult r = TestSupport::RunProgram({"debugfs", "-w", "-f", file, image});
  ASSERT_EQ(r.status, 0) << r.err;
}

struct Opened {
  // Takes the steps of opening in the order they depend on each other, with the replay last. A
  // failure leaves as an exception. The disk is declared before the processor, which keeps a
  // pointer to it and so must go first.
  explicit Opened(const std::string& path) : disk(path, 512, false) {
    processor.SetPlacement(&disk, 512, 0, disk.SectorCount(), nullptr, nullptr, nullptr, nullptr);
    processor.ReadSuperblock();
    processor.ReadGroupDescriptors();
    processor.ReplayJournal();
  }
  TestSupport::FileSimpleDisk disk;
  resizer::Ext3fsProcessor processor;
};

// Bytes that may differ from e2fsck's replayed copy: RECOVER, and the
// write time and written kilobytes e2fsck stamps when it writes the
// superblock back.
bool Stamped(uint64_t at) {
  // Byte 1120 is 1024 + 96, the low byte of the feature word that holds RECOVER.
  return at == 1120 || (at >= 1024 + 48 && at < 1024 + 52) || (at >= 1024 + 376 && at < 1024 + 384);
}

// The first byte at which `ours` (starting at byte `offset` of the volume)
// differs from the file, outside the bytes skipped; -1 when none.
int64_t FirstDifference(const uint8_t* ours, const std::string& file, uint64_t offset, uint64_t length,
                        uint64_t skipFrom, uint64_t skipLength, bool skipStamps) {
  const std::vector<uint8_t> theirs = ReadBytes(file, offset, length);
  // The index counts from the start of the buffer, while the skipped ranges are in bytes of the
  // volume. A skipLength of 0 skips nothing.
  for (uint64_t i = 0; i < length; ++i) {
    const uint64_t at = offset + i;
    if ((at >= skipFrom && at < skipFrom + skipLength) || (skipStamps && Stamped(at))) continue;
    if (ours[i] != theirs[i]) return static_cast<int64_t>(at);
  }
  return -1;
}

// The homes are the blocks expected to be remapped once the log is read, in ascending order and
// each named once, however often it was logged.
struct JournalCase {
  const char* name;
  uint32_t blockSize;
  // debugfs commands; B1..B4 name block files of the volume's block size.
  std::string commands;
  std::vector<uint32_t> homes;
};

class UncleanVolumes : public ::testing::TestWithParam<JournalCase> {};

TEST_P(UncleanVolumes, ReadThroughTheJournalEqualsAReplayedCopy) {
  const JournalCase& c = GetParam();
  TestSupport::TempDir dir("ext2-journal");
  const std::string image =
      MakeImage(dir.Path(), "unclean", 32 * kMiB, {"-t", "ext3", "-b", std::to_string(c.blockSize), "-I", "128"});
  // Two blocks long, because some commands log two blocks from one file. Only B4 starts with the
  // magic number.
  for (uint32_t i = 1; i <= 4; ++i)
    WriteBlockFile(dir.Path() + "/B" + std::to_string(i), 2 * c.blockSize, i * 7919, i == 4);
  std::string commands = c.commands;
  // Puts the directory before each file name: "jw -b 20000 B1" becomes "jw -b 20000 <dir>/B1". The
  // name then follows a slash instead of a space, so the next search does not find it again.
  for (size_t at = commands.find(" B"); at != std::string::npos; at = commands.find(" B", at + 2))
    commands.replace(at + 1, 0, dir.Path() + "/");
  Journal(image, dir.Path(), commands);
  ASSERT_NE(SuperblockWord(image, 96) & 0x4, 0u) << "debugfs left the volume clean";
  const std::string before = Sha256(image);
  const std::string replayed = dir.Path() + "/replayed";
  TestSupport::ToolOutput({"cp", "--sparse=always", image, replayed});
  const TestSupport::RunResult fsck = TestSupport::RunProgram({"e2fsck", "-E", "journal_only", "-y", replayed});
  // Exit status 1 means that e2fsck corrected something, which a replay may do.
  ASSERT_EQ(fsck.status & ~1, 0) << fsck.out << fsck.err;

  std::unique_ptr<Opened> opened;
  try {
    opened.reset(new Opened(image));
  } catch (const Common::Error& e) {
    FAIL() << "the journal read failed: " << TextOf(e);
  }
  resizer::Ext3fsProcessor& p = opened->processor;
  ASSERT_EQ(p.JournalList().CommittedCount(), c.homes.size());
  for (uint32_t i = 0; i < c.homes.size(); ++i) EXPECT_EQ(p.JournalList().GetHome(i), c.homes[i]);
  const uint32_t blocks = p.BlockCount();
  // The replay empties the log, and e2fsck records that in the journal's superblock. The view of
  // the unclean volume still has the old one, so this block is skipped.
  const uint64_t journalSuper = uint64_t{p.JournalSuperblockBlock()} * c.blockSize;
  const uint32_t chunk = 256;
  resizer::Buffer buffer;
  resizer::AllocateAlignedBuffer(buffer, chunk * c.blockSize, 512);
  for (uint32_t first = 0; first < blocks; first += chunk) {
    const uint32_t n = std::min(chunk, blocks - first);
    p.ReadBlocks(first, n, buffer.data);
    const int64_t at = FirstDifference(buffer.data, replayed, uint64_t{first} * c.blockSize, uint64_t{n} * c.blockSize,
                                       journalSuper, c.blockSize, true);
    ASSERT_EQ(at, -1) << "read through the journal differs at byte " << at;
  }
  // The volume checks the same as its replayed copy, and is not written.
  const Read unclean = ReadImage(image, 5, Entry::kCheck);
  ASSERT_FALSE(unclean.error.Failed()) << TextOf(unclean.error);
  const Read clean = ReadImage(replayed, 5, Entry::kCheck);
  ASSERT_FALSE(clean.error.Failed()) << TextOf(clean.error);
  EXPECT_EQ(unclean.record.FreeBlockCount, clean.record.FreeBlockCount);
  EXPECT_EQ(unclean.record.FilesCount, clean.record.FilesCount);
  EXPECT_EQ(Sha256(image), before);

  // The replay disk shows the same, sector by sector; its copies go home
  // only when asked, and then the volume is the replayed copy.
  {
    TestSupport::FileSimpleDisk file(image, TestSupport::ScratchDisk(512));
    resizer::PartitionInformation record;
    record.Drive = &file;
    record.Size = file.SectorCount();
    record.FSType = 5;
    Fdisk::SimpleDisk* device = nullptr;
    const Common::Error error = resizer::GetJournalReplayDisk(record, &device);
    ASSERT_FALSE(error.Failed()) << TextOf(error);
    ASSERT_NE(device, nullptr);
    // The caller owns the device returned. It reads through `file`, which is declared earlier and
    // so outlives it.
    std::unique_ptr<resizer::JournalReplayDisk> disk(static_cast<resizer::JournalReplayDisk*>(device));
    const uint64_t sectors = file.SectorCount();
    const uint64_t step = chunk * c.blockSize / 512;
    for (uint64_t first = 0; first < sectors; first += step) {
      const uint64_t n = std::min(step, sectors - first);
      ASSERT_FALSE(disk->IoOp(Fdisk::DiskOp::Read, first, buffer.data, n).Failed());
      const int64_t at = FirstDifference(buffer.data, replayed, first * 512, n * 512, journalSuper, c.blockSize, true);
      ASSERT_EQ(at, -1) << "the replay disk differs at byte " << at;
    }
    // A read of one sector inside a remapped block.
    const uint64_t inside = uint64_t{c.homes.front()} * (c.blockSize / 512) + c.blockSize / 512 - 1;
    // For home block 20000 of 1024 bytes this is sector 20000 x 2 + 1 = 40001, the last of the
    // block, so the offset within the logged copy has to be right too.
    ASSERT_FALSE(disk->IoOp(Fdisk::DiskOp::Read, inside, buffer.data, 1).Failed());
    EXPECT_EQ(FirstDifference(buffer.data, replayed, inside * 512, 512, 0, 0, false), -1);
    EXPECT_TRUE(disk->IoOp(Fdisk::DiskOp::Write, 0, buffer.data, 1).Failed());
    EXPECT_EQ(Sha256(image), before);
    ASSERT_FALSE(disk->WriteBlocksHome().Failed());
  }
  const uint64_t bytes = FileSize(image);
  const std::vector<uint8_t> after = ReadBytes(image, 0, bytes);
  // The journal's superblock is no longer skipped: after the move home the log must be as empty as
  // e2fsck leaves it.
  EXPECT_EQ(FirstDifference(after.data(), replayed, 0, bytes, 0, 0, true), -1);
  const TestSupport::RunResult check = TestSupport::RunProgram({"e2fsck", "-fn", image});
  EXPECT_EQ(check.status, 0) << check.out;
}

// A revoke cancels copies logged up to and including its own transaction, but not later ones. So
// 20000 stays remapped when logged again after the revoke, and is absent when the revoke comes
// later or in the same transaction. In the last case 5000 is logged twice and must show the
// contents of B3.
INSTANTIATE_TEST_SUITE_P(
    Debugfs, UncleanVolumes,
    ::testing::Values(
        JournalCase{"logged_revoked_logged_again", 1024,
                    "jo\njw -b 20000 B1\njw -b 20001,20002 B2\njw -r 20000\njw -b 20000 B3\njc\n", {20000, 20001, 20002}},
        JournalCase{"revoked_stays_home", 1024, "jo\njw -b 20000,20003 B1\njw -r 20000\njc\n", {20003}},
        JournalCase{"logged_and_revoked_at_once", 1024, "jo\njw -b 20000,20001 -r 20000 B1\njc\n", {20001}},
        JournalCase{"escaped_block", 2048, "jo\njw -b 10000,10001 B4\njc\n", {10000, 10001}},
        JournalCase{"several_transactions", 4096, "jo\njw -b 5000 B1\njw -b 5001 B2\njw -b 5000 B3\njc\n", {5000, 5001}}),
    [](const ::testing::TestParamInfo<JournalCase>& info) { return std::string(info.param.name); });

TEST(Ext2Journal, ACleanJournalLeavesTheVolumeAsItIs) {
  TestSupport::TempDir dir("ext2-clean-journal");
  const std::string image = MakeImage(dir.Path(), "clean", 16 * kMiB, {"-t", "ext3", "-b", "1024"});
  // RECOVER over a journal whose log is empty.
  PutSuperblockWord(image, 96, SuperblockWord(image, 96) | 0x4);
  // The flag must be gone from the superblock held in memory, while the request log shows that
  // nothing was written to the disk.
  Opened opened(image);
  EXPECT_EQ(opened.processor.JournalList().CommittedCount(), 0u);
  EXPECT_EQ(opened.processor.SuperblockImage()[96] & 0x4, 0);
  for (const auto& request : opened.disk.Requests()) EXPECT_EQ(request.op, Fdisk::DiskOp::Read);
}

}  // namespace

namespace {

// A transaction whose commit block carries the checksum of its blocks is
// replayed as e2fsck replays it; with a wrong checksum it is refused.
TEST(Ext2Journal, CommitChecksumsAreVerified) {
  for (const bool corrupt : {false, true}) {
    TestSupport::TempDir dir("ext2-journal-crc");
    const std::string image = MakeImage(dir.Path(), "crc", 16 * kMiB, {"-t", "ext3", "-b", "1024"});
    WriteBlockFile(dir.Path() + "/B1", 1024, 17, false);
    Journal(image, dir.Path(), "jo\njw -b 9000 " + dir.Path() + "/B1\njc\n");
    // Journal blocks 0 (superblock), 1 (descriptor), 2 (the copy), 3 (commit).
    std::vector<uint64_t> at;
    for (uint32_t j = 0; j < 4; ++j) {
      // Inode 8 is the journal. Its blocks are looked up one by one instead of being taken as
      // consecutive.
      std::istringstream one(TestSupport::RunProgram({"debugfs", "-R", "bmap <8> " + std::to_string(j), image}).out);
      uint64_t block = 0;
      one >> block;
      at.push_back(block * 1024);
    }
    ASSERT_EQ(Common::GetBE32(ReadBytes(image, at[3] + 4, 4).data()), 2u) << "no commit block at journal block 3";
    // The journal's checksum is a CRC-32 with the high bit first, started at all ones and with no
    // final inversion. It runs over the descriptor and then the logged copy, in log order.
    boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0, false, false> crc;
    for (const uint64_t offset : {at[1], at[2]}) {
      const std::vector<uint8_t> block = ReadBytes(image, offset, 1024);
      crc.process_bytes(block.data(), block.size());
    }
    std::vector<uint8_t> commit = ReadBytes(image, at[3], 1024);
    // Bytes 12 and 13 of the commit block give the checksum's type, CRC-32, and its size of 4
    // bytes; the value itself is big-endian at byte 16.
    commit[12] = 1;
    commit[13] = 4;
    Common::PutBE32(commit.data() + 16, crc.checksum() ^ (corrupt ? 1u : 0u));
    WriteBytes(image, at[3], commit);
    // The journal must also announce commit checksums in its compatible features, at byte 36 of
    // its superblock.
    std::vector<uint8_t> compat(4);
    Common::PutBE32(compat.data(), 1);
    WriteBytes(image, at[0] + 36, compat);

    const std::string replayed = dir.Path() + "/replayed";
    TestSupport::ToolOutput({"cp", "--sparse=always", image, replayed});
    TestSupport::RunProgram({"e2fsck", "-E", "journal_only", "-y", replayed});
    const Read r = ReadImage(image, 5, Entry::kCheck);
    // e2fsck serves as the reference both ways: it must refuse the wrong checksum and accept the
    // right one, which also confirms the fields filled in by hand.
    if (corrupt) {
      EXPECT_EQ(r.error.Code(), resizer::UnfinishedTransactions::kCode) << TextOf(r.error);
      EXPECT_NE(ReadBytes(replayed, 9000 * 1024, 1024), ReadBytes(dir.Path() + "/B1", 0, 1024))
          << "e2fsck replayed a transaction with a wrong checksum";
      continue;
    }
    ASSERT_FALSE(r.error.Failed()) << TextOf(r.error);
    EXPECT_EQ(ReadBytes(replayed, 9000 * 1024, 1024), ReadBytes(dir.Path() + "/B1", 0, 1024));
    Opened opened(image);
    resizer::Buffer buffer;
    resizer::AllocateAlignedBuffer(buffer, 1024, 512);
    opened.processor.ReadBlocks(9000, 1, buffer.data);
    EXPECT_EQ(FirstDifference(buffer.data, replayed, 9000 * 1024, 1024, 0, 0, false), -1);
  }
}

}  // namespace
