#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/framework/codecs.h"
#include "resizer/framework/errors.h"

namespace resizer {

void FATProcessor::ConvertDirectory(const uint8_t* input, uint32_t inputCount, uint8_t* output, uint32_t capacity,
                                    const NumberArray* map, uint32_t mapOffset, bool root) {
  using namespace fat;
  if (!root && (inputCount < 2 || !IsDotEntry(input, dir::kDotName) ||
                !IsDotEntry(input + kEntryBytes, dir::kDotDotName)))
    ThrowInternal(COMMON_LINE_TAG, "Internal error: attempt to copy non-directory as directory");
  const bool wide = GetFSType() == 14 || otherFSType_ == 14;
  uint32_t out = 0;
  for (uint32_t i = 0; i < inputCount && input[i * kEntryBytes] != dir::kEndMarker;) {
    const uint8_t* entry = input + static_cast<size_t>(i) * kEntryBytes;
    if (entry[0] == dir::kDeleted) {
      ++i;
      continue;
    }
    uint32_t longNames = 0;
    if (IsLongNameEntry(entry)) {
      longNames = CheckLongNameEntries(entry, inputCount - i);
      if (longNames == 0) {
        ++i;
        continue;
      }
    }
    const uint8_t* shortEntry = entry + static_cast<size_t>(longNames) * kEntryBytes;
    const uint32_t itemEntries = longNames + 1;
    const bool label = longNames == 0 && IsLabelEntry(shortEntry);
    if (label && root) {
      i += itemEntries;
      continue;
    }
    uint32_t value = 0;
    if (!label && (IsDirectoryEntry(shortEntry) || EntrySize(shortEntry) != 0)) {
      const int32_t c = GetStartCluster(shortEntry);
      if (c == kNoClusters || c == kFixedRoot || c == rootStart_) {
        value = rootReference_;
      } else {
        bool kept;
        try {
          kept = CheckStartCluster(c);
        } catch (const Common::Error&) {
          ThrowInternal(COMMON_LINE_TAG, "Internal error: FAT directory became corrupted");
        }
        if (!kept) {
          i += itemEntries;
          continue;
        }
        if (map == nullptr) {
          value = static_cast<uint32_t>(c) + 2;
        } else {
          // The cluster the file's first block went to.
          const uint32_t index = GetFirstBlockIndex(OrdinalOf(static_cast<uint32_t>(c))) * splitRatio_ + mapOffset;
          const uint32_t target = map->Get(index) - 3;
          const uint32_t limit = otherFSType_ == 14 ? kFat32MaxClusters : kFat16MaxClusters;
          if (target > limit) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid value in block map");
          value = target + 2;
        }
      }
    }
    if (longNames >= capacity - out)
      ThrowInternal(COMMON_LINE_TAG, "Internal error: not enough space to convert directory");
    uint8_t* target = output + static_cast<size_t>(out) * kEntryBytes;
    std::memmove(target, entry, static_cast<size_t>(itemEntries) * kEntryBytes);
    if (!label) {
      uint8_t* converted = target + static_cast<size_t>(longNames) * kEntryBytes;
      Common::PutLE16(converted + dir::kClusterLow, static_cast<uint16_t>(value & 0xFFFF));
      if (wide) Common::PutLE16(converted + dir::kClusterHigh, static_cast<uint16_t>(value >> 16));
    }
    out += itemEntries;
    i += itemEntries;
  }
  if (root && !IsBlankLabel(labelBytes_)) {
    if (out >= capacity) ThrowInternal(COMMON_LINE_TAG, "Internal error: not enough space to place volume label");
    uint8_t* entry = output + static_cast<size_t>(out) * kEntryBytes;
    InitDirectoryEntry(entry);
    std::memcpy(entry + dir::kName, labelBytes_, kNameBytes);
    entry[dir::kAttributes] = dir::kVolumeLabel;
    ++out;
  }
  if (out < capacity)
    std::memset(output + static_cast<size_t>(out) * kEntryBytes, 0, static_cast<size_t>(capacity - out) * kEntryBytes);
}

}  // namespace resizer
