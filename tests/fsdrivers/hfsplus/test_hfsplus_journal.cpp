/*
 * Opens and replays HFS+ journals on volumes held in memory. A test feeds transactions to a
 * JournalWriter, calls Finish, and then opens an HFSPlusJournal, which collects the sectors to
 * overlay into a replay map. On a read-only open, the volume with the map laid over it must equal
 * the result the writer predicts, and on a writable one Replay must put those same bytes in place.
 * The volume counts writes and barriers, so the tests can also tell when the disk was touched. The
 * last test drives the replay map alone, without a journal.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "btree_test_support.h"
#include "common/endian.h"
#include "common/file.h"
#include "fsdrivers/hfsplus/hfsplus_journal.h"
#include "fsdrivers/hfsplus/hfsplus_volume_header.h"
#include "tests/resizer/hfsplus/support/hfsplus_journal_writer.h"

namespace {

using hfsplus::HFSPlusJournal;
using hfsplus::HFSPlusReplayItemsMap;
using hfsplus_test::CodeOf;
namespace vh = hfsplus::vh;

constexpr uint64_t kMiB = 1024 * 1024;

// The volume in memory; reads past its bytes see zeros, and every write is
// counted so that a look that writes shows.
class MemoryVolume : public hfsplus::JournalVolume {
 public:
  // Keeps a reference, so the vector may be resized between calls but has to outlive the volume.
  MemoryVolume(std::vector<uint8_t>& bytes, uint32_t sectorSize) : bytes_(bytes), sectorSize_(sectorSize) {}
  uint32_t SectorSize() const override { return sectorSize_; }
  void ReadSectors(uint64_t first, uint32_t count, uint8_t* out) override {
    for (uint64_t i = 0; i < static_cast<uint64_t>(count) * sectorSize_; ++i) {
      const uint64_t at = first * sectorSize_ + i;
      out[i] = at < bytes_.size() ? bytes_[at] : 0;
    }
  }
  void WriteSectors(uint64_t first, uint32_t count, const uint8_t* data) override {
    // A write past the stored bytes fails the test and returns before the copy, so it neither
    // overruns the vector nor counts in writes.
    ASSERT_LE((first + count) * sectorSize_, bytes_.size());
    std::memcpy(bytes_.data() + first * sectorSize_, data, static_cast<size_t>(count) * sectorSize_);
    ++writes;
  }
  void Barrier() override { ++barriers; }
  int writes = 0, barriers = 0;

 private:
  std::vector<uint8_t>& bytes_;
  uint32_t sectorSize_;
};

// A volume header image with what the journal reads of it.
std::vector<uint8_t> Volume(uint32_t blockSize) {
  // Holds just the 1024 bytes ahead of the header and the 512 of the header itself; a test that
  // needs more has to grow the vector.
  std::vector<uint8_t> v(1536, 0);
  uint8_t* h = v.data() + 1024;
  Common::PutBE16(h + vh::kSignature, 0x482B);
  Common::PutBE16(h + vh::kVersion, 4);
  Common::PutBE32(h + vh::kBlockSize, blockSize);
  return v;
}

// The step of 31 alone repeats every 256 bytes and would make all sectors alike. Adding i / 512
// sets them apart: byte 0 is seed, byte 512 is seed + 1, so a sector copied to the wrong place
// shows.
std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(seed + i * 31 + i / 512);
  return data;
}

// One volume with its journal writer, the device over it and the map an open fills. Members are
// built in the order they are declared, and writer and volume both refer to bytes, so bytes has to
// stay first.
struct Rig {
  Rig(uint32_t sectorSize, uint32_t blockSize, uint64_t startAt = 0, uint64_t journalBytes = 8 * kMiB)
      : bytes(Volume(blockSize)),
        writer(bytes, 24 * kMiB, 1, 8 * blockSize, journalBytes, sectorSize, 4096, startAt),
        volume(bytes, sectorSize) {}
  // The constructor does the collecting, so a refused journal throws from here. The header pointer
  // is taken anew on each call because growing bytes would leave an older one dangling. The map
  // belongs to the rig and outlives the returned journal.
  std::unique_ptr<HFSPlusJournal> Open(bool readOnly) {
    return std::make_unique<HFSPlusJournal>(volume, bytes.data() + 1024, map, readOnly);
  }
  // What the volume shows once the replay map overlays it.
  std::vector<uint8_t> Overlaid() const {
    // Copies are read from bytes and written to shown, so no item can pick up what another item
    // has already overlaid.
    std::vector<uint8_t> shown = bytes;
    const uint32_t s = volume.SectorSize();
    for (const auto& item : map.Items())
      for (uint64_t i = 0; i < item.second.Volume().Length(); ++i)
        std::memcpy(&shown[(item.second.Volume().start + i) * s], &bytes[(item.second.Journal().start + i) * s], s);
    return shown;
  }
  std::vector<uint8_t> bytes;
  HfsChecker::JournalWriter writer;
  MemoryVolume volume;
  HFSPlusReplayItemsMap map;
};

// Everything but the journal header, which a replay rewrites as empty.
void ExpectSameOutsideHeader(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint64_t headerAt) {
  // Equal sizes have to be settled first, since both comparisons below take their lengths from a
  // and would read past a shorter b. The 44 bytes left out are the journal header.
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), headerAt), 0);
  EXPECT_EQ(std::memcmp(a.data() + headerAt + 44, b.data() + headerAt + 44, a.size() - headerAt - 44), 0);
}

TEST(HfsPlusJournal, CleanJournalCollectsNothingAndReplaysNothing) {
  Rig rig(512, 4096);
  rig.writer.Finish();
  auto journal = rig.Open(false);
  EXPECT_TRUE(journal->IsClean());
  EXPECT_TRUE(rig.map.Empty());
  // False tells the caller that there was nothing to replay; the write count confirms that not
  // even the journal header was rewritten.
  EXPECT_FALSE(journal->Replay(true));
  EXPECT_EQ(rig.volume.writes, 0);
}

TEST(HfsPlusJournal, CollectOverlaysTheLatestCopiesAndApplyMatchesThem) {
  struct Case {
    uint32_t sectorSize, blockSize;
    uint64_t startAt;  // near the ring's end: lists and blocks wrap
    bool checked;
  } cases[] = {
      {512, 4096, 0, true},
      {512, 4096, 0, false},
      {4096, 4096, 0, true},
      {512, 512, 0, true},
      {512, 4096, 8 * kMiB - 4096 - 1024, true},
      {4096, 4096, 8 * kMiB - 4096 - 8192, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sectorSize << "/" << c.blockSize << " at " << c.startAt);
    // The offset counts from the journal header. At 8 MiB - 4096 - 1024 the 4096-byte block list
    // leaves 1024 bytes before the ring's end, so the first data block is split there. At 8 MiB -
    // 4096 - 8192 the first block ends exactly on the ring's end and the next one begins at its
    // start.
    Rig rig(c.sectorSize, c.blockSize, c.startAt);
    const uint64_t s = c.sectorSize;
    // Two transactions write the same sectors; the later wins. A killed
    // entry takes room and is never replayed; one block is 32 KiB.
    rig.writer.AddTransaction({{12 * kMiB / s, Pattern(8192, 1)}, {~0ull, Pattern(4096, 2)},
                               {13 * kMiB / s, Pattern(32768, 3)}},
                              c.checked);
    // Overlaps the second half of the first block. With 512-byte sectors the first covers 24576 to
    // 24591 and this one 24584 to 24599, so 24584 to 24591 must come from here; with 4096-byte
    // sectors the shared one is 3073.
    rig.writer.AddTransaction({{12 * kMiB / s + 8192 / s / 2, Pattern(8192, 4)}, {14 * kMiB / s, Pattern(4096, 5)}},
                              c.checked);
    rig.writer.Finish();
    const std::vector<uint8_t> before = rig.bytes;
    {
      std::unique_ptr<HFSPlusJournal> journal;
      // The read-only pass: collecting is allowed and has to give the full replayed view through
      // the map, while Replay itself is refused and leaves the disk untouched.
      ASSERT_EQ(CodeOf([&] { journal = rig.Open(true); }), 0u);
      EXPECT_FALSE(journal->IsClean());
      EXPECT_FALSE(rig.map.Empty());
      EXPECT_EQ(rig.volume.writes, 0);
      EXPECT_TRUE(rig.bytes == before);
      ExpectSameOutsideHeader(rig.Overlaid(), rig.writer.Replayed(), rig.writer.HeaderOffset());
      EXPECT_EQ(CodeOf([&] { journal->Replay(true); }), Common::kErrReadOnly);
      EXPECT_EQ(rig.volume.writes, 0);
    }
    // Emptied so that the writable open is judged by the items it collects itself, not by those
    // the read-only pass left.
    rig.map = HFSPlusReplayItemsMap();
    auto journal = rig.Open(false);
    EXPECT_TRUE(journal->Replay(true));
    EXPECT_TRUE(journal->IsClean());
    // An item left behind would go on sending reads to the journal after its header has declared
    // it empty.
    EXPECT_TRUE(rig.map.Empty());
    ExpectSameOutsideHeader(rig.bytes, rig.writer.Replayed(), rig.writer.HeaderOffset());
    const uint8_t* header = rig.bytes.data() + rig.writer.HeaderOffset();
    // Start and end offsets of the journal; equal means that no transaction is left.
    EXPECT_EQ(Common::GetLE64(header + 8), Common::GetLE64(header + 16));
    // The checksum covers the 44 header bytes with its own field, at 36, taken as zero, so it is
    // computed on a copy. The copy is static because the pointer is used after the lambda has
    // returned.
    EXPECT_EQ(Common::GetLE32(header + 36), hfsplus::JournalChecksum([&] {
                static uint8_t copy[44];
                std::memcpy(copy, header, 44);
                std::memset(copy + 36, 0, 4);
                return copy;
              }(), 44));
    // The data is down before the header says the journal is empty.
    EXPECT_GE(rig.volume.barriers, 2);
    // And the journal now opens clean.
    rig.map = HFSPlusReplayItemsMap();
    EXPECT_TRUE(rig.Open(false)->IsClean());
  }
}

TEST(HfsPlusJournal, BlockAcrossTheWrapGivesTwoItems) {
  // The ring's last 2048 bytes take the first half of the block.
  const uint64_t ring = 8 * kMiB - 512;
  // Starts 6144 bytes before the journal's end: the list takes 4096 of them and leaves 2048 for
  // the block, whose other half goes to the ring's start.
  Rig rig(512, 4096, 512 + ring - 4096 - 2048);
  rig.writer.AddTransaction({{12 * kMiB / 512, Pattern(4096, 9)}}, true);
  rig.writer.Finish();
  rig.Open(true);
  // An item pairs one unbroken run on the volume with one of equal length in the journal, so a
  // block split by the wrap needs two. Items come in volume order: the first has 2048 / 512 = 4
  // sectors, and the second follows it directly on the volume though its journal sectors lie far
  // away.
  ASSERT_EQ(rig.map.Size(), 2u);
  auto first = rig.map.Items().begin()->second, second = std::next(rig.map.Items().begin())->second;
  EXPECT_EQ(first.Volume().Length(), 4u);
  EXPECT_EQ(second.Volume().start, first.Volume().end + 1);
  EXPECT_EQ(second.Journal().start, (8 * 4096 + 512) / 512u);  // the ring's first sector
  ExpectSameOutsideHeader(rig.Overlaid(), rig.writer.Replayed(), rig.writer.HeaderOffset());
}

TEST(HfsPlusJournal, BadBlockChecksumEndsTheReplayThere) {
  Rig rig(512, 4096);
  rig.writer.AddTransaction({{12 * kMiB / 512, Pattern(4096, 1)}}, true);
  rig.writer.AddTransaction({{13 * kMiB / 512, Pattern(4096, 2)}, {14 * kMiB / 512, Pattern(4096, 3)}}, true, 2);
  rig.writer.AddTransaction({{15 * kMiB / 512, Pattern(4096, 4)}}, true);
  rig.writer.Finish();
  // Must not throw: a bad data block ends the collecting, whereas a bad block list checksum
  // refuses the whole journal, as the next test shows.
  rig.Open(true);
  ExpectSameOutsideHeader(rig.Overlaid(), rig.writer.Replayed(), rig.writer.HeaderOffset());
  // Only the block at 12 MiB remains. The second transaction is dropped whole, both blocks of it,
  // and so is the third, though it is intact: applying it over a gap would mix states of the
  // volume.
  EXPECT_EQ(rig.map.Size(), 1u);
}

// Hostile journals: each is corrupted (or refused) at open, and nothing is
// written even on a writable mount.
TEST(HfsPlusJournal, HostileJournalsRefusedWithoutAWrite) {
  // 49152 sectors. An entry of 8 sectors starting at 49148 therefore has its last four outside,
  // and one starting at 2^64 - 4 has an end that wraps round to a small number, which a plain
  // comparison of ends would let through.
  const uint64_t volumeSectors = 24 * kMiB / 512;
  struct Case {
    const char* what;
    std::function<void(Rig&)> make;
    uint32_t code;
  } cases[] = {
      {"entry past the volume", [&](Rig& r) { r.writer.AddTransaction({{volumeSectors - 4, Pattern(4096, 1)}}, true); },
       Common::kErrFileCorrupted},
      {"entry wrapping 64 bits", [](Rig& r) { r.writer.AddTransaction({{~0ull - 3, Pattern(4096, 1)}}, true); },
       Common::kErrFileCorrupted},
      {"entry onto the journal",
       [](Rig& r) { r.writer.AddTransaction({{r.writer.HeaderOffset() / 512 + 64, Pattern(4096, 1)}}, false); },
       Common::kErrFileCorrupted},
      {"entry onto the journal header",
       [](Rig& r) { r.writer.AddTransaction({{r.writer.HeaderOffset() / 512 - 1, Pattern(1024, 1)}}, false); },
       Common::kErrFileCorrupted},
      {"entry not whole sectors", [](Rig& r) { r.writer.AddTransaction({{20000, Pattern(700, 1)}}, false); },
       Common::kErrFileCorrupted},
      {"checked block over 32 KiB",
       [](Rig& r) { r.writer.AddTransaction({{20000, Pattern(32768 + 512, 1)}}, true); }, Common::kErrFileCorrupted},
      {"good then past the volume",
       [&](Rig& r) {
         r.writer.AddTransaction({{20000, Pattern(4096, 1)}}, true);
         // Begins on the first sector past the end. The transaction before it is valid, yet the
         // whole journal is refused and none of it reaches the volume.
         r.writer.AddTransaction({{volumeSectors, Pattern(512, 1)}}, true);
       },
       Common::kErrFileCorrupted},
      {"header big-endian",
       [](Rig& r) {
         r.writer.AddTransaction({{20000, Pattern(4096, 1)}}, true);
         r.writer.Finish();
         uint8_t* h = r.bytes.data() + r.writer.HeaderOffset();
         Common::PutBE32(h, hfsplus::kJournalMagic);
         Common::PutBE32(h + 4, hfsplus::kJournalEndian);
       },
       Common::kErrFileCorrupted},
      {"block list checksum",
       [](Rig& r) {
         r.writer.AddTransaction({{20000, Pattern(4096, 1)}}, true);
         // Byte 20 lies within the first 32 bytes of the list, the part its checksum covers.
         r.bytes[r.writer.HeaderOffset() + r.writer.Start() + 20] ^= 1;
       },
       Common::kErrFileCorrupted},
      {"header checksum",
       [](Rig& r) {
         r.writer.AddTransaction({{20000, Pattern(4096, 1)}}, true);
         r.writer.Finish();
         r.bytes[r.writer.HeaderOffset() + 36] ^= 1;
       },
       Common::kErrFileCorrupted},
      {"entry count past the block list",
       [](Rig& r) {
         r.writer.AddTransaction({{20000, Pattern(4096, 1)}}, true);
         // 16 + 16 * 300 bytes do not fit the 4096-byte list; the checksum
         // still matches, so only the count can refuse it.
         uint8_t* list = r.bytes.data() + r.writer.HeaderOffset() + r.writer.Start();
         Common::PutLE16(list + 2, 300);
         // The sum is taken with its own field at zero, so the old value has to be cleared before
         // the new one is computed.
         Common::PutLE32(list + 8, 0);
         Common::PutLE32(list + 8, HfsChecker::JournalSum(list, 32));
       },
       Common::kErrFileCorrupted},
      {"journal on another device",
       [](Rig& r) { Common::PutBE32(r.bytes.data() + 4096, hfsplus::kJournalOnOtherDevice); },
       Common::kErrNotSupported},
      {"info block without flags", [](Rig& r) { Common::PutBE32(r.bytes.data() + 4096, 0); },
       Common::kErrFileCorrupted},
  };
  for (const Case& c : cases) {
    Rig rig(512, 4096);
    c.make(rig);
    // These two cases call Finish themselves and then damage the header it leaves, so it is not
    // run again over the damage. They are picked out by their text, which has to change here too
    // if it changes in the table.
    if (std::string(c.what) != "header big-endian" && std::string(c.what) != "header checksum") rig.writer.Finish();
    const std::vector<uint8_t> before = rig.bytes;
    EXPECT_EQ(CodeOf([&] { rig.Open(false); }), c.code) << c.what;
    EXPECT_EQ(rig.volume.writes, 0) << c.what;
    EXPECT_TRUE(rig.bytes == before) << c.what;
  }
}

TEST(HfsPlusJournal, JournalSizeLimits) {
  struct Case {
    uint64_t bytes;
    uint32_t code;
  } cases[] = {{8 * kMiB, 0},
               {8 * kMiB - 512, Common::kErrFileCorrupted},
               {512 * kMiB, 0},
               {512 * kMiB + 512, Common::kErrFileCorrupted}};
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = Volume(4096);
    // The volume is sparse: only the first sectors are stored, reads past
    // them see zeros, and the journal is initialised afresh.
    bytes.resize(64 * 1024);
    // Taken after the resize, which may move the vector's bytes.
    uint8_t* h = bytes.data() + 1024;
    Common::PutBE32(h + vh::kAttributes, hfsplus::kAttrJournaled);
    Common::PutBE32(h + vh::kJournalInfoBlock, 1);
    // The volume claims 1 GiB, so even the 512 MiB journal at offset 8192 fits and a refusal can
    // only come from the size limits. Both limits are themselves accepted, and one sector beyond
    // either is refused.
    Common::PutBE32(h + vh::kTotalBlocks, static_cast<uint32_t>(1024 * kMiB / 4096));
    Common::PutBE32(bytes.data() + 4096, hfsplus::kJournalInFileSystem | hfsplus::kJournalNeedsInit);
    Common::PutBE64(bytes.data() + 4096 + 36, 8192);
    Common::PutBE64(bytes.data() + 4096 + 44, c.bytes);
    MemoryVolume volume(bytes, 512);
    HFSPlusReplayItemsMap map;
    // Initialising may write only within the 64 KiB stored here; a write further out fails in
    // MemoryVolume.
    EXPECT_EQ(CodeOf([&] { HFSPlusJournal journal(volume, bytes.data() + 1024, map, false); }), c.code) << c.bytes;
    if (c.code == 0) {
      // Initialised: an empty header, the flag cleared.
      EXPECT_EQ(Common::GetBE32(bytes.data() + 4096), hfsplus::kJournalInFileSystem);
      EXPECT_EQ(Common::GetLE32(bytes.data() + 8192), hfsplus::kJournalMagic);
      // The empty journal starts at 512, one sector past its header.
      EXPECT_EQ(Common::GetLE64(bytes.data() + 8192 + 8), 512u);
      HFSPlusJournal again(volume, bytes.data() + 1024, map, true);
      EXPECT_TRUE(again.IsClean());
    }
  }
}

TEST(HfsPlusReplayMap, NewerItemsWinAndOlderOnesKeepTheRest) {
  using hfsplus::HFSPlusReplayItem;
  using hfsplus::SectorArea;
  // Both ends of an area are inclusive. The second insert splits the first item into 100 to 109
  // and 115 to 119, the third cuts the left part to 102 to 109, and the fourth cuts the right part
  // to 115 to 117. What remains keeps its own journal sectors: 115 still maps to 1015.
  HFSPlusReplayItemsMap map;
  map.Insert(HFSPlusReplayItem(SectorArea(100, 119), SectorArea(1000, 1019)));
  map.Insert(HFSPlusReplayItem(SectorArea(110, 114), SectorArea(2000, 2004)));   // inside
  map.Insert(HFSPlusReplayItem(SectorArea(95, 101), SectorArea(3000, 3006)));    // over the start
  map.Insert(HFSPlusReplayItem(SectorArea(118, 125), SectorArea(4000, 4007)));   // over the end
  struct Want {
    uint64_t sector;
    bool found;
    uint64_t journal;
  } wants[] = {{94, false, 0},    {95, true, 3000},  {101, true, 3006}, {102, true, 1002}, {109, true, 1009},
               {110, true, 2000}, {114, true, 2004}, {115, true, 1015}, {117, true, 1017}, {118, true, 4000},
               {125, true, 4007}, {126, false, 0}};
  for (const Want& w : wants) {
    uint64_t journal = 0;
    EXPECT_EQ(map.Lookup(w.sector, journal), w.found) << w.sector;
    if (w.found) {
      EXPECT_EQ(journal, w.journal) << w.sector;
    }
  }
  // A read area is cut where the source changes.
  SectorArea area(90, 130);
  uint64_t journal = 0;
  // The area is both input and output. No item covers 90, so the answer is false and the area
  // shrinks to the sectors before the first item, at 95; a reader takes those from the volume and
  // asks again from there.
  EXPECT_FALSE(map.FindReplayOverlay(area, journal));
  EXPECT_EQ(area, SectorArea(90, 94));
  area = SectorArea(96, 130);
  // Sector 102 is overlaid too, but its copy is at 1002 and does not follow 3006, so the area ends
  // at 101. The journal sector belongs to the area's start: 3000 + (96 - 95) = 3001.
  EXPECT_TRUE(map.FindReplayOverlay(area, journal));
  EXPECT_EQ(area, SectorArea(96, 101));
  EXPECT_EQ(journal, 3001u);
  // Two volume sectors against one journal sector: areas of unequal length cannot be paired, and
  // the constructor refuses them.
  EXPECT_EQ(CodeOf([] { HFSPlusReplayItem(SectorArea(1, 2), SectorArea(5, 5)); }), Common::kErrNotSupported);
}

}  // namespace
