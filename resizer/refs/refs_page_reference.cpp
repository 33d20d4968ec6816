/*
 * Decodes page references and checks pages against them. Decode only copies fields, so the tree
 * walk calls IsTableReference before it reads a page and PageMatches afterwards.
 * SelfReferenceMatches builds on PageMatches for pages that contain their own reference.
 */
#include "resizer/refs/refs_page_reference.h"

#include <cstring>

#include "common/endian.h"
#include "resizer/framework/codecs.h"
#include "resizer/refs/refs_structures.h"

namespace resizer {
namespace refs {

PageReference PageReference::Decode(const uint8_t* bytes) {
  PageReference r;
  r.page = Common::GetLE64(bytes + kReferencePage);
  r.descriptor = Common::GetLE32(bytes + kReferenceDescriptor);
  r.length = Common::GetLE32(bytes + kReferenceLength);
  r.checksum = Common::GetLE64(bytes + kReferenceChecksum);
  return r;
}

bool PageReference::IsTableReference(uint64_t pageCount) const {
  // Testing pageCount > 3 first keeps the unsigned subtraction from wrapping. With 100 pages,
  // pages 1 to 96 are accepted.
  return page != 0 && pageCount > 3 && page < pageCount - 3 && descriptor == kChecksumDescriptor &&
         length == kChecksumLength;
}

bool PageMatches(const uint8_t* page, const PageReference& reference) {
  return Common::GetLE64(page + kPageOwnNumber) == reference.page && reference.descriptor == kChecksumDescriptor &&
         reference.length == kChecksumLength && CalculateCrc64(page, kPageBytes) == reference.checksum;
}

bool SelfReferenceMatches(uint8_t* page, uint32_t offset) {
  uint8_t saved[kReferenceBytes];
  std::memcpy(saved, page + offset, kReferenceBytes);
  const PageReference reference = PageReference::Decode(saved);
  // The checksum cannot cover itself, so the reference is saved and decoded before its bytes are
  // zeroed. The caller must ensure that it lies inside the page.
  std::memset(page + offset, 0, kReferenceBytes);
  const bool matches = PageMatches(page, reference);
  std::memcpy(page + offset, saved, kReferenceBytes);
  return matches;
}

}  // namespace refs
}  // namespace resizer
