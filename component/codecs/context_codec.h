#pragma once
// The translation between one operation's context and the API commands that
// carry it out. Encode makes the commands of a context; Decode writes into a
// context what applied (or stored) commands carry, so results such as new
// identifiers reach the host.
#include <boost/shared_ptr.hpp>
#include <map>
#include <vector>

#include "api/commands/symbol.h"
#include "component/packets/contexts.h"
#include "component/packets/view.h"

namespace Zoapi {
class CommandBase;
class View;
}  // namespace Zoapi

namespace DiskManagementEx {

// A host view record together with the API view the views cache keeps for it.
struct ViewPair {
  View& record;
  boost::shared_ptr<Zoapi::View> view;
};

using CommandList = std::vector<boost::shared_ptr<Zoapi::CommandBase>>;

// The registry of the codecs, one per operation code (codec_registry.cpp);
// the disk manager encodes and decodes every context through it, choosing
// the codec by the context's code alone.
class ContextCodec {
 public:
  // Codecs hold no state; they are destroyed through the pointer made for
  // their concrete class, so the interface has no virtual destructor.
  class Codec {
   public:
    virtual void Decode(const ViewPair& pair, const CommandList& commands, Context& context) const = 0;
    virtual CommandList Encode(const ViewPair& pair, const Context& context) const = 0;

   protected:
    ~Codec() = default;
  };

  // Holds one codec of each kind; nothing is added or removed later.
  ContextCodec();

  // 0x950034 for a code without a codec.
  boost::shared_ptr<const Codec> GetCodec(OperationCode code) const;
  CommandList Encode(const ViewPair& pair, const Context& context) const;
  void Decode(const ViewPair& pair, const CommandList& commands, Context& context) const;

 private:
  std::map<OperationCode, boost::shared_ptr<const Codec>> codecs_;
};

// An operation carried by exactly one command.
class OneToOneCodec : public ContextCodec::Codec {
 public:
  // Reads the first command only; an empty list is 0x950001.
  void Decode(const ViewPair& pair, const CommandList& commands, Context& context) const override;
  // One entry, even when the command made is empty.
  CommandList Encode(const ViewPair& pair, const Context& context) const override;

  virtual void DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command, Context& context) const = 0;
  virtual boost::shared_ptr<Zoapi::CommandBase> MakeCommand(const ViewPair& pair, const Context& context) const = 0;

 protected:
  ~OneToOneCodec() = default;
};

// The symbol of the view record's computer, the same 16 bytes as its
// identifier; a record without a computer is 0x950001.
Zoapi::Symbol ComputerSymbol(const ViewPair& pair, uint64_t callerTag);

}  // namespace DiskManagementEx
