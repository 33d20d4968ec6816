// Tree pages: the node's index header, its entry-offset array and entries,
// and the depth-first walk over inner nodes to the leaf records.
#include <vector>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/refs/refs_processor.h"

namespace resizer {

namespace {

using namespace refs;

// Trees of the volume are a few levels deep; a deeper one is damage.
constexpr uint32_t kMaximumDepth = 32;

[[noreturn]] void Corrupt() { throw CorruptNode(COMMON_LINE_TAG); }

// The checked entries of the node at `node` (kNodeBytes bytes).
std::vector<ReFSProcessor::Entry> NodeEntries(const uint8_t* node) {
  const uint32_t h = Common::GetLE32(node);
  if (h < kMinimumHeaderOffset || h > kNodeBytes - kIndexHeaderBytes) Corrupt();
  const uint8_t* header = node + h;
  const uint32_t start = Common::GetLE32(header + kHeaderEntryStart);
  const uint32_t end = Common::GetLE32(header + kHeaderEntryEnd);
  const uint32_t array = Common::GetLE32(header + kHeaderOffsetArray);
  const uint32_t count = Common::GetLE32(header + kHeaderEntryCount);
  const uint32_t total = Common::GetLE32(header + kHeaderTotalSize);
  if (total > kNodeBytes - h || array > total || count > (total - array) / 4 || end > array || start < kIndexHeaderBytes ||
      start > end)
    Corrupt();
  std::vector<ReFSProcessor::Entry> entries;
  entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = Common::GetLE32(header + array + 4 * i);
    if (at < start || at > end - kEntryHeaderBytes) Corrupt();
    const uint8_t* e = header + at;
    const uint32_t length = Common::GetLE32(e + kEntryLength);
    const uint32_t keyOffset = Common::GetLE16(e + kEntryKeyOffset);
    const uint32_t keyLength = Common::GetLE16(e + kEntryKeyLength);
    const uint16_t flags = Common::GetLE16(e + kEntryFlags);
    const uint32_t valueOffset = Common::GetLE16(e + kEntryValueOffset);
    const uint32_t valueLength = Common::GetLE32(e + kEntryValueLength);
    if (length < kEntryHeaderBytes || length > end - at) Corrupt();
    if (keyOffset < kEntryHeaderBytes || keyOffset > length || keyLength > length - keyOffset) Corrupt();
    if (valueOffset < kEntryHeaderBytes || valueOffset > length || valueLength > length - valueOffset) Corrupt();
    entries.push_back({e + keyOffset, keyLength, keyOffset, e + valueOffset, valueLength, valueOffset, flags});
  }
  return entries;
}

}  // namespace

bool ReFSProcessor::BTreeTraverser::Walk(const PageReference& root) {
  seen_.clear();
  return WalkPage(root, 0);
}

bool ReFSProcessor::BTreeTraverser::WalkPage(const PageReference& reference, uint32_t depth) {
  // A child outside the volume's metadata area, a page met twice or a
  // tree deeper than any real one cannot be walked.
  if (depth > kMaximumDepth || !reference.IsTableReference(processor_.PageCount()) ||
      !seen_.insert(reference.page).second)
    Corrupt();
  Buffer page;
  AllocateAlignedBuffer(page, kPageBytes, processor_.SectorSize());
  processor_.ReadPage(reference.page, page.data);
  if (!PageMatches(page.data, reference) || Common::GetLE64(page.data + kTreeIdentityHigh) != identityHigh_ ||
      Common::GetLE64(page.data + kTreeIdentityLow) != identityLow_)
    Corrupt();
  const std::vector<Entry> entries = NodeEntries(page.data + kNodeStart);
  if (entries.empty()) return false;
  if ((entries.back().flags & kInnerNodeFlag) != 0) {
    for (const Entry& e : entries)
      if (e.valueLength != kReferenceBytes) Corrupt();
    for (const Entry& e : entries)
      if (WalkPage(PageReference::Decode(e.value), depth + 1)) return true;
    return false;
  }
  for (const Entry& e : entries)
    if (Visit(e)) return true;
  return false;
}

}  // namespace resizer
