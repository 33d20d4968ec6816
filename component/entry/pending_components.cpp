/*
 * Turns down all five sector routines through one shared helper, without looking at the arguments
 * or keeping any state.
 */
#include "component/entry/pending_components.h"

#include "common/line_tag.h"
#include "common/message_table.h"

namespace DiskManagementEx {

namespace {

constexpr uint32_t kNotSupportedMessage = 1399;

// The line tag is taken here, so it is the same whichever routine refused.
Common::Error NotSupported() { return Common::Error(COMMON_LINE_TAG, kErrNotSupported, Common::Msg(kNotSupportedMessage)); }

}  // namespace

// The buffer keeps whatever the caller had in it, so check the error before using the bytes.
Common::Error SectoriaManagerStandIn::Read(const View&, const Guid&, std::vector<uint8_t>&, uint64_t, uint64_t) {
  return NotSupported();
}
Common::Error SectoriaManagerStandIn::Write(const View&, const Guid&, const std::vector<uint8_t>&, uint64_t) {
  return NotSupported();
}
Common::Error SectoriaManagerStandIn::Copy(const View&, const Guid&, uint64_t, uint64_t, const Guid&, uint64_t) {
  return NotSupported();
}
Common::Error SectoriaManagerStandIn::Fill(const View&, const Guid&, const FillPattern&, uint64_t, uint64_t) {
  return NotSupported();
}
// The result object stays untouched too; only the returned error marks the refusal.
Common::Error SectoriaManagerStandIn::Search(const View&, const Guid&, const SearchRequest&, uint64_t, uint64_t,
                                             SearchResult&) {
  return NotSupported();
}

}  // namespace DiskManagementEx
