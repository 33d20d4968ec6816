/*
 * Carries a whole-disk copy between its context and one CopyDisk command. The destination sits in
 * the command's own bag and the source in a second bag nested inside it, so decoding has to open
 * the nested bag to find the source disk.
 */
#include "component/codecs/copy_disk_codec.h"

#include <boost/make_shared.hpp>

#include "api/commands/commands.h"
#include "common/line_tag.h"
#include "component/contexts/operation_contexts.h"
#include "engine/core/parameter_keys.h"

namespace DiskManagementEx {

boost::shared_ptr<Zoapi::CommandBase> CopyDiskCodec::MakeCommand(const ViewPair& pair, const Context& context) const {
  const auto& copy = ContextCast<CopyDiskContext>(context, COMMON_LINE_TAG);
  const Zoapi::Symbol computer = ComputerSymbol(pair, COMMON_LINE_TAG);
  // Source and destination use the same device and computer keys; in a single bag the second disk
  // would replace the first.
  Fdisk::NamedVars::VarContainer source;
  (void)source.Set(Zoapi::VmTagDeviceSymbol, Zoapi::Symbol(copy.SourceDiskID));
  (void)source.Set(Zoapi::VmTagComputerSymbol, computer);

  Fdisk::NamedVars::VarContainer bag;
  (void)bag.Set(Zoapi::VmTagDeviceSymbol, Zoapi::Symbol(copy.DestinationDiskID));
  (void)bag.Set(Zoapi::VmTagComputerSymbol, computer);
  // The flag is not consulted: an unset mode holds "new" and leaves the
  // signature as it is.
  const bool asIs = copy.NTSignatureMode.Value == NT_SIGNATURE_COPY;
  (void)bag.Set(Fdisk::OperationKeys::FixHDDSignature,
                asIs ? Fdisk::FixHDDSignature::kCopy : Fdisk::FixHDDSignature::kLeave);
  // A copy that takes the source's identity is the source as it is: every
  // partition keeps its start and length.
  if (asIs) (void)bag.Set(Fdisk::OperationKeys::ForceExactlyCopy, true);
  (void)bag.Set(Fdisk::OperationKeys::ProportionalCopy, copy.ProportionalCopy);
  (void)bag.Set(Fdisk::OperationKeys::Source, source);
  return boost::make_shared<Zoapi::Commands::CopyDisk>(bag);
}

void CopyDiskCodec::DecodeCommand(const ViewPair&, const Zoapi::CommandBase& command, Context& context) const {
  auto& copy = ContextCast<CopyDiskContext>(context, COMMON_LINE_TAG);
  const Fdisk::NamedVars::VarContainer& bag = command.GetParameters();
  // The same device key is read from both bags below, so swapping them would exchange source and
  // destination.
  const Fdisk::NamedVars::VarContainer source = bag.Get(Fdisk::OperationKeys::Source);
  copy.SourceDiskID = source.GetRequired(Zoapi::VmTagDeviceSymbol, COMMON_LINE_TAG).GetGuid();
  copy.DestinationDiskID = bag.GetRequired(Zoapi::VmTagDeviceSymbol, COMMON_LINE_TAG).GetGuid();
  // A command without this parameter reads as a copy that is not proportional.
  copy.ProportionalCopy = bag.GetOr(Fdisk::OperationKeys::ProportionalCopy, false);
  const Fdisk::FixHDDSignature::ID signature = bag.Get(Fdisk::OperationKeys::FixHDDSignature);
  // ForceExactlyCopy is not read, as it follows from the signature mode. A context holding "new"
  // is sent as kLeave and comes back as NT_SIGNATURE_LITE; NT_SIGNATURE_COPY is sent as kCopy and
  // comes back unchanged.
  copy.NTSignatureMode = signature == Fdisk::FixHDDSignature::kCopy ? NT_SIGNATURE_COPY : NT_SIGNATURE_LITE;
}

}  // namespace DiskManagementEx
