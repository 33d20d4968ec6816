// The journal writer's transactions as e2fsck replays them: over journals
// of each kind of tag and checksum (the journal superblock's features set
// by the test where mkfs makes none), a committed transaction of two blocks,
// one of them beginning with the journal's magic, is replayed by e2fsck -fy
// onto its home blocks whole; the volume checks clean after.
#include <gtest/gtest.h>

#include <ext2fs/ext2fs.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "fsdrivers/extfs/extfs_journal.h"
#include "tests/fsdrivers/extfs/extfs_write_support.h"
#include "tests/support/process.h"

namespace {

using namespace ExtfsTest;

struct JournalCase {
  const char* what;
  std::vector<std::string> mkfs;
  uint32_t compat, incompat;  // set on the journal superblock
};

// The volume block of each journal block, from debugfs's listing of the
// journal inode ("(0-11):562-573, (IND):574, ...").
std::vector<uint64_t> JournalBlocks(const std::string& image) {
  const std::string listing = Debugfs(image, "stat <8>");
  std::vector<uint64_t> blocks;
  static const std::regex kRun("\\(([0-9]+)(?:-([0-9]+))?\\):([0-9]+)(?:-([0-9]+))?");
  for (auto it = std::sregex_iterator(listing.begin(), listing.end(), kRun); it != std::sregex_iterator(); ++it) {
    const uint64_t first = std::stoull((*it)[1]);
    const uint64_t last = (*it)[2].matched ? std::stoull((*it)[2]) : first;
    const uint64_t at = std::stoull((*it)[3]);
    if (blocks.size() < last + 1) blocks.resize(last + 1, 0);
    for (uint64_t l = first; l <= last; ++l) blocks[l] = at + (l - first);
  }
  return blocks;
}

// An ext3 image of 1 KiB blocks, and its journal's blocks.
std::vector<uint64_t> MakeExt3(const std::string& image, uint64_t bytes) {
  Make(image, bytes, {"mkfs.ext3", "-b", "1024"});
  return JournalBlocks(image);
}

Bytes ReadBlock(const std::string& image, uint64_t block, uint32_t size) {
  Bytes b(size);
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(block * size));
  in.read(reinterpret_cast<char*>(b.data()), size);
  return b;
}

TEST(ExtfsJournal, ATransactionOfEachKindOfJournalReplaysWhole) {
  const std::vector<JournalCase> cases = {
      {"32-bit tags", {"mkfs.ext3"}, 0, 0},
      {"64-bit tags", {"mkfs.ext3"}, 0, 0x2},
      {"the whole-transaction checksum", {"mkfs.ext3"}, 0x1, 0},
      {"checksums v2", {"mkfs.ext4", "-O", "metadata_csum"}, 0, 0x8},
      {"checksums v3, 64-bit tags", {"mkfs.ext4", "-O", "metadata_csum,64bit"}, 0, 0x10 | 0x2},
  };
  TestSupport::TempDir dir("extfs-journal");
  for (const JournalCase& c : cases) {
    for (const uint32_t blockSize : {1024u, 4096u}) {
      SCOPED_TRACE(std::string(c.what) + ", blocks of " + std::to_string(blockSize));
      const std::string image = dir / "j.img";
      std::vector<std::string> mkfs = c.mkfs;
      mkfs.insert(mkfs.end(), {"-b", std::to_string(blockSize)});
      Make(image, 16ull << 20, mkfs);
      const std::vector<uint64_t> blocks = JournalBlocks(image);
      ASSERT_GE(blocks.size(), 1024u);
      Bytes sb = ReadBlock(image, blocks[0], blockSize);
      Common::PutBE32(sb.data() + 0x24, Common::GetBE32(sb.data() + 0x24) | c.compat);
      Common::PutBE32(sb.data() + 0x28, Common::GetBE32(sb.data() + 0x28) | c.incompat);
      if (c.incompat & 0x18) {
        sb[0x50] = 4;  // crc32c
        Common::PutBE32(sb.data() + 0xFC, 0);
        Common::PutBE32(sb.data() + 0xFC, ext2fs_crc32c_le(~0u, sb.data(), 1024));
      }
      WriteAt(image, sb, static_cast<off_t>(blocks[0] * blockSize), false);
      ASSERT_EQ(FsckProblems(image), "") << "the journal as the test set it";
      // Two free blocks get the logged bytes.
      const std::string found = Debugfs(image, "ffb 2 " + std::to_string(8192 / (blockSize / 1024) + 100));
      std::smatch m;
      ASSERT_TRUE(std::regex_search(found, m, std::regex("found: ([0-9]+) ([0-9]+)"))) << found;
      const uint64_t homes[2] = {std::stoull(m[1]), std::stoull(m[2])};
      Bytes copies[2] = {Random(blockSize, 11), Random(blockSize, 12)};
      Common::PutBE32(copies[1].data(), 0xC03B3998);
      extfs::JournalLog log(sb.data(), blockSize, blocks);
      ASSERT_TRUE(log.Writable());
      ASSERT_FALSE(log.HoldsLog());
      const std::vector<extfs::JournalWrite> body = log.Body({{homes[0], copies[0].data()}, {homes[1], copies[1].data()}});
      ASSERT_EQ(body.size(), 3u);
      // The copy starting with the magic is logged with its first word cleared.
      EXPECT_EQ(Common::GetBE32(body[2].bytes.data()), 0u);
      for (const extfs::JournalWrite& w : body) WriteAt(image, w.bytes, static_cast<off_t>(w.block * blockSize), false);
      const extfs::JournalWrite commit = log.Commit(1700000000, 5);
      WriteAt(image, commit.bytes, static_cast<off_t>(commit.block * blockSize), false);
      const extfs::JournalWrite started = log.Started();
      WriteAt(image, started.bytes, static_cast<off_t>(started.block * blockSize), false);
      const TestSupport::RunResult replay = TestSupport::RunProgram({"e2fsck", "-fy", image});
      EXPECT_LE(replay.status, 1) << replay.out << replay.err;
      EXPECT_EQ(replay.out.find("corrupt"), std::string::npos) << replay.out;
      EXPECT_EQ(replay.out.find("abort"), std::string::npos) << replay.out;
      EXPECT_EQ(ReadBlock(image, homes[0], blockSize), copies[0]) << replay.out;
      EXPECT_EQ(ReadBlock(image, homes[1], blockSize), copies[1]) << replay.out;
      EXPECT_EQ(FsckProblems(image), "");
      // The emptied superblock names no log and the next sequence.
      const extfs::JournalWrite emptied = log.Emptied();
      EXPECT_EQ(Common::GetBE32(emptied.bytes.data() + 0x1C), 0u);
      EXPECT_EQ(Common::GetBE32(emptied.bytes.data() + 0x18), Common::GetBE32(sb.data() + 0x18) + 1);
    }
  }
}

// A journal of a few blocks: a transaction takes at most what fits beside
// its descriptors and commit block, and a body of that many stays inside
// the log.
TEST(ExtfsJournal, TheMostATransactionLogsFitsTheJournal) {
  for (const uint32_t length : {4u, 9u, 40u, 300u}) {
    SCOPED_TRACE(length);
    const uint32_t blockSize = 1024;
    Bytes sb(blockSize, 0);
    Common::PutBE32(sb.data(), 0xC03B3998);
    Common::PutBE32(sb.data() + 4, 4);
    Common::PutBE32(sb.data() + 0x0C, blockSize);
    Common::PutBE32(sb.data() + 0x10, length);
    Common::PutBE32(sb.data() + 0x14, 1);
    Common::PutBE32(sb.data() + 0x18, 7);
    std::vector<uint64_t> blocks;
    for (uint32_t i = 0; i < length; ++i) blocks.push_back(1000 + i);
    extfs::JournalLog log(sb.data(), blockSize, blocks);
    ASSERT_TRUE(log.Writable());
    const size_t most = log.MostLogged();
    ASSERT_GT(most, 0u);
    std::vector<Bytes> copies;
    for (size_t i = 0; i < most; ++i) copies.push_back(Random(blockSize, static_cast<uint32_t>(i)));
    std::vector<extfs::LoggedBlock> logged;
    for (size_t i = 0; i < most; ++i) logged.push_back({5000 + i, copies[i].data()});
    const std::vector<extfs::JournalWrite> body = log.Body(logged);
    // Descriptors and copies, then the commit block, all within the log.
    const extfs::JournalWrite commit = log.Commit(0, 0);
    EXPECT_LT(commit.block, 1000u + length);
    EXPECT_EQ(commit.block, body.back().block + 1);
    EXPECT_GE(body.front().block, 1001u);
    // One more would not have fitted: the log holds exactly its length.
    const size_t perDescriptor = 1 + (blockSize - 12 - 8 - 16) / 8;
    const size_t descriptors = (most + 1 + perDescriptor - 1) / perDescriptor;
    EXPECT_GT(most + 1 + descriptors + 1, length - 1u);
    // One more than that is refused rather than run past the log's end.
    copies.push_back(Random(blockSize, 999));
    logged.push_back({9999, copies.back().data()});
    EXPECT_TRUE(log.Body(logged).empty());
  }
}


// A journal shorter than a change's metadata: the change lands as several
// transactions in the order of its write classes, each replayable, and the
// volume ends as one change in a single transaction would leave it.
TEST(ExtfsJournal, AChangeBiggerThanTheJournalLandsAsSeveralTransactions) {
  TestSupport::TempDir dir("extfs-journal-split");
  const std::string image = dir / "split.img";
  const std::vector<uint64_t> blocks = MakeExt3(image, 16ull << 20);
  ASSERT_FALSE(blocks.empty());
  // Six blocks: a descriptor, three copies and the commit block after the superblock.
  Bytes sb = ReadBlock(image, blocks[0], 1024);
  Common::PutBE32(sb.data() + 0x10, 6);
  WriteAt(image, sb, static_cast<off_t>(blocks[0] * 1024), false);
  ASSERT_EQ(FsckProblems(image), "");
  const Bytes data = Random(40000, 3);
  uint32_t transactions = 0;
  {
    WriteSession s(image);
    ASSERT_TRUE(s.Ok());
    ASSERT_TRUE(s.Driver().Journaled());
    EXPECT_EQ(s.Mkdir(u"/d"), 0u);
    EXPECT_EQ(s.Put(u"/d/f", data), 0u);
    EXPECT_EQ(s.Flush(), 0u);
    transactions = s.Driver().Transactions();
  }
  // The mkdir and the file, each of more blocks than three.
  EXPECT_GE(transactions, 4u);
  EXPECT_EQ(FsckProblems(image), "");
  EXPECT_EQ(DebugfsCat(image, "/d/f"), Text(data));
  const std::string state = Debugfs(image, "logdump");
  EXPECT_NE(state.find("Journal starts at block 0"), std::string::npos) << state;
}

// Fails the first write to one stretch of sectors; the rest go through.
class FailsOnce : public TestSupport::FileSimpleDisk {
 public:
  FailsOnce(const std::string& image, uint64_t first, uint64_t count)
      : FileSimpleDisk(image, 512, true), first_(first), count_(count) {}
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (op == Fdisk::DiskOp::Write && !failed_ && first < first_ + count_ && first + count > first_) {
      failed_ = true;
      return Common::Error(COMMON_LINE_TAG, Common::kErrFileWrite, "injected write failure");
    }
    return FileSimpleDisk::IoOp(op, first, buffer, count);
  }

 private:
  uint64_t first_, count_;
  bool failed_ = false;
};

// A step of the log that fails part way (here the superblock naming the
// log's start, after its body and before its commit block) leaves the log
// in a state the driver does not know: the volume takes nothing more, so
// no later change is answered as done while a replay would lose it behind
// the commit that never landed. The volume replays to its old state.
TEST(ExtfsJournal, AFailedLogWriteTakesNoMoreChanges) {
  TestSupport::TempDir dir("extfs-journal-failed");
  const std::string image = dir / "failed.img";
  const std::vector<uint64_t> blocks = MakeExt3(image, 8ull << 20);
  ASSERT_FALSE(blocks.empty());
  const Bytes first = Random(3000, 1), second = Random(5000, 2);
  uint32_t firstFlush = 0, secondPut = 0, secondFlush = 0;
  {
    FailsOnce disk(image, blocks[0] * 2, 2);
    FileSystemMountHandler* h = CreateExtfsHandler(&disk, 0, disk.SectorCount(), 0, nullptr, nullptr, 0);
    ASSERT_NE(h, nullptr);
    h->AddRef();
    Held held(h);
    std::unique_ptr<rio_dir> root(static_cast<extfs::ExtfsDriver*>(h)->OpenRoot());
    EntryOps ops(root.get());
    uint32_t batch[4] = {ControlCode('B', 'T', 'C', 'H'), 0, 0, 0};
    ops.Root().Control(batch);
    (void)ops.Code();
    if (ops.Put(u"/first", first) == 0) firstFlush = ops.Flush();
    secondPut = ops.Put(u"/second", second);
    if (secondPut == 0) secondFlush = ops.Flush();
  }
  EXPECT_NE(firstFlush, 0u);
  EXPECT_TRUE(secondPut != 0 || secondFlush != 0) << "the second change was answered as done";
  EXPECT_EQ(ProblemsAfterReplay(image), "");
  EXPECT_EQ(Debugfs(image, "ls /").find("second"), std::string::npos);
}

}  // namespace
