// libFuzzer target of the attribute splitting of a rebuilt NTFS file: a
// chain of fuzzed non-resident pieces (VCN ranges and mapping pairs as the
// input gives them) between a resident node and a node of another type is
// cut anew under a fuzzed budget and forced cut. A cut that succeeds leaves
// pieces joined from VCN 0 to the old end, each within the budget and
// reading back as the old runs; the neighbours keep their bytes; a refusal
// is one of the resizer's errors.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/error.h"
#include "fuzz/support/ntfs_fuzz_region.h"
#include "resizer/ntfs/ntfs_attr_split.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_runlist.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace {

using NtfsFuzz::Check;
using namespace resizer::ntfs;

constexpr uint32_t kClusters = 1u << 20;

class SplitProcessor : public resizer::NTFSProcessor {
 public:
  SplitProcessor() { blockCount_ = kClusters; }
};

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint32_t Byte() { return at < size ? data[at++] : 0; }
  uint64_t Number(uint32_t bytes) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < bytes; ++i) v |= uint64_t{Byte()} << (8 * i);
    return v;
  }
};

// The first piece is of the unnamed attribute, the one that is cut.
std::vector<uint8_t> Piece(Input& in, bool first) {
  const bool named = (in.Byte() & 1) != 0 && !first;
  const uint64_t lowest = in.Number(2);
  const uint64_t highest = in.Number(2);
  const uint32_t pairs = in.Byte() % 96;
  const uint32_t pairsOffset = named ? 72 : 64;
  std::vector<uint8_t> a((pairsOffset + pairs + 1 + 7) & ~7u, 0);
  PutLE32(&a[attr::kType], type::kData);
  PutLE32(&a[attr::kLength], static_cast<uint32_t>(a.size()));
  a[attr::kNonResident] = 1;
  a[attr::kNameLength] = named ? 1 : 0;
  PutLE16(&a[attr::kNameOffset], 64);
  if (named) PutLE16(&a[64], 'x');
  PutLE64(&a[attr::kLowestVcn], lowest);
  PutLE64(&a[attr::kHighestVcn], highest - 1);
  PutLE16(&a[attr::kMappingPairsOffset], static_cast<uint16_t>(pairsOffset));
  PutLE64(&a[attr::kDataSize], 0x1000);
  for (uint32_t i = 0; i < pairs; ++i) a[pairsOffset + i] = static_cast<uint8_t>(in.Byte());
  return a;
}

struct Run {
  uint32_t lcn;
  uint32_t length;
};

void Append(std::vector<Run>& runs, uint32_t lcn, uint32_t length) {
  if (!runs.empty() && ((lcn == kNone && runs.back().lcn == kNone) ||
                        (lcn != kNone && runs.back().lcn != kNone && uint64_t{runs.back().lcn} + runs.back().length == lcn)))
    runs.back().length += length;
  else
    runs.push_back({lcn, length});
}

// The runs of the unnamed pieces in VCN order, adjacent ones merged, and
// the end of the last piece.
std::vector<Run> Runs(const AttrNode* node, uint64_t& end) {
  std::vector<const AttrNode*> pieces;
  for (; node != nullptr; node = node->next.get())
    if (node->Type() == type::kData && node->NonResident() && node->Data()[attr::kNameLength] == 0)
      pieces.push_back(node);
  std::sort(pieces.begin(), pieces.end(), [](const AttrNode* a, const AttrNode* b) {
    return GetLE64(a->Data() + attr::kLowestVcn) < GetLE64(b->Data() + attr::kLowestVcn);
  });
  std::vector<Run> runs;
  end = 0;
  for (const AttrNode* piece : pieces) {
    resizer::RunlistReader reader(kClusters, piece->Data());
    uint32_t lcn = 0, length = 0;
    while (reader.Next(lcn, length)) Append(runs, lcn, length);
    end = GetLE64(piece->Data() + attr::kHighestVcn) + 1;
  }
  return runs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const uint32_t pieces = in.Byte() % 6 + 1;
  const uint32_t budget = 72 + (in.Byte() % 120) * 8;
  uint64_t cut = in.Number(2);
  if ((in.Byte() & 1) != 0) cut = resizer::NTFSProcessor::kNoCut;

  SplitProcessor p;
  AttrChain chain;
  std::vector<uint8_t> resident(32, 0);
  PutLE32(&resident[attr::kType], type::kStandardInformation);
  PutLE32(&resident[attr::kLength], 32);
  PutLE16(&resident[attr::kValueOffset], 24);
  std::vector<uint8_t> tail = resident;
  PutLE32(&tail[attr::kType], type::kIndexRoot);
  AttrLink* link = &chain.head;
  AppendAttributeCopy(*link, resident.data());
  link = &(*link)->next;
  for (uint32_t i = 0; i < pieces; ++i) {
    const std::vector<uint8_t> a = Piece(in, i == 0);
    AppendAttributeCopy(*link, a.data());
    link = &(*link)->next;
  }
  AppendAttributeCopy(*link, tail.data());

  // What the old pieces map, when they read at all.
  uint64_t oldEnd = 0;
  std::vector<Run> before;
  bool readable = true;
  try {
    before = Runs(chain.head.get(), oldEnd);
  } catch (const Common::Error&) {
    readable = false;
  }

  AttrLink* position = &chain.head->next;
  try {
    p.SplitAttribute(position, budget, cut);
  } catch (const Common::Error&) {
    return 0;
  }
  Check(readable);
  Check(chain.head->bytes == resident);
  uint64_t next = 0;
  uint32_t count = 0;
  const AttrNode* last = nullptr;
  for (const AttrNode* n = chain.head->next.get(); n != nullptr; n = n->next.get()) {
    Check(++count <= 4096);
    if (n->Type() != type::kData || n->Data()[attr::kNameLength] != 0) {
      last = n;
      continue;
    }
    Check(n->Length() % 8 == 0 && n->Length() <= budget);
    Check(GetLE32(n->Data() + attr::kLength) == n->Length());
    Check(GetLE64(n->Data() + attr::kLowestVcn) == next);
    next = GetLE64(n->Data() + attr::kHighestVcn) + 1;
  }
  Check(*position != nullptr && (*position)->Type() == type::kData);
  Check(next == oldEnd);
  Check(last != nullptr && last->bytes == tail);
  uint64_t newEnd = 0;
  const std::vector<Run> after = Runs(chain.head.get(), newEnd);
  Check(after.size() == before.size());
  for (size_t i = 0; i < after.size() && i < before.size(); ++i)
    Check(after[i].lcn == before[i].lcn && after[i].length == before[i].length);
  return 0;
}
