// The journal of a destination whose journal files moved: the header at
// the new first block emptied (or left alone when no usable header is
// there) with a barrier before the new info block points at it; then over
// our own journaled volumes with transactions, read back by our journal
// reader, our full check and the test walk.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/endian.h"
#include "common/text.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "resizer/hfsplus/journal/hfsplus_journal.h"
#include "tests/resizer/hfsplus/support/hfsplus_journal_writer.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"
#include "tests/resizer/hfsplus/support/hfsplus_walk.h"
#include "tests/resizer/hfsplus/support/manipulator_rig.h"
#include "tests/resizer/hfsplus/support/special_files_rig.h"
#include "tests/support/power_cut_harness.h"

namespace {

using HfsTestSupport::RecordingDisk;
using HfsTestSupport::RigProcessor;
using HfsTestSupport::TextOfCall;

constexpr uint64_t kMiB = 1ull << 20;
// The cases with flags 0 all expect this one text, whatever the reason for the refusal.
const char kCannot[] = "Internal error: Cannot initialize journal";

// What lies in the journal's first sector before the call. In the cases below only kUsable lets
// the header be rewritten; the other four leave it alone and show up in the info block's flags
// instead.
enum HeaderKind { kUsable, kZeros, kBigEndian, kBadChecksum, kStartAtSize };

// A journal header written from the format: little-endian fields, the
// checksum over the 44 bytes with its own field zero.
void PutHeader(uint8_t* b, HeaderKind kind, uint64_t size, uint32_t jhdrSize) {
  // Leaves the bytes as they are; the caller has already cleared the sector.
  if (kind == kZeros) return;
  const bool big = kind == kBigEndian;
  auto put32 = [&](uint32_t at, uint32_t v) { big ? Common::PutBE32(b + at, v) : Common::PutLE32(b + at, v); };
  auto put64 = [&](uint32_t at, uint64_t v) { big ? Common::PutBE64(b + at, v) : Common::PutLE64(b + at, v); };
  put32(0, 0x4A4E4C78);
  put32(4, 0x12345678);
  // With 512-byte headers the start is 1024 and the end 4608. They differ, so the journal holds
  // something and emptying it is visible. kStartAtSize puts the start one past the last byte of
  // the journal.
  put64(8, kind == kStartAtSize ? size : 2 * jhdrSize);
  put64(16, 9 * jhdrSize);
  put64(24, size);
  put32(32, 4096);
  put32(36, 0);
  put32(40, jhdrSize);
  // Taken over the bytes as they were laid out, so the big-endian header carries a sum that
  // matches its own bytes and differs from the usable one in byte order alone.
  uint32_t sum = HfsChecker::JournalSum(b, 44);
  // One flipped bit is enough to make the stored sum wrong while all other fields stay good.
  if (kind == kBadChecksum) sum ^= 1;
  put32(36, sum);
}

// Fills an 80-byte HFS+ fork record, big-endian: logical size at 0, total blocks at 12, then the
// first extent's start and count at 16 and 20. The rest stays zero, so the fork has a single
// extent that holds all its blocks.
void PutFork(uint8_t* fork, uint64_t logicalSize, uint32_t start, uint32_t count) {
  std::memset(fork, 0, 80);
  Common::PutBE64(fork, logicalSize);
  Common::PutBE32(fork + 12, count);
  Common::PutBE32(fork + 16, start);
  Common::PutBE32(fork + 20, count);
}

// 64 MiB of 4 KiB blocks on 512-byte sectors: info block at block 999, the
// journal from block 1000.
TEST(HfsDestinationJournal, EmptiesAUsableHeaderThenPointsTheInfoBlockAtIt) {
  // The header is what the disk holds beforehand, while newSize is what the journal's fork claims;
  // the two sizes may differ. The flags are those expected in the written info block: 1 says the
  // journal lies in the volume, and 5 adds the bit 4 that asks for it to be initialized.
  struct Case {
    const char* what;
    HeaderKind header;
    uint64_t newSize;
    uint32_t journalBlock;
    uint32_t flags;  // 0: refused
    bool headerWritten;
    uint32_t infoBlock = 999;
  };
  // 8 MiB is accepted and one block less is refused, with or without a usable header. For the
  // volume's end, 62 MiB is 15872 blocks; from block 1000 that reaches block 16872 of 16384.
  const Case cases[] = {
      {"moved with its content", kUsable, 8 * kMiB, 1000, 1, true},
      {"grown to 16 MiB", kUsable, 16 * kMiB, 1000, 1, true},
      {"zeros", kZeros, 8 * kMiB, 1000, 5, false},
      {"big-endian header", kBigEndian, 8 * kMiB, 1000, 5, false},
      {"wrong checksum", kBadChecksum, 8 * kMiB, 1000, 5, false},
      {"start at the size", kStartAtSize, 8 * kMiB, 1000, 5, false},
      {"too small, usable header", kUsable, 8 * kMiB - 4096, 1000, 0, false},
      {"too small, no header", kZeros, 8 * kMiB - 4096, 1000, 0, false},
      {"too large", kUsable, 512 * kMiB + 4096, 1000, 0, false},
      {"past the volume's end", kUsable, 62 * kMiB, 1000, 0, false},
      {"journal at block 0", kZeros, 8 * kMiB, 0, 0, false},
      // Over the volume header, or past the volume: refused before anything.
      {"info block at block 0", kUsable, 8 * kMiB, 1000, 0, false, 0},
      {"info block past the volume", kUsable, 8 * kMiB, 1000, 0, false, 16384},
  };
  const uint32_t blocks = 16384, spb = 8, blockBytes = 4096;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t infoBlock = c.infoBlock;
    // Each case gets its own disk, so neither content nor log carries over from the case before.
    RecordingDisk disk(512, uint64_t{blocks} * spb);
    RigProcessor volume;
    volume.Place(&disk, 512, spb, blocks, 0);
    const uint64_t journalSector = uint64_t{c.journalBlock} * spb;
    // Old content everywhere the call might touch.
    for (uint32_t i = 0; i < spb; ++i) {
      std::memset(disk.Sector(journalSector + i).data(), 0x5A, 512);
      // Block 16384 would begin at sector 131072, one past the disk's last, so there is nothing to
      // fill for that case.
      if (infoBlock < blocks) std::memset(disk.Sector(uint64_t{infoBlock} * spb + i).data(), 0x5A, 512);
    }
    std::vector<uint8_t>& first = disk.Sector(journalSector);
    // Only the first sector is cleared; the others of the block keep 0x5A.
    if (c.header == kZeros) std::memset(first.data(), 0, 512);
    // The old header says 8 MiB in every case, also where the fork says 16 MiB, so the size found
    // afterwards shows that it was taken from the fork.
    PutHeader(first.data(), c.header, 8 * kMiB, 512);
    uint8_t infoFork[80], journalFork[80];
    PutFork(infoFork, blockBytes, infoBlock, 1);
    PutFork(journalFork, c.newSize, c.journalBlock, static_cast<uint32_t>(c.newSize / blockBytes));
    resizer::HFSPlusJournal journal(volume);
    // Drops whatever the setup logged, so that the log holds only what Initialize does.
    disk.log.clear();
    const std::string text = TextOfCall([&] { journal.Initialize(infoFork, journalFork); });
    std::vector<uint64_t> writes;
    std::vector<size_t> barrierAfter;  // number of writes before each barrier
    // Turns the log into the sectors written and, for each barrier, how many writes came before
    // it. A header write, a barrier, eight info block writes and a barrier give nine writes and
    // the barriers 1 and 9.
    for (const auto& a : disk.log) {
      if (a.flush) barrierAfter.push_back(writes.size());
      if (a.write) writes.push_back(a.sector);
    }
    EXPECT_EQ(volume.CopiedSectors(), 0u) << "no copied data";
    // A refusal has to come before the first write, so the disk is still as it was.
    if (c.flags == 0) {
      EXPECT_EQ(text, kCannot);
      EXPECT_TRUE(writes.empty());
      continue;
    }
    ASSERT_EQ(text, "");
    std::vector<uint64_t> expected;
    // The order matters as much as the set: sector 8000 for the header comes first, then 7992 to
    // 7999 for the info block, although those lie lower on the disk.
    if (c.headerWritten) expected.push_back(journalSector);
    for (uint32_t i = 0; i < spb; ++i) expected.push_back(uint64_t{infoBlock} * spb + i);
    EXPECT_EQ(writes, expected);
    EXPECT_EQ(barrierAfter.back(), writes.size()) << "the info block is stable when the call returns";
    if (c.headerWritten) {
      ASSERT_FALSE(barrierAfter.empty());
      EXPECT_EQ(barrierAfter[0], 1u) << "the empty header is stable before the info block is written";
      const uint8_t* h = disk.Sector(journalSector).data();
      EXPECT_EQ(Common::GetLE32(h), 0x4A4E4C78u);
      // Start and end were 1024 and 4608; both now stand right behind the 512-byte header, and
      // equal positions mean an empty journal.
      EXPECT_EQ(Common::GetLE64(h + 8), 512u);
      EXPECT_EQ(Common::GetLE64(h + 16), 512u);
      EXPECT_EQ(Common::GetLE64(h + 24), c.newSize);
      EXPECT_EQ(Common::GetLE32(h + 32), 4096u);
      EXPECT_EQ(Common::GetLE32(h + 40), 512u);
      // The stored sum was taken with its own field zero, so the check repeats that on a copy and
      // leaves the disk's bytes alone.
      uint8_t copy[44];
      std::memcpy(copy, h, 44);
      std::memset(copy + 36, 0, 4);
      EXPECT_EQ(HfsChecker::JournalSum(copy, 44), Common::GetLE32(h + 36));
      EXPECT_EQ(h[44], 0x5A) << "the rest of the sector stays";
    } else {
      // Byte 44 is the first one behind the summed fields. It keeps its old value, which is 0
      // where the sector was cleared and 0x5A elsewhere.
      EXPECT_EQ(disk.Sector(journalSector)[44], c.header == kZeros ? 0 : 0x5A);
    }
    // Joins the block's eight sectors, so that the offsets below count from the start of the info
    // block.
    std::vector<uint8_t> info;
    for (uint32_t i = 0; i < spb; ++i) {
      const std::vector<uint8_t>& s = disk.Sector(uint64_t{infoBlock} * spb + i);
      info.insert(info.end(), s.begin(), s.end());
    }
    EXPECT_EQ(Common::GetBE32(info.data()), c.flags);
    // The info block is big-endian and gives the journal's place in bytes, not blocks: block 1000
    // is offset 4096000.
    EXPECT_EQ(Common::GetBE64(info.data() + 36), uint64_t{c.journalBlock} * blockBytes);
    EXPECT_EQ(Common::GetBE64(info.data() + 44), c.newSize);
    // The fields between flags and offset and those behind the size are zero, and the rest of the
    // block is filled with 0xDB. None of the old 0x5A may remain, so the block has to be written
    // as a whole.
    for (uint32_t i = 4; i < 36; ++i) ASSERT_EQ(info[i], 0) << i;
    for (uint32_t i = 52; i < 180; ++i) ASSERT_EQ(info[i], 0) << i;
    for (uint32_t i = 180; i < blockBytes; ++i) ASSERT_EQ(info[i], 0xDB) << i;
  }
}

// Our own journaled volume of `sectorSize`-byte sectors with two
// transactions over a free block; its journal's size.
uint64_t MakeJournaledVolume(const std::string& path, uint32_t sectorSize, uint32_t& infoBlock, uint32_t& blockBytes) {
  // This is 8.5 MiB.
  const uint64_t bytes = 0x880000;
  {
    const Common::Error error = HfsTestSupport::FormatWholeFile(path, bytes, 7, sectorSize);
    EXPECT_FALSE(error.Failed()) << Common::ToUtf8(error.Text());
  }
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
  EXPECT_TRUE(walk.problems.empty());
  blockBytes = walk.header.blockSize;
  infoBlock = walk.header.journalInfoBlock;
  const HfsChecker::Item* journalItem = walk.Find(".journal");
  // The zero return is the failure signal: both callers assert that the size is not 0 and stop
  // there.
  if (journalItem == nullptr) {
    ADD_FAILURE() << "the volume is not journaled";
    return 0;
  }
  std::vector<uint8_t> volume = HfsChecker::ReadFile(path);
  // The writer works on the copy in memory, and the journal is taken to start in the block right
  // after the info block. The same assumption gives headerByte in the last test.
  HfsChecker::JournalWriter writer(volume, bytes, infoBlock, uint64_t{infoBlock + 1} * blockBytes,
                                   journalItem->dataSize, sectorSize);
  // Over a free block only, so the volume is sound either way.
  const uint64_t freeBlock = walk.header.forks[2].extents[0].start + walk.header.forks[2].totalBlocks + 3;
  // Transactions name device sectors, so the block number is scaled: by 8 for 4096-byte blocks on
  // 512-byte sectors, by 1 on 4096-byte sectors.
  const uint64_t freeSector = freeBlock * (blockBytes / sectorSize);
  // Both transactions cover the same block with different bytes, so the journal holds an older and
  // a newer content for it.
  writer.AddTransaction({{freeSector, std::vector<uint8_t>(blockBytes, 0x11)}}, true);
  writer.AddTransaction({{freeSector, std::vector<uint8_t>(blockBytes, 0x22)}}, false);
  writer.Finish();
  HfsChecker::WriteFile(path, volume);
  return journalItem->dataSize;
}

// What our reader finds of the journal: nothing when it refuses the volume.
TestSupport::PartitionSet JournalView(const std::string& path, uint32_t sectorSize) {
  // A volume that opens gives a set of exactly one line, which is why the callers test for size 1.
  // The line carries the count of sectors in the replay map, so a journal with transactions and an
  // empty one read differently.
  try {
    HfsTestSupport::Opened<resizer::HFSPlusProcessor> opened(path, sectorSize);
    opened.processor.ReadSuperblock();
    opened.processor.ReadControlStructures(0, nullptr);
    const resizer::HFSPlusJournal& journal = opened.processor.Journal();
    return {"replayed sectors " + std::to_string(journal.Map().Size()) + " flags " +
            std::to_string(journal.InfoBlock().flags) + " offset " + std::to_string(journal.InfoBlock().offset) +
            " size " + std::to_string(journal.InfoBlock().size)};
  } catch (const Common::Error&) {
    return {};
  }
}

TestSupport::PartitionSet WalkView(const std::string& path) {
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
  // Any problem gives the empty set, so a damaged volume cannot pass for a sound one. File and
  // free block counts do not depend on the transactions, which cover a free block only.
  if (!walk.problems.empty()) return {};
  return {"files " + std::to_string(walk.fileCount) + " free " + std::to_string(walk.freeBlocks)};
}

// The journal set up where it lies, cut at every write and every subset
// a reordering cache may leave: the old journal with its transactions or
// the empty one, never a header the info block does not describe.
TEST(HfsDestinationJournalPowerCuts, EveryCutLeavesTheOldJournalOrTheEmptyOne) {
  TestSupport::TempDir dir("hfs-destination-journal-cuts");
  for (uint32_t sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(testing::Message() << sectorSize << "-byte sectors");
    const std::string image = dir / ("v" + std::to_string(sectorSize) + ".img");
    uint32_t infoBlock = 0, blockBytes = 0;
    ASSERT_NE(MakeJournaledVolume(image, sectorSize, infoBlock, blockBytes), 0u);
    const TestSupport::PartitionSet old = JournalView(image, sectorSize);
    // Makes sure our reader accepts the volume before any cut, since its view there is what the
    // old state has to look like.
    ASSERT_EQ(old.size(), 1u);
    TestSupport::PowerCutEdit edit;
    edit.name = "journal set up";
    edit.image = image;
    edit.sectorSize = sectorSize;
    edit.writeCache = true;
    // The edit reports by text: an empty string for success, otherwise the error's own words. The
    // volume starts at sector 0 and takes the whole device, hence the last sector's number plus
    // one as its length.
    edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      resizer::HFSPlusProcessor processor;
      processor.SetPlacement(device.get(), sectorSize, 0, device->GetMaxAbsSector() + 1, nullptr, nullptr, nullptr,
                             nullptr);
      try {
        processor.ReadSuperblock();
        processor.ReadControlStructures(0, nullptr);
        // The forks are the ones just read from the volume, so block and size stay and only the
        // journal's content is given up. Both reads have to come first, as they supply these
        // forks.
        processor.Journal().Initialize(processor.journalInfoBlockFork, processor.journalFork);
      } catch (const Common::Error& e) {
        return Common::ToUtf8(e.Text());
      }
      return "";
    };
    edit.verify = [&](const std::string& path) -> std::string {
      const TestSupport::PartitionSet now = JournalView(path, sectorSize);
      // rfind with position 0 tests only the beginning of the line, so offset and size may be
      // anything. The space after the 1 keeps flags such as 10 from matching.
      if (now.size() != 1 || now.begin()->rfind("replayed sectors 0 flags 1 ", 0) != 0) return "the journal is not empty";
      return "";
    };
    // Our reader tells the old journal from the empty one; the walk judges the volume itself and
    // should see the same in both states.
    const TestSupport::PowerCutReader ours{"our journal", [&](const std::string& p) { return JournalView(p, sectorSize); }};
    const TestSupport::PowerCutReader walker{"test walk", WalkView};
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {ours, walker});
    std::string text = report.Writes() + "\n";
    for (const std::string& p : report.problems) text += p + "\n";
    EXPECT_TRUE(report.problems.empty()) << text;
    EXPECT_TRUE(report.misreadCuts.empty()) << report.Windows();
    // One write for the header and one for the info block, at either sector size. A further write
    // would add cuts and states between the old journal and the empty one.
    EXPECT_EQ(report.writes, 2u) << text;
  }
}

// Our own journaled volumes with transactions in their journal: after the
// journal is set up where it lies, the reader finds it empty and every
// reader accepts the volume; only the header's sector and the info block
// changed.
TEST(HfsDestinationJournal, OurJournaledVolumesReadBackEmptyAndSound) {
  for (uint32_t sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(testing::Message() << sectorSize << "-byte sectors");
    TestSupport::TempDir dir("hfs-destination-journal");
    const std::string path = dir / "v.img";
    uint32_t infoBlock = 0, b = 0;
    const uint64_t journalBytes = MakeJournaledVolume(path, sectorSize, infoBlock, b);
    ASSERT_NE(journalBytes, 0u);
    // The whole image is kept, so that a change anywhere in the volume can be found and not just
    // one near the journal.
    const std::vector<uint8_t> before = HfsChecker::ReadFile(path);
    {
      // Lives only in this block, so the processor is gone before the file is read again.
      HfsTestSupport::Opened<resizer::HFSPlusProcessor> opened(path, sectorSize, true);
      opened.processor.ReadSuperblock();
      opened.processor.ReadControlStructures(0, nullptr);
      // Without transactions here, an empty map after the call would prove nothing.
      ASSERT_GT(opened.processor.Journal().Map().Size(), 0u) << "transactions to discard";
      const std::string text = TextOfCall([&] {
        opened.processor.Journal().Initialize(opened.processor.journalInfoBlockFork, opened.processor.journalFork);
      });
      ASSERT_EQ(text, "");
    }
    const std::vector<uint8_t> after = HfsChecker::ReadFile(path);
    ASSERT_EQ(after.size(), before.size());
    const uint64_t headerByte = uint64_t{infoBlock + 1} * b;
    for (uint64_t i = 0; i < after.size(); ++i) {
      if (after[i] == before[i]) continue;
      // Exactly one sector from the journal's first byte on: 512 or 4096 bytes, as the device has
      // it. The log behind it must stay byte for byte, since emptying the journal needs only the
      // header.
      const bool inHeader = i >= headerByte && i < headerByte + sectorSize;
      const bool inInfo = i >= uint64_t{infoBlock} * b && i < uint64_t{infoBlock + 1} * b;
      ASSERT_TRUE(inHeader || inInfo) << "byte " << i << " changed";
    }
    // A new processor has to take everything from the file, so nothing held in memory by the first
    // one can make the journal look empty.
    HfsTestSupport::Opened<resizer::HFSPlusProcessor> reopened(path, sectorSize);
    reopened.processor.ReadSuperblock();
    reopened.processor.ReadControlStructures(0, nullptr);
    const resizer::HFSPlusJournal& journal = reopened.processor.Journal();
    EXPECT_EQ(journal.Map().Size(), 0u);
    EXPECT_EQ(journal.InfoBlock().flags, 1u);
    EXPECT_EQ(journal.InfoBlock().offset, headerByte);
    EXPECT_EQ(journal.InfoBlock().size, journalBytes);
    // The header takes one sector, so the empty journal starts and ends at 512 or at 4096,
    // following the device's sector size.
    EXPECT_EQ(journal.Header().start, sectorSize);
    EXPECT_EQ(journal.Header().end, sectorSize);
    EXPECT_EQ(journal.Header().size, journalBytes);
    // Reading an emptied journal must leave the volume untouched, with no replay written back.
    EXPECT_EQ(reopened.Writes(), 0u);
    EXPECT_TRUE(HfsChecker::WalkVolume(path).problems.empty());
  }
}

}  // namespace
