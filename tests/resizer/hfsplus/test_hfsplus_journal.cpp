// The journal over xorriso volumes journaled by the test's own writer:
// reads through a loaded journal equal the writer's replay without a byte
// written; the finishing pass leaves the volume as that replay and the
// journal empty; the journal's refusals.
#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "common/endian.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/fs_processor.h"
#include "resizer/hfsplus/journal/hfsplus_journal.h"
#include "resizer/operation_parameters.h"
#include "tests/resizer/hfsplus/support/hfsplus_journal_writer.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"
#include "tests/support/error_testing.h"
#include "tests/support/power_cut_harness.h"

namespace {

using HfsChecker::JournalBlock;
using HfsChecker::JournalWriter;
using HfsTestSupport::Opened;
using resizer::HFSPlusProcessor;

// Runs the HFS+ journal code on 10 MiB volumes whose journal is produced by an independent test
// writer, which also computes the expected replay. A test builds a volume in memory, adds
// transactions, finishes the journal and saves the bytes, and only then opens the file with a
// processor. The superblock has to be read before the journal is prepared, replayed or finished.
// Loading overlays journaled sectors on reads and must not write, while the finishing pass writes
// them home and then empties the journal. Further tests cover refusals, power cuts during replay
// and 4096-byte sectors.
constexpr uint64_t kVolumeBytes = 10ull << 20;
// The block that describes the journal; with 512-byte blocks it starts at byte 20480, well ahead
// of the journal area.
constexpr uint32_t kInfoBlock = 40;
constexpr uint64_t kJournalOffset = 1ull << 20;
// The area runs from 1 MiB to 9 MiB, sectors 2048 to 18431. This is also the smallest size in use:
// the refusal table rejects 512 bytes less.
constexpr uint64_t kJournalBytes = 8ull << 20;

// The term i * 7 repeats every 256 bytes, so the sectors would all be alike without i >> 9, which
// adds one more in each following sector. A sector read from the wrong place within a block
// therefore shows up.
std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return data;
}

// Holds the volume in memory so that a test can edit it before saving. The directory is declared
// first because the constructor already uses it to build the volume and path. Tests check the
// volume for being empty before they go on.
struct Journaled {
  explicit Journaled(const std::string& name) : dir(name) {
    volume = HfsTestSupport::MakeXorrisoVolume(dir, 512, 512, "JOURNAL", dir / "plain");
    path = dir / "volume";
  }
  // Nothing reaches the path until this is called, so it must follow the writer's Finish and any
  // hand edits.
  void Write() { HfsChecker::WriteFile(path, volume); }
  TestSupport::TempDir dir;
  std::vector<uint8_t> volume;
  std::string path;
};

// The header sector as the volume holds it, with a new free count.
std::vector<uint8_t> HeaderWithFreeCount(const std::vector<uint8_t>& volume, uint32_t freeBlocks) {
  // The volume header lies at byte 1024, which is sector 2 with 512-byte sectors; this is why its
  // callers journal it with home 2.
  std::vector<uint8_t> sector(volume.begin() + 1024, volume.begin() + 1536);
  // The free block count is a big-endian field at byte 48 of the header.
  HfsChecker::PutBe32(sector.data() + 48, freeBlocks);
  return sector;
}

// Several transactions: sector 0 alone, a block journaled twice, the
// header with a new free count, a cancelled block, and a last transaction
// whose block checksum is wrong (never applied).
void WriteTransactions(JournalWriter& writer, const std::vector<uint8_t>& volume) {
  // Homes are given in sectors. The 4096 bytes at 100 cover sectors 100 to 107, and the header
  // goes home to sector 2.
  writer.AddTransaction({{0, Pattern(512, 1)}, {100, Pattern(4096, 2)}, {2, HeaderWithFreeCount(volume, 1234)}},
                        false);
  // Replaces all of 100 to 107 from the first transaction. The block with home ~0 is the cancelled
  // one: it takes up journal space but belongs nowhere on the volume.
  writer.AddTransaction({{100, Pattern(4096, 3)}, {~0ull, Pattern(1024, 4)}, {5000, Pattern(2048, 5)}}, true);
  // Sector 104 falls inside the block at 100, so the final state is pattern 3 in 100 to 103,
  // pattern 6 in 104 and pattern 3 again in 105 to 107. An overlay that keeps only whole blocks
  // would get this wrong.
  writer.AddTransaction({{104, Pattern(512, 6)}, {9000, Pattern(40960, 7)}}, false);
  // The bad checksum sits in the last transaction, where it ends the replay quietly instead of
  // causing an error, so sector 200 keeps its old content.
  writer.AddTransaction({{200, Pattern(2048, 8)}}, true, 1);
  writer.Finish();
}

// Reads the whole volume through the journal in chunks of 256 sectors, so single reads mix
// journaled and plain sectors. It works in 512-byte sectors only. ASSERT in here leaves just this
// helper, not the calling test.
void ExpectReadsEqual(HFSPlusProcessor& processor, const std::vector<uint8_t>& expected) {
  const uint32_t chunk = 256;
  resizer::Buffer buffer;
  resizer::AllocateAlignedBuffer(buffer, chunk * 512, 512);
  const uint64_t sectors = expected.size() / 512;
  for (uint64_t first = 0; first < sectors; first += chunk) {
    // Cuts the last chunk short when the sector count is not a multiple of 256.
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(chunk, sectors - first));
    processor.Journal().ReadSectors({first, count}, buffer.data);
    if (std::memcmp(buffer.data, expected.data() + first * 512, count * 512ull) == 0) continue;
    // Reached only after a chunk differs; it goes sector by sector to name the first bad one.
    for (uint32_t s = 0; s < count; ++s)
      ASSERT_EQ(0, std::memcmp(buffer.data + s * 512, expected.data() + (first + s) * 512, 512)) << "sector "
                                                                                                  << first + s;
  }
  // Sector 0 alone.
  processor.Journal().ReadSectors({0, 1}, buffer.data);
  EXPECT_EQ(0, std::memcmp(buffer.data, expected.data(), 512));
}

TEST(HfsJournal, LoadShowsTheReplayWithoutWriting) {
  Journaled image("hfsplus-journal-load");
  ASSERT_FALSE(image.volume.empty());
  JournalWriter writer(image.volume, kVolumeBytes, kInfoBlock, kJournalOffset, kJournalBytes, 512);
  WriteTransactions(writer, image.volume);
  image.Write();
  // Taken before the processor opens the file, so that the final comparison covers everything done
  // in between.
  const std::string before = HfsTestSupport::Sha256(image.path);
  const std::vector<uint8_t> replayed = writer.Replayed();

  Opened<HFSPlusProcessor> opened(image.path, 512);
  TestSupport::Checked([&] {
    // Supplies the info block number from the header, which the journal needs to find its own
    // area.
    opened.processor.ReadSuperblock();
    EXPECT_EQ(opened.processor.journalInfoBlock, kInfoBlock);
    opened.processor.PrepareJournal();
  });
  // The count 1234 exists only in the journaled copy of sector 2, so seeing it proves that the
  // header was read again through the journal.
  EXPECT_EQ(opened.processor.FreeBlocks(), 1234u);
  EXPECT_EQ(opened.processor.journalBlocks, kJournalBytes / 512);
  ExpectReadsEqual(opened.processor, replayed);
  // A 40 KiB block: two items of 64 and 16 sectors.
  EXPECT_EQ(opened.processor.Journal().Map().EntriesOf().at(9000).Target().count, 64u);
  EXPECT_EQ(opened.processor.Journal().Map().EntriesOf().at(9064).Target().count, 16u);
  // Loading again walks nothing.
  EXPECT_FALSE(opened.processor.Journal().Load());
  // The write count and the file hash check the same promise from both sides: no write was issued,
  // and no byte changed.
  EXPECT_EQ(opened.Writes(), 0u);
  EXPECT_EQ(HfsTestSupport::Sha256(image.path), before);
}

TEST(HfsJournal, FinishPassReplaysOntoTheVolumeOnce) {
  Journaled image("hfsplus-journal-replay");
  ASSERT_FALSE(image.volume.empty());
  JournalWriter writer(image.volume, kVolumeBytes, kInfoBlock, kJournalOffset, kJournalBytes, 512);
  WriteTransactions(writer, image.volume);
  image.Write();
  // Not const, because the journal header's sector is patched in further down: the writer's replay
  // does not predict that sector.
  std::vector<uint8_t> expected = writer.Replayed();

  // The third argument is passed as true in the tests that let the processor write.
  Opened<HFSPlusProcessor> opened(image.path, 512, true);
  resizer::OperationParameters parameters{};
  TestSupport::Checked([&] {
    opened.processor.ReadSuperblock();
    opened.processor.PrepareJournal();
    opened.processor.FinishPass(parameters);
  });
  const std::vector<uint8_t> after = HfsChecker::ReadFile(image.path);
  ASSERT_EQ(after.size(), expected.size());
  const uint8_t* header = after.data() + kJournalOffset;
  EXPECT_EQ(Common::GetLE64(header + 8), Common::GetLE64(header + 16));  // start == end
  // The journal is emptied by moving its start up to the old end, not by resetting both to the
  // beginning of the area.
  EXPECT_EQ(Common::GetLE64(header + 16), writer.End());
  // The stored checksum covers the 44 header bytes with its own field at byte 36 taken as zero, so
  // the sum is made over a patched copy. The copy is static because the pointer is used after the
  // lambda has returned.
  EXPECT_EQ(HfsChecker::JournalSum([&] {
              static uint8_t copy[44];
              std::memcpy(copy, header, 44);
              std::memset(copy + 36, 0, 4);
              return copy;
            }(),
                                   44),
            Common::GetLE32(header + 36));
  // Everything but the journal header's block is the replay.
  std::memcpy(expected.data() + kJournalOffset, header, 512);
  // The whole comparison decides; the loop only finds the sector for the message.
  if (after != expected)
    for (uint64_t s = 0; s < expected.size() / 512; ++s)
      ASSERT_EQ(0, std::memcmp(after.data() + s * 512, expected.data() + s * 512, 512)) << "sector " << s;
  // Reads after the replay see the volume.
  ExpectReadsEqual(opened.processor, after);

  // A second finishing pass meets an empty journal and must leave the write count where it was.
  const size_t writes = opened.Writes();
  TestSupport::Checked([&] { opened.processor.FinishPass(parameters); });
  EXPECT_EQ(opened.Writes(), writes);
}

// The writer starts 4096 bytes before the end of the area, so the 4096-byte block list fills the
// tail exactly and the data has to continue at the front.
TEST(HfsJournal, TransactionWrapsToTheAreaStart) {
  Journaled image("hfsplus-journal-wrap");
  ASSERT_FALSE(image.volume.empty());
  JournalWriter writer(image.volume, kVolumeBytes, kInfoBlock, kJournalOffset, kJournalBytes, 512, 4096,
                       kJournalBytes - 4096);
  writer.AddTransaction({{300, Pattern(4096, 9)}}, true);
  writer.Finish();
  image.Write();
  Opened<HFSPlusProcessor> opened(image.path, 512);
  opened.processor.ReadSuperblock();
  TestSupport::Checked([&] { opened.processor.PrepareJournal(); });
  const auto& entries = opened.processor.Journal().Map().EntriesOf();
  ASSERT_EQ(entries.count(300), 1u);
  // Wrapping goes to the first byte after the 512-byte journal header, not to the header itself:
  // (1 MiB + 512) / 512 is sector 2049.
  EXPECT_EQ(entries.at(300).Source().first, (kJournalOffset + 512) / 512);
  ExpectReadsEqual(opened.processor, writer.Replayed());
}

// One row of the table: an edit applied to a fresh copy of a good journaled volume, and the error
// it must lead to.
struct JournalRefusal {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> edit;
  const char* text;  // null: accepted, nothing walked
};

// Info block fields are big-endian, so the high half goes first. The rows use byte 36 for the
// journal's offset and byte 44 for its size. The journal header edited below is little-endian
// instead.
void PutInfo64(std::vector<uint8_t>& v, uint32_t at, uint64_t value) {
  HfsChecker::PutBe32(v.data() + kInfoBlock * 512 + at, static_cast<uint32_t>(value >> 32));
  HfsChecker::PutBe32(v.data() + kInfoBlock * 512 + at + 4, static_cast<uint32_t>(value));
}

// Call this after changing another header field; otherwise the row would fail on the checksum and
// never reach the check it is meant for. The checksum field has to be zero while the sum is made.
void ResumHeader(std::vector<uint8_t>& v) {
  uint8_t* h = v.data() + kJournalOffset;
  std::memset(h + 36, 0, 4);
  Common::PutLE32(h + 36, HfsChecker::JournalSum(h, 44));
}

TEST(HfsJournal, RefusalTable) {
  Journaled image("hfsplus-journal-refusals");
  ASSERT_FALSE(image.volume.empty());
  JournalWriter writer(image.volume, kVolumeBytes, kInfoBlock, kJournalOffset, kJournalBytes, 512);
  // One valid transaction, so that the later rows have a block list to damage. It also gives the
  // accepted "flags 5" row something that could be walked, which must be left alone.
  writer.AddTransaction({{100, Pattern(4096, 2)}}, true);
  writer.Finish();
  // Comes to 20480. The row whose journal ends at block 20478 is refused for its size, and the one
  // whose offset is block 20478 is refused as out of the volume.
  const uint64_t totalBlocks = kVolumeBytes / 512;
  const char* corrupted = "Internal error: Journal header is corrupted";
  const JournalRefusal table[] = {
      {"flags 3", [](std::vector<uint8_t>& v) { HfsChecker::PutBe32(v.data() + kInfoBlock * 512, 3); },
       "Internal error: Journal on other device is not supported"},
      {"flags 0", [](std::vector<uint8_t>& v) { HfsChecker::PutBe32(v.data() + kInfoBlock * 512, 0); },
       "Internal error: Journal info block is corrupted"},
      {"flags 5", [](std::vector<uint8_t>& v) { HfsChecker::PutBe32(v.data() + kInfoBlock * 512, 5); }, nullptr},
      {"size 8 MiB - 512", [](std::vector<uint8_t>& v) { PutInfo64(v, 44, kJournalBytes - 512); },
       "Internal error: Journal size has invalid value"},
      {"size 512 MiB + 512", [](std::vector<uint8_t>& v) { PutInfo64(v, 44, (512ull << 20) + 512); },
       "Internal error: Journal size has invalid value"},
      {"end on the second-to-last block",
       [totalBlocks](std::vector<uint8_t>& v) { PutInfo64(v, 36, (totalBlocks - 2) * 512 - kJournalBytes); },
       "Internal error: Journal size has invalid value"},
      {"offset below one block", [](std::vector<uint8_t>& v) { PutInfo64(v, 36, 0); },
       "Internal error: Journal header is out of the volume"},
      {"offset at the second-to-last block", [totalBlocks](std::vector<uint8_t>& v) { PutInfo64(v, 36, (totalBlocks - 2) * 512); },
       "Internal error: Journal header is out of the volume"},
      {"big-endian header",
       [](std::vector<uint8_t>& v) {
         uint8_t* h = v.data() + kJournalOffset;
         // Reverses the bytes of the first two 32-bit fields. The checksum is then made valid
         // again, leaving the byte order as the only thing to refuse.
         for (int field = 0; field < 2; ++field) std::swap(h[4 * field], h[4 * field + 3]), std::swap(h[4 * field + 1], h[4 * field + 2]);
         ResumHeader(v);
       },
       corrupted},
      {"blhdr_size 65537",
       [](std::vector<uint8_t>& v) {
         // One byte more than 64 KiB.
         Common::PutLE32(v.data() + kJournalOffset + 32, 65537);
         ResumHeader(v);
       },
       corrupted},
      {"jhdr_size 4096",
       [](std::vector<uint8_t>& v) {
         // The volume uses 512-byte sectors, and the writer's journal header takes up one of them.
         Common::PutLE32(v.data() + kJournalOffset + 40, 4096);
         ResumHeader(v);
       },
       corrupted},
      {"header size differs from the info block",
       [](std::vector<uint8_t>& v) {
         // The info block still says 8 MiB, so the two sizes disagree by one sector.
         Common::PutLE64(v.data() + kJournalOffset + 24, kJournalBytes + 512);
         ResumHeader(v);
       },
       corrupted},
      {"wrong checksum", [](std::vector<uint8_t>& v) { v[kJournalOffset + 36] ^= 1; }, corrupted},
      {"end inside the first transaction",
       [](std::vector<uint8_t>& v) {
         // The transaction starts at 512, so this end leaves 512 bytes for a block list that needs
         // 4096.
         Common::PutLE64(v.data() + kJournalOffset + 16, 1024);
         ResumHeader(v);
       },
       "Internal error: Journal buffer is corrupted"},
      {"block list checksum",
       [](std::vector<uint8_t>& v) { v[kJournalOffset + 512 + 8] ^= 1; }, "Internal error: Journal buffer is corrupted"},
      {"block list entries past blhdr_size",
       [](std::vector<uint8_t>& v) {
         uint8_t* list = v.data() + kJournalOffset + 512;
         // At 16 bytes for each entry, 300 entries need 4800 bytes and cannot fit in a 4096-byte
         // block list.
         Common::PutLE16(list + 2, 300);
         std::memset(list + 8, 0, 4);
         // The list's checksum covers its first 32 bytes, including the changed count, so it has
         // to be made again for the row to get past the checksum test.
         Common::PutLE32(list + 8, HfsChecker::JournalSum(list, 32));
       },
       "Internal error: Journal buffer is corrupted"},
  };
  std::vector<JournalRefusal> rows(std::begin(table), std::end(table));
  rows.push_back({"block home past the volume",
                  [](std::vector<uint8_t>& v) {
                    // The eight-sector block would go to 20473 through 20480, while the last
                    // sector is 20479, so it overshoots by one. The home lies at byte 32 of the
                    // list, just past the checksummed bytes, and no new checksum is needed.
                    Common::PutLE64(v.data() + kJournalOffset + 512 + 32, kVolumeBytes / 512 - 7);
                  },
                  "Internal error: Journal buffer is corrupted"});
  for (const JournalRefusal& row : rows) {
    SCOPED_TRACE(row.name);
    // Starting from the good volume each time keeps one row's damage out of the next.
    std::vector<uint8_t> copy = image.volume;
    row.edit(copy);
    const std::string path = image.dir / "edited";
    HfsChecker::WriteFile(path, copy);
    const std::string before = HfsTestSupport::Sha256(path);
    Opened<HFSPlusProcessor> opened(path, 512, true);
    opened.processor.ReadSuperblock();
    // One processor tries both modes in turn, so a refusal without writing must not change the
    // answer when writing is allowed.
    for (const bool write : {false, true}) {
      try {
        const bool walked = opened.processor.Journal().Replay(write);
        // Reaching this line is right only for a row with a null text, and then nothing may have
        // been walked.
        EXPECT_EQ(row.text, nullptr) << "accepted";
        EXPECT_FALSE(walked);
      } catch (const Common::Error& e) {
        EXPECT_EQ(e.Code(), resizer::kInternalErrorCode);
        // A row with a null text compares against an empty string here, so an error in an accepted
        // row fails the test.
        EXPECT_EQ(HfsTestSupport::TextOf(e), row.text ? row.text : "");
      }
    }
    // Holds although the second attempt had writing allowed.
    EXPECT_EQ(opened.Writes(), 0u);
    EXPECT_EQ(HfsTestSupport::Sha256(path), before);
  }
}

TEST(HfsJournal, UnjournaledAndEmptyJournalsDoNothing) {
  Journaled image("hfsplus-journal-empty");
  ASSERT_FALSE(image.volume.empty());
  // Saved before a journal writer exists, so this first image has no journal at all.
  image.Write();
  {
    Opened<HFSPlusProcessor> opened(image.path, 512, true);
    opened.processor.ReadSuperblock();
    EXPECT_FALSE(opened.processor.Journal().Replay(true));
    EXPECT_EQ(opened.Writes(), 0u);
  }
  JournalWriter writer(image.volume, kVolumeBytes, kInfoBlock, kJournalOffset, kJournalBytes, 512);
  // Finishing without a transaction gives a valid journal that holds nothing, the second case that
  // must end without a write.
  writer.Finish();
  image.Write();
  Opened<HFSPlusProcessor> opened(image.path, 512, true);
  opened.processor.ReadSuperblock();
  EXPECT_FALSE(opened.processor.Journal().Replay(true));
  EXPECT_EQ(opened.Writes(), 0u);
}

}  // namespace

namespace {

// What a reader sees through our journal: the journaled sectors' hashes
// and the header's free count.
TestSupport::PartitionSet ThroughJournal(const std::string& path) {
  // Each observation becomes a string, so two states of the volume can be compared as sets. A
  // refusal is recorded as an entry too, which makes a cut that breaks the volume visible as a
  // different set.
  TestSupport::PartitionSet seen;
  try {
    Opened<HFSPlusProcessor> opened(path, 512);
    opened.processor.ReadSuperblock();
    opened.processor.PrepareJournal();
    seen.insert("free " + std::to_string(opened.processor.FreeBlocks()));
    resizer::Buffer buffer;
    resizer::AllocateAlignedBuffer(buffer, 16 * 512, 512);
    // Each read covers eight sectors: 0 to 7 and 2 to 9 take in the journaled boot sector and
    // header, and 100 to 107 is the block that is journaled twice.
    for (const uint64_t first : {0u, 2u, 100u}) {
      opened.processor.Journal().ReadSectors({first, 8}, buffer.data);
      seen.insert(std::to_string(first) + " " +
                  std::to_string(std::hash<std::string>()(std::string(buffer.data, buffer.data + 8 * 512))));
    }
  } catch (const Common::Error& e) {
    seen.insert("error " + HfsTestSupport::TextOf(e));
  }
  return seen;
}

// Checks that a replay can be interrupted after any write. A reader that goes through the journal
// must see the same content whether a block is still only in the journal or already at home, which
// holds as long as the journal is emptied last.
TEST(HfsJournalPowerCuts, EveryPrefixOfTheReplayReadsTheSame) {
  Journaled image("hfsplus-journal-cuts");
  ASSERT_FALSE(image.volume.empty());
  JournalWriter writer(image.volume, kVolumeBytes, kInfoBlock, kJournalOffset, kJournalBytes, 512);
  writer.AddTransaction({{0, Pattern(512, 1)}, {100, Pattern(4096, 2)}, {2, HeaderWithFreeCount(image.volume, 999)}},
                        true);
  writer.AddTransaction({{100, Pattern(4096, 3)}}, false);
  writer.Finish();
  image.Write();

  TestSupport::PowerCutEdit edit;
  edit.name = "journal replay";
  edit.image = image.path;
  edit.sectorSize = 512;
  edit.writeCache = true;
  // Builds its own processor, because the harness supplies the device. It returns an empty string
  // on success and the error text otherwise.
  edit.run = [](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    HFSPlusProcessor p;
    // The device reports its last sector, so one is added to get the sector count; the volume
    // fills the device from sector 0.
    p.SetPlacement(device.get(), 512, 0, device->GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
    try {
      p.ReadSuperblock();
      resizer::OperationParameters parameters{};
      // Called without PrepareJournal, so the finishing pass has to load the journal by itself.
      p.FinishPass(parameters);
    } catch (const Common::Error& e) {
      return HfsTestSupport::TextOf(e);
    }
    return "";
  };
  const TestSupport::PowerCutReader ours{"through our journal", ThroughJournal};
  // The journal stays until its header is written empty.
  const TestSupport::PowerCutReader header{"journal header", [](const std::string& path) {
                                             uint8_t h[44] = {};
                                             std::ifstream in(path, std::ios::binary);
                                             in.seekg(static_cast<std::streamoff>(kJournalOffset));
                                             in.read(reinterpret_cast<char*>(h), sizeof h);
                                             return TestSupport::PartitionSet{
                                                 Common::GetLE64(h + 8) == Common::GetLE64(h + 16) ? "empty"
                                                                                                   : "holds"};
                                           }};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {ours, header});
  std::string problems;
  for (const std::string& p : report.problems) problems += p + "\n";
  EXPECT_TRUE(problems.empty()) << problems;
  // Only the journaled blocks and the journal header's block are written.
  const std::set<std::string> allowed = {"0+1", "100+8", "2+1", std::to_string(kJournalOffset / 512) + "+1"};
  EXPECT_EQ(report.writes, 5u);
  for (const std::string& written : report.sectors) EXPECT_TRUE(allowed.count(written)) << written;
  // The uncut run shows the replay itself.
  EXPECT_TRUE(ThroughJournal(image.path).count("free 999"));
}

}  // namespace

namespace {

// A bare volume of 4096-byte blocks: header, a four-block catalog fork and
// nothing else, enough for the header and the journal.
std::vector<uint8_t> BareVolume4096() {
  // Only the first 64 KiB. The writer is given the full volume size and puts the journal at 1 MiB,
  // far beyond this.
  std::vector<uint8_t> volume(64 * 1024, 0);
  uint8_t* h = volume.data() + 1024;
  h[0] = 'H';
  h[1] = '+';
  HfsChecker::PutBe16(h + 2, 4);
  HfsChecker::PutBe32(h + 40, 4096);
  // The free count before any replay; the test's journaled header carries 4321 instead.
  HfsChecker::PutBe32(h + 48, 100);
  // The catalog fork starts at byte 272 of the header: four blocks in total, held by one extent
  // that starts at block 4 and is four blocks long.
  HfsChecker::PutBe32(h + 272 + 12, 4);
  HfsChecker::PutBe32(h + 272 + 16, 4);
  HfsChecker::PutBe32(h + 272 + 20, 4);
  return volume;
}

// With 4096-byte sectors the header lies in sector 0: its journaled copy
// is read and laid over like any other.
TEST(HfsJournal, HeaderInSectorZeroOfFourKibSectors) {
  const TestSupport::TempDir dir("hfsplus-journal-4k");
  std::vector<uint8_t> volume = BareVolume4096();
  JournalWriter writer(volume, kVolumeBytes, 2, kJournalOffset, kJournalBytes, 4096);
  std::vector<uint8_t> sector0(volume.begin(), volume.begin() + 4096);
  // The header begins 1024 bytes into the sector, so its free count at 48 lies at byte 1072.
  HfsChecker::PutBe32(sector0.data() + 1024 + 48, 4321);
  // Homes are in 4096-byte sectors here, so the 8192 bytes at home 10 cover sectors 10 and 11.
  writer.AddTransaction({{0, sector0}, {10, Pattern(8192, 5)}}, true);
  writer.Finish();
  const std::string path = dir / "volume";
  HfsChecker::WriteFile(path, volume);
  const std::string before = HfsTestSupport::Sha256(path);
  {
    Opened<HFSPlusProcessor> opened(path, 4096);
    TestSupport::Checked([&] {
      opened.processor.ReadSuperblock();
      // Before the journal is prepared, the header still shows the plain content of the volume.
      EXPECT_EQ(opened.processor.FreeBlocks(), 100u);
      opened.processor.PrepareJournal();
    });
    EXPECT_EQ(opened.processor.FreeBlocks(), 4321u);
    // The header's sector must have an ordinary map entry at 0, which later reads then go through.
    EXPECT_EQ(opened.processor.Journal().Map().EntriesOf().count(0), 1u);
    resizer::Buffer buffer;
    resizer::AllocateAlignedBuffer(buffer, 4096, 4096);
    opened.processor.Journal().ReadSectors({0, 1}, buffer.data);
    EXPECT_EQ(0, std::memcmp(buffer.data, sector0.data(), 4096));
    EXPECT_EQ(opened.Writes(), 0u);
    EXPECT_EQ(HfsTestSupport::Sha256(path), before);
  }
  // Opened afresh for writing once the read-only checks are done, so this pass relies on nothing
  // loaded earlier.
  Opened<HFSPlusProcessor> opened(path, 4096, true);
  resizer::OperationParameters parameters{};
  TestSupport::Checked([&] {
    opened.processor.ReadSuperblock();
    opened.processor.FinishPass(parameters);
  });
  std::vector<uint8_t> expected = writer.Replayed();
  const std::vector<uint8_t> after = HfsChecker::ReadFile(path);
  // The journal header takes a full 4096-byte sector here, so that much is left out of the
  // comparison.
  std::memcpy(expected.data() + kJournalOffset, after.data() + kJournalOffset, 4096);
  EXPECT_TRUE(after == expected);
  EXPECT_EQ(Common::GetLE64(after.data() + kJournalOffset + 8), Common::GetLE64(after.data() + kJournalOffset + 16));
  Opened<HFSPlusProcessor> reread(path, 4096);
  // Only the superblock is read, without preparing the journal, so 4321 has to come from the
  // volume itself.
  reread.processor.ReadSuperblock();
  EXPECT_EQ(reread.processor.FreeBlocks(), 4321u);
}

}  // namespace

namespace {

// A fault in a later transaction stops the replay before any block is
// written.
TEST(HfsJournal, ReplayWritesNothingWhenALaterTransactionIsCorrupt) {
  Journaled image("hfsplus-journal-later");
  ASSERT_FALSE(image.volume.empty());
  JournalWriter writer(image.volume, kVolumeBytes, kInfoBlock, kJournalOffset, kJournalBytes, 512);
  writer.AddTransaction({{100, Pattern(4096, 2)}}, false);
  // The first transaction stays intact. A replay that wrote each transaction as soon as it was
  // checked would already have changed sectors 100 to 107 before finding the fault in this one.
  writer.AddTransaction({{200, Pattern(4096, 3)}}, false);
  writer.Finish();
  // The second block list follows the first one's header and data.
  image.volume[kJournalOffset + 512 + 4096 + 4096 + 8] ^= 1;
  image.Write();
  const std::string before = HfsTestSupport::Sha256(image.path);
  Opened<HFSPlusProcessor> opened(image.path, 512, true);
  opened.processor.ReadSuperblock();
  resizer::OperationParameters parameters{};
  // A damaged block list is an error here, unlike the wrong block checksum in WriteTransactions,
  // which only ends the replay.
  try {
    opened.processor.FinishPass(parameters);
    ADD_FAILURE() << "accepted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(HfsTestSupport::TextOf(e), "Internal error: Journal buffer is corrupted");
  }
  EXPECT_EQ(opened.Writes(), 0u);
  EXPECT_EQ(HfsTestSupport::Sha256(image.path), before);
}

}  // namespace
