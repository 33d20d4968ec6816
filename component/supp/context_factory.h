#pragma once
// Contexts the component makes on its own: one prefilled for an object, to
// try whether an operation is possible on it, and the empty context whose
// codec reads a stored command. What a host may see depends on its
// interface version, so there is one factory per version level.
#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "component/packets/contexts.h"

namespace Zoapi {
class CommandBase;
}

namespace DiskManagementEx {
namespace Supp {

// Beside the operation codes, CreateForObject takes these: each prefills a
// context of an existing operation that tries one particular change.
enum ProbeCode : uint32_t {
  kProbeConvertToMbr = 0x80000,
  kProbeConvertToGpt = 0x80001,
  kProbeConvertToLdm = 0x80002,
  kProbeSetActive = 0x80003,
  kProbeSetLetter = 0x80004,
  kProbeSetLabel = 0x80005,
  kProbeUnused = 0x80006,
  kProbeFormat = 0x80007,
};

class ContextFactory {
 public:
  virtual ~ContextFactory() = default;
  // Never null; a code the version does not offer is 0x950031.
  virtual boost::shared_ptr<Context> CreateForObject(uint32_t code, Guid objectId) const = 0;
  // Null for a command no context of the version reads.
  virtual boost::shared_ptr<Context> CreateForCommand(const Zoapi::CommandBase& command) const = 0;

  // The factory of the version's level (the whole 64 bits count).
  static boost::shared_ptr<ContextFactory> Create(uint64_t version);
};

// True when the high word is set or the low word is above 2.
bool IsVersion3OrLater(uint64_t version);

}  // namespace Supp
}  // namespace DiskManagementEx
