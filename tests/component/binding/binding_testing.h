#pragma once
// Helpers of the binding tests: a reply handler that keeps what it is given,
// request packets written the way a host writes them, and the reply's
// element paths.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "component/binding/argument_marshalling.h"
#include "component/binding/routine_base.h"
#include "tests/component/packets/packet_testing.h"

namespace BindingTesting {

using PacketTesting::Bytes;

class KeepingHandler : public Core::ReplyHandler {
 public:
  void OnReply(const Common::Error& result, const uint8_t* packet, uint32_t size) override {
    ++calls;
    this->result = result;
    nullPacket = packet == nullptr;
    this->packet.assign(packet, packet + size);
    if (throwFromReply) throw std::runtime_error("host handler");
  }

  int calls = 0;
  Common::Error result;
  bool nullPacket = false;
  Bytes packet;
  bool throwFromReply = false;
};

// The request element of a routine, its arguments written inside by `write`.
inline Bytes Request(const std::string& component, const std::string& routine,
                     const std::function<void(Serialization::Serializer&)>& write) {
  return PacketTesting::Packet(write, Binding::Detail::RequestElementName(component, routine).c_str());
}

inline Bytes Request(const std::string& routine, const std::function<void(Serialization::Serializer&)>& write) {
  return Request("DiskManagerEx", routine, write);
}

template <class T>
void Arg(Serialization::Serializer& writer, const char* name, const T& value) {
  Binding::Detail::SaveArgument(writer, value, name);
}

// `xmlstarlet el` paths below the reply element.
inline std::vector<std::string> ReplyPaths(const Bytes& reply) {
  std::vector<std::string> paths;
  for (const std::string& path : PacketTesting::ElementPaths(reply)) {
    const size_t slash = path.find('/', std::string("XML_SERIALIZER/").size());
    if (slash != std::string::npos) paths.push_back(path.substr(slash + 1));
  }
  return paths;
}

// The out-argument `name` of a reply, read after its "result".
template <class T>
T ReplyArgument(const Bytes& reply, const std::string& routine, const char* name,
                const std::string& component = "DiskManagerEx") {
  T value{};
  const uint32_t failure = PacketTesting::Read(
      reply, 0,
      [&](Serialization::Deserializer& d) {
        Common::Error result;
        d.Read(Serialization::ElementInfo("result"), result);
        EXPECT_TRUE(Binding::Detail::LoadArgument(d, value, name)) << name;
      },
      Binding::Detail::ReplyElementName(component, routine).c_str());
  EXPECT_EQ(failure, 0u);
  return value;
}

inline uint32_t ReasonCode(const Common::Error& error) { return error.Reason().Code(); }

}  // namespace BindingTesting
