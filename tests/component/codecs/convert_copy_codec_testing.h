#pragma once
// What the disk and group codec tests share: a view whose local computer
// holds hand-made disk groups, a convert command that has run and kept the
// groups it produced, the error code of a call, and the packet a context
// travels in.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "api/commands/commands.h"
#include "common/error.h"
#include "component/codecs/context_codec.h"
#include "component/packets/contexts.h"
#include "component/packets/volume_contexts.h"
#include "tests/api/model/model_fixture.h"
#include "tests/component/codecs/codec_testing.h"
#include "tests/component/packets/packet_testing.h"
#include "tests/fakes/fake_operations.h"
#include "tests/support/command_execution.h"

namespace ConvertCopyTesting {

namespace DM = DiskManagementEx;

// The code of the Common::Error the call throws; 0 when it returns.
inline uint32_t CodeOf(const std::function<void()>& call) { return ExecutionTests::CodeOf(call); }

inline Zoapi::Symbol Sym(uint8_t n) { return Zoapi::Symbol(CodecTesting::MakeId(n)); }

// A command of class C over the made command's bag after `edit`.
template <class C>
DM::CommandList Edited(const Zoapi::CommandBase& made,
                       const std::function<void(Fdisk::NamedVars::VarContainer&)>& edit) {
  Fdisk::NamedVars::VarContainer bag = made.GetParameters();
  edit(bag);
  return DM::CommandList{boost::make_shared<C>(bag)};
}

struct GroupSpec {
  Zoapi::Symbol symbol;
  const char* scheme;
};

// A view whose local computer has these groups, in this order, and no disks.
inline boost::shared_ptr<Zoapi::View> ViewWithGroups(const std::vector<GroupSpec>& groups) {
  Zoapi::DiskGroupList list;
  for (const GroupSpec& spec : groups) list.push_back(ApiTest::MakeGroup(spec.symbol, {}, {}, spec.scheme));
  auto view = boost::make_shared<Fakes::ComputerListView>();
  view->SetLocalComputer(ApiTest::MakeLocal(ApiTest::Sym(0xC0), {}, list));
  return view;
}

// A copy of the command as a run leaves it that produced `results`.
inline boost::shared_ptr<Zoapi::Commands::Convert> RunConvert(const Zoapi::CommandBase& made,
                                                              const std::list<Zoapi::Symbol>& results) {
  auto applied = boost::make_shared<Zoapi::Commands::Convert>(made.GetParameters());
  Fakes::OperationScript script;
  Zoapi::SymbolMapping mapping = ExecutionTests::NewMapping();
  for (const Zoapi::Symbol& symbol : results) {
    const Fdisk::ObjectHandle handle = ExecutionTests::NewHandle();
    mapping.SetSymbol(handle, symbol);
    script.results.push_back(handle);
  }
  Fakes::FakeOperation<Fdisk::Operations::Convert> operation(&script, "Convert", made.GetParameters(), nullptr);
  applied->UpdateResultSymbol(
      Zoapi::DefaultCommandExecutionDataProvider::Create(Fdisk::WiseObject<Fdisk::Stage>(), &mapping, nullptr, nullptr),
      operation);
  return applied;
}

// The context as the host's "Context" element.
inline PacketTesting::Bytes PacketOf(const boost::shared_ptr<DM::Context>& context) {
  return PacketTesting::Packet([&](Serialization::Serializer& s) { Serialization::SaveContext(s, context); });
}

// The context a host of the current interface sends in that packet.
inline boost::shared_ptr<DM::Context> FromPacket(const PacketTesting::Bytes& packet) {
  boost::shared_ptr<DM::Context> context;
  EXPECT_EQ(
      PacketTesting::Read(packet, 5, [&](Serialization::Deserializer& d) { Serialization::LoadContext(d, context); }),
      0u);
  return context;
}

// The command written as text and read back equals the command: same name,
// same text.
inline void ExpectSameThroughText(const Zoapi::CommandBase& command) {
  namespace Text = Zoapi::Serialization::Detail::CommandSerializer;
  std::unique_ptr<Zoapi::CommandBase> back = CodecTesting::ThroughText(command);
  ASSERT_TRUE(back);
  EXPECT_STREQ(back->GetName(), command.GetName());
  EXPECT_EQ(Text::ToText(*back), Text::ToText(command));
  EXPECT_EQ(back->GetParameters().Size(), command.GetParameters().Size());
}

// One row from packet to command and back to packet: `sent` travels in a
// packet, is encoded, its command read back from text and decoded into a
// fresh context of its class (after `apply` stood in for the view), and
// the packet of that context must be the one of `expected`, element by
// element and value by value.
inline void ExpectPacketRow(
    const DM::ContextCodec::Codec& codec, const DM::ViewPair& pair, const boost::shared_ptr<DM::Context>& sent,
    const boost::shared_ptr<DM::Context>& expected,
    const std::function<boost::shared_ptr<Zoapi::CommandBase>(const Zoapi::CommandBase&)>& apply = nullptr) {
  const boost::shared_ptr<DM::Context> received = FromPacket(PacketOf(sent));
  ASSERT_TRUE(received);
  DM::CommandList made = codec.Encode(pair, *received);
  ASSERT_EQ(made.size(), 1u);
  ASSERT_TRUE(made.front());
  ExpectSameThroughText(*made.front());
  boost::shared_ptr<Zoapi::CommandBase> stored(CodecTesting::ThroughText(*made.front()).release());
  if (apply) stored = apply(*stored);
  const boost::shared_ptr<DM::Context> decoded = DM::MakeContext(sent->Opcode);
  ASSERT_TRUE(decoded);
  codec.Decode(pair, {stored}, *decoded);
  const PacketTesting::Bytes got = PacketOf(decoded);
  const PacketTesting::Bytes want = PacketOf(expected);
  EXPECT_EQ(PacketTesting::ElementPaths(got), PacketTesting::ElementPaths(want));
  EXPECT_EQ(PacketTesting::Text(got), PacketTesting::Text(want));
}

}  // namespace ConvertCopyTesting
