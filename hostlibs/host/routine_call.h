#pragma once
// One routine call as the host makes it: the request packet built or taken
// as given, the stub asked for the routine, the routine invoked on the
// calling thread, and the reply the handler received.
#include <cstdint>
#include <string>
#include <vector>

#include "hostlibs/dravenel/component_host.h"

namespace Host {

using Bytes = std::vector<uint8_t>;

struct RoutineName {
  const char* component;
  uint32_t number;
  const char* routine;
};

// Every routine of the two components that have stubs, by number.
extern const RoutineName kRoutines[];
// Null when the component has no routine of that name.
const RoutineName* FindRoutine(const std::string& component, const std::string& routine);

// "<XML_SERIALIZER><request_C_R>arguments</request_C_R></XML_SERIALIZER>".
std::string RequestText(const RoutineName& routine, const std::string& arguments);
// The same document in the runtime's binary form; false with the reason when
// the text is no well-formed document.
bool ToBinaryPacket(const std::string& text, Bytes& binary, std::string& why);

struct RoutineOutcome {
  // Set when the stub refused to make the routine (unknown number, a request
  // it cannot enter); nothing was invoked then.
  Common::Error refused;
  Common::Error result;
  Bytes reply;
  uint32_t replies = 0;
  // Set when the call ended by an exception of another kind (out of memory);
  // the routine's result is then unknown.
  std::string exception;
};

// Runs the routine with `context` installed on the calling thread; the
// interface version travels with the request.
class RequestContext;
RoutineOutcome CallRoutine(const Core::ComponentStub& stub, uint32_t number, const Bytes& request,
                           RequestContext& context);

}  // namespace Host
