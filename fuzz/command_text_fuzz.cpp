// libFuzzer target of the command-text reader: the input is the parameter
// text of a command. Any text must read into a bag or be refused with an
// error record, never crash or hang; a bag that was read writes again, in
// its stored and its trace form, and that text reads back into a bag of the
// same names and value types.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/serialization/var_map_serializer.h"
#include "common/error.h"
#include "engine/core/base/named_vars.h"

namespace {

using Fdisk::NamedVars::VarContainer;
using Zoapi::Serialization::Detail::ParametersFromText;
using Zoapi::Serialization::Detail::ParametersToText;
using Zoapi::Serialization::Detail::ParametersToTraceText;

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckSameShape(const VarContainer& a, const VarContainer& b) {
  Check(a.Size() == b.Size());
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    Check(ia->first == ib->first);
    Check(&ia->second.GetTypeInfo() == &ib->second.GetTypeInfo());
    if (ia->second.Holds<VarContainer>())
      CheckSameShape(ia->second.Get<VarContainer>(), ib->second.Get<VarContainer>());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  VarContainer bag;
  try {
    bag = ParametersFromText(text);
  } catch (const Common::Error& error) {
    Check(error.Failed());
    return 0;
  }
  // What was read writes again without an error, and reads back alike.
  const std::string written = ParametersToText(bag);
  (void)ParametersToTraceText(bag);
  CheckSameShape(bag, ParametersFromText(written));
  return 0;
}
