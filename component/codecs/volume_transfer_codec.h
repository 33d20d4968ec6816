#pragma once
// What copying and moving a volume share: the source volume under "Source",
// the target described as for a new volume, and the volume the applied
// command made as the result. All reads and writes of the context go through
// a holder, so a failed decode leaves the caller's context as it was.
#include <boost/make_shared.hpp>

#include "common/line_tag.h"
#include "component/codecs/codec_parameters.h"
#include "component/contexts/operation_contexts.h"
#include "component/facade/facade_utils.h"

namespace DiskManagementEx {
namespace detail {

template <class Command, class ContextClass, class MakeHolder>
boost::shared_ptr<Zoapi::CommandBase> MakeTransferCommand(const ViewPair& pair, const Context& context,
                                                          MakeHolder makeHolder, uint32_t failure,
                                                          uint32_t failureMessage) {
  return WrapFailures(COMMON_LINE_TAG, failure, failureMessage, [&] {
    const auto& typed = ContextCast<ContextClass>(context);
    const auto holder = makeHolder(GetCallerVersion(), typed);
    RequireNotNull(pair.record.Target, COMMON_LINE_TAG);
    RequirePresent(holder->GetSourceSpaceId(), COMMON_LINE_TAG);
    Bag source;
    WritePortionSymbol(source, holder->GetSourceSpaceId());
    Bag parameters;
    WriteSource(parameters, source);
    MakeCreateParameters(pair.record, parameters, *holder);
    return boost::shared_ptr<Zoapi::CommandBase>(boost::make_shared<Command>(parameters));
  });
}

template <class Command, class ContextClass, class MakeHolder>
void DecodeTransferCommand(const ViewPair& pair, const Zoapi::CommandBase& command, Context& context,
                           MakeHolder makeHolder) {
  RequireNotNull(pair.record.Target, COMMON_LINE_TAG);
  auto& typed = ContextCast<ContextClass>(context);
  const auto holder = makeHolder(GetCallerVersion(), typed);
  // Only a command of the codec's own class has a result to give.
  const auto* run = dynamic_cast<const Command*>(&command);
  if (run != nullptr && run->GetResultSymbol() != Zoapi::Symbol::Null)
    holder->SetResultPartitionId(Optional<Guid>(run->GetResultSymbol().GetGuid()));
  const Bag& parameters = command.GetParameters();
  ReadCreateParameters(pair.record, parameters, *holder);
  holder->SetSourceSpaceId(ReadPortionSymbol(GetSourceParameters(parameters)));
  typed = ContextCast<ContextClass>(holder->GetContext());
}

}  // namespace detail
}  // namespace DiskManagementEx
