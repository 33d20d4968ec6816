// Record rewriting of an NTFS resize over small records built in memory:
// runlists through the plan, freed records of left-out files, pieces that
// vanish, attribute-list VCNs, index units, $BadClus, and names into
// left-out directories. Runlists are built and read back here from the
// mapping-pairs format itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "resizer/framework/errors.h"
#include "tests/resizer/ntfs/ntfs_plan_support.h"

namespace {

using Common::GetLE16;
using Common::GetLE32;
using Common::GetLE64;
using Common::PutLE16;
using Common::PutLE32;
using Common::PutLE64;
using NtfsPlanSupport::ErrorCodeOf;
using NtfsPlanSupport::PlanProcessor;

constexpr uint32_t kRecord = 1024;
constexpr uint32_t kSparse = 0xFFFFFFFFu;

using Runs = std::vector<std::pair<uint32_t, uint32_t>>;  // {lcn or kSparse, length}

std::vector<uint8_t> EncodeRuns(const Runs& runs) {
  std::vector<uint8_t> out;
  int64_t previous = 0;
  auto bytesOf = [](int64_t v, bool isSigned) {
    uint32_t n = 1;
    while (n < 8) {
      const int64_t low = isSigned ? -(int64_t{1} << (8 * n - 1)) : 0;
      const int64_t high = isSigned ? (int64_t{1} << (8 * n - 1)) - 1 : (int64_t{1} << (8 * n)) - 1;
      if (v >= low && v <= high) break;
      ++n;
    }
    return n;
  };
  for (const auto& run : runs) {
    const uint32_t l = bytesOf(run.second, false);
    const bool sparse = run.first == kSparse;
    const int64_t delta = sparse ? 0 : int64_t{run.first} - previous;
    const uint32_t o = sparse ? 0 : bytesOf(delta, true);
    out.push_back(static_cast<uint8_t>(o << 4 | l));
    for (uint32_t i = 0; i < l; ++i) out.push_back(static_cast<uint8_t>(uint64_t{run.second} >> (8 * i)));
    for (uint32_t i = 0; i < o; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(delta) >> (8 * i)));
    if (!sparse) previous = run.first;
  }
  out.push_back(0);
  return out;
}

Runs DecodeRuns(const uint8_t* p) {
  Runs runs;
  int64_t lcn = 0;
  while (*p != 0) {
    const uint32_t l = *p & 15;
    const uint32_t o = *p >> 4;
    ++p;
    uint64_t length = 0;
    for (uint32_t i = 0; i < l; ++i) length |= uint64_t{p[i]} << (8 * i);
    p += l;
    if (o == 0) {
      runs.push_back({kSparse, static_cast<uint32_t>(length)});
      continue;
    }
    int64_t delta = 0;
    for (uint32_t i = 0; i < o; ++i) delta |= int64_t{p[i]} << (8 * i);
    if (p[o - 1] & 0x80) delta -= int64_t{1} << (8 * o);
    p += o;
    lcn += delta;
    runs.push_back({static_cast<uint32_t>(lcn), static_cast<uint32_t>(length)});
  }
  return runs;
}

std::vector<uint8_t> Name(const std::u16string& name) {
  std::vector<uint8_t> out;
  for (char16_t c : name) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

std::vector<uint8_t> NonResident(uint32_t type, const std::u16string& name, uint64_t lowest, uint64_t highest,
                                 const Runs& runs, uint64_t bytes, uint8_t compressionUnit = 0) {
  const std::vector<uint8_t> n = Name(name);
  const std::vector<uint8_t> pairs = EncodeRuns(runs);
  const uint32_t pairsOffset = (64 + static_cast<uint32_t>(n.size()) + 7) & ~7u;
  const uint32_t length = (pairsOffset + static_cast<uint32_t>(pairs.size()) + 7) & ~7u;
  std::vector<uint8_t> a(length, 0);
  PutLE32(&a[0], type);
  PutLE32(&a[4], length);
  a[8] = 1;
  a[9] = static_cast<uint8_t>(name.size());
  PutLE16(&a[10], 64);
  PutLE64(&a[0x10], lowest);
  PutLE64(&a[0x18], highest);
  PutLE16(&a[0x20], static_cast<uint16_t>(pairsOffset));
  a[0x22] = compressionUnit;
  PutLE64(&a[0x28], bytes);
  PutLE64(&a[0x30], bytes);
  PutLE64(&a[0x38], bytes);
  if (!n.empty()) std::memcpy(&a[64], n.data(), n.size());
  std::memcpy(&a[pairsOffset], pairs.data(), pairs.size());
  return a;
}

std::vector<uint8_t> Resident(uint32_t type, const std::u16string& name, const std::vector<uint8_t>& value) {
  const std::vector<uint8_t> n = Name(name);
  const uint32_t valueOffset = (24 + static_cast<uint32_t>(n.size()) + 7) & ~7u;
  const uint32_t length = (valueOffset + static_cast<uint32_t>(value.size()) + 7) & ~7u;
  std::vector<uint8_t> a(length, 0);
  PutLE32(&a[0], type);
  PutLE32(&a[4], length);
  a[9] = static_cast<uint8_t>(name.size());
  PutLE16(&a[10], 24);
  PutLE32(&a[0x10], static_cast<uint32_t>(value.size()));
  PutLE16(&a[0x14], static_cast<uint16_t>(valueOffset));
  if (!n.empty()) std::memcpy(&a[24], n.data(), n.size());
  if (!value.empty()) std::memcpy(&a[valueOffset], value.data(), value.size());
  return a;
}

std::vector<uint8_t> FileNameValue(uint32_t parent, const std::u16string& name) {
  std::vector<uint8_t> v(66 + 2 * name.size(), 0);
  PutLE64(&v[0], uint64_t{parent} | (uint64_t{1} << 48));
  v[64] = static_cast<uint8_t>(name.size());
  v[65] = 1;
  const std::vector<uint8_t> n = Name(name);
  std::memcpy(&v[66], n.data(), n.size());
  return v;
}

// An on-disk record image (update sequence applied) holding `attributes`
// in order.
std::vector<uint8_t> Record(uint32_t number, uint32_t base, uint16_t sequence,
                            const std::vector<std::vector<uint8_t>>& attributes, uint16_t links = 1) {
  std::vector<uint8_t> r(kRecord, 0);
  PutLE32(&r[0], 0x454C4946);
  PutLE16(&r[4], 0x30);
  PutLE16(&r[6], 3);
  PutLE16(&r[0x10], sequence);
  PutLE16(&r[0x12], links);
  PutLE16(&r[0x14], 0x38);
  PutLE16(&r[0x16], 1);
  PutLE32(&r[0x1C], kRecord);
  if (base != number) PutLE64(&r[0x20], uint64_t{base} | (uint64_t{1} << 48));
  PutLE32(&r[0x2C], number);
  PutLE16(&r[0x30], 1);
  uint32_t at = 0x38;
  for (const auto& a : attributes) {
    std::memcpy(&r[at], a.data(), a.size());
    at += static_cast<uint32_t>(a.size());
  }
  PutLE32(&r[at], 0xFFFFFFFFu);
  PutLE32(&r[0x18], at + 8);
  for (uint32_t i = 1; i <= 2; ++i) {
    std::memcpy(&r[0x30 + 2 * i], &r[i * 512 - 2], 2);
    PutLE16(&r[i * 512 - 2], 1);
  }
  return r;
}

// The attributes of a loaded record, by offset.
std::vector<const uint8_t*> Attributes(resizer::FileRecord& record) {
  std::vector<const uint8_t*> out;
  const uint8_t* b = record.Data();
  for (uint32_t at = GetLE16(b + 0x14); GetLE32(b + at) != 0xFFFFFFFFu; at += GetLE32(b + at + 4)) out.push_back(b + at);
  return out;
}

struct Pair {
  PlanProcessor s;
  PlanProcessor d;
  Pair(uint32_t sSpc, uint32_t dSpc, uint32_t sClusters, uint32_t dClusters, std::vector<uint32_t> used) {
    s.Geometry(512, sSpc, sClusters, 0);
    d.Geometry(512, dSpc, dClusters, 0);
    for (PlanProcessor* p : {&s, &d}) {
      p->bytesPerRecord_ = kRecord;
      p->sectorsPerRecord_ = 2;
      p->mftRecordCount_ = 64;
    }
    s.LinkDestination(&d);
    s.blockRatio_ = sSpc / dSpc;
    s.Used(used);
    s.BuildBlockCounter(s.blockRatio_);
    s.fixPassRecords_.Reset(64);
    // Nothing stays: block b goes to cluster 100 + rank(b).
    d.intersectionEnd_ = 100;
  }
};

TEST(NtfsRecordRewrite, RunsFollowThePlanAtASmallerCluster) {
  // r = 2: the run (LCN 10, 3 clusters) is blocks 20..25, packed from 100.
  Pair p(8, 4, 64, 400, {10, 11, 12});
  const auto image = Record(40, 40, 5, {NonResident(0x80, u"", 0, 2, {{10, 3}}, 3 * 4096)});
  resizer::FileRecord record(p.s, false);
  record.Load(40, image.data());
  ASSERT_TRUE(p.s.RewriteRecord(record, nullptr));
  const auto attributes = Attributes(record);
  ASSERT_EQ(attributes.size(), 1u);
  const uint8_t* a = attributes[0];
  EXPECT_EQ(DecodeRuns(a + GetLE16(a + 0x20)), (Runs{{100, 6}}));
  EXPECT_EQ(GetLE64(a + 0x18), 5u);
  // Sparse runs grow by the ratio; a compression unit by its logarithm.
  const auto sparse = Record(41, 41, 5, {NonResident(0x80, u"", 0, 3, {{kSparse, 2}, {11, 2}}, 4 * 4096, 4)});
  resizer::FileRecord second(p.s, false);
  second.Load(41, sparse.data());
  ASSERT_TRUE(p.s.RewriteRecord(second, nullptr));
  const uint8_t* b = Attributes(second)[0];
  EXPECT_EQ(DecodeRuns(b + GetLE16(b + 0x20)), (Runs{{kSparse, 4}, {102, 4}}));
  EXPECT_EQ(b[0x22], 5u);
}

TEST(NtfsRecordRewrite, LeftOutFilesAreFreedByTheirBaseNumber) {
  struct Case {
    uint32_t number, base;
    uint16_t sequence, expected;
  };
  const Case cases[] = {{40, 40, 7, 8}, {41, 40, 0xFFFF, 1}, {42, 20, 3, 3}};
  for (const Case& c : cases) {
    Pair p(8, 8, 64, 400, {});
    p.s.keptRecordsOn_ = 1;
    p.s.keptRecords_.Reset(64);
    p.s.keptRecords_.Set(20, true);
    const auto image = Record(c.number, c.base, c.sequence, {Resident(0x80, u"", {1, 2, 3})});
    resizer::FileRecord record(p.s, false);
    record.Load(c.number, image.data());
    const bool changed = p.s.RewriteRecord(record, nullptr);
    const bool kept = c.base == 20;
    EXPECT_EQ(changed, !kept) << c.number;
    EXPECT_EQ(GetLE16(record.Data() + 0x10), c.expected) << c.number;
    EXPECT_EQ(GetLE16(record.Data() + 0x16) & 1, kept ? 1 : 0) << c.number;
  }
}

TEST(NtfsRecordRewrite, AVanishingMftBitmapPiece) {
  Pair p(8, 8, 64, 400, {30});
  const auto image = Record(20, 0, 2, {NonResident(0xB0, u"", 1, 1, {{30, 1}}, 8), Resident(0xC0, u"", {9})});
  {
    resizer::FileRecord record(p.s, false);
    record.Load(20, image.data());
    EXPECT_EQ(ErrorCodeOf([&] { p.s.RewriteRecord(record, nullptr); }), resizer::ResizeImpossible::kCode);
  }
  resizer::FileRecord record(p.s, false);
  record.Load(20, image.data());
  uint32_t removed = 99;
  EXPECT_TRUE(p.s.RewriteRecord(record, &removed));
  EXPECT_EQ(removed, 1u);
  const auto attributes = Attributes(record);
  ASSERT_EQ(attributes.size(), 1u);
  EXPECT_EQ(GetLE32(attributes[0]), 0xC0u);
}

TEST(NtfsRecordRewrite, AttributeListVcnsScaleWithTheRatio) {
  Pair p(8, 2, 64, 400, {});
  std::vector<uint8_t> entry(32, 0);
  PutLE32(&entry[0], 0x80);
  PutLE16(&entry[4], 32);
  entry[7] = 26;
  PutLE64(&entry[8], 5);
  PutLE64(&entry[16], uint64_t{41} | (uint64_t{1} << 48));
  std::vector<uint8_t> first = entry;
  PutLE64(&first[8], 0);
  std::vector<uint8_t> list = first;
  list.insert(list.end(), entry.begin(), entry.end());
  const auto image = Record(40, 40, 1, {Resident(0x20, u"", list)});
  resizer::FileRecord record(p.s, false);
  record.Load(40, image.data());
  EXPECT_TRUE(p.s.RewriteRecord(record, nullptr));
  const uint8_t* a = Attributes(record)[0];
  const uint8_t* v = a + GetLE16(a + 0x14);
  EXPECT_EQ(GetLE64(v + 8), 0u);
  EXPECT_EQ(GetLE64(v + 32 + 8), 20u);
}

TEST(NtfsRecordRewrite, IndexUnitsOfASmallerCluster) {
  // 64 KiB to 4 KiB clusters with 4 KiB index blocks: units of 512 bytes
  // (8 a block) become whole clusters (1 a block); child VCN 16 is block 2.
  Pair p(128, 8, 64, 4000, {});
  std::vector<uint8_t> root(16 + 16 + 24, 0);
  PutLE32(&root[0], 0x30);
  PutLE32(&root[4], 1);
  PutLE32(&root[8], 4096);
  root[12] = 8;
  PutLE32(&root[16], 16);
  PutLE32(&root[20], 16 + 24);
  PutLE32(&root[24], 16 + 24);
  root[28] = 1;
  PutLE16(&root[32 + 8], 24);
  PutLE32(&root[32 + 12], 3);
  PutLE64(&root[32 + 16], 16);
  const auto image = Record(40, 40, 1, {Resident(0x90, u"$I30", root)});
  resizer::FileRecord record(p.s, false);
  record.Load(40, image.data());
  EXPECT_TRUE(p.s.RewriteRecord(record, nullptr));
  const uint8_t* a = Attributes(record)[0];
  const uint8_t* v = a + GetLE16(a + 0x14);
  EXPECT_EQ(v[12], 1u);
  EXPECT_EQ(GetLE64(v + 32 + 16), 2u);
  EXPECT_TRUE(p.s.fixPassRecords_.Test(40));
}

TEST(NtfsRecordRewrite, BadClustersBecomeOneSparseRun) {
  Pair p(8, 8, 64, 400, {3});
  const auto image = Record(8, 8, 8, {NonResident(0x80, u"$Bad", 0, 63, {{kSparse, 3}, {3, 1}, {kSparse, 60}}, 0)});
  resizer::FileRecord record(p.s, false);
  record.Load(8, image.data());
  EXPECT_TRUE(p.s.RewriteRecord(record, nullptr));
  const uint8_t* a = Attributes(record)[0];
  EXPECT_EQ(DecodeRuns(a + GetLE16(a + 0x20)), (Runs{{kSparse, 400}}));
  EXPECT_EQ(GetLE64(a + 0x18), 399u);
  EXPECT_EQ(GetLE64(a + 0x30), 400u * 4096);
  EXPECT_EQ(GetLE64(a + 0x38), 0u);
}

TEST(NtfsRecordRewrite, NamesIntoLeftOutDirectoriesGo) {
  Pair p(8, 8, 64, 400, {});
  p.s.keptRecordsOn_ = 1;
  p.s.keptRecords_.Reset(64);
  for (uint32_t r : {5u, 40u}) p.s.keptRecords_.Set(r, true);
  const auto image = Record(40, 40, 1,
                            {Resident(0x30, u"", FileNameValue(5, u"kept")), Resident(0x30, u"", FileNameValue(30, u"gone")),
                             Resident(0x80, u"", {1})},
                            2);
  resizer::FileRecord record(p.s, false);
  record.Load(40, image.data());
  EXPECT_TRUE(p.s.RewriteRecord(record, nullptr));
  const auto attributes = Attributes(record);
  ASSERT_EQ(attributes.size(), 2u);
  EXPECT_EQ(GetLE32(attributes[0]), 0x30u);
  EXPECT_EQ(GetLE64(attributes[0] + GetLE16(attributes[0] + 0x14)) & 0xFFFFFFFFFFFFull, 5u);
  EXPECT_EQ(GetLE16(record.Data() + 0x12), 1u);
}

}  // namespace
