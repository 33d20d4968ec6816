#pragma once
// Operation 13: one plex of a mirror is deleted, to and from one
// RemoveMirror command.
#include "component/codecs/context_codec.h"

namespace DiskManagementEx {

class RemoveMirrorCodec : public OneToOneCodec {
 public:
  void DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command, Context& context) const override;
  boost::shared_ptr<Zoapi::CommandBase> MakeCommand(const ViewPair& pair, const Context& context) const override;
};

}  // namespace DiskManagementEx
