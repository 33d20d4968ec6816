// Index roots, headers and INDX blocks: the validity rules every reader
// applies, the walk over every entry of an index, and the size estimate of a
// later rebuild.
#include <algorithm>
#include <cstring>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {

using namespace ntfs;

namespace {

const char16_t kI30[] = u"$I30";

// Calls `visit` for every entry of a checked header, end marker included.
template <class Visit>
void ForEachEntry(const uint8_t* header, Visit&& visit) {
  const uint8_t* e = header + GetLE32(header + ih::kEntriesOffset);
  for (;;) {
    visit(e);
    if ((GetLE32(e + ie::kFlags) & ie::kLast) != 0) return;
    e += GetLE16(e + ie::kLength);
  }
}

struct RootGeometry {
  uint32_t blockBytes;
  uint32_t blockStep;
};

RootGeometry GeometryOf(const uint8_t* root) {
  const uint8_t* v = AttributeValue(root);
  return {GetLE32(v + ir::kBlockSize), v[ir::kBlockStep]};
}

// The index's allocation: present, non-resident, plain, a whole number of
// blocks. Returns the number of blocks.
uint32_t LoadAllocation(NTFSProcessor& p, AttrSet& set, const char16_t* name, uint32_t nameLength,
                        uint32_t blockBytes, StoredRunlist& runs, NTFSProcessor::IndexTraverser* traverser) {
  const uint8_t* a = set.FindAttr(type::kIndexAllocation, 0, name, nameLength);
  if (a == nullptr || !IsNonResident(a) || GetLE16(a + attr::kFlags) != 0) throw CorruptIndex(COMMON_LINE_TAG);
  if (traverser != nullptr) traverser->OnAttribute(a);
  const uint64_t size = p.LoadRunlist(runs, set, type::kIndexAllocation, name, nameLength, &NTFSProcessor::ThrowCorruptIndex);
  if (size == 0 || size % blockBytes != 0 || size / blockBytes > 0xFFFFFFFFull) throw CorruptIndex(COMMON_LINE_TAG);
  return static_cast<uint32_t>(size / blockBytes);
}

}  // namespace

uint32_t NTFSProcessor::CheckIndexHeader(const uint8_t* header, uint32_t allocatedLength, uint32_t blockStep) const {
  const uint32_t entries = GetLE32(header + ih::kEntriesOffset);
  const uint32_t length = GetLE32(header + ih::kIndexLength);
  if (GetLE32(header + ih::kAllocatedLength) != allocatedLength || length > allocatedLength || entries < ih::kSize ||
      entries >= length)
    throw CorruptIndex(COMMON_LINE_TAG);
  const bool large = (GetLE32(header + ih::kFlags) & ih::kLargeIndex) != 0;
  uint32_t remaining = length - entries;
  const uint8_t* e = header + entries;
  uint32_t children = 0;
  for (;;) {
    if (remaining < ie::kSmallest) throw CorruptIndex(COMMON_LINE_TAG);
    const uint32_t flags = GetLE32(e + ie::kFlags);
    const bool child = (flags & ie::kHasChild) != 0;
    const uint32_t entryLength = GetLE16(e + ie::kLength);
    const uint32_t keyLength = GetLE16(e + ie::kKeyLength);
    if (child != large || entryLength > remaining || entryLength < keyLength + ie::kSmallest + (child ? 8u : 0u))
      throw CorruptIndex(COMMON_LINE_TAG);
    if (child) {
      if (blockStep == 0 || GetLE64(e + entryLength - 8) % blockStep != 0) throw CorruptIndex(COMMON_LINE_TAG);
      ++children;
    }
    if ((flags & ie::kLast) != 0) {
      if (entryLength != remaining) throw CorruptIndex(COMMON_LINE_TAG);
      return children;
    }
    e += entryLength;
    remaining -= entryLength;
  }
}

uint32_t NTFSProcessor::CheckIndexRoot(const uint8_t* root) const {
  if (GetLE32(root + attr::kType) != type::kIndexRoot) ThrowInternal(COMMON_LINE_TAG, "Internal error: not index root");
  if (IsNonResident(root) || AttributeValueLength(root) < ir::kSmallest) throw CorruptIndex(COMMON_LINE_TAG);
  const uint8_t* v = AttributeValue(root);
  const uint32_t blockBytes = GetLE32(v + ir::kBlockSize);
  if (blockBytes % sectorSize_ != 0 || !IsValidClusterFactor(blockBytes / sectorSize_) ||
      v[ir::kBlockStep] != IndexBlockUnits(blockBytes))
    throw CorruptIndex(COMMON_LINE_TAG);
  return CheckIndexHeader(v + ir::kHeader, AttributeValueLength(root) - ir::kHeader, v[ir::kBlockStep]);
}

void NTFSProcessor::CheckIndexBlock(uint8_t* block, uint64_t vcn, uint32_t blockBytes, uint32_t blockStep) const {
  const uint32_t usaOffset = GetLE16(block + indx::kUsaOffset);
  const uint32_t usaCount = GetLE16(block + indx::kUsaCount);
  if (GetLE32(block + indx::kMagic) != indx::kMagicValue || GetLE64(block + indx::kVcn) != vcn ||
      (vcn >> 32) != 0 || GetLE32(block + indx::kHeader + ih::kEntriesOffset) + 24 < usaOffset + 2 * usaCount)
    throw CorruptIndex(COMMON_LINE_TAG);
  if (!ApplyFixups(block, indx::kSmallestUsaOffset, blockBytes)) throw CorruptIndex(COMMON_LINE_TAG);
}

void NTFSProcessor::TraverseIndex(AttrSet& set, const char16_t* name, uint32_t nameLength, IndexTraverser& traverser) {
  const uint8_t* root = set.FindAttr(type::kIndexRoot, 0, name, nameLength);
  if (root == nullptr) throw CorruptIndex(COMMON_LINE_TAG);
  const uint32_t rootChildren = CheckIndexRoot(root);
  traverser.OnAttribute(root);
  ForEachEntry(AttributeValue(root) + ir::kHeader, [&](const uint8_t* e) { traverser.OnEntry(kNone, e); });
  if (rootChildren == 0) {
    traverser.OnFlush();
    return;
  }
  const RootGeometry g = GeometryOf(root);
  if (set.ListLength() != 0) traverser.OnFlush();

  StoredRunlist runs;
  const uint32_t n = LoadAllocation(*this, set, name, nameLength, g.blockBytes, runs, &traverser);
  const uint8_t* bitmapAttr = set.FindAttr(type::kBitmap, 0, name, nameLength);
  if (bitmapAttr == nullptr) throw CorruptIndex(COMMON_LINE_TAG);
  traverser.OnAttribute(bitmapAttr);
  Bitmap inUse;
  LoadAttributeBitmap(inUse, n, true, set, type::kBitmap, name, nameLength, &ThrowCorruptIndex);
  const uint32_t used = CountBitsInRange(inUse.Bytes(), 0, std::min(n, inUse.BitCount()));
  if (used == 0) throw CorruptIndex(COMMON_LINE_TAG);

  const uint32_t batch = std::max<uint32_t>(1, std::min(used, kBatchBytes / g.blockBytes));
  const uint32_t blockSectors = g.blockBytes / sectorSize_;
  Buffer buffer;
  AllocateAlignedBuffer(buffer, batch * g.blockBytes, sectorSize_);
  const uint32_t bits = std::min(n, inUse.BitCount());
  uint32_t s = 0;
  for (;;) {
    while (s < bits && !inUse.Test(s)) ++s;
    if (s >= bits) break;
    uint32_t e = s + 1;
    while (e < bits && e - s < batch && inUse.Test(e)) ++e;
    ReadRunSectors(buffer.data, runs, static_cast<uint64_t>(s) * blockSectors, (e - s) * blockSectors);
    for (uint32_t i = s; i < e; ++i) {
      uint8_t* block = buffer.data + static_cast<size_t>(i - s) * g.blockBytes;
      const uint64_t vcn = static_cast<uint64_t>(i) * g.blockStep;
      CheckIndexBlock(block, vcn, g.blockBytes, g.blockStep);
      CheckIndexHeader(block + indx::kHeader, g.blockBytes - indx::kHeader, g.blockStep);
      ForEachEntry(block + indx::kHeader,
                   [&](const uint8_t* entry) { traverser.OnEntry(static_cast<uint32_t>(vcn), entry); });
    }
    traverser.OnFlush();
    s = e;
  }
}

void NTFSProcessor::EstimateRecordIndexes(AttrSet& set) {
  EstimateIndex(set, kI30, 4);
  const uint32_t number = set.Base().Number();
  if (number == objIdRecord_) EstimateIndex(set, u"$O", 2);
  if (number == reparseRecord_) EstimateIndex(set, u"$R", 2);
}

void NTFSProcessor::EstimateIndex(AttrSet& set, const char16_t* name, uint32_t nameLength) {
  const uint8_t* root = set.FindAttr(type::kIndexRoot, 0, name, nameLength);
  if (root == nullptr) return;
  const uint32_t children = CheckIndexRoot(root);
  if (children == 0) {
    if (!NameMatches(name, nameLength, kI30, 4)) indexEstimate_ += sectorsPerRecord_;
    return;
  }
  const RootGeometry g = GeometryOf(root);
  indexEstimate_ += sectorsPerRecord_;
  StoredRunlist runs;
  const uint32_t n = LoadAllocation(*this, set, name, nameLength, g.blockBytes, runs, nullptr);
  const uint8_t* bitmapAttr = set.FindAttr(type::kBitmap, 0, name, nameLength);
  if (bitmapAttr == nullptr) throw CorruptIndex(COMMON_LINE_TAG);
  if (!IsNonResident(bitmapAttr)) {
    indexEstimate_ += sectorsPerRecord_;
  } else {
    const uint32_t k = static_cast<uint32_t>((static_cast<uint64_t>(n) + 8ull * sectorSize_ - 1) / (8ull * sectorSize_));
    indexEstimate_ += k;
    const uint32_t negative = 0u - k;
    for (uint32_t i = 0; i < kIndexLevels; ++i)
      if ((negative >> i) & 1) indexRounding_[i] += 1ull << i;
  }
  Bitmap inUse;
  LoadAttributeBitmap(inUse, n, true, set, type::kBitmap, name, nameLength, &ThrowCorruptIndex);
  const uint32_t used = CountBitsInRange(inUse.Bytes(), 0, std::min(n, inUse.BitCount()));
  if (used == 0) throw CorruptIndex(COMMON_LINE_TAG);
  indexEstimate_ += static_cast<uint64_t>(g.blockBytes / sectorSize_) * used;
}

uint64_t NTFSProcessor::FileReferenceOfNameEntry(const uint8_t* entry) { return GetLE64(entry + ie::kReference); }

uint64_t NTFSProcessor::FileReferenceOfObjectIdEntry(const uint8_t* entry) {
  const uint32_t dataOffset = GetLE16(entry + ie::kDataOffset);
  const uint32_t dataLength = GetLE16(entry + ie::kDataLength);
  const uint32_t length = GetLE16(entry + ie::kLength);
  const uint32_t keyLength = GetLE16(entry + ie::kKeyLength);
  if (dataOffset < keyLength + ie::kKey || dataOffset > length || dataLength > length - dataOffset || dataLength < 8)
    throw CorruptIndex(COMMON_LINE_TAG);
  return GetLE64(entry + dataOffset);
}

uint64_t NTFSProcessor::FileReferenceOfReparseEntry(const uint8_t* entry) {
  if (GetLE16(entry + ie::kKeyLength) < 12) throw CorruptIndex(COMMON_LINE_TAG);
  return GetLE64(entry + ie::kKey + 4);
}

}  // namespace resizer
