// Journals written in the on-disk layout into mkfs volumes: what the
// reader sees through them, checked against a replay by reiserfsck, and
// the edge cases of mount ids, broken commits and wrapping.
#include <gtest/gtest.h>

#include <memory>

#include "resizer/framework/errors.h"
#include "resizer/reiserfs/reiserfs_processor.h"
#include "tests/resizer/reiserfs/reiserfs_test_support.h"

namespace {

using namespace ReiserTestSupport;

// `home` is the volume block that `content` replaces on replay; `content` must be one whole block.
struct Logged {
  uint32_t home;
  std::vector<uint8_t> content;
};

// One transaction at journal offset `d`; a broken commit carries another id.
void WriteTransaction(const Volume& v, uint32_t d, uint32_t id, uint32_t mount, const std::vector<Logged>& blocks,
                      bool commitMatches = true) {
  // The journal is a ring of n blocks: the description sits at d, the logged blocks follow it and
  // the commit block comes last, all modulo n. With n = 8192, d = 8190 and three blocks, the
  // blocks land at 8191, 0 and 1 and the commit at 2.
  const uint32_t j = v.journalFirst;
  const uint32_t n = v.journalSize;
  std::vector<uint8_t> desc(v.blockSize, 0), commit(v.blockSize, 0);
  Common::PutLE32(desc.data(), id);
  Common::PutLE32(desc.data() + 4, static_cast<uint32_t>(blocks.size()));
  Common::PutLE32(desc.data() + 8, mount);
  std::memcpy(desc.data() + v.blockSize - 12, "ReIsErLB", 8);
  // A commit counts only if it repeats the id and the length of its description, so a different id
  // is enough to make the transaction unfinished.
  Common::PutLE32(commit.data(), commitMatches ? id : id + 100);
  Common::PutLE32(commit.data() + 4, static_cast<uint32_t>(blocks.size()));
  // Home numbers fill the description from byte 12 up to the magic, and the rest go into the
  // commit block from byte 8. For 4096-byte blocks that is 1018 numbers, ending at 12 + 4 * 1018 =
  // 4084, where the magic starts.
  const uint32_t perBlock = (v.blockSize - 24) / 4;
  for (uint32_t i = 0; i < blocks.size(); ++i) {
    if (i < perBlock)
      Common::PutLE32(desc.data() + 12 + 4 * i, blocks[i].home);
    else
      Common::PutLE32(commit.data() + 8 + 4 * (i - perBlock), blocks[i].home);
    v.Put(j + (d + 1 + i) % n, blocks[i].content);
  }
  v.Put(j + d, desc);
  v.Put(j + (d + static_cast<uint32_t>(blocks.size()) + 1) % n, commit);
}

void WriteHeader(const Volume& v, uint32_t lastFlushed, uint32_t firstUnflushed, uint32_t mount) {
  // The header is the block right after the ring. It is read first and just its first 12 bytes are
  // replaced, so the other fields stay as they were.
  std::vector<uint8_t> h = v.Block(v.journalFirst + v.journalSize);
  Common::PutLE32(h.data(), lastFlushed);
  Common::PutLE32(h.data() + 4, firstUnflushed);
  Common::PutLE32(h.data() + 8, mount);
  v.Put(v.journalFirst + v.journalSize, h);
}

std::vector<uint8_t> Relabelled(const Volume& v, const std::string& label) {
  std::vector<uint8_t> s = v.Superblock();
  // Clears the whole 16-byte field first, or a label shorter than the old one would keep its tail.
  // `label` must not be longer than the field.
  std::memset(s.data() + 100, 0, 16);
  std::memcpy(s.data() + 100, label.data(), label.size());
  return s;
}

// The processor holds a plain pointer to the disk. Declared second, it is destroyed first, and as
// the disk is on the heap the pointer survives a move of this struct.
struct Opened {
  std::unique_ptr<TestSupport::FileSimpleDisk> disk;
  std::unique_ptr<resizer::ReiserFSProcessor> p;
};

Opened Open(const std::string& image) {
  Opened o;
  o.disk.reset(new TestSupport::FileSimpleDisk(image, 512, false));
  o.p.reset(new resizer::ReiserFSProcessor());
  o.p->SetPlacement(o.disk.get(), 512, 0, FileSize(image) / 512, nullptr, nullptr, nullptr, nullptr);
  // Reads the superblock at its home place. The label stays the one found there until a test calls
  // ReplayJournal.
  o.p->ReadSuperblock();
  return o;
}

std::string LabelOf(const resizer::ReiserFSProcessor& p) { return Common::ToUtf8(std::u16string(p.Label())); }

// A block as reiserfsck leaves it once it has replayed the journal (it
// writes its own superblock back afterwards, so the superblock is not
// compared this way).
std::vector<uint8_t> ReplayedBlock(const std::string& image, uint32_t block, uint32_t blockSize) {
  const std::string copy = image + ".replayed";
  TestSupport::ToolOutput({"cp", "--sparse=always", image, copy});
  // The check replays into the copy, so the image keeps its pending transactions for later steps
  // of the test. The result of the run is not looked at; the block's content is what counts.
  TestSupport::RunProgram({"reiserfsck", "--check", "-q", "-y", copy}, std::string());
  const std::vector<uint8_t> bytes = ReadBytes(copy, uint64_t{block} * blockSize, blockSize);
  TestSupport::ToolOutput({"rm", "-f", copy});
  return bytes;
}

// The block as our reader sees it through the journal.
std::vector<uint8_t> ThroughJournal(resizer::ReiserFSProcessor& p, uint32_t block) {
  resizer::Buffer buffer;
  resizer::AllocateAlignedBuffer(buffer, p.BlockSize(), 512);
  // Gives the journal's copy only after ReplayJournal has filled the remap table, and before a
  // replay disk has taken that table over.
  p.ReadBlocks(block, 1, buffer.data);
  return std::vector<uint8_t>(buffer.data, buffer.data + p.BlockSize());
}

class ReiserJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test gets a new volume labelled OLD, so the label alone tells whether the superblock
    // came from home or from a transaction.
    image = MakeImage(dir.Path(), "v.img", 64ull << 20, {"-l", "OLD"});
    v.reset(new Volume(image));
  }
  std::vector<uint8_t> Filler(uint8_t b) const { return std::vector<uint8_t>(v->blockSize, b); }
  TestSupport::TempDir dir{"reiserfs-journal"};
  std::string image;
  std::unique_ptr<Volume> v;
};

TEST_F(ReiserJournal, CleanVolumeReplaysNothing) {
  Opened o = Open(image);
  o.p->ReplayJournal();
  // With nothing replayed the mount id is the starting value 10. Otherwise it is one above that of
  // the replayed run, as 3 gives 4 and 12 gives 13 in the tests below.
  EXPECT_EQ(o.p->MountId(), 10u);
  EXPECT_EQ(o.p->RemapTable().CommittedCount(), 0u);
  EXPECT_EQ(o.p->CreateJournalReplayDisk(), nullptr);
}

TEST_F(ReiserJournal, HeaderPathReplaysTheSuperblockAsReiserfsckDoes) {
  const uint32_t free = v->blocks - 1;  // a block no one uses; its copy goes home too
  WriteTransaction(*v, 40, 6, 3, {{v->SuperblockBlock(), Relabelled(*v, "NEW")}, {free - 100, Filler(0xAB)}});
  // Transaction 5 was the last flushed, so replay starts with id 6 at offset 40 under mount id 3.
  // Its two blocks lie at 41 and 42 and its commit at 43, which puts the next description at 44.
  WriteHeader(*v, 5, 40, 3);
  Opened o = Open(image);
  o.p->ReplayJournal();
  EXPECT_EQ(o.p->RemapTable().CommittedCount(), 2u);
  EXPECT_EQ(o.p->LastTransactionId(), 6u);
  EXPECT_EQ(o.p->NextDescriptionOffset(), 44u);
  EXPECT_EQ(o.p->MountId(), 4u);
  EXPECT_EQ(LabelOf(*o.p), "NEW");
  EXPECT_EQ(ThroughJournal(*o.p, free - 100), ReplayedBlock(image, free - 100, v->blockSize));
  // The executor's read takes the journal's label too and writes nothing.
  const Read r = ReadImage(image, 512, true);
  ASSERT_FALSE(r.error.Failed()) << TextOf(r.error);
  EXPECT_EQ(Common::ToUtf8(std::u16string(r.record.VolumeLabel)), "NEW");
  EXPECT_EQ(r.writes, 0u);

  // The home blocks are asked for while the table is still filled; creating the replay disk
  // empties it.
  resizer::NumberArray homes;
  o.p->GetJournalBlocks(homes);
  ASSERT_EQ(homes.Count(), 2u);
  EXPECT_EQ(homes.Get(0), v->SuperblockBlock());
  // The replay disk takes the table; the processor reads home blocks after.
  std::unique_ptr<Fdisk::SimpleDisk> disk(o.p->CreateJournalReplayDisk());
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(o.p->RemapTable().CommittedCount(), 0u);
}

TEST_F(ReiserJournal, RelabelReachesThePendingCopyOfTheSuperblock) {
  WriteTransaction(*v, 40, 6, 3, {{v->SuperblockBlock(), Relabelled(*v, "JOURNAL")}});
  WriteHeader(*v, 5, 40, 3);
  uint64_t writes = 0;
  const Common::Error e = Ext2TestSupport::Relabel(image, kKind, u"LATEST", &writes);
  ASSERT_FALSE(e.Failed()) << TextOf(e);
  // Through the journal, as a mount replays it, and at home.
  const Read r = ReadImage(image, 512, true);
  ASSERT_FALSE(r.error.Failed()) << TextOf(r.error);
  EXPECT_EQ(Common::ToUtf8(std::u16string(r.record.VolumeLabel)), "LATEST");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v->Superblock().data() + 100)), "LATEST");
  // Offset 41 is the logged superblock, right after the description at 40. Were the label changed
  // at home only, the next replay would bring JOURNAL back.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v->Block(v->journalFirst + 41).data() + 100)), "LATEST");
}

TEST_F(ReiserJournal, HeaderPointingAtNoTransactionReplaysNothing) {
  WriteTransaction(*v, 10, 6, 3, {{v->SuperblockBlock(), Relabelled(*v, "NEW")}});
  // The header names offset 20, where no description lies. The complete transaction at 10 must not
  // be picked up instead: a header that names a place is not followed by a scan.
  WriteHeader(*v, 5, 20, 3);
  Opened o = Open(image);
  o.p->ReplayJournal();
  EXPECT_EQ(o.p->RemapTable().CommittedCount(), 0u);
  EXPECT_EQ(LabelOf(*o.p), "OLD");
}

TEST_F(ReiserJournal, ScanFindsTheRunAndTheNewestCopyWins) {
  WriteTransaction(*v, 100, 7, 12, {{v->SuperblockBlock(), Relabelled(*v, "FIRST")}, {v->blocks - 50, Filler(1)}});
  // Starts at 104, right behind the commit at 103, and logs the same two homes again. Four logged
  // blocks thus give two table entries, and the superblock's points to offset 105 instead of 101.
  WriteTransaction(*v, 104, 8, 12, {{v->SuperblockBlock(), Relabelled(*v, "SECOND")}, {v->blocks - 50, Filler(2)}});
  Opened o = Open(image);
  o.p->ReplayJournal();
  EXPECT_EQ(o.p->RemapTable().CommittedCount(), 2u);
  EXPECT_EQ(o.p->RemapTable().GetJournal(0), v->journalFirst + 105);
  EXPECT_EQ(LabelOf(*o.p), "SECOND");
  EXPECT_EQ(o.p->LastTransactionId(), 8u);
  EXPECT_EQ(o.p->MountId(), 13u);
  // reiserfsck replays nothing behind a header that names no transaction;
  // the reader's scan of the whole journal is its own.
  EXPECT_EQ(ThroughJournal(*o.p, v->blocks - 50), Filler(2));
}

TEST_F(ReiserJournal, WrappingTransactionIsPlacedModuloTheJournal) {
  // With the description two blocks before the end, the first logged block takes the last place of
  // the ring, the superblock wraps to offset 0, the third goes to 1 and the commit to 2, so the
  // next description belongs at 3.
  const uint32_t d = v->journalSize - 2;
  WriteTransaction(*v, d, 9, 12,
                   {{v->blocks - 300, Filler(1)}, {v->SuperblockBlock(), Relabelled(*v, "WRAP")}, {v->blocks - 301, Filler(2)}});
  WriteHeader(*v, 8, d, 12);
  Opened o = Open(image);
  o.p->ReplayJournal();
  EXPECT_EQ(LabelOf(*o.p), "WRAP");
  EXPECT_EQ(o.p->NextDescriptionOffset(), 3u);
  const auto found = o.p->RemapTable().FindFrom(v->SuperblockBlock());
  EXPECT_EQ(found.journal, v->journalFirst + 0);
  EXPECT_EQ(ThroughJournal(*o.p, v->blocks - 301), Filler(2));
  EXPECT_EQ(ThroughJournal(*o.p, v->blocks - 301), ReplayedBlock(image, v->blocks - 301, v->blockSize));
}

TEST_F(ReiserJournal, OtherMountIdsAndBrokenCommitsEndTheRun) {
  // Header path: the second transaction of another mount is not replayed.
  WriteTransaction(*v, 40, 6, 3, {{v->SuperblockBlock(), Relabelled(*v, "KEPT")}});
  // Offset 43 and id 7 continue the first transaction exactly, so the mount id is the one thing
  // that can stop the replay here.
  WriteTransaction(*v, 43, 7, 4, {{v->SuperblockBlock(), Relabelled(*v, "DROPPED")}});
  WriteHeader(*v, 5, 40, 3);
  {
    Opened o = Open(image);
    o.p->ReplayJournal();
    EXPECT_EQ(LabelOf(*o.p), "KEPT");
    EXPECT_EQ(o.p->LastTransactionId(), 6u);
  }
  // Scan path: a broken commit makes it and every later id invalid.
  WriteHeader(*v, 0, 0, 0);
  WriteTransaction(*v, 200, 20, 15, {{v->SuperblockBlock(), Relabelled(*v, "GOOD")}});
  WriteTransaction(*v, 203, 21, 15, {{v->SuperblockBlock(), Relabelled(*v, "BROKEN")}}, false);
  // Complete and of the same mount, but its id comes after the broken 21. Replaying it would apply
  // changes on top of a state that was never reached.
  WriteTransaction(*v, 300, 22, 15, {{v->SuperblockBlock(), Relabelled(*v, "LATER")}});
  Opened o = Open(image);
  o.p->ReplayJournal();
  EXPECT_EQ(LabelOf(*o.p), "GOOD");
  EXPECT_EQ(o.p->LastTransactionId(), 20u);
}

TEST_F(ReiserJournal, TransactionsThatCannotBeReplayedAreRefused) {
  struct Refusal {
    const char* name;
    uint32_t home;
  };
  const uint32_t header = v->journalFirst + v->journalSize;
  // `blocks` is the first number past the end, as valid blocks run from 0 to blocks - 1. The other
  // two homes would have the replay overwrite the journal it is reading from.
  for (const Refusal& c : {Refusal{"journal header", header}, Refusal{"inside the journal", v->journalFirst + 5},
                           Refusal{"beyond the end", v->blocks}}) {
    WriteTransaction(*v, 40, 6, 3, {{c.home, Filler(7)}});
    WriteHeader(*v, 5, 40, 3);
    const Read r = ReadImage(image, 512, true);
    EXPECT_EQ(r.error.Code(), resizer::UnfinishedTransactions::kCode) << c.name << ": " << TextOf(r.error);
    EXPECT_EQ(r.writes, 0u);
  }
  // A replayed superblock that fails its checks.
  std::vector<uint8_t> bad = v->Superblock();
  // The block count is the superblock's first field; 8 more than the volume has no longer fits the
  // image.
  Common::PutLE32(bad.data(), v->blocks + 8);
  // The header written in the last round of the loop still points at offset 40, so replacing the
  // transaction there is enough.
  WriteTransaction(*v, 40, 6, 3, {{v->SuperblockBlock(), bad}});
  const Read r = ReadImage(image, 512, true);
  EXPECT_EQ(r.error.Code(), resizer::UnfinishedTransactions::kCode) << TextOf(r.error);
}

}  // namespace
