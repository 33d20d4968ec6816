// The object table, which leads to the volume-information object, and that
// object's label record.
#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/refs/refs_processor.h"

namespace resizer {

using namespace refs;

// Searches the object table for the volume-information object and leaves its reference in `found`.
// Records passed on the way are checked too, so a malformed one ahead of the target fails the
// walk.
class ReFSProcessor::DataTreeTraverser : public BTreeTraverser {
 public:
  explicit DataTreeTraverser(ReFSProcessor& processor) : BTreeTraverser(processor, 0, kObjectTableTree) {}
  PageReference found;

 protected:
  bool Visit(const Entry& e) override {
    if (e.keyLength != 16 || e.valueLength < kReferenceBytes) throw CorruptNode(COMMON_LINE_TAG);
    const PageReference value = PageReference::Decode(e.value);
    if (!value.IsTableReference(processor_.PageCount())) throw CorruptNode(COMMON_LINE_TAG);
    const uint64_t high = Common::GetLE64(e.key);
    const uint64_t low = Common::GetLE64(e.key + 8);
    // Stopping early relies on ascending keys: once the high half is nonzero, the wanted key,
    // whose high half is 0, cannot follow.
    if (high != 0) return true;
    if (low == kVolumeInformationObject) found = value;
    return low >= kVolumeInformationObject;
  }
};

class ReFSProcessor::VolumeInformationTraverser : public BTreeTraverser {
 public:
  explicit VolumeInformationTraverser(ReFSProcessor& processor)
      : BTreeTraverser(processor, 0, kVolumeInformationObject) {}

 protected:
  bool Visit(const Entry& e) override {
    if (e.keyLength != 8) throw CorruptNode(COMMON_LINE_TAG);
    const uint64_t key = Common::GetLE64(e.key);
    if (key == kLabelKey) {
      // An odd last byte is dropped, so 7 bytes give 3 units. Longer labels are cut, and label_
      // needs one more place for the terminator.
      uint32_t units = e.valueLength / 2;
      if (units > kLabelUnits) units = kLabelUnits;
      for (uint32_t i = 0; i < units; ++i) processor_.label_[i] = static_cast<char16_t>(Common::GetLE16(e.value + 2 * i));
      processor_.label_[units] = 0;
    }
    return key >= kLabelKey;
  }
};

void ReFSProcessor::ReadLabel() {
  // Cleared first, so a volume without a label record ends with an empty label.
  label_[0] = 0;
  DataTreeTraverser objects(*this);
  objects.Walk(tables_[kObjectTableIndex]);
  // Page 0 never passes IsTableReference, so it reliably means that the object was not found.
  if (objects.found.page == 0) throw CorruptNode(COMMON_LINE_TAG);
  VolumeInformationTraverser information(*this);
  information.Walk(objects.found);
}

}  // namespace resizer
