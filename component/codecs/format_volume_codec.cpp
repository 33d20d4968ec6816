/*
 * Carries a volume format between its context and one Format command, through a holder made for
 * the caller's interface version. The cluster size needs the sector size of the volume's group, so
 * both directions look the volume up in the host's record and depend on it being there. Decoding
 * writes the caller's context last, from the holder.
 */
#include "component/codecs/format_volume_codec.h"

#include <boost/make_shared.hpp>

#include "api/commands/commands.h"
#include "common/line_tag.h"
#include "component/codecs/volume_parameter_codec.h"
#include "component/contexts/operation_contexts.h"
#include "component/facade/facade_utils.h"
#include "component/supp/volume_context_holders.h"
#include "engine/core/parameter_keys.h"

namespace DiskManagementEx {

namespace {

// The sector size of the volume's group in the host's record.
uint32_t TargetSectorSize(const ViewPair& pair, Guid target) {
  // The record's target is needed to find the volume, so its absence is refused before the search.
  RequireNotNull(pair.record.Target, COMMON_LINE_TAG);
  return GetSpaceSectorSize(pair.record.Target, target);
}

}  // namespace

boost::shared_ptr<Zoapi::CommandBase> FormatVolumeCodec::MakeCommand(const ViewPair& pair,
                                                                     const Context& context) const {
  const FormatVolumeContext& format = ContextCast<FormatVolumeContext>(context);
  const boost::shared_ptr<Supp::FormatVolumeContextHolder> holder =
      Supp::MakeFormatVolumeContextHolder(GetCallerVersion(), format);
  // The identifier is used twice below, for the portion symbol and for the sector size, so it must
  // be known to be set.
  RequirePresent(holder->GetTargetSpaceId(), COMMON_LINE_TAG);
  Fdisk::NamedVars::VarContainer bag;
  (void)bag.Set(Zoapi::VmTagPortionSymbol, Zoapi::Symbol(holder->GetTargetSpaceId().Value));
  (void)bag.Set(Zoapi::VmTagComputerSymbol, ComputerSymbol(pair, COMMON_LINE_TAG));
  (void)bag.Set(Fdisk::FsKeys::FormatEnable64KClusters, true);
  WriteOperatingSystemSymbol(bag, holder->GetOperatingSystemID());
  WriteFileSystemType(bag, holder->GetFileSystemType());
  WriteLabel(bag, holder->GetLabel());
  // Looked up even without a cluster size: an unknown volume is refused.
  const uint32_t sectorSize = TargetSectorSize(pair, holder->GetTargetSpaceId().Value);
  WriteBlockSize(bag, holder->GetBlockSize(), sectorSize);
  return boost::make_shared<Zoapi::Commands::Format>(bag);
}

void FormatVolumeCodec::DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command,
                                      Context& context) const {
  FormatVolumeContext& format = ContextCast<FormatVolumeContext>(context);
  const boost::shared_ptr<Supp::FormatVolumeContextHolder> holder =
      Supp::MakeFormatVolumeContextHolder(GetCallerVersion(), format);
  const Fdisk::NamedVars::VarContainer& bag = command.GetParameters();
  // The target has to be stored first, because the sector size lookup below takes the identifier
  // back from the holder.
  holder->SetTargetSpaceId(Optional<Guid>(bag.GetRequired(Zoapi::VmTagPortionSymbol, COMMON_LINE_TAG).GetGuid()));
  holder->SetFileSystemType(ReadFileSystemType(bag));
  holder->SetLabel(ReadLabel(bag));
  // The sector size is an argument and is therefore looked up even when the bag holds no cluster
  // size.
  holder->SetBlockSize(ReadBlockSize(bag, TargetSectorSize(pair, holder->GetTargetSpaceId().Value)));
  const VolumeContext& held = holder->GetContext();
  // The code check stands before the assignment so that a holder of another operation never
  // reaches the caller's context.
  RequireOperationCode(held.Opcode, OPERATION_FORMAT_VOLUME, COMMON_LINE_TAG);
  static_cast<VolumeContext&>(format) = held;
}

}  // namespace DiskManagementEx
