/*
 * Joins message-table pieces and the bag's portion handle into the log line of a portion
 * operation, and nests a strategy's error in the operation's own.
 */
#include "engine/operations/operation_shape.h"

#include "common/message_table.h"
#include "engine/core/property_keys.h"

namespace Fdisk {
namespace Operations {

std::u16string PortionOperationText(uint32_t subject, uint32_t intro, const NamedVars::VarContainer& parameters,
                                    uint32_t ending, const std::u16string& missing) {
  std::u16string text(Common::Msg(subject));
  text += Common::Msg(intro);
  if (parameters.Has(ObjectKeys::kPortionHandle)) {
    // The digits are ASCII, so widening them char by char is exact: handle 12 becomes u"12".
    const std::string number = std::to_string(parameters.Get(ObjectKeys::kPortionHandle).GetNumber());
    text.append(number.begin(), number.end());
  } else {
    text += missing;
  }
  text += Common::Msg(ending);
  return text;
}

Common::Error WrapOperationError(uint64_t lineTag, uint32_t code, uint32_t message, const Common::Error& inner) {
  Common::Error wrapped(lineTag, code, Common::Msg(message));
  // The caller's code stays outermost; the cause is reached through the reason.
  wrapped.SetReason(inner);
  return wrapped;
}

}  // namespace Operations
}  // namespace Fdisk
