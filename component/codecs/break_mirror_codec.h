#pragma once
// Operation 12: one plex of a mirror becomes a volume of its own, with its
// own letter and label, to and from one BreakMirror command.
#include "component/codecs/context_codec.h"

namespace DiskManagementEx {

class BreakMirrorCodec : public OneToOneCodec {
 public:
  void DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command, Context& context) const override;
  boost::shared_ptr<Zoapi::CommandBase> MakeCommand(const ViewPair& pair, const Context& context) const override;
};

}  // namespace DiskManagementEx
