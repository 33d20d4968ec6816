/*
 * Decides by the three feature words of the superblock whether a volume is ext3, and registers the
 * processor with its quick check. A volume qualifies when it passes the ext3 masks and fails the
 * ext2 rule; the static check and the virtual ones share those masks, so they must change
 * together.
 */
#include "resizer/ext2/ext3_processor.h"

#include "common/line_tag.h"
#include "resizer/ext2/ext2_registration.h"
#include "resizer/ext2/ext2_structures.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/processor_factory.h"

namespace resizer {

using namespace ext2;

uint32_t Ext3fsProcessor::GetFSType() const { return kKind; }

uint32_t Ext3fsProcessor::GetDefaultFeatures() const { return Ext2fsProcessor::GetDefaultFeatures() | word::kExtAttr; }

namespace {

// Any bit outside a mask disqualifies: a compat of 0x2 fails, as does an incompat of 0x40, while a
// roCompat of 3 passes and 4 does not.
bool BeyondExt3Rule(uint32_t compat, uint32_t incompat, uint32_t roCompat) {
  return (compat & ~0x3Du) != 0 || (incompat & ~0x16u) != 0 || roCompat >= 4;
}

}  // namespace

bool Ext3fsProcessor::HasUnsupportedFeatures() const {
  return BeyondExt3Rule(SbWord(sb::kFeatureCompat), SbWord(sb::kFeatureIncompat), SbWord(sb::kFeatureRoCompat));
}

bool Ext3fsProcessor::ForeignFeatures(uint32_t compat, uint32_t incompat, uint32_t roCompat) noexcept {
  return BeyondExt3Rule(compat, incompat, roCompat) || !Ext2fsProcessor::ForeignFeatures(compat, incompat, roCompat);
}

bool Ext3fsProcessor::OwnGlance(const GlanceRegion& region) noexcept {
  return GlanceWithFeatures(region, &Ext3fsProcessor::ForeignFeatures);
}

void Ext3fsProcessor::CheckFeatures() const {
  // A volume the ext2 rule accepts belongs to the ext2 processor, so a
  // probe never finds both kinds on one volume.
  if (HasUnsupportedFeatures() || !Ext2fsProcessor::HasUnsupportedFeatures()) throw InvalidFileSystem(COMMON_LINE_TAG);
}

void RegisterExt3Processor() {
  SetProcessorFactory(
      Ext3fsProcessor::kKind, [] { return static_cast<FSProcessor*>(new Ext3fsProcessor); }, &Ext3fsProcessor::OwnGlance);
}

}  // namespace resizer
