#pragma once
// What the delete, clear, open-local-computer, change-disk and create codec
// tests share: contexts through the host packets, a command compared with
// its text read back, and a Common::Error's code from a call.
#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>
#include <functional>
#include <string>
#include <vector>

#include "api/serialization/command_serializer.h"
#include "component/packets/contexts.h"
#include "tests/component/codecs/codec_testing.h"
#include "tests/component/packets/packet_testing.h"

namespace DiskCodecTesting {

using ContextPtr = boost::shared_ptr<DiskManagementEx::Context>;

inline PacketTesting::Bytes ContextPacket(const ContextPtr& context) {
  return PacketTesting::Packet([&](Serialization::Serializer& s) { Serialization::SaveContext(s, context); });
}

// The context as the host sends it: written by the packet saver and read
// back by the loader.
inline ContextPtr ThroughPacket(const ContextPtr& context) {
  ContextPtr loaded;
  EXPECT_EQ(PacketTesting::Read(ContextPacket(context), 0,
                                [&](Serialization::Deserializer& d) { Serialization::LoadContext(d, loaded); }),
            0u);
  EXPECT_TRUE(loaded);
  return loaded;
}

// The decoded context's packet has the expected one's elements and text.
inline void ExpectSamePacket(const ContextPtr& decoded, const ContextPtr& expected) {
  const PacketTesting::Bytes got = ContextPacket(decoded);
  const PacketTesting::Bytes want = ContextPacket(expected);
  EXPECT_EQ(PacketTesting::ElementPaths(got), PacketTesting::ElementPaths(want));
  EXPECT_EQ(PacketTesting::Text(got), PacketTesting::Text(want));
}

// The command read back from its text has the same name and text.
inline void ExpectSameThroughText(const Zoapi::CommandBase& command) {
  namespace Text = Zoapi::Serialization::Detail::CommandSerializer;
  const std::unique_ptr<Zoapi::CommandBase> back = CodecTesting::ThroughText(command);
  ASSERT_TRUE(back);
  EXPECT_STREQ(back->GetName(), command.GetName());
  EXPECT_EQ(Text::ToText(*back), Text::ToText(command));
}

// The names of a bag's variables, in bag order.
inline std::vector<std::string> Keys(const Fdisk::NamedVars::VarContainer& bag) {
  std::vector<std::string> names;
  for (const auto& entry : bag) names.push_back(entry.first);
  return names;
}

// The code of the Common::Error the call throws, 0 when it throws none.
inline uint32_t CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

}  // namespace DiskCodecTesting
