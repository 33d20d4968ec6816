// Compressed attributes on a growing cluster over small hand-made fixtures:
// the unit-size codes, the decompress codes of each unit shape, the in-place
// decoding with its malformed-unit refusal, and the header conversion.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "resizer/framework/codecs.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_file_record.h"
#include "resizer/ntfs/ntfs_runlist.h"
#include "tests/resizer/ntfs/ntfs_growth_support.h"
#include "tests/resizer/ntfs/ntfs_plan_support.h"

namespace {

using Common::GetLE16;
using Common::GetLE64;
using Common::PutLE16;
using Common::PutLE32;
using Common::PutLE64;
using NtfsPlanSupport::ErrorTextOf;
using NtfsPlanSupport::PlanProcessor;
using NtfsGrowthSupport::Growth;
using NtfsGrowthSupport::Header;
using NtfsGrowthSupport::LiteralChunks;

constexpr uint32_t kHole = resizer::NTFSProcessor::kHoleSlot;
using NtfsGrowthSupport::kSparse;

TEST(NtfsGrowthCompressed, UnitSizeCodes) {
  struct Case {
    const char* what;
    uint32_t sectorSize, sSpc, dSpc;
    bool continuation;
    std::vector<uint32_t> smallUnits;  // unit size of codes 3.. (or 2.. without continuation)
  };
  const Case cases[] = {
      {"512 B to 4 KiB", 512, 1, 8, true, {}},
      {"512 B to 8 KiB", 512, 1, 16, true, {}},
      {"512 B to 32 KiB", 512, 1, 64, true, {16, 32}},
      {"512 B to 64 KiB", 512, 1, 128, false, {16, 32, 64}},
      {"4 KiB to 64 KiB", 4096, 1, 16, false, {2, 4, 8}},
      {"1 KiB to 8 KiB", 512, 2, 16, true, {}},
  };
  for (const Case& c : cases) {
    Growth g(c.sectorSize, c.sSpc, c.dSpc);
    const uint32_t unitByte = c.sectorSize * c.sSpc * 16 <= 65536 ? 4 : 1;
    const std::vector<uint8_t> a = Header(static_cast<uint8_t>(unitByte));
    EXPECT_EQ(g.s.PrepareCompressionUnit(a.data()), 1u << unitByte) << c.what;
    EXPECT_TRUE(g.s.CompressedDataSeen());
    EXPECT_EQ(g.s.HasContinuationCode(), c.continuation) << c.what;
    const uint32_t first = c.continuation ? 3 : 2;
    for (uint32_t i = 0; i < c.smallUnits.size(); ++i)
      EXPECT_EQ(g.s.UnitCode(first + i), c.smallUnits[i] + 3) << c.what << " code " << first + i;
    EXPECT_EQ(g.s.UnitCode(first + static_cast<uint32_t>(c.smallUnits.size())), 0) << c.what;
    EXPECT_EQ(g.s.DecompressMap().Count(), 64u);
    EXPECT_EQ(g.s.DecompressMap().Maximum(), first - 1 + c.smallUnits.size()) << c.what;
  }
  Growth g(512, 1, 8);
  const std::vector<uint8_t> plain = Header(0, 0);
  EXPECT_EQ(g.s.PrepareCompressionUnit(plain.data()), 1u);
  EXPECT_FALSE(g.s.CompressedDataSeen());
  std::vector<uint8_t> resident = plain;
  resident[8] = 0;
  EXPECT_EQ(ErrorTextOf([&] { g.s.PrepareCompressionUnit(resident.data()); }),
            "Internal error: non-resident attribute expected #2");
  const std::vector<uint8_t> method2 = Header(4, 2);
  EXPECT_EQ(ErrorTextOf([&] { g.s.PrepareCompressionUnit(method2.data()); }),
            "Internal error: invalid compression method");
}

// Blocks of `growth` slots given as strings: 'r' a ranked slot, 'h' a hole,
// '0' empty.
void FillMap(PlanProcessor& s, uint32_t growth, const std::vector<std::string>& blocks) {
  s.BlockMap().Reset(static_cast<uint32_t>(blocks.size()) * growth, 1000);
  uint32_t rank = 0;
  for (uint32_t b = 0; b < blocks.size(); ++b) {
    ASSERT_EQ(blocks[b].size(), growth);
    for (uint32_t k = 0; k < growth; ++k) {
      const char c = blocks[b][k];
      s.BlockMap().Set(b * growth + k, c == 'r' ? 2 + rank++ : c == 'h' ? kHole : 0);
    }
  }
}

std::vector<uint32_t> Codes(PlanProcessor& s, uint32_t n) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < n; ++i) out.push_back(s.DecompressMap().Get(i));
  return out;
}

TEST(NtfsGrowthCompressed, DecompressCodesUnitAboveGrowth) {
  // 16-cluster units on 512-byte clusters growing 8x: a unit spans two
  // destination clusters.
  Growth g(512, 1, 8, 6);
  const std::vector<uint8_t> a = Header(4);
  ASSERT_EQ(g.s.PrepareCompressionUnit(a.data()), 16u);
  FillMap(g.s, 8,
          {
              "rrrrrhhh",  // unit of 5 clusters: one block, stays compressed
              "rrrrrrrr",  // unit of 12: both blocks, decoded
              "rrrrhhhh",  //
              "rrrrrrrr",  // plain unit of 16: stays
              "rrrrrrrr",  //
              "rrrrrrrh",  // a last unit of 7 (the file ends there)
          });
  for (uint32_t b : {0u, 1u, 3u, 5u}) g.s.DecompressMap().Set(b, 1);
  g.s.SetDecompressCodes(0, 6 * 8, 16);
  EXPECT_EQ(Codes(g.s, 6), (std::vector<uint32_t>{0, 1, 2, 0, 0, 0}));

  // A unit start without its mark, and a unit over more blocks than it has.
  FillMap(g.s, 8, {"rrrrrrrr", "rrrrhhhh", "rrrrrrrr", "rrrrrrrr", "rrrrrrrr", "rrrrrrrr"});
  for (uint32_t b = 0; b < 6; ++b) g.s.DecompressMap().Set(b, 0);
  EXPECT_EQ(ErrorTextOf([&] { g.s.SetDecompressCodes(0, 16, 16); }), "Internal error: error in decompress map #1");
  g.s.DecompressMap().Set(0, 1);
  EXPECT_EQ(ErrorTextOf([&] { g.s.SetDecompressCodes(0, 24, 16); }), "Internal error: error in decompress map #2");
  // Nothing to do for an attribute without blocks.
  g.s.SetDecompressCodes(16, 16, 16);
}

TEST(NtfsGrowthCompressed, DecompressCodesUnitAtAndBelowGrowth) {
  {
    // 16-cluster units, 16x growth: every compressed unit is decoded; a
    // plain one and a whole hole (no block) are not.
    Growth g(512, 1, 16, 3);
    const std::vector<uint8_t> a = Header(4);
    ASSERT_EQ(g.s.PrepareCompressionUnit(a.data()), 16u);
    FillMap(g.s, 16, {"rrrrrrhhhhhhhhhh", "rrrrrrrrrrrrrrrr", "rrrrrrrrrrrrrrrh"});
    g.s.SetDecompressCodes(0, 48, 16);
    EXPECT_EQ(Codes(g.s, 3), (std::vector<uint32_t>{1, 0, 1}));
  }
  {
    // 16-cluster units inside 128-cluster blocks (512 B to 64 KiB): the
    // block is marked when any of its units is compressed.
    Growth g(512, 1, 128, 3);
    const std::vector<uint8_t> a = Header(4);
    ASSERT_EQ(g.s.PrepareCompressionUnit(a.data()), 16u);
    const std::string plain(128, 'r');
    std::string second = plain;
    for (uint32_t k = 40; k < 48; ++k) second[k] = 'h';  // the third unit
    std::string holes(128, 'r');
    for (uint32_t k = 0; k < 16; ++k) holes[k] = 'h';  // a hole unit and the rest plain
    FillMap(g.s, 128, {plain, second, holes});
    g.s.SetDecompressCodes(0, 3 * 128, 16);
    EXPECT_EQ(Codes(g.s, 3), (std::vector<uint32_t>{0, 2, 0}));
    // 8-cluster units are not in the table of this growth.
    EXPECT_EQ(ErrorTextOf([&] { g.s.SetDecompressCodes(0, 128, 8); }),
              "Internal error: failed to encode compression unit");
  }
}

TEST(NtfsGrowthCompressed, DecompressUnitInPlace) {
  for (uint32_t size : {4096u, 12288u, 131072u, 0u}) {
    std::vector<uint8_t> data(size + 1);
    EXPECT_EQ(ErrorTextOf([&] { resizer::NTFSProcessor::DecompressUnitInPlace(data.data(), size, 0); }),
              "Internal error: invalid size to decompress")
        << size;
  }
  // Chunks that fill the 8 KiB unit exactly, without an end mark.
  std::vector<uint8_t> decoded;
  std::vector<uint8_t> unit = LiteralChunks({4095, 4093}, decoded);
  ASSERT_EQ(unit.size(), 8192u);
  resizer::NTFSProcessor::DecompressUnitInPlace(unit.data(), 8192, 77);
  EXPECT_EQ(unit, decoded);

  // One chunk and an end mark in a 16 KiB unit; the rest is zero.
  decoded.clear();
  unit = LiteralChunks({100}, decoded);
  unit.resize(16384, 0);
  decoded.resize(16384, 0);
  resizer::NTFSProcessor::DecompressUnitInPlace(unit.data(), 16384, 77);
  EXPECT_EQ(unit, decoded);

  // A chunk that runs past the unit is a damaged record naming the unit's
  // first cluster, and the data are left alone.
  decoded.clear();
  unit = LiteralChunks({4095, 4093}, decoded);
  PutLE16(&unit[4097], 0xB000 | 4095);
  const std::vector<uint8_t> before = unit;
  try {
    resizer::NTFSProcessor::DecompressUnitInPlace(unit.data(), 8192, 1234);
    ADD_FAILURE() << "malformed unit accepted";
  } catch (const resizer::CorruptFileRecord& e) {
    EXPECT_EQ(e.Code(), resizer::CorruptFileRecord::kCode);
    const std::string inner = Common::ToUtf8(e.Reason().Text());
    EXPECT_NE(inner.find("1234"), std::string::npos) << inner;
  }
  EXPECT_EQ(unit, before);
}

// A loaded record with nothing but its header, for the conversion's record
// number and base reference.
struct Record {
  std::vector<uint8_t> image;
  resizer::FileRecord record;
  Record(PlanProcessor& s, uint32_t number, uint32_t base) : image(1024, 0), record(s, false) {
    PutLE32(&image[0], 0x454C4946);
    PutLE16(&image[4], 0x30);
    PutLE16(&image[6], 3);
    PutLE16(&image[0x10], 1);
    PutLE16(&image[0x12], 1);
    PutLE16(&image[0x14], 0x38);
    PutLE16(&image[0x16], 1);
    PutLE32(&image[0x18], 0x40);
    PutLE32(&image[0x1C], 1024);
    if (base != number) PutLE64(&image[0x20], uint64_t{base} | (uint64_t{1} << 48));
    PutLE32(&image[0x2C], number);
    PutLE16(&image[0x30], 1);
    PutLE32(&image[0x38], 0xFFFFFFFFu);
    for (uint32_t i = 1; i <= 2; ++i) {
      std::memcpy(&image[0x30 + 2 * i], &image[i * 512 - 2], 2);
      PutLE16(&image[i * 512 - 2], 1);
    }
    record.Load(number, image.data());
  }
};

std::vector<std::pair<uint32_t, uint32_t>> Decoded(resizer::RunlistEncoder& encoder, uint32_t clusters) {
  const uint32_t pairs = encoder.Flush();
  std::vector<uint8_t> a = Header(0);
  a.resize(72 + ((pairs + 7) & ~7u), 0);
  PutLE32(&a[4], static_cast<uint32_t>(a.size()));
  std::memcpy(&a[72], encoder.Data(), pairs);
  resizer::RunlistReader reader(clusters, a.data());
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  uint32_t lcn = 0;
  uint32_t length = 0;
  while (reader.Next(lcn, length)) runs.push_back({lcn, length});
  return runs;
}

TEST(NtfsGrowthCompressed, ConvertSparseExtents) {
  struct Case {
    const char* what;
    uint32_t dSpc;
    uint8_t unitByte;
    uint16_t flags;
    uint64_t lowest, highest;
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    bool kept;
    uint64_t newLowest, newHighest;
    uint8_t newUnitByte;
    uint16_t newFlags;
    std::vector<std::pair<uint32_t, uint32_t>> newRuns;
  };
  const Case cases[] = {
      {"unit above growth keeps compression", 8, 4, 0x0001, 0, 63, {{kSparse, 64}}, true, 0, 7, 1, 0x0001,
       {{kSparse, 8}}},
      {"unit equal to growth loses it", 16, 4, 0x8001, 0, 63, {{kSparse, 64}}, true, 0, 3, 0, 0x8000,
       {{kSparse, 4}}},
      {"partial sparse clusters close as one", 8, 4, 0x0001, 0, 11, {{kSparse, 3}, {kSparse, 9}}, true, 0, 1, 1,
       0x0001, {{kSparse, 2}}},
      {"a later extent starting inside a cluster", 8, 0, 0x8000, 12, 31, {{kSparse, 20}}, true, 2, 3, 0, 0x8000,
       {{kSparse, 2}}},
      {"an extent inside a covered cluster", 8, 0, 0x8000, 9, 14, {{kSparse, 6}}, false, 2, 1, 0, 0x8000, {}},
  };
  for (const Case& c : cases) {
    Growth g(512, 1, c.dSpc);
    Record r(g.s, 40, 40);
    std::vector<uint8_t> a = Header(c.unitByte, c.flags, c.lowest, c.highest, c.runs);
    PutLE64(&a[0x28], (c.highest + 1) * 512);
    resizer::RunlistEncoder encoder;
    EXPECT_EQ(g.s.ConvertExtentForGrowth(r.record, a.data(), encoder), c.kept) << c.what;
    EXPECT_EQ(GetLE64(&a[0x10]), c.newLowest) << c.what;
    EXPECT_EQ(GetLE64(&a[0x18]), c.newHighest) << c.what;
    if (!c.kept) continue;
    EXPECT_EQ(a[0x22], c.newUnitByte) << c.what;
    EXPECT_EQ(GetLE16(&a[0x0C]), c.newFlags) << c.what;
    EXPECT_EQ(GetLE64(&a[0x28]) % (512 * c.dSpc), 0u) << c.what;
    EXPECT_EQ(Decoded(encoder, 4096), c.newRuns) << c.what;
  }
}

TEST(NtfsGrowthCompressed, CompressedSizeFromExceptionOrEstimate) {
  Growth g(512, 1, 8);
  Record r(g.s, 40, 40);
  g.s.SizeExceptions() = {{12, 3, 99}, {40, 2, 7}, {40, 3, 5}, {41, 3, 1}};
  std::vector<uint8_t> a = Header(4, 0x0001, 0, 63, {{kSparse, 64}});
  PutLE64(&a[0x40], 20 * 512);
  resizer::RunlistEncoder encoder;
  ASSERT_TRUE(g.s.ConvertExtentForGrowth(r.record, a.data(), encoder));
  EXPECT_EQ(GetLE64(&a[0x40]), 5u * 4096);
  // Not listed: the clusters beyond this extent's data, in new clusters.
  g.s.SizeExceptions().clear();
  a = Header(4, 0x0001, 0, 63, {{kSparse, 64}});
  PutLE64(&a[0x40], 20 * 512);
  resizer::RunlistEncoder second;
  ASSERT_TRUE(g.s.ConvertExtentForGrowth(r.record, a.data(), second));
  EXPECT_EQ(GetLE64(&a[0x40]), 3u * 4096);
  // An attribute list of a base record goes to the fix pass.
  g.s.fixPassRecords_.Reset(64);
  a = Header(0, 0, 0, 7, {{kSparse, 8}});
  PutLE32(&a[0], 0x20);
  resizer::RunlistEncoder third;
  ASSERT_TRUE(g.s.ConvertExtentForGrowth(r.record, a.data(), third));
  EXPECT_TRUE(g.s.FixPassRecords().Test(40));
}

}  // namespace
