// Cutting a non-resident attribute of a rebuilt file into pieces that fit a
// record: pieces joined and cut anew, a forced cut, other attributes left
// alone, and pieces that do not join.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_attr_split.h"
#include "resizer/ntfs/ntfs_runlist.h"
#include "tests/resizer/ntfs/ntfs_plan_support.h"

namespace {

using NtfsPlanSupport::ErrorCodeOf;
using NtfsPlanSupport::ErrorTextOf;
using NtfsPlanSupport::PlanProcessor;
using resizer::ntfs::AppendAttributeCopy;
using resizer::ntfs::AttrChain;
using resizer::ntfs::AttrLink;
using resizer::ntfs::AttrNode;

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint64_t kNoCut = ~uint64_t{0};
constexpr uint32_t kCorruptRunList = 0x7001C;

struct Extent {
  uint32_t lcn;
  uint32_t length;
  bool operator==(const Extent& o) const { return lcn == o.lcn && length == o.length; }
};

// Mapping pairs written out from the format: header nibbles, length, then
// the signed LCN delta (absent for a sparse run).
std::vector<uint8_t> Encode(const std::vector<Extent>& runs) {
  std::vector<uint8_t> out;
  int64_t previous = 0;
  auto width = [](int64_t v) {
    uint32_t n = 1;
    while (n < 8 && !(v >= -(int64_t{1} << (8 * n - 1)) && v < (int64_t{1} << (8 * n - 1)))) ++n;
    return n;
  };
  for (const Extent& r : runs) {
    const uint32_t n = width(r.length);
    const bool sparse = r.lcn == kNone;
    const int64_t delta = sparse ? 0 : int64_t{r.lcn} - previous;
    const uint32_t m = sparse ? 0 : width(delta);
    out.push_back(static_cast<uint8_t>((m << 4) | n));
    for (uint32_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(uint64_t{r.length} >> (8 * i)));
    for (uint32_t i = 0; i < m; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(delta) >> (8 * i)));
    if (!sparse) previous = r.lcn;
  }
  out.push_back(0);
  return out;
}

// A non-resident piece: 64-byte header (72 when compressed), the name, runs.
std::vector<uint8_t> Piece(uint32_t type, const std::u16string& name, uint64_t lowest, const std::vector<Extent>& runs,
                           uint16_t instance = 3) {
  uint64_t clusters = 0;
  for (const Extent& r : runs) clusters += r.length;
  const uint32_t nameOffset = 64;
  const uint32_t pairsOffset = (nameOffset + 2 * static_cast<uint32_t>(name.size()) + 7) & ~7u;
  const std::vector<uint8_t> pairs = Encode(runs);
  std::vector<uint8_t> a((pairsOffset + pairs.size() + 7) & ~size_t{7}, 0);
  Common::PutLE32(&a[0], type);
  Common::PutLE32(&a[4], static_cast<uint32_t>(a.size()));
  a[8] = 1;
  a[9] = static_cast<uint8_t>(name.size());
  Common::PutLE16(&a[0x0A], static_cast<uint16_t>(nameOffset));
  Common::PutLE16(&a[0x0E], instance);
  Common::PutLE64(&a[0x10], lowest);
  Common::PutLE64(&a[0x18], lowest + clusters - 1);
  Common::PutLE16(&a[0x20], static_cast<uint16_t>(pairsOffset));
  if (lowest == 0) {
    Common::PutLE64(&a[0x28], 0x123000);
    Common::PutLE64(&a[0x30], 0x122FFF);
    Common::PutLE64(&a[0x38], 0x100000);
  }
  for (size_t i = 0; i < name.size(); ++i) Common::PutLE16(&a[nameOffset + 2 * i], name[i]);
  std::copy(pairs.begin(), pairs.end(), a.begin() + pairsOffset);
  return a;
}

std::vector<uint8_t> Resident(uint32_t type, uint32_t valueLength) {
  std::vector<uint8_t> a((24 + valueLength + 7) & ~7u, 0);
  Common::PutLE32(&a[0], type);
  Common::PutLE32(&a[4], static_cast<uint32_t>(a.size()));
  Common::PutLE32(&a[0x10], valueLength);
  Common::PutLE16(&a[0x14], 24);
  for (uint32_t i = 0; i < valueLength; ++i) a[24 + i] = static_cast<uint8_t>(i * 13);
  return a;
}

void Build(AttrChain& chain, const std::vector<std::vector<uint8_t>>& attributes) {
  AttrLink* tail = &chain.head;
  for (const auto& a : attributes) {
    AppendAttributeCopy(*tail, a.data());
    tail = &(*tail)->next;
  }
}

std::vector<Extent> RunsOf(const AttrNode& node) {
  resizer::RunlistReader reader(100000, node.Data());
  std::vector<Extent> runs;
  uint32_t lcn = 0, length = 0;
  while (reader.Next(lcn, length)) {
    // Adjacent runs of two pieces are compared merged.
    if (!runs.empty() && ((lcn == kNone && runs.back().lcn == kNone) ||
                          (lcn != kNone && runs.back().lcn != kNone && runs.back().lcn + runs.back().length == lcn)))
      runs.back().length += length;
    else
      runs.push_back({lcn, length});
  }
  return runs;
}

std::vector<Extent> Merged(std::vector<Extent> runs) {
  std::vector<Extent> out;
  for (const Extent& r : runs) {
    if (!out.empty() && ((r.lcn == kNone && out.back().lcn == kNone) ||
                         (r.lcn != kNone && out.back().lcn != kNone && out.back().lcn + out.back().length == r.lcn)))
      out.back().length += r.length;
    else
      out.push_back(r);
  }
  return out;
}

struct Fixture {
  PlanProcessor p;
  Fixture() { p.Geometry(512, 8, 100000, 0); }
};

// The pieces of one attribute from `node` on, checked against the model:
// VCNs joined from 0, each within budget, the header fields of the first.
std::vector<std::pair<uint64_t, uint64_t>> CheckPieces(const AttrNode* node, const std::vector<uint8_t>& model,
                                                       uint32_t budget, std::vector<Extent>& runs) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  const uint32_t type = Common::GetLE32(&model[0]);
  uint64_t next = 0;
  for (; node != nullptr && node->Type() == type && node->Data()[9] == model[9]; node = node->next.get()) {
    const uint8_t* a = node->Data();
    const uint64_t lowest = Common::GetLE64(a + 0x10);
    const uint64_t highest = Common::GetLE64(a + 0x18);
    EXPECT_EQ(lowest, next);
    EXPECT_EQ(node->Length() % 8, 0u);
    EXPECT_EQ(Common::GetLE32(a + 4), node->Length());
    EXPECT_LE(node->Length(), budget);
    EXPECT_EQ(Common::GetLE16(a + 0x0E), Common::GetLE16(&model[0x0E]));
    for (uint32_t f : {0x28u, 0x30u, 0x38u}) EXPECT_EQ(Common::GetLE64(a + f), Common::GetLE64(&model[f]));
    ranges.emplace_back(lowest, highest + 1);
    for (const Extent& r : RunsOf(*node)) runs.push_back(r);
    next = highest + 1;
  }
  runs = Merged(runs);
  return ranges;
}

std::vector<Extent> ManyRuns(uint32_t count, uint32_t length = 3) {
  std::vector<Extent> runs;
  for (uint32_t i = 0; i < count; ++i) runs.push_back({1000 + 10 * i, length});
  return runs;
}

TEST(NtfsAttrSplit, PiecesJoinAndCutAnew) {
  struct Case {
    const char* what;
    std::vector<std::vector<Extent>> oldPieces;
    uint32_t budget;
    uint64_t cut;
    std::vector<std::pair<uint64_t, uint64_t>> pieces;  // empty: only count > 1 checked
  };
  const std::vector<Extent> forty = ManyRuns(40);
  const Case cases[] = {
      {"two pieces that fit come out as one", {{{100, 10}}, {{300, 10}, {kNone, 5}}}, 1024, kNoCut, {{0, 25}}},
      {"a cut inside a run splits it", {{{100, 20}}}, 1024, 5, {{0, 5}, {5, 20}}},
      {"a cut at a run boundary", {{{100, 5}, {200, 5}}}, 1024, 5, {{0, 5}, {5, 10}}},
      {"a cut beyond the end has no effect", {{{100, 20}}}, 1024, 500, {{0, 20}}},
      {"a cut at the very end leaves no empty piece", {{{100, 20}}}, 1024, 20, {{0, 20}}},
      {"a sparse run is cut like any other", {{{kNone, 8}, {50, 8}}}, 1024, 4, {{0, 4}, {4, 16}}},
      // 40 runs of 3 clusters at 10-cluster steps: 3 bytes each; a budget
      // of 64 + 48 holds 15 runs and the terminator.
      {"the budget closes pieces", {forty}, 64 + 48, kNoCut, {{0, 45}, {45, 90}, {90, 120}}},
      {"the cut still applies after an early close", {forty}, 64 + 48, 100, {{0, 45}, {45, 90}, {90, 100}, {100, 120}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    AttrChain chain;
    std::vector<std::vector<uint8_t>> attributes;
    std::vector<Extent> all;
    uint64_t vcn = 0;
    for (const auto& runs : c.oldPieces) {
      attributes.push_back(Piece(0x80, u"", vcn, runs));
      for (const Extent& r : runs) {
        vcn += r.length;
        all.push_back(r);
      }
    }
    Build(chain, attributes);
    AttrLink* position = &chain.head;
    f.p.SplitAttribute(position, c.budget, c.cut);
    std::vector<Extent> runs;
    EXPECT_EQ(CheckPieces(chain.head.get(), attributes.front(), c.budget, runs), c.pieces);
    EXPECT_EQ(runs, Merged(all));
    // The position ends at the last new piece.
    ASSERT_NE(position, nullptr);
    EXPECT_EQ((*position)->next, nullptr);
    EXPECT_EQ(Common::GetLE64((*position)->Data() + 0x18) + 1, vcn);
  }
}

TEST(NtfsAttrSplit, OtherAttributesNamesAndResidentNodesStay) {
  Fixture f;
  AttrChain chain;
  const auto si = Resident(0x10, 48);
  const auto named = Piece(0x80, u"ab", 0, {{700, 4}}, 9);
  const auto first = Piece(0x80, u"", 0, {{100, 3}});
  const auto second = Piece(0x80, u"", 3, {{200, 3}});
  const auto tail = Piece(0xA0, u"$I30", 0, {{900, 1}});
  // A named piece stands between the pieces of the unnamed attribute.
  Build(chain, {si, first, named, second, tail});
  AttrLink* position = &chain.head->next;
  f.p.SplitAttribute(position, 1024, kNoCut);
  std::vector<const AttrNode*> nodes;
  for (const AttrNode* n = chain.head.get(); n != nullptr; n = n->next.get()) nodes.push_back(n);
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[0]->bytes, si);
  EXPECT_EQ(Common::GetLE64(nodes[1]->Data() + 0x18), 5u);
  EXPECT_EQ(RunsOf(*nodes[1]), (std::vector<Extent>{{100, 3}, {200, 3}}));
  EXPECT_EQ(nodes[2]->bytes, named);
  EXPECT_EQ(nodes[3]->bytes, tail);
  EXPECT_EQ(position->get(), nodes[1]);
}

TEST(NtfsAttrSplit, PiecesThatDoNotJoinAreRefused) {
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> attributes;
    uint32_t code;
    std::string text;
  };
  auto claimed = Piece(0x80, u"", 0, {{100, 8}});
  Common::PutLE64(&claimed[0x18], 9);  // says 10 clusters, maps 8
  const Case cases[] = {
      {"a gap between pieces", {Piece(0x80, u"", 0, {{100, 10}}), Piece(0x80, u"", 12, {{300, 8}})}, kCorruptRunList,
       ""},
      {"an overlap", {Piece(0x80, u"", 0, {{100, 10}}), Piece(0x80, u"", 8, {{300, 8}})}, kCorruptRunList, ""},
      {"a header longer than its runs", {claimed}, kCorruptRunList, ""},
      {"a second piece of an attribute without clusters",
       {Piece(0x80, u"", 0, {}), Piece(0x80, u"", 0, {})},
       kCorruptRunList,
       ""},
      {"no piece at VCN 0", {Piece(0x80, u"", 4, {{100, 10}})}, kCorruptRunList, ""},
      {"a resident node has nothing to split", {Resident(0x80, 8)}, 0, "Internal error: nothing to split"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    AttrChain chain;
    Build(chain, c.attributes);
    AttrLink* position = &chain.head;
    if (c.code != 0)
      EXPECT_EQ(ErrorCodeOf([&] { f.p.SplitAttribute(position, 1024, kNoCut); }), c.code);
    else
      EXPECT_EQ(ErrorTextOf([&] { f.p.SplitAttribute(position, 1024, kNoCut); }), c.text);
  }
}

TEST(NtfsAttrSplit, CopiesRoundTheirLength) {
  AttrChain chain;
  std::vector<uint8_t> odd = Resident(0x30, 66);
  Common::PutLE32(&odd[4], 24 + 66);  // not a multiple of 8
  odd[24 + 66] = 0xEE;                // garbage past the stated length
  AppendAttributeCopy(chain.head, odd.data());
  const AttrNode& n = *chain.head;
  EXPECT_EQ(n.Length(), 96u);
  EXPECT_EQ(Common::GetLE32(n.Data() + 4), 96u);
  EXPECT_EQ(n.bytes[24 + 66], 0);
  EXPECT_EQ(n.recordIndex, 0u);
}

}  // namespace
