// Mapping pairs and run lists, the uppercase table, attribute definitions
// and attribute lists.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "common/endian.h"
#include "fsdrivers/ntfs/attribute_list.h"
#include "fsdrivers/ntfs/data_runs.h"
#include "fsdrivers/ntfs/upcase.h"
#include "tests/support/error_testing.h"

namespace {

using Common::GetLE16;
using Common::PutLE16;
using Common::PutLE32;
using Common::PutLE64;
using ntfs::DataRun;
using ntfs::kSparseLcn;
using TestSupport::CodeOf;

// Code expected whenever malformed input bytes are refused. The case tables use 0 for input that
// must be accepted.
constexpr uint32_t kCorrupted = 0x4000D;

// Each pair starts with a byte whose low half is the size of the length field and whose high half
// is the size of the offset field. Offsets are signed and count from the last real LCN. In the
// sparse case 11 02 10 gives 2 clusters at 0x10, 01 08 gives 8 sparse ones without an offset, and
// 11 01 FF steps back by 1 from 0x10 to 0x0F.
TEST(NtfsRuns, DecodeCases) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    // Last VCN the pairs must reach, so it has to equal the sum of the lengths less 1: a single
    // run of 5 decodes with 4 and is refused with 5.
    uint64_t highest;
    // Cluster count of the volume, where 0 turns the bound off. The run of 5 at 0x10 ends at 0x15,
    // so 0x15 clusters accept it and 0x14 do not. Sparse runs take no clusters and are not held to
    // it.
    uint64_t clusters;
    uint32_t code;
    std::vector<DataRun> runs;
  } cases[] = {
      {"one run", {0x11, 0x05, 0x10, 0x00}, 4, 0, 0, {{0x10, 0, 5}}},
      {"wrong highest VCN", {0x11, 0x05, 0x10, 0x00}, 5, 0, kCorrupted, {}},
      {"sparse keeps the previous LCN", {0x11, 0x02, 0x10, 0x01, 0x08, 0x11, 0x01, 0xFF, 0x00}, 10, 0, 0,
       {{0x10, 0, 2}, {kSparseLcn, 2, 8}, {0x0F, 10, 1}}},
      {"negative below cluster 0", {0x11, 0x01, 0xFF, 0x00}, 0, 0, kCorrupted, {}},
      {"length field of size 0", {0x10, 0x10, 0x00}, 0, 0, kCorrupted, {}},
      {"offset field of size 6", {0x61, 0x01, 1, 2, 3, 4, 5, 6, 0x00}, 0, 0, kCorrupted, {}},
      {"pair past the bytes", {0x11, 0x05}, 4, 0, kCorrupted, {}},
      {"no terminator", {0x11, 0x05, 0x10}, 4, 0, kCorrupted, {}},
      {"length 0", {0x11, 0x00, 0x10, 0x00}, 0, 0, kCorrupted, {}},
      {"length above 32 bits", {0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, 0xFFFFFFFFull, 0, kCorrupted, {}},
      {"negative length", {0x01, 0xFF, 0x00}, 0, 0, kCorrupted, {}},
      {"fifth byte neither 0 nor FF", {0x51, 0x01, 0, 0, 0, 0, 0x02, 0x00}, 0, 0, kCorrupted, {}},
      {"run past the volume", {0x11, 0x05, 0x10, 0x00}, 4, 0x14, kCorrupted, {}},
      {"run ending at the volume's end", {0x11, 0x05, 0x10, 0x00}, 4, 0x15, 0, {{0x10, 0, 5}}},
      {"sparse run past the volume", {0x01, 0x40, 0x00}, 0x3F, 0x10, 0, {{kSparseLcn, 0, 0x40}}},
      {"five-byte LCN", {0x51, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}, 0, 0, 0, {{0xFFFFFFFFull, 0, 1}}},
  };
  for (const Case& c : cases) {
    ntfs::RunList list;
    const uint32_t code =
        CodeOf([&] { list.Decode(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), 0, c.highest, c.clusters); });
    EXPECT_EQ(code, c.code) << c.what;
    if (code != 0) {
      // A refusal must leave no partial result: in the "no terminator" case a whole pair has been
      // read before the error is found.
      EXPECT_TRUE(list.empty()) << c.what;
      continue;
    }
    // Stops the test on a wrong count, since the loop below indexes both lists by the expected
    // one.
    ASSERT_EQ(list.Runs().size(), c.runs.size()) << c.what;
    for (size_t i = 0; i < c.runs.size(); ++i) {
      EXPECT_EQ(list.Runs()[i].lcn, c.runs[i].lcn) << c.what;
      EXPECT_EQ(list.Runs()[i].vcn, c.runs[i].vcn) << c.what;
      EXPECT_EQ(list.Runs()[i].length, c.runs[i].length) << c.what;
    }
    // A decoded list matches the bytes it came from, which this flag records; a list built with
    // Append has flags 0. The cached size must agree with one computed afresh from the runs.
    EXPECT_EQ(list.Flags(), ntfs::RunList::kInStep);
    EXPECT_EQ(list.EncodedSize(), ntfs::MappingPairsSize(list.Runs())) << c.what;
  }
}

// A field holds value minus reference as a signed number in the fewest bytes. 127 fits in one, but
// 128 needs 80 00 because 80 alone reads back as -128; 0 against 128 is that -128 and takes one
// byte. A fifth byte may only carry the sign, so 1 << 33, which would put 02 there, is refused
// just as DecodeCases refuses it on reading.
TEST(NtfsRuns, EncodeWidths) {
  uint8_t out[8];
  struct Case {
    uint64_t value, reference;
    uint32_t width;
  } cases[] = {{127, 0, 1}, {128, 0, 2}, {0, 128, 1}, {0, 129, 2}, {0x7FFF, 0, 2}, {0x8000, 0, 3},
               {0x7FFFFFFF, 0, 4}, {0x80000000, 0, 5}, {0, 0x80000000, 4}, {0, 0x80000001, 5},
               {0xFFFFFFFFull, 0, 5}, {0x10, 0x11, 1}};
  for (const Case& c : cases) {
    const uint32_t n = ntfs::EncodeRunField(out, c.value, c.reference);
    EXPECT_EQ(n, c.width) << c.value << " " << c.reference;
    // Decoding needs the same reference that was used for encoding, as only the difference is
    // stored.
    EXPECT_EQ(ntfs::DecodeRunField(out, n, c.reference), c.value);
  }
  // Exactly as long as the field, leaving no spare byte for a longer write to hide in.
  std::vector<uint8_t> two(2);
  EXPECT_EQ(ntfs::EncodeRunField(two.data(), 128, 0), 2u);
  EXPECT_EQ(two, (std::vector<uint8_t>{0x80, 0x00}));
  // A difference five bytes cannot hold is refused rather than cut.
  EXPECT_EQ(CodeOf([&] { ntfs::EncodeRunField(out, uint64_t{1} << 33, 0); }), 0x4000Eu);
  // An empty list still takes one byte, the terminator; the 0xAA shows that it is really written.
  uint8_t empty[1] = {0xAA};
  EXPECT_EQ(ntfs::EncodeMappingPairs(empty, {}), 1u);
  EXPECT_EQ(empty[0], 0);
}

// The seed is fixed, so a failing round comes back on the next run. The generator can put two
// sparse runs side by side, and the equal run counts below require Decode to keep them apart,
// whereas Append would merge them.
TEST(NtfsRuns, RandomListsSurviveEncodeAndDecode) {
  std::mt19937_64 rng(80);
  for (int round = 0; round < 200; ++round) {
    // From 2^10 to 2^32 clusters. The smallest volume still exceeds the longest run of 500, which
    // keeps the subtraction for the LCN below from wrapping.
    const uint64_t clusters = uint64_t{1} << (10 + rng() % 23);
    std::vector<DataRun> runs;
    uint64_t vcn = 0;
    const int count = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i) {
      const uint32_t length = 1 + static_cast<uint32_t>(rng() % 500);
      const bool sparse = rng() % 4 == 0;
      uint64_t lcn = kSparseLcn;
      // Keeps the end of the run inside the volume, as Decode is given the same cluster count as
      // its bound.
      if (!sparse) lcn = rng() % (clusters - length);
      runs.push_back({lcn, vcn, length});
      vcn += length;
    }
    std::vector<uint8_t> bytes(ntfs::MappingPairsSize(runs));
    ASSERT_EQ(ntfs::EncodeMappingPairs(bytes.data(), runs), bytes.size());
    ntfs::RunList list;
    // At least one run of at least one cluster was made, so vcn - 1 cannot wrap.
    list.Decode(bytes.data(), static_cast<uint32_t>(bytes.size()), 0, vcn - 1, clusters);
    ASSERT_EQ(list.Runs().size(), runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(list.Runs()[i].lcn, runs[i].lcn);
      EXPECT_EQ(list.Runs()[i].vcn, runs[i].vcn);
      EXPECT_EQ(list.Runs()[i].length, runs[i].length);
    }
    EXPECT_EQ(list.EncodedSize(), bytes.size());
    // Every cluster maps to its run.
    for (int probe = 0; probe < 20; ++probe) {
      const uint64_t v = rng() % vcn;
      auto run = list.FindRun(v);
      ASSERT_NE(run, list.end());
      EXPECT_TRUE(v >= run->vcn && v < run->End());
    }
    // vcn is now the first VCN past the last run; a lookup there must give end() and not the last
    // run.
    EXPECT_EQ(list.FindRun(vcn), list.end());
  }
}

// Append works out each VCN itself and joins a run that continues the one before. 4 + 2 clusters
// become one run of 6 at VCN 0, 3 + 5 sparse ones become 8 at VCN 6, and the last run lands at VCN
// 14.
TEST(NtfsRuns, AppendMergesAndSplitCuts) {
  ntfs::RunList list;
  list.Append({100, 55, 4});  // VCN 0 whatever it says
  list.Append({104, 0, 2});   // continues the clusters
  list.Append({kSparseLcn, 0, 3});
  list.Append({kSparseLcn, 0, 5});
  list.Append({300, 0, 1});
  ASSERT_EQ(list.Runs().size(), 3u);
  EXPECT_EQ(list.Runs()[0].vcn, 0u);
  EXPECT_EQ(list.Runs()[0].length, 6u);
  EXPECT_EQ(list.Runs()[1].length, 8u);
  EXPECT_EQ(list.Runs()[2].vcn, 14u);
  EXPECT_EQ(list.Flags(), 0);
  // The list keeps the VCNs below 10 and the result takes the rest. The sparse run covers 6 to 13,
  // so 4 clusters stay and 4 move, followed by the run at VCN 14.
  ntfs::RunList tail = list.SplitAt(10);  // inside the sparse run
  ASSERT_EQ(list.Runs().size(), 2u);
  EXPECT_EQ(list.Runs()[1].length, 4u);
  ASSERT_EQ(tail.Runs().size(), 2u);
  EXPECT_TRUE(tail.Runs()[0].Sparse());
  EXPECT_EQ(tail.Runs()[0].vcn, 10u);
  EXPECT_EQ(tail.Runs()[0].length, 4u);
  // Cutting a real run has to advance the LCN as well: 2 clusters stay at 100 and the other 4
  // start at 102.
  ntfs::RunList second = list.SplitAt(2);  // inside a real run
  EXPECT_EQ(second.Runs()[0].lcn, 102u);
  EXPECT_EQ(second.Runs()[0].length, 4u);
  EXPECT_EQ(list.Runs()[0].length, 2u);
  // The last argument is the VCN of the first extent, and the second number of each pair is its
  // length, so the second run starts at 5 + 3 = 8.
  auto fromExtents = ntfs::RunList::FromExtents({{7, 3}, {20, 2}}, 5);
  EXPECT_EQ(fromExtents.Runs()[1].vcn, 8u);
}

// Builds a full table of 65536 little-endian units, each mapped to itself except a to z and one
// accented letter. The edit, if not null, damages the table before it is turned into bytes.
std::vector<uint8_t> UpcaseBytes(void (*edit)(std::vector<uint16_t>&)) {
  std::vector<uint16_t> t(65536);
  for (uint32_t c = 0; c < t.size(); ++c) t[c] = static_cast<uint16_t>(c);
  for (uint32_t c = 'a'; c <= 'z'; ++c) t[c] = static_cast<uint16_t>(c - 32);
  t[0xE9] = 0xC9;
  if (edit) edit(t);
  std::vector<uint8_t> bytes(t.size() * 2);
  for (size_t i = 0; i < t.size(); ++i) PutLE16(bytes.data() + 2 * i, t[i]);
  return bytes;
}

// A table is refused if an ASCII letter lacks its uppercase, if a unit maps to 0, or if the
// uppercase of a unit is not its own uppercase. In the third case 0xE9 goes to 0xC8, which itself
// goes on to 0xC9.
TEST(NtfsUpcase, TableChecksAndOrder) {
  struct Case {
    const char* what;
    void (*edit)(std::vector<uint16_t>&);
    uint32_t code;
  } cases[] = {
      {"sound", nullptr, 0},
      {"a stays a", [](std::vector<uint16_t>& t) { t['a'] = 'a'; }, kCorrupted},
      {"uppercase not its own", [](std::vector<uint16_t>& t) { t[0xE9] = 0xC8; t[0xC8] = 0xC9; }, kCorrupted},
      {"unit to 0", [](std::vector<uint16_t>& t) { t[0x400] = 0; }, kCorrupted},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = UpcaseBytes(c.edit);
    ntfs::UpcaseTable table;
    EXPECT_EQ(CodeOf([&] { table.LoadFromBytes(bytes.data(), static_cast<uint32_t>(bytes.size())); }), c.code)
        << c.what;
  }
  // A short table whose entry points beyond it; an odd last byte ignored.
  std::vector<uint8_t> shortTable(2 * 200 + 1);
  for (uint32_t c = 0; c < 200; ++c) PutLE16(shortTable.data() + 2 * c, static_cast<uint16_t>(c >= 'a' && c <= 'z' ? c - 32 : c));
  ntfs::UpcaseTable table;
  table.LoadFromBytes(shortTable.data(), static_cast<uint32_t>(shortTable.size()));
  EXPECT_EQ(table.Count(), 200u);
  // 300 would be a valid target in a full table, but this one has only 200 entries. The single
  // byte tried afterwards holds no whole unit and is refused too.
  PutLE16(shortTable.data() + 2 * 150, 300);
  EXPECT_EQ(CodeOf([&] { table.LoadFromBytes(shortTable.data(), 400); }), kCorrupted);
  EXPECT_EQ(CodeOf([&] { table.LoadFromBytes(shortTable.data(), 1); }), kCorrupted);

  // Loads into the object that has just refused two tables, so a good load must work after a
  // failed one.
  const std::vector<uint8_t> full = UpcaseBytes(nullptr);
  table.LoadFromBytes(full.data(), static_cast<uint32_t>(full.size()));
  EXPECT_EQ(ntfs::CompareNameStrings(table, u"abc", u"ABD", false), -1);
  EXPECT_EQ(ntfs::CompareNameStrings(table, u"ABC", u"abc", false), 0);
  // With the last argument true, case counts: 'A' (0x41) comes before 'a' (0x61). With false the
  // same two names are equal.
  EXPECT_EQ(ntfs::CompareNameStrings(table, u"ABC", u"abc", true), -1);
  EXPECT_EQ(ntfs::CompareNameStrings(table, u"ab", u"abc", false), -1);
  EXPECT_EQ(ntfs::CompareNameStrings(table, u"\u00e9", u"\u00c9", false), 0);
  EXPECT_EQ(ntfs::CompareNameStrings(table, u"\uffff", u"a", false), 1);  // unsigned units
}

TEST(NtfsAttrDef, EntriesAndBitmapMinimum) {
  // Lays out one 160-byte definition: the name from offset 0, the type at 0x80, the minimum size
  // at 0x90 and the maximum at 0x98.
  auto entry = [](uint32_t type, const std::u16string& name, uint64_t minimum, uint64_t maximum) {
    std::vector<uint8_t> e(160, 0);
    for (size_t i = 0; i < name.size(); ++i) PutLE16(e.data() + 2 * i, name[i]);
    PutLE32(e.data() + 0x80, type);
    PutLE64(e.data() + 0x90, minimum);
    PutLE64(e.data() + 0x98, maximum);
    return e;
  };
  std::vector<uint8_t> bytes;
  for (auto e : {entry(0x10, u"$STANDARD_INFORMATION", 48, 72), entry(0xB0, u"$BITMAP", 0, 4),
                 entry(0x10, u"$SECOND", 1, 1), entry(0xFFFFFFFF, u"", 0, 0), entry(0x20, u"$AFTER", 0, 0)})
    bytes.insert(bytes.end(), e.begin(), e.end());
  ntfs::AttrDefTable table;
  table.LoadFromBytes(bytes.data(), bytes.size());
  ASSERT_NE(table.Find(0x10), nullptr);
  // Type 0x10 appears twice in the bytes, and the first entry wins over the later $SECOND.
  EXPECT_EQ(table.Find(0x10)->name, u"$STANDARD_INFORMATION");
  // The stored limits of 0 and 4 for $BITMAP both come out raised to 8.
  EXPECT_EQ(table.Find(0xB0)->minimumSize, 8u);
  EXPECT_EQ(table.Find(0xB0)->maximumSize, 8u);
  EXPECT_EQ(table.Find(0x20), nullptr);  // after the end entry
  // One byte short of an entry is an error, while no bytes at all give an empty table and drop
  // what was loaded before.
  EXPECT_EQ(CodeOf([&] { table.LoadFromBytes(bytes.data(), 159); }), kCorrupted);
  table.LoadFromBytes(bytes.data(), 0);
  EXPECT_TRUE(table.Entries().empty());
}

// An attribute header of a FILE record with a name, for MakeEntry.
std::vector<uint8_t> Header(uint32_t type, const std::u16string& name, bool nonResident, uint64_t lowest,
                            uint16_t instance) {
  // The name always sits at 0x48, behind the longer non-resident header, so one layout serves both
  // forms; the offset written at 0x0A tells MakeEntry where to look.
  std::vector<uint8_t> a(0x48 + 2 * name.size(), 0);
  PutLE32(a.data(), type);
  PutLE32(a.data() + 4, static_cast<uint32_t>(a.size()));
  a[8] = nonResident;
  a[9] = static_cast<uint8_t>(name.size());
  PutLE16(a.data() + 0x0A, 0x48);
  PutLE16(a.data() + 0x0E, instance);
  if (nonResident) PutLE64(a.data() + 0x10, lowest);
  for (size_t i = 0; i < name.size(); ++i) PutLE16(a.data() + 0x48 + 2 * i, name[i]);
  return a;
}

// Entries go in out of order and must come back sorted by type, then name, then lowest VCN. In
// each reference the low 48 bits are the record number and the high 16 its sequence number.
TEST(NtfsAttributeList, EntriesOrderAndSerializedForm) {
  const std::vector<uint8_t> full = UpcaseBytes(nullptr);
  ntfs::UpcaseTable upcase;
  upcase.LoadFromBytes(full.data(), static_cast<uint32_t>(full.size()));
  ntfs::AttributeList list;
  list.Add(ntfs::AttributeList::MakeEntry(Header(0x80, u"", true, 0x100, 3).data(), 0x0001000000000020ull));
  list.Add(ntfs::AttributeList::MakeEntry(Header(0x80, u"", true, 0, 2).data(), 0x0001000000000010ull));
  list.Add(ntfs::AttributeList::MakeEntry(Header(0x80, u"b", false, 0, 4).data(), 0x0001000000000010ull));
  list.Add(ntfs::AttributeList::MakeEntry(Header(0x80, u"a", false, 0, 5).data(), 0x0001000000000010ull));
  list.Add(ntfs::AttributeList::MakeEntry(Header(0x80, u"A", false, 0, 6).data(), 0x0001000000000010ull));
  list.Add(ntfs::AttributeList::MakeEntry(Header(0x90, u"$I30", false, 0, 7).data(), 0x0001000000000010ull));
  list.Add(ntfs::AttributeList::MakeEntry(Header(0x10, u"", false, 0, 0).data(), 0x0001000000000010ull));
  // In memory an entry has its bare length, 26 bytes plus 2 per name unit. The padding to 8 is
  // added when the list is serialized, so the parsed copy below reports the padded length.
  EXPECT_EQ(list.At(list.First()).RecordLength(), 26);
  // The six entries with names of 0 or 1 unit take 26 or 28 bytes, 32 padded, which makes 232
  // bytes in all with $I30.
  EXPECT_EQ(list.GetSize(), 32u * 6 + 40);  // $I30 takes 34 bytes, 40 written

  // Padding is written as zeros whatever the buffer held.
  std::vector<uint8_t> out(list.GetSize(), 0xCC);
  list.Serialize(out.data(), upcase);
  ntfs::AttributeList back;
  back.Parse(out.data(), static_cast<uint32_t>(out.size()));
  std::vector<std::pair<std::u16string, uint64_t>> order;
  for (auto p = back.First(); !p.end; p = back.Next(p)) {
    const auto& e = back.At(p);
    EXPECT_EQ(e.RecordLength(), (26 + 2 * e.NameLength() + 7) & ~7);
    for (uint32_t i = 26 + 2 * e.NameLength(); i < e.RecordLength(); ++i) EXPECT_EQ(e.Bytes()[i], 0) << i;
    if (e.Type() == 0x80) order.push_back({e.Name(), e.LowestVcn()});
  }
  const std::vector<std::pair<std::u16string, uint64_t>> expect = {
      {u"", 0}, {u"", 0x100}, {u"A", 0}, {u"a", 0}, {u"b", 0}};
  EXPECT_EQ(order, expect);

  // Find with a reference checks the id; erasing the only entry drops its type.
  EXPECT_FALSE(back.Find(0x80, u"a", 0).end);
  EXPECT_TRUE(back.Find(0x80, u"a", 0, true, 0x0001000000000010ull, 9).end);
  EXPECT_FALSE(back.Find(0x80, u"a", 0, true, 0x0001000000000010ull, 5).end);
  // The type, record reference and id are enough here; neither name nor VCN is given.
  EXPECT_FALSE(back.FindById(0x80, 0x0001000000000020ull, 3).end);
  EXPECT_TRUE(back.Erase(back.Find(0x10, u"", 0)));
  EXPECT_EQ(back.First().type, 0x80u);
  // The search now gives an end position, which Erase must answer with false.
  EXPECT_FALSE(back.Erase(back.Find(0x10, u"", 0)));
}

// Each case breaks one bound: a length of 0 would never move the walk on, 72 exceeds the 64-byte
// buffer, and 8 name units from offset 26 end at 42, beyond the entry's 32 bytes.
TEST(NtfsAttributeList, HostileEntriesAreRefused) {
  struct Case {
    const char* what;
    uint16_t length;
    uint8_t nameLength;
    uint8_t nameOffset;
    uint32_t size;
  } cases[] = {
      {"length 0", 0, 0, 26, 64},
      {"under 26 bytes", 24, 0, 26, 64},
      {"past the buffer", 72, 0, 26, 64},
      {"name outside", 32, 8, 26, 64},
      {"buffer shorter than a header", 32, 0, 26, 20},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b(64, 0);
    PutLE32(b.data(), 0x80);
    PutLE16(b.data() + 4, c.length);
    b[6] = c.nameLength;
    b[7] = c.nameOffset;
    ntfs::AttributeList list;
    EXPECT_EQ(CodeOf([&] { list.Parse(b.data(), c.size); }), kCorrupted) << c.what;
  }
  // Eight bytes are too few for an entry, but a type of 0xFFFFFFFF ends the list before that
  // matters, so this parses as empty where the 20-byte buffer above is refused.
  std::vector<uint8_t> end(8, 0xFF);
  ntfs::AttributeList list;
  list.Parse(end.data(), 8);
  EXPECT_TRUE(list.Empty());
}

}  // namespace
