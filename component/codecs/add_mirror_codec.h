#pragma once
// Operation 11: a new plex of a mirrored volume on the listed disks, to and
// from one AddMirror command.
#include "component/codecs/context_codec.h"

namespace DiskManagementEx {

class AddMirrorCodec : public OneToOneCodec {
 public:
  void DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command, Context& context) const override;
  boost::shared_ptr<Zoapi::CommandBase> MakeCommand(const ViewPair& pair, const Context& context) const override;
};

}  // namespace DiskManagementEx
