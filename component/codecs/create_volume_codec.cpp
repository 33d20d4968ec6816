/*
 * Carries a volume creation between its context and one Create command, working through a holder
 * made for the caller's interface version. Decoding fills the holder in layers: first the result
 * identifier, then the command's parameters, then the real placement found in the view. Only the
 * finished holder is copied to the caller's context.
 */
#include "component/codecs/create_volume_codec.h"

#include <boost/make_shared.hpp>

#include "api/commands/commands.h"
#include "api/view/view.h"
#include "common/message_table.h"
#include "component/codecs/codec_checks.h"
#include "component/codecs/volume_parameter_codec.h"
#include "component/contexts/operation_contexts.h"
#include "component/supp/volume_context_holders.h"

namespace DiskManagementEx {

namespace {
constexpr uint32_t kCreateFailed = 0x950003;
constexpr uint32_t kCreateFailedMessage = 1342;

// The command's "Start" and "Size" are what was asked for; the table's own
// rules may place the volume elsewhere (a logical volume starts past the
// first sectors of its container). Once applied, the volume in the view is
// where it really is. A view without it (a probe) keeps the asked values.
void ReadPlacement(const ViewPair& pair, Zoapi::Symbol result, Supp::CreateVolumeContextHolder& holder) {
  // A null result means there is no created volume to look up. A holder with a layout type also
  // keeps the asked values.
  if (result.IsNull() || !pair.view || holder.GetLayoutType().IsInit) return;
  uint64_t start = 0, size = 0, sectorSize = 0;
  // The values are collected in locals and given to the holder after the block, so a lookup that
  // fails halfway cannot leave a new offset beside an old size.
  try {
    const boost::shared_ptr<const Zoapi::BasicVolume> volume =
        boost::dynamic_pointer_cast<const Zoapi::BasicVolume>(Zoapi::FindVolume(*pair.view, result));
    if (!volume) return;
    start = volume->GetStart();
    size = volume->GetSize();
    sectorSize = volume->GetSectorSize();
  } catch (const Common::Error&) {
    return;
  }
  // Multiplying by a zero sector size would replace the asked placement with zeros.
  if (sectorSize == 0) return;
  // The volume counts in sectors and the holder in bytes: start 2048 with 512-byte sectors becomes
  // offset 1048576.
  holder.SetOffset(Optional<uint64_t>(start * sectorSize));
  holder.SetSize(Optional<uint64_t>(size * sectorSize));
}

}  // namespace

boost::shared_ptr<Zoapi::CommandBase> CreateVolumeCodec::MakeCommand(const ViewPair& pair,
                                                                     const Context& context) const {
  // The block also covers the context cast and the making of the holder, so their Common::Error
  // failures are wrapped too.
  try {
    const auto& created = ContextCast<CreateVolumeContext>(context, COMMON_LINE_TAG);
    const std::unique_ptr<Supp::CreateVolumeContextHolder> holder =
        Supp::MakeCreateVolumeContextHolder(GetCallerVersion(), created);
    Fdisk::NamedVars::VarContainer parameters;
    MakeCreateParameters(pair.record, parameters, *holder);
    return boost::make_shared<Zoapi::Commands::Create>(parameters);
  } catch (const Common::Error& caught) {
    Common::Error failed(COMMON_LINE_TAG, kCreateFailed, Common::Msg(kCreateFailedMessage));
    failed.SetReason(caught);
    throw failed;
  }
}

void CreateVolumeCodec::DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command,
                                      Context& context) const {
  auto& created = ContextCast<CreateVolumeContext>(context, COMMON_LINE_TAG);
  const std::unique_ptr<Supp::CreateVolumeContextHolder> holder =
      Supp::MakeCreateVolumeContextHolder(GetCallerVersion(), created);
  const Zoapi::Symbol result = CommandAs<Zoapi::Commands::Create>(command, COMMON_LINE_TAG).GetResultSymbol();
  if (!result.IsNull()) holder->SetResultPartitionId(Optional<Guid>(result.GetGuid()));
  ReadCreateParameters(pair.record, command.GetParameters(), *holder);
  // This must follow the reading of the parameters, otherwise the asked offset and size would
  // overwrite the real ones.
  ReadPlacement(pair, result, *holder);
  const VolumeContext& held = holder->GetContext();
  RequireOperationCode(held.Opcode, OPERATION_CREATE_VOLUME, COMMON_LINE_TAG);
  // Only the VolumeContext part is assigned, and only after the operation code has been checked.
  static_cast<VolumeContext&>(created) = held;
}

}  // namespace DiskManagementEx
