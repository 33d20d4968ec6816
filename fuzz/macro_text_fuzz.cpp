// libFuzzer target of the script reader: the input is the text of a macro,
// a sequence of command names each with its parameters between braces. Any
// text must read into a macro or be refused with an error record, never
// crash or hang; a macro that was read and writes again reads back into the
// same command names, and its text is then a fixed point.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/commandbase/command_base.h"
#include "api/commands/macro.h"
#include "api/serialization/command_serializer.h"
#include "common/error.h"

namespace {

using Zoapi::Serialization::DeserializeMacro;
using Zoapi::Serialization::SerializeMacro;

void Check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string> Names(const Zoapi::Commands::Macro& macro) {
  std::vector<std::string> names;
  for (const auto& command : macro.GetCommands()) names.push_back(command->GetName());
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<Zoapi::Commands::Macro> macro;
  try {
    macro = DeserializeMacro(text);
  } catch (const Common::Error& error) {
    Check(error.Failed());
    return 0;
  }
  Check(macro != nullptr);
  std::string written;
  try {
    written = SerializeMacro(*macro);
  } catch (const Common::Error& error) {
    // A value whose braces do not nest is refused rather than written.
    Check(error.Failed());
    return 0;
  }
  const std::unique_ptr<Zoapi::Commands::Macro> back = DeserializeMacro(written);
  Check(Names(*back) == Names(*macro));
  Check(SerializeMacro(*back) == written);
  return 0;
}
