#pragma once
// The format of one volume as one Format command, for hosts of version 3
// and later (older ones ask for a format through the change-volume codec).
#include "component/codecs/context_codec.h"

namespace DiskManagementEx {

class FormatVolumeCodec : public OneToOneCodec {
 public:
  // The cluster size travels in sectors of the volume's group.
  boost::shared_ptr<Zoapi::CommandBase> MakeCommand(const ViewPair& pair, const Context& context) const override;
  // The operating system is not read back; a context of an older host is
  // refused after the reads and left as it was.
  void DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command, Context& context) const override;
};

}  // namespace DiskManagementEx
