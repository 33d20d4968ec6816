// The checkpoints the superblock lists: the newest valid one gives the six
// table references.
#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/refs/refs_processor.h"

namespace resizer {

namespace {

using namespace refs;

// Tells whether a checkpoint read from `page` may be used. The offset of its self reference is
// bounded first, because SelfReferenceMatches reads and briefly zeroes those bytes in the buffer.
bool CheckpointCounts(uint8_t* checkpoint, uint64_t page) {
  if (Common::GetLE64(checkpoint + kPageOwnNumber) != page) return false;
  if (Common::GetLE32(checkpoint + kCheckpointSelfLength) != kReferenceBytes) return false;
  const uint32_t self = Common::GetLE32(checkpoint + kCheckpointSelfOffset);
  if (self < kCheckpointFieldsEnd || self > kPageBytes - kReferenceBytes) return false;
  return SelfReferenceMatches(checkpoint, self);
}

}  // namespace

// Both buffers hold kPageBytes, and `candidate` is overwritten for each list entry. If no entry
// counts, `best` stays zeroed and TakeTableReferences rejects it for its table count of 0.
void ReFSProcessor::ReadBestCheckpoint(const uint8_t* superblock, uint8_t* best, uint8_t* candidate) {
  // No checkpoint yet: sequence 0 and no table references.
  std::memset(best, 0, kPageBytes);
  const uint32_t offset = Common::GetLE32(superblock + kSuperblockListOffset);
  const uint32_t count = Common::GetLE32(superblock + kSuperblockListCount);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t page = Common::GetLE64(superblock + offset + 8 * i);
    ReadPage(page, candidate);
    // An invalid checkpoint is passed over, not fatal: with sequences 7, 9 and 8 where 9 fails its
    // checksum, 8 is taken.
    if (!CheckpointCounts(candidate, page)) continue;
    // On equal sequence numbers the later entry of the list wins.
    if (Common::GetLE64(candidate + kCheckpointSequence) >= Common::GetLE64(best + kCheckpointSequence))
      std::memcpy(best, candidate, kPageBytes);
  }
}

// Needs blockCount_ from ReadSuperblock, since PageCount() bounds the references. They are
// gathered in a local array first, so a bad one throws with tables_ unchanged.
void ReFSProcessor::TakeTableReferences(const uint8_t* checkpoint) {
  if (Common::GetLE32(checkpoint + kCheckpointTableCount) != kTableReferences) throw CorruptNode(COMMON_LINE_TAG);
  PageReference found[kTableReferences];
  for (uint32_t i = 0; i < kTableReferences; ++i) {
    const uint32_t offset = Common::GetLE32(checkpoint + kCheckpointTableOffsets + 4 * i);
    // Keeps the whole reference inside the page and clear of the checkpoint's fixed fields.
    if (offset < kCheckpointFieldsEnd || offset > kPageBytes - kReferenceBytes) throw CorruptNode(COMMON_LINE_TAG);
    found[i] = PageReference::Decode(checkpoint + offset);
    if (!found[i].IsTableReference(PageCount())) throw CorruptNode(COMMON_LINE_TAG);
  }
  std::copy(found, found + kTableReferences, tables_);
}

}  // namespace resizer
