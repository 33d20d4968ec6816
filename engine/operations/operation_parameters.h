#pragma once
// Lookups that turn the ids of an operation's parameters into the objects
// of its stage, writing back the id and handle of what they found, and the
// services that complete a bag for a format: its defaults and a format
// record.
#include <cstdint>

#include "common/error.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/core/parameter_keys.h"

namespace Fdisk {

class StageImpl;
class ComputerImpl;
class OperatingSystemImpl;
class PortionGroupImpl;
class PortionImpl;
class PSAlignerFactory;

namespace Operations {

// What ResolveComputerVars found; each reference may be empty. The members
// go in reverse order, the systems before their computer.
struct ComputerVarObjects {
  WiseObject<ComputerImpl> computer;
  WiseObject<OperatingSystemImpl> operatingSystem;
  WiseObject<OperatingSystemImpl> originalOnlineOperatingSystem;
};

// Finds the computer of "ComputerID" on the stage and, when named, the
// systems of "OperatingSystemID" and "OriginalOnlineOperatingSystemID" on
// it; writes their ids and handles back and keeps them in `objects`. The
// first lookup that fails ends the walk and its error (0x101C05, 0x101C0F)
// is returned; type errors of the bag are thrown. This is the binding's
// reader: it needs "ComputerID" (absent: 0x100803) and returns an unknown
// system rather than throwing; ParameterReader is the operations' one.
Common::Error ResolveComputerVars(NamedVars::VarContainer& parameters, const WiseObject<StageImpl>& stage,
                                  ComputerVarObjects& objects);

// The computer, the operating system whose rules apply and the original
// online operating system of an operation.
struct ComputerContext {
  WiseObject<ComputerImpl> computer;
  WiseObject<OperatingSystemImpl> operatingSystem;
  WiseObject<OperatingSystemImpl> originalOnlineOperatingSystem;
};

// The readers of the objects a bag names. Each returns its "cannot be
// found" outcome and sets its out argument only on success, after storing
// the object's id and handle in the bag (a read-only variable keeps its
// value). An id variable of another type throws 0x100802; the model's own
// lookups throw. The bag must outlive the reader.
class ParameterReader {
 public:
  explicit ParameterReader(NamedVars::VarContainer& parameters) : parameters_(&parameters) {}

  // The computer of "ComputerID" among the stage's and its archives'
  // computers, or the stage's own computer when the bag names none (a stage
  // without one throws 0x10047F). Not found: 0x101C05.
  Common::Error GetComputer(const WiseObject<StageImpl>& stage, WiseObject<ComputerImpl>& computer);
  // The system of "OperatingSystemID" (unknown: thrown 0x101C0F), else the
  // computer's online system (none: returned 0x101C0F). Stores the aligner
  // factory the system recommends under "OSRecommendedAlignmentFactory".
  Common::Error GetOperatingSystem(const WiseObject<ComputerImpl>& computer,
                                   WiseObject<OperatingSystemImpl>& system);
  // GetComputer, then GetOperatingSystem of what it found; the first error.
  Common::Error GetComputerAndSystem(const WiseObject<StageImpl>& stage, WiseObject<ComputerImpl>& computer,
                                     WiseObject<OperatingSystemImpl>& system);
  // The same for "OriginalOnlineOperatingSystemID" and
  // "OnlineOSRecommendedAlignmentFactory".
  Common::Error GetOriginalOnlineOperatingSystem(const WiseObject<ComputerImpl>& computer,
                                                 WiseObject<OperatingSystemImpl>& system);
  // The three reads above in order; the first error ends the call with the
  // context untouched.
  Common::Error GetContext(const WiseObject<StageImpl>& stage, ComputerContext& context);
  // The group of "GroupID" on the system's computer, else the group recorded
  // with the system. Not found: 0x101C08.
  Common::Error GetPortionGroup(const WiseObject<OperatingSystemImpl>& system, WiseObject<PortionGroupImpl>& group);
  // The portion of "PortionID" (an expired computer throws 0x101C05), else
  // the free space the bag describes (none: 0x101C12; one without a scheme
  // location: 0x100C07). Not found: 0x101C09.
  Common::Error GetPortion(const WiseObject<ComputerImpl>& computer, WiseObject<PortionImpl>& portion);

 private:
  NamedVars::VarContainer* parameters_;
};

// Stores the policy the computer's online system recommends under
// "OnlineOSRecommendedAlignmentFactory" when the bag holds none and there is
// an online system: the dynamic-disk driver places every new or moved
// extent with it.
void StoreOnlineAlignment(NamedVars::VarContainer& parameters, const WiseObject<ComputerImpl>& computer);
// Stores under "OSRecommendedAlignmentFactory", when the bag holds none, the
// policy the tables of a split or merge are laid out with: the online
// Windows system's, else 1 MiB steps as a new partition takes them.
void StoreSystemAlignment(NamedVars::VarContainer& parameters, const WiseObject<ComputerImpl>& computer);

// Format settings that create and format pass around.
struct FormatParameters {
  fs_type fsType = fs_type(0);
  uint64_t fsSize = 0;
  uint32_t blockSize = 0;
  uint32_t reservedSectors = 0;
  uint32_t fsOptions = 0;
  uint32_t fatSize = 0;
  uint8_t fatCount = 0;
  uint32_t rootSize = 0;
  uint32_t bytesPerInode = 0;
  char16_t volumeLabel[256] = {};
};

// Completes "FSType" (NTFS, FAT16 or none by the portion's size) and a zero
// or absent "BlockSize" (the kind's default) for a format of the portion.
// An expired portion throws 0x100C01, a device of sector size 0 0x10047F.
Common::Error FillFormatDefaults(NamedVars::VarContainer& parameters, const WeakObject<PortionImpl>& portion);

// Stores the record's fields under their keys; a read-only variable keeps
// its value and the rest are still stored.
void StoreFormatParameters(NamedVars::VarContainer& parameters, const FormatParameters& format);

// The id of the raw-layer scheme portion of the stage's local computer that
// lies on the disk of that id (GetRawPortionId).
InternalID FindSchemePortionId(StageImpl& stage, InternalID disk);

}  // namespace Operations

// The aligner factory an operating system's own tools lay partitions out
// with: 1 MiB alignment, except for Windows releases before NT 6 and those
// whose version is not known.
WiseObject<PSAlignerFactory> CreateAlignerFactoryForOs(const OperatingSystemImpl& system);

}  // namespace Fdisk
