#pragma once
// The command text of a parameter bag: one line per variable in ascending
// name order, "\r\n", two spaces, the name, "(", the value's text, ")". The
// text carries no types; a process-wide registry fixes the value type of
// each parameter name, and a name it does not know can be neither written
// nor read.
#include <map>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/core/base/named_vars.h"

namespace Zoapi {
namespace Serialization {
namespace Detail {

class VarMapSerizalizer {
 public:
  // Turns variables of one value type into text and back.
  class Placeholder {
   public:
    virtual ~Placeholder() = default;
    // A new variable owned by the caller, or none for the run-time object
    // types, which are never read from text.
    virtual std::unique_ptr<Fdisk::NamedVars::Var> FromText(const std::string& name,
                                                            const std::string& text) const = 0;
    // 0x100802 when the variable holds another type.
    virtual std::string ToText(const Fdisk::NamedVars::Var& var) const = 0;
  };

  template <class T>
  class Holder;

  using Registry = std::map<std::string, boost::shared_ptr<Placeholder>>;

  // Appends the bag's lines. A name without a holder fails with 0x360064 and
  // a value of another type than its name's with 0x100802; the lines before
  // stay in the output.
  static void Write(std::string& output, const Fdisk::NamedVars::VarContainer& bag);
  // As Write, but the value of every secret name (passwords) shows as
  // "(hidden)", also inside nested bags. For traces and logs only; such a
  // text does not read back.
  static void WriteForTrace(std::string& output, const Fdisk::NamedVars::VarContainer& bag);
  // Stores the variables the text holds into the bag, the later of two equal
  // names winning; a read-only variable keeps its value. Reading stops
  // silently at the first incomplete group or group without a name.
  static void Read(const std::string& text, Fdisk::NamedVars::VarContainer& bag);

  static Registry& BuildRegistry();
  template <class T>
  static void Register(Registry& registry, const std::string& name);
  static const Placeholder& FindHolder(const Registry& registry, const std::string& name);
  static std::unique_ptr<Fdisk::NamedVars::Var> FromText(const Registry& registry, const std::string& name,
                                                         const std::string& text);
  static std::string ToText(const Registry& registry, const Fdisk::NamedVars::Var& var);
};

// The command layer's two wrappers: a bag's whole text, and a new bag read
// from a text.
std::string ParametersToText(const Fdisk::NamedVars::VarContainer& bag);
std::string ParametersToTraceText(const Fdisk::NamedVars::VarContainer& bag);
Fdisk::NamedVars::VarContainer ParametersFromText(const std::string& text);

}  // namespace Detail
}  // namespace Serialization
}  // namespace Zoapi
