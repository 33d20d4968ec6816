/*
 * Binds the shared volume transfer templates to the Copy command and the copy volume context, so
 * the translation itself lives in those templates. Both directions pass the same holder factory.
 */
#include "component/codecs/copy_volume_codec.h"

#include "api/commands/commands.h"
#include "component/codecs/volume_transfer_codec.h"
#include "component/supp/volume_context_holders.h"

namespace DiskManagementEx {

namespace {

// The error code and message number are handed over for encoding only; decoding passes neither.
constexpr uint32_t kCopyFailed = 0x950005;
constexpr uint32_t kCopyFailedMessage = 1339;

}  // namespace

boost::shared_ptr<Zoapi::CommandBase> CopyVolumeCodec::MakeCommand(const ViewPair& pair, const Context& context) const {
  return detail::MakeTransferCommand<Zoapi::Commands::Copy, CopyVolumeContext>(
      pair, context, &Supp::MakeCopyVolumeContextHolder, kCopyFailed, kCopyFailedMessage);
}

void CopyVolumeCodec::DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command, Context& context) const {
  detail::DecodeTransferCommand<Zoapi::Commands::Copy, CopyVolumeContext>(pair, command, context,
                                                                          &Supp::MakeCopyVolumeContextHolder);
}

}  // namespace DiskManagementEx
