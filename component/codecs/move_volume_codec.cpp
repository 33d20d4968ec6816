#include "component/codecs/move_volume_codec.h"

#include "api/commands/commands.h"
#include "component/codecs/volume_transfer_codec.h"
#include "component/supp/volume_context_holders.h"

namespace DiskManagementEx {

namespace {

constexpr uint32_t kMoveFailed = 0x950043;
constexpr uint32_t kMoveFailedMessage = 1360;

}  // namespace

boost::shared_ptr<Zoapi::CommandBase> MoveVolumeCodec::MakeCommand(const ViewPair& pair, const Context& context) const {
  return detail::MakeTransferCommand<Zoapi::Commands::Move, MoveVolumeContext>(
      pair, context, &Supp::MakeMoveVolumeContextHolder, kMoveFailed, kMoveFailedMessage);
}

void MoveVolumeCodec::DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command, Context& context) const {
  detail::DecodeTransferCommand<Zoapi::Commands::Move, MoveVolumeContext>(pair, command, context,
                                                                          &Supp::MakeMoveVolumeContextHolder);
}

}  // namespace DiskManagementEx
