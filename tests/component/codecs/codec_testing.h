#pragma once
// What the codec tests share: a caller version installed on the test's
// thread, a view record with a computer, and a command read back from its
// own text.
#include <boost/make_shared.hpp>
#include <cstdint>
#include <memory>

#include "api/commandbase/command_base.h"
#include "api/serialization/command_serializer.h"
#include "component/codecs/context_codec.h"
#include "hostlibs/host/request_context.h"

namespace CodecTesting {

// The host request of one version, the calling thread's context while this
// lives.
class CallerVersion {
 public:
  explicit CallerVersion(uint64_t version) : context_("codec test", version), scope_(context_) {}

 private:
  Host::RequestContext context_;
  Host::ScopedRequestContext scope_;
};

inline DiskManagementEx::Guid MakeId(uint8_t n) {
  DiskManagementEx::Guid id;
  id.data1 = 0xC0DE0000u | n;
  id.data4[7] = n;
  return id;
}

// A view record whose target computer has identifier MakeId(computer).
inline DiskManagementEx::View RecordWithComputer(uint8_t computer = 0xC0) {
  DiskManagementEx::View record;
  record.Target = boost::make_shared<DiskManagementEx::Computer>();
  record.Target->ID = MakeId(computer);
  return record;
}

// The command written as text and read back through the holder of its name.
inline std::unique_ptr<Zoapi::CommandBase> ThroughText(const Zoapi::CommandBase& command) {
  namespace Text = Zoapi::Serialization::Detail::CommandSerializer;
  return Text::FromText(Text::Registry(), command.GetName(), Text::ToText(command));
}

}  // namespace CodecTesting
