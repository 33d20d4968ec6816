#pragma once
// Bringing a disk online or taking it offline: one ChangeDiskOnlineStatus
// command. What the context leaves unset is not sent, and what the command
// does not carry comes back unset.
#include "component/codecs/context_codec.h"

namespace DiskManagementEx {

class ChangeDiskCodec : public OneToOneCodec {
 public:
  void DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command, Context& context) const override;
  boost::shared_ptr<Zoapi::CommandBase> MakeCommand(const ViewPair& pair, const Context& context) const override;
};

}  // namespace DiskManagementEx
