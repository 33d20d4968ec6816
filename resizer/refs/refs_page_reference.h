#pragma once
// The 24-byte reference by which a parent, the superblock or a checkpoint
// names a 16 KiB metadata page and the CRC-64 the page must have.
#include <cstdint>

namespace resizer {
namespace refs {

struct PageReference {
  uint64_t page = 0;
  uint32_t descriptor = 0;
  uint32_t length = 0;
  uint64_t checksum = 0;

  static PageReference Decode(const uint8_t* bytes);
  // The form a table or child reference must have on a volume of
  // `pageCount` pages: a page that is neither the boot area nor one of the
  // superblocks' pages, and a CRC-64 checksum.
  bool IsTableReference(uint64_t pageCount) const;
};

// The page holds the referenced number first and its CRC-64 over all
// 16 KiB matches.
bool PageMatches(const uint8_t* page, const PageReference& reference);
// For a page that carries its own reference at `offset`: matched with
// those 24 bytes zeroed, and the page left as it was.
bool SelfReferenceMatches(uint8_t* page, uint32_t offset);

}  // namespace refs
}  // namespace resizer
