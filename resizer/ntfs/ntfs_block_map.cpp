// The block map of a growing cluster: for every destination cluster that
// will hold data, which used source cluster fills each of its slots. Built
// once from every file's runlists, checking on the way that each used
// cluster belongs to exactly one attribute.
#include <algorithm>
#include <cstring>
#include <string>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {

using namespace ntfs;

namespace {

std::u16string NameOf(const uint8_t* name, uint32_t length) {
  std::u16string out;
  for (uint32_t i = 0; i < length; ++i) out.push_back(static_cast<char16_t>(GetLE16(name + 2 * i)));
  return out;
}

std::u16string AttributeNameOf(const uint8_t* a) {
  return NameOf(a + GetLE16(a + attr::kNameOffset), a[attr::kNameLength]);
}

// The streams the driver writes itself, and the all-sparse bad-cluster
// stream, get no slots.
bool IsExcluded(uint32_t base, uint32_t type, const std::u16string& name) {
  if (name.empty()) {
    if (base == record::kMft && type == type::kBitmap) return true;
    if ((base == record::kLogFile || base == record::kBitmap) && type == type::kData) return true;
  }
  return base == record::kBadClus && type == type::kData && name == u"$Bad";
}

}  // namespace

void NTFSProcessor::MapExtentSlots(uint32_t& slotCursor, Bitmap& referenced, uint64_t& vcnCursor, uint8_t& pending,
                                   const uint8_t* a, uint32_t unit) {
  if (!IsNonResident(a)) ThrowInternal(COMMON_LINE_TAG, "Internal error: non-resident attribute expected #1");
  if (GetLE64(a + attr::kLowestVcn) != vcnCursor || (vcnCursor >> 32) != 0)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid vcn when filling table");
  const uint32_t g = clusterGrowth_;
  const uint64_t m = g - 1;
  const uint64_t u = unit - 1;
  const uint32_t bitCount = usedClusters_.BitCount();
  auto put = [&](uint32_t value) { blockMap_.Set(slotCursor++, value); };
  RunlistReader runs(blockCount_, a);
  uint32_t lcn = 0;
  uint32_t length = 0;
  while (runs.Next(lcn, length)) {
    const uint64_t l = length;
    if (lcn == kNone) {
      const uint64_t e = vcnCursor + l;
      const uint64_t x = vcnCursor ^ e;
      if ((x & ~m) == 0) {
        // The run ends inside its destination cluster: only a unit it
        // closes there needs padding.
        if (u < m && (x & ~u) != 0)
          while (slotCursor % unit != 0) put(kHoleSlot);
      } else {
        while (slotCursor % g != 0) put(kHoleSlot);
      }
      pending = ((vcnCursor + l) & u) != 0;
    } else {
      // Data after a sparse run that stopped inside a unit cannot be placed.
      if (pending != 0) throw FullCopyingRequired(COMMON_LINE_TAG);
      const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{lcn} + l, bitCount));
      if (lcn >= end || usedCounter_->CountSetBits(lcn, end) != l)
        ThrowInternal(COMMON_LINE_TAG, "Internal error: runlist and bitmap not match");
      while (((vcnCursor ^ slotCursor) & m) != 0) put(kHoleSlot);
      uint32_t rank = usedCounter_->CountSetBits(0, std::min(lcn, bitCount));
      const uint32_t referencedEnd = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{rank} + l, referenced.BitCount()));
      if (rank < referencedEnd && CountBitsInRange(referenced.Bytes(), rank, referencedEnd) != 0)
        ThrowInternal(COMMON_LINE_TAG, "Internal error: block referenced twice");
      referenced.SetRange(rank, static_cast<uint32_t>(rank + l), true);
      if (g < unit) {
        // A compression unit starts in these destination clusters.
        for (uint64_t o = (0 - vcnCursor) & u; o < l; o += unit)
          decompressMap_.Set(static_cast<uint32_t>((slotCursor + o) / g), 1);
      }
      for (uint64_t i = 0; i < l; ++i) put(kFirstRankSlot + rank++);
    }
    vcnCursor += l;
  }
  if (GetLE64(a + attr::kHighestVcn) + 1 != vcnCursor)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: runlist got corrupted");
}

void NTFSProcessor::CloseAttributeSlots(uint32_t& slotCursor, uint32_t slotStart, uint8_t pending, uint32_t unit) {
  const uint32_t g = clusterGrowth_;
  if (pending != 0 && slotCursor % g != 0) throw FullCopyingRequired(COMMON_LINE_TAG);
  while (slotCursor % g != 0) blockMap_.Set(slotCursor++, kEmptySlot);
  if (unit > 1) SetDecompressCodes(slotStart, slotCursor, unit);
}

void NTFSProcessor::BuildBlockMap() {
  NTFSProcessor& d = *destination_;
  const uint32_t g = clusterGrowth_;
  if (!usedCounter_) ThrowInternal(COMMON_LINE_TAG, "Internal error: used-cluster counter missing");
  const uint32_t bitCount = std::min(usedClusters_.BitCount(), blockCount_);
  const uint32_t used = usedCounter_->CountSetBits(0, bitCount);
  const uint64_t slots = uint64_t{g} * d.reqBlocks_[0];
  if (slots > 0xFFFFFFFFull) throw LimitOf32Bit(COMMON_LINE_TAG);
  blockMap_.Reset(static_cast<uint32_t>(slots), used + 1);
  compressedDataSeen_ = 0;
  sizeExceptions_.clear();
  Bitmap referenced;
  referenced.Reset(used);
  FileRecord record(*this, false);
  uint32_t slotCursor = 0;

  auto mapPieces = [&](const uint8_t* first, uint32_t unit, auto&& next) {
    const uint32_t slotStart = slotCursor;
    uint64_t vcnCursor = 0;
    uint8_t pending = 0;
    const uint8_t* a = first;
    for (;;) {
      const uint64_t before = vcnCursor;
      MapExtentSlots(slotCursor, referenced, vcnCursor, pending, a, unit);
      if (vcnCursor <= before) break;
      a = next(vcnCursor);
      if (a == nullptr) break;
    }
    CloseAttributeSlots(slotCursor, slotStart, pending, unit);
  };

  for (uint32_t r = 0; r < mftRecordCount_; ++r) {
    if (r >= rewriteRecords_.BitCount() || !rewriteRecords_.Test(r)) continue;
    if (keptRecordsOn_ != 0 && !IsRecordKept(r)) continue;
    record.Load(r);
    if (!NeedsRewrite(record)) {
      rewriteRecords_.Set(r, false);
      continue;
    }
    if (record.BaseReference() != 0) continue;  // reached through its base
    uint8_t* list = record.FindAttr(type::kAttributeList, 0, nullptr, 0);
    if (list == nullptr) {
      for (uint8_t* a = record.FirstAttribute(); GetLE32(a) != attr::kEnd; a = NextAttribute(a)) {
        if (!IsNonResident(a) || GetLE64(a + attr::kLowestVcn) != 0) continue;
        const uint32_t t = GetLE32(a);
        const std::u16string name = AttributeNameOf(a);
        if (IsExcluded(r, t, name)) continue;
        const uint32_t unit = PrepareCompressionUnit(a);
        mapPieces(a, unit, [&](uint64_t vcn) -> const uint8_t* {
          return record.FindAttr(t, vcn, name.c_str(), static_cast<uint32_t>(name.size()));
        });
      }
      continue;
    }

    AttrSet set(record);
    if (IsNonResident(list)) mapPieces(list, 1, [](uint64_t) -> const uint8_t* { return nullptr; });
    const uint8_t* entries = set.ListData();
    const uint32_t listLength = set.ListLength();
    for (uint32_t at = 0; at + ale::kSmallest <= listLength;) {
      const uint8_t* e = entries + at;
      const uint32_t entryLength = GetLE16(e + ale::kLength);
      if (entryLength == 0) break;
      at += entryLength;
      const uint32_t t = GetLE32(e + ale::kType);
      const std::u16string name = NameOf(e + e[ale::kNameOffset], e[ale::kNameLength]);
      if (GetLE64(e + ale::kStartVcn) != 0 || (t == type::kAttributeList && name.empty()) || IsExcluded(r, t, name))
        continue;
      FileRecord* holder = nullptr;
      const uint8_t* a = set.GetListedAttr(holder, e);
      if (a == nullptr || !IsNonResident(a)) continue;
      const uint32_t unit = PrepareCompressionUnit(a);
      const bool compressible = (GetLE16(a + attr::kFlags) & attr::kCompressedOrSparse) != 0;
      uint64_t remaining =
          compressible ? GetLE64(a + attr::kCompressedSize) / sectorsPerBlock_ / sectorSize_ : 0;
      uint64_t estimate = 0;
      const uint32_t slotStart = slotCursor;
      uint64_t vcnCursor = 0;
      uint64_t previous = 0;
      uint8_t pending = 0;
      for (;;) {
        MapExtentSlots(slotCursor, referenced, vcnCursor, pending, a, unit);
        if (previous == 0 && compressible) {
          // What the first extent's data leave of the compressed size.
          for (uint32_t s = slotStart; s < slotCursor && remaining != 0; ++s)
            if (blockMap_.Get(s) != kHoleSlot) --remaining;
          estimate = (remaining + g - 1) / g + (uint64_t{slotCursor - slotStart} + g - 1) / g;
        }
        if (vcnCursor <= previous) break;
        holder = nullptr;
        a = set.FindAttr(holder, t, vcnCursor, name.c_str(), static_cast<uint32_t>(name.size()));
        if (a == nullptr) break;
        previous = vcnCursor;
      }
      CloseAttributeSlots(slotCursor, slotStart, pending, unit);
      if (compressible) {
        const uint32_t size = (slotCursor - slotStart) / g;
        if (estimate != size) {
          const uint32_t number = RecordNumberOf(GetLE64(e + ale::kReference) & 0xFFFFFFFFFFFFull);
          sizeExceptions_.push_back({number, GetLE16(e + ale::kInstance), size});
        }
      }
    }
  }

  const uint32_t checked = std::min(used, referenced.BitCount());
  if (checked != 0 && FindNthClearBit(referenced, 0, 0, checked) != BitmapCounter::kNone)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: found unrefernced blocks");
  const uint32_t n = slotCursor / g;
  d.freeBlocks_ += d.reqBlocks_[0] - n;
  d.reqBlocks_[0] = n;
  movedBlocks_ = n;
  std::sort(sizeExceptions_.begin(), sizeExceptions_.end(),
            [](const CompressedSizeException& x, const CompressedSizeException& y) {
              return x.record < y.record || (x.record == y.record && x.instance < y.instance);
            });
}

}  // namespace resizer
