#include "component/codecs/codec_parameters.h"

#include "common/line_tag.h"
#include "common/message_table.h"

namespace DiskManagementEx {

void ThrowWrapped(uint64_t lineTag, uint32_t code, uint32_t message, const Common::Error& caught) {
  Common::Error wrapped(lineTag, code, Common::Msg(message));
  wrapped.SetReason(caught);
  throw wrapped;
}

Bag VolumeCommandTags(const ViewPair& pair, const Optional<Guid>& volume, const Optional<Guid>& system) {
  RequireNotNull(pair.record.Target, COMMON_LINE_TAG);
  Bag bag;
  WritePortionSymbol(bag, volume);
  WriteComputerSymbol(bag, pair.record.Target->ID);
  WriteOperatingSystemSymbol(bag, system);
  return bag;
}

// The bags are the codecs' own, so no store meets a read-only variable.
void WritePlexIndex(Bag& bag, uint32_t index) { (void)bag.Set(Fdisk::LdmKeys::PlexIndex, Fdisk::ULong32(index)); }

void ReadPlexIndex(const Bag& bag, uint32_t& index) {
  if (bag.Has(Fdisk::LdmKeys::PlexIndex)) index = bag.Get(Fdisk::LdmKeys::PlexIndex);
}

Bag GetSourceParameters(const Bag& bag) { return bag.Get(Fdisk::OperationKeys::Source); }

}  // namespace DiskManagementEx
