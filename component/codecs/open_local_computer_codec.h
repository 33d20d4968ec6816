#pragma once
// Opening the local computer makes no command of its own; the codec exists
// so that the command that loaded the computer decodes back into a context.
#include "component/codecs/context_codec.h"

namespace DiskManagementEx {

class OpenLocalComputerCodec : public OneToOneCodec {
 public:
  // The loaded computer's symbol; a command of another class is 0x950001.
  void DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command, Context& context) const override;
  // Always empty, whatever the context.
  boost::shared_ptr<Zoapi::CommandBase> MakeCommand(const ViewPair& pair, const Context& context) const override;
};

}  // namespace DiskManagementEx
