#include <algorithm>
#include <cstring>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {

using namespace ntfs;

namespace {

constexpr uint64_t kHugeList = 0x20000000u;

bool HasLaterPieceEntry(const uint8_t* list, uint32_t length) {
  uint32_t offset = 0;
  while (offset + ale::kSmallest <= length) {
    const uint8_t* entry = list + offset;
    if (GetLE64(entry + ale::kStartVcn) != 0) return true;
    const uint32_t entryLength = GetLE16(entry + ale::kLength);
    if (entryLength == 0) break;
    offset += entryLength;
  }
  return false;
}

}  // namespace

uint8_t* NTFSProcessor::MakeAttrlistPatch(AttrLink* newList, const uint8_t* oldList) {
  const AttrNode* list = newList != nullptr ? newList->get() : nullptr;
  if ((newList != nullptr && (list == nullptr || list->NonResident())) ||
      (oldList != nullptr && oldList[attr::kNonResident] == 0))
    ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid parameters in MakeAttrlistPatch");
  NTFSProcessor& d = *destination_;
  const uint32_t clusterBytes = d.sectorsPerBlock_ * d.sectorSize_;

  uint32_t valueLength = 0;
  uint32_t wanted = 0;
  if (list != nullptr) {
    valueLength = GetLE32(list->Data() + attr::kValueLength);
    const uint32_t sectors = (valueLength + sectorSize_ - 1) / sectorSize_;
    wanted = sectors == 0 ? 1 : (sectors - 1) / d.sectorsPerBlock_ + 1;
    // The fix pass readdresses a list that names later pieces.
    if (HasLaterPieceEntry(list->Data() + GetLE16(list->Data() + attr::kValueOffset), valueLength))
      d.indexRewrite_[kIndexLevels - 1] += sectors;
  }
  uint32_t old = 0;
  if (oldList != nullptr) {
    const uint64_t highest = GetLE64(oldList + attr::kHighestVcn);
    if (highest + 1 > kHugeList) ThrowInternal(COMMON_LINE_TAG, "Internal error: huge attribute list found");
    old = static_cast<uint32_t>(highest + 1);
  }
  d.freeBlocks_ += old - wanted;

  auto node = std::make_unique<AttrListPatch>();
  node->written = wanted;
  node->clusters.assign(std::max(wanted, old), 0);
  node->data.assign(static_cast<size_t>(wanted) * clusterBytes, 0);
  if (list != nullptr)
    std::memcpy(node->data.data(), list->Data() + GetLE16(list->Data() + attr::kValueOffset), valueLength);
  AttrListPatch& patch = attrListPatches_.Append(std::move(node));

  if (oldList != nullptr) {
    RunlistReader reader(d.blockCount_, oldList);
    uint32_t lcn = 0;
    uint32_t length = 0;
    uint32_t at = 0;
    while (reader.Next(lcn, length)) {
      if (lcn == kNone || length > old - at) throw CorruptRunList(COMMON_LINE_TAG);
      for (uint32_t i = 0; i < length; ++i) patch.clusters[at++] = lcn + i;
    }
    if (at != old) throw CorruptRunList(COMMON_LINE_TAG);
  }
  for (uint32_t i = old; i < patch.Total(); ++i) patch.clusters[i] = AllocateCluster();
  std::sort(patch.clusters.begin(), patch.clusters.end());
  if (list == nullptr) return nullptr;

  RunlistEncoder encoder;
  for (uint32_t i = 0; i < wanted; ++i) encoder.Add(patch.clusters[i], 1);
  const uint32_t encoded = encoder.Flush();
  const uint32_t length = (encoded + attr::kNonResidentHeader + 7u) & ~7u;
  auto replacement = std::make_unique<AttrNode>();
  replacement->bytes.assign(length, 0);
  uint8_t* a = replacement->Data();
  PutLE32(a + attr::kType, type::kAttributeList);
  PutLE32(a + attr::kLength, length);
  a[attr::kNonResident] = 1;
  PutLE16(a + attr::kNameOffset, static_cast<uint16_t>(attr::kNonResidentHeader));
  PutLE64(a + attr::kHighestVcn, uint64_t{wanted} - 1);
  PutLE16(a + attr::kMappingPairsOffset, static_cast<uint16_t>(attr::kNonResidentHeader));
  PutLE64(a + attr::kAllocatedSize, uint64_t{wanted} * clusterBytes);
  PutLE64(a + attr::kDataSize, valueLength);
  PutLE64(a + attr::kInitializedSize, valueLength);
  std::memcpy(a + attr::kNonResidentHeader, encoder.Data(), encoded);
  replacement->recordIndex = (*newList)->recordIndex;
  replacement->next = std::move((*newList)->next);
  *newList = std::move(replacement);
  return patch.data.data();
}

uint32_t NTFSProcessor::AllocateGrowingCluster() {
  const NTFSProcessor& d = *destination_;
  auto exact = [&](uint32_t c) {
    return exactBlockCount_ != 0 && c >= exactBase_ && c - exactBase_ < exactBitmap_.BitCount() &&
           exactBitmap_.Test(c - exactBase_);
  };
  auto inBitmapArea = [&](uint32_t c) { return c >= bitmapAreaStart_ && c < bitmapAreaEnd_; };
  uint32_t c = placementEnd_;
  while (c < d.blockCount_) {
    if (inBitmapArea(c)) {
      c = bitmapAreaEnd_;
    } else if (c >= mixedRangeStart_ && c < mixedRangeEnd_) {
      c = mixedRangeEnd_;
    } else if (exact(c)) {
      c = exactCounter_.FindNthClear(c, 0);
    } else {
      placementEnd_ = c + 1;
      return c;
    }
  }
  placementEnd_ = d.blockCount_;

  if (mixedRangeEnd_ <= mixedRangeStart_ || mixedCursor_ == kNone) throw FullCopyingRequired(COMMON_LINE_TAG);
  Bitmap& taken = destination_->usedClusters_;
  for (uint32_t p = mixedCursor_; p < taken.BitCount(); ++p) {
    if (taken.Test(p)) continue;
    const uint32_t cluster = exactCounter_.FindNthClear(mixedRangeStart_, p);
    if (cluster == kNone || cluster >= mixedRangeEnd_) break;
    // The system streams have their clusters already.
    if (inBitmapArea(cluster)) continue;
    taken.Set(p, true);
    mixedCursor_ = p + 1;
    return cluster;
  }
  mixedCursor_ = kNone;
  throw FullCopyingRequired(COMMON_LINE_TAG);
}

uint32_t NTFSProcessor::AllocateCluster() {
  // The growing-cluster layout has its own bitmap area and exact blocks.
  if (clusterGrowth_ > 1) return AllocateGrowingCluster();
  const NTFSProcessor& d = *destination_;
  uint32_t c = placementEnd_;
  while (c < d.blockCount_) {
    if (c >= mixedRangeStart_ && c < mixedRangeEnd_) {
      c = mixedRangeEnd_;
      continue;
    }
    placementEnd_ = c + 1;
    return c;
  }
  placementEnd_ = d.blockCount_;

  if (mixedRangeEnd_ <= mixedRangeStart_) throw FullCopyingRequired(COMMON_LINE_TAG);
  // Holes: free source blocks that keep their place inside the range.
  const int64_t offset = static_cast<int64_t>(d.intersectionStart_) - static_cast<int64_t>(intersectionStart_);
  const int64_t from = static_cast<int64_t>(mixedRangeStart_) - offset;
  const uint32_t block = FindFreeBlock(from < 0 ? 0 : static_cast<uint32_t>(from), 0);
  const int64_t cluster = static_cast<int64_t>(block) + offset;
  if (block != kNone && cluster >= mixedRangeStart_ && cluster < mixedRangeEnd_) {
    mixedRangeStart_ = static_cast<uint32_t>(cluster) + 1;
    return static_cast<uint32_t>(cluster);
  }
  mixedRangeStart_ = mixedRangeEnd_;
  throw FullCopyingRequired(COMMON_LINE_TAG);
}

NTFSProcessor::PlanFields NTFSProcessor::GetPlanFields() const {
  return {movedBlocks_,     intersectionStart_, intersectionEnd_, tailIndexBase_,
          holeCount_,       mixedRangeStart_,   mixedRangeEnd_,   placementEnd_};
}

void NTFSProcessor::SetPlanFields(const PlanFields& f) {
  movedBlocks_ = f.movedBlocks;
  intersectionStart_ = f.intersectionStart;
  intersectionEnd_ = f.intersectionEnd;
  tailIndexBase_ = f.tailIndexBase;
  holeCount_ = f.holeCount;
  mixedRangeStart_ = f.mixedRangeStart;
  mixedRangeEnd_ = f.mixedRangeEnd;
  placementEnd_ = f.placementEnd;
}

}  // namespace resizer
