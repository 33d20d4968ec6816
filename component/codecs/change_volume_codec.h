#pragma once
// The change of one existing volume: one command per kind of change the
// context asks for (resize, flags, format, active, label, letter, hide or
// show), in that order, and the fold of such commands back into a context.
#include <boost/shared_ptr.hpp>

#include "component/codecs/context_codec.h"

namespace DiskManagementEx {

namespace Supp {
class ChangeVolumeContextHolder;
}

class ChangeVolumeCodec : public ContextCodec::Codec {
 public:
  // Every read goes through a holder of the caller's version; the caller's
  // context is written only as the last step, so a failure leaves it as it was.
  void Decode(const ViewPair& pair, const CommandList& commands, Context& context) const override;
  // Nothing but the target gives an empty list.
  CommandList Encode(const ViewPair& pair, const Context& context) const override;

 private:
  using Holder = Supp::ChangeVolumeContextHolder;
  using CommandPtr = boost::shared_ptr<Zoapi::CommandBase>;
  using Maker = CommandPtr (*)(const ViewPair& pair, const Holder& holder);
  using Decoder = void (*)(const ViewPair& pair, const CommandList& commands, Holder& holder);

  // In the order of the encoded list; ends with an empty entry.
  static const Maker kMakers[];
  static const Decoder kDecoders[];

  static CommandPtr MakeResize(const ViewPair& pair, const Holder& holder);
  static CommandPtr MakeChange(const ViewPair& pair, const Holder& holder);
  static CommandPtr MakeFormat(const ViewPair& pair, const Holder& holder);
  static CommandPtr MakeSetActive(const ViewPair& pair, const Holder& holder);
  static CommandPtr MakeSetVolumeLabel(const ViewPair& pair, const Holder& holder);
  static CommandPtr MakeSetVolumeLetter(const ViewPair& pair, const Holder& holder);
  static CommandPtr MakeHideOrShow(const ViewPair& pair, const Holder& holder);

  static void DecodeSetVolumeLetter(const ViewPair& pair, const CommandList& commands, Holder& holder);
  static void DecodeFormat(const ViewPair& pair, const CommandList& commands, Holder& holder);
  static void DecodeSetVolumeLabel(const ViewPair& pair, const CommandList& commands, Holder& holder);
  static void DecodeSetActive(const ViewPair& pair, const CommandList& commands, Holder& holder);
  static void DecodeChange(const ViewPair& pair, const CommandList& commands, Holder& holder);
  static void DecodeResize(const ViewPair& pair, const CommandList& commands, Holder& holder);
  static void DecodeHideOrShow(const ViewPair& pair, const CommandList& commands, Holder& holder);
};

}  // namespace DiskManagementEx
