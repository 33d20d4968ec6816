// The record model on its own: runlists read, written, stored and counted;
// update sequences; name comparison; record loading, building and resizing;
// attribute lists; index headers and the walk of a small index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_structures.h"
#include "tests/resizer/ntfs/ntfs_test_support.h"
#include "tests/support/error_testing.h"

namespace {

using namespace NtfsTestSupport;
using resizer::CountingRunlist;
using resizer::NTFSProcessor;
using resizer::RunlistEncoder;
using resizer::RunlistReader;
using resizer::StoredRunlist;
using TestSupport::CodeOf;

// CodeOf gives the code of the error its callable throws and 0 when nothing is thrown, so accepted
// and refused input are compared in the same way.
constexpr uint32_t kCorruptRunList = 0x7001C;
constexpr uint32_t kInternal = 0x70001;
// Stands for "no cluster": the LCN of a sparse run, and the result of a lookup in either direction
// that finds nothing.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// A non-resident attribute header (64 bytes) followed by `runs`.
std::vector<uint8_t> NonResident(const std::vector<uint8_t>& runs) {
  // The run bytes are padded with zeros to a multiple of 8, so 4 run bytes give an attribute of 72
  // bytes and 9 give one of 80.
  std::vector<uint8_t> a(64 + ((runs.size() + 7) & ~size_t{7}), 0);
  Common::PutLE32(&a[0], 0x80);
  Common::PutLE32(&a[4], static_cast<uint32_t>(a.size()));
  // The non-resident flag. RunlistReader's constructor refuses an attribute without it.
  a[8] = 1;
  // Offset of the run list within the attribute, which here starts straight after the header.
  Common::PutLE16(&a[0x20], 64);
  std::copy(runs.begin(), runs.end(), a.begin() + 64);
  return a;
}

struct Extent {
  uint32_t lcn;
  uint32_t length;
  bool operator==(const Extent& o) const { return lcn == o.lcn && length == o.length; }
};

// `clusters` is the volume size the runs are checked against: with 1000, the last valid cluster is
// 999. An error from Next passes through, and the runs read up to then are lost.
std::vector<Extent> ReadRuns(const std::vector<uint8_t>& attribute, uint32_t clusters = 1000) {
  RunlistReader reader(clusters, attribute.data());
  std::vector<Extent> runs;
  uint32_t lcn = 0, length = 0;
  while (reader.Next(lcn, length)) runs.push_back({lcn, length});
  return runs;
}

struct ReaderCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::vector<Extent> runs;
  uint32_t code;  // 0: read
};

TEST(NtfsRunlistReader, ReadsOrRefusesEachEncoding) {
  // The low half of a run's first byte counts its length bytes, the high half its offset bytes.
  // Both values are signed, and an offset is added to the cluster of the last run that had one. So
  // 0xF6 is -10 and turns 100 into 90, and 0x80 as a single length byte is -128. A run without
  // offset bytes is sparse and leaves the base alone: after 10, a hole and +5 give 15. An offset
  // of -1 from 0 lands on kNone, and a further +5 gives 4.
  const ReaderCase cases[] = {
      {"one run", {0x11, 0x20, 0x10, 0x00}, {{16, 32}}, 0},
      {"relative offsets", {0x11, 0x04, 0x64, 0x11, 0x02, 0xF6, 0x00}, {{100, 4}, {90, 2}}, 0},
      {"sparse run", {0x11, 0x02, 0x0A, 0x01, 0x03, 0x11, 0x01, 0x05, 0x00}, {{10, 2}, {kNone, 3}, {15, 1}}, 0},
      {"offset to minus one reads sparse and keeps adding",
       {0x11, 0x01, 0xFF, 0x11, 0x01, 0x05, 0x00},
       {{kNone, 1}, {4, 1}},
       0},
      {"negative length", {0x11, 0x80, 0x10, 0x00}, {}, kCorruptRunList},
      {"zero length", {0x11, 0x00, 0x10, 0x00}, {}, kCorruptRunList},
      {"no length bytes", {0x10, 0x10, 0x00}, {}, kCorruptRunList},
      {"nine offset bytes", {0x91, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x00}, {}, kCorruptRunList},
      {"run past the clusters", {0x12, 0x10, 0x00, 0xE0, 0x03, 0x00}, {}, kCorruptRunList},
      {"cluster beyond the volume", {0x21, 0x01, 0xE8, 0x03, 0x00}, {}, kCorruptRunList},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> a = NonResident(c.bytes);
    if (c.code != 0) {
      EXPECT_EQ(CodeOf([&] { ReadRuns(a); }), c.code);
      continue;
    }
    EXPECT_EQ(ReadRuns(a), c.runs);
  }
  // A run that leaves no byte for the terminator is refused.
  std::vector<uint8_t> a = NonResident({0x11, 0x01, 0x01, 0x00});
  // Cuts the attribute to 67 bytes. The run fills bytes 64 to 66, so the terminator at 67 is still
  // in the buffer but outside the stated length, and the reader must go by that length.
  Common::PutLE32(&a[4], 64 + 3);
  EXPECT_EQ(CodeOf([&] { ReadRuns(a); }), kCorruptRunList);
  // With the flag cleared the constructor itself throws, before a call to Next, and with the
  // internal code rather than the corruption one.
  a[8] = 0;
  EXPECT_EQ(CodeOf([&] { RunlistReader(1000, a.data()); }), kInternal);
}

// `limit` caps the encoded size in bytes, terminator included. Flush returns that size, and the
// bytes are copied out because they belong to the encoder, which ends with this function.
std::vector<uint8_t> Encode(const std::vector<Extent>& runs, uint32_t limit = RunlistEncoder::kNoLimit) {
  RunlistEncoder e(limit);
  for (const Extent& r : runs) e.Add(r.lcn, r.length);
  const uint32_t size = e.Flush();
  return std::vector<uint8_t>(e.Data(), e.Data() + size);
}

TEST(NtfsRunlistEncoder, WritesTheShortestFormAndKeepsItsLimit) {
  EXPECT_EQ(Encode({}), std::vector<uint8_t>({0x00}));
  // The second run starts where the first ends (100 + 8 = 108), so both are written as one run of
  // 12 clusters.
  EXPECT_EQ(Encode({{100, 8}, {108, 4}}), std::vector<uint8_t>({0x11, 0x0C, 0x64, 0x00}));
  // A length of 128 takes two bytes, because 0x80 alone would read back as -128.
  EXPECT_EQ(Encode({{5, 128}}), std::vector<uint8_t>({0x12, 0x80, 0x00, 0x05, 0x00}));
  // The hole does not move the base, so the last offset is 90 - 100 = -10, written as 0xF6.
  EXPECT_EQ(Encode({{100, 2}, {kNone, 3}, {90, 1}}),
            std::vector<uint8_t>({0x11, 0x02, 0x64, 0x01, 0x03, 0x11, 0x01, 0xF6, 0x00}));
  // Whatever it writes reads back as the same runs.
  const std::vector<Extent> runs = {{70000, 300}, {12, 1}, {kNone, 40}, {0x12345678, 0x10000}};
  // The last run ends at 0x12355678, so the reader needs a far larger volume than the default 1000
  // clusters.
  EXPECT_EQ(ReadRuns(NonResident(Encode(runs)), 0x20000000), runs);
  // Flushing twice gives the same bytes.
  RunlistEncoder twice;
  twice.Add(7, 3);
  EXPECT_EQ(twice.Flush(), twice.Flush());
  // 1 + 1 + 3 bytes and the terminator fit a limit of 6; one more does not.
  EXPECT_EQ(Encode({{0x10000, 1}}, 6).size(), 6u);
  // 0x1000000 needs four offset bytes, so the list would take 1 + 1 + 4 + 1 = 7 bytes against a
  // limit of 6.
  EXPECT_EQ(CodeOf([] { Encode({{0x1000000, 1}}, 6); }), 0x70008u);
  // A zero length handed in by the caller is an internal error, whereas one read from an attribute
  // counts as corruption.
  EXPECT_EQ(CodeOf([] { RunlistEncoder().Add(1, 0); }), kInternal);
}

TEST(NtfsStoredRunlist, LooksUpBothWays) {
  StoredRunlist empty;
  // Starts non-zero to show that a failed lookup sets it to 0 rather than leaving it alone.
  uint32_t left = 7;
  EXPECT_EQ(empty.LookupVcn(0, left), kNone);
  EXPECT_EQ(left, 0u);

  StoredRunlist runs;
  // The arguments are first VCN, first LCN and length.
  runs.Add(0, 100, 10);
  runs.Add(10, 110, 5);  // continues the run before
  runs.Add(15, 50, 5);
  runs.Add(20, 300, 2);
  // Four runs were added, but the second follows the first in both VCN and LCN and is merged into
  // it.
  EXPECT_EQ(runs.Count(), 3u);
  // VCN 3 lies in the merged run of 15 clusters at 100, so it maps to 103, and 12 clusters are
  // left counting this one.
  EXPECT_EQ(runs.LookupVcn(3, left), 103u);
  EXPECT_EQ(left, 12u);
  EXPECT_EQ(runs.LookupVcn(21, left), 301u);
  EXPECT_EQ(left, 1u);
  EXPECT_EQ(runs.LookupVcn(22, left), kNone);
  EXPECT_EQ(left, 0u);
  // Lookup by LCN is refused until Sort has been called.
  EXPECT_EQ(CodeOf([&] { runs.LookupLcn(100); }), kInternal);
  // The next free VCN is 22, so a run at 5 would go back over what is already stored.
  EXPECT_EQ(CodeOf([&] { runs.Add(5, 1, 1); }), kInternal);
  EXPECT_EQ(CodeOf([&] { runs.Add(22, 1, 0); }), kInternal);
  // Sort ends the building phase: from here a second Sort and further Adds are refused, and lookup
  // by LCN works.
  runs.Sort();
  EXPECT_EQ(CodeOf([&] { runs.Sort(); }), kInternal);
  EXPECT_EQ(CodeOf([&] { runs.Add(22, 1, 1); }), kInternal);
  // LCN 52 is the third cluster of the run at 50, which starts at VCN 15, hence 15 + 2 = 17.
  EXPECT_EQ(runs.LookupLcn(52), 17u);
  EXPECT_EQ(runs.LookupLcn(114), 14u);
  EXPECT_EQ(runs.LookupLcn(55), kNone);  // between runs
  EXPECT_EQ(runs.LookupLcn(49), kNone);  // before the first
  EXPECT_EQ(runs.LookupLcn(302), kNone);

  resizer::Bitmap bitmap;
  bitmap.Reset(400);
  runs.MarkRuns(bitmap, 1);
  EXPECT_TRUE(bitmap.Test(100) && bitmap.Test(114) && bitmap.Test(301) && !bitmap.Test(115));
  // The clusters are already marked by the first call, and a cluster claimed twice is reported as
  // a corrupt run list.
  EXPECT_EQ(CodeOf([&] { runs.MarkRuns(bitmap, 1); }), kCorruptRunList);
}

// At scale k the count is of the groups of 2^k consecutive VCNs that hold at least one allocated
// cluster. In the second case VCNs 2 to 5 are allocated: 4 clusters, 2 pairs, 2 groups of four (0
// to 3 and 4 to 7), then 1. In the third, VCNs 2 and 3 belong to different runs but form one pair,
// so six clusters make 3 pairs.
TEST(NtfsCountingRunlist, CountsGroupsAtEveryScale) {
  struct CountCase {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> counts;
  } cases[] = {
      {{0x01, 0x03, 0x11, 0x01, 0x0A, 0x00}, {1, 1, 1, 1, 1, 1, 1, 1}},
      {{0x01, 0x02, 0x11, 0x04, 0x0A, 0x00}, {4, 2, 2, 1, 1, 1, 1, 1}},
      {{0x11, 0x03, 0x0A, 0x11, 0x03, 0x20, 0x00}, {6, 3, 2, 1, 1, 1, 1, 1}},
  };
  for (const CountCase& c : cases) {
    const std::vector<uint8_t> a = NonResident(c.bytes);
    CountingRunlist runs(1000, a.data());
    uint32_t lcn = 0, length = 0;
    // The body is empty because only the walk matters: the list is read to its end before the
    // counts are asked for.
    while (runs.Next(lcn, length)) {
    }
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(runs.ReqBlocks(k), c.counts[k]) << "scale " << k;
    EXPECT_EQ(CodeOf([&] { runs.ReqBlocks(8); }), kInternal);
  }
}

// A 1024-byte structure with an update sequence at 0x30 over two blocks.
std::vector<uint8_t> Protected(uint16_t usn) {
  // The filler differs from both saved words and from the sequence numbers used, so a restored
  // block end can be told from an untouched one.
  std::vector<uint8_t> b(1024, 0x5A);
  Common::PutLE16(&b[4], 0x30);
  // One sequence number plus one saved word for each of the two 512-byte blocks.
  Common::PutLE16(&b[6], 3);
  Common::PutLE16(&b[0x30], usn);
  Common::PutLE16(&b[0x32], 0x1111);
  Common::PutLE16(&b[0x34], 0x2222);
  // In stored form the last two bytes of each block hold the sequence number, while the words that
  // belong there wait in the array.
  Common::PutLE16(&b[510], usn);
  Common::PutLE16(&b[1022], usn);
  return b;
}

TEST(NtfsFixups, UndoAndRedoTheUpdateSequence) {
  std::vector<uint8_t> good = Protected(9);
  EXPECT_TRUE(NTFSProcessor::ApplyFixups(good.data(), 0x2A, 1024));
  EXPECT_EQ(Common::GetLE16(&good[510]), 0x1111);
  EXPECT_EQ(Common::GetLE16(&good[1022]), 0x2222);

  std::vector<uint8_t> torn = Protected(9);
  // The second block's end no longer matches the sequence number, as after a write that only
  // partly reached the disk.
  Common::PutLE16(&torn[1022], 8);
  EXPECT_FALSE(NTFSProcessor::ApplyFixups(torn.data(), 0x2A, 1024));
  EXPECT_EQ(Common::GetLE16(&torn[510]), 0x1111);  // the block before is restored

  // Offset 0 means no edit. That case leaves the array at 0x30 and raises the smallest allowed
  // offset to 0x31 instead. An array at 508 would need bytes 508 to 513 and so leave the first
  // 512-byte block.
  struct Bad {
    const char* name;
    uint32_t offset;
    uint16_t value;
    uint32_t smallest;
  } bad[] = {{"zero sequence number", 0x30, 0, 0x2A},
             {"count of another size", 6, 2, 0x2A},
             {"array below the smallest offset", 0, 0, 0x31},
             {"array past the first block", 4, 508, 0x2A}};
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = Protected(9);
    if (c.offset != 0) Common::PutLE16(&b[c.offset], c.value);
    EXPECT_FALSE(NTFSProcessor::ApplyFixups(b.data(), c.smallest, 1024));
  }

  // The number after 0xFFFF is 1, not 0, because ApplyFixups refuses a zero sequence number.
  std::vector<uint8_t> wrap = Protected(0xFFFF);
  ASSERT_TRUE(NTFSProcessor::ApplyFixups(wrap.data(), 0x2A, 1024));
  NTFSProcessor::PrepareFixups(wrap.data());
  EXPECT_EQ(Common::GetLE16(&wrap[0x30]), 1);
  EXPECT_EQ(Common::GetLE16(&wrap[510]), 1);
  // PrepareFixups saved the restored block end back into the array before putting the new number
  // over it.
  EXPECT_EQ(Common::GetLE16(&wrap[0x32]), 0x1111);
  EXPECT_TRUE(NTFSProcessor::ApplyFixups(wrap.data(), 0x2A, 1024));
}

TEST(NtfsNames, CompareAsciiLettersWithoutCaseOnly) {
  EXPECT_TRUE(NTFSProcessor::NameMatches(u"$I30", 4, u"$i30", 4));
  EXPECT_TRUE(NTFSProcessor::NameMatches(u"Z", 1, u"z", 1));
  EXPECT_FALSE(NTFSProcessor::NameMatches(u"$I30", 4, u"$I3", 3));
  // These two differ by 0x20 just as the cases of a letter do, but they lie directly before 'A'
  // and 'a', so folding must not reach them.
  EXPECT_FALSE(NTFSProcessor::NameMatches(u"@", 1, u"`", 1));
  EXPECT_FALSE(NTFSProcessor::NameMatches(u"Ä", 1, u"ä", 1));
  EXPECT_EQ(NTFSProcessor::RecordNumberOf(NTFSProcessor::MakeFileReference(77, 5)), 77u);
  // The low 48 bits hold the record number, here 0x100000005. It does not fit 32 bits and must be
  // refused rather than cut down to 5.
  EXPECT_EQ(CodeOf([] { NTFSProcessor::RecordNumberOf(0x0001000100000005ull); }), 0x7001Au);
}

// A processor over a fresh volume with 1024-byte records.
class NtfsRecords : public ::testing::Test {
 protected:
  // The superblock is read before the MFT is loaded. The MFT bitmap is not loaded here, and P()
  // can be used only once opened_ is set.
  void SetUp() override {
    image_ = MakeImage(dir_.Path(), "v.img", 16 * 1024 * 1024, 512, 4096, "records");
    opened_ = std::make_unique<Opened>(image_, 512);
    P().ReadSuperblock();
    P().LoadMft();
    layout_ = std::make_unique<Layout>(image_);
  }
  NTFSProcessor& P() { return opened_->processor; }
  // Record r's image as it lies in the MFT, fixups still applied.
  std::vector<uint8_t> Raw(uint32_t r) { return ReadBytes(image_, layout_->RecordOffset(r), 1024); }
  // Returns record r changed in memory and put back into stored form; the image file is not
  // touched. The edit sees the real bytes at the block ends. Afterwards these are saved into the
  // array and replaced by the existing sequence number, so Load gets past the update sequence and
  // meets the edit itself.
  std::vector<uint8_t> Edited(uint32_t r, const std::function<void(std::vector<uint8_t>&)>& edit) {
    std::vector<uint8_t> rec = ReadRecord(image_, *layout_, r);
    edit(rec);
    const uint32_t usa = Common::GetLE16(&rec[4]);
    for (uint32_t i = 1; i <= 2; ++i) {
      std::memcpy(&rec[usa + 2 * i], &rec[i * 512 - 2], 2);
      std::memcpy(&rec[i * 512 - 2], &rec[usa], 2);
    }
    return rec;
  }
  // Takes a new FileRecord for each call, since one that already holds record 3 would ignore the
  // image passed in.
  uint32_t LoadCode(const std::vector<uint8_t>& image) {
    resizer::FileRecord record(P(), false);
    return CodeOf([&] { record.Load(3, image.data()); });
  }

  // Declared first and so destroyed last: the directory outlives the processor that has the image
  // open.
  TestSupport::TempDir dir_{"corvane-ntfs-records"};
  std::string image_;
  std::unique_ptr<Opened> opened_;
  std::unique_ptr<Layout> layout_;
};

TEST_F(NtfsRecords, LoadChecksEveryRule) {
  EXPECT_EQ(LoadCode(Raw(3)), 0u);
  struct Edit {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    uint32_t code;
  } edits[] = {
      {"bad magic", [](std::vector<uint8_t>& r) { r[0] = 'X'; }, 0x70019},
      {"allocated size of another record", [](std::vector<uint8_t>& r) { Common::PutLE32(&r[0x1C], 2048); }, 0x70019},
      {"not in use", [](std::vector<uint8_t>& r) { r[0x16] &= 0xFE; }, 0x70018},
      {"bytes in use past the allocation", [](std::vector<uint8_t>& r) { Common::PutLE32(&r[0x18], 1032); }, 0x70019},
      {"more than four bytes after the end marker",
       [](std::vector<uint8_t>& r) { Common::PutLE32(&r[0x18], Common::GetLE32(&r[0x18]) + 8); }, 0x70019},
      {"first attribute over the update sequence", [](std::vector<uint8_t>& r) { Common::PutLE16(&r[0x14], 0x2C); },
       0x70019},
      {"types going down",
       [](std::vector<uint8_t>& r) {
         // The second attribute is found by adding the first one's length to its offset. Its type
         // becomes 0x08, below the 0x10 of the standard information before it, which breaks the
         // ascending order.
         const uint32_t first = Common::GetLE16(&r[0x14]);
         const uint32_t second = first + Common::GetLE32(&r[first + 4]);
         Common::PutLE32(&r[second], 0x08);
       },
       0x70019},
      {"attribute longer than the record",
       [](std::vector<uint8_t>& r) { Common::PutLE32(&r[Common::GetLE16(&r[0x14]) + 4], 0x1000); }, 0x70019},
      {"value past its attribute",
       [](std::vector<uint8_t>& r) { Common::PutLE32(&r[Common::GetLE16(&r[0x14]) + 0x10], 0x400); }, 0x70019},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(LoadCode(Edited(3, e.edit)), e.code);
  }
  // A torn update sequence.
  std::vector<uint8_t> torn = Raw(3);
  // Works on the raw bytes, because Edited would write matching block ends again and hide the
  // damage.
  torn[1022] ^= 1;
  EXPECT_EQ(LoadCode(torn), 0x70019u);
}

TEST_F(NtfsRecords, LoadOfTheSameNumberKeepsTheRecord) {
  resizer::FileRecord record(P(), false);
  record.Load(3);
  std::vector<uint8_t> other = Raw(5);
  // The number is already loaded, so the bytes of record 5 are not taken over, and the sequence
  // number stays that of record 3.
  record.Load(3, other.data());
  EXPECT_EQ(Common::GetLE16(record.Data() + 0x10), Common::GetLE16(&Raw(3)[0x10]));
  EXPECT_NE(record.FindAttr(0x60, 0, nullptr, 0), nullptr);
  EXPECT_EQ(record.FindAttr(0x60, 5, nullptr, 0), nullptr);  // a resident value has only VCN 0
  // 0xFFFFFFFF is the type of the end marker and cannot be searched for.
  EXPECT_EQ(CodeOf([&] { record.FindAttr(0xFFFFFFFF, 0, nullptr, 0); }), kInternal);
  resizer::FileRecord unloaded(P(), false);
  EXPECT_EQ(CodeOf([&] { unloaded.Data(); }), kInternal);
}

TEST_F(NtfsRecords, TheRecordsOfAFileAreItsBaseAloneWithoutAList) {
  P().LoadMftBitmap();
  resizer::FileRecord root(P(), false);
  root.Load(5);
  resizer::AttrSet set(root);
  EXPECT_EQ(P().CollectFileRecords(set),
            std::vector<uint64_t>{NTFSProcessor::MakeFileReference(5, root.SequenceNumber())});
  // A reference must match in both parts: here the number is right and the sequence number is one
  // too high, and below it is the other way round.
  EXPECT_EQ(CodeOf([&] { root.CheckReference(NTFSProcessor::MakeFileReference(5, root.SequenceNumber() + 1)); }),
            0x7001Au);
  EXPECT_EQ(CodeOf([&] { root.CheckReference(NTFSProcessor::MakeFileReference(6, root.SequenceNumber())); }),
            0x7001Au);
}

TEST_F(NtfsRecords, InitAndResize) {
  resizer::FileRecord fresh(P(), false);
  fresh.Init(65536);
  const uint8_t* b = fresh.Data();
  // The array of 3 words at 0x2A ends at 0x30, where the first attribute starts. An empty record
  // holds only the end marker there, which takes 8 bytes and gives 0x38 bytes in use.
  EXPECT_EQ(Common::GetLE16(b + 4), 0x2A);
  EXPECT_EQ(Common::GetLE16(b + 6), 3);
  EXPECT_EQ(Common::GetLE16(b + 0x14), 0x30);
  EXPECT_EQ(Common::GetLE16(b + 0x10), 1);
  EXPECT_EQ(Common::GetLE32(b + 0x18), 0x38u);
  EXPECT_EQ(Common::GetLE32(b + 0x30), 0xFFFFFFFFu);

  resizer::FileRecord record(P(), false);
  record.Load(3);
  uint8_t* name = record.FindAttr(0x60, 0, nullptr, 0);
  ASSERT_NE(name, nullptr);
  const uint32_t inUse = record.BytesInUse();
  const uint32_t length = Common::GetLE32(name + 4);
  // Lengths are rounded up to a multiple of 8, so asking for 3 bytes less changes nothing and the
  // pointer stays the same.
  EXPECT_EQ(record.ResizeAttr(name, length - 3, false), name);
  EXPECT_EQ(record.BytesInUse(), inUse);  // rounds to the same length
  // Read before the removal, because afterwards this place holds other bytes.
  const uint32_t nextType = Common::GetLE32(name + length);
  // A length of 0 removes the attribute, and the pointer returned is where the following one now
  // lies.
  name = record.ResizeAttr(name, 0, false);
  EXPECT_EQ(Common::GetLE32(name), nextType);  // the next attribute moved into its place
  EXPECT_EQ(record.BytesInUse(), inUse - length);
  // 2000 bytes cannot fit a 1024-byte record. The same request succeeds below on a record
  // constructed with `true`, but that one can then not be saved.
  EXPECT_EQ(CodeOf([&] { record.ResizeAttr(name, 2000, true); }), 0x70008u);
  resizer::FileRecord expandable(P(), true);
  expandable.Load(3);
  uint8_t* grown = expandable.ResizeAttr(expandable.FirstAttribute(), 2000, true);
  EXPECT_EQ(Common::GetLE32(grown + 4), 2000u);
  EXPECT_EQ(CodeOf([&] { expandable.Save(); }), kInternal);
}

TEST_F(NtfsRecords, AttributeListsOfExactlyOneEntry) {
  // A resident list of one 26-byte entry naming the record itself is
  // valid; one byte less is not.
  for (const uint32_t length : {26u, 25u}) {
    SCOPED_TRACE(length);
    const std::vector<uint8_t> raw = Edited(3, [&](std::vector<uint8_t>& r) {
      const uint32_t first = Common::GetLE16(&r[0x14]);
      const uint32_t inUse = Common::GetLE32(&r[0x18]);
      // The attribute header, then the 26-byte entry rounded up to a multiple of 8.
      const uint32_t size = 24 + 32;
      // The standard information comes first; the list goes after it.
      const uint32_t at = first + Common::GetLE32(&r[first + 4]);
      // Moves the remaining attributes and the end marker up to make room; the bytes in use are
      // raised by the same amount at the end.
      std::memmove(&r[at + size], &r[at], inUse - at);
      std::fill(&r[at], &r[at + size], 0);
      Common::PutLE32(&r[at], 0x20);
      Common::PutLE32(&r[at + 4], size);
      // Only the value length varies. The entry still says 26 bytes, so with 25 it runs past the
      // end of the list.
      Common::PutLE32(&r[at + 0x10], length);
      Common::PutLE16(&r[at + 0x14], 24);
      uint8_t* e = &r[at + 24];
      Common::PutLE32(e, 0x60);
      Common::PutLE16(e + 4, 26);
      e[7] = 26;
      Common::PutLE64(e + 16, NTFSProcessor::MakeFileReference(3, Common::GetLE16(&r[0x10])));
      Common::PutLE32(&r[0x18], inUse + size);
    });
    resizer::FileRecord record(P(), false);
    record.Load(3, raw.data());
    // Load has accepted the record in both cases; the list is checked only when the AttrSet is
    // built.
    const uint32_t code = CodeOf([&] { resizer::AttrSet set(record); });
    EXPECT_EQ(code, length == 26 ? 0u : 0x7001Bu);
  }
}

TEST_F(NtfsRecords, IndexHeadersAndASmallIndex) {
  // An index header with one entry and its end marker, both leaves.
  std::vector<uint8_t> h(16 + 24 + 16, 0);
  // The header gives the offset of the first entry (16), the bytes used and the bytes allocated.
  // 16 for the header, 24 for the entry and 16 for the end marker make 56.
  Common::PutLE32(&h[0], 16);
  Common::PutLE32(&h[4], 56);
  Common::PutLE32(&h[8], 56);
  Common::PutLE16(&h[16 + 8], 24);
  Common::PutLE16(&h[16 + 10], 8);
  Common::PutLE16(&h[40 + 8], 16);
  Common::PutLE32(&h[40 + 12], 2);
  EXPECT_EQ(P().CheckIndexHeader(h.data(), 56, 1), 0u);
  // The space given is 64 bytes but the header says 56 are allocated, and the two must agree.
  EXPECT_EQ(CodeOf([&] { P().CheckIndexHeader(h.data(), 64, 1); }), 0x70025u);
  std::vector<uint8_t> childless = h;
  childless[12] = 1;  // the node says its entries have children
  EXPECT_EQ(CodeOf([&] { P().CheckIndexHeader(childless.data(), 56, 1); }), 0x70025u);
  std::vector<uint8_t> shortEnd = h;
  // The header now claims 64 bytes while the end marker still stops at 56, and the 8 bytes left
  // over are refused.
  Common::PutLE32(&shortEnd[4], 64);
  Common::PutLE32(&shortEnd[8], 64);
  shortEnd.resize(64, 0);
  EXPECT_EQ(CodeOf([&] { P().CheckIndexHeader(shortEnd.data(), 64, 1); }), 0x70025u);

  // $Extend of a fresh volume is a small index: its root's entries and one
  // flush, nothing else looked at. The root directory is a large one: the
  // root's end marker, then the entries of its one block.
  class Counter : public NTFSProcessor::IndexTraverser {
   public:
    // Block 0xFFFFFFFF marks an entry held in the index root rather than in an index block.
    void OnEntry(uint32_t block, const uint8_t*) override { ++(block == 0xFFFFFFFFu ? rootEntries : blockEntries); }
    void OnFlush() override { ++flushes; }
    void OnAttribute(const uint8_t* a) override { types.push_back(Common::GetLE32(a)); }
    uint32_t rootEntries = 0, blockEntries = 0, flushes = 0;
    std::vector<uint32_t> types;
  };
  resizer::FileRecord extend(P(), false);
  extend.Load(11);
  resizer::AttrSet extendSet(extend);
  Counter small;
  P().TraverseIndex(extendSet, u"$I30", 4, small);
  EXPECT_EQ(small.flushes, 1u);
  EXPECT_EQ(small.types, std::vector<uint32_t>{0x90});
  EXPECT_EQ(small.rootEntries, 4u);  // $ObjId, $Quota, $Reparse and the end marker
  EXPECT_EQ(small.blockEntries, 0u);

  resizer::FileRecord root(P(), false);
  root.Load(5);
  resizer::AttrSet set(root);
  Counter large;
  P().TraverseIndex(set, u"$I30", 4, large);
  // A large index reports its root, its allocation and its bitmap, in that order; the small one
  // above has a root alone.
  EXPECT_EQ(large.types, std::vector<uint32_t>({0x90, 0xA0, 0xB0}));
  EXPECT_EQ(large.flushes, 1u);
  EXPECT_EQ(large.rootEntries, 1u);
  EXPECT_GE(large.blockEntries, 13u);
  EXPECT_EQ(CodeOf([&] { P().TraverseIndex(set, u"$X", 2, large); }), 0x70025u);
}

TEST_F(NtfsRecords, SizeBytesAndCompressionUnits) {
  // A negative value is a power of two in bytes: 2^10 = 1024, or 2 sectors. A positive one counts
  // clusters, so 2 clusters of 4096 bytes are 16 sectors.
  EXPECT_EQ(P().SectorsPerRecord(-10), 2u);
  EXPECT_EQ(CodeOf([&] { P().SectorsPerRecord(-32); }), 0x70005u);
  EXPECT_EQ(CodeOf([&] { P().SectorsPerRecord(0); }), 0x70005u);
  EXPECT_EQ(P().SectorsPerRecord(2), 16u);
  EXPECT_EQ(P().EncodeMftRecordSize(1024), -10);
  EXPECT_EQ(P().EncodeMftRecordSize(8192), 2);
  // Takes sectors, unlike the MFT variant, which takes bytes: 8 sectors are one cluster, while 2
  // sectors are less than a cluster and become -10.
  EXPECT_EQ(P().EncodeIndexRecordSize(8), 1);
  EXPECT_EQ(P().EncodeIndexRecordSize(2), -10);
  EXPECT_EQ(P().IndexBlockUnits(4096), 1u);
  // A block smaller than a cluster is counted in 512-byte units, a larger one in clusters.
  EXPECT_EQ(P().IndexBlockUnits(1024), 2u);
  // 256 is a power of two but still above the largest factor taken, 128.
  for (const uint32_t n : {0u, 3u, 256u}) EXPECT_FALSE(NTFSProcessor::IsValidClusterFactor(n));
  EXPECT_TRUE(NTFSProcessor::IsValidClusterFactor(128));
  std::vector<uint8_t> a = NonResident({0x00});
  EXPECT_EQ(P().GetCompressionUnit(a.data()), 1u);
  a[0x0C] = 1;
  // The unit is 2^4 = 16 clusters. A result of 0, as for the 2^5 below, means the attribute's
  // compression is not accepted, whereas an uncompressed attribute gives 1.
  a[0x22] = 4;  // 4 KiB clusters: 64 KiB units
  EXPECT_EQ(P().GetCompressionUnit(a.data()), 16u);
  a[0x22] = 5;
  EXPECT_EQ(P().GetCompressionUnit(a.data()), 0u);
  a[0x22] = 4;
  a[0x0C] = 2;
  EXPECT_EQ(P().GetCompressionUnit(a.data()), 0u);
  // The attribute now starts at VCN 3, and asking such a later piece for its compression unit is
  // an internal error.
  Common::PutLE64(&a[0x10], 3);
  EXPECT_EQ(CodeOf([&] { P().GetCompressionUnit(a.data()); }), kInternal);
}

}  // namespace
